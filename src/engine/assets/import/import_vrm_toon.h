// import_vrm_toon: VRM toon materials. A GLB whose materials carry "VRMC_materials_mtoon" gets a
// table of toon parameters (one record per material, defaults where a key is absent), read
// straight from the GLB's JSON chunk; the material build then writes each material for the toon
// shader from those parameters through a fixed mapping of shader property names.
// Callers: the model assembly (vrm_toon_scan, GLB data only) and the material build (once per
// material in place of the standard build), on the importing thread.
// Threads: any; no state; records come from the caller's allocator.
// Never: reads past the GLB's bytes (the JSON chunk's length is checked with its 20-byte header in
// 64 bits), keeps more than QV_VRM_TOON_MAX records, or fails on a malformed value (it reads as 0
// or -1).
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "lib/base.h"

struct Allocator;
struct JsonReader;

#define QV_VRM_TOON_MAX 1024u
#define QV_VRM_TOON_SHADER "/shaders/mutuals/mtoon.glsl"

enum VrmOutlineWidthMode {
    VRM_OUTLINE_NONE = 0,
    VRM_OUTLINE_WORLD = 1,
    VRM_OUTLINE_SCREEN = 2,
};

// One material's toon parameters; colours are three f32, textures glTF texture indices (-1 none).
struct VrmToonMaterial {
    u32 present;
    f32 shade_color_factor[3];
    i32 shade_texture;
    f32 shading_shift;
    f32 shading_toony;
    i32 shading_shift_texture;
    f32 shading_shift_scale;
    f32 gi_equalization;
    f32 matcap_factor[3];
    i32 matcap_texture;
    f32 rim_color_factor[3];
    f32 rim_fresnel_power;
    f32 rim_lift;
    f32 rim_lighting_mix;
    i32 rim_texture;
    f32 highlight_color_factor[3];
    f32 highlight_shift;
    f32 highlight_toony;
    f32 highlight_enabled;
    f32 highlight_use_texture;
    i32 highlight_texture;
    f32 face_normal_blend;
    f32 face_center[3];
    f32 outline_color_factor[3];
    f32 outline_width;
    f32 outline_lighting_mix;
    u32 outline_width_mode;  // VrmOutlineWidthMode
    f32 blush_tint_factor[3];
    f32 blush_value;
    i32 blush_texture;
    f32 nervous_tint_factor[3];
    f32 nervous_value;
    i32 nervous_texture;
    f32 star_eyes_tint_factor[3];
    f32 star_eyes_value;
    i32 star_eyes_texture;
    f32 teary_enabled;
    f32 teary_value;
    f32 teary_frequency;
    f32 teary_speed;
    f32 teary_amplitude;
    i32 teary_noise_texture;
    i32 teary_mask_texture;
    f32 rim_vertex_color_mask;
    f32 outline_vertex_color_mask;
};

struct VrmToonTable {
    VrmToonMaterial* materials;
    u32 count;  // material entries seen, at most QV_VRM_TOON_MAX
};

// The table of a GLB's materials, or null (not a GLB with a JSON first chunk, no material with the
// extension).
VrmToonTable* vrm_toon_scan(const void* glb, u64 size, Allocator* allocator);
void vrm_toon_defaults(VrmToonMaterial* material);
// Reads one "VRMC_materials_mtoon" object into the record and sets present.
void vrm_toon_parse(JsonReader* reader, VrmToonMaterial* material);
// Reads one glTF material object; found is set when its extensions held the toon object.
void vrm_toon_parse_material_extensions(JsonReader* reader, VrmToonMaterial* material, u32* found);
// The material as a root record of the caller's open blob, or null when the keyword merge fails.
// The header, depth bias, passes and quality drops are the caller's.
MaterialBlobAsset* vrm_toon_build_material(const VrmToonTable* table, const GltfImport* import, u32 material_index,
                                           const MaterialShaderBlobAsset* shader, const char* shader_path,
                                           const char* texture_folder, const ImportOverrideList* overrides,
                                           BlobBuilder* builder);
// A vector or colour property's value (x, y, z, w); (0, 0, 0, 1) for a name the mapping lacks.
void vrm_toon_vector(const GltfMaterial* gltf, const VrmToonMaterial* toon, const char* name, f32 out[4]);
// A texture property's glTF texture index, or -1.
i32 vrm_toon_texture(const GltfMaterial* gltf, const VrmToonMaterial* toon, const char* name);
// "alpha_cutoff" of a MASK material: its cutoff; every other case 0.
f32 vrm_toon_float(const GltfMaterial* gltf, const char* name);
