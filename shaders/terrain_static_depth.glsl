#version 450
// terrain_static_depth: the terrain's structure-pass form, depth only.
#include "qv_terrain.glsl"
#ifdef TERRAIN_VERTEX
void main() {
    gl_Position = scene[QV_VIEW].view_proj * vec4(terrain_vertex_world(), 1.0);
}
#endif
#ifdef TERRAIN_FRAGMENT
void main() {
}
#endif
