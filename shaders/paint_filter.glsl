#version 450
// paint_filter: the painterly filter itself, one thread per half-size pixel. Each of the 29 taps
// (a disc of radius 3 taps) feeds the eight sectors it weighs into; each sector's mean colour votes
// with 1 / (1 + v^power), v its scaled variance, so the flattest sectors decide the colour and
// edges stay sharp. Taps the height band keeps do not feed the filter.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_paint.glsl"

layout(set = 0, binding = 0, std140) uniform _Params {
    vec4 params_taps[PAINT_TAP_COUNT];
    vec4 params_weights_a[PAINT_TAP_COUNT];
    vec4 params_weights_b[PAINT_TAP_COUNT];
    PAINT_FRAME_MEMBERS
};
layout(set = 2, binding = 32) uniform texture2D source_tex;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D paint_out;

void main() {
    ivec2 h = ivec2(gl_GlobalInvocationID.xy);
    if (h.x >= int(size.z) || h.y >= int(size.w)) return;
    vec2 uv = (vec2(h) + 0.5) / size.zw;
    float f = mask.x > 0.5 ? 0.0 : 1.0;
    bool clamping = tone.x > 0.5;
    float n[8];
    vec3 m[8], s[8];
    for (int j = 0; j < 8; j++) n[j] = 0.0, m[j] = vec3(0.0), s[j] = vec3(0.0);
    for (int i = 0; i < PAINT_TAP_COUNT; i++) {
        vec4 t = textureLod(sampler2D(source_tex, linear_clamp), uv + params_taps[i].xy / size.xy, 0.0);
        vec3 c = max(t.rgb, vec3(0.0));
        c = clamping ? min(c, vec3(1.0)) : c / (c + 1.0);
        float factor = 1.0 - t.a * f;
        for (int j = 0; j < 4; j++) {
            float wa = params_weights_a[i][j] * factor, wb = params_weights_b[i][j] * factor;
            n[j] += wa, m[j] += wa * c, s[j] += wa * c * c;
            n[j + 4] += wb, m[j + 4] += wb * c, s[j + 4] += wb * c * c;
        }
    }
    float votes = 0.0;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 8; j++) {
        if (n[j] < 1e-4) continue;
        vec3 mean = m[j] / n[j];
        vec3 spread = abs(s[j] / n[j] - mean * mean);
        float v = vote.x * (spread.r + spread.g + spread.b);
        if (vote.w > 0.0) v = min(v, vote.w);
        float alpha = v == 0.0 ? 1.0 : 1.0 / (1.0 + exp2(vote.y * log2(v)));
        votes += alpha;
        sum += alpha * mean;
    }
    vec3 result;
    if (votes > 1e-5) {
        result = sum / votes;
        if (!clamping) result = result / max(vec3(1e-4), 1.0 - result);
    } else {
        result = textureLod(sampler2D(source_tex, linear_clamp), uv, 0.0).rgb;
    }
    imageStore(paint_out, h, vec4(result, 1.0));
}
#endif
