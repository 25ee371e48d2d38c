#version 450
// dof_downsample_mip: level src_mip + 1 of the colour pyramid, each texel the mean of its 2 x 2
// texels in level src_mip (colour and CoC alike).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint src_mip;
    uint pad0, pad1, pad2;
};
layout(set = 2, binding = 32) uniform texture2D color_mips;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D mip_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 out_size = imageSize(mip_out), in_size = textureSize(color_mips, int(src_mip));
    if (p.x >= out_size.x || p.y >= out_size.y) return;
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 4; i++)
        sum += texelFetch(color_mips, min(p * 2 + ivec2(i & 1, i >> 1), in_size - 1), int(src_mip));
    imageStore(mip_out, p, sum * 0.25);
}
#endif
