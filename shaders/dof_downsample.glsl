#version 450
// dof_downsample: level 0 of the colour pyramid over the tiles of the downsample list: each
// half-resolution pixel the mean colour of its 2 x 2 output pixels, with their mean CoC in alpha.
// One group of 4 x 4 half pixels per tile.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 4, local_size_y = 4) in;
#define DOF_TILE_LIST 1
#define DOF_READS_COLOUR 1
#include "qv_dof.glsl"
layout(set = 2, binding = 33) uniform texture2D coc_tex;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D mip_out;

void main() {
    uvec2 tile = dof_tile_of(entries[info_words[0] + gl_WorkGroupID.x]);
    ivec2 h = ivec2(tile * 4u + gl_LocalInvocationID.xy);
    if (h.x >= int(size.z) || h.y >= int(size.w)) return;
    ivec2 full = ivec2(size.xy);
    vec3 colour = vec3(0.0);
    float c = 0.0;
    for (int i = 0; i < 4; i++) {
        ivec2 p = min(h * 2 + ivec2(i & 1, i >> 1), full - 1);
        colour += DOF_COLOUR(p).rgb;
        c += texelFetch(coc_tex, p, 0).r;
    }
    imageStore(mip_out, h, vec4(colour * 0.25, c * 0.25));
}
#endif
