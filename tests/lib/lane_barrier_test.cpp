// Tests of lane barriers, waits and signals.
#include "lib/lane_barrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "os/os_init.h"
#include "os/os_thread.h"
#include "os/os_time.h"

using lane_test::run_lanes;

namespace {

// ---- Barriers and waits ----

TEST(LaneBarrier, one_lane_returns_at_once_and_bumps_the_generation) {
    LaneBarrier b = {};
    for (i32 i = 1; i <= 3; i++) {
        lane_barrier_all(&b, 1);
        EXPECT_EQ(b.generation, i);
        EXPECT_EQ(b.arrivals, 0);
    }
    EXPECT_EQ(b.release_time, 0u) << "nobody slept, so no release time";
}

// Rounds in which every lane counts once, passes a barrier, checks that the count holds exactly
// every lane's arrivals so far, and passes a second barrier before counting again: a lost wake-up
// shows as a hang, a lane slipping into the next generation as a wrong count.
static void expect_lock_step(u32 lanes, u32 rounds) {
    static std::atomic<u32> counter;
    static std::atomic<u32> errors;
    counter = 0;
    errors = 0;
    run_lanes(lanes, [&](u32) {
        for (u32 r = 0; r < rounds; r++) {
            counter.fetch_add(1);
            lane_barrier();
            if (counter.load() != (r + 1) * lanes) errors.fetch_add(1);
            lane_barrier();
        }
    });
    EXPECT_EQ(counter.load(), lanes * rounds);
    EXPECT_EQ(errors.load(), 0u);
}

TEST(LaneBarrier, many_rounds_on_more_lanes_than_cores_keep_lock_step) {
    expect_lock_step(12, 300);
}

// One busy thread per processor and one more, so that there are more runnable threads than
// processors, until destroyed.
struct BusyLoad {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    BusyLoad() {
        u32 n = std::thread::hardware_concurrency() + 1;
        for (u32 i = 0; i < n; i++)
            threads.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoad() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }
};

// Beside a load that oversubscribes the machine, waiters spin only briefly before they sleep, and
// barriers whose lanes go to sleep still keep lock step: every round's last arriver wakes the rest.
TEST(LaneBarrier, oversubscription_is_seen_and_sleeping_lanes_keep_lock_step) {
    os_init();  // the processor count the check compares with
    BusyLoad load;
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; i++, os_sleep_us(1000)) seen = lane_oversubscribed();
    EXPECT_TRUE(seen);
    expect_lock_step(4, 100);
}

// Told that the machine is loaded, waiters take the short spin before they sleep, whichever
// form their barrier's width gives it (on a machine of few processors, only while none sleeps).
TEST(LaneBarrier, lanes_told_the_machine_is_loaded_keep_lock_step) {
    os_init();
    lane_load_force(1);
    for (u32 lanes : {2u, 3u, 6u}) expect_lock_step(lanes, 400);
    lane_load_force(-1);
}

// Lanes that went to sleep long before the last one arrives all wake and pass together; while
// they sleep, one of them holds the watchdog duty for the generation, handed back once it passes.
TEST(LaneBarrier, late_last_lane_wakes_every_sleeping_lane) {
    static std::atomic<u32> passed;
    passed = 0;
    run_lanes(5, [](u32 lane) {
        LaneBarrier* barrier = tctx_current()->barrier;
        if (lane == 4) {
            // The other four sleep once their spin budget is spent.
            volatile i32* sleepers = &barrier->sleepers;
            for (int i = 0; i < 5000 && lane_atomic_load(sleepers) != 4; i++) os_sleep_us(1000);
            EXPECT_EQ(lane_atomic_load(sleepers), 4);
            EXPECT_EQ(passed.load(), 0u);
            EXPECT_EQ(lane_atomic_load(&barrier->watch_duty), (u64)(u32)barrier->generation | (1ull << 32));
        }
        lane_barrier();
        passed.fetch_add(1);
        if (lane != 4) return;
        for (int i = 0; i < 5000 && passed.load() != 5; i++) os_sleep_us(1000);
        EXPECT_EQ(lane_atomic_load(&barrier->watch_duty), 0u);
    });
    EXPECT_EQ(passed.load(), 5u);
}

TEST(LaneBarrier, lane_sync_without_audit_is_the_all_lane_barrier) {
    if (lane_audit_enabled) GTEST_SKIP() << "an audit build counts and checks its syncs";
    static std::atomic<u32> before;
    before = 0;
    static std::atomic<u32> bad;
    bad = 0;
    run_lanes(5, [](u32) {
        before.fetch_add(1);
        LANE_SYNC();
        if (before.load() != 5) bad.fetch_add(1);
        EXPECT_EQ(tctx_current()->sync_count, 0u);
        lane_audit_frame_end();
        EXPECT_EQ(lane_task_label_set("x"), nullptr);
        EXPECT_EQ(lane_task_label(), nullptr);
    });
    EXPECT_EQ(bad.load(), 0u);
}

// A wake 3 ms after the release raises the spin budget of a lane that spun before it slept to
// the cap; a lane the load sent to sleep after its short spin learns nothing from it (else it
// would spin the longest as soon as the load eased). A wait that ends while spinning changes
// nothing either.
TEST(LaneWait, only_a_lane_that_spun_learns_from_a_late_wake) {
    struct Case {
        i32 oversubscribed;
        u32 budget_after;
    };
    for (Case c : {Case{0, QV_LANE_SPIN_MAX_NS}, Case{1, 0}}) {
        SCOPED_TRACE(c.oversubscribed);
        lane_load_force(c.oversubscribed);
        static ThreadContext ctx;
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_KB(64), 0);
        tctx_set(&ctx);
        volatile u32 word = 0, sleepers = 0;
        volatile u64 release = 0;
        std::thread waker([&] {
            while (__atomic_load_n(&sleepers, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
            __atomic_store_n(&release, os_now_ns(), __ATOMIC_RELEASE);
            os_sleep_us(3000);
            lane_signal_set(&word, 1, &sleepers);
        });
        lane_wait_change(&word, 0, &sleepers, "test", nullptr, 0, &release);
        waker.join();
        EXPECT_EQ(ctx.spin_budget, c.budget_after);
        EXPECT_EQ(sleepers, 0u);

        word = 5;
        lane_wait_change(&word, 4, &sleepers, "test", nullptr, 0, &release);
        EXPECT_EQ(ctx.spin_budget, c.budget_after);
        tctx_set(nullptr);
        tctx_release(&ctx);
    }
    lane_load_force(-1);
}

TEST(LaneWait, signal_add_wakes_a_sleeper) {
    volatile u32 word = 0, sleepers = 0;
    std::thread waiter([&] { lane_wait(&word, 0, &sleepers, "test"); });
    while (__atomic_load_n(&sleepers, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    lane_signal_add(&word, &sleepers);
    waiter.join();
    EXPECT_EQ(word, 1u);
}

}  // namespace
