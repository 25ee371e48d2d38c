// Requests of a running XR context: the pose text, the scripted head over located and simulated
// views, recentring on the head (the fake runtime reports where it is), the late refresh and the
// exit request.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

// The direction a pose's -Z (forward) points.
void forward_of(const XrPose& p, f32 out[3]) {
    XrQuaternionf q = {p.orientation[0], p.orientation[1], p.orientation[2], p.orientation[3]};
    const f32 ahead[3] = {0, 0, -1};
    xr_rotate(q, ahead, out);
}

TEST(XrRequests, pose_text) {
    struct Row {
        const char* text;
        bool ok;
        f32 position[3];
        f32 forward[3];
    } rows[] = {
        {"1,1.6,-2", true, {1, 1.6f, -2}, {0, 0, -1}},
        {"0,1.6,0,90", true, {0, 1.6f, 0}, {-1, 0, 0}},
        {"0,1.6,0,0,-30", true, {0, 1.6f, 0}, {0, -0.5f, -0.8660254f}},
        {" 1, 2, 3", true, {1, 2, 3}, {0, 0, -1}},
        {"1,2", false, {}, {}},
        {"1,2,3,4,5,6", false, {}, {}},
        {"1,2,3,", false, {}, {}},
        {"1,,3", false, {}, {}},
        {"a,b,c", false, {}, {}},
        {"1 ,2\t,3 ", true, {1, 2, 3}, {0, 0, -1}},
        {"-.5,+2,1e1", true, {-0.5f, 2, 10}, {0, 0, -1}},
        // A field is one finite number and nothing else.
        {"0x10,0,0", false, {}, {}},
        {"1m,2,3", false, {}, {}},
        {"1,2,3,90deg", false, {}, {}},
        {"1.5.5,0,0", false, {}, {}},
        {"1e40,0,0", false, {}, {}},
        {"1e,0,0", false, {}, {}},
        {"1,2 3,4", false, {}, {}},
        {".,0,0", false, {}, {}},
        {"", false, {}, {}},
    };
    for (const Row& r : rows) {
        XrPose p = {};
        ASSERT_EQ(xr_parse_pose(r.text, strlen(r.text), &p), r.ok) << r.text;
        if (!r.ok) continue;
        f32 f[3];
        forward_of(p, f);
        for (u32 i = 0; i < 3; i++) {
            EXPECT_NEAR(p.position[i], r.position[i], 1e-6) << r.text;
            EXPECT_NEAR(f[i], r.forward[i], 1e-5) << r.text;
        }
    }
    XrPose p = {};
    EXPECT_TRUE(xr_parse_pose("1,2,3,junk", 5, &p));  // the slice ends before the junk
    EXPECT_FLOAT_EQ(p.position[2], 3.0f);
}

// After xr_request_exit a session is never made again: refused, and polls bring none back.
void expect_no_session_again(XrContext* c, const TestLogCapture& log) {
    EXPECT_FALSE(xr_session_create(c));
    EXPECT_TRUE(xr_test_logged(log, "xr: the session was asked to end (xr_request_exit); no new session is made"));
    for (u32 i = 0; i < 4; i++) xr_poll_events(c);
    EXPECT_FALSE(xr_session_running(c));
    EXPECT_EQ(xr_session_state(c), 0u);
    EXPECT_TRUE(xr_exit_requested(c));
}

struct XrRequestsSim : ::testing::Test {
    TestMainThread main_thread;
    TestLogCapture log;
    XrContext* c = nullptr;
    void SetUp() override { ASSERT_NE(c = xr_test_sim_focused(), nullptr); }
    const XrFrameInfo* frame() { return xr_test_frame(c); }
    void TearDown() override { xr_destroy(c); }
};

TEST_F(XrRequestsSim, a_scripted_head_replaces_the_views_until_switched_off) {
    XrPoseOverride o = {};
    ASSERT_TRUE(xr_parse_pose("1,1.6,-2,90", 11, &o.pose));
    xr_set_pose_override(c, &o);
    EXPECT_TRUE(xr_eye_override_active(c));
    const XrFrameInfo* f = frame();
    // Turned to look down -X, the left eye sits 32 mm to the +Z side of the head.
    EXPECT_NEAR(f->views[0].pose.position[0], 1.0f, 1e-5);
    EXPECT_NEAR(f->views[0].pose.position[2], -2.0f + 0.032f, 1e-5);
    EXPECT_NEAR(f->views[1].pose.position[2], -2.0f - 0.032f, 1e-5);
    EXPECT_FLOAT_EQ(f->views[0].fov[0], -0.942478f);  // the simulator's own fields of view
    o.eye_distance = 0.1f;
    o.fov[0] = -0.5f;
    o.fov[1] = 0.5f;
    xr_set_pose_override(c, &o);
    f = frame();
    EXPECT_NEAR(f->views[1].pose.position[2] - f->views[0].pose.position[2], -0.1f, 1e-5);
    EXPECT_FLOAT_EQ(f->views[0].fov[0], -0.5f);
    // A script's quaternion need not be of unit length: the eyes stay 0.1 m apart along the
    // turned head's x axis (a quarter turn about +Y here) and carry the unit quaternion a runtime
    // accepts; a zero one stands for no turn.
    struct Scaled {
        f32 orientation[4];
        f32 dx, dz;  // view 1 minus view 0
        f32 qy, qw;  // the views' orientation
    } scaled[] = {
        {{0, 2 * 0.70710678f, 0, 2 * 0.70710678f}, 0, -0.1f, 0.70710678f, 0.70710678f},
        {{0, 0.1f * 0.70710678f, 0, 0.1f * 0.70710678f}, 0, -0.1f, 0.70710678f, 0.70710678f},
        {{0, 0, 0, 0}, 0.1f, 0, 0, 1},
    };
    for (const Scaled& s : scaled) {
        memcpy(o.pose.orientation, s.orientation, sizeof o.pose.orientation);
        xr_set_pose_override(c, &o);
        f = frame();
        EXPECT_NEAR(f->views[1].pose.position[0] - f->views[0].pose.position[0], s.dx, 1e-5) << s.orientation[1];
        EXPECT_NEAR(f->views[1].pose.position[2] - f->views[0].pose.position[2], s.dz, 1e-5) << s.orientation[1];
        EXPECT_NEAR(f->views[0].pose.position[1], 1.6f, 1e-5) << s.orientation[1];
        for (u32 v = 0; v < 2; v++) {
            EXPECT_NEAR(f->views[v].pose.orientation[1], s.qy, 1e-5) << s.orientation[1];
            EXPECT_NEAR(f->views[v].pose.orientation[3], s.qw, 1e-5) << s.orientation[1];
        }
    }
    xr_set_pose_override(c, nullptr);
    EXPECT_FALSE(xr_eye_override_active(c));
    f = frame();
    EXPECT_NEAR(f->views[0].pose.position[1], 1.6f, 1e-5);
    EXPECT_NEAR(f->views[0].pose.position[0], -0.032f, 1e-5);
}

TEST_F(XrRequestsSim, recentre_late_refresh_and_exit) {
    XrSimInput in = {};
    in.yaw_delta = 1.0f;
    in.pitch_delta = 0.2f;
    xr_sim_set_input(c, &in);
    c->last_display_time = 0;
    frame();
    c->sim_head.position.x = 0.4f;
    EXPECT_TRUE(xr_request_recenter(c));
    const XrFrameInfo* f = frame();
    EXPECT_EQ(f->recentered, 1u);
    EXPECT_EQ(frame()->recentered, 0u);
    EXPECT_NEAR((f->views[0].pose.position[0] + f->views[1].pose.position[0]) * 0.5f, 0.0f, 1e-5);
    EXPECT_NEAR(2 * atan2f(f->views[0].pose.orientation[0], f->views[0].pose.orientation[3]), 0.2f, 1e-4);
    // The late refresh needs an open frame.
    EXPECT_FALSE(xr_refresh_poses(c));
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    EXPECT_FALSE(xr_refresh_poses(c));  // headless: nothing is rendered
    xr_begin_frame(c);
    xr_end_frame(c);
    EXPECT_STREQ(xr_runtime_name(c), "qv simulator");
    EXPECT_STREQ(xr_runtime_name(nullptr), "");
    // Exit: the running session walks down and ends; asking twice changes nothing.
    xr_request_exit(c);
    xr_request_exit(c);
    for (u32 i = 0; i < 3; i++) xr_poll_events(c);
    EXPECT_TRUE(xr_exit_requested(c));
    expect_no_session_again(c, log);
}

// A session lost once the exit was asked is never remade: XR is over, as when the runtime ends it.
TEST_F(XrRequestsSim, a_session_lost_after_the_exit_request_ends_xr) {
    xr_request_exit(c);
    EXPECT_FALSE(xr_exit_requested(c));  // the running session walks down first
    ASSERT_TRUE(xr_raise_event(c, 6));   // loss_pending
    EXPECT_FALSE(xr_session_running(c));
    EXPECT_TRUE(xr_exit_requested(c));
    xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 0u);
    expect_no_session_again(c, log);
}

struct XrRequestsRuntime : ::testing::Test {
    TestMainThread main_thread;
    XrFake fake{true};
    TestLogCapture log;
    XrContext* c = nullptr;
    // Origin local: no floor emulation moves the app space.
    void SetUp() override { ASSERT_NE(c = xr_test_layered_session(fake, 1), nullptr); }
    void TearDown() override { xr_test_finish_layered(fake, c); }
};

TEST_F(XrRequestsRuntime, recentre_moves_the_origin_under_the_head) {
    EXPECT_FALSE(xr_request_recenter(c));  // no frame waited yet
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    EXPECT_FALSE(xr_request_recenter(c));  // the head is not tracked
    fake.set("head_tracked", 1);
    fake.set("head_nan", 1);  // flagged valid, but no place to move to: nothing moves
    EXPECT_FALSE(xr_request_recenter(c));
    EXPECT_EQ(c->retired_space_count, 0u);
    EXPECT_EQ(c->app_space_pose.position.x, 0.0f);
    fake.set("head_nan", 0);
    fake.set("head_x_mm", 500);
    fake.set("head_y_mm", 1700);
    fake.set("head_z_mm", -300);
    fake.set("head_yaw_mdeg", 90000);
    EXPECT_TRUE(xr_request_recenter(c));
    EXPECT_EQ(c->retired_space_count, 1u);  // the frame is open: the old space waits for its end
    XrPosef p = c->app_space_pose;
    EXPECT_NEAR(p.position.x, 0.5f, 1e-5);
    EXPECT_NEAR(p.position.y, 0.0f, 1e-5);
    EXPECT_NEAR(p.position.z, -0.3f, 1e-5);
    EXPECT_NEAR(p.orientation.y, sinf(0.7853982f), 1e-5);
    EXPECT_NEAR(p.orientation.w, cosf(0.7853982f), 1e-5);
    xr_begin_frame(c);
    xr_end_frame(c);
    EXPECT_EQ(c->retired_space_count, 0u);
    XrFrameInfo info;
    ASSERT_TRUE(xr_wait_frame(c, &info));
    EXPECT_EQ(info.recentered, 1u);
    // A scripted head on a headless session: no views located, so 45 degrees every way.
    XrPoseOverride o = {};
    ASSERT_TRUE(xr_parse_pose("0,1.5,0", 7, &o.pose));
    xr_set_pose_override(c, &o);
    xr_begin_frame(c);
    xr_end_frame(c);
    ASSERT_TRUE(xr_wait_frame(c, &info));
    EXPECT_EQ(info.views_valid, 1u);
    EXPECT_NEAR(info.views[0].fov[1], 0.7853982f, 1e-6);
    EXPECT_NEAR(info.views[0].pose.position[0], -0.032f, 1e-6);
    xr_begin_frame(c);
    xr_end_frame(c);
}

TEST_F(XrRequestsRuntime, exit_is_asked_once) {
    xr_request_exit(c);
    xr_request_exit(c);
    EXPECT_EQ(fake.calls("xrRequestExitSession"), 1u);
    EXPECT_FALSE(xr_exit_requested(c));  // the runtime ends it through its state events
    fake.push_state(XR_SESSION_STATE_STOPPING);
    fake.push_state(XR_SESSION_STATE_IDLE);
    fake.push_state(XR_SESSION_STATE_EXITING);
    xr_poll_events(c);
    EXPECT_TRUE(xr_exit_requested(c));
    expect_no_session_again(c, log);
}

TEST_F(XrRequestsRuntime, a_session_lost_after_the_exit_request_ends_xr) {
    fake.set("exit_unanswered", 1);
    xr_request_exit(c);
    EXPECT_FALSE(xr_exit_requested(c));
    fake.push_state(XR_SESSION_STATE_LOSS_PENDING);
    xr_poll_events(c);
    EXPECT_EQ(c->session, 0u);
    EXPECT_EQ(c->recreate_pending, 0u);
    EXPECT_TRUE(xr_exit_requested(c));
    expect_no_session_again(c, log);
}

}  // namespace
