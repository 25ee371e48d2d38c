// qv_stylized_sky.glsl: the stylized sky's block and the formula its material, its cube bake and
// its cloud field share. The tests evaluate the same formula on the CPU, so any change here is a
// change there.
//
// For a unit direction d (y up), h = d.y:
// - gradient: above the horizon horizon -> mid over h in [0, 0.3] and on to zenith over [0.3, 1]
//   (smoothstep weights); below it horizon -> ground over -h in [0, 0.1];
// - glow: m = max(d . sun, 0), k = max(sun_dir.w, 1); three lobes m^k, m^(k/4), m^(8k) weighted by
//   glow_lobes.xyz, times glow.rgb; below the horizon the glow fades to its share glow.w over
//   h in [-0.1, 0];
// - haze: the colour goes toward haze.rgb by haze.w x exp(-12 |h|);
// - clouds: two layers seen where the ray meets their altitude (cumulus.z, cirrus.y). The value
//   noise of a layer is fbm over `detail` octaves (scroll.z; 1 to 8) of bilinear noise with a
//   smoothstep fade on an integer lattice hashed with 32-bit integer mixing, each octave twice the
//   frequency of the last plus a fixed offset, with halving weights, normalised to 0..1; its
//   argument is (xz - scroll) x frequency (cumulus.y, cirrus.z). Cumulus alpha =
//   smoothstep(1 - cover, 1 - cover + softness, n) (cumulus.x, cumulus.w); cirrus alpha =
//   opacity x smoothstep(1 - cover, 1.5 - cover, n) (cirrus.w, cirrus.x). Both fade in over
//   h in [0.02, 0.2]. Cirrus is drawn in cloud_lit.rgb, then cumulus over it in
//   mix(cloud_shade.rgb, cloud_lit.rgb, lit x mix(0.5, 0.5 + 0.5 (d . sun), cloud_shade.w)),
//   where lit is 1 in the bake and the field's sun-ward clearing in the drawn sky.
// The bake evaluates the clouds from a viewer at the origin (so the environment does not follow
// the camera) and leaves out the sun disk and the stars, which the main light and the drawn sky
// carry. The drawn sky adds the disk (sun_color.rgb x sun_color.w over a soft edge from the
// cosine cloud_lit.w to glow_lobes.w) and stars at night, reads the clouds from the cloud field,
// and scales the result by radiance_scale (camera.w) and the view's exposure.

struct QvStylizedSky {
    vec4 sun_dir;
    vec4 sun_color;
    vec4 zenith;
    vec4 mid;
    vec4 horizon;
    vec4 ground;
    vec4 glow;
    vec4 glow_lobes;
    vec4 cloud_lit;
    vec4 cloud_shade;
    vec4 cumulus;
    vec4 cirrus;
    vec4 scroll;
    vec4 wind;
    vec4 haze;
    vec4 camera;
    vec4 stars_rotation;
    vec4 field_inner;
    vec4 field_outer;
    ivec4 field;
};

#include "qv_cell_hash.glsl"

#define QV_SS_CUMULUS_SEED 1u
#define QV_SS_CIRRUS_SEED 101u

float qv_ss_noise(vec2 p, uint seed) {
    vec2 i = floor(p);
    vec2 f = p - i;
    vec2 u = f * f * (3.0 - 2.0 * f);
    ivec2 c = ivec2(i);
    float a = qv_cell_rand(c, seed), b = qv_cell_rand(c + ivec2(1, 0), seed);
    float e = qv_cell_rand(c + ivec2(0, 1), seed), g = qv_cell_rand(c + ivec2(1, 1), seed);
    return mix(mix(a, b, u.x), mix(e, g, u.x), u.y);
}

int qv_ss_octaves(QvStylizedSky s) {
    return clamp(int(s.scroll.z), 1, 8);
}

float qv_ss_fbm(vec2 p, int octaves, uint seed) {
    float sum = 0.0, amp = 0.5, norm = 0.0;
    for (int o = 0; o < octaves; o++) {
        sum += amp * qv_ss_noise(p, seed + uint(o));
        norm += amp;
        p = p * 2.0 + vec2(13.5, 7.25);
        amp *= 0.5;
    }
    return sum / norm;
}

float qv_ss_cumulus(QvStylizedSky s, vec2 xz) {
    float n = qv_ss_fbm((xz - s.scroll.xy) * s.cumulus.y, qv_ss_octaves(s), QV_SS_CUMULUS_SEED);
    float c = clamp(s.cumulus.x, 0.0, 1.0);
    return smoothstep(1.0 - c, 1.0 - c + max(s.cumulus.w, 1e-3), n);
}

// The cirrus layer's alpha before its opacity.
float qv_ss_cirrus(QvStylizedSky s, vec2 xz) {
    float n = qv_ss_fbm((xz - s.scroll.xy) * s.cirrus.z, qv_ss_octaves(s), QV_SS_CIRRUS_SEED);
    float c = clamp(s.cirrus.x, 0.0, 1.0);
    return smoothstep(1.0 - c, 1.5 - c, n);
}

// Where the ray from `origin` along d meets the plane at `altitude`; false when it does not.
bool qv_ss_layer_hit(vec3 origin, vec3 d, float altitude, out vec2 xz) {
    float up = altitude - origin.y;
    xz = vec2(0.0);
    if (d.y <= 0.0 || up <= 0.0) return false;
    xz = origin.xz + d.xz * (up / d.y);
    return true;
}

vec3 qv_ss_background(QvStylizedSky s, vec3 d) {
    float h = d.y;
    vec3 col;
    if (h < 0.0) {
        col = mix(s.horizon.rgb, s.ground.rgb, smoothstep(0.0, 0.1, -h));
    } else {
        col = mix(mix(s.horizon.rgb, s.mid.rgb, smoothstep(0.0, 0.3, h)), s.zenith.rgb, smoothstep(0.3, 1.0, h));
    }
    float m = max(dot(d, s.sun_dir.xyz), 0.0);
    float k = max(s.sun_dir.w, 1.0);
    float g = s.glow_lobes.x * pow(m, k) + s.glow_lobes.y * pow(m, k * 0.25) + s.glow_lobes.z * pow(m, k * 8.0);
    g *= mix(s.glow.w, 1.0, smoothstep(-0.1, 0.0, h));
    col += s.glow.rgb * g;
    return mix(col, s.haze.rgb, clamp(s.haze.w, 0.0, 1.0) * exp(-12.0 * abs(h)));
}

vec3 qv_ss_clouds(QvStylizedSky s, vec3 col, vec3 d, float cumulus, float cirrus, float lit) {
    float fade = smoothstep(0.02, 0.2, d.y);
    col = mix(col, s.cloud_lit.rgb, cirrus * fade);
    float l = lit * mix(0.5, 0.5 + 0.5 * dot(d, s.sun_dir.xyz), clamp(s.cloud_shade.w, 0.0, 1.0));
    return mix(col, mix(s.cloud_shade.rgb, s.cloud_lit.rgb, l), cumulus * fade);
}

// The baked environment along unit direction d.
vec3 qv_ss_environment(QvStylizedSky s, vec3 d) {
    vec2 p;
    float cu = 0.0, ci = 0.0;
    if (qv_ss_layer_hit(vec3(0.0), d, s.cumulus.z, p)) cu = qv_ss_cumulus(s, p);
    if (qv_ss_layer_hit(vec3(0.0), d, s.cirrus.y, p)) ci = s.cirrus.w * qv_ss_cirrus(s, p);
    return qv_ss_clouds(s, qv_ss_background(s, d), d, cu, ci, 1.0);
}
