// Frame statistics: the ring's summary and the frame history over known frame times, the
// selection, CPU scopes nested past their limits, the end-of-frame step's two ways in, the perf
// window and its report text, GPU scopes and levels without a device and, on the real driver
// (lavapipe in CI), scopes whose times come back non-negative and in order.
#include "engine/perf_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_test_shutdown.h"
#include "engine/internal/perf_stats_state.h"
#include "lib/rng.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_perf_gpu_timers.h"

// The statistics read the running application's time step: this binary is its own application.
const QvAppConfig qv_app_config = {.name = "engine tests"};

namespace {

struct PerfStatsTest : ::testing::Test {
    TestMainThread main_thread;
    void SetUp() override { perf_stats_reset(); }
    void TearDown() override { perf_stats_reset(); }
};

u32 count_lines(const TestLogCapture& log, const std::string& start) {
    u32 n = 0;
    for (const auto& l : log.lines) n += l.message.rfind(start, 0) == 0;
    return n;
}

// ---- The ring and its summary ----

TEST_F(PerfStatsTest, summary_averages_and_nearest_rank_p99_of_the_last_frames) {
    std::vector<f32> one_to_hundred, spike, zeros(5, 0.0f);
    for (u32 i = 1; i <= 100; i++) one_to_hundred.push_back((f32)i);
    for (u32 i = 0; i < 19; i++) spike.push_back(10);
    spike.push_back(100);
    struct Case {
        const char* what;
        const std::vector<f32>* frames;
        u32 n;
        u32 summarised;
        u64 total;
        f32 avg, p99, fps;
    } cases[] = {
        {"nothing recorded", &zeros, 20, 0, 0, 0, 0, 0},
        {"n = 0 takes the 96 kept", &one_to_hundred, 0, 96, 100, 52.5f, 100, 1000 / 52.5f},
        {"n above the kept is capped", &one_to_hundred, 200, 96, 100, 52.5f, 100, 1000 / 52.5f},
        {"the last 3", &one_to_hundred, 3, 3, 100, 99, 100, 1000 / 99.0f},
        {"one spike in 20 is the p99 (index 19)", &spike, 20, 20, 20, 14.5f, 100, 1000 / 14.5f},
        {"zero frame times give fps 0", &zeros, 0, 5, 5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        perf_stats_reset();
        if (c.summarised)
            for (f32 f : *c.frames) perf_stats_record_frame(f, f / 2, f / 4);
        PerfSummary s = perf_stats_summary(c.n);
        EXPECT_EQ(s.frames, c.summarised) << c.what;
        EXPECT_EQ(s.total_frames, c.total) << c.what;
        EXPECT_FLOAT_EQ(s.avg_frame_ms, c.avg) << c.what;
        EXPECT_FLOAT_EQ(s.avg_cpu_ms, c.avg / 2) << c.what;
        EXPECT_FLOAT_EQ(s.avg_gpu_ms, c.avg / 4) << c.what;
        EXPECT_FLOAT_EQ(s.p99_frame_ms, c.p99) << c.what;
        EXPECT_FLOAT_EQ(s.fps, c.fps) << c.what;
    }
    // The frame times come out oldest first.
    f32 times[4] = {};
    EXPECT_EQ(perf_stats_frame_times(times, 4), 4u);
    perf_stats_reset();
    for (f32 f : one_to_hundred) perf_stats_record_frame(f, 0, 0);
    EXPECT_EQ(perf_stats_frame_times(times, 3), 3u);
    EXPECT_EQ(std::vector<f32>(times, times + 3), (std::vector<f32>{98, 99, 100}));
    EXPECT_EQ(perf_stats_frame_times(times, 0), 0u);
}

TEST(PerfStats, select_kth_matches_a_full_sort) {
    Pcg32 rng;
    pcg32_seed(&rng, 7, 1);
    for (u32 round = 0; round < 300; round++) {
        u32 count = pcg32_range_u32(&rng, 1, 41);
        std::vector<f32> values(count);
        // Few distinct values, so duplicates of the pivot are common.
        for (f32& v : values) v = (f32)pcg32_range_u32(&rng, 0, 8);
        std::vector<f32> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (u32 k = 0; k < count; k++) {
            std::vector<f32> work = values;
            ASSERT_EQ(perf_select_kth(work.data(), count, k), sorted[k]) << "count " << count << " k " << k;
        }
    }
    f32 two[2] = {1, 0};
    EXPECT_EQ(perf_select_kth(two, 2, 0), 0.0f);
}

TEST(PerfStats, frame_history_summary_counts_the_budget_and_ranks_the_work_times) {
    struct Case {
        const char* what;
        std::vector<f32> work;
        u32 n;
        f32 budget;
        FrameHistorySummary want;
    } cases[] = {
        {"empty", {}, 0, 16.666666f, {}},
        {"exactly the budget is within it",
         {16.666666f, 16.7f, 10},
         0,
         16.666666f,
         {3, 1, 14.455555f, 16.666666f, 16.7f, 16.7f, 2, 3}},
        {"one to ten: p50 index 4, p99 index 9", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 5, {10, 5, 5.5f, 5, 10, 10, 2, 3}},
        {"the last four", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, 100, {4, 0, 8.5f, 8, 10, 10, 2, 3}},
        {"no frame above 0 gives max 0", {0, 0}, 0, 1, {2, 0, 0, 0, 0, 0, 2, 3}},
    };
    for (const Case& c : cases) {
        static FrameHistory h;
        h = {};
        for (f32 w : c.work) frame_history_push(&h, w, 3, 2);
        FrameHistorySummary s = frame_history_summary(&h, c.n, c.budget);
        EXPECT_EQ(s.frames, c.want.frames) << c.what;
        EXPECT_EQ(s.over_budget, c.want.over_budget) << c.what;
        EXPECT_FLOAT_EQ(s.avg_ms, c.want.avg_ms) << c.what;
        EXPECT_FLOAT_EQ(s.p50_ms, c.want.p50_ms) << c.what;
        EXPECT_FLOAT_EQ(s.p99_ms, c.want.p99_ms) << c.what;
        EXPECT_FLOAT_EQ(s.max_ms, c.want.max_ms) << c.what;
        EXPECT_FLOAT_EQ(s.avg_gpu_ms, c.want.avg_gpu_ms) << c.what;
        EXPECT_FLOAT_EQ(s.avg_interval_ms, c.want.avg_interval_ms) << c.what;
    }
}

// ---- CPU scopes ----

TEST_F(PerfStatsTest, nested_scopes_time_eight_levels_and_balance_the_rest) {
    const PerfCpuScopes* c = perf_cpu_scopes();
    const char* names[9] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};
    for (const char* n : names) perf_stats_push(n);
    EXPECT_EQ(c->depth, 9u);
    EXPECT_EQ(c->name_count, 8u);  // the ninth level is counted, not timed
    for (u32 i = 0; i < 9; i++) perf_scope_end();
    EXPECT_EQ(c->depth, 0u);
    // Thirty-three deep: the 33rd is not stored, the ends match by depth, a spare end does nothing.
    for (u32 i = 0; i < 33; i++) perf_stats_push("deep");
    EXPECT_EQ(c->depth, 33u);
    for (u32 i = 0; i < 33; i++) perf_scope_end();
    EXPECT_EQ(c->depth, 0u);
    perf_scope_end();
    EXPECT_EQ(c->depth, 0u);
    EXPECT_EQ(c->name_count, 9u);  // "deep" joined at level 0
}

TEST_F(PerfStatsTest, names_of_64_bytes_log_each_push_and_are_never_timed) {
    std::string long_name(64, 'x'), longest(63, 'y');
    TestLogCapture log;
    for (u32 i = 0; i < 2; i++) {
        perf_stats_push(long_name.c_str());
        perf_scope_end();
    }
    EXPECT_EQ(count_lines(log, "perf scope '" + long_name + "' is 64 chars, the limit is 63; not timed"), 2u);
    EXPECT_EQ(perf_cpu_scopes()->name_count, 0u);
    perf_stats_push(longest.c_str());
    perf_scope_end();
    ASSERT_EQ(perf_cpu_scopes()->name_count, 1u);
    EXPECT_EQ(perf_cpu_scopes()->names[0], longest);
}

TEST_F(PerfStatsTest, a_name_accumulates_within_a_frame_and_rolls_over_at_its_end) {
    const PerfCpuScopes* c = perf_cpu_scopes();
    for (u32 i = 0; i < 2; i++) {
        perf_stats_push("twice");
        os_sleep_us(2000);
        perf_scope_end();
    }
    f32 acc = c->acc_ms[0];
    EXPECT_GE(acc, 4.0f);
    perf_stats_push("left open");
    perf_stats_record_frame(16, 1, 0);
    EXPECT_EQ(c->last_ms[0], acc);
    EXPECT_EQ(c->acc_ms[0], 0.0f);
    EXPECT_EQ(c->depth, 0u);  // the open scope was dropped
    EXPECT_EQ(c->last_ms[1], 0.0f);
}

TEST_F(PerfStatsTest, an_application_bracket_runs_the_end_step_once_per_frame) {
    const PerfCpuScopes* c = perf_cpu_scopes();
    perf_stats_begin_frame();
    perf_stats_push("app");
    os_sleep_us(1000);
    perf_scope_end();
    EXPECT_FALSE(perf_stats_end_frame());
    f32 first = c->last_ms[0];
    EXPECT_GE(first, 1.0f);
    // Work after the application's end belongs to the next frame: the engine's record of this
    // frame does not roll it over a second time.
    perf_stats_push("app");
    perf_scope_end();
    f32 pending = c->acc_ms[0];
    perf_stats_record_frame(16, 1, 0);
    EXPECT_EQ(c->last_ms[0], first);
    EXPECT_EQ(c->acc_ms[0], pending);
    perf_stats_record_frame(16, 1, 0);
    EXPECT_EQ(c->last_ms[0], pending);
    EXPECT_EQ(perf_stats_summary(0).frames, 2u);
}

// ---- Perf windows ----

TEST_F(PerfStatsTest, a_window_reports_once_with_averages_extremes_and_the_median) {
    TestLogCapture log;
    perf_window_begin(4);
    EXPECT_EQ(log.last(), "perf_window: measuring 4 frames");
    bool reported[5] = {};
    for (u32 i = 0; i < 5; i++) {
        perf_stats_push("work");
        perf_scope_end();
        perf_stats_record_frame(16, (f32)(i + 1), 0);
        reported[i] = log.last().rfind("=== perf stats", 0) == 0;
    }
    EXPECT_EQ(std::vector<bool>(reported, reported + 5), (std::vector<bool>{false, false, false, true, true}));
    ASSERT_EQ(count_lines(log, "=== perf stats"), 1u);  // further frames write nothing
    std::string report = log.lines[log.lines.size() - 1].message;
    EXPECT_EQ(report.rfind("=== perf stats (4 frames after 0 warmup) ===\n"
                           "  cpu: avg=2.5 ms  min=1 ms  max=4 ms  p50=3 ms\n"
                           "  dt: avg=0 ms  min=0 ms  max=0 ms  p50=0 ms\n"
                           "  gpu (frame): avg=0 ms  min=0 ms  max=0 ms  p50=0 ms\n"
                           "  draws: avg=0 min=0 max=0\n"
                           "  triangles: avg=0 min=0 max=0\n"
                           "  pipeline binds: avg=0 min=0 max=0\n"
                           "  work: avg=",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("\n  cpu mem used: avg="), std::string::npos) << report;
    EXPECT_NE(report.find("\n  cpu mem commit: avg="), std::string::npos) << report;
    EXPECT_NE(report.find("\n  gpu mem: avg="), std::string::npos) << report;
}

TEST_F(PerfStatsTest, window_frame_counts_outside_the_range_are_refused) {
    TestLogCapture log;
    for (u32 frames : {0u, 3001u}) {
        perf_window_begin(frames);
        EXPECT_EQ(log.last(), "perf_window_begin: " + std::to_string(frames) + " frames is outside 1..3000");
    }
    // A window of one frame: the average, extremes and median agree.
    perf_window_begin(1);
    perf_stats_record_frame(16, 7.5f, 0);
    EXPECT_EQ(log.last().rfind("=== perf stats (1 frames after 0 warmup) ===\n"
                               "  cpu: avg=7.5 ms  min=7.5 ms  max=7.5 ms  p50=7.5 ms\n",
                               0),
              0u)
        << log.last();
}

TEST_F(PerfStatsTest, a_level_change_restarts_a_running_window_only) {
    TestLogCapture log;
    // The idle default window counts as unfinished.
    perf_gpu_profile_set(2);
    EXPECT_EQ(log.last(), "perf_window: restarted at gpu_profile level 2, measuring 100 frames");
    perf_window_begin(3);
    perf_stats_record_frame(16, 1, 0);
    perf_stats_record_frame(16, 1, 0);
    perf_gpu_profile_set(1);
    EXPECT_EQ(log.lines[log.lines.size() - 2].message, "gpu_profile: level 1");
    EXPECT_EQ(log.last(), "perf_window: restarted at gpu_profile level 1, measuring 3 frames");
    perf_stats_record_frame(16, 1, 0);
    perf_stats_record_frame(16, 1, 0);
    EXPECT_EQ(count_lines(log, "=== perf stats"), 0u);
    perf_stats_record_frame(16, 1, 0);
    EXPECT_EQ(count_lines(log, "=== perf stats (3 frames after 0 warmup)"), 1u);
    perf_gpu_profile_set(0);
    EXPECT_EQ(log.last(), "gpu_profile: level 0");
    // The same level again only says so; level 3 is refused.
    perf_gpu_profile_set(0);
    EXPECT_EQ(log.last(), "gpu_profile: level 0");
    perf_gpu_profile_set(3);
    EXPECT_EQ(log.last(), "perf_gpu_profile_set: level 3 is not 0, 1 or 2");
    EXPECT_EQ(perf_gpu_profile_level(), 0u);
}

TEST_F(PerfStatsTest, bracketed_frames_get_the_default_window_after_200_frames) {
    TestLogCapture log;
    u32 reports_at = 0;
    for (u32 frame = 1; frame <= 210; frame++) {
        perf_stats_begin_frame();
        if (perf_stats_end_frame()) reports_at = reports_at ? 9999 : frame;
    }
    EXPECT_EQ(reports_at, 200u);
    EXPECT_EQ(count_lines(log, "=== perf stats (100 frames after 100 warmup) ==="), 1u);
}

// ---- GPU scopes without a device ----

TEST_F(PerfStatsTest, gpu_scopes_at_level_0_record_nothing) {
    perf_gpu_scope_begin("pass");
    perf_gpu_scope_end();
    EXPECT_EQ(perf_gpu_scope_count(), 0u);
    EXPECT_EQ(perf_gpu_scope_name(0), nullptr);
    EXPECT_EQ(perf_gpu_scope_ms(0), 0.0f);
    EXPECT_EQ(perf_gpu_scope_span_ms(0), 0.0f);
    EXPECT_EQ(perf_gpu_scope_ms_by_name("pass"), -1.0f);
    EXPECT_FALSE(perf_gpu_scopes_resolved());
    // Without a device the name registers but no timer can be made.
    perf_gpu_profile_set(1);
    perf_gpu_scope_begin("pass");
    perf_gpu_scope_end();
    EXPECT_EQ(perf_gpu_scope_count(), 1u);
    EXPECT_STREQ(perf_gpu_scope_name(0), "pass");
    EXPECT_EQ(perf_gpu_scope_ms_by_name("pass"), 0.0f);
    perf_stats_record_frame(16, 1, 0);
    EXPECT_FALSE(perf_gpu_scopes_resolved());
}

TEST(PerfStats, attribution_charges_each_name_from_the_previous_end) {
    struct Case {
        const char* what;
        std::vector<f32> last_end;
        std::vector<f32> attributed;
    } cases[] = {
        {"walked in the order of their ends", {2, 5, 4}, {2, 1, 2}},
        {"an unresolved name gets 0", {-1, 3}, {0, 3}},
        {"equal ends keep name order", {3, 3, 1}, {2, 0, 1}},
    };
    for (const Case& c : cases) {
        PerfGpuScopes g = {};
        g.gpu_name_count = (u32)c.last_end.size();
        for (u32 i = 0; i < g.gpu_name_count; i++) {
            g.gpu_last_end_ms[i] = c.last_end[i];
            g.gpu_attributed_ms[i] = 99;
        }
        perf_gpu_attribute(&g);
        EXPECT_EQ(std::vector<f32>(g.gpu_attributed_ms, g.gpu_attributed_ms + g.gpu_name_count), c.attributed)
            << c.what;
    }
}

// ---- GPU scopes over a timer double ----

struct PerfStatsTimersTest : PerfStatsTest {
    PerfGpuTimerDoubleScope timers;
    void SetUp() override {
        PerfStatsTest::SetUp();
        perf_gpu_profile_set(1);
    }
    // One frame: each name opens one scope per entry of `uses`, then the end-of-frame step runs.
    void frame(const std::vector<const char*>& uses) {
        for (const char* name : uses) {
            perf_gpu_scope_begin(name);
            perf_gpu_scope_end();
        }
        perf_stats_record_frame(16, 1, 0);
    }
};

TEST_F(PerfStatsTimersTest, known_spans_give_spans_and_times_attributed_by_successive_ends) {
    // Last ends 2, 5 and 4: walked as 2, 4, 5, so "a" gets 2, "c" 4 − 2, "b" 5 − 4.
    timers.span("a", 0, 0, 2);
    timers.span("b", 0, 1, 5);
    timers.span("c", 0, 3, 4);
    // Two instances of "d": the span runs from the earlier start to the later end.
    timers.span("d", 0, 0.5f, 1);
    timers.span("d", 1, 1.5f, 1.75f);
    frame({"a", "b", "c", "d", "d"});
    ASSERT_TRUE(perf_gpu_scopes_resolved());
    const PerfGpuScopes* g = perf_gpu_scopes();
    ASSERT_EQ(g->gpu_name_count, 4u);
    EXPECT_EQ(g_perf_timer_double.created, 5u);
    EXPECT_EQ(std::vector<f32>(g->gpu_last_end_ms, g->gpu_last_end_ms + 4), (std::vector<f32>{2, 5, 4, 1.75f}));
    EXPECT_EQ(std::vector<f32>(g->gpu_span_ms, g->gpu_span_ms + 4), (std::vector<f32>{2, 4, 1, 1.25f}));
    // "d" ends first (1.75) and takes everything before it; "a" then gets 2 − 1.75.
    EXPECT_EQ(std::vector<f32>(g->gpu_attributed_ms, g->gpu_attributed_ms + 4), (std::vector<f32>{0.25f, 1, 2, 1.75f}));
    EXPECT_EQ(perf_gpu_scope_ms_by_name("b"), 1.0f);
    EXPECT_EQ(perf_gpu_scope_span_ms(1), 4.0f);
    // The timers are reused in the next frame: none is made anew.
    frame({"a", "b", "c", "d", "d"});
    EXPECT_EQ(g_perf_timer_double.created, 5u);
    EXPECT_EQ(g_perf_timer_double.begun, 10u);
    EXPECT_EQ(g_perf_timer_double.ended, 10u);
}

TEST_F(PerfStatsTimersTest, history_keeps_twenty_columns_and_repeats_a_frame_that_resolved_nothing) {
    const PerfGpuScopes* g = perf_gpu_scopes();
    for (u32 f = 0; f < 25; f++) {
        timers.span("pass", 0, 0, (f32)(f + 1));
        frame({"pass"});
        EXPECT_EQ(g->gpu_history_index, (f + 1) % PERF_GPU_HISTORY) << f;
    }
    // Frame f wrote column f mod 20: columns 0..4 hold frames 20..24, 5..19 frames 5..19.
    for (u32 c = 0; c < PERF_GPU_HISTORY; c++) {
        u32 f = c < 5 ? c + 20 : c;
        EXPECT_EQ(g->gpu_history_ms[0][c], (f32)(f + 1)) << c;
    }
    // Nothing resolves: the step says so and the history repeats the last attributed time.
    timers.clear();
    frame({"pass"});
    EXPECT_FALSE(perf_gpu_scopes_resolved());
    EXPECT_EQ(g->gpu_history_ms[0][5], 25.0f);
    EXPECT_EQ(perf_gpu_scope_ms(0), 25.0f);
    // A name whose timers never resolve gets 0 once another name resolves.
    timers.span("other", 0, 0, 3);
    frame({"pass", "other"});
    EXPECT_EQ(perf_gpu_scope_ms(0), 0.0f);
    EXPECT_EQ(perf_gpu_scope_span_ms(0), 0.0f);
    EXPECT_EQ(perf_gpu_scope_ms(1), 3.0f);
}

TEST_F(PerfStatsTimersTest, names_timers_and_instances_stop_at_their_limits) {
    // 48 names take 48 timers; the 49th name is a silent no-op.
    std::vector<std::string> names;
    for (u32 i = 0; i < PERF_GPU_NAMES + 1; i++) names.push_back("scope " + std::to_string(i));
    for (const std::string& n : names) {
        timers.span(n.c_str(), 0, 0, 1);
        perf_gpu_scope_begin(n.c_str());
        perf_gpu_scope_end();
    }
    EXPECT_EQ(perf_gpu_scope_count(), PERF_GPU_NAMES);
    EXPECT_STREQ(perf_gpu_scope_name(PERF_GPU_NAMES - 1), "scope 47");
    EXPECT_EQ(perf_gpu_scope_name(PERF_GPU_NAMES), nullptr);
    EXPECT_EQ(perf_gpu_scope_ms_by_name("scope 48"), -1.0f);
    EXPECT_EQ(g_perf_timer_double.created, PERF_GPU_NAMES);
    // Twelve more instances of one name reach the 60-timer total; the rest are ignored.
    for (u32 i = 0; i < 20; i++) {
        perf_gpu_scope_begin("scope 0");
        perf_gpu_scope_end();
    }
    EXPECT_EQ(g_perf_timer_double.created, PERF_GPU_TIMERS_TOTAL);
    EXPECT_EQ(g_perf_timer_double.begun, PERF_GPU_TIMERS_TOTAL);
    perf_stats_record_frame(16, 1, 0);
    // With room left, a name's 21st scope in one frame is still ignored.
    perf_gpu_profile_set(2);
    EXPECT_EQ(g_perf_timer_double.destroyed, PERF_GPU_TIMERS_TOTAL);
    for (u32 i = 0; i < PERF_GPU_TIMERS_PER_NAME + 1; i++) {
        perf_gpu_scope_begin("one");
        perf_gpu_scope_end();
    }
    EXPECT_EQ(g_perf_timer_double.created, PERF_GPU_TIMERS_TOTAL + PERF_GPU_TIMERS_PER_NAME);
}

// A level change forgets the GPU names and their figures: a name taking a forgotten name's index starts
// from zero, in its figures and in a perf window.
TEST_F(PerfStatsTimersTest, a_name_after_a_level_change_starts_without_the_forgotten_names_figures) {
    timers.span("old", 0, 0, 7);
    frame({"old"});
    perf_gpu_profile_set(2);  // forgets "old"; "new" takes its index and never resolves
    frame({"new"});
    const PerfGpuScopes* g = perf_gpu_scopes();
    EXPECT_EQ(perf_gpu_scope_ms_by_name("new"), 0.0f);
    for (u32 c = 0; c < PERF_GPU_HISTORY; c++) EXPECT_EQ(g->gpu_history_ms[0][c], 0.0f) << c;
}

TEST_F(PerfStatsTimersTest, a_name_that_appears_mid_window_reports_nothing_of_an_earlier_windows_name) {
    TestLogCapture log;
    timers.span("a", 0, 0, 1);
    timers.span("x", 0, 1, 10);
    perf_window_begin(2);
    frame({"a", "x"});
    frame({"a", "x"});
    perf_gpu_profile_set(2);  // forgets "a" and "x"; "c" later takes the index "x" had
    timers.span("b", 0, 0, 1);
    timers.span("c", 0, 1, 2);
    perf_window_begin(4);
    for (const auto& uses : std::vector<std::vector<const char*>>{{"b"}, {"b"}, {"b", "c"}, {"b", "c"}}) frame(uses);
    EXPECT_NE(log.last().find("\n  c: avg=0.5 ms  min=0 ms  max=1 ms  p50=1 ms\n"), std::string::npos) << log.last();
}

// ---- GPU scopes on the device ----

struct PerfStatsGpuTest : PerfStatsTest {
    TestEnv env{"QV_GPU_VALIDATE", "1"};
    TestEnv threads{"LP_NUM_THREADS", "2"};
    void SetUp() override {
        PerfStatsTest::SetUp();
        GpuInitDesc desc = {};
        desc.offscreen = 1;
        desc.width = desc.height = 16;
        ASSERT_EQ(gpu_init(&desc), 1u);
    }
    void TearDown() override {
        perf_stats_reset();  // destroys the scope timers before the device goes
        gpu_test_shutdown();
    }
};

TEST_F(PerfStatsGpuTest, scope_times_are_non_negative_and_ordered) {
    perf_gpu_profile_set(1);
    GpuTimer own = gpu_create_timer("own timer");
    TestLogCapture log;
    perf_window_begin(6);
    for (u32 frame = 0; frame < 6; frame++) {
        gpu_begin_frame();
        gpu_timer_begin(own);
        gpu_timer_end(own);
        // Two instances of "first" around one of "second": two timers for "first".
        perf_gpu_scope_begin("first");
        perf_gpu_scope_end();
        perf_gpu_scope_begin("second");
        perf_gpu_scope_begin("nested begin is ignored");
        perf_gpu_scope_end();
        perf_gpu_scope_end();  // the inner end closed "second": nothing left to end
        perf_gpu_scope_begin("first");
        perf_gpu_scope_end();
        perf_stats_record_frame(16, 1, (f32)gpu_frame_gpu_ms());
        gpu_end_frame();
    }
    ASSERT_EQ(perf_gpu_scope_count(), 2u);
    EXPECT_EQ(gpu_timer_count(), 4u);  // first ×2, second, and the own timer
    EXPECT_TRUE(perf_gpu_timer_is_scope(gpu_timer_at(1)));
    EXPECT_FALSE(perf_gpu_timer_is_scope(own));
    ASSERT_TRUE(perf_gpu_scopes_resolved());
    const PerfGpuScopes* g = perf_gpu_scopes();
    for (u32 i = 0; i < 2; i++) {
        EXPECT_GE(g->gpu_span_ms[i], 0.0f) << i;
        EXPECT_GE(g->gpu_attributed_ms[i], 0.0f) << i;
        EXPECT_EQ(g->gpu_vertex_ms[i], 0.0f) << i;
    }
    // "first" ends last (its second instance) and spans "second" entirely.
    EXPECT_LE(g->gpu_last_end_ms[1], g->gpu_last_end_ms[0]);
    EXPECT_GE(g->gpu_span_ms[0], g->gpu_span_ms[1]);
    EXPECT_FLOAT_EQ(perf_gpu_scope_ms_by_name("second"), g->gpu_last_end_ms[1]);
    EXPECT_FLOAT_EQ(perf_gpu_scope_ms_by_name("first"), g->gpu_last_end_ms[0] - g->gpu_last_end_ms[1]);
    EXPECT_EQ(g->gpu_history_ms[0][(g->gpu_history_index + PERF_GPU_HISTORY - 1) % PERF_GPU_HISTORY],
              g->gpu_attributed_ms[0]);
    // The report lists the own timer once, each scope with its span and no vertex row.
    std::string report = log.last();
    EXPECT_NE(report.find("\n  own timer: avg="), std::string::npos) << report;
    EXPECT_NE(report.find("\n  first: avg="), std::string::npos) << report;
    EXPECT_NE(report.find("\n    first span: avg="), std::string::npos) << report;
    EXPECT_NE(report.find("\n    second span: avg="), std::string::npos) << report;
    EXPECT_EQ(report.find("vertex"), std::string::npos) << report;
    // A level change forgets the names and destroys the scope timers.
    perf_gpu_profile_set(2);
    EXPECT_EQ(perf_gpu_scope_count(), 0u);
    EXPECT_EQ(gpu_timer_count(), 1u);
    gpu_destroy_timer(own);
}

// A timer made mid-window reports nothing for the frames before it: not the figures an earlier
// window's timer left at its place in the timer order.
TEST_F(PerfStatsGpuTest, a_timer_made_mid_window_reports_nothing_of_an_earlier_windows_timer) {
    auto frame = [](GpuTimer timer) {
        gpu_begin_frame();
        if (timer) {
            gpu_timer_begin(timer);
            gpu_timer_end(timer);
        }
        perf_stats_record_frame(16, 1, 0);
        gpu_end_frame();
    };
    GpuTimer early = gpu_create_timer("early");
    for (u32 i = 0; i < 8; i++) frame(early);  // its results have come back
    TestLogCapture log;
    perf_window_begin(3);
    for (u32 i = 0; i < 3; i++) frame(early);
    std::string first = log.last();
    gpu_destroy_timer(early);
    perf_window_begin(4);
    frame(0);
    frame(0);
    GpuTimer late = gpu_create_timer("late");  // takes the place "early" had in the timer order
    frame(late);
    frame(late);
    std::string report = log.last();
    size_t row = report.find("\n  late: avg=");
    ASSERT_NE(row, std::string::npos) << report;
    std::string line = report.substr(row + 1, report.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(" min=0 ms "), std::string::npos) << "the frames before it read 0\n" << first << report;
    gpu_destroy_timer(late);
}

}  // namespace
