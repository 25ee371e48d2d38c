// renderer_asset_walk.cpp: textures first, models second, dependencies before their users.
#include "engine/rendering/renderer_asset_walk.h"

#include <string.h>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/geometry_pool.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "lib/blob_asset.h"
#include "lib/handle.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

namespace {

// Element count from a byte size, so 96 bytes of 32-byte elements give 3. A zero type_size yields
// 0 instead of a division by zero.
u32 blob_ptr_count(const BlobPtr& p) {
    return p.type_size ? p.size / p.type_size : 0;
}

void walk_texture(RendererAssetWalk* w, u64 asset) {
    if (renderer_texture_cached(w->renderer, asset)) return;
    renderer_texture_queue_upload(w->renderer, w->assets, asset);
    // Asked again after queueing: a texture still not cached marks the walk pending, which holds
    // back the model pass in renderer_upload_asset_tree.
    if (!renderer_texture_cached(w->renderer, asset)) w->pending = 1;
}

void walk_model(RendererAssetWalk* w, u64 asset) {
    if (renderer_model_asset_model(w->renderer, asset)) return;
    const void* blob = asset_get_blob(w->assets, asset);
    if (!blob) return;
    u64 bytes = model_blob_geometry_bytes(blob, ((const BlobAssetHeader*)blob)->asset_size);
    // The first model of a call always goes, however large: a budget smaller than one model
    // must not stall it for ever.
    if (w->budget && *w->uploaded_bytes && *w->uploaded_bytes + bytes > w->budget) {
        // With a budget of 100 and nothing uploaded, a model of 150 bytes goes through; the next
        // one of 10 then waits, as 160 exceeds 100. The total belongs to the caller and is not
        // reset here, so calls sharing it share the budget.
        w->pending = 1;
        return;
    }
    // A refused upload adds to neither total and does not set pending, so it alone does not keep
    // the driver returning 0.
    if (!renderer_upload_model_asset(w->renderer, w->assets, asset, 1)) return;
    *w->uploaded_bytes += bytes;
    ++*w->uploaded_models;
}

}  // namespace

void renderer_asset_upload_walk(RendererAssetWalk* w, u64 asset) {
    const AssetEntry* e = asset_get_entry(w->assets, asset);
    if (!e) return;
    u32 slot = handle_slot(asset);
    QV_ASSERTF(slot < w->visited_count, "renderer_asset_upload_walk: asset slot % is past the % visited bytes", slot,
               w->visited_count);
    if (w->visited[slot]) return;
    // Marked before the dependencies are walked, so an asset shared by several users is handled
    // once a pass and a dependency cycle ends.
    w->visited[slot] = 1;
    if (e->state != ASSET_STATE_READY) {
        // A failed asset is not pending, otherwise the driver would report unfinished work for as
        // long as it stayed failed. In either case its dependencies are not walked.
        if (e->state != ASSET_STATE_FAILED) w->pending = 1;
        return;
    }
    u64 type = e->type_hash;
    for (u32 i = 0; i < e->dep_count; ++i) renderer_asset_upload_walk(w, e->deps[i]);
    if (w->pass == RENDERER_ASSET_WALK_TEXTURES && type == blob_type_hash("TextureBlobAsset")) walk_texture(w, asset);
    if (w->pass == RENDERER_ASSET_WALK_MODELS && type == blob_type_hash("ModelBlobAsset")) walk_model(w, asset);
}

u32 renderer_upload_asset_tree(RendererState* r, AssetSystem* assets, u64 root, u64 budget, u64* uploaded_bytes,
                               u32* uploaded_models) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 count = asset_capacity(assets) + 1;
    auto* visited = (u8*)scope.allocator.alloc(scope.allocator.user, count, 16, 1);
    RendererAssetWalk w = {r,      assets, visited,        count, RENDERER_ASSET_WALK_TEXTURES,
                           0,      budget, uploaded_bytes, uploaded_models};
    renderer_asset_upload_walk(&w, root);
    // Models go only when no texture is pending, so that their materials find them resident.
    if (!w.pending) {
        // The texture pass has marked the root as visited, so without this clearing the model pass
        // would return at once.
        memset(visited, 0, count);
        w.pass = RENDERER_ASSET_WALK_MODELS;
        renderer_asset_upload_walk(&w, root);
    }
    temp_alloc_scope_end(&scope);
    return w.pending ? 0u : 1u;
}

u32 model_blob_bone_count(const ModelBlobAsset* model) {
    return blob_ptr_count(model->joints) + blob_ptr_count(model->skin_binds);
}

u64 model_blob_geometry_bytes(const void* blob, u64 size) {
    // The meshes field is read through a cast, so the blob must be at least as large as the struct
    // first.
    if (size < sizeof(ModelBlobAsset)) return 0;
    const char* error = nullptr;
    u32 mesh_count = 0;
    const auto* meshes =
        (const MeshBlobAsset*)blob_array_checked(blob, size, &((const ModelBlobAsset*)blob)->meshes,
                                                 sizeof(MeshBlobAsset), "MeshBlobAsset", &mesh_count, &error);
    u64 bytes = 0;
    for (u32 m = 0; m < mesh_count && !error; ++m) {
        u32 count = 0;
        const auto* subs = (const SubMeshBlobAsset*)blob_array_checked(
            blob, size, &meshes[m].submeshes, sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", &count, &error);
        for (u32 s = 0; s < count && !error; ++s) bytes += geometry_blob_gpu_bytes(&subs[s]);
    }
    // An error in a later submesh array discards the bytes summed so far, so a partial size is not
    // returned.
    return error ? 0 : bytes;
}
