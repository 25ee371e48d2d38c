// anim_clip_encode: one uniformly sampled clip (AnimationClipSamples) becomes an
// AnimationBlobAsset (animation_blob.h): a repeated last sample of a looping clip is dropped,
// tracks are classed default, constant or animated, rotations take their smallest-three form, the
// samples are cut into segments of about 16 with per-clip and per-segment ranges, the bit-rate
// search picks every animated track's width per segment against an object-space tolerance, and
// the samples are packed most significant bit first. A track with a value that is not finite, or
// whose range is wider than a float holds, is stored raw (its floats as they stand) in every segment.
// Callers: the clip resampler of the glTF import (and tests, benchmarks), on the importing thread.
// Threads: the caller's; scratch comes from the calling thread's temporary arenas and is released
// before returning; only the blob comes from the caller's Allocator.
// Never: stores a clip whose sample stream would reach 2^32 bits (offsets in the blob are u32):
// such a clip is refused with one ERROR line and no blob.
#pragma once

#include "engine/assets/animation_blob.h"
#include "lib/base.h"

struct Allocator;

// Segments are about this many samples long.
#define ANIM_SEGMENT_SAMPLES 16u

// Track t < 3J: joint t / 3's translation (t mod 3 = 0, x y z), rotation (1, x y z w) or scale
// (2, component 0 kept); track 3J + i: curve i (component 0). Unwritten components are 0.
struct AnimationClipSamples {
    u32 joint_count;
    u32 num_samples;              // N >= 1
    f32 length;                   // seconds
    f32* samples;                 // 4 floats per sample, track-major: track t sample k at t x N + k; compacted in place
    const JointPose* rest_poses;  // not read by the encoder
    const i32* parents;           // per joint, -1 for a root
    const char* const* joint_names;  // per joint, null entries allowed; the array may be null
    const u8* step_tracks;           // per track, 1: sampled from a STEP channel; may be null
    u32 curve_count;
    const char* const* curve_names;  // 2 per curve: mesh, then morph target; may be null
    f32 error_tolerance;             // object-space units; 0: derived from the skeleton's size
};

// Writes the blob into one allocation of the allocator; false (nothing written) when the packed
// stream would reach 2^32 bits.
bool animation_clip_encode(AnimationClipSamples* clip, Allocator* allocator, void** out_data, u32* out_size);

// Scratch bytes the bit-rate search takes at most from the calling thread's temporary arena, on
// top of the encoder's working copy of the samples and its tables: the transforms and probes of one
// segment for every joint (a segment holds fewer than 2 x ANIM_SEGMENT_SAMPLES samples), whatever
// the clip's length. The resampler counts it before it samples a clip.
u64 anim_search_scratch_bytes(u32 joint_count, u64 track_count, u64 num_samples);

// Segment starts for a sample count (at most ceil(n / 16) + 1 entries); returns the segment count.
u32 anim_segment_partition(u32 sample_count, u32* starts);
// The three kept components (x, y, z, w order without the dropped one) of a unit quaternion and
// the index of its largest-magnitude component (ties to the lower index), negated first when
// that component is negative.
u32 anim_quat_drop_largest(const f32 q[4], f32 kept[3]);
// Writes the low n (at most 32) bits of value at bit position b, most significant first, into a
// zeroed buffer.
void anim_bits_write(u8* buffer, u64 b, u32 n, u32 value);

// The bit layout of the packed samples from the widths: per segment its bits per sample, the
// position of its first sample and each animated track's offset within a sample. false when the
// total reaches 2^32 bits, after one ERROR line. rotation[a] is 1 for an animated rotation track; comps[a] its
// component count; rates holds S rows of A bytes.
bool anim_layout_bits(u32 A, u32 S, u32 N, const u8* comps, const u8* rotation, const u8* rates, const u32* starts,
                      u32* stride, u32* bit_offset, u32* track_bit_offset, u64* total_bits);
