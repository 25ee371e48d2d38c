// Deflate decoding, zlib framing and Adler-32, with zlib as the reference.
#include "lib/image/inflate.h"

#include <gtest/gtest.h>

#include "image_test_support.h"
#include "lib/memory.h"

namespace {

// Each test gets its own 8 MiB arena, an allocator over it and one decoder state taken from that
// allocator. Destroying the arena releases the state as well, so TearDown has no separate destroy
// call. Tests call the same state several times, so they also check that it can be reused after a
// success or a refusal.
struct Inflate : testing::Test {
    void SetUp() override {
        arena = arena_create(QV_MB(8), 0, __FILE__, __LINE__);
        arena_allocator(&allocator, arena);
        state = inflate_state_create(&allocator);
        // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so
        // no test sees a null state and the arena is still released.
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override { arena_destroy(arena); }
    Arena* arena;
    Allocator allocator;
    InflateState* state;
};

// In each 100 bytes the first 60 follow a slow ramp with runs of seven equal bytes, which gives
// matches to find, and the other 40 are pseudo-random. x advances on the ramp bytes too, so a byte
// depends on its index alone and a short pattern is a prefix of a longer one.
Bytes test_pattern(size_t n) {
    Bytes b(n);
    u32 x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (i % 100 < 60) ? (u8)(i / 7) : (u8)(x >> 24);
    }
    return b;
}

TEST_F(Inflate, empty_stored_block_with_and_without_out_len) {
    // 0x01 is a final block of type stored, then length 0 and its complement 0xFFFF.
    const u8 stream[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    u8 out[16];
    // out_len starts at 99 so that a 0 read back must have been written by the call.
    u64 out_len = 99, used = 0;
    EXPECT_EQ(inflate_buffer(state, stream, 5, out, sizeof(out), &used, &out_len), INFLATE_OK);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(used, 5u);
    // Without out_len the caller could not learn of a short result, so the output must be filled
    // exactly: 0 of 16 bytes is an error, 0 of 0 is a success.
    EXPECT_EQ(inflate_buffer(state, stream, 5, out, sizeof(out), nullptr, nullptr), INFLATE_SHORT_OUTPUT);
    EXPECT_EQ(inflate_buffer(state, stream, 5, out, 0, nullptr, nullptr), INFLATE_OK);
}

TEST_F(Inflate, zlib_streams_from_zlib_decode_exactly_at_every_level) {
    // 70000 and 300000 exceed both the 32 KiB window and the 65535 bytes one stored block can
    // hold, so level 0 needs several blocks.
    for (size_t size : {0u, 1u, 100u, 70000u, 300000u}) {
        Bytes raw = test_pattern(size);
        for (int level : {0, 1, 6, 9}) {
            Bytes z = zlib_compress(raw, level);
            // The spare byte makes the capacity differ from the true size, so out_len must report
            // what was produced.
            Bytes out(raw.size() + 1);
            u64 out_len = 0, used = 0;
            ASSERT_EQ(zlib_inflate_buffer(state, z.data(), z.size(), out.data(), out.size(), &used, &out_len),
                      INFLATE_OK)
                << size << " " << level;
            EXPECT_EQ(out_len, raw.size());
            EXPECT_EQ(used, z.size());
            if (size) {
                EXPECT_EQ(memcmp(out.data(), raw.data(), raw.size()), 0);
            }
            // The exact-size form, as the zip reader calls it.
            if (size) {
                // Skips the 2-byte zlib header and, with the 4-byte Adler-32 trailer, passes 6
                // bytes less, which leaves the raw deflate data.
                EXPECT_EQ(inflate_buffer(state, z.data() + 2, z.size() - 6, out.data(), raw.size(), nullptr, nullptr),
                          INFLATE_OK);
            }
        }
    }
}

TEST_F(Inflate, framing_and_space_failures) {
    Bytes raw = test_pattern(5000);
    Bytes z = zlib_compress(raw);
    Bytes out(raw.size());
    u64 out_len = 0;
    // A wrong trailer: bad checksum, with the produced length still reported.
    Bytes wrong = z;
    // Flips a bit in the stored checksum; the deflate data stay intact, so all 5000 bytes are
    // still produced.
    wrong.back() ^= 0x40;
    EXPECT_EQ(zlib_inflate_buffer(state, wrong.data(), wrong.size(), out.data(), out.size(), nullptr, &out_len),
              INFLATE_BAD_CHECKSUM);
    EXPECT_EQ(out_len, raw.size());
    // Preset dictionary bit (with the check bits kept valid), a bad method, and a 5-byte input.
    const u8 with_dict[] = {0x78, 0xBB, 0, 0, 0, 0, 0, 0};
    // 0x78BB is 30907 = 31 x 997, so the header check passes and bit 0x20 of the second byte, the
    // dictionary flag, is the cause of the refusal.
    EXPECT_EQ(zlib_inflate_buffer(state, with_dict, sizeof(with_dict), out.data(), out.size(), nullptr, &out_len),
              INFLATE_BAD_DATA);
    Bytes method = z;
    // The low four bits name the method: 7 here, where deflate is 8.
    method[0] = 0x77;
    EXPECT_EQ(zlib_inflate_buffer(state, method.data(), method.size(), out.data(), out.size(), nullptr, &out_len),
              INFLATE_BAD_DATA);
    // Header and trailer alone take 6 bytes.
    EXPECT_EQ(zlib_inflate_buffer(state, z.data(), 5, out.data(), out.size(), nullptr, &out_len), INFLATE_BAD_DATA);
    // Too small an output; a truncated stream.
    EXPECT_EQ(zlib_inflate_buffer(state, z.data(), z.size(), out.data(), out.size() - 1, nullptr, &out_len),
              INFLATE_NO_SPACE);
    EXPECT_EQ(inflate_buffer(state, z.data() + 2, z.size() / 2, out.data(), out.size(), nullptr, &out_len),
              INFLATE_BAD_DATA);
    // The state stays usable.
    EXPECT_EQ(zlib_inflate_buffer(state, z.data(), z.size(), out.data(), out.size(), nullptr, &out_len), INFLATE_OK);
}

TEST_F(Inflate, decompressor_memory_comes_from_the_allocator) {
    u64 before = arena->pos;
    InflateState* second = inflate_state_create(&allocator);
    ASSERT_NE(second, nullptr);
    // A higher arena position shows that the state's memory came through the allocator passed in.
    EXPECT_GT(arena->pos, before);
    EXPECT_EQ((u64)(uintptr_t)second % 16, 0u);
    inflate_state_destroy(second);
}

TEST_F(Inflate, adler32_matches_zlib_and_its_edge_values) {
    Bytes data = test_pattern(100000);
    // 5552 is the longest run whose Adler sums fit 32 bits without a reduction; 5553 is the first
    // length past it.
    for (size_t n : {0u, 1u, 15u, 5552u, 5553u, 100000u}) {
        u32 z = (u32)::adler32(1ul, data.data(), (uInt)n);
        // The casts select the library's overload, while the uLong, byte pointer and uInt above
        // select zlib's.
        EXPECT_EQ(adler32(1u, (const void*)data.data(), (u64)n), z);
        EXPECT_EQ(adler32_scalar(1u, data.data(), n), z);
    }
    // Zero bytes leave a running checksum as it was, whereas adler32_or_one turns null data into
    // 1, the Adler-32 start value.
    EXPECT_EQ(adler32(0x12345678u, (const void*)data.data(), (u64)0), 0x12345678u);
    EXPECT_EQ(adler32_or_one(0x12345678u, nullptr, 0), 1u);
    EXPECT_EQ(adler32_self_test(&allocator), 0u);
}

}  // namespace
