#version 450
// gizmos: solid gizmo shapes, one instance per draw record, pulled from the shared primitive
// vertices by index (no vertex buffer). The record's colour is lit only by how squarely the
// surface faces the eye: full colour head-on, three quarters edge-on, so shapes read as solids
// and a face seen straight on shows its exact colour.
#include "qv_gizmo.glsl"

layout(set = 0, binding = 0, std140) uniform _GizmoScene {
    mat4 view_proj[2];
    vec4 camera_pos[2];
};

#ifdef QV_VERTEX
#include "qv_vertex_fetch.glsl"
layout(set = 1, binding = 35, scalar) readonly buffer _DrawData {
    GizmoDraw draws[];
};
layout(push_constant) uniform _GizmoPush {
    uint base_instance;
};
layout(location = 0) out vec3 v_world;
layout(location = 1) out vec3 v_normal;
layout(location = 2) flat out vec4 v_color;

void main() {
    // Vulkan counts gl_InstanceIndex from the draw's first instance, which every draw sets to
    // base_instance: the slot is base_instance plus the instance within the draw.
    uint slot = base_instance + (uint(gl_InstanceIndex) - base_instance);
    GizmoDraw d = draws[slot];
    QvPackedVertex v = qv_vertex_fetch(d.vertex_offset + uint(gl_VertexIndex) * d.words_per_vertex, 0u, false,
                                       d.bounds_min, d.bounds_extent, vec2(0.0), vec2(1.0));
    vec4 world = d.model * vec4(v.position, 1.0);
    v_world = world.xyz;
    v_normal = mat3(d.model) * v.normal;
    v_color = vec4(d.color, d.alpha);
    gl_Position = view_proj[GIZMO_VIEW] * world;
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec3 v_world;
layout(location = 1) in vec3 v_normal;
layout(location = 2) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;

void main() {
    vec3 n = normalize(v_normal);
    vec3 to_eye = normalize(camera_pos[GIZMO_VIEW].xyz - v_world);
    float facing = abs(dot(n, to_eye));
    out_color = vec4(v_color.rgb * (0.75 + 0.25 * facing), v_color.a);
}
#endif
