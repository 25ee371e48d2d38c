#version 450
// motion_vectors: the default motion-vector draw. Each fragment writes how far its surface moved
// on screen since the previous frame, in normalised device coordinates: rgb = this frame's NDC
// position minus the previous frame's (x right, y as the projection gives it, z depth), a = 1
// (the target clears to 0, so a marks the pixels a surface covers).
// The previous position comes from the instance's previous packed transform and the previous
// frame's unjittered view-projection, so a still object under a still camera writes zero.
#include "qv_standard.glsl"

#ifdef QV_VERTEX
layout(location = 0) out vec4 v_now;
layout(location = 1) out vec4 v_before;
void main() {
    QvStandardVertex v = qv_standard_vertex();
    vec4 q;
    vec3 s;
    vec3 now = qv_transform_point(v.transform_word, v.local, q, s);
    vec3 before = qv_transform_point(v.transform_word + 6u, v.local, q, s);
    gl_Position = v.clip;
    v_now = scene[QV_VIEW].camera_view_proj * vec4(now, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(before, 1.0);
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec4 v_now;
layout(location = 1) in vec4 v_before;
layout(location = 0) out vec4 out_motion;
void main() {
    out_motion = vec4(v_now.xyz / v_now.w - v_before.xyz / v_before.w, 1.0);
}
#endif
