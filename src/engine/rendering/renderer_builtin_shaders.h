// renderer_builtin_shaders.h: the shader variants built into the program's read-only data. Each is
// a whole cooked ShaderVariantBlobAsset (the bytes shader_cook would write to a file), written at
// build time by the shader_builtins tool from the compiled shaders, reached through its getter
// builtin_shader_<name>() (declared in the generated header below) or by name.
// The final pass family: "standard_final" (FULL) and its effect forms "standard_final_fx[_...]"
// with plain, CAS and RCAS sharpening, the split finals "standard_final_split[_...]", the tile
// surface finals "standard_final_tile", "_ms", "_cov", "_cov_ms", "final_rcas",
// "final_upscale_bilinear", "final_upscale_gsr1", "final_depth_out"; a "_mv" suffix names the
// multiview twin; the scene colour copy "blit_simple". The standard lit family "standard_static",
// "_skinned", "_blendshape" with their depth, depth-normal, LOD-fade, gbuffer ("_gbuffer": lit
// colour, velocity, surface record) and temporal-upscaling ("_taau": six attachments) forms.
// Beside them the material-shader layouts (MaterialShaderBlobAsset) the built-in materials share:
// "standard" (the colour, four words) and "final" (no data), builtin_material_shader_<name>().
// Callers: the renderer's final pass, scene copy and materials, tests.
// Threads: any; the data never changes. Never: copied (descriptions point into the blobs).
#pragma once

#include "renderer_builtin_shader_getters.h"  // generated
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer_shader_asset.h"

struct BuiltinShaderVariant {
    const char* name;
    const ShaderVariantBlobAsset* (*get)();
    u32 size;  // bytes of the blob
};
extern const BuiltinShaderVariant g_builtin_shader_variants[];
extern const u32 g_builtin_shader_variant_count;

// The built-in variant named `name`, or null.
const BuiltinShaderVariant* builtin_shader_variant(const char* name);

struct BuiltinMaterialShader {
    const char* name;
    const MaterialShaderBlobAsset* (*get)();
    u32 size;  // bytes of the blob
};
extern const BuiltinMaterialShader g_builtin_material_shaders[];
extern const u32 g_builtin_material_shader_count;
// The built-in material shader named `name`, or null.
const BuiltinMaterialShader* builtin_material_shader(const char* name);

// The pipeline description of the built-in variant `name` (culling back faces, depth test and
// write on, as generated descriptions are), carrying the code of its "<name>_mv" twin as its
// multiview code when there is one, and the twin's texture bindings that the mono form lacks. False, with an ERROR naming it, for a name without a variant.
bool renderer_builtin_pipeline_desc(const char* name, GpuPipelineDesc* out);
// Fits a description to a full-screen pass: one single-sampled colour attachment of `format`,
// no depth, no culling.
void renderer_fullscreen_desc(GpuPipelineDesc* desc, u32 format);
// A full-screen pass of the built-in variant `name` into one single-sampled colour attachment of
// `format`, without depth or culling; 0 when the variant is missing or the pipeline fails.
GpuPipeline renderer_builtin_fullscreen_pipeline(const char* name, u32 format);
