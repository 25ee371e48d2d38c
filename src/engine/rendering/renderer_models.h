// renderer_models.h: models, the sets of uploaded submeshes grouped into meshes that model
// instances place: the model table, creation from a submesh list, lookup and destruction.
// Callers: the application and the model asset upload (create), model instances (read the meshes
// and bounds), the renderer's shutdown (release).
// Threads: main thread only, never while the frame preparation reads the tables.
// Errors: an empty list, a dead submesh handle and a full table are assertions naming the rule;
// a stale model handle reads as null and destroys nothing.
// Never: keeps a pointer into the caller's entry list; frees shared submeshes.
#pragma once

#include "lib/base.h"
#include "lib/handle.h"

struct RendererState;
struct RendererLodGroups;

// One mesh of a model: its submeshes (all skinned or all static) and how it hangs on the skeleton.
struct RendererModelMesh {
    u32 capacity, count;
    u64* submeshes;
    u32 skinned;
    u64 blendshape_mesh;  // 0 = none
    u32 morph_targets;
    i32 attach_joint;  // -1 = not attached
    f32 attach[16];    // by columns (translation in 12-14), identity when not attached
};

struct RendererModel {
    u32 mesh_capacity, mesh_count;
    RendererModelMesh* meshes;
    f32 bounds[6];  // union of the submeshes' local boxes, min then max
    u32 joint_attached_meshes;
    u32 has_skeleton;
    u32 palette_size;      // joints plus skin binds: the bones each instance needs
    u32 shared_submeshes;  // 1: destroying the model leaves its submeshes alone
};

// A submesh and the material that becomes its default (generation word 0: keep the submesh's).
struct RendererModelEntry {
    u64 submesh;
    u64 material;
};

struct RendererModels {
    HandleArray table;  // RendererModel, grows from 16 slots to max_models
    // Models uploaded from assets, by asset slot: {asset slot, asset generation, model handle}.
    struct AssetRow {
        u32 slot, generation;
        u64 model;
    } * asset_rows;
    u32 asset_capacity;
    // The materials of cooked submeshes that name none: static, then skinned; made on first use.
    u64 default_materials[2];
    RendererLodGroups* lod_groups;  // LOD group sets and their chunks; made by the first set
};

void renderer_models_init(RendererState* renderer);
void renderer_models_release(RendererState* renderer);  // destroys every live model

// One mesh of `count` submeshes. A valid material handle in an entry changes that submesh's
// default material for every later user of the submesh.
u64 create_model(RendererState* renderer, const RendererModelEntry* entries, u32 count, u32 shared_submeshes);
// A whole mesh of any size as one model: split into parts under the u16 index limit, every part
// uploaded as a submesh with one material, made from the description's `material` (a
// MaterialDesc) or else the default static material. The split's assertions hold for bad meshes.
u64 renderer_upload_mesh(RendererState* renderer, const struct SubMeshDesc* desc);
// An empty model (no meshes, empty bounds) that the cooked upload fills.
u64 renderer_model_begin(RendererState* renderer, u32 shared_submeshes);
// Appends a live submesh to a mesh with room left and merges its box into the model's bounds.
void renderer_model_mesh_append(RendererState* renderer, u64 model, u32 mesh, u64 submesh);
// Adds an empty mesh with room for `capacity` submeshes (the model asset upload fills it).
RendererModelMesh* renderer_model_add_mesh(RendererState* renderer, u64 model, u32 capacity);
RendererModel* renderer_get_model(RendererState* renderer, u64 model);
// Room for one more item of a growable array on the renderer's persistent allocator: the same
// array while count < capacity, else a copy of twice the capacity (`first` when empty).
void* renderer_persistent_grow(RendererState* renderer, void* items, u32 count, u32* capacity, u32 first,
                               u64 item_size);
u32 renderer_model_count(const RendererState* renderer);
// The sum of the morph-target counts of the model's meshes.
u32 model_morph_target_count(const RendererModel* model);
// Frees the mesh arrays and, unless shared, every submesh with its geometry.
void renderer_destroy_model(RendererState* renderer, u64 model);
