#version 450
// test_downsample: writes each pixel of the bound storage mip as the mean of the 2 x 2 block of
// the sampled texture's mip 0 below it.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 2, binding = 32) uniform texture2D src;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D dst;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst)))) return;
    ivec2 s = p * 2;
    vec4 sum = texelFetch(src, s, 0) + texelFetch(src, s + ivec2(1, 0), 0) + texelFetch(src, s + ivec2(0, 1), 0) +
               texelFetch(src, s + ivec2(1, 1), 0);
    imageStore(dst, p, sum * 0.25);
}
#endif
