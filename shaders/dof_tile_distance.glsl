#version 450
// dof_tile_distance: one axis of the Chebyshev distance, in tiles, to the nearest tile that needs
// blurring (65536 when none lies within `radius`). The first axis reads the dilated (min, max)
// tiles, the second the first axis's distances; force_all gives 0 everywhere.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define DOF_NO_CONSTANTS 1
#define DOF_AXIS_FLAG force_all
#include "qv_dof.glsl"
layout(set = 2, binding = 32) uniform texture2D dist_in;
layout(set = 0, binding = 64, r32f) uniform writeonly image2D dist_out;

// Along x: 0 for a tile that needs blurring, else none; along y: the x distance found.
float base_of(ivec2 p) {
    vec2 v = texelFetch(dist_in, p, 0).xy;
    if (axis != 0u) return v.x;
    return max(-v.x, v.y) >= 0.5 ? 0.0 : DOF_NO_TILE;
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 n = ivec2(tiles_w, tiles_h);
    if (p.x >= n.x || p.y >= n.y) return;
    if (force_all != 0u) {
        imageStore(dist_out, p, vec4(0.0));
        return;
    }
    ivec2 dir = axis == 0u ? ivec2(1, 0) : ivec2(0, 1);
    float d = base_of(p);
    for (int i = 1; i <= int(radius); i++) {
        ivec2 a = p + dir * i, b = p - dir * i;
        if (a.x < n.x && a.y < n.y) d = min(d, max(float(i), base_of(a)));
        if (b.x >= 0 && b.y >= 0) d = min(d, max(float(i), base_of(b)));
    }
    imageStore(dist_out, p, vec4(d));
}
#endif
