// Display features against what each context offers: the fake runtime with and without the
// ALPHA_BLEND blend mode (on lavapipe, the blend mode read back from the runtime's record of the
// frame), headless sessions and the simulator.
#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

TEST(XrFeatures, refusals_by_context) {
    TestMainThread main_thread;
    XrFake fake{true};
    TestLogCapture log;
    XrContext* runtime = xr_test_layered_session(fake);
    ASSERT_NE(runtime, nullptr);
    XrContext* sim = xr_test_sim_focused();
    ASSERT_NE(sim, nullptr);
    struct Row {
        const char* name;
        XrContext* c;
        bool passthrough, synthesis;
    } rows[] = {
        {"headless runtime", runtime, false, false},
        {"simulator", sim, false, false},
        {"no context", nullptr, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        log.lines.clear();
        EXPECT_FALSE(xr_set_foveation(r.c, 4, 0));
        EXPECT_TRUE(xr_test_logged(log, "xr_set_foveation: level 4 out of range; refused"));
        EXPECT_FALSE(xr_set_foveation(r.c, 2, 1));
        EXPECT_TRUE(
            xr_test_logged(log, "xr_set_foveation: the runtime offers no FB foveation with a density map here"));
        EXPECT_EQ(xr_set_passthrough(r.c, 1), r.passthrough);
        EXPECT_TRUE(xr_set_passthrough(r.c, 0));
        EXPECT_EQ(xr_set_frame_synthesis(r.c, 1, 0), r.synthesis);
        EXPECT_TRUE(xr_set_frame_synthesis(r.c, 0, 0));
    }
    EXPECT_TRUE(
        xr_test_logged(log, "xr_set_passthrough: the runtime offers neither ALPHA_BLEND nor XR_FB_passthrough"));
    const f32 centres[4] = {0.1f, 0.2f, -0.1f, 0.2f};
    xr_set_foveation_centres(sim, centres);
    EXPECT_EQ(sim->manual_centres_on, 1u);
    xr_set_foveation_centres(sim, nullptr);
    EXPECT_EQ(sim->manual_centres_on, 0u);
    EXPECT_STREQ(xr_perf_level_name(50), "sustained high");
    EXPECT_STREQ(xr_perf_level_name(7), "unknown");
    xr_destroy(sim);
    xr_test_finish_layered(fake, runtime);
}

TEST(XrFeatures, the_simulator_picks_refresh_rates_from_its_list) {
    TestMainThread main_thread;
    TestLogCapture log;
    XrContext* c = xr_test_sim_focused();
    ASSERT_NE(c, nullptr);
    const f32* list = nullptr;
    ASSERT_EQ(xr_refresh_rates(c, &list), 3u);
    EXPECT_EQ(list[1], 90.0f);
    struct Row {
        f32 ask;
        bool ok;
        f32 rate;
    } rows[] = {{90.4f, true, 90}, {90.5f, true, 90}, {91, false, 90}, {119.6f, true, 120}, {72, true, 72}};
    for (const Row& r : rows) {
        EXPECT_EQ(xr_request_refresh_rate(c, r.ask), r.ok) << r.ask;
        EXPECT_EQ(xr_refresh_rate(c), r.rate) << r.ask;
    }
    EXPECT_TRUE(xr_test_logged(log, "xr_request_refresh_rate: 91 Hz is not offered (3 rates); refused"));
    ASSERT_TRUE(xr_request_refresh_rate(c, 90));
    EXPECT_EQ(xr_test_frame(c)->display_period, 11111111);
    xr_destroy(c);
}

TEST(XrFeatures, passthrough_through_the_alpha_blend_mode) {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    XrFake fake{false};
    fake.set("view_w", 64);
    fake.set("view_h", 32);
    struct Row {
        i64 blend_modes;  // the fake offers opaque, additive, alpha blend in that order
        bool supported;
    } rows[] = {{1, false}, {3, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.blend_modes);
        fake.set("blend_modes", r.blend_modes);
        XrContext* c = xr_test_create({});
        ASSERT_NE(c, nullptr);
        char message[256] = {};
        ASSERT_EQ(xr_test_gpu_init(xr_gpu_binding(c), message, sizeof message), 1u) << message;
        ASSERT_TRUE(xr_session_create(c));
        xr_poll_events(c);
        EXPECT_EQ(xr_passthrough_supported(c), r.supported);
        EXPECT_EQ(xr_set_passthrough(c, 1), r.supported);
        EXPECT_EQ(xr_passthrough_on(c), r.supported);
        for (u32 on = 0; on < 2; on++) {
            if (on == 1) xr_set_passthrough(c, 0);
            ASSERT_TRUE(xr_wait_frame(c, nullptr));
            xr_begin_frame(c);
            gpu_begin_frame();
            GpuRenderTarget t = xr_acquire_view_target(c);
            ASSERT_NE(t, 0u);
            GpuPassDesc p = {};
            p.render_target = t;
            gpu_begin_pass(&p);
            gpu_end_pass();
            gpu_end_frame();
            xr_end_frame(c);
            char text[256];
            u32 blend = fake.last_frame_text(text, sizeof text);
            // Passthrough on: ALPHA_BLEND (3); off, or not offered: the system's first mode.
            EXPECT_EQ(blend, on == 0 && r.supported ? 3u : 1u) << on;
        }
        EXPECT_EQ(gpu_validation_error_count(), 0u);
        xr_destroy(c);
        os_log_hook_set(nullptr, nullptr);
        gpu_test_shutdown();
    }
}

}  // namespace
