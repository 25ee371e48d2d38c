#version 450
// msaa_depth_resolve: one triangle covering the target writes the depth of sample 0 of the
// multisampled depth at each pixel; the multiview twin reads the slice of its view.
#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DMSArray depth;
#else
layout(set = 2, binding = 32) uniform texture2DMS depth;
#endif

void main() {
#ifdef QV_MULTIVIEW
    gl_FragDepth = texelFetch(depth, ivec3(ivec2(gl_FragCoord.xy), gl_ViewIndex), 0).r;
#else
    gl_FragDepth = texelFetch(depth, ivec2(gl_FragCoord.xy), 0).r;
#endif
}
#endif
