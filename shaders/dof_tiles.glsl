#version 450
// dof_tiles: halves a (min CoC, max CoC) image: each output texel takes the min of the mins and
// the max of the maxes of its 2 x 2 source block (the last row and column repeat at odd sizes).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 2, binding = 32) uniform texture2D minmax_in;
layout(set = 0, binding = 64, rg32f) uniform writeonly image2D tiles_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 out_size = imageSize(tiles_out), in_size = textureSize(minmax_in, 0);
    if (p.x >= out_size.x || p.y >= out_size.y) return;
    vec2 mm = vec2(1e30, -1e30);
    for (int i = 0; i < 4; i++) {
        vec2 v = texelFetch(minmax_in, min(p * 2 + ivec2(i & 1, i >> 1), in_size - 1), 0).xy;
        mm = vec2(min(mm.x, v.x), max(mm.y, v.y));
    }
    imageStore(tiles_out, p, vec4(mm, 0.0, 0.0));
}
#endif
