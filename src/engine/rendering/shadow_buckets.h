// shadow_buckets.h: shadow-caster draw buckets: one record per distinct (geometry range, shadow
// pipeline, view word, material key), in an open-addressed set with a u16 index of a power-of-two
// size. A lane keeps a private set of its casters (its shadow requests) and the renderer a global
// one that the main lane merges the lanes' sets into.
// Callers: frame preparation (each lane fills its own set; the main lane fills the global set),
// the shadow phase (reads the global buckets).
// Threads: a set belongs to one thread at a time; nothing here locks.
// Errors: past 65534 buckets a new key gives 0xFFFF and the "shadow" bucket ceiling warning is
// logged once per set (ERROR, "rendering"); known keys still answer.
// Never: moves a bucket while its number is in use; grows past the set's maximum when one is set.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define SHADOW_BUCKET_NONE 0xFFFFu
#define SHADOW_BUCKET_MAX 65534u

enum ShadowBucketFlags {
    SHADOW_BUCKET_CACHED = 1u,  // static casters drawn into a cached cascade
};

struct ShadowDrawBucket {
    u32 geometry;         // first index of the range
    u32 index_range;      // index count
    u32 shadow_pipeline;  // pipeline table row, all ones when the template has none
    u32 cascade;          // the cascade of the caster that made it
    u32 flags;            // ShadowBucketFlags, 24 bits
    u32 instance_total;   // shadow codes counted into it
    u32 first;            // start of its run of shadow codes
    u64 data;             // the draw template's material handle
    u32 filled;           // codes written into its run so far
    u64 key;              // the template's shadow material key, 0 without a shadow pipeline
};

struct ShadowBucketSet {
    ShadowDrawBucket* items;
    u32 count, capacity;
    u32 max;  // 0: none beyond the ceiling
    u16* index;
    u32 index_size, mask;
    u32 warned;
    u32 viewport_array;  // one bucket serves every cascade of a key
    Allocator allocator;
};

// An empty set over `allocator` (16 index slots); `max` caps the bucket array (0 = none).
void shadow_bucket_set_init(ShadowBucketSet* set, const Allocator* allocator, u32 max, u32 viewport_array);
// Count 0 and every slot empty; the memory and the index size are kept.
void shadow_bucket_set_clear(ShadowBucketSet* set);
// The view word: the cascade (0 with viewport arrays) | flags << 8.
u32 shadow_bucket_view_key(const ShadowBucketSet* set, u32 cascade, u32 flags);
u32 shadow_bucket_hash(u32 geometry, u32 index_range, u32 shadow_pipeline, u32 view_word, u64 key);
// The bucket of the key or SHADOW_BUCKET_NONE.
u32 shadow_find_draw_bucket(const ShadowBucketSet* set, u32 geometry, u32 index_range, u32 shadow_pipeline, u32 cascade,
                            u32 flags, u64 key);
// The bucket of the key, appended with zero counters when new; SHADOW_BUCKET_NONE at the ceiling.
u32 shadow_draw_bucket(ShadowBucketSet* set, u32 geometry, u32 index_range, u32 shadow_pipeline, u32 cascade, u32 flags,
                       u64 data, u64 key);
