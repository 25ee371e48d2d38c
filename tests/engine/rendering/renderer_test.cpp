// The creation description: defaults, lowering with its exact log lines, derived settings,
// render size; the calling rules.
#include "renderer_test_util.h"

namespace {

// One row of the resolve table: set edits a zeroed description, check inspects the resolved copy,
// and first_line is compared character for character. The members are plain function pointers, so
// the lambdas in the rows must not capture anything.
struct DescCase {
    const char* what;
    void (*set)(RendererInitDesc*);
    bool (*check)(const RendererInitDesc*);
    const char* first_line;  // nullptr: nothing logged
};

// Expected lines embed the capability values of the test device: at most one view, no tile stages,
// sample mask 0x1. A device reporting other values would change both texts and results. Lowering
// can take several steps: output_mode 2 is first logged as becoming TILE, then, with no output
// target, ends as FULL, which is why that row expects FULL beside a line naming TILE.
const DescCase k_desc_cases[] = {
    {"null fields take the defaults", [](RendererInitDesc*) {},
     [](const RendererInitDesc* d) {
         // A zero field counts as not given. The transparent default depends on the instance
         // count: 8192 instances give 1024 here, while the row with 1 << 20 instances gives 32768.
         return d->sample_count == 1 && d->max_submesh_instances == 8192 && d->max_transform_records == 8192 &&
                d->max_materials == 1024 && d->max_models == 256 && d->max_lods == 8 &&
                d->vertex_buffer_bytes == QV_MB(8) && d->vertex_buffer_reserve == QV_GB(1) &&
                d->max_transparent_instances == 1024 && d->max_bone_palettes == 1024 && d->view_count == 1 &&
                d->scene_color_copy_scale == 0.5f && d->alpha_coverage == QV_RENDERER_ALPHA_COVERAGE_MASK;
     },
     nullptr},
    {"passes per instance of 9 are used as 5", [](RendererInitDesc* d) { d->max_passes_per_instance = 9; },
     [](const RendererInitDesc* d) { return d->max_passes_per_instance == 5u; }, nullptr},
    {"transparent default follows large instance counts",
     [](RendererInitDesc* d) { d->max_submesh_instances = 1u << 20; },
     [](const RendererInitDesc* d) { return d->max_transparent_instances == 32768u; }, nullptr},
    {"initial vertex bytes never above the reserve",
     [](RendererInitDesc* d) {
         // Both sizes are set so that they conflict: 64 MB initial against a 16 MB reserve. The
         // reserve wins and the initial size drops to 16 MB, with nothing logged.
         d->vertex_buffer_bytes = QV_MB(64);
         d->vertex_buffer_reserve = QV_MB(16);
     },
     [](const RendererInitDesc* d) { return d->vertex_buffer_bytes == QV_MB(16); }, nullptr},
    {"view count 3 renders mono", [](RendererInitDesc* d) { d->view_count = 3; },
     [](const RendererInitDesc* d) { return d->view_count == 1u; },
     "renderer_init: view_count 3 needs gpu_max_view_count() >= it (1) and an output_target with as many views (0); "
     "mono"},
    {"TILE without an output target falls back to FULL", [](RendererInitDesc* d) { d->output_mode = 1; },
     [](const RendererInitDesc* d) { return d->output_mode == (u32)RENDERER_OUTPUT_FULL; },
     "renderer_init: TILE output needs gpu_supports_tile_stage() (0) and a 1x output_target with depth (depth 0, 0 "
     "samples); FULL"},
    {"DIRECT without pass resolve becomes TILE first", [](RendererInitDesc* d) { d->output_mode = 2; },
     [](const RendererInitDesc* d) { return d->output_mode == (u32)RENDERER_OUTPUT_FULL; },
     "renderer_init: DIRECT output needs gpu_supports_pass_resolve(); TILE"},
    {"a sample count the device mask lacks is lowered naming the mask",
     [](RendererInitDesc* d) { d->sample_count = 4; }, [](const RendererInitDesc* d) { return d->sample_count == 1u; },
     "renderer_init: sample_count 4 is not in the device's sample counts (mask 0x1); 1"},
    {"gbuffer forces one sample", [](RendererInitDesc* d) { d->gbuffer_enabled = 1; },
     [](const RendererInitDesc* d) { return d->sample_count == 1u; }, nullptr},
    {"quality above ULTRA becomes ULTRA",
     [](RendererInitDesc* d) {
         d->has_quality = 1;
         d->quality = 9;
     },
     [](const RendererInitDesc* d) { return d->quality == (u32)RENDERER_QUALITY_ULTRA; }, nullptr},
};

TEST_F(RendererTest, description_fields_default_lower_or_refuse_with_their_line) {
    for (const DescCase& c : k_desc_cases) {
        RendererInitDesc in = {}, out = {};
        c.set(&in);
        // Taken after set has run, so the later memcmp sees only what resolve itself might write
        // into its input.
        RendererInitDesc before = in;
        TestLogCapture log;
        renderer_init_desc_resolve(&in, &out);
        EXPECT_TRUE(c.check(&out)) << c.what;
        EXPECT_EQ(memcmp(&before, &in, sizeof in), 0) << c.what << ": the caller's record changed";
        if (c.first_line) {
            // ASSERT rather than EXPECT, because lines[0] is read next. A failure here ends the
            // whole test, so the rows after it do not run.
            ASSERT_FALSE(log.lines.empty()) << c.what;
            // Only the first line is pinned. A row whose value is lowered in more than one step
            // may log further lines.
            EXPECT_EQ(log.lines[0].message, c.first_line) << c.what;
            EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR) << c.what;
            EXPECT_EQ(log.lines[0].tag, "rendering") << c.what;
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.what << ": " << log.last();
        }
    }
}

TEST_F(RendererTest, null_description_is_mono_forward_full) {
    // Left uninitialised on purpose of the check: with a null input, resolve must still write each
    // field that derive reads.
    RendererInitDesc out;
    renderer_init_desc_resolve(nullptr, &out);
    renderer_init_derive(&r, &out);
    EXPECT_EQ(r.view_count, 1u);
    EXPECT_EQ(r.sample_count, 1u);
    EXPECT_EQ(r.output_mode, (u32)RENDERER_OUTPUT_FULL);
    EXPECT_EQ(r.render_mode, (u32)QV_RENDERER_MODE_FORWARD);
    EXPECT_EQ(r.motion_vectors, 0u);
}

// Calls the exclusion and stereo helpers directly, since resolve on the test device falls back to
// FULL before TILE exclusions could apply.
TEST_F(RendererTest, tile_exclusions_log_in_order_and_stereo_rules_follow) {
    RendererInitDesc d = {};
    d.output_mode = RENDERER_OUTPUT_TILE;
    d.gbuffer_enabled = 1;
    d.bloom_enabled = 1;
    d.render_scale = 0.5f;
    TestLogCapture log;
    // The checks past the target test, as a device with tile stages and a 1x depth output sees them.
    renderer_init_exclude_in_tile(&d.gbuffer_enabled, "gbuffer_enabled (TAA)");
    renderer_init_exclude_in_tile(&d.bloom_enabled, "bloom_enabled");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].message,
              "renderer_init: gbuffer_enabled (TAA) is excluded in TILE output mode (the HDR image never leaves tile "
              "memory); off");
    // The OR is zero only if both flags were cleared through the pointers passed in.
    EXPECT_EQ(d.gbuffer_enabled | d.bloom_enabled, 0u);

    RendererInitDesc s = {};
    s.view_count = 2;
    s.ssr_enabled = 1;
    s.lens_flare_enabled = 1;
    // The same capture serves both halves, so it is emptied to let the count and indexes below
    // start from zero.
    log.lines.clear();
    renderer_init_apply_stereo_rules(&s);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].message,
              "renderer_init: ssr_enabled is refused in stereo FULL output (the eyes would disagree); off");
    EXPECT_EQ(log.lines[1].message,
              "renderer_init: lens_flare_enabled is excluded in stereo FULL output (its passes are mono); off");
}

TEST_F(RendererTest, derived_settings_and_render_size) {
    // Row 1 has no scale of its own, so upscale mode 2 sets the size: 1920 / 1.7 and 1080 / 1.7
    // give 1129 by 635 in whole pixels. Row 2 shows a scale of 1.5 capped at full size. Row 3
    // reaches TAAU without upscale, from gbuffer and a scale of 0.5.
    struct Case {
        u32 upscale, gbuffer, mode, transparent;
        f32 scale;
        u32 w, h, render_mode;
        const char* line;
    } cases[] = {
        {1, 1, 2, 0, 0.0f, 1129, 635, QV_RENDERER_MODE_TAAU, nullptr},
        {0, 0, 0, 0, 1.5f, 1920, 1080, QV_RENDERER_MODE_FORWARD, nullptr},
        {0, 1, 0, 0, 0.5f, 960, 540, QV_RENDERER_MODE_TAAU, nullptr},
        {0, 0, 0, 40000, 0.0f, 1920, 1080, QV_RENDERER_MODE_FORWARD,
         "renderer: max_transparent_instances 40000 exceeds 32768 (the sort key's 16-bit draw index); clamped"},
    };
    for (const Case& c : cases) {
        RendererInitDesc d = {}, out;
        d.output_target = 0;
        d.output_width = 1920;
        d.output_height = 1080;
        d.upscale = c.upscale;
        d.gbuffer_enabled = c.gbuffer;
        d.upscale_mode = c.mode;
        d.render_scale = c.scale;
        d.max_transparent_instances = c.transparent;
        renderer_init_desc_resolve(&d, &out);
        // Starts after resolve, so the clamp line must come from derive.
        TestLogCapture log;
        // The rows share the fixture's r, so this keeps a ratio from the previous row out of the
        // next derive.
        r.pixel_ratio = 0.0f;
        renderer_init_derive(&r, &out);
        EXPECT_EQ(r.render_width, c.w);
        EXPECT_EQ(r.render_height, c.h);
        EXPECT_EQ(r.render_mode, c.render_mode);
        if (c.line) {
            EXPECT_EQ(log.last(), c.line);
            // The clamped count must also reach the description kept in r: 40000 becomes 32768.
            EXPECT_EQ(r.desc.max_transparent_instances, 32768u);
        }
    }
}

// view_count stays at its default of 1, so the request is dropped by derive, not by resolve.
TEST_F(RendererTest, output_coverage_outside_stereo_tile_stays_off) {
    RendererInitDesc d = {}, out;
    d.output_coverage = 1;
    renderer_init_desc_resolve(&d, &out);
    TestLogCapture log;
    renderer_init_derive(&r, &out);
    EXPECT_EQ(r.output_coverage, 0u);
    EXPECT_EQ(log.last(), "renderer_init: output_coverage needs stereo TILE output (view_count 2); none");
}

// Each refusal function returns the reason, or nullptr when the setting is allowed. One
// description is changed step by step, so the order of the checks matters.
TEST_F(RendererTest, refusal_texts) {
    RendererInitDesc d = {};
    d.view_count = 2;
    d.ssr_enabled = 1;
    EXPECT_STREQ(renderer_init_ssr_refusal(&d),
                 "ssr_enabled is refused in stereo FULL output (the eyes would disagree)");
    // The ssr refusal covers stereo FULL only, so switching to TILE lifts it with two views still
    // set.
    d.output_mode = RENDERER_OUTPUT_TILE;
    EXPECT_EQ(renderer_init_ssr_refusal(&d), nullptr);
    EXPECT_NE(renderer_tile_refusal(&d, false), nullptr);
    EXPECT_EQ(renderer_tile_refusal(&d, true), nullptr);
    EXPECT_STREQ(renderer_stereo_refusal(&d, false),
                 "stereo needs bindless textures: multiview has no bound shader form yet (S9-class follow-up; check "
                 "renderer_max_view_count() first)");
    EXPECT_EQ(renderer_stereo_refusal(&d, true), nullptr);
    // With one view the bindless requirement no longer applies, even when the flag is false.
    d.view_count = 1;
    EXPECT_EQ(renderer_stereo_refusal(&d, false), nullptr);
}

using RendererDeathTest = RendererTest;

// EXPECT_DEATH runs its statement in a child process, so r changes only through the plain
// assignments here. The rule calls outside EXPECT_DEATH must return; an assert in one would abort
// the test program.
TEST_F(RendererDeathTest, calling_rules_assert_with_the_operation_and_rule) {
    r.draw_frame = 1;
    EXPECT_DEATH(renderer_rule_outside_draw(&r, "renderer_add_feature"),
                 "renderer_add_feature: must not be called during draw_frame");
    EXPECT_DEATH(renderer_rule_draw_record(&r, "renderer_feature_publish"),
                 "renderer_feature_publish: during draw_frame only from a record fn");
    EXPECT_DEATH(renderer_rule_main_record(&r, "renderer_begin_view_pass", true),
                 "renderer_begin_view_pass: main thread, from a record fn");
    renderer_rule_main_record(&r, "renderer_draw_instances", false);  // no feature needed
    // From here a feature is recording, in the shadow phase.
    r.recording_feature = 0;
    r.recording_phase = RENDERER_PHASE_SHADOW;
    renderer_rule_after_resolve(&r, "renderer_set_post_color");  // the phase itself is not tested
    // Outside draw_frame the two rules differ: draw_record lets the call through, while
    // call_from_record still refuses it, although recording_feature is still set.
    r.draw_frame = 0;
    renderer_rule_draw_record(&r, "renderer_feature_publish");
    EXPECT_DEATH(renderer_rule_call_from_record(&r, "renderer_set_debug_view"),
                 "renderer_set_debug_view: call it from a record fn");
}

}  // namespace
