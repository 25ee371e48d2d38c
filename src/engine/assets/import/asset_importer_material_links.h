// asset_importer_material_links: where imported materials and textures meet: the path of a
// material variant and of a texture, the keyword writer of material blobs, the emission intensity
// of a standard material, and the two alpha steps run once both are built: textures whose alpha
// no material sees are marked so, and (run-time road) materials that sample a texture with alpha
// become transparent or cut-out.
// Callers: the model build (variant paths), the material builds (keywords), the pack import
// (alpha usage) and the run-time model import (alpha usage, then material alpha); importing thread.
// Threads: the importing thread; no state.
// Never: reads a material's property array as anything but 36-byte MaterialPropertyBlob records
// (a mismatch asserts), or changes an alpha-authoritative material.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/import_texture.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

struct Allocator;

// One built material blob of the import.
struct ImportedMaterial {
    const char* stem;  // the variant's name, also its file stem
    MaterialBlobAsset* blob;
    u32 size;
    u32 _pad0;
};

struct ImportedMaterialList {
    ImportedMaterial* items;
    u32 count;
    u32 capacity;
};

// count MaterialKeywordBlob records into field; false with "custom material: %[%] missing name"
// (label, index) for a keyword without a name. A missing value is written empty.
bool import_write_material_keywords(BlobBuilder* builder, BlobPtr* field, const ImportKeyword* keywords, u32 count,
                                    const char* label);
// "/<folder><variant name>_mat.qvt".
char* import_material_path(const char* asset_folder, const char* material_name, u32 material_index, u32 variant_flags,
                           Allocator* allocator);
// The first texture whose "/<folder><name>.qvt" equals path, or count when none does.
u32 import_find_texture_by_path(const char* asset_folder, const ImportedTexture* textures, u32 count, const char* path);
// Sets alpha_unused of every texture blob: 1 unless a material that can see alpha (not
// alpha-authoritative, cut-out or transparent) samples it.
void import_mark_alpha_usage(GltfImport* import, const char* asset_folder, ImportedTexture* textures, u32 count,
                             const ImportedMaterial* materials, u32 material_count, Allocator* allocator);
// Run-time road: a material that samples a texture with alpha (alpha the shader does not declare
// as data) becomes transparent when it writes no depth, cut-out when the texture has a cutoff.
void import_apply_texture_alpha(GltfImport* import, const char* asset_folder, const ImportedTexture* textures,
                                u32 count, ImportedMaterial* materials, u32 material_count, Allocator* allocator);
// max(emissive strength, 0) x 39321.6.
f32 import_emission_intensity(const GltfMaterial* material);
