#version 450
// dof_list_scatter: one thread per tile row writes the row's tiles into the three lists at the
// row's place (the sum of the rows above it): blur from entry 0, copy after the tiles to blur,
// downsample from entry tiles_w x tiles_h on. The lists come out in row-major order.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
#define DOF_NO_CONSTANTS 1
#define DOF_LIST_PARAMS 1
#include "qv_dof.glsl"
layout(set = 1, binding = 32, std430) readonly buffer rows {
    uvec2 row_counts[];
};
layout(set = 1, binding = 33, std430) readonly buffer info {
    uint info_words[12];
};
layout(set = 2, binding = 32) uniform texture2D dist_tex;
layout(set = 1, binding = 64, std430) writeonly buffer tile_list {
    uint entries[];
};

void main() {
    uint y = gl_GlobalInvocationID.x;
    if (y >= tiles_h) return;
    uvec2 before = uvec2(0u);
    for (uint r = 0u; r < y; r++) before += row_counts[r];
    uint blur = before.x;
    uint copy = info_words[2] + y * tiles_w - before.x;
    uint down = info_words[0] + before.y;
    for (uint x = 0u; x < tiles_w; x++) {
        float d = texelFetch(dist_tex, ivec2(x, y), 0).x;
        uint e = x | (y << 16);
        if (d <= float(tight_radius))
            entries[blur++] = e;
        else
            entries[copy++] = e;
        if (d <= float(wide_radius)) entries[down++] = e;
    }
}
#endif
