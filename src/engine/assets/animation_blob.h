// animation_blob.h: the cooked skeletal animation clip (AnimationBlobAsset), as the clip encoder
// writes it and the animation runtime reads it in place: per-joint translation, rotation and
// uniform-scale tracks and per-morph-target weight curves, each default, constant or animated;
// animated tracks are packed most significant bit first in segments of about 16 samples, each
// segment with its own 1/255 sub-range and bit width per track. Also the decoding of one sample
// (the reader every consumer shares) and the asset type table's finalize step.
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

// A decoder over one blob: per track where its values live, so that a sample costs no scan.
struct AnimationBlobReader {
    const AnimationBlobAsset* blob;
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
    f32* fixed;  // 4 per track: the value of a default or constant track
};

// The tables come from the allocator; the blob must have passed the asset header check.
void animation_blob_reader_init(AnimationBlobReader* reader, const AnimationBlobAsset* blob, Allocator* allocator);
// Segment holding sample k (the last whose start is at most k).
u32 animation_blob_segment_of(const AnimationBlobReader* reader, u32 k);
// Track t at sample k: translation x y z, rotation x y z w, scale or curve value in out[0].
void animation_blob_track_value(const AnimationBlobReader* reader, u32 track, u32 k, f32 out[4]);
// Every joint's pose at sample k (joint_count poses) and every curve (curve_count values; curves
// may be null), through the folded ranges: the same values as animation_blob_track_value up to
// float rounding.
void animation_blob_sample_pose(const AnimationBlobReader* reader, u32 k, JointPose* poses, f32* curves);
// Rebuilds a unit quaternion from its three kept components and the dropped one's index.
void anim_quat_restore(const f32 kept[3], u32 index, f32 out[4]);
