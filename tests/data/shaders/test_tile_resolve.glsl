#version 450
// test_tile_resolve: the later stage of a tile pass: each pixel shows the in-tile colour's red and
// green with the coverage as blue, read from the pixel's own place in the tile inputs.
#extension GL_EXT_samplerless_texture_functions : require

#include "test_full_target.glsl"

#ifdef QV_FRAGMENT
layout(set = 6, binding = 32) uniform texture2DArray tile_color;
layout(set = 6, binding = 33) uniform texture2DArray tile_coverage;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void main() {
    ivec3 p = ivec3(v_uv * vec2(textureSize(tile_color, 0).xy), 0);
    vec4 c = texelFetch(tile_color, p, 0);
    out_color = vec4(c.r, c.g, texelFetch(tile_coverage, p, 0).r, 1.0);
}
#endif
