// asset_importer_settings: the two typed-text files that steer the cook-time import of a model:
// its import settings ("<model path without extension>.import.qvt", ModelImportSettings) and the
// asset pack of its folder ("<folder>.qvt" beside the folder, AssetPackBlobAsset); where they are,
// how they are read, the default settings text and the pack's shader rule.
// Callers: the cook-time glTF import and tools that write default settings, on their own thread.
// Threads: any; each call uses its own allocator.
// Never: trusts a settings or pack text: both are outside data, cooked through the typed-text
// reader with its bounds; a settings file that does not read is refused with a message, a pack
// that does not read is ignored; an infinite or NaN scale or bias is refused with a message.
#pragma once

#include <stddef.h>

#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

struct Allocator;

// 120 bytes.
struct ModelImportSettings {
    BlobAssetHeader header;
    StringBlob rig_mode;  // "none": no rig for this model; empty: the pack decides
    f32 import_scale;     // 0 or less means 1
    BlobPtr shader_override;    // MaterialShaderOverride
    BlobPtr material_override;  // MaterialOverride
    BlobPtr pass_override;      // MaterialPassOverride
};
static_assert(sizeof(ModelImportSettings) == 120 && alignof(ModelImportSettings) == 8 &&
                  offsetof(ModelImportSettings, rig_mode) == 56 && offsetof(ModelImportSettings, import_scale) == 64 &&
                  offsetof(ModelImportSettings, shader_override) == 68 &&
                  offsetof(ModelImportSettings, material_override) == 84 &&
                  offsetof(ModelImportSettings, pass_override) == 100,
              "ModelImportSettings layout");

enum PackSourceKind {
    PACK_SOURCE_ARCHIVE = 0,
    PACK_SOURCE_HTTP_FILES = 1,
};

// 32 bytes.
struct PackSource {
    u32 kind;  // PackSourceKind
    StringBlob locator;
    u64 hash;
    StringBlob sha512;
};
static_assert(sizeof(PackSource) == 32 && offsetof(PackSource, locator) == 4 && offsetof(PackSource, hash) == 16 &&
                  offsetof(PackSource, sha512) == 24,
              "PackSource layout");

// 24 bytes.
struct PackSourceFile {
    StringBlob url;
    StringBlob name;
    u64 hash;
};
static_assert(sizeof(PackSourceFile) == 24 && offsetof(PackSourceFile, hash) == 16, "PackSourceFile layout");

struct PackExtract {
    StringBlob subdir;
};
static_assert(sizeof(PackExtract) == 8, "PackExtract layout");

// 16 bytes: match is a material name, or a prefix followed by "*".
struct PackMaterialShader {
    StringBlob match;
    StringBlob shader;
};
static_assert(sizeof(PackMaterialShader) == 16 && offsetof(PackMaterialShader, shader) == 8,
              "PackMaterialShader layout");

// 192 bytes. The import reads import_scale, rig_mode, material_shaders and cutout_shadow_bias; the
// rest travels with the pack.
struct AssetPackBlobAsset {
    BlobAssetHeader header;
    StringBlob id;
    StringBlob display_name;
    BlobPtr sources;  // PackSource
    BlobPtr files;    // PackSourceFile
    BlobPtr extract;  // PackExtract
    StringBlob dest_dir;
    StringBlob license;
    StringBlob attribution;
    u32 redistributable;
    StringBlob style_family;
    f32 import_scale;  // used when greater than 0
    StringBlob rig_mode;
    BlobPtr material_shaders;  // PackMaterialShader, first match wins
    f32 cutout_shadow_bias;
};
static_assert(sizeof(AssetPackBlobAsset) == 192 && alignof(AssetPackBlobAsset) == 8 &&
                  offsetof(AssetPackBlobAsset, id) == 56 && offsetof(AssetPackBlobAsset, sources) == 72 &&
                  offsetof(AssetPackBlobAsset, files) == 88 && offsetof(AssetPackBlobAsset, extract) == 104 &&
                  offsetof(AssetPackBlobAsset, dest_dir) == 120 && offsetof(AssetPackBlobAsset, license) == 128 &&
                  offsetof(AssetPackBlobAsset, attribution) == 136 &&
                  offsetof(AssetPackBlobAsset, redistributable) == 144 &&
                  offsetof(AssetPackBlobAsset, style_family) == 148 &&
                  offsetof(AssetPackBlobAsset, import_scale) == 156 && offsetof(AssetPackBlobAsset, rig_mode) == 160 &&
                  offsetof(AssetPackBlobAsset, material_shaders) == 168 &&
                  offsetof(AssetPackBlobAsset, cutout_shadow_bias) == 184,
              "AssetPackBlobAsset layout");

extern const TypeDesc model_import_settings_type;
extern const TypeDesc asset_pack_blob_asset_type;

// "%.import.qvt" with the model path cut before its extension.
char* import_settings_path(const char* model_path, Allocator* allocator);
// The settings blob, or null: with *failed 0 when there is no file, with *failed 1 (and one ERROR
// line, tag "assets") when the file is of another type, does not read or gives an import_scale that
// is not a finite number.
ModelImportSettings* import_settings_read(const char* model_path, Allocator* allocator, u32* failed);
// The typed text of default settings (scale 1, no overrides), NUL-terminated.
char* import_settings_default_text(Allocator* allocator, u32* out_length);
// "<folder>.qvt" when the model path has a folder and that file exists, else null.
char* import_pack_path(const char* model_path, Allocator* allocator);
// The pack blob, or null when there is none or it does not read (silently), or when its import_scale
// or cutout_shadow_bias is not a finite number (one ERROR line: the pack is ignored).
AssetPackBlobAsset* import_pack_read(const char* model_path, Allocator* allocator);
// The shader of the first rule matching the name; null without pack or name, when nothing matches
// or when the first match names no shader.
const char* import_pack_material_shader(const AssetPackBlobAsset* pack, const char* material_name);
// The request's scale and rig from the two files: scale = settings' (when > 0, else 1) x pack's
// (when > 0); the rig is off when the deciding rig_mode (settings' when not empty, else pack's)
// is "none".
f32 import_settings_scale(const ModelImportSettings* settings, const AssetPackBlobAsset* pack);
u32 import_settings_no_rig(const ModelImportSettings* settings, const AssetPackBlobAsset* pack);
