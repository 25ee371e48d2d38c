// material_templates.cpp: the built-in material templates and their property tables.
#include "engine/rendering/material_templates.h"

#include <stdio.h>
#include <string.h>

#include "engine/rendering/renderer_builtin_shaders.h"

namespace {

// Turns small constant tables of property names, types and word offsets into complete material
// descriptions, one per accessor function. An accessor passes its table to template_build, which
// finds the built-in shader variant for the pipeline and copies the rows; some accessors then
// adjust the result in a lambda before it settles in a function-local static. Callers share a
// pointer to that constant. material_template_forms stands apart: it builds no description and
// gathers the variants whose names extend a template's name. Row order, offsets, word totals and
// row counts are written by hand and must be changed together.
struct TemplateProperty {
    const char* name;
    u32 type;  // MaterialPropertyType
    u16 offset;
};

// The description from the table. Its pipeline is the built-in variant of the template's name
// (culling back faces, depth tested and written, as generated descriptions are); until that
// variant is built in, the pipeline carries the name alone and the material cannot be created.
MaterialDesc template_build(const char* name, u32 words, const TemplateProperty* props, u32 count) {
    MaterialDesc d = {};
    const BuiltinShaderVariant* v = builtin_shader_variant(name);
    const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    // Both failures end here: no variant of that name, or a variant that does not convert. The
    // pipeline is wiped first so that nothing a failed conversion wrote stays beside the name.
    if (!v || !shader_variant_to_pipeline_desc(v->get(), name, &state, &d.pipeline)) {
        memset(&d.pipeline, 0, sizeof d.pipeline);
        d.pipeline.name = name;
    }
    // The size is counted in words, the same unit as the property offsets, not in bytes.
    d.material_data_size = words;
    d.property_count = count;
    for (u32 i = 0; i < count; i++) {
        // Only the pointer is copied, so a property name must live as long as the description; the
        // tables below use string literals, which last for the whole program.
        d.properties[i].name = props[i].name;
        d.properties[i].type = props[i].type;
        d.properties[i].offset = props[i].offset;
    }
    return d;
}

}  // namespace

MaterialVariantSet material_template_forms(const char* name) {
    struct Form {
        const char* suffix;
        // A pointer to member lets one loop fill a different field of the set for each suffix.
        const ShaderVariantBlobAsset* MaterialVariantSet::*slot;
    };
    static const Form k_forms[] = {
        {"", &MaterialVariantSet::forward},         {"_mv", &MaterialVariantSet::forward_multiview},
        {"_gbuffer", &MaterialVariantSet::gbuffer}, {"_gbuffer_mv", &MaterialVariantSet::gbuffer_multiview},
        {"_taau", &MaterialVariantSet::taau},       {"_taau_mv", &MaterialVariantSet::taau_multiview}};
    MaterialVariantSet set = {};
    char form[96];
    for (const Form& f : k_forms) {
        // The longest suffix has 11 characters, so a name of up to 84 fits with its terminator; a
        // longer one would be cut and looked up under the wrong name.
        snprintf(form, sizeof form, "%s%s", name, f.suffix);
        const BuiltinShaderVariant* v = builtin_shader_variant(form);
        // A form that is not built in leaves its own slot null and does not stop the search for
        // the others.
        set.*f.slot = v ? v->get() : nullptr;
    }
    return set;
}

const MaterialDesc* sky_atmosphere_material_template(void) {
    static const TemplateProperty k_props[] = {{"qv_sky_view_lut", MAT_PROP_TEXTURE, 0},
                                               {"qv_sky_transmittance_lut", MAT_PROP_TEXTURE, 1}};
    static const MaterialDesc d = template_build(MATERIAL_TEMPLATE_SKY_ATMOSPHERE, 2, k_props, 2);
    return &d;
}

const MaterialDesc* skybox_material_template(void) {
    // The colour takes words 0 to 2, so intensity follows at 3 and the texture at 4, which makes
    // the total of 5 passed below.
    static const TemplateProperty k_props[] = {
        {"tint", MAT_PROP_COLOR3, 0}, {"intensity", MAT_PROP_FLOAT, 3}, {"cubemap", MAT_PROP_TEXTURE, 4}};
    // The lambda runs once, inside the static's initialisation, so its edit is finished before any
    // caller can see the description.
    static const MaterialDesc d = [] {
        MaterialDesc t = template_build(MATERIAL_TEMPLATE_SKYBOX, 5, k_props, 3);
        // The word holds a slot of the cube table, not a 2D texture's.
        t.properties[2].texture_kind = MAT_TEXTURE_CUBE;
        return t;
    }();
    return &d;
}

const MaterialDesc* stylized_sky_material_template(void) {
    // With a count of 0 the copy loop never runs, so the null table is not read.
    static const MaterialDesc d = template_build(MATERIAL_TEMPLATE_STYLIZED_SKY, 0, nullptr, 0);
    return &d;
}

const MaterialDesc* water_material_template(void) {
    // Two vec4 values fill words 0 to 7 and three floats fill 8 to 10, giving 11 words.
    static const TemplateProperty k_props[] = {{"extinction", MAT_PROP_VEC4, 0},
                                               {"scattering", MAT_PROP_VEC4, 4},
                                               {"smoothness", MAT_PROP_FLOAT, 8},
                                               {"max_refraction_distance", MAT_PROP_FLOAT, 9},
                                               {"foam_strength", MAT_PROP_FLOAT, 10}};
    static const MaterialDesc d = template_build(MATERIAL_TEMPLATE_WATER, 11, k_props, 5);
    return &d;
}

const MaterialDesc* grass_blade_material_template(void) {
    // Offsets are packed without alignment padding: root_color is a vec3 starting at word 5 and
    // ending at 7, and tip_color starts straight after it at 8.
    static const TemplateProperty k_props[] = {
        {"wind_dir", MAT_PROP_VEC3, 0},           {"wind_strength", MAT_PROP_FLOAT, 3},
        {"wind_scroll_speed", MAT_PROP_FLOAT, 4}, {"root_color", MAT_PROP_VEC3, 5},
        {"tip_color", MAT_PROP_VEC3, 8},          {"translucency", MAT_PROP_FLOAT, 11}};
    static const MaterialDesc d = [] {
        MaterialDesc t = template_build(MATERIAL_TEMPLATE_GRASS_BLADE, 12, k_props, 6);
        t.skips_depth_prepass = 1;
        // Blades are pulled from the instance buffer, never from vertex attributes.
        t.pipeline.vertex_layout = {};
        return t;
    }();
    return &d;
}

const MaterialDesc* grass_terrain_material_template(void) {
    // A new row shifts the indices used below as well as the word total: the last row, a vec3 at
    // 19, ends at word 21, hence 22 words.
    static const TemplateProperty k_props[] = {
        {"heightmap", MAT_PROP_TEXTURE, 0},         {"pos_min", MAT_PROP_VEC3, 1},
        {"pos_extent", MAT_PROP_VEC3, 4},           {"height_world_origin", MAT_PROP_VEC2, 7},
        {"height_world_size", MAT_PROP_VEC2, 9},    {"height_scale", MAT_PROP_FLOAT, 11},
        {"height_base", MAT_PROP_FLOAT, 12},        {"wind_response", MAT_PROP_FLOAT, 13},
        {"albedo", MAT_PROP_TEXTURE, 14},           {"alpha_cutoff", MAT_PROP_FLOAT, 15},
        {"root_color", MAT_PROP_VEC3, 16},          {"tip_color", MAT_PROP_VEC3, 19}};
    static const MaterialDesc d = [] {
        MaterialDesc t = template_build(MATERIAL_TEMPLATE_GRASS_TERRAIN, 22, k_props, 12);
        // Indices here are row positions, not word offsets: row 0 is heightmap and row 8 is
        // albedo, whose word is 14.
        t.properties[0].default_texture = 1;  // white
        t.properties[8].default_texture = 1;
        // Vertices and instances are pulled from the kind's buffers.
        t.pipeline.vertex_layout = {};
        return t;
    }();
    return &d;
}

const MaterialDesc* trail_material_template(void) {
    // Ten rows cover 19 words because the three vec4 rows take four words each and the other seven
    // take one.
    static const TemplateProperty k_props[] = {{"tint", MAT_PROP_VEC4, 0},
                                               {"sample_base", MAT_PROP_UINT, 4},
                                               {"tex_mul_add", MAT_PROP_VEC4, 5},
                                               {"tex_mul_add2", MAT_PROP_VEC4, 9},
                                               {"layer2_weight", MAT_PROP_FLOAT, 13},
                                               {"depth_falloff", MAT_PROP_FLOAT, 14},
                                               {"multiply", MAT_PROP_FLOAT, 15},
                                               {"additive", MAT_PROP_FLOAT, 16},
                                               {"albedo", MAT_PROP_TEXTURE, 17},
                                               {"albedo2", MAT_PROP_TEXTURE, 18}};
    static const MaterialDesc d = [] {
        MaterialDesc t = template_build(MATERIAL_TEMPLATE_TRAIL, 19, k_props, 10);
        t.pipeline.vertex_layout = {};
        return t;
    }();
    return &d;
}

const MaterialDesc* terrain_material_template(void) {
    // Gaps between offsets leave room for arrays: layer_uv_scales runs from word 10 to 17, and
    // each texture array takes eight words, the last ending at word 49.
    static const TemplateProperty k_props[] = {
        {"heightmap", MAT_PROP_TEXTURE, 0},       {"chunk_world_size", MAT_PROP_VEC2, 1},
        {"chunk_world_origin", MAT_PROP_VEC2, 3}, {"height_base", MAT_PROP_FLOAT, 5},
        {"height_scale", MAT_PROP_FLOAT, 6},      {"texel_size", MAT_PROP_FLOAT, 7},
        {"splatmap_count", MAT_PROP_UINT, 8},     {"layer_count", MAT_PROP_UINT, 9},
        {"layer_uv_scales", MAT_PROP_VEC4, 10},   {"splatmaps", MAT_PROP_TEXTURE, 18},
        {"layers", MAT_PROP_TEXTURE, 26},         {"layer_normals", MAT_PROP_TEXTURE, 34},
        {"layer_masks", MAT_PROP_TEXTURE, 42}};
    static const MaterialDesc d = [] {
        MaterialDesc t = template_build(MATERIAL_TEMPLATE_TERRAIN, 50, k_props, 13);
        // Row 8 is layer_uv_scales: two vec4 values, eight words.
        t.properties[8].array_count = 2;
        // Rows 9 to 12 are the four texture arrays. Their count of 8 must match the spacing of
        // their offsets (18, 26, 34, 42), or neighbouring arrays would overlap.
        for (u32 i = 9; i < 13; i++) t.properties[i].array_count = 8;
        t.pipeline.vertex_layout = {};
        return t;
    }();
    return &d;
}
