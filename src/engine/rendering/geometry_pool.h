// geometry_pool.h: the vertices and indices of every drawn submesh, in two shared GPU stores (32-bit
// packed vertex words, read by shaders as raw words; 16-bit indices, bound as the index buffer).
// Each submesh owns one GeometryRange of each. Geometry arrives three ways: a cooked submesh
// decoded now, or reserved now and decoded later on all lanes (the deferred queue, drained in the
// frame's drain stage), or streams already packed. Frees wait three GPU frames. A side map keeps,
// per range, a copy of its indices with every triangle's winding reversed, for mirrored instances.
// Callers: the renderer (one pool for its lifetime): submesh upload and destruction, the joint
// update of skinned submeshes (vertex replacement), the frame's drain and update.
// Threads: everything but geometry_pool_drain on the main thread; the drain runs on every lane of
// the frame's lane scope between two all-lane barriers. Adding, freeing or replacing while a drain
// claims the queue asserts.
// Errors: a cooked submesh that fails its checks is refused: geometry_pool_add_blob returns 0 (no
// storage taken); one that passes the checks but fails to decode in the drain is logged at ERROR
// and its reserved ranges are zeroed (its triangles are degenerate and draw nothing). A reserve
// above the device's buffer limit set explicitly is lowered with a WARN. Running out of store
// space is the staged buffer's report.
// Never: lets an index reach the GPU that is not below its range's vertex count; reuses freed
// storage before three frames have passed.
#pragma once

#include <atomic>

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/submesh_decode.h"
#include "lib/base.h"

struct Allocator;
struct Arena;

#define GEOMETRY_POOL_FREE_DELAY_FRAMES 3u
#define GEOMETRY_NOT_FOUND 0xFFFFFFFFu

struct GeometryPoolDesc {
    u64 vertex_initial_bytes;          // 8 MiB
    u64 vertex_reserve_bytes;          // 1 GiB, lowered to the device limit
    u64 index_initial_bytes;           // 4 MiB
    u64 index_reserve_bytes;           // 512 MiB, lowered to the device limit
    u32 max_allocations;               // 131072 per store
    const char* vertex_name;           // "geometry vertices"
    const char* index_name;            // "geometry indices"
    const char* vertex_reserve_label;  // "vertex_reserve_bytes"
    const char* index_reserve_label;   // "index_reserve_bytes"
};

struct GeometryAllocation {
    u32 first;  // words (vertex store) or indices (index store)
    u32 count;
    u32 token;
};

// Where a submesh lives in the stores and how its words are laid out. Indices count vertices from
// vertices.first; vertices.count = stride x vertex_count; indices.count = index_count.
struct GeometryRange {
    GeometryAllocation vertices;
    GeometryAllocation indices;
    u32 index_count;
    u32 vertex_count;
    u32 stride;
    u32 joint_index_bits;
    u32 has_uv1;
    u32 has_colors;
    u32 colors_f16;
    u32 has_aux;
    u32 has_outline_normals;
    f32 bounds_min[3];
    f32 bounds_max[3];
    f32 uv_min[2];
    f32 uv_extent[2];
};

struct GeometryRangeLayout {
    u32 skinned;
    u32 joint_index_bits;
    u32 has_uv1;
    u32 has_colors;
    u32 colors_f16;
    u32 has_aux;
    u32 has_outline_normals;
};

struct GeometryDecodeJob {
    GeometryRange range;
    SubMeshBlobSource source;  // must stay loaded until the next drain
};

struct GeometryDeferredFree {
    u32 vertex_token;
    u32 index_token;
    u32 free_vertex;
    u32 free_index;
    u64 frame;
};

struct GeometryReversedEntry {
    u32 key;  // first index of the source range
    GeometryAllocation reversed;
};

struct GeometryPoolStats {
    u32 vertex_free;  // elements
    u32 index_free;
    u32 pending_frees;
    u32 pending_decodes;
    u64 vertex_reserve_bytes;
    u64 index_reserve_bytes;
    u64 vertex_committed_bytes;
    u64 index_committed_bytes;
    u32 vertex_live_allocations;
};

struct GeometryPoolBuffers {
    GpuBuffer vertices;
    GpuBuffer indices;
    u32 vertex_capacity;  // elements
    u32 index_capacity;
    u32* vertex_cpu;
    u16* index_cpu;
};

struct GeometryPool {
    Allocator allocator;  // the creator's; frees this record
    GpuStagedBuffer vertices;
    GpuStagedBuffer indices;
    Arena* vertex_arena;  // the vertex store's offset-allocator tables
    Arena* index_arena;
    Arena* queue_arena;
    Arena* free_arena;
    Arena* map_arena;
    Allocator vertex_alloc, index_alloc;
    GeometryDecodeJob* jobs;
    u32 job_count, job_capacity;
    GeometryDeferredFree* frees;
    u32 free_count, free_capacity;
    u64* map_slots;  // low 32 bits hash, high 32 bits element index; all ones = empty
    u32 map_mask;
    GeometryReversedEntry* map_entries;
    u32 map_count, map_capacity;
    std::atomic<u32> drain_claim;  // non-zero exactly while a drain runs
};

// ---- Lifecycle ----

GeometryPool* geometry_pool_create(const GeometryPoolDesc* desc, Allocator* allocator);
void geometry_pool_destroy(GeometryPool* pool);  // null accepted

// ---- Adding and removing geometry ----

// Decodes now (defer 0) or reserves and queues the decode for the next drain. 1 with *out filled,
// or 0 (nothing taken, *out zeroed) when the record fails its checks or, decoding now, its data.
i32 geometry_pool_add_blob(GeometryPool* pool, const SubMeshBlobSource* source, u32 defer, GeometryRange* out);
// Packs a description with u16 indices below its vertex count.
GeometryRange geometry_pool_add_desc(GeometryPool* pool, const SubMeshDesc* desc);
GeometryRange geometry_pool_add_packed(GeometryPool* pool, const SubMeshPacked* packed);
// Every lane of the frame scope: decodes the queued jobs into the stores' CPU copies.
void geometry_pool_drain(GeometryPool* pool);
// Main thread: decodes now the queued jobs that read `blob` (one about to be freed) and takes
// them off the queue.
void geometry_pool_decode_blob_now(GeometryPool* pool, const void* blob);
// Main thread, once a frame after the drain: releases expired frees and uploads changed ranges.
void geometry_pool_update(GeometryPool* pool);
void geometry_pool_free(GeometryPool* pool, const GeometryRange* range);
// New storage for stride x vertex_count words; the old words are freed three frames later.
void geometry_pool_replace_vertices(GeometryPool* pool, GeometryRange* range, const u32* words, u32 stride);
void geometry_pool_mark_vertices_dirty(GeometryPool* pool, const GeometryRange* range);

// ---- Mirrored instances ----

// First index of the range's winding-reversed copy, built on first call. Main thread only.
u32 geometry_pool_reverse_indices(GeometryPool* pool, u32 first_index, u32 index_count);
// The reversed copy's first index, or GEOMETRY_NOT_FOUND.
u32 geometry_pool_find(const GeometryPool* pool, u32 first_index);

// ---- Queries ----

GpuBuffer geometry_pool_vertex_buffer(GeometryPool* pool);
GpuBuffer geometry_pool_index_buffer(GeometryPool* pool);
u32* geometry_pool_vertex_ptr(GeometryPool* pool, const GeometryRange* range);
GeometryPoolBuffers geometry_pool_buffers(GeometryPool* pool);
GeometryPoolStats geometry_pool_stats(const GeometryPool* pool);

// ---- Layout helpers ----

// Layout and counts of a cooked record without decoding it; allocations zero.
GeometryRange geometry_range_from_blob(const SubMeshBlobAsset* record);
// Bytes a cooked record takes on the GPU: (stride x vertex_count x 2 + index_count) x 2.
u64 geometry_blob_gpu_bytes(const SubMeshBlobAsset* record);
// Bit 0 uv1, 1 16-bit joints, 2 colours, 3 half colours, 4 aux, 5 outline normals.
u32 geometry_range_layout_bits(const GeometryRange* range);
GeometryRangeLayout geometry_range_layout(const GeometryRange* range);
