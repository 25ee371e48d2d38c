#version 450
// dof_dilate: one axis of the tile dilation. The near maximum spreads over `radius` tiles; the
// final pass keeps each tile's own far minimum from tiles_orig, since far blur never spreads over
// what lies in front of it.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#define DOF_NO_CONSTANTS 1
#define DOF_AXIS_FLAG final_pass
#include "qv_dof.glsl"
layout(set = 2, binding = 32) uniform texture2D tiles_in;
layout(set = 2, binding = 33) uniform texture2D tiles_orig;
layout(set = 0, binding = 64, rg32f) uniform writeonly image2D tiles_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 n = ivec2(tiles_w, tiles_h);
    if (p.x >= n.x || p.y >= n.y) return;
    ivec2 dir = axis == 0u ? ivec2(1, 0) : ivec2(0, 1);
    vec2 mm = texelFetch(tiles_in, p, 0).xy;
    for (int i = 1; i <= int(radius); i++) {
        vec2 a = texelFetch(tiles_in, clamp(p + dir * i, ivec2(0), n - 1), 0).xy;
        vec2 b = texelFetch(tiles_in, clamp(p - dir * i, ivec2(0), n - 1), 0).xy;
        mm = vec2(min(mm.x, min(a.x, b.x)), max(mm.y, max(a.y, b.y)));
    }
    if (final_pass != 0u) mm.x = texelFetch(tiles_orig, p, 0).x;
    imageStore(tiles_out, p, vec4(mm, 0.0, 0.0));
}
#endif
