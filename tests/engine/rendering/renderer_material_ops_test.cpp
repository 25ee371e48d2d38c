// The material-handle operations on lavapipe: pipeline status (with a motion pipeline that is
// not ready), the asset-to-material lookup, extra passes, and the variant mode mask.
#include "engine/rendering/renderer_material_ops.h"

#include <vector>

#include "engine/rendering/material_blob.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "material_blob_test_util.h"
#include "renderer_test_util.h"

namespace {

// Checks the operations that take a material handle by creating lit materials in the fixture's
// renderer `r`, changing renderer or material state directly, and asking again. Handles go in and
// plain values come out: a status, a pass count, another handle or a mode mask. Stale and zero
// handles are passed as well, because these calls have to answer for them without a live record.
struct RendererMaterialOpsTest : RendererLitMaterialFixture {
    MaterialHandle make(const char* name) {
        MaterialDesc d = lit_desc(name);
        return renderer_create_material(&r, &d);
    }
};

TEST_F(RendererMaterialOpsTest, status_follows_the_pipelines_and_a_stale_handle_is_failed) {
    MaterialHandle h = make("stone");
    const RendererMaterial* m = renderer_get_material(&r, h);
    ASSERT_NE(m, nullptr);
    // The wait comes first because the READY expected below holds only once the main pipeline has
    // finished compiling.
    ASSERT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(&r, m->pipeline_index)->pipeline));
    EXPECT_EQ(renderer_material_status(&r, h), (u32)GPU_PIPELINE_READY);
    // Adding 0x100000000 raises the upper 32 bits by one and leaves the lower half alone, so the
    // handle names the same slot under another generation.
    EXPECT_EQ(renderer_material_status(&r, h + 0x100000000ull), (u32)GPU_PIPELINE_FAILED) << "stale generation";
    EXPECT_EQ(renderer_material_status(&r, 0), (u32)GPU_PIPELINE_FAILED);
    // A motion pipeline that is not ready speaks for the material: a row past the table is failed.
    RendererMaterial* w = renderer_material_for_write(&r, h);
    w->motion_pipeline_index = r.pipeline_count + 5;
    EXPECT_EQ(renderer_material_status(&r, h), (u32)GPU_PIPELINE_FAILED);
    // The motion index now names the main pipeline, already waited for, so both indices lead to a
    // ready entry and the material recovers.
    w->motion_pipeline_index = m->pipeline_index;
    EXPECT_EQ(renderer_material_status(&r, h), (u32)GPU_PIPELINE_READY);
    EXPECT_EQ(renderer_material_extra_passes(&r, h), w->extra_pass_count);
    EXPECT_EQ(renderer_material_extra_passes(&r, 0), 0u);
}

TEST_F(RendererMaterialOpsTest, asset_materials_are_found_by_asset) {
    MaterialHandle a = make("a"), b = make("b");
    renderer_track_asset_material(&r, 11, a);
    renderer_track_asset_material(&r, 22, b);
    EXPECT_EQ(renderer_asset_material(&r, 11), a);
    EXPECT_EQ(renderer_asset_material(&r, 22), b);
    EXPECT_EQ(renderer_asset_material(&r, 33), 0u);
    renderer_untrack_asset_material(&r, 11);
    renderer_untrack_asset_material(&r, 22);
}

TEST_F(RendererMaterialOpsTest, reapply_restores_the_data_words_from_stored_values_and_converts_colours_once) {
    MaterialHandle h = make("painted");
    material_set_color(&r, h, "color", {0.5f, 0.25f, 1.0f, 0.5f});
    material_set_float(&r, h, "scale", 3.0f);
    material_set_uint(&r, h, "mode", 7);
    const RendererMaterial* m = renderer_get_material(&r, h);
    ASSERT_NE(m, nullptr);
    // Only red and green show the conversion: blue is 1.0 before and after it, and alpha is
    // expected back as the 0.5 that was set.
    const f32 want_color[4] = {material_srgb_to_linear(0.5f), material_srgb_to_linear(0.25f), 1.0f, 0.5f};
    // Looks the record up again on each call, so it reads the current state. A failed ASSERT in
    // here leaves only the lambda, and the test goes on.
    auto expect_words = [&](const char* when) {
        const MaterialProperty* props = renderer_get_material(&r, h)->mat.properties;
        f32 color[4], scale;
        u32 mode;
        ASSERT_TRUE(renderer_material_read(&r, h, &props[0], color, sizeof color));
        ASSERT_TRUE(renderer_material_read(&r, h, &props[1], &scale, 4));
        ASSERT_TRUE(renderer_material_read(&r, h, &props[3], &mode, 4));
        for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(color[i], want_color[i]) << when << ", channel " << i;
        EXPECT_EQ(scale, 3.0f) << when;
        EXPECT_EQ(mode, 7u) << when;
    };
    expect_words("as set");
    // Lose the words the setters wrote, as a rebuilt data slice would.
    u32* words = (u32*)renderer_material_words(&r, m);
    ASSERT_NE(words, nullptr);
    // The offset counts u32 words, not bytes. Overwriting them means a correct read afterwards can
    // only come from values stored elsewhere.
    for (u32 i = 0; i < 7; i++) words[m->mat.properties[0].offset + i] = 0xDEADBEEFu;
    renderer_material_reapply(&r, h);
    expect_words("after one re-apply");
    renderer_material_reapply(&r, h);
    expect_words("after a second re-apply (no colour converted twice)");
    renderer_material_reapply(&r, h + 0x100000000ull);  // stale: nothing happens
    renderer_material_reapply(&r, 0);
}

TEST_F(RendererMaterialOpsTest, extra_mode_mask_leaves_out_the_renderers_own_mode) {
    r.render_mode = QV_RENDERER_MODE_FORWARD;
    r.render_modes = 1u << QV_RENDERER_MODE_FORWARD | 1u << QV_RENDERER_MODE_TAAU;
    // Two bits go in, FORWARD and TAAU; the bit of `render_mode` is dropped and TAAU alone
    // remains.
    EXPECT_EQ(renderer_extra_mode_mask(&r), 1u << QV_RENDERER_MODE_TAAU);
    r.render_modes = 1u << QV_RENDERER_MODE_FORWARD;
    EXPECT_EQ(renderer_extra_mode_mask(&r), 0u);
}

}  // namespace
