// The built-in material templates: each property table as its users set it by name (names, types,
// word offsets, data size), the grass blade's pre-pass and vertex rules, and one static
// description per template however often it is asked for.
#include "engine/rendering/material_templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_main_thread.h"

namespace {

// Walks a table of template getters and compares each returned description with the expected row.
// Properties are matched index by index, so their order is checked along with their names, types
// and offsets. Fatal assertions guard the pointers and the property count that later lines rely
// on, and one that fails ends the whole test, leaving the remaining rows unchecked. After the
// loop, the grass and trail templates get further checks on their pipelines and default textures.
TEST(MaterialTemplates, property_tables_and_data_sizes) {
    TestMainThread main_thread;
    struct Prop {
        const char* name;
        u32 type;
        u16 offset;
    };
    // The expected offsets and size count 32-bit words. In the trail row the last texture sits at
    // word 18 and takes one word, which gives the size of 19.
    struct Case {
        const MaterialDesc* (*get)(void);
        const char* pipeline;
        u32 words;
        std::vector<Prop> props;
    } cases[] = {
        {sky_atmosphere_material_template,
         "sky_atmosphere",
         2,
         {{"qv_sky_view_lut", MAT_PROP_TEXTURE, 0}, {"qv_sky_transmittance_lut", MAT_PROP_TEXTURE, 1}}},
        {skybox_material_template,
         "standard_skybox",
         5,
         {{"tint", MAT_PROP_COLOR3, 0}, {"intensity", MAT_PROP_FLOAT, 3}, {"cubemap", MAT_PROP_TEXTURE, 4}}},
        {stylized_sky_material_template, "stylized_sky", 0, {}},
        {water_material_template,
         "water",
         11,
         {{"extinction", MAT_PROP_VEC4, 0},
          {"scattering", MAT_PROP_VEC4, 4},
          {"smoothness", MAT_PROP_FLOAT, 8},
          {"max_refraction_distance", MAT_PROP_FLOAT, 9},
          {"foam_strength", MAT_PROP_FLOAT, 10}}},
        {grass_blade_material_template,
         "grass_blade",
         12,
         {{"wind_dir", MAT_PROP_VEC3, 0},
          {"wind_strength", MAT_PROP_FLOAT, 3},
          {"wind_scroll_speed", MAT_PROP_FLOAT, 4},
          {"root_color", MAT_PROP_VEC3, 5},
          {"tip_color", MAT_PROP_VEC3, 8},
          {"translucency", MAT_PROP_FLOAT, 11}}},
        {grass_terrain_material_template,
         "grass_terrain",
         22,
         {{"heightmap", MAT_PROP_TEXTURE, 0},
          {"pos_min", MAT_PROP_VEC3, 1},
          {"pos_extent", MAT_PROP_VEC3, 4},
          {"height_world_origin", MAT_PROP_VEC2, 7},
          {"height_world_size", MAT_PROP_VEC2, 9},
          {"height_scale", MAT_PROP_FLOAT, 11},
          {"height_base", MAT_PROP_FLOAT, 12},
          {"wind_response", MAT_PROP_FLOAT, 13},
          {"albedo", MAT_PROP_TEXTURE, 14},
          {"alpha_cutoff", MAT_PROP_FLOAT, 15},
          {"root_color", MAT_PROP_VEC3, 16},
          {"tip_color", MAT_PROP_VEC3, 19}}},
        {trail_material_template,
         "trail",
         19,
         {{"tint", MAT_PROP_VEC4, 0},
          {"sample_base", MAT_PROP_UINT, 4},
          {"tex_mul_add", MAT_PROP_VEC4, 5},
          {"tex_mul_add2", MAT_PROP_VEC4, 9},
          {"layer2_weight", MAT_PROP_FLOAT, 13},
          {"depth_falloff", MAT_PROP_FLOAT, 14},
          {"multiply", MAT_PROP_FLOAT, 15},
          {"additive", MAT_PROP_FLOAT, 16},
          {"albedo", MAT_PROP_TEXTURE, 17},
          {"albedo2", MAT_PROP_TEXTURE, 18}}},
    };
    for (const Case& c : cases) {
        // Adds the pipeline name to a failure message, as the assertions below are shared by all
        // rows.
        SCOPED_TRACE(c.pipeline);
        const MaterialDesc* d = c.get();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(c.get(), d);  // built once, the same storage after
        ASSERT_NE(d->pipeline.name, nullptr);
        EXPECT_EQ(std::string(d->pipeline.name), c.pipeline);
        EXPECT_EQ(d->material_data_size, c.words);
        // Fatal because the loop below runs to the description's count while also indexing the
        // expected list; a longer description would read past that list's end.
        ASSERT_EQ(d->property_count, (u32)c.props.size());
        for (u32 i = 0; i < d->property_count; i++) {
            EXPECT_EQ(std::string(d->properties[i].name), c.props[i].name);
            EXPECT_EQ(d->properties[i].type, c.props[i].type);
            EXPECT_EQ(d->properties[i].offset, c.props[i].offset);
            // The expected table has no semantic column: not one of these templates may tag a
            // property with one.
            EXPECT_EQ(d->properties[i].semantic, (u32)MAT_SEMANTIC_NONE);
        }
        // Comparing addresses is enough to recognise the grass blade row, because its getter
        // returns the same storage on each call. That row must give 1 and the others 0.
        EXPECT_EQ(d->skips_depth_prepass, d == grass_blade_material_template() ? 1u : 0u);
    }
    // Blades come from the instance buffer: the pipeline reads no vertex attributes.
    EXPECT_EQ(grass_blade_material_template()->pipeline.vertex_layout.attr_count, 0u);
    // Mesh kinds pull vertices and instances from their buffers; the textures default to white.
    const MaterialDesc* mesh = grass_terrain_material_template();
    // With no attributes in the layout, the vertex shader has to fetch its data itself, so the
    // next check makes sure the pipeline has one.
    EXPECT_EQ(mesh->pipeline.vertex_layout.attr_count, 0u);
    EXPECT_NE(mesh->pipeline.vs_code, nullptr) << "its built-in variant";
    EXPECT_EQ(mesh->properties[0].default_texture, 1u);
    // These are property indexes, not word offsets: index 0 is the heightmap, and index 8 is
    // albedo, which sits at word 14. Inserting a property before albedo in the template would
    // shift the index.
    EXPECT_EQ(mesh->properties[8].default_texture, 1u);
    // Ribbon records come from "_TrailSamples" by vertex index.
    EXPECT_EQ(trail_material_template()->pipeline.vertex_layout.attr_count, 0u);
    EXPECT_NE(trail_material_template()->pipeline.vs_code, nullptr);
}

}  // namespace
