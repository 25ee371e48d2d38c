// anim_encode_state.h: the clip encoder's working state, shared by the encoder and its bit-rate
// search (anim_bit_rate_search.cpp), and the search's error measures that tests pin.
// Callers: anim_clip_encode.cpp, anim_bit_rate_search.cpp, the import tests.
// Threads: one encode on one thread; everything lives in that thread's temporary arena.
#pragma once

#include "engine/assets/animation_blob.h"
#include "lib/base.h"

struct Arena;

// A joint's transform: translation, rotation (x y z w, not necessarily unit) and uniform scale.
using AnimTransform = JointPose;

struct AnimEncodeState {
    u32 J, N, M;
    u32 T;               // tracks, 3J + M
    u32 A;               // animated tracks
    u32 P;               // animated components
    u32 S;               // segments
    const f32* samples;  // input after the loop trim, track-major, 4 floats per sample
    f32* work;           // the same with animated rotations as three kept components and the index
    const i32* parents;
    u8* track_class;      // ANIM_TRACK_*
    i32* track_animated;  // animated index or -1
    i32* track_comp;      // first animated component or -1
    u32* animated_track;  // per animated index: its track
    u32* comp_track;      // per animated component: its track
    f32* clip_ranges;     // minimum, extent per animated component
    u32* segment_starts;  // S + 1 entries, the last N
    u8* segment_ranges;   // S x P x 2
    u8* rates;            // S x max(A, 1), bits 0-4 while searching
    f32 error_tolerance;
    Arena* arena;  // scratch of the search
};

// Fills state->rates (every byte starting at 1) segment by segment; runs only when A > 0.
void anim_search_bit_rates(AnimEncodeState* state);

// The value a reader decodes for animated component c at sample k with width code w.
f32 anim_component_decode(const AnimEncodeState* state, u32 c, u32 k, u32 w);
// Largest displacement of the probe points (d, 0, 0), (0, d, 0), (0, 0, d) between two transforms.
f32 anim_transform_error(const AnimTransform* x, const AnimTransform* y, f32 d);
// Parent then local: rotations multiplied (not renormalised), scales multiplied, the local
// translation rotated by the parent's unit rotation and scaled.
AnimTransform anim_transform_compose(const AnimTransform* parent, const AnimTransform* local);

// The search's derived measures: shell distance per joint, tolerance and the processing order.
struct AnimShell {
    f32* distance;     // D_j
    f32 chain_length;  // L, at least 1
    f32 tolerance;     // E
    u32* order;        // joints by depth, then joint index; cycles last
};
// distance and order are the caller's arrays of J entries.
void anim_shell_compute(const AnimEncodeState* state, AnimShell* shell);

// Largest object-space error, over every joint and stored sample, between a blob's decoded poses
// and the source samples (track-major, n_source per track, as the encoder took them), each joint
// at its shell distance; the tolerance goes to *tolerance. Tests and benchmarks check clips with it.
f32 anim_blob_worst_error(const AnimationBlobAsset* blob, const f32* samples, u32 n_source, const i32* parents,
                          f32 error_tolerance, Arena* arena, f32* tolerance);
