// asset_importer_material_build.cpp: the standard mapping of glTF materials, the choice between it
// and a custom description, and the generated material file.
#include "engine/assets/import/asset_importer_material_build.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material_links.h"
#include "lib/data/json_parser.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Maps a glTF material to a MaterialBlobAsset record in the caller's open blob and writes that
// record out as generated text. material_write_qvt drives the path: it checks the file on disk,
// has material_build choose the builder, then flattens the blob and converts it to text. The
// choice depends on the material's extras: a custom description goes to material_from_custom,
// anything else to material_from_gltf, which fills the properties the shader declares by matching
// their names. No state is kept between calls. A builder that returns null may leave a partly
// written record behind, so the blob must then be dropped, as material_write_qvt does.
const char* default_material_shader_path(void) {
    return "/shaders/renderer/standard.glsl";
}

// ---- Colours ----

static f32 srgb_decode(f32 x) {
    return x <= 0.04045f ? x / 12.92f : powf((x + 0.055f) / 1.055f, 2.4f);
}

// Encodes in f64, then rounds to f32. For example 0.5 gives about 0.7354 on the power branch and
// 0.001 gives 0.01292 on the linear one. Nothing is clamped, so an emissive factor above 1 encodes
// to a value above 1.
f32 material_linear_to_srgb(f32 linear) {
    f64 c = linear;
    f32 s = (f32)(c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055);
    // The rounded encoding need not decode closest to the factor: its two neighbours are tried
    // too, and on equal error the earlier candidate stays.
    const f32 candidates[3] = {s, nextafterf(s, -INFINITY), nextafterf(s, INFINITY)};
    f32 best = s, best_error = INFINITY;
    for (f32 x : candidates) {
        // Leaves out negative candidates and NaN. For 0 the lower neighbour is a tiny negative
        // number and is skipped here; for a negative or NaN input no candidate passes, and the
        // plain encoding is returned as it is.
        if (!(x >= 0.0f)) continue;
        f32 error = fabsf(srgb_decode(x) - linear);
        if (error < best_error) best = x, best_error = error;
    }
    return best;
}

// ---- The standard mapping ----

static bool property_takes_value(u32 type) {
    // Decides which declared properties get a record. write_standard_properties asks it twice,
    // once to size the array and once to fill it, so a type added here also needs a branch there.
    return type == MAT_PROP_FLOAT || type == MAT_PROP_VEC4 || type == MAT_PROP_TEXTURE || type == MAT_PROP_COLOR3 ||
           type == MAT_PROP_COLOR4;
}

static bool texture_in_range(const GltfDocument* doc, i32 texture) {
    // The sign is tested before the cast, because -1, the value for no texture, would turn into a
    // huge u32.
    return texture >= 0 && (u32)texture < doc->texture_count;
}

static const char* material_label(const GltfMaterial* m) {
    return m->name && m->name[0] ? m->name : "(unnamed)";
}

// Picks the value by the shader's property name. A float property with a name not listed here is
// still written, with the value 0.
static f32 standard_float(const GltfImport* import, const GltfMaterial* m, const char* name) {
    if (cstr_eq(name, "smoothness")) {
        // Smoothness is the inverse of roughness: a factor of 0.3 without a texture gives 0.7.
        // With a texture the factor is not carried over, so 0.3 gives 1.0 after a warning, and a
        // factor of 1 gives 1.0 silently.
        if (m->metallic_roughness_texture < 0) return 1.0f - m->roughness_factor;
        if (m->roughness_factor < 1.0f)
            QV_LOG_WARN("assets", "glb: roughnessFactor % with a roughness texture is imported as 1",
                        m->roughness_factor);
        return 1.0f;
    }
    if (cstr_eq(name, "emission_intensity")) return import_emission_intensity(m);
    if (cstr_eq(name, "metallic")) return m->metallic_factor;
    // The strength counts only when occlusion and metallic-roughness use the same texture index,
    // as one texture then supplies both. Two different indices give 0 even if they lead to the
    // same image.
    if (cstr_eq(name, "occlusion_strength"))
        return texture_in_range(&import->doc, m->occlusion_texture) &&
                       m->occlusion_texture == m->metallic_roughness_texture
                   ? m->occlusion_strength
                   : 0.0f;
    // The offset is relative to a cutoff of 0.5: a MASK cutoff of 0.3 gives -0.2, and 0.5 gives 0.
    if (cstr_eq(name, "alpha_cutoff_offset")) return m->alpha_mode == GLTF_ALPHA_MASK ? m->alpha_cutoff - 0.5f : 0.0f;
    return 0.0f;
}

static ColorF32 standard_color(const GltfMaterial* m, const char* name) {
    if (cstr_eq(name, "emission_color"))
        return {material_linear_to_srgb(m->emissive_factor[0]), material_linear_to_srgb(m->emissive_factor[1]),
                material_linear_to_srgb(m->emissive_factor[2]), 1.0f};
    // Only the three colour channels are encoded. Alpha is a coverage value, not a colour, and is
    // copied unchanged.
    if (cstr_eq(name, "color"))
        return {material_linear_to_srgb(m->base_color_factor[0]), material_linear_to_srgb(m->base_color_factor[1]),
                material_linear_to_srgb(m->base_color_factor[2]), m->base_color_factor[3]};
    // A colour or VEC4 property with another name gets all zeros, alpha included.
    return {};
}

// The texture asset path of a slot; empty when the slot has no texture in range. The file-name
// part comes from the same function that names the texture's own file, so the two always agree
// (a name it refuses leaves the path empty after its ERROR line).
static void standard_texture_path(const GltfImport* import, const GltfMaterial* m, const char* slot, const char* folder,
                                  char* out, u32 capacity) {
    // Set first, so that each early return below leaves a valid empty string.
    out[0] = 0;
    const GltfDocument* doc = &import->doc;
    i32 t = import_material_texture_slot(m, slot);
    // A slot without a texture is normal, so it is dropped here in silence;
    // import_custom_texture_path would log an ERROR for the same index.
    if (!texture_in_range(doc, t)) return;
    i32 image = doc->textures[t].source;
    if (image < 0 || (u32)image >= doc->image_count) return;
    import_custom_texture_path(import, t, folder, out, capacity);
}

static void write_standard_properties(const GltfImport* import, const GltfMaterial* m,
                                      const MaterialShaderBlobAsset* shader, const char* folder,
                                      MaterialBlobAsset* root, BlobBuilder* builder) {
    // The array is allocated once at its final size, so the matching properties are counted before
    // any is written. A shader that declares a float, a uint and a texture gives taken = 2, and
    // the float and texture land in records 0 and 1.
    u32 count = 0, taken = 0;
    const MaterialShaderPropertyBlob* declared =
        shader ? material_shader_property_items(&shader->properties, &count) : nullptr;
    for (u32 i = 0; i < count; i++) taken += property_takes_value(declared[i].type) ? 1u : 0u;
    MaterialPropertyBlob* out = (MaterialPropertyBlob*)blob_builder_alloc_array(
        builder, &root->properties, sizeof(MaterialPropertyBlob), 4, blob_type_hash("MaterialPropertyBlob"), taken);
    u32 next = 0;
    for (u32 i = 0; i < count; i++) {
        const MaterialShaderPropertyBlob* p = &declared[i];
        if (!property_takes_value(p->type)) continue;
        // next advances only for accepted properties, so the records are packed and their order is
        // the shader's. The pointer stays in use while strings are added to the same builder,
        // which relies on the builder not moving earlier records.
        MaterialPropertyBlob* dst = &out[next++];
        const char* name = blob_string_text(&p->name);
        blob_builder_string(builder, &dst->name, name, p->name.len);
        if (p->type == MAT_PROP_FLOAT) {
            dst->type = MAT_PROP_FLOAT;
            dst->f = standard_float(import, m, name);
        } else if (p->type == MAT_PROP_TEXTURE) {
            char path[256];
            standard_texture_path(import, m, name, folder, path, sizeof path);
            dst->type = MAT_PROP_TEXTURE;
            // Runs for an empty path too: the property then still has its record, with a reference
            // that names no texture.
            material_write_texture_ref(builder, &dst->texture, path);
        } else {
            // Only COLOR3 keeps its own tag; COLOR4 and VEC4 are both stored as COLOR4.
            dst->type = p->type == MAT_PROP_COLOR3 ? MAT_PROP_COLOR3 : MAT_PROP_COLOR4;
            dst->c4 = standard_color(m, name);
        }
    }
}

// Adds the one pass a standard cutout has, using a shader made for cutout shadows so that holes in
// the surface are also holes in its shadow. Culling is off, so both sides of thin geometry such as
// leaves cast.
static void write_cutout_shadow_pass(MaterialBlobAsset* root, BlobBuilder* builder) {
    MaterialPassBlob* pass = (MaterialPassBlob*)blob_builder_alloc_array(
        builder, &root->passes, sizeof(MaterialPassBlob), 4, blob_type_hash("MaterialPassBlob"), 1);
    const char* source = QV_MATERIAL_CUTOUT_SHADOW_SHADER;
    blob_builder_string(builder, &pass->source, source, (u32)strlen(source));
    pass->phase = RENDERER_PHASE_SHADOW;
    pass->cull_mode = GPU_CULL_NONE;
    pass->depth_compare = GPU_COMPARE_GREATER;
    // With a GREATER compare the larger depth is the nearer one, so both biases are negative: they
    // push the stored depth away from the light and reduce self-shadowing.
    pass->depth_bias = -800.0f;
    pass->slope_scaled_depth_bias = -8.0f;
    blob_builder_alloc_array(builder, &pass->keywords, sizeof(MaterialKeywordBlob), 4,
                             blob_type_hash("MaterialKeywordBlob"), 0);
}

// Expects a freshly allocated record: is_transparent and blend are written only for BLEND and
// otherwise keep what the record held.
void material_gltf_render_state(MaterialBlobAsset* root, const GltfMaterial* m) {
    root->depth_test = 1;
    root->depth_write = 1;
    root->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    root->cull_mode = m->double_sided ? GPU_CULL_NONE : GPU_CULL_BACK;
    root->alpha_cutoff = m->alpha_mode == GLTF_ALPHA_MASK ? 1u : 0u;
    if (m->alpha_mode == GLTF_ALPHA_BLEND) {
        root->is_transparent = 1;
        // Blended surfaces still test depth but do not write it, so one of them cannot hide
        // another drawn after it.
        root->depth_write = 0;
        root->blend = material_alpha_blend();
    }
}

// The shared index check of both entry points. It accepts a null import, which it reports as a
// table of length 0.
static const GltfMaterial* material_at(const GltfImport* import, u32 index) {
    if (import && index < import->doc.material_count) return &import->doc.materials[index];
    QV_LOG_ERROR("assets", "material %: no such material (materials.len=%)", index,
                 import ? import->doc.material_count : 0u);
    return nullptr;
}

MaterialBlobAsset* material_from_gltf(const GltfImport* import, u32 material_index,
                                      const MaterialShaderBlobAsset* shader, const char* shader_path,
                                      const char* texture_folder, bool force_cutout, u32 feature_flags,
                                      const ImportOverrideList* overrides, BlobBuilder* builder) {
    const GltfMaterial* m = material_at(import, material_index);
    if (!m) return nullptr;
    if (!texture_folder) texture_folder = "";
    MaterialBlobAsset* root = (MaterialBlobAsset*)blob_builder_alloc(builder, sizeof(MaterialBlobAsset), 8);
    material_write_shader_source(builder, root, shader_path);
    material_gltf_render_state(root, m);
    // Has to follow material_gltf_render_state, which overwrites alpha_cutoff, and precede the
    // test below that adds the shadow pass.
    if (force_cutout) root->alpha_cutoff = 1;
    root->alpha_authoritative = 1;
    root->sampler = import_material_sampler(import, material_index);
    if (root->alpha_cutoff) write_cutout_shadow_pass(root, builder);
    const char* keywords[QV_IMPORT_RENDERER_KEYWORDS_MAX];
    u32 keyword_count = import_renderer_keywords(feature_flags, m->alpha_mode,
                                                 texture_in_range(&import->doc, m->emissive_texture), keywords);
    if (!import_merge_keywords(builder, root, keywords, nullptr, keyword_count, overrides, material_label(m)))
        return nullptr;
    write_standard_properties(import, m, shader, texture_folder, root, builder);
    return root;
}

// ---- The choice ----

MaterialBlobAsset* material_build(const GltfImport* import, u32 material_index, const MaterialShaderBlobAsset* shader,
                                  const char* shader_path, const char* texture_folder, bool force_cutout,
                                  u32 feature_flags, MaterialShaderLoader loader, const ImportOverrideList* overrides,
                                  Allocator* allocator, BlobBuilder* builder) {
    const GltfMaterial* m = material_at(import, material_index);
    if (!m) return nullptr;
    // Null means no usable qv_material member, whether extras are absent, lack it or are malformed
    // before it is reached. The standard mapping is then used. force_cutout and feature_flags
    // affect that mapping only.
    char* text = import_custom_material_text(m->extras, allocator);
    if (!text)
        return material_from_gltf(import, material_index, shader, shader_path, texture_folder, force_cutout,
                                  feature_flags, overrides, builder);
    const GltfCustomMaterial* custom =
        (const GltfCustomMaterial*)_json_parse(text, &gltf_custom_material_type, allocator);
    // A description that is present but does not parse fails the material; it does not fall back
    // to the standard mapping, which would hide the mistake behind a plausible result.
    if (!custom) {
        QV_LOG_ERROR("assets", "material '%': qv_material parse failed", material_label(m));
        return nullptr;
    }
    MaterialBlobAsset* root =
        material_from_custom(custom, import, texture_folder, loader, overrides, allocator, builder);
    // Set here because material_from_custom receives the description but not the material index
    // that the sampler lookup needs.
    if (root) root->sampler = import_material_sampler(import, material_index);
    return root;
}

// ---- The generated file ----

static bool model_has_joints(const GltfDocument* doc) {
    // Stops at the first primitive with joint data. The answer is for the whole model, so a
    // material used only by its unskinned parts gets the skinned flag as well.
    for (u32 i = 0; i < doc->mesh_count; i++)
        for (u32 p = 0; p < doc->meshes[i].primitive_count; p++)
            if (doc->meshes[i].primitives[p].joints && doc->meshes[i].primitives[p].joint_count) return true;
    return false;
}

u32 material_write_qvt(const GltfImport* import, u32 material_index, const char* path,
                       const MaterialShaderBlobAsset* shader, const char* shader_path, const char* texture_folder,
                       bool force_cutout) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* a = &scope.allocator;
    OsFileData old = os_read_file(path, a);
    // Checked before anything is built, so an edited file is kept even when the material itself
    // would no longer build. A file that cannot be read, such as one not yet generated, goes on to
    // be written.
    if (old.ok && qvtext_was_edited((const char*)old.data, old.size)) {
        QV_LOG_WARN("assets", "material file % was edited since it was generated; it is kept as it is", path);
        temp_alloc_scope_end(&scope);
        return 1;
    }
    u32 flags = import && model_has_joints(&import->doc) ? (u32)MATERIAL_FEATURE_SKINNED : 0u;
    BlobBuilder b;
    // The builder is asked to avoid the scope's arena, since the parsed description, the flat blob
    // and the text are allocated there while the builder is open.
    blob_builder_begin_avoiding(&b, scope.arena, 0);
    MaterialBlobAsset* m = material_build(import, material_index, shader, shader_path, texture_folder, force_cutout,
                                          flags, {material_shader_load_cooked, nullptr}, nullptr, a, &b);
    // Everything is copied and written before the builder ends: on a thread with one scratch arena
    // the builder's end rewinds that arena, taking what was allocated after it began.
    u32 ok = 0;
    if (m) {
        // The header belongs to the bytes copied below, so it is written before the blob is
        // flattened.
        blob_write_header(&m->header, &b, "MaterialBlobAsset");
        void* blob = a->alloc(a->user, b.size, 16, 0);
        blob_builder_finish_into(&b, blob);
        StringBuilder sb = sb_create(8192, a);
        // The text must be complete before the file is touched: if the conversion fails, the &&
        // skips the write and the old file stays.
        ok = qvtext_write_generated(&sb, &material_blob_asset_type, blob, QV_BLOB_ASSET_VERSION) &&
                     import_write_replacing(path, sb.data, sb.length, a)
                 ? 1u
                 : 0u;
    }
    blob_builder_end(&b);
    temp_alloc_scope_end(&scope);
    return ok;
}
