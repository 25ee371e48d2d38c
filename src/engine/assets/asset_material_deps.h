// asset_material_deps.h: the dependency and finalize steps of cooked materials and particle
// materials. A material is drawn with compiled shader variants, one per combination of a pass's
// keywords and the pipeline modes the running renderer uses (gbuffer, temporal upscaling, view
// modes, multiview, alpha-to-coverage, LOD fade, quality level, motion vectors); the dependency
// step lists, for every variant the material will need, its material shader, the compiled variant
// and the shader source, then the material's textures. The finalize writes the handles the
// renderer reads into the blob (each pass's material shader and variant, the LOD-fade and motion
// variants, every texture) and skips those that only have to be loaded.
// The variant names and the renderer's modes belong to the renderer, which stands above this
// library: it hands them down at start-up through AssetMaterialHooks (asset_material_hooks_set)
// and takes them back at shutdown. Without hooks a material waits for its textures only and
// a particle material likewise.
// Callers: the asset system's type table; the load step (asset_material_hooks_check on every
// typed blob read); the renderer (asset_material_hooks_set).
// Threads: the callbacks run on the asset lanes and in the commit and read the renderer's modes
// without a lock; the hooks are published with release/acquire and set while no load runs
// (start-up, shutdown).
// Never: hands a blob to a hook reader before the hooks' check passed it; writes a handle outside
// the field it came from; lists a variant for a material without a shader source.
#pragma once

#include "engine/assets/assets.h"

// A cooked particle material (file format). The importer that writes it stands above this
// library; the record is defined here with the steps that read it.
struct ParticleMaterialBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef source;  // ShaderVariantBlobAsset source
    u64 material_shader_handle;
    u64 sim_variant_handle;
    u64 render_variant_handle;
    u64 fog_variant_handle;
    u64 fog_clouds_variant_handle;
    u32 depth_test;
    u32 depth_write;
    u32 depth_compare;
    u32 cull_mode;
    u32 is_transparent;
    u32 alpha_cutoff;
    u32 fog;
    u8 blend[28];        // GpuBlendState
    BlobPtr properties;  // MaterialPropertyBlob, 36 bytes
};
static_assert(sizeof(ParticleMaterialBlobAsset) == 192 && alignof(ParticleMaterialBlobAsset) == 8,
              "ParticleMaterialBlobAsset layout");
static_assert(offsetof(ParticleMaterialBlobAsset, source) == 56 &&
                  offsetof(ParticleMaterialBlobAsset, material_shader_handle) == 80 &&
                  offsetof(ParticleMaterialBlobAsset, sim_variant_handle) == 88 &&
                  offsetof(ParticleMaterialBlobAsset, render_variant_handle) == 96 &&
                  offsetof(ParticleMaterialBlobAsset, fog_variant_handle) == 104 &&
                  offsetof(ParticleMaterialBlobAsset, fog_clouds_variant_handle) == 112 &&
                  offsetof(ParticleMaterialBlobAsset, depth_test) == 120 &&
                  offsetof(ParticleMaterialBlobAsset, is_transparent) == 136 &&
                  offsetof(ParticleMaterialBlobAsset, fog) == 144 &&
                  offsetof(ParticleMaterialBlobAsset, blend) == 148 &&
                  offsetof(ParticleMaterialBlobAsset, properties) == 176,
              "ParticleMaterialBlobAsset layout");

// The renderer's modes as the dependency step reads them; all 0 without a renderer.
struct AssetRendererModes {
    u32 gbuffer;         // a gbuffer pipeline mode runs
    u32 taau;            // the gbuffer mode with temporal upscaling
    u32 view_modes;      // view modes were granted
    u32 view_count;      // number of views (multiview above 1)
    u32 alpha_coverage;  // 1 hardware alpha-to-coverage, 2 the shader mask
    u32 motion_vectors;  // the motion-vector pass is set up
    u32 extra_modes;     // bits 0..2: other pipeline modes (forward, gbuffer, taau) whose variants load too
};

// One pass description of a material: its source and keyword list point into the blob, its two
// handle targets are 8 bytes each, possibly unaligned.
struct AssetMaterialPass {
    const StringBlob* source;
    const BlobPtr* keywords;  // MaterialKeywordBlob
    u32 phase;                // RendererPhase; 0 is the shadow phase
    i32 index;                // -1 for the material's base pass
    void* material_shader_handle;
    void* variant_handle;
};

// What the renderer fills in. Every reader takes a blob the check passed; define lists hold room
// for ASSET_MATERIAL_DEFINE_ROOM entries, stay sorted and free of duplicates.
#define ASSET_MATERIAL_DEFINE_ROOM 72u
struct AssetMaterialHooks {
    const void* renderer;  // handed back to `modes`
    void (*modes)(const void* renderer, AssetRendererModes* out);
    // A cooked material, material shader or shader variant checked whole: 1 when it passes (or is
    // of another type), else 0 after one ERROR naming `path`.
    u32 (*check_blob)(const char* path, const void* bytes, u64 size);
    u32 (*read_passes)(const void* material, AssetMaterialPass* out, u32 capacity);
    u32 (*read_keywords)(const void* material, u32 selection, const char** list, Allocator* allocator);
    u32 (*keywords_to_defines)(const BlobPtr* keywords, const char** list, Allocator* allocator);
    u32 (*quality_drop_mask)(const void* material);
    u32 (*read_quality_drops)(const void* material, u32 level);
    u32 (*add_mode)(const char** list, u32 count, bool gbuffer, bool taau, bool view_modes, Allocator* allocator);
    u32 (*add_alpha_coverage)(const char** list, u32 count, bool gbuffer, u32 mode, Allocator* allocator);
    u32 (*add_lod_fade)(const char** list, u32 count, bool flag, Allocator* allocator);
    u32 (*add_multiview)(const char** list, u32 count, bool flag, Allocator* allocator);
    u32 (*add_motion)(const char** list, u32 count, bool multiview, Allocator* allocator);
    u64 (*hash_keywords)(const char* const* list, u32 count);
    // The cooked variant's path ("cooked/shaders/<name>[_<key>]_<backend>.qva").
    const char* (*shader_asset_path)(const char* name, u64 key, Allocator* allocator);
};

// Null takes the hooks back. The table must outlive its use (the renderer keeps it in its state).
void asset_material_hooks_set(const AssetMaterialHooks* hooks);
const AssetMaterialHooks* asset_material_hooks_get();
// The load step's check of a blob read from disk or handed in: 1 without hooks.
u32 asset_material_hooks_check(const char* path, const void* bytes, u64 size);

// The mode flags of one variant.
struct AssetVariantFlags {
    u32 gbuffer, taau, view_modes, alpha_mode, multiview, motion, lod_fade;
};
// Writes the three items of one variant at items[first] (material shader, compiled variant,
// source) and returns 3. The defines start as `material`'s keywords under `selection` when a
// material is given, else as `keywords`. Needs the hooks (0 without them).
u32 material_variant_deps(AssetDep* items, u32 first, const char* source, const BlobPtr* keywords,
                          const AssetVariantFlags* flags, const void* material, u32 selection, Allocator* scratch);

AssetDepList* material_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch);
void* material_finalize(AssetFinalizeCtx* ctx);
AssetDepList* particle_material_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks,
                                     Allocator* scratch);
void* particle_material_finalize(AssetFinalizeCtx* ctx);
