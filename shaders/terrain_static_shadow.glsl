#version 450
// terrain_static_shadow: the terrain's caster form, depth only into the shadow atlas with one
// viewport per cascade. The push constant is the draw key: the cascade in bits 0-3 picks the
// projection, the bias record and the viewport. The vertex moves away from the light by the
// cascade's depth bias and into the ground by its normal bias (world units).
#define TERRAIN_SHADOW 1
#include "qv_terrain.glsl"
#ifdef TERRAIN_VERTEX
#extension GL_ARB_shader_viewport_layer_array : require
layout(set = 0, binding = 1, scalar) uniform _TerrainCascades {
    mat4 cascade_view_proj[4];
    vec4 light_direction;  // xyz: the way the light travels
    vec4 cascade_bias[4];  // depth bias, normal bias, 0, 0
    int pass_index;
    uint cascade_pad[3];
};
void main() {
    uint cascade = draw_index & 15u;
    vec3 p = terrain_vertex_world();
    vec4 bias = cascade_bias[cascade];
    p += light_direction.xyz * bias.x - terrain_normal(p.xz) * bias.y;
    gl_Position = cascade_view_proj[cascade] * vec4(p, 1.0);
    gl_ViewportIndex = int(cascade);
}
#endif
#ifdef TERRAIN_FRAGMENT
void main() {
}
#endif
