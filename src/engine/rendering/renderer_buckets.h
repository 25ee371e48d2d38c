// renderer_buckets.h: draw buckets, one per distinct instanced draw (pipeline, geometry range,
// material binding), in the renderer's global table with its open-addressed u16 index and the
// 65534 ceiling; and the lanes' private request tables of the same key, hash and probing.
// Callers: frame preparation (lanes fill their request tables, the main lane merges them into
// the global table), the forward passes (read the sorted buckets).
// Threads: the global table on the main thread only; a lane's request table on its own lane.
// Errors: past 65534 buckets (or requests in one lane) new keys get 0xFFFF and the ceiling
// warning is logged once per table flag at ERROR in "rendering"; known keys still answer.
// Never: moves a bucket while a frame uses its number; changes the data fields of a found bucket.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

struct RendererState;

#define RENDERER_BUCKET_NONE 0xFFFFu
#define RENDERER_BUCKET_MAX 65534u

enum RendererPassKind {
    RENDERER_PASS_MAIN = 0,
    RENDERER_PASS_EXTRA = 1,
    RENDERER_PASS_LOD_FADE = 2,
};

struct DrawBucket {
    u32 pipeline;     // key: pipeline table row
    u32 first_index;  // key
    u32 index_count;  // key
    u64 material;     // RendererMaterial record handle
    u32 first_instance;
    u32 instance_count;
    i32 order;
    u32 extra_pass;   // RendererPassKind
    u64 binding_key;  // key: the material's ext_binding_id
    u32 variant;      // the pipeline's variant for the prepared render mode, all ones = none
};

// The global table (RendererState::buckets).
struct RendererBuckets {
    Arena* arena;       // "renderer: buckets (global)"
    Arena* hash_arena;  // "renderer: bucket_hash (global)"
    DrawBucket* items;
    u32 count, capacity;
    u16* index;  // bucket numbers, RENDERER_BUCKET_NONE = empty
    u32 index_size, mask;
    u32 warned;
};

struct LaneDrawRequest {
    u32 pipeline;
    u32 first_index;
    u32 index_count;
    u64 material;
    u32 first;  // start of its run in the lane's instance storage
    u32 order;
    u32 pass_kind;
    u32* instances;
    u32 count;
    u64 binding_key;
};

// A growable request table of one lane; memory from the lane's own allocator, kept across frames.
struct LaneDrawTable {
    LaneDrawRequest* items;
    u32 count, capacity;
    u16* index;
    u32 index_size, mask;
    u32 ceiling_flag;
    Allocator allocator;
};

// ---- Global table ----

void renderer_buckets_init(RendererState* renderer, u32 initial_buckets);
void renderer_buckets_release(RendererState* renderer);
// Count 0 and every index slot empty; memory kept.
void renderer_buckets_clear(RendererState* renderer);
// Rebuilds the index from the bucket array (after the buckets were reordered).
void renderer_buckets_reindex(RendererState* renderer);
u32 renderer_find_draw_bucket(RendererState* renderer, u32 pipeline, u32 first_index, u32 index_count, u64 binding_key);
u32 renderer_draw_bucket(RendererState* renderer, u32 pipeline, u32 first_index, u32 index_count, u64 binding_key,
                         u64 material, i32 order, u32 extra_pass);

// ---- Lane tables ----

void lane_draw_table_init(LaneDrawTable* table, const Allocator* allocator);
void lane_draw_table_clear(LaneDrawTable* table);
// The request number of the key, appended with these values when new; 0xFFFF at the ceiling.
u32 lane_draw_request(RendererState* renderer, LaneDrawTable* lane, u32 pipeline, u32 first_index, u32 index_count,
                      u64 material, u64 binding_key, u32 order, u32 pass_kind);
