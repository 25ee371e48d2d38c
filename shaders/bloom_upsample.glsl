#version 450
// bloom_upsample: this level's blurred colour mixed with the tent-filtered level below by the
// scatter s (see qv_bloom.glsl). The first texture is this level, the second the one below.
#include "qv_bloom.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, std140) uniform _BloomUpsampleParams {
    float scatter;
};
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 33) uniform texture2DArray lower;
vec3 lower_sample(vec2 uv) {
    return textureLod(sampler2DArray(lower, linear_clamp), vec3(uv, float(gl_ViewIndex)), 0.0).rgb;
}
vec2 lower_size() {
    return vec2(textureSize(sampler2DArray(lower, linear_clamp), 0).xy);
}
#else
layout(set = 2, binding = 33) uniform texture2D lower;
vec3 lower_sample(vec2 uv) {
    return textureLod(sampler2D(lower, linear_clamp), uv, 0.0).rgb;
}
vec2 lower_size() {
    return vec2(textureSize(sampler2D(lower, linear_clamp), 0));
}
#endif

void main() {
    vec2 step = 1.0 / lower_size();
    vec3 tent = vec3(0.0);
    for (int y = -1; y <= 1; y++)
        for (int x = -1; x <= 1; x++) {
            float w = float((2 - abs(x)) * (2 - abs(y))) / 16.0;
            tent += w * lower_sample(v_uv + vec2(x, y) * step);
        }
    out_color = vec4(mix(bloom_sample(v_uv), tent, scatter), 1.0);
}
#endif
