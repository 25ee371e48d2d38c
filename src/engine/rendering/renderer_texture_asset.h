// renderer_texture_asset.h: GPU textures made from cooked texture assets, one per asset, kept in a
// cache keyed by the asset handle. A texture is made at once (materials, the model import's
// readiness hook) or queued; queued KTX containers upload in the frame in three steps: begin
// within a per-frame byte budget, copy rows into staging on every lane, finish into the cache.
// Callers: renderer_init (create/release and the model import hook), materials, the model asset
// walk, renderer_update (the three steps).
// Threads: main thread, except renderer_texture_uploads_copy, which every lane runs between the
// frame's barriers (the lanes share only an atomic cursor and write disjoint staging).
// Errors: an R16 image of the wrong size logs at ERROR and gives no texture; a failed creation
// gives 0 and nothing is cached (a later call tries again); an upload that could not begin logs at
// ERROR at finish and leaves the queue; a queued asset that is no longer ready (or no longer KTX)
// when its upload would begin leaves the queue without a texture, and one made at once since it
// was queued leaves it with the texture it has.
// Never: removes a cache entry while the renderer lives; keeps an asset's bytes past its upload.
#pragma once

#include <atomic>

#include "engine/assets/assets.h"
#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"

struct RendererState;

struct RendererTextureEntry {
    AssetHandle asset;
    GpuTexture texture;
};

struct RendererTextureUploadItem {
    AssetSystem* assets;
    AssetHandle asset;
    const u8* bytes;  // read again when the upload begins: the asset may have changed or gone
    u32 size;
    GpuTextureUpload* record;  // null until begun
};

struct RendererTextureCache {
    Arena* arena;         // entries and index: "renderer: texture cache"
    Arena* queue_arena;   // "renderer: texture upload queue"
    Arena* record_arena;  // this frame's upload records, emptied by the finish step
    Allocator record_alloc;
    RendererTextureEntry* entries;
    u32 entry_count, entry_capacity;
    u64* index;  // low 32 bits hash, high 32 bits entry number; entry all ones = empty
    u32 index_mask;
    RendererTextureUploadItem* queue;
    u32 queue_count, queue_capacity;
    u32 begun_count;
    u64 begun_bytes;
    u32 last_count;  // the stats of the last begin step
    u64 last_bytes;
    u64 budget;  // bytes begun per frame; 0 = no budget (the run-time settings set it)
    std::atomic<u32> cursor;
};

void renderer_textures_init(RendererState* renderer);
void renderer_textures_release(RendererState* renderer);  // destroys every cached texture

GpuTexture renderer_texture_from_asset(RendererState* renderer, AssetSystem* assets, AssetHandle asset);
i32 renderer_texture_queue_upload(RendererState* renderer, AssetSystem* assets, AssetHandle asset);
bool renderer_texture_cached(const RendererState* renderer, AssetHandle asset);
// The model import's readiness hook (model_import_set_texture_ready).
bool renderer_texture_asset_ready(RendererState* renderer, AssetSystem* assets, AssetHandle asset);
// At the start of each frame's drain: nothing begun this frame yet.
void renderer_texture_uploads_frame_start(RendererState* renderer);
void renderer_texture_uploads_begin(RendererState* renderer);
void renderer_texture_uploads_copy(RendererState* renderer);  // every lane
void renderer_texture_uploads_finish(RendererState* renderer);
u64 renderer_texture_upload_stats(const RendererState* renderer, u32* count);
u32 renderer_texture_uploads_pending(const RendererState* renderer);
GpuTexture renderer_texture_cache_entry(const RendererState* renderer, u32 i, AssetHandle* out);
// 1 cube, 2 array, 3 3D, anything else 2D.
u32 renderer_texture_srv_index(u32 kind, GpuTexture texture);
