// qv_clouds_noise.glsl: the tiling noises the cloud generation passes write once.
//
// The formula we chose:
// - A lattice hash (integer mixing of the cell, wrapped to the period) gives values in 0..1.
// - Value noise: the lattice values blended with the quintic fade; fbm sums octaves of doubled
//   frequency and half the weight, each octave wrapping at its own period so the result tiles.
// - Worley noise: 1 - the distance to the nearest of one feature point per cell (3 x 3 (x 3)
//   neighbourhood), clamped to 0..1; tiled the same way.
// - The shape noise is value fbm remapped by the inverted Worley noise (billowy cells with soft
//   edges); the detail noise three Worley octaves.

#include "qv_cell_hash.glsl"

// The generation passes' block: the side of the texture written.
layout(set = 0, binding = 0, std140) uniform _CloudsGenerateParams {
    int size;
    int pad0, pad1, pad2;
};

uint qv_noise_hash(uvec3 c) {
    return qv_hash_mix(c.x * 73856093u ^ c.y * 19349663u ^ c.z * 83492791u);
}

float qv_noise_hash01(ivec3 c, int period) {
    uvec3 w = uvec3((c % period + period) % period);
    return float(qv_noise_hash(w) & 0xFFFFFFu) / 16777215.0;
}

vec3 qv_noise_hash3(ivec3 c, int period) {
    uvec3 w = uvec3((c % period + period) % period);
    uint h = qv_noise_hash(w);
    return vec3(float(h & 1023u), float((h >> 10) & 1023u), float((h >> 20) & 1023u)) / 1023.0;
}

// Value noise at p (in cells) tiling every `period` cells.
float qv_value_noise(vec3 p, int period) {
    ivec3 i = ivec3(floor(p));
    vec3 f = p - vec3(i);
    vec3 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
    float v000 = qv_noise_hash01(i, period), v100 = qv_noise_hash01(i + ivec3(1, 0, 0), period);
    float v010 = qv_noise_hash01(i + ivec3(0, 1, 0), period), v110 = qv_noise_hash01(i + ivec3(1, 1, 0), period);
    float v001 = qv_noise_hash01(i + ivec3(0, 0, 1), period), v101 = qv_noise_hash01(i + ivec3(1, 0, 1), period);
    float v011 = qv_noise_hash01(i + ivec3(0, 1, 1), period), v111 = qv_noise_hash01(i + ivec3(1, 1, 1), period);
    return mix(mix(mix(v000, v100, u.x), mix(v010, v110, u.x), u.y), mix(mix(v001, v101, u.x), mix(v011, v111, u.x), u.y),
               u.z);
}

float qv_value_fbm(vec3 p, int period, int octaves) {
    float sum = 0.0, weight = 0.5, total = 0.0;
    for (int k = 0; k < octaves; k++) {
        sum += weight * qv_value_noise(p, period);
        total += weight;
        p *= 2.0;
        period *= 2;
        weight *= 0.5;
    }
    return sum / total;
}

// 1 - the distance to the nearest feature point; `flat_z` keeps the search in one layer (2D).
float qv_worley(vec3 p, int period, bool flat_z) {
    ivec3 i = ivec3(floor(p));
    vec3 f = p - vec3(i);
    float best = 8.0;
    int zr = flat_z ? 0 : 1;
    for (int z = -zr; z <= zr; z++)
        for (int y = -1; y <= 1; y++)
            for (int x = -1; x <= 1; x++) {
                ivec3 o = ivec3(x, y, z);
                vec3 j = qv_noise_hash3(i + o, period);
                if (flat_z) j.z = 0.0;
                vec3 d = vec3(o) + j - f;
                best = min(best, dot(d, d));
            }
    return clamp(1.0 - sqrt(best), 0.0, 1.0);
}
