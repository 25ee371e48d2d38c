#version 450
// bloom_blur_h: the level above, halved and blurred along x into this level's "up" target (ten
// Gaussian taps at source texel centres, sigma 2 source texels; see qv_bloom.glsl).
#include "qv_bloom.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, std140) uniform _BloomBlurParams {
    vec2 inv_source_size;
};

void main() {
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int i = 0; i < 10; i++) {
        float o = float(i) - 4.5;
        float w = exp(-o * o / 8.0);
        sum += w * bloom_sample(v_uv + vec2(o * inv_source_size.x, 0.0));
        total += w;
    }
    out_color = vec4(sum / total, 1.0);
}
#endif
