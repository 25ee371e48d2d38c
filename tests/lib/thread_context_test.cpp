#include "lib/thread_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadContext, thread_without_context_uses_its_own_small_arena) {
    std::thread t([] {
        EXPECT_EQ(tctx_current(), nullptr);
        EXPECT_FALSE(is_main_thread());
        EXPECT_EQ(lane_total(), 1);
        Arena* own = thread_temp_arena();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->reserved, 8096u);
        EXPECT_EQ(own->commit_step, 0u);
        Arena other = {};
        EXPECT_EQ(temp_arena_get(nullptr), own);
        EXPECT_EQ(temp_arena_get(own), own);
        EXPECT_EQ(temp_arena_get(&other), own);
        arena_push(own, 8000, 8, 1);
        tctx_reset_temp_arenas();
        EXPECT_EQ(own->pos, 0u);
    });
    t.join();
}

TEST(ThreadContextDeathTest, own_arena_asserts_past_8096_bytes) {
    EXPECT_DEATH(arena_push(thread_temp_arena(), 8097, 1, 0),
                 "assert triggered: arena '\\?' \\(created at \\?:0\\) out of memory. request 8097");
}

TEST(ThreadContext, temp_arena_get_picks_the_other_arena) {
    static ThreadContext ctx;
    std::thread t([] {
        tctx_create(&ctx, 3, 8, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
        ASSERT_NE(ctx.temp[0], nullptr);
        ASSERT_NE(ctx.temp[1], nullptr);
        EXPECT_NE(ctx.temp[0], ctx.temp[1]);
        EXPECT_EQ(tctx_current(), &ctx);
        EXPECT_EQ(tctx_at(3), &ctx);
        EXPECT_FALSE(is_main_thread());
        EXPECT_EQ(lane_count(), 8);
        EXPECT_EQ(temp_arena_get(ctx.temp[0]), ctx.temp[1]);
        EXPECT_EQ(temp_arena_get(ctx.temp[1]), ctx.temp[0]);
        EXPECT_EQ(temp_arena_get(nullptr), ctx.temp[0]);
        EXPECT_EQ(temp_arena_get(thread_temp_arena()), ctx.temp[0]);

        Allocator a;
        temp_allocator_get(&a, ctx.temp[0]);
        EXPECT_EQ(allocator_arena(&a), ctx.temp[1]);

        arena_push(ctx.temp[0], 100, 8, 0);
        u64 pos = ctx.temp[0]->pos, last = ctx.temp[0]->last_offset;
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        EXPECT_EQ(scope.arena, ctx.temp[0]);
        scope.allocator.alloc(scope.allocator.user, 5000, 64, 0);
        arena_push(ctx.temp[0], 7, 1, 0);
        temp_alloc_scope_end(&scope);
        EXPECT_EQ(ctx.temp[0]->pos, pos);
        EXPECT_EQ(ctx.temp[0]->last_offset, last);

        tctx_reset_temp_arenas();
        EXPECT_EQ(ctx.temp[0]->pos, 0u);
        EXPECT_EQ(ctx.temp[0]->registered, 1u) << "the reset enters sited temp arenas in the registry";
        tctx_set(nullptr);
        EXPECT_EQ(tctx_current(), nullptr);
    });
    t.join();
}

TEST(ThreadContext, main_thread_is_slot_zero) {
    static ThreadContext ctx;
    std::thread t([] {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
        EXPECT_TRUE(is_main_thread());
        EXPECT_EQ(lane_total(), 1);
    });
    t.join();
}

TEST(ThreadContextDeathTest, lane_and_count_limits_assert) {
    static ThreadContext ctx;
    tctx_create(&ctx, 127, 128, nullptr, nullptr, QV_KB(64), 0);
    EXPECT_EQ(ctx.slot, 127);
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
}

}  // namespace
