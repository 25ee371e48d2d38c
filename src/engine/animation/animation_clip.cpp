// animation_clip.cpp: decoding a cooked clip at a playback time (animation_sample_clip) with the
// blob's shared decoding steps (animation_blob.h), the two steps under their animation names, and
// the reflected descriptions of the playback record and the joint pose.
#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"

u32 animation_bits_read(const u8* stream, u64 bit, u32 bits) {
    return animation_blob_bits_read(stream, bit, bits);
}

void animation_quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index, f32 out[4]) {
    animation_blob_quat_restore(a, b, c, index, out);
}

namespace {

// One sample of the decode: its segment and the bit where the sample begins.
struct SamplePoint {
    u32 segment;
    u64 base;
};

SamplePoint sample_point(const AnimationClipView* v, u32 s) {
    u32 g = 0;
    for (u32 i = 1; i < v->clip->segment_count && v->starts[i] <= s; i++) g = i;
    return {g, (u64)(s - v->starts[g]) * v->stride[g] + v->bit_offset[g]};
}

// Both samples of an interpolated track that lie in one segment (the common case): the same rate
// byte and ranges serve both, so they are looked up once. The same arithmetic as
// animation_blob_decode_track.
template <u32 n, bool rotation>
inline __attribute__((always_inline)) void decode_pair(const AnimationClipView* v, u32 g, u32 rate, u64 bit0, u64 bit1,
                                                       u32 c, f32 y0[4], f32 y1[4]) {
    u32 b = rate & ANIM_RATE_WIDTH_MASK;
    if (b == ANIM_RATE_RAW) {
        animation_blob_decode_track<n, rotation>(v, g, rate, bit0, c, y0);
        animation_blob_decode_track<n, rotation>(v, g, rate, bit1, c, y1);
        return;
    }
    f32 a0[3] = {0.0f, 0.0f, 0.0f}, a1[3] = {0.0f, 0.0f, 0.0f};
    f32 inv = k_animation_dequant.inv_levels[b];
    const u8* sr = v->segment_ranges + 2 * ((u64)g * v->P + c);
    const f32* cr = v->clip_ranges + 2 * (u64)c;
    for (u32 i = 0; i < n; i++) {
        f32 e = k_animation_dequant.by255[sr[2 * i + 1]], m = k_animation_dequant.by255[sr[2 * i]];
        u32 q0 = animation_blob_bits_read(v->bits, bit0 + (u64)i * b, b);
        u32 q1 = animation_blob_bits_read(v->bits, bit1 + (u64)i * b, b);
        a0[i] = (e * ((f32)q0 * inv) + m) * cr[2 * i + 1] + cr[2 * i];
        a1[i] = (e * ((f32)q1 * inv) + m) * cr[2 * i + 1] + cr[2 * i];
    }
    if (!rotation) {
        y0[0] = a0[0], y0[1] = a0[1], y0[2] = a0[2], y0[3] = 0.0f;
        y1[0] = a1[0], y1[1] = a1[1], y1[2] = a1[2], y1[3] = 0.0f;
        return;
    }
    u32 i0 = (rate >> ANIM_RATE_INDEX_SHIFT) & 3, i1 = i0;
    if (!(rate & ANIM_RATE_INDEX_CONSTANT)) {
        i0 = animation_blob_bits_read(v->bits, bit0 + 3ull * b, 2);
        i1 = animation_blob_bits_read(v->bits, bit1 + 3ull * b, 2);
    }
    animation_blob_quat_restore(a0[0], a0[1], a0[2], i0, y0);
    animation_blob_quat_restore(a1[0], a1[1], a1[2], i1, y1);
}

// The walk over tracks in order: the constant value, animated component and animated track next
// in line, and the bit offsets inside samples s0 and s1.
struct TrackWalk {
    u32 constant, comp, track;
    u64 o0, o1;
};

struct ClipPosition {
    SamplePoint p0, p1;
    f32 f;
    bool held;  // held tracks show sample s1
};

// Decodes one track (kind 0 translation, 1 rotation, 2 scale, 3 curve) and steps the walk.
template <u32 kind>
void walk_track(const AnimationClipView* v, const ClipPosition* at, TrackWalk* w, u32 t, f32 out[4]) {
    u8 byte = v->track_class[t];
    constexpr u32 n = kind == 0 || kind == 1 ? 3 : 1;
    constexpr bool rotation = kind == 1;
    u32 cls = byte & 0x0Fu;
    if (cls != ANIM_TRACK_ANIMATED) {
        animation_blob_fixed_track<kind>(v, byte, w->constant, out);
        if (cls == ANIM_TRACK_CONSTANT) w->constant += n;
        return;
    }
    u32 r0 = v->rates[(u64)at->p0.segment * v->A + w->track], r1 = v->rates[(u64)at->p1.segment * v->A + w->track];
    if (byte & ANIM_TRACK_STEP) {
        if (at->held)
            animation_blob_decode_track<n, rotation>(v, at->p1.segment, r1, at->p1.base + w->o1, w->comp, out);
        else
            animation_blob_decode_track<n, rotation>(v, at->p0.segment, r0, at->p0.base + w->o0, w->comp, out);
    } else {
        f32 y0[4], y1[4], f = at->f;
        if (at->p0.segment == at->p1.segment) {
            decode_pair<n, rotation>(v, at->p0.segment, r0, at->p0.base + w->o0, at->p1.base + w->o1, w->comp, y0, y1);
        } else {
            animation_blob_decode_track<n, rotation>(v, at->p0.segment, r0, at->p0.base + w->o0, w->comp, y0);
            animation_blob_decode_track<n, rotation>(v, at->p1.segment, r1, at->p1.base + w->o1, w->comp, y1);
        }
        if (rotation) {
            f32 sigma = animation_quat_dot(y0, y1) < 0.0f ? -1.0f : 1.0f, q[4];
            for (u32 i = 0; i < 4; i++) q[i] = y1[i] * f * sigma + y0[i] * (1.0f - f);
            animation_quat_normalize(q, out);
        } else if (kind == 0) {
            for (u32 i = 0; i < 3; i++) out[i] = y0[i] + (y1[i] - y0[i]) * f;
            out[3] = 0.0f;
        } else {
            out[0] = (y1[0] - y0[0]) * f + y0[0];
            out[1] = out[2] = out[3] = 0.0f;
        }
    }
    w->o0 += animation_track_width(r0, n, rotation);
    w->o1 += animation_track_width(r1, n, rotation);
    w->comp += n;
    w->track++;
}

// Steps the walk over one track without decoding it.
void skip_track(const AnimationClipView* v, const ClipPosition* at, TrackWalk* w, u32 t, u32 kind) {
    u32 cls = v->track_class[t] & 0x0Fu, n = kind == 0 || kind == 1 ? 3 : 1;
    if (cls == ANIM_TRACK_CONSTANT) w->constant += n;
    if (cls != ANIM_TRACK_ANIMATED) return;
    w->o0 += animation_track_width(v->rates[(u64)at->p0.segment * v->A + w->track], n, kind == 1);
    w->o1 += animation_track_width(v->rates[(u64)at->p1.segment * v->A + w->track], n, kind == 1);
    w->comp += n;
    w->track++;
}

}  // namespace

void animation_sample_clip(const AnimationState* state, JointPose* poses, u32 pose_count, f32* curves) {
    if (!state || !state->animation) return;
    const AnimationBlobAsset* clip = state->animation;
    AnimationClipView v = animation_clip_view(clip);
    // 1. Sample position; the clamp comes first so that a NaN time lands on sample 0.
    u32 N = clip->num_samples, s0 = 0, s1 = 0;
    f32 f = 0.0f;
    if (N > 1 && clip->length > 0.0f) {
        u32 K = clip->loop_wrap ? N : N - 1;
        f32 x = state->time / clip->length * (f32)K;
        x = x > 0.0f ? x : 0.0f;
        x = x < (f32)K ? x : (f32)K;
        // (f32)K may round above K (even to 2^32): convert through 64 bits and clamp again.
        u64 xi = (u64)x;
        s0 = xi < K ? (u32)xi : K;
        f = x - (f32)s0;
        if (clip->loop_wrap) {
            s0 %= N;
            s1 = (s0 + 1) % N;
        } else {
            s1 = s0 + 1 < N ? s0 + 1 : s0;
        }
    }
    ClipPosition at = {sample_point(&v, s0), sample_point(&v, s1), f, f >= 0.999f};
    // 3. Joints.
    TrackWalk w = {};
    const f32 weight = state->weight;
    u32 J = clip->joint_count, J_out = pose_count < J ? pose_count : J;
    for (u32 j = 0; j < J_out; j++) {
        f32 t[4], q[4], s[4];
        walk_track<0>(&v, &at, &w, 3 * j, t);
        walk_track<1>(&v, &at, &w, 3 * j + 1, q);
        walk_track<2>(&v, &at, &w, 3 * j + 2, s);
        JointPose* p = poses + j;
        // x 1 is exact: the common full-weight sample skips the products.
        f32 k = weight;
        if (k == 1.0f) {
            memcpy(p->translation, t, 3 * sizeof(f32));
            memcpy(p->rotation, q, 4 * sizeof(f32));
            p->scale = s[0];
            continue;
        }
        for (u32 i = 0; i < 3; i++) p->translation[i] = t[i] * k;
        for (u32 i = 0; i < 4; i++) p->rotation[i] = q[i] * k;
        p->scale = s[0] * k;
    }
    // 4. Curves: the joints not asked for are stepped over by width alone.
    if (!curves || clip->curve_count == 0) return;
    for (u32 j = J_out; j < J; j++)
        for (u32 k = 0; k < 3; k++) skip_track(&v, &at, &w, 3 * j + k, k);
    for (u32 i = 0; i < clip->curve_count; i++) {
        f32 value[4];
        walk_track<3>(&v, &at, &w, 3 * J + i, value);
        curves[i] = value[0] * weight;
    }
}

// ---- Reflection ----

static const FieldDesc k_joint_pose_fields[] = {
    field_desc("translation", FIELD_TYPE_VEC3, offsetof(JointPose, translation), 12),
    field_desc("rotation", FIELD_TYPE_VEC4, offsetof(JointPose, rotation), 16),
    field_desc("scale", FIELD_TYPE_F32, offsetof(JointPose, scale), 4),
};
const TypeDesc joint_pose_type = {"JointPose",
                                  sizeof(JointPose),
                                  4,
                                  QV_ARRAY_COUNT(k_joint_pose_fields),
                                  1,
                                  k_joint_pose_fields,
                                  type_name_hash64("JointPose"),
                                  nullptr};

static constexpr FieldDesc transient_pointer(const char* name, u32 offset) {
    FieldDesc f = field_desc(name, FIELD_TYPE_OPAQUE, offset, 8);
    f.transient = 1;
    return f;
}

static const FieldDesc k_animation_state_fields[] = {
    transient_pointer("animation", offsetof(AnimationState, animation)),
    field_desc("time", FIELD_TYPE_F32, offsetof(AnimationState, time), 4),
    field_desc("speed", FIELD_TYPE_F32, offsetof(AnimationState, speed), 4),
    field_desc("weight", FIELD_TYPE_F32, offsetof(AnimationState, weight), 4),
    field_desc("loop", FIELD_TYPE_B32, offsetof(AnimationState, loop), 4),
    transient_pointer("remap", offsetof(AnimationState, remap)),
    field_desc("lod_shift", FIELD_TYPE_U16, offsetof(AnimationState, lod_shift), 2),
    field_desc("lod_skipped", FIELD_TYPE_U8, offsetof(AnimationState, lod_skipped), 1),
    field_desc("lod_primed", FIELD_TYPE_B32, offsetof(AnimationState, lod_primed), 4),
};
const TypeDesc animation_state_type = {"AnimationState",
                                       sizeof(AnimationState),
                                       8,
                                       QV_ARRAY_COUNT(k_animation_state_fields),
                                       0,
                                       k_animation_state_fields,
                                       type_name_hash64("AnimationState"),
                                       nullptr};
