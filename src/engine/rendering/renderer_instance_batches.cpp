// renderer_instance_batches.cpp: instance batches: the pool, creation and destruction, transform
// writes and commits, and their share of the frame's draw buckets.
#include "engine/rendering/renderer_instance_batches.h"

#include <string.h>

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/draw_template.h"
#include "engine/rendering/geometry_pool.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_shadows.h"
#include "os/os_log.h"

// Manages groups of copies of one submesh that share a material and a draw template. One pool
// offset per batch places its draw records, transforms and mirror bytes, so copy k is found by
// adding k to the batch's base in each. A caller creates a batch, writes transforms and commits a
// count. The frame then runs a count pass that sizes the draw and shadow buckets, followed by a
// fill pass that writes instance indices into them. renderer_batch_take_counts finally resets the
// counts, so a batch must be committed again to be drawn again.
#define TAG RENDERER_LOG_TAG

namespace {

// Distance between two copies in the transform buffer, in 32-bit words. A write puts the current
// transform in words 0 to 5 and, with motion vectors on, the previous one in words 6 to 11.
constexpr u32 kWordsPerCopy = RENDERER_TRANSFORM_SLOT_FLOATS;

RendererInstanceBatches* batches_of(RendererState* r) {
    // The store is made on first use, by the first create that passes its checks. Until then, or
    // when batch_region is 0, this returns null, which is why the frame functions test
    // r->instance_batches first.
    if (r->instance_batches || !r->batch_region) return r->instance_batches;
    auto* b = (RendererInstanceBatches*)r->allocator.alloc(r->allocator.user, sizeof(RendererInstanceBatches), 16, 1);
    b->batches.free_head = QV_HANDLE_NONE;
    b->batches.max_capacity = r->desc.max_instance_batches;
    oa_init(&b->pool, r->batch_region, r->desc.max_instance_batches + 2, &r->allocator);
    b->mirror = (u8*)r->allocator.alloc(r->allocator.user, r->batch_region, 16, 1);
    // Batches share the draw record and transform buffers with the ordinary instances and start
    // right behind their limits. With max_submesh_instances at 8192, a batch at pool offset 100
    // has its first record at 8292.
    b->slot_base = r->desc.max_submesh_instances;
    b->float_base = (r->desc.max_transform_records ? r->desc.max_transform_records : 1) * kWordsPerCopy;
    r->instance_batches = b;
    return b;
}

u32* transform_words(RendererState* r) {
    return (u32*)gpu_stream_buffer_ptr(&r->instances->transforms);
}

// The pipeline index is checked against the table first; an index outside it counts as not
// transparent.
bool transparent(RendererState* r, const RendererMaterial* m) {
    return m->pipeline_index < r->pipeline_count && r->pipeline_table[m->pipeline_index].extra != 0;
}

// The draw of one pass of a batch's template: pipeline, order and pass kind.
struct BatchPass {
    u32 pipeline;
    i32 order;
    u32 kind;
};

// Entry 0 is the main pass with the template's pipeline; the material's extra passes follow, cut
// to the size of `out`. A material with two extra passes gives 3, and one whose record is gone
// gives 0, so the batch isn't drawn. The count and fill passes both use this list, which keeps
// their bucket lookups matched.
u32 batch_passes(RendererState* r, const DrawTemplate* t, BatchPass out[1 + MATERIAL_MAX_EXTRA_PASSES]) {
    const RendererMaterial* mat = nullptr;
    if (!renderer_material_pass_count(r, t->material, &mat)) return 0;
    out[0] = {t->pipeline_index, 0, RENDERER_PASS_MAIN};
    u32 n = 1;
    for (u32 j = 0; j < mat->extra_pass_count && j < MATERIAL_MAX_EXTRA_PASSES; j++)
        out[n++] = {mat->extra_pipeline[j], mat->extra_order[j], RENDERER_PASS_EXTRA};
    return n;
}

// This also changes the batch: if its view mask shares no bit with the renderer's, its count is
// set to 0. The fill pass tests only the count and relies on that. A view_mask of 0 means no
// restriction.
bool batch_live(RendererState* r, RendererInstanceBatch* b) {
    if (b->view_mask && !(b->view_mask & r->view_mask)) b->count = 0;
    return b->count != 0;
}

// The cascades a live batch casts into this frame: its mask cut to the fitted cascades.
u32 batch_shadow_cascades(RendererState* r, RendererInstanceBatch* b) {
    u32 n = r->shadow->setup.cascade_count < SHADOW_MAX_CASCADES ? r->shadow->setup.cascade_count : SHADOW_MAX_CASCADES;
    // Keeps the bits of the fitted cascades: with 3 of them, a mask of 15 becomes 7. batch_live is
    // called only when something is left, so a batch that casts nothing is not zeroed from here.
    u32 mask = renderer_batch_cascade_mask(r, b) & ((1u << n) - 1u);
    return mask && batch_live(r, b) ? mask : 0u;
}

// Finds (fill) or makes (count) the batch's shadow bucket of cascade `c`; NONE when there is none.
u32 batch_shadow_bucket(RendererState* r, const DrawTemplate* t, u32 c, bool fill) {
    ShadowBucketSet* set = &r->shadow->buckets;
    u32 view = set->viewport_array ? 0 : c;
    // Batches without a shadow pipeline get key 0 whatever their bindings, so they can share a
    // bucket. Count and fill must build the same view and key, or the fill would not find the
    // bucket that the count made.
    u64 key = t->shadow_pipeline_index != MATERIAL_PIPELINE_NONE ? t->ext_binding_id : 0;
    if (fill) return shadow_find_draw_bucket(set, t->first_index, t->index_count, t->shadow_pipeline_index, view, 0, key);
    return shadow_draw_bucket(set, t->first_index, t->index_count, t->shadow_pipeline_index, view, 0, t->material, key);
}

}  // namespace

// The pointer leads into the items array, which a later create may grow. Keep the handle between
// calls, not the pointer.
RendererInstanceBatch* renderer_instance_batch_get(RendererState* r, u64 h) {
    RendererInstanceBatches* b = r->instance_batches;
    if (!b || !b->batches.items) return nullptr;
    return (RendererInstanceBatch*)handle_array_get(b->batches.slots, b->batches.items, h, b->batches.slot_count,
                                                    sizeof(RendererInstanceBatch));
}

u32 renderer_instance_batch_count(const RendererState* r) {
    return r->instance_batches ? r->instance_batches->batches.count : 0;
}

// Returns 0 on failure. The checks that need no cleanup come first; once the pool range is taken,
// each failing step gives it back before returning. The handle is added last, when the records are
// complete.
u64 renderer_instance_batch_create(RendererState* r, const RendererInstanceBatchDesc* d) {
    const u32 limit = r->desc.max_batch_instances;
    if (!limit) {
        QV_LOG_ERROR(TAG, "instance batch: RendererInitDesc.max_batch_instances is 0");
        return 0;
    }
    if (!d || d->capacity == 0 || d->capacity > limit) {
        QV_LOG_ERROR(TAG, "instance batch: capacity % outside [1, max_batch_instances %]", d ? d->capacity : 0u, limit);
        return 0;
    }
    const RendererSubmesh* sub = renderer_get_submesh(r, d->submesh);
    if (!sub) {
        QV_LOG_ERROR(TAG, "instance batch: invalid submesh");
        return 0;
    }
    // A material handle with generation 0 counts as not given, and the submesh's own material is
    // used. A handle with a generation that no longer resolves is an error, not a fallback.
    u64 material = handle_generation(d->material) ? d->material : sub->material;
    const RendererMaterial* mat = renderer_get_material(r, material);
    if (!mat) {
        QV_LOG_ERROR(TAG, "instance batch: no valid material");
        return 0;
    }
    if (transparent(r, mat)) {
        QV_LOG_ERROR(TAG, "instance batch: transparent materials are not supported");
        return 0;
    }
    RendererInstanceBatches* b = batches_of(r);
    // Full means no free entry and no growth left. Testing it before the pool allocation ensures
    // that the array can still be grown when the batch is added at the end.
    if (!handle_array_has_room(&b->batches) && b->batches.capacity == b->batches.max_capacity) {
        QV_LOG_ERROR(TAG, "instance batch: max_instance_batches (%) reached", r->desc.max_instance_batches);
        return 0;
    }
    // The pool gets a rounded size, but batch.capacity keeps the caller's number, and writes and
    // commits are limited by that.
    u64 alloc = oa_alloc(&b->pool, oa_round_size(d->capacity));
    if (alloc == QV_OA_INVALID) {
        QV_LOG_ERROR(TAG, "instance batch: % instances do not fit max_batch_instances", d->capacity);
        return 0;
    }
    RendererInstanceBatch batch = {};
    u32 offset = oa_allocation_offset(alloc);
    batch.first_instance = b->slot_base + offset;
    batch.first_float = b->float_base + offset * kWordsPerCopy;
    RendererInstances* it = r->instances;
    if (!gpu_staged_buffer_ensure_count(&it->draw_data, batch.first_instance + d->capacity) ||
        !gpu_stream_buffer_ensure_count(&it->transforms, batch.first_float + d->capacity * kWordsPerCopy)) {
        oa_free(&b->pool, alloc);
        QV_LOG_ERROR(TAG, "instance batch: buffer reserve short for % instances", d->capacity);
        return 0;
    }
    const GeometryRange& g = sub->range;
    batch.draw_template = renderer_draw_template_acquire(r, renderer_material_slot(r, material)->material, mat,
                                                         g.indices.first, g.index_count);
    if (batch.draw_template == DRAW_TEMPLATE_NONE) {
        oa_free(&b->pool, alloc);  // the template store has said why
        return 0;
    }
    // Allocated when the first batch asks for it and then shared, with 24 bytes (six words) for
    // each copy of the whole region. It is indexed by pool offset, like the mirror bytes.
    if (d->keep_previous && !b->previous) {
        b->previous = (u32*)r->allocator.alloc(r->allocator.user, (u64)r->batch_region * 24, 16, 1);
    }
    // Records are prepared for the full capacity, each tied to its own transform slot. Writing and
    // committing can then leave them alone unless the material changes.
    for (u32 k = 0; k < d->capacity; k++) {
        u32* rec = renderer_instance_draw_record(r, batch.first_instance + k);
        renderer_draw_data_init(rec, sub, mat, batch.first_float + k * kWordsPerCopy, RENDERER_NO_PALETTE);
        if (d->unculled) rec[14] |= 1u << 23;  // the unculled flag
    }
    gpu_staged_buffer_mark_dirty(&it->draw_data, batch.first_instance, d->capacity);
    // The range may have belonged to a destroyed batch. Mirror bytes left at 1 would make the
    // first writes subtract copies that this batch's zeroed `mirrored` total never included.
    memset(b->mirror + offset, 0, d->capacity);
    batch.material = material;
    batch.capacity = d->capacity;
    batch.pool_alloc = alloc;
    batch.shadow_cascades = d->shadow_cascades;
    batch.view_mask = d->view_mask;
    // Fixed at creation: a batch made while shadows are disabled in the description does not cast.
    batch.cast_shadows = r->desc.shadows_enabled && d->cast_shadows;
    batch.keep_previous = d->keep_previous != 0;
    HandleArray* a = &b->batches;
    if (!handle_array_has_room(a)) {
        handle_array_grow(&r->allocator, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                          a->max_capacity, sizeof(RendererInstanceBatch));
    }
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head,
                            a->capacity, &batch, sizeof batch);
}

void renderer_instance_batch_destroy(RendererState* r, u64 h) {
    RendererInstanceBatch* batch = renderer_instance_batch_get(r, h);
    if (!batch) return;
    RendererInstanceBatches* b = r->instance_batches;
    // The template and the pool range are released first, since both are read from the record that
    // handle_array_remove takes out of the array.
    renderer_draw_template_release(r, batch->draw_template);
    oa_free(&b->pool, batch->pool_alloc);
    handle_array_remove(b->batches.slots, b->batches.items, b->batches.dense_to_slot, &b->batches.count,
                        &b->batches.free_head, b->batches.slot_count, sizeof(RendererInstanceBatch), h);
}

// Stores transforms for copies first to first + count - 1 and keeps three things in step with
// them: the mirror bytes, the kept previous transforms and the other frame slots' upload copies.
// Nothing is marked for upload until the batch is committed.
void renderer_instance_batch_write(RendererState* r, u64 h, u32 first, const RendererTransform* transforms,
                                   u32 count) {
    RendererInstanceBatch* batch = renderer_instance_batch_get(r, h);
    if (!batch || first >= batch->capacity || !transforms) return;
    // Subtracting avoids the overflow that first + count could have. With a capacity of 100 and
    // first at 90, a count of 20 becomes 10.
    if (count > batch->capacity - first) count = batch->capacity - first;
    RendererInstanceBatches* b = r->instance_batches;
    u32 offset = oa_allocation_offset(batch->pool_alloc);
    u32* words = transform_words(r) + batch->first_float;
    i32 change = 0;
    for (u32 i = 0; i < count; i++) {
        u32 k = first + i;
        const RendererTransform& t = transforms[i];
        u8 mirrored = scale_is_mirrored(t.scale) ? 1 : 0;
        // Adds the difference between the new and the old byte: a copy that turns mirrored counts
        // +1, one that turns back -1, and one written again unchanged 0.
        change += (i32)mirrored - (i32)b->mirror[offset + k];
        b->mirror[offset + k] = mirrored;
        u32* slot = words + (u64)k * kWordsPerCopy;
        renderer_pack_transform(&t, slot);
        u32* kept = batch->keep_previous ? b->previous + (u64)(offset + k) * 6 : nullptr;
        // Without a valid kept transform the current one is used as the previous one, so the copy
        // shows no motion. This must come before the next line, which overwrites the kept
        // transform.
        if (r->motion_vectors) memcpy(slot + 6, kept && batch->previous_valid ? kept : slot, 24);
        if (kept) memcpy(kept, slot, 24);
        // Every frame slot's upload copy takes the words: a commit marks them for the next few
        // flushes, each from its own slot's copy, and a stale copy would put old transforms back.
        // The other slots are uploaded only in later frames, where a copy not written again is at
        // rest: their previous words are the current ones.
        for (u8* copy : r->instances->transforms.mappings) {
            u32* other = copy ? (u32*)copy + batch->first_float + (u64)k * kWordsPerCopy : nullptr;
            if (!other || other == slot) continue;
            memcpy(other, slot, 24);
            if (r->motion_vectors) memcpy(other + 6, slot, 24);
        }
    }
    // One atomic add per call, so calls that write different copies from several threads don't
    // lose each other's changes to the total.
    if (change) __atomic_add_fetch(&batch->mirrored, change, __ATOMIC_RELAXED);
}

// Gives direct access to one copy's words. Storing through the pointer bypasses what
// renderer_instance_batch_write keeps in step: the mirror byte, the kept transform and the other
// upload copies.
u32* renderer_instance_batch_transforms(RendererState* r, u64 h, u32 copy) {
    RendererInstanceBatch* batch = renderer_instance_batch_get(r, h);
    if (!batch || copy >= batch->capacity) return nullptr;
    return transform_words(r) + batch->first_float + (u64)copy * kWordsPerCopy;
}

// Sets how many copies, counted from the first, are drawn. A count above the capacity is cut to
// it, and 0 hides the batch without an upload.
void renderer_instance_batch_commit(RendererState* r, u64 h, u32 count) {
    RendererInstanceBatch* batch = renderer_instance_batch_get(r, h);
    if (!batch) return;
    batch->count = count < batch->capacity ? count : batch->capacity;
    if (!batch->count) return;
    renderer_instance_batch_refresh(r, batch);
    gpu_stream_buffer_mark_dirty(&r->instances->transforms, batch->first_float, batch->count * kWordsPerCopy);
    // Set here and not in the write, so that writes made before the first non-empty commit still
    // use the current transform as the previous one.
    batch->previous_valid = 1;
}

// Brings the template up to date when the material's pipeline, binding or slot record has changed;
// otherwise it returns without marking anything for upload.
void renderer_instance_batch_refresh(RendererState* r, RendererInstanceBatch* batch) {
    const DrawTemplate* old = renderer_draw_template(r, batch->draw_template);
    const RendererMaterial* mat = renderer_get_material(r, batch->material);
    MaterialHandleRecord* slot = renderer_material_slot(r, batch->material);
    if (!old || !mat || !slot) return;
    if (old->material == slot->material && old->ext_binding_id == mat->ext_binding_id &&
        old->pipeline_index == mat->pipeline_index)
        return;
    // The new template is acquired before the old one is released, so a failure leaves the batch
    // with a template it can still draw with. `old` is not read after this call.
    u16 next = renderer_draw_template_acquire(r, slot->material, mat, old->first_index, old->index_count);
    if (next == DRAW_TEMPLATE_NONE) return;
    renderer_draw_template_release(r, batch->draw_template);
    batch->draw_template = next;
    // Word 2 holds the material's offset in its buffer. The whole capacity is patched, not just
    // the committed copies, because a later commit may raise the count without another template
    // change.
    for (u32 k = 0; k < batch->capacity; k++)
        renderer_instance_draw_record(r, batch->first_instance + k)[2] = mat->buffer_view.offset;
    gpu_staged_buffer_mark_dirty(&r->instances->draw_data, batch->first_instance, batch->capacity);
}

// Counts the main pass plus the extra ones. When the material has no record the result is 0 and
// *out is set to null.
u32 renderer_material_pass_count(RendererState* r, u64 material, const RendererMaterial** out) {
    const RendererMaterial* mat = renderer_material_record(r, material);
    if (out) *out = mat;
    return mat ? 1 + mat->extra_pass_count : 0;
}

u32 renderer_batch_mirrored_count(RendererState* r, const RendererInstanceBatch* batch) {
    // `mirrored` covers every written copy up to the capacity, so it serves only as a quick test
    // for zero. With bytes 0, 1, 0, 1 and a count of 2 it holds 2, while the loop below correctly
    // gives 1.
    if (!batch->mirrored || !batch->count) return 0;
    const u8* m = r->instance_batches->mirror + oa_allocation_offset(batch->pool_alloc);
    u32 n = 0;
    for (u32 k = 0; k < batch->count; k++) n += m[k];
    return n;
}

// First pass over the batches: adds each live batch's copies to the buckets of its passes,
// creating buckets as needed. Mirrored copies go to a separate bucket with reversed indices,
// because mirroring flips the triangle winding. With 10 copies, 3 of them mirrored, the plain
// bucket grows by 7 and the reversed one by 3.
void renderer_batch_draw_count(RendererState* r) {
    RendererInstanceBatches* b = r->instance_batches;
    if (!b) return;
    auto* items = (RendererInstanceBatch*)b->batches.items;
    for (u32 i = 0; i < b->batches.count; i++) {
        RendererInstanceBatch* batch = &items[i];
        if (!batch_live(r, batch)) continue;
        const DrawTemplate* t = renderer_draw_template(r, batch->draw_template);
        BatchPass passes[1 + MATERIAL_MAX_EXTRA_PASSES];
        u32 n = t ? batch_passes(r, t, passes) : 0;
        u32 m = renderer_batch_mirrored_count(r, batch);
        u32 reversed = 0;
        if (m) {
            renderer_check_geometry_upload(r, "mirrored batch");
            reversed = geometry_pool_reverse_indices(r->geometry->pool, t->first_index, t->index_count);
        }
        for (u32 j = 0; j < n; j++) {
            const BatchPass& p = passes[j];
            if (batch->count > m) {
                u32 at = renderer_draw_bucket(r, p.pipeline, t->first_index, t->index_count, t->ext_binding_id,
                                              t->material, p.order, p.kind);
                if (at != RENDERER_BUCKET_NONE) r->buckets.items[at].instance_count += batch->count - m;
            }
            if (m) {
                u32 at = renderer_draw_bucket(r, p.pipeline, reversed, t->index_count, t->ext_binding_id, t->material,
                                              p.order, p.kind);
                if (at != RENDERER_BUCKET_NONE) r->buckets.items[at].instance_count += m;
            }
        }
    }
}

// With `filter` set, only copies whose mirror byte equals filter_byte are written: bytes 0, 1, 0
// with filter_byte 1 write just first_instance + 1. Without it, all `count` copies are written.
void renderer_bucket_append_instances(RendererState* r, const RendererInstanceBatch* range, u32 bucket, u32 count,
                                      u32 filter, u8 filter_byte, u32* indices) {
    if (bucket == RENDERER_BUCKET_NONE || count == 0) return;
    DrawBucket* d = &r->buckets.items[bucket];
    const u8* bytes = r->instance_batches->mirror + oa_allocation_offset(range->pool_alloc);
    // The fill grows by what was written: a filtered run writes fewer than `count`, and the bucket
    // reserved room for the filtered copies only.
    for (u32 k = 0; k < count; k++) {
        if (filter && bytes[k] != filter_byte) continue;
        // instance_count is the write position here but the total in the count pass, so it has to
        // be restarted between the two.
        indices[d->first_instance + d->instance_count++] = range->first_instance + k;
    }
}

// Second pass: must follow renderer_batch_draw_count, which zeroes batches outside the view and
// makes the buckets. Buckets are only looked up here; if one is missing, that pass of the batch is
// skipped.
void renderer_batch_draw_fill(RendererState* r, u32* indices) {
    RendererInstanceBatches* b = r->instance_batches;
    if (!b) return;
    auto* items = (RendererInstanceBatch*)b->batches.items;
    for (u32 i = 0; i < b->batches.count; i++) {
        RendererInstanceBatch* batch = &items[i];
        if (!batch->count) continue;
        const DrawTemplate* t = renderer_draw_template(r, batch->draw_template);
        BatchPass passes[1 + MATERIAL_MAX_EXTRA_PASSES];
        u32 n = t ? batch_passes(r, t, passes) : 0;
        u32 m = renderer_batch_mirrored_count(r, batch);
        // Looks up the reversed index range that the count pass had made for this template.
        u32 reversed = m ? geometry_pool_find(r->geometry->pool, t->first_index) : 0;
        for (u32 j = 0; j < n; j++) {
            // Plain copies into the plain bucket, mirrored ones into the reversed winding's.
            for (u32 side = 0; side < 2; side++) {
                // Skips a side without copies: the plain one when all are mirrored, the reversed
                // one when none are. If m is 0 the plain side also needs no filter, since every
                // byte would match.
                if (side == 0 ? batch->count == m : m == 0) continue;
                u32 first = side ? reversed : t->first_index;
                u32 at = renderer_find_draw_bucket(r, passes[j].pipeline, first, t->index_count, t->ext_binding_id);
                renderer_bucket_append_instances(r, batch, at, batch->count, m != 0, (u8)side, indices);
            }
        }
    }
}

u8 renderer_batch_cascade_mask(RendererState* r, const RendererInstanceBatch* batch) {
    if (!r->desc.shadows_enabled || !batch->cast_shadows) return 0;
    // A mask without any of the four low bits means all four cascades: 0 gives 15, while 2 gives
    // cascade 1 alone.
    return batch->shadow_cascades & 15u ? (u8)(batch->shadow_cascades & 15u) : (u8)15u;
}

// Every live batch casting into a fitted cascade, with its template and cascade mask.
template <typename Fn>
static void each_casting_batch(RendererState* r, Fn fn) {
    // Shared by the shadow count and fill so that both select batches by the same rules. Batches
    // without a fitted cascade or a template are passed over.
    RendererInstanceBatches* b = r->instance_batches;
    if (!b || !r->shadow) return;
    auto* items = (RendererInstanceBatch*)b->batches.items;
    for (u32 i = 0; i < b->batches.count; i++) {
        RendererInstanceBatch* batch = &items[i];
        u32 mask = batch_shadow_cascades(r, batch);
        const DrawTemplate* t = mask ? renderer_draw_template(r, batch->draw_template) : nullptr;
        if (t) fn(batch, t, mask);
    }
}

void renderer_batch_shadow_count(RendererState* r) {
    each_casting_batch(r, [&](const RendererInstanceBatch* batch, const DrawTemplate* t, u32 mask) {
        RendererShadowState* s = r->shadow;
        u32 cached = s->setup.cached_mask | s->setup.rebuilt_mask;
        for (u32 c = 0; c < SHADOW_MAX_CASCADES; c++) {
            if (!(mask & 1u << c)) continue;
            // Copies move freely: a cached cascade they cast into is drawn again whole.
            const f32* v = s->setup.viewport[c];
            if (cached & 1u << c && v[2] > 0.0f && v[3] > 0.0f) {
                // The viewport is stored as position and size, the dirty rectangle as two corners:
                // {1024, 0, 512, 512} becomes {1024, 0, 1536, 512}.
                const f32 whole[4] = {v[0], v[1], v[0] + v[2], v[1] + v[3]};
                shadow_rect_union(s->cascade_dirty[c], whole);
            }
            u32 at = batch_shadow_bucket(r, t, c, false);
            if (at != SHADOW_BUCKET_NONE) s->buckets.items[at].instance_total += batch->count;
        }
    });
}

void renderer_batch_shadow_fill(RendererState* r, u32* codes) {
    each_casting_batch(r, [&](const RendererInstanceBatch* batch, const DrawTemplate* t, u32 mask) {
        for (u32 c = 0; c < SHADOW_MAX_CASCADES; c++) {
            u32 at = mask & 1u << c ? batch_shadow_bucket(r, t, c, true) : SHADOW_BUCKET_NONE;
            if (at == SHADOW_BUCKET_NONE) continue;
            ShadowDrawBucket* d = &r->shadow->buckets.items[at];
            // Packs the instance index above four bits of cascade number: instance 8195 in cascade
            // 2 gives 8195 * 16 + 2 = 131122. The index must therefore fit in 28 bits. `filled` is
            // the bucket's write position and moves on across batches.
            for (u32 k = 0; k < batch->count; k++) codes[d->first + d->filled++] = (batch->first_instance + k) << 4 | c;
        }
    });
}

// Returns the number of copies still counted and sets each batch back to 0. It has to run after
// the draw and shadow fills, which read these counts. Batches already zeroed for being outside the
// view add nothing to the sum.
u32 renderer_batch_take_counts(RendererState* r) {
    RendererInstanceBatches* b = r->instance_batches;
    if (!b) return 0;
    u32 sum = 0;
    auto* items = (RendererInstanceBatch*)b->batches.items;
    for (u32 i = 0; i < b->batches.count; i++) {
        sum += items[i].count;
        items[i].count = 0;
    }
    return sum;
}
