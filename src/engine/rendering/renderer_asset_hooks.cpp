// renderer_asset_hooks.cpp: the renderer's side of the asset system's material hooks: its modes,
// the whole checks of cooked materials, material shaders and shader variants, and the readers and
// define lists that name a material's variants, handed down to the asset system, which stands
// below the renderer and cannot call them itself.
#include "engine/assets/asset_material_deps.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer.h"

namespace {

void hook_modes(const void* renderer, AssetRendererModes* out) {
    const RendererState* r = (const RendererState*)renderer;
    out->gbuffer = r->render_mode != QV_RENDERER_MODE_FORWARD;
    out->taau = r->render_mode == QV_RENDERER_MODE_TAAU;
    out->view_modes = r->view_modes;
    out->view_count = r->view_count;
    out->alpha_coverage = r->alpha_coverage;
    out->motion_vectors = r->motion_vectors;
    out->extra_modes = r->render_modes & ~(1u << r->render_mode) & 7u;
}

u32 hook_check(const char* path, const void* bytes, u64 size) {
    if (size < sizeof(BlobAssetHeader)) return 1;  // the header check refuses it
    u64 type = ((const BlobAssetHeader*)bytes)->asset_type_hash;
    if (type == blob_type_hash("MaterialBlobAsset")) return material_blob_check(bytes, size, path) != nullptr;
    if (type == blob_type_hash("MaterialShaderBlobAsset"))
        return material_shader_blob_check(bytes, size, path) != nullptr;
    if (type == blob_type_hash(SHADER_VARIANT_TYPE_NAME)) return shader_variant_check(bytes, size, path) != nullptr;
    return 1;
}

u32 hook_read_passes(const void* material, AssetMaterialPass* out, u32 capacity) {
    MaterialPassRef refs[MATERIAL_MAX_PASSES + 1];
    if (capacity > MATERIAL_MAX_PASSES + 1) capacity = MATERIAL_MAX_PASSES + 1;
    u32 n = material_blob_read_passes((const MaterialBlobAsset*)material, refs, capacity);
    for (u32 i = 0; i < n; i++)
        out[i] = {refs[i].source,
                  refs[i].keywords,
                  refs[i].phase,
                  refs[i].pass_index,
                  (void*)refs[i].material_shader_handle,
                  (void*)refs[i].variant_handle};
    return n;
}

u32 hook_read_keywords(const void* material, u32 selection, const char** list, Allocator* allocator) {
    return material_blob_read_keywords((const MaterialBlobAsset*)material, selection, list, allocator);
}

u32 hook_keywords_to_defines(const BlobPtr* keywords, const char** list, Allocator* allocator) {
    u32 count = 0;
    const MaterialKeywordBlob* items = material_keyword_items(keywords, &count);
    return material_keywords_to_defines(items, count, list, allocator);
}

u32 hook_quality_drop_mask(const void* material) {
    return material_blob_quality_drop_mask((const MaterialBlobAsset*)material);
}

u32 hook_read_quality_drops(const void* material, u32 level) {
    return material_blob_read_quality_drops((const MaterialBlobAsset*)material, level);
}

const char* hook_shader_asset_path(const char* name, u64 key, Allocator* allocator) {
    return renderer_shader_asset_path(name, key, allocator).value;
}

// One table for the process: the asset system's dependency callbacks carry no context, and one
// renderer draws at a time.
AssetMaterialHooks g_renderer_hooks;

}  // namespace

void renderer_install_material_hooks(RendererState* r) {
    g_renderer_hooks = {r,
                        hook_modes,
                        hook_check,
                        hook_read_passes,
                        hook_read_keywords,
                        hook_keywords_to_defines,
                        hook_quality_drop_mask,
                        hook_read_quality_drops,
                        material_defines_add_mode,
                        material_defines_add_alpha_coverage,
                        material_defines_add_lod_fade,
                        material_defines_add_multiview,
                        material_defines_add_motion,
                        renderer_hash_keywords,
                        hook_shader_asset_path};
    asset_material_hooks_set(&g_renderer_hooks);
}

void renderer_remove_material_hooks(RendererState* r) {
    if (asset_material_hooks_get() != &g_renderer_hooks || g_renderer_hooks.renderer != r) return;
    asset_material_hooks_set(nullptr);
    g_renderer_hooks.renderer = nullptr;
}
