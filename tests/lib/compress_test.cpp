// Tests of the zstd compression wrappers.
#include "lib/compress.h"

#include <gtest/gtest.h>
#include <string.h>
#include <zstd.h>

#include <vector>

namespace {

// Fixture for the allocator that the wrappers under test take. The member order matters: arena is
// created by its initializer before the constructor body hands it to arena_allocator, which fills
// in a. The tests never free the buffers they get back; the arena's destruction at the end of the
// test is the one cleanup, so results must not outlive the fixture.
struct ArenaAllocator {
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator a;
    ArenaAllocator() { arena_allocator(&a, arena); }
    ~ArenaAllocator() { arena_destroy(arena); }
};

// Deterministic data that still compresses. Byte 40, for example, is 280 ^ 1 = 281, cut to 25. The
// pattern repeats after 8192 bytes.
std::vector<u8> sample(u32 n) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++) v[i] = (u8)((i * 7) ^ (i >> 5));
    return v;
}

TEST(Compress, round_trip_at_level_19) {
    ArenaAllocator m;
    std::vector<u8> src = sample(200000);
    u32 packed_size = 0;
    void* packed = zstd_compress_alloc(src.data(), (u32)src.size(), 19, &m.a, &packed_size);
    ASSERT_NE(packed, nullptr);
    EXPECT_LT(packed_size, src.size());
    EXPECT_EQ(zstd_frame_size(packed, packed_size), src.size());
    u32 out_size = 0;
    void* out = zstd_decompress_alloc(packed, packed_size, &m.a, &out_size);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out_size, src.size());
    EXPECT_EQ(memcmp(out, src.data(), src.size()), 0);

    // One spare byte, so that the call claiming size + 1 still describes real memory.
    std::vector<u8> into(src.size() + 1);
    EXPECT_EQ(zstd_decompress_into(into.data(), (u32)src.size(), packed, packed_size, &m.a), 1);
    EXPECT_EQ(memcmp(into.data(), src.data(), src.size()), 0);
    EXPECT_EQ(zstd_decompress_into(into.data(), (u32)src.size() + 1, packed, packed_size, &m.a), 0)
        << "one byte more than the content is a mismatch";
}

TEST(Compress, frames_without_a_size_or_damaged_fail) {
    ArenaAllocator m;
    std::vector<u8> src = sample(5000);
    // A streamed frame does not store its content size.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // ZSTD_compress2 knows the size and would store it by default, so the flag has to be cleared.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<u8> frame(ZSTD_compressBound(src.size()));
    size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), src.data(), src.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    u32 out_size = 0;
    EXPECT_EQ(zstd_frame_size(frame.data(), (u32)n), 0u);
    EXPECT_EQ(zstd_decompress_alloc(frame.data(), (u32)n, &m.a, &out_size), nullptr);

    u32 packed_size = 0;
    u8* packed = (u8*)zstd_compress_alloc(src.data(), (u32)src.size(), 3, &m.a, &packed_size);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(zstd_decompress_alloc(packed, packed_size / 2, &m.a, &out_size), nullptr) << "truncated frame";
    const char text[] = "not a frame at all";
    // sizeof counts the closing NUL, so 19 bytes are passed.
    EXPECT_EQ(zstd_frame_size(text, sizeof text), 0u);
    EXPECT_EQ(zstd_decompress_alloc(text, sizeof text, &m.a, &out_size), nullptr);
}

}  // namespace
