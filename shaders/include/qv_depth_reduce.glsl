// qv_depth_reduce.glsl: the compute program of one level of a depth pyramid, made from the level
// below it (or from a depth texture). Each output texel reduces its 2 x 2 input texels; an odd
// last row or column joins its neighbour's cell, so every input texel counts in exactly one
// output texel and a pyramid texel bounds all it covers.
// The includer defines QV_DEPTH_REDUCE(a, b) (max keeps the closest device depth under reversed
// depth, min the farthest) and either QV_DEPTH_LEVEL_BLOCK, the name of its uniform block whose
// first word is the input level, or nothing, to read level 0 of its input.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8) in;
#ifdef QV_DEPTH_LEVEL_BLOCK
layout(set = 0, binding = 0, std140) uniform QV_DEPTH_LEVEL_BLOCK {
    uint src_mip;
    uint pad0, pad1, pad2;
};
#else
const uint src_mip = 0u;
#endif
layout(set = 2, binding = 32) uniform texture2D mip_in;
layout(set = 0, binding = 64, r32f) uniform writeonly image2D mip_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy), out_size = imageSize(mip_out);
    if (p.x >= out_size.x || p.y >= out_size.y) return;
    int level = int(src_mip);
    ivec2 in_size = textureSize(mip_in, level);
    ivec2 span = ivec2(p.x == out_size.x - 1 ? in_size.x - p.x * 2 : 2, p.y == out_size.y - 1 ? in_size.y - p.y * 2 : 2);
    float best = texelFetch(mip_in, min(p * 2, in_size - 1), level).r;
    for (int y = 0; y < max(span.y, 1); y++)
        for (int x = 0; x < max(span.x, 1); x++)
            best = QV_DEPTH_REDUCE(best, texelFetch(mip_in, min(p * 2 + ivec2(x, y), in_size - 1), level).r);
    imageStore(mip_out, p, vec4(best));
}
