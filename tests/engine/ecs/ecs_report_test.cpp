// The scheduling report from synthetic task records with known times and rows: per-system rows,
// busy, wall, imbalance and critical time, the window summary and its text, the warning latches,
// lock-step busy time, and the row limit of the text.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Feeds hand-made task records to the scheduling report, so that each number in its summary, rows
// and text can be worked out by hand. Records go through ecs_report_account into the open window,
// and closing the window makes it readable through ecs_report_last and ecs_report_text. The
// warning tests skip the records and call the warning functions directly, once per pass. The
// template gives each defined system a body function of its own, which is needed because a system
// is identified by its body.
template <int N>
void report_body(EcsRun*) {}

EcsQueryTerm g_rep_out[] = {{4, 4, "RA", ECS_ACCESS_OUT, 0, 0}};
EcsQueryTerm g_rep_in[] = {{4, 4, "RA", ECS_ACCESS_IN, 0, 0}};
EcsQueryTerm g_rep_res[] = {{0, 0, "RRes", ECS_ACCESS_IN, 0, ECS_TERM_RESOURCE}};

constexpr u64 kBase = 1000000;  // ns; task records start here
constexpr u64 kUs = 1000;

// Takes microseconds after kBase and stores nanoseconds: start 0 and end 300 become 1000000 and
// 1300000.
EcsTask task(EcsSystem* s, u64 start_us, u64 end_us, u64 rows, u8 lane = 0) {
    EcsTask t = {};
    t.system = s;
    t.start = kBase + start_us * kUs;
    t.end = kBase + end_us * kUs;
    t.rows = rows;
    t.lane = lane;
    return t;
}

TEST(EcsReport, window_numbers_and_text_from_known_tasks) {
    ecs_test_lanes(2, [](EcsWorld* w) {
        if (!is_main_thread()) return;
        u64 ra = ecs_component_register(w, 4, 4, "RA");
        // Gives A and B a table in common; a writer and a reader that share no table would not be
        // ordered.
        ecs_add(w, ecs_entity_create(w), ra);
        EcsSystem* a = ecs_system_define(w, report_body<0>, g_rep_out, 1, ecs_schedule_multi, 0, "A");
        EcsSystem* b = ecs_system_define(w, report_body<1>, g_rep_in, 1, ecs_schedule_single, 0, "B");
        ecs_system_queue(w, a->index);
        ecs_system_queue(w, b->index);
        ecs_schedule_build_one(w);  // A lanes 0, 1, join 2; B 3 after the join
        EXPECT_EQ(ecs_report_text(w, &w->allocator, 16).value, std::string("ecs report: no closed window yet"));
        ecs_report_set(w, 1);
        // Lanes of 100 and 300 us: busy is their sum, 400, wall is 300, and imbalance is the
        // longest over the mean, 300 / 200 = 1.5.
        EcsTask a_tasks[] = {task(a, 0, 100, 10, 0), task(a, 0, 300, 20, 1)};
        // Starts at 300 us, when A's longer lane ends, so the queue spans 0 to 400 us.
        EcsTask b_tasks[] = {task(b, 300, 400, 30)};
        EcsTask* sets[] = {a_tasks, b_tasks};
        // One entry per queued system, in queue order: the number of records its set points at.
        u8 widths[] = {2, 1};
        ecs_report_account(w, sets, widths, 2);
        ecs_report_window_close(w);

        EcsReportSummary sum;
        EcsReportRow rows[4];
        u32 count = 0;
        ecs_report_last(&sum, w, rows, 4, &count);
        EXPECT_EQ(sum.frames, 1u) << "no frame counted: the passes";
        EXPECT_EQ(sum.flushes, 1u);
        EXPECT_EQ(sum.lanes, 2u);
        // 400 us of A and 100 us of B, out of 400 us on each of 2 lanes.
        EXPECT_FLOAT_EQ(sum.utilization, 500.0f / 800.0f);
        EXPECT_FLOAT_EQ(sum.critical_us, 400.0f) << "A's lane 1, its join, then B";
        EXPECT_STREQ(sum.critical_system, "A");
        // A's 300 us of the 400 us path.
        EXPECT_FLOAT_EQ(sum.critical_share, 0.75f);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(rows[0].name, "A") << "ordered by busy time";
        // 10 rows on lane 0 and 20 on lane 1.
        EXPECT_FLOAT_EQ(rows[0].rows, 30.0f);
        EXPECT_FLOAT_EQ(rows[0].busy, 400.0f);
        EXPECT_FLOAT_EQ(rows[0].wall, 300.0f);
        EXPECT_FLOAT_EQ(rows[0].imbalance, 1.5f);
        EXPECT_FLOAT_EQ(rows[1].critical, 100.0f);
        EXPECT_EQ(std::string(ecs_report_text(w, &w->allocator, 16).value),
                  "ecs report: 1 frames, 1 flushes, 2 lanes: utilization 62.50 pct, 400.0 us of queue a frame, "
                  "critical path 400.0 us, critical system 'A' (75.0 pct of the path)\n"
                  "  A (multi): rows 30.0 us 400.0 wall_us 300.0 imbalance 1.500 critical_us 300.0\n"
                  "  B (single): rows 30.0 us 100.0 wall_us 100.0 imbalance 0.000 critical_us 100.0");
    });
}

TEST(EcsReport, warnings_latch_after_8_passes_once_per_system) {
    EcsTestWorld w;
    EcsSystem* single = ecs_system_define(w, report_body<2>, g_rep_in, 1, ecs_schedule_single, 0, "gather");
    EcsSystem* multi = ecs_system_define(w, report_body<3>, g_rep_in, 1, ecs_schedule_multi, 0, "uneven");
    TestLogCapture log;
    // The arguments after the system are lanes, rows, busy time of all lanes and time of the
    // longest lane, the times in ns. 5000 rows are above the limit of 1000, but a warning needs 8
    // such passes in a row.
    for (u32 pass = 1; pass <= 7; pass++) ecs_report_warn(w, single, 1, 5000, 10 * kUs, 10 * kUs);
    EXPECT_TRUE(log.lines.empty()) << "7 passes above the rows limit";
    ecs_report_warn(w, single, 1, 5000, 10 * kUs, 10 * kUs);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, 2);
    EXPECT_EQ(log.last(),
              "ecs report: single system 'gather' walks 5000 rows a run (limit 1000): its rows wait on one lane. "
              "Per-entity work belongs in the lanes, with a light single gathering the results (wiki engine/ecs, "
              "System kinds)");
    for (u32 pass = 0; pass < 20; pass++) ecs_report_warn(w, single, 1, 5000, 10 * kUs, 10 * kUs);
    EXPECT_EQ(log.lines.size(), 1u) << "never again";
    // Bit 1 records that the rows warning was given; the uneven lanes warning has bit 4, so the
    // two latch separately.
    EXPECT_EQ(single->warned, 1u);

    // 2.5 x the mean but the longest lane below the time limit: no warning however long.
    for (u32 pass = 0; pass < 20; pass++) ecs_report_warn(w, multi, 4, 100, 160 * kUs, 100 * kUs);
    // 160 us over 4 lanes is a mean of 40 us, and 100 / 40 = 2.5.
    EXPECT_EQ(multi->warned, 0u);
    // Above it, eight passes in a row, with a break in between restarting the count.
    for (u32 pass = 0; pass < 7; pass++) ecs_report_warn(w, multi, 4, 100, 1200 * kUs, 750 * kUs);
    // The mean is now 4000 / 4 = 1000 us, so a longest lane of 750 us is no longer uneven and the
    // count returns to 0.
    ecs_report_warn(w, multi, 4, 100, 4000 * kUs, 750 * kUs);
    for (u32 pass = 0; pass < 7; pass++) ecs_report_warn(w, multi, 4, 100, 1200 * kUs, 750 * kUs);
    EXPECT_EQ(multi->warned, 0u) << "the even pass reset the counter";
    // The eighth uneven pass since the reset: 1200 / 4 = 300 us mean and 750 / 300 = 2.5, the
    // ratio in the text.
    ecs_report_warn(w, multi, 4, 100, 1200 * kUs, 750 * kUs);
    EXPECT_EQ(multi->warned, 4u);
    EXPECT_EQ(log.last(),
              "ecs report: system 'uneven' has one lane at 750.0 us, 2.50 x the mean: its rows cost unevenly, so the "
              "other lanes wait. ecs_schedule_balanced claims rows as lanes free up");
}

TEST(EcsReport, warn_latch_rule) {
    // The latch needs only the system's record and a counter, so a zeroed system without a world
    // will do.
    EcsSystem s = {};
    u16 counter = 0;
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(ecs_report_warn_latch(&s, true, &counter, 2), 0);
    EXPECT_EQ(ecs_report_warn_latch(&s, true, &counter, 2), 1);
    // The condition still holds, but bit 2 is already set, so the warning is not given twice.
    EXPECT_EQ(ecs_report_warn_latch(&s, true, &counter, 2), 0);
    EXPECT_EQ(counter, 8u) << "stops at 8";
    // One pass without the condition clears the count, so the passes have to be consecutive.
    EXPECT_EQ(ecs_report_warn_latch(&s, false, &counter, 2), 0);
    EXPECT_EQ(counter, 0u);
}

TEST(EcsReport, lockstep_busy_counts_every_lane_and_text_keeps_16_rows) {
    ecs_test_lanes(4, [](EcsWorld* w) {
        if (!is_main_thread()) return;
        ecs_resource_register(w, 8, 8, "RRes");
        EcsSystem* lock = ecs_system_define(w, report_body<4>, g_rep_res, 1, ecs_schedule_lockstep, 0, "lock");
        ecs_report_set(w, 1);
        // One record on lane 0, although all 4 lanes take part in a lock-step system.
        EcsTask t = task(lock, 0, 100, 0);
        EcsTask* sets[] = {&t};
        u8 widths[] = {1};
        ecs_report_account(w, sets, widths, 1);
        EXPECT_EQ(lock->busy, 400 * kUs) << "one 100 us record stands for 4 lanes";

        using Body = void (*)(EcsRun*);
        // Defining a known body again returns its first system, so 19 systems need 19 functions.
        // The numbers start at 10 to stay clear of the instances used above; the shared name "s"
        // does not matter.
        Body bodies[] = {report_body<10>, report_body<11>, report_body<12>, report_body<13>, report_body<14>,
                         report_body<15>, report_body<16>, report_body<17>, report_body<18>, report_body<19>,
                         report_body<20>, report_body<21>, report_body<22>, report_body<23>, report_body<24>,
                         report_body<25>, report_body<26>, report_body<27>, report_body<28>};
        EcsTask tasks[19];
        EcsTask* many[19];
        u8 ones[19];
        for (u32 i = 0; i < 19; i++) {
            EcsSystem* s = ecs_system_define(w, bodies[i], g_rep_res, 1, ecs_schedule_single, 0, "s");
            // Each runs 1 us, one after the other, far below the 400 us of the lock-step system.
            tasks[i] = task(s, i, i + 1, 0);
            many[i] = &tasks[i];
            ones[i] = 1;
        }
        // The window is still open, so these 19 systems join the lock-step one and the report has
        // 20 to list.
        ecs_report_account(w, many, ones, 19);
        ecs_report_window_close(w);
        std::string text = ecs_report_text(w, &w->allocator, 16).value;
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        // A heading, 16 systems and the closing "and 4 more" are 18 lines, which have 17 newlines
        // between them.
        EXPECT_EQ(lines, 17u) << text;
        EXPECT_NE(text.find("\n  and 4 more"), std::string::npos) << text;
        EXPECT_NE(text.find("\n  lock (lockstep): "), std::string::npos) << "the busiest first";
    });
}

}  // namespace
