// import_materials.cpp: material variants, shader choice and the finished material blobs.
#include "engine/assets/import/import_materials.h"

#include <string.h>

#include "engine/assets/import/asset_importer_material_build.h"
#include "engine/assets/import/asset_importer_material_pass.h"
#include "engine/assets/import/import_model.h"
#include "engine/assets/import/import_primitive.h"
#include "engine/assets/import/import_vrm_toon.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

namespace {

bool materials_fail(GltfImport* import, Allocator* allocator, const char* pattern, const FmtArgs* args) {
    // The pattern is expanded into the caller's allocator before import_fail gets it. When
    // formatting yields no text, the raw pattern stands in, so a failure still carries a message,
    // only without its names filled in.
    String message = string_fmt(allocator, pattern, args);
    return import_fail(import, allocator, message.value ? message.value : pattern);
}

// The variants (bit j: variant j) the primitives of the document ask of material m.
u32 materials_variant_mask(const GltfDocument* doc, u32 m, bool skinned_document) {
    // import_primitive_flags gives the variant number and this turns it into a bit: primitives
    // with flags 0 and 3 on the same material give mask 1 | 8 = 9, so variants 0 and 3 are built
    // and 1 and 2 are not.
    u32 mask = 0;
    for (u32 i = 0; i < doc->mesh_count; i++)
        for (u32 p = 0; p < doc->meshes[i].primitive_count; p++) {
            const GltfPrimitive* prim = &doc->meshes[i].primitives[p];
            if (prim->material == (i32)m) mask |= 1u << import_primitive_flags(prim);
        }
    // A material no primitive uses still gets one variant, so each material yields at least one
    // blob: bit 1 (skinned) in a skinned document, bit 0 (plain) otherwise.
    return mask ? mask : 1u << (skinned_document ? 1u : 0u);
}

// The first shader_override naming the material decides (an empty shader chooses nothing); then
// the pack's rule. Null with no choice.
const char* materials_shader_choice(const GltfImport* import, const char* name, const char** label) {
    // Overrides and pack rules are matched by name, so an unnamed material cannot be chosen for
    // and keeps the default shader.
    if (!name) return nullptr;
    if (import->settings) {
        // The relative pointer is resolved only when the list has entries; with a count of 0, o
        // stays null and the loop never reads it.
        u32 n = blob_ptr_count(&import->settings->shader_override);
        const MaterialShaderOverride* o =
            n ? (const MaterialShaderOverride*)blob_rel_resolve(&import->settings->shader_override) : nullptr;
        for (u32 i = 0; i < n; i++) {
            if (strcmp(blob_string_text(&o[i].material), name) != 0) continue;
            if (o[i].shader.len) {
                *label = "shader_override";
                return blob_string_text(&o[i].shader);
            }
            // The search ends at the first entry with this name even if its shader is empty; a
            // later entry for the same material is not looked at, and the pack's rule decides.
            break;
        }
    }
    const char* rule = import_pack_material_shader(import->pack, name);
    if (rule && rule[0]) {
        *label = "pack material_shaders";
        return rule;
    }
    return nullptr;
}

// Grows by doubling, from 8 when the list started empty. The allocator has no free call here, so
// an outgrown array simply stays with it, and pointers into list->items must not be kept across an
// append.
void materials_append(ImportedMaterialList* list, const ImportedMaterial& item, Allocator* allocator) {
    if (list->count == list->capacity) {
        u32 grown = list->capacity ? list->capacity * 2 : 8;
        ImportedMaterial* items =
            (ImportedMaterial*)allocator->alloc(allocator->user, sizeof(ImportedMaterial) * grown, 16, 0);
        if (list->count) memcpy(items, list->items, sizeof(ImportedMaterial) * list->count);
        list->items = items;
        list->capacity = grown;
    }
    list->items[list->count++] = item;
}

}  // namespace

bool import_build_materials(GltfImport* import, const char* folder, Allocator* allocator, ImportedMaterialList* list) {
    GltfDocument* doc = &import->doc;
    *list = {};
    // Two variants per material is a first guess, not a limit: the mask can ask for four, and
    // materials_append grows the list then. With no materials, nothing is allocated.
    list->capacity = doc->material_count * 2;
    list->items = list->capacity ? (ImportedMaterial*)allocator->alloc(allocator->user,
                                                                       sizeof(ImportedMaterial) * list->capacity, 16, 0)
                                 : nullptr;
    const char* default_path = import->shader_path ? import->shader_path : default_material_shader_path();
    // The default shader is looked up once and kept in the import, so a shader already set there
    // is used as it is.
    if (!import->shader && import->find_shader)
        import->shader = import->find_shader(import->find_shader_user, default_path, allocator);
    // The default shader must exist even if every material chooses its own, because it is the
    // starting value for each variant below.
    if (!import->shader)
        return materials_fail(import, allocator, "material shader % is not cooked", FMT_ARGS(default_path));
    bool skinned_document = import_document_is_skinned(import);
    MaterialShaderLoader loader = {import->find_shader, import->find_shader_user};

    for (u32 i = 0; i < doc->material_count; i++) {
        const GltfMaterial* gm = &doc->materials[i];
        const char* label_name = gm->name ? gm->name : "(unnamed)";
        // Each set bit becomes one blob. The bit number j goes into both the file stem and the
        // build, so the name and the contents describe the same variant.
        u32 mask = materials_variant_mask(doc, i, skinned_document);
        for (u32 j = 0; j < 4; j++) {
            if (!(mask & (1u << j))) continue;
            char stem[QV_IMPORT_MATERIAL_NAME_CAPACITY];
            // The stem is made from the unique file name, the material index and the variant
            // number. import_build_model makes its variant paths from the same three values, so a
            // change to one side has to be made on the other or the model will point at files that
            // do not exist.
            import_material_name(stem, sizeof stem, import_material_file_name(import, i), i, j);

            const char* label = nullptr;
            const char* chosen = materials_shader_choice(import, gm->name, &label);
            const MaterialShaderBlobAsset* shader = import->shader;
            const char* shader_name = default_path;
            if (chosen) {
                // A chosen shader never falls back to the default: with no finder set, or when the
                // finder returns nothing, the import fails, and the label says which rule made the
                // choice.
                shader =
                    import->find_shader ? import->find_shader(import->find_shader_user, chosen, allocator) : nullptr;
                if (!shader)
                    return materials_fail(import, allocator, "% for material '%' names an uncooked shader %",
                                          FMT_ARGS(label, label_name, chosen));
                shader_name = chosen;
            }
            ImportOverrideList overrides = {};
            import_select_material_overrides(&overrides, import->settings, gm->name, allocator);

            BlobBuilder b;
            // Each variant gets its own builder, told to avoid the caller's arena. Temporary data
            // made through scratch sits in the builder's arena and goes away with it, so only what
            // is copied to allocator may outlive this pass.
            blob_builder_begin_avoiding(&b, allocator_arena(allocator), 0);
            Allocator scratch;
            arena_allocator(&scratch, b.arena);
            MaterialBlobAsset* m = import->toon ? vrm_toon_build_material(import->toon, import, i, shader, shader_name,
                                                                          folder, &overrides, &b)
                                                : material_build(import, i, shader, shader_name, folder, false, j,
                                                                 loader, &overrides, &scratch, &b);
            // The steps below run in order and each needs ok, so the first one to fail sets the
            // message and the later ones leave a failed material alone.
            bool ok = m != nullptr;
            const char* failure = "material '%' build failed";
            // The pack's bias goes only to materials with a nonzero alpha cutoff, and a bias of 0
            // means the pack asks for none. It is set before the pass override, which therefore
            // works on the biased material.
            if (ok && import->pack && import->pack->cutout_shadow_bias != 0 && m->alpha_cutoff)
                m->depth_bias = import->pack->cutout_shadow_bias;
            if (ok && import->settings && gm->name &&
                !material_apply_pass_override(&b, m, import->settings, gm->name)) {
                ok = false;
                failure = "pass_override for material '%' failed";
            }
            if (ok && !import_merge_quality_drops(&b, m, &overrides, stem)) {
                ok = false;
                failure = "material_override quality_drops for material '%' failed";
            }
            if (!ok) {
                // The builder is ended before the error is formatted; label_name points into the
                // document or at a literal, so it stays valid.
                blob_builder_end(&b);
                return materials_fail(import, allocator, failure, FMT_ARGS(label_name));
            }
            // The header is written last, once the overrides above have finished adding to the
            // blob.
            blob_write_header(&m->header, &b, "MaterialBlobAsset");
            ImportedMaterial item = {};
            // stem is a stack buffer reused for the next variant, so the list entry needs its own
            // copy.
            item.stem = cstr_dup_n(allocator, stem, (u32)strlen(stem));
            void* blob = nullptr;
            // Finishing hands the blob to the caller's allocator and closes the builder, which is
            // why only the failure path calls blob_builder_end.
            blob_builder_finish(&b, allocator, &blob, &item.size);
            item.blob = (MaterialBlobAsset*)blob;
            materials_append(list, item, allocator);
        }
    }
    return true;
}

char* import_custom_material_to_text(GltfImport* import, u32 index, const char* folder, Allocator* allocator,
                                     u32* length) {
    *length = 0;
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), 0);
    Allocator scratch;
    arena_allocator(&scratch, b.arena);
    const char* path = import->shader_path ? import->shader_path : default_material_shader_path();
    // Shader choice, pack bias and overrides are not applied here: the variant is 0, the override
    // list is null, and import->shader is used as the caller left it, with no lookup as in
    // import_build_materials.
    MaterialBlobAsset* m = material_build(import, index, import->shader, path, folder, false, 0,
                                          {import->find_shader, import->find_shader_user}, nullptr, &scratch, &b);
    char* text = nullptr;
    if (m) {
        blob_write_header(&m->header, &b, "MaterialBlobAsset");
        // qvtext_write reads a finished blob, so the material is first laid out in scratch; only
        // the text is wanted in the caller's allocator.
        void* blob = scratch.alloc(scratch.user, b.size, 16, 0);
        blob_builder_finish_into(&b, blob);
        StringBuilder sb = sb_create(8192, &scratch);
        if (qvtext_write(&sb, &material_blob_asset_type, blob, QV_BLOB_ASSET_VERSION)) {
            // The text is copied out before the builder ends, because the string builder's memory
            // is in the arena released below. If the build or the writing fails, text stays null
            // and length stays 0.
            text = cstr_dup_n(allocator, sb.data, (u32)sb.length);
            *length = (u32)sb.length;
        }
    }
    blob_builder_end(&b);
    return text;
}
