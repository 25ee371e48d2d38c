// The rest rule over the engine's own state: a frame the application asked to rest is skipped while
// nothing changes, each kind of change makes the next frame run, and skipped time reaches the
// frame that runs.
#include "entrypoint/qv_rest.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "app/engine_state.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_pacing.h"
#include "support/test_main_thread.h"
#include "support/test_temp_dir.h"

namespace {

// Where the recording case of the change table writes.
std::string g_recording_path;

// A recording the application names (no --record on the command line) runs from the next start.
void recording(u32 on) {
    if (on) {
        qv_set_record_path(g_recording_path.c_str());
        qv_input_capture_start();
    } else {
        qv_input_record_stop();
        qv_set_record_path(nullptr);
    }
}

struct QvRest : ::testing::Test {
    QvEngineState* e = qv_engine();
    void SetUp() override {
        e->has_gpu = 0;
        e->busy = 0;
        e->fixed_dt = 0;
        e->focused = 1;
        e->minimized = 0;
        e->dpr_pending = 0;
        qv_quit_cancel();
        memset(&e->pending, 0, sizeof e->pending);
        memset(&e->store.input, 0, sizeof e->store.input);
        e->store.width = 1100;
        e->store.height = 640;
        e->store.render_dpr = 1;
        ran(0);  // keeps the window's facts as they stand
    }
    // One frame's decision; 1 when it ran.
    u32 ran(u32 frame_work, f32* dt_out = nullptr) {
        f32 dt = 0.016f;
        u32 rested = qv_rest_frame(&dt, frame_work);
        if (dt_out) *dt_out = dt;
        return !rested;
    }
};

TEST_F(QvRest, a_frame_rests_only_when_asked_and_its_time_reaches_the_next_frame_that_runs) {
    EXPECT_EQ(ran(0), 1u) << "the application did not ask";
    qv_rest(QV_REST_FOREVER);
    u64 skipped = qv_rest_frames();
    EXPECT_EQ(ran(0), 0u);
    EXPECT_EQ(ran(0), 0u) << "the rest lasts over frames";
    EXPECT_EQ(qv_rest_frames(), skipped + 2);
    qv_redraw();
    f32 dt = 0;
    EXPECT_EQ(ran(0, &dt), 1u);
    EXPECT_NEAR(dt, 3 * 0.016f, 1e-6) << "two skipped frames' time joins the frame that runs";
    EXPECT_EQ(ran(0, &dt), 1u) << "a frame that ran without asking again ends the rest";
    EXPECT_NEAR(dt, 0.016f, 1e-6);
    qv_rest(0);
    EXPECT_EQ(ran(0), 1u) << "no time to rest is no rest";
}

// A rest that began with a long stop (the process held in a debugger for days) goes on counting
// its frames: each refresh is below half a step of a float of that size, yet all of them reach
// the frame that runs.
TEST_F(QvRest, skipped_frames_after_a_long_stop_still_reach_the_frame_that_runs) {
    qv_rest(QV_REST_FOREVER);
    f32 dt = 524288.0f;  // six days
    ASSERT_EQ(qv_rest_frame(&dt, 0), 1u);
    for (u32 i = 0; i < 120; i++) {
        dt = 1.0f / 120;
        ASSERT_EQ(qv_rest_frame(&dt, 0), 1u);
    }
    qv_redraw();
    dt = 0;
    ASSERT_EQ(qv_rest_frame(&dt, 0), 0u);
    EXPECT_NEAR(dt, 524289.0f, 0.07f);
}

// Each change that can alter the picture makes the next frame run; undone, the rest may go on.
TEST_F(QvRest, every_kind_of_change_makes_the_frame_run) {
    struct Case {
        const char* change;
        void (*apply)(QvEngineState* e, u32 on);
        u32 frame_work;
    };
    const Case cases[] = {
        {"a key event", [](QvEngineState* e, u32 on) { e->pending.event_count = on; }, 0},
        {"the pointer moved", [](QvEngineState* e, u32 on) { e->pending.x = on ? 12.5f : 0; }, 0},
        {"raw motion", [](QvEngineState* e, u32 on) { e->pending.dy = on ? 1.0f : 0; }, 0},
        {"all keys released", [](QvEngineState* e, u32 on) { e->pending.release_all = on; }, 0},
        {"a pad's stick", [](QvEngineState* e, u32 on) { memset(&e->pending.pads[1], on ? 1 : 0, 4); }, 0},
        {"a resized window", [](QvEngineState* e, u32 on) { e->store.width = on ? 1200 : 1100; }, 0},
        {"a new pixel ratio", [](QvEngineState* e, u32 on) { e->store.render_dpr = on ? 2.0f : 1.0f; }, 0},
        {"an inset", [](QvEngineState* e, u32 on) { e->store.inset_top = on ? 30.0f : 0; }, 0},
        {"a pending ratio cap", [](QvEngineState* e, u32 on) { e->dpr_pending = on; }, 0},
        {"focus lost", [](QvEngineState* e, u32 on) { e->focused = !on; }, 0},
        {"minimized", [](QvEngineState* e, u32 on) { e->minimized = on; }, 0},
        {"an exposed window", [](QvEngineState* e, u32 on) { e->redraw = on; }, 0},
        {"a quit request", [](QvEngineState*, u32 on) { on ? qv_quit() : qv_quit_cancel(); }, 0},
        {"a busy application", [](QvEngineState*, u32 on) { qv_set_busy(on); }, 0},
        {"--fixed-dt", [](QvEngineState* e, u32 on) { e->fixed_dt = on ? 1.0f / 60 : 0; }, 0},
        {"the rest's time is up", [](QvEngineState* e, u32 on) { e->rest_until_ns = on ? 1 : e->rest_until_ns; }, 0},
        {"the frame step's own work", [](QvEngineState*, u32) {}, 1},
        {"a recording the application started", [](QvEngineState*, u32 on) { recording(on); }, 0},
    };
    TestTempDir dir;
    ASSERT_TRUE(dir.make("qv_rest"));
    g_recording_path = dir.path + "/input.rec";
    for (const Case& c : cases) {
        qv_rest(QV_REST_FOREVER);
        ASSERT_EQ(ran(0), 0u) << c.change << ": at rest before it";
        c.apply(e, 1);
        EXPECT_EQ(ran(c.frame_work), 1u) << c.change;
        c.apply(e, 0);
        ran(0);  // the frame after it keeps the window's facts as they now stand
    }
}

// A window's loop is held by its presents; a skipped frame presents nothing, so the loop sleeps a
// display refresh after it instead of coming straight back.
TEST_F(QvRest, the_loop_of_a_window_sleeps_after_a_skipped_frame_only) {
    TestMainThread main_thread;
    u64 waits = qv_pace_waiting_frames();
    qv_pace_wait(0, 1);
    EXPECT_EQ(qv_pace_waiting_frames(), waits) << "a frame that ran: the present holds the loop";
    qv_rest(QV_REST_FOREVER);
    ASSERT_EQ(ran(0), 0u);
    EXPECT_EQ(qv_rest_resting(), 1u);
    // The first wait takes up the deadline again (the loop was held by presents until now).
    qv_pace_wait(0, 1);
    ASSERT_EQ(ran(0), 0u);
    qv_pace_wait(0, 1);
    EXPECT_EQ(qv_pace_waiting_frames(), waits + 1) << "skipped frames: the loop waits for a refresh";
    qv_redraw();
    ASSERT_EQ(ran(0), 1u);
    EXPECT_EQ(qv_rest_resting(), 0u);
}

}  // namespace
