#version 450
// terrain_static_depth_normal: the terrain's structure-pass form that also writes the world normal,
// octahedral in two channels mapped to 0..1 (the structure target is unsigned).
#include "qv_terrain.glsl"
#ifdef TERRAIN_VERTEX
layout(location = 0) out vec2 v_world;
void main() {
    vec3 p = terrain_vertex_world();
    v_world = p.xz;
    gl_Position = scene[QV_VIEW].view_proj * vec4(p, 1.0);
}
#endif
#ifdef TERRAIN_FRAGMENT
layout(location = 0) in vec2 v_world;
layout(location = 0) out vec2 out_normal;
void main() {
    vec3 n = terrain_normal(v_world);
    n /= abs(n.x) + abs(n.y) + abs(n.z);
    vec2 o = n.y >= 0.0 ? n.xz : (1.0 - abs(n.zx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.z >= 0.0 ? 1.0 : -1.0);
    out_normal = o * 0.5 + 0.5;
}
#endif
