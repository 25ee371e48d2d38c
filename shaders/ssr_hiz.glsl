#version 450
// ssr_hiz: Hi-Z level src_mip + 1: each texel the closest (largest device depth) of its 2 x 2
// texels of level src_mip; an odd last row or column joins its neighbour's cell.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0, std140) uniform _SsrHizParams {
    uint src_mip;
    uint pad0, pad1, pad2;
};
layout(set = 2, binding = 32) uniform texture2D mip_in;
layout(set = 0, binding = 64, r32f) uniform writeonly image2D mip_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy), out_size = imageSize(mip_out);
    if (p.x >= out_size.x || p.y >= out_size.y) return;
    ivec2 in_size = textureSize(mip_in, int(src_mip));
    ivec2 span = ivec2(p.x == out_size.x - 1 ? in_size.x - p.x * 2 : 2, p.y == out_size.y - 1 ? in_size.y - p.y * 2 : 2);
    float best = 0.0;
    for (int y = 0; y < max(span.y, 1); y++)
        for (int x = 0; x < max(span.x, 1); x++)
            best = max(best, texelFetch(mip_in, min(p * 2 + ivec2(x, y), in_size - 1), int(src_mip)).r);
    imageStore(mip_out, p, vec4(best));
}
#endif
