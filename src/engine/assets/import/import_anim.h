// import_anim: a document's glTF animations read into animation clip blobs (one per animation,
// each with a unique, file-safe name), the sampler every clip evaluates its channels with, the
// lookups of a node's channel, the test for clips that animate a non-uniform scale, and the
// resampling of one animation onto a uniform time grid before it is encoded.
// Callers: the pack import and the run-time model import (import_read_animations), node
// animation (the scale test), the clip encoder's tests and benchmarks; on the importing thread.
// Threads: the importing thread; scratch from its temporary arenas; blobs and names from the
// caller's Allocator.
// Never: reads a key or value past its accessor's count, converts a key time or value that is not
// finite to an integer (such a channel is refused with the clip's name before the clip's length
// is known), or lets a channel choose more than 2^20 samples through the 60-per-second rule.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/import_scale.h"
#include "lib/base.h"

struct Allocator;

#define QV_CLIP_NAME_MAX 128u
// Sample counts from the time grid or the 60-per-second rule stay below this.
#define QV_CLIP_GRID_LIMIT 1048576u

// 24 bytes: one imported clip.
struct ImportedClip {
    const char* name;
    void* blob;  // AnimationBlobAsset
    u32 size;
    u32 _pad0;
};
static_assert(sizeof(ImportedClip) == 24, "ImportedClip layout");

struct ImportedClipList {
    ImportedClip* items;
    u32 count;
    u32 capacity;
};

// Every animation sampled and encoded; false through import_fail when the skins are not unified
// or an animation cannot be read or encoded. No animations: an empty list and true.
bool import_read_animations(GltfImport* import, Allocator* allocator, ImportedClipList* clips);
// Where key k's value of n components starts (the value element of a CUBICSPLINE key).
const f32* import_key_value(const GltfChannel* channel, u32 n, u32 k);
// The channel's n-component value at time t (clamped to the first and last keys; rotations
// normalised, a zero one becoming the identity). The channel must hold keys x n (x 3 for
// CUBICSPLINE) values.
void import_sample_channel(const GltfChannel* channel, u32 n, f32 t, f32* out);
// The first channel of the animation on that node and path with at least one key, or null.
const GltfChannel* import_find_channel(const GltfAnimation* animation, i32 node, u32 path);
// True when a scale channel holds a non-uniform key and changes over time; its node to *node.
bool import_find_nonuniform_scale_clip(const GltfImport* import, i32* node);

// Samples animation `animation` of the document for the node set (translations times scale) and
// encodes it; false when the encoder refused the clip or the samples would not fit in memory.
bool glb_clip_resample(GltfImport* import, u32 animation, const AnimatedNodeSet* set, f32 scale, Allocator* allocator,
                       void** out_blob, u32* out_size);
// The first of 60, 120, ... 480 samples per second that puts the clip's end and every STEP key
// on the grid (and has room for the densest channel's keys), or 0.
f32 glb_clip_grid_rate(const GltfAnimation* animation, f32 length, u32 key_count);
// The morph-target count a weights channel drives, or 0 (a WARN naming the clip when a clip name
// is given and the channel cannot be bound).
u32 import_bind_weights_channel(const GltfDocument* doc, const GltfChannel* channel, const char* clip_name);
