// asset_importer_material_custom: custom materials. A glTF material whose `extras` object holds a
// "qv_material" member is described in full by it (material shader, render state, property values,
// keywords, a shadow shader and extra passes); this module finds that member in the raw extras
// text, owns the GltfCustomMaterial record the reflected JSON reader fills from it (with its type
// descriptions), and turns the record into a cooked MaterialBlobAsset with its texture properties
// resolved to texture asset paths.
// Callers: material_build (asset_importer_material_build), on the importing thread.
// Threads: any; no state. A record, its builder and its allocator belong to one thread.
// Errors: every refusal is one ERROR line under "assets" beginning "custom material" and a null
// result; allocations already made in the caller's blob stay (the caller discards the blob).
// Never: reads or writes past the fixed arrays (the JSON reader refuses an array longer than its
// capacity), writes more than MATERIAL_MAX_PASSES passes, or stores a property value under a type
// whose bytes it does not hold (a texture reference made of float bits).
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/type_desc.h"

struct Allocator;

#define QV_CUSTOM_MATERIAL_MAX_PROPERTIES 64u
#define QV_CUSTOM_MATERIAL_MAX_KEYWORDS 32u

// Loads a cooked material shader by its source path (ImportFindShaderFn with its user value).
struct MaterialShaderLoader {
    ImportFindShaderFn* fn;  // null: no shader is loaded
    void* user;
};

// A keyword of a custom description: the same pair the pass keyword writer takes.
typedef ImportKeyword GltfCustomMaterialKeyword;

struct GltfCustomMaterialProperty {
    const char* name;
    u32 type;  // MaterialPropertyType
    u32 _pad0;
    const char* texture_path;  // a texture property's path as written; empty: by texture_index
    union {
        f32 f;
        f32 v2[2];
        f32 v3[3];
        f32 v4[4];
        ColorF32 c3;
        ColorF32 c4;
        i32 texture_index;
        u32 u;
    };
};

struct GltfCustomMaterialPass {
    const char* source;
    u32 phase;  // RendererPhase
    i32 order;
    u32 state_mask;
    u32 cull_mode;
    u32 depth_compare;
    u32 depth_write;
    f32 depth_bias;
    f32 slope_scaled_depth_bias;
    GpuBlendState blend;
    u32 keyword_count;
    GltfCustomMaterialKeyword keywords[QV_CUSTOM_MATERIAL_MAX_KEYWORDS];
};

struct GltfCustomMaterial {
    const char* material_shader;  // required; an empty text counts as given
    u32 depth_test;
    u32 depth_write;
    u32 depth_compare;  // GpuCompareFunc
    u32 cull_mode;      // GpuCullMode
    u32 is_transparent;
    u32 alpha_cutoff;
    GpuBlendState blend;
    u32 property_count;
    GltfCustomMaterialProperty properties[QV_CUSTOM_MATERIAL_MAX_PROPERTIES];
    u32 keyword_count;
    GltfCustomMaterialKeyword keywords[QV_CUSTOM_MATERIAL_MAX_KEYWORDS];
    const char* shadow_shader;  // optional
    u32 shadow_keyword_count;
    GltfCustomMaterialKeyword shadow_keywords[QV_CUSTOM_MATERIAL_MAX_KEYWORDS];
    u32 pass_count;
    GltfCustomMaterialPass passes[MATERIAL_MAX_PASSES];
};

// For _json_parse: member names are the field names; enums by their enumerator names.
extern const TypeDesc gltf_custom_material_keyword_type;
extern const TypeDesc gltf_custom_material_property_type;
extern const TypeDesc gltf_custom_material_pass_type;
extern const TypeDesc gltf_custom_material_type;

// Pieces both material builds write: the shader reference (ShaderVariantBlobAsset, handle 0), a
// texture reference (TextureBlobAsset, handle 0) and the standard alpha blend.
void material_write_shader_source(BlobBuilder* builder, MaterialBlobAsset* material, const char* path);
void material_write_texture_ref(BlobBuilder* builder, MaterialTextureRef* ref, const char* path);
GpuBlendState material_alpha_blend(void);

// The raw text of the "qv_material" member of an extras object, NUL-terminated from the
// allocator (nested objects included, exactly as written); null when the text is null, not an
// object, or has no such key.
char* import_custom_material_text(const char* extras, Allocator* allocator);

// The description (its counts as the JSON reader leaves them, within each array's capacity) as a
// MaterialBlobAsset root in the caller's open blob, or null. Null at once,
// without a message, for an absent description, context or texture folder. The loader (with an
// allocator) loads the named material shader, whose declared colour types refine VEC3 and VEC4
// properties; overrides (may be null) merge into the keywords.
MaterialBlobAsset* material_from_custom(const GltfCustomMaterial* custom, const GltfImport* import,
                                        const char* texture_folder, MaterialShaderLoader loader,
                                        const ImportOverrideList* overrides, Allocator* allocator,
                                        BlobBuilder* builder);
