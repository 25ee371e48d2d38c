// Tests of canonical Huffman codes.
#include "lib/huffman.h"

#include <gtest/gtest.h>

#include <queue>
#include <vector>

#include "lib/bit_stream.h"
#include "lib/memory.h"
#include "lib/rng.h"

// The cost of an unrestricted Huffman code (the sum of all merged weights) and its depth.
static u64 huffman_cost(const std::vector<u64>& freqs, u32* depth) {
    typedef std::pair<u64, u32> Node;  // weight, height
    // std::greater makes this a min-heap, and equal weights come out lowest height first. Merging
    // the shallowest ties keeps the tree as flat as an optimal one can be, so the depth reported
    // is the smallest that any optimal code needs.
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
    for (u64 f : freqs) q.push({f, 0});
    u64 cost = 0;
    // A single weight skips the loop and gives cost 0 and depth 0. The list must not be empty,
    // because the root is read from the queue afterwards.
    while (q.size() > 1) {
        Node a = q.top();
        q.pop();
        Node b = q.top();
        q.pop();
        // Each merge puts every leaf below it one bit deeper, so the merged weights add up to the
        // sum of weight times length. For {1, 1, 2}: 2 + 4 = 6, the same as 1*2 + 1*2 + 2*1.
        cost += a.first + b.first;
        q.push({a.first + b.first, (a.second > b.second ? a.second : b.second) + 1});
    }
    *depth = q.top().second;
    return cost;
}

struct HuffmanTest : ::testing::Test {
    Arena* arena = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    Allocator scratch;
    HuffmanTest() { arena_allocator(&scratch, arena); }
    ~HuffmanTest() override { arena_destroy(arena); }
};

TEST(Huffman, validity_of_length_tables) {
    struct Case {
        std::vector<u8> lengths;
        u32 max;
        u32 valid;
    };
    // A valid table fills the code space exactly: 1/2 + 1/4 + 1/8 + 1/8 = 1. {1, 1, 1} overfills
    // it, {1, 2} leaves a quarter open and a lone {1} leaves half. {1, 1} is complete, so its last
    // case is refused for the maximum of 16 alone.
    const Case cases[] = {
        {{1, 2, 3, 3}, 3, 1}, {{1, 1, 1}, 3, 0},    {{1, 2}, 3, 0},       {{1}, 1, 0},
        {{1, 1}, 1, 1},       {{1, 2, 3, 0}, 3, 0}, {{1, 2, 4, 4}, 3, 0}, {{1, 1}, 16, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(huff_lengths_valid(c.lengths.data(), (u32)c.lengths.size(), c.max), c.valid);
    }
}

TEST(Huffman, canonical_codes_and_two_level_table) {
    const u8 lengths[4] = {1, 2, 3, 3};
    u32 codes[4];
    huff_assign_codes(lengths, 4, codes);
    // The low 8 bits hold the length and the bits above hold the code reversed, first bit lowest.
    // Symbol 2 has the canonical code 110, which reverses to 011, so 3 << 8 | 3 = 0x303.
    EXPECT_EQ(codes[0], 0x001u);
    EXPECT_EQ(codes[1], 0x102u);
    EXPECT_EQ(codes[2], 0x303u);
    EXPECT_EQ(codes[3], 0x703u);
    ASSERT_EQ(huff_decode_table_size(lengths, 4, 1), 6u);
    u32 table[6];
    huff_build_decode_table(lengths, 4, 1, table);
    // One root bit gives two root entries. Entry 0 is symbol 0 with length 1; entry 1 links to a
    // sub-table at index 2 that is read with 2 more bits. Symbol 1 needs just one of those bits,
    // so it fills both index 2 and index 4. Lengths in the sub-table count the root bit too.
    const u32 want[6] = {0x001, 0x282, 0x102, 0x203, 0x102, 0x303};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(table[i], want[i]) << i;
}

TEST_F(HuffmanTest, lengths_from_frequencies_edge_cases) {
    u8 lengths[8];
    // Eight symbols within 3 bits leave only the flat code, since 2^3 = 8, however uneven the
    // weights are.
    const u64 skewed[8] = {1, 1000, 3, 50000, 7, 1, 1, 99};
    ASSERT_EQ(huff_lengths_from_freqs(skewed, 8, 3, lengths, &scratch), 1u);
    for (u8 l : lengths) EXPECT_EQ(l, 3);
    const u64 small[3] = {1, 1, 2};
    ASSERT_EQ(huff_lengths_from_freqs(small, 3, 15, lengths, &scratch), 1u);
    EXPECT_EQ(lengths[0], 2);
    EXPECT_EQ(lengths[1], 2);
    EXPECT_EQ(lengths[2], 1);
    std::vector<u64> equal(64, 5);
    std::vector<u8> out(64);
    ASSERT_EQ(huff_lengths_from_freqs(equal.data(), 64, 15, out.data(), &scratch), 1u);
    for (u8 l : out) EXPECT_EQ(l, 6);

    u8 untouched[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    const u64 nine[9] = {};
    EXPECT_EQ(huff_lengths_from_freqs(nine, 9, 3, untouched, &scratch), 0u) << "2^3 < 9";
    EXPECT_EQ(huff_lengths_from_freqs(nine, 1, 3, untouched, &scratch), 0u);
    EXPECT_EQ(huff_lengths_from_freqs(nine, 9, 16, untouched, &scratch), 0u);
    EXPECT_EQ(untouched[0], 9);
}

TEST(Huffman, stable_index_sort) {
    const u64 keys[7] = {5, 1, 5, 0, 1, 9, 5};
    u32 idx[7], tmp[7];
    sort_indices_by_u64(keys, idx, tmp, 7);
    // Equal keys keep their index order: key 1 gives 1, 4 and key 5 gives 0, 2, 6.
    const u32 want[7] = {3, 1, 4, 0, 2, 6, 5};
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(idx[i], want[i]);
    EXPECT_EQ(bits_reverse(0b0011, 4), 0b1100u);
}

// Random alphabets: the limited code is valid, optimal when the limit does not bind, and every
// random message encoded with it decodes back through the two-level table.
TEST_F(HuffmanTest, random_codebooks_round_trip_and_are_optimal) {
    Pcg32 g;
    pcg32_seed(&g, 360, 12);
    for (u32 trial = 0; trial < 60; trial++) {
        u32 count = trial == 0 ? 360 : pcg32_range_u32(&g, 2, 700);
        u32 max_length = pcg32_range_u32(&g, 10, 16);
        while ((1u << max_length) < count) max_length++;
        std::vector<u64> freqs(count);
        // No weight is zero. A few weights of 1 or 2 among others up to 99999 push the
        // unrestricted tree deep enough for the limit to matter.
        for (u64& f : freqs)
            f = pcg32_range_u32(&g, 0, 4) == 0 ? pcg32_range_u32(&g, 1, 3) : pcg32_range_u32(&g, 1, 100000);
        std::vector<u8> lengths(count);
        ASSERT_EQ(huff_lengths_from_freqs(freqs.data(), count, max_length, lengths.data(), &scratch), 1u);
        ASSERT_EQ(huff_lengths_valid(lengths.data(), count, max_length), 1u) << "trial " << trial;
        u64 cost = 0;
        for (u32 i = 0; i < count; i++) cost += freqs[i] * lengths[i];
        u32 depth = 0;
        u64 optimum = huffman_cost(freqs, &depth);
        // The depth is the smallest of any optimal code, so the comparison is exact both ways: if
        // it fits, the limited code must reach the optimum, and if not, it must cost strictly
        // more.
        if (depth <= max_length) {
            EXPECT_EQ(cost, optimum) << "the limit does not bind";
        } else {
            EXPECT_GT(cost, optimum);
        }

        std::vector<u32> codes(count);
        huff_assign_codes(lengths.data(), count, codes.data());
        u32 root_bits = 8;
        std::vector<u32> table(huff_decode_table_size(lengths.data(), count, root_bits));
        huff_build_decode_table(lengths.data(), count, root_bits, table.data());
        std::vector<u32> message(2000);
        // Codes are at most 15 bits long, so two bytes a symbol is enough for any message, with 16
        // bytes to spare.
        std::vector<u8> buf(2000 * 2 + 16);
        BitWriter w;
        bit_writer_init(&w, buf.data(), (u32)buf.size());
        for (u32& s : message) {
            s = pcg32_range_u32(&g, 0, count);
            huff_write_symbol(&w, codes.data(), s);
        }
        u32 size = bit_writer_flush(&w);
        ASSERT_GT(size, 0u);
        BitReader r;
        bit_reader_init(&r, buf.data(), size);
        for (u32 s : message) ASSERT_EQ(huff_decode_symbol(&r, table.data(), root_bits), s);
        EXPECT_EQ(r.overrun, 0u);
    }
}
