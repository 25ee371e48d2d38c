// Tests of the offset allocator.
#include "lib/offset_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct OaFixture {
    Arena* arena;
    Allocator allocator;
    OffsetAllocator oa;
    OaFixture(u32 size, u32 max_allocs) {
        arena = arena_create_raw(QV_MB(4), 0);
        arena_allocator(&allocator, arena);
        oa_init(&oa, size, max_allocs, &allocator);
    }
    ~OaFixture() { arena_destroy(arena); }
};

TEST(OffsetAllocator, bins_round_on_a_three_bit_scale) {
    struct Case {
        u32 size, up, down;
    } cases[] = {{7, 7, 7}, {8, 8, 8}, {9, 9, 9}, {17, 17, 16}, {1000, 64, 63}, {0xFFFFFFFFu, 240, 239}};
    for (const Case& c : cases) {
        EXPECT_EQ(oa_size_to_bin_up(c.size), c.up) << c.size;
        EXPECT_EQ(oa_size_to_bin_down(c.size), c.down) << c.size;
    }
    EXPECT_EQ(oa_bin_to_size(17), 18u);
    EXPECT_EQ(oa_round_size(100), 104u);
    EXPECT_EQ(oa_lowest_bit_after(0b10110, 3), 4u);
    EXPECT_EQ(oa_lowest_bit_after(0b00110, 3), QV_OA_NONE);
}

// Sizes past the largest bin that fits 32 bits round up to a bin of 2^32 and more: the rounded
// size must not wrap to a small one, or a pool sized by it would hand out a block that is too short.
TEST(OffsetAllocator, rounding_past_the_largest_bin_never_shrinks_the_request) {
    const u32 sizes[] = {0xF0000000u, 0xF0000001u, 0xF8000000u, 0xFFFFFFFFu};
    for (u32 size : sizes) EXPECT_GE(oa_round_size(size), size) << size;
    EXPECT_EQ(oa_bin_to_size(239), 0xF0000000u);
    EXPECT_EQ(oa_bin_to_size(255), 0xFFFFFFFFu);

    OaFixture f(0xFFFFFFFFu, 4);
    EXPECT_EQ(oa_alloc(&f.oa, oa_round_size(0xF0000001u)), QV_OA_INVALID);
    u64 a = oa_alloc(&f.oa, oa_round_size(0xF0000000u));
    ASSERT_NE(a, QV_OA_INVALID);
    EXPECT_EQ(oa_allocation_size(&f.oa, a), 0xF0000000u);
}

TEST(OffsetAllocator, last_node_is_kept_back) {
    OaFixture f(1000, 2);
    EXPECT_NE(oa_alloc(&f.oa, 100), QV_OA_INVALID);
    EXPECT_NE(oa_alloc(&f.oa, 100), QV_OA_INVALID);
    EXPECT_EQ(oa_alloc(&f.oa, 100), QV_OA_INVALID);
    EXPECT_EQ((u32)oa_storage_report(&f.oa), 0u) << "the node pool is exhausted";
    EXPECT_EQ(f.oa.free_storage, 800u);
    ASSERT_TRUE(oa_grow_nodes(&f.oa, 4, &f.allocator));
    EXPECT_NE(oa_alloc(&f.oa, 100), QV_OA_INVALID);
}

TEST(OffsetAllocator, frees_merge_neighbours) {
    OaFixture f(1000, 16);
    u64 a = oa_alloc(&f.oa, 100), b = oa_alloc(&f.oa, 100), c = oa_alloc(&f.oa, 100);
    EXPECT_EQ(oa_allocation_offset(b), 100u);
    EXPECT_EQ(oa_allocation_end(&f.oa, b), 200u);
    oa_free(&f.oa, b);
    oa_free(&f.oa, a);
    // a and b merged into one range of 200 at offset 0, filed in the bin of 192: a request of 192
    // (an exact bin size) takes it before the large remainder behind c.
    u64 d = oa_alloc(&f.oa, 192);
    EXPECT_EQ(oa_allocation_offset(d), 0u);
    oa_free(&f.oa, d);
    oa_free(&f.oa, c);
    u64 report = oa_storage_report(&f.oa);
    EXPECT_EQ((u32)report, 1000u);
    EXPECT_EQ(report >> 32, 960u);
    EXPECT_EQ(oa_allocation_size(&f.oa, QV_OA_INVALID), 0u);
}

TEST(OffsetAllocator, misuse_asserts) {
    OaFixture f(1000, 4);
    u64 a = oa_alloc(&f.oa, 10);
    oa_free(&f.oa, a);
    EXPECT_DEATH(oa_free(&f.oa, QV_OA_INVALID), "assert triggered: oa_free: invalid allocation");
    EXPECT_DEATH(oa_free(&f.oa, a), "assert triggered: oa_free: double free");
}

// Random sequences against a model of live ranges: no overlap, everything inside the range, the
// free total exact, and after freeing everything one whole range again.
TEST(OffsetAllocator, random_sequences_match_a_model) {
    for (u32 seed = 1; seed <= 3; seed++) {
        std::mt19937 rng(seed);
        const u32 total = 1 << 20;
        OaFixture f(total, 256);
        std::vector<std::pair<u64, u32>> live;  // allocation, requested size
        u64 used = 0;
        u32 refused = 0;
        for (int step = 0; step < 4000; step++) {
            if (rng() % 5 < 3 || live.empty()) {
                u32 size = rng() % 3 == 0 ? 1 + rng() % 60000 : 1 + rng() % 500;
                u64 a = oa_alloc(&f.oa, size);
                if (a == QV_OA_INVALID) {
                    // Refused only for lack of nodes or of a large enough range.
                    bool nodes_out = f.oa.free_offset == 0;
                    ASSERT_TRUE(nodes_out || (oa_storage_report(&f.oa) >> 32) < oa_round_size(size));
                    refused++;
                    continue;
                }
                ASSERT_EQ(oa_allocation_size(&f.oa, a), size);
                ASSERT_LE((u64)oa_allocation_offset(a) + size, total);
                live.push_back({a, size});
                used += size;
            } else {
                size_t i = rng() % live.size();
                oa_free(&f.oa, live[i].first);
                used -= live[i].second;
                live[i] = live.back();
                live.pop_back();
            }
            ASSERT_EQ(f.oa.free_storage, total - used) << "seed " << seed << " step " << step;
            std::vector<std::pair<u32, u32>> spans;
            for (auto& l : live) spans.push_back({oa_allocation_offset(l.first), l.second});
            std::sort(spans.begin(), spans.end());
            for (size_t k = 1; k < spans.size(); k++)
                ASSERT_LE(spans[k - 1].first + spans[k - 1].second, spans[k].first);
        }
        EXPECT_GT(refused, 0u) << "the sequence runs out of space";
        for (auto& l : live) oa_free(&f.oa, l.first);
        EXPECT_EQ(f.oa.free_storage, total);
        EXPECT_EQ(oa_allocation_offset(oa_alloc(&f.oa, total)), 0u) << "everything merged back into one range";
    }
}

}  // namespace
