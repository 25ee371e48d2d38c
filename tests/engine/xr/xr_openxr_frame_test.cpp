// The XR frame loop, the view target over the runtime's swapchains and quad layers, against the
// fake runtime behind the system's loader with the core validation layer, on lavapipe with the
// Vulkan validation layer. What the runtime accepted is read back from the fake's record of each
// xrEndFrame.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

const i64 k_srgb = 43, k_bgra_srgb = 50, k_unorm = 37, k_d32 = 126;

struct XrOpenxrFrame : ::testing::Test {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    XrFake fake{true};
    TestLogCapture log;
    XrContext* c = nullptr;

    // A device made through the runtime and a running session with small eyes. The validation
    // layer predates LOCAL_FLOOR, so the runtime lists no floor space (the app space is LOCAL).
    void start(XrCreateDesc desc = {}) {
        const u32 spaces[] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                              XR_REFERENCE_SPACE_TYPE_STAGE};
        fake.set_spaces(spaces, 3);
        fake.set("view_w", 64);
        fake.set("view_h", 32);
        desc.debug = 1;
        c = xr_test_create(desc);
        ASSERT_NE(c, nullptr);
        char message[512] = {};
        ASSERT_EQ(xr_test_gpu_init(xr_gpu_binding(c), message, sizeof message), 1u) << message;
        ASSERT_GE(gpu_max_view_count(), 2u);
        ASSERT_TRUE(xr_session_create(c));
        xr_poll_events(c);
        ASSERT_TRUE(xr_session_running(c));
    }
    // A started session with one 16 x 16 world-locked quad, in slot 0.
    i32 quad = -1;
    void start_with_quad() {
        start();
        XrQuadDesc desc = {16, 16, 0, 0};
        quad = xr_quad_create(c, &desc);
        ASSERT_EQ(quad, 0);
    }
    // Remakes the session (and its swapchains) after the fake's table changed.
    void restart_session() {
        xr_session_destroy(c);
        log.lines.clear();
        ASSERT_TRUE(xr_session_create(c));
        xr_poll_events(c);
        ASSERT_TRUE(xr_session_running(c));
    }
    // One engine frame: wait, begin, the GPU frame with `draw`, then the XR end.
    bool frame(const std::function<void()>& draw = {}) {
        if (!xr_wait_frame(c, nullptr)) return false;
        xr_begin_frame(c);
        gpu_begin_frame();
        if (draw) draw();
        gpu_end_frame();
        xr_end_frame(c);
        return true;
    }
    static void clear(GpuRenderTarget t) {
        GpuPassDesc p = {};
        p.render_target = t;
        p.clear_color[0] = p.clear_color[3] = 1.0f;
        gpu_begin_pass(&p);
        gpu_end_pass();
    }
    XrStats stats() {
        XrStats s;
        xr_stats(c, &s);
        return s;
    }
    void TearDown() override {
        if (c) {
            xr_poll_events(c);
            EXPECT_EQ(c->validation_messages, 0u);
        }
        xr_destroy(c);
        EXPECT_EQ(fake.live_swapchains(), 0u);
        EXPECT_EQ(fake.validation_report().find("VUID-"), std::string::npos) << fake.validation_report();
        os_log_hook_set(nullptr, nullptr);  // the shutdown check reads the log with its own capture
        if (gpu_has_device()) gpu_test_shutdown();
    }
};

// ---- Swapchains and the view target ----

TEST_F(XrOpenxrFrame, view_target_rotates_through_the_runtime_images) {
    start();
    EXPECT_TRUE(xr_test_logged(log, "xr: swapchain 64x32 x2 views, 3 images, depth D32F"));
    u32 w = 0, h = 0;
    EXPECT_TRUE(xr_view_target_size(c, &w, &h));
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 32u);
    EXPECT_TRUE(xr_has_depth_target(c));
    EXPECT_EQ(xr_views_share_target(c), 1u);
    EXPECT_EQ(stats().view_images, 3u);
    for (u32 n = 0; n < 4; n++) {
        ASSERT_TRUE(frame([&] {
            GpuRenderTarget t = xr_acquire_view_target(c);
            ASSERT_NE(t, 0u);
            EXPECT_EQ(xr_acquire_view_target(c), t);  // once a frame
            EXPECT_TRUE(xr_view_target_acquired(c));
            EXPECT_EQ(c->color_swapchain.image_index, n % 3);
            clear(t);
        }));
        EXPECT_FALSE(xr_view_target_acquired(c));
        // No depth projection was given: the eyes go without depth.
        EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
    }
    EXPECT_EQ(fake.calls("xrAcquireSwapchainImage"), 8u);  // colour and depth, once a frame each
    EXPECT_EQ(fake.calls("xrReleaseSwapchainImage"), 8u);
    EXPECT_EQ(stats().view_target_acquires, 4u);
    EXPECT_EQ(stats().frames_ended, 4u);
    EXPECT_EQ(stats().frames_ended_empty, 0u);
    EXPECT_EQ(gpu_validation_error_count(), 0u);
}

// A swapchain whose second image count exceeds the first is made over the images listed first.
TEST_F(XrOpenxrFrame, swapchain_keeps_the_images_of_its_first_count) {
    start();
    fake.set("count_overstated", 2);
    restart_session();
    EXPECT_TRUE(xr_test_logged(log, "xr: swapchain 64x32 x2 views, 3 images, depth D32F"));
    EXPECT_EQ(stats().view_images, 3u);
    fake.set("count_overstated", 0);
    for (u32 n = 0; n < 4; n++) ASSERT_TRUE(frame([&] { clear(xr_acquire_view_target(c)); }));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
}

TEST_F(XrOpenxrFrame, formats_chosen_from_the_runtime_list) {
    start();
    struct Row {
        const char* name;
        std::vector<i64> formats;
        u32 no_depth;
        bool color, depth;
        const char* line;  // null: nothing but the INFO line
    } table[] = {
        {"sRGB and D32F", {k_srgb, k_d32}, 0, true, true, nullptr},
        {"the order of the list does not matter", {k_d32, k_bgra_srgb, k_srgb}, 0, true, true, nullptr},
        {"no D32F",
         {k_bgra_srgb, k_srgb},
         0,
         true,
         false,
         "xr: the runtime offers no D32F swapchain; projection layers go without depth"},
        {"depth turned off by the app", {k_srgb, k_d32}, 1, true, false, nullptr},
        {"no sRGB 8-bit colour",
         {k_unorm, k_bgra_srgb, k_d32},
         0,
         false,
         false,
         "xr: the runtime offers no sRGB 8-bit swapchain format; frames end without layers"},
        {"an empty list",
         {},
         0,
         false,
         false,
         "xr: the runtime offers no sRGB 8-bit swapchain format; frames end without layers"},
    };
    for (const Row& row : table) {
        fake.set_formats(row.formats.data(), (u32)row.formats.size());
        c->desc.no_depth = row.no_depth;
        restart_session();
        EXPECT_EQ(xr_has_view_target(c), row.color) << row.name;
        EXPECT_EQ(xr_has_depth_target(c), row.depth) << row.name;
        EXPECT_EQ(xr_view_target(c) != 0, row.color) << row.name;
        if (row.line) {
            EXPECT_TRUE(xr_test_logged(log, row.line)) << row.name;
        }
        // Whatever the formats, frames go on; without a target they end empty.
        ASSERT_TRUE(frame([&] { EXPECT_EQ(xr_acquire_view_target(c) != 0, row.color) << row.name; }));
        EXPECT_EQ(fake.last_frame(), row.color ? "projection(2 views, local)" : "") << row.name;
    }
}

TEST_F(XrOpenxrFrame, view_size_is_the_recommendation_times_the_scale) {
    start();
    struct Row {
        i64 w, h, max1;  // recommended size; the second view's maximum (0: same as the first's, 4096)
        f32 scale;
        u32 want_w, want_h;
    } table[] = {
        {64, 32, 0, 1.0f, 64, 32},  {64, 32, 0, 0.0f, 64, 32}, {64, 32, 0, -2.0f, 64, 32}, {200, 100, 0, 0.5f, 100, 50},
        {64, 32, 80, 2.0f, 80, 64}, {3, 2, 0, 0.1f, 1, 1},     {33, 17, 0, 0.5f, 17, 9},
    };
    for (const Row& row : table) {
        fake.set("view_w", row.w);
        fake.set("view_h", row.h);
        fake.set("view1_max", row.max1);
        ASSERT_TRUE(xr_find_system(c, true));
        c->desc.resolution_scale = row.scale;
        restart_session();
        u32 w = 0, h = 0;
        EXPECT_TRUE(xr_view_target_size(c, &w, &h));
        EXPECT_EQ(w, row.want_w) << row.w << " x " << row.scale;
        EXPECT_EQ(h, row.want_h) << row.h << " x " << row.scale;
    }
}

TEST_F(XrOpenxrFrame, nine_images_are_refused_and_frames_end_empty) {
    fake.set("swapchain_images", 9);
    start();
    EXPECT_TRUE(xr_test_logged(log, "xr: the swapchain has 9 images (supported 1..8)"));
    EXPECT_TRUE(xr_test_logged(log, "xr: the swapchain images could not be imported; frames end without layers"));
    EXPECT_FALSE(xr_has_view_target(c));
    EXPECT_EQ(fake.live_swapchains(), 0u);
    ASSERT_TRUE(frame([&] { EXPECT_EQ(xr_acquire_view_target(c), 0u); }));
    EXPECT_EQ(fake.last_frame(), "");
    EXPECT_EQ(stats().frames_ended_empty, 1u);
}

TEST_F(XrOpenxrFrame, timed_out_image_wait_keeps_the_image_and_waits_again) {
    start();
    fake.set("wait_timeouts", 1);
    ASSERT_TRUE(frame([&] {
        EXPECT_EQ(xr_acquire_view_target(c), 0u);
        EXPECT_EQ(stats().image_wait_timeouts, 1u);
        EXPECT_EQ(c->color_swapchain.acquired, 1u);
        EXPECT_EQ(fake.value("last_wait_timeout_ns"), 100000000);
        GpuRenderTarget t = xr_acquire_view_target(c);
        ASSERT_NE(t, 0u);
        clear(t);
    }));
    EXPECT_EQ(fake.calls("xrAcquireSwapchainImage"), 2u);  // colour once (kept across the timeout), depth once
    EXPECT_EQ(fake.calls("xrWaitSwapchainImage"), 3u);
    EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
}

// A refused release leaves the image with the runtime, waited: the frame goes without the layers
// naming it, the next frame draws into the same image and its end releases it, and the eyes and
// the quad come back (a new acquire would be refused while the runtime holds the image).
TEST_F(XrOpenxrFrame, a_refused_release_is_retried_by_the_next_frame) {
    ASSERT_NO_FATAL_FAILURE(start_with_quad());
    const i32 q = quad;
    const XrPose pose = {{0, 0, 0, 1}, {0, 1, -2}};
    auto draw = [&] {
        GpuRenderTarget t = xr_acquire_view_target(c);
        ASSERT_NE(t, 0u);
        clear(t);
        GpuRenderTarget panel = xr_quad_acquire(c, q);
        ASSERT_NE(panel, 0u);
        clear(panel);
        EXPECT_TRUE(xr_quad_submit(c, q, &pose, 1, 1, 0));
    };
    struct Step {
        XrResult release;
        u32 releases;  // release calls made by the frame: colour, depth, quad
        u32 acquires;
        const char* layers;  // what the runtime was handed
    } steps[] = {
        {XR_SUCCESS, 3, 3, "projection(2 views, local) quad(local, 0, 16x16)"},
        {XR_ERROR_RUNTIME_FAILURE, 3, 3, ""},
        {XR_SUCCESS, 3, 0, "projection(2 views, local) quad(local, 0, 16x16)"},
        {XR_SUCCESS, 3, 3, "projection(2 views, local) quad(local, 0, 16x16)"},
    };
    for (const Step& s : steps) {
        u32 acquires = fake.calls("xrAcquireSwapchainImage"), releases = fake.calls("xrReleaseSwapchainImage");
        u64 ended = stats().frames_ended;
        fake.result("xrReleaseSwapchainImage", s.release);
        ASSERT_TRUE(frame(draw));
        EXPECT_EQ(fake.calls("xrReleaseSwapchainImage") - releases, s.releases) << s.release;
        EXPECT_EQ(fake.calls("xrAcquireSwapchainImage") - acquires, s.acquires) << s.release;
        EXPECT_EQ(stats().frames_ended, ended + 1) << s.release;
        EXPECT_EQ(fake.last_frame(), s.layers) << s.release;
    }
    fake.result("xrReleaseSwapchainImage", XR_SUCCESS);
}

TEST_F(XrOpenxrFrame, view_target_only_inside_a_begun_frame_that_renders) {
    start();
    const char* refused = "xr: xr_acquire_view_target outside xr_begin_frame / xr_end_frame; refused";
    EXPECT_EQ(xr_acquire_view_target(c), 0u);
    EXPECT_TRUE(xr_test_logged(log, refused));
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    log.lines.clear();
    EXPECT_EQ(xr_acquire_view_target(c), 0u);  // waited, not begun
    EXPECT_TRUE(xr_test_logged(log, refused));
    xr_begin_frame(c);
    xr_end_frame(c);
    fake.set("should_render", 0);
    log.lines.clear();
    ASSERT_TRUE(frame([&] { EXPECT_EQ(xr_acquire_view_target(c), 0u); }));
    EXPECT_TRUE(log.lines.empty());  // not to be rendered: silently nothing
    EXPECT_EQ(fake.calls("xrAcquireSwapchainImage"), 0u);
    EXPECT_EQ(fake.last_frame(), "");
}

// ---- The frame loop ----

TEST_F(XrOpenxrFrame, calls_out_of_order_are_refused) {
    start();
    XrFrameInfo first = {};
    ASSERT_TRUE(xr_wait_frame(c, &first));
    EXPECT_EQ(first.display_time, 1000000000);
    EXPECT_FALSE(xr_wait_frame(c, nullptr));
    EXPECT_TRUE(
        xr_test_logged(log, "xr: xr_wait_frame before the previous frame ended (one end per begin, §5); refused"));
    EXPECT_EQ(xr_frame_info(c)->display_time, first.display_time);
    xr_begin_frame(c);
    EXPECT_TRUE(xr_frame_begun(c));
    xr_begin_frame(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: xr_begin_frame on a frame already begun (one begin per wait, §5); refused"));
    xr_end_frame(c);
    EXPECT_FALSE(xr_frame_begun(c));
    log.lines.clear();
    xr_end_frame(c);  // no frame open: nothing, silently
    EXPECT_TRUE(log.lines.empty());
    xr_begin_frame(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: xr_begin_frame without xr_wait_frame (one begin per wait, §5); refused"));
    // An end right after the wait begins the frame itself and ends it empty.
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    xr_end_frame(c);
    EXPECT_TRUE(xr_test_logged(
        log, "xr: xr_end_frame without xr_begin_frame (one end per begin, §5); the waited frame ends empty"));
    EXPECT_EQ(fake.calls("xrBeginFrame"), 2u);
    EXPECT_EQ(fake.calls("xrEndFrame"), 2u);
    XrStats s = stats();
    EXPECT_EQ(s.frames_waited, 2u);
    EXPECT_EQ(s.frames_begun, 2u);
    EXPECT_EQ(s.frames_ended, 2u);
    EXPECT_EQ(s.frames_ended_empty, 2u);
    EXPECT_EQ(s.frames_submitted, 2u);
    // A stopped session refuses the begin and closes the frame.
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    fake.push_state(XR_SESSION_STATE_STOPPING);
    xr_poll_events(c);
    xr_begin_frame(c);
    EXPECT_TRUE(
        xr_test_logged(log, "xr: xr_begin_frame while the session is not running (one begin per wait, §5); refused"));
    EXPECT_EQ(c->frame_phase, 0u);
    EXPECT_FALSE(xr_wait_frame(c, nullptr));
}

// A refused begin leaves the waited frame with the runtime, which waits no further frame until
// that one is begun: the next wait begins and ends it empty first (again at the wait after when
// the begin is still refused), and the frames go on once the runtime takes the begin.
TEST_F(XrOpenxrFrame, frames_go_on_after_a_refused_begin) {
    start();
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    fake.result("xrBeginFrame", XR_ERROR_RUNTIME_FAILURE);
    xr_begin_frame(c);
    EXPECT_FALSE(xr_frame_begun(c));
    EXPECT_TRUE(xr_test_logged(log, "xr: xrBeginFrame failed: XR_ERROR_RUNTIME_FAILURE (-2)"));
    struct Step {
        XrResult begin;
        bool waited;
        u32 waits, begins, ends;  // the runtime calls the frame makes
    } steps[] = {
        {XR_ERROR_RUNTIME_FAILURE, false, 0, 1, 0},
        {XR_SUCCESS, true, 1, 2, 2},
        {XR_SUCCESS, true, 1, 1, 1},
    };
    for (const Step& s : steps) {
        u32 waits = fake.calls("xrWaitFrame"), begins = fake.calls("xrBeginFrame"), ends = fake.calls("xrEndFrame");
        fake.result("xrBeginFrame", s.begin);
        EXPECT_EQ(frame([&] { clear(xr_acquire_view_target(c)); }), s.waited) << s.begin;
        EXPECT_EQ(fake.calls("xrWaitFrame") - waits, s.waits) << s.begin;
        EXPECT_EQ(fake.calls("xrBeginFrame") - begins, s.begins) << s.begin;
        EXPECT_EQ(fake.calls("xrEndFrame") - ends, s.ends) << s.begin;
    }
    EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
    EXPECT_EQ(stats().frames_ended, 3u);
}

TEST_F(XrOpenxrFrame, predicted_times_give_the_frame_time) {
    start();
    const f32 period = 11111111e-9f;
    struct Step {
        const char* script;  // what the runtime does before this wait
        i64 advance;         // display time added since the last frame, in periods
        f32 dt;
        u64 missed;
    } steps[] = {
        {"", 0, period, 0},                  // the first frame takes the period
        {"", 1, period, 0},                  // one period on
        {"hold_time", 0, period, 0},         // a display time that does not advance gives the period
        {"skip_periods", 2, 2 * period, 1},  // one frame skipped: a missed frame
    };
    i64 expected = 1000000000;
    for (const Step& step : steps) {
        if (*step.script) fake.set(step.script, 1);
        XrFrameInfo f = {};
        ASSERT_TRUE(xr_wait_frame(c, &f));
        expected += step.advance * 11111111;
        EXPECT_EQ(f.display_time, expected) << step.script;
        EXPECT_EQ(f.display_period, 11111111);
        EXPECT_NEAR(f.dt, step.dt, 1e-6f) << step.script;
        EXPECT_EQ(stats().missed_frames, step.missed) << step.script;
        EXPECT_EQ(f.should_render, 1u);
        EXPECT_EQ(f.views_valid, 1u);
        EXPECT_EQ(f.view_count, 2u);
        EXPECT_FLOAT_EQ(f.views[1].pose.position[0], 0.032f);
        EXPECT_FLOAT_EQ(f.views[0].fov[0], -0.8f);
        XrFrameState summary;
        ASSERT_TRUE(xr_frame_state(c, &summary));
        EXPECT_EQ(summary.predicted_display_time_ns, (u64)expected);
        xr_begin_frame(c);
        gpu_begin_frame();
        gpu_end_frame();
        xr_end_frame(c);
    }
    fake.set("views_untracked", 1);
    XrFrameInfo f = {};
    ASSERT_TRUE(xr_wait_frame(c, &f));
    EXPECT_EQ(f.views_valid, 0u);
    xr_end_frame(c);
}

// The engine's own frames went on while the session was stopped: the first frame of the session
// begun again counts one period, not the time it stood.
TEST_F(XrOpenxrFrame, a_session_begun_again_times_its_first_frame_afresh) {
    start();
    ASSERT_TRUE(frame());
    for (u32 state : {XR_SESSION_STATE_STOPPING, XR_SESSION_STATE_IDLE, XR_SESSION_STATE_READY}) fake.push_state(state);
    xr_poll_events(c);
    ASSERT_TRUE(xr_session_running(c));
    EXPECT_EQ(fake.calls("xrBeginSession"), 2u);
    fake.set("skip_periods", 90);  // a second and more with the headset off
    XrFrameInfo f = {};
    ASSERT_TRUE(xr_wait_frame(c, &f));
    EXPECT_NEAR(f.dt, 11111111e-9f, 1e-6f);
    EXPECT_EQ(stats().missed_frames, 0u);
    xr_begin_frame(c);
    gpu_begin_frame();
    gpu_end_frame();
    xr_end_frame(c);
    ASSERT_TRUE(xr_wait_frame(c, &f));
    EXPECT_NEAR(f.dt, 11111111e-9f, 1e-6f);
    xr_end_frame(c);
}

TEST_F(XrOpenxrFrame, a_late_refresh_keeps_an_injected_hand) {
    start();
    ASSERT_NE(c->hand_trackers[0], 0u);
    XrHandInput hand = {};
    hand.pose_valid[XR_HAND_GRIP] = hand.pose_valid[XR_HAND_AIM] = 1;
    hand.poses[XR_HAND_GRIP].orientation[3] = hand.poses[XR_HAND_AIM].orientation[3] = 1;
    hand.poses[XR_HAND_GRIP].position[1] = hand.poses[XR_HAND_AIM].position[1] = 9.0f;
    XrHandJoints joints = {};
    xr_inject_hand(c, 1, &hand, &joints);
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    EXPECT_TRUE(xr_refresh_poses(c));
    const XrHandInput& r = xr_hand_inputs(c)[1];
    for (u32 k = 0; k < 2; k++) {
        EXPECT_EQ(r.pose_valid[k], 1u) << k;
        EXPECT_EQ(r.poses[k].position[1], 9.0f) << k;
    }
    xr_begin_frame(c);
    gpu_begin_frame();
    gpu_end_frame();
    xr_end_frame(c);
    // The left hand comes into view after the wait: the refresh finds its joints, and the injected
    // right hand keeps the joints it was given.
    joints.valid_mask = 0x5;
    xr_inject_hand(c, 1, &hand, &joints);
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    EXPECT_EQ(xr_hand_joints(c, 0)->valid_mask, 0u);
    fake.set("hand0_active", 1);
    EXPECT_TRUE(xr_refresh_poses(c));
    EXPECT_EQ(xr_hand_joints(c, 0)->valid_mask, 0x3FFFFFFu);
    EXPECT_EQ(xr_hand_joints(c, 0)->tracked, 1u);
    EXPECT_EQ(xr_hand_joints(c, 1)->valid_mask, 0x5u);
    xr_begin_frame(c);
    gpu_begin_frame();
    gpu_end_frame();
    xr_end_frame(c);
}

// A recentre inside a frame takes effect with the next one: the frame's layers stay in the space
// its eyes were located in, and a late refresh after the recentre locates the eyes and hands there
// too, not in the new origin.
TEST_F(XrOpenxrFrame, a_late_refresh_after_a_recentre_stays_in_the_frames_space) {
    start();
    const f32 grip[7] = {0, 0, 0, 1, 0.2f, 1.0f, -0.3f};
    fake.input_profile(1, "/interaction_profiles/oculus/touch_controller");
    fake.input_pose("grip_pose", 1, 1, grip);
    fake.set("head_tracked", 1);
    fake.set("head_x_mm", 400);
    ASSERT_TRUE(frame());  // a display time to recentre at
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    const i64 space = fake.value("views.space");
    EXPECT_EQ(fake.value("hands.space"), space);
    xr_begin_frame(c);
    ASSERT_TRUE(xr_request_recenter(c));
    EXPECT_TRUE(xr_refresh_poses(c));
    EXPECT_EQ(fake.value("views.space"), space);
    EXPECT_EQ(fake.value("hands.space"), space);
    EXPECT_EQ(xr_hand_inputs(c)[1].pose_valid[XR_HAND_GRIP], 1u);
    gpu_begin_frame();
    clear(xr_acquire_view_target(c));
    gpu_end_frame();
    xr_end_frame(c);
    EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
    EXPECT_EQ(fake.value("projection.space"), space);
    // The next frame is located, and composed, in the new origin.
    ASSERT_TRUE(frame([&] { clear(xr_acquire_view_target(c)); }));
    EXPECT_NE(fake.value("views.space"), space);
    EXPECT_EQ(fake.value("projection.space"), fake.value("views.space"));
    EXPECT_EQ(fake.value("hands.space"), fake.value("views.space"));
}

// A runtime refuses a whole frame whose eyes carry a pose that is not finite: eyes it located with
// NaN in them, though flagged valid, are not located, and the frame goes without them.
TEST_F(XrOpenxrFrame, eyes_located_with_values_not_finite_are_not_valid) {
    start();
    struct Step {
        i64 nan;
        const char* layers;
    } steps[] = {{1, ""}, {0, "projection(2 views, local)"}};
    for (const Step& s : steps) {
        fake.set("views_nan", s.nan);
        u64 ended = stats().frames_ended;
        ASSERT_TRUE(frame([&] {
            EXPECT_EQ(xr_frame_info(c)->views_valid, s.nan ? 0u : 1u);
            GpuRenderTarget t = xr_acquire_view_target(c);
            EXPECT_EQ(t != 0, !s.nan);
            if (t) clear(t);
        }));
        EXPECT_EQ(stats().frames_ended, ended + 1) << s.nan;
        EXPECT_EQ(fake.last_frame(), s.layers) << s.nan;
    }
}

TEST_F(XrOpenxrFrame, depth_goes_with_the_eyes_once_a_projection_is_set) {
    start();
    f32 projection[16] = {};
    projection[10] = 0.01f;
    projection[14] = 0.1f;
    projection[11] = -1.0f;
    auto draw = [&] {
        GpuRenderTarget t = xr_acquire_view_target(c);
        ASSERT_NE(t, 0u);
        clear(t);
    };
    ASSERT_TRUE(frame(draw));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
    xr_set_depth_projection(c, projection);
    f32 depth[4];
    xr_depth_projection(c, depth);
    EXPECT_FLOAT_EQ(depth[1], 1.0f);
    EXPECT_FLOAT_EQ(depth[2], 10.0f);
    ASSERT_TRUE(frame(draw));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, depth, local)");
    EXPECT_EQ(stats().depth_layers, 1u);
    // Not a reverse-Z perspective: refused, the accepted one stays.
    struct Refused {
        const char* name;
        f32 m10, m11, m14, m15;
    } refused[] = {
        {"depth growing with the distance", 0.01f, -1, -0.1f, 0},
        {"orthographic, reverse Z from 0.1 to 100 m", 1 / 99.9f, 0, 100 / 99.9f, 1},
    };
    for (const Refused& r : refused) {
        f32 m[16] = {};
        m[0] = m[5] = 1;
        m[10] = r.m10, m[11] = r.m11, m[14] = r.m14, m[15] = r.m15;
        log.lines.clear();
        xr_set_depth_projection(c, m);
        EXPECT_TRUE(xr_test_logged(log, "xr_set_depth_projection: not a reverse-Z perspective")) << r.name;
        xr_depth_projection(c, depth);
        EXPECT_FLOAT_EQ(depth[2], 10.0f) << r.name;
    }
    // A frame whose eyes were never acquired ends without a projection.
    ASSERT_TRUE(frame());
    EXPECT_EQ(fake.last_frame(), "");
}

TEST_F(XrOpenxrFrame, session_lost_in_the_wait_is_remade) {
    start();
    fake.result("xrWaitFrame", XR_ERROR_SESSION_LOST);
    EXPECT_FALSE(xr_wait_frame(c, nullptr));
    EXPECT_TRUE(xr_test_logged(log, "xr: xrWaitFrame failed: XR_ERROR_SESSION_LOST (-17)"));
    EXPECT_EQ(stats().sessions_lost, 1u);
    EXPECT_FALSE(xr_has_view_target(c));
    EXPECT_EQ(fake.live_swapchains(), 0u);
    fake.result("xrWaitFrame", XR_SUCCESS);
    xr_poll_events(c);  // the system answers at once: the session and its target come back
    xr_poll_events(c);
    ASSERT_TRUE(xr_session_running(c));
    EXPECT_TRUE(xr_has_view_target(c));
    ASSERT_TRUE(frame([&] { clear(xr_acquire_view_target(c)); }));
    EXPECT_EQ(fake.last_frame(), "projection(2 views, local)");
}

// ---- Quad layers ----

TEST_F(XrOpenxrFrame, quads_in_order_after_the_eyes_in_their_spaces) {
    start();
    struct Quad {
        XrQuadDesc desc;
        i32 order;
        f32 x;  // the position tells the quads apart in the runtime's record
    } quads[] = {
        {{32, 16, 0, 0}, 1000, 1},
        {{16, 16, 1, 0}, -1, 2},
        {{16, 8, 0, 0}, 5, 3},
        {{8, 8, 0, 0}, 5, 4},
    };
    i32 slots[4];
    for (u32 i = 0; i < 4; i++) {
        slots[i] = xr_quad_create(c, &quads[i].desc);
        EXPECT_EQ(slots[i], (i32)i);
        EXPECT_NE(xr_quad_target(c, slots[i]), 0u);
    }
    auto submit = [&](u32 i) {
        XrPose pose = {{0, 0, 0, 1}, {quads[i].x, 1.5f, -2.0f}};
        EXPECT_TRUE(xr_quad_submit(c, slots[i], &pose, 1.2f, 0.9f, quads[i].order));
    };
    ASSERT_TRUE(frame([&] {
        clear(xr_acquire_view_target(c));
        for (u32 i = 0; i < 4; i++) {
            GpuRenderTarget t = xr_quad_acquire(c, slots[i]);
            ASSERT_NE(t, 0u);
            EXPECT_EQ(xr_quad_acquire(c, slots[i]), t);
            clear(t);
            submit(i);
        }
    }));
    EXPECT_EQ(fake.last_frame(),
              "projection(2 views, local) quad(view, 2, 16x16) quad(local, 3, 16x8) quad(local, 4, 8x8) "
              "quad(local, 1, 32x16)");
    EXPECT_EQ(stats().quad_layers, 4u);
    // Submitted without a new image: the last one stays on; a quad not submitted is left out.
    ASSERT_TRUE(frame([&] {
        submit(0);
        submit(2);
    }));
    EXPECT_EQ(fake.last_frame(), "quad(local, 3, 16x8) quad(local, 1, 32x16)");
    ASSERT_TRUE(frame());
    EXPECT_EQ(fake.last_frame(), "");
    for (i32 s : slots) xr_quad_destroy(c, s);
    EXPECT_EQ(fake.live_swapchains(), 2u);  // the eyes' own
}

TEST_F(XrOpenxrFrame, quad_calls_outside_their_frame_phase) {
    start();
    XrQuadDesc desc = {16, 16, 0, 0};
    i32 q = xr_quad_create(c, &desc);
    ASSERT_EQ(q, 0);
    XrPose pose = {{0, 0, 0, 1}, {0, 0, 0}};
    EXPECT_FALSE(xr_quad_submit(c, q, &pose, 1, 1, 0));
    EXPECT_TRUE(xr_test_logged(log, "xr: xr_quad_submit outside a frame; refused"));
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    EXPECT_EQ(xr_quad_acquire(c, q), 0u);
    EXPECT_TRUE(xr_test_logged(log, "xr: xr_quad_acquire outside xr_begin_frame / xr_end_frame; refused"));
    EXPECT_TRUE(xr_quad_submit(c, q, &pose, 1, 1, 0));  // after the wait, before the begin: accepted
    xr_begin_frame(c);
    xr_end_frame(c);
    EXPECT_EQ(fake.last_frame(), "");  // submitted but never drawn: left out
    // A static quad is drawn in its first frame only, and shown after that.
    XrQuadDesc still = {16, 16, 0, 1};
    i32 s = xr_quad_create(c, &still);
    ASSERT_EQ(s, 1);
    for (u32 n = 0; n < 2; n++) {
        log.lines.clear();
        ASSERT_TRUE(frame([&] {
            GpuRenderTarget t = xr_quad_acquire(c, s);
            EXPECT_EQ(t != 0, n == 0);
            if (t) clear(t);
            EXPECT_TRUE(xr_quad_submit(c, s, &pose, 1, 1, 0));
        }));
        EXPECT_EQ(fake.last_frame(), "quad(local, 0, 16x16)") << n;
    }
    EXPECT_TRUE(xr_test_logged(log, "xr_quad_acquire: quad 1 is static and was already rendered; refused"));
}

// An image whose wait timed out is still ours, acquired but not waited: the frame goes without the
// quad, and the next frame waits on the same image, draws it and shows the quad again.
TEST_F(XrOpenxrFrame, quad_whose_image_wait_timed_out_is_left_out) {
    ASSERT_NO_FATAL_FAILURE(start_with_quad());
    const i32 q = quad;
    const XrPose pose = {{0, 0, 0, 1}, {0, 1, -2}};
    struct Step {
        i64 timeouts;  // image waits that time out in this frame
        bool drawn;
        const char* layers;
    } steps[] = {
        {0, true, "quad(local, 0, 16x16)"},
        {1, false, ""},
        {0, true, "quad(local, 0, 16x16)"},
    };
    for (const Step& s : steps) {
        u64 ended = stats().frames_ended;
        fake.set("wait_timeouts", s.timeouts);
        ASSERT_TRUE(frame([&] {
            GpuRenderTarget t = xr_quad_acquire(c, q);
            EXPECT_EQ(t != 0, s.drawn) << s.timeouts;
            if (t) clear(t);
            EXPECT_TRUE(xr_quad_submit(c, q, &pose, 1, 1, 0));
        }));
        EXPECT_EQ(stats().frames_ended, ended + 1) << s.timeouts;
        EXPECT_EQ(fake.last_frame(), s.layers) << s.timeouts;
    }
    EXPECT_EQ(fake.calls("xrAcquireSwapchainImage"), 2u);  // the timed-out image is kept, not acquired again
}

// A session stopped inside a frame closes it: the frame's end has nothing to end, and afterwards
// the quad drawn in it can go.
TEST_F(XrOpenxrFrame, quad_drawn_in_a_frame_the_session_stop_closed_can_be_destroyed) {
    ASSERT_NO_FATAL_FAILURE(start_with_quad());
    const i32 q = quad;
    ASSERT_TRUE(frame([&] {
        GpuRenderTarget t = xr_quad_acquire(c, q);
        ASSERT_NE(t, 0u);
        clear(t);
        fake.push_state(XR_SESSION_STATE_STOPPING);
        xr_poll_events(c);
        EXPECT_FALSE(xr_session_running(c));
    }));
    EXPECT_EQ(fake.calls("xrEndFrame"), 0u);
    xr_quad_destroy(c, q);
    EXPECT_EQ(xr_quad_target(c, q), 0u);
    EXPECT_EQ(fake.live_swapchains(), 2u);  // the eyes' own
}

// A quad is placed for the frame it was submitted in: a frame the session's stop closed places it
// nowhere, and the first frame of the session begun again shows it only when submitted there.
TEST_F(XrOpenxrFrame, a_quad_submitted_in_a_frame_the_stop_closed_is_not_shown_later) {
    ASSERT_NO_FATAL_FAILURE(start_with_quad());
    const XrPose pose = {{0, 0, 0, 1}, {0, 1, -2}};
    ASSERT_TRUE(frame([&] {
        clear(xr_quad_acquire(c, quad));
        EXPECT_TRUE(xr_quad_submit(c, quad, &pose, 1, 1, 0));
    }));
    EXPECT_EQ(fake.last_frame(), "quad(local, 0, 16x16)");
    ASSERT_TRUE(frame([&] {
        EXPECT_TRUE(xr_quad_submit(c, quad, &pose, 1, 1, 0));
        fake.push_state(XR_SESSION_STATE_STOPPING);
        xr_poll_events(c);
    }));
    for (u32 state : {XR_SESSION_STATE_IDLE, XR_SESSION_STATE_READY}) fake.push_state(state);
    xr_poll_events(c);
    ASSERT_TRUE(xr_session_running(c));
    ASSERT_TRUE(frame());
    EXPECT_EQ(fake.last_frame(), "");
    ASSERT_TRUE(frame([&] { EXPECT_TRUE(xr_quad_submit(c, quad, &pose, 1, 1, 0)); }));
    EXPECT_EQ(fake.last_frame(), "quad(local, 0, 16x16)");
}

// A runtime refuses the whole frame over one malformed layer: such a quad is refused at its submit
// and the frame goes without it; a quaternion of any non-zero length reaches the runtime as a unit one.
TEST_F(XrOpenxrFrame, malformed_quads_are_refused_before_the_runtime) {
    start();
    XrQuadDesc desc = {16, 16, 0, 0};
    i32 q = xr_quad_create(c, &desc);
    ASSERT_EQ(q, 0);
    const f32 nan = __builtin_nanf(""), inf = __builtin_inff();
    const XrPose unit = {{0, 0, 0, 1}, {0, 1, -2}};
    const XrPose zero_rotation = {{0, 0, 0, 0}, {0, 1, -2}};
    const XrPose nan_position = {{0, 0, 0, 1}, {nan, 1, -2}};
    const XrPose long_rotation = {{0, 0, 0, 2}, {0, 1, -2}};
    struct Row {
        const XrPose* pose;
        f32 width, height;
        bool accepted;
    } rows[] = {
        {&unit, 0, 1, false},   {&unit, -1, 1, false},         {&unit, nan, 1, false},
        {&unit, 1, inf, false}, {&zero_rotation, 1, 1, false}, {&nan_position, 1, 1, false},
        {nullptr, 1, 1, false}, {&long_rotation, 1, 1, true},  {&unit, 1.2f, 0.9f, true},
    };
    for (const Row& r : rows) {
        log.lines.clear();
        ASSERT_TRUE(frame([&] {
            clear(xr_quad_acquire(c, q));
            EXPECT_EQ(xr_quad_submit(c, q, r.pose, r.width, r.height, 0), r.accepted) << r.width;
        }));
        EXPECT_EQ(fake.last_frame(), r.accepted ? "quad(local, 0, 16x16)" : "") << r.width;
        EXPECT_EQ(xr_test_logged(log, "xr_quad_submit: quad 0 needs a positive size and a valid pose"), !r.accepted);
        if (r.accepted) {
            EXPECT_EQ(c->quad_layers[0].pose.orientation.w, 1.0f);
        }
    }
}

}  // namespace

// Slots need no GPU: a headless context keeps them without swapchains.
TEST(XrOpenxrQuads, eight_slots_and_refusals) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    XrContext* c = xr_test_headless(fake);
    ASSERT_NE(c, nullptr);
    XrQuadDesc quad = {64, 32, 0, 0};
    for (i32 i = 0; i < 8; i++) EXPECT_EQ(xr_quad_create(c, &quad), i);
    EXPECT_EQ(xr_quad_create(c, &quad), -1);
    EXPECT_TRUE(xr_test_logged(log, "xr_quad_create: all 8 quads in use; refused"));
    xr_quad_destroy(c, 3);
    EXPECT_EQ(xr_quad_create(c, &quad), 3);
    XrQuadDesc flat = {0, 100, 0, 0};
    for (i32 i = 0; i < 8; i++) xr_quad_destroy(c, i);
    EXPECT_EQ(xr_quad_create(c, &flat), -1);
    EXPECT_TRUE(xr_test_logged(log, "xr_quad_create: needs a size; refused"));
    EXPECT_EQ(xr_quad_create(c, nullptr), -1);
    XrPose pose = {{0, 0, 0, 1}, {0, 0, 0}};
    struct Row {
        i32 quad;
        const char* line;
    } table[] = {{9, "xr_quad_submit: quad 9 does not exist"},
                 {2, "xr_quad_submit: quad 2 does not exist"},
                 {-1, "xr_quad_submit: quad -1 does not exist"}};
    for (const Row& row : table) {
        EXPECT_FALSE(xr_quad_submit(c, row.quad, &pose, 1, 1, 0));
        EXPECT_TRUE(xr_test_logged(log, row.line)) << row.quad;
    }
    EXPECT_EQ(xr_quad_acquire(c, 8), 0u);
    EXPECT_TRUE(xr_test_logged(log, "xr_quad_acquire: quad 8 does not exist"));
    xr_quad_destroy(c, 5);
    EXPECT_TRUE(xr_test_logged(log, "xr_quad_destroy: quad 5 does not exist"));
    EXPECT_EQ(xr_quad_target(c, 0), 0u);
    xr_destroy(c);
}

// Headless frames: the runtime's clock, nothing to render, no layers; still waited and ended.
TEST(XrOpenxrQuads, headless_frames_end_without_layers) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    XrContext* c = xr_test_headless(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(xr_wait_frame(c, nullptr));  // no running session yet: silently false
    ASSERT_TRUE(xr_session_create(c));
    xr_poll_events(c);
    for (u32 n = 0; n < 2; n++) {
        XrFrameInfo f = {};
        ASSERT_TRUE(xr_wait_frame(c, &f));
        EXPECT_NE(f.display_time, 0);
        EXPECT_EQ(f.display_period, 0);
        EXPECT_EQ(f.should_render, 0u);
        EXPECT_EQ(f.views_valid, 0u);
        if (n == 0) {
            EXPECT_EQ(f.dt, 0.0f);
        } else {
            EXPECT_GT(f.dt, 0.0f);
        }
        xr_begin_frame(c);
        EXPECT_TRUE(xr_frame_begun(c));
        xr_end_frame(c);
    }
    XrStats s;
    xr_stats(c, &s);
    EXPECT_EQ(s.frames_waited, 2u);
    EXPECT_EQ(s.frames_ended, 2u);
    EXPECT_EQ(s.frames_ended_empty, 2u);
    EXPECT_EQ(fake.calls("xrWaitFrame"), 0u);
    xr_destroy(c);
}
