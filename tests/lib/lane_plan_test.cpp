// Tests of the lane plan and the lane watchdog.
#include "lib/lane_plan.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/lane_barrier.h"
#include "lib/lane_watchdog.h"
#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"
#include "os/os_env.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "support/test_env.h"

namespace {

// A processor table of `cores` cores with `smt` threads each, in topology order; the first
// `class0` cores are class 0, the rest class 1.
struct FakeCpu {
    // info.processors points into this vector's buffer, so nothing may be added after
    // construction, and a copied FakeCpu would still point at the original's storage.
    std::vector<OsCpuLogical> procs;
    OsCpuInfo info = {};
    FakeCpu(u32 cores, u32 smt, u32 class0) {
        for (u32 c = 0; c < cores; c++)
            for (u32 t = 0; t < smt; t++) {
                OsCpuLogical p = {};
                p.core_index = c;
                p.logical = c * smt + t;
                // The id is one more than the logical number, so a plan that returned ids where
                // indices belong would fail the order checks below.
                p.cpu_set_id = p.logical + 1;
                p.class_index = c < class0 ? 0 : 1;
                p.thread_index = (u8)t;
                procs.push_back(p);
            }
        // Taken after the loop because push_back may move the buffer as it grows.
        info.processors = procs.data();
        info.logical_count = cores * smt;
        info.core_count = cores;
        // With 16 class-0 cores of 24 this gives two classes holding 16 and 8 cores; with 8 of 8
        // it gives one class and a zero second entry.
        info.class_count = class0 < cores ? 2 : 1;
        info.cores_per_class[0] = class0;
        info.cores_per_class[1] = cores - class0;
    }
};

TEST(LanePlan, lane_count_parse_accepts_auto_and_positive_counts) {
    struct Case {
        const char* text;
        bool ok;
        u32 value;
    } cases[] = {
        {"auto", true, 0},   {"1", true, 1},     {"128", true, 128},       {"999999999", true, 999999999},
        {"0", false, 0},     {"-3", false, 0},   {"1234567890", false, 0}, {"", false, 0},
        {nullptr, false, 0}, {"Auto", false, 0}, {"12a", false, 0},        {" 4", false, 0},
    };
    for (const Case& c : cases) {
        // No accepted text in the table parses to 77, so a parser that returns true without
        // storing a value is caught. "auto" must store 0.
        u32 v = 77;
        EXPECT_EQ(lane_count_parse(c.text, &v), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    EXPECT_EQ(lane_count_clamp(0), 1u);
    EXPECT_EQ(lane_count_clamp(128), 128u);
    lane_test::LogCapture log;
    EXPECT_EQ(lane_count_clamp(300), 128u);
    EXPECT_EQ(log.count_containing("300 lanes requested, running 128 (QV_MAX_LANES)"), 1u);
}

TEST(LanePlan, cores_come_before_smt_siblings_and_the_log_counts_them) {
    FakeCpu cpu(8, 2, 8);
    u32 order[32];
    ASSERT_EQ(lane_plan_cpu_order(&cpu.info, order, 32), 16u);
    for (u32 i = 0; i < 8; i++) {
        // With two threads per core, core c owns entries 2c and 2c + 1. The order is therefore 0,
        // 2, ... 14 for the first threads, then 1, 3, ... 15 for the siblings.
        EXPECT_EQ(order[i], 2 * i);
        EXPECT_EQ(order[8 + i], 2 * i + 1);
    }
    LanePlan plan;
    // The last argument caps the threads, and ~0u is too high to cut anything. The 12 lanes take
    // the 8 cores first and then 4 siblings, while the plan still has a thread for each of the 16
    // processors.
    lane_plan_build(&plan, &cpu.info, 12, LANE_PLAN_SOURCE_OPTION, ~0u);
    EXPECT_EQ(plan.threads, 16u);
    EXPECT_EQ(plan.lanes, 12u);
    lane_test::LogCapture log;
    lane_plan_log(&plan, &cpu.info);
    EXPECT_EQ(
        log.count_containing("lanes: 12 (--lanes) of 16 threads, 8 on class-0 cores, 4 on SMT siblings, placement off"),
        1u)
        << log.all();
}

TEST(LanePlan, requests_past_the_limit_are_cut_and_the_order_repeats) {
    FakeCpu cpu(8, 2, 8);
    LanePlan plan;
    lane_test::LogCapture log;
    lane_plan_build(&plan, &cpu.info, 200, LANE_PLAN_SOURCE_ENV, ~0u);
    EXPECT_EQ(log.count_containing("200 lanes requested, running 128 (QV_MAX_LANES)"), 1u) << log.all();
    EXPECT_EQ(plan.threads, 128u);
    EXPECT_EQ(plan.lanes, 128u);
    // Only 16 processors exist, so entry 16 repeats entry 0 and each processor ends up with 8 of
    // the 128 threads.
    for (u32 j = 0; j < 128; j++) EXPECT_EQ(plan.cpu[j], plan.cpu[j % 16]);
    // The cap of 4 lies below both the request and the 16 processors, so it lowers the thread
    // count too, not just the lanes.
    lane_plan_build(&plan, &cpu.info, 9, LANE_PLAN_SOURCE_ENV, 4);
    EXPECT_EQ(log.count_containing("9 lanes requested, running 4 (the most this platform can start)"), 1u);
    EXPECT_EQ(plan.threads, 4u);
    lane_plan_build(&plan, &cpu.info, 0, LANE_PLAN_SOURCE_AUTO, 0);
    EXPECT_EQ(plan.threads, 1u) << "a limit of 0 allows one thread";
}

TEST(LanePlan, automatic_count_takes_the_class_zero_cores) {
    struct Case {
        u32 cores, smt, class0, quota;
        u32 threads, lanes;
    } cases[] = {
        {24, 1, 16, 0, 24, 16},  // hybrid: the 16 class-0 cores
        {8, 2, 8, 0, 16, 8},     // one class: every core once
        {8, 2, 8, 4, 4, 4},      // a quota of 4 processors
    };
    for (const Case& c : cases) {
        FakeCpu cpu(c.cores, c.smt, c.class0);
        // A quota of 0 means no quota. A quota of 4 lowers the 16 threads and the 8 lanes alike to
        // 4.
        cpu.info.processor_quota = c.quota;
        LanePlan plan;
        lane_plan_build(&plan, &cpu.info, 0, LANE_PLAN_SOURCE_AUTO, ~0u);
        EXPECT_EQ(plan.threads, c.threads);
        EXPECT_EQ(plan.lanes, c.lanes);
    }
}

TEST(LanePlan, option_beats_environment_beats_configuration) {
    TestEnv env;
    env.set("QV_LANES", nullptr);
    env.set("QV_LANE_PLACEMENT", nullptr);
    LanePlan plan;
    lane_test::LogCapture log;
    // A refused option falls through to the next source instead of failing, here to the configured
    // 3. The empty string counts as a given but bad option, while nullptr further down means no
    // option at all.
    for (const char* bad : {"0", "-3", "1234567890", ""}) {
        lane_plan_make(&plan, bad, 3);
        EXPECT_EQ(plan.source, (u32)LANE_PLAN_SOURCE_CONFIG) << bad;
        EXPECT_EQ(plan.lanes, 3u);
        // The warning quotes the refused text, so each pass searches for a different string and
        // the count stays 1 although all passes share one log.
        std::string warning =
            std::string("--lanes \"") + bad + "\" is neither a positive count nor \"auto\"; ignoring it";
        EXPECT_EQ(log.count_containing(warning), 1u) << log.all();
    }
    // "auto" is a valid choice, so it wins over the configured 3 and is kept as a request of 0.
    // The resulting lane count depends on the machine and is not checked.
    lane_plan_make(&plan, "auto", 3);
    EXPECT_EQ(plan.source, (u32)LANE_PLAN_SOURCE_OPTION);
    EXPECT_EQ(plan.requested, 0u);

    env.set("QV_LANES", "5");
    lane_plan_make(&plan, nullptr, 3);
    EXPECT_EQ(plan.source, (u32)LANE_PLAN_SOURCE_ENV);
    EXPECT_EQ(plan.lanes, 5u);
    lane_plan_make(&plan, "2", 3);
    EXPECT_EQ(plan.source, (u32)LANE_PLAN_SOURCE_OPTION);
    EXPECT_EQ(plan.lanes, 2u);
    env.set("QV_LANES", "lots");
    // A configured count of 0 expresses no wish, so after the bad variable is ignored the plan
    // ends at the automatic source.
    lane_plan_make(&plan, nullptr, 0);
    EXPECT_EQ(plan.source, (u32)LANE_PLAN_SOURCE_AUTO);
    EXPECT_EQ(log.count_containing("QV_LANES=\"lots\" is neither a positive count nor \"auto\"; ignoring it"), 1u);

    EXPECT_EQ(plan.placement, 0u);
    // The match is case-sensitive: "ON" is refused with a warning and placement stays off.
    env.set("QV_LANE_PLACEMENT", "ON");
    lane_plan_make(&plan, nullptr, 0);
    EXPECT_EQ(plan.placement, 0u);
    EXPECT_EQ(log.count_containing("QV_LANE_PLACEMENT=\"ON\" is neither \"on\" nor \"off\"; keeping off"), 1u);
    env.set("QV_LANE_PLACEMENT", "on");
    lane_plan_make(&plan, "2", 0);
    EXPECT_EQ(plan.placement, 1u);
    lane_plan_apply(&plan, 0);             // the test thread may run on the planned processors
    lane_plan_apply(&plan, plan.threads);  // past the plan: nothing
}

// Every lane runs with the lanes' short scheduler turn, and lane 0 keeps the raised priority it
// is given before it is placed: the turn is set by rewriting the thread's scheduling record.
TEST(LanePlan, lanes_run_with_the_short_turn_and_lane_0_keeps_its_priority) {
    int may_raise = 0, has_turns = 0;
    // The probe runs on a throwaway thread because Linux applies both settings to a single thread,
    // so they vanish with it and leave the test thread unchanged.
    std::thread([&] {
        may_raise = setpriority(PRIO_PROCESS, (id_t)os_thread_id(), -1) == 0;
        has_turns = os_thread_set_turn(QV_LANE_TURN_NS);
    }).join();
    if (!has_turns) GTEST_SKIP() << "this kernel has no per-thread turns";
    // Static storage lets the captureless lambda reach the arrays. Each lane writes only its own
    // slot, so no lock is needed.
    static u64 turn[3];
    static int nice[3];
    lane_test::run_lanes(3, [](u32 lane) {
        turn[lane] = os_thread_turn_ns();
        nice[lane] = getpriority(PRIO_PROCESS, (id_t)os_thread_id());
    });
    for (u32 lane = 0; lane < 3; lane++) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(turn[lane], (u64)QV_LANE_TURN_NS);
        // Raising the priority takes a privilege the test may lack; then lane 0 is expected at 0
        // like the others.
        EXPECT_EQ(nice[lane], lane == 0 && may_raise ? -1 : 0);
    }
}

// Once other threads run, os_env_set keeps values in the engine's own table rather than the C
// library's environment; the plan must still see them. A child process keeps the table's entries
// out of the other tests.
TEST(LanePlanDeathTest, sees_variables_set_while_other_threads_run) {
    // The block runs in the child, whose memory the parent cannot see, so the findings travel as
    // text on stderr. The held mutex keeps the second thread alive until the plan is made. "apart
    // 1" means getenv found nothing, and 6 lanes instead of the configured 3 shows that the plan
    // read the table.
    EXPECT_EXIT(
        {
            unsetenv("QV_LANES");
            unsetenv("QV_LANE_PLACEMENT");
            std::mutex hold;
            hold.lock();
            std::thread other([&hold] { std::lock_guard<std::mutex> wait(hold); });
            bool set = os_env_set("QV_LANES", "6") && os_env_set("QV_LANE_PLACEMENT", "on");
            bool stored_apart = getenv("QV_LANES") == nullptr;
            LanePlan plan;
            lane_plan_make(&plan, nullptr, 3);
            hold.unlock();
            other.join();
            fprintf(stderr, "set %d apart %d: %u lanes from %s, placement %u\n", set, stored_apart, plan.lanes,
                    lane_plan_source_name(plan.source), plan.placement);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "set 1 apart 1: 6 lanes from QV_LANES, placement 1");
}

// ---- Watchdog ----

TEST(LaneWatchdog, environment_overrides_the_configured_limit) {
    // Leading blanks are skipped and text after the digits is ignored, so " 15x" gives 15. Both
    // "off" and "0" give 0 without a warning.
    struct Case {
        const char* value;
        u32 expected;
        bool warns;
    } cases[] = {
        {"off", 0, false}, {"0", 0, false}, {" 15x", 15, false}, {"\t7", 7, false},
        {"abc", 42, true}, {"", 42, true},  {"OFF", 42, true},
    };
    for (const Case& c : cases) {
        TestEnv env("QV_WATCHDOG_S", c.value);
        lane_test::LogCapture log;
        // No accepted value in the table equals 42, so reading 42 back proves the fallback.
        lane_watchdog_configure(42, 0);
        EXPECT_EQ(lane_watchdog_seconds(), c.expected) << "'" << c.value << "'";
        std::string warning =
            std::string("QV_WATCHDOG_S=\"") + c.value + "\" is neither seconds nor \"off\"; keeping 42 s";
        EXPECT_EQ(log.count_containing(warning), c.warns ? 1u : 0u) << log.all();
    }
    // The limit outlives the test, so a long one is set to keep later tests from running under 42
    // s.
    lane_watchdog_configure(600, 0);
}

TEST(LaneWatchdog, gap_counts_only_time_beyond_twice_the_slice) {
    u64 last = os_now_ns() - 50 * 1000000ull;
    f64 gap = lane_watchdog_gap_ms(&last, 10.0);
    // About 50 ms have passed against a slice of 10 ms. The bound of 40 allows one slice to be
    // taken off; taking off two would give about 30 and fail. The upper bound is loose to allow
    // for a busy machine.
    EXPECT_GE(gap, 40.0);
    EXPECT_LT(gap, 1000.0);
    // The time since the last mark is far below twice 1000 ms, so the gap is exactly zero.
    EXPECT_EQ(lane_watchdog_gap_ms(&last, 1000.0), 0.0);
}

// Lane 2 arrives late; lanes 0 and 1 both time out, and one report names lane 2 only.
TEST(LaneWatchdog, late_lane_is_reported_once_by_name) {
    TestEnv env("QV_WATCHDOG_S", nullptr);
    // The second argument of 0 keeps the report from ending the process; the death test below
    // passes 1.
    lane_watchdog_configure(1, 0);
    lane_test::LogCapture log;
    lane_test::run_lanes(3, [](u32 lane) {
        // 1.4 s is past the 1 s limit, so the waiting lanes time out, yet the lane still arrives
        // and the run can finish.
        if (lane == 2) os_sleep_us(1400000);
        lane_barrier();
    });
    lane_watchdog_configure(600, 0);
    std::string all = log.all();
    EXPECT_EQ(log.count_containing("lane watchdog: lane 2 has not arrived after 1 s waiting on the all-lane barrier -- "
                                   "the frame is stuck in that lane's code"),
              1u)
        << all;
    EXPECT_EQ(log.count_containing("lane watchdog: lane 2 cpu"), 1u) << all;
    EXPECT_EQ(log.count_containing("lane 0 has not arrived"), 0u) << all;
    EXPECT_EQ(log.count_containing("lane 1 has not arrived"), 0u) << all;
}

TEST(LaneWatchdogDeathTest, fatal_report_ends_the_process) {
    EXPECT_DEATH(
        {
            unsetenv("QV_WATCHDOG_S");
            lane_watchdog_configure(1, 1);
            lane_test::run_lanes(2, [](u32 lane) {
                // The sleep is far longer than the limit, so the fatal report ends the child well
                // before this lane could reach the barrier.
                if (lane == 1) os_sleep_us(20000000);
                lane_barrier();
            });
        },
        "lane watchdog: lane 1 has not arrived after 1 s waiting on the all-lane barrier");
}

TEST(LaneWatchdog, snapshot_records_cpu_times_of_lane_threads) {
    static std::atomic<u64> before, after;
    lane_test::run_lanes(2, [](u32 lane) {
        if (lane == 0) before = lane_watchdog_snapshot();
        lane_barrier();
        if (lane == 0) after = lane_watchdog_snapshot();
        // This second barrier keeps lane 1 running until lane 0 has taken its second snapshot.
        lane_barrier();
    });
    // Only the second result must be above zero, because the first call may have no earlier
    // snapshot to report.
    EXPECT_GT(after.load(), 0u) << "the first snapshot's time is returned by the second";
    EXPECT_GE(after.load(), before.load());
}

}  // namespace
