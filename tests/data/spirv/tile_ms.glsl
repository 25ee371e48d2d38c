#version 450
// A multi-sampled tile colour input with the coverage input, read by a fragment stage.
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 6, binding = 32) uniform texture2DMSArray tile_color;
layout(set = 6, binding = 33) uniform texture2DArray tile_coverage;
layout(location = 0) out vec4 out_color;
void main() {
    ivec3 p = ivec3(gl_FragCoord.xy, 0);
    out_color = texelFetch(tile_color, p, 1) * texelFetch(tile_coverage, p, 0).r;
}
