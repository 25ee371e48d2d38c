#version 450
// water_detail: the water's detail texture, made once: a size x size tile of small ripples that
// repeats seamlessly. The ripples are wave_count sines over the tile's unit square, each with a
// whole-number wave vector (m, n), |m|, |n| <= 7, so each wave fits the tile an exact number of
// times and the sum wraps; wave j's vector, phase and amplitude (1 / |(m, n)|) come from
// qv_cell_hash of the cell (j, 0) and the seed. The height is the sum over three of its standard
// deviations (3 sqrt(sum of a^2 / 2)), clamped to -1..1, so the sum's spread fills the range.
// Texels: rg the height's slope across the tile (d/du, d/dv in tile units) times gain / 32,
// clamped to -1..1 and stored x 0.5 + 0.5; b the height x 0.5 + 0.5; a the foam pattern, the
// crests' cells (smoothstep from 0.55 to 0.85 of b). The surface shader reads rg back as
// 2 rg - 1, a slope of at most one.
// The block: size (256), wave_count (24), seed (7), gain (1).

#include "qv_cell_hash.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _WaterDetailParams {
    uint size;
    uint wave_count;
    uint seed;
    float gain;
};
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D detail;

void main() {
    uvec2 id = gl_GlobalInvocationID.xy;
    if (id.x >= size || id.y >= size) return;
    vec2 uv = (vec2(id) + 0.5) / float(size);
    float height = 0.0, power = 0.0;
    vec2 slope = vec2(0.0);
    for (uint j = 0u; j < wave_count; j++) {
        uint h = qv_cell_hash(ivec2(int(j), 0), seed);
        ivec2 mn = ivec2(int(h & 15u) - 7, int((h >> 4) & 15u) - 7);
        if (mn == ivec2(0)) mn = ivec2(1, 0);
        float a = 1.0 / length(vec2(mn));
        float phase = float(h >> 8) * (6.28318531 / 16777216.0);
        float p = 6.28318531 * dot(vec2(mn), uv) + phase;
        height += a * sin(p);
        slope += a * cos(p) * 6.28318531 * vec2(mn);
        power += a * a;
    }
    float scale = 1.0 / max(3.0 * sqrt(0.5 * power), 1e-6);
    height = clamp(height * scale, -1.0, 1.0);
    slope *= scale;
    vec2 rg = clamp(slope * (gain / 32.0), -1.0, 1.0) * 0.5 + 0.5;
    float b = height * 0.5 + 0.5;
    imageStore(detail, ivec2(id), vec4(rg, b, smoothstep(0.55, 0.85, b)));
}
#endif
