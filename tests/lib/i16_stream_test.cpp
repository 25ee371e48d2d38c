// Tests of the 16-bit entropy coder.
#include "lib/i16_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/bit_stream.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "lib/thread_context.h"
#include "support/test_hex.h"

// The decoder's scratch comes from the thread's temporary arenas, so the tests run with a context.
struct I16StreamTest : ::testing::Test {
    ThreadContext ctx;
    Arena* arena = nullptr;
    Allocator scratch;
    void SetUp() override {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
        arena = arena_create(QV_MB(256), QV_MB(1), __FILE__, __LINE__);
        arena_allocator(&scratch, arena);
    }
    void TearDown() override {
        arena_destroy(arena);
        tctx_set(nullptr);
    }
    std::vector<u8> encode(const std::vector<i16>& v) {
        std::vector<u8> out(i16_stream_encode_bound((u32)v.size()));
        u32 n = i16_stream_encode(v.data(), (u32)v.size(), out.data(), &scratch);
        EXPECT_LE(n, out.size());
        out.resize(n);
        return out;
    }
};

TEST(I16Stream, zigzag_extremes) {
    EXPECT_EQ(zigzag16((u16)-32768), 65535u);
    EXPECT_EQ(zigzag16(32767), 65534u);
    EXPECT_EQ(zigzag16(0), 0u);
    EXPECT_EQ(zigzag16((u16)-1), 1u);
    EXPECT_EQ(i16_stream_encode_bound(10), 4146u);
}

// Values seen once each over a wide range cost a table entry and a zero run each besides their
// data; the stream stays within the bound and decodes.
TEST_F(I16StreamTest, sparse_distinct_values_stay_within_the_bound) {
    struct Case {
        i32 step;  // values 0, step, 2 step, ... up to 32767
    } cases[] = {{1}, {2}, {3}, {4}, {8}};
    for (const Case& c : cases) {
        std::vector<i16> v;
        for (i32 x = 0; x <= 32767; x += c.step) v.push_back((i16)x);
        u32 count = (u32)v.size();
        std::vector<u8> s(8 * (size_t)count + 8192);
        u32 n = i16_stream_encode(v.data(), count, s.data(), &scratch);
        EXPECT_LE(n, i16_stream_encode_bound(count)) << "step " << c.step;
        std::vector<i16> back(count);
        ASSERT_EQ(i16_stream_decode(s.data(), (i32)n, back.data(), count, &scratch), 1u) << c.step;
        EXPECT_EQ(back, v) << "step " << c.step;
    }
}

TEST_F(I16StreamTest, single_zero_value_is_six_bytes) {
    std::vector<u8> s = encode({0});
    EXPECT_EQ(test_hex(s.data(), s.size()), "0c0101400100");
    i16 out = 7;
    EXPECT_EQ(i16_stream_decode(s.data(), (i32)s.size(), &out, 1, nullptr), 1u);
    EXPECT_EQ(out, 0);
}

TEST_F(I16StreamTest, all_equal_values_give_one_full_frequency_and_zero_runs) {
    std::vector<i16> v(1000, 100);  // symbol 200
    std::vector<u8> s = encode(v);
    ASSERT_GE(s.size(), 6u);
    u32 at = 1, n = 0;
    ASSERT_TRUE(read_varint(s.data(), (u32)s.size(), &at, &n));
    EXPECT_EQ(n, 201u);
    // 200 zero symbols: runs of 64, 64, 64 and 8, then symbol 200 with all of 2^L.
    EXPECT_EQ(test_hex(s.data() + at, 4), "ffffff1f");
    std::vector<i16> back(1000);
    ASSERT_EQ(i16_stream_decode(s.data(), (i32)s.size(), back.data(), 1000, nullptr), 1u);
    EXPECT_EQ(back, v);
}

// Random arrays of several shapes (narrow and wide ranges, extremes, skewed) round-trip, covering
// both the direct slot table (L <= 13) and the indexed list (L >= 14).
TEST_F(I16StreamTest, random_arrays_round_trip) {
    Pcg32 g;
    pcg32_seed(&g, 16, 16);
    for (u32 trial = 0; trial < 40; trial++) {
        u32 count = pcg32_range_u32(&g, 1, 20000);
        u32 shape = trial % 4;
        std::vector<i16> v(count);
        for (i16& x : v) {
            if (shape == 0) x = (i16)pcg32_range_u32(&g, 0, 9) - 4;
            if (shape == 1) x = (i16)pcg32_next(&g);
            if (shape == 2) x = pcg32_range_u32(&g, 0, 2) ? (i16)-32768 : (i16)32767;
            if (shape == 3) x = (i16)((i32)pcg32_range_u32(&g, 0, 300) * (i32)pcg32_range_u32(&g, 0, 3) - 300);
        }
        std::vector<u8> s = encode(v);
        std::vector<i16> back(count);
        ASSERT_EQ(i16_stream_decode(s.data(), (i32)s.size(), back.data(), count, &scratch), 1u) << trial;
        ASSERT_EQ(back, v) << "trial " << trial << " shape " << shape;
    }
}

TEST_F(I16StreamTest, wrong_count_still_decodes) {
    std::vector<i16> v = {1, 2, 3, 4, 5};
    std::vector<u8> s = encode(v);
    std::vector<i16> back(3);
    EXPECT_EQ(i16_stream_decode(s.data(), (i32)s.size(), back.data(), 3, nullptr), 1u);
    EXPECT_EQ(back, std::vector<i16>({1, 2, 3}));
    EXPECT_EQ(i16_stream_decode(s.data(), (i32)s.size(), nullptr, 0, nullptr), 1u);
}

TEST_F(I16StreamTest, malformed_streams_fail_and_zero_the_output) {
    // L = 12, n = 2, frequencies 2048 and 2047: one short of 4096.
    const u8 short_sum[] = {0x0C, 0x02, 0x01, 0x20, 0xFD, 0x1F, 0x01, 0x00};
    // L = 11 is below the range; n = 0; a run past n; data length past the end.
    const u8 low_log[] = {0x0B, 0x01, 0x01, 0x40, 0x01, 0x00};
    const u8 zero_symbols[] = {0x0C, 0x00, 0x01, 0x00};
    const u8 run_past_n[] = {0x0C, 0x01, 0x07, 0x01, 0x00};
    const u8 long_data[] = {0x0C, 0x01, 0x01, 0x40, 0x05, 0x00};
    const u8 state_too_big[] = {0x0C, 0x01, 0x01, 0x40, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const u8* data;
        u32 size;
        const char* what;
    } cases[] = {
        {short_sum, sizeof(short_sum), "sum 2^L - 1"},    {low_log, sizeof(low_log), "table log 11"},
        {zero_symbols, sizeof(zero_symbols), "n = 0"},    {run_past_n, sizeof(run_past_n), "run past n"},
        {long_data, sizeof(long_data), "w past the end"}, {state_too_big, sizeof(state_too_big), "state too big"},
    };
    for (const Case& c : cases) {
        i16 out[4] = {9, 9, 9, 9};
        EXPECT_EQ(i16_stream_decode(c.data, (i32)c.size, out, 4, nullptr), 0u) << c.what;
        for (i16 x : out) EXPECT_EQ(x, 0) << c.what;
    }
    // Every truncation of a real stream fails cleanly or decodes without reading past its end.
    std::vector<i16> v(3000);
    Pcg32 g;
    pcg32_seed(&g, 1, 9);
    for (i16& x : v) x = (i16)pcg32_range_u32(&g, 0, 5000);
    std::vector<u8> s = encode(v);
    std::vector<i16> back(v.size());
    for (u32 cut = 0; cut < s.size(); cut += 1 + cut / 8) {
        std::vector<u8> part(s.begin(), s.begin() + cut);  // exact size, so ASan sees any over-read
        i16_stream_decode(part.data(), (i32)cut, back.data(), (u32)back.size(), nullptr);
    }
    // Random corruption of every byte position never reads outside the stream.
    for (u32 i = 0; i < s.size(); i += 7) {
        std::vector<u8> bad = s;
        bad[i] ^= (u8)(1 + pcg32_range_u32(&g, 0, 255));
        i16_stream_decode(bad.data(), (i32)bad.size(), back.data(), (u32)back.size(), nullptr);
    }
}
