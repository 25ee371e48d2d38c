// The renderer's quality level on a validated lavapipe device: the hardware start of a dynamic
// renderer and 200 governed frames, a fixed renderer that never measures, the setters (their
// refusals, logs and the features' quality hooks) and the "quality_target_fps" command.
#include "engine/rendering/renderer_quality.h"

#include <math.h>
#include <string.h>

#include <string>

#include "app/app.h"
#include "engine/qv_command_registry.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_settings.h"
#include "renderer_test_util.h"

namespace {

// The quality hook below is a lambda without captures, so it reports through these globals. The
// start level 99 is none of the renderer's levels, so a hook that never ran cannot pass for one
// that did.
u32 g_quality_hook_calls = 0, g_quality_hook_level = 99;

// Owns what a test needs: the app, one output target and at most one renderer. A test that calls
// renderer_init itself also stores the result in `renderer`, so TearDown still shuts it down when
// an ASSERT ends the test early.
struct RendererQualityDeviceTest : GpuValidatedDeviceTest {
    QvApp app = {};
    GpuRenderTarget output = 0;
    RendererState* renderer = nullptr;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        // Installed before any renderer is made, because a dynamic renderer created without an app
        // falls back to fixed. The pointer refers to the fixture's own member, so TearDown clears
        // it before the fixture goes away.
        qv_app_set(&app);
        app.focused = 1;
        output = make_output(64, 32);
        // A fatal failure here skips the test body but TearDown still runs, which is why TearDown
        // checks both handles before it releases them.
        ASSERT_NE(output, 0u);
    }
    // An RGBA8 output with a depth texture.
    static GpuRenderTarget make_output(u32 width, u32 height) {
        GpuRenderTargetDesc t = {};
        t.label = "quality test output";
        t.width = width;
        t.height = height;
        t.color_count = 1;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        t.needs_depth = 1;
        t.depth_output = 1;
        return gpu_make_render_target(&t);
    }
    // Undoes SetUp in reverse: the renderer goes before the target it draws into, and the base
    // fixture, set up first, comes last.
    void TearDown() override {
        if (renderer) renderer_shutdown(renderer);
        if (output) gpu_destroy_render_target(output);
        qv_app_set(nullptr);
        GpuValidatedDeviceTest::TearDown();
    }
    // Leaves `level` at -1 to describe no level. Level 0 is a real level, so has_quality, not the
    // value, tells the two apart. Call it at most once a test: the fixture shuts down only the
    // renderer stored last.
    RendererState* make(u32 mode, i32 level = -1) {
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = 64;
        desc.output_height = 32;
        desc.quality_mode = mode;
        if (level >= 0) {
            desc.has_quality = 1;
            desc.quality = (u32)level;
        }
        renderer = renderer_init(&desc);
        return renderer;
    }
    void frame(const Camera* camera) {
        RendererBeginFrameDesc begin = {};
        begin.camera = camera;
        gpu_begin_frame();
        renderer_update(renderer, &begin);
        gpu_end_frame();
    }
};

// Matches the start of a line, so callers can leave out an ending that varies. A message shorter
// than the prefix compares unequal, and no captured lines gives false.
bool has_line(const TestLogCapture& log, const std::string& prefix) {
    for (const auto& l : log.lines)
        if (l.message.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

TEST_F(RendererQualityDeviceTest, dynamic_frames_on_lavapipe_start_low_from_the_hardware_and_stay_in_range) {
    TestLogCapture log;
    RendererState* r = make(RENDERER_QUALITY_DYNAMIC);
    // RENDERER_QUALITY_COUNT, one past the levels, means that none is chosen yet. Creation only
    // sets the budget (1000 / 60 = 16.67 ms); the first frame picks the level.
    EXPECT_EQ(renderer_quality_level(r), RENDERER_QUALITY_COUNT);
    EXPECT_TRUE(has_line(log, "renderer quality: dynamic, 16.67 ms GPU budget"));
    Camera camera = {};
    frame(&camera);
    // Lavapipe is a software adapter: the hardware start is LOW.
    EXPECT_EQ(renderer_quality_level(r), RENDERER_QUALITY_LOW);
    EXPECT_STREQ(r->quality_governor->reason, "hardware start");
    // The prefix stops at the opening quote because the adapter's name depends on the machine.
    EXPECT_TRUE(has_line(log, "renderer quality: hardware start low (adapter '"));
    // Counts from 1 because the frame above was the first of the 200.
    for (u32 i = 1; i < 200; i++) {
        frame(&camera);
        // Lavapipe's timings are the CPU rasteriser's: only the range is certain.
        ASSERT_LT(r->quality, 4u);
        // The ceiling is exclusive: the level must stay strictly below it, while the count checked
        // next may equal its maximum. The ASSERTs stop at the first bad frame instead of repeating
        // the failure for the rest.
        ASSERT_LT((i32)r->quality, r->quality_governor->ceiling);
        ASSERT_LE(r->quality_governor->count, QUALITY_WINDOW_MAX);
    }
    gpu_wait_idle();
    RendererQualityStatus st = {};
    renderer_quality_status(&st, r);
    EXPECT_EQ(st.mode, RENDERER_QUALITY_DYNAMIC);
    // Compared with the renderer's current level rather than LOW, since the governor may have
    // moved it during the run.
    EXPECT_EQ(st.level, (i32)r->quality);
}

TEST_F(RendererQualityDeviceTest, a_fixed_renderer_without_a_level_stays_at_none_and_never_measures) {
    RendererState* r = make(RENDERER_QUALITY_FIXED);
    Camera camera = {};
    for (u32 i = 0; i < 3; i++) frame(&camera);
    gpu_wait_idle();
    EXPECT_EQ(renderer_quality_level(r), RENDERER_QUALITY_COUNT);
    EXPECT_STREQ(r->quality_governor->reason, "start");
    // A tick still at 0 after three frames shows that the governor was not run, not merely that it
    // kept its level.
    EXPECT_EQ(r->quality_last_tick, 0u);
    RendererQualityStatus st = {};
    renderer_quality_status(&st, r);
    EXPECT_EQ(st.ceiling, QUALITY_UNSET);
    // The status gives "fixed" as its reason although the governor itself still holds "start", so
    // the two strings are not interchangeable.
    EXPECT_STREQ(st.reason, "fixed");
}

TEST_F(RendererQualityDeviceTest, without_an_application_a_dynamic_request_is_fixed) {
    // Removes the app SetUp installed. This has to come before make, which settles the mode during
    // creation.
    qv_app_set(nullptr);
    RendererState* r = make(RENDERER_QUALITY_DYNAMIC);
    EXPECT_EQ(renderer_quality_mode(r), RENDERER_QUALITY_FIXED);
}

TEST_F(RendererQualityDeviceTest, target_rate_setter_refuses_and_follows_as_the_table_says) {
    RendererState* r = make(RENDERER_QUALITY_DYNAMIC, RENDERER_QUALITY_HIGH);
    EXPECT_STREQ(r->quality_governor->reason, "set by the app") << "a described level restarts the governor";
    struct Case {
        f32 fps;
        i32 level;  // OS_LOG_*
        const char* line;
        f32 budget;
        i32 follow;
    } cases[] = {
        {30.0f, OS_LOG_INFO, "renderer quality: 33.33 ms GPU budget (30 fps, set by the app)", 1000.0f / 30.0f, 0},
        {-5.0f, OS_LOG_ERROR, "renderer_set_quality_target_fps: -5 refused; 0 follows the app's frame rate",
         1000.0f / 30.0f, 0},
        {NAN, OS_LOG_ERROR, "renderer_set_quality_target_fps: nan refused; 0 follows the app's frame rate",
         1000.0f / 30.0f, 0},
        {0.0f, -1, nullptr, 1000.0f / 30.0f, 1},
    };
    // The rows share one renderer and depend on their order. The first sets 1000 / 30 = 33.33 ms,
    // both refusals must leave that budget and the follow flag alone, and the 0 row turns
    // following on yet keeps 33.33 until a frame ticks. Its level of -1 is not read, as it expects
    // no line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        // A fresh capture for each row, so the count of one line below covers this setter call
        // alone.
        TestLogCapture log;
        renderer_set_quality_target_fps(r, c.fps);
        if (c.line) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, c.level);
            EXPECT_EQ(log.lines[0].message, c.line);
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        EXPECT_FLOAT_EQ(r->quality_governor->budget_ms, c.budget);
        EXPECT_EQ(r->quality_follow_app_rate, c.follow);
    }
    // Following the app's rate with nothing pacing frames falls back to 60 at the next tick.
    TestLogCapture log;
    Camera camera = {};
    frame(&camera);
    gpu_wait_idle();
    // The frame rate reads 0 here, which would give no usable budget, so the tick takes 60
    // instead: 1000 / 60 = 16.67 ms replaces the 33.33 left by the table.
    EXPECT_FLOAT_EQ(r->quality_governor->budget_ms, 1000.0f / 60.0f);
    EXPECT_TRUE(has_line(log, "renderer quality: 16.67 ms GPU budget (frame rate 0)"));
}

TEST_F(RendererQualityDeviceTest, level_setters_log_reach_the_features_and_clamp) {
    RendererState* r = make(RENDERER_QUALITY_FIXED, RENDERER_QUALITY_MEDIUM);
    RendererFeatureDesc fd = {};
    fd.name = "quality_probe";
    fd.quality_changed = [](RendererState*, u32 level, void*) {
        g_quality_hook_calls++;
        g_quality_hook_level = level;
    };
    ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    // Cleared after registration, so that only calls caused by the setters below are counted.
    g_quality_hook_calls = 0;
    {
        TestLogCapture log;
        renderer_quality_set_by_app(r, RENDERER_QUALITY_HIGH, renderer_quality_upscale(RENDERER_QUALITY_HIGH));
        EXPECT_EQ(log.last(), "renderer quality: fixed at high (set by the app)");
        EXPECT_EQ(g_quality_hook_calls, 1u);
        EXPECT_EQ(g_quality_hook_level, (u32)RENDERER_QUALITY_HIGH);
    }
    {
        TestLogCapture log;
        renderer_quality_set_by_app(r, -3, 3);
        EXPECT_EQ(renderer_quality_level(r), RENDERER_QUALITY_LOW) << "a negative level is the lowest";
        // The hook receives the clamped level, not the -3 that was passed in.
        EXPECT_EQ(g_quality_hook_level, (u32)RENDERER_QUALITY_LOW);
    }
    {
        TestLogCapture log;
        renderer_set_quality_mode(r, RENDERER_QUALITY_FIXED);
        // An unknown mode is ignored, whereas an out-of-range level such as the -3 above is
        // clamped.
        renderer_set_quality_mode(r, 7);
        EXPECT_TRUE(log.lines.empty()) << "the current mode and values above 1 change nothing";
        // The switch keeps the level in force, so the governor starts from the low set above.
        renderer_set_quality_mode(r, RENDERER_QUALITY_DYNAMIC);
        EXPECT_EQ(log.last(), "renderer quality: dynamic at low");
        EXPECT_STREQ(r->quality_governor->reason, "set by the app");
        // In dynamic mode a set level is only a starting point, hence "from low" here where the
        // fixed renderer logged "at high".
        renderer_quality_set_by_app(r, RENDERER_QUALITY_LOW, 3);
        EXPECT_EQ(log.last(), "renderer quality: dynamic from low (set by the app)") << "logged even unchanged";
    }
    Camera camera = {};
    frame(&camera);
    // The setters change the level at once, but applied_quality follows only when a frame runs, so
    // this check needs the frame above.
    EXPECT_EQ(r->applied_quality, (u32)RENDERER_QUALITY_LOW)
        << "the frame puts the level's material pipelines in force";
    // The statement runs in a child process, so setting draw_frame there does not reach this
    // process's renderer and TearDown finds it unchanged. Only the draw_frame half of the rule is
    // exercised, as the call is made on the test's own thread.
    EXPECT_DEATH(
        {
            r->draw_frame = 1;
            renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 1);
        },
        "renderer_set_quality: main thread, outside draw_frame");
}

// A render size asked for between frames (as the temporal feature does once a hardware upscaler
// takes over) is not applied by the request: the next frame applies it before it records, so the
// features hear of it and the frame draws into targets of the new size.
TEST_F(RendererQualityDeviceTest, a_requested_render_size_takes_effect_at_the_next_frame) {
    RendererState* r = make(RENDERER_QUALITY_FIXED, RENDERER_QUALITY_HIGH);
    // Static so that the lambda can reach them without a capture, which a plain function pointer
    // would not allow. They outlive the test, so they are reset by hand in case it runs again in
    // the same process.
    static RendererResizeInfo seen;
    static u32 resizes;
    seen = {};
    resizes = 0;
    RendererFeatureDesc fd = {};
    fd.name = "resize_probe";
    fd.resize = [](RendererState*, const RendererResizeInfo* info, void*) {
        seen = *info;
        resizes++;
    };
    ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    ASSERT_EQ(r->render_width, 64u);
    r->render_scale = 0.5f;  // what the next render-size computation will see
    renderer_request_render_size_change(r);
    EXPECT_EQ(r->render_width, 64u) << "the request alone changes nothing";
    EXPECT_EQ(resizes, 0u);
    Camera camera = {};
    frame(&camera);
    gpu_wait_idle();
    EXPECT_EQ(r->render_width, 32u);
    EXPECT_EQ(r->render_height, 16u);
    EXPECT_EQ(resizes, 1u);
    EXPECT_EQ(seen.render_width, 32u);
    EXPECT_EQ(seen.render_height, 16u);
    // Checks the size of the pipeline's real target as well, since the renderer's fields could
    // change without the target being made anew. At scale 0.5, 64 x 32 becomes 32 x 16.
    GpuSize2 hdr = gpu_get_render_target_size(renderer_pipeline_target(r->main_pipeline, 0), 0);
    EXPECT_EQ(hdr.width, 32.0f);
    EXPECT_EQ(hdr.height, 16.0f);
    EXPECT_EQ(renderer_texture_mip_bias(r), -1.0f) << "half the output width samples one mip lower";
    // A second frame with no new request must not resize again, which shows that the first one
    // used the request up.
    frame(&camera);
    EXPECT_EQ(resizes, 1u) << "applied once";
}

// An upscaling renderer whose output grows by a pixel while the rounded render size stays (a third
// of 101 and of 102 both round to 34) still resizes: the features and the upscaler's output
// follow the new output size.
TEST_F(RendererQualityDeviceTest, an_output_change_under_an_unchanged_upscaled_render_size_still_resizes) {
    const u32 widths[2] = {101, 102};
    const GpuRenderTarget outputs[2] = {make_output(widths[0], 32), make_output(widths[1], 32)};
    RendererInitDesc desc = {};
    desc.output_target = outputs[0];
    desc.output_width = widths[0];
    desc.output_height = 32;
    desc.quality_mode = RENDERER_QUALITY_FIXED;
    desc.gbuffer_enabled = 1;
    desc.upscale = 1;
    // Mode 4 renders at a third of the output here: 101 / 3 = 33.67 rounds to 34, and 102 / 3 is
    // exactly 34.
    desc.upscale_mode = 4;
    desc.software_upscale = 1;
    renderer = renderer_init(&desc);
    RendererState* r = renderer;
    // Stops unless the upscaling path was really chosen; on another path the widths below would
    // prove nothing about it.
    ASSERT_EQ(r->render_mode, (u32)QV_RENDERER_MODE_TAAU);
    static RendererResizeInfo seen_upscaled;
    seen_upscaled = {};
    RendererFeatureDesc fd = {};
    fd.name = "upscaled_resize_probe";
    fd.resize = [](RendererState*, const RendererResizeInfo* info, void*) { seen_upscaled = *info; };
    ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    ASSERT_EQ(r->render_width, 34u);
    // No frame follows: changing the output resizes within the call, unlike a requested render
    // size, which waits for the next frame.
    renderer_set_output_target(r, outputs[1], widths[1], 32);
    EXPECT_EQ(r->render_width, 34u);
    EXPECT_EQ(seen_upscaled.render_width, 34u);
    EXPECT_EQ(seen_upscaled.resolve_width, 102u);
    EXPECT_EQ(seen_upscaled.resolve_height, 32u);
    const TemporalState* temporal = renderer_temporal_state(r);
    ASSERT_NE(temporal, nullptr);
    EXPECT_EQ(temporal->taau.output_width, 102u);
    // Shut down here because the targets it uses are destroyed next. Clearing the member keeps
    // TearDown from shutting it down a second time.
    renderer_shutdown(r);
    renderer = nullptr;
    for (GpuRenderTarget t : outputs) gpu_destroy_render_target(t);
}

TEST_F(RendererQualityDeviceTest, quality_target_fps_command_sets_the_budget_or_fails_naming_the_rate) {
    RendererState* r = make(RENDERER_QUALITY_DYNAMIC);
    struct Case {
        const char* line;
        u32 ok;
        const char* message;
        f32 budget;
    } cases[] = {
        {"quality_target_fps 30", 1, nullptr, 1000.0f / 30.0f},
        {"quality_target_fps", 0, "quality_target_fps: expected a rate", 1000.0f / 30.0f},
        {"quality_target_fps fast", 0, "quality_target_fps: expected a rate", 1000.0f / 30.0f},
        {"quality_target_fps -5", 1, nullptr, 1000.0f / 30.0f},  // the setter refuses with its ERROR line
        {"quality_target_fps 120", 1, nullptr, 1000.0f / 120.0f},
    };
    // The rows run in order on one renderer, so a row that changes nothing expects the 33.33 ms
    // left by the first. The last row then shows that a valid rate still works after failures:
    // 1000 / 120 = 8.33 ms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QvCommandResult run = qv_command_run_line(c.line);
        // `found` says only that the command's name is known, so it is 1 even for a bad argument;
        // `ok` reports the command's own result. For -5 it is still 1, because the text parses as
        // a number and the refusal happens in the setter.
        EXPECT_EQ(run.found, 1u);
        EXPECT_EQ(run.ok, c.ok);
        if (c.message) {
            // Built from pointer and length, so the comparison does not rely on a terminating
            // zero.
            EXPECT_EQ(std::string(run.message, run.message_length), c.message);
        }
        EXPECT_FLOAT_EQ(r->quality_governor->budget_ms, c.budget);
    }
}

}  // namespace
