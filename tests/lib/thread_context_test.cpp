// Tests of thread contexts and temporary arenas.
#include "lib/thread_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "os/os_init.h"
#include "os/os_thread.h"
#include "os/os_time.h"

using lane_test::run_lanes;

namespace {

// ---- Contexts and temporary arenas ----

TEST(ThreadContext, thread_without_context_answers_without_one) {
    // Nothing calls tctx_set on this fresh thread, so each answer below is the default one: a null
    // context, one lane and CPU level 0.
    std::thread t([] {
        EXPECT_EQ(tctx_current(), nullptr);
        EXPECT_FALSE(is_main_thread());
        EXPECT_EQ(lane_total(), 1);
        EXPECT_EQ(tctx_cpu_level(), 0);
        Arena* own = thread_temp_arena();
        ASSERT_NE(own, nullptr);
        Arena other = {};
        // Without a context there are no two arenas to choose between, so the argument changes
        // nothing. A caller that passes the thread's own arena gets that same arena back.
        EXPECT_EQ(temp_arena_get(nullptr), own);
        EXPECT_EQ(temp_arena_get(own), own);
        EXPECT_EQ(temp_arena_get(&other), own);
        lane_temp_scope_check(&other);  // nothing to check without a context
        tctx_reset_temp_arenas();
        EXPECT_EQ(own->pos, 0u);
    });
    t.join();
}

// Platform calls made on pool threads take their scratch from this arena; 8 KiB was not enough
// for them, so the arena reserves generously and commits only what is touched.
TEST(ThreadContext, thread_without_context_gets_megabytes_of_lazily_committed_scratch) {
    std::thread t([] {
        Arena* own = thread_temp_arena();
        EXPECT_GE(own->reserved, QV_MB(64));
        EXPECT_LE(own->committed, QV_KB(64)) << "only the first step is committed up front";
        TempScope scope = temp_scope_begin(own);
        // 3 MiB is far above the 64 KiB committed at most so far, so the push has to commit more.
        // Writing the last byte shows that the whole block is backed by memory.
        u8* big = (u8*)arena_push(own, QV_MB(3), 16, 0);
        big[QV_MB(3) - 1] = 7;
        EXPECT_GE(own->committed, QV_MB(3));
        temp_scope_end(scope);
        EXPECT_EQ(own->pos, 0u);
    });
    t.join();
}

// The same on a real platform pool thread: a job takes 2 MiB of scratch without asserting, and the
// pool's reset after the job leaves the arena empty for the next one.
TEST(ThreadContext, pool_jobs_get_megabytes_of_scratch) {
    struct Job {
        std::atomic<u32> done{0};
        // Starts at all ones so that a job which never recorded its position fails the comparison
        // with 0.
        u64 pos_seen = ~0ull;
    } job;
    // A refused job would leave the wait loop below spinning forever, so this has to be an ASSERT,
    // which leaves the test at once.
    ASSERT_EQ(os_threadpool_submit(
                  [](void* p) {
                      Job* j = (Job*)p;
                      Arena* a = temp_arena_get(nullptr);
                      j->pos_seen = a->pos;
                      TempScope scope = temp_scope_begin(a);
                      u8* bytes = (u8*)arena_push(a, QV_MB(2), 64, 1);
                      bytes[QV_MB(2) - 1] = 1;
                      arena_push(a, 100, 8, 0);  // left behind on purpose
                      temp_scope_end(scope);
                      // This push comes after the scope has ended, so temp_scope_end cannot take
                      // it back; it stays until the arena is reset.
                      arena_push(a, 100, 8, 0);
                      // Must stay the last use of j. The test thread reads pos_seen once it sees
                      // done, and then returns, which ends the life of the job on its stack.
                      j->done.store(1);
                  },
                  &job),
              1);
    while (job.done.load() == 0) std::this_thread::yield();
    EXPECT_EQ(job.pos_seen, 0u);
}

TEST(ThreadContext, reset_without_own_arena_does_not_create_it) {
    std::thread t([] {
        tctx_reset_temp_arenas();
        // A fresh thread's first thread_temp_arena call makes the arena; nothing before did.
        Arena* own = thread_temp_arena();
        EXPECT_EQ(own->pos, 0u);
        EXPECT_EQ(own->committed, own->commit_step) << "created now, untouched";
    });
    t.join();
}

TEST(ThreadContextDeathTest, own_arena_asserts_past_its_reservation) {
    // One byte more than the reservation, with alignment 1 so that padding plays no part. The
    // death statement runs in a child process, so the arena of the test thread stays as it was.
    EXPECT_DEATH(arena_push(thread_temp_arena(), QV_THREAD_TEMP_RESERVE + 1, 1, 0),
                 "assert triggered: arena '\\?' \\(created at \\?:0\\) out of memory");
}

TEST(ThreadContext, temp_arena_get_picks_the_other_arena) {
    // Static, so the lambda can use it without a capture.
    static ThreadContext ctx;
    std::thread t([] {
        tctx_create(&ctx, 3, 8, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
        ASSERT_NE(ctx.temp[0], nullptr);
        ASSERT_NE(ctx.temp[1], nullptr);
        EXPECT_NE(ctx.temp[0], ctx.temp[1]);
        EXPECT_EQ(tctx_current(), &ctx);
        EXPECT_EQ(tctx_at(3), &ctx);
        EXPECT_EQ(lane_native_thread_id(3), (u64)os_thread_id());
        EXPECT_FALSE(is_main_thread());
        EXPECT_EQ(lane_count(), 8);
        // The argument is the arena the caller is already using, for instance for its result.
        // Handing out the other one keeps the end of a temporary scope from dropping that result.
        // An argument that is neither of the two, such as null or the thread's own arena, gives
        // temp[0].
        EXPECT_EQ(temp_arena_get(ctx.temp[0]), ctx.temp[1]);
        EXPECT_EQ(temp_arena_get(ctx.temp[1]), ctx.temp[0]);
        EXPECT_EQ(temp_arena_get(nullptr), ctx.temp[0]);
        EXPECT_EQ(temp_arena_get(thread_temp_arena()), ctx.temp[0]);

        Allocator a;
        temp_allocator_get(&a, ctx.temp[0]);
        EXPECT_EQ(allocator_arena(&a), ctx.temp[1]);

        // Leaves the arena in use before the scope begins, so that going back to the saved
        // position differs from a plain reset to 0.
        arena_push(ctx.temp[0], 100, 8, 0);
        u64 pos = ctx.temp[0]->pos, last = ctx.temp[0]->last_offset;
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        EXPECT_EQ(scope.arena, ctx.temp[0]);
        // One push goes through the scope's allocator and the next straight to the arena. Ending
        // the scope must undo both, since both move the same position.
        scope.allocator.alloc(scope.allocator.user, 5000, 64, 0);
        arena_push(ctx.temp[0], 7, 1, 0);
        temp_alloc_scope_end(&scope);
        EXPECT_EQ(ctx.temp[0]->pos, pos);
        EXPECT_EQ(ctx.temp[0]->last_offset, last);

        for (Arena* own : {ctx.temp[0], ctx.temp[1], thread_temp_arena()}) lane_temp_scope_check(own);

        i32 level = tctx_cpu_level();
        EXPECT_GE(level, 0);
        // The cache holds the level plus one, so level 0 is stored as 1 and differs from a field
        // that is still zero.
        EXPECT_EQ(ctx.cpu_level_cache, level + 1);

        tctx_reset_temp_arenas();
        EXPECT_EQ(ctx.temp[0]->pos, 0u);
        EXPECT_EQ(ctx.temp[0]->registered, 1u) << "the reset enters sited temp arenas in the registry";
        // The thread lets go of the context before it is released, so tctx_current never points at
        // a released one. The release then empties slot 3, which reads as null with thread id 0.
        tctx_set(nullptr);
        EXPECT_EQ(tctx_current(), nullptr);
        tctx_release(&ctx);
        EXPECT_EQ(tctx_at(3), nullptr);
        EXPECT_EQ(lane_native_thread_id(3), 0u);
    });
    t.join();
}

TEST(ThreadContextDeathTest, temp_scope_on_another_lanes_arena_asserts_with_this_lane) {
    static ThreadContext mine, other;
    // The same thread creates both contexts, but only the one passed to tctx_set counts as its
    // own. That makes the arenas of the other one foreign and puts lane 0 in the message.
    tctx_create(&other, 1, 2, nullptr, nullptr, QV_KB(64), 0);
    tctx_create(&mine, 0, 2, nullptr, nullptr, QV_KB(64), 0);
    tctx_set(&mine);
    EXPECT_DEATH(lane_temp_scope_check(other.temp[0]),
                 "assert triggered: lane 0 ended a temp scope on another lane's arena. A temp scope lives inside ONE");
    tctx_set(nullptr);
    tctx_release(&mine);
    tctx_release(&other);
}

TEST(ThreadContext, main_thread_is_slot_zero) {
    static ThreadContext ctx;
    // Slot 0 of the current context decides who is the main thread, not the thread the process
    // started on: this std::thread counts as main while its context is set.
    std::thread t([] {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
        EXPECT_TRUE(is_main_thread());
        EXPECT_EQ(lane_total(), 1);
        tctx_set(nullptr);
        tctx_release(&ctx);
    });
    t.join();
}

// A thread that is not a lane (the screenshot encoders) takes a slot no lane of the run holds, and
// none at all once they are all taken.
TEST(ThreadContext, spare_slots_lie_past_every_lane_and_run_out) {
    run_lanes(
        2,
        [](u32 slot) {
            // One thread does all the taking, so the slots come in rising order and the counter
            // needs no lock.
            if (slot != 0) return;
            static ThreadContext spare[QV_MAX_LANES];
            u32 taken = 0;
            while (taken < QV_MAX_LANES) {
                ThreadContext* ctx = &spare[taken];
                // Created as lane 0, the context starts with slot 0 and gets its real slot only
                // from tctx_take_spare_slot. With 128 slots and 3 threads, indices 0 to 124 take
                // slots 3 to 127, and spare[125] is created but refused.
                tctx_create(ctx, 0, 1, nullptr, nullptr, QV_KB(64), 0);
                if (!tctx_take_spare_slot(ctx)) break;
                EXPECT_EQ(ctx->slot, 3 + taken) << "past the 3 threads of the run";
                EXPECT_EQ(tctx_at(ctx->slot), ctx);
                taken++;
            }
            EXPECT_EQ(taken, QV_MAX_LANES - 3);
            tctx_release(&spare[taken]);  // the refused one: its lane 0 is not its slot
            // The refused context still names slot 0, which belongs to the running thread, so its
            // release must leave that entry alone.
            EXPECT_EQ(tctx_at(0), tctx_current());
            // A released slot is spare again.
            tctx_release(&spare[10]);
            ThreadContext again;
            tctx_create(&again, 0, 1, nullptr, nullptr, QV_KB(64), 0);
            ASSERT_TRUE(tctx_take_spare_slot(&again));
            // spare[10] held slot 3 + 10 = 13, and with all others taken it is the only one free.
            EXPECT_EQ(again.slot, 13);
            tctx_release(&again);
            for (u32 i = 0; i < taken; i++)
                if (i != 10) tctx_release(&spare[i]);
        },
        3);
    for (u32 slot = 0; slot < QV_MAX_LANES; slot++) EXPECT_EQ(tctx_at(slot), nullptr) << slot;
}

TEST(ThreadContextDeathTest, lane_and_count_limits_assert) {
    static ThreadContext ctx;
    // Lane 127 of 128 is the highest pair allowed. The failing calls below reuse this context, but
    // only in child processes, so it is still intact for the release at the end.
    tctx_create(&ctx, 127, 128, nullptr, nullptr, QV_KB(64), 0);
    EXPECT_EQ(ctx.slot, 127);
    // The count may be at most 128 and the lane must be below it: 129 breaks the first rule, 0 of
    // 0 and 5 of 5 the second.
    struct Case {
        u8 lane;
        u32 count;
        const char* message;
    } cases[] = {
        {0, 129, "assert triggered: tctx_create: lane 0 of 129 \\(QV_MAX_LANES 128\\)"},
        {0, 0, "assert triggered: tctx_create: lane 0 of 0 \\(QV_MAX_LANES 128\\)"},
        {5, 5, "assert triggered: tctx_create: lane 5 of 5 \\(QV_MAX_LANES 128\\)"},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(tctx_create(&ctx, c.lane, c.count, nullptr, nullptr, QV_KB(64), 0), c.message);
    EXPECT_DEATH(tctx_at(128), "assert triggered: tctx_at: slot 128 is past QV_MAX_LANES \\(128\\)");
    EXPECT_DEATH(lane_native_thread_id(128),
                 "assert triggered: lane_native_thread_id: slot 128 is past QV_MAX_LANES \\(128\\)");
    tctx_release(&ctx);
}

}  // namespace
