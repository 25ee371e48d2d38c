// renderer_model_asset.h: cooked models into renderer models: the bounded reading of a model blob
// (meshes, joints, skin binds, submeshes, morph targets), the submesh uploads into the geometry
// pool, and the cache that gives one model per model asset.
// Callers: the application and the model asset hooks, on the main thread outside pass recording.
// Threads: main thread only.
// Errors: a cooked model that fails any check (an array outside the blob or of the wrong type, a
// material reference whose path lies outside the blob or that names another type, a
// mesh mixing skinned and static submeshes, a skinned mesh without a skeleton, an attach joint out
// of range, a morph target naming a submesh or more vertices than it has, a submesh refused by
// the geometry pool, more meshes with morph targets than the blend-shape table has room for) fails
// its upload: one ERROR line in "rendering", nothing kept, handle 0.
// Never: reads outside the blob it is given; keeps a pointer into it after returning, except
// through deferred geometry decodes (the blob must stay loaded until the next drain).
#pragma once

#include <stddef.h>

#include "lib/base.h"

struct RendererState;
struct AssetSystem;
struct SubMeshBlobSource;

// A cooked model blob of `size` bytes (its header already checked) into a model owning its
// submeshes; `defer` queues the geometry decodes for the next drain. 0 on a refused blob. With no
// asset system at hand every submesh takes the default material of its kind.
u64 renderer_upload_model_blob(RendererState* renderer, const void* blob, u64 size, u32 defer);
// The same for a resident model asset, once per asset: a second upload returns the first model.
u64 renderer_upload_model_asset(RendererState* renderer, AssetSystem* assets, u64 asset, u32 defer);
// The two forms of it: vertices decoded before returning, or by the next frame's decode.
u64 renderer_upload_model_asset_now(RendererState* renderer, AssetSystem* assets, u64 asset);
u64 renderer_upload_model_asset_deferred(RendererState* renderer, AssetSystem* assets, u64 asset);
// One cooked submesh into the geometry pool and the submesh table; 0 when the pool refuses it.
// Its material: the one made for the material asset it names (one per asset, through the
// renderer's asset-material pairs) when `assets` is given and the reference has a path, else the
// default material of its kind. A material asset whose material cannot be made falls back to the
// default (its ERROR names the asset).
u64 renderer_upload_submesh_asset(RendererState* renderer, const SubMeshBlobSource* source, AssetSystem* assets,
                                  u32 defer);
// The default material of cooked submeshes ("standard_static", or "standard_skinned" when
// `skinned`): white in the unlit colour word, culling back faces; the static one has a LOD-fade
// form. Made on first use.
u64 renderer_default_material(RendererState* renderer, u32 skinned);
// The model uploaded for that asset (slot and generation match), else 0.
u64 renderer_model_asset_model(RendererState* renderer, u64 asset);

// A reference to a model as components store it: the model asset, one word of the owner's, and
// the model handle once known, at 4-byte alignment (slot word, then generation word).
#pragma pack(push, 4)
struct RendererModelRef {
    u64 asset;
    u32 value;
    u64 model;
};
#pragma pack(pop)
static_assert(sizeof(RendererModelRef) == 20 && offsetof(RendererModelRef, value) == 8 &&
                  offsetof(RendererModelRef, model) == 12,
              "RendererModelRef layout");
// The reference's model handle when its generation is not 0 (even with a stale asset), else the
// model uploaded for its asset (renderer_model_asset_model), else 0.
u64 renderer_model_ref_resolve(RendererState* renderer, const RendererModelRef* ref);
