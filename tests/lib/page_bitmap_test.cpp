#include "lib/page_bitmap.h"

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

TEST(offset_allocator, bins_round_on_a_three_bit_scale) {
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

TEST(offset_allocator, last_node_is_kept_back) {
    OaFixture f(1000, 2);
    EXPECT_NE(oa_alloc(&f.oa, 100), QV_OA_INVALID);
    EXPECT_NE(oa_alloc(&f.oa, 100), QV_OA_INVALID);
    EXPECT_EQ(oa_alloc(&f.oa, 100), QV_OA_INVALID);
    EXPECT_EQ((u32)oa_storage_report(&f.oa), 0u) << "the node pool is exhausted";
    EXPECT_EQ(f.oa.free_storage, 800u);
    ASSERT_TRUE(oa_grow_nodes(&f.oa, 4, &f.allocator));
    EXPECT_NE(oa_alloc(&f.oa, 100), QV_OA_INVALID);
}

TEST(offset_allocator, frees_merge_neighbours) {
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

TEST(offset_allocator, misuse_asserts) {
    OaFixture f(1000, 4);
    u64 a = oa_alloc(&f.oa, 10);
    oa_free(&f.oa, a);
    EXPECT_DEATH(oa_free(&f.oa, QV_OA_INVALID), "assert triggered: oa_free: invalid allocation");
    EXPECT_DEATH(oa_free(&f.oa, a), "assert triggered: oa_free: double free");
}

// Random sequences against a model of live ranges: no overlap, everything inside the range, the
// free total exact, and after freeing everything one whole range again.
TEST(offset_allocator, random_sequences_match_a_model) {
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

TEST(page_bitmap, first_fit_from_the_hint) {
    u64 bits[1];
    PageBitmap pb;
    page_bitmap_init(&pb, 0x10000, 10 * 4096, 4096, bits, 64, 1);
    EXPECT_EQ(page_bitmap_tail_free(&pb), 10u);
    u64 p3 = 0x10000 + 3 * 4096;
    bits_set_range(bits, 3, 1);
    pb.used_pages = 1;
    EXPECT_EQ(page_bitmap_tail_free(&pb), 6u);
    EXPECT_EQ(page_bitmap_alloc(&pb, 7 * 4096), 0u);
    EXPECT_EQ(page_bitmap_alloc(&pb, 6 * 4096), p3 + 4096);
    EXPECT_EQ(pb.hint, 0u) << "the run reached the end";
    EXPECT_EQ(page_bitmap_alloc(&pb, 1), 0x10000u);
    EXPECT_EQ(page_bitmap_free_pages(&pb), 2u);
    // Invalid frees change nothing.
    page_bitmap_free(&pb, p3 + 1, 4096);
    page_bitmap_free(&pb, 0x10000 + 9 * 4096, 2 * 4096);
    EXPECT_EQ(page_bitmap_free_pages(&pb), 2u);
}

TEST(page_bitmap, search_wraps_once) {
    u64 bits[2];
    PageBitmap pb;
    page_bitmap_init(&pb, 4096, 100 * 4096, 4096, bits, 128, 1);
    u64 a = page_bitmap_alloc(&pb, 50 * 4096);
    u64 b = page_bitmap_alloc(&pb, 40 * 4096);
    page_bitmap_free(&pb, a, 50 * 4096);
    EXPECT_EQ(pb.hint, 0u);
    pb.hint = 95;
    EXPECT_EQ(page_bitmap_alloc(&pb, 20 * 4096), a) << "from the hint to the end failed, so page 0";
    EXPECT_EQ(page_bitmap_alloc(&pb, 40 * 4096), 0u) << "no run of 40 pages is left";
    EXPECT_NE(b, 0u);
}

TEST(page_bitmap, resize_in_place) {
    u64 bits[2];
    PageBitmap pb;
    page_bitmap_init(&pb, 4096, 128 * 4096, 4096, bits, 128, 1);
    u64 a = page_bitmap_alloc(&pb, 10 * 4096);
    u64 b = page_bitmap_alloc(&pb, 4096);
    EXPECT_EQ(page_bitmap_resize(&pb, a, 10 * 4096, 11 * 4096), 0u) << "page 10 is b's";
    EXPECT_EQ(page_bitmap_free_pages(&pb), 117u);
    EXPECT_EQ(page_bitmap_resize(&pb, b, 4096, 60 * 4096), b);
    EXPECT_EQ(pb.hint, 70u);
    EXPECT_EQ(page_bitmap_resize(&pb, a, 10 * 4096, 0), a) << "shrinking to 0 frees every page";
    EXPECT_EQ(page_bitmap_free_pages(&pb), 128u - 60u);
    EXPECT_EQ(pb.hint, 0u);
}

TEST(page_bitmap, sizes_near_the_top_of_u64_are_refused) {
    u64 bits[1];
    PageBitmap pb;
    page_bitmap_init(&pb, 4096, 16 * 4096, 4096, bits, 64, 1);
    u64 a = page_bitmap_alloc(&pb, 2 * 4096);
    ASSERT_NE(a, 0u);
    const u64 huge[] = {~0ull, ~0ull - 4094, ~0ull - 4096 * 3};
    for (u64 bytes : huge) {
        EXPECT_EQ(page_bitmap_alloc(&pb, bytes), 0u) << bytes;
        EXPECT_EQ(page_bitmap_resize(&pb, a, 2 * 4096, bytes), 0u) << bytes << " must not shrink the allocation";
        page_bitmap_free(&pb, a, bytes);
        EXPECT_EQ(page_bitmap_free_pages(&pb), 14u) << bytes << " must not be taken as a small free";
    }
}

TEST(page_bitmap, bit_ranges_cross_words) {
    u64 words[3] = {};
    bits_set_range(words, 60, 70);
    EXPECT_EQ(words[0], 0xF000000000000000ull);
    EXPECT_EQ(words[1], ~0ull);
    EXPECT_EQ(words[2], 0x3ull);
    EXPECT_EQ(bits_find_set(words, 0, 192), 60u);
    EXPECT_EQ(bits_find_clear_run(words, 192, 0, 61), 130u);
    EXPECT_EQ(bits_find_clear_run(words, 192, 0, 60), 0u);
    bits_clear_range(words, 61, 68);
    EXPECT_EQ(words[0], 0x1000000000000000ull);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0x2ull);
}

TEST(page_bitmap, sizing_errors_assert) {
    u64 bits[1];
    PageBitmap pb;
    EXPECT_DEATH(page_bitmap_init(&pb, 0, 65 * 4096, 4096, bits, 64, 1),
                 "assert triggered: page bitmap: 65 pages exceed the storage's 64");
    page_bitmap_init(&pb, 0, 10 * 4096, 4096, bits, 64, 1);
    page_bitmap_extend(&pb, 20 * 4096);
    EXPECT_EQ(pb.page_count, 20u);
    EXPECT_DEATH(page_bitmap_extend(&pb, 10 * 4096),
                 "assert triggered: page bitmap: extend to 10 pages \\(now 20, storage 64\\)");
}

}  // namespace
