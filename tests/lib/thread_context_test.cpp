// Tests of thread contexts, lane barriers and waits, the lane audit, ranges, claims, blocks and scopes.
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
    std::thread t([] {
        EXPECT_EQ(tctx_current(), nullptr);
        EXPECT_FALSE(is_main_thread());
        EXPECT_EQ(lane_total(), 1);
        EXPECT_EQ(tctx_cpu_level(), 0);
        Arena* own = thread_temp_arena();
        ASSERT_NE(own, nullptr);
        Arena other = {};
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
        u64 pos_seen = ~0ull;
    } job;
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
                      arena_push(a, 100, 8, 0);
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
    EXPECT_DEATH(arena_push(thread_temp_arena(), QV_THREAD_TEMP_RESERVE + 1, 1, 0),
                 "assert triggered: arena '\\?' \\(created at \\?:0\\) out of memory");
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
        EXPECT_EQ(lane_native_thread_id(3), (u64)os_thread_id());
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

        for (Arena* own : {ctx.temp[0], ctx.temp[1], thread_temp_arena()}) lane_temp_scope_check(own);

        i32 level = tctx_cpu_level();
        EXPECT_GE(level, 0);
        EXPECT_EQ(ctx.cpu_level_cache, level + 1);

        tctx_reset_temp_arenas();
        EXPECT_EQ(ctx.temp[0]->pos, 0u);
        EXPECT_EQ(ctx.temp[0]->registered, 1u) << "the reset enters sited temp arenas in the registry";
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
    EXPECT_DEATH(lane_native_thread_id(128),
                 "assert triggered: lane_native_thread_id: slot 128 is past QV_MAX_LANES \\(128\\)");
    tctx_release(&ctx);
}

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

// Many rounds with more lanes than cores: a lost wake-up or a lane slipping into the next
// generation shows as a hang or a wrong count.
TEST(LaneBarrier, many_rounds_on_more_lanes_than_cores_keep_lock_step) {
    const u32 lanes = 12, rounds = 300;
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

TEST(LaneWait, late_wake_raises_the_spin_budget_to_its_cap_and_prompt_wakes_lower_it) {
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_KB(64), 0);
    tctx_set(&ctx);
    volatile u32 word = 0, sleepers = 0;
    volatile u64 release = 0;
    std::thread waker([&] {
        while (__atomic_load_n(&sleepers, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
        __atomic_store_n(&release, os_now_ns(), __ATOMIC_RELEASE);
        os_sleep_us(3000);  // the wake comes 3 ms after the release stamp
        lane_signal_set(&word, 1, &sleepers);
    });
    lane_wait_change(&word, 0, &sleepers, "test", nullptr, 0, &release);
    waker.join();
    EXPECT_EQ(ctx.spin_budget, QV_LANE_SPIN_MAX_NS);
    EXPECT_EQ(sleepers, 0u);

    // A wait that ends while spinning changes nothing.
    word = 5;
    lane_wait_change(&word, 4, &sleepers, "test", nullptr, 0, &release);
    EXPECT_EQ(ctx.spin_budget, QV_LANE_SPIN_MAX_NS);
    tctx_set(nullptr);
    tctx_release(&ctx);
}

TEST(LaneWait, signal_add_wakes_a_sleeper) {
    volatile u32 word = 0, sleepers = 0;
    std::thread waiter([&] { lane_wait(&word, 0, &sleepers, "test"); });
    while (__atomic_load_n(&sleepers, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    lane_signal_add(&word, &sleepers);
    waiter.join();
    EXPECT_EQ(word, 1u);
}

// ---- Ranges, claims, blocks ----

TEST(LaneRange, range_split_gives_the_first_remainder_slices_one_more) {
    struct Case {
        u32 i, k, n, begin, end;
    } cases[] = {
        {0, 4, 10, 0, 3},
        {1, 4, 10, 3, 6},
        {2, 4, 10, 6, 8},
        {3, 4, 10, 8, 10},
        {0, 4, 2, 0, 1},
        {1, 4, 2, 1, 2},
        {2, 4, 2, 2, 2},
        {3, 4, 2, 2, 2},
        {0, 1, 7, 0, 7},
        {5, 8, 0, 0, 0},
        {7, 8, 64, 56, 64},
        {0, 3, 0xFFFFFFFFu, 0, 0x55555555u},
        {2, 3, 0xFFFFFFFFu, 0xAAAAAAAAu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        u64 r = range_split(c.i, c.k, c.n);
        EXPECT_EQ(range_begin(r), c.begin) << c.i << "/" << c.k << " of " << c.n;
        EXPECT_EQ(range_end(r), c.end) << c.i << "/" << c.k << " of " << c.n;
    }
    // Slices tile the count exactly for every k.
    for (u32 k = 1; k <= 17; k++)
        for (u32 n : {0u, 1u, 16u, 17u, 1000u}) {
            u32 next = 0;
            for (u32 i = 0; i < k; i++) {
                u64 r = range_split(i, k, n);
                EXPECT_EQ(range_begin(r), next);
                next = range_end(r);
            }
            EXPECT_EQ(next, n);
        }
}

TEST(LaneClaim, automatic_chunk_and_empty_counts) {
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 4, nullptr, nullptr, QV_KB(64), 0);
    tctx_set(&ctx);
    u64 cursor = 0;
    LaneClaim c;
    EXPECT_EQ(lane_claim_begin(&c, &cursor, 1, 1000, 0)->chunk, 64u);
    EXPECT_EQ(lane_claim_begin(&c, &cursor, 1, 100000, 0)->chunk, 3125u);
    LaneClaimRange r;
    lane_claim_begin(&c, &cursor, 1, 0, 0);
    EXPECT_FALSE(lane_claim_next(&c, &r)) << "the lane that resets the cursor gets nothing either";
    EXPECT_FALSE(lane_claim_next(&c, &r));
    tctx_set(nullptr);
    tctx_release(&ctx);
}

// Every chunk of every pass goes to exactly one lane, with no reset between passes.
TEST(LaneClaim, consecutive_passes_hand_out_every_chunk_once_on_many_lanes) {
    const u32 lanes = 10, passes = 200, count = 1000;
    static std::vector<std::atomic<u32>> hits(count);
    static u64 cursor;
    cursor = 0;
    static std::atomic<u32> bad;
    bad = 0;
    run_lanes(lanes, [&](u32 lane) {
        for (u32 pass = 5; pass < 5 + passes; pass++) {
            LaneClaim c;
            lane_claim_begin(&c, &cursor, pass, count, 7);
            LaneClaimRange r;
            while (lane_claim_next(&c, &r))
                for (u32 i = r.begin; i < r.end; i++) hits[i].fetch_add(1);
            lane_barrier();
            if (lane == 0) {
                for (u32 i = 0; i < count; i++) {
                    if (hits[i].load() != 1) bad.fetch_add(1);
                    hits[i] = 0;
                }
            }
            lane_barrier();
        }
    });
    EXPECT_EQ(bad.load(), 0u);
}

// Passes come from barrier generations, which wrap: a never-used cursor takes any pass, and the
// pass after 0xFFFFFFFF (skipping 0) still counts as newer.
TEST(LaneClaim, passes_around_the_wrap_take_the_cursor) {
    struct Case {
        u32 before;  // pass already on the cursor, 0 = never used
        u32 pass;
    } cases[] = {{0, 0x80000001u}, {0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}, {0xFFFFFFF0u, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pass " << c.before << " then " << c.pass);
        u64 cursor = (u64)c.before << 32 | (c.before ? 999u : 0u);
        LaneClaim claim;
        lane_claim_begin(&claim, &cursor, c.pass, 10, 4);
        LaneClaimRange r;
        u32 items = 0;
        while (lane_claim_next(&claim, &r)) items += r.end - r.begin;
        EXPECT_EQ(items, 10u);
    }
}

TEST(LaneClaimDeathTest, an_older_pass_or_pass_zero_asserts) {
    u64 cursor = 0;
    LaneClaim c;
    LaneClaimRange r;
    lane_claim_begin(&c, &cursor, 6, 10, 4);
    EXPECT_TRUE(lane_claim_next(&c, &r));
    lane_claim_begin(&c, &cursor, 4, 10, 4);
    EXPECT_DEATH(lane_claim_next(&c, &r),
                 "assert triggered: lane_claim_next: cursor already at pass 6, claiming pass 4; passes must grow");
    EXPECT_DEATH(lane_claim_begin(&c, &cursor, 0, 10, 4),
                 "assert triggered: lane_claim_begin: pass 0 is the never-used state");
    u32 words[4] = {};
    LaneBlocks b;
    EXPECT_DEATH(lane_blocks_begin(&b, words, 4, 0),
                 "assert triggered: lane_blocks_begin: pass 0 is the never-claimed");
}

TEST(LaneBlocks, each_block_goes_to_one_lane_per_pass) {
    u32 words[10] = {};
    words[3] = 2;  // already claimed in pass 2
    LaneBlocks b;
    lane_blocks_begin_for(&b, words, 10, 2, 1, 4);
    EXPECT_EQ(b.start, 3u);
    std::vector<u32> got;
    u32 block;
    while (lane_blocks_next(&b, &block)) got.push_back(block);
    EXPECT_EQ(got, (std::vector<u32>{4, 5, 6, 7, 8, 9, 0, 1, 2}));
    EXPECT_FALSE(lane_blocks_next(&b, &block)) << "count attempts, then false";

    const u32 lanes = 9, blocks = 37, passes = 200;
    static std::vector<std::atomic<u32>> owners(blocks);
    static u32 pass_words[blocks];
    memset(pass_words, 0, sizeof pass_words);
    static std::atomic<u32> bad;
    bad = 0;
    run_lanes(lanes, [&](u32 lane) {
        for (u32 pass = 1; pass <= passes; pass++) {
            LaneBlocks lb;
            lane_blocks_begin(&lb, pass_words, blocks, pass);
            u32 blk;
            while (lane_blocks_next(&lb, &blk)) owners[blk].fetch_add(1);
            lane_barrier();
            if (lane == 0)
                for (u32 i = 0; i < blocks; i++) {
                    if (owners[i].load() != 1) bad.fetch_add(1);
                    owners[i] = 0;
                }
            lane_barrier();
        }
    });
    EXPECT_EQ(bad.load(), 0u);
}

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

// ---- Audit check (driven directly; audit builds call it from lane_sync) ----

TEST(LaneAudit, overlapping_writes_of_two_lanes_between_syncs_are_one_finding) {
    static ThreadContext c0, c1;
    static LaneBarrier barrier;
    tctx_create(&c0, 0, 2, &barrier, nullptr, QV_KB(64), 0);
    tctx_create(&c1, 1, 2, &barrier, nullptr, QV_KB(64), 0);
    static u8 buffer[256];
    lane_audit_record(&c0, buffer, buffer + 100, 2, 0, "out", "a.cpp", 10, 0);
    lane_audit_record(&c1, buffer + 64, buffer + 128, 1, 0, "in", "b.cpp", 20, 0);
    lane_audit_record(&c1, buffer + 100, buffer + 200, 2, 0, "tail", "b.cpp", 21, 1);  // touches only after 100
    LaneAuditFinding items[4];
    LaneAuditFindings f = {items, 0, 4};
    EXPECT_EQ(lane_audit_check(&c0, "x.cpp", 5, nullptr, &f), 1u);
    ASSERT_EQ(f.count, 1u);
    EXPECT_EQ(items[0].kind, LANE_AUDIT_OVERLAP);
    EXPECT_EQ(items[0].lane_b, 1);
    EXPECT_STREQ(items[0].term_b, "in");
    EXPECT_EQ(lane_access_log(1)->count, 0u) << "the check empties the logs";

    // The same overlap after the barrier moved on is no finding.
    lane_audit_record(&c0, buffer, buffer + 100, 2, 0, "out", "a.cpp", 10, 0);
    barrier.generation++;
    lane_audit_record(&c1, buffer + 64, buffer + 128, 1, 0, "in", "b.cpp", 20, 0);
    f.count = 0;
    EXPECT_EQ(lane_audit_check(&c0, "x.cpp", 6, nullptr, &f), 0u);

    // Different kernel arguments on lane 1.
    lane_audit_begin_call(&c0, 1);
    lane_audit_begin_call(&c1, 2);
    lane_test::LogCapture log;
    EXPECT_EQ(lane_audit_check(&c0, nullptr, 0, "the end of the frame", nullptr), 1u);
    EXPECT_EQ(log.count_containing("lane audit: lane 1 passed different pointers or counts to the lane-kernel calls "
                                   "(lane_run, lane_foreach, lane_schedule) before the end of the frame than lane 0"),
              1u)
        << log.all();
    tctx_release(&c0);
    tctx_release(&c1);
}

// The audited sync, called directly (audit builds call it from LANE_SYNC).
TEST(LaneAudit, audited_sync_checks_accesses_recorded_since_the_last_one) {
    static u8 buffer[64];
    static LaneAuditFinding items[8];
    static LaneAuditFindings findings;
    findings = {items, 0, 8};
    static std::atomic<u32> first, second;
    run_lanes(3, [](u32 lane) {
        ThreadContext* ctx = tctx_current();
        // Lanes 1 and 2 write overlapping bytes in different calls: one finding at the first sync.
        if (lane > 0) lane_audit_record(ctx, buffer + lane * 8, buffer + 24, 2, 0, "out", __FILE__, 100 + lane, lane);
        lane_sync_audited(ctx, __FILE__, __LINE__, lane == 0 ? &findings : nullptr);
        if (lane == 0) first = lane_access_log(0)->last_findings;
        // Disjoint writes after the sync: nothing.
        lane_audit_record(ctx, buffer + lane * 8, buffer + lane * 8 + 8, 2, 0, "own", __FILE__, 200, 0);
        lane_sync_audited(ctx, __FILE__, __LINE__, lane == 0 ? &findings : nullptr);
        if (lane == 0) second = lane_access_log(0)->last_findings;
        EXPECT_EQ(ctx->sync_count, 2u);
    });
    EXPECT_EQ(first.load(), 1u);
    EXPECT_EQ(second.load(), 0u);
    EXPECT_EQ(items[0].lane_a, 1);
    EXPECT_EQ(items[0].lane_b, 2);
}

TEST(LaneAuditDeathTest, lanes_at_different_syncs_assert_a_mismatch) {
    EXPECT_DEATH(run_lanes(2,
                           [](u32 lane) {
                               ThreadContext* ctx = tctx_current();
                               if (lane == 1) lane_enter_api("renderer_update");
                               lane_sync_audited(ctx, "src/game/a.cpp", lane == 0 ? 10 : 20, nullptr);
                           }),
                 "assert triggered: SYNC MISMATCH at sync #0: lanes are not running the same code.\n  thread 0 : "
                 "a.cpp:10\n  thread 1 : renderer_update \\(a.cpp:20\\)\nevery lane must reach every lane_sync");
}

}  // namespace
