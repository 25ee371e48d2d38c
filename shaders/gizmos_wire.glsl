#version 450
// gizmos_wire: wireframes of gizmo shapes. Instance i is wire segment base_segment + i, joining two
// vertices of its instance's wireframe (4 packed words each), expanded into a quad line_width
// pixels wide in the record's colour.
#define GIZMO_FLAT_FRAGMENT 1
#include "qv_gizmo.glsl"

#ifdef QV_VERTEX
#include "qv_vertex_fetch.glsl"
layout(set = 0, binding = 0, std140) uniform _WireParams {
    mat4 view_proj[2];
    vec2 screen_size;
    float line_width;
    float _pad0;
};
GIZMO_BASE_BLOCK(_WireBase, base_segment);
layout(set = 1, binding = 35, scalar) readonly buffer _DrawData {
    GizmoDraw draws[];
};
struct GizmoWireSegment {
    uint slot;
    uint a;
    uint b;
};
layout(set = 1, binding = 36, scalar) readonly buffer _Segments {
    GizmoWireSegment segments[];
};
layout(location = 0) flat out vec4 v_color;

vec4 wire_point(GizmoDraw d, uint index) {
    QvPackedVertex v =
        qv_vertex_fetch(d.vertex_offset + index * 4u, 0u, false, d.bounds_min, d.bounds_extent, vec2(0.0), vec2(1.0));
    return view_proj[GIZMO_VIEW] * (d.model * vec4(v.position, 1.0));
}

void main() {
    GizmoWireSegment s = segments[base_segment + uint(gl_InstanceIndex)];
    GizmoDraw d = draws[s.slot];
    v_color = vec4(d.color, d.alpha);
    gl_Position = gizmo_line_corner(wire_point(d, s.a), wire_point(d, s.b), line_width, screen_size, false,
                                    gl_VertexIndex % 6);
}
#endif
