#version 450
// motion_vectors: the default motion-vector draw. Each fragment writes how far its surface moved
// on screen since the previous frame, in normalised device coordinates: rgb = this frame's NDC
// position minus the previous frame's (x right, y as the projection gives it, z depth), a = 1
// (the target clears to 0, so a marks the pixels a surface covers).
// The previous position comes from the instance's previous packed transform, the previous half of
// the bone palette (skinned ranges), the previous blend-shape weights (ranges with a vertex table)
// and the previous frame's unjittered view-projection, so a still object under a still camera
// writes zero. One pipeline serves every draw: what a range carries is read from its record.
#define QV_SKINNED 1
#define QV_BLEND_SHAPES 1
#include "qv_standard.glsl"

#ifdef QV_VERTEX
layout(location = 0) out vec4 v_now;
layout(location = 1) out vec4 v_before;

void main() {
    uint d = QV_INSTANCE_SLOT * 16u;
    uint stride = draw_words[d + 1u];
    uint layout_bits = draw_words[d + 14u] & 0x3Fu;
    // Joints follow a vertex's optional words: a stride reaching past those carries them. Palette
    // 0 (the shared identity) and all ones mean the instance has none.
    uint before_joints = 4u + (layout_bits & 1u) + ((layout_bits >> 2) & 1u) + ((layout_bits >> 3) & 1u) +
                         ((layout_bits >> 4) & 1u) + ((layout_bits >> 5) & 1u);
    uint palette = draw_words[d + 3u];
    bool skinned = stride > before_joints && palette != 0u && palette != 0xFFFFFFFFu;
    QvPackedVertex pv = qv_record_vertex(d, skinned);
    vec3 now = pv.position, before = pv.position;
    uint morph = draw_words[d + 12u];
    if (morph != 0xFFFFFFFFu) {
        uint offset = draw_words[d + 13u];
        now += qv_morph_delta(morph, uint(gl_VertexIndex), scene[QV_VIEW].bs_weight_base + offset);
        before += qv_morph_delta(morph, uint(gl_VertexIndex), scene[QV_VIEW].prev_bs_weight_base + offset);
    }
    if (skinned) {
        vec3 n = pv.normal;
        now = qv_skin(now, pv.joints, pv.weights, scene[QV_VIEW].palette_base + palette, n);
        before = qv_skin(before, pv.joints, pv.weights, scene[QV_VIEW].prev_palette_base + palette, n);
    }
    vec4 q;
    vec3 s;
    uint t = draw_words[d + 15u];
    vec3 world_now = qv_transform_point(t, now, q, s);
    vec3 world_before = qv_transform_point(t + 6u, before, q, s);
    gl_Position = scene[QV_VIEW].view_proj * vec4(world_now, 1.0);
    v_now = scene[QV_VIEW].camera_view_proj * vec4(world_now, 1.0);
    v_before = scene[QV_VIEW].prev_view_proj * vec4(world_before, 1.0);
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
