#version 450
// clouds_weather_mip: weather mip src_mip + 1, each texel the mean of its 2 x 2 texels in src_mip.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _CloudsMipParams {
    int src_mip;
    int pad0, pad1, pad2;
};
layout(set = 2, binding = 32) uniform texture2D mip_in;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D mip_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 out_size = imageSize(mip_out), in_size = textureSize(mip_in, src_mip);
    if (p.x >= out_size.x || p.y >= out_size.y) return;
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 4; i++) sum += texelFetch(mip_in, min(p * 2 + ivec2(i & 1, i >> 1), in_size - 1), src_mip);
    imageStore(mip_out, p, sum * 0.25);
}
#endif
