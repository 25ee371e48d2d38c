#version 450
// ssr_filter: level `mip` of the resolved reflections' chain: each texel the mean of its 2 x 2
// texels one level finer (colour and confidence alike), what rough surfaces read.

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0, std140) uniform _SsrFilterParams {
    uvec2 size;
    uint mip;
    uint pad;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D dest;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    int from = int(mip) - 1;
    ivec2 last = textureSize(source, from) - 1;
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 4; i++) sum += texelFetch(source, min(p * 2 + ivec2(i & 1, i >> 1), last), from);
    imageStore(dest, p, sum * 0.25);
}
#endif
