// import_vrm_toon.cpp: the toon parameter scan of a GLB and the toon material writer.
#include "engine/assets/import/import_vrm_toon.h"

#include <stddef.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material_build.h"
#include "engine/assets/import/asset_importer_material_custom.h"
#include "engine/assets/import/asset_importer_material_links.h"
#include "engine/assets/import/import_read.h"
#include "lib/byte_order.h"
#include "lib/data/gltf.h"
#include "lib/data/json_parser.h"
#include "lib/string_builder.h"

namespace {

// Says how a JSON value is read and what the target field must be: f32 for VRM_F32, three f32 for
// VRM_COLOR, i32 for the two texture kinds and u32 for VRM_WIDTH_MODE.
enum VrmKeyKind { VRM_F32, VRM_COLOR, VRM_TEXTURE, VRM_SHIFT_TEXTURE, VRM_WIDTH_MODE };

// One row of the key table. The offset counts bytes from the start of VrmToonMaterial, and
// vrm_read_key casts the field by kind without any check, so a kind that does not fit its field
// would overwrite its neighbours or store the wrong type.
struct VrmKey {
    const char* key;
    u32 kind;
    u32 offset;
};

#define VRM_KEY(key, kind, field) \
    { key, kind, (u32)offsetof(VrmToonMaterial, field) }
// Keys are matched exactly, including case. A new parameter needs a row here, and also a line in
// vrm_toon_defaults when its value for an absent key is not zero. VRM_COLOR stands for any three
// numbers, which is why faceShadingCenter uses it, and the enabled flags are read as plain
// numbers.
const VrmKey k_vrm_keys[] = {
    VRM_KEY("shadeColorFactor", VRM_COLOR, shade_color_factor),
    VRM_KEY("shadeMultiplyTexture", VRM_TEXTURE, shade_texture),
    VRM_KEY("shadingShiftFactor", VRM_F32, shading_shift),
    VRM_KEY("shadingToonyFactor", VRM_F32, shading_toony),
    VRM_KEY("shadingShiftTexture", VRM_SHIFT_TEXTURE, shading_shift_texture),
    VRM_KEY("giEqualizationFactor", VRM_F32, gi_equalization),
    VRM_KEY("matcapFactor", VRM_COLOR, matcap_factor),
    VRM_KEY("matcapTexture", VRM_TEXTURE, matcap_texture),
    VRM_KEY("parametricRimColorFactor", VRM_COLOR, rim_color_factor),
    VRM_KEY("parametricRimFresnelPowerFactor", VRM_F32, rim_fresnel_power),
    VRM_KEY("parametricRimLiftFactor", VRM_F32, rim_lift),
    VRM_KEY("rimLightingMixFactor", VRM_F32, rim_lighting_mix),
    VRM_KEY("rimMultiplyTexture", VRM_TEXTURE, rim_texture),
    VRM_KEY("highlightColorFactor", VRM_COLOR, highlight_color_factor),
    VRM_KEY("highlightShiftFactor", VRM_F32, highlight_shift),
    VRM_KEY("highlightToonyFactor", VRM_F32, highlight_toony),
    VRM_KEY("highlightEnabledFactor", VRM_F32, highlight_enabled),
    VRM_KEY("highlightUseTexture", VRM_F32, highlight_use_texture),
    VRM_KEY("highlightMultiplyTexture", VRM_TEXTURE, highlight_texture),
    VRM_KEY("faceShadingNormalBlend", VRM_F32, face_normal_blend),
    VRM_KEY("faceShadingCenter", VRM_COLOR, face_center),
    VRM_KEY("outlineColorFactor", VRM_COLOR, outline_color_factor),
    VRM_KEY("outlineWidthFactor", VRM_F32, outline_width),
    VRM_KEY("outlineLightingMixFactor", VRM_F32, outline_lighting_mix),
    VRM_KEY("outlineWidthMode", VRM_WIDTH_MODE, outline_width_mode),
    VRM_KEY("blushTintFactor", VRM_COLOR, blush_tint_factor),
    VRM_KEY("blushValueFactor", VRM_F32, blush_value),
    VRM_KEY("blushMultiplyTexture", VRM_TEXTURE, blush_texture),
    VRM_KEY("nervousTintFactor", VRM_COLOR, nervous_tint_factor),
    VRM_KEY("nervousValueFactor", VRM_F32, nervous_value),
    VRM_KEY("nervousMultiplyTexture", VRM_TEXTURE, nervous_texture),
    VRM_KEY("starEyesTintFactor", VRM_COLOR, star_eyes_tint_factor),
    VRM_KEY("starEyesValueFactor", VRM_F32, star_eyes_value),
    VRM_KEY("starEyesMaskTexture", VRM_TEXTURE, star_eyes_texture),
    VRM_KEY("tearyEnabled", VRM_F32, teary_enabled),
    VRM_KEY("tearyValueFactor", VRM_F32, teary_value),
    VRM_KEY("tearyFrequencyFactor", VRM_F32, teary_frequency),
    VRM_KEY("tearySpeedFactor", VRM_F32, teary_speed),
    VRM_KEY("tearyAmplitudeFactor", VRM_F32, teary_amplitude),
    VRM_KEY("tearyNoiseTexture", VRM_TEXTURE, teary_noise_texture),
    VRM_KEY("tearyMaskTexture", VRM_TEXTURE, teary_mask_texture),
    VRM_KEY("rimVertexColorMaskEnabled", VRM_F32, rim_vertex_color_mask),
    VRM_KEY("outlineVertexColorMaskEnabled", VRM_F32, outline_vertex_color_mask),
};
#undef VRM_KEY

// Each case has to consume the whole JSON value, because the object loop that called it carries on
// from wherever the reader stops.
void vrm_read_key(JsonReader* r, VrmToonMaterial* m, const VrmKey* k) {
    u8* field = (u8*)m + k->offset;
    switch (k->kind) {
        case VRM_F32:
            json_read_number(r, (f32*)field);
            break;
        case VRM_COLOR:
            json_read_vec3(r, (f32*)field);
            break;
        case VRM_TEXTURE:
            *(i32*)field = json_read_texture_index(r);
            break;
        // Fills two fields from one value: the texture index goes to the row's field and the scale
        // to shading_shift_scale, which has no row of its own.
        case VRM_SHIFT_TEXTURE:
            *(i32*)field = json_read_texture_index_scale(r, &m->shading_shift_scale);
            break;
        // Only a JSON string can select a mode. Any other value is skipped so that the reader
        // still moves past it, and the mode becomes VRM_OUTLINE_NONE, as it does for an unknown
        // string.
        case VRM_WIDTH_MODE: {
            json_reader_skip_ws(r);
            char* text = json_reader_peek(r) == '"' ? json_reader_string(r) : nullptr;
            if (!text) json_reader_skip_value(r);
            *(u32*)field = text && strcmp(text, "worldCoordinates") == 0    ? (u32)VRM_OUTLINE_WORLD
                           : text && strcmp(text, "screenCoordinates") == 0 ? (u32)VRM_OUTLINE_SCREEN
                                                                            : (u32)VRM_OUTLINE_NONE;
            break;
        }
    }
}

void vrm_copy3(f32 out[4], const f32 v[3], f32 w) {
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
    out[3] = w;
}

void vrm_set4(f32 out[4], f32 x, f32 y, f32 z, f32 w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

// Decides whether a shader property gets an entry in the material. Numeric kinds are always kept,
// a texture only when the material has one for that name, and other types are dropped.
// vrm_toon_build_material asks twice, once to count and once to write, so the answer must depend
// on nothing that changes in between.
bool vrm_kept(const MaterialShaderPropertyBlob* p, const GltfMaterial* gltf, const VrmToonMaterial* toon) {
    const char* name = blob_string_text(&p->name);
    switch (p->type) {
        case MAT_PROP_FLOAT:
        case MAT_PROP_VEC4:
        case MAT_PROP_COLOR3:
        case MAT_PROP_COLOR4:
            return true;
        case MAT_PROP_TEXTURE:
            return vrm_toon_texture(gltf, toon, name) >= 0;
        default:
            return false;
    }
}

}  // namespace

// Must run on a record before vrm_toon_parse, which writes only the keys it finds. It also serves
// alone for materials that have no toon record.
void vrm_toon_defaults(VrmToonMaterial* m) {
    // Zero is the wanted default for the fields not set below, among them the rim, highlight and
    // outline colours.
    memset(m, 0, sizeof *m);
    const f32 one[3] = {1, 1, 1};
    // 12 bytes are the three floats of a colour.
    memcpy(m->shade_color_factor, one, 12);
    memcpy(m->matcap_factor, one, 12);
    memcpy(m->blush_tint_factor, one, 12);
    memcpy(m->nervous_tint_factor, one, 12);
    memcpy(m->star_eyes_tint_factor, one, 12);
    // Texture fields need -1 because 0 is a valid index: left at zero, each unset slot would point
    // at the document's first texture.
    m->shade_texture = m->shading_shift_texture = m->matcap_texture = m->rim_texture = m->highlight_texture =
        m->blush_texture = m->nervous_texture = m->star_eyes_texture = m->teary_noise_texture = m->teary_mask_texture =
            -1;
    m->shading_toony = 0.9f;
    m->shading_shift_scale = 1.0f;
    m->gi_equalization = 0.9f;
    m->rim_fresnel_power = 5.0f;
    m->rim_lighting_mix = 1.0f;
    m->outline_lighting_mix = 1.0f;
    m->teary_value = 1.0f;
    m->teary_frequency = 3.0f;
    m->teary_speed = 0.3f;
    m->teary_amplitude = 0.008f;
}

// Overwrites only the keys that are present, and a repeated key takes its last value. The record
// is marked present even when the object is empty.
void vrm_toon_parse(JsonReader* r, VrmToonMaterial* m) {
    // The return on a match matters: falling through to the skip would swallow the value after the
    // one just read.
    json_read_object(r, [&](const char* key) {
        for (const VrmKey& k : k_vrm_keys)
            if (strcmp(key, k.key) == 0) return vrm_read_key(r, m, &k);
        json_reader_skip_value(r);
    });
    m->present = 1;
}

// Looks for extensions and, inside it, VRMC_materials_mtoon, and skips everything else. found is
// only ever set, never cleared, so one variable can be passed along for all materials.
void vrm_toon_parse_material_extensions(JsonReader* r, VrmToonMaterial* m, u32* found) {
    json_read_object(r, [&](const char* key) {
        if (strcmp(key, "extensions") != 0) return json_reader_skip_value(r);
        json_read_object(r, [&](const char* ext) {
            if (strcmp(ext, "VRMC_materials_mtoon") != 0) return json_reader_skip_value(r);
            vrm_toon_parse(r, m);
            *found = 1;
        });
    });
}

// Reads the JSON chunk of a GLB on its own, apart from the general glTF document, and returns one
// record per material. The result is null for data that is not a GLB, for a bad chunk length, and
// for a file in which no material has the toon extension.
VrmToonTable* vrm_toon_scan(const void* glb, u64 size, Allocator* allocator) {
    const u8* b = (const u8*)glb;
    // A GLB has a 12-byte header, then the first chunk's length at 12, its type at 16 and its data
    // from 20. The size test comes first so that these reads stay inside the buffer.
    if (!b || size < 20 || load_le32(b) != GLTF_GLB_MAGIC || load_le32(b + 16) != GLTF_GLB_CHUNK_JSON) return nullptr;
    u64 length = load_le32(b + 12);
    // With a size of 1000, a chunk length of 980 is accepted and 981 is refused.
    if (length + 20 > size) return nullptr;  // 64-bit: a length near 4 GiB cannot wrap past the check
    // The chunk has no terminator inside the file, so it is copied with one extra byte for the
    // closing zero.
    char* text = (char*)allocator->alloc(allocator->user, length + 1, 16, 0);
    memcpy(text, b + 20, length);
    text[length] = 0;
    // Sized for the maximum up front, since the number of materials is not known until the array
    // has been read.
    VrmToonMaterial* records =
        (VrmToonMaterial*)allocator->alloc(allocator->user, sizeof(VrmToonMaterial) * QV_VRM_TOON_MAX, 16, 1);
    u32 seen = 0, found = 0;
    JsonReader r;
    json_reader_init(&r, text, allocator);
    bool object = json_read_object(&r, [&](const char* key) {
        if (strcmp(key, "materials") != 0) return json_reader_skip_value(&r);
        json_reader_skip_ws(&r);
        if (!json_reader_expect(&r, '[')) return json_reader_skip_value(&r);
        for (;;) {
            // Handles an empty array and the end after a trailing comma, and stops when the text
            // runs out before the closing bracket.
            if (json_reader_expect(&r, ']') || json_reader_at_end(&r)) break;
            u32 before = r.pos;
            // Every material takes a record, with or without the extension, so that record i
            // belongs to material i of the document. Materials past the maximum are skipped, and
            // vrm_toon_build_material uses the defaults for them.
            if (seen < QV_VRM_TOON_MAX) {
                vrm_toon_defaults(&records[seen]);
                vrm_toon_parse_material_extensions(&r, &records[seen], &found);
                seen++;
            } else {
                json_reader_skip_value(&r);
            }
            // Malformed text can leave the reader where it was. Without this test the loop could
            // then run forever.
            if (r.pos == before) break;
            if (!json_reader_expect_comma(&r)) {
                json_reader_expect(&r, ']');
                break;
            }
        }
    });
    if (!object || !found) return nullptr;
    VrmToonTable* table = (VrmToonTable*)allocator->alloc(allocator->user, sizeof(VrmToonTable), 16, 1);
    // The table points at the records instead of copying them. Both come from the same allocator
    // and must live equally long.
    table->materials = records;
    table->count = seen;
    return table;
}

// Only alpha_cutoff has a value, and only in mask mode: a cutoff of 0.5 gives 0.5 for a masked
// material and 0 for a blended one. Any other float property becomes 0.
f32 vrm_toon_float(const GltfMaterial* gltf, const char* name) {
    return strcmp(name, "alpha_cutoff") == 0 && gltf->alpha_mode == GLTF_ALPHA_MASK ? gltf->alpha_cutoff : 0.0f;
}

// Packs the toon and glTF values into the four-float properties the shader declares, chosen by
// property name. The component order is a contract with the shader, so a change here needs the
// same change there.
void vrm_toon_vector(const GltfMaterial* g, const VrmToonMaterial* t, const char* name, f32 out[4]) {
    if (strcmp(name, "lit_color") == 0)
        return vrm_set4(out, g->base_color_factor[0], g->base_color_factor[1], g->base_color_factor[2],
                        g->base_color_factor[3]);
    if (strcmp(name, "shade_color") == 0) return vrm_copy3(out, t->shade_color_factor, 1);
    // The fourth component is not always alpha: here it carries the lighting mix, for emissive the
    // intensity and for face_params the normal blend.
    if (strcmp(name, "rim_color") == 0) return vrm_copy3(out, t->rim_color_factor, t->rim_lighting_mix);
    if (strcmp(name, "emissive") == 0) return vrm_copy3(out, g->emissive_factor, import_emission_intensity(g));
    if (strcmp(name, "matcap_color") == 0) return vrm_copy3(out, t->matcap_factor, 1);
    if (strcmp(name, "toon") == 0)
        return vrm_set4(out, t->shading_shift, t->shading_toony, t->rim_fresnel_power, t->rim_lift);
    if (strcmp(name, "highlight_color") == 0) return vrm_copy3(out, t->highlight_color_factor, 0);
    if (strcmp(name, "highlight_params") == 0)
        return vrm_set4(out, t->highlight_shift, t->highlight_toony, t->highlight_enabled, t->highlight_use_texture);
    if (strcmp(name, "face_params") == 0) return vrm_copy3(out, t->face_center, t->face_normal_blend);
    if (strcmp(name, "gi_params") == 0)
        return vrm_set4(out, t->gi_equalization, t->shading_shift_scale, 1, t->rim_vertex_color_mask);
    if (strcmp(name, "outline_color") == 0) return vrm_copy3(out, t->outline_color_factor, 1);
    if (strcmp(name, "outline_params") == 0)
        return vrm_set4(out, t->outline_width, t->outline_lighting_mix, (f32)t->outline_width_mode,
                        t->outline_vertex_color_mask);
    if (strcmp(name, "blush_color") == 0) return vrm_copy3(out, t->blush_tint_factor, 1);
    if (strcmp(name, "nervous_color") == 0) return vrm_copy3(out, t->nervous_tint_factor, 1);
    if (strcmp(name, "blush_params") == 0) return vrm_set4(out, t->blush_value, t->nervous_value, 0, 0);
    if (strcmp(name, "star_eyes_tint") == 0) return vrm_copy3(out, t->star_eyes_tint_factor, 1);
    // The teary values do not fit in one vector: enabled, value and amplitude travel here,
    // frequency and speed in teary_params2.
    if (strcmp(name, "star_teary_params") == 0)
        return vrm_set4(out, t->star_eyes_value, t->teary_enabled, t->teary_value, t->teary_amplitude);
    if (strcmp(name, "teary_params2") == 0) return vrm_set4(out, t->teary_frequency, t->teary_speed, 0, 0);
    // A name not listed above gives zeros with a w of 1.
    vrm_set4(out, 0, 0, 0, 1);
}

// Returns a texture index of the document, not an image index. An unknown name and an unset slot
// both give -1, which makes vrm_kept drop the property.
i32 vrm_toon_texture(const GltfMaterial* g, const VrmToonMaterial* t, const char* name) {
    struct Slot {
        const char* name;
        i32 texture;
    };
    const Slot slots[] = {
        {"map", g->base_color_texture},
        {"shade_map", t->shade_texture},
        {"normal_map", g->normal_texture},
        {"emissive_map", g->emissive_texture},
        {"matcap_map", t->matcap_texture},
        {"rim_map", t->rim_texture},
        {"shading_shift_map", t->shading_shift_texture},
        {"highlight_map", t->highlight_texture},
        {"blush_mask", t->blush_texture},
        {"nervous_mask", t->nervous_texture},
        {"star_eyes_mask", t->star_eyes_texture},
        {"teary_noise", t->teary_noise_texture},
        {"teary_mask", t->teary_mask_texture},
    };
    for (const Slot& s : slots)
        if (strcmp(name, s.name) == 0) return s.texture >= 0 ? s.texture : -1;
    return -1;
}

// Null for a missing import or an index past the document's materials. A missing shader is
// accepted and gives a material without properties of its own.
MaterialBlobAsset* vrm_toon_build_material(const VrmToonTable* table, const GltfImport* import, u32 index,
                                           const MaterialShaderBlobAsset* shader, const char* shader_path,
                                           const char* folder, const ImportOverrideList* overrides, BlobBuilder* b) {
    if (!import || index >= import->doc.material_count) return nullptr;
    const GltfMaterial* g = &import->doc.materials[index];
    VrmToonMaterial defaults;
    vrm_toon_defaults(&defaults);
    // A null table or an index past its count falls back to the defaults, so the material still
    // takes its base colour, emission and standard textures from glTF.
    const VrmToonMaterial* toon = table && index < table->count ? &table->materials[index] : &defaults;

    u32 shader_count = 0;
    const MaterialShaderPropertyBlob* props =
        shader ? material_shader_property_items(&shader->properties, &shader_count) : nullptr;
    u32 kept = 0;
    // Counted first because the property array is allocated once, at its exact size.
    for (u32 i = 0; i < shader_count; i++) kept += vrm_kept(&props[i], g, toon);

    // root and out are used across later builder calls, so this code depends on the builder not
    // moving memory it has already handed out.
    MaterialBlobAsset* root = (MaterialBlobAsset*)blob_builder_alloc(b, sizeof(MaterialBlobAsset), 8);
    material_write_shader_source(b, root, shader_path);
    material_gltf_render_state(root, g);
    MaterialPropertyBlob* out = (MaterialPropertyBlob*)blob_builder_alloc_array(
        b, &root->properties, sizeof(MaterialPropertyBlob), 4, blob_type_hash("MaterialPropertyBlob"), kept);
    // i walks the shader's properties and k the entries written. The test is the same as in the
    // count, so k ends at kept and never passes the array.
    for (u32 i = 0, k = 0; i < shader_count; i++) {
        if (!vrm_kept(&props[i], g, toon)) continue;
        MaterialPropertyBlob* p = &out[k++];
        const char* name = blob_string_text(&props[i].name);
        blob_builder_string(b, &p->name, name, props[i].name.len);
        if (props[i].type == MAT_PROP_FLOAT) {
            p->type = MAT_PROP_FLOAT;
            p->f = vrm_toon_float(g, name);
        } else if (props[i].type == MAT_PROP_TEXTURE) {
            p->type = MAT_PROP_TEXTURE;
            char path[256] = {};
            // A texture that cannot be named keeps its property with an empty path.
            if (!import_custom_texture_path(import, vrm_toon_texture(g, toon, name), folder ? folder : "", path,
                                            sizeof path))
                path[0] = 0;
            material_write_texture_ref(b, &p->texture, path);
        } else {
            // Covers vec4 and both colour types. The shader's own type is kept, and all four
            // floats are written even for a three-component colour.
            p->type = props[i].type;
            vrm_toon_vector(g, toon, name, p->v4);
        }
    }
    const char* label = g->name ? g->name : "(unnamed)";
    // Keywords are merged after the properties are in place. A failure returns null but leaves the
    // half-built material in the builder, so the caller should not finish that blob.
    if (!import_merge_keywords(b, root, nullptr, nullptr, 0, overrides, label)) return nullptr;
    return root;
}
