// asset_importer_material: how imported materials are named (one name per variant, also the stem
// of its file), the renderer keywords a standard material starts with, the glTF texture behind a
// named slot, texture asset paths, the one sanitiser every name that becomes a file name passes,
// and the import settings' material overrides (selection, keyword merge, quality-drop merge) with
// the two lookups on cooked material shaders.
// Callers: the material builds (standard, custom, toon), the model build and the material cook,
// on the importing thread.
// Threads: any; no state.
// Never: writes past a caller's buffer, or lets a name with "..", a leading "/", control bytes or
// nothing in it become a file name.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"

struct Allocator;

#define QV_IMPORT_NAME_CUT 127u
#define QV_IMPORT_MATERIAL_NAME_CAPACITY 160u
#define QV_IMPORT_RENDERER_KEYWORDS_MAX 9u

// The file-name form of a name: its first 127 bytes with each of " * / : < > ? \ | replaced by
// '_', NUL-terminated into out (capacity at least 128). False, with out empty, for a name that is
// empty or holds "..", a leading '/' or '\', or a byte below 0x20 or 0x7F.
bool import_sanitize_name(char* out, u32 capacity, const char* name, u32 length);
// Is name already in the file-name form: a sanitised name, maybe with the import's own suffixes
// ("_skinned_morph" of a material variant), at most QV_IMPORT_MATERIAL_NAME_CAPACITY - 1 bytes? No
// "..", no byte below 0x20 or 0x7F, and none of the bytes the sanitiser replaces.
bool import_is_file_name(const char* name);
// The file stem of the cooked model of a source with this stem: the sanitised stem, or "model"
// when the sanitiser refuses it. Clips take other names, or one would be written over the model.
void import_model_file_stem(char out[QV_IMPORT_NAME_CUT + 1], const char* stem);
// Is a candidate name already in use (by the caller's rule: exact, or ignoring case)?
typedef bool ImportNameTakenFn(void* user, const char* name);
// Makes a sanitised name (at most 127 bytes, in a buffer of at least 128) unlike every name taken
// reports: "_<index>" is appended while it is taken, the name cut to fit 127 bytes. Once a cut
// was needed, each later try appends "_<index>_<n>" (n = 1, 2, ...) instead, so a try never
// repeats an earlier one and the loop ends.
void import_unique_name(char* name, u32 index, ImportNameTakenFn* taken, void* user);
// The variant's name: the sanitised material name, or "material_<index>" when it has none (or one
// the sanitiser refuses), then "_skinned" for flag 1 and "_morph" for flag 2.
void import_material_name(char* out, u32 capacity, const char* material_name, u32 material_index, u32 variant_flags);
// The renderer keywords of a standard material, at most 9; returns the count.
u32 import_renderer_keywords(u32 variant_flags, u32 alpha_mode, bool has_emission_map, const char** out_names);
// "albedo", "normal_map", "orm_map", "emission_map": the material's texture of that slot; else -1.
i32 import_material_texture_slot(const GltfMaterial* material, const char* slot);
bool import_texture_has_source(const GltfDocument* doc, i32 texture, i32 image);
// "/<prefix><sanitised image name, or texture>.qvt" into out; false after one ERROR line when the
// texture or its image is out of range, the name is refused or the path does not fit capacity.
bool import_custom_texture_path(const GltfImport* import, i32 texture, const char* prefix, char* out, u32 capacity);

// ---- Overrides from import settings ----

struct ImportOverrideList {
    const MaterialOverride** items;
    u32 count;
};

// The "*" entries, then those naming the material; empty without settings or material name.
void import_select_material_overrides(ImportOverrideList* out, const ModelImportSettings* settings,
                                      const char* material_name, Allocator* allocator);
// Writes the material's keywords: the base list (values may be null), then every override's, a
// later value replacing an earlier one in place. False, writing nothing, when an override keyword
// has no name (one ERROR each). With nothing to write the keywords are left alone.
bool import_merge_keywords(BlobBuilder* builder, MaterialBlobAsset* material, const char* const* names,
                           const char* const* values, u32 count, const ImportOverrideList* overrides,
                           const char* label);
// Adds the overrides' quality drops (later below wins) and validates the material; false when the
// material already had drops or validation fails.
bool import_merge_quality_drops(BlobBuilder* builder, MaterialBlobAsset* material, const ImportOverrideList* overrides,
                                const char* variant_name);
// A keyword array of a pass from name and value pairs; false with "custom material: %[%] missing
// name" (label, index) for an entry without a name.
struct ImportKeyword {
    const char* name;
    const char* value;
};
bool material_pass_keywords_write(BlobBuilder* builder, BlobPtr* field, const ImportKeyword* keywords, u32 count,
                                  const char* label);

// The alpha_is_data byte (0 or 1) of the shader's first property with that name; 0 when absent.
u32 material_shader_property_alpha_is_data(const MaterialShaderBlobAsset* shader, const char* name);
// The type of the shader's property with that name; 0 when there is no shader or no such property.
u32 material_shader_property_type(const MaterialShaderBlobAsset* shader, const char* name);
// That type when it is MAT_PROP_COLOR3 or MAT_PROP_COLOR4, else 0.
u32 material_shader_color_type(const MaterialShaderBlobAsset* shader, const char* name);
// The file name of a path (after its last '/' or backslash) without its extension, as a new String.
void path_stem_cstr(String* out, const char* path, Allocator* allocator);
// 1 + floor(log2(max(width, height))); 1 when both are at most 1.
u32 texture_mip_count(u32 width, u32 height);
// "cooked/shaders/<file stem>_material.qva".
char* material_shader_cooked_path(const char* source_path, Allocator* allocator);
// The cooked shader in these bytes, or null when they are too short for its record or its property
// array or a property name lies outside them (such a file counts as not cooked yet).
const MaterialShaderBlobAsset* material_shader_cooked_check(const void* data, u64 size);
// The cooked shader file's bytes once material_shader_cooked_check accepts them; null for an empty
// path, a failed read or a damaged file. Its shape is also that of ImportFindShaderFn (user
// ignored).
MaterialShaderBlobAsset* material_shader_load_cooked(void* user, const char* source_path, Allocator* allocator);
