#version 450
// dof_list_count: one thread per tile row counts the row's tiles to blur (distance up to the
// tight radius) and to downsample (up to the wide radius) into the row's entry.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
#define DOF_NO_CONSTANTS 1
#define DOF_LIST_PARAMS 1
#include "qv_dof.glsl"
layout(set = 2, binding = 32) uniform texture2D dist_tex;
layout(set = 1, binding = 64, std430) buffer rows {
    uvec2 row_counts[];
};

void main() {
    uint y = gl_GlobalInvocationID.x;
    if (y >= tiles_h) return;
    uvec2 n = uvec2(0u);
    for (uint x = 0u; x < tiles_w; x++) {
        float d = texelFetch(dist_tex, ivec2(x, y), 0).x;
        if (d <= float(tight_radius)) n.x++;
        if (d <= float(wide_radius)) n.y++;
    }
    row_counts[y] = n;
}
#endif
