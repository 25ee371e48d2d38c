// renderer_models.cpp: the model table and model creation from submesh lists.
#include "engine/rendering/renderer_models.h"

#include <float.h>
#include <string.h>

#include "engine/rendering/blendshapes.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_blendshapes.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_lod_groups.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Keeps the renderer's models in a handle table and builds them from uploaded submeshes.
// renderer_model_begin adds an empty model, renderer_model_add_mesh gives it meshes of fixed room,
// and renderer_model_mesh_append fills them while widening the model's bounds; create_model and
// renderer_upload_mesh run that sequence for a single mesh. The table and the mesh arrays can move
// when they grow, so callers hold handles rather than pointers across additions. Destruction walks
// the same structure back, sparing submeshes marked as shared.
static RendererModels* models_of(const RendererState* r) {
    return r->models;
}

// A zero-byte request is raised to 8, so a mesh of capacity 0 still asks for a real block.
static void* persistent_alloc(RendererState* r, u64 bytes) {
    return r->allocator.alloc(r->allocator.user, bytes ? bytes : 8, 16, 1);
}

// An allocator without a free function is allowed: the block then simply stays with it, as do the
// old arrays that growth leaves behind.
static void persistent_free(RendererState* r, void* p) {
    if (p && r->allocator.free) r->allocator.free(r->allocator.user, p);
}

void renderer_models_init(RendererState* r) {
    auto* m = (RendererModels*)persistent_alloc(r, sizeof(RendererModels));
    // Only these two table fields get a value here; count, items and the rest are read before
    // anything else writes them, so they rely on the block starting out zeroed.
    m->table.free_head = QV_HANDLE_NONE;
    m->table.max_capacity = r->desc.max_models;
    r->models = m;
}

void renderer_models_release(RendererState* r) {
    RendererModels* m = models_of(r);
    if (!m) return;
    renderer_lod_groups_release(r);
    while (m->table.count) renderer_destroy_model(r, handle_array_handle_at(&m->table, m->table.count - 1));
    // Must follow the model loop: renderer_destroy_model still removes each mesh's blend shapes
    // through r->blendshapes.
    renderer_blendshapes_release(r);
    r->models = nullptr;  // the table lives in the shared arena
}

// The returned array replaces the caller's, whose old block may be freed. With `first` 1 the
// capacity runs 0, 1, 2, 4: at count 4 of 4 it becomes 8 and the 4 items are copied.
void* renderer_persistent_grow(RendererState* r, void* items, u32 count, u32* capacity, u32 first, u64 item_size) {
    if (count < *capacity) return items;
    u32 next = *capacity ? *capacity * 2 : first;
    void* grown = persistent_alloc(r, (u64)next * item_size);
    if (count) memcpy(grown, items, (u64)count * item_size);
    persistent_free(r, items);
    *capacity = next;
    return grown;
}

static void model_identity(f32 out[16]) {
    memset(out, 0, 64);
    out[0] = out[5] = out[10] = out[15] = 1.0f;
}

// Growing the mesh array can move it, so a mesh pointer returned earlier is good only until the
// model's next mesh. The submesh array, by contrast, has its final size from the start.
static RendererModelMesh* push_mesh(RendererState* r, RendererModel* model, u32 capacity) {
    model->meshes = (RendererModelMesh*)renderer_persistent_grow(r, model->meshes, model->mesh_count,
                                                                 &model->mesh_capacity, 1, sizeof(RendererModelMesh));
    RendererModelMesh* mesh = &model->meshes[model->mesh_count++];
    memset(mesh, 0, sizeof *mesh);
    mesh->capacity = capacity;
    mesh->submeshes = (u64*)persistent_alloc(r, (u64)capacity * 8);
    // Zero would name joint 0, so "not attached" has to be written after the memset.
    mesh->attach_joint = -1;
    model_identity(mesh->attach);
    return mesh;
}

static u64 table_add(RendererState* r, const RendererModel* model) {
    HandleArray* a = &models_of(r)->table;
    QV_ASSERTF(a->count < r->desc.max_models, "renderer: model count exceeds max_models (%)", r->desc.max_models);
    if (!handle_array_has_room(a)) {
        // Grows by doubling from 16 slots, never past max_models.
        u32 first = a->capacity == 0;
        handle_array_grow(&r->allocator, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                          a->max_capacity, sizeof(RendererModel));
        // The first add to an empty table grows it twice, unless the first growth already reached
        // max_capacity; later adds grow it once.
        if (first && a->capacity < a->max_capacity) {
            handle_array_grow(&r->allocator, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                              a->max_capacity, sizeof(RendererModel));
        }
    }
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            model, sizeof *model);
}

u64 renderer_model_begin(RendererState* r, u32 shared_submeshes) {
    RendererModel model = {};
    for (u32 i = 0; i < 3; i++) {
        // The box starts inside out, so the first appended submesh replaces both corners: any
        // ordinary minimum is below FLT_MAX and any maximum above -FLT_MAX. A model without
        // submeshes keeps this inverted box.
        model.bounds[i] = FLT_MAX;
        model.bounds[3 + i] = -FLT_MAX;
    }
    model.shared_submeshes = shared_submeshes != 0;
    return table_add(r, &model);
}

void renderer_model_mesh_append(RendererState* r, u64 h, u32 mesh_index, u64 submesh) {
    RendererModel* model = renderer_get_model(r, h);
    const RendererSubmesh* s = renderer_get_submesh(r, submesh);
    QV_ASSERTF(model && s && mesh_index < model->mesh_count,
               "renderer_model_mesh_append: no such model, mesh or submesh");
    RendererModelMesh* mesh = &model->meshes[mesh_index];
    QV_ASSERTF(mesh->count < mesh->capacity, "renderer_model_mesh_append: mesh % is full (%)", mesh_index,
               mesh->capacity);
    mesh->submeshes[mesh->count++] = submesh;
    // Each axis keeps the outer limits: a model spanning -1 to 1 that gains a box from 0 to 3 ends
    // at -1 to 3. The box is copied, so later changes to the submesh's range do not reach the
    // model.
    for (u32 k = 0; k < 3; k++) {
        model->bounds[k] = s->range.bounds_min[k] < model->bounds[k] ? s->range.bounds_min[k] : model->bounds[k];
        model->bounds[3 + k] =
            s->range.bounds_max[k] > model->bounds[3 + k] ? s->range.bounds_max[k] : model->bounds[3 + k];
    }
}

u64 create_model(RendererState* r, const RendererModelEntry* entries, u32 count, u32 shared_submeshes) {
    QV_ASSERTF(count && entries, "create_model: empty submesh list");
    // Entries are checked before anything is built, so a refused list leaves no half model behind.
    for (u32 i = 0; i < count; i++) {
        QV_ASSERTF(renderer_get_submesh(r, entries[i].submesh), "create_model: invalid submesh handle (%)", i);
    }
    u64 h = renderer_model_begin(r, shared_submeshes);
    // Room for exactly `count` submeshes, so the appends below cannot hit the full-mesh assertion.
    renderer_model_add_mesh(r, h, count);
    for (u32 i = 0; i < count; i++) {
        RendererSubmesh* s = renderer_get_submesh(r, entries[i].submesh);
        // Written into the submesh itself, not the model; when a list names one submesh twice, the
        // last valid material stays.
        if (handle_generation(entries[i].material)) s->material = entries[i].material;
        renderer_model_mesh_append(r, h, 0, entries[i].submesh);
    }
    return h;
}

RendererModel* renderer_get_model(RendererState* r, u64 h) {
    RendererModels* m = models_of(r);
    // Covers the time before renderer_models_init, after release, and before the first model gives
    // the table its storage.
    if (!m || !m->table.items) return nullptr;
    return (RendererModel*)handle_array_get(m->table.slots, m->table.items, h, m->table.slot_count,
                                            sizeof(RendererModel));
}

RendererModelMesh* renderer_model_add_mesh(RendererState* r, u64 h, u32 capacity) {
    RendererModel* model = renderer_get_model(r, h);
    return model ? push_mesh(r, model, capacity) : nullptr;
}

u32 renderer_model_count(const RendererState* r) {
    return r->models ? r->models->table.count : 0;
}

void renderer_destroy_model(RendererState* r, u64 h) {
    RendererModel* model = renderer_get_model(r, h);
    if (!model) return;
    for (u32 i = 0; i < model->mesh_count; i++) {
        RendererModelMesh* mesh = &model->meshes[i];
        if (!model->shared_submeshes) {
            for (u32 k = 0; k < mesh->count; k++) renderer_destroy_submesh(r, mesh->submeshes[k]);
        }
        // Done for shared submeshes too: the flag spares only the submeshes.
        if (mesh->blendshape_mesh && r->blendshapes) blendshapes_remove_mesh(r->blendshapes, mesh->blendshape_mesh);
        persistent_free(r, mesh->submeshes);
    }
    persistent_free(r, model->meshes);
    HandleArray* a = &models_of(r)->table;
    // Last, because `model` points into the table and its arrays are read up to here.
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(RendererModel), h);
}

u32 model_morph_target_count(const RendererModel* model) {
    u32 sum = 0;
    for (u32 i = 0; i < model->mesh_count; ++i) sum += model->meshes[i].morph_targets;
    return sum;
}

u64 renderer_upload_mesh(RendererState* r, const SubMeshDesc* desc) {
    TempAllocScope scope;
    // The split's parts and the entry list live in this scope, which may close only after
    // create_model has copied the handles.
    temp_alloc_scope_begin(&scope, nullptr);
    MeshDesc mesh = mesh_desc_split(desc, &scope.allocator);
    // One material for every part: each part carries the description's material, and uploading
    // it as it stands would make one copy per part.
    u64 material = desc->material ? renderer_create_material(r, (MaterialDesc*)desc->material)
                                  : renderer_default_material(r, 0);
    auto* entries =
        (RendererModelEntry*)scope.allocator.alloc(scope.allocator.user, sizeof(RendererModelEntry) * mesh.submesh_count,
                                                   alignof(RendererModelEntry), 1);
    for (u32 i = 0; i < mesh.submesh_count; ++i) {
        SubMeshDesc part = mesh.submeshes[i];
        // `part` is a copy, so clearing its material leaves the split's description alone; the
        // shared material arrives through the entry instead.
        part.material = nullptr;
        entries[i] = {renderer_upload_submesh(r, &part), material};
    }
    // Not shared: the model owns these submeshes and destroys them with itself.
    u64 model = create_model(r, entries, mesh.submesh_count, 0);
    temp_alloc_scope_end(&scope);
    return model;
}
