// renderer_buckets.cpp: the global draw bucket table and the lanes' request tables, both keyed
// and probed alike.
#include "engine/rendering/renderer_buckets.h"

#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/render_table.h"
#include "engine/rendering/renderer.h"

// Buckets and lane requests share the key fields' names, so one probe serves both.
template <class Record>
static u32 key_probe(const u16* index, u32 mask, const Record* items, u32 pipeline, u32 first_index, u32 index_count,
                     u64 binding_key) {
    // The mask works as a modulo only because index sizes are powers of two.
    u32 slot = draw_bucket_hash(pipeline, first_index, index_count, binding_key) & mask;
    // Linear probing ends at the key's slot or at the first empty one, which is where a new key
    // belongs. It terminates only because the callers keep at least half the slots empty; a full
    // index without the key would loop forever.
    for (;;) {
        u16 at = index[slot];
        if (at == RENDERER_BUCKET_NONE) return slot;
        const Record& b = items[at];
        if (b.pipeline == pipeline && b.first_index == first_index && b.index_count == index_count &&
            b.binding_key == binding_key)
            return slot;
        slot = (slot + 1) & mask;
    }
}

// The keys in items must be distinct: each probe then stops at an empty slot. Two records with the
// same key would share a slot, and the later number would replace the earlier.
template <class Record>
static void key_reindex(u16* index, u32 mask, const Record* items, u32 count) {
    // Bytes of 0xFF make every u16 read 0xFFFF, which is RENDERER_BUCKET_NONE.
    memset(index, 0xFF, ((u64)mask + 1) * sizeof(u16));
    for (u32 i = 0; i < count; i++) {
        const Record& b = items[i];
        index[key_probe(index, mask, items, b.pipeline, b.first_index, b.index_count, b.binding_key)] = (u16)i;
    }
}

// The smallest power of two that is at least n, never below 16: 512 stays 512, 600 gives 1024.
static u32 pow2_at_least(u32 n) {
    u32 p = 16;
    while (p < n) p *= 2;
    return p;
}

// ---- Global table ----

void renderer_buckets_init(RendererState* r, u32 initial) {
    RendererBuckets* b = &r->buckets;
    memset(b, 0, sizeof *b);
    // Reserves leave room for the doubling steps' abandoned arrays.
    b->arena = arena_create(QV_MB(16), QV_KB(4), __FILE__, __LINE__);
    arena_set_name(b->arena, "renderer: buckets (global)");
    b->hash_arena = arena_create(QV_MB(1), QV_KB(4), __FILE__, __LINE__);
    arena_set_name(b->hash_arena, "renderer: bucket_hash (global)");
    b->capacity = initial ? initial : 256;
    b->items = (DrawBucket*)arena_push(b->arena, (u64)b->capacity * sizeof(DrawBucket), alignof(DrawBucket), 1);
    // Two slots per bucket: 256 buckets get 512 slots and mask 511.
    b->index_size = pow2_at_least(2 * b->capacity);
    b->mask = b->index_size - 1;
    b->index = (u16*)arena_push(b->hash_arena, (u64)b->index_size * 2, 2, 0);
    memset(b->index, 0xFF, (u64)b->index_size * 2);
}

// Works on a zeroed or already released table, and leaves the index null, which
// renderer_find_draw_bucket answers with RENDERER_BUCKET_NONE.
void renderer_buckets_release(RendererState* r) {
    RendererBuckets* b = &r->buckets;
    if (b->arena) arena_destroy(b->arena);
    if (b->hash_arena) arena_destroy(b->hash_arena);
    memset(b, 0, sizeof *b);
}

// The warned flag survives, so clearing does not bring the ceiling warning back.
void renderer_buckets_clear(RendererState* r) {
    RendererBuckets* b = &r->buckets;
    b->count = 0;
    memset(b->index, 0xFF, (u64)b->index_size * 2);
}

// The index stores array positions, so lookups after a reorder are wrong until this runs, and
// bucket numbers obtained before the reorder may name other buckets.
void renderer_buckets_reindex(RendererState* r) {
    RendererBuckets* b = &r->buckets;
    key_reindex(b->index, b->mask, b->items, b->count);
}

u32 renderer_find_draw_bucket(RendererState* r, u32 pipeline, u32 first_index, u32 index_count, u64 binding_key) {
    RendererBuckets* b = &r->buckets;
    if (!b->index) return RENDERER_BUCKET_NONE;
    // A missing key ends on an empty slot, whose content already is RENDERER_BUCKET_NONE.
    return b->index[key_probe(b->index, b->mask, b->items, pipeline, first_index, index_count, binding_key)];
}

u32 renderer_draw_bucket(RendererState* r, u32 pipeline, u32 first_index, u32 index_count, u64 binding_key,
                         u64 material, i32 order, u32 extra_pass) {
    RendererBuckets* b = &r->buckets;
    u32 slot = key_probe(b->index, b->mask, b->items, pipeline, first_index, index_count, binding_key);
    // A hit ignores material, order and extra_pass: the values of the first request for a key
    // stay.
    if (b->index[slot] != RENDERER_BUCKET_NONE) return b->index[slot];
    // Keeps the index at most half full after the insert. With 512 slots, count 255 needs 512 and
    // fits; count 256 needs 514 and doubles it to 1024.
    if (b->index_size < 2 * b->count + 2) {
        b->index_size *= 2;
        b->mask = b->index_size - 1;
        b->index = (u16*)arena_push(b->hash_arena, (u64)b->index_size * 2, 2, 0);
        key_reindex(b->index, b->mask, b->items, b->count);
        // The new mask moves keys, so the slot found before growing is no longer valid.
        slot = key_probe(b->index, b->mask, b->items, pipeline, first_index, index_count, binding_key);
    }
    // Numbers stop at 65533, so none can collide with the 0xFFFF empty mark.
    if (b->count >= RENDERER_BUCKET_MAX) {
        renderer_warn_bucket_ceiling(&b->warned, "draw");
        return RENDERER_BUCKET_NONE;
    }
    u32 mode = r->pass_render_mode ? r->pass_render_mode : r->render_mode;
    // A pipeline row outside the table gets -1, stored below as all ones.
    i32 variant = r->pipeline_count > pipeline ? renderer_pipeline_mode_variant(r, pipeline, mode) : -1;
    if (b->count == b->capacity) {
        u32 grown = b->capacity ? b->capacity * 2 : 8;
        // Growing moves the array: bucket numbers stay valid, pointers into items do not.
        auto* items = (DrawBucket*)arena_push(b->arena, (u64)grown * sizeof(DrawBucket), alignof(DrawBucket), 0);
        memcpy(items, b->items, (u64)b->count * sizeof(DrawBucket));
        b->items = items;
        b->capacity = grown;
    }
    DrawBucket* d = &b->items[b->count];
    // The entry may still hold a bucket from before a clear; zeroing also starts its instance
    // range empty.
    memset(d, 0, sizeof *d);
    d->pipeline = pipeline;
    d->first_index = first_index;
    d->index_count = index_count;
    d->material = material;
    d->order = order;
    d->extra_pass = extra_pass;
    d->binding_key = binding_key;
    d->variant = variant < 0 ? 0xFFFFFFFFu : (u32)variant;
    b->index[slot] = (u16)b->count;
    return b->count++;
}

// ---- Lane tables ----

void lane_draw_table_init(LaneDrawTable* t, const Allocator* allocator) {
    memset(t, 0, sizeof *t);
    t->allocator = *allocator;
    t->index_size = 16;
    t->mask = 15;
    // 16 slots of two bytes; items stays null until the first request allocates room for 8.
    t->index = (u16*)t->allocator.alloc(t->allocator.user, 32, 2, 0);
    memset(t->index, 0xFF, 32);
}

// Arrays and ceiling_flag are kept; old requests remain in items until overwritten.
void lane_draw_table_clear(LaneDrawTable* t) {
    t->count = 0;
    memset(t->index, 0xFF, (u64)t->index_size * 2);
}

u32 lane_draw_request(RendererState* r, LaneDrawTable* t, u32 pipeline, u32 first_index, u32 index_count, u64 material,
                      u64 binding_key, u32 order, u32 pass_kind) {
    (void)r;
    u32 slot = key_probe(t->index, t->mask, t->items, pipeline, first_index, index_count, binding_key);
    if (t->index[slot] != RENDERER_BUCKET_NONE) return t->index[slot];
    // Known keys have already returned above, so only new ones are refused here.
    if (t->count >= RENDERER_BUCKET_MAX) {
        renderer_warn_bucket_ceiling(&t->ceiling_flag, "draw");
        return RENDERER_BUCKET_NONE;
    }
    if (t->index_size < 2 * t->count + 2) {
        // The old index can go before its replacement exists, because the rebuild reads the keys
        // from items. With 16 slots this first happens at count 8, which needs 18.
        t->allocator.free(t->allocator.user, t->index);
        t->index_size *= 2;
        t->mask = t->index_size - 1;
        t->index = (u16*)t->allocator.alloc(t->allocator.user, (u64)t->index_size * 2, 2, 0);
        key_reindex(t->index, t->mask, t->items, t->count);
        slot = key_probe(t->index, t->mask, t->items, pipeline, first_index, index_count, binding_key);
    }
    if (t->count == t->capacity) {
        u32 grown = t->capacity ? t->capacity * 2 : 8;
        // May move the requests, so callers should hold request numbers rather than pointers
        // across calls.
        t->items = (LaneDrawRequest*)t->allocator.realloc(t->allocator.user, t->items,
                                                          (u64)grown * sizeof(LaneDrawRequest), 0);
        t->capacity = grown;
    }
    LaneDrawRequest* q = &t->items[t->count];
    // Clears the run fields (first, instances, count) as well, which a reused entry would
    // otherwise carry over from before the last clear.
    memset(q, 0, sizeof *q);
    q->pipeline = pipeline;
    q->first_index = first_index;
    q->index_count = index_count;
    q->material = material;
    q->order = order;
    q->pass_kind = pass_kind;
    q->binding_key = binding_key;
    t->index[slot] = (u16)t->count;
    return t->count++;
}
