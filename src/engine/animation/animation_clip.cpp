// animation_clip.cpp: decoding a cooked clip at a playback time (animation_sample_clip), its two
// decoding steps, and the reflected descriptions of the playback record and the joint pose.
#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "lib/byte_order.h"

u32 animation_bits_read(const u8* stream, u64 bit, u32 bits) {
    // A shift by 64 - 0 would be undefined: an empty field reads 0.
    if (bits == 0) return 0;
    u64 word = load_be64(stream + (bit >> 3));
    return (u32)((word << (bit & 7)) >> (64 - bits));
}

static inline void quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index, f32 out[4]) {
    f32 d = __builtin_sqrtf(fabsf(1.0f - a * a - b * b - c * c));
    switch (index & 3) {
        case 0:
            out[0] = d, out[1] = a, out[2] = b, out[3] = c;
            break;
        case 1:
            out[0] = a, out[1] = d, out[2] = b, out[3] = c;
            break;
        case 2:
            out[0] = a, out[1] = b, out[2] = d, out[3] = c;
            break;
        default:
            out[0] = a, out[1] = b, out[2] = c, out[3] = d;
            break;
    }
}

void animation_quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index, f32 out[4]) {
    quat_from_smallest_three(a, b, c, index, out);
}

namespace {

// k / 255 for every range byte and 1 / (2^b - 1) for every width (0 at b = 0, where the value is
// the segment minimum), computed once with the same single-precision division the formula names,
// so that the table is bit for bit the division it replaces.
struct DequantTables {
    f32 by255[256];
    f32 inv_levels[24];
};

constexpr DequantTables make_dequant_tables() {
    DequantTables t = {};
    for (u32 i = 0; i < 256; i++) t.by255[i] = (f32)i / 255.0f;
    for (u32 b = 1; b < 24; b++) t.inv_levels[b] = 1.0f / (f32)((1u << b) - 1);
    return t;
}

constexpr DequantTables k_dequant = make_dequant_tables();

// The clip's arrays, found once per call through the typed blob access.
struct ClipView {
    const AnimationBlobAsset* clip;
    const u8* track_class;
    const f32* constants;
    const f32* clip_ranges;
    const u8* rates;
    const u32* starts;
    const u32* stride;
    const u32* bit_offset;
    const u8* segment_ranges;
    const u8* bits;
    u32 A, P;
};

template <typename T>
const T* view_array(const BlobPtr* p, const char* type_name) {
    return (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name);
}

ClipView clip_view(const AnimationBlobAsset* clip) {
    ClipView v;
    v.clip = clip;
    v.track_class = view_array<u8>(&clip->track_class, "u8");
    v.constants = view_array<f32>(&clip->constant_values, "f32");
    v.clip_ranges = view_array<f32>(&clip->clip_ranges, "f32");
    v.rates = view_array<u8>(&clip->segment_bit_rate, "u8");
    v.starts = view_array<u32>(&clip->segment_starts, "u32");
    v.stride = view_array<u32>(&clip->segment_stride, "u32");
    v.bit_offset = view_array<u32>(&clip->segment_bit_offset, "u32");
    v.segment_ranges = view_array<u8>(&clip->segment_ranges, "u8");
    v.bits = view_array<u8>(&clip->sample_bits, "u8");
    v.A = clip->animated_track_count;
    v.P = clip->animated_comp_count;
    return v;
}

// One sample of the decode: its segment and the bit where the sample begins.
struct SamplePoint {
    u32 segment;
    u64 base;
};

SamplePoint sample_point(const ClipView* v, u32 s) {
    u32 g = 0;
    for (u32 i = 1; i < v->clip->segment_count && v->starts[i] <= s; i++) g = i;
    return {g, (u64)(s - v->starts[g]) * v->stride[g] + v->bit_offset[g]};
}

u32 rate_bits(u32 rate) {
    u32 b = rate & ANIM_RATE_WIDTH_MASK;
    return b == ANIM_RATE_RAW ? 32 : b;
}

// Bits of animated track k in a sample: its components, then a per-sample dropped index.
u32 track_width(u32 rate, u32 n, bool rotation) {
    return n * rate_bits(rate) + (rotation && !(rate & ANIM_RATE_INDEX_CONSTANT) ? 2 : 0);
}

// The n components of animated component c onward at `bit`, in segment g with rate byte `rate`;
// a rotation rebuilt into out[0..3].
// Specialized by component count and kind so that the component loop unrolls.
template <u32 n, bool rotation>
inline __attribute__((always_inline)) void decode_track(const ClipView* v, u32 g, u32 rate, u64 bit, u32 c,
                                                        f32 out[4]) {
    u32 b = rate & ANIM_RATE_WIDTH_MASK, B = rate_bits(rate);
    f32 y[3] = {0.0f, 0.0f, 0.0f};
    if (b == ANIM_RATE_RAW) {
        for (u32 i = 0; i < n; i++) {
            u32 raw = animation_bits_read(v->bits, bit + 32ull * i, 32);
            memcpy(&y[i], &raw, 4);
        }
    } else {
        f32 inv = k_dequant.inv_levels[b];
        const u8* sr = v->segment_ranges + 2 * ((u64)g * v->P + c);
        const f32* cr = v->clip_ranges + 2 * (u64)c;
        for (u32 i = 0; i < n; i++) {
            u32 q = animation_bits_read(v->bits, bit + (u64)i * b, b);
            y[i] = (k_dequant.by255[sr[2 * i + 1]] * ((f32)q * inv) + k_dequant.by255[sr[2 * i]]) * cr[2 * i + 1] +
                   cr[2 * i];
        }
    }
    if (!rotation) {
        out[0] = y[0], out[1] = y[1], out[2] = y[2], out[3] = 0.0f;
        return;
    }
    u32 index = (rate & ANIM_RATE_INDEX_CONSTANT) ? (rate >> ANIM_RATE_INDEX_SHIFT) & 3
                                                  : animation_bits_read(v->bits, bit + 3ull * B, 2);
    quat_from_smallest_three(y[0], y[1], y[2], index, out);
}

// Both samples of an interpolated track that lie in one segment (the common case): the same rate
// byte and ranges serve both, so they are looked up once. The same arithmetic as decode_track.
template <u32 n, bool rotation>
inline __attribute__((always_inline)) void decode_pair(const ClipView* v, u32 g, u32 rate, u64 bit0, u64 bit1, u32 c,
                                                       f32 y0[4], f32 y1[4]) {
    u32 b = rate & ANIM_RATE_WIDTH_MASK;
    if (b == ANIM_RATE_RAW) {
        decode_track<n, rotation>(v, g, rate, bit0, c, y0);
        decode_track<n, rotation>(v, g, rate, bit1, c, y1);
        return;
    }
    f32 a0[3] = {0.0f, 0.0f, 0.0f}, a1[3] = {0.0f, 0.0f, 0.0f};
    f32 inv = k_dequant.inv_levels[b];
    const u8* sr = v->segment_ranges + 2 * ((u64)g * v->P + c);
    const f32* cr = v->clip_ranges + 2 * (u64)c;
    for (u32 i = 0; i < n; i++) {
        f32 e = k_dequant.by255[sr[2 * i + 1]], m = k_dequant.by255[sr[2 * i]];
        u32 q0 = animation_bits_read(v->bits, bit0 + (u64)i * b, b);
        u32 q1 = animation_bits_read(v->bits, bit1 + (u64)i * b, b);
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
        i0 = animation_bits_read(v->bits, bit0 + 3ull * b, 2);
        i1 = animation_bits_read(v->bits, bit1 + 3ull * b, 2);
    }
    quat_from_smallest_three(a0[0], a0[1], a0[2], i0, y0);
    quat_from_smallest_three(a1[0], a1[1], a1[2], i1, y1);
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

// Translation (0, 0, 0), rotation identity, scale 1, curve 0.
void default_value(u32 kind, f32 out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if (kind == 1) out[3] = 1.0f;  // rotation
    if (kind == 2) out[0] = 1.0f;  // scale
}

// Decodes one track (kind 0 translation, 1 rotation, 2 scale, 3 curve) and steps the walk.
template <u32 kind>
void walk_track(const ClipView* v, const ClipPosition* at, TrackWalk* w, u32 t, f32 out[4]) {
    u8 byte = v->track_class[t];
    constexpr u32 n = kind == 0 || kind == 1 ? 3 : 1;
    constexpr bool rotation = kind == 1;
    u32 cls = byte & 0x0Fu;
    if (cls == ANIM_TRACK_DEFAULT || cls > ANIM_TRACK_ANIMATED) {
        default_value(kind, out);
        return;
    }
    if (cls == ANIM_TRACK_CONSTANT) {
        const f32* c = v->constants + w->constant;
        if (rotation)
            quat_from_smallest_three(c[0], c[1], c[2], (byte >> ANIM_TRACK_DROPPED_SHIFT) & 3, out);
        else
            out[0] = c[0], out[1] = n > 1 ? c[1] : 0.0f, out[2] = n > 2 ? c[2] : 0.0f, out[3] = 0.0f;
        w->constant += n;
        return;
    }
    u32 r0 = v->rates[(u64)at->p0.segment * v->A + w->track], r1 = v->rates[(u64)at->p1.segment * v->A + w->track];
    if (byte & ANIM_TRACK_STEP) {
        if (at->held)
            decode_track<n, rotation>(v, at->p1.segment, r1, at->p1.base + w->o1, w->comp, out);
        else
            decode_track<n, rotation>(v, at->p0.segment, r0, at->p0.base + w->o0, w->comp, out);
    } else {
        f32 y0[4], y1[4], f = at->f;
        if (at->p0.segment == at->p1.segment) {
            decode_pair<n, rotation>(v, at->p0.segment, r0, at->p0.base + w->o0, at->p1.base + w->o1, w->comp, y0, y1);
        } else {
            decode_track<n, rotation>(v, at->p0.segment, r0, at->p0.base + w->o0, w->comp, y0);
            decode_track<n, rotation>(v, at->p1.segment, r1, at->p1.base + w->o1, w->comp, y1);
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
    w->o0 += track_width(r0, n, rotation);
    w->o1 += track_width(r1, n, rotation);
    w->comp += n;
    w->track++;
}

// Steps the walk over one track without decoding it.
void skip_track(const ClipView* v, const ClipPosition* at, TrackWalk* w, u32 t, u32 kind) {
    u32 cls = v->track_class[t] & 0x0Fu, n = kind == 0 || kind == 1 ? 3 : 1;
    if (cls == ANIM_TRACK_CONSTANT) w->constant += n;
    if (cls != ANIM_TRACK_ANIMATED) return;
    w->o0 += track_width(v->rates[(u64)at->p0.segment * v->A + w->track], n, kind == 1);
    w->o1 += track_width(v->rates[(u64)at->p1.segment * v->A + w->track], n, kind == 1);
    w->comp += n;
    w->track++;
}

}  // namespace

void animation_sample_clip(const AnimationState* state, JointPose* poses, u32 pose_count, f32* curves) {
    if (!state || !state->animation) return;
    const AnimationBlobAsset* clip = state->animation;
    ClipView v = clip_view(clip);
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
