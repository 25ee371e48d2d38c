// asset_importer_material_pass.cpp: pass overrides copied from import settings into a material.
#include "engine/assets/import/asset_importer_material_pass.h"

#include <string.h>

#include "os/os_log.h"

// Finds the settings entry for a material by exact name and deep-copies its passes into the
// material under construction. The entry comes from a checked array read that yields a count of 0
// when there is no array, so the search simply finds nothing. Every refusal is decided before the
// builder is touched; after that each pass is copied as raw bytes, and its strings and keyword
// array are then rebuilt in the builder's blob.
static const MaterialPassOverride* pass_override_items(const BlobPtr* array, u32* count) {
    static const u32 hash = blob_type_hash("MaterialPassOverride");
    const MaterialPassOverride* first =
        (const MaterialPassOverride*)blob_ptr_get(array, sizeof(MaterialPassOverride), hash, "MaterialPassOverride");
    *count = first ? blob_ptr_count(array) : 0;
    return first;
}

// dst may hold bytes copied from the settings record, so it is cleared before the text is written
// anew; src must be the settings' own string, not the copy.
static void pass_copy_string(BlobBuilder* b, StringBlob* dst, const StringBlob* src) {
    *dst = {};
    blob_builder_string(b, dst, blob_string_text(src), src->len);
}

u32 material_apply_pass_override(BlobBuilder* builder, MaterialBlobAsset* material, const ModelImportSettings* settings,
                                 const char* material_name) {
    if (!settings || !material_name) return 1;
    u32 entry_count = 0;
    const MaterialPassOverride* entries = pass_override_items(&settings->pass_override, &entry_count);
    u32 name_len = (u32)strlen(material_name);
    const MaterialPassOverride* entry = nullptr;
    // Lengths are compared first, so "wood" does not match "woodland". The search stops at the
    // first match, even if that entry has no passes and a later one of the same name does.
    for (u32 i = 0; i < entry_count && !entry; i++)
        if (entries[i].material.len == name_len &&
            memcmp(blob_string_text(&entries[i].material), material_name, name_len) == 0)
            entry = &entries[i];
    if (!entry) return 1;
    u32 count = 0;
    const MaterialPassBlob* passes = material_pass_items(&entry->passes, &count);
    if (count == 0) return 1;
    u32 existing = 0;
    material_pass_items(&material->passes, &existing);
    // This comes after the test for an empty entry, so an entry without passes is accepted even
    // for a material that declares its own.
    if (existing > 0) {
        QV_LOG_ERROR("assets", "pass_override for '%': material already declares % pass(es); author them in one place",
                     material_name, existing);
        return 0;
    }
    if (count > MATERIAL_MAX_PASSES) {
        QV_LOG_ERROR("assets", "pass_override for '%': % passes exceeds MATERIAL_MAX_PASSES (%)", material_name, count,
                     MATERIAL_MAX_PASSES);
        return 0;
    }
    // out is written to while strings and keyword arrays are still being added, so this relies on
    // the builder keeping earlier allocations in place.
    MaterialPassBlob* out = (MaterialPassBlob*)blob_builder_alloc_array(
        builder, &material->passes, sizeof(MaterialPassBlob), 4, blob_type_hash("MaterialPassBlob"), count);
    for (u32 i = 0; i < count; i++) {
        memcpy(&out[i], &passes[i], sizeof(MaterialPassBlob));
        pass_copy_string(builder, &out[i].source, &passes[i].source);
        // Drops the copied reference to the settings' keywords. Record size and type hash stay
        // set, so a pass without keywords keeps a typed, empty array.
        out[i].keywords = {0, 0, sizeof(MaterialKeywordBlob), blob_type_hash("MaterialKeywordBlob")};
        u32 kw_count = 0;
        const MaterialKeywordBlob* kw = material_keyword_items(&passes[i].keywords, &kw_count);
        if (kw_count == 0) continue;
        MaterialKeywordBlob* dst = (MaterialKeywordBlob*)blob_builder_alloc_array(
            builder, &out[i].keywords, sizeof(MaterialKeywordBlob), 4, blob_type_hash("MaterialKeywordBlob"), kw_count);
        for (u32 k = 0; k < kw_count; k++) {
            pass_copy_string(builder, &dst[k].name, &kw[k].name);
            pass_copy_string(builder, &dst[k].value, &kw[k].value);
        }
    }
    return 1;
}

bool import_apply_pass_overrides(BlobBuilder* builder, MaterialBlobAsset* material, const ModelImportSettings* settings,
                                 const char* material_name) {
    if (material_apply_pass_override(builder, material, settings, material_name)) return true;
    QV_LOG_ERROR("assets", "pass_override for material '%' failed", material_name);
    return false;
}
