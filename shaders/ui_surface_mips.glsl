#version 450
// ui_surface_mips: one level of a UI surface's mip chain: mode 1 copies the surface's render
// target into level 0, mode 2 writes the mean of the 2 x 2 texels of the level above (an edge
// texel of an odd level repeats).
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint source_level;
    uint mode;
    uint width;  // of the level written
    uint height;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D dest;

void main() {
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (at.x >= int(width) || at.y >= int(height)) return;
    int level = int(source_level);
    if (mode == 1u) {
        imageStore(dest, at, texelFetch(source, at, 0));
        return;
    }
    ivec2 last = textureSize(source, level) - 1;
    ivec2 p = at * 2;
    vec4 sum = texelFetch(source, min(p, last), level) + texelFetch(source, min(p + ivec2(1, 0), last), level) +
               texelFetch(source, min(p + ivec2(0, 1), last), level) + texelFetch(source, min(p + ivec2(1, 1), last), level);
    imageStore(dest, at, sum * 0.25);
}
#endif
