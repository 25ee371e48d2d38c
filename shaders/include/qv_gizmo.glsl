// qv_gizmo.glsl: what the gizmo shaders share: the view of a multiview twin, the draw record of a
// shape instance, the block naming a draw's first record, the expansion of a line into a
// screen-space quad, and (with GIZMO_FLAT_FRAGMENT defined first) the fragment stage that writes
// the vertex stage's flat colour.
// Matrices and camera positions come in pairs (view 0, view 1); one-view draws repeat view 0.
#extension GL_EXT_scalar_block_layout : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#define GIZMO_VIEW int(gl_ViewIndex)
#else
#define GIZMO_VIEW 0
#endif

// The draw's first record in its buffer: uniform block 1 of the line, triangle and wire records.
#define GIZMO_BASE_BLOCK(block, field) \
    layout(set = 0, binding = 1, std140) uniform block { \
        uint field; \
        uint _base_pad[3]; \
    }

#if defined(QV_FRAGMENT) && defined(GIZMO_FLAT_FRAGMENT)
layout(location = 0) flat in vec4 v_color;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = v_color;
}
#endif

#ifdef QV_VERTEX
// One shape instance (128 bytes): model matrix, where its vertices start, its colour (linear) and
// the box its vertices were packed against (the wire box for wireframes).
struct GizmoDraw {
    mat4 model;
    uint vertex_offset;
    uint words_per_vertex;
    uint capsule_part;
    float capsule_half_height;
    vec3 color;
    float alpha;
    vec3 bounds_min;
    vec3 bounds_extent;
    uint reserved0;
    uint reserved1;
};

// The clip position of a line end a short way in front of the eye when the other end is there and
// this one is behind it (w at or below 0), so a segment crossing the eye plane keeps its visible part.
vec4 gizmo_clip_end(vec4 p, vec4 other) {
    const float near_w = 1e-4;
    if (p.w >= near_w || other.w < near_w) return p;
    return mix(p, other, (near_w - p.w) / (other.w - p.w));
}

// Corner `corner` (0-5, two triangles) of the quad `width` pixels wide around the segment a-b in
// clip space; a point (is_point) is a square of that many pixels around a.
vec4 gizmo_line_corner(vec4 a, vec4 b, float width, vec2 screen, bool is_point, int corner) {
    const vec2 k_corners[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(0, 1), vec2(0, 1), vec2(1, -1), vec2(1, 1));
    vec2 c = k_corners[corner];
    vec2 px = 2.0 / max(screen, vec2(1.0));  // one pixel in device units
    if (is_point) {
        vec2 off = vec2(c.x * 2.0 - 1.0, c.y) * 0.5 * width * px;
        return vec4(a.xy + off * a.w, a.zw);
    }
    a = gizmo_clip_end(a, b);
    b = gizmo_clip_end(b, a);
    if (a.w <= 0.0 || b.w <= 0.0) return vec4(0.0, 0.0, -1.0, 1.0);  // wholly behind the eye: clipped
    vec2 sa = a.xy / a.w, sb = b.xy / b.w;
    vec2 dir = (sb - sa) / px;  // in pixels
    float len = length(dir);
    dir = len > 1e-6 ? dir / len : vec2(1.0, 0.0);
    vec2 normal = vec2(-dir.y, dir.x) * 0.5 * width * px;
    vec4 p = c.x > 0.5 ? b : a;
    return vec4(p.xy + normal * c.y * p.w, p.zw);
}
#endif
