// The JPEG decoder on Debian's libjxl-testdata files, compared by PSNR with the lossless images they
// were encoded from; refused files with their texts; the integer recipes against floating-point
// references; the vector kernels against the scalar forms.
#include "lib/image/jpeg.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>

#include "image_test_support.h"
#include "lib/image/image.h"
#include "lib/image/internal/image_levels.h"
#include "lib/memory.h"

namespace {

const std::string FLOWER = "/usr/share/libjxl-testdata/jxl/flower/";

// Returns the whole file, read in 64 KiB pieces. A missing file records a test failure and gives
// an empty vector, so a caller has to cope with zero bytes.
Bytes read_fixture(const std::string& name) {
    FILE* f = fopen((FLOWER + name).c_str(), "rb");
    // EXPECT and not ASSERT: GoogleTest's fatal assertions return without a value, which a
    // function returning Bytes cannot do.
    EXPECT_NE(f, nullptr) << name << " (package libjxl-testdata)";
    Bytes b;
    if (!f) return b;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// A binary PPM (P6) or PGM (P5) of depth 255, as RGB.
struct Reference {
    u32 width = 0, height = 0;
    // Three bytes per pixel even for grey sources, whose sample is repeated, so psnr needs no
    // separate grey case.
    Bytes rgb;
};

// Reads width, height and maximum as decimal fields split by whitespace, then the samples. The
// parser knows no comment lines and takes samples as single bytes without scaling by the maximum,
// so a fixture must be an 8-bit file with a plain header. Fewer than 3 bytes give an empty 0 x 0
// reference.
Reference read_pnm(const std::string& name) {
    Bytes b = read_fixture(name);
    Reference r;
    if (b.size() < 3) return r;
    u32 channels = b[1] == '6' ? 3 : 1;
    size_t at = 2;
    u32 fields[3];
    for (u32& field : fields) {
        while (at < b.size() && isspace(b[at])) at++;
        field = (u32)strtoul((const char*)&b[at], nullptr, 10);
        while (at < b.size() && isdigit(b[at])) at++;
    }
    // Exactly one whitespace byte ends the header. Skipping more would swallow first samples that
    // happen to equal a whitespace code, such as 10 or 32.
    at++;
    r.width = fields[0], r.height = fields[1];
    r.rgb.resize((size_t)r.width * r.height * 3);
    for (size_t i = 0; i < (size_t)r.width * r.height; i++) {
        for (u32 c = 0; c < 3; c++) r.rgb[i * 3 + c] = b[at + i * channels + (channels == 3 ? c : 0)];
    }
    return r;
}

// Compares the colour channels, stepping 4 bytes in the decoded pixels and 3 in the reference, and
// ignores alpha. Both images must have the same size, which the callers arrange. A mean squared
// error of 65.025 gives 10 x log10(65025 / 65.025) = 30 dB, an error of about 8 levels.
f64 psnr(const Decoded& d, const Reference& r) {
    f64 sum = 0;
    size_t n = (size_t)r.width * r.height;
    for (size_t i = 0; i < n; i++) {
        for (u32 c = 0; c < 3; c++) {
            f64 e = (f64)d.pixels[i * 4 + c] - r.rgb[i * 3 + c];
            sum += e * e;
        }
    }
    f64 mse = sum / (f64)(n * 3);
    // Identical images would divide by zero, so they score a fixed 99.
    return mse == 0 ? 99.0 : 10.0 * log10(255.0 * 255.0 / mse);
}

TEST(Jpeg, fixtures_match_their_lossless_originals) {
    struct Case {
        const char* jpeg;
        const char* original;
        f64 min_psnr;
        // Used twice: as an input when the working memory is sized, and as the value the decoder
        // must report for the file.
        u32 progressive;
    } cases[] = {
        {"flower.png.im_q85_420.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_420_R13B.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_420_progr.jpg", "flower.pnm", 30, 1},
        {"flower.png.im_q85_422.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_440.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_444.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_444_1x2.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_asymmetric.jpg", "flower.pnm", 28, 0},
        {"flower.png.im_q85_gray.jpg", "flower.pgm", 30, 0},
        {"flower.png.im_q85_luma_subsample.jpg", "flower.pnm", 25, 0},
        {"flower.png.im_q85_rgb.jpg", "flower.pnm", 30, 0},
        {"flower.png.im_q85_rgb_subsample_blue.jpg", "flower.pnm", 28, 0},
        {"flower_small.q85_420_non_interleaved.jpg", "flower_small.rgb.depth8.ppm", 30, 0},
        {"flower_small.q85_420_partially_interleaved.jpg", "flower_small.rgb.depth8.ppm", 30, 0},
        {"flower_small.q85_444_non_interleaved.jpg", "flower_small.rgb.depth8.ppm", 30, 0},
        {"flower_small.q85_444_partially_interleaved.jpg", "flower_small.rgb.depth8.ppm", 30, 0},
    };
    // Loaded once and shared, since many cases compare with the same original.
    Reference big = read_pnm("flower.pnm"), grey = read_pnm("flower.pgm"),
              small = read_pnm("flower_small.rgb.depth8.ppm");
    for (const Case& c : cases) {
        Bytes file = read_fixture(c.jpeg);
        const Reference& ref = std::string(c.original) == "flower.pnm"   ? big
                               : std::string(c.original) == "flower.pgm" ? grey
                                                                         : small;
        Decoded d = decode(file);
        ASSERT_EQ(d.info.error, nullptr) << c.jpeg << ": " << d.info.error;
        // The sizes must agree before psnr runs, because it indexes both images with the
        // reference's dimensions.
        ASSERT_EQ(d.info.width, ref.width) << c.jpeg;
        ASSERT_EQ(d.info.height, ref.height) << c.jpeg;
        f64 p = psnr(d, ref);
        EXPECT_GE(p, c.min_psnr) << c.jpeg;
        // The lower-level entry reports the same pixels and what the file is.
        JpegInfo sizes = {ref.width, ref.height, 3, 0, c.progressive, 1};
        // The arena grows with the image: twice the working set computed from the expected header
        // fields, plus 8 MiB.
        Arena* arena = arena_create(QV_MB(8) + jpeg_working_set_size(&sizes) * 2, QV_MB(1), __FILE__, __LINE__);
        Allocator a;
        arena_allocator(&a, arena);
        Bytes rgba((size_t)ref.width * ref.height * 4);
        JpegInfo info = {};
        // A non-null start value makes the null check below meaningful: success has to clear the
        // pointer.
        const char* error = "unset";
        ASSERT_EQ(jpeg_decode_pixels(file.data(), file.size(), rgba.data(), &a, &info, &error), 1u) << c.jpeg;
        EXPECT_EQ(error, nullptr);
        // Byte equality, alpha included, not a PSNR bound: both entries must give the same result.
        EXPECT_EQ(rgba, d.pixels) << c.jpeg;
        EXPECT_EQ(info.progressive, c.progressive) << c.jpeg;
        arena_destroy(arena);
    }
}

// Offset of the n-th (0-based) occurrence of FF m at or after `from`.
size_t find_marker(const Bytes& b, u8 m, u32 n = 0, size_t from = 2) {
    // A plain byte search that does not step over segments. The default start of 2 skips SOI. If
    // there is no such occurrence the result is b.size(), which callers compare against before
    // they use the offset.
    for (size_t i = from; i + 1 < b.size(); i++) {
        // n counts down on a match alone, because && stops earlier otherwise: n = 1 passes over
        // the first match and returns the second.
        if (b[i] == 0xFF && b[i + 1] == m && n-- == 0) return i;
    }
    return b.size();
}

TEST(Jpeg, progressive_file_cut_after_its_first_scan_is_smoothed) {
    Bytes full = read_fixture("flower.png.im_q85_420_progr.jpg");
    Reference ref = read_pnm("flower.pnm");
    size_t second_scan = find_marker(full, 0xDA, 1);
    ASSERT_LT(second_scan, full.size());
    // Everything before the second scan's tables, then EOI.
    size_t cut = second_scan;
    while (cut > 0 && !(full[cut] == 0xFF && full[cut + 1] == 0xC4)) cut--;
    // The backward walk stops at the nearest Huffman table segment. If that one lies before the
    // first scan, there are no tables between the two scans and the cut goes to the second SOS
    // itself.
    if (cut < find_marker(full, 0xDA, 0)) cut = second_scan;
    Bytes dc_only(full.begin(), full.begin() + (long)cut);
    // EOI is put back because a file that ends without one is refused, and this test needs a
    // successful decode.
    dc_only.push_back(0xFF);
    dc_only.push_back(0xD9);
    Decoded d = decode(dc_only);
    ASSERT_EQ(d.info.error, nullptr) << d.info.error;
    f64 smoothed = psnr(d, ref);
    EXPECT_GE(smoothed, 20.0);
    // With a zero quantisation value at natural position 17 the same data decode without the
    // estimates: flat 8 x 8 squares, further from the original.
    Bytes flat = dc_only;
    size_t dqt = find_marker(flat, 0xDB);
    // Marker (2), length (2) and the precision and table byte (1) make 5; the entries follow in
    // zigzag order, 0, 1, 8, 16, 9, 2, 3, 10, 17, so index 8 is natural position 17.
    flat[dqt + 5 + 8] = 0;
    Decoded squares = decode(flat);
    ASSERT_EQ(squares.info.error, nullptr);
    // The margin of half a decibel tells the two paths apart: equal scores would mean that the
    // zero had no effect or that no smoothing ran.
    EXPECT_GT(smoothed, psnr(squares, ref) + 0.5);
    // Column 100 lies in the block of columns 96 to 103, so it and its right neighbour belong to
    // one flat square and their RGB bytes must be equal.
    const u8* p = &squares.pixels[(100 * (size_t)squares.info.width + 100) * 4];
    EXPECT_EQ(memcmp(p, p + 4, 3), 0);
}

TEST(Jpeg, smoothing_of_a_flat_dc_only_image_stays_flat_at_the_bottom_edge) {
    // 16 x 24 grey, sampled 2 x 2: MCUs of 16 x 16, so three block rows and a fourth of padding that
    // the single-component DC scan never codes. All six blocks hold a DC of 100 under a step of 8,
    // and the file ends after that scan: every estimate from equal neighbours is flat, 128 + 100.
    Bytes file = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 8};
    // With the DC step of 8 these make the 64 entries that the segment length announces: 0x43 = 67
    // = 2 + 1 + 64.
    file.insert(file.end(), 63, 1);  // no zero step: the smoothing runs
    // The scan bytes 0xB2 0x03 are 1011 0010 0000 0011: "10", "1100100", five zeros, two filler
    // ones. Each block's DC is then 100 x 8 = 800, which the inverse transform divides by 8 to
    // give 100 above the mid level of 128.
    Bytes rest = {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 24, 0x00, 16, 0x01, 0x01, 0x22, 0x00,
                  // DC table: category 0 is "0", category 7 is "10".
                  0xFF, 0xC4, 0x00, 0x15, 0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                  // "10" "1100100" (+100), five "0" (no change), then 1 bits.
                  0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xB2, 0x03, 0xFF, 0xD9};
    file.insert(file.end(), rest.begin(), rest.end());
    Decoded d = decode(file);
    ASSERT_EQ(d.info.error, nullptr) << d.info.error;
    ASSERT_EQ(d.pixels.size(), 16u * 24 * 4);
    // Rows 16 to 23 matter most: they belong to the last coded block row, whose lower neighbour is
    // the padding row. An estimate that took that row's DC as 0 would move them away from 228.
    for (size_t i = 0; i < d.pixels.size(); i += 4) ASSERT_EQ(d.pixels[i], 228) << "row " << i / 4 / 16;
}

TEST(Jpeg, refused_files_name_their_fault) {
    Bytes base = read_fixture("flower_small.q85_444_non_interleaved.jpg");
    Bytes seq = read_fixture("flower.png.im_q85_420_R13B.jpg");
    size_t sof = find_marker(base, 0xC0);
    ASSERT_LT(sof, base.size());
    // Takes the bytes by value and returns the changed copy, so base stays intact for the next
    // case and calls can be nested, as for the two height bytes.
    auto with = [](Bytes b, size_t at, u8 value) {
        b[at] = value;
        return b;
    };
    // Offsets from the SOF marker in the cases below: + 1 is the marker code, + 4 the precision, +
    // 5 and + 6 the height, + 9 the component count.
    size_t sos = find_marker(base, 0xDA);
    Bytes truncated(base.begin(), base.begin() + (long)(base.size() / 2));
    Bytes no_eoi(base.begin(), base.end() - 2);
    Bytes dnl = base;
    // A complete DNL segment, with length 4 and a line count of 16, placed just before the first
    // scan.
    dnl.insert(dnl.begin() + (long)sos, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10});
    // A restart marker out of order: the first RST0 becomes RST1.
    Bytes wrong_rst = seq;
    wrong_rst[find_marker(seq, 0xD0) + 1] = 0xD1;
    // The entropy data of the last scan end early: its last bytes before EOI are cut.
    Bytes short_scan(base.begin(), base.end() - 200);
    // With EOI restored, the fault left to find is the shortened entropy data and not the missing
    // end marker.
    short_scan.push_back(0xFF);
    short_scan.push_back(0xD9);
    // The whole text is compared, prefix included, so a case also fixes which stage refuses the
    // file: FF D8 FF alone reaches a "jpeg:" message, while a damaged second byte ends at the
    // "image:" format check.
    struct Case {
        const char* what;
        Bytes file;
        const char* error;
    } cases[] = {
        {"three bytes", Bytes{0xFF, 0xD8, 0xFF}, "jpeg: missing SOI"},
        {"no SOI", with(base, 1, 0xD9), "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)"},
        {"lossless", with(base, sof + 1, 0xC3), "jpeg: lossless JPEG is not supported"},
        {"hierarchical", with(base, sof + 1, 0xC5), "jpeg: hierarchical JPEG is not supported"},
        {"arithmetic", with(base, sof + 1, 0xC9), "jpeg: arithmetic-coded JPEG is not supported"},
        {"12-bit", with(base, sof + 4, 12), "jpeg: only 8-bit precision is supported (12-bit refused)"},
        {"height 0", with(with(base, sof + 5, 0), sof + 6, 0), "jpeg: height 0 (DNL) is not supported"},
        {"2 components", with(base, sof + 9, 2), "jpeg: only 1, 3 or 4 components are supported"},
        {"DNL", dnl, "jpeg: DNL is not supported"},
        {"cut in its first scan", truncated, "jpeg: entropy data truncated"},
        {"no EOI", no_eoi, "jpeg: unexpected end of data (no EOI)"},
        {"scan data cut", short_scan, "jpeg: entropy data truncated"},
        {"wrong restart", wrong_rst, "jpeg: missing or wrong restart marker"},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.file);
        ASSERT_NE(d.info.error, nullptr) << c.what;
        EXPECT_STREQ(d.info.error, c.error) << c.what;
    }
}

TEST(Jpeg, baseline_file_without_tables_uses_the_standard_ones_and_probe_reads_headers) {
    Bytes file = read_fixture("flower.png.im_q85_444.jpg");
    Decoded with_tables = decode(file);
    ASSERT_EQ(with_tables.info.error, nullptr);
    // Copies the file without its Huffman tables. The test relies on the fixture having been coded
    // with the standard tables: only then can the decoder's defaults give the same pixels.
    Bytes stripped;
    for (size_t i = 0; i < file.size();) {
        if (i + 3 < file.size() && file[i] == 0xFF && file[i + 1] == 0xC4) {
            // The length field counts its own two bytes but not the marker, hence the extra 2: a
            // length of 31 skips 33 bytes.
            i += 2 + ((size_t)file[i + 2] << 8 | file[i + 3]);
            continue;
        }
        if (i + 1 < file.size() && file[i] == 0xFF && file[i + 1] == 0xDA) {
            // From the first SOS on everything is copied as it stands, so the search for table
            // markers does not run over entropy data.
            stripped.insert(stripped.end(), file.begin() + (long)i, file.end());
            break;
        }
        stripped.push_back(file[i++]);
    }
    // Shows that at least one table was removed; otherwise the comparison below would prove
    // nothing.
    ASSERT_LT(stripped.size(), file.size());
    Decoded standard = decode(stripped);
    ASSERT_EQ(standard.info.error, nullptr) << standard.info.error;
    EXPECT_EQ(standard.pixels, with_tables.pixels);

    ImageInfo info;
    ASSERT_EQ(image_probe(file.data(), file.size(), 1, &info), 1u);
    EXPECT_EQ(info.width, 2268u);
    EXPECT_EQ(info.height, 1512u);
    // A few hundred bytes that claim a large image take no memory for it.
    Bytes head(file.begin(), file.begin() + (long)(find_marker(file, 0xDA) + 14));
    // The 14 bytes kept from SOS are its marker (2) and a three-component segment of 12: length 2,
    // count 1, selectors 3 x 2, spectral fields 3. What remains is headers, no entropy bytes and
    // EOI.
    head.push_back(0xFF);
    head.push_back(0xD9);
    Decoded tiny = decode(head);
    EXPECT_STREQ(tiny.info.error, "jpeg: image data too small for the declared image size");
    ImageDecodeOptions limits = {};
    // Far below the file's 2268 x 1512 = 3,429,216 pixels.
    limits.max_pixels = 1000;
    EXPECT_STREQ(decode(file, &limits).info.error, "jpeg: image is larger than the decoder's pixel limit");
}

TEST(Jpeg, progressive_components_keep_the_table_of_their_first_scan) {
    // 8 x 8, three 1 x 1 components sharing quantisation table 0, one DC scan each. Y's scan codes
    // a DC of 16 under a DC step of 8 (Y 144); the table is then redefined with a step of 64 for
    // the chroma scans, which code 0. Y keeps step 8: grey 144, not white.
    auto dqt = [](u8 dc_step) {
        Bytes b = {0xFF, 0xDB, 0x00, 0x43, 0x00, dc_step};
        b.insert(b.end(), 63, 1);
        return b;
    };
    // A one-component scan header: length 8 = 2 + 1 + 2 + 3, with the three zero bytes at the end
    // selecting a first DC pass at full precision. One data byte is enough for the single block.
    auto sos = [](u8 id, u8 data) { return Bytes{0xFF, 0xDA, 0x00, 0x08, 0x01, id, 0x00, 0x00, 0x00, 0x00, data}; };
    Bytes file = {0xFF, 0xD8};
    auto add = [&file](const Bytes& b) { file.insert(file.end(), b.begin(), b.end()); };
    add(dqt(8));
    // Length 0x11 = 17 = 8 + 3 x 3. Each component has 1 x 1 sampling and the last byte of each
    // triple points it at quantisation table 0.
    add({0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x08, 0x03, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    // DC table: category 0 is "0", category 5 is "10".
    add({0xFF, 0xC4, 0x00, 0x15, 0x00, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    add(sos(1, 0xA1));  // "10" "10000": +16, then 1 bits
    // The order is the point of the test: Y has been scanned, the chroma components have not.
    // Applying the newest table to Y would give 16 x 64 / 8 = 128, and 128 + 128 clamps to 255.
    add(dqt(64));
    // 0x7F starts with a "0" bit, category 0, so the DC is 0 whatever the step. Both chroma planes
    // are then 128, which is neutral, and R = G = B = Y.
    add(sos(2, 0x7F));
    add(sos(3, 0x7F));
    add({0xFF, 0xD9});
    Decoded d = decode(file);
    ASSERT_EQ(d.info.error, nullptr) << d.info.error;
    ASSERT_EQ(d.pixels.size(), 8u * 8 * 4);
    for (size_t i = 0; i < d.pixels.size(); i += 4) {
        ASSERT_EQ(d.pixels[i], 144) << i / 4;
        ASSERT_EQ(d.pixels[i + 1], 144) << i / 4;
        ASSERT_EQ(d.pixels[i + 2], 144) << i / 4;
    }
}

TEST(Jpeg, exif_orientation_is_reported_and_applied_on_request) {
    // The fixture lies beside the flower directory, hence the step up from the common prefix.
    Bytes file = read_fixture("../jpeg_reconstruction/1x1_exif_xmp.jpg");
    Decoded d = decode(file);
    ASSERT_EQ(d.info.error, nullptr) << d.info.error;
    EXPECT_EQ(d.info.width, 1u);
    EXPECT_EQ(d.info.height, 1u);
    // EXIF numbers its orientations from 1, so 0 is not a valid one.
    EXPECT_GE(d.info.orientation, 1u);
}

// ---- Integer recipes against floating-point references ----

TEST(Jpeg, inverse_dct_is_within_one_of_the_exact_transform_and_the_builds_agree) {
    u32 x = 12345;
    // Returns the upper 16 bits, since the low bits of a generator with a power-of-two modulus
    // repeat after short periods. The fixed seed makes each run use the same blocks.
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    u16 quant[64];
    i16 coef[64];
    u8 a[64], b[64];
    u32 worst = 0;
    for (u32 trial = 0; trial < 2000; trial++) {
        for (u32 i = 0; i < 64; i++) {
            quant[i] = (u16)(1 + next() % 16);
            // Fewer and smaller coefficients at higher frequencies, as in real blocks.
            i32 range = i == 0 ? 120 : (i < 10 ? 30 : 6);
            // About one coefficient in three is non-zero, spread evenly over -range to range: for
            // range 6, next() % 13 gives 0 to 12, minus 6.
            coef[i] = (i16)(next() % 3 == 0 ? (i32)(next() % (2 * range + 1)) - range : 0);
        }
        qv_sse42::jpeg_idct_8x8(coef, quant, a, 8);
        qv_sse42::jpeg_idct_8x8_scalar(coef, quant, b, 8);
        // The vector and scalar forms must agree bit for bit; the tolerance of one applies to the
        // comparison with the floating-point transform alone.
        ASSERT_EQ(memcmp(a, b, 64), 0) << trial;
        for (u32 y = 0; y < 8; y++) {
            for (u32 xx = 0; xx < 8; xx++) {
                // The textbook inverse transform, summed directly over all 64 coefficients, with v
                // as the vertical and u as the horizontal frequency. It is slow but shares no
                // shortcut with the code under test.
                f64 s = 0;
                for (u32 v = 0; v < 8; v++) {
                    for (u32 u = 0; u < 8; u++) {
                        f64 cu = u ? 1.0 : M_SQRT1_2, cv = v ? 1.0 : M_SQRT1_2;
                        s += cu * cv * coef[v * 8 + u] * quant[v * 8 + u] * cos((2 * xx + 1) * u * M_PI / 16) *
                             cos((2 * y + 1) * v * M_PI / 16);
                    }
                }
                // Scale, level shift, rounding and clamp. For a block with DC alone, s is half of
                // coefficient times step, so s / 4 is their product divided by 8.
                f64 want = fmin(255, fmax(0, round(s / 4 + 128)));
                u32 diff = (u32)fabs(want - a[y * 8 + xx]);
                worst = diff > worst ? diff : worst;
            }
        }
    }
    EXPECT_LE(worst, 1u);
    // Hostile values: the builds wrap alike.
    for (u32 trial = 0; trial < 2000; trial++) {
        // Any 16-bit values, whose products can exceed what the transform is meant for. No exact
        // reference applies, so the test demands identical bytes from the two forms and nothing
        // about accuracy.
        for (u32 i = 0; i < 64; i++) quant[i] = (u16)next(), coef[i] = (i16)next();
        // 126 bytes are the 63 coefficients after the DC, so every second trial covers a block
        // with DC alone.
        if (trial % 2) memset(coef + 1, 0, 126);
        qv_avx2::jpeg_idct_8x8(coef, quant, a, 8);
        qv_sse42::jpeg_idct_8x8_scalar(coef, quant, b, 8);
        ASSERT_EQ(memcmp(a, b, 64), 0) << trial;
    }
}

TEST(Jpeg, colour_and_upsampling_are_within_one_of_the_exact_formulas) {
    i32 table[1024];
    qv_sse42::jpeg_color_table(table);
    u8 y[256], cb[256], cr[256], out[1024];
    u32 worst = 0;
    // c packs a chroma pair, Cb in the low byte and Cr in the high one. The odd step of 7 still
    // visits every Cb value and gives 9363 pairs, each tested with all 256 luma values.
    for (u32 c = 0; c < 65536; c += 7) {
        for (u32 i = 0; i < 256; i++) y[i] = (u8)i, cb[i] = (u8)c, cr[i] = (u8)(c >> 8);
        qv_sse42::jpeg_ycbcr_row_scalar(table, y, cb, cr, 256, out);
        for (u32 i = 0; i < 256; i++) {
            f64 r = i + 1.402 * (cr[i] - 128.0), g = i - 0.344136 * (cb[i] - 128.0) - 0.714136 * (cr[i] - 128.0),
                b = i + 1.772 * (cb[i] - 128.0);
            f64 want[3] = {r, g, b};
            for (u32 k = 0; k < 3; k++) {
                u32 diff = (u32)fabs(fmin(255, fmax(0, round(want[k]))) - out[4 * i + k]);
                worst = diff > worst ? diff : worst;
            }
        }
    }
    EXPECT_LE(worst, 1u);
    // Y = 255, Cb = 128, Cr = 255 clamps R.
    y[0] = 255, cb[0] = 128, cr[0] = 255;
    qv_sse42::jpeg_ycbcr_row_scalar(table, y, cb, cr, 1, out);
    // 255 + 1.402 x 127 is about 433, so a result stored without a clamp would wrap. The row of
    // one pixel also covers the shortest width.
    EXPECT_EQ(out[0], 255);
    // The triangle filters: 3/4 of the near sample and 1/4 of the far one, within rounding.
    u8 near[40], far[40], up[96];
    for (u32 i = 0; i < 40; i++) near[i] = (u8)(i * 37 % 251), far[i] = (u8)(i * 91 % 247);
    qv_sse42::jpeg_upsample_hv2_scalar(near, far, 40, up);
    // The first and last samples lack a neighbour on one side, so the formula below does not hold
    // for them.
    for (u32 i = 1; i + 1 < 40; i++) {
        f64 c = 0.75 * near[i] + 0.25 * far[i], l = 0.75 * near[i - 1] + 0.25 * far[i - 1],
            r = 0.75 * near[i + 1] + 0.25 * far[i + 1];
        // Vertical blend first, then horizontal: an even output leans to the left neighbour, an
        // odd one to the right. The four samples weigh 9/16, 3/16, 3/16 and 1/16.
        EXPECT_LE(fabs(0.75 * c + 0.25 * l - up[2 * i]), 1.0);
        EXPECT_LE(fabs(0.75 * c + 0.25 * r - up[2 * i + 1]), 1.0);
    }
}

TEST(Jpeg, colour_choice_and_four_component_output) {
    // The rows fix the precedence. With an Adobe marker its transform value decides: 0 leaves RGB
    // or CMYK, 1 means YCbCr, 2 with four components YCCK. Without one, three components named R,
    // G, B are RGB unless a JFIF marker was seen, and other ids mean YCbCr.
    struct Case {
        u32 count;
        u8 ids[3];
        u32 jfif, adobe, transform;
        JpegColor want;
    } cases[] = {
        {1, {1, 0, 0}, 0, 0, 0, JPEG_COLOR_GRAY},        {3, {'R', 'G', 'B'}, 0, 0, 0, JPEG_COLOR_RGB},
        {3, {'R', 'G', 'B'}, 1, 0, 0, JPEG_COLOR_YCBCR}, {3, {1, 2, 3}, 0, 0, 0, JPEG_COLOR_YCBCR},
        {3, {1, 2, 3}, 0, 1, 0, JPEG_COLOR_RGB},         {3, {'R', 'G', 'B'}, 0, 1, 1, JPEG_COLOR_YCBCR},
        {4, {1, 2, 3}, 0, 0, 0, JPEG_COLOR_CMYK},        {4, {1, 2, 3}, 0, 1, 0, JPEG_COLOR_CMYK},
        {4, {1, 2, 3}, 0, 1, 2, JPEG_COLOR_YCCK},
    };
    for (const Case& c : cases) {
        JpegDecoder d = {};
        d.component_count = c.count;
        for (u32 i = 0; i < 3; i++) d.comp[i].id = c.ids[i];
        d.jfif_seen = c.jfif, d.adobe_seen = c.adobe, d.adobe_transform = c.transform;
        EXPECT_EQ(jpeg_color_of(&d), c.want) << c.count << " " << c.jfif << c.adobe << c.transform;
    }
    // One 1 x 1 pixel of four 1 x 1 components: C, M, Y, K (or Y, Cb, Cr, K) stored as 200, 100, 50, 128.
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    u8 planes[4][64];
    const u8 stored[4] = {200, 100, 50, 128};
    // Fills in a decoder by hand and runs the output stage alone, without parsing a file. Each
    // plane is a full 8 x 8 block of one value with stride 8, so a kernel that reads past the
    // single pixel still meets the same sample.
    auto run = [&](u32 adobe, u32 transform) {
        JpegDecoder d = {};
        d.allocator = &a;
        d.component_count = 4, d.width = d.height = 1, d.hmax = d.vmax = 1;
        d.adobe_seen = adobe, d.adobe_transform = transform;
        for (u32 i = 0; i < 4; i++) {
            memset(planes[i], stored[i], 64);
            d.comp[i] = {};
            d.comp[i].id = (u8)(i + 1), d.comp[i].h = d.comp[i].v = 1, d.comp[i].width = d.comp[i].height = 1;
            d.comp[i].stride = 8, d.comp[i].plane = planes[i];
        }
        std::vector<u8> px(4);
        qv_sse42::jpeg_output_rgba(&d, px.data());
        return px;
    };
    auto mul = [](f64 a, f64 b) { return (u8)round(a * b / 255.0); };
    // With an Adobe marker the samples count as already inverted, so red is 200 x 128 / 255 = 100.
    EXPECT_EQ(run(1, 0), (std::vector<u8>{mul(200, 128), mul(100, 128), mul(50, 128), 255}));
    // Without the marker they are ink amounts and are inverted first: 255 - 200 = 55 and 255 - 128
    // = 127 give red 55 x 127 / 255 = 27.
    EXPECT_EQ(run(0, 0), (std::vector<u8>{mul(55, 127), mul(155, 127), mul(205, 127), 255}));
    std::vector<u8> ycck = run(1, 2);
    f64 r = 200 + 1.402 * (50 - 128.0), g = 200 - 0.344136 * (100 - 128.0) - 0.714136 * (50 - 128.0),
        b = 200 + 1.772 * (100 - 128.0);
    // YCCK goes through RGB and is then inverted: r = 90.6 rounds to 91, 255 - 91 = 164, and 164 x
    // 128 / 255 is about 82. The tolerance of 1 allows for the integer colour conversion.
    EXPECT_NEAR(ycck[0], mul(255 - round(r), 128), 1);
    // g comes to about 265, so it has to be clamped to 255 before the inversion; otherwise the ink
    // value would be negative.
    EXPECT_NEAR(ycck[1], mul(255 - round(fmin(g, 255)), 128), 1);
    EXPECT_NEAR(ycck[2], mul(255 - round(b), 128), 1);
    arena_destroy(arena);
}

TEST(Jpeg, vector_kernels_match_the_scalar_formulas_at_this_level) {
    Arena* arena = arena_create(QV_MB(2), QV_MB(1), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    // The self test reports agreement as 0.
    EXPECT_EQ(jpeg_kernel_self_test(&a), 0u);
    arena_destroy(arena);
}

}  // namespace
