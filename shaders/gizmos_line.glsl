#version 450
// gizmos_line: queued line segments and points. Instance i is record base_segment + i of the line
// buffer (48 bytes: a, width, b, point, linear colour), expanded into a quad `width` pixels wide,
// or a square of that size for a point.
#define GIZMO_FLAT_FRAGMENT 1
#include "qv_gizmo.glsl"

#ifdef QV_VERTEX
layout(set = 0, binding = 0, std140) uniform _LineParams {
    mat4 view_proj[2];
    vec2 screen_size;
    float _pad0;
    float _pad1;
};
GIZMO_BASE_BLOCK(_LineBase, base_segment);
struct GizmoSegment {
    vec3 a;
    float width;
    vec3 b;
    float point;
    vec4 color;
};
layout(set = 1, binding = 32, scalar) readonly buffer _RawSegments {
    GizmoSegment lines[];
};
layout(location = 0) flat out vec4 v_color;

void main() {
    GizmoSegment s = lines[base_segment + uint(gl_InstanceIndex)];
    mat4 vp = view_proj[GIZMO_VIEW];
    v_color = s.color;
    gl_Position = gizmo_line_corner(vp * vec4(s.a, 1.0), vp * vec4(s.b, 1.0), s.width, screen_size, s.point != 0.0,
                                    gl_VertexIndex % 6);
}
#endif
