// The final pass's records: each block's size as the built-in shaders declare it, and the rows of
// the effect table naming built-in variants that exist.
#include <string.h>

#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_final.h"
#include "lib/checksum.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"

namespace {

u32 final_test_block_size(const char* variant, const char* block) {
    GpuPipelineDesc d;
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
    if (!shader_variant_to_pipeline_desc(builtin_shader_variant(variant)->get(), variant, &state, &d)) return 0;
    for (u32 i = 0; i < d.uniform_blocks.count; i++)
        if (d.uniform_blocks.items[i].name_hash == fnv1a32_cstr(block)) return d.uniform_blocks.items[i].size;
    return 0;
}

TEST(RendererFinal, blocks_match_what_the_shaders_read) {
    TestMainThread main_thread;
    EXPECT_EQ(final_test_block_size("standard_final", "_FinalParams"), sizeof(FinalConstants));
    EXPECT_EQ(final_test_block_size("final_upscale_gsr1", "_UpscaleParams"), sizeof(FinalUpscaleConstants));
    EXPECT_EQ(final_test_block_size("final_rcas", "_RcasParams"), sizeof(FinalRcasConstants));
}

TEST(RendererFinal, effect_rows_name_built_in_variants) {
    TestMainThread main_thread;
    EXPECT_EQ(renderer_final_row_name(0, 2), nullptr);
    // Grain alone: the noise row for every sharpening mode.
    for (i32 mode : {0, 1, 2}) EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_NOISE, mode), "standard_final_fx_noise");
    EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_SOURCE, 2), "standard_final_fx_source_rcas");
    EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_SOURCE | RENDERER_FINAL_DISPLAY, 1),
                 "standard_final_fx_source_display_cas");
    EXPECT_STREQ(renderer_final_row_name(7, 5), "standard_final_fx_source_display_noise_plain");
    for (u32 bits = 1; bits < 8; bits++)
        for (i32 mode : {0, 1, 2}) EXPECT_NE(builtin_shader_variant(renderer_final_row_name(bits, mode)), nullptr);
    for (u32 bits = 0; bits < 4; bits++) EXPECT_NE(builtin_shader_variant(renderer_final_split_name(bits)), nullptr);
    EXPECT_STREQ(renderer_final_split_name(RENDERER_FINAL_DISPLAY | RENDERER_FINAL_NOISE), "standard_final_split_display");
}

}  // namespace

namespace {

struct UpscalerCase {
    const char* what;
    u32 output_mode, direct, view_count, render_mode, custom, upscaler;
    bool accepted;
    const char* line;  // nullptr: nothing logged
};

const UpscalerCase k_upscaler_cases[] = {
    {"bilinear in FULL output", 0, 0, 1, QV_RENDERER_MODE_FORWARD, 0, 1, true, nullptr},
    {"none is always taken", 1, 0, 2, QV_RENDERER_MODE_TAAU, 0, 0, true, nullptr},
    {"3 names no upscaler", 0, 0, 1, QV_RENDERER_MODE_FORWARD, 0, 3, false,
     "renderer_set_spatial_upscaler: 3 is not a RendererSpatialUpscaler; kept 2"},
    {"TILE output first", 1, 0, 2, QV_RENDERER_MODE_TAAU, 0, 1, false,
     "renderer_set_spatial_upscaler: refused, TILE output grades in tile memory; kept 2"},
    {"DIRECT counts as TILE", 1, 1, 1, QV_RENDERER_MODE_FORWARD, 0, 1, false,
     "renderer_set_spatial_upscaler: refused, TILE output grades in tile memory; kept 2"},
    {"stereo before TAAU", 0, 0, 2, QV_RENDERER_MODE_TAAU, 0, 2, false,
     "renderer_set_spatial_upscaler: refused, stereo FULL output grades every view in the output pass; kept 2"},
    {"TAAU", 0, 0, 1, QV_RENDERER_MODE_TAAU, 0, 1, false,
     "renderer_set_spatial_upscaler: refused, TAAU already resolves at output res; kept 2"},
    {"a custom final is kept and told", 0, 0, 1, QV_RENDERER_MODE_FORWARD, 1, 1, true,
     "renderer_set_spatial_upscaler: the custom final material grades at output res; only the default final is "
     "upscaled"},
};

TEST_F(RendererTest, spatial_upscaler_refusals_keep_the_current_one) {
    for (const UpscalerCase& c : k_upscaler_cases) {
        SCOPED_TRACE(c.what);
        r.output_mode = c.output_mode;
        r.direct = c.direct;
        r.view_count = c.view_count;
        r.render_mode = c.render_mode;
        r.final_is_custom = c.custom;
        r.spatial_upscaler = 2;
        TestLogCapture log;
        EXPECT_EQ(renderer_set_spatial_upscaler(&r, c.upscaler), c.accepted);
        EXPECT_EQ(r.spatial_upscaler, c.accepted ? c.upscaler : 2u);
        EXPECT_EQ(log.last(), c.line ? c.line : "");
    }
    r.draw_frame = 1;
    EXPECT_DEATH(renderer_set_spatial_upscaler(&r, 1), "renderer_set_spatial_upscaler: outside draw_frame");
    r.draw_frame = 0;
}

}  // namespace
