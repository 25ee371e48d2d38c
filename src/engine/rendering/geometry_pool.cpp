// geometry_pool.cpp: the shared vertex and index stores, deferred decodes, delayed frees and the
// reversed-winding map.
#include "engine/rendering/geometry_pool.h"

#include <string.h>

#include <new>

#include "engine/gpu/gpu.h"
#include "engine/rendering/internal/slot_table.h"
#include "lib/blob_asset.h"
#include "lib/lane_barrier.h"
#include "lib/memory.h"
#include "lib/offset_allocator.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

namespace {

// Defaults for GeometryPoolDesc fields left at zero. The vertex store starts at 8 MiB and may grow
// to 1 GiB, the index store starts at 4 MiB and may grow to 512 MiB; kMaxAllocations is 131072
// ranges per store.
constexpr u64 kVertexInitialBytes = 0x800000ull;
constexpr u64 kVertexReserveBytes = 0x40000000ull;
constexpr u64 kIndexInitialBytes = 0x400000ull;
constexpr u64 kIndexReserveBytes = 0x20000000ull;
constexpr u32 kMaxAllocations = 0x20000u;

// The requested reserve, lowered to the device's limit for this kind of buffer. A default that
// does not fit is lowered silently; an explicit one is lowered with a warning naming its setting.
u64 geometry_pool_clamp_reserve(u64 requested, u64 fallback, u32 kind, const char* label) {
    u64 value = requested ? requested : fallback;
    u64 limit = gpu_max_buffer_size(kind);
    // A limit of 0 is taken as no limit, so the value passes through unchanged.
    if (limit == 0 || value <= limit) return value;
    if (requested) {
        QV_LOG_WARN("rendering", "geometry pool: % = % is past the device's buffer limit; using %", label, value,
                    limit);
    }
    return limit;
}

// drain_claim is nonzero from the first claim of a drain until lane 0 resets it. During that time
// the lanes read pool->jobs without a lock, so growing or compacting the queue would pull entries
// from under them.
void pool_assert_no_drain(const GeometryPool* pool, const char* what) {
    QV_ASSERTF(pool->drain_claim.load(std::memory_order_acquire) == 0, "%: called while a drain claims the queue",
               what);
}

// Queues store ranges for release in geometry_pool_update instead of freeing them at once, stamped
// with the current frame index. The two flags say which tokens count; a caller freeing only one
// store passes 0 for the other token.
void pool_defer_free(GeometryPool* pool, u32 vertex_token, u32 index_token, u32 free_vertex, u32 free_index) {
    pool->frees = (GeometryDeferredFree*)arena_array_grow(pool->free_arena, pool->frees, &pool->free_capacity,
                                                          pool->free_count + 1, sizeof(GeometryDeferredFree));
    pool->frees[pool->free_count++] = {vertex_token, index_token, free_vertex, free_index, gpu_get_frame_index()};
}

// The queued job of a range (same vertex token and first word), or -1.
i32 pool_find_job(const GeometryPool* pool, const GeometryRange* range) {
    for (u32 i = 0; i < pool->job_count; ++i) {
        const GeometryRange& j = pool->jobs[i].range;
        if (j.vertices.token == range->vertices.token && j.vertices.first == range->vertices.first) return (i32)i;
    }
    return -1;
}

// Fills in everything but the two allocations, which the caller sets afterwards.
void range_set_layout(GeometryRange* r, const SubMeshPacked* p) {
    r->index_count = p->index_count;
    r->vertex_count = p->vertex_count;
    r->stride = p->stride;
    r->joint_index_bits = p->joint_index_bits;
    r->has_uv1 = p->has_uv1;
    r->has_colors = p->has_colors;
    r->colors_f16 = p->colors_f16;
    r->has_aux = p->has_aux;
    r->has_outline_normals = p->has_outline_normals;
    memcpy(r->bounds_min, p->bounds_min, sizeof(r->bounds_min));
    memcpy(r->bounds_max, p->bounds_max, sizeof(r->bounds_max));
    memcpy(r->uv_min, p->uv_min, sizeof(r->uv_min));
    memcpy(r->uv_extent, p->uv_extent, sizeof(r->uv_extent));
}

// `count` is in elements of the store, not bytes: 4-byte words for vertices, 2-byte indices for
// the index store.
GeometryAllocation pool_copy(GpuStagedBuffer* store, const void* data, u32 count) {
    GpuStagedRange r;
    gpu_staged_buffer_alloc_copy(&r, store, data, count);
    return {r.offset, r.count, r.token};
}

GeometryRange pool_add_copy(GeometryPool* pool, const SubMeshPacked* p) {
    GeometryRange range;
    memset(&range, 0, sizeof(range));
    range_set_layout(&range, p);
    // The stride is in 32-bit words, so 100 vertices of stride 8 take 800 elements, or 3200 bytes.
    range.vertices = pool_copy(&pool->vertices, p->vertices, p->stride * p->vertex_count);
    range.indices = pool_copy(&pool->indices, p->indices, p->index_count);
    return range;
}

// ---- Reversed-index map: open addressing, linear probing, backward-shift deletion ----

u32 geometry_key_hash(u32 key) {
    // Takes the high half of the 64-bit product, which spreads neighbouring first-index keys over
    // the table: key 1 gives 0x9E3779B9, key 2 gives 0x3C6EF372.
    return (u32)(((u64)key * 0x9E3779B97F4A7C15ull) >> 32);
}

bool geometry_key_equal(const GeometryPool* pool, u32 element, u32 key) {
    return pool->map_entries[element].key == key;
}

// The slot holding `key`, or -1.
i64 map_find_slot(const GeometryPool* pool, u32 key) {
    // A slot packs the key's hash in its low 32 bits and the index into map_entries in its high 32
    // bits. The probe ends at the key or at an empty slot; map_insert keeps at least half the
    // slots empty, so there is one to reach.
    u32 hash = geometry_key_hash(key);
    for (u32 i = hash & pool->map_mask;; i = (i + 1) & pool->map_mask) {
        u64 slot = pool->map_slots[i];
        if (slot == SLOT_TABLE_EMPTY) return -1;
        if ((u32)slot == hash && geometry_key_equal(pool, (u32)(slot >> 32), key)) return i;
    }
}

// Does not look for an existing key: the caller has to do so first, as
// geometry_pool_reverse_indices does, or the map would hold the key twice.
void map_insert(GeometryPool* pool, const GeometryReversedEntry& entry) {
    u32 slot_count = pool->map_mask + 1;
    // Doubles the table before it would become more than half full. With 64 slots the 33rd entry
    // triggers it (64 < 66) and the mask goes from 63 to 127, so the size stays a power of two as
    // masking requires.
    if (slot_count < 2 * (pool->map_count + 1)) {
        u32 mask = 2 * pool->map_mask + 1;
        u64* slots = arena_push_array(pool->map_arena, u64, (u64)mask + 1);
        slot_table_fill_empty(slots, mask + 1);
        // Slots carry their full hash, so they can be placed anew without reading the entries. The
        // old table stays in map_arena until the pool is destroyed.
        slot_table_rehash(pool->map_slots, slot_count, slots, mask);
        pool->map_slots = slots;
        pool->map_mask = mask;
    }
    u32 element = pool->map_count;
    // The entries share their arena with the slot tables, so growth copies rather than extends.
    if (element + 1 > pool->map_capacity) {
        u32 cap = pool->map_capacity ? pool->map_capacity * 2 : 8;
        GeometryReversedEntry* grown = arena_push_array(pool->map_arena, GeometryReversedEntry, cap);
        if (element) memcpy(grown, pool->map_entries, (u64)element * sizeof(GeometryReversedEntry));
        pool->map_entries = grown;
        pool->map_capacity = cap;
    }
    pool->map_entries[element] = entry;
    pool->map_count++;
    slot_table_place(pool->map_slots, pool->map_mask, (u64)geometry_key_hash(entry.key) | ((u64)element << 32));
}

// Keeps map_entries dense by moving the last entry into the hole, so element indices and
// references into the array do not survive a delete. An absent key changes nothing.
void map_delete(GeometryPool* pool, u32 key) {
    i64 found = map_find_slot(pool, key);
    if (found < 0) return;
    u32 mask = pool->map_mask, i = (u32)found;
    // Read before the slot is removed, because backward shifting may put another entry's slot in
    // this position.
    u32 element = (u32)(pool->map_slots[i] >> 32);
    slot_table_remove_at(pool->map_slots, mask, i);
    u32 last = pool->map_count - 1;
    if (element != last) {
        pool->map_entries[element] = pool->map_entries[last];
        u32 hash = geometry_key_hash(pool->map_entries[element].key);
        // The moved entry's slot still names its old position, so it is found by probing from its
        // hash and repointed. With 5 entries and element 1 deleted, entry 4 moves to 1 and the
        // slot that said 4 now says 1. The loop needs no empty-slot exit since that slot is known
        // to exist.
        for (u32 s = hash & mask;; s = (s + 1) & mask) {
            if (pool->map_slots[s] != SLOT_TABLE_EMPTY && (u32)(pool->map_slots[s] >> 32) == last) {
                pool->map_slots[s] = (u64)hash | ((u64)element << 32);
                break;
            }
        }
    }
    pool->map_count = last;
}

}  // namespace

GeometryPool* geometry_pool_create(const GeometryPoolDesc* desc, Allocator* allocator) {
    // The queue and map counts, map_entries and map_capacity are not set below, so the pool
    // depends on this memory arriving zeroed.
    GeometryPool* pool = (GeometryPool*)allocator->alloc(allocator->user, sizeof(GeometryPool), 16, 1);
    // Starts the atomic's lifetime in raw memory; geometry_pool_destroy ends it by hand.
    new (&pool->drain_claim) std::atomic<u32>(0);
    pool->allocator = *allocator;
    u64 vertex_reserve =
        geometry_pool_clamp_reserve(desc->vertex_reserve_bytes, kVertexReserveBytes, GPU_BUFFER_STORAGE,
                                    desc->vertex_reserve_label ? desc->vertex_reserve_label : "vertex_reserve_bytes");
    u64 index_reserve =
        geometry_pool_clamp_reserve(desc->index_reserve_bytes, kIndexReserveBytes, GPU_BUFFER_INDEX,
                                    desc->index_reserve_label ? desc->index_reserve_label : "index_reserve_bytes");
    u64 vertex_initial = desc->vertex_initial_bytes ? desc->vertex_initial_bytes : kVertexInitialBytes;
    u64 index_initial = desc->index_initial_bytes ? desc->index_initial_bytes : kIndexInitialBytes;
    // Applied after the reserves have been clamped, so the starting size cannot exceed the
    // ceiling: a 4 MiB vertex reserve with the default 8 MiB start begins at 4 MiB.
    vertex_initial = vertex_initial < vertex_reserve ? vertex_initial : vertex_reserve;
    index_initial = index_initial < index_reserve ? index_initial : index_reserve;
    u32 max_allocations = desc->max_allocations ? desc->max_allocations : kMaxAllocations;

    pool->vertex_arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    pool->index_arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    // The job and free arrays each have an arena to themselves, unlike the map's arrays, which
    // share one and must be copied to grow.
    pool->queue_arena = ARENA_CREATE(QV_MB(4), QV_KB(4));
    pool->free_arena = ARENA_CREATE(QV_MB(4), QV_KB(4));
    pool->map_arena = ARENA_CREATE(QV_MB(16), QV_KB(4));
    arena_allocator(&pool->vertex_alloc, pool->vertex_arena);
    arena_allocator(&pool->index_alloc, pool->index_arena);

    GpuStagedBufferDesc vd = {};
    vd.type = GPU_BUFFER_STORAGE;
    vd.stride = 4;
    vd.count = (u32)(vertex_initial / 4);
    // Limited before narrowing to 32 bits: a 16 GiB reserve is 4294967296 words, which would wrap
    // to 0 in a u32.
    vd.max_count = (u32)((vertex_reserve / 4) > 0xFFFFFFFFull ? 0xFFFFFFFFull : vertex_reserve / 4);
    vd.max_ranges = max_allocations;
    vd.gpu_write = 1;
    vd.label = desc->vertex_name ? desc->vertex_name : "geometry vertices";
    vd.allocator = &pool->vertex_alloc;
    vd.raise_hint = desc->vertex_reserve_label ? desc->vertex_reserve_label : "vertex_reserve_bytes";
    gpu_staged_buffer_create(&pool->vertices, &vd);
    // Starting from the vertex description carries max_ranges over; the other fields are replaced
    // for 2-byte indices.
    GpuStagedBufferDesc id = vd;
    id.type = GPU_BUFFER_INDEX;
    id.stride = 2;
    id.count = (u32)(index_initial / 2);
    id.max_count = (u32)((index_reserve / 2) > 0xFFFFFFFFull ? 0xFFFFFFFFull : index_reserve / 2);
    id.gpu_write = 0;
    id.label = desc->index_name ? desc->index_name : "geometry indices";
    id.allocator = &pool->index_alloc;
    id.raise_hint = desc->index_reserve_label ? desc->index_reserve_label : "index_reserve_bytes";
    gpu_staged_buffer_create(&pool->indices, &id);

    pool->jobs = (GeometryDecodeJob*)arena_array_grow(pool->queue_arena, nullptr, &pool->job_capacity, 256,
                                                      sizeof(GeometryDecodeJob));
    pool->frees = (GeometryDeferredFree*)arena_array_grow(pool->free_arena, nullptr, &pool->free_capacity, 256,
                                                          sizeof(GeometryDeferredFree));
    // The mask is the slot count less one and has to match the 64 slots allocated next.
    pool->map_mask = 63;
    pool->map_slots = arena_push_array(pool->map_arena, u64, 64);
    slot_table_fill_empty(pool->map_slots, 64);
    return pool;
}

// Accepts null. The staged buffers go before the arenas because their allocators draw on
// vertex_arena and index_arena. Frees still waiting are not run one by one; they go with the
// stores.
void geometry_pool_destroy(GeometryPool* pool) {
    if (!pool) return;
    gpu_staged_buffer_destroy(&pool->vertices);
    gpu_staged_buffer_destroy(&pool->indices);
    arena_destroy(pool->vertex_arena);
    arena_destroy(pool->index_arena);
    arena_destroy(pool->queue_arena);
    arena_destroy(pool->free_arena);
    arena_destroy(pool->map_arena);
    // Copied out first, since the allocator is stored inside the block being freed.
    Allocator a = pool->allocator;
    pool->drain_claim.~atomic();
    a.free(a.user, pool);
}

// Without `defer` the blob is decoded into temporary memory and copied into the stores at once.
// With it, the blob is only checked, room is allocated and a job is queued, so the caller gets
// final offsets before the data exists. Returns 0 and leaves `out` zeroed when the blob is
// refused.
i32 geometry_pool_add_blob(GeometryPool* pool, const SubMeshBlobSource* source, u32 defer, GeometryRange* out) {
    pool_assert_no_drain(pool, "geometry_pool_add_blob");
    memset(out, 0, sizeof(*out));
    const char* error = nullptr;
    if (!defer) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        SubMeshPacked packed;
        i32 ok = submesh_blob_decode(source, &packed, &scope.allocator, &error);
        if (ok) *out = pool_add_copy(pool, &packed);
        temp_alloc_scope_end(&scope);
        if (!ok && !submesh_decode_error_logged(error))
            QV_LOG_ERROR("rendering", "geometry pool: cooked submesh refused: %", error);
        return ok;
    }
    if (!submesh_blob_check(source, &error)) {
        QV_LOG_ERROR("rendering", "geometry pool: cooked submesh refused: %", error);
        return 0;
    }
    // Stride and counts come from the record alone, which is enough to size both allocations
    // without decoding.
    GeometryRange range = geometry_range_from_blob(source->record);
    u32 words = range.stride * range.vertex_count;
    range.vertices.first = gpu_staged_buffer_alloc(&pool->vertices, words, &range.vertices.token);
    range.vertices.count = words;
    range.indices.first = gpu_staged_buffer_alloc(&pool->indices, range.index_count, &range.indices.token);
    range.indices.count = range.index_count;
    // Marked here because pool_decode_job writes the bytes without marking them. The decode
    // therefore has to run before the geometry_pool_update that flushes these ranges.
    gpu_staged_buffer_mark_dirty(&pool->vertices, range.vertices.first, words);
    gpu_staged_buffer_mark_dirty(&pool->indices, range.indices.first, range.index_count);
    pool->jobs = (GeometryDecodeJob*)arena_array_grow(pool->queue_arena, pool->jobs, &pool->job_capacity,
                                                      pool->job_count + 1, sizeof(GeometryDecodeJob));
    // The job copies the source descriptor, not the blob it points to. The blob must stay in place
    // until the job has been decoded or dropped by geometry_pool_free.
    pool->jobs[pool->job_count++] = {range, *source};
    *out = range;
    return 1;
}

GeometryRange geometry_pool_add_desc(GeometryPool* pool, const SubMeshDesc* desc) {
    pool_assert_no_drain(pool, "geometry_pool_add_desc");
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    SubMeshPacked packed = submesh_desc_pack(desc, &scope.allocator);
    // The packed data lives in the temporary scope, so it is copied into the stores before the
    // scope ends.
    GeometryRange range = pool_add_copy(pool, &packed);
    temp_alloc_scope_end(&scope);
    return range;
}

GeometryRange geometry_pool_add_packed(GeometryPool* pool, const SubMeshPacked* packed) {
    pool_assert_no_drain(pool, "geometry_pool_add_packed");
    return pool_add_copy(pool, packed);
}

namespace {

// One queued decode into the stores' CPU copies.
void pool_decode_job(GeometryPool* pool, const GeometryDecodeJob& job) {
    u32* vertex_cpu = (u32*)gpu_staged_buffer_ptr(&pool->vertices);
    u16* index_cpu = (u16*)gpu_staged_buffer_ptr(&pool->indices);
    const GeometryRange& r = job.range;
    // A range that got no room in either store is skipped, as there is nowhere to write.
    if (r.vertices.first == GPU_STAGED_NONE || r.indices.first == GPU_STAGED_NONE || !vertex_cpu || !index_cpu) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    SubMeshPacked packed;
    const char* error = nullptr;
    u32* dst = vertex_cpu + r.vertices.first;
    // The decoded layout must match the one read from the record when the range was allocated.
    // Checking the counts before the index copy keeps that copy inside the room reserved for it.
    if (submesh_blob_decode_vertices(&job.source, dst, &packed, &scope.allocator, &error) &&
        packed.stride == r.stride && packed.vertex_count == r.vertex_count && packed.index_count == r.index_count) {
        if (r.index_count) memcpy(index_cpu + r.indices.first, packed.indices, (u64)r.index_count * 2);
    } else {
        // Degenerate triangles over zeroed words: the submesh draws nothing and reads nothing
        // outside its range.
        if (!submesh_decode_error_logged(error))
            QV_LOG_ERROR("rendering", "geometry pool: deferred submesh decode refused: %", error ? error : "layout");
        memset(dst, 0, (u64)r.vertices.count * 4);
        if (r.index_count) memset(index_cpu + r.indices.first, 0, (u64)r.index_count * 2);
    }
    temp_alloc_scope_end(&scope);
}

}  // namespace

// Decodes on the calling thread the jobs whose source is this very blob pointer, and closes the
// gaps in queue order: from A, B, A, C a call for A leaves B, C. Afterwards no queued job refers
// to the blob.
void geometry_pool_decode_blob_now(GeometryPool* pool, const void* blob) {
    pool_assert_no_drain(pool, "geometry_pool_decode_blob_now");
    u32 kept = 0;
    for (u32 i = 0; i < pool->job_count; i++) {
        if (pool->jobs[i].source.blob == blob)
            pool_decode_job(pool, pool->jobs[i]);
        else
            pool->jobs[kept++] = pool->jobs[i];
    }
    pool->job_count = kept;
}

// Every lane of the scope has to call this, since both barriers wait for all of them. Lanes take
// jobs by incrementing a shared counter, so uneven jobs balance themselves and no job runs twice.
void geometry_pool_drain(GeometryPool* pool) {
    ThreadContext* ctx = tctx_current();
    lane_sync(ctx, __FILE__, __LINE__);
    // Read by all lanes between the two barriers, while nobody changes it.
    u32 count = pool->job_count;
    for (;;) {
        // A lane stops at its first claim past the end. With 3 jobs and 2 lanes the counter
        // finishes at 5: three real claims and one overshoot per lane.
        u32 claim = pool->drain_claim.fetch_add(1, std::memory_order_acq_rel);
        if (claim >= count) break;
        pool_decode_job(pool, pool->jobs[claim]);
    }
    // Holds lane 0 back until the other lanes have finished decoding; without it the queue could
    // be emptied while jobs are still being read.
    lane_sync(ctx, __FILE__, __LINE__);
    // Lane 0 of the frame scope is the main thread.
    if (!ctx || ctx->lane == 0) {
        // Other lanes may have left by now, but the opening barrier of the next drain keeps them
        // from reading the count before this reset. A thread without a context does the reset
        // itself.
        pool->job_count = 0;
        pool->drain_claim.store(0, std::memory_order_release);
    }
}

// Releases the frees whose delay has passed, then flushes both stores. Deferred decodes must be
// drained first, because their ranges were marked dirty when they were queued.
void geometry_pool_update(GeometryPool* pool) {
    u64 frame = gpu_get_frame_index();
    for (u32 i = 0; i < pool->free_count;) {
        GeometryDeferredFree f = pool->frees[i];
        // An entry queued in frame 100 is released by the first update whose frame index is at
        // least 100 + GEOMETRY_POOL_FREE_DELAY_FRAMES.
        if (f.frame + GEOMETRY_POOL_FREE_DELAY_FRAMES > frame) {
            ++i;
            continue;
        }
        if (f.free_vertex) gpu_staged_buffer_free(&pool->vertices, f.vertex_token);
        if (f.free_index) gpu_staged_buffer_free(&pool->indices, f.index_token);
        // The last entry fills the hole and has not been examined yet, so `i` stays where it is.
        pool->frees[i] = pool->frees[--pool->free_count];
    }
    gpu_staged_buffer_flush(&pool->vertices);
    gpu_staged_buffer_flush(&pool->indices);
}

// Gives up both allocations of the range and any reversed copy of its indices. The store ranges
// are released only after the delay, but the queue and map forget them at once.
void geometry_pool_free(GeometryPool* pool, const GeometryRange* range) {
    pool_assert_no_drain(pool, "geometry_pool_free");
    i32 job = pool_find_job(pool, range);
    // A job left in the queue would decode into a range that may by then belong to another mesh.
    // Job order does not matter, so the last one fills the gap.
    if (job >= 0) pool->jobs[job] = pool->jobs[--pool->job_count];
    pool_defer_free(pool, range->vertices.token, range->indices.token, 1, 1);
    i64 slot = map_find_slot(pool, range->indices.first);
    if (slot >= 0) {
        const GeometryReversedEntry& e = pool->map_entries[pool->map_slots[slot] >> 32];
        // The token is read before map_delete, which may overwrite the entry `e` refers to.
        // Growing the free list does not move it, as that list is in another arena.
        pool_defer_free(pool, 0, e.reversed.token, 0, 1);
        // The key is an offset that a later allocation can reuse; a stale entry would hand that
        // mesh the old triangles.
        map_delete(pool, range->indices.first);
    }
}

// `words` must hold stride * vertex_count words, as the vertex count and indices stay the same.
// Only the allocation and stride in this `range` are updated: its layout flags are untouched, and
// other copies of the range still name the old vertices, which are freed after the delay.
void geometry_pool_replace_vertices(GeometryPool* pool, GeometryRange* range, const u32* words, u32 stride) {
    pool_assert_no_drain(pool, "geometry_pool_replace_vertices");
    QV_ASSERTF(pool_find_job(pool, range) < 0,
               "geometry_pool_replace_vertices: the range still awaits its deferred decode; drain the pool first");
    GeometryAllocation fresh = pool_copy(&pool->vertices, words, stride * range->vertex_count);
    pool_defer_free(pool, range->vertices.token, 0, 1, 0);
    range->vertices = fresh;
    range->stride = stride;
}

// To be called after writing through geometry_pool_vertex_ptr, so that the next
// geometry_pool_update uploads the change.
void geometry_pool_mark_vertices_dirty(GeometryPool* pool, const GeometryRange* range) {
    gpu_staged_buffer_mark_dirty(&pool->vertices, range->vertices.first, range->stride * range->vertex_count);
}

// Returns the first index of a copy with opposite winding, made on the first request and found by
// `first_index` afterwards. A hit ignores `index_count`, so the same start must always come with
// the same count. The copy is freed along with its source range.
u32 geometry_pool_reverse_indices(GeometryPool* pool, u32 first_index, u32 index_count) {
    QV_ASSERTF(is_main_thread(), "geometry_pool_reverse_indices: main thread only");
    u32 found = geometry_pool_find(pool, first_index);
    if (found != GEOMETRY_NOT_FOUND) return found;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The 2 extra bytes keep the request above zero when there are no indices.
    u16* reversed = (u16*)scope.allocator.alloc(scope.allocator.user, (u64)index_count * 2 + 2, 4, 0);
    // Read from the CPU copy, so a deferred range must have been decoded by now.
    const u16* src = (const u16*)gpu_staged_buffer_ptr(&pool->indices) + first_index;
    u32 whole = index_count - index_count % 3;
    // Swapping the last two corners flips the winding and keeps the first vertex: 4 5 6 becomes 4
    // 6 5. With 7 indices `whole` is 6 and the seventh is left to the next loop.
    for (u32 i = 0; i < whole; i += 3) {
        reversed[i] = src[i];
        reversed[i + 1] = src[i + 2];
        reversed[i + 2] = src[i + 1];
    }
    // Indices past the last whole triangle form none: they are copied as they are.
    for (u32 i = whole; i < index_count; i++) reversed[i] = src[i];
    GeometryAllocation a = pool_copy(&pool->indices, reversed, index_count);
    temp_alloc_scope_end(&scope);
    map_insert(pool, {first_index, a});
    return a.first;
}

u32 geometry_pool_find(const GeometryPool* pool, u32 first_index) {
    i64 slot = map_find_slot(pool, first_index);
    return slot < 0 ? GEOMETRY_NOT_FOUND : pool->map_entries[pool->map_slots[slot] >> 32].reversed.first;
}

GpuBuffer geometry_pool_vertex_buffer(GeometryPool* pool) {
    return gpu_staged_buffer_handle(&pool->vertices);
}

GpuBuffer geometry_pool_index_buffer(GeometryPool* pool) {
    return gpu_staged_buffer_handle(&pool->indices);
}

u32* geometry_pool_vertex_ptr(GeometryPool* pool, const GeometryRange* range) {
    // `first` counts 32-bit words, hence the cast before the addition.
    return (u32*)gpu_staged_buffer_ptr(&pool->vertices) + range->vertices.first;
}

GeometryPoolBuffers geometry_pool_buffers(GeometryPool* pool) {
    GeometryPoolBuffers b;
    b.vertices = gpu_staged_buffer_handle(&pool->vertices);
    b.indices = gpu_staged_buffer_handle(&pool->indices);
    // Capacities are in elements, not bytes, and fall back to the ceiling while nothing is
    // reported as committed.
    b.vertex_capacity = pool->vertices.committed ? pool->vertices.committed : pool->vertices.ceiling;
    b.index_capacity = pool->indices.committed ? pool->indices.committed : pool->indices.ceiling;
    b.vertex_cpu = (u32*)gpu_staged_buffer_ptr(&pool->vertices);
    b.index_cpu = (u16*)gpu_staged_buffer_ptr(&pool->indices);
    return b;
}

GeometryPoolStats geometry_pool_stats(const GeometryPool* pool) {
    GeometryPoolStats s = {};
    // The free figures are passed on as the range allocators report them, and are 0 without one;
    // only ceilings and committed sizes are converted to bytes.
    s.vertex_free = pool->vertices.ranges ? pool->vertices.ranges->free_storage : 0;
    s.index_free = pool->indices.ranges ? pool->indices.ranges->free_storage : 0;
    s.pending_frees = pool->free_count;
    s.pending_decodes = pool->job_count;
    s.vertex_reserve_bytes = (u64)pool->vertices.ceiling * 4;
    s.index_reserve_bytes = (u64)pool->indices.ceiling * 2;
    s.vertex_committed_bytes = (u64)pool->vertices.committed * 4;
    s.index_committed_bytes = (u64)pool->indices.committed * 2;
    s.vertex_live_allocations = pool->vertices.live_ranges;
    return s;
}

// Builds the layout part of a range with zeroed allocations. Working from a local copy means
// `record` need not be aligned. The half-float colour, aux and outline-normal fields stay 0.
GeometryRange geometry_range_from_blob(const SubMeshBlobAsset* record) {
    SubMeshBlobAsset r;
    memcpy(&r, record, sizeof(r));
    GeometryRange range;
    memset(&range, 0, sizeof(range));
    range.index_count = r.index_count;
    range.vertex_count = r.vertex_count;
    range.stride = submesh_blob_stride(r.flags);
    // The 16-bit flag counts only together with the skinned flag; 0 bits stands for an unskinned
    // mesh.
    range.joint_index_bits = r.flags & SUBMESH_FLAG_SKINNED ? (r.flags & SUBMESH_FLAG_JOINTS16 ? 16u : 8u) : 0u;
    range.has_uv1 = r.flags & SUBMESH_FLAG_UV1 ? 1u : 0u;
    range.has_colors = r.flags & SUBMESH_FLAG_COLORS ? 1u : 0u;
    memcpy(range.bounds_min, r.aabb_min, sizeof(range.bounds_min));
    memcpy(range.bounds_max, r.aabb_max, sizeof(range.bounds_max));
    memcpy(range.uv_min, r.uv_min, sizeof(range.uv_min));
    // Keeps the extent above zero for meshes whose UVs are constant along an axis; a NaN fails the
    // comparison and becomes 1e-6 as well.
    for (u32 k = 0; k < 2; ++k) range.uv_extent[k] = r.uv_extent[k] > 1e-6f ? r.uv_extent[k] : 1e-6f;
    return range;
}

u64 geometry_blob_gpu_bytes(const SubMeshBlobAsset* record) {
    GeometryRange r = geometry_range_from_blob(record);
    // Equals 4 bytes per vertex word plus 2 per index. Stride 8 with 100 vertices and 300 indices
    // gives (1600 + 300) * 2 = 3800 bytes. The cast comes first so that the product is formed in
    // 64 bits.
    return ((u64)r.stride * r.vertex_count * 2 + r.index_count) * 2;
}

// Packs the optional parts into a bit mask: a second UV set with half-float colours gives 1 + 4 +
// 8 = 13. Skinning with 8-bit joints sets no bit, so such a range looks the same here as an
// unskinned one.
u32 geometry_range_layout_bits(const GeometryRange* r) {
    return (r->has_uv1 ? 1u : 0u) | (r->joint_index_bits == 16 ? 2u : 0u) | (r->has_colors ? 4u : 0u) |
           (r->has_colors && r->colors_f16 ? 8u : 0u) | (r->has_aux ? 16u : 0u) | (r->has_outline_normals ? 32u : 0u);
}

// Unlike the bit mask, this tells skinned from unskinned ranges and passes colors_f16 on even when
// there are no colours.
GeometryRangeLayout geometry_range_layout(const GeometryRange* r) {
    GeometryRangeLayout l;
    l.skinned = r->joint_index_bits ? 1u : 0u;
    l.joint_index_bits = r->joint_index_bits;
    l.has_uv1 = r->has_uv1;
    l.has_colors = r->has_colors;
    l.colors_f16 = r->colors_f16;
    l.has_aux = r->has_aux;
    l.has_outline_normals = r->has_outline_normals;
    return l;
}
