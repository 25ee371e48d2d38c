// The decoding entrance: sniffing, options, orientation and flips, probing, EXIF orientation and
// the limits that refuse an image before memory is taken for it.
#include "lib/image/image.h"

#include <gtest/gtest.h>

#include "image_test_support.h"
#include "lib/image/image_png_write.h"
#include "lib/memory.h"

namespace {

// Each signature is tried at its full length and one byte short, so a sniff that reads past the
// given length shows up as a wrong format. The WAVE case shares the RIFF start with WebP and
// differs only from byte 8 on; bytes 4 to 7 hold a size that does not match and must not matter.
TEST(Image, sniffing) {
    const u8 png[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const u8 webp[12] = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'};
    const u8 wave[12] = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'A', 'V', 'E'};
    const u8 jpeg[3] = {0xFF, 0xD8, 0xFF};
    struct Case {
        const u8* data;
        u64 len;
        u32 format;
    } cases[] = {
        {png, 8, IMAGE_FORMAT_PNG},
        {png, 7, IMAGE_FORMAT_UNKNOWN},
        {jpeg, 3, IMAGE_FORMAT_JPEG},
        {jpeg, 2, IMAGE_FORMAT_UNKNOWN},
        {webp, 12, IMAGE_FORMAT_WEBP},
        {webp, 11, IMAGE_FORMAT_UNKNOWN},
        {wave, 12, IMAGE_FORMAT_UNKNOWN},
        {(const u8*)"#?", 2, IMAGE_FORMAT_HDR},
        {(const u8*)"#", 1, IMAGE_FORMAT_UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(image_sniff_format(c.data, c.len), c.format) << c.len;
    EXPECT_STREQ(image_format_extension(IMAGE_FORMAT_WEBP), ".webp");
    // Values on either side of the named formats give null, not an empty string, so a caller has
    // to test the result before using it as text.
    EXPECT_EQ(image_format_extension(0), nullptr);
    EXPECT_EQ(image_format_extension(5), nullptr);
    ImageInfo info;
    // Two bytes are enough to be recognized as Radiance, so the refusal names the right decoder to
    // call and does not complain about the missing header.
    EXPECT_EQ(image_decode_rgba8("#?", 2, nullptr, &info), nullptr);
    EXPECT_STREQ(info.error, "image: Radiance HDR holds float pixels; decode it with image_decode_rgbaf32");
    EXPECT_EQ(image_decode_rgba8("abc", 3, nullptr, &info), nullptr);
    EXPECT_STREQ(info.error, "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)");
    EXPECT_EQ(image_probe("abc", 3, 0, &info), 0u);
    EXPECT_STREQ(info.error, "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)");
    // Freeing null after a failed call must do nothing, which lets callers free without a test.
    image_free(nullptr, &info);
}

// An EXIF block in either byte order holding orientation entries.
Bytes exif_block(bool little, std::vector<std::pair<u16, u16>> entries, u16 type = 3, u32 count = 1) {
    auto u16b = [&](Bytes* b, u16 v) {
        if (little) {
            b->push_back((u8)v);
            b->push_back((u8)(v >> 8));
        } else {
            b->push_back((u8)(v >> 8));
            b->push_back((u8)v);
        }
    };
    // Writes the half that comes first in the chosen order, and u16b then orders the bytes within
    // it. The value 8 becomes 08 00 00 00 in little endian and 00 00 00 08 in big endian.
    auto u32b = [&](Bytes* b, u32 v) {
        u16b(b, little ? (u16)v : (u16)(v >> 16));
        u16b(b, little ? (u16)(v >> 16) : (u16)v);
    };
    Bytes b = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    u16b(&b, 42);
    // The entry table starts at offset 8, directly behind this header of two order bytes, the 42
    // and the offset itself.
    u32b(&b, 8);
    u16b(&b, (u16)entries.size());
    for (auto& e : entries) {
        u16b(&b, e.first);
        u16b(&b, type);
        u32b(&b, count);
        // A 16-bit value sits at the start of the four-byte value field in both byte orders, so
        // the padding follows it even in big endian. The block ends with its last entry, without
        // the offset of a next table, and is therefore 10 + 12 bytes per entry long.
        u16b(&b, e.second);
        u16b(&b, 0);
    }
    return b;
}

// Orientations run from 1 to 8, and 0 is the answer for a block that gives none. The first case
// puts another tag ahead of 0x0112 to show that the search goes on past it; the type and count
// cases carry a valid 6 that must still be ignored.
TEST(Image, exif_orientation) {
    struct Case {
        const char* name;
        Bytes block;
        u32 want;
    } cases[] = {
        {"little endian 6", exif_block(true, {{0x0100, 5}, {0x0112, 6}}), 6},
        {"big endian 8", exif_block(false, {{0x0112, 8}}), 8},
        {"value 9", exif_block(true, {{0x0112, 9}}), 0},
        {"second entry never read", exif_block(true, {{0x0112, 3}, {0x0112, 5}}), 3},
        {"wrong type", exif_block(true, {{0x0112, 6}}, 4), 0},
        {"count 2", exif_block(true, {{0x0112, 6}}, 3, 2), 0},
        {"short", Bytes{'I', 'I', 42, 0}, 0},
        {"bad order", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(exif_read_orientation(c.block.data(), c.block.size()), c.want) << c.name;
    // One entry makes 10 + 12 = 22 bytes. With 21 only a padding byte is lost and the value is
    // still there, yet the entry must be refused as a whole.
    Bytes cut = exif_block(true, {{0x0112, 6}});
    EXPECT_EQ(exif_read_orientation(cut.data(), cut.size() - 1), 0u);  // the entry does not fit
}

// A 3 x 2 PNG written by our writer, with an eXIf chunk of the given orientation before IDAT.
Bytes oriented_png(u32 orientation, Bytes* pixels) {
    pixels->clear();
    for (u32 i = 0; i < 6; i++) {
        // Red and green both differ for each of the six pixels, so a comparison of four bytes
        // identifies the source pixel.
        u8 px[4] = {(u8)(i * 40), (u8)i, 0, 255};
        pixels->insert(pixels->end(), px, px + 4);
    }
    Arena* arena = arena_create(QV_MB(4), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    Bytes png(image_png_write_bound(3, 2));
    // The buffer has the size of the writer's bound for the call and is then cut to the length the
    // writer returns.
    png.resize(image_png_write(pixels->data(), 3, 2, 12, 4, png.data(), png.size(), &a));
    arena_destroy(arena);
    // Insert the eXIf chunk after IHDR (offset 33).
    PngBuilder exif;
    png_builder_chunk(&exif, "eXIf", exif_block(false, {{0x0112, (u16)orientation}}));
    // The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, which puts the next
    // chunk at 33.
    png.insert(png.begin() + 33, exif.bytes.begin(), exif.bytes.end());
    return png;
}

TEST(Image, orientation_and_flip) {
    Bytes px;
    Bytes png = oriented_png(6, &px);
    ImageInfo info;
    // Without options: stored layout, orientation reported.
    u8* p = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
    ASSERT_NE(p, nullptr) << info.error;
    EXPECT_EQ(info.orientation, 6u);
    EXPECT_EQ(info.width, 3u);
    EXPECT_EQ(memcmp(p, px.data(), 24), 0);
    image_free(p, &info);
    // Turned clockwise: 2 x 3, the bottom-left source pixel at the top left.
    ImageDecodeOptions o = {1, 0, 0, 0};
    p = image_decode_rgba8(png.data(), png.size(), &o, &info);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(info.width, 2u);
    EXPECT_EQ(info.height, 3u);
    // The report still gives the stored value after the turn has been applied, so a caller that
    // asked for the turn must not apply it again.
    EXPECT_EQ(info.orientation, 6u);
    // Entry i is the source pixel expected at place i. The rows 0 1 2 and 3 4 5 become 3 0, 4 1
    // and 5 2.
    const u32 order_cw[6] = {3, 0, 4, 1, 5, 2};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(memcmp(p + 4 * i, px.data() + 4 * order_cw[i], 4), 0) << i;
    image_free(p, &info);
    // Both options: the flip applies to the oriented image.
    o.flip_vertically = 1;
    p = image_decode_rgba8(png.data(), png.size(), &o, &info);
    ASSERT_NE(p, nullptr);
    // The three turned rows in reverse order. Flipping before the turn would give 0 3, 1 4, 2 5
    // instead, so this list fixes the order of the two steps.
    const u32 order_flipped[6] = {5, 2, 4, 1, 3, 0};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(memcmp(p + 4 * i, px.data() + 4 * order_flipped[i], 4), 0) << i;
    image_free(p, &info);
    // Probing reports the oriented size only when asked.
    EXPECT_EQ(image_probe(png.data(), png.size(), 1, &info), 1u);
    EXPECT_EQ(info.width, 2u);
    EXPECT_EQ(image_probe(png.data(), png.size(), 0, &info), 1u);
    EXPECT_EQ(info.width, 3u);
}

TEST(Image, every_orientation_maps_pixels_as_the_table_says) {
    const u32 W = 3, H = 2;
    u8 src[W * H * 4];
    // All four bytes of a pixel hold its index, so the first byte of a result pixel tells where it
    // came from.
    for (u32 i = 0; i < W * H * 4; i++) src[i] = (u8)(i / 4);
    // Source pixel index of destination (x, y) for each orientation, as row-major lists.
    const u8 want[9][6] = {{},
                           {0, 1, 2, 3, 4, 5},
                           {2, 1, 0, 5, 4, 3},
                           {5, 4, 3, 2, 1, 0},
                           {3, 4, 5, 0, 1, 2},
                           {0, 3, 1, 4, 2, 5},
                           {3, 0, 4, 1, 5, 2},
                           {5, 2, 4, 1, 3, 0},
                           {2, 5, 1, 4, 0, 3}};
    // Row 0 of the table is empty because orientations count from 1. From 5 on the result is 2 x 3
    // instead of 3 x 2, but it has the same six pixels, so one buffer size fits all.
    for (u32 o = 1; o <= 8; o++) {
        u8 dst[W * H * 4];
        image_orient_pixels(src, W, H, o, dst);
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(dst[4 * i], want[o][i]) << "orientation " << o << " pixel " << i;
    }
}

TEST(Image, float_flip_of_one_and_three_rows) {
    f32 one[4] = {1, 2, 3, 4};
    // A single row has no partner to swap with and must come back unchanged.
    image_flip_rows(one, 1, 1);
    EXPECT_EQ(one[0], 1.0f);
    u32 rows[3] = {10, 20, 30};
    // With an odd count the outer rows trade places and the middle one stays.
    image_flip_rows(rows, 1, 3);
    EXPECT_EQ(rows[0], 30u);
    EXPECT_EQ(rows[1], 20u);
    EXPECT_EQ(rows[2], 10u);
}

TEST(Image, flip_of_rows_wider_than_the_temporary_arena) {
    // Two float rows of 8,388,608 pixels, 128 MiB each, twice the thread's temporary arena, from a
    // file of a hundred bytes: each scanline is one pixel repeated to its end by old-style run
    // groups (255, then 255 << 8, then 255 << 16 more, cut at the end). A bright row above a dark one.
    const u64 w = 8388608;
    std::string text = "#?RADIANCE\n\n-Y 2 +X 8388608\n";
    Bytes hdr(text.begin(), text.end());
    // The last byte of the first pixel is the exponent, 129, and the three 1, 1, 1, 255 groups
    // after it repeat that pixel. The first two groups bring the row to 1 + 255 + 65280 = 65536
    // pixels, and the third has more than enough for the rest.
    for (u8 grey : {128, 0}) {
        const u8 line[16] = {grey, grey, grey, 129, 1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255};
        hdr.insert(hdr.end(), line, line + 16);
    }
    ImageDecodeOptions o = {0, 1, 0, 0};
    ImageInfo info;
    f32* p = image_decode_rgbaf32(hdr.data(), hdr.size(), &o, &info);
    ASSERT_NE(p, nullptr) << info.error;
    // The stored pixel, the first and last pixel of the first run, the first pixel of the second
    // and third runs, and the end of the row.
    const u64 at[] = {0, 1, 255, 256, 65536, w - 1};
    for (u64 x : at) {
        // A component m with exponent 129 decodes to (m + 0.5) / 128, so the row stored as 0 is
        // dark but not zero. It was stored second and is on top after the flip.
        EXPECT_FLOAT_EQ(p[4 * x], 0.5f / 128.0f) << "top row, pixel " << x;
        EXPECT_FLOAT_EQ(p[4 * (w + x)], 128.5f / 128.0f) << "bottom row, pixel " << x;
    }
    image_free(p, &info);
}

TEST(Image, a_small_file_claiming_a_huge_image_is_refused_before_allocating) {
    struct Case {
        const char* name;
        u32 w, h;
        u64 max_pixels, max_working_set;
        const char* error;
    } cases[] = {
        {"above the default pixel limit", 16777216, 16777216, 0, 0,
         "png: image is larger than the decoder's pixel limit"},
        {"above a caller's pixel limit", 100, 100, 9999, 0, "png: image is larger than the decoder's pixel limit"},
        {"too little data for its rows", 8000, 8000, 0, 0, "png: image data too small for the declared image size"},
        {"above a caller's working-set limit", 64, 64, 0, 20000, "png: decoder working set above the limit"},
    };
    for (const Case& c : cases) {
        PngBuilder b;
        png_builder_start(&b, c.w, c.h, 8, 6, 0);
        // Enough rows for a 64 x 64 RGBA image, each with its filter byte, so the last case gets
        // past the data check and meets the working-set limit. The 100 x 100 case lacks data too,
        // but the pixel limit, one below its 10,000 pixels, must answer first.
        Bytes raw((size_t)64 * (64 * 4 + 1), 0);
        png_builder_idat(&b, raw);
        ImageDecodeOptions o = {0, 0, c.max_pixels, c.max_working_set};
        ImageInfo info;
        EXPECT_EQ(image_decode_rgba8(b.bytes.data(), b.bytes.size(), &o, &info), nullptr) << c.name;
        EXPECT_STREQ(info.error, c.error) << c.name;
    }
    // The header claims 2^48 pixels, a product that is 0 in 32 bits, while the data holds a single
    // row of four.
    Bytes hdr = hdr_test_file("-Y 16777216 +X 16777216", nullptr, Bytes(16, 1), 1, 4, HDR_TEST_FLAT);
    ImageInfo info;
    EXPECT_EQ(image_decode_rgbaf32(hdr.data(), hdr.size(), nullptr, &info), nullptr);
    EXPECT_STREQ(info.error, "hdr: image is larger than the decoder's pixel limit");
    // These 2^24 pixels pass the default limit, so the refusal has to come from the 16 bytes of
    // data running out.
    hdr = hdr_test_file("-Y 4096 +X 4096", nullptr, Bytes(16, 1), 1, 4, HDR_TEST_FLAT);
    EXPECT_EQ(image_decode_rgbaf32(hdr.data(), hdr.size(), nullptr, &info), nullptr);
    EXPECT_STREQ(info.error, "hdr: file ends inside the pixel data");
}

TEST(Image, working_set_leaves_the_allocator_registry_after_the_decode) {
    Bytes file = image_test_read_file("pngtest.png");
    ASSERT_FALSE(file.empty());
    ImageInfo info;
    u32 rows_before = alloc_registry_snapshot()->count;
    u8* p = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
    ASSERT_NE(p, nullptr);
    // Counted while the pixels are still held, so neither the working set nor the returned image
    // may leave a row behind.
    EXPECT_EQ(alloc_registry_snapshot()->count, rows_before);
    image_free(p, &info);
}

}  // namespace
