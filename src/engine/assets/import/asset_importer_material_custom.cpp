// asset_importer_material_custom.cpp: the custom material description, its reflected layout, the
// "qv_material" member of a material's extras, and the material it builds.
#include "engine/assets/import/asset_importer_material_custom.h"

#include <stddef.h>
#include <string.h>

#include "lib/checksum.h"
#include "lib/data/json_parser.h"
#include "os/os_log.h"

// ---- Reflected descriptions ----

#define QV_CUSTOM_TYPE(name, record, fields) \
    { name, sizeof(record), alignof(record), QV_ARRAY_COUNT(fields), 0, fields, type_name_hash64(name), nullptr }

// Describes the custom material format to the reflection-driven JSON reader and turns a parsed
// description into a material record. The field tables come first and let _json_parse fill a
// GltfCustomMaterial. import_custom_material_text cuts the description out of a material's extras,
// and material_from_custom then writes shader reference, render state, properties, keywords and
// passes in that order, stopping at the first part that fails. The two reference writers and the
// alpha blend are shared with the standard mapping. Records are written straight into the caller's
// builder, so after a null result its contents must be discarded.
static constexpr FieldDesc custom_text(const char* name, u32 offset) {
    return field_desc(name, FIELD_TYPE_STRING, offset, sizeof(const char*));
}

// Used for material, shadow and pass keywords alike, so a member added here is accepted in all
// three lists.
static const FieldDesc k_custom_keyword_fields[] = {
    custom_text("name", offsetof(GltfCustomMaterialKeyword, name)),
    custom_text("value", offsetof(GltfCustomMaterialKeyword, value)),
};
const TypeDesc gltf_custom_material_keyword_type =
    QV_CUSTOM_TYPE("GltfCustomMaterialKeyword", GltfCustomMaterialKeyword, k_custom_keyword_fields);

// A value is written under the member that names its kind; the reader sets `type` from it.
static const UnionAlt k_custom_value_alts[] = {
    {"f", FIELD_TYPE_F32, 4, nullptr, MAT_PROP_FLOAT},
    {"v2", FIELD_TYPE_VEC2, 8, nullptr, MAT_PROP_VEC2},
    {"v3", FIELD_TYPE_VEC3, 12, nullptr, MAT_PROP_VEC3},
    {"v4", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_VEC4},
    {"c3", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_COLOR3},
    {"c4", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_COLOR4},
    {"texture_index", FIELD_TYPE_I32, 4, nullptr, MAT_PROP_TEXTURE},
    {"u", FIELD_TYPE_U32, 4, nullptr, MAT_PROP_UINT},
};
// The alternatives share one 16-byte slot, the size of the largest. That overlap is why
// write_custom_properties can copy any numeric value through v4, whichever member was read.
static const UnionDesc k_custom_value_union = {QV_ARRAY_COUNT(k_custom_value_alts), k_custom_value_alts, 16};
// The names are the JSON member names. A property written with "v3" gets type MAT_PROP_VEC3 from
// the union table, and one written with "c3" gets MAT_PROP_COLOR3 but occupies four floats.
static const FieldDesc k_custom_property_fields[] = {
    custom_text("name", offsetof(GltfCustomMaterialProperty, name)),
    field_desc_enum("type", offsetof(GltfCustomMaterialProperty, type), &material_property_type_enum_desc),
    custom_text("texture_path", offsetof(GltfCustomMaterialProperty, texture_path)),
    field_desc_union(offsetof(GltfCustomMaterialProperty, f), 16, &k_custom_value_union, 1),
};
const TypeDesc gltf_custom_material_property_type =
    QV_CUSTOM_TYPE("GltfCustomMaterialProperty", GltfCustomMaterialProperty, k_custom_property_fields);

// A counted fixed array: the u32 count at count_field, the elements at items.
#define QV_CUSTOM_COUNTED(name, Record, count_field, items, element)                                                 \
    field_desc_counted(name, offsetof(Record, count_field), offsetof(Record, items) - offsetof(Record, count_field), \
                       sizeof(((Record*)nullptr)->items), QV_ARRAY_COUNT(((Record*)nullptr)->items), element)

// The counted macro stores the distance from the count to the array, so in each record the count
// must be declared before its items; in the other order the unsigned subtraction would wrap. The
// array's own length is passed as the capacity.
static const FieldDesc k_custom_pass_fields[] = {
    QV_MATERIAL_PASS_STATE_FIELDS(GltfCustomMaterialPass),
    QV_CUSTOM_COUNTED("keywords", GltfCustomMaterialPass, keyword_count, keywords, &gltf_custom_material_keyword_type),
};
const TypeDesc gltf_custom_material_pass_type =
    QV_CUSTOM_TYPE("GltfCustomMaterialPass", GltfCustomMaterialPass, k_custom_pass_fields);

// Top-level members of a qv_material object. Offsets, sizes and capacities are taken from the
// struct itself, so moving or resizing a field there needs no edit here, while a new field stays
// unknown to the reader until it is listed.
static const FieldDesc k_custom_material_fields[] = {
    custom_text("material_shader", offsetof(GltfCustomMaterial, material_shader)),
    field_desc_b32("depth_test", offsetof(GltfCustomMaterial, depth_test)),
    field_desc_b32("depth_write", offsetof(GltfCustomMaterial, depth_write)),
    field_desc_enum("depth_compare", offsetof(GltfCustomMaterial, depth_compare), &gpu_compare_func_enum_desc),
    field_desc_enum("cull_mode", offsetof(GltfCustomMaterial, cull_mode), &gpu_cull_mode_enum_desc),
    field_desc_b32("is_transparent", offsetof(GltfCustomMaterial, is_transparent)),
    field_desc_b32("alpha_cutoff", offsetof(GltfCustomMaterial, alpha_cutoff)),
    field_desc("blend", FIELD_TYPE_STRUCT, offsetof(GltfCustomMaterial, blend), sizeof(GpuBlendState),
               &gpu_blend_state_type, FIELD_TYPE_STRUCT),
    QV_CUSTOM_COUNTED("properties", GltfCustomMaterial, property_count, properties,
                      &gltf_custom_material_property_type),
    QV_CUSTOM_COUNTED("keywords", GltfCustomMaterial, keyword_count, keywords, &gltf_custom_material_keyword_type),
    custom_text("shadow_shader", offsetof(GltfCustomMaterial, shadow_shader)),
    QV_CUSTOM_COUNTED("shadow_keywords", GltfCustomMaterial, shadow_keyword_count, shadow_keywords,
                      &gltf_custom_material_keyword_type),
    QV_CUSTOM_COUNTED("passes", GltfCustomMaterial, pass_count, passes, &gltf_custom_material_pass_type),
};
const TypeDesc gltf_custom_material_type =
    QV_CUSTOM_TYPE("GltfCustomMaterial", GltfCustomMaterial, k_custom_material_fields);

// ---- Pieces both builds write ----

void material_write_shader_source(BlobBuilder* builder, MaterialBlobAsset* material, const char* path) {
    // Null becomes an empty string, because strlen below needs a real one.
    if (!path) path = "";
    blob_builder_string(builder, &material->shader_source.path, path, (u32)strlen(path));
    material->shader_source.type_size = QV_SHADER_VARIANT_BLOB_SIZE;
    // The reference carries the size and name hash of the type it points to. Both describe the
    // target asset, not the path, and are the same for each shader reference written here.
    material->shader_source.typehash = fnv1a32_cstr("ShaderVariantBlobAsset");
    // A written reference is identified by its path; the handle starts at zero.
    material->shader_source.handle = 0;
}

// Also called with an empty path, for a slot without a texture. The type size and hash are filled
// in even then, so the reference has the same form in both cases.
void material_write_texture_ref(BlobBuilder* builder, MaterialTextureRef* ref, const char* path) {
    if (!path) path = "";
    blob_builder_string(builder, &ref->path, path, (u32)strlen(path));
    ref->type_size = QV_TEXTURE_BLOB_SIZE;
    ref->typehash = fnv1a32_cstr("TextureBlobAsset");
    ref->handle[0] = ref->handle[1] = 0;
}

// Ordinary "over" blending. A source of 1.0 with alpha 0.25 over 0.5 gives 0.25 + 0.375 = 0.625.
// Alpha uses ONE for its source factor, so over an opaque target it stays 0.25 + 0.75 = 1;
// SRC_ALPHA there would lower it.
GpuBlendState material_alpha_blend(void) {
    return {1,
            GPU_BLEND_SRC_ALPHA,
            GPU_BLEND_ONE_MINUS_SRC_ALPHA,
            GPU_BLEND_OP_ADD,
            GPU_BLEND_ONE,
            GPU_BLEND_ONE_MINUS_SRC_ALPHA,
            GPU_BLEND_OP_ADD};
}

// ---- The extras member ----

char* import_custom_material_text(const char* extras, Allocator* allocator) {
    // Null is the answer for no description as well as for text that cannot be walked;
    // material_build treats both as a standard material.
    if (!extras || !allocator) return nullptr;
    JsonReader r;
    json_reader_init(&r, extras, allocator);
    // An empty object is handled here, since the loop below starts by demanding a key.
    if (!json_reader_expect_object(&r) || json_reader_expect_object_end(&r)) return nullptr;
    // Every round takes at least a key or a comma, so a malformed text ends the walk.
    for (;;) {
        char* key = json_reader_string(&r);
        if (!key || !json_reader_expect_colon(&r)) return nullptr;
        // Only top-level keys are compared: skip_value passes over nested objects whole, so a
        // qv_material deeper inside is not found. The first match ends the walk, so a second one
        // is ignored and the text after it is not examined.
        if (cstr_eq(key, "qv_material")) return json_reader_raw_value(&r, allocator);
        json_reader_skip_value(&r);
        // After the last member a closing brace stands where the comma would be, so this is also
        // the normal way out when the key is absent.
        if (!json_reader_expect_comma(&r)) return nullptr;
    }
}

// ---- The build ----

static bool has_text(const char* s) {
    return s && s[0];
}

// The type a property is stored with: a VEC3 or VEC4 value takes the colour or vector type the
// shader declares for that name. Only those types share the value's float bytes; any other
// declared type (a texture, say) would read the floats as a reference, so it is not taken.
static u32 custom_property_type(const MaterialShaderBlobAsset* shader, const GltfCustomMaterialProperty* p) {
    // Types other than VEC3 and VEC4 are kept as the description gives them. Without a shader or a
    // matching name the declared type is 0, which also leaves the type alone. For example, a "v4"
    // value for a property declared MAT_PROP_COLOR4 is stored as COLOR4 with the same four floats.
    if (p->type != MAT_PROP_VEC3 && p->type != MAT_PROP_VEC4) return p->type;
    u32 declared = material_shader_property_type(shader, p->name);
    bool same_bytes = declared == MAT_PROP_VEC3 || declared == MAT_PROP_VEC4 || declared == MAT_PROP_COLOR3 ||
                      declared == MAT_PROP_COLOR4;
    return same_bytes ? declared : p->type;
}

// Writes one record per described property, in the description's order, so record i always belongs
// to property i. The shader is consulted for types only: a name it does not declare is written all
// the same. The first bad property ends the work with false, leaving the remaining records
// unfilled.
static bool write_custom_properties(const GltfCustomMaterial* custom, const GltfImport* import,
                                    const char* texture_folder, const MaterialShaderBlobAsset* shader,
                                    MaterialBlobAsset* root, BlobBuilder* builder) {
    MaterialPropertyBlob* out =
        (MaterialPropertyBlob*)blob_builder_alloc_array(builder, &root->properties, sizeof(MaterialPropertyBlob), 4,
                                                        blob_type_hash("MaterialPropertyBlob"), custom->property_count);
    for (u32 i = 0; i < custom->property_count; i++) {
        const GltfCustomMaterialProperty* p = &custom->properties[i];
        MaterialPropertyBlob* dst = &out[i];
        if (!has_text(p->name)) {
            QV_LOG_ERROR("assets", "custom material: property[%] missing name", i);
            return false;
        }
        blob_builder_string(builder, &dst->name, p->name, (u32)strlen(p->name));
        dst->type = custom_property_type(shader, p);
        // Switches on the type of the value as written, not on dst->type, because that decides how
        // many bytes p holds. A "v3" stored as a colour therefore still copies 12 bytes.
        switch (p->type) {
            case MAT_PROP_FLOAT:
            case MAT_PROP_UINT:
                // Float and uint share this copy. Moving raw bytes keeps a uint's bits intact,
                // where an assignment through a float would convert and could round them.
                memcpy(dst->v4, p->v4, 4);
                break;
            case MAT_PROP_VEC2:
                memcpy(dst->v4, p->v4, 8);
                break;
            case MAT_PROP_VEC3:
                memcpy(dst->v4, p->v4, 12);
                break;
            case MAT_PROP_VEC4:
            case MAT_PROP_COLOR3:
            case MAT_PROP_COLOR4:
                memcpy(dst->v4, p->v4, 16);  // colours as written: no conversion
                break;
            case MAT_PROP_TEXTURE: {
                char path[256];
                // An explicit path wins over texture_index and is used as given; the index is not
                // looked at, so it need not be valid in that case.
                if (has_text(p->texture_path)) {
                    material_write_texture_ref(builder, &dst->texture, p->texture_path);
                    break;
                }
                // The path is derived from the texture's image by the function that also serves
                // the standard mapping, so both kinds of material refer to the same texture file.
                // Unlike an empty standard slot, an index out of range fails the whole material.
                if (!import_custom_texture_path(import, p->texture_index, texture_folder, path, sizeof path))
                    return false;
                material_write_texture_ref(builder, &dst->texture, path);
                break;
            }
            default:
                // Reached when a property has no recognised value type. The material is refused,
                // since there is no telling which bytes to copy.
                QV_LOG_ERROR("assets", "custom material: property '%' has unsupported type %", p->name, p->type);
                return false;
        }
    }
    return true;
}

static bool write_custom_keywords(const GltfCustomMaterial* custom, const ImportOverrideList* overrides,
                                  MaterialBlobAsset* root, BlobBuilder* builder) {
    // The stack arrays hold QV_CUSTOM_MATERIAL_MAX_KEYWORDS entries, so keyword_count must stay
    // within that. They carry only pointers into the description, which has to outlive the merge.
    const char* names[QV_CUSTOM_MATERIAL_MAX_KEYWORDS];
    const char* values[QV_CUSTOM_MATERIAL_MAX_KEYWORDS];
    for (u32 i = 0; i < custom->keyword_count; i++) {
        // Names are checked before the merge so that the message can give the keyword's index in
        // the description. A keyword's value is not checked and may be null.
        if (!has_text(custom->keywords[i].name)) {
            QV_LOG_ERROR("assets", "custom material: keyword[%] missing name", i);
            return false;
        }
        names[i] = custom->keywords[i].name;
        values[i] = custom->keywords[i].value;
    }
    // Runs with no keywords too, so that the overrides still apply.
    return import_merge_keywords(builder, root, names, values, custom->keyword_count, overrides, "custom material");
}

static bool write_custom_passes(const GltfCustomMaterial* custom, MaterialBlobAsset* root, BlobBuilder* builder) {
    // A shadow_shader is shorthand for one extra pass, so it counts towards the limit:
    // MATERIAL_MAX_PASSES described passes plus a shadow shader are one too many.
    u32 shadow = has_text(custom->shadow_shader) ? 1u : 0u;
    u32 n = custom->pass_count + shadow;
    if (n > MATERIAL_MAX_PASSES) {
        QV_LOG_ERROR("assets", "custom material: % passes exceeds MATERIAL_MAX_PASSES (%)", n, MATERIAL_MAX_PASSES);
        return false;
    }
    // No passes is valid, and the record's pass array is then left as it was allocated.
    if (n == 0) return true;
    MaterialPassBlob* out = (MaterialPassBlob*)blob_builder_alloc_array(
        builder, &root->passes, sizeof(MaterialPassBlob), 4, blob_type_hash("MaterialPassBlob"), n);
    // The shorthand takes record 0 and moves the others up by one: with a shadow shader and two
    // passes, the passes go to out[1] and out[2]. Only source, phase and keywords are written for
    // it; its other state keeps the values of the fresh record.
    if (shadow) {
        blob_builder_string(builder, &out[0].source, custom->shadow_shader, (u32)strlen(custom->shadow_shader));
        out[0].phase = RENDERER_PHASE_SHADOW;
        if (!material_pass_keywords_write(builder, &out[0].keywords, custom->shadow_keywords,
                                          custom->shadow_keyword_count, "shadow_keyword"))
            return false;
    }
    for (u32 i = 0; i < custom->pass_count; i++) {
        const GltfCustomMaterialPass* p = &custom->passes[i];
        // shadow is 0 or 1 and serves as the offset, so without a shadow shader pass i goes to
        // record i.
        MaterialPassBlob* dst = &out[shadow + i];
        if (!has_text(p->source)) {
            QV_LOG_ERROR("assets", "custom material: pass[%] missing source", i);
            return false;
        }
        blob_builder_string(builder, &dst->source, p->source, (u32)strlen(p->source));
        // Pass state is copied field by field without checks or defaults, so a field added to the
        // pass must be added here as well as to the record and its field table.
        dst->phase = p->phase;
        dst->order = p->order;
        dst->state_mask = p->state_mask;
        dst->cull_mode = p->cull_mode;
        dst->depth_compare = p->depth_compare;
        dst->depth_write = p->depth_write;
        dst->depth_bias = p->depth_bias;
        dst->slope_scaled_depth_bias = p->slope_scaled_depth_bias;
        dst->blend = p->blend;
        if (!material_pass_keywords_write(builder, &dst->keywords, p->keywords, p->keyword_count, "pass keyword"))
            return false;
    }
    return true;
}

MaterialBlobAsset* material_from_custom(const GltfCustomMaterial* custom, const GltfImport* import,
                                        const char* texture_folder, MaterialShaderLoader loader,
                                        const ImportOverrideList* overrides, Allocator* allocator,
                                        BlobBuilder* builder) {
    if (!custom || !import || !texture_folder) return nullptr;
    const MaterialShaderBlobAsset* shader = nullptr;
    // The shader is used only to refine property types. With no allocator, no loader or a failed
    // load it stays null, and the build goes on with the types the description gives.
    if (allocator && loader.fn && custom->material_shader)
        shader = loader.fn(loader.user, custom->material_shader, allocator);
    MaterialBlobAsset* root = (MaterialBlobAsset*)blob_builder_alloc(builder, sizeof(MaterialBlobAsset), 8);
    if (!custom->material_shader) {
        QV_LOG_ERROR("assets", "custom material: missing material_shader");
        return nullptr;
    }
    material_write_shader_source(builder, root, custom->material_shader);
    // Render state comes from the description alone. The glTF material's own alpha mode and
    // double-sided flag are not consulted, so a transparent custom material keeps depth_write as
    // described, where the standard mapping turns it off.
    root->depth_test = custom->depth_test;
    root->depth_write = custom->depth_write;
    root->depth_compare = custom->depth_compare;
    root->cull_mode = custom->cull_mode;
    root->is_transparent = custom->is_transparent;
    root->alpha_cutoff = custom->alpha_cutoff;
    root->blend = custom->blend;
    // Transparent without an enabled blend would draw as opaque, so the standard alpha blend fills
    // in. A blend the description enables itself is kept.
    if (root->is_transparent && !root->blend.enabled) root->blend = material_alpha_blend();
    // Each step logs its own reasons or leaves that to the function it calls, so a failure is only
    // passed on here. root must not be used after one, since its arrays may be half filled.
    if (!write_custom_properties(custom, import, texture_folder, shader, root, builder)) return nullptr;
    if (!write_custom_keywords(custom, overrides, root, builder)) return nullptr;
    if (!write_custom_passes(custom, root, builder)) return nullptr;
    return root;
}
