#version 450
// shadow_restore: copies a cached cascade's depth from the static cache into the same texels of
// the live shadow map, one triangle over the cascade's viewport (both maps share size and layout).
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D shadow_cache;

void main() {
    gl_FragDepth = texelFetch(shadow_cache, ivec2(gl_FragCoord.xy), 0).r;
}
#endif
