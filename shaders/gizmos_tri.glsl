#version 450
// gizmos_tri: queued filled triangles. Instance i is record base_triangle + i of the triangle
// buffer (64 bytes: three corners each with a spare word, then the linear colour).
#define GIZMO_FLAT_FRAGMENT 1
#include "qv_gizmo.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, std140) uniform _TriParams {
    mat4 view_proj[2];
};
GIZMO_BASE_BLOCK(_TriBase, base_triangle);
struct GizmoTriangle {
    vec4 corners[3];
    vec4 color;
};
layout(set = 1, binding = 32, std430) readonly buffer _RawTriangles {
    GizmoTriangle triangles[];
};
layout(location = 0) flat out vec4 v_color;

void main() {
    GizmoTriangle t = triangles[base_triangle + uint(gl_InstanceIndex)];
    v_color = t.color;
    gl_Position = view_proj[GIZMO_VIEW] * vec4(t.corners[gl_VertexIndex % 3].xyz, 1.0);
}
#endif
