// asset_importer_material.cpp: material naming, renderer keywords, texture slots and paths, and
// the material overrides of import settings.
#include "engine/assets/import/asset_importer_material.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Control bytes and DEL make import_sanitize_name give up on a whole name. Bytes from 0x80 up
// pass, so UTF-8 text goes through unchanged.
static bool name_byte_refused(u8 c) {
    return c < 0x20 || c == 0x7F;
}
static bool name_byte_replaced(u8 c) {
    // The test of c comes first because strchr also finds the terminator: without it a zero byte
    // would count as one of the listed characters.
    return c && strchr("\"*/:<>?\\|", c);
}

// Copies at most QV_IMPORT_NAME_CUT bytes, so `out` must hold one more than that; a smaller buffer
// is refused outright rather than given a shorter name. On every failure a buffer with any
// capacity is left as the empty string. "a/b" becomes "a_b", but a name that starts with a slash
// or backslash is refused.
bool import_sanitize_name(char* out, u32 capacity, const char* name, u32 length) {
    if (capacity) out[0] = 0;
    if (!name || length == 0 || capacity <= QV_IMPORT_NAME_CUT || name[0] == '/' || name[0] == '\\') return false;
    u32 n = length < QV_IMPORT_NAME_CUT ? length : QV_IMPORT_NAME_CUT;
    for (u32 i = 0; i < n; i++) {
        u8 c = (u8)name[i];
        if (name_byte_refused(c)) return (out[0] = 0, false);
        out[i] = name_byte_replaced(c) ? '_' : (char)c;
    }
    out[n] = 0;
    // Runs on the cut and replaced text, so "a..b" is refused, while two dots that lie wholly past
    // the cut do not matter.
    if (strstr(out, "..")) return (out[0] = 0, false);
    return true;
}

// Tests a name without changing it: a character that import_sanitize_name would turn into '_' is a
// refusal here.
bool import_is_file_name(const char* name) {
    // strnlen stops at the capacity, so a result equal to it means no terminator was found within
    // the limit, and the next line refuses the name.
    u32 n = name ? (u32)strnlen(name, QV_IMPORT_MATERIAL_NAME_CAPACITY) : 0;
    if (n == 0 || n >= QV_IMPORT_MATERIAL_NAME_CAPACITY || strstr(name, "..")) return false;
    for (u32 i = 0; i < n; i++)
        if (name_byte_refused((u8)name[i]) || name_byte_replaced((u8)name[i])) return false;
    return true;
}

void import_model_file_stem(char out[QV_IMPORT_NAME_CUT + 1], const char* stem) {
    // Six bytes are the five letters of "model" and the terminator. They replace the empty string
    // that a failed sanitize leaves.
    if (!stem || !import_sanitize_name(out, QV_IMPORT_NAME_CUT + 1, stem, (u32)strlen(stem))) memcpy(out, "model", 6);
}

// Edits `name` in place until `taken` returns false, so the buffer must hold QV_IMPORT_NAME_CUT +
// 1 bytes. With index 3, "skin" becomes "skin_3" and, if that is taken too, "skin_3_3".
void import_unique_name(char* name, u32 index, ImportNameTakenFn* taken, void* user) {
    u32 len = (u32)strlen(name), cuts = 0;
    while (taken(user, name)) {
        char suffix[32];
        // The first cut uses the plain suffix, as `cuts` is still 0. The name then has the full
        // length, so with index 3 the next passes end in "_3_1", "_3_2" and so on. Repeating "_3"
        // would rebuild the name just refused and the loop would not end.
        u32 sl = (u32)fmt_buf(suffix, sizeof suffix, "_%", FMT_ARGS(index));
        // A cut name plus the same suffix can be a name already refused: count the cuts into it.
        if (len + sl > QV_IMPORT_NAME_CUT && cuts++)
            sl = (u32)fmt_buf(suffix, sizeof suffix, "_%_%", FMT_ARGS(index, cuts - 1));
        // Shortens the base, not the suffix, so the part that makes the name different survives.
        u32 keep = len + sl > QV_IMPORT_NAME_CUT ? QV_IMPORT_NAME_CUT - sl : len;
        memcpy(name + keep, suffix, sl + 1);
        len = keep + sl;
    }
}

// Bit 0 of variant_flags adds "_skinned" and bit 1 adds "_morph", in that order: "Face" with flags
// 3 gives "Face_skinned_morph". A null or refused name falls back to the index, as in
// "material_4".
void import_material_name(char* out, u32 capacity, const char* material_name, u32 material_index, u32 variant_flags) {
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    char safe[QV_IMPORT_NAME_CUT + 1];
    if (material_name && import_sanitize_name(safe, sizeof safe, material_name, (u32)strlen(material_name)))
        sb_append_cstr(&sb, safe);
    else
        sb_fmt(&sb, "material_%", FMT_ARGS(material_index));
    if (variant_flags & 1u) sb_append_cstr(&sb, "_skinned");
    if (variant_flags & 2u) sb_append_cstr(&sb, "_morph");
}

// Writes at most nine pointers, which `out_names` must have room for: two from the variant flags,
// five unconditional, one for the alpha mode (mask and blend exclude each other) and one for
// emission. They point at string literals, so nobody frees them.
u32 import_renderer_keywords(u32 variant_flags, u32 alpha_mode, bool has_emission_map, const char** out_names) {
    u32 n = 0;
    if (variant_flags & 1u) out_names[n++] = "QV_RENDERER_SKINNED";
    if (variant_flags & 2u) out_names[n++] = "QV_RENDERER_BLENDSHAPED";
    out_names[n++] = "QV_RENDERER_SHADOWS";
    out_names[n++] = "QV_RENDERER_LIGHTING_CLUSTERS";
    out_names[n++] = "QV_RENDERER_IBL";
    out_names[n++] = "QV_RENDERER_GTAO";
    out_names[n++] = "QV_RENDERER_FOG";
    if (alpha_mode == GLTF_ALPHA_MASK) out_names[n++] = "QV_RENDERER_ALPHA_CUTOUT";
    if (alpha_mode == GLTF_ALPHA_BLEND) out_names[n++] = "QV_RENDERER_TRANSPARENT";
    if (has_emission_map) out_names[n++] = "QV_RENDERER_EMISSION_MAP";
    return n;
}

// Maps a shader slot name to the glTF texture index stored in the material. The index is returned
// unchecked, so callers test it against the texture table, as import_custom_texture_path does. An
// unknown slot gives -1.
i32 import_material_texture_slot(const GltfMaterial* material, const char* slot) {
    if (cstr_eq(slot, "albedo")) return material->base_color_texture;
    if (cstr_eq(slot, "normal_map")) return material->normal_texture;
    if (cstr_eq(slot, "orm_map")) return material->metallic_roughness_texture;
    if (cstr_eq(slot, "emission_map")) return material->emissive_texture;
    return -1;
}

bool import_texture_has_source(const GltfDocument* doc, i32 texture, i32 image) {
    return texture >= 0 && (u32)texture < doc->texture_count && doc->textures[texture].source == image;
}

// Follows texture to image to name, checking each index before it is used. Failures log an error
// and leave `out` empty. Prefix "hero_" and an image named "skin" give "/hero_skin.qvt".
bool import_custom_texture_path(const GltfImport* import, i32 texture, const char* prefix, char* out, u32 capacity) {
    const GltfDocument* doc = &import->doc;
    if (capacity) out[0] = 0;
    if (texture < 0 || (u32)texture >= doc->texture_count) {
        QV_LOG_ERROR("assets", "custom material: texture_index % out of range (textures.len=%)", texture,
                     doc->texture_count);
        return false;
    }
    i32 image = doc->textures[texture].source;
    if (image < 0 || (u32)image >= doc->image_count) {
        QV_LOG_ERROR("assets", "custom material: texture[%].image=% out of range (images.len=%)", texture, image,
                     doc->image_count);
        return false;
    }
    // An unnamed image takes the name "texture", so two unnamed images under one prefix get the
    // same path.
    const char* name = doc->images[image].name && doc->images[image].name[0] ? doc->images[image].name : "texture";
    char safe[QV_IMPORT_NAME_CUT + 1];
    if (!import_sanitize_name(safe, sizeof safe, name, (u32)strlen(name))) {
        QV_LOG_ERROR("assets", "custom material: image % has a name that cannot name a file", image);
        return false;
    }
    // In the format below, the two adjacent % are two arguments, the prefix and the name, not an
    // escaped percent sign.
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    // A cut path would name a file the texture is not written to.
    if (sb_fmt(&sb, "/%%.qvt", FMT_ARGS(prefix ? prefix : "", safe)) < 0) {
        if (capacity) out[0] = 0;
        QV_LOG_ERROR("assets", "custom material: the path of image % is longer than % bytes", image,
                     capacity ? capacity - 1 : 0);
        return false;
    }
    return sb.length != 0;
}

// ---- Overrides ----

static const MaterialOverride* override_items(const ModelImportSettings* settings, u32* count) {
    static const u32 hash = blob_type_hash("MaterialOverride");
    // A null result sets the count to 0, so callers may loop on the count alone.
    const MaterialOverride* items = (const MaterialOverride*)blob_ptr_get(
        &settings->material_override, sizeof(MaterialOverride), hash, "MaterialOverride");
    *count = items ? blob_ptr_count(&settings->material_override) : 0;
    return items;
}

// Collects pointers into the settings blob, which must therefore outlive the list. Without
// settings or a material name nothing is selected, not even the "*" entries.
void import_select_material_overrides(ImportOverrideList* out, const ModelImportSettings* settings,
                                      const char* material_name, Allocator* allocator) {
    *out = {};
    if (!settings || !material_name || !material_name[0]) return;
    u32 count = 0;
    const MaterialOverride* items = override_items(settings, &count);
    if (!count) return;
    out->items = (const MaterialOverride**)allocator->alloc(allocator->user, count * sizeof(void*), 8, 0);
    if (!out->items) return;
    // Entries for "*" go first and entries for this material's name second, each group in settings
    // order. The merges let a later entry replace an earlier one, so a named override beats "*"
    // wherever it stands in the settings.
    for (u32 pass = 0; pass < 2; pass++)
        for (u32 i = 0; i < count; i++) {
            const char* name = blob_string_text(&items[i].material);
            bool star = cstr_eq(name, "*");
            // The two passes exclude each other, so an entry is added at most once and the `count`
            // slots allocated above are enough.
            if (pass == 0 ? star : !star && cstr_eq(name, material_name)) out->items[out->count++] = &items[i];
        }
}

// Scratch for a merge into an open builder. A thread with one scratch arena hands the builder's
// own arena out again: rewinding it would take back blocks and fix-ups the builder took meanwhile,
// so there the scratch stays until the builder ends.
static void merge_scratch_begin(TempAllocScope* scope, const BlobBuilder* builder) {
    temp_alloc_scope_begin(scope, builder->arena);
}
static void merge_scratch_end(TempAllocScope* scope, const BlobBuilder* builder) {
    if (scope->arena != builder->arena) temp_alloc_scope_end(scope);
}

// One name and value of a list being merged.
struct MergeEntry {
    const char* name;
    const char* value;
    u32 below;
};

// Appends or replaces by name; returns the new count.
static u32 merge_put(MergeEntry* list, u32 count, const char* name, const char* value, u32 below) {
    for (u32 i = 0; i < count; i++)
        if (cstr_eq(list[i].name, name)) {
            list[i].value = value;
            list[i].below = below;
            return count;
        }
    list[count] = {name, value, below};
    return count + 1;
}

// Starts from the given names and applies the overrides in list order, the last value winning: if
// "*" sets A=1 and a named override sets A=2, A=2 is written. With no keywords at all it returns
// true and leaves the field untouched.
bool import_merge_keywords(BlobBuilder* builder, MaterialBlobAsset* material, const char* const* names,
                           const char* const* values, u32 count, const ImportOverrideList* overrides,
                           const char* label) {
    // An upper bound that counts repeated names separately, so merge_put cannot run past the list.
    u32 total = count;
    for (u32 o = 0; overrides && o < overrides->count; o++) {
        u32 n = 0;
        material_keyword_items(&overrides->items[o]->keywords, &n);
        total += n;
    }
    if (total == 0) return true;
    TempAllocScope scope;
    merge_scratch_begin(&scope, builder);
    MergeEntry* list = (MergeEntry*)scope.allocator.alloc(scope.allocator.user, total * sizeof(MergeEntry), 8, 0);
    u32 merged = 0;
    // The base names are copied without a search, so duplicates among them stay, and an override
    // changes the first one only.
    for (u32 i = 0; i < count; i++) list[merged++] = {names[i], values && values[i] ? values[i] : "", 0};
    bool ok = true;
    for (u32 o = 0; overrides && o < overrides->count; o++) {
        u32 n = 0;
        const MaterialKeywordBlob* k = material_keyword_items(&overrides->items[o]->keywords, &n);
        for (u32 i = 0; i < n; i++) {
            if (k[i].name.len == 0) {
                QV_LOG_ERROR("assets", "material_override for '%': keyword[%] has no name", label, i);
                // Carries on after the error so that each nameless keyword is logged; `ok` then
                // keeps the array from being written.
                ok = false;
                continue;
            }
            merged = merge_put(list, merged, blob_string_text(&k[i].name), blob_string_text(&k[i].value), 0);
        }
    }
    if (ok) {
        MaterialKeywordBlob* out =
            (MaterialKeywordBlob*)blob_builder_alloc_array(builder, &material->keywords, sizeof(MaterialKeywordBlob), 4,
                                                           blob_type_hash("MaterialKeywordBlob"), merged);
        for (u32 i = 0; i < merged; i++) {
            blob_builder_string(builder, &out[i].name, list[i].name, (u32)strlen(list[i].name));
            blob_builder_string(builder, &out[i].value, list[i].value, (u32)strlen(list[i].value));
        }
    }
    merge_scratch_end(&scope, builder);
    return ok;
}

// What a relative field of an open builder will point at, or null when it has no fix-up.
static void* builder_target(BlobBuilder* builder, const void* field) {
    u32 at = blob_builder_offset_of(builder, field);
    // Searches from the newest fix-up back, so if a field was recorded twice the later target
    // counts.
    for (u32 i = builder->fixup_count; i > 0; i--)
        if (builder->fixups[i - 1].at == at) return blob_builder_at(builder, builder->fixups[i - 1].target);
    return nullptr;
}

// Must run after the material's keywords are in the builder, because the drops are validated
// against them. With no drops in the overrides it returns true without validating anything.
bool import_merge_quality_drops(BlobBuilder* builder, MaterialBlobAsset* material, const ImportOverrideList* overrides,
                                const char* variant_name) {
    u32 total = 0;
    for (u32 o = 0; overrides && o < overrides->count; o++) {
        u32 n = 0;
        material_quality_drop_items(&overrides->items[o]->quality_drops, &n);
        total += n;
    }
    if (total == 0) return true;
    // Drops the material already has are not merged with those of the overrides: having both is an
    // error.
    if (material->quality_drops.size) {
        QV_LOG_ERROR("assets",
                     "material_override for '%': the material already declares quality_drops; author them in one place",
                     variant_name);
        return false;
    }
    TempAllocScope scope;
    merge_scratch_begin(&scope, builder);
    MergeEntry* list = (MergeEntry*)scope.allocator.alloc(scope.allocator.user, total * sizeof(MergeEntry), 8, 0);
    u32 merged = 0;
    // `overrides` needs no null test here, since a total above 0 came from its items.
    for (u32 o = 0; o < overrides->count; o++) {
        u32 n = 0;
        const MaterialQualityDropBlob* d = material_quality_drop_items(&overrides->items[o]->quality_drops, &n);
        for (u32 i = 0; i < n; i++) merged = merge_put(list, merged, blob_string_text(&d[i].keyword), "", d[i].below);
    }
    // The array is written before the validation below, so after a false result the builder
    // already holds these drops.
    MaterialQualityDropBlob* out = (MaterialQualityDropBlob*)blob_builder_alloc_array(
        builder, &material->quality_drops, sizeof(MaterialQualityDropBlob), 4,
        blob_type_hash("MaterialQualityDropBlob"), merged);
    for (u32 i = 0; i < merged; i++) {
        blob_builder_string(builder, &out[i].keyword, list[i].name, (u32)strlen(list[i].name));
        out[i].below = list[i].below;
    }
    // The blob is still open, so its relative fields are not yet resolved: the material's keyword
    // names are found through the builder's fix-ups.
    u32 keyword_count = material->keywords.type_size ? material->keywords.size / material->keywords.type_size : 0;
    // The extra slot keeps the request above zero bytes when the material has no keywords.
    const char** keywords =
        (const char**)scope.allocator.alloc(scope.allocator.user, (u64)(keyword_count + 1) * sizeof(char*), 8, 0);
    const MaterialKeywordBlob* k = (const MaterialKeywordBlob*)builder_target(builder, &material->keywords);
    // A keyword whose name has no fix-up is listed as the empty string, which keeps the indices in
    // step with the material's array.
    for (u32 i = 0; i < keyword_count; i++) {
        const char* text = k ? (const char*)builder_target(builder, &k[i].name) : nullptr;
        keywords[i] = text ? text : "";
    }
    const char** drop_names =
        (const char**)scope.allocator.alloc(scope.allocator.user, (u64)merged * sizeof(char*), 8, 0);
    u32* below = (u32*)scope.allocator.alloc(scope.allocator.user, (u64)merged * sizeof(u32), 4, 0);
    // Splits the merged list into the two parallel arrays that the validation takes.
    for (u32 i = 0; i < merged; i++) drop_names[i] = list[i].name, below[i] = list[i].below;
    u32 ok = material_quality_drops_valid(variant_name, merged, drop_names, below, keywords, keyword_count);
    merge_scratch_end(&scope, builder);
    return ok != 0;
}

// Writes the list as given: unlike import_merge_keywords it neither merges nor drops repeated
// names. A null value is stored as the empty string.
bool material_pass_keywords_write(BlobBuilder* builder, BlobPtr* field, const ImportKeyword* keywords, u32 count,
                                  const char* label) {
    // All names are checked before the array is allocated, so a failure adds nothing to the
    // builder.
    for (u32 i = 0; i < count; i++)
        if (!keywords[i].name || !keywords[i].name[0]) {
            QV_LOG_ERROR("assets", "custom material: %[%] missing name", label, i);
            return false;
        }
    MaterialKeywordBlob* out = (MaterialKeywordBlob*)blob_builder_alloc_array(
        builder, field, sizeof(MaterialKeywordBlob), 4, blob_type_hash("MaterialKeywordBlob"), count);
    for (u32 i = 0; i < count; i++) {
        const char* value = keywords[i].value ? keywords[i].value : "";
        blob_builder_string(builder, &out[i].name, keywords[i].name, (u32)strlen(keywords[i].name));
        blob_builder_string(builder, &out[i].value, value, (u32)strlen(value));
    }
    return true;
}

// ---- Cooked material shaders ----

static const MaterialShaderPropertyBlob* shader_property(const MaterialShaderBlobAsset* shader, const char* name) {
    if (!shader || !name) return nullptr;
    u32 count = 0;
    const MaterialShaderPropertyBlob* items = material_shader_property_items(&shader->properties, &count);
    for (u32 i = 0; i < count; i++)
        if (cstr_eq(blob_string_text(&items[i].name), name)) return &items[i];
    return nullptr;
}

u32 material_shader_property_alpha_is_data(const MaterialShaderBlobAsset* shader, const char* name) {
    const MaterialShaderPropertyBlob* p = shader_property(shader, name);
    return p && p->alpha_is_data ? 1u : 0u;
}

// Returns 0 when the property is absent, the value material_shader_color_type also uses for "not a
// colour".
u32 material_shader_property_type(const MaterialShaderBlobAsset* shader, const char* name) {
    const MaterialShaderPropertyBlob* p = shader_property(shader, name);
    return p ? p->type : 0u;
}

u32 material_shader_color_type(const MaterialShaderBlobAsset* shader, const char* name) {
    u32 type = material_shader_property_type(shader, name);
    return type == MAT_PROP_COLOR3 || type == MAT_PROP_COLOR4 ? type : 0u;
}

void path_stem_cstr(String* out, const char* path, Allocator* allocator) {
    *out = string_path_stem(string_path_filename(String{path ? path : "", path ? (u32)strlen(path) : 0u}), allocator);
}

// Halves the longer side, rounding down, until it is 1: 256 by 64 gives 9 levels and 5 by 3 gives
// 3 (5, 2, 1). A size of 0 by 0 still gives 1.
u32 texture_mip_count(u32 width, u32 height) {
    u32 side = width > height ? width : height, levels = 1;
    while (side > 1) {
        side >>= 1;
        levels++;
    }
    return levels;
}

// Drops the directory and the last extension: "fx/toon.v2.hlsl" gives
// "cooked/shaders/toon.v2_material.qva". Sources with the same file name in different directories
// therefore share one cooked path. The path must not be null.
char* material_shader_cooked_path(const char* source_path, Allocator* allocator) {
    String file = string_path_filename(String{source_path, (u32)strlen(source_path)});
    u32 stem = file.len;
    // Scans from the end so that only the last dot cuts; without a dot the whole file name is the
    // stem.
    for (u32 i = file.len; i > 0; i--)
        if (file.value[i - 1] == '.') {
            stem = i - 1;
            break;
        }
    String s = string_fmt(allocator, "cooked/shaders/%_material.qva", FMT_ARGS(String{file.value, stem}));
    return (char*)s.value;
}

// Returns a view of `data`, not a copy, so the bytes must outlive the shader. It checks the size,
// then the property array, then each property name, which is what shader_property later walks.
const MaterialShaderBlobAsset* material_shader_cooked_check(const void* data, u64 size) {
    if (!data || size < sizeof(MaterialShaderBlobAsset)) return nullptr;
    const MaterialShaderBlobAsset* shader = (const MaterialShaderBlobAsset*)data;
    u32 count = 0, len = 0;
    const char* error = nullptr;
    const MaterialShaderPropertyBlob* items = (const MaterialShaderPropertyBlob*)blob_array_checked(
        data, size, &shader->properties, sizeof(MaterialShaderPropertyBlob), "MaterialShaderPropertyBlob", &count,
        &error);
    // Testing `error` in the condition keeps the items from being read when the array check has
    // failed, and stops at the first bad name.
    for (u32 i = 0; i < count && !error; i++) blob_string_checked(data, size, &items[i].name, &len, &error);
    return error ? nullptr : shader;
}

// Has the signature of ImportFindShaderFn, hence the unused `user`. An empty path, a failed read
// and a failed check all give null. The shader returned lies in the file's bytes, so it lasts as
// long as the allocator's memory.
MaterialShaderBlobAsset* material_shader_load_cooked(void* user, const char* source_path, Allocator* allocator) {
    (void)user;
    if (!source_path || !source_path[0]) return nullptr;
    OsFileData file = os_read_file(material_shader_cooked_path(source_path, allocator), allocator);
    return file.ok ? (MaterialShaderBlobAsset*)material_shader_cooked_check(file.data, file.size) : nullptr;
}
