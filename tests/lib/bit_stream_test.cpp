// Tests of the bit readers and writers, quaternions, LEB128 and u32 runs.
#include "lib/bit_stream.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "lib/rng.h"
#include "support/test_hex.h"

// Checks the bit-level codecs, mostly by packing values with a writer, flushing it to whole bytes
// and reading them back in the same order and widths. The reader is opened with the size that
// flush returned, because bits still held by the writer are not complete in the buffer before
// that. Running out of input or room sets a flag in the reader or writer, which the tests look at
// afterwards. The random tests seed their generator with constants, so a failing trial repeats.
TEST(BitStream, small_fields_pack_lsb_first) {
    u8 buf[8];
    BitWriter w;
    bit_writer_init(&w, buf, sizeof(buf));
    bit_writer_write_u32(&w, 5, 3);
    bit_writer_write_u32(&w, 1, 5);
    // The 5 takes bits 0 to 2 and the 1 starts at bit 3: 5 + (1 << 3) = 13 = 0x0D.
    ASSERT_EQ(bit_writer_flush(&w), 1u);
    EXPECT_EQ(buf[0], 0x0D);
    BitReader r;
    bit_reader_init(&r, buf, 1);
    EXPECT_EQ(bit_reader_read_u32(&r, 3), 5u);
    EXPECT_EQ(bit_reader_read_u32(&r, 5), 1u);

    bit_writer_init(&w, buf, sizeof(buf));
    // Wide fields leave low byte first, so 0x9A comes out ahead of 0x12.
    bit_writer_write(&w, 0x123456789Aull, 40);
    ASSERT_EQ(bit_writer_flush(&w), 5u);
    EXPECT_EQ(test_hex(buf, 5), "9a78563412");
}

TEST(BitStream, reading_past_the_end_sets_overrun_and_returns_zero) {
    u8 one = 0xA7;
    BitReader r;
    bit_reader_init(&r, &one, 1);
    // A peek past the end fills the missing high bits with zeros and leaves the flag clear; the
    // flag is set once bits are consumed that are not there.
    EXPECT_EQ(bit_reader_peek(&r, 16), 0xA7u);
    EXPECT_EQ(r.overrun, 0u);
    EXPECT_EQ(bit_reader_read_u32(&r, 8), 0xA7u);
    EXPECT_EQ(bit_reader_read_u32(&r, 1), 0u);
    EXPECT_EQ(r.overrun, 1u);
    EXPECT_EQ(bit_reader_bits_left(&r), 0u);
    EXPECT_EQ(bit_reader_read(&r, 64), 0u);

    u8 three[3] = {1, 2, 3};
    bit_reader_init(&r, three, 3);
    // With 24 bits left, a 32-bit read gives 0 and not the 24 bits it could have had.
    EXPECT_EQ(bit_reader_read_slow(&r, 32), 0u);
    EXPECT_EQ(r.overrun, 1u);
    bit_reader_init(&r, three, 3);
    // 24 - 20 leaves 4 bits, so the skip of 5 below goes one bit past the end.
    bit_reader_skip(&r, 20);
    EXPECT_EQ(bit_reader_bits_left(&r), 4u);
    bit_reader_skip(&r, 5);
    EXPECT_EQ(r.overrun, 1u);
}

// A reader opened at bit n reads what init and skip(n) read, from every n of buffers shorter and
// longer than the 8 bytes its one wide load needs, past the end included: the bits after n, the
// count read, the bits left and the overrun flag.
TEST(BitStream, a_reader_opened_at_a_bit_reads_as_init_and_skip_do) {
    Pcg32 g;
    pcg32_seed(&g, 136, 1);
    for (u32 size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u}) {
        std::vector<u8> data(size + 1);
        for (u8& b : data) b = (u8)pcg32_next(&g);
        // n == size * 8 opens the reader exactly at the end, and the nine positions after it open
        // it past the end.
        for (u32 n = 0; n <= size * 8 + 9; n++) {
            BitReader a, b;
            bit_reader_init(&a, data.data(), size);
            bit_reader_skip(&a, n);
            bit_reader_init_at(&b, data.data(), size, n);
            ASSERT_EQ(bit_reader_bits_read(&b), bit_reader_bits_read(&a)) << size << " bytes at " << n;
            ASSERT_EQ(bit_reader_bits_left(&b), bit_reader_bits_left(&a)) << size << " bytes at " << n;
            // The widths add up to 58 bits, so the buffers of up to 7 bytes run out inside this
            // loop from every n, and the longer ones do once n leaves fewer than 58.
            for (u32 width : {1u, 7u, 13u, 32u, 5u}) {
                ASSERT_EQ(bit_reader_read_u32(&b, width), bit_reader_read_u32(&a, width)) << size << " bytes at " << n;
                ASSERT_EQ(b.overrun, a.overrun) << size << " bytes at " << n;
            }
        }
    }
}

TEST(BitStream, full_writer_sets_overflow_and_flush_gives_zero) {
    u8 buf[2];
    BitWriter w;
    bit_writer_init(&w, buf, 2);
    // 24 bits cannot fit 2 bytes. Flush then returns 0, not the size of the part that did fit.
    bit_writer_write_u32(&w, 0xABCDEF, 24);
    EXPECT_EQ(bit_writer_flush(&w), 0u);
    EXPECT_EQ(w.overflow, 1u);

    u8 big[16];
    bit_writer_init(&w, big, 16);
    bit_writer_write_u32(&w, 1, 3);
    bit_writer_write_bytes(&w, "abcdefghijklmnop", 16);  // 1 padded byte + 16 does not fit
    EXPECT_EQ(w.overflow, 1u);
}

// Random field widths through every writer and reader entry point, including 0 and 64 bits and
// byte runs, read back exactly.
TEST(BitStream, random_fields_round_trip) {
    Pcg32 g;
    pcg32_seed(&g, 2024, 7);
    for (u32 trial = 0; trial < 200; trial++) {
        // kind picks the writer call: 0 the u32 one, 1 the fast one, 2 the 64-bit one, 3 a byte
        // run. n counts bits, except for kind 3, where it counts bytes.
        struct Field {
            u32 kind, n;
            u64 value;
        };
        std::vector<Field> fields;
        std::vector<u8> buf(4096);
        BitWriter w;
        bit_writer_init(&w, buf.data(), (u32)buf.size());
        u32 count = pcg32_range_u32(&g, 1, 60);
        for (u32 i = 0; i < count; i++) {
            Field f;
            f.kind = pcg32_range_u32(&g, 0, 4);
            // The range's upper bound is exclusive, so the widths reach 64 for the 64-bit writer
            // and 32 for the others.
            f.n = f.kind == 2 ? pcg32_range_u32(&g, 0, 65) : pcg32_range_u32(&g, 0, 33);
            f.value = ((u64)pcg32_next(&g) << 32 | pcg32_next(&g));
            // Bits above the width are cleared because the reader returns only n bits to compare.
            // A width of 64 is left out, since shifting a 64-bit value by 64 is undefined.
            if (f.n < 64) f.value &= (1ull << f.n) - 1;
            if (f.kind == 3) f.n = pcg32_range_u32(&g, 0, 5);  // byte run of n bytes
            fields.push_back(f);
            if (f.kind == 0) bit_writer_write_u32(&w, f.value, f.n);
            if (f.kind == 1) bit_writer_write_u32_fast(&w, (u32)f.value, f.n);
            if (f.kind == 2) bit_writer_write(&w, f.value, f.n);
            // This copies the value's bytes in memory order, which on a little-endian host is the
            // low-byte-first order the check below expects.
            if (f.kind == 3) bit_writer_write_bytes(&w, &f.value, f.n);
        }
        u32 bits = bit_writer_bits(&w);
        u32 size = bit_writer_flush(&w);
        ASSERT_EQ(size, (bits + 7) / 8);
        BitReader r;
        bit_reader_init(&r, buf.data(), size);
        for (const Field& f : fields) {
            if (f.kind == 3) {
                // A byte run starts on a byte boundary, so the reader must skip the writer's
                // padding, even for a run of 0 bytes. After 13 bits, 13 % 8 = 5 and 3 bits are
                // skipped; the outer % 8 turns a skip of 8 into 0 when already aligned.
                bit_reader_skip(&r, (8 - bit_reader_bits_read(&r) % 8) % 8);
                for (u32 k = 0; k < f.n; k++) ASSERT_EQ(bit_reader_read_u32(&r, 8), (u32)(f.value >> (8 * k)) & 0xFF);
            } else if (f.n <= 32 && (trial & 1)) {
                // Odd trials peek first and then read the same bits, which shows that a peek
                // consumes nothing.
                ASSERT_EQ(bit_reader_peek(&r, f.n), (u32)f.value);
                ASSERT_EQ(bit_reader_read_slow(&r, f.n), (u32)f.value);
            } else {
                ASSERT_EQ(bit_reader_read(&r, f.n), f.value) << "trial " << trial;
            }
        }
        EXPECT_EQ(r.overrun, 0u);
        // Only the padding of the last byte may remain.
        EXPECT_LT(bit_reader_bits_left(&r), 8u);
    }
}

TEST(Quaternion, identity_packs_to_the_middle_code) {
    const f32 identity[4] = {0, 0, 0, 1};
    // The largest component, w at index 3, is left out and rebuilt from the other three. With 9
    // bits the codes run from 0 to 511, so zero falls at 255.5 and is stored as 256. It decodes
    // half a step off, which is the 0.70710678 / 511 allowed below.
    QuatSmallest3 p = quat_encode_smallest3(identity, 9);
    EXPECT_EQ(p.index, 3u);
    for (u32 c : p.codes) EXPECT_EQ(c, 256u);
    f32 out[4];
    quat_decode_smallest3(&p, 9, out);
    for (u32 i = 0; i < 3; i++) EXPECT_NEAR(out[i], 0.0f, 0.70710678 / 511 + 1e-6);
    EXPECT_NEAR(out[3], 1.0f, 1e-5);
}

TEST(Quaternion, random_rotations_round_trip_through_a_stream) {
    Pcg32 g;
    pcg32_seed(&g, 5, 5);
    u8 buf[64];
    for (u32 b : {4u, 9u, 12u, 16u}) {
        for (u32 i = 0; i < 500; i++) {
            f32 q[4];
            f32 len = 0;
            for (f32& c : q) {
                c = pcg32_range_f32(&g, -1.0f, 1.0f);
                len += c * c;
            }
            len = sqrtf(len);
            for (f32& c : q) c /= len;
            BitWriter w;
            bit_writer_init(&w, buf, sizeof(buf));
            bit_writer_write_quat(&w, q, b);
            u32 size = bit_writer_flush(&w);
            // Two bits name the dropped component and three codes of b bits follow: b 9 gives 29
            // bits, so 4 bytes; b 16 gives 50 bits, so 7 bytes.
            EXPECT_EQ(size, (2 + 3 * b + 7) / 8);
            BitReader r;
            bit_reader_init(&r, buf, size);
            f32 out[4];
            bit_reader_read_quat(&r, out, b);
            // Same rotation: q and -q are equal, so compare |dot|.
            f32 dot = fabsf(q[0] * out[0] + q[1] * out[1] + q[2] * out[2] + q[3] * out[3]);
            // Four bits leave 15 steps across a range of about 1.414, near 0.094 each, so that
            // width needs a looser bound.
            f32 tolerance = b == 4 ? 0.05f : 0.0025f;
            EXPECT_GT(dot, 1.0f - tolerance) << "b " << b;
        }
    }
}

TEST(BitHelpers, bitmap_scans_and_small_helpers) {
    u64 one = 0b1000;
    EXPECT_EQ(bitmap_next_set(&one, 64, 0), 3u);
    // A scan that finds nothing returns the bit count, not a negative or all-ones value.
    EXPECT_EQ(bitmap_next_set(&one, 64, 4), 64u);
    u64 words[3] = {~0ull, ~0ull, 0x10};
    EXPECT_EQ(bitmap_next_clear(words, 192, 0), 128u);
    EXPECT_EQ(bitmap_next_set(words, 192, 64), 64u);
    EXPECT_EQ(bitmap_next_set(words, 192, 65), 65u);
    EXPECT_EQ(bitmap_next_set(words, 132, 129), 132u);  // bit 132 lies past the count
    EXPECT_EQ(bitmap_next_clear(words, 100, 50), 100u);
    EXPECT_EQ(bitmap_next_set(words, 192, 500), 192u);
    // The mask takes its set bits from the second argument and the rest from the third: the high
    // nibble A of 0xAB and the low nibble D of 0xCD.
    EXPECT_EQ(bits_select(0xF0, 0xAB, 0xCD), 0xADu);
    EXPECT_EQ(bits_majority(0b1100, 0b1010, 0b0110), 0b1110u);
    // Zero has no set bit and still gives 0, so a caller that must tell it from a set bit 0 has to
    // test for zero first.
    EXPECT_EQ(bits_ctz32(0), 0u);
    EXPECT_EQ(bits_ctz32(8), 3u);
    EXPECT_EQ(bits_clz32(1), 31u);
    struct {
        u32 count, bits;
    } table[] = {{0, 12}, {1, 12}, {255, 12}, {256, 13}, {1023, 15}, {4096, 19}, {65536, 20}, {~0u, 20}};
    for (auto& c : table) EXPECT_EQ(table_bits_for_count(c.count), c.bits) << c.count;
}

TEST(Varint, round_trip_and_refusals) {
    u8 buf[8];
    // The values sit on both sides of the length steps, at 7 bits a byte: 127 takes one byte and
    // 128 two, 0x0FFFFFFF takes four and 0x10000000 five.
    const u32 values[] = {0, 1, 127, 128, 16383, 16384, 0x0FFFFFFF, 0x10000000, 0xFFFFFFFF};
    for (u32 v : values) {
        u32 n = write_varint(buf, v);
        u32 pos = 0, out = 0;
        ASSERT_EQ(read_varint(buf, n, &pos, &out), 1u);
        EXPECT_EQ(out, v);
        EXPECT_EQ(pos, n);
        pos = 0;
        // A refused read leaves pos where it was, so the caller still knows where the value began.
        EXPECT_EQ(read_varint(buf, n - 1, &pos, &out), 0u) << "truncated " << v;
        EXPECT_EQ(pos, 0u);
    }
    // A fifth byte that continues, or carries bits past the 32 a value holds (0x10 << 28 read as
    // 0), is refused.
    const u8 refused[][6] = {
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, {0x80, 0x80, 0x80, 0x80, 0x10, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}};
    for (const u8* bytes : refused) {
        u32 pos = 0, out = 0;
        // Six bytes are offered, so the refusal comes from the fifth byte and not from a lack of
        // input.
        EXPECT_EQ(read_varint(bytes, 6, &pos, &out), 0u) << (u32)bytes[4];
        EXPECT_EQ(pos, 0u);
    }
}

TEST(U32Runs, published_examples) {
    u8 out[64];
    const u32 mixed[] = {0, 0, 0, 5, 100};
    // After the count 05, the low two bits of each item tell its form. 0x0B ends in 11, a run of
    // (0x0B >> 2) + 1 = 3 zeros; 0x14 ends in 00, the one-byte value 0x14 >> 2 = 5; 0x91 0x01 ends
    // in 01, two bytes holding 36 + (1 << 6) = 100.
    u32 n = u32_runs_encode(mixed, 5, out);
    EXPECT_EQ(test_hex(out, n), "050b149101");
    std::vector<u32> zeros(200, 0);
    // c801 is the count 200 as a varint. Each 0xFF is a run of 64 zeros and 0x1F one of 8: 3 * 64
    // + 8 = 200.
    n = u32_runs_encode(zeros.data(), 200, out);
    EXPECT_EQ(test_hex(out, n), "c801ffffff1f");
    EXPECT_EQ(u32_runs_encode(nullptr, 0, out), 1u);
    EXPECT_EQ(out[0], 0);
}

TEST(U32Runs, random_arrays_round_trip_and_bad_input_fails) {
    Pcg32 g;
    pcg32_seed(&g, 77, 1);
    for (u32 trial = 0; trial < 300; trial++) {
        u32 count = pcg32_range_u32(&g, 0, 400);
        std::vector<u32> v(count);
        for (u32& x : v) {
            u32 kind = pcg32_range_u32(&g, 0, 4);
            // Half of the elements are zero, so runs form. The others stay below 2^22, which with
            // the two form bits fills the three bytes per value allowed for in buf; its other 5
            // bytes are the longest count.
            x = kind == 0 ? pcg32_range_u32(&g, 0, 64) : kind == 1 ? pcg32_range_u32(&g, 0, 1u << 22) : 0;
        }
        std::vector<u8> buf(5 + 3 * count);
        u32 n = u32_runs_encode(v.data(), count, buf.data());
        ASSERT_LE(n, buf.size());
        std::vector<u32> back(count + 1);
        u32 got = 0;
        // The decoder returns the bytes it consumed, and 0 for failure. Even an empty array takes
        // one byte for its count, so the two cannot be confused.
        ASSERT_EQ(u32_runs_decode(buf.data(), n, back.data(), count, &got), n);
        ASSERT_EQ(got, count);
        for (u32 i = 0; i < count; i++) ASSERT_EQ(back[i], v[i]);
        if (n > 1) {
            EXPECT_EQ(u32_runs_decode(buf.data(), n - 1, back.data(), count, &got), 0u) << "truncated";
        }
        if (count > 0) {
            EXPECT_EQ(u32_runs_decode(buf.data(), n, back.data(), count - 1, &got), 0u) << "too small";
        }
    }
    const u8 run_past_count[] = {0x02, 0x0B};  // two values, then a run of three zeros
    u32 out[4], got;
    // out has room for four values, so it is the stored count of two that the run breaks, not the
    // capacity.
    EXPECT_EQ(u32_runs_decode(run_past_count, 2, out, 4, &got), 0u);
}

TEST(RiceCode, bit_patterns_and_round_trips) {
    // The value is zigzagged to z, and q = z >> k is sent as q one-bits and a zero-bit, then the
    // low k bits of z: q + 1 + k bits in all. For -3 with k 2, z is 5 and q is 1, so 4 bits. At q
    // 24 the escape applies: 24 one-bits with no zero-bit, then all 32 bits of z, 56 in all.
    struct Case {
        i32 value;
        u32 k;
        u32 bits;           // the code's length
        const char* first;  // its first bits, '0'/'1' in stream order
    } cases[] = {
        {0, 0, 1, "0"},                                  // zigzag 0: the zero-bit alone
        {-1, 0, 2, "10"},                                // zigzag 1: one one-bit, the zero-bit
        {1, 1, 3, "100"},                                // zigzag 2, k 1: q 1, then bit 0 of z
        {-3, 2, 4, "1010"},  // zigzag 5 = 0b101: q 1, then its low bits 1, 0
        {12, 0, 56, "111111111111111111111111000110"},   // zigzag 24: the escape, then z's 32 bits
        {-2147483647 - 1, 31, 2 + 31, "1"},              // zigzag 2^32 - 1 >> 31 = 1
    };
    for (const Case& c : cases) {
        u8 buf[16] = {};
        BitWriter w;
        bit_writer_init(&w, buf, sizeof buf);
        bit_writer_write_rice(&w, c.value, c.k);
        EXPECT_EQ(bit_writer_bits(&w), c.bits) << c.value;
        bit_writer_flush(&w);
        for (u32 i = 0; c.first[i]; i++) EXPECT_EQ((buf[i / 8] >> (i % 8)) & 1, c.first[i] - '0') << c.value << " bit " << i;
        BitReader r;
        bit_reader_init(&r, buf, (c.bits + 7) / 8);
        EXPECT_EQ(bit_reader_read_rice(&r, c.k), c.value);
        EXPECT_EQ(r.overrun, 0u);
        // Every cut of the code runs out.
        bit_reader_init(&r, buf, (c.bits + 7) / 8 - 1);
        bit_reader_read_rice(&r, c.k);
        if (c.bits > 8) {
            EXPECT_EQ(r.overrun, 1u) << c.value;
        }
    }
}
