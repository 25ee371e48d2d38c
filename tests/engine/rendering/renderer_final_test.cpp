// The final pass's records: each block's size as the built-in shaders declare it, and the rows of
// the effect table naming built-in variants that exist.
#include "engine/rendering/renderer_final.h"

#include <string.h>

#include "engine/rendering/renderer_builtin_shaders.h"
#include "lib/checksum.h"
#include "renderer_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Builds the variant's pipeline description and finds the block by the hash of its name. It
// returns 0 both when the description cannot be built and when no block matches; sizeof is never
// 0, so either case fails the comparisons below.
u32 final_test_block_size(const char* variant, const char* block) {
    GpuPipelineDesc d;
    // Only the uniform blocks of the result are read, so a minimal state with culling off is
    // enough.
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 0, 0};
    if (!shader_variant_to_pipeline_desc(builtin_shader_variant(variant)->get(), variant, &state, &d)) return 0;
    for (u32 i = 0; i < d.uniform_blocks.count; i++)
        if (d.uniform_blocks.items[i].name_hash == fnv1a32_cstr(block)) return d.uniform_blocks.items[i].size;
    return 0;
}

TEST(RendererFinal, blocks_match_what_the_shaders_read) {
    TestMainThread main_thread;
    // Only total sizes are compared: a field added on one side shows up here, but a reordering
    // that leaves the size unchanged does not.
    EXPECT_EQ(final_test_block_size("standard_final", "_FinalParams"), sizeof(FinalConstants));
    EXPECT_EQ(final_test_block_size("final_upscale_gsr1", "_UpscaleParams"), sizeof(FinalUpscaleConstants));
    EXPECT_EQ(final_test_block_size("final_rcas", "_RcasParams"), sizeof(FinalRcasConstants));
}

TEST(RendererFinal, effect_rows_name_built_in_variants) {
    TestMainThread main_thread;
    // With no effect bits there is no row to name, and callers get null rather than an empty
    // string.
    EXPECT_EQ(renderer_final_row_name(0, 2), nullptr);
    // Grain alone: the noise row for every sharpening mode.
    for (i32 mode : {0, 1, 2})
        EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_NOISE, mode), "standard_final_fx_noise");
    // The mode picks the suffix: 2 gives _rcas, 1 gives _cas, and a mode outside the known ones,
    // such as 5 below, falls back to _plain.
    EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_SOURCE, 2), "standard_final_fx_source_rcas");
    EXPECT_STREQ(renderer_final_row_name(RENDERER_FINAL_SOURCE | RENDERER_FINAL_DISPLAY, 1),
                 "standard_final_fx_source_display_cas");
    EXPECT_STREQ(renderer_final_row_name(7, 5), "standard_final_fx_source_display_noise_plain");
    // Seven non-empty bit sets times three modes, 21 lookups, so a name composed for a variant
    // that was not built in fails here.
    for (u32 bits = 1; bits < 8; bits++)
        for (i32 mode : {0, 1, 2}) EXPECT_NE(builtin_shader_variant(renderer_final_row_name(bits, mode)), nullptr);
    // Zero is included this time: the split name must exist even with no effect bits, unlike the
    // row name.
    for (u32 bits = 0; bits < 4; bits++) EXPECT_NE(builtin_shader_variant(renderer_final_split_name(bits)), nullptr);
    // The noise bit leaves no trace in the split name; only the display part remains.
    EXPECT_STREQ(renderer_final_split_name(RENDERER_FINAL_DISPLAY | RENDERER_FINAL_NOISE),
                 "standard_final_split_display");
}

}  // namespace

namespace {

// One call: the renderer state set beforehand, the upscaler asked for, and the expected answer and
// log line. Every case starts from upscaler 2, which is why the refusals end in "kept 2".
struct UpscalerCase {
    const char* what;
    u32 output_mode, direct, view_count, render_mode, custom, upscaler;
    bool accepted;
    const char* line;  // nullptr: nothing logged
};

// Some rows break several rules at once to pin the order of the checks. "TILE output first" is
// also stereo and TAAU, yet must report TILE; "none is always taken" has the same state and passes
// because it asks for 0.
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
        // The accepted rows ask for 0 or 1, so starting from 2 makes a change visible. The stereo
        // row asks for 2 itself, so there only the return value and the log show the refusal.
        r.spatial_upscaler = 2;
        // A fresh capture for each case keeps an earlier refusal's line from satisfying a later
        // one.
        TestLogCapture log;
        EXPECT_EQ(renderer_set_spatial_upscaler(&r, c.upscaler), c.accepted);
        EXPECT_EQ(r.spatial_upscaler, c.accepted ? c.upscaler : 2u);
        EXPECT_EQ(log.last(), c.line ? c.line : "");
    }
    // The death test runs the call in a child process, so the flag set here stays set in this
    // process until it is cleared by hand.
    r.draw_frame = 1;
    EXPECT_DEATH(renderer_set_spatial_upscaler(&r, 1), "renderer_set_spatial_upscaler: outside draw_frame");
    r.draw_frame = 0;
}

}  // namespace

namespace {

// An edit to the default settings, with the stage bits and the effect name it must produce. The
// two are independent: bloom is named but sets no bit.
struct PostCase {
    const char* what;
    void (*set)(PostProcessingParams*);
    u32 bits;
    const char* effect;  // nullptr: none
};

// The setters are lambdas without captures, as the plain function pointer requires. Negative
// amounts are included because a test for values above zero would miss them.
const PostCase k_post_cases[] = {
    {"defaults turn nothing on", [](PostProcessingParams*) {}, 0, nullptr},
    {"chromatic aberration reads the source", [](PostProcessingParams* p) { p->chromatic_aberration = 0.1f; },
     RENDERER_FINAL_SOURCE, "a source, display or noise effect"},
    {"a negative edge pulse counts by size", [](PostProcessingParams* p) { p->edge_tint_pulse = -0.5f; },
     RENDERER_FINAL_DISPLAY, "a source, display or noise effect"},
    {"a negative fade is on", [](PostProcessingParams* p) { p->fade = -0.1f; }, RENDERER_FINAL_DISPLAY,
     "a source, display or noise effect"},
    {"a canvas without a texture is off",
     [](PostProcessingParams* p) {
         // Strength and tile size are set but the texture keeps its default, so these two alone
         // must not turn the display stage on.
         p->canvas_strength = 1.0f;
         p->canvas_tile_px = 64.0f;
     },
     0, nullptr},
    {"a canvas with a texture and a tile is on",
     [](PostProcessingParams* p) {
         // The shift binds tighter than the or, giving 0x100000007. No texture is created; the
         // value just has to count as one being set.
         p->canvas_texture = 1ull << 32 | 7u;
         p->canvas_strength = 1.0f;
         p->canvas_tile_px = 64.0f;
     },
     RENDERER_FINAL_DISPLAY, "a source, display or noise effect"},
    {"dither is noise", [](PostProcessingParams* p) { p->dither = 1.0f; }, RENDERER_FINAL_NOISE,
     "a source, display or noise effect"},
    {"debug_nan sets every stage", [](PostProcessingParams* p) { p->debug_nan = 1; }, 7,
     "a source, display or noise effect"},
    {"bloom", [](PostProcessingParams* p) { p->bloom_intensity = 0.2f; }, 0, "bloom"},
    {"the vignette before the grade",
     [](PostProcessingParams* p) {
         p->vignette_intensity = 0.3f;
         p->contrast = 0.2f;
     },
     0, "the vignette"},
    {"post exposure", [](PostProcessingParams* p) { p->post_exposure = -1.0f; }, 0, "tonemapping or post exposure"},
    {"a colour filter", [](PostProcessingParams* p) { p->color_filter[2] = 0.5f; }, 0, "a colour grade"},
    {"a mixer row", [](PostProcessingParams* p) { p->mixer_green[0] = 0.1f; }, 0, "a colour grade"},
    {"split balance alone is no grade", [](PostProcessingParams* p) { p->split_balance = 0.4f; }, 0, nullptr},
};

TEST(RendererFinal, post_settings_name_their_stages_and_first_effect) {
    for (const PostCase& c : k_post_cases) {
        SCOPED_TRACE(c.what);
        PostProcessingParams p;
        // The defaults must come before the setter, which writes only the fields its case is
        // about.
        renderer_post_processing_defaults(&p);
        c.set(&p);
        EXPECT_EQ(renderer_post_stage_mask(&p), c.bits);
        const char* name = renderer_post_effect_name(&p);
        // EXPECT_STREQ treats two null pointers as equal and null as different from any string, so
        // the rows without an effect need no separate branch.
        EXPECT_STREQ(name, c.effect);
    }
}

// The default settings grade nothing: zero stops of exposure and a white filter.
TEST(RendererFinal, default_settings_make_a_neutral_grade) {
    PostProcessingParams p;
    renderer_post_processing_defaults(&p);
    GradeParams g;
    renderer_post_grade_params(&p, &g);
    EXPECT_EQ(g.exposure, 0.0f);
    EXPECT_EQ(g.color_filter[0], 1.0f);
    p.exposure = 4.0f;
    p.tonemap_mode = TONEMAP_ACES;
    renderer_post_grade_params(&p, &g);
    // Exposure goes in as a multiplier and comes out in stops: 4 is 2 to the power 2, hence 2.0.
    EXPECT_EQ(g.exposure, 2.0f);
    EXPECT_EQ(g.aces, 1u);
}

TEST_F(RendererTest, final_material_is_refused_in_direct_output) {
    // The same pair of values as the DIRECT row of the upscaler table: direct is set on top of
    // output mode 1.
    r.output_mode = 1;
    r.direct = 1;
    TestLogCapture log;
    renderer_set_final_material(&r, 0);
    EXPECT_EQ(log.last(), "renderer_set_final_material: DIRECT output draws no final pass; refused");
}

}  // namespace
