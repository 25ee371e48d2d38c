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
#include "os/os_init.h"
#include "os/os_thread.h"
#include "os/os_time.h"

using lane_test::run_lanes;

namespace {

// ---- Scopes ----

TEST(LaneScope, narrow_scopes_run_on_the_first_lanes_and_the_rest_skip) {
    // Static storage lets the captureless lambda below reach the counters, and the reset starts a
    // repeated run of the test from zero. Lanes only add to bad; it is judged once after run_lanes
    // returns.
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
            // Every lane checks this, also those that begin turned away: a false return must leave
            // the context untouched, because such a lane never calls lane_scope_end.
            if (ctx->depth != 0 || ctx->barrier != before || ctx->lanes != 6) bad++;
            if (lane_scope_begin_default(3)) {
                if (lane >= 3) bad++;
                outer_runs++;
                // Lanes 3 to 5 skip this block and never arrive, so waiting on the barrier of all
                // six lanes would hang here.
                lane_barrier();  // the scope's own barrier for 3 lanes
                if (lane_scope_begin(2)) {
                    if (lane >= 2) bad++;
                    lane_scope_end();
                }
                lane_scope_end();
            }
        }
    });
    // One lane runs the first body in each of 100 rounds; three lanes run the second, giving 3 *
    // 100 = 300.
    EXPECT_EQ(body_runs.load(), 100u);
    EXPECT_EQ(outer_runs.load(), 300u);
    EXPECT_EQ(bad.load(), 0u);
}

TEST(LaneScopeDeathTest, misuse_asserts) {
    static ThreadContext ctx;
    static LaneShared shared;
    static LaneBarrier barrier;
    tctx_create(&ctx, 0, 1, &barrier, &shared, QV_KB(64), 0);
    tctx_set(&ctx);
    EXPECT_DEATH(lane_scope_end(), "assert triggered: lane_scope_end without lane_scope_begin");
    EXPECT_DEATH(lane_scope_begin(0), "assert triggered: lane_scope_begin: a scope needs at least one lane");
    // Each EXPECT_DEATH statement runs in a child process, so scopes it opens are not open in the
    // next check. Eight begins fill the stack here and the ninth, i = 8, asserts.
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
    // The wide scope itself is allowed here, as no scope is open; the reset inside it asserts.
    EXPECT_DEATH(lane_scope_run([](void*) { lane_wide_reset_temp_arenas(); }, nullptr),
                 "assert triggered: lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
    // The thread lets go of the context before it is released, so tctx_current never refers to a
    // released one.
    tctx_set(nullptr);
    tctx_release(&ctx);
}

TEST(LaneScope, wide_scopes_reach_the_task_only_lanes) {
    static std::atomic<u32> runs, bad;
    runs = bad = 0;
    // Slots 0 to 2 run the lambda below, and slots 3 to 6 only join its wide scopes. Each job thus
    // runs seven times, 7 * 150 = 1050 in total.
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
                // Slot 5 is a task-only lane. The push moves its arena off position 0, otherwise
                // the check after the reset would pass without any reset.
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
