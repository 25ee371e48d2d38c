// Tests of lane scopes and wide scopes.
#include "lib/lane_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "os/os_cpu_topology.h"
#include "os/os_init.h"
#include "os/os_thread.h"
#include "os/os_time.h"

using lane_test::run_lanes;

namespace {

// ---- Scopes ----

TEST(LaneScope, narrow_scopes_run_on_the_first_lanes_and_the_rest_skip) {
    static std::atomic<u32> body_runs, outer_runs, bad;
    body_runs = outer_runs = bad = 0;
    run_lanes(6, [](u32 lane) {
        for (u32 round = 0; round < 100; round++) {
            ThreadContext* ctx = tctx_current();
            LaneBarrier* before = ctx->barrier;
            if (lane_scope_begin(6)) {  // n >= lanes: everyone, no barrier
                if (ctx->depth != 1) bad++;
                lane_scope_end();
            }
            if (lane_scope_begin(1)) {
                body_runs++;
                if (lane != 0 || lane_count() != 1) bad++;
                if (!lane_scope_begin(3)) bad++;  // n >= the one lane: runs, depth 2, no barrier
                lane_scope_end();
                lane_scope_end();
            }
            if (ctx->depth != 0 || ctx->barrier != before || ctx->lanes != 6) bad++;
            if (lane_scope_begin_default(3)) {
                if (lane >= 3) bad++;
                outer_runs++;
                lane_barrier();  // the scope's own barrier for 3 lanes
                if (lane_scope_begin(2)) {
                    if (lane >= 2) bad++;
                    lane_scope_end();
                }
                lane_scope_end();
            }
        }
    });
    EXPECT_EQ(body_runs.load(), 100u);
    EXPECT_EQ(outer_runs.load(), 300u);
    EXPECT_EQ(bad.load(), 0u);
}

// With more lanes than processors, the lanes left out of a narrower scope sleep at its opening
// barrier at once, and the scope's own lanes, which fit the processors, spin there: lane 0 waits
// with a long spin budget before the last lane arrives and is still spinning (not counted among
// the sleepers) 50 ms later. Sleeping lanes at each scope's start would cost every narrowed step
// their wake-up.
TEST(LaneScope, a_crowded_scope_opening_lets_only_its_own_lanes_spin) {
    if (lane_audit_enabled) GTEST_SKIP() << "an audit build syncs through the audit";
    os_init();
    static u32 crowd;
    crowd = os_cpu_info()->logical_count + 1;
    ASSERT_LE(crowd, QV_MAX_LANES);
    lane_load_force(0);  // the sleeping lanes alone would read as load
    static std::atomic<bool> lane0_waits;
    static std::atomic<i32> sleepers_seen;
    lane0_waits = false;
    sleepers_seen = -1;
    run_lanes(crowd, [](u32 lane) {
        ThreadContext* ctx = tctx_current();
        LaneBarrier* barrier = ctx->barrier;
        if (lane == 0) {
            ctx->spin_budget = 4000000000u;  // spins until released unless sent to sleep
            lane0_waits = true;
        }
        if (lane == crowd - 1) {
            // Every other lane at the barrier: the left-out ones asleep, lane 0 spinning.
            volatile i32* sleepers = &barrier->sleepers;
            for (u64 t = os_now_ns(); os_now_ns() - t < 10000000000ull; os_sleep_us(1000))
                if (lane0_waits && lane_atomic_load(sleepers) >= (i32)crowd - 2) break;
            os_sleep_us(50000);
            sleepers_seen = lane_atomic_load(sleepers);
        }
        if (lane_scope_begin(1)) lane_scope_end();
        if (lane == 0) ctx->spin_budget = 0;
    });
    lane_load_force(-1);
    EXPECT_EQ(sleepers_seen.load(), (i32)crowd - 2) << "lane 0 slept (or left-out lanes spun)";
}

TEST(LaneScopeDeathTest, misuse_asserts) {
    static ThreadContext ctx;
    static LaneShared shared;
    static LaneBarrier barrier;
    tctx_create(&ctx, 0, 1, &barrier, &shared, QV_KB(64), 0);
    tctx_set(&ctx);
    EXPECT_DEATH(lane_scope_end(), "assert triggered: lane_scope_end without lane_scope_begin");
    EXPECT_DEATH(lane_scope_begin(0), "assert triggered: lane_scope_begin: a scope needs at least one lane");
    EXPECT_DEATH(
        {
            for (int i = 0; i < 9; i++) lane_scope_begin(1);
        },
        "assert triggered: lane_scope_begin: no scope stack, or more than 8 nested scopes");
    EXPECT_DEATH(
        {
            lane_scope_begin(1);
            lane_scope_run([](void*) {}, nullptr);
        },
        "assert triggered: lane_scope_run: wide scopes start from the default scope and do not nest");
    EXPECT_DEATH(lane_scope_run([](void*) { lane_wide_reset_temp_arenas(); }, nullptr),
                 "assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
    tctx_set(nullptr);
    tctx_release(&ctx);
}

TEST(LaneScope, wide_scopes_reach_the_task_only_lanes) {
    static std::atomic<u32> runs, bad;
    runs = bad = 0;
    const u32 lanes = 3, threads = 7, jobs = 150;
    run_lanes(
        lanes,
        [&](u32 lane) {
            for (u32 j = 0; j < jobs; j++) {
                lane_scope_run(
                    [](void*) {
                        ThreadContext* c = tctx_current();
                        if (c->lanes != 7 || !c->in_wide) bad++;
                        runs++;
                        lane_barrier();  // the wide barrier holds all seven
                    },
                    nullptr);
                if (tctx_current()->lanes != lanes) bad++;
            }
            if (lane == 0) {
                arena_push(tctx_at(5)->temp[0], 100, 1, 0);
                lane_wide_reset_temp_arenas();
                if (tctx_at(5)->temp[0]->pos != 0) bad++;
            }
        },
        threads);
    EXPECT_EQ(runs.load(), threads * jobs);
    EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
