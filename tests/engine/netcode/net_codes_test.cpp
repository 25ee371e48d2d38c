// Value codes: the v1 code's bits, every 6-bit prefix, zigzag and delta forms, codebook reads on
// both paths, counting, and reads past the end.
#include "engine/netcode/net_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/huffman.h"
#include "lib/rng.h"
#include "lib/thread_context.h"

namespace {

// The bits a write produced, in stream order, as '0' and '1'.
std::string codes_bits_of(void (*write)(BitWriter*, u32), u32 v) {
    // Sixteen bytes are ample: the longest v1 value takes 38 bits, a 6-bit prefix and 32 offset
    // bits.
    u8 buf[16] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    write(&w, v);
    // The count is taken before the flush, so the string holds the bits written and none of the
    // last byte's padding.
    u32 n = bit_writer_bits(&w);
    bit_writer_flush(&w);
    std::string s;
    for (u32 i = 0; i < n; i++) s += (buf[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    return s;
}

// Spells the low n bits of v from the lowest up, the order in which offsets enter the stream: v =
// 1 with n = 4 gives "1000".
std::string codes_offset_bits(u32 v, u32 n) {
    std::string s;
    for (u32 i = 0; i < n; i++) s += (v >> i) & 1 ? '1' : '0';
    return s;
}

// A complete code over the 360 symbols: symbol 5 in one bit, the rest shared out below it.
std::vector<u8> codes_skewed_lengths() {
    std::vector<u8> lens(NET_VALUE_SYMBOLS, 0);
    // Every symbol starts at 1 so that each one gets a code. Symbol 5 at 1048576 outweighs the
    // other 359 together (5000 + 300 + 357 = 5657), which earns it the one-bit code.
    std::vector<u64> freqs(NET_VALUE_SYMBOLS, 1);
    freqs[5] = 1u << 20;
    freqs[0] = 5000;
    freqs[358] = 300;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    huff_lengths_from_freqs(freqs.data(), NET_VALUE_SYMBOLS, NET_CODE_MAX_BITS, lens.data(), &scope.allocator);
    temp_alloc_scope_end(&scope);
    return lens;
}

// A codebook with its count storage. cls holds bare pointers into this object's vectors and to
// half, so the book must outlive every use of cls and the vectors must keep their storage after
// construction. Because half is reached by pointer, a test switches the counted half by assigning
// it. In counts, lane 0 has its first half at 0 and its second at 360.
struct CodesBook {
    std::vector<u8> lens = codes_skewed_lengths();
    std::vector<u32> encode = std::vector<u32>(NET_VALUE_SYMBOLS);
    std::vector<u32> decode;
    u32 half = 0;
    std::vector<u64> counts = std::vector<u64>(2 * 2 * NET_VALUE_SYMBOLS);
    NetCodeClass cls = {};
    CodesBook() {
        huff_assign_codes(lens.data(), NET_VALUE_SYMBOLS, encode.data());
        // The table's size depends on the code lengths, so it is computed and the vector resized
        // before the build fills it.
        decode.resize(huff_decode_table_size(lens.data(), NET_VALUE_SYMBOLS, NET_CODE_ROOT_BITS));
        huff_build_decode_table(lens.data(), NET_VALUE_SYMBOLS, NET_CODE_ROOT_BITS, decode.data());
        cls = {encode.data(), decode.data(), counts.data(), &half, 2};
    }
};

}  // namespace

// A value is its class prefix, then its offset from the class base. 2 and 3 share the prefix 011
// and differ in one offset bit; 351 is 96 + 255, the end of its class, and 352 opens the next with
// a ten-bit offset of 0.
TEST(NetCodes, v1_bits_of_the_edge_values) {
    struct Case {
        u32 v;
        std::string bits;
    } cases[] = {
        {0, "00"},
        {1, "010"},
        {2,
         "011"
         "0"},
        {3,
         "011"
         "1"},
        {351, "11010" + codes_offset_bits(255, 8)},
        {352, "11011" + codes_offset_bits(0, 10)},
        {0xFFFFFFFF, "111111" + codes_offset_bits(0xFFFFFFFFu - 153392480u, 32)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codes_bits_of(net_write_v1, c.v), c.bits) << c.v;
        EXPECT_EQ(net_v1_value_bits(c.v), c.bits.size()) << c.v;
    }
    // Each class's first and last value land in it, and the class is the largest base not above v.
    for (u32 c = 0; c < NET_VALUE_CLASSES; c++) {
        // Class 8 ends at 352 + 1023 = 1375, one below the next base. Class 15 has 32 offset bits,
        // so its base plus a full offset would wrap; its end is the largest u32 instead.
        u32 last = c == 15 ? 0xFFFFFFFFu : net_value_base[c] + (u32)((1ull << net_value_width[c]) - 1);
        EXPECT_EQ(net_value_class(net_value_base[c]), c);
        EXPECT_EQ(net_value_class(last), c);
        if (c < 15) {
            EXPECT_EQ(last + 1, net_value_base[c + 1]);
        }
    }
    // Values up to 351 are their own symbols. From 352 on a whole class shares one, 352 for class
    // 8 up to 359 for class 15.
    EXPECT_EQ(net_value_symbol(351), 351u);
    EXPECT_EQ(net_value_symbol(352), 352u);
    EXPECT_EQ(net_value_symbol(0xFFFFFFFF), 359u);
    EXPECT_EQ(net_worst_bytes(1), 6u);
}

TEST(NetCodes, every_six_bit_pattern_starts_exactly_one_class) {
    for (u32 x = 0; x < 64; x++) {
        u8 buf[8] = {(u8)x, 0, 0, 0, 0, 0, 0, 0};
        BitReader r;
        bit_reader_init(&r, buf, sizeof buf);
        u32 v = net_value_read_v1(&r);
        u32 c = net_value_class(v);
        // A table entry packs the prefix above its 8-bit length. For x = 6 the stream starts 0, 1,
        // 1, which is class 2: the low three bits of x equal the prefix 6, and the read takes 3 +
        // 1 bits.
        u32 prefix = net_v1_encode[c] >> 8, length = net_v1_encode[c] & 0xFF;
        EXPECT_EQ(x & ((1u << length) - 1), prefix) << x;
        EXPECT_EQ(bit_reader_bits_read(&r), length + net_value_width[c]) << x;
    }
}

// A record head's two values read from one window equal two reads in a row: every 10-bit start
// (those whose prefixes pass the window too, with the bits after them set and clear), and pairs of
// values from every class written and read back.
TEST(NetCodes, a_pair_read_equals_two_reads) {
    // Both cursors start at bit 3, so the reads begin inside a byte. Comparing the end positions
    // also catches a pair read that returns the right values but consumes the wrong length.
    auto both = [](const u8* buf) {
        u64 at = 3, pair_at = 3;
        u32 a = net_value_read_v1_at(buf, &at);
        u32 b = net_value_read_v1_at(buf, &at);
        u32 first = 0;
        u32 second = net_value_read_v1_pair_at(buf, &pair_at, &first);
        EXPECT_EQ(first, a);
        EXPECT_EQ(second, b);
        EXPECT_EQ(pair_at, at);
    };
    for (u32 x = 0; x < 1024; x++) {
        for (u64 rest : {0ull, ~0ull, 0x5A5A5A5A5A5A5A5Aull}) {
            u64 bits = (u64)x << 3 | (rest << 13) | 5;  // a start at bit 3
            u8 buf[24] = {};
            for (u32 i = 0; i < 8; i++) buf[i] = (u8)(bits >> (8 * i));
            for (u32 i = 8; i < 16; i++) buf[i] = (u8)rest;
            both(buf);
        }
    }
    Pcg32 rng;
    pcg32_seed(&rng, 7, 1);
    for (u32 i = 0; i < 4096; i++) {
        u32 ca = pcg32_next(&rng) % NET_VALUE_CLASSES, cb = pcg32_next(&rng) % NET_VALUE_CLASSES;
        // The mask keeps the offset within the class width. For class 15 the sum may wrap to a
        // small value, which does no harm: the checks use a and b themselves, not the class drawn.
        u32 a = net_value_base[ca] + (u32)(pcg32_next(&rng) & ((1ull << net_value_width[ca]) - 1));
        u32 b = net_value_base[cb] + (u32)(pcg32_next(&rng) & ((1ull << net_value_width[cb]) - 1));
        u8 buf[32] = {};
        BitWriter w;
        bit_writer_init(&w, buf, sizeof buf);
        bit_writer_write(&w, 5, 3);
        net_write_v1(&w, a);
        net_write_v1(&w, b);
        bit_writer_flush(&w);
        u64 at = 3;
        u32 first = 0;
        EXPECT_EQ(net_value_read_v1_pair_at(buf, &at, &first), b);
        EXPECT_EQ(first, a);
        EXPECT_EQ(at, 3u + net_v1_value_bits(a) + net_v1_value_bits(b));
    }
}

TEST(NetCodes, zigzag_and_delta_forms) {
    // Zigzag keeps small magnitudes small: s >= 0 becomes 2s and s < 0 becomes -2s - 1, so -2
    // gives 3.
    struct Case {
        i32 s;
        u32 z;
    } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2147483647, 0xFFFFFFFE}, {-2147483647 - 1, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(zigzag32(c.s), c.z);
        EXPECT_EQ(unzigzag32(c.z), c.s);
    }
    u8 buf[64] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    net_write_v1(&w, 3);                     // a delta read with baseline 10 and coded 3 gives 12
    net_write_delta_v1(&w, 5, 0x80000005u);  // the difference -2^31 wraps to zigzag 2^32 - 1
    net_write_signed_v1(&w, -7);
    net_write_delta(&w, nullptr, 100, 90);
    u32 size = bit_writer_flush(&w);
    BitReader r;
    bit_reader_init(&r, buf, size);
    // Reads repeat the order of the writes, since nothing in the stream marks which form comes
    // next. The difference is baseline minus value: zigzag 3 is -2, and 10 - (-2) = 12.
    EXPECT_EQ(net_value_read_v1_delta(&r, 10), 12u);
    EXPECT_EQ(net_value_read_v1_delta(&r, 0x80000005u), 5u);
    EXPECT_EQ((i32)net_value_read_v1_signed(&r), -7);
    EXPECT_EQ(net_value_read_delta(&r, nullptr, 90), 100u);
    EXPECT_EQ(r.overrun, 0u);
}

TEST(NetCodes, reads_past_the_end_give_zeros_and_count_nothing) {
    CodesBook book;
    BitReader r;
    bit_reader_init(&r, nullptr, 0);
    EXPECT_EQ(net_value_read_v1(&r), 0u);
    EXPECT_EQ(r.overrun, 1u);
    // A delta read past the end decodes a difference of 0 and so returns its baseline.
    EXPECT_EQ(net_value_read_v1_delta(&r, 77), 77u);
    EXPECT_EQ(net_value_read(&r, &book.cls), 0u);
    EXPECT_EQ(net_value_read_delta(&r, &book.cls, 9), 9u);
    for (u64 c : book.counts) EXPECT_EQ(c, 0u);
    // A class-15 value cut off inside its offset bits.
    u8 buf[8] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    net_write_v1(&w, 0xFFFFFFFF);
    bit_writer_flush(&w);
    // Three bytes hold 24 of the value's 38 bits: the prefix and 18 offset bits. The result must
    // be 0, not the class base plus a partial offset.
    bit_reader_init(&r, buf, 3);
    EXPECT_EQ(net_value_read_v1(&r), 0u);
    EXPECT_EQ(r.overrun, 1u);
}

TEST(NetCodes, codebook_values_round_trip_on_both_read_paths_and_count_per_lane_and_half) {
    CodesBook book;
    EXPECT_EQ(book.lens[5], 1u);
    EXPECT_EQ(net_coded_bits(book.encode.data(), 351), (u32)book.lens[351]);
    EXPECT_EQ(net_coded_bits(book.encode.data(), 352), book.lens[352] + 10u) << "352 escapes into class 8";
    // Symbol 5 alone: one bit, nothing else consumed.
    {
        u8 buf[8] = {};
        BitWriter w;
        bit_writer_init(&w, buf, sizeof buf);
        net_write_coded(&w, book.encode.data(), 5);
        EXPECT_EQ(bit_writer_bits(&w), 1u);
    }
    Pcg32 g;
    pcg32_seed(&g, 131, 7);
    std::vector<u32> values = {0, 5, 351, 352, 1375, 1376, 0xFFFFFFFF, 153392480};
    for (u32 i = 0; i < 3000; i++) {
        // Unshifted draws would land in class 15 about 96 times in 100; the random shift spreads
        // the values over the smaller classes too.
        u32 shift = pcg32_range_u32(&g, 0, 32);
        values.push_back(pcg32_next(&g) >> shift);
    }
    std::vector<u8> buf(values.size() * 6 + 16);
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    book.half = 1;
    for (u32 v : values) net_write_value(&w, &book.cls, v);
    u32 size = bit_writer_flush(&w);
    ASSERT_GT(size, 0u);
    // Writing counted every value once in lane 0's second half.
    u64 written = 0;
    for (u32 s = 0; s < NET_VALUE_SYMBOLS; s++) written += book.counts[NET_VALUE_SYMBOLS + s];
    EXPECT_EQ(written, values.size());
    u64 class8 = 0;
    for (u32 v : values) class8 += net_value_class(v) == 8;
    EXPECT_EQ(book.counts[NET_VALUE_SYMBOLS + 352], class8) << "class 8 values count as its escape symbol";
    BitReader fast, walk;
    bit_reader_init(&fast, buf.data(), size);
    bit_reader_init(&walk, buf.data(), size);
    for (u32 v : values) {
        // These stop at the first mismatch, because a read of the wrong length shifts every value
        // after it.
        ASSERT_EQ(net_value_read_book(&fast, book.decode.data()), v);
        ASSERT_EQ(net_value_read_book_table(&walk, book.decode.data()), v);
        ASSERT_EQ(bit_reader_bits_read(&fast), bit_reader_bits_read(&walk));
    }
    EXPECT_EQ(fast.overrun, 0u);
    // The two readers above were given only the decode table, so the first half is still zero.
    // Counted reads now fill it and must match, symbol by symbol, what the writes left in the
    // second half.
    book.half = 0;
    BitReader counted;
    bit_reader_init(&counted, buf.data(), size);
    for (u32 v : values) ASSERT_EQ(net_value_read(&counted, &book.cls), v);
    for (u32 s = 0; s < NET_VALUE_SYMBOLS; s++) EXPECT_EQ(book.counts[s], book.counts[NET_VALUE_SYMBOLS + s]) << s;
}
