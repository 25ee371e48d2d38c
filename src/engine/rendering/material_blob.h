// material_blob.h: cooked materials and their shader variants. Checks a MaterialBlobAsset or a
// MaterialShaderBlobAsset read from disk (every array and text inside the bytes, counts within
// what a material holds), reads its passes, keywords, quality drops and shader properties, builds
// the sorted define lists whose hash names a cooked variant file, compares the data-slice layouts
// of two material shaders and picks a material's variant for the renderer's mode and view count.
// Callers: the asset runtime (variant files a material depends on) on its loading lanes, the
// renderer's material creation on the main thread; both derive define lists through these
// helpers in the same order so that both name the same variant files.
// Threads: any; the readers write only their outputs and allocate only from the given allocator.
// Never: reads a blob that has not passed its check (the readers trust it), keeps a define list,
// or reads a pass's 64-bit handles through an aligned pointer.
#pragma once

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/base.h"
#include "lib/memory.h"

// Keywords one list of a material may hold (its own, or one pass's).
#define MATERIAL_MAX_KEYWORDS 64u
// A define list holds a keyword list plus the renderer's own defines.
#define MATERIAL_MAX_DEFINES (MATERIAL_MAX_KEYWORDS + 8u)

// One pass of a material as the pass reader gives it; the pointers point into the blob.
struct MaterialPassRef {
    const StringBlob* source;
    const BlobPtr* keywords;  // MaterialKeywordBlob
    u32 phase;                // RendererPhase
    i32 pass_index;           // -1 for the main pass
    const void* material_shader_handle;  // 8 bytes, possibly unaligned: read with memcpy
    const void* variant_handle;
};

// The variants a caller offers for one material (any may be null).
struct MaterialVariantSet {
    const ShaderVariantBlobAsset* forward;
    const ShaderVariantBlobAsset* forward_multiview;
    const ShaderVariantBlobAsset* gbuffer_multiview;
    const ShaderVariantBlobAsset* taau_multiview;
    const ShaderVariantBlobAsset* gbuffer;
    const ShaderVariantBlobAsset* taau;
    const ShaderVariantBlobAsset* forward_view_modes;
    const ShaderVariantBlobAsset* gbuffer_view_modes;
    const ShaderVariantBlobAsset* taau_view_modes;
    const ShaderVariantBlobAsset* motion;
    const ShaderVariantBlobAsset* motion_multiview;
};

// Where a pass shader's property does not sit as the base shader has it.
struct MaterialLayoutMismatch {
    const char* name;
    u32 base_offset, pass_offset;
    u32 base_words, pass_words;
    u32 missing;  // the base shader has no property of that name
};

enum MaterialCoverageMode {
    MATERIAL_COVERAGE_NONE = 0,
    MATERIAL_COVERAGE_HW = 1,
    MATERIAL_COVERAGE_MASK = 2,
};

// ---- Checks of bytes from outside ----

// `size` bytes as a material: the blob header, then every array and text inside the bytes with
// its element type, at most MATERIAL_MAX_PROPERTIES properties, MATERIAL_MAX_PASSES passes and
// MATERIAL_MAX_KEYWORDS keywords per list, property types known. The material or null after one
// ERROR naming `path` and the field.
const MaterialBlobAsset* material_blob_check(const void* bytes, u64 size, const char* path);
// The same for a material shader: its property array and names, at most MATERIAL_MAX_PROPERTIES.
const MaterialShaderBlobAsset* material_shader_blob_check(const void* bytes, u64 size, const char* path);

// ---- Readers (of checked blobs) ----

u32 material_blob_read_passes(const MaterialBlobAsset* blob, MaterialPassRef* out, u32 capacity);
u32 material_keywords_to_defines(const MaterialKeywordBlob* keywords, u32 count, const char** list,
                                 Allocator* allocator);
u32 material_blob_read_keywords(const MaterialBlobAsset* blob, u32 drop_mask, const char** list, Allocator* allocator);
// Bit j: quality drop j applies at `level` (the first 32 drops only).
u32 material_blob_read_quality_drops(const MaterialBlobAsset* blob, u32 level);
// Bit level (0..2): that level drops something and drops other keywords than the level below.
u32 material_blob_quality_drop_mask(const MaterialBlobAsset* blob);
// Names point into the shader blob, which must outlive the description (creation copies them).
void material_desc_read_properties(MaterialDesc* desc, const MaterialShaderBlobAsset* shader);
bool material_shader_layout_compare(const MaterialShaderBlobAsset* base, const MaterialShaderBlobAsset* pass,
                                    MaterialLayoutMismatch* mismatch);
// The same compare for a material's extra or shadow pass: a pass whose shader places a property
// elsewhere than the base shader (or declares one it lacks) would write over other values of the
// shared slice, so it is refused with one ERROR naming the material (`path`) and the pass.
bool material_pass_layout_ok(const char* path, const char* pass_source, const MaterialShaderBlobAsset* base,
                             const MaterialShaderBlobAsset* pass);
bool material_blob_wants_alpha_coverage(const MaterialBlobAsset* blob);
bool material_blob_wants_lod_fade(const MaterialBlobAsset* blob);
bool material_blob_texture_ready(AssetSystem* assets, const BlobAssetRef* ref);

// ---- Define lists: sorted, free of duplicates, at most MATERIAL_MAX_DEFINES; each returns the count ----

u32 material_defines_add_mode(const char** list, u32 count, bool gbuffer, bool taau, bool view_modes,
                              Allocator* allocator);
u32 material_defines_add_alpha_coverage(const char** list, u32 count, bool gbuffer, u32 coverage_mode,
                                        Allocator* allocator);
u32 material_defines_add_lod_fade(const char** list, u32 count, bool flag, Allocator* allocator);
u32 material_defines_add_multiview(const char** list, u32 count, bool flag, Allocator* allocator);
u32 material_defines_add_motion(const char** list, u32 count, bool multiview, Allocator* allocator);
bool material_defines_contain(const char* const* list, u32 count, const char* define);
void keywords_sort(const char** list, u32 count);
// 0 for an empty list, else FNV-1a 64 over the defines joined by '|'.
u64 renderer_hash_keywords(const char* const* list, u32 count);

// ---- Variant choice ----

const ShaderVariantBlobAsset* material_variant_for_mode(const RendererState* renderer, const MaterialVariantSet* set);
void material_desc_set_shader(const RendererState* renderer, MaterialDesc* desc, const MaterialVariantSet* set,
                              const char* name);
void material_desc_set_shader_variants(const RendererState* renderer, MaterialDesc* desc,
                                       const ShaderVariantBlobAsset* gbuffer, const ShaderVariantBlobAsset* taau,
                                       const ShaderVariantBlobAsset* gbuffer_multiview,
                                       const ShaderVariantBlobAsset* taau_multiview, const char* name);
