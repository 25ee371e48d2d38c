// Tests of the page bitmap and its bit ranges.
#include "lib/page_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives a page allocator that keeps one bit per page in storage owned by the caller, and checks
// the addresses it returns together with its count of free pages and its search hint. Sizes are
// given in bytes and turned into pages, and a result of 0 means refusal. The tests also set bits
// and the hint directly to reach a given state, so they depend on the bits and used_pages
// agreeing. Refused calls are followed by a look at the counts, which must not have moved.
TEST(PageBitmap, first_fit_from_the_hint) {
    u64 bits[1];
    PageBitmap pb;
    page_bitmap_init(&pb, 0x10000, 10 * 4096, 4096, bits, 64, 1);
    EXPECT_EQ(page_bitmap_tail_free(&pb), 10u);
    u64 p3 = 0x10000 + 3 * 4096;
    bits_set_range(bits, 3, 1);
    // Setting the bit directly bypasses the allocator's count, and the free total below is taken
    // from used_pages: 10 - (1 + 6 + 1) = 2.
    pb.used_pages = 1;
    EXPECT_EQ(page_bitmap_tail_free(&pb), 6u);
    // Page 3 splits the range into runs of 3 and 6 pages, so 7 pages fit nowhere although 9 are
    // free.
    EXPECT_EQ(page_bitmap_alloc(&pb, 7 * 4096), 0u);
    EXPECT_EQ(page_bitmap_alloc(&pb, 6 * 4096), p3 + 4096);
    EXPECT_EQ(pb.hint, 0u) << "the run reached the end";
    EXPECT_EQ(page_bitmap_alloc(&pb, 1), 0x10000u);
    EXPECT_EQ(page_bitmap_free_pages(&pb), 2u);
    // Invalid frees change nothing.
    page_bitmap_free(&pb, p3 + 1, 4096);
    // Page 9 is the last one, so two pages from there run past the end.
    page_bitmap_free(&pb, 0x10000 + 9 * 4096, 2 * 4096);
    EXPECT_EQ(page_bitmap_free_pages(&pb), 2u);
    // A run that is not all in use is invalid too: a second free of a page, or pages never
    // handed out (the count of used pages once wrapped below zero).
    page_bitmap_free(&pb, 0x10000 + 5 * 4096, 4096);
    page_bitmap_free(&pb, 0x10000 + 5 * 4096, 4096);
    EXPECT_EQ(page_bitmap_free_pages(&pb), 3u);
    page_bitmap_free(&pb, 0x10000 + 1 * 4096, 2 * 4096);
    EXPECT_EQ(page_bitmap_free_pages(&pb), 3u);
}

TEST(PageBitmap, search_wraps_once) {
    u64 bits[2];
    PageBitmap pb;
    page_bitmap_init(&pb, 4096, 100 * 4096, 4096, bits, 128, 1);
    u64 a = page_bitmap_alloc(&pb, 50 * 4096);
    u64 b = page_bitmap_alloc(&pb, 40 * 4096);
    page_bitmap_free(&pb, a, 50 * 4096);
    EXPECT_EQ(pb.hint, 0u);
    // Only pages 95 to 99 lie between this hint and the end, too few for 20.
    pb.hint = 95;
    EXPECT_EQ(page_bitmap_alloc(&pb, 20 * 4096), a) << "from the hint to the end failed, so page 0";
    // 40 pages are free in total, but as runs of 30 (pages 20 to 49) and 10 (pages 90 to 99).
    EXPECT_EQ(page_bitmap_alloc(&pb, 40 * 4096), 0u) << "no run of 40 pages is left";
    EXPECT_NE(b, 0u);
}

TEST(PageBitmap, resize_in_place) {
    u64 bits[2];
    PageBitmap pb;
    page_bitmap_init(&pb, 4096, 128 * 4096, 4096, bits, 128, 1);
    u64 a = page_bitmap_alloc(&pb, 10 * 4096);
    u64 b = page_bitmap_alloc(&pb, 4096);
    EXPECT_EQ(page_bitmap_resize(&pb, a, 10 * 4096, 11 * 4096), 0u) << "page 10 is b's";
    EXPECT_EQ(page_bitmap_free_pages(&pb), 117u);
    // b grows from page 10 over pages 10 to 69 without moving, which puts the hint at 70.
    EXPECT_EQ(page_bitmap_resize(&pb, b, 4096, 60 * 4096), b);
    EXPECT_EQ(pb.hint, 70u);
    EXPECT_EQ(page_bitmap_resize(&pb, a, 10 * 4096, 0), a) << "shrinking to 0 frees every page";
    EXPECT_EQ(page_bitmap_free_pages(&pb), 128u - 60u);
    EXPECT_EQ(pb.hint, 0u);
}

// A run that is not all in use is refused as a free refuses it: a shrink took pages it never had
// off the used count (down past zero when few were used), and a grow counted pages it never marked.
TEST(PageBitmap, resize_of_a_run_not_in_use_changes_nothing) {
    // With pages 0 to 9 in use, a run from page 20 is wholly free, while one of 4 pages from page
    // 8 has 8 and 9 in use and 10 and 11 free.
    struct Case {
        u64 first, old_pages, new_pages;
        const char* what;
    } cases[] = {
        {20, 4, 1, "shrink of freed pages"},
        {20, 4, 8, "grow of freed pages"},
        {8, 4, 2, "shrink of a run half in use"},
        {8, 4, 6, "grow of a run half in use"},
    };
    for (const Case& c : cases) {
        u64 bits[2];
        PageBitmap pb;
        page_bitmap_init(&pb, 4096, 128 * 4096, 4096, bits, 128, 1);
        ASSERT_EQ(page_bitmap_alloc(&pb, 10 * 4096), 4096u);  // pages 0 to 9
        u64 address = 4096 + c.first * 4096;
        EXPECT_EQ(page_bitmap_resize(&pb, address, c.old_pages * 4096, c.new_pages * 4096), 0u) << c.what;
        EXPECT_EQ(page_bitmap_free_pages(&pb), 118u) << c.what;
        // Both searches return their limit when they find nothing: 128 here, 10 in the next check.
        EXPECT_EQ(bits_find_set(bits, 10, 128), 128u) << c.what << ": no page past the allocation is marked";
        EXPECT_EQ(bits_find_clear_run(bits, 10, 0, 1), 10u) << c.what << ": the allocation keeps its pages";
    }
}

TEST(PageBitmap, sizes_near_the_top_of_u64_are_refused) {
    u64 bits[1];
    PageBitmap pb;
    page_bitmap_init(&pb, 4096, 16 * 4096, 4096, bits, 64, 1);
    u64 a = page_bitmap_alloc(&pb, 2 * 4096);
    ASSERT_NE(a, 0u);
    // Rounding up by adding 4095 wraps the first two sizes to 0 pages. The third does not wrap and
    // comes to 2^52 - 3 pages, far beyond the 16 there are.
    const u64 huge[] = {~0ull, ~0ull - 4094, ~0ull - 4096 * 3};
    for (u64 bytes : huge) {
        EXPECT_EQ(page_bitmap_alloc(&pb, bytes), 0u) << bytes;
        EXPECT_EQ(page_bitmap_resize(&pb, a, 2 * 4096, bytes), 0u) << bytes << " must not shrink the allocation";
        page_bitmap_free(&pb, a, bytes);
        EXPECT_EQ(page_bitmap_free_pages(&pb), 14u) << bytes << " must not be taken as a small free";
    }
}

TEST(PageBitmap, bit_ranges_cross_words) {
    u64 words[3] = {};
    // Bits 60 to 129: the top 4 of word 0, all 64 of word 1 and the low 2 of word 2.
    bits_set_range(words, 60, 70);
    EXPECT_EQ(words[0], 0xF000000000000000ull);
    EXPECT_EQ(words[1], ~0ull);
    EXPECT_EQ(words[2], 0x3ull);
    EXPECT_EQ(bits_find_set(words, 0, 192), 60u);
    // The clear run at 0 is 60 bits long, one too short for 61, so the answer is the run of 62
    // that starts at 130.
    EXPECT_EQ(bits_find_clear_run(words, 192, 0, 61), 130u);
    EXPECT_EQ(bits_find_clear_run(words, 192, 0, 60), 0u);
    // Clears bits 61 to 128, which leaves just the two ends, 60 and 129.
    bits_clear_range(words, 61, 68);
    EXPECT_EQ(words[0], 0x1000000000000000ull);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0x2ull);
}

TEST(PageBitmap, sizing_errors_assert) {
    u64 bits[1];
    PageBitmap pb;
    EXPECT_DEATH(page_bitmap_init(&pb, 0, 65 * 4096, 4096, bits, 64, 1),
                 "assert triggered: page bitmap: 65 pages exceed the storage's 64");
    page_bitmap_init(&pb, 0, 10 * 4096, 4096, bits, 64, 1);
    // The size is the new total and not an addition: 10 pages become 20, not 30.
    page_bitmap_extend(&pb, 20 * 4096);
    EXPECT_EQ(pb.page_count, 20u);
    // Death checks match a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(page_bitmap_extend(&pb, 10 * 4096),
                 "assert triggered: page bitmap: extend to 10 pages \\(now 20, storage 64\\)");
}

}  // namespace
