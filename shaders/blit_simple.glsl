#version 450
// blit_simple: the lit HDR colour read bilinearly into the smaller scene colour copy that
// transparent surfaces sample for what lies behind them; the multiview twin copies each view's
// layer into the same layer of the copy.
#extension GL_EXT_scalar_block_layout : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _SceneCopyParams {
    vec2 inv_target_size;  // one over the copy's size in pixels
    vec2 pad;
};
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray source;
#else
layout(set = 2, binding = 32) uniform texture2D source;
#endif
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 uv = gl_FragCoord.xy * inv_target_size;
#ifdef QV_MULTIVIEW
    out_color = vec4(textureLod(sampler2DArray(source, linear_clamp), vec3(uv, float(gl_ViewIndex)), 0.0).rgb, 1.0);
#else
    out_color = vec4(textureLod(sampler2D(source, linear_clamp), uv, 0.0).rgb, 1.0);
#endif
}
#endif
