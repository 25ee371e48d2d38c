// The PNG writer: round trips through our decoder and libpng, the file layout, the zero-run and
// filter rules, the size bound and IDAT splitting.
#include "lib/image/image_png_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "image_test_support.h"
#include "lib/byte_order.h"
#include "lib/image/image.h"
#include "lib/image/inflate.h"
#include "lib/image/internal/image_levels.h"
#include "lib/memory.h"
#include "os/os_cpu_level.h"
#include "support/test_counting_allocator.h"

namespace {

struct PngWrite : testing::Test {
    void SetUp() override {
        arena = arena_create(QV_MB(64), 0, __FILE__, __LINE__);
        arena_allocator(&allocator, arena);
    }
    void TearDown() override { arena_destroy(arena); }

    Bytes write(const Bytes& px, u32 w, u32 h, u32 level, u32 simd = 1, u64 stride = 0) {
        u64 bound = image_png_write_bound(w, h);
        Bytes out(bound);
        TempScope scope = temp_scope_begin(arena);
        u64 n =
            png_encode_image(px.data(), w, h, stride ? stride : (u64)w * 4, level, out.data(), bound, &allocator, simd);
        temp_scope_end(scope);
        out.resize(n);
        return out;
    }

    // The zlib stream's inflated bytes (filter type byte + filtered row per row).
    Bytes inflate_idat(const Bytes& png, u64 raw_size) {
        u32 n = (u32)png[33] << 24 | (u32)png[34] << 16 | (u32)png[35] << 8 | png[36];
        TempScope scope = temp_scope_begin(arena);
        InflateState* state = inflate_state_create(&allocator);
        Bytes out(raw_size + 1);
        u64 len = 0;
        i32 r = zlib_inflate_buffer(state, png.data() + 41, n, out.data(), out.size(), nullptr, &len);
        temp_scope_end(scope);
        EXPECT_EQ(r, INFLATE_OK);
        out.resize(len);
        return out;
    }

    Arena* arena;
    Allocator allocator;
};

Bytes photo(u32* w, u32* h) {
    Bytes file = image_test_read_file("ellipses.png");
    Bytes rgb = libpng_decode_rgba8(file, w, h);
    for (size_t i = 3; i < rgb.size(); i += 4) rgb[i] = (u8)(rgb[i - 3] ^ (i / 4));
    return rgb;
}

Bytes pattern(u32 w, u32 h, u32 kind) {
    Bytes px((size_t)w * h * 4);
    u32 x32 = 2463534242u;
    for (size_t i = 0; i < px.size(); i++) {
        x32 ^= x32 << 13;
        x32 ^= x32 >> 17;
        x32 ^= x32 << 5;
        size_t pixel = i / 4, x = pixel % w, y = pixel / w;
        px[i] = kind == 0 ? 0 : kind == 1 ? (u8)x32 : kind == 2 ? (u8)(x * 3 + y * 5 + (i & 3) * 40) : (u8)(x / 9 * 40);
    }
    return px;
}

TEST_F(PngWrite, round_trips_through_our_decoder_and_libpng_at_every_level) {
    u32 w, h;
    Bytes px = photo(&w, &h);
    struct Case {
        Bytes pixels;
        u32 w, h;
    } cases[] = {{px, w, h},
                 {pattern(1, 1, 1), 1, 1},
                 {pattern(3, 100, 0), 3, 100},
                 {pattern(65, 7, 1), 65, 7},
                 {pattern(97, 13, 2), 97, 13},
                 {pattern(200, 33, 3), 200, 33}};
    for (const Case& c : cases) {
        for (u32 level = 1; level <= 5; level++) {
            Bytes png = write(c.pixels, c.w, c.h, level);
            ASSERT_FALSE(png.empty());
            ImageInfo info;
            u8* back = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
            ASSERT_NE(back, nullptr) << info.error;
            EXPECT_EQ(memcmp(back, c.pixels.data(), c.pixels.size()), 0) << c.w << "x" << c.h << " level " << level;
            EXPECT_EQ(info.note, nullptr);
            image_free(back, &info);
            u32 lw = 0, lh = 0;
            Bytes reference = libpng_decode_rgba8(png, &lw, &lh);
            EXPECT_TRUE(reference == c.pixels) << "libpng, level " << level;
        }
    }
}

TEST_F(PngWrite, simd_and_scalar_kernels_write_identical_bytes) {
    u32 w, h;
    Bytes px = photo(&w, &h);
    for (u32 level = 1; level <= 5; level++) EXPECT_TRUE(write(px, w, h, level, 1) == write(px, w, h, level, 0));
    EXPECT_EQ(image_png_write_self_test(&allocator), 0u);
}

TEST_F(PngWrite, file_layout_and_stride) {
    Bytes px = pattern(5, 4, 1);
    Bytes padded;
    for (u32 y = 0; y < 4; y++) {
        padded.insert(padded.end(), px.begin() + y * 20, px.begin() + y * 20 + 20);
        padded.insert(padded.end(), 12, 0xEE);
    }
    Bytes png = write(px, 5, 4, 4);
    EXPECT_TRUE(write(padded, 5, 4, 4, 1, 32) == png);
    const u8 head[] = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D',
                       'R', 0,  0,  0,  5,  0,  0,  0,  4, 8, 6, 0,  0,   0};
    EXPECT_EQ(memcmp(png.data(), head, sizeof(head)), 0);
    EXPECT_EQ(memcmp(png.data() + 37, "IDAT\x08\x1D", 6), 0);
    const u8 iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(memcmp(png.data() + png.size() - 12, iend, 12), 0);
}

TEST_F(PngWrite, levels_choose_their_filters) {
    u32 w, h;
    Bytes px = photo(&w, &h);
    u64 row = (u64)w * 4 + 1;
    for (u32 level = 1; level <= 5; level++) {
        Bytes raw = inflate_idat(write(px, w, h, level), row * h);
        ASSERT_EQ(raw.size(), row * h);
        for (u32 y = 0; y < h; y++) {
            u8 f = raw[y * row];
            u8 lowest = level == 1 ? 2 : level == 2 ? 4 : 1;
            u8 highest = level == 1 ? 2 : 4;
            EXPECT_GE(f, lowest) << "level " << level;
            EXPECT_LE(f, highest) << "level " << level;
        }
    }
}

TEST_F(PngWrite, a_row_costing_past_32_bits_keeps_the_filter_it_names) {
    // At levels 4 and 5 each filter's cost is its coded size in bits. A row of 90M pixels whose
    // residuals are 12-bit literals under every filter costs more than 2^32 bits for all four; the
    // row must still carry the filter type of the bytes written for it. About 4 GiB of memory, so
    // it runs only when QV_TEST_HUGE_IMAGES is set.
    if (!getenv("QV_TEST_HUGE_IMAGES")) GTEST_SKIP() << "set QV_TEST_HUGE_IMAGES to run";
    const u32 w = 90000000, h = 2;
    const u64 row = (u64)w * 4;
    // Pixels alternate 16, 80 on row 0 and 32, 0 on row 1 (all four bytes alike): every filter's
    // residuals lie in 16..239, and Paeth differs from Sub on row 1.
    Bytes px(row * h);
    for (u64 i = 0; i < row; i++) {
        px[i] = (i / 4) & 1 ? 80 : 16;
        px[row + i] = (i / 4) & 1 ? 0 : 32;
    }
    Arena* big = arena_create(QV_GB(5), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, big);
    u64 bound = image_png_write_bound(w, h);
    u8* png = (u8*)arena_push(big, bound, 16, 0);
    u64 n = image_png_write(px.data(), w, h, row, 4, png, bound, &a);
    ASSERT_GT(n, 0u);
    u32 idat = (u32)png[33] << 24 | (u32)png[34] << 16 | (u32)png[35] << 8 | png[36];
    InflateState* state = inflate_state_create(&a);
    u8* raw = (u8*)arena_push(big, (row + 1) * h, 16, 0);
    u64 len = 0;
    ASSERT_EQ(zlib_inflate_buffer(state, png + 41, idat, raw, (row + 1) * h, nullptr, &len), INFLATE_OK);
    ASSERT_EQ(len, (row + 1) * h);
    // Undo row 1's named filter over its first pixels and compare.
    const u8* prev = px.data();
    const u8* line = raw + (row + 1) + 1;
    u8 filter = line[-1];
    u8 back[64];
    for (u32 i = 0; i < 64; i++) {
        i32 left = i >= 4 ? back[i - 4] : 0, up = prev[i], up_left = i >= 4 ? prev[i - 4] : 0;
        i32 p = left + up - up_left, pa = abs(p - left), pb = abs(p - up), pc = abs(p - up_left);
        i32 paeth = pa <= pb && pa <= pc ? left : pb <= pc ? up : up_left;
        i32 pred = filter == 1 ? left : filter == 2 ? up : filter == 3 ? (left + up) / 2 : filter == 4 ? paeth : 0;
        back[i] = (u8)(line[i] + pred);
    }
    EXPECT_EQ(memcmp(back, px.data() + row, 64), 0) << "filter " << (u32)filter;
    arena_destroy(big);
}

TEST_F(PngWrite, zero_rows_are_written_as_runs) {
    // A 65-pixel zero row is 260 bytes: literal 0, a match of 3 and one of 256. The other split
    // (258 then 1) would need a match of length 1, which deflate cannot code: the file would not
    // decode to zeros.
    Bytes zero = pattern(65, 2, 0);
    Bytes png = write(zero, 65, 2, 1);
    ImageInfo info;
    u8* back = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back, zero.data(), zero.size()), 0);
    image_free(back, &info);
    // Zero rows compress to a few bytes each; a 3-pixel zero row (12 bytes, literals) still decodes.
    EXPECT_LT(png.size(), 57u + 8 + 160 + 10);
    Bytes narrow = pattern(3, 100, 0);
    Bytes p2 = write(narrow, 3, 100, 1);
    back = image_decode_rgba8(p2.data(), p2.size(), nullptr, &info);
    ASSERT_NE(back, nullptr);
    image_free(back, &info);
}

TEST_F(PngWrite, the_code_comes_from_the_sampled_rows_only) {
    // The block header (the 286 code lengths, 4 bits each, from byte 43) shows which rows were
    // sampled. A 100-row image at level 1 samples nothing (its range holds only row 49, which has
    // no row above in the buffer), so noise and zeros get the same code; with 101 rows row 50 is
    // sampled, and a one-row image samples its row 0.
    const u64 header_bytes = 150;
    struct Case {
        u32 w, h;
        bool same;
    } cases[] = {{16, 100, true}, {16, 101, false}, {64, 1, false}};
    for (const Case& c : cases) {
        Bytes noise = write(pattern(c.w, c.h, 1), c.w, c.h, 1);
        Bytes zero = write(pattern(c.w, c.h, 0), c.w, c.h, 1);
        ASSERT_GT(noise.size(), 43 + header_bytes);
        ASSERT_GT(zero.size(), 43 + header_bytes);
        EXPECT_EQ(memcmp(noise.data() + 43, zero.data() + 43, header_bytes) == 0, c.same) << c.w << "x" << c.h;
    }
}

TEST_F(PngWrite, refusals) {
    Bytes px = pattern(8, 8, 1);
    u64 bound = image_png_write_bound(8, 8);
    Bytes out(bound);
    struct Case {
        const char* name;
        u32 w, h, level;
        u64 stride, capacity;
    } cases[] = {
        {"width 0", 0, 8, 1, 32, bound},      {"height 0", 8, 0, 1, 32, bound},
        {"level 0", 8, 8, 0, 32, bound},      {"level 6", 8, 8, 6, 32, bound},
        {"stride short", 8, 8, 1, 31, bound}, {"capacity one below the bound", 8, 8, 1, 32, bound - 1},
    };
    for (const Case& c : cases) {
        TempScope scope = temp_scope_begin(arena);
        EXPECT_EQ(image_png_write(px.data(), c.w, c.h, c.stride, c.level, out.data(), c.capacity, &allocator), 0u)
            << c.name;
        temp_scope_end(scope);
    }
    // An allocator that has nothing left: a clean 0, not a write through null.
    Allocator empty = {};
    empty.alloc = [](void*, u64, u64, u32) -> void* { return nullptr; };
    empty.realloc = [](void*, void*, u64, u32) -> void* { return nullptr; };
    empty.free = [](void*, void*) {};
    EXPECT_EQ(image_png_write(px.data(), 8, 8, 32, 4, out.data(), bound, &empty), 0u);
    EXPECT_EQ(image_png_write_bound(8, 8), 8u * 65 + 1052);
    // 64-bit arithmetic: a huge image's bound does not wrap and counts its extra chunk headers.
    u64 f = 16777216ull * (8ull * 16777216 + 1);
    EXPECT_EQ(image_png_write_bound(16777216, 16777216), f + (f + 1040) / 2147483647ull * 12 + 1052);
}

TEST_F(PngWrite, every_failed_allocation_fails_cleanly_and_gives_back_the_rest) {
    // The rows, the tables, the histogram and the code builder's blocks: whichever one is refused,
    // the encode returns 0 and every block it did take is freed.
    Bytes px = pattern(40, 24, 3);
    u64 bound = image_png_write_bound(40, 24);
    Bytes out(bound);
    for (u32 level : {1u, 5u}) {
        CountingAllocator whole;
        ASSERT_GT(image_png_write(px.data(), 40, 24, 160, level, out.data(), bound, whole.get()), 0u);
        ASSERT_EQ(whole.live(), 0) << level;
        ASSERT_GT(whole.calls, 6) << "the builder allocates after the encoder's six blocks";
        for (long n = 0; n < whole.calls; n++) {
            CountingAllocator counting;
            counting.fail_at = n;
            EXPECT_EQ(image_png_write(px.data(), 40, 24, 160, level, out.data(), bound, counting.get()), 0u)
                << "level " << level << " allocation " << n;
            EXPECT_EQ(counting.live(), 0) << "level " << level << " allocation " << n;
        }
    }
}

TEST_F(PngWrite, split_idat_keeps_the_file_decodable) {
    u32 w, h;
    Bytes px = photo(&w, &h);
    Bytes png = write(px, w, h, 4);
    u64 length = png.size();
    for (u64 max_chunk : {1000ull, 4096ull, 7ull}) {
        Bytes copy = png;
        u32 n = (u32)png[33] << 24 | (u32)png[34] << 16 | (u32)png[35] << 8 | png[36];
        u64 k = (n + max_chunk - 1) / max_chunk;
        copy.resize(length + 12 * k);
        EXPECT_EQ(image_png_split_idat(copy.data(), length, length + 12 * (k - 1) - 1, max_chunk), 0u);
        u64 split = image_png_split_idat(copy.data(), length, copy.size(), max_chunk);
        ASSERT_EQ(split, length + 12 * (k - 1));
        copy.resize(split);
        ImageInfo info;
        u8* back = image_decode_rgba8(copy.data(), copy.size(), nullptr, &info);
        ASSERT_NE(back, nullptr) << info.error;
        EXPECT_EQ(memcmp(back, px.data(), px.size()), 0);
        image_free(back, &info);
        u32 lw, lh;
        EXPECT_TRUE(libpng_decode_rgba8(copy, &lw, &lh) == px);
    }
    EXPECT_EQ(image_png_split_idat(png.data(), 44, png.size(), 100), 0u);
    EXPECT_EQ(image_png_split_idat(png.data(), png.size(), png.size(), 0), 0u);
}

TEST_F(PngWrite, split_idat_refuses_a_length_field_past_the_file) {
    Bytes png = write(pattern(16, 16, 0), 16, 16, 4);
    u64 length = png.size();
    // The largest data length the file holds is length - 45 (the signature, IHDR and the IDAT
    // framing around the data); one more, and any value up to all ones, must not move a byte.
    for (u64 n : {length - 44, length, (u64)0x7FFFFFFF, (u64)0xFFFFFFFF}) {
        Bytes copy = png;
        store_be32(copy.data() + 33, (u32)n);
        Bytes before = copy;
        copy.resize(length + 4096);
        EXPECT_EQ(image_png_split_idat(copy.data(), length, copy.size(), 7), 0u) << n;
        copy.resize(length);
        EXPECT_TRUE(copy == before) << n;
    }
}

}  // namespace

namespace {

// Every CPU-level build this processor runs writes the same file and decodes it to the same
// pixels: the levels differ in speed only.
TEST(ImageLevels, every_build_writes_and_reads_the_same_bytes) {
    Arena* arena = arena_create(QV_MB(64), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    Bytes file = image_test_read_file("pngtest.png");
    PngHeader h;
    const char* error = nullptr;
    ASSERT_EQ(png_read_header(file.data(), file.size(), &h, &error), 1u);
    u32 w = h.width, ht = h.height;
    typedef u64 EncodeFn(const u8*, u32, u32, u64, u32, u8*, u64, Allocator*, u32);
    typedef u32 DecodeFn(const void*, u64, PngHeader*, u8*, Allocator*, const char**);
    EncodeFn* encoders[3] = {qv_sse42::png_encode_image, qv_avx::png_encode_image, qv_avx2::png_encode_image};
    DecodeFn* decoders[3] = {qv_sse42::png_decode_image, qv_avx::png_decode_image, qv_avx2::png_decode_image};
    Bytes first_pixels, first_file;
    for (i32 level = 0; level <= os_cpu_level_detect(); level++) {
        Bytes pixels((size_t)w * ht * 4);
        PngHeader copy = h;
        error = nullptr;
        TempScope scope = temp_scope_begin(arena);
        Arena* ws = arena_create(png_working_set_size(&h) + QV_MB(1), 0, __FILE__, __LINE__);
        Allocator wa;
        arena_allocator(&wa, ws);
        ASSERT_EQ(decoders[level](file.data(), file.size(), &copy, pixels.data(), &wa, &error), 1u) << error;
        arena_destroy(ws);
        Bytes out(image_png_write_bound(w, ht));
        out.resize(encoders[level](pixels.data(), w, ht, (u64)w * 4, 4, out.data(), out.size(), &a, 1));
        temp_scope_end(scope);
        if (level == 0) {
            first_pixels = pixels;
            first_file = out;
        } else {
            EXPECT_TRUE(pixels == first_pixels) << "decode at level " << level;
            EXPECT_TRUE(out == first_file) << "write at level " << level;
        }
    }
    arena_destroy(arena);
}

}  // namespace
