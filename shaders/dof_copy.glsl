#version 450
// dof_copy: the output of the tiles that need no blur: their colour as it is (the CoC colours
// while the debug view is on). One group per 8 x 8 tile of the copy list.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define DOF_TILE_LIST 1
#define DOF_READS_COLOUR 1
#define DOF_WRITES_OUTPUT 1
#include "qv_dof.glsl"
layout(set = 2, binding = 33) uniform texture2D coc_tex;

void main() {
    uvec2 tile = dof_tile_of(entries[info_words[2] + gl_WorkGroupID.x]);
    ivec2 p = ivec2(tile * 8u + gl_LocalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    if (floatBitsToUint(misc.y) != 0u)
        DOF_STORE(p, dof_debug_colour(texelFetch(coc_tex, p, 0).r));
    else
        DOF_STORE(p, DOF_COLOUR(p));
}
#endif
