// material_templates.h: the built-in material templates: MaterialDesc values for the sky
// atmosphere, the skybox, the stylized sky, water, grass blades and grass meshes, trails and terrain chunks, each a fixed property table over
// the pipeline of the built-in variant of the same name. Built once, on first use, into static
// storage; callers copy the description, set their own values and create the material.
// Callers: the features that draw these materials (sky, water, grass, trails, terrain) and tests.
// Threads: any; the first call builds the template under the language's static initialisation.
// Never: changes a template after it is built; allocates.
#pragma once

#include "engine/rendering/material.h"
#include "engine/rendering/material_blob.h"

// The built-in forms of a template by render mode and view count: "<name>", "<name>_mv",
// "<name>_gbuffer", "<name>_gbuffer_mv", "<name>_taau" and "<name>_taau_mv", each null where
// no such variant is built in. material_desc_set_shader picks the renderer's from them.
MaterialVariantSet material_template_forms(const char* name);

// Template names, which are also the names of the built-in variants their pipelines come from.
#define MATERIAL_TEMPLATE_SKY_ATMOSPHERE "sky_atmosphere"
#define MATERIAL_TEMPLATE_SKYBOX "standard_skybox"
#define MATERIAL_TEMPLATE_STYLIZED_SKY "stylized_sky"
#define MATERIAL_TEMPLATE_WATER "water"
#define MATERIAL_TEMPLATE_GRASS_BLADE "grass_blade"
#define MATERIAL_TEMPLATE_GRASS_TERRAIN "grass_terrain"
#define MATERIAL_TEMPLATE_TRAIL "trail"
#define MATERIAL_TEMPLATE_TERRAIN "terrain"

// Properties: `qv_sky_view_lut` and `qv_sky_transmittance_lut`, textures at words 0 and 1.
const MaterialDesc* sky_atmosphere_material_template(void);
// Properties: "tint" (colour, words 0-2), "intensity" (word 3), "cubemap" (texture, word 4).
const MaterialDesc* skybox_material_template(void);
// No properties.
const MaterialDesc* stylized_sky_material_template(void);
// Eleven words: "extinction" (vec4, 0: rgb, w 0), "scattering" (vec4, 4: rgb, w the ambient
// scattering), "smoothness" (8), "max_refraction_distance" (9), "foam_strength" (10). Its pipeline
// carries the name alone: the water material takes its gbuffer or upscaling form when made.
const MaterialDesc* water_material_template(void);
// Twelve words: `wind_dir` (vec3, 0), `wind_strength` (3), `wind_scroll_speed` (4), `root_color`
// (vec3, 5), `tip_color` (vec3, 8), `translucency` (11); skips the depth pre-pass; no vertex
// attributes (blades come from the instance buffer).
const MaterialDesc* grass_blade_material_template(void);
// Twenty-two words: `heightmap` (texture, 0, white by default), `pos_min` (vec3, 1), `pos_extent`
// (vec3, 4), `height_world_origin` (vec2, 7), `height_world_size` (vec2, 9), `height_scale` (11),
// `height_base` (12), `wind_response` (13), `albedo` (texture, 14, white by default),
// `alpha_cutoff` (15), `root_color` (vec3, 16), `tip_color` (vec3, 19); no vertex attributes
// (packed vertices and instances come from the "_GrassVertices" and "_GrassInstances" blocks).
const MaterialDesc* grass_terrain_material_template(void);
// Nineteen words: `tint` (vec4, 0), `sample_base` (uint, 4), `tex_mul_add` (vec4, 5), `tex_mul_add2`
// (vec4, 9), `layer2_weight` (13), `depth_falloff` (14), `multiply` (15), `additive` (16),
// `albedo` (texture, 17), `albedo2` (texture, 18); no vertex attributes (ribbon records come from
// the "_TrailSamples" block by vertex index).
const MaterialDesc* trail_material_template(void);
// Fifty words, the terrain build writes them: "heightmap" (texture, 0), "chunk_world_size" (vec2,
// 1), "chunk_world_origin" (vec2, 3), "height_base" (5), "height_scale" (6), "texel_size" (7),
// "splatmap_count" (uint, 8), "layer_count" (uint, 9), "layer_uv_scales" (two vec4, 10),
// "splatmaps", "layers", "layer_normals", "layer_masks" (eight textures each, from 18, 26, 34, 42);
// no vertex attributes (the patch comes from the "_TerrainVertices" block by vertex index). Its
// pipeline is the forward one: terrain_material_create makes it in the renderer's form.
const MaterialDesc* terrain_material_template(void);
