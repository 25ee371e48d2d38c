// cook_material.cpp: material texts to material blobs whose alpha follows their cooked textures.
#include "engine/assets/cook/cook_material.h"

#include <string.h>

#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_log.h"

// A property takes part when it is a texture with a path.
static const char* material_texture_path(const MaterialPropertyBlob* p) {
    if (p->type != MAT_PROP_TEXTURE || p->texture.path.len == 0) return nullptr;
    return blob_string_text(&p->texture.path);
}

// The cooked material shader, or null when it is missing or damaged.
static const MaterialShaderBlobAsset* material_cooked_shader(const MaterialBlobAsset* m, Allocator* allocator,
                                                             CookPathList* inputs) {
    if (m->shader_source.path.len == 0) return nullptr;
    char* path = material_shader_cooked_path(blob_string_text(&m->shader_source.path), allocator);
    OsFileData file = os_read_file(path, allocator);
    if (!file.ok) return nullptr;
    cook_path_list_add(inputs, path);
    return material_shader_cooked_check(file.data, file.size);
}

void* cook_material(const char* text_path, const char* text, u32 text_length, u32* blob_size, Allocator* allocator,
                    const TypeDesc* material_type, CookPathList* inputs) {
    *blob_size = 0;
    u32 size = 0;
    MaterialBlobAsset* m =
        (MaterialBlobAsset*)qvtext_cook_blob(String{text, text_length}, material_type, &size, allocator);
    if (!m) return nullptr;
    const MaterialShaderBlobAsset* shader = material_cooked_shader(m, allocator, inputs);
    u32 count = 0;
    const MaterialPropertyBlob* props = material_property_items(&m->properties, &count);
    for (u32 i = 0; i < count; i++) {
        const char* tex = material_texture_path(&props[i]);
        if (!tex) continue;
        // Its alpha channel holds data, not opacity.
        if (shader && material_shader_property_alpha_is_data(shader, blob_string_text(&props[i].name))) continue;
        // A path that climbs out of the asset tree names no texture of it: it is neither read nor
        // recorded.
        if (!cook_source_name_ok(tex)) {
            QV_LOG_WARN("assets", "cook: material % names texture '%', which is not a path below the asset folders",
                        text_path, tex);
            continue;
        }
        // The texture's text below "assets" mapped into "cooked"; texture paths carry a leading '/'.
        const char* below = tex[0] == '/' ? tex + 1 : tex;
        char* source = (char*)string_fmt(allocator, "assets/%", FMT_ARGS(below)).value;
        char* cooked = cook_default_text_output_path(source, allocator);
        cook_path_list_add(inputs, cooked);
        OsFileData file = os_read_file(cooked, allocator);
        if (!file.ok || file.size < sizeof(TextureBlobAsset) || m->alpha_authoritative) continue;
        u32 has_alpha, has_cutoff;
        memcpy(&has_alpha, (const u8*)file.data + offsetof(TextureBlobAsset, has_alpha), 4);
        memcpy(&has_cutoff, (const u8*)file.data + offsetof(TextureBlobAsset, has_alpha_cutoff), 4);
        material_apply_texture_alpha(m, has_alpha ? 1u : 0u, has_cutoff ? 1u : 0u);
    }
    if (!qvtext_was_edited(text, text_length)) {
        StringBuilder sb = sb_create(8192, allocator);
        u64 generated = 0;
        i32 ok = qvtext_read_generated(text, text_length, &generated)
                     ? qvtext_write_generated(&sb, material_type, m, QV_BLOB_ASSET_VERSION)
                     : qvtext_write(&sb, material_type, m, QV_BLOB_ASSET_VERSION);
        // The text is what the next cook and the editor read: a rewrite that did not land fails the cook,
        // or the text would go on stating flags the cooked material no longer has.
        if (ok && !cook_write_if_changed(text_path, sb_cstr(&sb), sb_len(&sb), allocator)) {
            QV_LOG_ERROR("assets", "cook: failed to write %", text_path);
            return nullptr;
        }
    }
    *blob_size = size;
    return m;
}

CookTextureRef* cook_material_texture_refs(const char* text, u32 text_length, Allocator* allocator, u32* out_count) {
    *out_count = 0;
    u32 size = 0;
    const MaterialBlobAsset* m = (const MaterialBlobAsset*)qvtext_cook_blob(
        String{text, text_length}, &material_blob_asset_type, &size, allocator);
    if (!m) return nullptr;
    u32 count = 0, n = 0;
    const MaterialPropertyBlob* props = material_property_items(&m->properties, &count);
    for (u32 i = 0; i < count; i++) n += material_texture_path(&props[i]) ? 1u : 0u;
    if (n == 0) return nullptr;
    CookTextureRef* refs = (CookTextureRef*)allocator->alloc(allocator->user, n * sizeof(CookTextureRef), 16, 1);
    n = 0;
    for (u32 i = 0; i < count; i++)
        if (const char* tex = material_texture_path(&props[i])) refs[n++].path = tex;
    *out_count = n;
    return refs;
}
