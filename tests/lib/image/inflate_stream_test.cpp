// The streaming inflater against the whole-buffer one: the same bytes from the same streams, the
// same streams refused, whatever the input spans and however the caller drains the window.
#include "lib/image/inflate_stream.h"

#include <gtest/gtest.h>
#include <string.h>

#include "image_test_support.h"
#include "inflate_stream_drain.h"
#include "lib/image/inflate.h"
#include "lib/memory.h"

namespace {

// Decodes raw deflate data in spans of `step` bytes, taking `take` bytes from the window per run.
InflateTestOutcome stream_decode(const Bytes& in, u64 step, u64 take, u64 limit, u32 mixed) {
    return inflate_test_drain(in.data(), in.size(), step, take, limit, mixed);
}

Bytes test_data(size_t n, u32 seed) {
    Bytes b(n);
    u32 x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        u32 kind = (u32)(i / 997) % 4;
        b[i] = kind == 0 ? (u8)(x >> 24) : kind == 1 ? (u8)(i % 3) : kind == 2 ? (u8)(i / 5) : b[i >= 4 ? i - 4 : 0];
    }
    return b;
}

// Raw deflate data from zlib's stream (header and trailer dropped).
Bytes deflate_of(const Bytes& raw, int level) {
    Bytes z = zlib_compress(raw, level);
    return Bytes(z.begin() + 2, z.end() - 4);
}

struct InflateStreamTest : testing::Test {
    void SetUp() override {
        arena = arena_create(QV_MB(64), 0, __FILE__, __LINE__);
        arena_allocator(&allocator, arena);
        state = inflate_state_create(&allocator);
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override { arena_destroy(arena); }
    // Compares one stream both ways with an output limit of `limit`.
    void expect_same(const Bytes& in, u64 limit, u64 step, u64 take, const char* what, u32 mixed = 0) {
        Bytes ref(limit + 1);
        u64 ref_len = 0, ref_used = 0;
        i32 r = inflate_buffer(state, in.data(), in.size(), ref.data(), limit, &ref_used, &ref_len);
        InflateTestOutcome o = stream_decode(in, step, take, limit, mixed);
        i32 expected = r == INFLATE_OK         ? INFLATE_STREAM_DONE
                       : r == INFLATE_NO_SPACE ? INFLATE_STREAM_NO_SPACE
                                               : INFLATE_STREAM_BAD_DATA;
        ASSERT_EQ(o.result, expected) << what << " step " << step << " take " << take;
        // After running out of room the whole-buffer output is undefined: only success compares.
        if (r == INFLATE_OK) {
            ASSERT_EQ(o.out.size(), ref_len) << what;
            if (ref_len) {
                EXPECT_EQ(memcmp(o.out.data(), ref.data(), ref_len), 0) << what;
            }
            EXPECT_EQ(o.in_used, ref_used) << what;
        }
        EXPECT_LE(o.out.size(), limit) << what;
    }
    Arena* arena;
    Allocator allocator;
    InflateState* state;
};

TEST_F(InflateStreamTest, zlib_output_at_every_level_in_any_spans_and_drains) {
    for (size_t size : {0u, 1u, 300u, 40000u, 250000u}) {
        Bytes raw = test_data(size, (u32)size + 7);
        for (int level : {0, 1, 6, 9}) {
            Bytes in = deflate_of(raw, level);
            for (u64 step : {1ull, 7ull, 8192ull, 1ull << 30}) {
                if (step == 1 && size > 40000) continue;
                for (u64 take : {1ull, 4097ull, 70000ull}) {
                    expect_same(in, size + 100, step, take, "zlib");
                    expect_same(in, size + 100, step, take, "zlib, mixed spans", 1);
                }
            }
            // Limits below, at and above the output's size.
            if (size) {
                for (u64 limit : {size - 1, (u64)size, (u64)size + 1}) expect_same(in, limit, 8192, 4097, "limit");
            }
        }
    }
}

// Short spans between longer ones, with the window drained a byte at a time: refills that
// cross spans meet every state the symbol loop can stop in.
TEST_F(InflateStreamTest, refills_across_short_spans) {
    Bytes raw = test_data(250000, 3);
    for (int level : {1, 6}) {
        Bytes in = deflate_of(raw, level);
        for (u64 step = 8; step < 40; step++) {
            expect_same(in, raw.size(), step, 1, "short spans", 1);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(InflateStreamTest, hand_made_blocks) {
    struct Case {
        const char* what;
        Bytes in;
    };
    const Case cases[] = {
        {"empty stored final block", {0x01, 0x00, 0x00, 0xFF, 0xFF}},
        {"stored block, wrong complement", {0x01, 0x03, 0x00, 0xFC, 0xF0, 'a', 'b', 'c'}},
        {"stored block cut short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b'}},
        {"stored block then fixed block", {0x00, 0x01, 0x00, 0xFE, 0xFF, 'x', 0x03, 0x00}},
        {"reserved block type", {0x07, 0x00}},
        {"fixed block, nothing after the header", {0x03}},
        {"no input", {}},
        // Fixed blocks: literal 'a', then a length-3 match at distance 1 (its own last byte), or
        // at distance 2, one byte before the start.
        {"match of the byte just written", {0x4B, 0x04, 0x02, 0x00}},
        {"distance past the start", {0x4B, 0x04, 0x42, 0x00}},
        {"dynamic header, too many length codes", {0xFD, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        for (u64 step : {1ull, 1ull << 30}) expect_same(c.in, 1000, step, 1, c.what);
    }
}

// Codes zlib refuses and libdeflate 1.14's inflate_buffer lets through, so that it is not the
// judge here: those a fixed block's tables hold but RFC 1951 says never occur (literal/length 286
// and 287, which inflate_buffer decodes as a length of 258, distances 30 and 31), a dynamic
// block's code-length repeat that runs past the lengths, and a dynamic literal/length code
// without an end of block (a block that can never end: decoded, it ran on to the output limit and
// the PNG decoder took the stream for one with excess data).
TEST_F(InflateStreamTest, invalid_codes_are_refused_as_zlib_refuses_them) {
    struct Case {
        const char* what;
        Bytes in;
    };
    const Case cases[] = {
        // A fixed block: literal 'a', the code, then end of block.
        {"literal/length 286", {0x4B, 0x1C, 0x03, 0x00}},
        {"literal/length 287", {0x4B, 0x1C, 0x07, 0x00}},
        {"distance code 30", {0x4B, 0x04, 0x3E, 0x00}},
        {"distance code 31", {0x4B, 0x04, 0x7E, 0x00}},
        {"a code-length repeat past the lengths",
         {0x05, 0xC0, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0xFF, 0x6B, 0x01, 0x00}},
        // Only literal 0 and length 285 have codes.
        {"a literal/length code without end of block",
         {0xED, 0xC0, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0x57, 0xA8, 0x02}},
    };
    for (const Case& c : cases) {
        z_stream z = {};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        Bytes in = c.in, out(1000);
        z.next_in = in.data();
        z.avail_in = (uInt)in.size();
        z.next_out = out.data();
        z.avail_out = (uInt)out.size();
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_DATA_ERROR) << c.what;
        inflateEnd(&z);
        for (u64 step : {1ull, 1ull << 30})
            EXPECT_EQ(stream_decode(c.in, step, 1, 1000, 0).result, INFLATE_STREAM_BAD_DATA) << c.what;
    }
}

// Every bit flipped and every truncation of a few real streams: each is judged as the
// whole-buffer decoder judges it.
TEST_F(InflateStreamTest, damaged_streams_are_judged_alike) {
    Bytes raw = test_data(3000, 99);
    for (int level : {1, 9}) {
        Bytes in = deflate_of(raw, level);
        for (size_t bit = 0; bit < in.size() * 8; bit += (level == 1 ? 1 : 3)) {
            Bytes d = in;
            d[bit / 8] ^= (u8)(1u << (bit % 8));
            expect_same(d, 3100, bit % 2 ? 5 : 1ull << 30, 1000,
                        ("flip " + std::to_string(bit) + " of " + std::to_string(in.size())).c_str());
            if (HasFatalFailure()) return;
        }
        for (size_t cut = 0; cut < in.size(); cut++) {
            expect_same(Bytes(in.begin(), in.begin() + cut), 3100, 64, 1000, "cut");
            if (HasFatalFailure()) return;
        }
    }
    // Random bytes after a dynamic block's first bits.
    u32 x = 5;
    for (u32 i = 0; i < 3000; i++) {
        Bytes d(8 + i % 200);
        for (u8& b : d) {
            x = x * 1664525u + 1013904223u;
            b = (u8)(x >> 24);
        }
        d[0] = (u8)((d[0] & ~6u) | (i % 3 == 0 ? 2u : 4u));
        expect_same(d, 4000, i % 2 ? 3 : 1ull << 30, 512, "random");
        if (HasFatalFailure()) return;
    }
}

}  // namespace
