// particle_system_asset.cpp: particle materials from the asset system: a cooked material's shader
// layout and program variants resolved by handle, its render state, and its texture values made
// from cooked textures through the system's texture cache.
#include <string.h>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/particle_system_gpu.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

#define PARTICLE_TAG "rendering"

static GpuTexture cached_texture(const ParticleSystemGpu* g, u64 asset) {
    for (u32 i = 0; i < g->texture_count; i++) {
        if (g->textures[i].asset == asset) return g->textures[i].texture;
    }
    return 0;
}

struct CookedTextureContext {
    AssetSystem* assets;
    const char* path;  // the material's, for messages
};

// A texture property's cooked texture: the cached one, else one made from the texture's encoded
// image once it and its image are loaded (0 until then, and for a reference to another type).
static u64 cooked_texture(ParticleSystem* system, const MaterialTextureRef* ref, void* user) {
    const CookedTextureContext* c = (const CookedTextureContext*)user;
    ParticleSystemGpu* g = system->gpu;
    if (!g) return 0;
    u64 handle;
    memcpy(&handle, ref->handle, sizeof handle);
    const char* ref_path = blob_string_text(&ref->path);
    if (!handle && ref_path && ref_path[0]) handle = asset_find_handle_by_path(c->assets, ref_path);
    if (GpuTexture hit = cached_texture(g, handle)) return hit;
    const u32 expected = fnv1a32_cstr("TextureBlobAsset");
    if (ref->typehash != expected) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material '%': BlobAssetRef type mismatch. Expected %, Got % - value dropped",
                     c->path, expected, ref->typehash);
        return 0;
    }
    if (!handle || !asset_is_ready(c->assets, handle)) return 0;
    const TextureBlobAsset* t = (const TextureBlobAsset*)asset_get_blob(c->assets, handle);
    if (!t || (t->image.handle && !asset_is_ready(c->assets, t->image.handle))) return 0;
    u32 size = 0;
    const void* bytes = asset_ref_bytes(c->assets, &t->image, &size);
    if (!bytes || !size) return 0;
    GpuTextureDesc d = {};
    d.data = bytes;
    d.size = size;
    d.srgb = t->is_srgb;
    GpuTexture texture = gpu_make_texture(&d);
    if (!texture) return 0;
    if (g->texture_count == g->texture_capacity) {
        u32 capacity = g->texture_capacity ? 2 * g->texture_capacity : 16;
        ParticleTextureCacheEntry* grown = arena_push_array(system->arena, ParticleTextureCacheEntry, capacity);
        if (g->texture_count) memcpy(grown, g->textures, (u64)g->texture_count * sizeof *grown);
        g->textures = grown;
        g->texture_capacity = capacity;
    }
    g->textures[g->texture_count++] = {handle, texture};
    return texture;
}

// A variant the material names by handle, or null when it names none or is not loaded.
static const ShaderVariantBlobAsset* variant(AssetSystem* assets, u64 handle) {
    return handle ? (const ShaderVariantBlobAsset*)asset_get_blob(assets, handle) : nullptr;
}

// A render form of the cooked material: the variant translated under `name` with the material's
// render state. False when the variant is missing or refused (the translation logs why).
static bool render_form(const ParticleMaterialBlobAsset* blob, const ShaderVariantBlobAsset* v, const char* name,
                        GpuPipelineDesc* out) {
    if (!v) return false;
    ShaderPipelineStateBlob state = {};
    state.cull_mode = (u8)blob->cull_mode;
    state.depth_test = blob->depth_test;
    state.depth_write = blob->depth_write;
    if (!shader_variant_to_pipeline_desc(v, name, &state, out)) return false;
    out->cull_mode = blob->cull_mode;
    out->depth_test = blob->depth_test;
    out->depth_write = blob->depth_write;
    out->depth_compare = blob->depth_compare;
    memcpy(&out->blend, blob->blend, sizeof out->blend);
    if (blob->is_transparent && !out->blend.enabled) particle_blend_premultiplied(&out->blend);
    return true;
}

u64 particle_material_create_from_asset(ParticleSystem* system, AssetSystem* assets,
                                        const ParticleMaterialBlobAsset* blob) {
    if (!system || !assets || !blob) return 0;
    const u64 size = blob->header.asset_size;
    const char* error = nullptr;
    u32 len = 0;
    const char* path =
        size >= sizeof *blob ? blob_string_checked(blob, size, &blob->source.path, &len, &error) : nullptr;
    if (!path) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material: %", error ? error : "shorter than its record");
        return 0;
    }
    const AssetEntry* shader_entry = blob->material_shader_handle ? asset_get_entry(assets, blob->material_shader_handle)
                                                                  : nullptr;
    const void* shader = blob->material_shader_handle ? asset_get_blob(assets, blob->material_shader_handle) : nullptr;
    if (!shader || !shader_entry) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material '%': its shader layout is not loaded", path);
        return 0;
    }
    // The descriptions live until the material is made; the caches keep copies of what they need.
    static GpuComputePipelineDesc sim;
    static GpuPipelineDesc render, fog, fog_clouds;
    ParticleCookedPrograms programs = {};
    const ShaderVariantBlobAsset* sim_variant = variant(assets, blob->sim_variant_handle);
    if (sim_variant && shader_variant_to_compute_pipeline_desc(sim_variant, path, &sim)) programs.sim = &sim;
    if (render_form(blob, variant(assets, blob->render_variant_handle), path, &render)) programs.render = &render;
    Arena* temp = thread_temp_arena();
    TempScope scope = temp_scope_begin(temp);
    if (blob->fog) {
        const u64 room = (u64)len + 16;
        char* fog_name = (char*)arena_push(temp, room, 1, 0);
        char* clouds_name = (char*)arena_push(temp, room, 1, 0);
        fmt_buf(fog_name, room, "%#fog", FMT_ARGS(path));
        fmt_buf(clouds_name, room, "%#fog_clouds", FMT_ARGS(path));
        if (render_form(blob, variant(assets, blob->fog_variant_handle), fog_name, &fog)) programs.fog = &fog;
        if (render_form(blob, variant(assets, blob->fog_clouds_variant_handle), clouds_name, &fog_clouds))
            programs.fog_clouds = &fog_clouds;
    }
    CookedTextureContext context = {assets, path};
    programs.texture = cooked_texture;
    programs.user = &context;
    u64 material =
        particle_material_create_cooked(system, path, blob, size, shader, shader_entry->size, &programs);
    temp_scope_end(scope);
    return material;
}

void particle_texture_cache_destroy(ParticleSystemGpu* g) {
    for (u32 i = 0; i < g->texture_count; i++) gpu_destroy_texture(g->textures[i].texture);
    g->texture_count = 0;
}
