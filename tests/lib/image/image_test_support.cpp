// Shared pieces of the image tests (see image_test_support.h).
#include "image_test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "lib/thread_context.h"
#include "webp_test_encoder.h"

namespace {
// The codecs pick their build from the thread context's cached CPU level: give the test thread
// one, so that QV_CPU_LEVEL selects the build under test.
class ImageLevelEnvironment : public testing::Environment {
public:
    void SetUp() override {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
    }
    // A member, not a local of SetUp, because tctx_set receives its address; the environment
    // object outlives every test.
    ThreadContext ctx = {};
};
// Registered during static initialisation, before main runs the tests, so linking this file is
// enough to have SetUp called ahead of the first test. googletest owns the object: do not delete
// it.
testing::Environment* const image_level_environment = testing::AddGlobalTestEnvironment(new ImageLevelEnvironment);
}  // namespace

std::vector<u8> image_test_read_file(const char* name) {
    std::string path = name[0] == '/' ? std::string(name) : std::string(QV_TEST_DATA) + "/image/" + name;
    std::vector<u8> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    u8 buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

// PNG stores integers most significant byte first: 300 becomes 0, 0, 1, 44.
static void put_be32(Bytes* b, u32 v) {
    b->push_back((u8)(v >> 24));
    b->push_back((u8)(v >> 16));
    b->push_back((u8)(v >> 8));
    b->push_back((u8)v);
}

// Call this first: assign discards whatever the builder held. The header values are written
// unchecked, so a test can build a PNG with an invalid size, depth or colour type.
void png_builder_start(PngBuilder* b, u32 width, u32 height, u8 depth, u8 colour_type, u8 interlace) {
    static const u8 signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    b->bytes.assign(signature, signature + 8);
    Bytes ihdr;
    put_be32(&ihdr, width);
    put_be32(&ihdr, height);
    ihdr.push_back(depth);
    ihdr.push_back(colour_type);
    // Compression method and filter method, for both of which PNG defines only 0.
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(interlace);
    png_builder_chunk(b, "IHDR", ihdr);
}

void png_builder_chunk(PngBuilder* b, const char* type, const Bytes& data, bool bad_crc) {
    put_be32(&b->bytes, (u32)data.size());
    // An offset, not a pointer, since the inserts below may reallocate. It is taken after the
    // length field because the CRC covers the type and data only.
    size_t at = b->bytes.size();
    b->bytes.insert(b->bytes.end(), type, type + 4);
    b->bytes.insert(b->bytes.end(), data.begin(), data.end());
    u32 crc = (u32)crc32(0, b->bytes.data() + at, (uInt)(data.size() + 4));
    put_be32(&b->bytes, bad_crc ? crc ^ 1u : crc);
}

Bytes zlib_compress(const Bytes& raw, int level) {
    // An upper bound on the compressed size; compress2 replaces it with the real length, to which
    // the buffer is then trimmed.
    uLongf n = compressBound((uLong)raw.size());
    Bytes out(n);
    compress2(out.data(), &n, raw.data(), (uLong)raw.size(), level);
    out.resize(n);
    return out;
}

void png_builder_idat(PngBuilder* b, const Bytes& raw, u32 parts) {
    Bytes z = zlib_compress(raw);
    // Rounded up, so there are at most `parts` chunks: 10 bytes in 4 parts gives 3, 3, 3 and 1,
    // while 10 bytes in 6 parts gives five chunks of 2. `parts` must not be 0.
    size_t step = (z.size() + parts - 1) / parts;
    for (size_t at = 0; at < z.size(); at += step) {
        size_t n = z.size() - at < step ? z.size() - at : step;
        png_builder_chunk(b, "IDAT", Bytes(z.begin() + at, z.begin() + at + n));
    }
}

void png_builder_end(PngBuilder* b) {
    png_builder_chunk(b, "IEND", Bytes());
}

// `rgbe` must hold lines * n * 4 bytes. The resolution text is copied as given and not compared
// with `lines` and `n`, so a test can make them disagree.
Bytes hdr_test_file(const char* resolution, const char* format, const Bytes& rgbe, u32 lines, u32 n, HdrTestScan scan) {
    std::string head = "#?RADIANCE\n";
    if (format) head += std::string("FORMAT=") + format + "\n";
    head += "\n";
    head += resolution;
    head += "\n";
    Bytes out(head.begin(), head.end());
    for (u32 line = 0; line < lines; line++) {
        const u8* px = rgbe.data() + (size_t)line * n * 4;
        if (scan == HDR_TEST_RLE) {
            // A run-length scanline opens with 2, 2 and its width in two bytes, high byte first;
            // the four channels then follow one after another, each packed separately.
            out.push_back(2);
            out.push_back(2);
            out.push_back((u8)(n >> 8));
            out.push_back((u8)n);
            for (u32 c = 0; c < 4; c++) {
                u32 i = 0;
                while (i < n) {
                    u32 run = 1;
                    while (i + run < n && run < 127 && px[4 * (i + run) + c] == px[4 * i + c]) run++;
                    // The count byte is 128 plus the run, which is why runs stop at 127. A run of
                    // 5 becomes 133 and the value; runs of 1 or 2 go out as literals.
                    if (run >= 3) {
                        out.push_back((u8)(128 + run));
                        out.push_back(px[4 * i + c]);
                        i += run;
                    } else {
                        u32 lit = 0;
                        // Literals continue until three equal values begin or 128 are gathered.
                        // For 7 7 9 4 4 4 this writes 3, 7, 7, 9, and the next pass writes 131, 4.
                        while (i + lit < n && lit < 128 &&
                               !(i + lit + 2 < n && px[4 * (i + lit) + c] == px[4 * (i + lit + 1) + c] &&
                                 px[4 * (i + lit) + c] == px[4 * (i + lit + 2) + c])) {
                            lit++;
                        }
                        if (lit == 0) lit = 1;
                        out.push_back((u8)lit);
                        for (u32 k = 0; k < lit; k++) out.push_back(px[4 * (i + k) + c]);
                        i += lit;
                    }
                }
            }
        } else {
            u32 i = 0;
            while (i < n) {
                out.insert(out.end(), px + 4 * i, px + 4 * i + 4);
                u32 run = 0;
                // Counts repeats after the pixel just written, so four equal pixels become the
                // pixel and 1, 1, 1, 3. The flat form never enters this loop. Past 255 repeats the
                // pixel is written again, so no group directly follows another.
                while (scan == HDR_TEST_OLD_RLE && i + 1 + run < n && run < 255 &&
                       memcmp(px + 4 * (i + 1 + run), px + 4 * i, 4) == 0) {
                    run++;
                }
                if (run) {
                    u8 group[4] = {1, 1, 1, (u8)run};
                    out.insert(out.end(), group, group + 4);
                }
                i += 1 + run;
            }
        }
    }
    return out;
}

Decoded decode(const Bytes& file, const ImageDecodeOptions* options) {
    Decoded d;
    u8* p = image_decode_rgba8(file.data(), file.size(), options, &d.info);
    if (p) {
        // Copied before image_free releases the buffer; the cast makes the whole product size_t
        // arithmetic.
        d.pixels.assign(p, p + (size_t)d.info.width * d.info.height * 4);
        image_free(p, &d.info);
    }
    return d;
}

std::vector<Bytes> webp_test_seeds() {
    std::vector<Bytes> seeds;
    std::vector<u32> px(23 * 17);
    // A fixed start value makes the seeds the same on every run.
    u32 s = 11;
    for (size_t i = 0; i < px.size(); i++) {
        s = s * 1664525u + 1013904223u;
        // Every fifth pixel is noise with top byte 0x80; the rest are one colour per row, from
        // 0xFF102030 in row 0 to 0xFF204060 in row 16, with no carry between bytes.
        px[i] = (i % 5 == 0) ? (s >> 8) | 0x80000000u : 0xFF102030u + (u32)(i / 23) * 0x010203u;
    }
    Vp8lTestOptions a;
    a.predictor = 1, a.cross_colour = 1, a.subtract_green = 1, a.cache_bits = 3;
    Vp8lTestOptions b;
    b.group_bits = 2, b.group_count = 3, b.trim_code_lengths = 1, b.simple_codes = 0;
    Vp8lTestOptions c;
    c.palette = 1;
    std::vector<u32> few(px.size());
    // Draws only on the first five pixels, of which the last four are equal, so the palette image
    // has just two colours.
    for (size_t i = 0; i < px.size(); i++) few[i] = px[(i * 7) % 5];
    seeds.push_back(webp_test_riff({{"VP8L", vp8l_test_encode(px, 23, 17, a)}}));
    seeds.push_back(webp_test_riff({{"VP8L", vp8l_test_encode(px, 23, 17, b)}}));
    seeds.push_back(webp_test_riff({{"VP8X", webp_test_vp8x(16, 23, 17)}, {"VP8L", vp8l_test_encode(few, 23, 17, c)}}));
    Bytes frame = ivf_first_frame(image_test_read_file("webp/ccwn.ivf"));
    // Without the fixture the function returns three seeds instead of six, so callers must not
    // count on a fixed number.
    if (!frame.empty()) {
        std::vector<u8> alpha(32 * 32);
        for (size_t i = 0; i < alpha.size(); i++) alpha[i] = (u8)(i * 7);
        Vp8lTestOptions d;
        d.predictor = 1;
        // The trailing space belongs to the tag: chunk names are four bytes.
        seeds.push_back(webp_test_riff({{"VP8 ", frame}}));
        seeds.push_back(webp_test_riff({{"VP8X", webp_test_vp8x(16, 32, 32)},
                                        {"ALPH", webp_test_alpha(alpha, 32, 32, 1, 3, d)},
                                        {"VP8 ", frame}}));
        seeds.push_back(webp_test_riff({{"VP8X", webp_test_vp8x(16, 32, 32)},
                                        {"ALPH", webp_test_alpha(alpha, 32, 32, 0, 2, d)},
                                        {"VP8 ", frame}}));
    }
    return seeds;
}
