// asset_importer_settings.cpp: the import settings and asset pack files of a model.
#include "engine/assets/import/asset_importer_settings.h"

#include <math.h>
#include <string.h>

#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Finds, reads and checks the two typed-text files that steer a model's import, and answers what
// scale, rig and shader they ask for. The tables below tie each field name in the text to an
// offset in its record, and the same tables serve reading and writing. A read goes from model path
// to file path, then through the type name check, the cook into a blob and the finite-number
// check. The query functions at the end take the resulting blobs and accept null for either.
// Everything returned by the readers lives in the caller's allocator.
#define QV_SETTINGS_TYPE(name, record, fields)                                                         \
    {                                                                                                 \
        name, sizeof(record), 8, QV_ARRAY_COUNT(fields), 1, fields, type_name_hash64(name), nullptr \
    }

// Offsets follow the struct, but the sizes are typed by hand: 8 for a StringBlob, 16 for a
// BlobPtr, 4 for a float. They must agree with the layout asserted in the header, for example
// rig_mode at 56 + 8 = 64 for import_scale, then 64 + 4 = 68 for shader_override. A field added to
// the struct needs a row here before the text can carry it.
static const FieldDesc k_settings_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("rig_mode", FIELD_TYPE_STRING, offsetof(ModelImportSettings, rig_mode), 8),
    field_desc("import_scale", FIELD_TYPE_F32, offsetof(ModelImportSettings, import_scale), 4),
    field_desc("shader_override", FIELD_TYPE_ARRAY, offsetof(ModelImportSettings, shader_override), 16,
               &material_shader_override_type, FIELD_TYPE_STRUCT),
    field_desc("material_override", FIELD_TYPE_ARRAY, offsetof(ModelImportSettings, material_override), 16,
               &material_override_type, FIELD_TYPE_STRUCT),
    field_desc("pass_override", FIELD_TYPE_ARRAY, offsetof(ModelImportSettings, pass_override), 16,
               &material_pass_override_type, FIELD_TYPE_STRUCT),
};
// A const at namespace scope is private to its file in C++; the extern declaration in the header
// is what lets other files link to this one.
const TypeDesc model_import_settings_type =
    QV_SETTINGS_TYPE("ModelImportSettings", ModelImportSettings, k_settings_fields);

// The numbers must stay equal to PackSourceKind, and the count of 2 in the next line is written by
// hand, so a new kind changes the enum and both of these lines.
static const EnumValue k_pack_source_kind_values[] = {{"PACK_SOURCE_ARCHIVE", 0}, {"PACK_SOURCE_HTTP_FILES", 1}};
static const EnumDesc k_pack_source_kind_enum = {"PackSourceKind", 2, k_pack_source_kind_values};
// The locator ends at 4 + 8 = 12, and hash starts at 16 because a u64 is aligned to 8, so four
// bytes between them are padding that no row describes.
static const FieldDesc k_source_fields[] = {
    field_desc_enum("kind", offsetof(PackSource, kind), &k_pack_source_kind_enum),
    field_desc("locator", FIELD_TYPE_STRING, offsetof(PackSource, locator), 8),
    field_desc("hash", FIELD_TYPE_U64, offsetof(PackSource, hash), 8),
    field_desc("sha512", FIELD_TYPE_STRING, offsetof(PackSource, sha512), 8),
};
static const TypeDesc k_source_type = QV_SETTINGS_TYPE("PackSource", PackSource, k_source_fields);
static const FieldDesc k_file_fields[] = {
    field_desc("url", FIELD_TYPE_STRING, offsetof(PackSourceFile, url), 8),
    field_desc("name", FIELD_TYPE_STRING, offsetof(PackSourceFile, name), 8),
    field_desc("hash", FIELD_TYPE_U64, offsetof(PackSourceFile, hash), 8),
};
static const TypeDesc k_file_type = QV_SETTINGS_TYPE("PackSourceFile", PackSourceFile, k_file_fields);
static const FieldDesc k_extract_fields[] = {
    field_desc("subdir", FIELD_TYPE_STRING, offsetof(PackExtract, subdir), 8),
};
// Written out instead of using the macro because the record holds only a StringBlob, which is
// aligned to 4, while the macro fixes the alignment at 8. PackMaterialShader below is spelled out
// for the same reason.
static const TypeDesc k_extract_type = {
    "PackExtract", sizeof(PackExtract), 4, 1, 1, k_extract_fields, type_name_hash64("PackExtract"), nullptr};
static const FieldDesc k_rule_fields[] = {
    field_desc("match", FIELD_TYPE_STRING, offsetof(PackMaterialShader, match), 8),
    field_desc("shader", FIELD_TYPE_STRING, offsetof(PackMaterialShader, shader), 8),
};
static const TypeDesc k_rule_type = {"PackMaterialShader", sizeof(PackMaterialShader), 4, 2, 1, k_rule_fields,
                                     type_name_hash64("PackMaterialShader"), nullptr};
// The last row ends at 184 + 4 = 188; the struct is 192 bytes because its size is rounded up to
// its alignment of 8.
static const FieldDesc k_pack_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("id", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, id), 8),
    field_desc("display_name", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, display_name), 8),
    field_desc("sources", FIELD_TYPE_ARRAY, offsetof(AssetPackBlobAsset, sources), 16, &k_source_type,
               FIELD_TYPE_STRUCT),
    field_desc("files", FIELD_TYPE_ARRAY, offsetof(AssetPackBlobAsset, files), 16, &k_file_type, FIELD_TYPE_STRUCT),
    field_desc("extract", FIELD_TYPE_ARRAY, offsetof(AssetPackBlobAsset, extract), 16, &k_extract_type,
               FIELD_TYPE_STRUCT),
    field_desc("dest_dir", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, dest_dir), 8),
    field_desc("license", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, license), 8),
    field_desc("attribution", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, attribution), 8),
    field_desc_b32("redistributable", offsetof(AssetPackBlobAsset, redistributable)),
    field_desc("style_family", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, style_family), 8),
    field_desc("import_scale", FIELD_TYPE_F32, offsetof(AssetPackBlobAsset, import_scale), 4),
    field_desc("rig_mode", FIELD_TYPE_STRING, offsetof(AssetPackBlobAsset, rig_mode), 8),
    field_desc("material_shaders", FIELD_TYPE_ARRAY, offsetof(AssetPackBlobAsset, material_shaders), 16, &k_rule_type,
               FIELD_TYPE_STRUCT),
    field_desc("cutout_shadow_bias", FIELD_TYPE_F32, offsetof(AssetPackBlobAsset, cutout_shadow_bias), 4),
};
const TypeDesc asset_pack_blob_asset_type = QV_SETTINGS_TYPE("AssetPackBlobAsset", AssetPackBlobAsset, k_pack_fields);

// Bytes of the path before its extension: the last '.' met from the end before any separator.
static u32 path_without_extension(const char* path) {
    u32 n = (u32)strlen(path);
    // i stays one past the character looked at, so the unsigned counter can stop at 0 without
    // wrapping. "props/tree.glb" gives 10, "tree.v2.glb" loses only ".glb", and "a.b/tree" keeps
    // all 8 bytes because the separator is met before the dot.
    for (u32 i = n; i > 0; i--) {
        char c = path[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') return i - 1;
    }
    return n;
}

// Joins the first `keep` bytes of path and a suffix; keep must not exceed the path's length. With
// keep 10 and ".import.qvt" (11 bytes) it allocates 22 bytes, the last one for the NUL.
static char* path_with_suffix(const char* path, u32 keep, const char* suffix, Allocator* allocator) {
    u32 s = (u32)strlen(suffix);
    char* out = (char*)allocator->alloc(allocator->user, (u64)keep + s + 1, 1, 0);
    if (!out) return nullptr;
    memcpy(out, path, keep);
    // Copying s + 1 bytes brings the suffix's own NUL along, which ends the result.
    memcpy(out + keep, suffix, s + 1);
    return out;
}

// Since the extension is dropped, "props/tree.glb" and "props/tree.gltf" share the one file
// "props/tree.import.qvt".
char* import_settings_path(const char* model_path, Allocator* allocator) {
    return path_with_suffix(model_path, path_without_extension(model_path), ".import.qvt", allocator);
}

// The text's type header names `type`.
static bool text_is_type(const OsFileData* file, const char* type) {
    String64Bytes name = {};
    return qvtext_read_type_name((const char*)file->data, file->size, &name) && cstr_eq(name.value, type);
}

// The typed text spells infinities and NaN as words, so a scale of "inf" reads and passes a "> 0"
// test; a scale every vertex is multiplied by, or a depth bias, must be finite. One ERROR line when
// it is not.
static bool settings_number_finite(const char* what, const char* path, const char* field, f32 value) {
    if (isfinite(value)) return true;
    QV_LOG_ERROR("assets", "% % gives % %, which is not a finite number", what, path, field, value);
    return false;
}

ModelImportSettings* import_settings_read(const char* model_path, Allocator* allocator, u32* failed) {
    *failed = 0;
    char* path = import_settings_path(model_path, allocator);
    // Having no settings file is a normal case: *failed stays 0 and the import goes on with
    // defaults. A directory of that name counts as no file.
    if (!path || !os_file_exists(path) || os_is_directory(path)) return nullptr;
    OsFileData file = os_read_file(path, allocator);
    if (!file.ok || !text_is_type(&file, "ModelImportSettings")) {
        QV_LOG_ERROR("assets", "import settings: % is not a ModelImportSettings", path);
        *failed = 1;
        return nullptr;
    }
    u32 size = 0;
    void* blob = qvtext_cook_blob(String{(const char*)file.data, file.size}, &model_import_settings_type, &size,
                                  allocator);
    if (!blob) {
        QV_LOG_ERROR("assets", "import settings: failed to parse %", path);
        *failed = 1;
        return nullptr;
    }
    ModelImportSettings* settings = (ModelImportSettings*)blob;
    // Checked here because import_settings_scale cannot tell: infinity passes its "> 0" test, and
    // NaN fails it and would quietly become 1.
    if (!settings_number_finite("import settings:", path, "import_scale", settings->import_scale)) {
        *failed = 1;
        return nullptr;
    }
    return settings;
}

// Builds a real settings blob and prints it through the same table the reader uses, so the default
// text follows the field list without a second copy of it.
char* import_settings_default_text(Allocator* allocator, u32* out_length) {
    BlobBuilder b;
    // The builder is told to avoid the caller's arena, since the text is allocated there while the
    // builder is open and has to outlive blob_builder_end.
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), 0);
    // s is still written through after the later allocations, so this relies on the builder
    // leaving earlier memory in place.
    ModelImportSettings* s = (ModelImportSettings*)blob_builder_alloc(&b, sizeof *s, 8);
    s->import_scale = 1.0f;
    // The three override arrays get zero elements but still carry the type hash of their records.
    blob_builder_alloc_array(&b, &s->shader_override, sizeof(MaterialShaderOverride), 4,
                             blob_type_hash("MaterialShaderOverride"), 0);
    blob_builder_alloc_array(&b, &s->material_override, sizeof(MaterialOverride), 4, blob_type_hash("MaterialOverride"),
                             0);
    blob_builder_alloc_array(&b, &s->pass_override, sizeof(MaterialPassOverride), 4,
                             blob_type_hash("MaterialPassOverride"), 0);
    blob_write_header(&s->header, &b, "ModelImportSettings");
    StringBuilder sb = sb_create(1024, allocator);
    qvtext_write(&sb, &model_import_settings_type, s, QV_BLOB_ASSET_VERSION);
    // Must come after qvtext_write, which reads s out of the builder's memory.
    blob_builder_end(&b);
    *out_length = (u32)sb.length;
    return sb.data;
}

char* import_pack_path(const char* model_path, Allocator* allocator) {
    u32 slash = 0;
    bool found = false;
    // Runs to the end so that the last separator wins. "assets/props/tree.glb" gives 12, which
    // keeps "assets/props" and leads to "assets/props.qvt".
    for (u32 i = 0; model_path[i]; i++)
        if (model_path[i] == '/' || model_path[i] == '\\') slash = i, found = true;
    // A separator only at position 0, as in "/tree.glb", would keep nothing and name a file just
    // ".qvt", so it counts as having no folder.
    if (!found || slash == 0) return nullptr;
    char* path = path_with_suffix(model_path, slash, ".qvt", allocator);
    if (!path || !os_file_exists(path) || os_is_directory(path)) return nullptr;
    return path;
}

AssetPackBlobAsset* import_pack_read(const char* model_path, Allocator* allocator) {
    char* path = import_pack_path(model_path, allocator);
    if (!path) return nullptr;
    OsFileData file = os_read_file(path, allocator);
    // Unlike the settings file, a pack of another type brings no message and no failure; the model
    // is imported as if it had no pack.
    if (!file.ok || !text_is_type(&file, "AssetPackBlobAsset")) return nullptr;
    u32 size = 0;
    AssetPackBlobAsset* pack = (AssetPackBlobAsset*)qvtext_cook_blob(String{(const char*)file.data, file.size},
                                                                     &asset_pack_blob_asset_type, &size, allocator);
    // A pack that did not cook skips the checks and is returned as null. The || stops at the first
    // bad number, so at most one line is logged.
    if (pack && (!settings_number_finite("import pack:", path, "import_scale", pack->import_scale) ||
                 !settings_number_finite("import pack:", path, "cutout_shadow_bias", pack->cutout_shadow_bias)))
        return nullptr;
    return pack;
}

const char* import_pack_material_shader(const AssetPackBlobAsset* pack, const char* material_name) {
    if (!pack || !material_name) return nullptr;
    static const u32 hash = blob_type_hash("PackMaterialShader");
    const PackMaterialShader* rules = (const PackMaterialShader*)blob_ptr_get(
        &pack->material_shaders, sizeof(PackMaterialShader), hash, "PackMaterialShader");
    u32 count = rules ? blob_ptr_count(&pack->material_shaders) : 0;
    for (u32 i = 0; i < count; i++) {
        const char* match = blob_string_text(&rules[i].match);
        u32 len = rules[i].match.len;
        // The len test guards match[len - 1] for an empty match. "leaf*" compares 4 bytes, so
        // "leaf_oak" hits and "Leaf_oak" does not; "*" alone compares none and hits every name, so
        // rules placed after it are not reached.
        bool hit = len && match[len - 1] == '*' ? strncmp(material_name, match, len - 1) == 0
                                                 : cstr_eq(material_name, match);
        // The first hit ends the search even when it names no shader, so an empty rule for
        // "leaf_dead" placed before "leaf*" exempts that one material.
        if (hit) return rules[i].shader.len ? blob_string_text(&rules[i].shader) : nullptr;
    }
    return nullptr;
}

// The two scales multiply: settings 2 and pack 0.5 give 1, no settings and pack 0.5 give 0.5,
// settings 2 and pack 0 give 2.
f32 import_settings_scale(const ModelImportSettings* settings, const AssetPackBlobAsset* pack) {
    f32 scale = settings && settings->import_scale > 0.0f ? settings->import_scale : 1.0f;
    if (pack && pack->import_scale > 0.0f) scale *= pack->import_scale;
    return scale;
}

// A non-empty mode in the settings decides alone, so any value there other than "none" keeps the
// rig even when the pack says "none".
u32 import_settings_no_rig(const ModelImportSettings* settings, const AssetPackBlobAsset* pack) {
    const StringBlob* mode = settings && settings->rig_mode.len ? &settings->rig_mode
                             : pack                              ? &pack->rig_mode
                                                                 : nullptr;
    // The length is tested again because the pack's mode may be empty too; then the rig stays on.
    return mode && mode->len && cstr_eq(blob_string_text(mode), "none") ? 1u : 0u;
}
