// Tests of range splitting, claimed chunks and claimed blocks.
#include "lib/lane_range.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lane_test_util.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_scope.h"
#include "os/os_init.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

using lane_test::run_lanes;

namespace {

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

// Counts that reach the top of the offset half: every item of the pass is claimed once, and the
// cursor is left fit for the next pass.
TEST(LaneClaim, counts_near_the_top_of_the_offset_half_tile_and_leave_the_cursor_usable) {
    struct Case {
        u32 count, chunk, claimants;
    } cases[] = {
        {0xFFFFFFF6u, 0xFFFFFFF6u, 1},  // one chunk of the whole count
        {0xFFFFFFFFu, 0, 1},            // the automatic chunk of the largest count
        {0xFFFFFFFFu, 0x80000000u, 2},  // the last chunk ends at the very top
        {0xBFFFFFFFu, 0x40000000u, 4},  // every claimant adds once more past the count
        {0xFFFFFF00u, 0x01000000u, 3},  // a chunk that does not divide the count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " chunk " << c.chunk << " on " << c.claimants);
        u64 cursor = 0;
        for (u32 pass = 7; pass <= 8; pass++) {
            u32 count = pass == 7 ? c.count : 100;
            u32 chunk = pass == 7 ? c.chunk : 7;
            LaneClaim claims[4];
            bool live[4] = {};
            for (u32 i = 0; i < c.claimants; i++) {
                lane_claim_begin(&claims[i], &cursor, pass, count, chunk);
                live[i] = true;
            }
            // Claimants take turns, so the chunks come in order and must tile the count.
            u64 next = 0;
            u32 chunks = 0;
            for (u32 left = c.claimants; left && chunks < (1u << 20);)
                for (u32 i = 0; i < c.claimants; i++) {
                    if (!live[i]) continue;
                    LaneClaimRange r;
                    if (!lane_claim_next(&claims[i], &r)) {
                        live[i] = false;
                        left--;
                        continue;
                    }
                    chunks++;
                    ASSERT_EQ(r.begin, next) << "pass " << pass;
                    ASSERT_GT(r.end, r.begin) << "pass " << pass;
                    next = r.end;
                }
            EXPECT_EQ(next, count) << "pass " << pass;
            EXPECT_EQ((u32)(cursor >> 32), pass);
        }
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

// A lane that starts high in more than 2^31 blocks wraps past 2^32 on its walk: it must go on at
// block 0 + what is left, not at what the 32-bit sum wrapped to. Only the pages of the blocks
// expected are committed.
TEST(LaneBlocks, a_walk_past_two_to_the_32_wraps_to_the_right_block) {
    const u32 count = 0xC0000000u;
    u32* words = (u32*)os_reserve((u64)count * 4);
    ASSERT_NE(words, nullptr);
    LaneBlocks b;
    lane_blocks_begin_for(&b, words, count, 5, 2, 4);
    ASSERT_EQ(b.start, 0x60000000u);
    const u32 first = 0x3FFFFFFFu;  // the block at step 0x9FFFFFFF, the last one before the sum wraps
    u64 page = os_page_size();
    u8* lo = (u8*)(words + first) - (u64)(uintptr_t)(words + first) % page;
    ASSERT_EQ(os_commit(lo, 2 * page), 1);
    words[first + 1] = 5;  // already taken in this pass
    b.taken = 0x9FFFFFFFu;
    u32 block;
    ASSERT_TRUE(lane_blocks_next(&b, &block));
    EXPECT_EQ(block, first);
    ASSERT_TRUE(lane_blocks_next(&b, &block));
    EXPECT_EQ(block, first + 2);
    EXPECT_EQ(words[first], 5u);
    EXPECT_EQ(words[first + 2], 5u);
    os_free(words, (u64)count * 4);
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

}  // namespace
