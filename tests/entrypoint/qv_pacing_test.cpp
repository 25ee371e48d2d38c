// Frame pacing decisions, driven with an injected clock: the deadline rule, the frame-rate cap and
// the steady layer's interval choices.
#include "entrypoint/qv_pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "app/engine_state.h"
#include "engine/gpu/gpu.h"
#include "entrypoint/qv_window.h"
#include "os/os_time.h"
#include "os/os_window.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

TEST(PaceNextDeadline, keeps_the_grid_or_restarts_it_when_far_behind) {
    const u64 P = 16666666;
    struct Case {
        const char* what;
        u64 last, now, expected;
    } cases[] = {
        {"first frame: the grid starts now", 0, 5000000000ull, 5000000000ull},
        {"deadline ahead moves to now + P", 1000 * P, 1000 * P - 100, 1001 * P - 100},
        {"1.5 periods late keeps the grid (already past, no wait)", 10 * P, 10 * P + P + P / 2, 11 * P},
        {"exactly two periods late still keeps the grid", 10 * P, 12 * P, 11 * P},
        {"more than two periods late restarts at now", 10 * P, 12 * P + 1, 12 * P + 1},
    };
    for (const Case& c : cases) EXPECT_EQ(pace_next_deadline(c.last, c.now, P), c.expected) << c.what;
}

TEST(QvSetFrameRate, keeps_positive_rates_and_refuses_negative_ones) {
    EXPECT_DOUBLE_EQ(qv_set_frame_rate(120), 1000.0 / 120);
    EXPECT_EQ(qv_frame_rate_period(), 8333333u);
    u32 changes = qv_frame_rate_changes();
    {
        TestLogCapture log;
        EXPECT_EQ(qv_set_frame_rate(-5), 0.0);
        EXPECT_NE(log.last().find("qv_set_frame_rate: -5 fps refused; 0 is the display's maximum"), std::string::npos)
            << log.last();
    }
    EXPECT_EQ(qv_frame_rate(), 120.0f);
    EXPECT_EQ(qv_frame_rate_changes(), changes);
    EXPECT_EQ(qv_set_frame_rate(0), 0.0);
    EXPECT_EQ(qv_frame_rate_period(), 0u);
    EXPECT_EQ(qv_pacer()->target_ms, 0.0);
}

// A rate that is not a number (0 / 0 in the caller's arithmetic) is refused like a negative one:
// the cap stays as it was rather than silently becoming none.
TEST(QvSetFrameRate, refuses_a_rate_that_is_not_a_number) {
    qv_set_frame_rate(30);
    u32 changes = qv_frame_rate_changes();
    {
        TestLogCapture log;
        EXPECT_EQ(qv_set_frame_rate(__builtin_nanf("")), 0.0);
        EXPECT_NE(log.last().find("fps refused; 0 is the display's maximum"), std::string::npos) << log.last();
    }
    EXPECT_EQ(qv_frame_rate(), 30.0f);
    EXPECT_EQ(qv_frame_rate_changes(), changes);
    EXPECT_EQ(qv_frame_rate_period(), 33333333u);
    EXPECT_DOUBLE_EQ(qv_pacer()->target_ms, 1000.0 / 30);
    qv_set_frame_rate(0);
}

// A rate far below one frame a second still asks for a wait: its period (centuries, or past what
// 64 bits of nanoseconds hold) must neither wrap nor turn the cap into none.
TEST(QvSetFrameRate, a_vanishing_rate_waits_rather_than_running_uncapped) {
    TestMainThread main_thread;
    const f32 rates[] = {1e-9f, 1e-10f, 1e-12f, 1e-30f};
    for (f32 fps : rates) {
        SCOPED_TRACE(fps);
        qv_set_frame_rate(fps);
        EXPECT_GE(qv_frame_rate_period(), 999999999000000000ull);
        u64 now = os_now_ns();
        EXPECT_GT(qv_pace_next(qv_frame_rate_period()), now + 1000000000ull) << "the next frame lies far ahead";
        EXPECT_GT(pace_next_deadline(now, now + 1, qv_frame_rate_period()), now + 1) << "one nanosecond late";
    }
    qv_set_frame_rate(0);
    u64 now = os_now_ns();
    EXPECT_LE(qv_pace_next(16666666), now + 16666666 + 1000000000) << "a normal period takes the grid back";
}

TEST(QvPacePeriod, cap_wins_then_the_larger_of_rate_and_windowless_period) {
    QvEngineState* e = qv_engine();
    qv_set_frame_rate(60);
    qv_pace_set_cap(0);
    e->fixed_dt = 0;
    EXPECT_EQ(qv_pace_period(100000000, 0), 100000000u) << "windowless: the configured period is longer";
    EXPECT_EQ(qv_pace_period(100000000, 1), 16666666u) << "windowed: only the rate";
    EXPECT_EQ(qv_pace_period(1000, 0), 16666666u);
    qv_pace_set_cap(8333333);
    EXPECT_EQ(qv_pace_period(100000000, 0), 8333333u) << "--max-fps wins";
    e->fixed_dt = 1.0f / 60;
    EXPECT_EQ(qv_pace_period(100000000, 0), 0u) << "--fixed-dt never waits";
    e->fixed_dt = 0;
    qv_pace_set_cap(0);
    qv_set_frame_rate(0);
}

// A busy application shortens only the windowless idle period, to the default rate: a shorter
// configured period, a slower frame rate, the cap and --fixed-dt keep their say.
TEST(QvPacePeriod, busy_windowless_run_frames_at_the_default_rate) {
    QvEngineState* e = qv_engine();
    qv_pace_set_cap(0);
    e->fixed_dt = 0;
    struct Case {
        u64 configured;
        u32 windowed;
        f32 rate;
        u64 cap;
        u64 idle, busy;
        const char* what;
    } cases[] = {
        {100000000, 0, 0, 0, 100000000, 16666666, "the windowless period gives way to the default rate"},
        {5000000, 0, 0, 0, 5000000, 5000000, "a configured period shorter than the default stays"},
        {0, 0, 0, 0, 0, 0, "uncapped stays uncapped"},
        {100000000, 0, 20, 0, 100000000, 50000000, "a slower frame rate still holds"},
        {100000000, 1, 0, 0, 0, 0, "a window paces by its display, busy or not"},
        {100000000, 0, 0, 8333333, 8333333, 8333333, "--max-fps wins"},
    };
    for (const Case& c : cases) {
        qv_set_frame_rate(c.rate);
        qv_pace_set_cap(c.cap);
        qv_set_busy(0);
        EXPECT_EQ(qv_pace_period(c.configured, c.windowed), c.idle) << c.what;
        qv_set_busy(1);
        EXPECT_EQ(qv_pace_period(c.configured, c.windowed), c.busy) << c.what;
    }
    e->fixed_dt = 1.0f / 60;
    EXPECT_EQ(qv_pace_period(100000000, 0), 0u) << "--fixed-dt never waits";
    e->fixed_dt = 0;
    qv_set_busy(0);
    qv_pace_set_cap(0);
    qv_set_frame_rate(0);
}

// A display refreshing 60 times a second; each call is one frame that took `refreshes` refreshes.
struct SteadyRun {
    QvPacer p;
    f64 now = 0;
    static constexpr f64 R = 1000.0 / 60.0;
    SteadyRun(u32 interval = 1) {
        qv_pacer_reset(&p, 1);
        p.interval = interval;
    }
    // Frames until `until` ms, each `refreshes(interval)` refreshes long with the given GPU time;
    // returns the time of the first interval change, or -1.
    template <typename Refreshes>
    f64 run(f64 until, f64 gpu_ms, Refreshes refreshes) {
        while (now < until) {
            u32 r = refreshes(p.interval);
            u32 changed = qv_pacer_tick_at(&p, now, 60.0, gpu_ms, r, 1, 1);
            now += r * R;
            if (changed) return now;
        }
        return -1;
    }
};

TEST(QvPacerTick, misses_on_an_overloaded_gpu_move_from_one_refresh_to_two) {
    SteadyRun s;
    TestLogCapture log;
    // 20 ms of GPU work each frame: every present takes two refreshes, so half the ticks are late.
    f64 at = s.run(5000, 20.0, [](u32) { return 2u; });
    ASSERT_GT(at, 0) << "the interval never changed";
    EXPECT_GE(at, 2000.0) << "ticks count only after a second, and the window must be a second old";
    EXPECT_EQ(s.p.interval, 2u);
    EXPECT_STREQ(s.p.reason, "misses");
    EXPECT_EQ(s.p.spill_interval, 1u);
    EXPECT_NE(log.last().find("frame pacing: every 2 refresh(es) of 16.6"), std::string::npos) << log.last();
    EXPECT_NE(log.last().find("(misses)"), std::string::npos) << log.last();
}

TEST(QvPacerTick, interval_four_is_the_longest_whatever_the_misses) {
    SteadyRun s(4);
    f64 at = s.run(20000, 100.0, [](u32) { return 8u; });
    EXPECT_EQ(at, -1);
    EXPECT_EQ(s.p.interval, 4u);
}

TEST(QvPacerTick, a_thirty_fps_cap_on_sixty_hertz_never_shortens_two_to_one) {
    SteadyRun s(2);
    s.p.target_ms = 1000.0 / 30;
    // Light GPU work and no late present: only the cap keeps the interval at 2.
    f64 at = s.run(60000, 3.0, [](u32 interval) { return interval; });
    EXPECT_EQ(at, -1);
    EXPECT_EQ(s.p.interval, 2u);
}

TEST(QvPacerTick, a_spilling_trial_fails_and_waits_twice_as_long_before_the_next) {
    SteadyRun s(2);
    auto on_time = [](u32 interval) { return interval; };
    // 17 ms of GPU work spills past one refresh without making presents late.
    f64 tried = s.run(60000, 17.0, on_time);
    ASSERT_GT(tried, 0);
    EXPECT_EQ(s.p.interval, 1u);
    EXPECT_STREQ(s.p.reason, "try");
    EXPECT_EQ(s.p.trying, 1u);

    f64 failed = s.run(60000, 17.0, on_time);
    ASSERT_GT(failed, 0);
    EXPECT_EQ(s.p.interval, 2u);
    EXPECT_STREQ(s.p.reason, "try failed");
    EXPECT_GE(failed - tried, 10000.0 - 1e-6) << "a trial lasts ten seconds";
    EXPECT_EQ(s.p.retry_after_ms[1], 16000.0);

    f64 again = s.run(120000, 17.0, on_time);
    ASSERT_GT(again, 0);
    EXPECT_STREQ(s.p.reason, "try");
    EXPECT_GE(again - failed, 16000.0 - 1e-6) << "the shorter interval waits 16 s after a failed trial";
}

TEST(QvPacerTick, a_backend_without_present_interval_gives_up_once) {
    QvPacer p;
    qv_pacer_reset(&p, 1);
    TestLogCapture log;
    EXPECT_EQ(qv_pacer_tick_at(&p, 0, 60, 5, 1, 1, 0), 0u);
    EXPECT_EQ(qv_pacer_tick_at(&p, 5000, 60, 5, 1, 1, 0), 0u);
    EXPECT_EQ(p.gave_up, 1u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "frame pacing: STEADY needs vsync and a backend with a present interval (d3d12); running uncapped");
    // Without vsync the steady layer does nothing at all.
    qv_pacer_reset(&p, 1);
    EXPECT_EQ(qv_pacer_tick_at(&p, 0, 60, 5, 1, 0, 1), 0u);
    EXPECT_EQ(p.setup_done, 0u);
}

// The per-frame step on a real window's device: with vsync off the steady layer waits, asks for no
// present interval and does not give up, so that turning vsync on later starts it.
TEST(QvPacerTick, waits_while_the_window_has_vsync_off_and_starts_once_it_is_on) {
    TestMainThread main_thread;
    TestXDisplay display;
    ASSERT_TRUE(display.start());
    TestEnv threads{"LP_NUM_THREADS", "2"};
    ASSERT_EQ(qv_window_create(64, 48), 1u);
    char message[512] = {};
    GpuInitDesc desc = {};
    desc.window = (void*)(uintptr_t)os_window_id();
    desc.platform = os_window_native_connection();
    desc.width = 64;
    desc.height = 48;
    desc.vsync = 0;
    desc.error_text = message;
    desc.error_text_capacity = sizeof message;
    ASSERT_EQ(gpu_init(&desc), 1u) << message;
    ASSERT_EQ(gpu_vsync_enabled(), 0u);
    QvPacer* p = qv_pacer();
    qv_pacer_reset(p, 1);
    {
        TestLogCapture log;
        for (u32 i = 0; i < 3; i++) qv_pacer_tick();
        EXPECT_EQ(p->gave_up, 0u);
        EXPECT_EQ(p->setup_done, 0u);
        ASSERT_EQ(gpu_set_vsync(1), 1u);
        qv_pacer_tick();
        EXPECT_EQ(p->setup_done, 1u);
        EXPECT_EQ(p->gave_up, 0u);
        for (const auto& line : log.lines)
            EXPECT_EQ(line.message.find("frame pacing"), std::string::npos) << line.message;
    }
    qv_pacer_reset(p, 0);
    gpu_shutdown();
    qv_window_destroy();
}

TEST(QvFramePacerTick, measures_the_refresh_and_presents_on_its_grid) {
    QvPacer p;
    qv_pacer_reset(&p, 0);
    const f64 R = 1000.0 / 60;
    // Neither steady nor capped: the caller's wish passes through while the refresh is measured.
    f64 now = 0;
    for (u32 i = 0; i < 120; i++, now += R)
        EXPECT_EQ(qv_frame_pacer_tick_at(&p, now, i % 3 != 0), i % 3 != 0 ? 1u : 0u);
    EXPECT_NEAR(p.refresh_ms, R, 0.01);
    // A 30 fps cap presents every second refresh.
    p.target_ms = 1000.0 / 30;
    u32 presented = 0;
    for (u32 i = 0; i < 60; i++, now += R) presented += qv_frame_pacer_tick_at(&p, now, 1);
    EXPECT_EQ(presented, 30u);
    EXPECT_EQ(qv_pacer_frame_interval_of(&p), 2u);
}

// A clock that jumps backwards (a present clock that restarted) must not hold presents until it
// has caught up with the last one: the frames after the jump present on the new clock.
TEST(QvFramePacerTick, presents_go_on_after_the_clock_jumps_backwards) {
    const f64 R = 1000.0 / 60;
    struct Case {
        const char* what;
        u32 steady;
        f64 target_ms;
        u32 refresh_known;
        f64 jump_ms;
        u32 most;  // presents in the second after the jump: the cap still holds
    } cases[] = {
        {"steady on the refresh grid", 1, 0, 1, 5000, 60},
        {"a 30 fps cap on the refresh grid", 0, 1000.0 / 30, 1, 5000, 31},
        {"a 30 fps cap with the refresh unknown", 0, 1000.0 / 30, 0, 5000, 31},
        {"a jump of a single refresh", 1, 1000.0 / 30, 1, R, 31},
    };
    for (const Case& c : cases) {
        QvPacer p;
        qv_pacer_reset(&p, c.steady);
        p.target_ms = c.target_ms;
        if (c.refresh_known) {
            p.refresh_ms = R;
            p.refresh_given = 1;
        }
        f64 now = 100000;
        u32 before = 0;
        for (u32 i = 0; i < 180; i++, now += R) before += qv_frame_pacer_tick_at(&p, now, 1);
        EXPECT_GT(before, 0u) << c.what;
        now -= R + c.jump_ms;
        u32 after = 0;
        for (u32 i = 0; i < 60; i++, now += R) after += qv_frame_pacer_tick_at(&p, now, 1);
        EXPECT_GE(after, 29u) << c.what << ": presents after the clock went back";
        EXPECT_LE(after, c.most) << c.what;
    }
}

// After the present clock restarted an hour back, what was measured on the old clock must not blind
// the steady layer until the new one catches up: a display that then leaves the refresh grid is
// seen within seconds.
TEST(QvFramePacerTick, a_restarted_clock_still_sees_the_display_leave_the_grid) {
    const f64 R = 1000.0 / 60;
    QvPacer p;
    qv_pacer_reset(&p, 1);
    p.refresh_ms = R;
    p.refresh_given = 1;
    f64 now = 4000000;
    for (u32 i = 0; i < 180; i++, now += R) qv_frame_pacer_tick_at(&p, now, 1);
    ASSERT_EQ(p.off_grid, 0u);
    now -= 3600000;
    f64 until = now + 4000;
    for (; now < until && !p.off_grid; now += 1.5 * R) qv_frame_pacer_tick_at(&p, now, 1);
    EXPECT_EQ(p.off_grid, 1u) << "presents a refresh and a half apart are off the grid";
}

TEST(QvPacerPercentile, takes_the_floor_index_of_the_sorted_values) {
    QvPacer p;
    qv_pacer_reset(&p, 0);
    const f32 values[] = {9, 1, 8, 2, 7, 3, 6, 4, 5, 10};
    EXPECT_EQ(qv_pacer_percentile(&p, values, 10, 0.5), 6.0f);
    EXPECT_EQ(qv_pacer_percentile(&p, values, 10, 0.9), 10.0f);
    EXPECT_EQ(qv_pacer_percentile(&p, values, 10, 0.1), 2.0f);
    EXPECT_EQ(qv_pacer_percentile(&p, values, 1, 0.9), 9.0f);
}

}  // namespace
