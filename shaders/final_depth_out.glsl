#version 450
// final_depth_out: writes the scene depth into the output's depth in the overlay pass of a stereo
// frame, scaled from render to output resolution; the multiview twin reads its view's slice.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _DepthOutParams {
    vec4 scale;  // xy: render size / output size
};
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray scene_depth;
#else
layout(set = 2, binding = 32) uniform texture2D scene_depth;
#endif

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy * scale.xy);
#ifdef QV_MULTIVIEW
    gl_FragDepth = texelFetch(scene_depth, ivec3(p, gl_ViewIndex), 0).r;
#else
    gl_FragDepth = texelFetch(scene_depth, p, 0).r;
#endif
}
#endif
