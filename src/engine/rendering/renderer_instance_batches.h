// renderer_instance_batches.h: instance batches, many copies of one submesh and material drawn
// without a submesh instance per copy: their pool of draw slots and transform slots after the
// submesh instances', creation with its refusals, the per-frame packed transform writes (from
// several lanes at once), the commit of the live count, and the counting and filling of the
// frame's draw buckets (plain and mirrored winding) for the main pass and the material's extra
// passes.
// Callers: the application (create, write, commit, destroy); frame preparation's merge on the main
// thread (count, fill), for the draw buckets and the shadow buckets.
// Threads: create, commit, destroy and the bucket passes on the main thread; write on any lane,
// lanes on disjoint copy ranges of a batch (the mirrored count is one atomic add per call).
// Errors: a refused batch logs one ERROR in "rendering" and returns 0 with nothing kept; stale
// handles make write, commit and destroy do nothing and the transform query answer null.
// Never: keeps a pointer into the caller's description or transforms; draws a copy past the
// committed count.
#pragma once

#include "lib/base.h"
#include "lib/handle.h"
#include "lib/offset_allocator.h"

struct RendererState;
struct RendererTransform;
struct RendererMaterial;

struct RendererInstanceBatchDesc {
    u64 submesh;
    u64 material;  // generation 0: the submesh's own
    u32 capacity;  // 1 .. max_batch_instances
    u32 cast_shadows;
    u8 shadow_cascades;  // bits 0-3; 0 means all four
    u32 keep_previous;   // keep each copy's last transform for motion vectors
    u32 unculled;        // every copy's record carries the unculled flag
    u8 view_mask;        // 0: every view
};

struct RendererInstanceBatch {
    u16 draw_template;
    u64 material;
    u32 capacity;
    u64 pool_alloc;
    u32 first_instance;  // draw slot of copy 0
    u32 first_float;     // transform word of copy 0 (12 a copy)
    u32 count;           // live copies this frame
    u8 shadow_cascades;
    u8 view_mask;
    u32 cast_shadows;
    u32 keep_previous;
    u32 previous_valid;  // the kept transforms hold a committed frame
    i32 mirrored;        // copies whose scale product is negative (atomic)
};

struct RendererInstanceBatches {
    HandleArray batches;  // RendererInstanceBatch, dense, up to max_instance_batches
    OffsetAllocator pool;  // copies, over the renderer's batch region
    u8* mirror;            // per pool copy: 1 = mirrored
    u32* previous;         // per pool copy: 6 packed words, made by the first keep_previous batch
    u32 slot_base;         // draw slot of pool copy 0 (after the submesh instances)
    u32 float_base;        // transform word of pool copy 0 (after the transform pool)
};

u64 renderer_instance_batch_create(RendererState* renderer, const RendererInstanceBatchDesc* desc);
void renderer_instance_batch_destroy(RendererState* renderer, u64 batch);
RendererInstanceBatch* renderer_instance_batch_get(RendererState* renderer, u64 batch);
// Packs copies first .. first + count - 1 (cut to the capacity) into the transform words of every
// frame slot's copy, so that words written once stay right through later frames' uploads.
void renderer_instance_batch_write(RendererState* renderer, u64 batch, u32 first, const RendererTransform* transforms,
                                   u32 count);
// This frame's 12 transform words of a copy; null for a stale handle or a copy past the capacity.
// Words written through it reach only this frame slot's copy: such a caller writes every frame.
u32* renderer_instance_batch_transforms(RendererState* renderer, u64 batch, u32 copy);
// The live count for this frame (cut to the capacity); a non-zero count marks the copies' words
// for upload and makes the kept transforms valid. The frame's preparation resets it: a batch
// draws in the frames it is committed in.
void renderer_instance_batch_commit(RendererState* renderer, u64 batch, u32 count);
// Follows a change of the material's pipelines or binding: a new template and material words.
void renderer_instance_batch_refresh(RendererState* renderer, RendererInstanceBatch* batch);
u32 renderer_instance_batch_count(const RendererState* renderer);

// ---- Frame preparation (main thread, inside the merge) ----

// Mirrored copies among the live ones (0 without any).
u32 renderer_batch_mirrored_count(RendererState* renderer, const RendererInstanceBatch* batch);
// The passes a material record draws in: 1 + its extra passes, with the record in `out` (may be
// null); 0 and null for a dead record handle.
u32 renderer_material_pass_count(RendererState* renderer, u64 material, const RendererMaterial** out);
// Adds every live batch's copies to the draw buckets of its passes (creating them); a batch whose
// view mask misses the renderer's has its count set to 0.
void renderer_batch_draw_count(RendererState* renderer);
// Writes the draw slots of copies 0 .. count - 1 of `range` (all of them, or with `filter` only
// those whose byte in the per-copy byte table, the mirrored flags, equals `filter_byte`) into
// `indices` from the bucket's first instance plus its fill, and grows the fill by the number
// written. Nothing for bucket RENDERER_BUCKET_NONE or a count of 0.
void renderer_bucket_append_instances(RendererState* renderer, const RendererInstanceBatch* range, u32 bucket,
                                      u32 count, u32 filter, u8 filter_byte, u32* indices);
// Writes the live copies' draw slots into the buckets' reserved ranges of `indices`.
void renderer_batch_draw_fill(RendererState* renderer, u32* indices);
// The cascades a batch casts into: 0 without shadows or when it casts none, 15 for "all four".
u8 renderer_batch_cascade_mask(RendererState* renderer, const RendererInstanceBatch* batch);
// Adds every live casting batch's copies to the global shadow buckets of the fitted cascades in its
// mask (creating them); a cached cascade it casts into is redrawn whole this frame.
void renderer_batch_shadow_count(RendererState* renderer);
// Writes the copies' shadow codes (slot << 4 | cascade) into the buckets' runs of `codes`.
void renderer_batch_shadow_fill(RendererState* renderer, u32* codes);
// After the draw and shadow buckets are filled: the copies the batches drew this frame, summed,
// and every batch's count back to 0 for the next commit.
u32 renderer_batch_take_counts(RendererState* renderer);
