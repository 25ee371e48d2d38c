// asset_importer_material_links.cpp: variant and texture paths, keywords and the alpha links.
#include "engine/assets/import/asset_importer_material_links.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material_build.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

// Ties materials to textures by path text: a texture property counts as using an imported texture
// when its path equals the one formed from the folder and that texture's name.
// each_texture_property makes this match for both alpha steps. import_mark_alpha_usage carries it
// from materials to textures and writes alpha_unused; import_apply_texture_alpha carries texture
// alpha back into material flags. The second step changes no alpha-authoritative material, and the
// first counts all others whatever their flags, so the marks come out the same in either order.
bool import_write_material_keywords(BlobBuilder* builder, BlobPtr* field, const ImportKeyword* keywords, u32 count,
                                    const char* label) {
    return material_pass_keywords_write(builder, field, keywords, count, label);
}

// Nothing is put between folder and name, so the folder must bring its own final slash: "props/"
// and stem "crate" give "/props/crate_mat.qvt". A null folder counts as empty.
char* import_material_path(const char* folder, const char* material_name, u32 material_index, u32 variant_flags,
                           Allocator* allocator) {
    char stem[QV_IMPORT_MATERIAL_NAME_CAPACITY];
    import_material_name(stem, sizeof stem, material_name, material_index, variant_flags);
    return (char*)string_fmt(allocator, "/%%_mat.qvt", FMT_ARGS(folder ? folder : "", stem)).value;
}

// Compares "/<folder><name>.qvt" with path without building it.
static bool texture_path_is(const char* folder, const char* name, const char* path) {
    if (!path || path[0] != '/' || !name) return false;
    path++;
    u32 f = folder ? (u32)strlen(folder) : 0;
    if (strncmp(path, folder ? folder : "", f) != 0) return false;
    path += f;
    u32 n = (u32)strlen(name);
    // The prefix match proves path has at least n characters, so path + n stays inside the text.
    // For name "rock", "rock.qvt" leaves ".qvt" and matches, while "rock2.qvt" leaves "2.qvt" and
    // fails.
    return strncmp(path, name, n) == 0 && strcmp(path + n, ".qvt") == 0;
}

// With duplicate names the lowest index wins. The result count is no valid index, so test it
// before use.
u32 import_find_texture_by_path(const char* folder, const ImportedTexture* textures, u32 count, const char* path) {
    for (u32 i = 0; i < count; i++)
        if (texture_path_is(folder, textures[i].name, path)) return i;
    return count;
}

// Calls fn(texture index) for each texture property of the material with a path that names one
// of the textures.
template <typename Fn>
static void each_texture_property(const MaterialBlobAsset* m, const char* folder, const ImportedTexture* textures,
                                  u32 count, Fn&& fn) {
    u32 n = 0;
    const MaterialPropertyBlob* props = material_property_items(&m->properties, &n);
    for (u32 p = 0; p < n; p++) {
        // The type is tested first because the texture reference shares its bytes with the other
        // value kinds.
        if (props[p].type != MAT_PROP_TEXTURE || props[p].texture.path.len == 0) continue;
        u32 t = import_find_texture_by_path(folder, textures, count, blob_string_text(&props[p].texture.path));
        if (t < count) fn(&props[p], t);
    }
}

void import_mark_alpha_usage(GltfImport*, const char* folder, ImportedTexture* textures, u32 count,
                             const ImportedMaterial* materials, u32 material_count, Allocator* allocator) {
    // Marks must start at zero, since the last loop also reads those no material set. The extra
    // byte keeps the request non-empty without textures.
    u8* seen = (u8*)allocator->alloc(allocator->user, count + 1, 16, 1);
    for (u32 i = 0; i < material_count; i++) {
        const MaterialBlobAsset* m = materials[i].blob;
        // An opaque material is skipped only when authoritative; otherwise
        // material_apply_texture_alpha may still make it see alpha.
        if (!m || (m->alpha_authoritative && !m->alpha_cutoff && !m->is_transparent)) continue;
        each_texture_property(m, folder, textures, count, [&](const MaterialPropertyBlob*, u32 t) { seen[t] = 1; });
    }
    for (u32 t = 0; t < count; t++)
        if (textures[t].blob) ((TextureBlobAsset*)textures[t].blob)->alpha_unused = seen[t] ? 0u : 1u;
}

void import_apply_texture_alpha(GltfImport* import, const char* folder, const ImportedTexture* textures, u32 count,
                                ImportedMaterial* materials, u32 material_count, Allocator* allocator) {
    for (u32 i = 0; i < material_count; i++) {
        MaterialBlobAsset* m = materials[i].blob;
        if (!m) continue;
        const MaterialShaderBlobAsset* shader = nullptr;
        if (import->find_shader && m->shader_source.path.len)
            shader = import->find_shader(import->find_shader_user, blob_string_text(&m->shader_source.path), allocator);
        // Flags add up over the properties: one texture with a cutoff and another with plain alpha
        // can set both alpha_cutoff and, without depth writes, is_transparent.
        each_texture_property(m, folder, textures, count, [&](const MaterialPropertyBlob* p, u32 t) {
            if (material_shader_property_alpha_is_data(shader, blob_string_text(&p->name))) return;
            material_apply_texture_alpha(m, textures[t].has_alpha, textures[t].has_alpha_cutoff);
        });
    }
}

// A negative strength gives 0, and so does NaN, because fmaxf returns its other operand.
f32 import_emission_intensity(const GltfMaterial* material) {
    return fmaxf(material->emissive_strength, 0.0f) * QV_MATERIAL_EMISSION_SCALE;
}
