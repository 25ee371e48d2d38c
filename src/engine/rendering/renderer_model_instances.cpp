// renderer_model_instances.cpp: model instance records, their LOD rows in the model instance
// tables, transform slots, bone palettes and the operations that push state down to the rows.
#include "engine/rendering/renderer_model_instances.h"

#include <float.h>
#include <string.h>

#include "engine/assets/import/import_math.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_lod_shadow.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_transforms.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Each model instance is one record that owns a table of LOD rows, and each row holds the submesh
// instances made from one model. Creation takes a bone palette, then a transform slot, then builds
// row 0, and only then adds the record; destruction gives these back. Setters look the record up
// by handle, ignore a handle that finds nothing, store the new state, and either push it to the
// rows at once or leave a dirty flag for preparation. Many of them also force the slot's threshold
// so that LOD selection looks at the instance again. Rows and their handle arrays are cut from one
// shared pool of 8-byte units, and CPU and GPU palettes share one bone buffer.
#define TAG RENDERER_LOG_TAG

static RendererModelInstances* mi_of(const RendererState* r) {
    return r->model_instances;
}

// A request for 0 bytes becomes 8, so a configured maximum of 0 still asks the allocator for a
// real block.
static void* zeroed(RendererState* r, u64 bytes) {
    return r->allocator.alloc(r->allocator.user, bytes ? bytes : 8, 16, 1);
}

// Rounds up by integer division, so `to` may be any non-zero value, not just a power of two: 100
// to a multiple of 64 is 163 / 64 * 64 = 128.
static u32 round_up(u32 v, u32 to) {
    return (v + to - 1) / to * to;
}

// Needs r->desc, the allocator and r->motion_vectors set beforehand, since every pool size and the
// bone buffer's layout come from them. Nothing grows later: the tables, both palette pools and the
// stream buffer are sized here for the configured maxima.
void renderer_model_instances_init(RendererState* r) {
    const RendererInitDesc* d = &r->desc;
    auto* m = (RendererModelInstances*)zeroed(r, sizeof(RendererModelInstances));
    r->model_instances = m;
    handle_array_init_fixed(&r->allocator, &m->records, d->max_model_instances, sizeof(RendererModelInstance));
    m->thresholds = (f64*)zeroed(r, (u64)d->max_model_instances * 8);
    for (u32 i = 0; i < d->max_model_instances; i++) m->thresholds[i] = RENDERER_LOD_THRESHOLD_DEAD;

    // Rows for every LOD of every instance, and one handle plus one mesh entry per submesh instance.
    u32 row_units = (u32)((sizeof(RendererLodRow) + 7) / 8), mesh_units = (u32)((sizeof(RendererLodMesh) + 7) / 8);
    // Sizes are counted in 8-byte units, with each row and mesh entry rounded up to whole units. A
    // submesh instance is budgeted one unit for its handle plus one mesh entry, which covers the
    // extreme of a mesh per submesh.
    u64 units =
        (u64)d->max_model_instances * d->max_lods * row_units + (u64)d->max_submesh_instances * (1 + mesh_units);
    // The pool takes its size as a u32, so the 64-bit total is checked before the cast below can
    // cut it short.
    QV_ASSERTF(units < 0xFFFFFFFFu, "renderer: model instance tables of % units", units);
    m->tables = (u64*)zeroed(r, units * 8);
    // Each instance makes one allocation for its row table and one for each row's mesh array, and
    // each mesh entry adds one for its handles. With 10 instances, 4 LODs and 100 submesh
    // instances this gives 10 * 5 + 200 + 2 = 252.
    u32 allocs = d->max_model_instances * (1 + d->max_lods) + 2 * d->max_submesh_instances + 2;
    oa_init(&m->tables_pool, (u32)units, allocs, &r->allocator);

    u32 cpu_bones = d->max_bones ? d->max_bones : 1;
    u32 half = cpu_bones;
    // CPU palettes fill the front of a half and GPU-written ones start at gpu_base, on an aligned
    // element. If the alignment were 64, 100 CPU bones and 70 GPU bones would give gpu_base 128
    // and a half of 128 + 128 = 256 elements.
    if (d->max_gpu_bones) {
        cpu_bones = round_up(cpu_bones, RENDERER_GPU_BONE_ALIGN);
        m->gpu_base = cpu_bones;
        half = cpu_bones + round_up(d->max_gpu_bones, RENDERER_GPU_BONE_ALIGN);
        oa_init(&m->gpu_palettes, d->max_gpu_bones, d->max_model_instances + 2, &r->allocator);
    }
    oa_init(&m->cpu_palettes, d->max_bones ? d->max_bones : 1, d->max_model_instances + 2, &r->allocator);
    // Bone 0 stays the shared identity: submesh instances read palette offset 0 as "none".
    if (d->max_bones > 1) (void)oa_alloc(&m->cpu_palettes, 1);
    // With motion vectors the buffer holds two halves, and this is the distance from a bone in the
    // first to its twin in the second. 0 means there is no second half, and write_identity_bones
    // tests for that.
    r->transform_half = r->motion_vectors ? half : 0;
    GpuStreamBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.stride = RENDERER_TRANSFORM_BYTES;
    bd.count = half * (r->motion_vectors ? 2 : 1);
    bd.max_count = bd.count;
    bd.allocator = &r->allocator;
    bd.label = "renderer: bone palette";
    gpu_stream_buffer_create(&m->bones, &bd);
    // Element 0 of each half is the identity, the bone an instance without a palette reads.
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    gpu_stream_buffer_write(&m->bones, 0, identity, 1);
    if (r->motion_vectors) gpu_stream_buffer_write(&m->bones, half, identity, 1);
    r->transforms = &m->bones;
    r->srv_buffers[MAT_SRV_BONE_DATA] = gpu_stream_buffer_handle(&m->bones);
}

GpuBuffer renderer_bone_buffer(RendererState* r) {
    return r->model_instances ? gpu_stream_buffer_handle(&r->model_instances->bones) : 0;
}

// The instances go first, because destroying one reaches its pools through r->model_instances,
// which is cleared last. The loop takes index 0 each time, since every destroy removes a record
// and lowers the count. Calling this again, or before init, does nothing.
void renderer_model_instances_release(RendererState* r) {
    RendererModelInstances* m = mi_of(r);
    if (!m) return;
    while (m->records.count) renderer_model_instance_destroy(r, handle_array_handle_at(&m->records, 0));
    gpu_stream_buffer_destroy(&m->bones);
    r->srv_buffers[MAT_SRV_BONE_DATA] = 0;
    r->transforms = nullptr;
    r->model_instances = nullptr;
}

// ---- Tables ----

void* model_instance_tables_alloc(RendererState* r, u32 count, u32 item_size, u64* out_alloc) {
    // Hands out zeroed memory, and callers depend on it: model_instance_build_lod counts handles
    // up from 0 and leaves `blendshape` 0 where a mesh has none. Sizes round up to 8-byte units,
    // so 3 items of 12 bytes take 5 units, and an empty request still takes one. Running out is an
    // assertion, not a null return. Keep *out_alloc, because freeing needs it and not the pointer.
    RendererModelInstances* m = mi_of(r);
    u64 bytes = (u64)count * item_size;
    u32 units = (u32)((bytes + 7) / 8);
    u64 a = oa_alloc(&m->tables_pool, units ? units : 1);
    QV_ASSERTF(a != QV_OA_INVALID,
               "renderer: model instance tables full; raise RendererInitDesc.max_model_instances or "
               "max_submesh_instances");
    *out_alloc = a;
    void* p = m->tables + oa_allocation_offset(a);
    memset(p, 0, (units ? units : 1) * 8ull);
    return p;
}

void model_instance_tables_free(RendererState* r, u64 alloc) {
    oa_free(&mi_of(r)->tables_pool, alloc);
}

// ---- Lookup ----

RendererModelInstance* renderer_model_instance_get(RendererState* r, u64 h) {
    RendererModelInstances* m = mi_of(r);
    if (!m) return nullptr;
    return (RendererModelInstance*)handle_array_get(m->records.slots, m->records.items, h, m->records.slot_count,
                                                    sizeof(RendererModelInstance));
}

u32 renderer_model_instance_count(const RendererState* r) {
    return r->model_instances ? r->model_instances->records.count : 0;
}

// The array is indexed by slot alone and the generation is not compared, so the value belongs to
// whichever instance holds the slot now. A slot past the capacity reads as dead.
f64 renderer_model_instance_threshold(const RendererState* r, u64 h) {
    RendererModelInstances* m = mi_of(r);
    u32 slot = handle_slot(h);
    return m && slot < m->records.capacity ? m->thresholds[slot] : RENDERER_LOD_THRESHOLD_DEAD;
}

// The slot is not range-checked here; pass one taken from a live handle.
void renderer_lod_mark_dirty(RendererState* r, u32 slot) {
    mi_of(r)->thresholds[slot] = RENDERER_LOD_THRESHOLD_FORCE;
}

static void force_look(RendererState* r, u64 h) {
    renderer_lod_mark_dirty(r, handle_slot(h));
}

bool renderer_model_instance_casts_hidden(const RendererModelInstance* inst) {
    return !inst->visible && inst->cast_shadows && inst->shadow_when_hidden;
}

// No drawn row is expressed as current_lod at or past lod_count: with 3 rows, 0 to 2 name a drawn
// row and 3 means none. A null instance counts as hidden too.
bool renderer_model_instance_lod_hidden(const RendererModelInstance* inst) {
    return !inst || inst->current_lod >= inst->lod_count;
}

// Calls `fn` on every submesh instance of every row.
template <typename Fn>
static void each_submesh(RendererModelInstance* inst, Fn fn) {
    // Rows that are not drawn are visited as well, so a row that LOD selection picks later already
    // carries the state set through here.
    for (u32 l = 0; l < inst->lod_count; l++) {
        RendererLodRow* row = &inst->lods[l];
        for (u32 i = 0; i < row->mesh_count; i++) {
            for (u32 k = 0; k < row->meshes[i].count; k++) fn(row, row->meshes[i].handles[k]);
        }
    }
}

// ---- Rows ----

RendererLodMesh* model_instance_build_lod(RendererState* r, const RendererModelInstance* inst, u64 model_handle,
                                          u32 lod, u32 primary, u32* mesh_count, u64* out_alloc) {
    // The row may come from a model other than inst->model, so meshes and submeshes are read from
    // `model_handle`. The instance must already have its palette and transform slot, because both
    // are copied into every submesh instance made here.
    RendererModel* model = renderer_get_model(r, model_handle);
    QV_ASSERTF(model, "model_instance_build_lod: invalid model handle");
    u32 n = model->mesh_count;
    auto* meshes = (RendererLodMesh*)model_instance_tables_alloc(r, n ? n : 1, sizeof(RendererLodMesh), out_alloc);
    for (u32 i = 0; i < n; i++) {
        const RendererModelMesh* src = &model->meshes[i];
        RendererLodMesh* dst = &meshes[i];
        dst->capacity = src->count;
        dst->morph_targets = src->morph_targets;
        dst->handles =
            (u64*)model_instance_tables_alloc(r, src->count ? src->count : 1, sizeof(u64), &dst->handles_alloc);
        for (u32 k = 0; k < src->count; k++) {
            RendererSubmeshInstanceDesc d = {};
            d.submesh = src->submeshes[k];
            d.transform = inst->transform;
            d.cast_shadows = inst->cast_shadows;
            d.static_shadow = inst->static_shadow;
            d.sort_order = inst->sort_order;
            d.view_mask = inst->view_mask;
            d.palette_offset = src->skinned ? inst->palette_offset : RENDERER_NO_PALETTE;
            // Ordinary meshes share the instance's transform slot, so one write moves them
            // together. A mesh hung on a joint gets none, because
            // renderer_model_instance_update_attachments places it on its own.
            d.shared_transform = src->attach_joint < 0 ? &inst->transform_alloc : nullptr;
            u64 h = renderer_instantiate(r, &d);
            dst->handles[dst->count++] = h;
            u32* word = renderer_instance_draw_record(r, handle_slot(h));
            // The LOD index goes into three bits of word 14, starting at bit 8, so it is capped at
            // 7 to keep it out of the bits above: LOD 3 sets 0x300 and LOD 9 sets 0x700. The
            // record already exists at this point, so it has to be marked dirty for the change to
            // be uploaded.
            word[14] |= (lod < 7 ? lod : 7) << 8;
            gpu_staged_buffer_mark_dirty(&r->instances->draw_data, handle_slot(h), 1);
            // A row added later waits for LOD selection to choose it.
            if (!primary) renderer_get_submesh_instance(r, h)->flags &= (u8)~INSTANCE_FLAG_VISIBLE;
        }
        // Runs after the submesh loop because the weights offset has to be written into the draw
        // record of every handle the mesh has. All submeshes of one mesh share a single set of
        // weights.
        if (src->blendshape_mesh && r->blendshapes) {
            // A full GPU pool leaves 0: the mesh's weights stay unset.
            dst->blendshape = blendshapes_instance_create(r->blendshapes, src->blendshape_mesh, inst->gpu_animated);
            dst->weights_offset = blendshape_instance_weights_offset(r->blendshapes, dst->blendshape);
            for (u32 k = 0; k < dst->count; k++) {
                u32 slot = handle_slot(dst->handles[k]);
                renderer_instance_draw_record(r, slot)[13] = dst->weights_offset;
                gpu_staged_buffer_mark_dirty(&r->instances->draw_data, slot, 1);
            }
        }
    }
    *mesh_count = n;
    return meshes;
}

// Works from the inside out: the submesh instances are destroyed while their handles can still be
// read, then each handle array is freed, and last the mesh array that held those allocations.
// Zeroing the row leaves no meshes behind, so releasing it a second time does nothing.
void renderer_model_instance_release_row(RendererState* r, RendererLodRow* row) {
    for (u32 i = 0; i < row->mesh_count; i++) {
        RendererLodMesh* mesh = &row->meshes[i];
        for (u32 k = 0; k < mesh->count; k++) renderer_destroy_submesh_instance(r, mesh->handles[k]);
        if (mesh->blendshape && r->blendshapes) blendshape_instance_release(r->blendshapes, mesh->blendshape);
        model_instance_tables_free(r, mesh->handles_alloc);
    }
    if (row->meshes) model_instance_tables_free(r, row->meshes_alloc);
    memset(row, 0, sizeof *row);
}

// The instance's world bounds for a skinned submesh instance: its own when it shares the
// instance's slot, else the instance's local bounds under the submesh instance's own transform.
static void skinned_bounds(const RendererModelInstance* inst, RendererSubmeshInstance* rec) {
    if (rec->flags & INSTANCE_FLAG_SHARED_TRANSFORM)
        memcpy(rec->world_bounds, inst->bounds, sizeof rec->world_bounds);
    else
        renderer_transform_bounds(&rec->transform, inst->local_bounds, rec->world_bounds);
}

void renderer_lod_row_update_instances(RendererState* r, const RendererModelInstance* inst, RendererLodRow* row) {
    // A bare tally: the atomic add keeps the count exact if rows are updated from several threads,
    // while the relaxed order promises nothing about other data.
    __atomic_fetch_add(&mi_of(r)->row_updates, 1u, __ATOMIC_RELAXED);
    for (u32 i = 0; i < row->mesh_count; i++) {
        for (u32 k = 0; k < row->meshes[i].count; k++) {
            u64 s = row->meshes[i].handles[k];
            // Only submesh instances on the shared slot follow. One given its own transform
            // through set_node_transform, or hung on a joint, stays where it was put.
            const RendererSubmeshInstance* rec = renderer_get_submesh_instance(r, s);
            if (rec && (rec->flags & INSTANCE_FLAG_SHARED_TRANSFORM))
                renderer_submesh_instance_follow(r, s, &inst->transform);
        }
    }
}

void renderer_lod_row_update_bounds(RendererState* r, const RendererModelInstance* inst, RendererLodRow* row) {
    const RendererModel* model = renderer_get_model(r, row->model);
    if (!model) return;
    // The row's mesh count and the model's are separate values, so the smaller one bounds the walk
    // over both arrays. Only skinned meshes take the instance's bounds; the others keep their own.
    u32 meshes = row->mesh_count < model->mesh_count ? row->mesh_count : model->mesh_count;
    for (u32 i = 0; i < meshes; i++) {
        if (!model->meshes[i].skinned) continue;
        for (u32 k = 0; k < row->meshes[i].count; k++) {
            RendererSubmeshInstance* rec = renderer_get_submesh_instance(r, row->meshes[i].handles[k]);
            if (rec) skinned_bounds(inst, rec);
        }
    }
}

void renderer_lod_rows_update_shadow_rows(RendererState* r, RendererModelInstance* inst, bool bounds) {
    // Until shadow masks have been applied no row needs this, so the loop is skipped. After that,
    // the rows handled are those marked shadow-only other than the drawn one, with `bounds`
    // choosing between refreshing boxes and refreshing transforms.
    if (!inst->shadow_masks_applied) return;
    for (u32 l = 0; l < inst->lod_count; l++) {
        if (l == inst->current_lod || !(inst->lods[l].mask & RENDERER_LOD_MASK_SHADOW_ONLY)) continue;
        if (bounds)
            renderer_lod_row_update_bounds(r, inst, &inst->lods[l]);
        else
            renderer_lod_row_update_instances(r, inst, &inst->lods[l]);
    }
}

// Such a mesh is recognised by having morph targets but blendshape 0, which is what
// model_instance_build_lod leaves when the pool is full, the blend-shape system is absent, or the
// mesh has no blend-shape data.
bool renderer_lod_row_lacks_morph_weights(const RendererLodRow* row) {
    for (u32 i = 0; i < row->mesh_count; i++)
        if (row->meshes[i].morph_targets && !row->meshes[i].blendshape) return true;
    return false;
}

void renderer_log_morph_weights_short(RendererState* r, const char* caller, const RendererModel* model) {
    if (!r->desc.max_gpu_morph_weights) {
        QV_LOG_ERROR(TAG, "%: a gpu_animated model with morph targets needs RendererInitDesc.max_gpu_morph_weights",
                     caller);
        return;
    }
    QV_LOG_ERROR(TAG, "%: GPU morph weights full, % needed (raise RendererInitDesc.max_gpu_morph_weights)", caller,
                 model_morph_target_count(model));
}

// ---- Creation ----

static void write_identity_bones(RendererState* r, u32 offset, u32 count) {
    // Both halves are filled, so a new skinned instance reads the identity in either until its
    // bones are written. With offset 5, count 3 and a half of 100, bones 5 to 7 and 105 to 107 are
    // written.
    RendererModelInstances* m = mi_of(r);
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 i = 0; i < count; i++) {
        gpu_stream_buffer_write(&m->bones, offset + i, identity, 1);
        if (r->transform_half) gpu_stream_buffer_write(&m->bones, r->transform_half + offset + i, identity, 1);
    }
}

// The palette of a new instance; false (with one ERROR) when a gpu_animated rule is broken.
static bool take_palette(RendererState* r, const RendererModelInstanceDesc* d, const RendererModel* model,
                         RendererModelInstance* inst) {
    RendererModelInstances* m = mi_of(r);
    if (d->bone_source) {
        RendererModelInstance* src = renderer_model_instance_get(r, d->bone_source);
        QV_ASSERTF(src && src->palette_offset != RENDERER_NO_PALETTE, "instantiate: bone_source owns no palette");
        QV_ASSERTF(!d->extra_bones, "instantiate: a borrowed palette cannot carry extra bones");
        // Borrowing copies the offset and bone count but takes no allocation. palette_borrowed
        // then makes free_palette leave the range to its owner and makes write_bones refuse writes
        // through this instance.
        inst->palette_offset = src->palette_offset;
        inst->palette_bones = src->palette_bones;
        inst->palette_borrowed = 1;
        return true;
    }
    u32 bones = model->palette_size + d->extra_bones;
    if (d->gpu_animated) {
        if (!model->has_skeleton || d->extra_bones) {
            QV_LOG_ERROR(TAG, "renderer: a gpu_animated instance needs a model with a skeleton and no extra bones");
            return false;
        }
        if (!r->desc.max_gpu_bones) {
            QV_LOG_ERROR(TAG, "renderer: a gpu_animated instance needs RendererInitDesc.max_gpu_bones");
            return false;
        }
        // A skeleton with no bones still takes one element, so it has a real allocation to free. A
        // full GPU pool is a refusal the caller can see as handle 0, whereas a full CPU pool
        // asserts.
        u64 a = oa_alloc(&m->gpu_palettes, bones ? bones : 1);
        if (a == QV_OA_INVALID) {
            QV_LOG_ERROR(TAG, "renderer: GPU bone palette full, % more needed (raise RendererInitDesc.max_gpu_bones)",
                         bones);
            return false;
        }
        inst->palette_alloc = a;
        // The pool counts from 0 but its bones lie behind the CPU ones, so the base is added: with
        // gpu_base 128, allocation offset 10 becomes palette offset 138. palette_alloc keeps the
        // raw allocation for freeing.
        inst->palette_offset = m->gpu_base + oa_allocation_offset(a);
        return true;
    }
    // Without a skeleton or extra bones the instance keeps RENDERER_NO_PALETTE, and that is a
    // success, not a refusal.
    if (!model->has_skeleton && !d->extra_bones) return true;
    u64 a = oa_alloc(&m->cpu_palettes, bones ? bones : 1);
    QV_ASSERTF(a != QV_OA_INVALID, "renderer: bone palette overflow (bump max_bones)");
    inst->palette_alloc = a;
    inst->palette_offset = oa_allocation_offset(a);
    write_identity_bones(r, inst->palette_offset, bones);
    return true;
}

static void free_palette(RendererState* r, RendererModelInstance* inst) {
    // The allocation must return to the pool it came from, and gpu_animated is what tells the two
    // apart, so that field must not change during the instance's life.
    if (inst->palette_offset == RENDERER_NO_PALETTE || inst->palette_borrowed) return;
    RendererModelInstances* m = mi_of(r);
    oa_free(inst->gpu_animated ? &m->gpu_palettes : &m->cpu_palettes, inst->palette_alloc);
}

static bool zero_scale(const RendererTransform* t) {
    return t->scale[0] == 0.0f && t->scale[1] == 0.0f && t->scale[2] == 0.0f;
}

// The record is built in a local and joins the array only once everything it needs exists, so a
// refused instance is never reachable by handle. An invalid model or a full pool of records,
// transforms, tables or CPU bones asserts; broken gpu_animated rules and missing GPU room return
// 0.
u64 model_instantiate(RendererState* r, const RendererModelInstanceDesc* d) {
    RendererModelInstances* m = mi_of(r);
    RendererModel* model = renderer_get_model(r, d->model);
    QV_ASSERTF(model, "model_instantiate: invalid model handle");
    RendererModelInstance inst = {};
    inst.model = d->model;
    inst.transform = d->transform;
    // An all-zero scale is read as a descriptor whose transform was left unset, and the whole
    // transform becomes the identity. A position of (5, 0, 0) with scale (0, 0, 0) therefore lands
    // at the origin, while scale (0, 1, 1) is kept as given.
    if (zero_scale(&inst.transform)) inst.transform = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_normalise_rotation(inst.transform.rotation);
    inst.view_mask = d->view_mask ? d->view_mask : 1;
    memcpy(inst.local_bounds, model->bounds, sizeof inst.local_bounds);
    renderer_transform_bounds(&inst.transform, inst.local_bounds, inst.bounds);
    memcpy(inst.prepared_bounds, inst.bounds, sizeof inst.bounds);
    // Written as a test for greater than 0, so NaN ends up as 0 along with negative values.
    inst.cull_coverage = d->cull_coverage > 0.0f ? d->cull_coverage : 0.0f;
    inst.ignore_lod_scale = d->ignore_lod_scale != 0;
    inst.visible = 1;
    inst.cast_shadows = r->desc.shadows_enabled && d->cast_shadows;
    inst.static_shadow = r->desc.shadows_enabled && d->static_shadow;
    inst.sort_order = d->sort_order;
    inst.palette_offset = RENDERER_NO_PALETTE;
    inst.palette_bones = model->palette_size;
    inst.extra_bones = d->extra_bones;
    inst.gpu_animated = d->gpu_animated != 0;
    // Must come after palette_bones is set from the model, because borrowing replaces it with the
    // source's count. Nothing else has been taken yet, so a refusal has nothing to give back. The
    // static-shadow flag is settled next, before the rows copy it.
    if (!take_palette(r, d, model, &inst)) return 0;
    // Skinned instances move every frame: they never join the cached static shadows.
    if (inst.palette_bones) inst.static_shadow = 0;

    QV_ASSERTF(handle_array_has_room(&m->records), "renderer: model instance count exceeds max_model_instances (%)",
               m->records.capacity);
    // The slot has to exist before row 0 is built, since its submesh instances are attached to it.
    inst.transform_alloc = oa_alloc(&r->instances->transform_pool, RENDERER_TRANSFORM_SLOT_FLOATS);
    QV_ASSERTF(inst.transform_alloc != QV_OA_INVALID, "renderer: transform pool overflow (bump max_transform_records)");
    inst.transform_offset = oa_allocation_offset(inst.transform_alloc);
    // The row table is allocated at its full size of max_lods at once, so adding rows later needs
    // no new table.
    inst.lod_capacity = r->desc.max_lods;
    inst.lods =
        (RendererLodRow*)model_instance_tables_alloc(r, inst.lod_capacity, sizeof(RendererLodRow), &inst.lods_alloc);
    RendererLodRow* row = &inst.lods[0];
    row->model = d->model;
    row->switch_coverage = FLT_MAX;
    row->mask = 15;
    row->meshes = model_instance_build_lod(r, &inst, d->model, 0, 1, &row->mesh_count, &row->meshes_alloc);
    row->mesh_capacity = row->mesh_count;
    inst.lod_count = 1;
    if (inst.gpu_animated && renderer_lod_row_lacks_morph_weights(row)) {
        // The GPU animation would write weights nowhere: the instance is given up whole.
        renderer_log_morph_weights_short(r, "renderer", model);
        // Gives back everything taken so far. The row goes first because its submesh instances use
        // the transform slot and palette freed after it. The record is not in the array yet, so
        // there is no handle or threshold to undo.
        renderer_model_instance_release_row(r, row);
        model_instance_tables_free(r, inst.lods_alloc);
        oa_free(&r->instances->transform_pool, inst.transform_alloc);
        free_palette(r, &inst);
        return 0;
    }
    u64 h = handle_array_add(m->records.slots, m->records.items, m->records.dense_to_slot, &m->records.count,
                             &m->records.slot_count, &m->records.free_head, m->records.capacity, &inst, sizeof inst);
    // Waits until after the add, because the slot that indexes the thresholds is only known from
    // the new handle.
    force_look(r, h);
    return h;
}

void renderer_model_instance_destroy(RendererState* r, u64 h) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    RendererModelInstances* m = mi_of(r);
    // The record is read through `inst` until the very end, so removing it from the array is the
    // last step. The slot's threshold is set to dead first, leaving no live value behind for an
    // empty slot.
    for (u32 l = 0; l < inst->lod_count; l++) renderer_model_instance_release_row(r, &inst->lods[l]);
    model_instance_tables_free(r, inst->lods_alloc);
    oa_free(&r->instances->transform_pool, inst->transform_alloc);
    free_palette(r, inst);
    m->thresholds[handle_slot(h)] = RENDERER_LOD_THRESHOLD_DEAD;
    handle_array_remove(m->records.slots, m->records.items, m->records.dense_to_slot, &m->records.count,
                        &m->records.free_head, m->records.slot_count, sizeof(RendererModelInstance), h);
}

// ---- Operations ----

static bool static_caster(const RendererModelInstance* inst) {
    return inst->static_shadow && (inst->visible || (inst->shadow_when_hidden && inst->cast_shadows));
}

static void caster_hook(RendererState* r, const f32 box[6]) {
    RendererInstances* t = r->instances;
    if (t->hook) t->hook(t->hook_user, box);
}

void renderer_model_instance_set_transform(RendererState* r, u64 h, const RendererTransform* transform) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || !transform) return;
    // The rotation is normalised before comparing because the stored one is too; otherwise the
    // same rotation at another length would look like a move each time. The comparison is by
    // bytes, so 0.0 against -0.0 counts as a change and costs only an extra update.
    RendererTransform next = *transform;
    renderer_normalise_rotation(next.rotation);
    if (memcmp(&next, &inst->transform, sizeof next) == 0) return;
    bool caster = static_caster(inst);
    // The hook hears of both boxes: the one being left, before `bounds` is overwritten, and the
    // one being entered, after it. With only one call, the listener would not learn about the
    // other area whose static shadows changed.
    if (caster) caster_hook(r, inst->bounds);
    inst->transform = next;
    renderer_transform_bounds(&inst->transform, inst->local_bounds, inst->bounds);
    if (caster) caster_hook(r, inst->bounds);
    // The rows follow at preparation: the drawn one and the shadow-only ones then, any other when
    // it is next picked, so many moves in a frame cost one update of each row that shows.
    inst->transform_changed = 1;
    force_look(r, h);
}

void renderer_model_instance_set_visible(RendererState* r, u64 h, u32 visible) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // Any non-zero value means visible, so passing 5 to an instance that is already visible
    // changes nothing.
    if (!inst || inst->visible == (visible != 0)) return;
    if (inst->static_shadow && inst->cast_shadows) caster_hook(r, inst->bounds);
    // Read before `visible` changes, because the predicate depends on it. Hiding an instance that
    // has cast_shadows and shadow_when_hidden turns it from false to true, and only such a flip
    // needs the LOD masks applied again.
    const bool was = renderer_model_instance_casts_hidden(inst);
    inst->visible = visible != 0;
    // Only the drawn row is switched. The other rows stay invisible until LOD selection picks one,
    // and an instance hidden by LOD has no drawn row to touch.
    if (inst->current_lod < inst->lod_count) {
        RendererLodRow* row = &inst->lods[inst->current_lod];
        for (u32 i = 0; i < row->mesh_count; i++) {
            for (u32 k = 0; k < row->meshes[i].count; k++) {
                renderer_set_submesh_instance_visible(r, row->meshes[i].handles[k], inst->visible);
            }
        }
    }
    if (renderer_model_instance_casts_hidden(inst) != was) renderer_lod_group_apply_masks(r, h);
    force_look(r, h);
}

void renderer_model_instance_set_cast_shadows(RendererState* r, u64 h, u32 on) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    // Folds the request to 0 or 1, and to 0 when the renderer has shadows turned off, so in that
    // case the call ends at the comparison below.
    u32 next = r->desc.shadows_enabled && on;
    if (next == inst->cast_shadows) return;
    if (inst->static_shadow) caster_hook(r, inst->bounds);
    const bool was = renderer_model_instance_casts_hidden(inst);
    inst->cast_shadows = next;
    // Every row is told, not just the drawn one, because a row that is not drawn can still be used
    // for shadows.
    each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_cast_shadows(r, s, next); });
    if (renderer_model_instance_casts_hidden(inst) != was) renderer_lod_group_apply_masks(r, h);
    force_look(r, h);
}

void renderer_model_instance_set_static_shadow(RendererState* r, u64 h, u32 on) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    // Skinned instances move every frame: they never join the cached static shadows.
    u32 next = r->desc.shadows_enabled && on && inst->palette_bones == 0;
    if (next == inst->static_shadow) return;
    inst->static_shadow = next;
    each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_static_shadow(r, s, next); });
}

void renderer_model_instance_set_shadow_when_hidden(RendererState* r, u64 h, u32 on) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || inst->shadow_when_hidden == (on != 0)) return;
    // The flag matters only while the instance is hidden, so a visible one changes no cached
    // shadow and the hook is not called.
    if (!inst->visible && inst->static_shadow && inst->cast_shadows) caster_hook(r, inst->bounds);
    inst->shadow_when_hidden = on != 0;
    // Only the drawn row is drawn into shadows while hidden: bit 7 on a row that is not drawn
    // would cast it beside the drawn one. Selection then picks the cascades' rows again.
    renderer_lod_group_apply_masks(r, h);
    force_look(r, h);
}

void renderer_model_instance_set_view_mask(RendererState* r, u64 h, u8 mask) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    // Kept on the record as well as pushed down, because model_instance_build_lod copies it into
    // rows added later.
    inst->view_mask = mask;
    force_look(r, h);
    each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_view_mask(r, s, mask); });
}

void renderer_model_instance_set_sort_order(RendererState* r, u64 h, i16 order) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || inst->sort_order == order) return;
    inst->sort_order = order;
    each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_sort_order(r, s, order); });
}

void renderer_model_instance_set_cull_coverage(RendererState* r, u64 h, f32 coverage) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // Clamped before the comparison, so -1 on an instance already at 0 is no change and does not
    // force another look.
    f32 next = coverage > 0.0f ? coverage : 0.0f;
    if (!inst || inst->cull_coverage == next) return;
    inst->cull_coverage = next;
    force_look(r, h);
}

void renderer_model_instance_set_local_bounds(RendererState* r, u64 h, const f32 bounds[6]) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || !bounds) return;
    // Only the local box changes here. The world box in `bounds` keeps its old value until
    // bounds_dirty is acted on, unlike in set_transform, which recomputes it at once.
    memcpy(inst->local_bounds, bounds, sizeof inst->local_bounds);
    inst->bounds_dirty = 1;
    force_look(r, h);
}

void renderer_model_instance_set_material(RendererState* r, u64 h, u64 material) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // The material is not stored on the record, so it reaches only the rows that exist now. A row
    // built afterwards starts without this override.
    if (inst)
        each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_material(r, s, material); });
}

void renderer_model_instance_set_submesh_material(RendererState* r, u64 h, u32 mesh, u32 submesh, u64 material) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    // The same mesh and submesh indices are used in every row, and a row without that pair is
    // passed over: mesh 2 is found in a LOD with 3 meshes but not in one with 2.
    for (u32 l = 0; l < inst->lod_count; l++) {
        RendererLodRow* row = &inst->lods[l];
        if (mesh < row->mesh_count && submesh < row->meshes[mesh].count) {
            renderer_submesh_instance_set_material(r, row->meshes[mesh].handles[submesh], material);
        }
    }
}

void renderer_model_instance_set_pass_mask(RendererState* r, u64 h, u8 mask) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // Like the material, the pass mask, user value and unculled flag live only on the submesh
    // instances, so set them again after adding a row.
    if (inst) each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_pass_mask(r, s, mask); });
}

void renderer_model_instance_set_user_value(RendererState* r, u64 h, u8 value) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (inst) {
        each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_user_value(r, s, value); });
    }
}

void renderer_model_instance_set_unculled(RendererState* r, u64 h, u32 on) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (inst) each_submesh(inst, [&](RendererLodRow*, u64 s) { renderer_submesh_instance_set_unculled(r, s, on); });
}

// The bone writes' one body: `caller` names the operation in its refusals; only set_bones's write
// from bone 0 (`whole`) stamps the bones fresh for this frame, a range leaves the stamp alone.
static void write_bones(RendererState* r, u64 h, u32 first, const f32* matrices, u32 count, const char* caller,
                        bool whole) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    // An instance without a palette ignores bone writes silently, so callers need not ask first. A
    // borrowed palette asserts, because a write through it would also change its owner.
    if (!inst || inst->palette_offset == RENDERER_NO_PALETTE) return;
    QV_ASSERTF(!inst->palette_borrowed, "%: palette is borrowed; write it on its owner", caller);
    if (inst->gpu_animated) {
        QV_LOG_ERROR(TAG, "%: the instance's palette is GPU-written (gpu_animated)", caller);
        return;
    }
    // The writable range covers the model's bones followed by the instance's extra ones.
    RendererPalette palette = {inst->palette_offset, inst->palette_bones + inst->extra_bones};
    // Preparation queues the palette for upload once an instance that can be seen has it.
    renderer_write_transforms(r, palette, first, matrices, count);
    // Stored one higher than the frame counter, so the 0 of a new instance never passes for fresh:
    // in frame 0 a write stores 1, which is what bones_fresh compares with. The stamp does not
    // depend on `count`.
    if (whole) inst->bones_frame = r->frame_counter + 1;
    inst->bounds_dirty = 1;
    force_look(r, h);
}

void renderer_model_instance_set_bones(RendererState* r, u64 h, const f32* matrices, u32 count) {
    write_bones(r, h, 0, matrices, count, "set_bones", true);
}

void renderer_model_instance_set_bones_range(RendererState* r, u64 h, u32 first, const f32* matrices, u32 count) {
    write_bones(r, h, first, matrices, count, "set_bones_range", false);
}

// ---- Node transforms and joint attachments ----

// The mesh of the row's model behind mesh entry `mesh`, null past the model's meshes.
static const RendererModelMesh* row_mesh(RendererState* r, const RendererLodRow* row, u32 mesh) {
    const RendererModel* model = renderer_get_model(r, row->model);
    return model && mesh < model->mesh_count ? &model->meshes[mesh] : nullptr;
}

void renderer_model_instance_set_node_transform(RendererState* r, u64 h, u32 node, const RendererTransform* transform) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst) return;
    // A given transform replaces the instance's instead of being multiplied with it, so it is in
    // world space. Null puts the node back on the instance's transform.
    RendererTransform own = transform ? *transform : inst->transform;
    renderer_normalise_rotation(own.rotation);
    for (u32 l = 0; l < inst->lod_count; l++) {
        RendererLodRow* row = &inst->lods[l];
        // Nodes count the submeshes of the row's mesh entries in order.
        u32 mesh = 0, first = 0;
        while (mesh < row->mesh_count && node >= first + row->meshes[mesh].count) first += row->meshes[mesh++].count;
        // `mesh` is now the entry holding the node and `first` the number of submeshes before it.
        // With counts 2, 3 and 1, node 4 passes the first entry (4 >= 2), stops at the second (4 <
        // 5), and is submesh 4 - 2 = 2 there. A node past the end skips this row only, as other
        // LODs may have more.
        if (mesh == row->mesh_count) continue;
        const RendererModelMesh* src = row_mesh(r, row, mesh);
        if (src && src->attach_joint >= 0) continue;  // its joint places it
        u64 s = row->meshes[mesh].handles[node - first];
        // The slot is chosen before the transform is written. In the other order the write would
        // go to the shared slot and move every submesh on it.
        renderer_submesh_instance_use_slot(r, s, transform ? nullptr : &inst->transform_alloc);
        renderer_update_submesh_instance(r, s, &own);
        RendererSubmeshInstance* rec = renderer_get_submesh_instance(r, s);
        // Skinned vertices can reach anywhere the model's bones do.
        if (rec && src && src->skinned) skinned_bounds(inst, rec);
    }
}

void renderer_model_instance_update_attachments(RendererState* r, u64 h, const f32* joints, u32 count) {
    RendererModelInstance* inst = renderer_model_instance_get(r, h);
    if (!inst || !joints) return;
    const RendererTransform& t = inst->transform;
    // Joint-hung meshes do not follow the shared slot, so this has to be called again after the
    // instance moves, not only when its pose changes.
    const mat4 placed = mat4_from_trs(t.position, t.rotation, t.scale);
    for (u32 l = 0; l < inst->lod_count; l++) {
        RendererLodRow* row = &inst->lods[l];
        const RendererModel* model = renderer_get_model(r, row->model);
        if (!model || !model->joint_attached_meshes) continue;
        u32 meshes = row->mesh_count < model->mesh_count ? row->mesh_count : model->mesh_count;
        for (u32 i = 0; i < meshes; i++) {
            const RendererModelMesh* src = &model->meshes[i];
            // A joint past the matrices supplied leaves its mesh where it was. With 20 joints,
            // joint 19 reads floats 304 to 319 and joint 20 is skipped.
            if (src->attach_joint < 0 || (u32)src->attach_joint >= count) continue;
            mat4 joint, attach;
            memcpy(joint.m, joints + (u64)src->attach_joint * 16, sizeof joint.m);
            memcpy(attach.m, src->attach, sizeof attach.m);
            // Built from the mesh outwards: the attach offset within the joint, then the joint
            // within the model, then the instance in the world.
            const mat4 held = mat4_mul(&joint, &attach);
            const mat4 world = mat4_mul(&placed, &held);
            RendererTransform at;
            // Submesh instances take position, rotation and scale, so the matrix is split back
            // into those; any shear from a rotated joint under uneven scale cannot be carried
            // over.
            mat4_decompose(&world, at.position, at.rotation, at.scale);
            for (u32 k = 0; k < row->meshes[i].count; k++)
                renderer_update_submesh_instance(r, row->meshes[i].handles[k], &at);
        }
    }
}

bool renderer_model_instance_bones_fresh(RendererState* r, u64 h) {
    const RendererModelInstance* inst = renderer_model_instance_get(r, h);
    return inst && inst->bones_frame == r->frame_counter + 1;
}

void renderer_model_instance_update(RendererState* r, u64 h, const RendererModelInstanceUpdate* u) {
    if (!u) return;
    // The transform goes first, so if visibility or casting changes in the same update, their
    // shadow hooks report the box at the new position. Each part runs only when its set flag is
    // on, and each looks the handle up itself, so a stale handle does nothing.
    if (u->set_transform) renderer_model_instance_set_transform(r, h, &u->transform);
    if (u->set_visible) renderer_model_instance_set_visible(r, h, u->visible);
    if (u->set_cast_shadows) renderer_model_instance_set_cast_shadows(r, h, u->cast_shadows);
}
