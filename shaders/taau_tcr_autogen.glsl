#version 450
// taau_tcr_autogen: the reactive mask from the change of the translucent part of the image, and
// this frame's opaque and full colours kept for the next (qv_taau.glsl has the formula).
#ifdef QV_COMPUTE
#include "qv_taau.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _TaauReactiveParams {
    float threshold;  // 0.05
    float scale;      // 1.0
    float binary;     // 1.0: the mask is the scaled change, not a step
    float limit;      // 0.9
    uint view;
};
layout(set = 2, binding = 32) uniform TAAU_TEXTURE opaque_tex;
layout(set = 2, binding = 33) uniform TAAU_TEXTURE colour_tex;
layout(set = 2, binding = 34) uniform TAAU_TEXTURE motion_tex;
layout(set = 2, binding = 35) uniform TAAU_TEXTURE prev_pre_tex;
layout(set = 2, binding = 36) uniform TAAU_TEXTURE prev_post_tex;
layout(set = 0, binding = 64, rgba8) uniform writeonly TAAU_IMAGE gen_reactive;
layout(set = 0, binding = 65, rgba16f) uniform writeonly TAAU_IMAGE pre_alpha;
layout(set = 0, binding = 66, rgba16f) uniform writeonly TAAU_IMAGE post_alpha;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = TAAU_TEXTURE_SIZE(colour_tex, 0);
    if (p.x >= size.x || p.y >= size.y) return;
    vec3 pre = TAAU_FETCH(opaque_tex, clamp(p, ivec2(0), TAAU_TEXTURE_SIZE(opaque_tex, 0) - 1), 0).rgb;
    vec3 post = TAAU_FETCH(colour_tex, p, 0).rgb;
    vec2 uv = (vec2(p) + 0.5) / vec2(size);
    vec2 motion = TAAU_FETCH(motion_tex, clamp(p, ivec2(0), TAAU_TEXTURE_SIZE(motion_tex, 0) - 1), 0).rg;
    ivec2 q = clamp(ivec2(floor(taau_previous_uv(uv, motion) * vec2(size))), ivec2(0), size - 1);
    vec3 was = TAAU_FETCH(prev_post_tex, q, 0).rgb - TAAU_FETCH(prev_pre_tex, q, 0).rgb;
    float change = abs(taau_luma(post - pre) - taau_luma(was)) / (1.0 + taau_luma(post));
    float r = min(max(change - threshold, 0.0) * scale * binary, limit);
    TAAU_STORE(gen_reactive, p, vec4(r, 0.0, 0.0, 0.0));
    TAAU_STORE(pre_alpha, p, vec4(pre, 1.0));
    TAAU_STORE(post_alpha, p, vec4(post, 1.0));
}
#endif
