#version 450
// final_rcas: the separate sharpening pass of the final, drawn at source resolution before a
// final that aberrates the colour: robust contrast-adaptive sharpening of the bound source.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_samplerless_texture_functions : require

#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _RcasParams {
    vec4 params;  // x: sharpness
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(location = 0) out vec4 out_color;

#include "qv_final_filters.glsl"

vec3 at(ivec2 p) {
    return texelFetch(source, clamp(p, ivec2(0), textureSize(source, 0) - 1), 0).rgb;
}

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 c = at(p), n = at(p + ivec2(0, -1)), s = at(p + ivec2(0, 1)), w = at(p + ivec2(-1, 0)), e = at(p + ivec2(1, 0));
    out_color = vec4(qv_rcas(c, n, s, w, e, params.x), 1.0);
}
#endif
