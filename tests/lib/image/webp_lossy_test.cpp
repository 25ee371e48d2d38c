// Lossy WebP: key frames made by an independent VP8 encoder decode to exactly the planes that an
// independent VP8 decoder produced, and to RGBA close to the source pictures; alpha planes from the
// test-side lossless encoder (raw, filtered, palette bytes) land exactly in the RGBA output; damaged
// frames are refused with their texts; the colour conversion's fixed points.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "image_test_support.h"
#include "lib/image/image.h"
#include "lib/image/internal/image_levels.h"
#include "lib/image/webp.h"
#include "webp_test_encoder.h"

namespace {

// Without alpha the file is a lone VP8 chunk. With alpha it becomes the extended layout VP8X,
// ALPH, VP8, where flag 16 announces the alpha plane. The size goes only into VP8X and is stored
// there minus one, so a caller passing alpha must also pass the frame's real size rather than the
// default zeros.
Bytes lossy_file(const char* ivf_name, const Bytes* alpha = nullptr, u32 width = 0, u32 height = 0) {
    Bytes frame = ivf_first_frame(image_test_read_file((std::string("webp/") + ivf_name).c_str()));
    if (!alpha) return webp_test_riff({{"VP8 ", frame}});
    return webp_test_riff({{"VP8X", webp_test_vp8x(16, width, height)}, {"ALPH", *alpha}, {"VP8 ", frame}});
}

// Peak signal-to-noise ratio in decibels over red, green and blue; the fourth byte of each pixel
// is skipped. A constant error of 1 gives a mean square of 1 and about 48.1 dB. Equal pictures
// would divide by zero, so they report 99.
double psnr_rgb(const u8* a, const u8* b, u64 pixels) {
    double sum = 0;
    for (u64 i = 0; i < pixels; i++) {
        for (u32 c = 0; c < 3; c++) {
            double d = (double)a[4 * i + c] - b[4 * i + c];
            sum += d * d;
        }
    }
    double mse = sum / (double)(pixels * 3);
    return mse == 0 ? 99.0 : 10.0 * log10(255.0 * 255.0 / mse);
}

struct LossyFixture {
    const char* ivf;
    const char* planes;  // the independent decoder's I420 output
    const char* source;  // the picture it was made from, or null
    u32 crop_x, crop_y;  // where the picture was taken from the source
    u32 width, height;
    // Strict lower bound in dB for the RGBA output against the source crop; not looked at when
    // source is null.
    double min_psnr;
};

// The 91x45 and 1x1 entries have odd sizes, so their chroma planes are rounded up and the last
// chroma column and row cover a single luma column and row.
const LossyFixture FIXTURES[] = {
    {"ellipses_q.ivf", "ellipses_q.yuv", "ellipses.png", 0, 0, 256, 128, 30.0},
    {"ellipses_simple.ivf", "ellipses_simple.yuv", "ellipses.png", 0, 0, 256, 128, 26.0},
    {"crop_low.ivf", "crop_low.yuv", "ellipses.png", 37, 20, 91, 45, 18.0},
    {"ccwn.ivf", "ccwn.yuv", "ccwn2c08.png", 0, 0, 32, 32, 22.0},
    {"tiny.ivf", "tiny.yuv", nullptr, 0, 0, 1, 1, 0},
};

TEST(WebpLossy, planes_equal_an_independent_decoder_and_rgba_stays_close_to_the_source) {
    for (const LossyFixture& f : FIXTURES) {
        SCOPED_TRACE(f.ivf);
        Bytes file = lossy_file(f.ivf);
        // The RIFF header takes 12 bytes and the chunk header 8, so an empty frame from
        // ivf_first_frame gives a 20-byte file and stops here.
        ASSERT_GT(file.size(), 30u);
        Bytes want = image_test_read_file((std::string("webp/") + f.planes).c_str());
        // Chroma is halved rounding up: 91x45 has 46x23 chroma samples, so the planes take 4095 +
        // 2 * 1058 = 6211 bytes.
        u64 uvw = (f.width + 1) / 2, uvh = (f.height + 1) / 2;
        ASSERT_EQ(want.size(), (u64)f.width * f.height + 2 * uvw * uvh);
        // The filler makes a sample that the decoder leaves unwritten differ from the expected
        // plane, unless that sample happens to be 0xEE.
        Bytes planes(want.size(), 0xEE);
        const char* error = nullptr;
        u8* y = planes.data();
        u8* u = y + (u64)f.width * f.height;
        ASSERT_TRUE(webp_decode_yuv_into(file.data(), file.size(), y, u, u + uvw * uvh, &error)) << error;
        EXPECT_TRUE(planes == want);
        ImageInfo info;
        u8* rgba = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
        ASSERT_NE(rgba, nullptr) << info.error;
        EXPECT_EQ(info.width, f.width);
        EXPECT_EQ(info.height, f.height);
        EXPECT_EQ(info.has_alpha, 0u);
        for (u64 i = 0; i < (u64)f.width * f.height; i++) ASSERT_EQ(rgba[4 * i + 3], 255);
        // The scalar conversion of the planes with the same upsampling gives the same bytes.
        Bytes check((u64)f.width * f.height * 4);
        for (u32 r = 0; r < f.height; r++) {
            // Each output row blends two chroma rows. Row 0 uses chroma row 0 twice; rows 1 and 2
            // use chroma rows 0 and 1; rows 3 and 4 use 1 and 2. The even rows after 0 get their
            // pair on the next line.
            i32 top = r == 0 ? 0 : (i32)(r - 1) / 2, cur = r == 0 ? 0 : (i32)(r + 1) / 2;
            if (r > 0 && (r & 1) == 0) top = (i32)r / 2 - 1, cur = (i32)r / 2;
            // With an even height the last row has no chroma row below it: for height 128, row 127
            // asks for row 64 of 64 and gets 63 again.
            if (cur >= (i32)uvh) cur = (i32)uvh - 1;
            const u8 *tu = u + top * uvw, *cu = u + cur * uvw;
            // V directly follows U, so one chroma plane size leads from a U row to the matching V
            // row.
            const u8 *tv = tu + uvw * uvh, *cv = cu + uvw * uvh;
            Bytes two((u64)f.width * 8);
            // The converter takes a pair of luma rows. Row 0 and odd rows are the upper row of
            // their pair and are converted alone, with a null lower row.
            if (r == 0 || (r & 1)) {
                qv_sse42::vp8_upsample_rgba_rows_ref(y + (u64)r * f.width, nullptr, tu, tv, cu, cv, two.data(), nullptr,
                                                     (i32)f.width);
            } else {
                // An even row is the lower row of its pair. The upper row is converted again into
                // the second half of the buffer, so the wanted row lands in the first half and the
                // copy below serves both branches.
                qv_sse42::vp8_upsample_rgba_rows_ref(y + (u64)(r - 1) * f.width, y + (u64)r * f.width, tu, tv, cu, cv,
                                                     two.data() + 4 * f.width, two.data(), (i32)f.width);
            }
            memcpy(check.data() + (u64)r * f.width * 4, two.data(), (u64)f.width * 4);
        }
        EXPECT_EQ(memcmp(check.data(), rgba, check.size()), 0);
        if (f.source) {
            ImageInfo sinfo;
            Bytes png = image_test_read_file(f.source);
            u8* src = image_decode_rgba8(png.data(), png.size(), nullptr, &sinfo);
            ASSERT_NE(src, nullptr);
            Bytes crop((u64)f.width * f.height * 4);
            for (u32 r = 0; r < f.height; r++) {
                // The source keeps its own stride, sinfo.width, so the crop must be copied row by
                // row before the two pictures can be compared index by index.
                memcpy(crop.data() + (u64)r * f.width * 4, src + ((u64)(r + f.crop_y) * sinfo.width + f.crop_x) * 4,
                       (u64)f.width * 4);
            }
            double psnr = psnr_rgb(rgba, crop.data(), (u64)f.width * f.height);
            EXPECT_GT(psnr, f.min_psnr);
            image_free(src, &sinfo);
        }
        image_free(rgba, &info);
    }
}

TEST(WebpLossy, alpha_planes_land_exactly_in_the_rgba_output) {
    const u32 w = 256, h = 128;
    std::vector<u8> alpha((u64)w * h);
    for (u32 y = 0; y < h; y++) {
        // The ramp reaches at most 250 and the checkerboard adds 4, so the sum stays within a
        // byte. At x = 32, y = 0 the value is 64 + 4 = 68.
        for (u32 x = 0; x < w; x++) alpha[(u64)y * w + x] = (u8)((x * 2 + y * 3) % 251 + ((x / 32 + y / 32) & 1) * 4);
    }
    std::vector<u8> two_level((u64)w * h);
    // Only 0 and 255 occur, so the palette case packs eight pixels into a byte. Pixels 0 to 6 are
    // 0, pixels 7 to 20 are 255, and pixel 21 is 0 again.
    for (u64 i = 0; i < two_level.size(); i++) two_level[i] = (i / 7 + i / w) % 3 == 0 ? 0 : 255;
    Bytes plain = lossy_file("ellipses_q.ivf");
    // Colours decoded without alpha are the reference for the cases below, which must change only
    // the fourth byte. After the loop the buffer is just an output for the calls that fail.
    Bytes plain_rgba((u64)w * h * 4);
    const char* error = nullptr;
    ASSERT_TRUE(webp_decode_rgba8_into(plain.data(), plain.size(), plain_rgba.data(), &error)) << error;
    struct AlphaCase {
        const char* name;
        const std::vector<u8>* alpha;
        u32 method, filter;
        Vp8lTestOptions options;
    };
    Vp8lTestOptions predicted;
    predicted.predictor = 1;
    Vp8lTestOptions palette;
    palette.palette = 1;
    const AlphaCase cases[] = {
        {"raw", &alpha, 0, 0, {}},
        {"raw horizontal", &alpha, 0, 1, {}},
        {"raw vertical", &alpha, 0, 2, {}},
        {"raw gradient", &alpha, 0, 3, {}},
        {"lossless", &alpha, 1, 0, {}},
        {"lossless gradient predicted", &alpha, 1, 3, predicted},
        {"palette bytes", &two_level, 1, 0, palette},
        {"palette bytes vertical", &two_level, 1, 2, palette},
    };
    for (const AlphaCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes chunk = webp_test_alpha(*c.alpha, (i32)w, (i32)h, c.method, c.filter, c.options);
        Bytes file = lossy_file("ellipses_q.ivf", &chunk, w, h);
        ImageInfo info;
        u8* rgba = image_decode_rgba8(file.data(), file.size(), nullptr, &info);
        ASSERT_NE(rgba, nullptr) << info.error;
        EXPECT_EQ(info.has_alpha, 1u);
        u64 bad = 0;
        for (u64 i = 0; i < (u64)w * h; i++) {
            // Mismatches are counted instead of asserted per pixel, so a broken plane gives one
            // failure; a pixel wrong in both alpha and colour counts twice.
            bad += rgba[4 * i + 3] != (*c.alpha)[i];
            bad += memcmp(rgba + 4 * i, plain_rgba.data() + 4 * i, 3) != 0;
        }
        EXPECT_EQ(bad, 0u);
        image_free(rgba, &info);
    }
    // A raw plane one byte short fails its initialisation.
    Bytes short_chunk = webp_test_alpha(alpha, (i32)w, (i32)h, 0, 0, {});
    // The RIFF writer takes its sizes from the shortened chunk, so the container stays consistent
    // and only the plane inside is too short.
    short_chunk.pop_back();
    Bytes file = lossy_file("ellipses_q.ivf", &short_chunk, w, h);
    EXPECT_FALSE(webp_decode_rgba8_into(file.data(), file.size(), plain_rgba.data(), &error));
    EXPECT_STREQ(error, "webp: alpha decoder initialization failed");
    Bytes bad_method = webp_test_alpha(alpha, (i32)w, (i32)h, 0, 0, {});
    // Bit 6 lies above the method in bits 0 and 1 and the filter in bits 2 and 3. Both stay 0 and
    // the payload keeps its full length, so the header bit alone causes the refusal.
    bad_method[0] |= 0x40;
    file = lossy_file("ellipses_q.ivf", &bad_method, w, h);
    EXPECT_FALSE(webp_decode_rgba8_into(file.data(), file.size(), plain_rgba.data(), &error));
    EXPECT_STREQ(error, "webp: alpha decoder initialization failed");
}

TEST(WebpLossy, refused_frames_name_their_fault) {
    Bytes frame = ivf_first_frame(image_test_read_file("webp/ellipses_q.ivf"));
    ASSERT_GT(frame.size(), 100u);
    // Each edit works on a fresh copy of the frame, and the RIFF sizes are computed after it, so a
    // cut frame still sits in a well-formed container.
    auto with = [&](auto edit) {
        Bytes f = frame;
        edit(f);
        return webp_test_riff({{"VP8 ", f}});
    };
    struct Refused {
        const char* name;
        Bytes file;
        const char* error;
    };
    // The first three bytes form a little-endian frame tag: the low five bits hold the key frame
    // flag, version and show flag, and the upper 19 the size of the first partition.
    u32 first_partition = (frame[0] | frame[1] << 8 | frame[2] << 16) >> 5;
    // A key frame starts with the 3-byte tag, a 3-byte start code and 4 bytes of dimensions. So
    // byte 4 is inside the start code, byte 10 is the first of the first partition, and the cuts
    // are counted from 10.
    const Refused cases[] = {
        {"inter frame", with([](Bytes& f) { f[0] |= 1; }), "webp: corrupt or unsupported header"},
        {"bad start code", with([](Bytes& f) { f[4] = 0; }), "webp: corrupt or unsupported header"},
        {"size mismatch with VP8X", webp_test_riff({{"VP8X", webp_test_vp8x(0, 255, 128)}, {"VP8 ", frame}}),
         "webp: corrupt or unsupported header"},
        {"cut in the first partition", with([&](Bytes& f) { f.resize(10 + first_partition / 2); }),
         "webp: corrupt or unsupported header"},
        {"cut in the tokens", with([&](Bytes& f) { f.resize(10 + first_partition + 40); }),
         "webp: premature end of VP8 data"},
        {"first partition byte 0xFF", with([](Bytes& f) { f[10] = 0xFF; }), "webp: cannot initialize VP8 bit reader"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(256 * 128 * 4);
        const char* error = nullptr;
        EXPECT_FALSE(webp_decode_rgba8_into(c.file.data(), c.file.size(), out.data(), &error));
        EXPECT_STREQ(error, c.error);
    }
    // Planes exist only for lossy streams.
    std::vector<u32> px(4, 0xFF00FF00u);
    Bytes lossless = webp_test_riff({{"VP8L", vp8l_test_encode(px, 2, 2, {})}});
    u8 planes[8];
    const char* error = nullptr;
    EXPECT_FALSE(webp_decode_yuv_into(lossless.data(), lossless.size(), planes, planes + 4, planes + 6, &error));
    EXPECT_STREQ(error, "webp: YUV planes exist only for lossy streams");
}

TEST(WebpLossy, colour_conversion_fixed_points) {
    struct Case {
        u8 y, u, v, r, g, b;
    };
    // Neutral chroma is 128, so luma 16 gives black and luma 255 overshoots and clamps to white.
    // Zero chroma pushes red and blue below zero, where they clamp, and lifts green to 136.
    const Case cases[] = {
        {0, 0, 0, 0, 136, 0}, {255, 128, 128, 255, 255, 255}, {16, 128, 128, 0, 0, 0}, {81, 90, 240, 254, 0, 0}};
    for (const Case& c : cases) {
        u8 out[4];
        qv_sse42::vp8_yuv_to_rgba(c.y, c.u, c.v, out);
        EXPECT_EQ(out[0], c.r);
        EXPECT_EQ(out[1], c.g);
        EXPECT_EQ(out[2], c.b);
        EXPECT_EQ(out[3], 255);
    }
}

}  // namespace
