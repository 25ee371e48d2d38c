// asset_importer_material_build: one glTF material becomes one cooked MaterialBlobAsset. A material
// whose extras carry "qv_material" is built from that description (asset_importer_material_custom);
// every other one is a metallic-roughness material mapped onto the properties a material shader
// declares: render state, renderer keywords, a cutout shadow pass, colours stored sRGB-encoded and
// texture properties pointing at the model's texture assets. material_write_qvt writes the result
// as the generated typed-text file the model's submeshes refer to.
// Callers: the model import's material step, on the importing thread.
// Threads: any; no state. A context, its builder and its allocator belong to one thread.
// Errors: a refused material is a null result (or 0) after one ERROR line under "assets".
// Never: writes a material file in place (it goes to "<path>.tmp" and is renamed over the old
// one), replaces a generated file that a person edited since, or reads a texture, image or
// material index before checking it against its table.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_custom.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

struct Allocator;

// Feature flags of a material build.
enum MaterialFeatureFlags {
    MATERIAL_FEATURE_SKINNED = 1,
    MATERIAL_FEATURE_BLENDSHAPES = 2,
};

// Scale from a glTF emissive strength to the shader's "emission_intensity".
#define QV_MATERIAL_EMISSION_SCALE 39321.6f
#define QV_MATERIAL_CUTOUT_SHADOW_SHADER "/shaders/renderer/standard_shadow_cutout.glsl"

// "/shaders/renderer/standard.glsl": the engine's standard material shader.
const char* default_material_shader_path(void);

// The material as a root record of the caller's open blob (the caller finishes it), or null:
// the custom description when its extras hold one (parsed into allocator, which is required),
// else material_from_gltf. texture_folder is the model's asset folder relative to the asset root,
// ending in '/'. overrides may be null.
MaterialBlobAsset* material_build(const GltfImport* import, u32 material_index, const MaterialShaderBlobAsset* shader,
                                  const char* shader_path, const char* texture_folder, bool force_cutout,
                                  u32 feature_flags, MaterialShaderLoader loader, const ImportOverrideList* overrides,
                                  Allocator* allocator, BlobBuilder* builder);
// The metallic-roughness mapping onto the shader's float, colour and texture properties (a null
// shader gives no properties); force_cutout makes an opaque material a cutout (shadow pass, no
// keyword).
MaterialBlobAsset* material_from_gltf(const GltfImport* import, u32 material_index,
                                      const MaterialShaderBlobAsset* shader, const char* shader_path,
                                      const char* texture_folder, bool force_cutout, u32 feature_flags,
                                      const ImportOverrideList* overrides, BlobBuilder* builder);
// Builds the material on the thread's scratch memory (skinned when any primitive of the model has
// joints; no overrides; shaders of custom materials from their cooked files) and writes it as a
// generated MaterialBlobAsset text (version 23) to path through "<path>.tmp" and a rename. A file
// already there whose body no longer matches its "generated" hash was edited by hand: it is kept
// as it is (one WARN) and the result is 1, as the material is in place. 0 when the material cannot
// be built or the file cannot be written.
u32 material_write_qvt(const GltfImport* import, u32 material_index, const char* path,
                       const MaterialShaderBlobAsset* shader, const char* shader_path, const char* texture_folder,
                       bool force_cutout);

// The render state a glTF material gives: depth test and writes (none when blended), reverse-Z
// compare, back-face culling unless double-sided, cutout for MASK, the alpha blend for BLEND.
void material_gltf_render_state(MaterialBlobAsset* root, const GltfMaterial* m);
// Linear to sRGB-encoded, chosen among the nearest f32 values so that decoding gives the linear
// value back as closely as f32 allows.
f32 material_linear_to_srgb(f32 linear);
