// Materials made with their pipelines on lavapipe, from a variant cooked at build time: the main
// pipeline fitted to the lit pass and compiled, the variants of the other render modes a frame
// pipeline draws with (and the one ERROR for a mode without one), the motion pipeline, a coverage
// request without a cutout refused, and the switch to a quality level's pipelines.
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

// Creates materials from the cooked lit variant and follows each handle to its record, then
// through the record's pipeline indices to entries in the renderer's pipeline table. Renderer
// switches such as `render_modes` and `motion_vectors` are set before creation, since creation
// reads them to decide which further pipelines to make or report. Log captures are likewise opened
// before the call whose messages they check.
struct RendererMaterialTest : RendererLitMaterialFixture {
    const RendererMaterial* rec(MaterialHandle h) { return renderer_get_material(&r, h); }
};

TEST_F(RendererMaterialTest, a_material_gets_its_compiled_lit_pass_pipeline_and_properties) {
    u32 size = 0;
    // The colour takes words 0 to 3, so the float starts at word 4.
    auto shader =
        test_material_shader_blob({{"tint", MAT_PROP_COLOR4, 0, 0}, {"rough", MAT_PROP_FLOAT, 4, 0}}, 8, &size);
    MaterialHandle h =
        renderer_create_material_from_variant_default(&r, "rock", lit, (const MaterialShaderBlobAsset*)shader.data());
    ASSERT_NE(rec(h), nullptr);
    const RendererPipelineEntry* e = renderer_pipeline_entry(&r, rec(h)->pipeline_index);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "rock");
    EXPECT_NE(e->pipeline, 0u);
    // The record holds the pipeline handle beside the table index, and the two have to name the
    // same pipeline.
    EXPECT_EQ(rec(h)->mat.pipeline, e->pipeline);
    EXPECT_EQ(e->cull_mode, (u32)GPU_CULL_BACK);
    EXPECT_EQ(rec(h)->lod_fade_pipeline_index, MATERIAL_PIPELINE_NONE);
    EXPECT_EQ(rec(h)->motion_pipeline_index, MATERIAL_PIPELINE_NONE);
    ASSERT_EQ(rec(h)->mat.property_count, 2u);
    EXPECT_STREQ(rec(h)->mat.properties[1].name, "rough");
    // The same description again finds the same pipeline.
    MaterialHandle again =
        renderer_create_material_from_variant_default(&r, "rock", lit, (const MaterialShaderBlobAsset*)shader.data());
    // Pipelines are shared between materials, so one table entry can serve several records.
    EXPECT_EQ(rec(again)->pipeline_index, rec(h)->pipeline_index);
}

TEST_F(RendererMaterialTest, coverage_without_a_cutout_is_refused_and_cleared) {
    MaterialDesc d = lit_desc("leaf");
    d.alpha_to_coverage = 1;
    TestLogCapture log;
    MaterialHandle h = renderer_create_material(&r, &d);
    EXPECT_NE(rec(h), nullptr);
    // The flag is cleared in the caller's own description, which is passed by pointer, while the
    // material is still created.
    EXPECT_EQ(d.alpha_to_coverage, 0u);
    EXPECT_EQ(log.lines.at(0).message,
              "renderer_create_material: 'leaf' asks for alpha_to_coverage without a cutout (alpha_cutoff); ignored");
}

TEST_F(RendererMaterialTest, other_render_modes_get_their_variants_and_a_missing_one_is_reported_once) {
    // Of these three modes, FORWARD is served by the main pipeline and GBUFFER gets a variant
    // below. TAAU is left without one, which gives the single message at creation.
    r.render_modes = 1u << QV_RENDERER_MODE_FORWARD | 1u << QV_RENDERER_MODE_GBUFFER | 1u << QV_RENDERER_MODE_TAAU;
    MaterialDesc d = lit_desc("stone");
    d.mode_variants[QV_RENDERER_MODE_GBUFFER] = lit;
    TestLogCapture log;
    MaterialHandle h = renderer_create_material(&r, &d);
    ASSERT_NE(rec(h), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "material 'stone': no render mode 2 variant, which a registered pipeline's pass "
              "draws with; that pass does not draw it");
    u32 main = rec(h)->pipeline_index;
    i32 gbuffer = renderer_pipeline_mode_variant(&r, main, QV_RENDERER_MODE_GBUFFER);
    // A missing variant is -1, which would turn into a huge index in the casts to u32 below, so
    // the test stops here in that case.
    ASSERT_GE(gbuffer, 0);
    EXPECT_NE((u32)gbuffer, main);
    EXPECT_EQ(renderer_pipeline_entry(&r, (u32)gbuffer)->mode_index[QV_RENDERER_MODE_GBUFFER], gbuffer);
    // The link runs one way: the main entry leads to the GBUFFER entry, which lists itself for its
    // own mode but has no way back to FORWARD.
    EXPECT_EQ(renderer_pipeline_entry(&r, (u32)gbuffer)->mode_index[QV_RENDERER_MODE_FORWARD], -1);
    EXPECT_EQ(renderer_pipeline_mode_variant(&r, main, QV_RENDERER_MODE_FORWARD), (i32)main);
    EXPECT_EQ(renderer_pipeline_mode_variant(&r, main, QV_RENDERER_MODE_TAAU), -1);
    // Repeats the lookup on purpose: the first one logs and this one must stay silent, so the
    // count goes from 1 to 2 and not to 3.
    EXPECT_EQ(renderer_pipeline_mode_variant(&r, main, QV_RENDERER_MODE_TAAU), -1);
    ASSERT_EQ(log.lines.size(), 2u);  // reported once per entry and mode
    // `rfind` with position 0 can match only at the start, so this is a prefix test and the rest
    // of the message is left open.
    EXPECT_EQ(log.lines[1].message.rfind("renderer: 'stone' has no render mode 2 variant", 0), 0u);
}

TEST_F(RendererMaterialTest, motion_vectors_give_a_motion_pipeline_labelled_after_the_material) {
    r.motion_vectors = 1;
    MaterialDesc d = lit_desc("runner");
    // Mask 1 has only bit 0 set: the variant writes a single colour output, number 0, whose format
    // is checked at the end.
    ASSERT_EQ(lit->fs_output_mask, 1u);
    d.motion_variant = lit;
    MaterialHandle h = renderer_create_material(&r, &d);
    ASSERT_NE(rec(h), nullptr);
    const RendererPipelineEntry* m = renderer_pipeline_entry(&r, rec(h)->motion_pipeline_index);
    ASSERT_NE(m, nullptr);
    // Both pipelines use the same shader variant here, yet the motion one must have its own table
    // entry.
    EXPECT_NE(rec(h)->motion_pipeline_index, rec(h)->pipeline_index);
    EXPECT_STREQ(m->source->debug_label, "runner@motion");
    EXPECT_EQ(m->source->color_formats[0], (u32)GPU_TEXTURE_FORMAT_RGBA16F);
}

TEST_F(RendererMaterialTest, a_quality_level_switch_takes_that_levels_pipelines) {
    MaterialDesc first = lit_desc("a");
    MaterialHandle h = renderer_create_material(&r, &first);
    MaterialDesc other = lit_desc("a_low");
    MaterialHandle low = renderer_create_material(&r, &other);
    RendererMaterial* m = material_make_unique(&r, h);
    ASSERT_NE(m, nullptr);
    // Saved now because the switch overwrites `pipeline_index`, and the way back is checked
    // against this value.
    u32 full = m->pipeline_index;
    // Only the LOW level is given a pipeline; ULTRA is left as creation set it.
    m->quality_pipeline[RENDERER_QUALITY_LOW] = rec(low)->pipeline_index;
    material_set_quality_level(&r, m, RENDERER_QUALITY_LOW);
    EXPECT_EQ(m->pipeline_index, rec(low)->pipeline_index);
    // A switch has to move the cached handle along with the index, or the two would name different
    // pipelines.
    EXPECT_EQ(m->mat.pipeline, renderer_pipeline_entry(&r, rec(low)->pipeline_index)->pipeline);
    // Going to ULTRA must bring back the pipeline the material was created with, so the switch to
    // LOW may not lose it.
    material_set_quality_level(&r, m, RENDERER_QUALITY_ULTRA);
    EXPECT_EQ(m->pipeline_index, full);
}

}  // namespace
