// The renderer's asset unloaders: what the renderer built from an asset goes when the asset
// system unloads that asset, so that no handle outlives its source (see renderer.h).
#include "engine/assets/assets.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_geometry.h"
#include "lib/blob_asset.h"
#include "os/os_assert.h"

namespace {

void on_material_unload(void*, AssetHandle asset, void* user) {
    renderer_unload_material_asset((RendererState*)user, asset);
}

// The sky's environment goes with its asset; the sky then draws no skybox.
void on_environment_unload(void*, AssetHandle asset, void* user) {
    auto* r = (RendererState*)user;
    if (!asset || renderer_environment_asset(r) != asset) return;
    RendererEnvironmentDesc none = {0, 0.0f};
    renderer_set_environment(r, nullptr, &none);
}

// A cooked model's deferred decodes read its blob: they run now, before the blob is freed.
void on_model_unload(void* data, AssetHandle, void* user) {
    auto* r = (RendererState*)user;
    if (data && r->geometry) geometry_pool_decode_blob_now(r->geometry->pool, data);
}

// New bytes for a cooked model free the old ones, and the model stays the one built from those:
// its deferred decodes read them now, before the swap.
void on_model_change(AssetSystem* assets, AssetHandle asset, u32 phase, void* user) {
    if (phase == 0) on_model_unload(asset_get_blob(assets, asset), asset, user);
}

}  // namespace

void renderer_register_asset_unloaders(RendererState* r, AssetSystem* assets) {
    if (r->assets == assets) return;
    QV_ASSERTF(r->assets == nullptr,
               "renderer_register_asset_unloaders: this renderer already follows another asset "
               "system");
    r->assets = assets;
    // Textures stay cached while the renderer lives: they need no unloader.
    asset_system_add_unloader(assets, blob_type_hash("MaterialBlobAsset"), on_material_unload, r);
    asset_system_add_unloader(assets, blob_type_hash("HdrEnvironmentBlobAsset"), on_environment_unload, r);
    asset_system_add_unloader(assets, blob_type_hash("ModelBlobAsset"), on_model_unload, r);
    asset_add_change_listener(assets, blob_type_hash("ModelBlobAsset"), on_model_change, r);
    renderer_install_material_hooks(r);
}

void renderer_unregister_asset_unloaders(RendererState* r) {
    if (!r->assets) return;
    renderer_remove_material_hooks(r);
    asset_system_remove_unloaders(r->assets, r);
    asset_remove_change_listener(r->assets, on_model_change, r);
    r->assets = nullptr;
}

void renderer_unload_material_asset(RendererState* r, u64 asset) {
    if (r->materials) renderer_untrack_asset_material(r, asset);
}
