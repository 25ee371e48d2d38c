// Display features against what each context offers: the fake runtime with and without the
// ALPHA_BLEND blend mode (on lavapipe, the blend mode read back from the runtime's record of the
// frame), headless sessions and the simulator.
#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

// One frame whose eye target the GPU cleared (an empty pass), ended; false when there was none.
bool xr_test_drawn_frame(XrContext* c) {
    if (!xr_wait_frame(c, nullptr)) return false;
    xr_begin_frame(c);
    gpu_begin_frame();
    GpuRenderTarget t = xr_acquire_view_target(c);
    if (t) {
        GpuPassDesc p = {};
        p.render_target = t;
        gpu_begin_pass(&p);
        gpu_end_pass();
    }
    gpu_end_frame();
    xr_end_frame(c);
    return t != 0;
}

// A context over the fake on lavapipe (validation on) with its session made: 64 x 32 eyes.
struct XrFeaturesGpu : ::testing::Test {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    XrFake fake{false};
    XrContext* c = nullptr;
    void size_eyes() {
        fake.set("view_w", 64);
        fake.set("view_h", 32);
    }
    void start() {
        ASSERT_NE(c = xr_test_create({}), nullptr);
        char message[256] = {};
        ASSERT_EQ(xr_test_gpu_init(xr_gpu_binding(c), message, sizeof message), 1u) << message;
        ASSERT_TRUE(xr_session_create(c));
        xr_poll_events(c);
    }
    void finish() {
        EXPECT_EQ(gpu_validation_error_count(), 0u);
        xr_destroy(c);
        c = nullptr;
        os_log_hook_set(nullptr, nullptr);
        gpu_test_shutdown();
    }
    void TearDown() override {
        if (c) finish();
    }
};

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

TEST_F(XrFeaturesGpu, passthrough_through_the_alpha_blend_mode) {
    size_eyes();
    struct Row {
        i64 blend_modes;  // the fake offers opaque, additive, alpha blend in that order
        bool supported;
    } rows[] = {{1, false}, {3, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.blend_modes);
        fake.set("blend_modes", r.blend_modes);
        start();
        EXPECT_EQ(xr_passthrough_supported(c), r.supported);
        EXPECT_EQ(xr_set_passthrough(c, 1), r.supported);
        EXPECT_EQ(xr_passthrough_on(c), r.supported);
        for (u32 on = 0; on < 2; on++) {
            if (on == 1) xr_set_passthrough(c, 0);
            ASSERT_TRUE(xr_test_drawn_frame(c));
            char text[256];
            u32 blend = fake.last_frame_text(text, sizeof text);
            // Passthrough on: ALPHA_BLEND (3); off, or not offered: the system's first mode.
            EXPECT_EQ(blend, on == 0 && r.supported ? 3u : 1u) << on;
        }
        finish();
    }
}

TEST_F(XrFeaturesGpu, fb_passthrough_runs_a_layer_under_the_eyes_and_pauses_and_resumes_it) {
    TestLogCapture log;
    const char* names[] = {"XR_KHR_vulkan_enable2", "XR_KHR_composition_layer_depth", "XR_KHR_convert_timespec_time",
                           "XR_EXT_local_floor", "XR_FB_passthrough"};
    fake.set_extensions(names, sizeof names / sizeof names[0]);
    size_eyes();
    fake.set("blend_modes", 1);  // opaque only: passthrough needs its own layer
    start();
    auto frame = [&] {
        EXPECT_TRUE(xr_test_drawn_frame(c));
        EXPECT_EQ(fake.last_frame_text(nullptr, 0), 1u) << "the opaque blend mode stays";
        return fake.last_frame();
    };
    EXPECT_TRUE(xr_passthrough_supported(c));
    ASSERT_TRUE(xr_set_passthrough(c, 1));
    EXPECT_TRUE(xr_test_logged(log, "xr: passthrough layer created (XR_FB_passthrough)"));
    EXPECT_EQ(fake.value("passthrough_live"), 1);
    EXPECT_EQ(fake.value("passthrough_layers_live"), 1);
    EXPECT_EQ(fake.value("passthrough_running"), 1);
    std::string on = frame();
    EXPECT_EQ(on.rfind("passthrough(alpha) projection(2 views, alpha", 0), 0u) << on;
    XrStats stats;
    xr_stats(c, &stats);
    EXPECT_EQ(stats.passthrough_layers, 1u);

    // Off pauses it and the frame loses the layer; on again resumes the same objects.
    ASSERT_TRUE(xr_set_passthrough(c, 0));
    EXPECT_EQ(fake.value("passthrough_running"), 0);
    std::string off = frame();
    EXPECT_EQ(off.rfind("projection(2 views, ", 0), 0u) << off;
    EXPECT_EQ(off.find("alpha"), std::string::npos) << off;
    ASSERT_TRUE(xr_set_passthrough(c, 1));
    EXPECT_EQ(fake.calls("xrPassthroughStartFB"), 1u);
    EXPECT_EQ(fake.calls("xrCreatePassthroughFB"), 1u);
    EXPECT_EQ(fake.value("passthrough_running"), 1);
    finish();
    EXPECT_EQ(fake.value("passthrough_live"), 0) << "the objects go with the session";
    EXPECT_EQ(fake.value("passthrough_layers_live"), 0);
}

TEST_F(XrFeaturesGpu, a_refused_passthrough_layer_leaves_nothing_behind_and_a_system_without_it_refuses) {
    const char* names[] = {"XR_KHR_vulkan_enable2", "XR_KHR_convert_timespec_time", "XR_EXT_local_floor",
                           "XR_FB_passthrough"};
    struct Row {
        const char* what;
        bool capable, layer_refused;
    } rows[] = {{"layer refused", true, true}, {"no capability", false, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake.reset();
        fake.set_extensions(names, sizeof names / sizeof names[0]);
        size_eyes();
        fake.set("no_passthrough", r.capable ? 0 : 1);
        if (r.layer_refused) fake.result("xrCreatePassthroughLayerFB", -2);
        TestLogCapture log;
        start();
        EXPECT_EQ(xr_passthrough_supported(c), r.capable);
        EXPECT_FALSE(xr_set_passthrough(c, 1));
        EXPECT_FALSE(xr_passthrough_on(c));
        EXPECT_EQ(fake.value("passthrough_live"), 0);
        if (r.layer_refused) {
            EXPECT_TRUE(xr_test_logged(log, "xr: xrCreatePassthroughLayerFB failed:"));
        }
        finish();
    }
}

}  // namespace

namespace {

// A running headless session over a runtime that also offers the refresh-rate, performance and
// colour-space extensions (the system's validation layer predates them: no layer here).
XrContext* xr_test_display_session(XrFake& fake) {
    const char* names[] = {"XR_KHR_convert_timespec_time", "XR_MND_headless",   "XR_FB_display_refresh_rate",
                           "XR_EXT_performance_settings",  "XR_FB_color_space", "XR_EXT_local_floor"};
    fake.set_extensions(names, sizeof names / sizeof names[0]);
    fake.set("headless_session", 1);
    XrCreateDesc desc = {};
    desc.headless = 1;
    return xr_test_running_session(desc);
}

void offer_rates(XrFake& fake, std::initializer_list<i64> mhz, i64 current) {
    u32 i = 0;
    for (i64 r : mhz) fake.set(("refresh" + std::to_string(i++) + "_mhz").c_str(), r);
    fake.set("refresh_count", i);
    fake.set("refresh_mhz", current);
}

}  // namespace

TEST(XrFeatures, the_runtime_refresh_rate_is_requested_and_changes_when_its_event_arrives) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    offer_rates(fake, {72000, 90000, 120000}, 72000);
    XrContext* c = xr_test_display_session(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(xr_test_logged(log, "xr: display at 72 Hz, 3 rates offered"));
    const f32* list = nullptr;
    ASSERT_EQ(xr_refresh_rates(c, &list), 3u);
    EXPECT_EQ(list[2], 120.0f);
    ASSERT_TRUE(xr_request_refresh_rate(c, 90.4f));
    EXPECT_EQ(fake.value("refresh_mhz"), 90000) << "the runtime was asked for the listed 90";
    EXPECT_EQ(xr_refresh_rate(c), 72.0f) << "until the runtime says it changed";
    xr_poll_events(c);
    EXPECT_EQ(xr_refresh_rate(c), 90.0f);
    EXPECT_FALSE(xr_request_refresh_rate(c, 91.0f));
    EXPECT_TRUE(xr_test_logged(log, "xr_request_refresh_rate: 91 Hz is not offered (3 rates); refused"));
    EXPECT_EQ(fake.calls("xrRequestDisplayRefreshRateFB"), 1u);
    xr_destroy(c);

    // A display with more rates than the list holds keeps the first 16.
    fake.reset();
    offer_rates(fake, {60000, 61000, 62000, 63000, 64000, 65000, 66000, 67000, 68000, 69000, 70000, 71000, 72000,
                       73000, 74000, 75000, 76000},
                60000);
    log.lines.clear();
    c = xr_test_display_session(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(xr_test_logged(log, "xr: the display offers more than 16 refresh rates; the first 16 kept"));
    EXPECT_EQ(xr_refresh_rates(c, &list), 16u);
    xr_destroy(c);
}

TEST(XrFeatures, performance_levels_start_high_and_follow_the_runtime_notifications_once_each) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    XrContext* c = xr_test_display_session(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fake.value("perf1_level"), 50);
    EXPECT_EQ(fake.value("perf2_level"), 50);
    EXPECT_TRUE(xr_test_logged(log, "xr: cpu performance level sustained high"));
    EXPECT_TRUE(xr_test_logged(log, "xr: gpu performance level sustained high"));
    EXPECT_EQ(fake.calls("xrPerfSettingsSetPerformanceLevelEXT"), 2u);
    auto notify = [&](u32 domain, u32 to) {
        XrEventDataBuffer e = {};
        auto* p = (XrEventDataPerfSettingsEXT*)(void*)&e;
        p->type = XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT;
        p->domain = domain;
        p->toLevel = to;
        fake.push_event(&e);
        xr_poll_events(c);
    };
    notify(2, 25);  // the GPU warns: it steps down
    EXPECT_EQ(fake.value("perf2_level"), 25);
    notify(2, 75);  // still not normal: already low, no call
    EXPECT_EQ(fake.calls("xrPerfSettingsSetPerformanceLevelEXT"), 3u);
    notify(2, 0);  // normal again: back to high
    EXPECT_EQ(fake.value("perf2_level"), 50);
    notify(1, 0);  // the CPU is already high
    EXPECT_EQ(fake.calls("xrPerfSettingsSetPerformanceLevelEXT"), 4u);
    xr_destroy(c);
}

TEST(XrFeatures, rec709_is_asked_for_only_when_the_runtime_lists_it) {
    struct Row {
        std::vector<i64> spaces;
        i64 set;  // -1: no call
        const char* line;
    } rows[] = {
        {{1, 2, 7}, 2, "xr: colour space Rec.709"},
        {{1, 7}, -1, "xr: the runtime offers no Rec.709 colour space; its default stays"},
        {{}, -1, nullptr},
    };
    for (const Row& r : rows) {
        TestMainThread main_thread;
        XrFake fake;
        TestLogCapture log;
        fake.set("color_space_count", (i64)r.spaces.size());
        for (size_t i = 0; i < r.spaces.size(); i++) fake.set(("color_space" + std::to_string(i)).c_str(), r.spaces[i]);
        fake.set("color_space_set", -1);
        XrContext* c = xr_test_display_session(fake);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(fake.value("color_space_set"), r.set) << r.spaces.size();
        if (r.line) {
            EXPECT_TRUE(xr_test_logged(log, r.line)) << r.line;
        }
        EXPECT_EQ(fake.calls("xrSetColorSpaceFB"), r.set < 0 ? 0u : 1u);
        xr_destroy(c);
    }
}
