// animation_blob.h: the cooked skeletal animation clip (AnimationBlobAsset), as the clip encoder
// writes it and the animation runtime reads it in place: per-joint translation, rotation and
// uniform-scale tracks and per-morph-target weight curves, each default, constant or animated;
// animated tracks are packed most significant bit first in segments of about 16 samples, each
// segment with its own 1/255 sub-range and bit width per track. Also the decoding of one sample
// (the reader every consumer shares), the inline decoding steps both samplers run (this reader and
// the animation library's animation_sample_clip) and the asset type table's finalize step.
// Callers: the clip encoder (import), the asset system's type table, the animation runtime,
// tests and benchmarks.
// Threads: any; a reader is used by one thread at a time, a finished blob is immutable.
// Never: patches a blob at load (finalize returns it unchanged), or reads sample bits past the
// stream's 8 zero bytes of slack.
#pragma once

#include <stddef.h>

#include "engine/assets/assets.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/byte_order.h"

// A joint's local pose; scale is uniform. 32 bytes.
struct JointPose {
    f32 translation[3];
    f32 rotation[4];  // x, y, z, w
    f32 scale;
};
static_assert(sizeof(JointPose) == 32 && offsetof(JointPose, rotation) == 12 && offsetof(JointPose, scale) == 28,
              "JointPose layout");

// track_class bits 0-3 (bits 2-3 are always 0 as written)
enum AnimTrackClass {
    ANIM_TRACK_DEFAULT = 0,   // not stored: (0, 0, 0), identity, 1 or 0
    ANIM_TRACK_CONSTANT = 1,  // components in constant_values
    ANIM_TRACK_ANIMATED = 2,  // components in sample_bits
};
#define ANIM_TRACK_CLASS_MASK 3u
#define ANIM_TRACK_DROPPED_SHIFT 4u  // constant rotation: dropped component index in bits 4-5
#define ANIM_TRACK_STEP 0x80u        // animated: sampled from a STEP channel, held between samples

// segment_bit_rate bits
#define ANIM_RATE_WIDTH_MASK 31u
#define ANIM_RATE_RAW 24u               // the component's 32-bit float as it stands
#define ANIM_RATE_INDEX_CONSTANT 0x80u  // rotation: dropped index in bits 5-6, not stored per sample
#define ANIM_RATE_INDEX_SHIFT 5u
// Zero bytes after the packed samples, so that a reader may fetch 8 bytes at any bit position.
#define ANIM_SAMPLE_BITS_SLACK 8u

// 288 bytes, alignment 8, the blob's root.
struct AnimationBlobAsset {
    BlobAssetHeader header;
    f32 length;       // seconds
    f32 sample_rate;  // (num_samples - 1 + loop_wrap) / length; 0 when length <= 0
    u32 joint_count;
    u32 num_samples;
    u32 animated_track_count;          // A
    u32 animated_comp_count;           // P
    u32 segment_count;                 // S >= 1
    u32 loop_wrap;                     // 1: the sample after the last is sample 0
    BlobPtr track_class;               // u8, 3J + M
    BlobPtr constant_values;           // f32
    BlobPtr clip_ranges;               // f32, minimum and extent per animated component
    BlobPtr segment_bit_rate;          // u8, S x max(A, 1)
    BlobPtr segment_starts;            // u32, S
    BlobPtr segment_stride;            // u32, S: bits per sample
    BlobPtr segment_bit_offset;        // u32, S
    BlobPtr segment_track_bit_offset;  // u32, S x max(A, 1)
    BlobPtr segment_ranges;            // u8, S x P x 2: minimum and extent in 1/255 of the clip range
    BlobPtr sample_bits;               // u8
    BlobPtr joint_names;               // StringBlob, J
    u32 curve_count;                   // M
    BlobPtr curve_names;               // StringBlob, 2M: mesh then morph target
    u32 _pad0;
};
static_assert(sizeof(AnimationBlobAsset) == 288 && alignof(AnimationBlobAsset) == 8, "AnimationBlobAsset layout");
static_assert(
    offsetof(AnimationBlobAsset, length) == 56 && offsetof(AnimationBlobAsset, sample_rate) == 60 &&
        offsetof(AnimationBlobAsset, joint_count) == 64 && offsetof(AnimationBlobAsset, num_samples) == 68 &&
        offsetof(AnimationBlobAsset, animated_track_count) == 72 &&
        offsetof(AnimationBlobAsset, animated_comp_count) == 76 && offsetof(AnimationBlobAsset, segment_count) == 80 &&
        offsetof(AnimationBlobAsset, loop_wrap) == 84 && offsetof(AnimationBlobAsset, track_class) == 88 &&
        offsetof(AnimationBlobAsset, constant_values) == 104 && offsetof(AnimationBlobAsset, clip_ranges) == 120 &&
        offsetof(AnimationBlobAsset, segment_bit_rate) == 136 && offsetof(AnimationBlobAsset, segment_starts) == 152 &&
        offsetof(AnimationBlobAsset, segment_stride) == 168 &&
        offsetof(AnimationBlobAsset, segment_bit_offset) == 184 &&
        offsetof(AnimationBlobAsset, segment_track_bit_offset) == 200 &&
        offsetof(AnimationBlobAsset, segment_ranges) == 216 && offsetof(AnimationBlobAsset, sample_bits) == 232 &&
        offsetof(AnimationBlobAsset, joint_names) == 248 && offsetof(AnimationBlobAsset, curve_count) == 264 &&
        offsetof(AnimationBlobAsset, curve_names) == 268,
    "AnimationBlobAsset layout");

// The asset type table's finalize step: the loaded blob, unchanged, once animation_clip_validate
// passes; otherwise null (the entry fails) after one ERROR line in "animation" naming the reason.
void* animation_blob_finalize(AssetFinalizeCtx* ctx);

// Checks a clip of `size` bytes from outside (files, HTTP, packs) against every invariant the
// samplers rely on without bounds checks: arrays inside the blob with their element types, counts
// that match the joints, curves, track classes and animated counts, at least one segment, starts
// from 0 ascending below num_samples, rate codes up to 24, strides equal to the sum of the track
// widths, bit offsets that follow from the strides (in 64 bits), a stream under 2^32 bits with its
// 8 bytes of slack. true when the clip may be sampled; false with *reason a static text. Reads
// only; allocates nothing. The GPU clip upload runs the same check.
bool animation_clip_validate(const AnimationBlobAsset* blob, u64 size, const char** reason);

// Components a track stores: 3 for translation and rotation, 1 for scale and curves.
u32 animation_track_components(u32 track, u32 joint_count);

// The clip's arrays, found once through the typed blob access.
struct AnimationClipView {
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
AnimationClipView animation_clip_view(const AnimationBlobAsset* clip);

// A decoder over one blob: per track where its values live, so that a sample costs no scan.
struct AnimationBlobReader {
    const AnimationBlobAsset* blob;
    AnimationClipView view;  // the arrays below as the decoding steps take them
    u32 track_count;
    u32* track_slot;  // constant: first index in constant_values; animated: animated index
    u32* animated_first_comp;
    const u8* track_class;
    const f32* constant_values;
    const f32* clip_ranges;
    const u8* bit_rate;
    const u32* segment_starts;
    const u32* segment_stride;
    const u32* segment_bit_offset;
    const u32* track_bit_offset;
    const u8* segment_ranges;
    const u8* sample_bits;
    // Per segment and animated component: the value of code 0 and the step of one code, so that a
    // pose decodes as base + q x step (the clip and segment ranges folded together).
    f32* comp_base;
    f32* comp_step;
};

// The tables come from the allocator; the blob must have passed the asset header check.
void animation_blob_reader_init(AnimationBlobReader* reader, const AnimationBlobAsset* blob, Allocator* allocator);
// Segment holding sample k (the last whose start is at most k).
u32 animation_blob_segment_of(const AnimationBlobReader* reader, u32 k);
// Track t at sample k: translation x y z, rotation x y z w, scale or curve value in out[0].
void animation_blob_track_value(const AnimationBlobReader* reader, u32 track, u32 k, f32 out[4]);
// Every joint's pose at sample k (joint_count poses) and every curve (curve_count values; curves
// may be null), with the decoding steps below through the folded ranges: the same values as
// animation_blob_track_value up to float rounding.
void animation_blob_sample_pose(const AnimationBlobReader* reader, u32 k, JointPose* poses, f32* curves);
// Rebuilds a unit quaternion from its three kept components and the dropped one's index.
void anim_quat_restore(const f32 kept[3], u32 index, f32 out[4]);

// ---- Decoding steps shared by the samplers ----
// Inline: they run once per track and sample, the samplers' whole cost.

// `bits` (0 to 32) bits at bit position `bit` of the most-significant-first stream; 0 bits read 0
// (a shift by 64 would be undefined). Loads 8 bytes at bit / 8: the stream's slack holds them.
static inline u32 animation_blob_bits_read(const u8* stream, u64 bit, u32 bits) {
    if (bits == 0) return 0;
    u64 word = load_be64(stream + (bit >> 3));
    return (u32)((word << (bit & 7)) >> (64 - bits));
}

// The quaternion with sqrt|1 - a^2 - b^2 - c^2| at `index` and a, b, c in the other places in order.
static inline void animation_blob_quat_restore(f32 a, f32 b, f32 c, u32 index, f32 out[4]) {
    f32 d = __builtin_sqrtf(__builtin_fabsf(1.0f - a * a - b * b - c * c));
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

// k / 255 for every range byte and 1 / (2^b - 1) for every width (0 at b = 0, where the value is
// the segment minimum), computed once with the same single-precision division the formula names,
// so that the table is bit for bit the division it replaces.
struct AnimationDequantTables {
    f32 by255[256];
    f32 inv_levels[24];
};
constexpr AnimationDequantTables animation_dequant_tables() {
    AnimationDequantTables t = {};
    for (u32 i = 0; i < 256; i++) t.by255[i] = (f32)i / 255.0f;
    for (u32 b = 1; b < 24; b++) t.inv_levels[b] = 1.0f / (f32)((1u << b) - 1);
    return t;
}
inline constexpr AnimationDequantTables k_animation_dequant = animation_dequant_tables();

// Bits one component takes at a rate byte, and an animated track's bits in a sample: its n
// components, then a per-sample dropped index.
static inline u32 animation_rate_bits(u32 rate) {
    u32 b = rate & ANIM_RATE_WIDTH_MASK;
    return b == ANIM_RATE_RAW ? 32 : b;
}
static inline u32 animation_track_width(u32 rate, u32 n, bool rotation) {
    return n * animation_rate_bits(rate) + (rotation && !(rate & ANIM_RATE_INDEX_CONSTANT) ? 2 : 0);
}

// The n components of an animated track from animated component c on, at stream bit `bit`, in
// segment g with rate byte `rate`; a rotation rebuilt into out[0..3], others with zeros after
// them. Specialised by component count and kind so that the component loop unrolls. With
// `folded` (the blob reader's tables for segment g and component c on), a code decodes as
// base + q x step, the ranges folded together as the reader has always decoded whole poses.
template <u32 n, bool rotation>
inline __attribute__((always_inline)) void animation_blob_decode_track(const AnimationClipView* v, u32 g, u32 rate,
                                                                       u64 bit, u32 c, f32 out[4],
                                                                       const f32* folded_base = nullptr,
                                                                       const f32* folded_step = nullptr) {
    u32 b = rate & ANIM_RATE_WIDTH_MASK, B = animation_rate_bits(rate);
    f32 y[3] = {0.0f, 0.0f, 0.0f};
    if (b == ANIM_RATE_RAW) {
        for (u32 i = 0; i < n; i++) {
            u32 raw = animation_blob_bits_read(v->bits, bit + 32ull * i, 32);
            __builtin_memcpy(&y[i], &raw, 4);
        }
    } else {
        f32 inv = k_animation_dequant.inv_levels[b];
        const u8* sr = v->segment_ranges + 2 * ((u64)g * v->P + c);
        const f32* cr = v->clip_ranges + 2 * (u64)c;
        // Up to 18 bits a component, the whole track (and a rotation's index) lies in the one
        // 8-byte load at bit / 8; the fields are cut from it as the reads would cut them.
        bool one_load = n * b + 2 <= 57;
        u64 word = one_load ? load_be64(v->bits + (bit >> 3)) << (bit & 7) : 0;
        for (u32 i = 0; i < n; i++) {
            u32 q = !one_load ? animation_blob_bits_read(v->bits, bit + (u64)i * b, b)
                    : b       ? (u32)((word << (i * b)) >> (64 - b))
                              : 0;
            if (folded_base)
                y[i] = folded_base[i] + (f32)q * folded_step[i];
            else
                y[i] =
                    (k_animation_dequant.by255[sr[2 * i + 1]] * ((f32)q * inv) + k_animation_dequant.by255[sr[2 * i]]) *
                        cr[2 * i + 1] +
                    cr[2 * i];
        }
        if (rotation && one_load && !(rate & ANIM_RATE_INDEX_CONSTANT)) {
            animation_blob_quat_restore(y[0], y[1], y[2], (u32)((word << (n * b)) >> 62), out);
            return;
        }
    }
    if (!rotation) {
        out[0] = y[0], out[1] = y[1], out[2] = y[2], out[3] = 0.0f;
        return;
    }
    u32 index = (rate & ANIM_RATE_INDEX_CONSTANT) ? (rate >> ANIM_RATE_INDEX_SHIFT) & 3
                                                  : animation_blob_bits_read(v->bits, bit + 3ull * B, 2);
    animation_blob_quat_restore(y[0], y[1], y[2], index, out);
}

// A track that is not animated (kind 0 translation, 1 rotation, 2 scale, 3 curve), from its
// track_class byte: the default value, or the constant one from constants[constant] on.
template <u32 kind>
inline __attribute__((always_inline)) void animation_blob_fixed_track(const AnimationClipView* v, u8 byte, u32 constant,
                                                                      f32 out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    if ((byte & 0x0Fu) != ANIM_TRACK_CONSTANT) {
        if (kind == 1) out[3] = 1.0f;
        if (kind == 2) out[0] = 1.0f;
        return;
    }
    const f32* c = v->constants + constant;
    if (kind == 1)
        animation_blob_quat_restore(c[0], c[1], c[2], (byte >> ANIM_TRACK_DROPPED_SHIFT) & 3, out);
    else if (kind == 0)
        out[0] = c[0], out[1] = c[1], out[2] = c[2];
    else
        out[0] = c[0];
}
