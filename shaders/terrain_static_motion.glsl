#version 450
// terrain_static_motion: the terrain's motion-vector form. The ground never moves, so its screen
// velocity is the camera's: this frame's unjittered position minus the previous frame's.
#include "qv_terrain.glsl"
#ifdef TERRAIN_VERTEX
layout(location = 0) out vec4 v_now;
layout(location = 1) out vec4 v_before;
void main() {
    vec3 p = terrain_vertex_world();
    gl_Position = scene[QV_VIEW].view_proj * vec4(p, 1.0);
    v_now = scene[QV_VIEW].camera_view_proj * vec4(p, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(p, 1.0);
}
#endif
#ifdef TERRAIN_FRAGMENT
layout(location = 0) in vec4 v_now;
layout(location = 1) in vec4 v_before;
layout(location = 0) out vec2 out_velocity;
void main() {
    out_velocity = v_now.xy / v_now.w - v_before.xy / v_before.w;
}
#endif
