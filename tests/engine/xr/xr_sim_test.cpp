// The desktop simulator: its session state machine driven by polls and events, the head and the
// cursor hand from the engine's input, frame timing, and (on lavapipe with validation) both eyes
// and a quad shown through the mirror in a 1280 x 720 back buffer, read back.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"
#include "os/os_time.h"

namespace {

struct XrSim : ::testing::Test {
    TestMainThread main_thread;
    TestLogCapture log;
    XrContext* c = nullptr;

    void start() { ASSERT_NE(c = xr_test_sim_focused(), nullptr); }
    const XrFrameInfo* frame(const XrSimInput* in = nullptr) {
        if (in) xr_sim_set_input(c, in);
        return xr_test_frame(c);
    }
    void TearDown() override { xr_destroy(c); }
};

TEST_F(XrSim, the_session_walks_up_to_focused_and_gets_its_controllers) {
    XrCreateDesc desc = {};
    desc.simulator = 1;
    desc.headless = 1;
    c = xr_create(&desc);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(xr_is_simulator(c));
    EXPECT_TRUE(xr_test_logged(
        log,
        "xr: simulator, 1680 x 1760 per eye (Shift+WASD/QE move, right mouse looks, the cursor is the right hand)"));
    ASSERT_TRUE(xr_session_create(c));
    const char* states[] = {"READY", "SYNCHRONIZED", "VISIBLE", "FOCUSED"};
    for (const char* s : states) {
        EXPECT_EQ(xr_hand_inputs(c)[1].profile, -1);
        xr_poll_events(c);
        EXPECT_STREQ(xr_session_state_name(xr_session_state(c)), s);
        EXPECT_TRUE(xr_session_running(c));
    }
    const XrHandInput* h = xr_hand_inputs(c);
    EXPECT_EQ(h[1].profile, 5);
    EXPECT_EQ(h[1].profile_kind, 3u);
    EXPECT_EQ(h[0].button_mask & 8192u, 8192u);  // the left touch controller has the menu button
    EXPECT_EQ(h[1].button_mask & 8192u, 0u);
    EXPECT_EQ(frame()->display_period, 13888888);  // 72 Hz
    EXPECT_STREQ(xr_session_state_name(9), "?");
    // The first frame of a session has no previous one: its dt is the period.
    const f32 period = 13888888e-9f;
    EXPECT_FLOAT_EQ(xr_frame_info(c)->dt, period);
    EXPECT_TRUE(xr_raise_event(c, 6));
    for (u32 i = 0; i < 4; i++) xr_poll_events(c);
    EXPECT_FLOAT_EQ(frame()->dt, period);
}

TEST_F(XrSim, events_move_the_session_and_the_hands) {
    start();
    XrSimInput in = {};
    in.trigger = 1;
    EXPECT_EQ(xr_hand_inputs(c)[1].buttons, 0u);
    frame(&in);
    EXPECT_EQ(xr_hand_inputs(c)[1].buttons, 1u);
    // Focus lost: VISIBLE at the next poll, the held trigger reported released.
    EXPECT_TRUE(xr_raise_event(c, 2));
    xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 4u);
    frame();
    EXPECT_EQ(xr_hand_inputs(c)[1].buttons, 0u);
    EXPECT_EQ(xr_hand_inputs(c)[1].released, 1u);
    EXPECT_TRUE(xr_raise_event(c, 3));
    xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 5u);
    // Profile changes remove and restore the controllers; FOCUSED again does not restore them.
    EXPECT_TRUE(xr_raise_event(c, 5));
    EXPECT_EQ(xr_hand_inputs(c)[1].profile, -1);
    EXPECT_TRUE(xr_test_logged(log, "xr: interaction profile changed (simulator): none"));
    EXPECT_TRUE(xr_raise_event(c, 2));
    xr_poll_events(c);
    EXPECT_TRUE(xr_raise_event(c, 3));
    xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 5u);
    EXPECT_EQ(xr_hand_inputs(c)[1].profile, -1);
    EXPECT_TRUE(xr_raise_event(c, 5));
    EXPECT_EQ(xr_hand_inputs(c)[1].profile, 5);
    // Headset off: down to SYNCHRONIZED, frames not rendered.
    EXPECT_TRUE(xr_raise_event(c, 0));
    xr_poll_events(c);
    xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 3u);
    EXPECT_EQ(frame()->should_render, 0u);
    EXPECT_TRUE(xr_raise_event(c, 1));
    // Loss: the session goes and the next poll makes a new one at IDLE.
    EXPECT_TRUE(xr_raise_event(c, 6));
    EXPECT_TRUE(xr_test_logged(log, "xr: session lost (simulator); recreating it on the next poll"));
    EXPECT_EQ(xr_session_state(c), 0u);
    EXPECT_FALSE(xr_raise_event(c, 0));  // no session
    xr_poll_events(c);
    EXPECT_EQ(xr_session_state(c), 1u);
    // The runtime's exit walks the session down and ends it.
    for (u32 i = 0; i < 4; i++) xr_poll_events(c);
    EXPECT_TRUE(xr_raise_event(c, 8));
    const u32 down[] = {6, 1, 8};
    for (u32 s : down) {
        xr_poll_events(c);
        if (s != 8) {
            EXPECT_EQ(xr_session_state(c), s);
        }
    }
    EXPECT_TRUE(xr_exit_requested(c));
    EXPECT_TRUE(xr_raise_event(c, 7));
    EXPECT_TRUE(xr_instance_lost(c));
    EXPECT_FALSE(xr_raise_event(c, 7));
}

TEST_F(XrSim, the_head_turns_and_moves_with_the_keys_and_mouse) {
    start();
    XrSimInput in = {};
    in.yaw_delta = 100 * -0.0045f;  // 100 pixels right with Shift and the right button
    in.pitch_delta = -4.0f;         // far past the stop
    const XrFrameInfo* f = frame(&in);
    // Level again (the pitch stopped at -1.5) to check the turn alone: -0.45 rad about +Y.
    in = {};
    in.pitch_delta = 1.5f;
    f = frame(&in);
    f32 w = f->views[0].pose.orientation[3], y = f->views[0].pose.orientation[1];
    EXPECT_NEAR(2 * atan2f(y, w), -0.45f, 1e-4);
    EXPECT_NEAR(f->views[0].pose.orientation[0], 0.0f, 1e-5);
    // A second of W: one metre along the turned -Z. The frame's dt comes from the clock: ask for
    // a second by moving the last display time back.
    in = {};
    in.move[2] = -1;
    xr_sim_set_input(c, &in);
    c->last_display_time = (i64)os_perf_counter() - 1000000000ll;
    f = frame();
    f32 moved = f->dt;
    f32 cx = (f->views[0].pose.position[0] + f->views[1].pose.position[0]) * 0.5f;
    f32 cz = (f->views[0].pose.position[2] + f->views[1].pose.position[2]) * 0.5f;
    EXPECT_NEAR(moved, 1.0f, 0.05f);
    EXPECT_NEAR(cx, -sinf(-0.45f) * moved, 1e-3);
    EXPECT_NEAR(cz, -cosf(-0.45f) * moved, 1e-3);
    EXPECT_NEAR(f->views[0].pose.position[1], 1.6f, 1e-5);
    // Eyes 64 mm apart; the fields of view of the left eye.
    f32 dx = f->views[1].pose.position[0] - f->views[0].pose.position[0];
    f32 dz = f->views[1].pose.position[2] - f->views[0].pose.position[2];
    EXPECT_NEAR(sqrtf(dx * dx + dz * dz), 0.064f, 1e-5);
    EXPECT_FLOAT_EQ(f->views[0].fov[0], -0.942478f);
    EXPECT_FLOAT_EQ(f->views[1].fov[1], 0.942478f);
}

TEST_F(XrSim, pitch_stops_at_its_limit) {
    start();
    XrSimInput in = {};
    in.pitch_delta = 3.0f;
    const XrFrameInfo* f = frame(&in);
    f32 x = f->views[0].pose.orientation[0], w = f->views[0].pose.orientation[3];
    EXPECT_NEAR(2 * atan2f(x, w), 1.5f, 1e-4);
}

TEST_F(XrSim, the_cursor_is_the_right_hand) {
    start();
    XrSimInput in = {};
    in.cursor_on_image = 1;  // the image's centre, head level
    const XrFrameInfo* f = frame(&in);
    const XrHandInput& r = xr_hand_inputs(c)[1];
    ASSERT_EQ(r.pose_valid[XR_HAND_AIM], 1u);
    f32 d[3] = {-0.2686f, 0.0207f, -1};
    f32 l = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (u32 i = 0; i < 3; i++)
        EXPECT_NEAR(r.poses[XR_HAND_AIM].position[i] - f->views[0].pose.position[i], d[i] / l * 0.5f, 1e-3) << i;
    EXPECT_EQ(xr_hand_inputs(c)[0].pose_valid[XR_HAND_GRIP], 0u);  // the left hand never has a pose
    // The wheel: 0.05 m a step, between 0.15 and 3 m.
    struct Row {
        f32 steps, reach;
    } rows[] = {{2, 0.6f}, {-20, 0.15f}, {100, 3.0f}};
    for (const Row& row : rows) {
        in.reach_delta = row.steps * 0.05f;
        f = frame(&in);
        const XrPose& p = xr_hand_inputs(c)[1].poses[XR_HAND_AIM];
        f32 e[3];
        for (u32 i = 0; i < 3; i++) e[i] = p.position[i] - f->views[0].pose.position[i];
        EXPECT_NEAR(sqrtf(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]), row.reach, 1e-4) << row.steps;
    }
    // Off the image the hand stays where it was.
    in = {};
    in.cursor[0] = 1.5f;
    XrPose before = xr_hand_inputs(c)[1].poses[XR_HAND_AIM];
    frame(&in);
    EXPECT_EQ(memcmp(&before, &xr_hand_inputs(c)[1].poses[XR_HAND_AIM], sizeof before), 0);
}

TEST_F(XrSim, an_injected_hand_lasts_one_frame_then_the_controllers_return) {
    start();
    struct Row {
        bool profile_event;  // the controllers are removed between the injected frame and the next
        i32 profile;
        u32 buttons;  // with the trigger held
    } rows[] = {{false, 5, 1u}, {true, -1, 0u}};
    for (const Row& row : rows) {
        XrHandInput hand = {};
        hand.profile = 0;
        hand.profile_kind = 1;
        hand.button_mask = 8192;
        XrHandJoints joints = {};
        xr_inject_hand(c, 1, &hand, &joints);
        EXPECT_EQ(frame()->view_count, 2u);
        EXPECT_EQ(xr_hand_inputs(c)[1].profile, 0);
        if (row.profile_event) {
            EXPECT_TRUE(xr_raise_event(c, 5));
        }
        XrSimInput in = {};
        in.trigger = 1;
        frame(&in);
        const XrHandInput& r = xr_hand_inputs(c)[1];
        EXPECT_EQ(r.profile, row.profile) << row.profile_event;
        EXPECT_EQ(r.buttons, row.buttons) << row.profile_event;
        if (row.profile >= 0) {
            EXPECT_EQ(r.profile_kind, 3u);
        }
        in.trigger = 0;
        frame(&in);
    }
}

TEST_F(XrSim, an_injected_left_hand_leaves_nothing_behind) {
    start();
    XrHandInput hand = {};
    hand.profile = 5;
    hand.profile_kind = 3;
    hand.pose_valid[XR_HAND_GRIP] = hand.pose_valid[XR_HAND_AIM] = 1;
    hand.poses[XR_HAND_GRIP].position[1] = 1.2f;
    hand.analog[XR_ANALOG_THUMBSTICK_X] = 0.5f;
    XrHandJoints joints = {};
    joints.tracked = 1;
    joints.valid_mask = 0x3ffffffu;
    xr_inject_hand(c, 0, &hand, &joints);
    frame();
    EXPECT_EQ(xr_hand_inputs(c)[0].pose_valid[XR_HAND_GRIP], 1u);
    EXPECT_EQ(xr_hand_joints(c, 0)->tracked, 1u);
    // The simulator's left hand again: no pose, no stick, no joints.
    frame();
    const XrHandInput& l = xr_hand_inputs(c)[0];
    EXPECT_EQ(l.pose_valid[XR_HAND_GRIP] | l.pose_valid[XR_HAND_AIM], 0u);
    EXPECT_EQ(l.poses[XR_HAND_GRIP].position[1], 0.0f);
    EXPECT_EQ(l.analog[XR_ANALOG_THUMBSTICK_X], 0.0f);
    EXPECT_EQ(xr_hand_joints(c, 0)->tracked, 0u);
    EXPECT_EQ(xr_hand_joints(c, 0)->valid_mask, 0u);
}

TEST_F(XrSim, a_replayed_left_hand_leaves_nothing_behind) {
    start();
    XrInputSnapshot recorded = {};
    recorded.views_valid = 1;
    recorded.hands[0].profile = recorded.hands[1].profile = 5;
    recorded.hands[0].pose_valid[XR_HAND_AIM] = 1;
    recorded.hands[0].analog[XR_ANALOG_SQUEEZE] = 0.3f;
    recorded.joints[0].tracked = 1;
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    xr_set_replay_input(c, &recorded, 1);
    EXPECT_EQ(xr_hand_joints(c, 0)->tracked, 1u);
    xr_begin_frame(c);
    xr_end_frame(c);
    xr_end_replay_input(c);
    frame();
    const XrHandInput& l = xr_hand_inputs(c)[0];
    EXPECT_EQ(l.pose_valid[XR_HAND_AIM], 0u);
    EXPECT_EQ(l.analog[XR_ANALOG_SQUEEZE], 0.0f);
    EXPECT_EQ(xr_hand_joints(c, 0)->tracked, 0u);
}

TEST_F(XrSim, forced_buttons_hold_through_a_focus_loss) {
    start();
    xr_sim_set_buttons(c, 0, 8192, 1);
    xr_sim_set_buttons(c, 1, 1, 1);
    frame();
    struct Step {
        u32 event;  // focus_lost or focus_gained, then a poll and a frame
        u32 state;
    } steps[] = {{2, 4}, {3, 5}};
    for (const Step& step : steps) {
        EXPECT_TRUE(xr_raise_event(c, step.event));
        xr_poll_events(c);
        EXPECT_EQ(xr_session_state(c), step.state);
        frame();
        const XrHandInput* h = xr_hand_inputs(c);
        EXPECT_EQ(h[0].buttons, 8192u) << step.state;
        EXPECT_EQ(h[1].buttons, 1u) << step.state;
        EXPECT_EQ(h[0].pressed | h[0].released | h[1].pressed | h[1].released, 0u) << step.state;
    }
}

TEST_F(XrSim, without_controllers_the_mouse_buttons_give_nothing) {
    start();
    struct Row {
        bool controllers;
        f32 analog;
        u32 buttons;
    } rows[] = {{false, 0.0f, 0u}, {true, 1.0f, 1u | 4u}};
    for (const Row& row : rows) {
        EXPECT_TRUE(xr_raise_event(c, 5));  // removes, then restores, the controllers
        XrSimInput in = {};
        in.trigger = in.squeeze = 1;
        frame(&in);
        const XrHandInput& r = xr_hand_inputs(c)[1];
        EXPECT_EQ(r.profile >= 0, row.controllers);
        EXPECT_EQ(r.analog[XR_ANALOG_TRIGGER], row.analog) << row.controllers;
        EXPECT_EQ(r.analog[XR_ANALOG_SQUEEZE], row.analog) << row.controllers;
        EXPECT_EQ(r.buttons, row.buttons) << row.controllers;
    }
}

TEST(XrSimDraw, eyes_and_a_quad_through_the_mirror) {
    TestMainThread main_thread;
    TestEnv validate{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    GpuInitDesc gd = {};
    gd.offscreen = 1;
    gd.width = 1280;
    gd.height = 720;
    ASSERT_EQ(gpu_init(&gd), 1u);
    XrCreateDesc desc = {};
    desc.simulator = 1;
    XrContext* c = xr_create(&desc);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(xr_session_create(c));
    for (u32 i = 0; i < 4; i++) xr_poll_events(c);
    XrQuadDesc qd = {64, 64, 1, 0};  // head-locked
    i32 quad = xr_quad_create(c, &qd);
    ASSERT_GE(quad, 0);
    auto clear = [](GpuRenderTarget t, f32 r, f32 g) {
        GpuPassDesc p = {};
        p.render_target = t;
        p.clear_color[0] = r;
        p.clear_color[1] = g;
        p.clear_color[3] = 1;
        gpu_begin_pass(&p);
        gpu_end_pass();
    };
    const XrPose ahead = {{0, 0, 0, 1}, {0, 0, -1}};
    std::vector<u8> got(1280 * 720 * 4);
    // The quad is drawn and submitted in the first frame; the mirror shows it from the next on.
    for (u32 n = 0; n < 2; n++) {
        ASSERT_TRUE(xr_wait_frame(c, nullptr));
        xr_begin_frame(c);
        gpu_begin_frame();
        GpuRenderTarget eyes = xr_acquire_view_target(c);
        ASSERT_NE(eyes, 0u);
        clear(eyes, 0, 1);
        if (n == 0) clear(xr_quad_acquire(c, quad), 1, 0);
        EXPECT_TRUE(xr_quad_submit(c, quad, &ahead, 0.2f, 0.2f, 0));
        xr_draw_mirror(c, 1280, 720);
        if (n == 1) gpu_queue_swapchain_read();
        gpu_end_frame();
        xr_end_frame(c);
    }
    gpu_wait_idle();
    u32 w = 0, h = 0;
    ASSERT_EQ(gpu_read_swapchain(got.data(), got.size(), &w, &h), 1u);
    // The quad, 1 m ahead of the head, lies right of the left eye's centre: near (733, 366).
    struct Pixel {
        u32 x, y;
        u8 r, g;
    } pixels[] = {{733, 366, 255, 0}, {733, 300, 0, 255}, {650, 366, 0, 255}, {100, 366, 0, 0}, {1200, 10, 0, 0}};
    for (const Pixel& p : pixels) {
        const u8* px = &got[(p.y * 1280 + p.x) * 4];
        EXPECT_EQ(px[0], p.r) << p.x << "," << p.y;
        EXPECT_EQ(px[1], p.g) << p.x << "," << p.y;
    }
    XrStats s;
    xr_stats(c, &s);
    EXPECT_EQ(s.quad_layers, 2u);
    EXPECT_EQ(s.depth_layers, 2u);
    EXPECT_EQ(gpu_validation_error_count(), 0u);
    xr_destroy(c);
    gpu_test_shutdown();
}

}  // namespace
