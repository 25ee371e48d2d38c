// renderer_asset_walk.h: the walk over a cooked asset and its dependencies that makes what the
// renderer draws from them: one pass queues the textures, a later pass uploads the models under a
// per-call budget of geometry bytes; and the counts read from cooked and uploaded models.
// Callers: the asset upload driver (one walk state a call, the visited bytes zeroed each pass),
// model instances (bone and morph-target counts).
// Threads: main thread only, outside pass recording (the model pass uploads geometry).
// Errors: a model the upload refuses logs its own ERROR and is not counted; a budget overrun is
// no error: the asset stays pending and the next call retries it.
// Never: decodes geometry to measure it (the cooked counts size it); waits for an asset.
#pragma once

#include "lib/base.h"

struct RendererState;
struct AssetSystem;
struct ModelBlobAsset;

#define RENDERER_ASSET_WALK_TEXTURES 0u
#define RENDERER_ASSET_WALK_MODELS 1u

struct RendererAssetWalk {
    RendererState* renderer;
    AssetSystem* assets;
    u8* visited;          // one byte per asset slot, zeroed before each pass
    u32 visited_count;    // bytes at `visited`: the asset capacity + 1
    u32 pass;             // RENDERER_ASSET_WALK_TEXTURES or _MODELS
    u32 pending;          // out: something is not ready or waits for budget
    u64 budget;           // geometry bytes a call may upload; 0 = no budget
    u64* uploaded_bytes;  // running count of geometry bytes uploaded
    u32* uploaded_models;
};

// One asset and, depth first, its dependencies. A handle naming no entry changes nothing.
void renderer_asset_upload_walk(RendererAssetWalk* walk, u64 asset);
// The upload driver: the texture pass over `root`, then, only when no texture is pending, the
// model pass under `budget` geometry bytes (0 = none), counting into the two totals. 1 when
// nothing is left pending; call again (a later frame) until it is.
u32 renderer_upload_asset_tree(RendererState* renderer, AssetSystem* assets, u64 root, u64 budget,
                               u64* uploaded_bytes, u32* uploaded_models);

// Joints plus skin binds: the bones each instance of the model needs.
u32 model_blob_bone_count(const ModelBlobAsset* model);
// Geometry bytes the model's submeshes take in the pool, from the cooked counts; 0 when its mesh
// or submesh arrays do not fit the blob (the upload will refuse it).
u64 model_blob_geometry_bytes(const void* blob, u64 size);
