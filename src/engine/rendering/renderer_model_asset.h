// renderer_model_asset.h: cooked models into renderer models: the bounded reading of a model blob
// (meshes, joints, skin binds, submeshes, morph targets), the submesh uploads into the geometry
// pool, and the cache that gives one model per model asset.
// Callers: the application and the model asset hooks, on the main thread outside pass recording.
// Threads: main thread only.
// Errors: a cooked model that fails any check (an array outside the blob or of the wrong type, a
// mesh mixing skinned and static submeshes, a skinned mesh without a skeleton, an attach joint out
// of range, a morph target naming a submesh or more vertices than it has, a submesh refused by
// the geometry pool) fails its upload: one ERROR line in "rendering", nothing kept, handle 0.
// Never: reads outside the blob it is given; keeps a pointer into it after returning, except
// through deferred geometry decodes (the blob must stay loaded until the next drain).
#pragma once

#include "lib/base.h"

struct RendererState;
struct AssetSystem;
struct SubMeshBlobSource;

// A cooked model blob of `size` bytes (its header already checked) into a model owning its
// submeshes; `defer` queues the geometry decodes for the next drain. 0 on a refused blob.
u64 renderer_upload_model_blob(RendererState* renderer, const void* blob, u64 size, u32 defer);
// The same for a resident model asset, once per asset: a second upload returns the first model.
u64 renderer_upload_model_asset(RendererState* renderer, AssetSystem* assets, u64 asset, u32 defer);
// One cooked submesh into the geometry pool and the submesh table; 0 when the pool refuses it.
u64 renderer_upload_submesh_asset(RendererState* renderer, const SubMeshBlobSource* source, u32 defer);
// The model uploaded for that asset (slot and generation match), else 0.
u64 renderer_model_asset_model(RendererState* renderer, u64 asset);
