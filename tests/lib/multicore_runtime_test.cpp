// Tests of mcr_run and the multicore task queue.
#include "lib/multicore_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lane_test_util.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/lane_scope.h"
#include "lib/thread_context.h"

using lane_test::run_lanes;

namespace {

// Owns a queue and the arena its memory comes from. Tests may write to the queue's fields directly
// to reach states that would take thousands of adds.
struct Fixture {
    Allocator alloc;
    Arena* arena;
    MCRTaskQueue queue;
    explicit Fixture(u32 tasks, u32 edges = 0) {
        arena = ARENA_CREATE(QV_MB(64), 0);
        arena_allocator(&alloc, arena);
        // Zero edges leaves the edge capacity to mcr_queue_create; for 3 tasks that is 96, which
        // the capacity test counts on.
        if (edges)
            mcr_queue_create_ex(&queue, &alloc, tasks, edges);
        else
            mcr_queue_create(&queue, &alloc, tasks);
    }
    ~Fixture() {
        // The queue goes first: it gives its memory back through the allocator, which still needs
        // the arena.
        mcr_queue_destroy(&queue, &alloc);
        arena_destroy(arena);
    }
};

// A task that records the global step at which it ran.
struct Step {
    std::atomic<u32>* clock;
    // Steps start at 1, so 0 means the task has not run in this round.
    std::atomic<u32> at{0};
    std::atomic<u32> runs{0};
};
void step_body(void* p) {
    Step* s = (Step*)p;
    // Counted apart from the step, because a second run would only overwrite `at` and go
    // unnoticed.
    s->runs.fetch_add(1);
    // The atomic add gives each task a step of its own, so the checks can use strict comparisons:
    // the seven tasks of the chain and the diamond get 1 to 7.
    s->at = s->clock->fetch_add(1) + 1;
}

TEST(MCRTaskQueue, empty_queue_passes_both_barriers) {
    Fixture f(4);
    // No lane adds anything, so the test passes by returning: a lane left waiting in
    // mcr_queue_process would hang it.
    run_lanes(5, [&](u32) {
        for (int i = 0; i < 20; i++) mcr_queue_process(&f.queue);
    });
    EXPECT_EQ(f.queue.task_count, 0u);
}

// Chains, a diamond and a lock-step task in one graph, processed many times on more lanes than
// cores; the queue is reused each round starting again at handle 0.
TEST(MCRTaskQueue, dependencies_order_tasks_and_the_queue_is_reusable) {
    Fixture f(64);
    const u32 lanes = 9, rounds = 80;
    // Static, so that the captureless lambdas passed as task functions can reach them. Statics
    // outlive the test body, hence the explicit reset of `bad`.
    static std::atomic<u32> clock, bad, lockstep_runs;
    bad = 0;
    static Step chain[3], diamond[4];
    static std::atomic<u32> lockstep_after;
    run_lanes(lanes, [&](u32 lane) {
        for (u32 r = 0; r < rounds; r++) {
            // Lane 0 alone resets the records and builds the graph. The other lanes go straight to
            // mcr_queue_process, which must not let them look for tasks before lane 0 has arrived
            // there too.
            if (lane == 0) {
                clock = 0;
                lockstep_runs = 0;
                lockstep_after = 0;
                for (Step& s : chain) s.clock = &clock, s.at = 0, s.runs = 0;
                for (Step& s : diamond) s.clock = &clock, s.at = 0, s.runs = 0;
                MCRTaskHandle c0 = mcr_queue_add(&f.queue, step_body, &chain[0], nullptr, 0);
                // Handle 0 in every round shows that the previous round's processing emptied the
                // queue.
                if (c0 != 0) bad++;
                MCRTaskHandle c1 = mcr_queue_add(&f.queue, step_body, &chain[1], &c0, 1);
                mcr_queue_add(&f.queue, step_body, &chain[2], &c1, 1);
                MCRTaskHandle d0 = mcr_queue_add(&f.queue, step_body, &diamond[0], nullptr, 0);
                MCRTaskHandle d1 = mcr_queue_add(&f.queue, step_body, &diamond[1], &d0, 1);
                MCRTaskHandle d2 = mcr_queue_add(&f.queue, step_body, &diamond[2], &d0, 1);
                // d1 and d2 both wait for d0 and have no order between them, so the checks below
                // never compare their steps with each other.
                MCRTaskHandle both[2] = {d1, d2};
                MCRTaskHandle d3 = mcr_queue_add(&f.queue, step_body, &diamond[3], both, 2);
                // A lock-step task runs once on each lane instead of once in all: with 9 lanes its
                // counter ends at 9.
                MCRTaskHandle ls = mcr_queue_add_lockstep(
                    &f.queue, [](void*) { lockstep_runs.fetch_add(1); }, nullptr, &d3, 1);
                // Stores the counter as its dependent finds it. Released after the first lane's
                // run instead of the last, it could store less than 9.
                mcr_queue_add(
                    &f.queue, [](void*) { lockstep_after = lockstep_runs.load(); }, nullptr, &ls, 1);
            }
            mcr_queue_process(&f.queue);
            if (lane == 0) {
                for (Step& s : chain)
                    if (s.runs != 1) bad++;
                for (Step& s : diamond)
                    if (s.runs != 1) bad++;
                if (!(chain[0].at < chain[1].at && chain[1].at < chain[2].at)) bad++;
                if (!(diamond[0].at < diamond[1].at && diamond[0].at < diamond[2].at)) bad++;
                if (!(diamond[3].at > diamond[1].at && diamond[3].at > diamond[2].at)) bad++;
                if (lockstep_runs != lanes) bad++;
                if (lockstep_after != lanes) bad++;  // its dependent ran after every lane finished it
                // Both counts must be back at zero when processing returns, since the next round
                // adds to this same queue.
                if (f.queue.task_count != 0) bad++;
                if (mcr_queue_lane_done_sum(&f.queue, lanes) != 0) bad++;
            }
            // Keeps the other lanes out of the next round until lane 0 has finished its checks.
            lane_barrier();
        }
    });
    EXPECT_EQ(bad.load(), 0u);
}

// Many independent tasks: each runs exactly once whatever lane takes it.
TEST(MCRTaskQueue, wide_graphs_run_every_task_once) {
    // Filled exactly: one root and 1999 tasks that depend on it.
    Fixture f(2000);
    static std::vector<std::atomic<u32>> runs(2000);
    static std::atomic<u32> bad;
    bad = 0;
    run_lanes(7, [&](u32 lane) {
        for (u32 r = 0; r < 20; r++) {
            if (lane == 0) {
                // All the other tasks wait for this empty one, so they become ready together and
                // the lanes compete for them.
                MCRTaskHandle root = mcr_queue_add(
                    &f.queue, [](void*) {}, nullptr, nullptr, 0);
                // The index travels as the pointer value itself, so no task needs memory of its
                // own. Entry 0 of `runs` stays unused, as the root counts nothing.
                for (u32 i = 1; i < 2000; i++)
                    mcr_queue_add(
                        &f.queue, [](void* p) { runs[(uintptr_t)p].fetch_add(1); }, (void*)(uintptr_t)i, &root, 1);
            }
            mcr_queue_process(&f.queue);
            if (lane == 0)
                for (u32 i = 1; i < 2000; i++) {
                    if (runs[i] != 1) bad++;
                    // Cleared before the barrier, so the next round counts from zero again.
                    runs[i] = 0;
                }
            lane_barrier();
        }
    });
    EXPECT_EQ(bad.load(), 0u);
}

TEST(MCRTaskQueueDeathTest, capacity_violations_assert) {
    {
        Fixture f(3);  // room for 3 tasks and 96 edges
        MCRTaskHandle a = mcr_queue_add(
            &f.queue, [](void*) {}, nullptr, nullptr, 0);
        // The same handle 96 times: each repetition takes an edge, so this one task uses up all
        // 96.
        std::vector<MCRTaskHandle> deps(96, a);
        mcr_queue_add(
            &f.queue, [](void*) {}, nullptr, deps.data(), 96);
        // The death statement runs in a child process, so the failed add leaves the parent's queue
        // as it was, with two tasks.
        EXPECT_DEATH(mcr_queue_add(
                         &f.queue, [](void*) {}, nullptr, &a, 1),
                     "assert triggered: MCRTaskQueue edge overflow: 97 edges \\(capacity 96\\); size the queue with "
                     "mcr_queue_create_ex");
        // Without dependencies a task needs no edge, so it still fits. It takes id 2, the last
        // one, and the next add fails on the task count with id 3.
        mcr_queue_add(
            &f.queue, [](void*) {}, nullptr, nullptr, 0);
        EXPECT_DEATH(mcr_queue_add(
                         &f.queue, [](void*) {}, nullptr, nullptr, 0),
                     "assert triggered: MCRTaskQueue tasks overflow: task_id=3 >= 3");
    }
    {
        // More tasks than a u16 handle can name: id 65536 is below the capacity of 70000, so the
        // handle check fires and not the capacity check.
        Fixture f(70000, 1);
        f.queue.task_count = 65536;
        EXPECT_DEATH(mcr_queue_add(
                         &f.queue, [](void*) {}, nullptr, nullptr, 0),
                     "assert triggered: MCRTaskHandle overflow: task_id=65536 exceeds u16 max");
        MCRTaskHandle bad = 3;
        // Lowered to put handle 3 out of range. No task has been added either, so the expected
        // message also shows that the capacity check comes first.
        f.queue.capacity = 2;
        f.queue.task_count = 0;
        EXPECT_DEATH(mcr_queue_add(
                         &f.queue, [](void*) {}, nullptr, &bad, 1),
                     "assert triggered: MCRTaskQueue dependency handle 3 >= capacity 2");
        // Put back so that the destructor destroys the queue with the capacity it was created
        // with.
        f.queue.capacity = 70000;
    }
    {
        // A dependency on a task not added (yet, or ever) would leave its dependent waiting forever.
        Fixture f(8);
        MCRTaskHandle a = mcr_queue_add(
            &f.queue, [](void*) {}, nullptr, nullptr, 0);
        // Handle 1 is the new task itself and handle 6 was never added. Both are below the
        // capacity of 8, so the range check lets them through.
        const MCRTaskHandle missing[] = {(MCRTaskHandle)(a + 1), (MCRTaskHandle)(a + 5)};
        for (MCRTaskHandle d : missing) {
            // The valid handle comes first, so checking only the first dependency would miss the
            // bad one.
            const MCRTaskHandle deps[] = {a, d};
            EXPECT_DEATH(mcr_queue_add(
                             &f.queue, [](void*) {}, nullptr, deps, 2),
                         "assert triggered: MCRTaskQueue dependency handle " + std::to_string(d) +
                             " of task 1 names no task added before it");
        }
    }
}

// Two frame lanes out of five threads: the function runs on slots 0 and 1, giving the mask 1 | 2 =
// 3. Both lanes enter the same wide scope, whose body runs once per thread, 5 times in all and not
// once more for each caller.
TEST(MCRRun, frame_lanes_run_the_function_and_task_lanes_serve_wide_scopes) {
    static std::atomic<u32> frame_calls, wide_calls;
    static std::atomic<u64> slots_seen;
    frame_calls = wide_calls = 0;
    slots_seen = 0;
    run_lanes(
        2,
        [](u32 slot) {
            frame_calls++;
            slots_seen |= 1ull << slot;
            ThreadContext* ctx = tctx_current();
            EXPECT_EQ(ctx->slot, slot);
            EXPECT_EQ(ctx->lanes, 2);
            EXPECT_EQ(ctx->total, 5);
            EXPECT_EQ(is_main_thread(), slot == 0);
            lane_scope_run([](void*) { wide_calls++; }, nullptr);
        },
        5);
    EXPECT_EQ(frame_calls.load(), 2u);
    EXPECT_EQ(slots_seen.load(), 3u);
    EXPECT_EQ(wide_calls.load(), 5u);
    EXPECT_EQ(tctx_at(0), nullptr) << "mcr_run's contexts leave the slot table with it";
}

TEST(MCRRunDeathTest, plan_shape_is_checked) {
    LanePlan plan = {};
    plan.threads = 2;
    // One lane more than there are threads to run it.
    plan.lanes = 3;
    EXPECT_DEATH(mcr_run(&plan, QV_MB(1), 0, [](u32) {}), "assert triggered: mcr_run: 3 default lanes of 2 threads");
}

}  // namespace
