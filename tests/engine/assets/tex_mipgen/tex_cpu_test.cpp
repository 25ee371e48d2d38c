// The CPU texture helpers: the 2 x 2 downsample with and without the sRGB tables, the red-channel
// resample, alpha classification, format rules and names, exact sRGB encoding and vectors.
#include "engine/assets/tex_mipgen/tex_cpu.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "support/test_arena.h"

namespace {

// These tests pin down the CPU texture helpers with small hand-computed inputs and, for the
// downsample, a second implementation of its rule. The fixture builds the sRGB tables in its arena
// before each test that uses it; passing those tables selects averaging in linear light, and
// passing null selects plain byte averaging. The other tests need no shared state and call the
// helpers directly. Several outputs are pre-filled with marker values, so a byte written by
// mistake or a result never written shows up.
struct TexCpuTest : ::testing::Test {
    TestArena arena;
    TexSrgbLuts luts = {};
    void SetUp() override { tex_srgb_luts_init(&luts, arena.get()); }
};

TEST_F(TexCpuTest, downsample_rounds_bytes_and_averages_colour_in_linear_light) {
    struct Case {
        const char* what;
        u8 src[16];  // a 2 x 2 image (or its first texels for 2 x 1)
        u32 w, h;
        bool tables;
        u8 want[4];
    } cases[] = {
        {"0,0,0,1 rounds down", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}, 2, 2, false, {0, 0, 0, 0}},
        {"0,0,1,1 rounds up", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 2, false, {1, 1, 1, 1}},
        {"black and white row, tables", {0, 0, 0, 0, 255, 255, 255, 255}, 2, 1, true, {188, 188, 188, 128}},
        {"black and white row, bytes", {0, 0, 0, 0, 255, 255, 255, 255}, 2, 1, false, {128, 128, 128, 128}},
        {"one texel, tables", {77, 130, 201, 9}, 1, 1, true, {77, 130, 201, 9}},
        {"one texel, bytes", {77, 130, 201, 9}, 1, 1, false, {77, 130, 201, 9}},
    };
    // Byte averaging is (sum + 2) >> 2, so a sum of 1 gives 0 and a sum of 2 gives 1. In the 2 x 1
    // cases the single row is read twice: (0 + 255 + 0 + 255 + 2) >> 2 = 128. Reading the zeros
    // after it instead would give 64. With tables the colour mean is 0.5 in linear light, which
    // encodes to 188, while alpha is still averaged as a byte.
    for (const Case& c : cases) {
        u8 out[4] = {};
        tex_downsample_2x2_rgba8(c.src, c.w, c.h, out, c.tables ? &luts : nullptr);
        for (u32 k = 0; k < 4; k++) EXPECT_EQ(out[k], c.want[k]) << c.what << " channel " << k;
    }
}

// Every byte survives the round trip through both tables: four equal linear values map back.
TEST_F(TexCpuTest, tables_round_trip_every_byte) {
    for (u32 i = 0; i < 256; i++) {
        u8 src[16];
        // Four equal texels leave the mean unchanged, so any difference comes from the tables. An
        // error here would make a flat image drift in colour from level to level.
        for (u32 t = 0; t < 4; t++) src[t * 4] = src[t * 4 + 1] = src[t * 4 + 2] = src[t * 4 + 3] = (u8)i;
        u8 out[4];
        tex_downsample_2x2_rgba8(src, 2, 2, out, &luts);
        ASSERT_EQ(out[0], i);
    }
}

// Of an odd size the last column is never read: a 5-texel row gives two texels from columns 0-3.
TEST_F(TexCpuTest, downsample_of_an_odd_row_skips_the_last_column) {
    const u8 row[20] = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0, 250, 0, 0, 0};
    u8 out[8] = {};
    tex_downsample_2x2_rgba8(row, 5, 1, out, nullptr);
    // The one row counts twice: (10 + 20 + 10 + 20 + 2) >> 2 = 15, and likewise 30 and 40 give 35.
    // The 250 in the last column would raise the second result if it were read.
    EXPECT_EQ(out[0], 15);
    EXPECT_EQ(out[4], 35);
}

// Every size from 1 to 41 wide (the fast path takes four texels at a time, the rest one by one)
// against the rule written out: clamped source columns and rows, rounded mean.
TEST(TexCpu, downsample_matches_the_rule_at_every_width) {
    for (u32 w = 1; w <= 41; w++)
        for (u32 h : {1u, 2u, 5u}) {
            std::vector<u8> src((u64)w * h * 4);
            for (u64 i = 0; i < src.size(); i++) src[i] = (u8)(i * 151 + w * 7 + (i >> 3));
            // The destination is 1 to 20 texels wide, which leaves every remainder from 0 to 3
            // after the groups of four. Height 1 exercises the clamped row and height 5 the
            // skipped last row.
            u32 dw = w / 2 ? w / 2 : 1, dh = h / 2 ? h / 2 : 1;
            std::vector<u8> got((u64)dw * dh * 4);
            tex_downsample_2x2_rgba8(src.data(), w, h, got.data(), nullptr);
            for (u32 i = 0; i < dh; i++)
                for (u32 j = 0; j < dw; j++)
                    for (u32 k = 0; k < 4; k++) {
                        // The clamps matter only where a side is 1. For wider images 2 * j + 1
                        // never exceeds w - 1, because dw is rounded down.
                        u32 x0 = std::min(2 * j, w - 1), x1 = std::min(2 * j + 1, w - 1);
                        u32 y0 = std::min(2 * i, h - 1), y1 = std::min(2 * i + 1, h - 1);
                        u32 sum = src[(y0 * w + x0) * 4 + k] + src[(y0 * w + x1) * 4 + k] + src[(y1 * w + x0) * 4 + k] +
                                  src[(y1 * w + x1) * 4 + k];
                        ASSERT_EQ(got[(i * dw + j) * 4 + k], (sum + 2) >> 2)
                            << w << "x" << h << " at " << j << "," << i;
                    }
        }
}

TEST(TexCpu, red_resample_keeps_corners_and_leaves_other_bytes) {
    const u8 src[16] = {0, 1, 1, 1, 100, 1, 1, 1, 200, 1, 1, 1, 255, 1, 1, 1};
    u8 dst[64];
    // The marker 7 fills all four channels, so the loop below can tell that green, blue and alpha
    // were not written.
    memset(dst, 7, sizeof dst);
    tex_resample_channel_r(dst, 4, 4, src, 2, 2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[3 * 4], 100);
    EXPECT_EQ(dst[12 * 4], 200);
    EXPECT_EQ(dst[15 * 4], 255);
    for (u32 t = 0; t < 16; t++)
        for (u32 k = 1; k < 4; k++) ASSERT_EQ(dst[t * 4 + k], 7);
    // Between the corners the values rise monotonically along the first row.
    EXPECT_LT(dst[1 * 4], dst[2 * 4]);
    // Coordinates are 16.16 fixed point, measured from the centre of the first source texel.
    // Destination texel 1 of 4 has its centre at 1.5 * 2 / 4 = 0.75 source texels, or 49152;
    // taking off half a texel leaves 16384, a quarter of the way to the next one.
    EXPECT_EQ(tex_resample_coord(0, 4, 2), 0u);      // 16384 - 32768 clamps to 0
    EXPECT_EQ(tex_resample_coord(1, 4, 2), 16384u);  // 49152 - 32768
    EXPECT_EQ(tex_resample_coord(0, 2, 2), 0u);      // the centre itself, half a texel back
    u8 same[4] = {9, 9, 9, 9};
    tex_resample_channel_r(same, 1, 1, src + 8, 1, 1);  // equal sizes copy byte 0
    EXPECT_EQ(same[0], 200);
    EXPECT_EQ(same[1], 9);
}

// The return value is the index of the first alpha below 128, or the count when there is none. 127
// stops the scan at index 0, while 128 only marks the image as having alpha. In the case with
// count 3 the fourth alpha is 0 but lies outside the range, so no cutoff is reported.
TEST(TexCpu, alpha_classify_stops_at_a_cutoff_and_reports_partial_alpha) {
    struct Case {
        u8 alphas[4];
        u64 count;
        u64 stop;
        u32 has_alpha, has_cutoff;
    } cases[] = {
        {{255, 200, 50, 255}, 4, 2, 1, 1},  {{255, 200, 255, 0}, 3, 3, 1, 0},   {{255, 255, 255, 255}, 4, 4, 0, 0},
        {{127, 255, 255, 255}, 4, 0, 1, 1}, {{128, 255, 255, 255}, 4, 4, 1, 0},
    };
    for (const Case& c : cases) {
        u8 px[16] = {};
        for (u32 i = 0; i < 4; i++) px[i * 4 + 3] = c.alphas[i];
        // Starting from 9 proves that both flags are written even when the answer is 0.
        u32 has_alpha = 9, has_cutoff = 9;
        EXPECT_EQ(tex_alpha_classify(px, c.count, &has_alpha, &has_cutoff), c.stop);
        EXPECT_EQ(has_alpha, c.has_alpha);
        EXPECT_EQ(has_cutoff, c.has_cutoff);
    }
}

TEST(TexCpu, formats_for_size_names_and_codecs) {
    struct Size {
        u32 format, w, h, want;
    } sizes[] = {
        {TEX_FORMAT_BC1, 129, 64, TEX_FORMAT_BC1}, {TEX_FORMAT_BC1, 128, 128, TEX_FORMAT_BC7},
        {TEX_FORMAT_BC3, 1, 1, TEX_FORMAT_BC7},    {TEX_FORMAT_BC3, 64, 256, TEX_FORMAT_BC3},
        {TEX_FORMAT_BC5, 4, 4, TEX_FORMAT_BC5},    {TEX_FORMAT_RGBA8, 4, 4, TEX_FORMAT_RGBA8},
    };
    // BC1 and BC3 become BC7 when neither side exceeds 128: 128 x 128 changes, but 129 x 64 and 64
    // x 256 do not. BC5 and RGBA8 stay as they are even at 4 x 4.
    for (const Size& c : sizes) EXPECT_EQ(tex_format_for_size(c.format, c.w, c.h), c.want) << c.format << " " << c.w;
    struct Name {
        u32 format;
        const char* name;
    } names[] = {{TEX_FORMAT_RAW, "bc1"}, {TEX_FORMAT_ASTC, "bc1"},    {TEX_FORMAT_ETC2, "bc1"},
                 {TEX_FORMAT_BC3, "bc3"}, {TEX_FORMAT_BC5, "bc5"},     {TEX_FORMAT_BC7, "bc7"},
                 {TEX_FORMAT_BC1, "bc1"}, {TEX_FORMAT_RGBA8, "rgba8"}, {TEX_FORMAT_RAW_R16, "bc1"}};
    for (const Name& c : names) EXPECT_STREQ(tex_format_display_name(c.format), c.name) << c.format;
    EXPECT_STREQ(tex_codec_name(0), "unknown");
    EXPECT_STREQ(tex_codec_name(8), "unknown");
    EXPECT_STREQ(tex_codec_name(6), "etc2");
    EXPECT_STREQ(tex_codec_name(7), "astc");
    EXPECT_STREQ(tex_codec_name(texture_format_codec(TEX_FORMAT_ASTC)), "bc1");
    EXPECT_EQ(texture_format_enum_desc.value_count, 9u);
    // Indexing the table by the format constant works only while its entries stay in enum order,
    // starting from 0.
    EXPECT_STREQ(texture_format_enum_desc.values[TEX_FORMAT_RGBA8].name, "TEX_FORMAT_RGBA8");
}

// Each pixel gets green 0 and blue 255, while red and alpha keep their bytes. The return value
// matches the pixel count passed in.
TEST(TexCpu, orm_fill_sets_green_and_blue_only) {
    u8 px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(tex_orm_fill_without_mr(px, 2), 2u);
    const u8 want[8] = {1, 0, 255, 4, 5, 0, 255, 8};
    EXPECT_EQ(memcmp(px, want, 8), 0);
}

// This is the standard sRGB decoding curve, written out separately so the encoder is not checked
// against itself. For example, 0.5 decodes to about 0.214.
static f32 srgb_decode_ref(f32 c) {
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

// The chosen float decodes at least as close to the input as either neighbour of it.
TEST(TexCpu, exact_srgb_is_nearest_and_keeps_alpha_and_zero) {
    // 0.0031308 sits where the linear and power parts of the curve meet, the place where a wrong
    // branch would show.
    const f32 inputs[] = {0.0f, 1e-5f, 0.0031308f, 0.18f, 0.5f, 0.999f, 1.0f};
    for (f32 a : inputs) {
        f32 in[4] = {a, a, a, 0.25f}, out[4] = {};
        EXPECT_EQ(color_linear_to_srgb_exact(out, in), out);
        EXPECT_EQ(out[3], 0.25f);
        if (a == 0.0f) {
            EXPECT_EQ(out[0], 0.0f);
        }
        f32 d = fabsf(srgb_decode_ref(out[0]) - a);
        // The upper neighbour is sought towards 2 so that an output of 1 has one too. For an
        // output of 0 the lower neighbour is negative, outside the curve's range, and is skipped.
        f32 lo = nextafterf(out[0], -1.0f), hi = nextafterf(out[0], 2.0f);
        if (lo >= 0) {
            EXPECT_LE(d, fabsf(srgb_decode_ref(lo) - a)) << a;
        }
        EXPECT_LE(d, fabsf(srgb_decode_ref(hi) - a)) << a;
    }
}

TEST(TexCpu, vector_helpers) {
    v3 a = {1, 2, 3}, b = {4, 6, 3};
    v3 s = v3_add(a, b), d = v3_sub(b, a), c = v3_cross(v3{1, 0, 0}, v3{0, 1, 0});
    EXPECT_EQ(s.x, 5);
    EXPECT_EQ(d.y, 4);
    EXPECT_EQ(c.z, 1);  // right-handed
    EXPECT_EQ(v3_scale(a, 2).z, 6);
    // The points differ by (3, 4, 0), so the distance is exactly 5.
    EXPECT_FLOAT_EQ(v3_distance(a, b), 5.0f);
    EXPECT_FLOAT_EQ(v3_length(v3_normalize(b)), 1.0f);
    // A zero vector has no direction and must come back as zero. Dividing by its length would give
    // NaN, which fails the comparison.
    v3 z = v3_normalize(v3{0, 0, 0});
    EXPECT_EQ(z.x + z.y + z.z, 0.0f);
}

}  // namespace
