#version 450
// standard_shadow: the standard family's caster form, depth only into the shadow atlas with one
// viewport per cascade. Each drawn instance is a shadow code (slot << 4 | cascade); the cascade
// picks the projection and the viewport. The vertex moves away from the light by the cascade's
// depth bias and into the surface by its normal bias (both world units), so that lit surfaces do
// not shadow themselves.
#define QV_SHADOW_CODES 1
#include "qv_standard.glsl"

#ifdef QV_VERTEX
#extension GL_ARB_shader_viewport_layer_array : require
layout(set = 0, binding = 1, scalar) uniform _ShadowPassParams {
    mat4 cascade_view_proj[4];
    vec4 cascade_bias[4];    // depth bias, normal bias, 0, 0
    vec4 light_direction;    // xyz: the way the light travels; w: cascade count
    vec4 reserved;
};

void main() {
    QvStandardVertex v = qv_standard_vertex();
    uint cascade = shadow_codes[gl_InstanceIndex] & 15u;
    vec4 bias = cascade_bias[cascade];
    vec3 p = v.world_position + light_direction.xyz * bias.x - v.world_normal * bias.y;
    gl_Position = cascade_view_proj[cascade] * vec4(p, 1.0);
    gl_ViewportIndex = int(cascade);
}
#endif

#ifdef QV_FRAGMENT
void main() {
}
#endif
