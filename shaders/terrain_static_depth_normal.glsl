#version 450
// terrain_static_depth_normal: the terrain's structure-pass form that also writes the world normal,
// folded as every surface of the structure pass folds it (qv_octahedral) and mapped to 0..1 (the
// structure target is unsigned).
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
    out_normal = qv_octahedral(terrain_normal(v_world)) * 0.5 + 0.5;
}
#endif
