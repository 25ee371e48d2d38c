// asset_importer_material_records: the cooked material records (MaterialBlobAsset with its
// properties, keywords, passes and quality drops; MaterialShaderBlobAsset with its property
// layout) and the three override records import settings carry, their reflected descriptions for
// the typed text and JSON readers, the four small operations on a material, and the quality-drop
// check the importer and the scene renderer share.
// Callers: the standard, custom and toon material builds, the settings reader and the override
// merge on the importing thread; the material cook; the scene renderer (quality-drop check).
// Threads: any; records are plain data used in place, the descriptors are constant.
// Never: reads or writes a pass's 64-bit handles through an aligned pointer (they sit at offsets
// 68 and 76 of a 4-aligned record: use the accessors below), or stores a non-zero handle.
#pragma once

#include <stddef.h>

#include "engine/assets/render_phase.h"
#include "engine/gpu/gpu_shader.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/type_desc.h"

#define MATERIAL_MAX_PASSES 8u
#define MATERIAL_MAX_QUALITY_DROPS 32u
// The byte size the material records give a ShaderVariantBlobAsset reference and a texture one.
#define QV_SHADER_VARIANT_BLOB_SIZE 280u
#define QV_TEXTURE_BLOB_SIZE 160u

enum MaterialPropertyType {
    MAT_PROP_FLOAT = 0,
    MAT_PROP_VEC2 = 1,
    MAT_PROP_VEC3 = 2,
    MAT_PROP_VEC4 = 3,
    MAT_PROP_MAT4 = 4,
    MAT_PROP_TEXTURE = 5,
    MAT_PROP_COLOR3 = 6,
    MAT_PROP_COLOR4 = 7,
    MAT_PROP_RENDER_TARGET = 8,
    MAT_PROP_UINT = 9,
};

enum MaterialSampler {
    MATERIAL_SAMPLER_LINEAR_REPEAT = 0,
    MATERIAL_SAMPLER_LINEAR_CLAMP = 1,
    MATERIAL_SAMPLER_NEAREST_REPEAT = 2,
    MATERIAL_SAMPLER_NEAREST_CLAMP = 3,
};

enum MaterialPassStateFlags {
    MAT_PASS_STATE_CULL = 1,
    MAT_PASS_STATE_DEPTH_COMPARE = 2,
    MAT_PASS_STATE_DEPTH_WRITE = 4,
    MAT_PASS_STATE_DEPTH_BIAS = 8,
    MAT_PASS_STATE_BLEND = 16,
};

enum TextureDefault {
    TEX_DEFAULT_NONE = 0,
    TEX_DEFAULT_WHITE = 1,
    TEX_DEFAULT_NORMAL = 2,
    TEX_DEFAULT_BLACK = 3,
    TEX_DEFAULT_ORM = 4,
};

enum MaterialTextureKind {
    MAT_TEXTURE_2D = 0,
    MAT_TEXTURE_CUBE = 1,
    MAT_TEXTURE_2D_ARRAY = 2,
    MAT_TEXTURE_3D = 3,
};

struct ColorF32 {
    f32 r, g, b, a;
};

// A BlobAssetRef at a 4-aligned place (inside a property value): the same 24 bytes with the
// run-time handle held as two words.
struct MaterialTextureRef {
    StringBlob path;
    u32 type_size;
    u32 typehash;
    u32 handle[2];
};
static_assert(sizeof(MaterialTextureRef) == sizeof(BlobAssetRef) && alignof(MaterialTextureRef) == 4 &&
                  offsetof(MaterialTextureRef, type_size) == offsetof(BlobAssetRef, type_size) &&
                  offsetof(MaterialTextureRef, handle) == offsetof(BlobAssetRef, handle),
              "MaterialTextureRef layout");

// 36 bytes: a value chosen by `type`, unused bytes zero.
struct MaterialPropertyBlob {
    StringBlob name;
    u32 type;  // MaterialPropertyType
    union {
        f32 f;
        f32 v2[2];
        f32 v3[3];
        f32 v4[4];
        f32 _temp_mat4[4];  // a whole 4x4 value is not carried
        MaterialTextureRef texture;
        ColorF32 c3;
        ColorF32 c4;
        MaterialTextureRef rt;
        u32 u;
    };
};
static_assert(sizeof(MaterialPropertyBlob) == 36 && alignof(MaterialPropertyBlob) == 4, "MaterialPropertyBlob layout");
static_assert(offsetof(MaterialPropertyBlob, type) == 8 && offsetof(MaterialPropertyBlob, f) == 12 &&
                  offsetof(MaterialPropertyBlob, texture) == 12,
              "MaterialPropertyBlob layout");

// 16 bytes: name never empty; an empty value is a plain define.
struct MaterialKeywordBlob {
    StringBlob name;
    StringBlob value;
};
static_assert(sizeof(MaterialKeywordBlob) == 16 && offsetof(MaterialKeywordBlob, value) == 8,
              "MaterialKeywordBlob layout");

// 100 bytes, 4-aligned: the two run-time handles are 8 bytes at offsets 68 and 76, so they are
// held as words and reached through material_pass_handle / material_pass_set_handle.
struct MaterialPassBlob {
    StringBlob source;  // never empty
    u32 phase;          // RendererPhase
    i32 order;
    u32 state_mask;  // MaterialPassStateFlags
    u32 cull_mode;   // GpuCullMode
    u32 depth_compare;
    u32 depth_write;
    f32 depth_bias;
    f32 slope_scaled_depth_bias;
    GpuBlendState blend;
    u32 material_shader_handle[2];
    u32 variant_handle[2];
    BlobPtr keywords;  // MaterialKeywordBlob
};
static_assert(sizeof(MaterialPassBlob) == 100 && alignof(MaterialPassBlob) == 4, "MaterialPassBlob layout");
static_assert(offsetof(MaterialPassBlob, phase) == 8 && offsetof(MaterialPassBlob, order) == 12 &&
                  offsetof(MaterialPassBlob, state_mask) == 16 && offsetof(MaterialPassBlob, cull_mode) == 20 &&
                  offsetof(MaterialPassBlob, depth_compare) == 24 && offsetof(MaterialPassBlob, depth_write) == 28 &&
                  offsetof(MaterialPassBlob, depth_bias) == 32 &&
                  offsetof(MaterialPassBlob, slope_scaled_depth_bias) == 36 &&
                  offsetof(MaterialPassBlob, blend) == 40 && offsetof(MaterialPassBlob, material_shader_handle) == 68 &&
                  offsetof(MaterialPassBlob, variant_handle) == 76 && offsetof(MaterialPassBlob, keywords) == 84,
              "MaterialPassBlob layout");

// 12 bytes: the keyword is dropped while the render quality is below `below`.
struct MaterialQualityDropBlob {
    StringBlob keyword;
    u32 below;  // RendererQuality
};
static_assert(sizeof(MaterialQualityDropBlob) == 12 && offsetof(MaterialQualityDropBlob, below) == 8,
              "MaterialQualityDropBlob layout");

// 256 bytes, the blob's root.
struct MaterialBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef shader_source;  // ShaderVariantBlobAsset, 280 bytes
    u64 material_shader_handle;
    u64 variant_handle;
    u64 motion_variant_handle;
    u64 lod_fade_variant_handle;
    u32 depth_test;
    u32 depth_write;
    u32 depth_compare;  // GpuCompareFunc; 0 keeps the pipeline's default
    u32 cull_mode;      // GpuCullMode
    u32 is_transparent;
    u32 alpha_cutoff;  // a cutout material, not a threshold
    u32 alpha_to_coverage;
    u32 lod_fade;
    GpuBlendState blend;
    f32 depth_bias;
    f32 slope_scaled_depth_bias;
    BlobPtr properties;     // MaterialPropertyBlob
    BlobPtr keywords;       // MaterialKeywordBlob
    BlobPtr passes;         // MaterialPassBlob, at most MATERIAL_MAX_PASSES
    BlobPtr quality_drops;  // MaterialQualityDropBlob, at most MATERIAL_MAX_QUALITY_DROPS
    u32 alpha_authoritative;
    u32 sampler;  // MaterialSampler
    u32 _pad0;
};
static_assert(sizeof(MaterialBlobAsset) == 256 && alignof(MaterialBlobAsset) == 8, "MaterialBlobAsset layout");
static_assert(
    offsetof(MaterialBlobAsset, shader_source) == 56 && offsetof(MaterialBlobAsset, material_shader_handle) == 80 &&
        offsetof(MaterialBlobAsset, variant_handle) == 88 && offsetof(MaterialBlobAsset, motion_variant_handle) == 96 &&
        offsetof(MaterialBlobAsset, lod_fade_variant_handle) == 104 && offsetof(MaterialBlobAsset, depth_test) == 112 &&
        offsetof(MaterialBlobAsset, depth_write) == 116 && offsetof(MaterialBlobAsset, depth_compare) == 120 &&
        offsetof(MaterialBlobAsset, cull_mode) == 124 && offsetof(MaterialBlobAsset, is_transparent) == 128 &&
        offsetof(MaterialBlobAsset, alpha_cutoff) == 132 && offsetof(MaterialBlobAsset, alpha_to_coverage) == 136 &&
        offsetof(MaterialBlobAsset, lod_fade) == 140 && offsetof(MaterialBlobAsset, blend) == 144 &&
        offsetof(MaterialBlobAsset, depth_bias) == 172 && offsetof(MaterialBlobAsset, slope_scaled_depth_bias) == 176 &&
        offsetof(MaterialBlobAsset, properties) == 180 && offsetof(MaterialBlobAsset, keywords) == 196 &&
        offsetof(MaterialBlobAsset, passes) == 212 && offsetof(MaterialBlobAsset, quality_drops) == 228 &&
        offsetof(MaterialBlobAsset, alpha_authoritative) == 244 && offsetof(MaterialBlobAsset, sampler) == 248,
    "MaterialBlobAsset layout");

// 20 bytes: one property of a material shader and where it sits in the material data slice.
struct MaterialShaderPropertyBlob {
    StringBlob name;
    u8 type;  // MaterialPropertyType
    u8 _pad0;
    u16 offset;          // u32 words
    u8 default_texture;  // TextureDefault
    u8 _pad1;
    u16 array_count;
    u8 texture_kind;  // MaterialTextureKind
    u8 alpha_is_data;
    u8 _pad2[2];
};
static_assert(sizeof(MaterialShaderPropertyBlob) == 20 && offsetof(MaterialShaderPropertyBlob, type) == 8 &&
                  offsetof(MaterialShaderPropertyBlob, offset) == 10 &&
                  offsetof(MaterialShaderPropertyBlob, default_texture) == 12 &&
                  offsetof(MaterialShaderPropertyBlob, array_count) == 14 &&
                  offsetof(MaterialShaderPropertyBlob, texture_kind) == 16 &&
                  offsetof(MaterialShaderPropertyBlob, alpha_is_data) == 17,
              "MaterialShaderPropertyBlob layout");

// 80 bytes, the blob's root.
struct MaterialShaderBlobAsset {
    BlobAssetHeader header;
    u32 material_data_size;
    BlobPtr properties;  // MaterialShaderPropertyBlob
    u32 _pad0;
};
static_assert(sizeof(MaterialShaderBlobAsset) == 80 && offsetof(MaterialShaderBlobAsset, material_data_size) == 56 &&
                  offsetof(MaterialShaderBlobAsset, properties) == 60,
              "MaterialShaderBlobAsset layout");

// ---- Override records of import settings ----

struct MaterialShaderOverride {
    StringBlob material;
    StringBlob shader;
};
static_assert(sizeof(MaterialShaderOverride) == 16 && offsetof(MaterialShaderOverride, shader) == 8,
              "MaterialShaderOverride layout");

struct MaterialOverride {
    StringBlob material;    // a material name, or "*" for every named material
    BlobPtr keywords;       // MaterialKeywordBlob
    BlobPtr quality_drops;  // MaterialQualityDropBlob
};
static_assert(sizeof(MaterialOverride) == 40 && offsetof(MaterialOverride, keywords) == 8 &&
                  offsetof(MaterialOverride, quality_drops) == 24,
              "MaterialOverride layout");

struct MaterialPassOverride {
    StringBlob material;
    BlobPtr passes;  // MaterialPassBlob
};
static_assert(sizeof(MaterialPassOverride) == 24 && offsetof(MaterialPassOverride, passes) == 8,
              "MaterialPassOverride layout");

// ---- Reflected descriptions (typed text and JSON) ----

// Field descriptions of the importer's hand-written records, beside the base field_desc.
constexpr FieldDesc field_desc_b32(const char* name, u32 offset) {
    return field_desc(name, FIELD_TYPE_B32, offset, 4);
}
// A union's storage, its alternative chosen by the enum field at index tag_field.
constexpr FieldDesc field_desc_union(u32 offset, u32 size, const UnionDesc* desc, i32 tag_field) {
    FieldDesc f = field_desc("", FIELD_TYPE_UNION, offset, size);
    f.union_desc = desc;
    f.union_tag_field = tag_field;
    return f;
}
// A fixed array of `capacity` elements after a u32 count at `offset`; size is the elements' bytes.
constexpr FieldDesc field_desc_counted(const char* name, u32 offset, u32 count_prefix, u32 size, u32 capacity,
                                       const TypeDesc* element) {
    FieldDesc f = field_desc(name, FIELD_TYPE_FIXED_ARRAY, offset, size, element, FIELD_TYPE_STRUCT);
    f.array_count = capacity;
    f.count_prefix = count_prefix;
    return f;
}

// The fields a pass record shares with its description in a custom material, source to blend,
// described for either record.
#define QV_MATERIAL_PASS_STATE_FIELDS(Record)                                                                         \
    field_desc("source", FIELD_TYPE_STRING, offsetof(Record, source), 8),                                             \
        field_desc_enum("phase", offsetof(Record, phase), &renderer_phase_enum_desc),                                 \
        field_desc("order", FIELD_TYPE_I32, offsetof(Record, order), 4),                                              \
        field_desc("state_mask", FIELD_TYPE_U32, offsetof(Record, state_mask), 4),                                    \
        field_desc_enum("cull_mode", offsetof(Record, cull_mode), &gpu_cull_mode_enum_desc),                          \
        field_desc_enum("depth_compare", offsetof(Record, depth_compare), &gpu_compare_func_enum_desc),               \
        field_desc_b32("depth_write", offsetof(Record, depth_write)),                                                 \
        field_desc("depth_bias", FIELD_TYPE_F32, offsetof(Record, depth_bias), 4),                                    \
        field_desc("slope_scaled_depth_bias", FIELD_TYPE_F32, offsetof(Record, slope_scaled_depth_bias), 4),          \
        field_desc("blend", FIELD_TYPE_STRUCT, offsetof(Record, blend), sizeof(GpuBlendState), &gpu_blend_state_type, \
                   FIELD_TYPE_STRUCT)

extern const EnumDesc material_property_type_enum_desc;
extern const EnumDesc renderer_quality_enum_desc;
extern const EnumDesc renderer_phase_enum_desc;
extern const EnumDesc gpu_compare_func_enum_desc;
extern const EnumDesc gpu_cull_mode_enum_desc;
extern const EnumDesc gpu_blend_factor_enum_desc;
extern const EnumDesc gpu_blend_op_enum_desc;
extern const EnumDesc material_sampler_enum_desc;
extern const TypeDesc gpu_blend_state_type;
extern const TypeDesc material_keyword_blob_type;
extern const TypeDesc material_quality_drop_blob_type;
extern const TypeDesc material_pass_blob_type;
extern const TypeDesc material_property_blob_type;
extern const TypeDesc material_blob_asset_type;
extern const TypeDesc material_shader_property_blob_type;
extern const TypeDesc material_shader_blob_asset_type;
extern const TypeDesc material_shader_override_type;
extern const TypeDesc material_override_type;
extern const TypeDesc material_pass_override_type;
extern const TypeDesc texture_blob_asset_ref_type;  // name and size only: the target of texture references

// ---- Operations ----

// A pass's handle, 0 for the material shader's and 1 for the variant's.
static inline u64 material_pass_handle(const MaterialPassBlob* pass, u32 which) {
    u64 h;
    __builtin_memcpy(&h, which ? pass->variant_handle : pass->material_shader_handle, sizeof h);
    return h;
}
static inline void material_pass_set_handle(MaterialPassBlob* pass, u32 which, u64 handle) {
    __builtin_memcpy(which ? pass->variant_handle : pass->material_shader_handle, &handle, sizeof handle);
}

static inline u32 bool32_from(u32 x) {
    return x ? 1u : 0u;
}
// 1 when both alpha_to_coverage and alpha_cutoff are set.
u32 material_alpha_coverage_active(const MaterialBlobAsset* material);
// 1 when lod_fade is set and the material is not transparent.
u32 material_lod_fade_active(const MaterialBlobAsset* material);
// Nothing for an alpha-authoritative material; else alpha seen on a material without depth writes
// makes it transparent unless cut-out alpha was seen, which makes it a cutout.
void material_apply_texture_alpha(MaterialBlobAsset* material, u32 alpha_seen, u32 cutout_seen);
// At most 32 drops, each naming one of the material's keywords, each below MEDIUM, HIGH or ULTRA;
// every violation is one ERROR line (tag "rendering"). 1 when valid (also without drops).
u32 material_validate_quality_drops(const MaterialBlobAsset* material, const char* name);
// The same rules over plain lists, for a material whose blob is still being built.
u32 material_quality_drops_valid(const char* name, u32 drop_count, const char* const* drop_keywords, const u32* below,
                                 const char* const* keywords, u32 keyword_count);

// Checked reads of the records' arrays (a wrong element size or type hash asserts): the first
// element, or null when empty, and the count.
const MaterialKeywordBlob* material_keyword_items(const BlobPtr* array, u32* count);
const MaterialQualityDropBlob* material_quality_drop_items(const BlobPtr* array, u32* count);
const MaterialPassBlob* material_pass_items(const BlobPtr* array, u32* count);
const MaterialPropertyBlob* material_property_items(const BlobPtr* array, u32* count);
const MaterialShaderPropertyBlob* material_shader_property_items(const BlobPtr* array, u32* count);
