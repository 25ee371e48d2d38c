// shadow_buckets.cpp: the shadow-caster bucket set: hashing, probing, growth and the ceiling.
#include "engine/rendering/shadow_buckets.h"

#include <string.h>

#include "engine/rendering/render_table.h"

// Keeps one record per distinct shadow-caster key in a growing array, found through an
// open-addressed table of u16 bucket numbers. A lookup hashes the key, walks the table from that
// slot and stops at a match or an empty slot, which shadow_draw_bucket then fills with a new
// record. At least half of the table stays empty, which is what lets probe's loop end.
// shadow_bucket_set_init has to run before buckets are added, since it allocates the table.
static u32 mix(u32 h, u32 v) {
    return h ^ (v + 0x9e3779b9u + (h << 6) + (h >> 2));
}

u32 shadow_bucket_hash(u32 geometry, u32 index_range, u32 shadow_pipeline, u32 view_word, u64 key) {
    u32 h = geometry;
    h = mix(h, index_range);
    h = mix(h, shadow_pipeline);
    h = mix(h, view_word);
    h = mix(h, (u32)key);
    return mix(h, (u32)(key >> 32));
}

u32 shadow_bucket_view_key(const ShadowBucketSet* set, u32 cascade, u32 flags) {
    // Cascade 2 with flags 1 gives 2 | 1 << 8 = 258, or 256 with viewport arrays, where the
    // cascades share a bucket. A cascade has to stay below 256 to keep clear of the flags.
    return (set->viewport_array ? 0u : cascade) | flags << 8;
}

// The slot holding the key, or the empty slot where it would go.
static u32 probe(const ShadowBucketSet* s, u32 geometry, u32 range, u32 pipeline, u32 view, u64 key) {
    u32 slot = shadow_bucket_hash(geometry, range, pipeline, view, key) & s->mask;
    for (;;) {
        u16 at = s->index[slot];
        if (at == SHADOW_BUCKET_NONE) return slot;
        const ShadowDrawBucket& b = s->items[at];
        // The stored bucket's view word is made again from its own cascade and flags.
        if (b.geometry == geometry && b.index_range == range && b.shadow_pipeline == pipeline &&
            shadow_bucket_view_key(s, b.cascade, b.flags) == view && b.key == key)
            return slot;
        slot = (slot + 1) & s->mask;
    }
}

void shadow_bucket_set_init(ShadowBucketSet* s, const Allocator* allocator, u32 max, u32 viewport_array) {
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    s->max = max;
    s->viewport_array = viewport_array;
    s->index_size = 16;
    s->mask = 15;
    s->index = (u16*)s->allocator.alloc(s->allocator.user, 32, 2, 0);
    memset(s->index, 0xFF, 32);
}

void shadow_bucket_set_clear(ShadowBucketSet* s) {
    s->count = 0;
    memset(s->index, 0xFF, (u64)s->index_size * 2);
}

u32 shadow_find_draw_bucket(const ShadowBucketSet* s, u32 geometry, u32 range, u32 pipeline, u32 cascade, u32 flags,
                            u64 key) {
    if (!s->index) return SHADOW_BUCKET_NONE;
    return s->index[probe(s, geometry, range, pipeline, shadow_bucket_view_key(s, cascade, flags), key)];
}

u32 shadow_draw_bucket(ShadowBucketSet* s, u32 geometry, u32 range, u32 pipeline, u32 cascade, u32 flags, u64 data,
                       u64 key) {
    u32 view = shadow_bucket_view_key(s, cascade, flags);
    u32 slot = probe(s, geometry, range, pipeline, view, key);
    if (s->index[slot] != SHADOW_BUCKET_NONE) return s->index[slot];
    // Doubles the table before it passes half full: with 16 slots, the ninth bucket (2 * 8 + 2 =
    // 18) takes it to 32. The new mask changes where keys land, so the old buckets are entered
    // again and the slot found above is looked up anew.
    if (s->index_size < 2 * s->count + 2) {
        s->allocator.free(s->allocator.user, s->index);
        s->index_size *= 2;
        s->mask = s->index_size - 1;
        s->index = (u16*)s->allocator.alloc(s->allocator.user, (u64)s->index_size * 2, 2, 0);
        memset(s->index, 0xFF, (u64)s->index_size * 2);
        for (u32 i = 0; i < s->count; i++) {
            const ShadowDrawBucket& b = s->items[i];
            s->index[probe(s, b.geometry, b.index_range, b.shadow_pipeline,
                           shadow_bucket_view_key(s, b.cascade, b.flags), b.key)] = (u16)i;
        }
        slot = probe(s, geometry, range, pipeline, view, key);
    }
    if (s->count >= SHADOW_BUCKET_MAX || (s->max && s->count >= s->max)) {
        renderer_warn_bucket_ceiling(&s->warned, "shadow");
        return SHADOW_BUCKET_NONE;
    }
    if (s->count == s->capacity) {
        // Capacity runs 8, 16, 32 and is cut to max, so a max of 20 gives 8, 16, 20. The array may
        // move here: hold bucket numbers across calls, not pointers.
        u32 grown = s->capacity ? s->capacity * 2 : 8;
        if (s->max && grown > s->max) grown = s->max;
        s->items = (ShadowDrawBucket*)s->allocator.realloc(s->allocator.user, s->items,
                                                           (u64)grown * sizeof(ShadowDrawBucket), 0);
        s->capacity = grown;
    }
    ShadowDrawBucket* b = &s->items[s->count];
    memset(b, 0, sizeof *b);
    b->geometry = geometry;
    b->index_range = range;
    b->shadow_pipeline = pipeline;
    b->cascade = cascade;
    // The view word shifts flags left by 8, which drops their top byte anyway, so probe still
    // rebuilds the same word from the masked value.
    b->flags = flags & 0xFFFFFFu;
    b->data = data;
    b->key = key;
    s->index[slot] = (u16)s->count;
    return s->count++;
}
