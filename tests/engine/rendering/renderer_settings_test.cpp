// The renderer's setters over a renderer record: their refusal texts (a table), what a refusal
// leaves unchanged, when each change takes effect, the DIRECT-output warning given once, the
// values a frame's record functions set for that frame alone, the calling-rule assertions; and
// the scene settings and a given output target on a whole renderer.
#include "engine/rendering/renderer_settings.h"

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/forward_phases.h"
#include "engine/rendering/renderer_accessors.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "instances_test_util.h"
#include "renderer_test_util.h"

namespace {

// Writes 0.25 to both offsets and leaves its other arguments alone. The tests here need a non-null
// function to register as a jitter source; none of them reads the offsets back.
void settings_jitter(RendererState*, void*, f32*, f32 out[2]) {
    out[0] = out[1] = 0.25f;
}

// An empty body is enough: the tests look at whether this pointer is stored, cleared or refused,
// not at what a light source would produce.
void settings_main_light(RendererState*, void*, const RendererMainLight*, const Camera*, f32*) {}

// Runs the setting defaults after the base fixture has prepared the record. The tests lean on
// those defaults: LOD scales of 1, fades of 1, no projection override and foveation 0 are what a
// refused call has to leave behind.
struct RendererSettingsTest : RendererTest {
    void SetUp() override {
        RendererTest::SetUp();
        renderer_settings_init(&r);
    }
};

// Every row runs on the same record, one after the other, so a refused setter that stored its
// value anyway would show up in its own row's check.
TEST_F(RendererSettingsTest, refusals_log_their_text_and_keep_the_setting) {
    struct Case {
        const char* what;
        std::function<void(RendererState*)> call;
        const char* line;
        // Reads the setting the refused call was aimed at and compares it with the value from
        // init. The level 4 row reads entry 3 instead, the one just before the refused index, and
        // the scale-of-0 row reads the valid second scale, which must not be stored on its own.
        std::function<bool(const RendererState*)> kept;
    } cases[] = {
        {"LOD scale of level 4", [](RendererState* s) { renderer_set_lod_distance_scale(s, 4, 2.0f, 2.0f); },
         "renderer_set_lod_distance_scale: level 4 with scales 2 / 2 (want a level and positive scales)",
         [](const RendererState* s) { return s->lod_distance_scale[3][0] == 1.0f; }},
        {"LOD scale of 0", [](RendererState* s) { renderer_set_lod_distance_scale(s, 1, 0.0f, 2.0f); },
         "renderer_set_lod_distance_scale: level 1 with scales 0 / 2 (want a level and positive scales)",
         [](const RendererState* s) { return s->lod_distance_scale[1][1] == 1.0f; }},
        {"LOD fade of level -1", [](RendererState* s) { renderer_set_lod_fade(s, -1, 0); },
         "renderer_set_lod_fade: level -1 (want a quality level)",
         [](const RendererState* s) { return s->lod_fade[0] == 1; }},
        {"projection override out of range",
         [](RendererState* s) {
             // 180 is the first value outside the half-open range [0, 180), while 0.5 is a valid
             // depth range, so the angle alone causes the refusal.
             RendererProjectionOverride o = {180.0f, 0.5f};
             renderer_set_projection_override(s, &o);
         },
         "renderer_set_projection_override: fov_degrees in [0, 180) and depth_range in [0, 1), got 180 and 0.5",
         [](const RendererState* s) { return s->projection_override == 0; }},
        {"output coverage without the grant", [](RendererState* s) { renderer_set_output_coverage(s, 1); },
         "renderer_set_output_coverage: needs RendererInitDesc.output_coverage (TILE output); stays off",
         [](const RendererState* s) { return s->output_coverage == 0; }},
        {"foveation level 4", [](RendererState* s) { renderer_set_foveation(s, 4); },
         "renderer_set_foveation: level 4 out of range; ignored",
         [](const RendererState* s) { return s->foveation == 0; }},
        {"foveation without variable-rate shading", [](RendererState* s) { renderer_set_foveation(s, 2); },
         "renderer_set_foveation: no variable-rate shading on this device; foveation stays off",
         [](const RendererState* s) { return s->foveation == 0; }},
        {"a positive temporal mip bias", [](RendererState* s) { renderer_set_temporal_mip_bias(s, 0.25f); },
         "renderer_set_temporal_mip_bias: 0.25 is positive; the temporal bias only sharpens",
         [](const RendererState* s) { return s->custom_mip_bias_set == 0; }},
        {"a jitter source of a stale handle",
         [](RendererState* s) { renderer_set_jitter_source(s, 0x10001u, settings_jitter, nullptr); },
         "renderer_set_jitter_source: stale feature handle",
         [](const RendererState* s) { return s->jitter_fn == nullptr; }},
        {"a main light source without the slot",
         [](RendererState* s) { renderer_set_main_light_source(s, 0, settings_main_light, nullptr); },
         "renderer_set_main_light_source: the feature does not provide the MAIN_LIGHT slot",
         [](const RendererState* s) { return s->main_light_fn == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so the count below covers this one call and a refusal that logs
        // twice fails.
        TestLogCapture log;
        c.call(&r);
        // An assertion that stops the test, because the next lines index the first entry.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].message, c.line);
        EXPECT_TRUE(c.kept(&r));
    }
}

// One capture spans all the calls, so the last check proves that no accepted value logs anything,
// including the calls that turn a setting off.
TEST_F(RendererSettingsTest, accepted_values_are_stored_for_the_next_frame) {
    TestLogCapture log;
    // The two scales differ, so storing them in the wrong order would be seen.
    renderer_set_lod_distance_scale(&r, 2, 0.5f, 3.0f);
    EXPECT_EQ(r.lod_distance_scale[2][0], 0.5f);
    EXPECT_EQ(r.lod_distance_scale[2][1], 3.0f);
    renderer_set_lod_fade(&r, 0, 0);
    EXPECT_EQ(r.lod_fade[0], 0u);
    // An angle of 0 lies inside the accepted range, so this override changes the depth range
    // alone.
    RendererProjectionOverride o = {0.0f, 0.25f};
    renderer_set_projection_override(&r, &o);
    EXPECT_EQ(r.projection_override, 1u);
    EXPECT_EQ(r.projection_depth_range, 0.25f);
    o.depth_range = 0.9f;
    EXPECT_EQ(r.projection_depth_range, 0.25f) << "the record is copied, not kept";
    // Null is the way to turn the override off; it is not refused.
    renderer_set_projection_override(&r, nullptr);
    EXPECT_EQ(r.projection_override, 0u);
    EXPECT_EQ(renderer_set_exposure_ev100(&r, 2.5f), 1u);
    EXPECT_EQ(renderer_exposure_ev100(&r), 2.5f);
    // Any non-zero request is stored as 1: the 7 given here reads back as 1 from the field.
    EXPECT_EQ(renderer_set_scene_color_copy(&r, 7), 1u);
    EXPECT_EQ(r.scene_color_copy, 1u);
    renderer_set_upload_budget(&r, 1u << 20);
    EXPECT_EQ(r.upload_budget, 1u << 20);
    EXPECT_EQ(renderer_set_output_coverage(&r, 0), 1u) << "off is always accepted";
    // Level 0 passes without a log line even on a device that has no variable-rate shading, where
    // level 2 is refused with an error.
    renderer_set_foveation(&r, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(RendererSettingsTest, post_processing_is_copied_and_direct_output_names_an_effect_once) {
    PostProcessingParams p;
    renderer_post_processing_defaults(&p);
    p.contrast = 0.3f;
    renderer_set_post_processing(&r, &p);
    EXPECT_EQ(renderer_post_processing(&r)->contrast, 0.3f);
    p.contrast = 0.9f;
    EXPECT_EQ(renderer_post_processing(&r)->contrast, 0.3f) << "the settings are copied";

    // Set by hand to stand for a renderer made with DIRECT output, which has no final pass to draw
    // the effects in.
    r.direct = 1;
    TestLogCapture log;
    renderer_post_processing_defaults(&p);
    renderer_set_post_processing(&r, &p);
    EXPECT_TRUE(log.lines.empty()) << "no effect on: nothing to say";
    p.grain = 0.5f;
    // The second call passes identical settings with an effect still on and must stay silent,
    // which is why one line is expected after two calls.
    renderer_set_post_processing(&r, &p);
    renderer_set_post_processing(&r, &p);
    ASSERT_EQ(log.lines.size(), 1u) << "once while effects stay on";
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    std::string want = std::string("renderer_set_post_processing: DIRECT output draws no final pass: ") +
                       renderer_post_effect_name(&p) + " is not drawn";
    EXPECT_EQ(log.lines[0].message, want);
    // Going back to the defaults turns every effect off and re-arms the warning. The next call
    // with grain logs line two: one for the earlier pair of calls, one for this one.
    renderer_post_processing_defaults(&p);
    renderer_set_post_processing(&r, &p);
    p.grain = 0.5f;
    renderer_set_post_processing(&r, &p);
    EXPECT_EQ(log.lines.size(), 2u) << "said again after every effect was turned off";
}

// Sizes are read straight after each setter, with no frame in between. The display is 200 x 100 at
// pixel ratio 1 and scale 1, so the render size shows the upscale fraction directly.
TEST_F(RendererSettingsTest, quality_and_upscale_quality_change_the_render_size_at_once) {
    r.display_width = 200;
    r.display_height = 100;
    r.pixel_ratio = 1.0f;
    r.render_scale = 1.0f;
    r.upscaling = 1;
    r.upscale_mode = 0;
    r.render_mode = QV_RENDERER_MODE_TAAU;
    // The fields above were written directly, so the size has to be worked out once by hand.
    // Upscale quality 0 gives the full 200, the baseline for the steps below.
    renderer_update_render_size(&r);
    ASSERT_EQ(r.render_width, 200u);
    // Quality 3 renders at half size: 200 x 100 becomes 100 x 50.
    renderer_set_upscale_quality(&r, 3);
    u32 w = 0, h = 0;
    renderer_render_size(&r, &w, &h);
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 50u);
    EXPECT_FLOAT_EQ(renderer_render_fraction(&r), 0.5f);
    QualityGovernor g;
    renderer_quality_governor_reset(&g, 16.0f);
    r.quality_governor = &g;
    r.quality_mode = RENDERER_QUALITY_FIXED;
    // 200 * 2/3 is 133.3, which is cut to a width of 133.
    renderer_set_quality(&r, RENDERER_QUALITY_HIGH);  // upscale quality 1: 2/3
    // The height pointer may be null when only the width is wanted.
    renderer_render_size(&r, &w, nullptr);
    EXPECT_EQ(w, 133u);
    EXPECT_EQ(r.quality, (u32)RENDERER_QUALITY_HIGH);
    // The governor lives on this test's stack, so the record must let go of it before the function
    // returns and the fixture is torn down.
    r.quality_governor = nullptr;
}

// The bias is log2 of render width over output width, plus the custom bias only while a jitter
// source is registered. With an output of 64, a width of 32 gives log2(32/64) = -1, and a custom
// -0.5 makes it -1.5 when jittered.
TEST_F(RendererSettingsTest, the_mip_bias_follows_the_render_fraction_and_the_jitter_sources_offset) {
    main_pipeline();
    RendererFeatureDesc d = {};
    d.name = "settings_taa";
    d.lighting_slots = 1u << 2;  // MAIN_LIGHT
    u32 taa = renderer_add_feature(&r, &d);
    ASSERT_NE(taa, 0u);
    struct Case {
        const char* what;
        u32 render_width;
        bool jitter;
        // 1 can serve as the marker for none because a positive bias is refused by the setter, so
        // no real row could need it.
        f32 custom;  // 1: none set
        f32 bias;
    } cases[] = {
        {"full size", 64, false, 1.0f, 0.0f},
        {"half size", 32, false, 1.0f, -1.0f},
        {"half size, custom bias without a jitter source", 32, false, -0.5f, -1.0f},
        {"half size, jittered with a custom bias", 32, true, -0.5f, -1.5f},
        {"full size, jittered with bias 0", 64, true, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.render_width = c.render_width;
        // The rows share one record, so the custom bias and the jitter source of the row before
        // are cleared by hand; otherwise a row without jitter would inherit the term.
        r.custom_mip_bias_set = 0;
        r.jitter_fn = nullptr;
        r.jitter_feature = 0;
        if (c.custom != 1.0f) renderer_set_temporal_mip_bias(&r, c.custom);
        if (c.jitter) renderer_set_jitter_source(&r, taa, settings_jitter, nullptr);
        // Needed because the width and the cleared fields were written past the setters, so
        // nothing else has brought the bias up to date.
        renderer_temporal_mip_bias_update(&r);
        EXPECT_EQ(renderer_texture_mip_bias(&r), c.bias);
    }
    // Removing the feature clears both of its roles; the bias loses the jitter term.
    r.render_width = 32;
    // The last row left its jitter source registered, so the custom bias counts here: -1 - 0.5 =
    // -1.5. There is no explicit update call this time; the setter alone must make the new value
    // visible.
    renderer_set_temporal_mip_bias(&r, -0.5f);
    ASSERT_EQ(renderer_texture_mip_bias(&r), -1.5f);
    // Gives the same feature a second role, so that one removal has two function pointers to
    // clear.
    renderer_set_main_light_source(&r, taa, settings_main_light, &r);
    EXPECT_EQ(r.main_light_feature, taa);
    renderer_remove_feature(&r, taa);
    EXPECT_EQ(r.jitter_fn, nullptr);
    EXPECT_EQ(r.main_light_fn, nullptr);
    EXPECT_EQ(renderer_texture_mip_bias(&r), -1.0f);
}

// A shadow provider's hooks, as the small operations call them.
struct SettingsHooks {
    // One entry per notify call, holding the mask and then the two values passed with it, in that
    // order.
    std::vector<std::vector<u32>> notes;
    // One entry per static hook call, holding the six box values as they were received.
    std::vector<std::vector<f32>> boxes;
};

TEST_F(RendererSettingsTest, pipeline_bits_and_static_invalidations_reach_the_shadow_provider) {
    static SettingsHooks hooks;
    // The object is static, so anything recorded by an earlier run of this test in the same
    // process is dropped first.
    hooks = {};
    RendererShadowState shadow = {};
    shadow.provider.user = &hooks;
    // The hooks are plain function pointers and cannot capture, so the recorder comes back through
    // the provider's user pointer.
    shadow.provider.notify = [](void* u, u32 mask, u32 a, u32 b) {
        ((SettingsHooks*)u)->notes.push_back({mask, a, b});
    };
    shadow.provider.static_hook = [](void* u, const f32 box[6]) {
        ((SettingsHooks*)u)->boxes.push_back(std::vector<f32>(box, box + 6));
    };
    r.shadow = &shadow;
    r.view_mask = 1;
    renderer_set_pipeline_bit(&r, 1, 5, 6);  // the current bit: nothing
    renderer_set_pipeline_bit(&r, 0, 5, 6);  // zero: nothing
    renderer_set_pipeline_bit(&r, 8, 7, 9);  // a new bit
    EXPECT_EQ(r.view_mask, 8u);
    // Of the three calls only the last one reaches the provider. It passes an all-ones mask and
    // hands 7 and 9 through unchanged.
    EXPECT_EQ(hooks.notes, (std::vector<std::vector<u32>>{{0xFFFFFFFFu, 7, 9}}));
    const f32 box[6] = {-1, -2, -3, 1, 2, 3};
    struct Case {
        u8 flags;
        bool reaches;
    } cases[] = {{INSTANCE_FLAG_STATIC_CASTER | INSTANCE_FLAG_CASTS_SHADOWS, true},
                 {INSTANCE_FLAG_STATIC_CASTER, false},
                 {INSTANCE_FLAG_CASTS_SHADOWS, false},
                 {0, false}};
    // A caster's box is passed on only when it is both static and casting shadows; either flag
    // alone is not enough.
    for (const Case& c : cases) {
        hooks.boxes.clear();
        renderer_invalidate_static_caster(&r, c.flags, box);
        EXPECT_EQ(hooks.boxes.size(), c.reaches ? 1u : 0u) << (u32)c.flags;
    }
    // This call takes no instance flags and always forwards the box. The list is empty beforehand,
    // since the last row cleared it and added nothing, so one entry is exactly this call.
    renderer_invalidate_static_shadows(&r, box);
    ASSERT_EQ(hooks.boxes.size(), 1u);
    EXPECT_EQ(hooks.boxes[0], std::vector<f32>(box, box + 6));
    // The shadow state is a local, so the record must not keep its address beyond this test.
    r.shadow = nullptr;
}

TEST_F(RendererSettingsTest, alpha_coverage_requests_resolve_to_a_mode_the_target_takes) {
    // 1 stays 1 only where the HDR format takes hardware alpha-to-coverage, else it falls back
    // with one warning; everything else is the shader mask.
    bool hw = gpu_supports_alpha_to_coverage(GPU_TEXTURE_FORMAT_R11G11B10F);
    struct Case {
        // Requests 0 and 7 become the mask, 2, without a warning. Only a request for 1 that cannot
        // be met is worth a line.
        u32 requested, mode, warnings;
    } cases[] = {{2, 2, 0}, {0, 2, 0}, {7, 2, 0}, {1, hw ? 1u : 2u, hw ? 0u : 1u}};
    for (const Case& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(renderer_resolve_alpha_coverage(c.requested), c.mode) << c.requested;
        EXPECT_EQ(log.lines.size(), c.warnings) << c.requested;
    }
    r.alpha_coverage = QV_RENDERER_ALPHA_COVERAGE_MASK;
    EXPECT_EQ(renderer_alpha_coverage_mode(&r), 2u);
}

// Each refused row breaks a different rule, and the last one is repeated after its cause is
// removed to show that nothing else stood in the way.
TEST_F(RendererSettingsTest, a_view_pipeline_is_taken_only_when_its_features_run_on_it) {
    main_pipeline();
    // A view pipeline without the pre-pass: a feature recording there cannot run on it.
    RendererPipelineDesc v = renderer_test_pipeline_desc();
    v.name = "test_view";
    v.passes[1] = renderer_test_pass("prepass", 1, 0, {});
    RendererPipeline* view = renderer_register_pipeline(&r, &v);
    ASSERT_NE(view, nullptr);
    RendererFeatureDesc d = {};
    d.name = "settings_view_feature";
    d.record[RENDERER_PHASE_DEPTH_PREPASS] = renderer_test_record;
    d.pipelines = 1u << 3 | 1u;  // the main view and view 1
    u32 h = renderer_add_feature(&r, &d);
    ASSERT_NE(h, 0u);
    // View 4 of 4 is one past the last view. In the first two texts the number after "pipeline"
    // says whether one was given: 1 for a pipeline, 0 for null.
    struct Case {
        u32 view;
        RendererPipeline* pipeline;
        u32 views;
        const char* line;
    } cases[] = {
        {4, view, 1, "renderer_set_view_pipeline: view 4 of 4, pipeline 1"},
        {1, nullptr, 1, "renderer_set_view_pipeline: view 1 of 4, pipeline 0"},
        {0, view, 1,
         "renderer_set_view_pipeline: the main view's pipeline is fixed at init (RendererInitDesc.pipeline); test_view "
         "refused"},
        {1, view, 2,
         "renderer_set_view_pipeline: pipeline test_view does not draw stereo, and this renderer has 2 views"},
        {1, view, 1,
         "renderer_set_view_pipeline: view 1 keeps its pipeline: feature settings_view_feature cannot run on "
         "test_view"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Set for each row because the stereo refusal depends on it: the same view and pipeline
        // fail for another reason once the count is 1.
        r.view_count = c.views;
        TestLogCapture log;
        EXPECT_EQ(renderer_set_view_pipeline(&r, c.view, c.pipeline), 0u);
        EXPECT_EQ(log.last(), c.line);
        // Entry 0 belongs to view 1, since the main view has no entry of its own. It stays null
        // through every refusal.
        EXPECT_EQ(r.view_pipelines[0], nullptr);
    }
    r.view_count = 1;
    // Without that feature in view 1 the pipeline is taken.
    renderer_remove_feature(&r, h);
    // The same arguments as the last refused row; only the feature is gone, and now the pipeline
    // lands in entry 0.
    EXPECT_EQ(renderer_set_view_pipeline(&r, 1, view), 1u);
    EXPECT_EQ(r.view_pipelines[0], view);
    EXPECT_EQ(renderer_set_view_output(&r, 1, 0), 1u);
    EXPECT_EQ(renderer_set_view_output(&r, 2, 0), 1u) << "no pipeline in view 2: stored";
}

// What a frame's record functions set for their frame: the post colour from a feature writing the
// HDR colour (later phases read it as their colour input), the debug view as a copy of the
// caller's record; the next frame starts without either.
TEST_F(RendererSettingsTest, draw_time_values_hold_for_their_frame_and_the_debug_view_is_copied) {
    RendererPipelineDesc pd = renderer_test_pipeline_desc();
    pd.passes[3].writes |= RENDERER_RESOURCE_HDR_COLOR;  // post effects that replace the colour
    r.main_pipeline = renderer_register_pipeline(&r, &pd);
    RendererFeatureDesc writer = {};
    writer.name = "settings_post_writer";
    writer.writes = RENDERER_RESOURCE_HDR_COLOR;
    writer.record[RENDERER_PHASE_AFTER_RESOLVE] = renderer_test_record;
    // Copied from the writer, so both features record in the same phase with the same function.
    // The declared reads and writes are what separates the accepted feature from the refused one.
    RendererFeatureDesc reader = writer;
    reader.name = "settings_post_reader";
    reader.writes = 0;
    reader.reads = RENDERER_RESOURCE_HDR_COLOR;
    u32 handles[2] = {renderer_add_feature(&r, &writer), renderer_add_feature(&r, &reader)};
    ASSERT_NE(handles[0], 0u);
    ASSERT_NE(handles[1], 0u);
    // The rows build on each other: the refused second row must still show the first row's
    // texture, and the third replaces it. The handles are made-up values that are only compared.
    struct Case {
        u32 feature;  // index into handles
        GpuTexture texture;
        const char* line;  // null: taken
        GpuTexture post_color;
    } cases[] = {
        {0, 0x700000011ull, nullptr, 0x700000011ull},
        {1, 0x900000022ull,
         "renderer_set_post_color: feature settings_post_reader does not declare RENDERER_RESOURCE_HDR_COLOR in "
         "writes; ignored",
         0x700000011ull},
        {0, 0x700000033ull, nullptr, 0x700000033ull},
    };
    r.draw_frame = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texture);
        // Plays the part of the frame loop. The setter takes no feature argument, so the record
        // has to say which slot is recording, and the index is the slot's distance from the start
        // of the slot array.
        r.recording_feature = (i32)(renderer_feature_slot(&r, handles[c.feature]) - r.feature_slots);
        TestLogCapture log;
        renderer_set_post_color(&r, c.texture);
        if (c.line) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
            EXPECT_EQ(log.lines[0].message, c.line);
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        RendererPipelineRun run = {};
        run.pipeline = r.main_pipeline;
        RendererPhaseContext ctx = {};
        // Fills in the inputs a phase would receive, so the check covers what a later pass reads
        // and not just the stored field.
        forward3d_phase_inputs(&r, nullptr, &run, RENDERER_PHASE_AFTER_RESOLVE, &ctx);
        EXPECT_EQ(ctx.inputs[0], c.post_color) << "the colour the later phases read";
    }
    RendererDebugView view = {0x500000044ull};
    renderer_set_debug_view(&r, &view);
    view.texture = 0x500000055ull;  // the caller's record is its own again
    ASSERT_NE(renderer_debug_view(&r), nullptr);
    EXPECT_EQ(renderer_debug_view(&r)->texture, 0x500000044ull);
    // Ends the pretended recording, with -1 for no feature, before the update below begins another
    // frame.
    r.recording_feature = -1;
    r.draw_frame = 0;

    Camera cam = {};
    RendererBeginFrameDesc begin = {};
    begin.camera = &cam;
    // Starting a frame must drop both draw-time values. Otherwise a feature that stopped setting
    // them would go on showing its old texture.
    renderer_update(&r, &begin);
    EXPECT_EQ(renderer_debug_view(&r), nullptr);
    EXPECT_EQ(r.post_color, 0u);
}

// Scene settings on a whole renderer with the shadows feature (lavapipe, validation on).
using RendererSettingsSceneTest = InstancesShadowFixture;

// The values travel to three places: the ambient colour to the frame's constants, the radiance
// getter, and the shadow colour, distance, filter and box to the shadows feature.
TEST_F(RendererSettingsSceneTest, scene_settings_reach_the_frame_light_data_and_the_shadows_feature) {
    ShadowMaps* m = renderer_shadows_state(r);
    ASSERT_NE(m, nullptr);
    f32 radiance[3];
    renderer_ambient_radiance(r, radiance);
    const f32 start[3] = {0.0039359f, 0.0048963f, 0.0071944f};
    for (u32 c = 0; c < 3; c++) EXPECT_NEAR(radiance[c], start[c], 1e-6f) << "the default fill is exposed to itself";

    RendererSceneSettings s = {};
    // The colours are given in sRGB, and the first three components are compared after conversion
    // to linear.
    const f32 ambient[4] = {0.5f, 0.25f, 1.0f, 0.0f}, shade[4] = {0.2f, 0.4f, 0.6f, 0.5f};
    memcpy(s.ambient, ambient, sizeof ambient);
    s.ambient_intensity = 3.0f;
    memcpy(s.shadow_color, shade, sizeof shade);
    s.max_shadow_distance = 80.0f;
    s.shadow_cascade_count = 1;
    s.shadow_filter = SHADOW_FILTER_HARD;
    const f32 box[6] = {-4, 0, -4, 4, 2, 4};
    memcpy(s.shadow_fit_bounds, box, sizeof box);
    // Cleared first, so that finding it set afterwards can be put down to this call.
    r->frame_lists->scene_constants_dirty = 0;
    EXPECT_EQ(renderer_set_scene_settings(r, &s), 0u) << "no environment lighting took the env fields";

    f32 linear[3], stored[3];
    for (u32 c = 0; c < 3; c++) linear[c] = renderer_test_srgb_linear(ambient[c]);
    // Byte 624 of the scene constants holds the linear ambient colour before intensity and
    // exposure are applied. Moving that field in the layout means changing this offset too.
    memcpy(stored, r->frame_lists->scene_constants + 624, sizeof stored);
    // Exposure halves with each added EV. At EV 0 it is 0.8333, so the third component, linear 1
    // with intensity 3, would give a radiance of 2.5.
    f32 exposure = 0.8333333f / exp2f(renderer_exposure_ev100(r));
    renderer_ambient_radiance(r, radiance);
    for (u32 c = 0; c < 3; c++) {
        EXPECT_NEAR(stored[c], linear[c], 1e-6f) << c;
        EXPECT_FLOAT_EQ(radiance[c], linear[c] * 3.0f * exposure) << c;
        EXPECT_NEAR(m->shadow_colour[c], renderer_test_srgb_linear(shade[c]), 1e-6f) << c;
    }
    EXPECT_EQ(r->frame_lists->scene_constants_dirty, 1u);
    // With a single cascade the first split reaches all the way to the maximum shadow distance.
    EXPECT_EQ(m->split_distance[0], 80.0f);
    EXPECT_EQ(renderer_shadows_filter(r), (u32)SHADOW_FILTER_HARD);
    f32 got[6];
    renderer_shadows_fit_bounds(r, got);
    EXPECT_EQ(memcmp(got, box, sizeof box), 0);

    // A zero filter keeps the feature's own; an all-zero box turns the fit box off.
    s.shadow_filter = SHADOW_FILTER_DEFAULT;
    memset(s.shadow_fit_bounds, 0, sizeof s.shadow_fit_bounds);
    // The other fields of the record are still those of the first call, so only the filter and the
    // box differ between the two.
    renderer_set_scene_settings(r, &s);
    EXPECT_EQ(renderer_shadows_filter(r), (u32)SHADOW_FILTER_HARD);
    EXPECT_EQ(m->fit_bounds_enabled, 0u);
}

// The environment fields on a whole renderer: its own sky feature (made at creation) takes the
// named cube and the intensities, the specular one only under the override; without a cube the
// sky keeps what it had and the call answers 0.
TEST_F(RendererSettingsSceneTest, the_environment_fields_reach_the_renderer_s_sky) {
    SkyState* sky = renderer_sky_state(r);
    ASSERT_NE(sky, nullptr);
    // Six faces of 8 x 8 texels with four bytes each, 1536 bytes, all of the same value.
    std::vector<u8> faces(6 * 8 * 8 * 4, 90);
    GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), 8, 0);
    ASSERT_NE(cube, 0u);
    // The rows run in order on one sky. The first expects the values the sky had when this table
    // was built, and the last, again without a cube, expects what the third row left.
    struct Case {
        GpuTexture cube;
        u32 override_specular;
        u32 result;
        GpuTexture pending;
        // Without the override the specular intensity follows the environment intensity, 2 here;
        // with it, the separate value 7 is used.
        f32 intensity, specular;
    } cases[] = {
        {0, 1, 0, 0, sky->intensity, sky->specular_intensity},
        {cube, 0, 1, cube, 2.0f, 2.0f},
        {cube, 1, 1, cube, 2.0f, 7.0f},
        {0, 0, 0, cube, 2.0f, 7.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cube << " " << c.override_specular);
        RendererSceneSettings s = {};
        s.ambient_intensity = 1.0f;
        s.env_cubemap = c.cube;
        s.env_intensity = 2.0f;
        s.env_specular_override = c.override_specular;
        s.env_specular_intensity = 7.0f;
        EXPECT_EQ(renderer_set_scene_settings(r, &s), c.result);
        EXPECT_EQ(sky->pending_source, c.pending);
        EXPECT_EQ(sky->intensity, c.intensity);
        EXPECT_EQ(sky->specular_intensity, c.specular);
    }
    sky->pending_source = 0;  // no later frame builds from the cube destroyed here
    gpu_destroy_texture(cube);
}

// A given output target on a whole renderer (lavapipe, validation on): the render size and the
// pipelines' targets follow it at once, or at the next frame when set during one; a TILE output
// refuses a multisampled target and one without depth.
using RendererSettingsOutputTest = InstancesFixture;

// One depth argument drives both the need for depth and its use as an output. The caller owns the
// returned target and has to destroy it.
GpuRenderTarget settings_output(u32 width, u32 height, u32 samples, u32 depth = 0) {
    GpuRenderTargetDesc d = {};
    d.label = "settings test output";
    d.width = width;
    d.height = height;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d.sample_count = samples;
    d.needs_depth = d.depth_output = depth;
    return gpu_make_render_target(&d);
}

TEST_F(RendererSettingsOutputTest, the_render_size_and_targets_follow_a_given_output) {
    GpuRenderTarget big = settings_output(128, 96, 1), small = settings_output(48, 40, 1),
                    msaa = settings_output(48, 40, 4);
    ASSERT_NE(big, 0u);
    ASSERT_NE(msaa, 0u);
    // Asks for the target each time it is called, because a change of output makes the HDR target
    // again and a handle kept from before would be out of date.
    auto hdr_size = [&] {
        GpuSize2 s = gpu_get_render_target_size(renderer_hdr_color_target(r), 0);
        return std::vector<u32>{(u32)s.width, (u32)s.height};
    };
    renderer_set_output_target(r, big, 128, 96);
    u32 w = 0, h = 0;
    renderer_render_size(r, &w, &h);
    EXPECT_EQ(std::vector<u32>({w, h}), std::vector<u32>({128, 96}));
    EXPECT_EQ(r->output_target, big);
    EXPECT_EQ(hdr_size(), std::vector<u32>({128, 96})) << "made again at the new size";
    EXPECT_NE(renderer_final_material_pipeline(r), 0u);

    // Pretends a frame is being drawn. The width is read from the field so that it shows the old
    // size still in force.
    r->draw_frame = 1;
    renderer_set_output_target(r, small, 48, 40);
    EXPECT_EQ(r->render_width, 128u) << "pending while the frame draws";
    r->draw_frame = 0;
    // Once the flag is down, asking for the size already gives the new output; no frame has to be
    // drawn first.
    renderer_render_size(r, &w, &h);
    EXPECT_EQ(std::vector<u32>({w, h}), std::vector<u32>({48, 40}));
    EXPECT_EQ(hdr_size(), std::vector<u32>({48, 40}));

    // The mode is switched by hand to reach the TILE rules and put back afterwards, so that
    // teardown sees the renderer as it was made.
    u32 mode = r->output_mode;
    r->output_mode = RENDERER_OUTPUT_TILE;
    GpuRenderTarget tiled = settings_output(48, 40, 1, 1);
    ASSERT_NE(tiled, 0u);
    renderer_set_output_target(r, tiled, 48, 40);
    EXPECT_EQ(r->output_target, tiled) << "a 1x target with depth suits TILE output";
    // The multisampled target has no depth either, so its text also fixes the order of the checks:
    // sample count first, then depth.
    const struct {
        GpuRenderTarget target;
        const char* error;
    } refused[] = {
        {msaa,
         "renderer_set_output_target: a TILE output is 1x (the renderer resolves its msaa into it); kept the "
         "current target"},
        {small,
         "renderer_set_output_target: a TILE output needs a target with depth (the scene draws into its "
         "depth); kept the current target"},
    };
    for (const auto& c : refused) {
        TestLogCapture log;
        renderer_set_output_target(r, c.target, 48, 40);
        EXPECT_EQ(log.last(), c.error);
        EXPECT_EQ(r->output_target, tiled);
    }
    r->output_mode = mode;

    // A zero target withdraws the given output. This comes before the targets are destroyed, so
    // the renderer no longer refers to one of them.
    renderer_set_output_target(r, 0, 0, 0);
    EXPECT_EQ(r->output_target, 0u);
    EXPECT_EQ(r->output_target_given, 0u);
    // The device may still be using the targets, so it has to go idle before they are destroyed.
    gpu_wait_idle();
    for (GpuRenderTarget t : {big, small, msaa, tiled}) gpu_destroy_render_target(t);
}

using RendererSettingsDeathTest = RendererSettingsTest;

// Each death check runs its call in a child process, so the record here stays as it was and the
// checks do not affect one another. The text is matched against what the child prints when it
// dies.
TEST_F(RendererSettingsDeathTest, calling_rules_assert_naming_the_setter) {
    r.draw_frame = 1;
    EXPECT_DEATH(renderer_set_exposure_ev100(&r, 1.0f), "renderer_set_exposure_ev100: outside draw_frame");
    EXPECT_DEATH(renderer_set_scene_color_copy(&r, 1), "renderer_set_scene_color_copy: outside draw_frame");
    EXPECT_DEATH(renderer_set_projection_override(&r, nullptr), "renderer_set_projection_override: outside draw_frame");
    EXPECT_DEATH(renderer_set_lod_fade(&r, 0, 1), "renderer_set_lod_fade: main thread, outside draw_frame");
    EXPECT_DEATH(renderer_set_jitter_source(&r, 0, nullptr, nullptr), "renderer_set_jitter_source: outside draw_frame");
    EXPECT_DEATH(renderer_set_main_light_source(&r, 0, nullptr, nullptr),
                 "renderer_set_main_light_source: outside draw_frame");
    EXPECT_DEATH(renderer_set_view_pipeline(&r, 1, nullptr),
                 "renderer_set_view_pipeline: must not be called during draw_frame");
    // View 0 is the main view, which this setter does not serve, so the view number is what is
    // named here.
    EXPECT_DEATH(renderer_set_view_output(&r, 0, 0), "renderer_set_view_output: a view above 0");
    // Drawing a frame is not enough for these two: no feature is recording after the resolve, so
    // they assert although the frame flag is set.
    EXPECT_DEATH(renderer_set_final_sharpen(&r, 0.5f, 1),
                 "renderer_set_final_sharpen: only from an AFTER_RESOLVE record fn");
    EXPECT_DEATH(renderer_set_post_color(&r, 1), "renderer_set_post_color: only from an AFTER_RESOLVE record fn");
    r.draw_frame = 0;
    RendererDebugView view = {};
    EXPECT_DEATH(renderer_set_debug_view(&r, &view), "renderer_set_debug_view: call it from a record fn");
    // This record was never given upscaling, unlike the quality test above, which sets the field
    // itself before calling the setter.
    EXPECT_DEATH(renderer_set_upscale_quality(&r, 1), "renderer_set_upscale_quality: upscaling not enabled at init");
}

}  // namespace
