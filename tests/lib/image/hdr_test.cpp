// The Radiance HDR reader on files written by the test writer: every scan order, flat, new and old
// run-length scanlines, header rules and refusals.
#include "lib/image/hdr.h"

#include <gtest/gtest.h>
#include <math.h>

#include "image_test_support.h"
#include "lib/image/image.h"
#include "lib/memory.h"

namespace {

// Pixel (x, y) of a stored scanline layout: distinct, never 1,1,1 (the old repeat marker).
void rgbe_pixel(u32 a, u32 b, u8* out) {
    // In these tests b stays at 8 or less, so green lies between 20 and 60 and no pixel can read
    // as 1,1,1 or start with 2,2. The exponent byte runs from 128 to 132, never 0, so no pixel
    // turns black.
    out[0] = (u8)(10 + a * 7);
    out[1] = (u8)(20 + b * 5);
    out[2] = (u8)(a * b + 3);
    out[3] = (u8)(128 + (a + b) % 5);
}

std::vector<f32> expect_float(const u8* p) {
    // The scale is 2^(e - 136): 128 is the exponent bias and 8 more bits turn the mantissa byte
    // into a fraction. The added 0.5 takes the middle of the step. Every result is exact in a
    // float, which is why the tests can compare with == and memcmp.
    f32 s = p[3] ? ldexpf(1.0f, (int)p[3] - 136) : 0.0f;
    return {p[3] ? (p[0] + 0.5f) * s : 0.0f, p[3] ? (p[1] + 0.5f) * s : 0.0f, p[3] ? (p[2] + 0.5f) * s : 0.0f, 1.0f};
}

struct DecodedF32 {
    ImageInfo info;
    std::vector<f32> pixels;
};

// Decodes to a vector that the caller can drop freely. On failure the pixels stay empty and
// info.error holds the message, so callers check the error before they index the pixels.
DecodedF32 decode_f32(const Bytes& file, const ImageDecodeOptions* options = nullptr) {
    DecodedF32 d;
    f32* p = image_decode_rgbaf32(file.data(), file.size(), options, &d.info);
    if (p) {
        d.pixels.assign(p, p + (size_t)d.info.width * d.info.height * 4);
        // The decoder's buffer is released with the same info that came with it, once the pixels
        // have been copied.
        image_free(p, &d.info);
    }
    return d;
}

TEST(Hdr, every_resolution_order_and_scanline_form_lands_top_left_first) {
    // For a W x H image stored as `lines` scanlines of n pixels, scanline i pixel k of the file is
    // the image pixel given by the resolution line's order and signs.
    struct Case {
        const char* resolution;
        bool rows;
        bool x_negative, y_negative;
    } cases[] = {
        {"-Y 5 +X 9", true, false, true},  {"+Y 5 +X 9", true, false, false},  {"-Y 5 -X 9", true, true, true},
        {"+Y 5 -X 9", true, true, false},  {"+X 9 +Y 5", false, false, false}, {"-X 9 +Y 5", false, true, false},
        {"+X 9 -Y 5", false, false, true}, {"-X 9 -Y 5", false, true, true},
    };
    // Rows of 9 pixels are long enough for new run-length scanlines, while columns of 5 fall under
    // their minimum of 8. Unequal sides also expose a swap of x and y.
    const u32 W = 9, H = 5;
    for (const Case& c : cases) {
        u32 lines = c.rows ? H : W, n = c.rows ? W : H;
        // This buffer is in file order, scanline by scanline. Only the mapping below turns it into
        // image positions.
        Bytes rgbe((size_t)lines * n * 4);
        for (u32 i = 0; i < lines; i++) {
            for (u32 k = 0; k < n; k++) rgbe_pixel(i, k, &rgbe[((size_t)i * n + k) * 4]);
        }
        for (HdrTestScan scan : {HDR_TEST_FLAT, HDR_TEST_RLE, HDR_TEST_OLD_RLE}) {
            DecodedF32 d = decode_f32(hdr_test_file(c.resolution, "32-bit_rle_rgbe", rgbe, lines, n, scan));
            ASSERT_EQ(d.info.error, nullptr) << c.resolution << " " << d.info.error;
            ASSERT_EQ(d.info.width, W);
            ASSERT_EQ(d.info.height, H);
            for (u32 i = 0; i < lines; i++) {
                for (u32 k = 0; k < n; k++) {
                    u32 x, y;
                    if (c.rows) {
                        // The output starts at the top left, so -Y scanlines count down from the
                        // top, while the first +Y scanline is the bottom row, y = 4.
                        y = c.y_negative ? i : H - 1 - i;
                        x = c.x_negative ? W - 1 - k : k;
                    } else {
                        // With X first, each scanline is a column and k walks along y. For "-X 9
                        // +Y 5", the first pixel of the file lands at x = 8, y = 4.
                        x = c.x_negative ? W - 1 - i : i;
                        y = c.y_negative ? k : H - 1 - k;
                    }
                    std::vector<f32> want = expect_float(&rgbe[((size_t)i * n + k) * 4]);
                    const f32* got = &d.pixels[((size_t)y * W + x) * 4];
                    ASSERT_EQ(std::vector<f32>(got, got + 4), want)
                        << c.resolution << " scan " << scan << " " << i << "," << k;
                }
            }
        }
    }
}

TEST(Hdr, runs_and_repeats_reach_every_pixel) {
    // Long runs of equal pixels: the run-length coder's repeats and the old repeat groups.
    const u32 n = 700;
    Bytes rgbe((size_t)n * 4 * 2);
    for (u32 i = 0; i < 2 * n; i++) {
        // The colour changes every 300 pixels, so the first scanline holds runs of 300, 300 and
        // 100. A new-style run covers at most 127 pixels and one old repeat byte at most 255, so
        // each long run takes several codes. The first pixel is 2, 3, which cannot pass for the 2,
        // 2 of a run-length header.
        u8 v = (u8)(i / 300 + 2);
        u8 px[4] = {v, (u8)(v + 1), 7, 130};
        memcpy(&rgbe[i * 4], px, 4);
    }
    for (HdrTestScan scan : {HDR_TEST_RLE, HDR_TEST_OLD_RLE}) {
        Bytes file = hdr_test_file("-Y 2 +X 700", nullptr, rgbe, 2, n, scan);
        DecodedF32 d = decode_f32(file);
        ASSERT_EQ(d.info.error, nullptr);
        for (u32 i = 0; i < 2 * n; i++) ASSERT_EQ(d.pixels[i * 4], expect_float(&rgbe[i * 4])[0]) << i;
    }
}

TEST(Hdr, pixel_values) {
    const u8 px[8] = {128, 64, 32, 129, 9, 9, 9, 0};
    Bytes rgbe(px, px + 8);
    DecodedF32 d = decode_f32(hdr_test_file("-Y 1 +X 2", nullptr, rgbe, 1, 2, HDR_TEST_FLAT));
    ASSERT_EQ(d.info.error, nullptr);
    // Exponent 129 scales by 1/128: 128.5 / 128 = 1.00390625. Exponent 0 means black whatever the
    // mantissas are, so the 9s vanish, but alpha is still 1.
    const f32 want[8] = {1.00390625f, 0.50390625f, 0.25390625f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(memcmp(d.pixels.data(), want, sizeof(want)), 0);
}

TEST(Hdr, short_and_very_long_flat_scanlines_may_start_like_a_run_length_header) {
    // Scanlines under 8 or over 32,767 pixels are written flat: a first pixel 2, 2, < 128 whose
    // last two bytes do not give the scanline's length is a colour there.
    struct Case {
        const char* name;
        u32 n;
        // Read as a header, the last two bytes would declare 1 * 256 + 130 = 386, then 128, then
        // 32767 pixels, and none of these matches its scanline. The last is the largest length
        // such a header can hold, one short of 32768.
        u8 first[4];
    } cases[] = {
        {"4 pixels", 4, {2, 2, 1, 130}},
        {"7 pixels", 7, {2, 2, 0, 128}},
        {"32768 pixels, longer than any run-length header", 32768, {2, 2, 127, 255}},
    };
    for (const Case& c : cases) {
        Bytes rgbe((size_t)c.n * 4);
        for (u32 k = 0; k < c.n; k++) rgbe_pixel(k % 200, 3, &rgbe[(size_t)k * 4]);
        // This has to come after the fill, since it replaces the first pixel with the one that
        // looks like a header.
        memcpy(rgbe.data(), c.first, 4);
        std::string resolution = "-Y 1 +X " + std::to_string(c.n);
        DecodedF32 d = decode_f32(hdr_test_file(resolution.c_str(), nullptr, rgbe, 1, c.n, HDR_TEST_FLAT));
        ASSERT_EQ(d.info.error, nullptr) << c.name;
        ASSERT_EQ(d.pixels.size(), (size_t)c.n * 4) << c.name;
        for (u32 k = 0; k < c.n; k++) {
            ASSERT_EQ(std::vector<f32>(&d.pixels[k * 4], &d.pixels[k * 4] + 4), expect_float(&rgbe[(size_t)k * 4]))
                << c.name << " pixel " << k;
        }
    }
}

TEST(Hdr, old_repeat_groups_grow_by_eight_bits_and_stop_at_the_scanline_end) {
    // A pixel, then 1,1,1,1 twice: 1 + 256 repeats, capped at the 100-pixel scanline. Then a group
    // with a huge shift would pass the end if it were not capped.
    Bytes file;
    std::string head = "#?RGBE\n\n-Y 2 +X 100\n";
    file.assign(head.begin(), head.end());
    // Consecutive groups shift their count by 8 more bits each: 1, then 1 << 8 = 256. Only 98
    // pixels are left for the second, and the next scanline must start right after it.
    const u8 line1[] = {50, 60, 70, 128, 1, 1, 1, 1, 1, 1, 1, 1};
    // One pixel and 9 repeats leave 90 places, which the first 255 << 8 = 65280 fills. The three
    // groups after it lie beyond the last scanline and must cause no error.
    const u8 line2[] = {5, 6, 7, 128, 1, 1, 1, 9, 1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255};
    file.insert(file.end(), line1, line1 + sizeof(line1));
    file.insert(file.end(), line2, line2 + sizeof(line2));
    DecodedF32 d = decode_f32(file);
    ASSERT_EQ(d.info.error, nullptr);
    for (u32 x = 0; x < 100; x++) {
        EXPECT_EQ(d.pixels[x * 4], (50 + 0.5f) / 256.0f);
    }
    for (u32 x = 0; x < 100; x++) EXPECT_EQ(d.pixels[(100 + x) * 4], (5 + 0.5f) / 256.0f);
}

TEST(Hdr, header_rules_and_refusals) {
    // A null error means that the file must decode. The two sizes that are refused come without
    // any pixel data, so the size has to be checked first, or the message would be about a file
    // that ends early. The truncated case declares two rows and stores one.
    Bytes one = {100, 100, 100, 128};
    struct Case {
        const char* name;
        Bytes file;
        const char* error;
    } cases[] = {
        {"no FORMAT line", hdr_test_file("-Y 1 +X 1", nullptr, one, 1, 1, HDR_TEST_FLAT), nullptr},
        {"FORMAT with trailing spaces", hdr_test_file("-Y 1 +X 1", "32-bit_rle_rgbe   ", one, 1, 1, HDR_TEST_FLAT),
         nullptr},
        {"XYZE", hdr_test_file("-Y 1 +X 1", "32-bit_rle_xyze", one, 1, 1, HDR_TEST_FLAT),
         "hdr: FORMAT=32-bit_rle_xyze (CIE XYZ pixels) is not supported; convert the file to RGBE"},
        {"other format", hdr_test_file("-Y 1 +X 1", "32-bit_rle_rgbex", one, 1, 1, HDR_TEST_FLAT),
         "hdr: FORMAT is not 32-bit_rle_rgbe (spectral and other Radiance formats are not supported)"},
        {"no blank line", Bytes{'#', '?', 'R', '\n', 'A', '\n'}, "hdr: header has no terminating blank line"},
        {"no signature", Bytes{'#', '!', '\n', '\n'},
         "image: only Radiance HDR decodes to float (use image_decode_rgba8)"},
        {"no resolution", hdr_test_file("", nullptr, Bytes(), 0, 0, HDR_TEST_FLAT),
         "hdr: missing resolution line (\"-Y height +X width\")"},
        {"zero size", hdr_test_file("-Y 0 +X 3", nullptr, Bytes(), 0, 0, HDR_TEST_FLAT),
         "hdr: resolution line has a zero or invalid size"},
        {"width 2^24 + 1", hdr_test_file("-Y 1 +X 16777217", nullptr, Bytes(), 0, 0, HDR_TEST_FLAT),
         "hdr: image dimensions exceed 2^24"},
        {"truncated pixels", hdr_test_file("-Y 2 +X 1", nullptr, one, 1, 1, HDR_TEST_FLAT),
         "hdr: file ends inside the pixel data"},
    };
    for (const Case& c : cases) {
        DecodedF32 d = decode_f32(c.file);
        // EXPECT_STREQ takes two null pointers as equal, so accepted and refused files share this
        // check.
        EXPECT_STREQ(d.info.error, c.error) << c.name;
    }
    // The header reader itself accepts 2^24.
    Bytes big = hdr_test_file("-Y 1 +X 16777216", nullptr, Bytes(), 0, 0, HDR_TEST_FLAT);
    HdrHeader h;
    const char* error = nullptr;
    // Only the header is read here: the file has no pixels, and a full decode at 16 bytes a pixel
    // would need 256 MB.
    EXPECT_EQ(hdr_read_header(big.data(), big.size(), &h, &error), 1u);
    EXPECT_EQ(h.width, 16777216u);
    // The line starts with -Y, which sets both Y flags; +X adds none.
    EXPECT_EQ(h.flags, (u32)(HDR_FLAG_Y_NEGATIVE | HDR_FLAG_Y_FIRST));
}

TEST(Hdr, run_length_scanline_faults) {
    std::string head = "#?RGBE\n\n-Y 1 +X 8\n";
    struct Case {
        const char* name;
        Bytes scan;
        const char* error;
    } cases[] = {
        {"declared length one short",
         {2, 2, 0, 7, 135, 1, 135, 1, 135, 1, 135, 1},
         "hdr: run-length scanline length does not match the image width"},
        {"repeat past the end", {2, 2, 0, 8, 137, 1}, "hdr: run overruns the scanline"},
        {"literal past the end", {2, 2, 0, 8, 4, 1, 2, 3, 4, 5}, "hdr: run overruns the scanline"},
        {"data ends in a channel", {2, 2, 0, 8, 136, 1, 136}, "hdr: file ends inside the pixel data"},
    };
    for (const Case& c : cases) {
        Bytes file(head.begin(), head.end());
        file.insert(file.end(), c.scan.begin(), c.scan.end());
        EXPECT_STREQ(decode_f32(file).info.error, c.error) << c.name;
    }
}

TEST(Hdr, flip_reverses_the_rows_of_the_float_image) {
    Bytes rgbe(4 * 3 * 2);
    for (u32 i = 0; i < 6; i++) rgbe_pixel(i, i + 1, &rgbe[i * 4]);
    Bytes file = hdr_test_file("-Y 3 +X 2", nullptr, rgbe, 3, 2, HDR_TEST_FLAT);
    DecodedF32 plain = decode_f32(file);
    // The second field asks for the flip; the others stay at zero.
    ImageDecodeOptions flip = {0, 1, 0, 0};
    DecodedF32 flipped = decode_f32(file, &flip);
    ASSERT_EQ(flipped.info.error, nullptr);
    for (u32 y = 0; y < 3; y++) {
        // A row is 2 pixels of 4 floats: 8 floats, or 32 bytes. Row 0 of the flipped image must
        // equal row 2 of the plain one.
        EXPECT_EQ(memcmp(&flipped.pixels[y * 8], &plain.pixels[(2 - y) * 8], 32), 0) << y;
    }
}

TEST(Hdr, conversion_forms_agree) {
    Arena* arena = arena_create(QV_MB(4), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    // The self-test works from the arena's allocator, so the arena is destroyed only after it
    // returns; 0 is the passing result.
    EXPECT_EQ(hdr_self_test(&a), 0u);
    arena_destroy(arena);
}

}  // namespace
