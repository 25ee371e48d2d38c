#version 450
// gizmos_grid: a bounded gizmo grid, one quad of six vertices spanning the unit square of its
// plane (scaled to the grid's size by `model`), shaded in qv_gizmo_grid.glsl.
#include "qv_gizmo_grid.glsl"

#ifdef QV_VERTEX
layout(location = 0) out vec3 v_world;
void main() {
    const vec2 k_corners[6] = vec2[6](vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(-0.5, 0.5), vec2(-0.5, 0.5),
                                      vec2(0.5, -0.5), vec2(0.5, 0.5));
    vec2 c = k_corners[gl_VertexIndex % 6];
    vec4 world = model * vec4(c.x, 0.0, c.y, 1.0);
    v_world = world.xyz;
    gl_Position = view_proj[GIZMO_VIEW] * world;
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec3 v_world;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = gizmo_grid_shade(v_world);
}
#endif
