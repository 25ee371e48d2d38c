#version 450
// bloom_prefilter: the HDR colour, clamped, box-filtered into the first bloom level and cut by the
// soft-knee threshold (qv_bloom.glsl has the formulas).
#include "qv_bloom.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, std140) uniform _BloomPrefilterParams {
    vec2 inv_input_size;
    float clamp_value;
    float threshold;
    float knee;
};

void main() {
    vec2 q = 0.25 * bloom_target_texel();
    vec3 c = vec3(0.0);
    for (int i = 0; i < 4; i++) {
        vec2 o = vec2((i & 1) != 0 ? q.x : -q.x, (i & 2) != 0 ? q.y : -q.y);
        // NaN fails the comparison and is dropped; infinities are clamped.
        vec3 s = bloom_sample(v_uv + o);
        c += vec3(s.r >= 0.0 ? min(s.r, clamp_value) : 0.0, s.g >= 0.0 ? min(s.g, clamp_value) : 0.0,
                  s.b >= 0.0 ? min(s.b, clamp_value) : 0.0);
    }
    c *= 0.25;
    float b = max(c.r, max(c.g, c.b));
    float soft = clamp(b - threshold + knee, 0.0, 2.0 * knee);
    soft = soft * soft / (4.0 * knee + 1e-5);
    float keep = max(soft, b - threshold) / max(b, 1e-5);
    out_color = vec4(c * max(keep, 0.0), 1.0);
}
#endif
