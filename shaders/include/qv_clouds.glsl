// qv_clouds.glsl: what the cloud passes share: the `_QvClouds` block's layout (the head of every
// pass block that carries it), the layers' density, the phase functions and the index rule.
//
// The formula we chose:
// - Cloud space: x and z absolute world, y the height above the ground. The march works on a
//   sphere of radius bottom_radius centred under the camera; the shadow map and the beer shadow
//   map treat the ground as flat (over their 16 km and 50 km the curve drops at most ~200 m, well
//   inside a layer's thickness, and a flat column is what lets a shadow be integrated exactly).
// - A layer's height fraction t = (h - bottom) / thickness; its profile exp_term e^(exponent t) +
//   linear_term t + constant_term (never below 0) times density_scale.
// - Coverage from the weather map's red channel w (raised to weather_exponent):
//   clamp((w + coverage - 1) / coverage_filter_width, 0, 1).
// - Shape: the point is displaced across by the turbulence map (rg in -1..1) times
//   turbulence_displacement; n = mix(1, shape noise, shape_amount) carves the covered area to
//   clamp(coverage - (1 - n)(1 - shape_altering_bias), 0, 1), and the detail noise erodes what is
//   left by shape_detail_amount x 0.35 x detail x (1 - that) (in the march only: the shadows'
//   texels are coarser than the detail). With shape_amount and
//   shape_detail_amount 0 the density is the profile times the coverage exactly.
// - Extinction = (scattering_coefficient + absorption_coefficient) x density; scattering =
//   scattering_coefficient x density.
// - Phases: Henyey-Greenstein (1 - g^2) / (4 pi) / max((1 + g^2 - 2 g cos)^1.5, 1e-7); the dual
//   lobe w HG(s g2) + (1 - w) HG(s g1) with (g1, g2, w) = scatter_anisotropy; multiple
//   scattering as the octave sum over k < octaves of 0.5^k x dual lobe(s = 0.5^k) x
//   e^(-0.5^k x optical depth toward the sun).

#ifndef QV_CLOUDS_GLSL
#define QV_CLOUDS_GLSL 1

struct QvClouds {
    vec4 min_layer_heights;
    vec4 max_layer_heights;
    vec4 density_scales;
    vec4 shape_amounts;
    vec4 shape_detail_amounts;
    vec4 weather_exponents;
    vec4 shape_altering_biases;
    vec4 coverage_filter_widths;
    vec4 profile_exp_terms;
    vec4 profile_exponents;
    vec4 profile_linear_terms;
    vec4 profile_constant_terms;
    vec4 shadow_layer_mask;
    vec4 min_interval_heights;
    vec4 max_interval_heights;
    vec4 scatter_anisotropy;
    vec3 sun_direction;
    float bottom_radius;
    vec3 camera;
    float coverage;
    vec3 sun_illuminance;
    float scattering_coefficient;
    vec3 shape_repeat;
    float absorption_coefficient;
    vec3 shape_offset;
    float turbulence_displacement;
    vec3 shape_detail_repeat;
    float min_height;
    vec3 shape_detail_offset;
    float max_height;
    vec2 weather_repeat;
    vec2 weather_offset;
    vec2 turbulence_repeat;
    float sky_light_scale;
    int mode;
    int weather_idx;
    int shadow_idx;
    int shape_idx;
    int shape_detail_idx;
    float pixel_angle;
    float weather_texels;
    float ground_bounce_scale;
    int multi_scattering_octaves;
    int color_idx;
    int lit_apply;
    float clouds_pad0;
    float clouds_pad1;
};

float qv_clouds_phase_hg(float g, float c) {
    float g2 = g * g;
    return (1.0 - g2) * 0.07957747 / max(pow(1.0 + g2 - 2.0 * g * c, 1.5), 1e-7);
}

float qv_clouds_dual_lobe(vec3 a, float s, float c) {
    return a.z * qv_clouds_phase_hg(s * a.y, c) + (1.0 - a.z) * qv_clouds_phase_hg(s * a.x, c);
}

float qv_clouds_multi_scatter_phase(vec3 a, int octaves, float optical_depth, float c) {
    float sum = 0.0, f = 1.0;
    for (int k = 0; k < octaves; k++) {
        sum += f * qv_clouds_dual_lobe(a, f, c) * exp(-f * optical_depth);
        f *= 0.5;
    }
    return sum;
}

float qv_clouds_profile(QvClouds q, int i, float t) {
    float d = q.profile_exp_terms[i] * exp(q.profile_exponents[i] * t) + q.profile_linear_terms[i] * t +
              q.profile_constant_terms[i];
    return q.density_scales[i] * max(d, 0.0);
}

float qv_clouds_extinction_scale(QvClouds q) {
    return q.scattering_coefficient + q.absorption_coefficient;
}

#endif

#if defined(QV_CLOUDS_TEXTURES) && !defined(QV_CLOUDS_TEXTURES_GLSL)
#define QV_CLOUDS_TEXTURES_GLSL 1
// The passes that sample the noise include this file again with QV_CLOUDS_TEXTURES defined: the
// noise textures take their first four texture bindings and the wrapping sampler the first
// sampler binding.
layout(set = 2, binding = 32) uniform texture2D weather;
layout(set = 2, binding = 33) uniform texture2D turbulence;
layout(set = 2, binding = 34) uniform texture3D shape;
layout(set = 2, binding = 35) uniform texture3D shape_detail;
layout(set = 2, binding = 96) uniform sampler linear_wrap;

// Layer i's coverage from the weather map's red value w at a point.
float qv_clouds_coverage_of(QvClouds q, int i, float w) {
    w = pow(max(w, 0.0), q.weather_exponents[i]);
    return clamp((w + q.coverage - 1.0) / max(q.coverage_filter_widths[i], 1e-4), 0.0, 1.0);
}

float qv_clouds_weather(QvClouds q, vec2 xz, float lod) {
    return textureLod(sampler2D(weather, linear_wrap), xz * q.weather_repeat + q.weather_offset, lod).r;
}

float qv_clouds_coverage(QvClouds q, int i, vec2 xz, float lod) {
    return qv_clouds_coverage_of(q, i, qv_clouds_weather(q, xz, lod));
}

// The density of every layer at cloud-space point p (y the height above the ground), only those
// casting shadows when `shadow_only`. `noise` 0 gives the profile times the coverage alone, 1 adds
// the shape noise (what the shadows take: their texels are far coarser than the detail), 2 the
// detail erosion too (the march).
// The weather, turbulence, shape and detail values depend on the point alone, so each texture is
// read once a point whatever the number of layers there: where layers overlap they share the
// reads, and a point no layer covers reads nothing past the weather.
float qv_clouds_density(QvClouds q, vec3 p, float lod, int noise, bool shadow_only) {
    float t[4], cov[4];
    bool any_layer = false;
    for (int i = 0; i < 4; i++) {
        float bottom = q.min_layer_heights[i], top = q.max_layer_heights[i];
        bool in_layer = (!shadow_only || q.shadow_layer_mask[i] > 0.5) && q.density_scales[i] > 0.0 &&
                        p.y >= bottom && p.y <= top && top > bottom;
        t[i] = in_layer ? (p.y - bottom) / (top - bottom) : -1.0;
        any_layer = any_layer || in_layer;
    }
    if (!any_layer) return 0.0;
    float w = qv_clouds_weather(q, p.xz, lod);
    bool any_cover = false, wants_shape = false;
    for (int i = 0; i < 4; i++) {
        cov[i] = t[i] >= 0.0 ? qv_clouds_coverage_of(q, i, w) : 0.0;
        any_cover = any_cover || cov[i] > 0.0;
        wants_shape = wants_shape || (cov[i] > 0.0 && (q.shape_amounts[i] > 0.0 || q.shape_detail_amounts[i] > 0.0));
    }
    if (!any_cover) return 0.0;
    float n_raw = 1.0;
    vec3 d = p;
    if (noise > 0 && wants_shape) {
        vec2 tu = textureLod(sampler2D(turbulence, linear_wrap), p.xz * q.weather_repeat * q.turbulence_repeat, 0.0).rg;
        d = p + vec3(tu.x * 2.0 - 1.0, 0.0, tu.y * 2.0 - 1.0) * q.turbulence_displacement;
        n_raw = textureLod(sampler3D(shape, linear_wrap), d * q.shape_repeat + q.shape_offset, 0.0).r;
    }
    float base[4];
    bool wants_detail = false;
    for (int i = 0; i < 4; i++) {
        base[i] = cov[i];
        if (noise > 0 && cov[i] > 0.0 && (q.shape_amounts[i] > 0.0 || q.shape_detail_amounts[i] > 0.0)) {
            float n = mix(1.0, n_raw, q.shape_amounts[i]);
            base[i] = clamp(cov[i] - (1.0 - n) * (1.0 - q.shape_altering_biases[i]), 0.0, 1.0);
            wants_detail = wants_detail || (noise > 1 && q.shape_detail_amounts[i] > 0.0 && base[i] > 0.0);
        }
    }
    float e = 0.0;
    if (wants_detail)
        e = textureLod(sampler3D(shape_detail, linear_wrap), d * q.shape_detail_repeat + q.shape_detail_offset, 0.0).r;
    float sum = 0.0;
    for (int i = 0; i < 4; i++) {
        if (t[i] < 0.0) continue;
        float b = base[i];
        if (wants_detail && noise > 1 && q.shape_detail_amounts[i] > 0.0 && b > 0.0 &&
            (q.shape_amounts[i] > 0.0 || q.shape_detail_amounts[i] > 0.0))
            b = clamp(b - q.shape_detail_amounts[i] * 0.35 * e * (1.0 - b), 0.0, 1.0);
        sum += cov[i] > 0.0 ? qv_clouds_profile(q, i, t[i]) * b : 0.0;
    }
    return sum;
}
#endif
