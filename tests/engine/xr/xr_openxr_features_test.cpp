// Display features against what each context offers: the fake runtime with and without the
// ALPHA_BLEND blend mode (on lavapipe, the blend mode read back from the runtime's record of the
// frame), headless sessions and the simulator.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

// Drives optional display features through the public XR calls and checks three things: what the
// call returned, what was logged and what the fake runtime recorded. A test first configures the
// fake (extensions, sizes, formats, refusals), then makes the context, the GPU device where frames
// are drawn, and the session, in that order. Drawn frames go through xr_test_drawn_frame, after
// which the fake describes the submitted layers as text. The GPU fixture's finish tears all this
// down and checks for validation errors and leftover swapchains. Refresh rates, performance levels
// and colour spaces need no GPU and use headless or simulated sessions.
void xr_test_clear(GpuRenderTarget t) {
    GpuPassDesc p = {};
    p.render_target = t;
    gpu_begin_pass(&p);
    gpu_end_pass();
}

// One frame whose eye target the GPU cleared (an empty pass), ended; false when there was none.
// With `motion` the motion-vector target is drawn too (it must be there).
bool xr_test_drawn_frame(XrContext* c, bool motion = false) {
    // Returning here leaves nothing open, since neither the XR frame nor the GPU frame has begun.
    if (!xr_wait_frame(c, nullptr)) return false;
    xr_begin_frame(c);
    // The GPU frame lies wholly inside the XR frame, so its work is ended before xr_end_frame
    // hands the images over.
    gpu_begin_frame();
    GpuRenderTarget t = xr_acquire_view_target(c);
    if (t) xr_test_clear(t);
    if (motion) {
        GpuRenderTarget m = xr_acquire_motion_target(c);
        EXPECT_NE(m, 0u);
        // A second acquire in the same frame must return the same target, not take another image.
        EXPECT_EQ(xr_acquire_motion_target(c), m) << "once a frame";
        if (m) xr_test_clear(m);
    }
    gpu_end_frame();
    xr_end_frame(c);
    // A missing eye target is reported only after both frames are ended, so the next call can wait
    // for a new frame.
    return t != 0;
}

// A context over the fake on lavapipe (validation on) with its session made: 64 x 32 eyes. The
// layered form puts the core validation layer in front of the fake, which then lists no floor
// space (the layer predates it).
template <bool Layered>
struct XrFeaturesGpuOver : ::testing::Test {
    // Members are constructed from top to bottom, so the environment variables are set before the
    // fake, the context and the device exist, and they are destroyed after them.
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    XrFake fake{Layered};
    XrContext* c = nullptr;
    // Call this before create(), so that the context finds these sizes when it asks the runtime
    // for its views.
    void size_eyes() {
        fake.set("view_w", 64);
        fake.set("view_h", 32);
    }
    void create() {
        if (Layered) {
            // With no floor space in this list, layered frames are reported as "local" where the
            // others say "floor".
            const u32 spaces[] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                  XR_REFERENCE_SPACE_TYPE_STAGE};
            fake.set_spaces(spaces, 3);
        }
        XrCreateDesc desc = {};
        desc.debug = Layered;
        ASSERT_NE(c = xr_test_create(desc), nullptr);
        char message[256] = {};
        // The device is made from the context's binding, so the context has to come first.
        ASSERT_EQ(xr_test_gpu_init(xr_gpu_binding(c), message, sizeof message), 1u) << message;
    }
    void start_session() {
        ASSERT_TRUE(xr_session_create(c));
        // Lets the context take in the session's state events before a test draws its first frame.
        xr_poll_events(c);
    }
    void start() {
        create();
        // A failed ASSERT in create() leaves only create() itself, so the null context has to be
        // caught here.
        if (c) start_session();
    }
    // The order matters: the validation count is read while the device is alive, the context goes
    // before its swapchains are counted, and the device goes last.
    void finish() {
        EXPECT_EQ(gpu_validation_error_count(), 0u);
        if (Layered)
            xr_test_finish_layered(fake, c);
        else
            xr_destroy(c);
        // Tells TearDown that the work is done, so a test may call finish() itself, even several
        // times with a start() between.
        c = nullptr;
        EXPECT_EQ(fake.live_swapchains(), 0u);
        os_log_hook_set(nullptr, nullptr);
        gpu_test_shutdown();
    }
    void TearDown() override {
        if (c) finish();
    }
};
using XrFeaturesGpu = XrFeaturesGpuOver<false>;
using XrFeaturesGpuLayered = XrFeaturesGpuOver<true>;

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
        // Cleared for each row, so a line logged for an earlier context cannot satisfy this one.
        log.lines.clear();
        // The range is checked before the context: level 4 gives the same message for a null
        // context as for a real one. Level 2 is in range and so reaches the capability check.
        EXPECT_FALSE(xr_set_foveation(r.c, 4, 0));
        EXPECT_TRUE(xr_test_logged(log, "xr_set_foveation: level 4 out of range; refused"));
        EXPECT_FALSE(xr_set_foveation(r.c, 2, 1));
        EXPECT_TRUE(
            xr_test_logged(log, "xr_set_foveation: the runtime offers no FB foveation with a density map here"));
        EXPECT_EQ(xr_set_passthrough(r.c, 1), r.passthrough);
        // Turning a feature off succeeds even where turning it on is refused, and even with no
        // context.
        EXPECT_TRUE(xr_set_passthrough(r.c, 0));
        EXPECT_EQ(xr_set_frame_synthesis(r.c, 1, 0), r.synthesis);
        EXPECT_TRUE(xr_set_frame_synthesis(r.c, 0, 0));
    }
    // The log now holds only what came after the last clear, so this line was logged for the row
    // with a null context.
    EXPECT_TRUE(
        xr_test_logged(log, "xr_set_passthrough: the runtime offers neither ALPHA_BLEND nor XR_FB_passthrough"));
    const f32 centres[4] = {0.1f, 0.2f, -0.1f, 0.2f};
    xr_set_foveation_centres(sim, centres);
    EXPECT_EQ(sim->manual_centres_on, 1u);
    // A null pointer drops the manual centres; it is not an error.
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
        // An ask within half a hertz of a listed rate takes that rate: 90.5 gives 90 and 119.6
        // gives 120. 91 is a whole hertz off, so it is refused and the 90 of the row before stays.
        f32 rate;
    } rows[] = {{90.4f, true, 90}, {90.5f, true, 90}, {91, false, 90}, {119.6f, true, 120}, {72, true, 72}};
    for (const Row& r : rows) {
        EXPECT_EQ(xr_request_refresh_rate(c, r.ask), r.ok) << r.ask;
        EXPECT_EQ(xr_refresh_rate(c), r.rate) << r.ask;
    }
    EXPECT_TRUE(xr_test_logged(log, "xr_request_refresh_rate: 91 Hz is not offered (3 rates); refused"));
    ASSERT_TRUE(xr_request_refresh_rate(c, 90));
    // 1,000,000,000 ns / 90 = 11,111,111.1, cut to whole nanoseconds. The loop left the rate at
    // 72, hence the new request just before.
    EXPECT_EQ(xr_test_frame(c)->display_period, 11111111);
    xr_destroy(c);
}

TEST_F(XrFeaturesGpu, passthrough_through_the_alpha_blend_mode) {
    size_eyes();
    struct Row {
        i64 blend_modes;  // the fake offers opaque, additive, alpha blend and 4, 5, ... in that order
        bool supported;
    } rows[] = {{1, false}, {3, true}, {9, true}};  // 9: more than the eight kept to choose from
    // Each row makes a new context, device and session over the same fake, so finish() has to run
    // inside the loop.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.blend_modes);
        fake.set("blend_modes", r.blend_modes);
        start();
        EXPECT_EQ(xr_passthrough_supported(c), r.supported);
        EXPECT_EQ(xr_set_passthrough(c, 1), r.supported);
        EXPECT_EQ(xr_passthrough_on(c), r.supported);
        // The counter reads backwards: pass 0 draws with passthrough as requested above, and pass
        // 1 draws after it was switched off.
        for (u32 on = 0; on < 2; on++) {
            if (on == 1) xr_set_passthrough(c, 0);
            ASSERT_TRUE(xr_test_drawn_frame(c));
            char text[256];
            // Returns the blend mode of the last submitted frame and writes the frame's
            // description into text.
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
    // Draws one frame, checks that the blend mode is still opaque (1) and returns the fake's list
    // of layers.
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
    // rfind with position 0 is a starts-with test. Layers are composited in list order, so
    // passthrough must come first to lie under the eyes, whose layer must then carry alpha to let
    // it show through.
    EXPECT_EQ(on.rfind("passthrough(alpha) projection(2 views, alpha", 0), 0u) << on;
    XrStats stats;
    xr_stats(c, &stats);
    EXPECT_EQ(stats.passthrough_layers, 1u);

    // Off pauses it and the frame loses the layer; on again resumes the same objects.
    ASSERT_TRUE(xr_set_passthrough(c, 0));
    EXPECT_EQ(fake.value("passthrough_running"), 0);
    std::string off = frame();
    EXPECT_EQ(off.rfind("projection(2 views, ", 0), 0u) << off;
    // The eyes' layer drops its alpha flag as well, not just the layer beneath it.
    EXPECT_EQ(off.find("alpha"), std::string::npos) << off;
    ASSERT_TRUE(xr_set_passthrough(c, 1));
    // Still one start and one creation after the second switch-on, which shows that the paused
    // objects were taken up again.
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
        // Removes the failure set by the previous row, which would otherwise still be in force.
        fake.reset();
        fake.set_extensions(names, sizeof names / sizeof names[0]);
        size_eyes();
        fake.set("no_passthrough", r.capable ? 0 : 1);
        if (r.layer_refused) fake.result("xrCreatePassthroughLayerFB", -2);
        TestLogCapture log;
        start();
        // Support reflects what the system reports, so it stays true in the first row even though
        // the layer itself is then refused.
        EXPECT_EQ(xr_passthrough_supported(c), r.capable);
        EXPECT_FALSE(xr_set_passthrough(c, 1));
        EXPECT_FALSE(xr_passthrough_on(c));
        // A layer is created from a passthrough object, so in the first row that object already
        // existed and had to be destroyed when the layer failed.
        EXPECT_EQ(fake.value("passthrough_live"), 0);
        if (r.layer_refused) {
            EXPECT_TRUE(xr_test_logged(log, "xr: xrCreatePassthroughLayerFB failed:"));
        }
        finish();
    }
}

// ---- Frame synthesis ----

const char* const k_synthesis_extensions[] = {"XR_KHR_vulkan_enable2", "XR_KHR_composition_layer_depth",
                                              "XR_KHR_convert_timespec_time", "XR_EXT_local_floor",
                                              "XR_EXT_frame_synthesis"};
// Vulkan format numbers; the fake uses the same numbers in its "made.97" and "made.126" keys.
const i64 k_mv_rgba16f = 97, k_mv_d32 = 126;

// An infinite reverse-Z projection: depth = 0.1 / distance.
void xr_test_set_infinite_projection(XrContext* c) {
    // Column-major: element 14 makes clip z the constant 0.1 and element 11 makes clip w equal to
    // -z. A point at z = -2 gets 0.1 / 2 = 0.05. The x and y scales stay 0, as only depth is of
    // interest here.
    f32 projection[16] = {};
    projection[14] = 0.1f;
    projection[11] = -1.0f;
    xr_set_depth_projection(c, projection);
}

// A runtime offering frame synthesis with 64 x 32 eyes; the views recommend 32 x 16 and 24 x 20
// motion vectors.
void xr_test_offer_synthesis(XrFake& fake) {
    fake.set_extensions(k_synthesis_extensions, QV_ARRAY_COUNT(k_synthesis_extensions));
    fake.set("view_w", 64);
    fake.set("view_h", 32);
    // mv_ sets the first view's size and mv1_ the second's. Neither is larger on both sides, so
    // taking the maximum per side gives 32 x 20, a size that neither view recommended.
    fake.set("mv_w", 32);
    fake.set("mv_h", 16);
    fake.set("mv1_w", 24);
    fake.set("mv1_h", 20);
}

// (One device for the whole test: lavapipe does not live through many multiview devices made in
// one process.)
TEST_F(XrFeaturesGpu, frame_synthesis_sends_each_eyes_motion_vectors_and_depth_to_the_runtime) {
    xr_test_offer_synthesis(fake);
    TestLogCapture log;
    start();
    ASSERT_NE(c, nullptr);
    // The larger recommendation of each side is taken.
    EXPECT_TRUE(xr_test_logged(log, "xr: frame synthesis motion vectors 32 x 20"));
    EXPECT_EQ(fake.value("mv_config_asked"), 2);
    u32 w = 0, h = 0;
    xr_motion_vector_size(c, &w, &h);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 20u);
    EXPECT_TRUE(xr_frame_synthesis_available(c));
    EXPECT_FALSE(xr_motion_target_active(c));
    // Two swapchains serve the eyes, colour and depth. Frame synthesis adds two more for the
    // motion vectors and their depth, so the count moves between 2 and 4 below.
    EXPECT_EQ(fake.live_swapchains(), 2u);

    // The second argument switches the feature on; the third asks for the relaxed frame interval,
    // which shows as "relaxed" in the frame text.
    ASSERT_TRUE(xr_set_frame_synthesis(c, 1, 1));
    EXPECT_TRUE(xr_test_logged(log, "xr: frame synthesis on, motion vectors 32 x 20 x 2 views"));
    EXPECT_TRUE(xr_motion_target_active(c));
    EXPECT_EQ(fake.live_swapchains(), 4u);
    EXPECT_EQ(fake.value("made.97.w"), 32);
    EXPECT_EQ(fake.value("made.97.h"), 20);
    EXPECT_EQ(fake.value("made.97.layers"), 2);
    EXPECT_EQ(fake.value("made.97.usage"), 0x29);
    EXPECT_EQ(fake.value("made.126.w"), 32) << "the motion vectors' depth is the last D32F made";
    EXPECT_EQ(fake.value("made.126.h"), 20);
    EXPECT_EQ(fake.value("made.126.usage"), 0x2A);
    EXPECT_TRUE(xr_set_frame_synthesis(c, 1, 1)) << "on again does nothing";
    EXPECT_EQ(fake.live_swapchains(), 4u);

    // Without a depth projection neither depth nor motion vectors go with the eyes.
    ASSERT_TRUE(xr_test_drawn_frame(c, true));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, floor)");
    xr_test_set_infinite_projection(c);
    // No rotation and a shift of 0.25 along x. The fake keeps fractions as thousandths, so the
    // shift reads back as 250 and a scale of -1 as -1000.
    XrPose delta = {{0, 0, 0, 1}, {0.25f, 0, 0}};
    xr_set_app_space_delta(c, &delta);
    ASSERT_TRUE(xr_test_drawn_frame(c, true));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, depth, synthesis 32x20 relaxed, floor)");
    EXPECT_EQ(fake.value("synthesis.scale_x"), 1000);
    EXPECT_EQ(fake.value("synthesis.scale_y"), -1000) << "the backend's y-up flag (0) equals a non-Meta runtime's";
    EXPECT_EQ(fake.value("synthesis.scale_z"), 1000);
    EXPECT_EQ(fake.value("synthesis.scale_w"), 0);
    EXPECT_EQ(fake.value("synthesis.offset_sum"), 0);
    EXPECT_EQ(fake.value("synthesis.delta_x"), 250);
    // With reversed depth the near value is infinite and the far value is the 0.1 of the
    // projection, which reads as 100 thousandths.
    EXPECT_EQ(fake.value("synthesis.near_infinite"), 1);
    EXPECT_EQ(fake.value("synthesis.far"), 100);
    XrStats stats;
    xr_stats(c, &stats);
    EXPECT_EQ(stats.synthesis_layers, 1u);
    EXPECT_EQ(stats.depth_layers, 1u);
    // The stats hold the y scale as raw float bits, so the expected value is built by copying
    // bits; a numeric cast would give a different number.
    auto bits_of = [](f32 v) {
        u32 b = 0;
        memcpy(&b, &v, sizeof b);
        return (u64)b;
    };
    EXPECT_EQ(stats.synthesis_word, bits_of(-1.0f));

    // The delta lasts one frame; the relaxed interval follows the last call; a Meta runtime
    // (what the runtime's name told at creation) takes the vectors' y as it is.
    ASSERT_TRUE(xr_set_frame_synthesis(c, 1, 0));
    // Sets the context's own field directly, so one device can serve both kinds of runtime.
    c->runtime_is_meta = 1;
    ASSERT_TRUE(xr_test_drawn_frame(c, true));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, depth, synthesis 32x20, floor)");
    EXPECT_EQ(fake.value("synthesis.delta_x"), 0);
    // With no new delta set, the frame carries the identity: no shift and a quaternion w of 1.0,
    // read as 1000.
    EXPECT_EQ(fake.value("synthesis.delta_qw"), 1000);
    EXPECT_EQ(fake.value("synthesis.scale_y"), 1000);
    xr_stats(c, &stats);
    EXPECT_EQ(stats.synthesis_word, bits_of(1.0f));
    c->runtime_is_meta = 0;
    // Motion vectors not drawn this frame: the eyes go with depth alone.
    ASSERT_TRUE(xr_test_drawn_frame(c, false));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, depth, floor)");
    xr_stats(c, &stats);
    // The count adds up over frames: two have carried synthesis so far, and this one adds nothing.
    EXPECT_EQ(stats.synthesis_layers, 2u);

    // Switched between the wait and the begin, not inside a begun frame.
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    // Allowed here because the frame has not begun. The two swapchains are released at once, not
    // at the end of the frame.
    EXPECT_TRUE(xr_set_frame_synthesis(c, 0, 0));
    EXPECT_FALSE(xr_motion_target_active(c));
    EXPECT_EQ(fake.live_swapchains(), 2u);
    xr_begin_frame(c);
    EXPECT_EQ(xr_acquire_motion_target(c), 0u);
    // Once a frame has begun, the switch is refused and no swapchain is made; after xr_end_frame
    // the same request works.
    EXPECT_FALSE(xr_set_frame_synthesis(c, 1, 0));
    EXPECT_TRUE(xr_test_logged(
        log, "xr_set_frame_synthesis: inside a frame; refused (call it between xr_end_frame and xr_wait_frame)"));
    xr_end_frame(c);
    EXPECT_EQ(fake.live_swapchains(), 2u);
    ASSERT_TRUE(xr_set_frame_synthesis(c, 1, 0));
    EXPECT_EQ(fake.live_swapchains(), 4u);
    finish();
}

TEST_F(XrFeaturesGpu, frame_synthesis_refused_for_what_the_runtime_lacks_leaves_nothing_behind) {
    // A runtime that recommends no motion-vector size never offers it (no device needed to know).
    {
        xr_test_offer_synthesis(fake);
        // The extension is still offered; only the recommended widths are zero, which is enough to
        // make the feature unavailable.
        fake.set("mv_w", 0);
        fake.set("mv1_w", 0);
        TestLogCapture log;
        XrContext* bare = xr_test_create({});
        ASSERT_NE(bare, nullptr);
        EXPECT_FALSE(xr_frame_synthesis_available(bare));
        EXPECT_FALSE(xr_set_frame_synthesis(bare, 1, 0));
        EXPECT_TRUE(xr_test_logged(log, "xr_set_frame_synthesis: the runtime offers no XR_EXT_frame_synthesis here"));
        xr_destroy(bare);
    }
    fake.reset();
    xr_test_offer_synthesis(fake);
    create();
    ASSERT_NE(c, nullptr);
    start_session();
    // Set once for all rows: the rows that replace the session still submit depth, so the
    // projection belongs to the context and outlives a session.
    xr_test_set_infinite_projection(c);
    // The lists differ only in the motion vector format, so the eyes can be made from either one.
    const std::vector<i64> with = {43, k_mv_d32, k_mv_rgba16f}, without = {43, k_mv_d32};
    struct Row {
        const char* what;
        const std::vector<i64>* formats;
        i64 refuse_format;    // the runtime refuses swapchains of this format all the same
        bool before_session;  // asked for between two sessions (the next one's eyes make them)
        bool made;            // the motion vectors exist afterwards
        const char* line;
    } rows[] = {
        {"no RGBA16F swapchains", &without, 0, false, false,
         "xr: the runtime offers no RGBA16F + D32F swapchains for motion vectors; frame synthesis stays off"},
        {"the swapchain refused", &with, k_mv_rgba16f, false, false,
         "xr: the motion vector swapchains could not be created; frame synthesis stays off"},
        {"offered", &with, 0, false, true, "xr: frame synthesis on, motion vectors 32 x 20 x 2 views"},
        {"asked before the session", &with, 0, true, true, "xr: frame synthesis on, motion vectors 32 x 20 x 2 views"},
        {"asked before a session without RGBA16F", &without, 0, true, false,
         "xr: the runtime offers no RGBA16F + D32F swapchains for motion vectors; frame synthesis stays off"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Brings every row back to the eyes' two swapchains before the formats change, whatever
        // the row before it left.
        ASSERT_TRUE(xr_set_frame_synthesis(c, 0, 0));
        fake.set_formats(r.formats->data(), (u32)r.formats->size());
        fake.set("refuse_format", r.refuse_format);
        TestLogCapture log;
        if (r.before_session) {
            xr_session_destroy(c);
            EXPECT_EQ(fake.live_swapchains(), 0u);
            // Without a session the request is only stored, so it returns true even in the last
            // row, where the next session then cannot provide it.
            EXPECT_TRUE(xr_set_frame_synthesis(c, 1, 0)) << "kept for the session to come";
            start_session();
        } else {
            EXPECT_EQ(xr_set_frame_synthesis(c, 1, 0), r.made);
        }
        EXPECT_TRUE(xr_test_logged(log, r.line)) << r.line;
        EXPECT_EQ(xr_motion_target_active(c), r.made);
        EXPECT_EQ(c->frame_synthesis_on != 0, r.made) << "a failed start turns it off";
        EXPECT_EQ(fake.live_swapchains(), r.made ? 4u : 2u);
        // The eyes go on either way, with depth.
        ASSERT_TRUE(xr_test_drawn_frame(c, r.made));
        EXPECT_EQ(fake.last_frame(),
                  r.made ? "projection(2 views, depth, synthesis 32x20, floor)" : "projection(2 views, depth, floor)");
    }
    finish();
}

// The two lookups the features' gates use: an extension record names exactly the extension (a
// longer name sharing its start does not count), and a swapchain format is offered when the
// runtime's list (asked for its count, then read) holds it; format 0, an empty list or a failed
// call offer nothing.
TEST(XrFeatures, extension_and_swapchain_format_lookups) {
    XrExtensionProperties props[3] = {};
    const char* names[3] = {"XR_EXT_hand_tracking_data_source", "XR_FB_passthrough", "XR_EXT_frame_synthesis"};
    // snprintf always ends the name with a zero, and the lookups below compare these names.
    for (u32 i = 0; i < 3; i++) snprintf(props[i].extensionName, sizeof props[i].extensionName, "%s", names[i]);
    EXPECT_TRUE(xr_extension_offered(props, 3, "XR_EXT_frame_synthesis"));
    EXPECT_TRUE(xr_extension_offered(props, 3, "XR_FB_passthrough"));
    EXPECT_FALSE(xr_extension_offered(props, 3, "XR_EXT_hand_tracking")) << "a prefix of an offered name";
    EXPECT_FALSE(xr_extension_offered(props, 3, "XR_EXT_frame_synthesis_2"));
    // The name sits at index 2, so a count of 2 must hide it although it is in the array.
    EXPECT_FALSE(xr_extension_offered(props, 2, "XR_EXT_frame_synthesis")) << "past the count";

    TestMainThread main_thread;
    XrFake fake{true};
    XrContext* c = xr_test_layered_session(fake);
    ASSERT_NE(c, nullptr);
    const u32 before = fake.calls("xrEnumerateSwapchainFormats");
    EXPECT_TRUE(xr_swapchain_format_offered(c, k_mv_rgba16f));
    // Uses the standard two-call pattern, on each lookup: first with no room to learn the count,
    // then again to fill the list.
    EXPECT_EQ(fake.calls("xrEnumerateSwapchainFormats"), before + 2) << "the count, then the list";
    EXPECT_TRUE(xr_swapchain_format_offered(c, k_mv_d32));
    EXPECT_FALSE(xr_swapchain_format_offered(c, 12345));
    EXPECT_FALSE(xr_swapchain_format_offered(c, 0));
    fake.set_formats(nullptr, 0);
    EXPECT_FALSE(xr_swapchain_format_offered(c, k_mv_d32)) << "an empty list";
    const i64 one[] = {k_mv_d32};
    fake.set_formats(one, 1);
    // The list does hold the format now, so only the failing result can make the lookup say no.
    fake.result("xrEnumerateSwapchainFormats", XR_ERROR_RUNTIME_FAILURE);
    EXPECT_FALSE(xr_swapchain_format_offered(c, k_mv_d32)) << "a failed call";
    fake.result("xrEnumerateSwapchainFormats", XR_SUCCESS);
    // The same lookup succeeds once the call works again, so the failure was not remembered.
    EXPECT_TRUE(xr_swapchain_format_offered(c, k_mv_d32));
    xr_test_finish_layered(fake, c);
}

// Behind the core validation layer: a runtime without the extension is never asked for motion
// vectors (no record chained to its views or eyes), and frame synthesis is refused.
TEST_F(XrFeaturesGpuLayered, frame_synthesis_withheld_by_the_runtime_is_refused_and_nothing_is_chained) {
    size_eyes();
    TestLogCapture log;
    start();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fake.last_of("extensions").find("XR_EXT_frame_synthesis"), std::string::npos);
    EXPECT_FALSE(xr_frame_synthesis_available(c));
    // Starts from 1 so that the zeros checked below must have been written by the call.
    u32 w = 1, h = 1;
    xr_motion_vector_size(c, &w, &h);
    EXPECT_EQ(w + h, 0u);
    EXPECT_FALSE(xr_set_frame_synthesis(c, 1, 1));
    EXPECT_TRUE(xr_test_logged(log, "xr_set_frame_synthesis: the runtime offers no XR_EXT_frame_synthesis here"));
    EXPECT_TRUE(xr_set_frame_synthesis(c, 0, 0));
    xr_test_set_infinite_projection(c);
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    xr_begin_frame(c);
    gpu_begin_frame();
    // The frame is written out here because the drawing helper expects a motion target when asked
    // for one, while this test expects none.
    xr_test_clear(xr_acquire_view_target(c));
    EXPECT_EQ(xr_acquire_motion_target(c), 0u);
    gpu_end_frame();
    xr_end_frame(c);
    EXPECT_EQ(fake.last_frame(), "projection(2 views, depth, local)");
    // Zero even after a whole session and frame: the views were never queried with a motion vector
    // record.
    EXPECT_EQ(fake.value("mv_config_asked"), 0);
    EXPECT_EQ(fake.live_swapchains(), 2u);
    finish();
}

}  // namespace

namespace {

// A running headless session over a runtime that also offers the refresh-rate, performance and
// colour-space extensions (the system's validation layer predates them: no layer here).
XrContext* xr_test_display_session(XrFake& fake) {
    // These extensions let the headless session convert times and reach the three display
    // features; a test configures their values on the fake before calling this.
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
    // Rates are in thousandths of a hertz under numbered keys: 72000 goes to refresh0_mhz as 72
    // Hz. i ends as the number of rates.
    for (i64 r : mhz) fake.set(("refresh" + std::to_string(i++) + "_mhz").c_str(), r);
    fake.set("refresh_count", i);
    fake.set("refresh_mhz", current);
}

}  // namespace

TEST(XrFeatures, the_runtime_refresh_rate_is_requested_and_changes_when_its_event_arrives) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    // Set before the session is made, because the context reads the list and the current rate as
    // it starts.
    offer_rates(fake, {72000, 90000, 120000}, 72000);
    XrContext* c = xr_test_display_session(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(xr_test_logged(log, "xr: display at 72 Hz, 3 rates offered"));
    const f32* list = nullptr;
    ASSERT_EQ(xr_refresh_rates(c, &list), 3u);
    EXPECT_EQ(list[2], 120.0f);
    ASSERT_TRUE(xr_request_refresh_rate(c, 90.4f));
    EXPECT_EQ(fake.value("refresh_mhz"), 90000) << "the runtime was asked for the listed 90";
    // The request only reaches the runtime. The context's own rate changes when xr_poll_events
    // takes the change event from the queue.
    EXPECT_EQ(xr_refresh_rate(c), 72.0f) << "until the runtime says it changed";
    xr_poll_events(c);
    EXPECT_EQ(xr_refresh_rate(c), 90.0f);
    EXPECT_FALSE(xr_request_refresh_rate(c, 91.0f));
    EXPECT_TRUE(xr_test_logged(log, "xr_request_refresh_rate: 91 Hz is not offered (3 rates); refused"));
    // Still one call after the refusal: 91 Hz was turned down from the kept list without asking
    // the runtime.
    EXPECT_EQ(fake.calls("xrRequestDisplayRefreshRateFB"), 1u);
    xr_destroy(c);

    // A display with more rates than the list holds keeps the first 16.
    fake.reset();
    // Seventeen rates from 60 to 76 Hz, one more than is kept, so 75 Hz is the last usable rate.
    offer_rates(fake,
                {60000, 61000, 62000, 63000, 64000, 65000, 66000, 67000, 68000, 69000, 70000, 71000, 72000, 73000,
                 74000, 75000, 76000},
                60000);
    log.lines.clear();
    c = xr_test_display_session(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(xr_test_logged(log, "xr: the display offers more than 16 refresh rates; the first 16 kept"));
    EXPECT_EQ(xr_refresh_rates(c, &list), 16u);
    for (u32 k = 0; k < 16; k++) EXPECT_EQ(list[k], 60.0f + (f32)k) << "the display's own rate " << k;
    EXPECT_EQ(xr_refresh_rate(c), 60.0f);
    EXPECT_TRUE(xr_request_refresh_rate(c, 75.0f)) << "the last kept rate is offered";
    xr_destroy(c);
}

TEST(XrFeatures, performance_levels_start_high_and_follow_the_runtime_notifications_once_each) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    XrContext* c = xr_test_display_session(fake);
    ASSERT_NE(c, nullptr);
    // perf1 is the CPU and perf2 the GPU, the same domain numbers that the notifications carry
    // below.
    EXPECT_EQ(fake.value("perf1_level"), 50);
    EXPECT_EQ(fake.value("perf2_level"), 50);
    EXPECT_TRUE(xr_test_logged(log, "xr: cpu performance level sustained high"));
    EXPECT_TRUE(xr_test_logged(log, "xr: gpu performance level sustained high"));
    EXPECT_EQ(fake.calls("xrPerfSettingsSetPerformanceLevelEXT"), 2u);
    auto notify = [&](u32 domain, u32 to) {
        XrEventDataBuffer e = {};
        // Event records begin with the same type field and fit in the buffer, so the notification
        // is written in place; the detour through void* only changes the pointer type.
        auto* p = (XrEventDataPerfSettingsEXT*)(void*)&e;
        p->type = XR_TYPE_EVENT_DATA_PERF_SETTINGS_EXT;
        p->domain = domain;
        p->toLevel = to;
        fake.push_event(&e);
        xr_poll_events(c);
    };
    notify(2, 25);  // the GPU warns: it steps down
    EXPECT_EQ(fake.value("perf2_level"), 25);
    // Three calls so far: two at the start and one for the step down. Going from one level above
    // normal to another must not add a fourth.
    notify(2, 75);  // still not normal: already low, no call
    EXPECT_EQ(fake.calls("xrPerfSettingsSetPerformanceLevelEXT"), 3u);
    notify(2, 0);  // normal again: back to high
    EXPECT_EQ(fake.value("perf2_level"), 50);
    notify(1, 0);  // the CPU is already high
    // The return to high was the fourth call. The CPU was told it is normal while already high, so
    // nothing was sent for it.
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
        {{1, 2, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, 2, "xr: colour space Rec.709"},  // more than 16 listed
        {{1, 7}, -1, "xr: the runtime offers no Rec.709 colour space; its default stays"},
        {{}, -1, nullptr},
    };
    for (const Row& r : rows) {
        TestMainThread main_thread;
        XrFake fake;
        TestLogCapture log;
        fake.set("color_space_count", (i64)r.spaces.size());
        for (size_t i = 0; i < r.spaces.size(); i++) fake.set(("color_space" + std::to_string(i)).c_str(), r.spaces[i]);
        // A start value that no listed colour space uses, so an untouched -1 proves that the
        // runtime was never asked to change.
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
