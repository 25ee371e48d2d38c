#version 450
// scene_copy: the lit HDR colour read bilinearly into the smaller scene colour copy that
// transparent surfaces sample for what lies behind them.
#extension GL_EXT_scalar_block_layout : require

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _SceneCopyParams {
    vec2 inv_target_size;  // one over the copy's size in pixels
    vec2 pad;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = vec4(textureLod(sampler2D(source, linear_clamp), gl_FragCoord.xy * inv_target_size, 0.0).rgb, 1.0);
}
#endif
