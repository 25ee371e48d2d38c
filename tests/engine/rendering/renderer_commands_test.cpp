// The "rperf" switchboard through the console's own command runner on a renderer made on a
// validated lavapipe device: each key's effect and exact lines, the refusals, the arguments that
// print nothing; and the camera cut telling every feature.
#include "engine/rendering/renderer_commands.h"

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/qv_command_registry.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/renderer_quality.h"
#include "renderer_test_util.h"

namespace {

// Keeps the message texts logged under the renderer's tag, in the order they came. Comparing the
// whole vector then catches an extra, missing or reordered line, while output under other tags
// cannot disturb a case.
std::vector<std::string> rendering_lines(const TestLogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines)
        if (l.tag == RENDERER_LOG_TAG) out.push_back(l.message);
    return out;
}

// Makes a 64x32 renderer at fixed quality and publishes an app for as long as the test runs. SetUp
// reads the two feature flags, so a derived fixture has to set them before it calls this SetUp.
struct RendererCommandsTest : GpuValidatedDeviceTest {
    QvApp app = {};
    RendererState* rs = nullptr;
    u32 gbuffer = 0, bloom = 0;  // the G-buffer path (it brings the temporal feature) and bloom
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        qv_app_set(&app);
        RendererInitDesc desc = {};
        // The render sizes in the expected lines derive from this output: full scale gives 64x32
        // and scale=50 gives 32x16.
        desc.output_width = 64;
        desc.output_height = 32;
        // Starting from the fixed mode makes the later dynamic=1 case a real change of mode.
        desc.quality_mode = RENDERER_QUALITY_FIXED;
        desc.gbuffer_enabled = gbuffer;
        desc.bloom_enabled = bloom;
        rs = renderer_init(&desc);
    }
    void TearDown() override {
        // The GPU may still be working on submitted commands, so it is drained before the
        // renderer's resources go. The renderer in turn goes before the base class tears down the
        // device it was made on.
        gpu_wait_idle();
        renderer_shutdown(rs);
        // The app is a member of the fixture, so the global pointer must not outlive it.
        qv_app_set(nullptr);
        GpuValidatedDeviceTest::TearDown();
    }
};

// The cases run in order on one renderer and each inherits the state left by those before it.
// quality=7 is refused and so still finds the high level set by quality=2, and every line after
// scale=50 says 32x16. Moving or inserting a case can change the text expected further down. Some
// keys store a converted value: mipbias=50 becomes a bias of -0.5, and transparent=0 sets
// transparent_disabled to 1. Scales of 0 and 150 both end at 1.0.
TEST_F(RendererCommandsTest, rperf_keys_change_their_setting_and_say_so) {
    struct Case {
        const char* line;
        // Every renderer line the command should log, in order; empty means that it prints
        // nothing.
        std::vector<std::string> said;
        // Looks at the state after the command; null where only the log is compared.
        std::function<bool(const RendererState*)> check;
    } cases[] = {
        {"rperf quality=2",
         {"renderer quality: fixed at high (set by the app)", "rperf: quality=2 -> render 64x32"},
         [](const RendererState* r) { return r->quality == RENDERER_QUALITY_HIGH; }},
        {"rperf quality=7",
         {"rperf: quality 7 is past the last level"},
         [](const RendererState* r) { return r->quality == RENDERER_QUALITY_HIGH; }},
        {"rperf scale=0",
         {"rperf: scale=0 -> render 64x32"},
         [](const RendererState* r) { return r->render_scale == 1.0f; }},
        {"rperf scale=150",
         {"rperf: scale=150 -> render 64x32"},
         [](const RendererState* r) { return r->render_scale == 1.0f; }},
        {"rperf scale=50",
         {"rperf: scale=50 -> render 32x16"},
         [](const RendererState* r) { return r->upscale_mode == 5 && r->render_width == 32; }},
        {"rperf shadows", {}, nullptr},
        {"rperf shadows=x", {}, nullptr},
        {"rperf Shadows=1", {"rperf: unknown key 'Shadows=1'"}, nullptr},
        {"rperf upscale=3", {"rperf: upscale 3 is past the last spatial upscaler"}, nullptr},
        {"rperf lodfade=0",
         {"rperf: lodfade=0 -> render 32x16"},
         [](const RendererState* r) { return !r->lod_fade[0] && !r->lod_fade[3]; }},
        {"rperf scenecopy=1",
         {"rperf: scenecopy=1 -> render 32x16"},
         [](const RendererState* r) { return r->scene_color_copy == 1; }},
        {"rperf dynamic=1",
         {"renderer quality: dynamic at high", "rperf: dynamic=1 -> render 32x16"},
         [](const RendererState* r) { return r->quality_mode == RENDERER_QUALITY_DYNAMIC; }},
        {"rperf transparent=0",
         {"rperf: transparent=0 -> render 32x16"},
         [](const RendererState* r) { return r->transparent_disabled == 1; }},
        {"rperf transparent=1",
         {"rperf: transparent=1 -> render 32x16"},
         [](const RendererState* r) { return r->transparent_disabled == 0; }},
        {"rperf mipbias=50",
         {"rperf: mipbias=50 -> render 32x16"},
         [](const RendererState* r) { return r->custom_mip_bias == -0.5f && r->custom_mip_bias_set; }},
        {"rperf stats=1",
         {"rperf stats: 0 opaque draw calls, 1 distinct binding sets, 0 textures, render 32x16, lod bias -1",
          "rperf chain: display 64x32 dpr 1 output 64x32 render 32x16 scale 0.5 samples 1 path forward spatial 0 "
          "quality 2",
          "rperf: stats=1 -> render 32x16"},
         nullptr},
        // Without their features the switches change nothing and still say the render size.
        {"rperf bloom=0", {"rperf: bloom=0 -> render 32x16"}, nullptr},
        {"rperf taa=1", {"rperf: taa=1 -> render 32x16"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh capture for each case keeps earlier lines out of the comparison.
        TestLogCapture log;
        QvCommandResult run = qv_command_run_line(c.line);
        // A refused value or an unknown key still counts as found and ok, so a refusal shows only
        // in the log and in the unchanged state.
        EXPECT_EQ(run.found, 1u);
        EXPECT_EQ(run.ok, 1u) << "rperf never fails the command";
        EXPECT_EQ(rendering_lines(log), c.said);
        // Calling an empty std::function would throw, so the cases without a check are passed
        // over.
        if (c.check) {
            EXPECT_TRUE(c.check(rs));
        }
    }
}

struct RendererCommandsFeaturesTest : RendererCommandsTest {
    void SetUp() override {
        // Must come before the base SetUp, which copies both flags into the creation description.
        gbuffer = bloom = 1;
        RendererCommandsTest::SetUp();
    }
};

// The bloom and taa keys switch their features (the temporal one in its anti-aliasing form here)
// off and on again, each saying the render size in effect.
TEST_F(RendererCommandsFeaturesTest, rperf_bloom_and_taa_switch_their_features) {
    // These checks stop the test on failure, because the lambdas below dereference both pointers.
    ASSERT_NE(renderer_bloom_state(rs), nullptr);
    ASSERT_NE(renderer_temporal_state(rs), nullptr);
    ASSERT_EQ(renderer_temporal_state(rs)->upscaling, 0u);
    auto bloom_on = [](RendererState* r) { return renderer_bloom_state(r)->enabled; };
    auto taa_on = [](RendererState* r) { return renderer_temporal_state(r)->enabled; };
    struct Case {
        const char* line;
        const char* said;  // null: the argument prints nothing
        // Both flags are expected after every line, so a key that also touched the other feature
        // would fail. bloom=3 is stored as 1: after both were switched off, it gives bloom 1 and
        // taa 0.
        u32 bloom, taa;
    } cases[] = {
        {"rperf bloom=0", "rperf: bloom=0 -> render 64x32", 0, 1},
        {"rperf taa=0", "rperf: taa=0 -> render 64x32", 0, 0},
        {"rperf bloom=3", "rperf: bloom=3 -> render 64x32", 1, 0},
        {"rperf taa=1", "rperf: taa=1 -> render 64x32", 1, 1},
        {"rperf bloom=x", nullptr, 1, 1},
        {"rperf taa", nullptr, 1, 1},
    };
    // Both features must start on, or the first two cases would switch off something already off.
    ASSERT_EQ(bloom_on(rs), 1u);
    ASSERT_EQ(taa_on(rs), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TestLogCapture log;
        QvCommandResult run = qv_command_run_line(c.line);
        EXPECT_EQ(run.found, 1u);
        EXPECT_EQ(run.ok, 1u);
        // A std::string cannot be built from null, so the silent cases compare with an empty list
        // instead.
        EXPECT_EQ(rendering_lines(log), c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
        EXPECT_EQ(bloom_on(rs), c.bloom);
        EXPECT_EQ(taa_on(rs), c.taa);
    }
}

// At namespace scope the listener's lambda can reach it without a capture.
std::vector<u32> g_cut_events;

TEST_F(RendererCommandsTest, camera_cuts_tell_every_feature_each_time) {
    RendererFeatureDesc fd = {};
    fd.name = "cut_listener";
    fd.event = [](RendererState*, u32 event, void*) { g_cut_events.push_back(event); };
    ASSERT_NE(renderer_add_feature(rs, &fd), 0u);
    // Cleared after the feature is added, so that only events from the two cuts are counted.
    g_cut_events.clear();
    renderer_camera_cut(rs);
    renderer_camera_cut(rs);
    // Two cuts in a row arrive as two events with value 0; the second is not merged into the
    // first.
    EXPECT_EQ(g_cut_events, (std::vector<u32>{0, 0}));
    // Set by hand to imitate a call from inside draw_frame. The death test runs the call in a
    // child process, so this process lives on and must put the flag back before TearDown shuts the
    // renderer down.
    rs->draw_frame = 1;
    EXPECT_DEATH(renderer_camera_cut(rs), "renderer_camera_cut: must not be called during draw_frame");
    rs->draw_frame = 0;
}

}  // namespace
