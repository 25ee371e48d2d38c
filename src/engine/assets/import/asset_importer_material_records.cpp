// asset_importer_material_records.cpp: reflected descriptions of the material records, their
// checked array reads, the small material operations and the quality-drop check.
#include "engine/assets/import/asset_importer_material_records.h"

#include "lib/checksum.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Enumerations ----

static const EnumValue k_property_type_values[] = {
    {"MAT_PROP_FLOAT", 0},         {"MAT_PROP_VEC2", 1},    {"MAT_PROP_VEC3", 2},   {"MAT_PROP_VEC4", 3},
    {"MAT_PROP_MAT4", 4},          {"MAT_PROP_TEXTURE", 5}, {"MAT_PROP_COLOR3", 6}, {"MAT_PROP_COLOR4", 7},
    {"MAT_PROP_RENDER_TARGET", 8}, {"MAT_PROP_UINT", 9},
};
// Each row pairs an enumerator's text with its number, written by hand, so a changed enum needs
// the same change here. These numbers also index k_property_alts: MAT_PROP_TEXTURE is 5 and its
// alternative is the sixth row.
const EnumDesc material_property_type_enum_desc = {"MaterialPropertyType", QV_ARRAY_COUNT(k_property_type_values),
                                                   k_property_type_values};
static const EnumValue k_quality_values[] = {
    {"RENDERER_QUALITY_LOW", 0},   {"RENDERER_QUALITY_MEDIUM", 1}, {"RENDERER_QUALITY_HIGH", 2},
    {"RENDERER_QUALITY_ULTRA", 3}, {"RENDERER_QUALITY_COUNT", 4},
};
// The table also names RENDERER_QUALITY_COUNT, so text can carry it into a record;
// material_quality_drops_valid refuses it as a drop level.
const EnumDesc renderer_quality_enum_desc = {"RendererQuality", QV_ARRAY_COUNT(k_quality_values), k_quality_values};
static const EnumValue k_phase_values[] = {
    {"RENDERER_PHASE_SHADOW", 0},
    {"RENDERER_PHASE_HDR_OPAQUE", 1},
    {"RENDERER_PHASE_BEFORE_TRANSPARENT", 2},
    {"RENDERER_PHASE_HDR_TRANSPARENT", 3},
    {"RENDERER_PHASE_AFTER_RESOLVE", 4},
    {"RENDERER_PHASE_OVERLAY", 5},
    {"RENDERER_PHASE_DEPTH_PREPASS", 6},
    {"RENDERER_PHASE_AFTER_SHADOWS", 7},
    {"RENDERER_PHASE_AFTER_DEPTH_PREPASS", 8},
    {"RENDERER_PHASE_BEFORE_RESOLVE", 9},
    {"RENDERER_PHASE_BEFORE_SHADOWS", 10},
    {"RENDERER_PHASE_HDR_BACKGROUND", 11},
    {"RENDERER_PHASE_MOTION", 12},
    {"RENDERER_PHASE_COUNT", 13},
};
// The numbers do not run in the order the names suggest: RENDERER_PHASE_SHADOW is 0 but
// RENDERER_PHASE_BEFORE_SHADOWS is 10. Treat a phase as an identity and do not compare phases by
// size.
const EnumDesc renderer_phase_enum_desc = {"RendererPhase", QV_ARRAY_COUNT(k_phase_values), k_phase_values};
static const EnumValue k_compare_values[] = {
    {"GPU_COMPARE_GREATER", 0},       {"GPU_COMPARE_NEVER", 1},  {"GPU_COMPARE_EQUAL", 2},
    {"GPU_COMPARE_GREATER_EQUAL", 3}, {"GPU_COMPARE_LESS", 4},   {"GPU_COMPARE_NOT_EQUAL", 5},
    {"GPU_COMPARE_LESS_EQUAL", 6},    {"GPU_COMPARE_ALWAYS", 7},
};
// Zero means GPU_COMPARE_GREATER, so a zeroed record asks for a greater-than depth test, not for
// GPU_COMPARE_NEVER.
const EnumDesc gpu_compare_func_enum_desc = {"GpuCompareFunc", QV_ARRAY_COUNT(k_compare_values), k_compare_values};
static const EnumValue k_cull_values[] = {{"GPU_CULL_NONE", 0}, {"GPU_CULL_BACK", 1}, {"GPU_CULL_FRONT", 2}};
// Zero is GPU_CULL_NONE, so a record that leaves cull_mode zeroed draws both faces.
const EnumDesc gpu_cull_mode_enum_desc = {"GpuCullMode", QV_ARRAY_COUNT(k_cull_values), k_cull_values};
static const EnumValue k_blend_factor_values[] = {
    {"GPU_BLEND_ZERO", 0},      {"GPU_BLEND_ONE", 1},
    {"GPU_BLEND_SRC_COLOR", 2}, {"GPU_BLEND_ONE_MINUS_SRC_COLOR", 3},
    {"GPU_BLEND_SRC_ALPHA", 4}, {"GPU_BLEND_ONE_MINUS_SRC_ALPHA", 5},
    {"GPU_BLEND_DST_COLOR", 6}, {"GPU_BLEND_ONE_MINUS_DST_COLOR", 7},
    {"GPU_BLEND_DST_ALPHA", 8}, {"GPU_BLEND_ONE_MINUS_DST_ALPHA", 9},
};
// Zero is GPU_BLEND_ZERO. A blend state with enabled set and the rest left zero multiplies source
// and destination by nothing and adds them, giving zero, so the factors must be set along with
// enabled.
const EnumDesc gpu_blend_factor_enum_desc = {"GpuBlendFactor", QV_ARRAY_COUNT(k_blend_factor_values),
                                             k_blend_factor_values};
static const EnumValue k_blend_op_values[] = {
    {"GPU_BLEND_OP_ADD", 0}, {"GPU_BLEND_OP_SUBTRACT", 1}, {"GPU_BLEND_OP_REVERSE_SUBTRACT", 2}};
const EnumDesc gpu_blend_op_enum_desc = {"GpuBlendOp", QV_ARRAY_COUNT(k_blend_op_values), k_blend_op_values};
static const EnumValue k_sampler_values[] = {{"MATERIAL_SAMPLER_LINEAR_REPEAT", 0},
                                             {"MATERIAL_SAMPLER_LINEAR_CLAMP", 1},
                                             {"MATERIAL_SAMPLER_NEAREST_REPEAT", 2},
                                             {"MATERIAL_SAMPLER_NEAREST_CLAMP", 3}};
// A material that leaves its sampler zeroed gets linear filtering with repeat.
const EnumDesc material_sampler_enum_desc = {"MaterialSampler", QV_ARRAY_COUNT(k_sampler_values), k_sampler_values};

// ---- Types ----

#define QV_TYPE(name, record, align, fields) \
    { name, sizeof(record), align, QV_ARRAY_COUNT(fields), 1, fields, type_name_hash64(name), nullptr }

// Describes the target of a reference by name, size and alignment, with no field table, so its
// contents cannot be walked from here. Both the texture and the render target alternatives of a
// property point to it. The size is a constant instead of a sizeof and must be kept in step with
// the record.
const TypeDesc texture_blob_asset_ref_type = {
    "TextureBlobAsset", QV_TEXTURE_BLOB_SIZE, 8, 0, 1, nullptr, type_name_hash64("TextureBlobAsset"), nullptr};
// Has no fields for the same reason as the texture type above; it is used by the shader_source
// reference of a material.
static const TypeDesc k_shader_variant_ref_type = {"ShaderVariantBlobAsset",
                                                   QV_SHADER_VARIANT_BLOB_SIZE,
                                                   8,
                                                   0,
                                                   1,
                                                   nullptr,
                                                   type_name_hash64("ShaderVariantBlobAsset"),
                                                   nullptr};

// Seven fields of 4 bytes make 28 bytes, the size k_material_fields states by hand for its blend
// member. A field added to GpuBlendState has to be added here and in that number.
static const FieldDesc k_blend_fields[] = {
    field_desc_b32("enabled", offsetof(GpuBlendState, enabled)),
    field_desc_enum("src_factor", offsetof(GpuBlendState, src_factor), &gpu_blend_factor_enum_desc),
    field_desc_enum("dst_factor", offsetof(GpuBlendState, dst_factor), &gpu_blend_factor_enum_desc),
    field_desc_enum("op", offsetof(GpuBlendState, op), &gpu_blend_op_enum_desc),
    field_desc_enum("src_factor_alpha", offsetof(GpuBlendState, src_factor_alpha), &gpu_blend_factor_enum_desc),
    field_desc_enum("dst_factor_alpha", offsetof(GpuBlendState, dst_factor_alpha), &gpu_blend_factor_enum_desc),
    field_desc_enum("op_alpha", offsetof(GpuBlendState, op_alpha), &gpu_blend_op_enum_desc),
};
// QV_TYPE takes the record size and the field count from the compiler, but the alignment is given
// by hand. The name text is hashed into the description, so changing its spelling changes the
// type's identity, not just a label.
const TypeDesc gpu_blend_state_type = QV_TYPE("GpuBlendState", GpuBlendState, 4, k_blend_fields);

// One description serves material, pass and override keywords, so a change to this record reaches
// all three.
static const FieldDesc k_keyword_fields[] = {
    field_desc("name", FIELD_TYPE_STRING, offsetof(MaterialKeywordBlob, name), 8),
    field_desc("value", FIELD_TYPE_STRING, offsetof(MaterialKeywordBlob, value), 8),
};
const TypeDesc material_keyword_blob_type = QV_TYPE("MaterialKeywordBlob", MaterialKeywordBlob, 4, k_keyword_fields);

static const FieldDesc k_drop_fields[] = {
    field_desc("keyword", FIELD_TYPE_STRING, offsetof(MaterialQualityDropBlob, keyword), 8),
    field_desc_enum("below", offsetof(MaterialQualityDropBlob, below), &renderer_quality_enum_desc),
};
const TypeDesc material_quality_drop_blob_type =
    QV_TYPE("MaterialQualityDropBlob", MaterialQualityDropBlob, 4, k_drop_fields);

// The shared macro supplies the state fields with offsets taken in the record it is given. The
// handles and the keywords are added here, the latter as a blob array, where
// GltfCustomMaterialPass holds a fixed one.
static const FieldDesc k_pass_fields[] = {
    QV_MATERIAL_PASS_STATE_FIELDS(MaterialPassBlob),
    field_desc("material_shader_handle", FIELD_TYPE_HANDLE, offsetof(MaterialPassBlob, material_shader_handle), 8),
    field_desc("variant_handle", FIELD_TYPE_HANDLE, offsetof(MaterialPassBlob, variant_handle), 8),
    field_desc("keywords", FIELD_TYPE_ARRAY, offsetof(MaterialPassBlob, keywords), 16, &material_keyword_blob_type,
               FIELD_TYPE_STRUCT),
};
const TypeDesc material_pass_blob_type = QV_TYPE("MaterialPassBlob", MaterialPassBlob, 4, k_pass_fields);

// The value's alternatives in MaterialPropertyType order: the typed-text writer picks one by the
// tag as an index.
static const UnionAlt k_property_alts[] = {
    {"f", FIELD_TYPE_F32, 4, nullptr, MAT_PROP_FLOAT},
    {"v2", FIELD_TYPE_VEC2, 8, nullptr, MAT_PROP_VEC2},
    {"v3", FIELD_TYPE_VEC3, 12, nullptr, MAT_PROP_VEC3},
    {"v4", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_VEC4},
    {"_temp_mat4", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_MAT4},
    {"texture", FIELD_TYPE_ASSET_REF, 24, &texture_blob_asset_ref_type, MAT_PROP_TEXTURE},
    {"c3", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_COLOR3},
    {"c4", FIELD_TYPE_VEC4, 16, nullptr, MAT_PROP_COLOR4},
    {"rt", FIELD_TYPE_ASSET_REF, 24, &texture_blob_asset_ref_type, MAT_PROP_RENDER_TARGET},
    {"u", FIELD_TYPE_U32, 4, nullptr, MAT_PROP_UINT},
};
// 24 bytes is the largest alternative, the asset reference; a float uses 4 of them and a vec4 16.
// The MAT4 row describes just 16 bytes, but it must keep its place: without it the texture row
// would move to index 4 and be picked for the wrong tag.
static const UnionDesc k_property_union = {QV_ARRAY_COUNT(k_property_alts), k_property_alts, 24};
// All alternatives start at the same byte, so the offset of f serves for the whole union. The name
// takes 8 bytes, the type 4 and the union 24, which makes the 36-byte record that array readers
// expect.
static const FieldDesc k_property_fields[] = {
    field_desc("name", FIELD_TYPE_STRING, offsetof(MaterialPropertyBlob, name), 8),
    field_desc_enum("type", offsetof(MaterialPropertyBlob, type), &material_property_type_enum_desc),
    field_desc_union(offsetof(MaterialPropertyBlob, f), 24, &k_property_union, 1),
};
const TypeDesc material_property_blob_type =
    QV_TYPE("MaterialPropertyBlob", MaterialPropertyBlob, 4, k_property_fields);

// The header is described at offset 0, so it must stay the first member of MaterialBlobAsset.
// Offsets follow the struct by themselves, but sizes are typed in: 8 for a handle, 24 for an asset
// reference, 16 for an array and 28 for the blend state. A member whose size changes needs its
// number changed here too.
static const FieldDesc k_material_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("shader_source", FIELD_TYPE_ASSET_REF, offsetof(MaterialBlobAsset, shader_source), 24,
               &k_shader_variant_ref_type),
    field_desc("material_shader_handle", FIELD_TYPE_HANDLE, offsetof(MaterialBlobAsset, material_shader_handle), 8),
    field_desc("variant_handle", FIELD_TYPE_HANDLE, offsetof(MaterialBlobAsset, variant_handle), 8),
    field_desc("motion_variant_handle", FIELD_TYPE_HANDLE, offsetof(MaterialBlobAsset, motion_variant_handle), 8),
    field_desc("lod_fade_variant_handle", FIELD_TYPE_HANDLE, offsetof(MaterialBlobAsset, lod_fade_variant_handle), 8),
    field_desc_b32("depth_test", offsetof(MaterialBlobAsset, depth_test)),
    field_desc_b32("depth_write", offsetof(MaterialBlobAsset, depth_write)),
    field_desc_enum("depth_compare", offsetof(MaterialBlobAsset, depth_compare), &gpu_compare_func_enum_desc),
    field_desc_enum("cull_mode", offsetof(MaterialBlobAsset, cull_mode), &gpu_cull_mode_enum_desc),
    field_desc_b32("is_transparent", offsetof(MaterialBlobAsset, is_transparent)),
    field_desc_b32("alpha_cutoff", offsetof(MaterialBlobAsset, alpha_cutoff)),
    field_desc_b32("alpha_to_coverage", offsetof(MaterialBlobAsset, alpha_to_coverage)),
    field_desc_b32("lod_fade", offsetof(MaterialBlobAsset, lod_fade)),
    field_desc("blend", FIELD_TYPE_STRUCT, offsetof(MaterialBlobAsset, blend), 28, &gpu_blend_state_type,
               FIELD_TYPE_STRUCT),
    field_desc("depth_bias", FIELD_TYPE_F32, offsetof(MaterialBlobAsset, depth_bias), 4),
    field_desc("slope_scaled_depth_bias", FIELD_TYPE_F32, offsetof(MaterialBlobAsset, slope_scaled_depth_bias), 4),
    field_desc("properties", FIELD_TYPE_ARRAY, offsetof(MaterialBlobAsset, properties), 16,
               &material_property_blob_type, FIELD_TYPE_STRUCT),
    field_desc("keywords", FIELD_TYPE_ARRAY, offsetof(MaterialBlobAsset, keywords), 16, &material_keyword_blob_type,
               FIELD_TYPE_STRUCT),
    field_desc("passes", FIELD_TYPE_ARRAY, offsetof(MaterialBlobAsset, passes), 16, &material_pass_blob_type,
               FIELD_TYPE_STRUCT),
    field_desc("quality_drops", FIELD_TYPE_ARRAY, offsetof(MaterialBlobAsset, quality_drops), 16,
               &material_quality_drop_blob_type, FIELD_TYPE_STRUCT),
    field_desc_b32("alpha_authoritative", offsetof(MaterialBlobAsset, alpha_authoritative)),
    field_desc_enum("sampler", offsetof(MaterialBlobAsset, sampler), &material_sampler_enum_desc),
};
// Asset roots are described with alignment 8, while records held in arrays, such as passes and
// keywords, use 4. Code that allocates those arrays passes the same 4.
const TypeDesc material_blob_asset_type = QV_TYPE("MaterialBlobAsset", MaterialBlobAsset, 8, k_material_fields);

// These members are narrow, so each field kind and size must match the member's width exactly: a
// 2-byte read of the 1-byte type would take in a neighbouring byte. The type is described as a
// bare number with no enum table, so its text form is a number as well.
static const FieldDesc k_shader_property_fields[] = {
    field_desc("name", FIELD_TYPE_STRING, offsetof(MaterialShaderPropertyBlob, name), 8),
    field_desc("type", FIELD_TYPE_U8, offsetof(MaterialShaderPropertyBlob, type), 1),
    field_desc("offset", FIELD_TYPE_U16, offsetof(MaterialShaderPropertyBlob, offset), 2),
    field_desc("default_texture", FIELD_TYPE_U8, offsetof(MaterialShaderPropertyBlob, default_texture), 1),
    field_desc("array_count", FIELD_TYPE_U16, offsetof(MaterialShaderPropertyBlob, array_count), 2),
    field_desc("texture_kind", FIELD_TYPE_U8, offsetof(MaterialShaderPropertyBlob, texture_kind), 1),
    field_desc("alpha_is_data", FIELD_TYPE_U8, offsetof(MaterialShaderPropertyBlob, alpha_is_data), 1),
};
const TypeDesc material_shader_property_blob_type =
    QV_TYPE("MaterialShaderPropertyBlob", MaterialShaderPropertyBlob, 4, k_shader_property_fields);
// As in the material, the header has to stay at offset 0. The properties array holds the shader's
// declared properties, a different record from the values a material stores.
static const FieldDesc k_shader_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("material_data_size", FIELD_TYPE_U32, offsetof(MaterialShaderBlobAsset, material_data_size), 4),
    field_desc("properties", FIELD_TYPE_ARRAY, offsetof(MaterialShaderBlobAsset, properties), 16,
               &material_shader_property_blob_type, FIELD_TYPE_STRUCT),
};
const TypeDesc material_shader_blob_asset_type =
    QV_TYPE("MaterialShaderBlobAsset", MaterialShaderBlobAsset, 8, k_shader_fields);

// Maps a material name to a shader, both as plain strings; no asset reference is involved, so the
// description does not tie the shader text to any asset type.
static const FieldDesc k_shader_override_fields[] = {
    field_desc("material", FIELD_TYPE_STRING, offsetof(MaterialShaderOverride, material), 8),
    field_desc("shader", FIELD_TYPE_STRING, offsetof(MaterialShaderOverride, shader), 8),
};
const TypeDesc material_shader_override_type =
    QV_TYPE("MaterialShaderOverride", MaterialShaderOverride, 4, k_shader_override_fields);
// Uses the same keyword and quality drop records as MaterialBlobAsset, so material_keyword_items
// and material_quality_drop_items can read an override's arrays too.
static const FieldDesc k_override_fields[] = {
    field_desc("material", FIELD_TYPE_STRING, offsetof(MaterialOverride, material), 8),
    field_desc("keywords", FIELD_TYPE_ARRAY, offsetof(MaterialOverride, keywords), 16, &material_keyword_blob_type,
               FIELD_TYPE_STRUCT),
    field_desc("quality_drops", FIELD_TYPE_ARRAY, offsetof(MaterialOverride, quality_drops), 16,
               &material_quality_drop_blob_type, FIELD_TYPE_STRUCT),
};
const TypeDesc material_override_type = QV_TYPE("MaterialOverride", MaterialOverride, 4, k_override_fields);
// The passes are the very records a material holds. That lets material_apply_pass_override read
// them with material_pass_items and copy them byte for byte before it rebuilds the strings and
// keywords.
static const FieldDesc k_pass_override_fields[] = {
    field_desc("material", FIELD_TYPE_STRING, offsetof(MaterialPassOverride, material), 8),
    field_desc("passes", FIELD_TYPE_ARRAY, offsetof(MaterialPassOverride, passes), 16, &material_pass_blob_type,
               FIELD_TYPE_STRUCT),
};
// pass_override_items hashes this same name to check the array it reads, so the two spellings must
// stay equal.
const TypeDesc material_pass_override_type =
    QV_TYPE("MaterialPassOverride", MaterialPassOverride, 4, k_pass_override_fields);

// ---- Array reads ----

#define QV_MATERIAL_ITEMS(fn, Record, name)                                                   \
    const Record* fn(const BlobPtr* array, u32* count) {                                      \
        static const u32 hash = blob_type_hash(name);                                         \
        const Record* first = (const Record*)blob_ptr_get(array, sizeof(Record), hash, name); \
        *count = first ? blob_ptr_count(array) : 0;                                           \
        return first;                                                                         \
    }
// Each reader hands the record's size and name hash to blob_ptr_get, so the text here must be the
// one the writer hashed. The hash is computed on the first call and kept. When there is no array
// the count is 0, so callers can loop without testing the pointer; count itself must not be null.
QV_MATERIAL_ITEMS(material_keyword_items, MaterialKeywordBlob, "MaterialKeywordBlob")
QV_MATERIAL_ITEMS(material_quality_drop_items, MaterialQualityDropBlob, "MaterialQualityDropBlob")
QV_MATERIAL_ITEMS(material_pass_items, MaterialPassBlob, "MaterialPassBlob")
QV_MATERIAL_ITEMS(material_property_items, MaterialPropertyBlob, "MaterialPropertyBlob")
QV_MATERIAL_ITEMS(material_shader_property_items, MaterialShaderPropertyBlob, "MaterialShaderPropertyBlob")

// ---- Operations ----

u32 material_alpha_coverage_active(const MaterialBlobAsset* material) {
    // Coverage needs the cut-out flag as well: a material with alpha_to_coverage set and
    // alpha_cutoff clear keeps its flag but gets 0 here.
    return material->alpha_to_coverage && material->alpha_cutoff ? 1u : 0u;
}

// A transparent material gets 0 even when its lod_fade flag is set. The stored flag is not
// altered, so the answer can change once material_apply_texture_alpha has made the material
// transparent; ask after that step.
u32 material_lod_fade_active(const MaterialBlobAsset* material) {
    return material->lod_fade && !material->is_transparent ? 1u : 0u;
}

void material_apply_texture_alpha(MaterialBlobAsset* material, u32 alpha_seen, u32 cutout_seen) {
    // An authoritative material has stated its own alpha state, so no texture may change it.
    if (material->alpha_authoritative) return;
    // Plain alpha turns the material transparent only if it writes no depth. With depth_write 1,
    // alpha_seen 1 and cutout_seen 0 neither flag changes and an opaque material stays opaque.
    if (alpha_seen && !material->depth_write && !cutout_seen) material->is_transparent = 1;
    // A cutoff counts whatever depth_write and alpha_seen say. Both flags are only set here, not
    // cleared, so calls for several textures add up in any order.
    if (cutout_seen) material->alpha_cutoff = 1;
}

u32 material_quality_drops_valid(const char* name, u32 drop_count, const char* const* drop_keywords, const u32* below,
                                 const char* const* keywords, u32 keyword_count) {
    // A failed check clears ok and the loop goes on, so one run reports all the bad entries and
    // not just the first. A material without drops gets 1.
    u32 ok = 1;
    // Too many drops do not end the check: the loop below still visits all drop_count entries, so
    // drop_keywords and below must hold that many, not just MATERIAL_MAX_QUALITY_DROPS.
    if (drop_count > MATERIAL_MAX_QUALITY_DROPS) {
        QV_LOG_ERROR("rendering", "material %: % quality_drops, at most %", name, drop_count,
                     MATERIAL_MAX_QUALITY_DROPS);
        ok = 0;
    }
    for (u32 i = 0; i < drop_count; i++) {
        u32 found = 0;
        // Stops at the first keyword with the same text. With no keywords the loop does not run,
        // so every drop is refused.
        for (u32 k = 0; k < keyword_count && !found; k++) found = cstr_eq(keywords[k], drop_keywords[i]);
        if (!found) {
            QV_LOG_ERROR("rendering", "material %: quality_drops names '%', which is not one of its keywords", name,
                         drop_keywords[i]);
            ok = 0;
        }
        // below is the level under which the keyword goes away: RENDERER_QUALITY_HIGH, 2, drops it
        // at LOW and MEDIUM. No level lies under LOW, 0, so that drop would do nothing; COUNT, 4,
        // is no real level. That leaves 1 to 3 as valid.
        if (below[i] < RENDERER_QUALITY_MEDIUM || below[i] > RENDERER_QUALITY_ULTRA) {
            QV_LOG_ERROR("rendering",
                         "material %: quality_drops '%' below % drops it nowhere; use MEDIUM, HIGH or ULTRA", name,
                         drop_keywords[i], below[i]);
            ok = 0;
        }
    }
    return ok;
}

// Unpacks the blob's records into plain parallel arrays and passes them to
// material_quality_drops_valid, which therefore knows nothing of blobs and can check names from
// another source as well. It changes nothing in the material; name is used just for the messages.
u32 material_validate_quality_drops(const MaterialBlobAsset* material, const char* name) {
    u32 drop_count = 0, keyword_count = 0;
    const MaterialQualityDropBlob* drops = material_quality_drop_items(&material->quality_drops, &drop_count);
    const MaterialKeywordBlob* keywords = material_keyword_items(&material->keywords, &keyword_count);
    TempAllocScope scope;
    // The three arrays live in this scope. The function has a single way out, so the one end call
    // below is enough; an early return added in between would have to end the scope too.
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* a = &scope.allocator;
    // One spare entry keeps each request non-empty when a count is 0. The spare is not read, and
    // the loops below fill all the entries that are.
    const char** drop_names = (const char**)a->alloc(a->user, (u64)(drop_count + 1) * sizeof(char*), 8, 0);
    u32* below = (u32*)a->alloc(a->user, (u64)(drop_count + 1) * sizeof(u32), 4, 0);
    const char** names = (const char**)a->alloc(a->user, (u64)(keyword_count + 1) * sizeof(char*), 8, 0);
    // Name and level are stored under the same index, since the check pairs them by position.
    for (u32 i = 0; i < drop_count; i++) drop_names[i] = blob_string_text(&drops[i].keyword), below[i] = drops[i].below;
    for (u32 k = 0; k < keyword_count; k++) names[k] = blob_string_text(&keywords[k].name);
    u32 ok = material_quality_drops_valid(name, drop_count, drop_names, below, names, keyword_count);
    // Ends after the check because the check reads arrays from the scope; ok is a plain number and
    // outlives it.
    temp_alloc_scope_end(&scope);
    return ok;
}
