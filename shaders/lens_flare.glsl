#version 450
// lens_flare: one quad per (source, element), drawn additively into the flare target.
//
// The formula we chose:
// - Instance i is source i / elements, element i mod elements. The source's device point and
//   smoothed visibility come from its state slot; its colour (already faded at the screen edges)
//   times the visibility scales the element. A black source collapses its quads off the target.
// - Placement: the element's centre is mix(source, -source, position) (0 on the source, 0.5 the
//   screen centre, 1 mirrored through it); its half extents are (size x aspect x height / width,
//   size) device units, grown by place.w (1.1 for a rimmed circle, so the rim fits); it turns by
//   its rotation plus, with auto_rotate, the source's angle about the screen centre.
// - Shapes over the quad's local q in -1..1 (distance d = |q|), each to an alpha:
//   circle: ((1 - d) / (1 - edge_offset)) clamped to 0..1, raised to the falloff exponent, plus a
//   rim (p1) as a thin bright ring exp(-((d - 1) / 0.04)^2) x p1;
//   ring: the band of width thickness (p1) inside the edge, softened over edge_offset;
//   polygon: the distance to a regular polygon of p2 sides (its apothem form), blended toward the
//   circle by roundness (p1), then as the circle;
//   streak: exp(-|q.y| / max(thickness, 1e-3)) x (1 - |q.x|)^streak_falloff (p2).

layout(set = 0, binding = 0, std140) uniform _Params {
    vec4 source_color[8];
    vec4 elem_color[32];
    vec4 elem_place[32];
    vec4 elem_shape[32];
    ivec4 elem_kind[32];
    vec4 screen;  // width / height, 0, sources, elements
};

#ifdef QV_VERTEX
layout(set = 1, binding = 32, std430) readonly buffer _LensFlareState {
    vec4 slots[24];
};
layout(location = 0) out vec2 v_q;
layout(location = 1) out vec3 v_color;
layout(location = 2) flat out int v_elem;

void main() {
    int elements = max(int(screen.w), 1);
    int s = gl_InstanceIndex / elements, e = gl_InstanceIndex - s * elements;
    vec4 slot = slots[s * 3];
    vec3 color = source_color[s].rgb * slot.x * elem_color[e].rgb;
    const vec2 corners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));
    vec2 c = corners[gl_VertexIndex % 6];
    v_q = c * elem_place[e].w;
    v_color = color;
    v_elem = e;
    if (max(color.r, max(color.g, color.b)) <= 0.0) {
        gl_Position = vec4(2.0, 2.0, 0.0, 1.0);  // off the target: nothing drawn
        return;
    }
    vec2 src = slot.zw;
    vec2 centre = mix(src, -src, elem_place[e].x);
    float angle = elem_color[e].w + (elem_kind[e].y != 0 ? atan(src.y, src.x) : 0.0);
    vec2 local = v_q * elem_place[e].yz;
    float cs = cos(angle), sn = sin(angle);
    local = vec2(cs * local.x - sn * local.y, sn * local.x + cs * local.y);
    local.x /= max(screen.x, 1e-6);
    gl_Position = vec4(centre + local, 0.0, 1.0);
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec2 v_q;
layout(location = 1) in vec3 v_color;
layout(location = 2) flat in int v_elem;
layout(location = 0) out vec4 out_color;

float circle_alpha(float d, float edge, float falloff) {
    return pow(clamp((1.0 - d) / (1.0 - edge), 0.0, 1.0), falloff);
}

void main() {
    vec4 sh = elem_shape[v_elem];
    int kind = elem_kind[v_elem].x;
    float d = length(v_q);
    float a = 0.0;
    if (kind == 0) {
        a = circle_alpha(d, sh.x, sh.y) + sh.z * exp(-pow((d - 1.0) / 0.04, 2.0));
    } else if (kind == 1) {
        float band = max(sh.z, 1e-3);
        float m = abs(d - (1.0 - 0.5 * band)) / (0.5 * band);
        a = pow(clamp((1.0 - m) / max(1.0 - sh.x, 1e-3), 0.0, 1.0), sh.y);
    } else if (kind == 2) {
        float n = max(sh.w, 3.0);
        float sector = 6.28318531 / n;
        float ang = atan(v_q.y, v_q.x);
        float poly = d * cos(sector * floor(ang / sector + 0.5) - ang) / cos(0.5 * sector);
        a = circle_alpha(mix(poly, d, sh.z), sh.x, sh.y);
    } else {
        a = exp(-abs(v_q.y) / max(sh.z, 1e-3)) * pow(clamp(1.0 - abs(v_q.x), 0.0, 1.0), max(sh.w, 0.0));
    }
    out_color = vec4(v_color * a, a);
}
#endif
