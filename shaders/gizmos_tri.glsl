#version 450
// gizmos_tri: queued filled triangles. Instance i is record base_triangle + i of the triangle
// buffer (64 bytes: three corners each with a spare word, then the linear colour).
#include "qv_gizmo.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, std140) uniform _TriParams {
    mat4 view_proj[2];
};
layout(set = 0, binding = 1, std140) uniform _TriBase {
    uint base_triangle;
    uint _base_pad[3];
};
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

#ifdef QV_FRAGMENT
layout(location = 0) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = v_color;
}
#endif
