#version 450
// gizmos_grid_inf: an unbounded gizmo grid. One triangle covers the screen; each pixel's eye ray
// (from the inverse view-projection, between device depths 1 and 0.5 of the reversed depth range)
// meets the plane, which is shaded in qv_gizmo_grid.glsl, and the hit's depth is written so the
// scene hides the plane where it is nearer. Rays parallel to the plane or meeting it behind the
// eye draw nothing.
#include "qv_gizmo_grid.glsl"

#ifdef QV_VERTEX
layout(location = 0) noperspective out vec4 v_near;
layout(location = 1) noperspective out vec4 v_far;
void main() {
    vec2 ndc = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2) * 2.0 - 1.0;
    mat4 inv = inverse(view_proj[GIZMO_VIEW]);
    v_near = inv * vec4(ndc, 1.0, 1.0);
    v_far = inv * vec4(ndc, 0.5, 1.0);
    gl_Position = vec4(ndc, 0.0, 1.0);
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) noperspective in vec4 v_near;
layout(location = 1) noperspective in vec4 v_far;
layout(location = 0) out vec4 out_color;
void main() {
    vec3 p0 = v_near.xyz / v_near.w, p1 = v_far.xyz / v_far.w;
    vec3 dir = p1 - p0;
    float denom = dot(dir, plane_normal.xyz);
    if (abs(denom) < 1e-8) discard;
    float t = dot(plane_origin.xyz - p0, plane_normal.xyz) / denom;
    if (t < 0.0) discard;
    vec3 hit = p0 + dir * t;
    vec4 clip = view_proj[GIZMO_VIEW] * vec4(hit, 1.0);
    if (clip.w <= 0.0) discard;
    gl_FragDepth = clamp(clip.z / clip.w, 0.0, 1.0);
    out_color = gizmo_grid_shade(hit);
}
#endif
