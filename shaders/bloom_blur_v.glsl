#version 450
// bloom_blur_v: this level's horizontal blur blurred along y into its "down" target (nine
// Gaussian taps at texel centres, sigma 1 texel; see qv_bloom.glsl).
#include "qv_bloom.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, std140) uniform _BloomBlurParams {
    vec2 inv_source_size;
};

void main() {
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int i = -4; i <= 4; i++) {
        float o = float(i);
        float w = exp(-o * o / 2.0);
        sum += w * bloom_sample(v_uv + vec2(0.0, o * inv_source_size.y));
        total += w;
    }
    out_color = vec4(sum / total, 1.0);
}
#endif
