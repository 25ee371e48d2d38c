#version 450
// terrain_static_motion: the terrain's motion-vector form. The ground never moves, so its motion is
// the camera's: rgb = this frame's unjittered NDC position minus the previous frame's, a = 1 (the
// pixels a surface covers), as the renderer's motion pass writes them.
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
layout(location = 0) out vec4 out_motion;
void main() {
    out_motion = vec4(v_now.xyz / v_now.w - v_before.xyz / v_before.w, 1.0);
}
#endif
