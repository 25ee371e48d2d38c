// The PNG decoder against libpng on real files and on every colour type, depth and interlace
// written by libpng, and its chunk rules on files built chunk by chunk.
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "lib/image/image.h"
#include "lib/image/internal/image_levels.h"
#include "lib/image/png.h"
#include "lib/memory.h"
#include "os/os_cpu_level.h"

namespace {

// Checks decode() in two ways: pixel for pixel against libpng, and by exact error text, note and
// bytes on small files made by hand. For the first, real files and re-encoded crops of a photo go
// through this helper, which needs libpng to accept the file before it compares size and pixels.
// For the second, chunk_cases builds a table of files with PngBuilder and chunk_rules runs it.
// Separate tests cover animation, 16-bit keys, raw data sizes and the unfilter kernels. An ASSERT
// in this helper leaves only the helper, so the calling loop goes on to its next file.
void expect_same_as_libpng(const Bytes& file, const char* what) {
    u32 w = 0, h = 0;
    Bytes reference = libpng_decode_rgba8(file, &w, &h);
    ASSERT_FALSE(reference.empty()) << what;
    Decoded d = decode(file);
    ASSERT_EQ(d.info.error, nullptr) << what << ": " << d.info.error;
    ASSERT_EQ(d.info.width, w) << what;
    ASSERT_EQ(d.info.height, h) << what;
    EXPECT_TRUE(d.pixels == reference) << what;
}

TEST(PngDecode, real_files_match_libpng) {
    const char* files[] = {"ccwn2c08.png",
                           "ccwn3p08.png",
                           "ct1n0g04.png",
                           "ctjn0g04.png",
                           "ctzn0g04.png",
                           "exif2c08.png",
                           "g04n2c08.png",
                           "g10n3p04.png",
                           "ellipses.png",
                           "pngtest.png",
                           "grayscale_patches.png",
                           "cropped_traffic_light_frame-0.png",
                           "tmshre_riaphotographs_709_g1.png",
                           "Sony-DSC-RX1RM2-14bit_srgb8_v4_krita.png"};
    for (const char* name : files) {
        Bytes file = image_test_read_file(name);
        // This ASSERT sits in the test body, so a file that can't be read ends the whole test
        // instead of being skipped.
        ASSERT_FALSE(file.empty()) << name;
        expect_same_as_libpng(file, name);
    }
}

TEST(PngDecode, runs_the_build_of_the_threads_cpu_level) {
    EXPECT_EQ(image_cpu_level(), os_cpu_level());
}

// Pixels of a real photo re-encoded by libpng in every colour type, depth and interlace; 16-bit
// samples carry a low byte that differs from the high one, so only the high byte may survive.
struct Variant {
    int colour_type;
    int depth;
    // Means a list of alphas for colour type 3 and a transparent key for types 0 and 2. It has to
    // stay false for types 4 and 6, which have alpha channels: make_variant would build an RGB key
    // for them.
    bool trns;
};

// Converts RGBA8 pixels to packed rows in the variant's own layout, with a palette and tRNS where
// needed, ready for libpng_encode. The pixels must be exactly w by h, with no padding between
// rows.
LibpngImage make_variant(const Bytes& rgba, u32 w, u32 h, Variant v, int interlace) {
    LibpngImage im = {};
    im.width = w;
    im.height = h;
    im.colour_type = v.colour_type;
    im.bit_depth = v.depth;
    im.interlace = interlace;
    im.compression_level = 6;
    u32 channels = v.colour_type == 2 ? 3 : v.colour_type == 4 ? 2 : v.colour_type == 6 ? 4 : 1;
    // Rows end on a whole byte, so the bit count is rounded up: 13 pixels at depth 4 are 52 bits
    // and take 7 bytes.
    size_t row_bytes = ((size_t)channels * w * v.depth + 7) / 8;
    // The zero fill matters for depths below 8, whose pixels are OR-ed into shared bytes.
    im.rows.assign(row_bytes * h, 0);
    u32 levels = v.depth < 8 ? (1u << v.depth) : 256;
    if (v.colour_type == 3) {
        for (u32 i = 0; i < levels; i++) {
            // The factor 37 is odd, so i * 37 modulo 256 differs for all 256 entries and a wrong
            // index shows up as a wrong colour. Entry 1 is 37, 244, 5.
            im.palette.push_back((u8)(i * 37));
            im.palette.push_back((u8)(255 - i * 11));
            im.palette.push_back((u8)(i * 5));
        }
        if (v.trns) {
            // Covers just over half of the palette: 9 of 16 entries at depth 4, 129 of 256 at
            // depth 8. The entries left over have no alpha in the file and must come out opaque.
            // At depth 1 both entries get one.
            for (u32 i = 0; i < levels / 2 + 1 && i < levels; i++) im.trns.push_back((u8)(i * 29));
        }
    }
    for (u32 y = 0; y < h; y++) {
        u8* row = im.rows.data() + y * row_bytes;
        for (u32 x = 0; x < w; x++) {
            const u8* p = rgba.data() + ((size_t)y * w + x) * 4;
            // Alpha is red xor green, so that it varies with the picture.
            u8 sample[4] = {p[0], p[1], p[2], (u8)(p[0] ^ p[1])};
            if (channels == 1 || channels == 2) sample[0] = (u8)((p[0] + p[1] + p[2]) / 3);
            // Grey with alpha stores alpha as its second channel; sample[1] still holds green up
            // to here.
            if (channels == 2) sample[1] = sample[3];
            for (u32 c = 0; c < channels; c++) {
                if (v.depth == 16) {
                    row[(x * channels + c) * 2] = sample[c];
                    row[(x * channels + c) * 2 + 1] = (u8)(sample[c] ^ 0xA5);
                } else if (v.depth == 8) {
                    row[x * channels + c] = v.colour_type == 3 ? (u8)(sample[0] % levels) : sample[c];
                } else {
                    // A palette index wraps to stay inside the palette, while grey keeps its top
                    // bits. At depth 2 a sample of 200 gives index 0 but grey level 3.
                    u32 value = v.colour_type == 3 ? sample[0] % levels : sample[0] >> (8 - v.depth);
                    u32 bit = x * v.depth;
                    // PNG puts the leftmost pixel in the highest bits. At depth 2, pixel 1 starts
                    // at bit 2 and is shifted left by 4; pixel 3 starts at bit 6 and is not
                    // shifted.
                    row[bit / 8] |= (u8)(value << (8 - v.depth - bit % 8));
                }
            }
        }
    }
    if (v.trns && v.colour_type != 3) {
        // A key taken from a pixel of the image, so that some pixels become transparent.
        const u8* first = im.rows.data() + row_bytes * (h / 2);
        if (v.colour_type == 0) {
            // Reads the first pixel of the middle row. Below depth 8 it sits in the top bits of
            // the byte: 0xB4 at depth 4 gives key 0x0B, stored as the two bytes 0x00, 0x0B.
            u32 key = v.depth == 16  ? (u32)first[0] << 8 | first[1]
                      : v.depth == 8 ? first[0]
                                     : (u32)(first[0] >> (8 - v.depth));
            im.trns = {(u8)(key >> 8), (u8)key};
        } else {
            // Bytes per sample, 1 or 2. The key takes two bytes per channel at either depth, so an
            // 8-bit pixel 10, 20, 30 becomes 0, 10, 0, 20, 0, 30.
            u32 step = v.depth / 8;
            for (u32 c = 0; c < 3; c++) {
                u32 key = step == 2 ? (u32)first[c * 2] << 8 | first[c * 2 + 1] : first[c];
                im.trns.push_back((u8)(key >> 8));
                im.trns.push_back((u8)key);
            }
        }
    }
    return im;
}

TEST(PngDecode, every_colour_type_depth_and_interlace_matches_libpng) {
    Bytes source = image_test_read_file("Sony-DSC-RX1RM2-14bit_srgb8_v4_krita.png");
    u32 w = 0, h = 0;
    // The source pixels come from libpng, so a fault in the decoder under test can't leak into the
    // files it is tested on.
    Bytes rgba = libpng_decode_rgba8(source, &w, &h);
    ASSERT_FALSE(rgba.empty());
    const Variant variants[] = {
        {0, 1, false}, {0, 2, false}, {0, 4, true},   {0, 8, true},  {0, 16, true},  {0, 16, false},
        {2, 8, false}, {2, 8, true},  {2, 16, true},  {3, 1, true},  {3, 2, false},  {3, 4, true},
        {3, 8, true},  {4, 8, false}, {4, 16, false}, {6, 8, false}, {6, 16, false},
    };
    // Odd sizes exercise partial Adam7 passes and partial bytes of low depths.
    const u32 sizes[][2] = {{64, 64}, {1, 1}, {2, 1}, {13, 7}, {37, 3}};
    for (const Variant& v : variants) {
        // 17 variants, 2 interlace modes and 5 sizes make 170 files.
        for (int interlace : {0, 1}) {
            for (const auto& size : sizes) {
                Bytes cropped;
                // Takes the top left corner, stepping by the photo's stride but copying only the
                // crop's width, which gives the unpadded rows make_variant expects. The photo has
                // to be at least 64 by 64.
                for (u32 y = 0; y < size[1]; y++) {
                    const u8* row = rgba.data() + (size_t)y * w * 4;
                    cropped.insert(cropped.end(), row, row + size[0] * 4);
                }
                Bytes file = libpng_encode(make_variant(cropped, size[0], size[1], v, interlace));
                ASSERT_FALSE(file.empty());
                std::string what = "type " + std::to_string(v.colour_type) + " depth " + std::to_string(v.depth) +
                                   " interlace " + std::to_string(interlace) + " " + std::to_string(size[0]) + "x" +
                                   std::to_string(size[1]);
                expect_same_as_libpng(file, what.c_str());
            }
        }
    }
}

// ---- Files built chunk by chunk ----

Bytes grey8_raw(u32 w, u32 h, u8 filter = 0) {
    Bytes raw;
    // Makes the data as it is before compression: each row is a filter byte followed by its
    // pixels. For 4 by 3 that is 15 bytes, and the second row is filter, 1, 17, 33, 49.
    for (u32 y = 0; y < h; y++) {
        raw.push_back(filter);
        for (u32 x = 0; x < w; x++) raw.push_back((u8)(x * 16 + y));
    }
    return raw;
}

PngBuilder grey_file(u32 w, u32 h) {
    PngBuilder b;
    png_builder_start(&b, w, h, 8, 0, 0);
    return b;
}

// PNG integers are big-endian: 100000 becomes 0x00, 0x01, 0x86, 0xA0.
Bytes be32_bytes(u32 v) {
    return Bytes{(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
}

// One file and the verdict expected for it. The note is compared only when error is null, and a
// null note then means that the decoder must give none.
struct ChunkCase {
    const char* name;
    Bytes file;
    const char* error;  // null: decodes
    const char* note;
};

// Each case changes one thing in an otherwise valid file where it can, so that the expected
// message has a single cause. Files that are meant to decode must be 4 pixels wide, because
// chunk_rules checks that width.
std::vector<ChunkCase> chunk_cases() {
    std::vector<ChunkCase> cases;
    Bytes raw = grey8_raw(4, 3);
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_idat(&b, raw);
        cases.push_back({"no IEND after the last IDAT", b.bytes, nullptr, nullptr});
        // One byte less than the smallest chunk, which needs 12 for length, type and CRC, so these
        // bytes can't be read as a chunk.
        b.bytes.insert(b.bytes.end(), 11, 0x55);
        cases.push_back({"11 stray bytes after the IDATs", b.bytes, nullptr, nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        Bytes z = zlib_compress(raw);
        // The stream is compressed once and cut after 5 bytes, so the two IDATs would join into
        // valid data if the tEXt were not between them.
        png_builder_chunk(&b, "IDAT", Bytes(z.begin(), z.begin() + 5));
        png_builder_chunk(&b, "tEXt", Bytes{'a', 0, 'b'});
        png_builder_chunk(&b, "IDAT", Bytes(z.begin() + 5, z.end()));
        png_builder_end(&b);
        cases.push_back({"IDAT, tEXt, IDAT", b.bytes, "png: IDAT chunks are not contiguous", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // The final true asks for a wrong CRC. Here, ahead of the image data, the damaged chunk
        // leaves a note; the same chunk after the IDAT in the next case leaves none.
        png_builder_chunk(&b, "tEXt", Bytes{'a', 0, 'b'}, true);
        png_builder_idat(&b, raw, 3);
        png_builder_end(&b);
        cases.push_back({"bad ancillary CRC before IDAT, three IDATs", b.bytes, nullptr,
                         "png: ancillary chunk with a bad CRC ignored"});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_idat(&b, raw);
        png_builder_chunk(&b, "tEXt", Bytes{'a', 0, 'b'}, true);
        png_builder_end(&b);
        cases.push_back({"bad ancillary CRC after IDAT is silent", b.bytes, nullptr, nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3});
        png_builder_idat(&b, raw);
        png_builder_end(&b);
        cases.push_back({"PLTE in a grey image", b.bytes, nullptr, "png: PLTE in a greyscale image ignored"});
    }
    {
        PngBuilder b;
        png_builder_start(&b, 4, 3, 8, 6, 0);
        // Colour type 6 already has an alpha channel, so PNG allows no tRNS with it. The chunk is
        // dropped and the image still decodes.
        png_builder_chunk(&b, "tRNS", Bytes{0, 1});
        Bytes rgba_raw;
        for (u32 y = 0; y < 3; y++) {
            rgba_raw.push_back(0);
            // 16 bytes are 4 pixels of 4 channels.
            for (u32 x = 0; x < 16; x++) rgba_raw.push_back((u8)(x + y));
        }
        png_builder_idat(&b, rgba_raw);
        png_builder_end(&b);
        cases.push_back({"tRNS in an RGBA image", b.bytes, nullptr, "png: invalid or misplaced tRNS ignored"});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // gAMA holds the value times 100000, so 45455 is 1/2.2 and needs no note, while 100000 in
        // the next case is 1.0.
        png_builder_chunk(&b, "gAMA", be32_bytes(45455));
        png_builder_idat(&b, raw);
        cases.push_back({"sRGB-like gAMA", b.bytes, nullptr, nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_chunk(&b, "gAMA", be32_bytes(100000));
        png_builder_idat(&b, raw);
        cases.push_back({"gAMA 1.0", b.bytes, nullptr,
                         "png: gAMA is not sRGB's 1/2.2 and is not applied; pixels are used as sRGB"});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_chunk(&b, "gAMA", be32_bytes(100000));
        // An sRGB chunk overrides gAMA, so the note that the same gAMA gives on its own must not
        // appear.
        png_builder_chunk(&b, "sRGB", Bytes{0});
        png_builder_idat(&b, raw);
        cases.push_back({"gAMA 1.0 with sRGB", b.bytes, nullptr, nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_chunk(&b, "gAMA", be32_bytes(100000));
        // iCCP also takes precedence over gAMA: the note has to be about the profile, not the
        // gamma.
        png_builder_chunk(&b, "iCCP", Bytes{'p', 0, 0, 1, 2});
        png_builder_idat(&b, raw);
        cases.push_back({"gAMA 1.0 with iCCP", b.bytes, nullptr,
                         "png: embedded ICC profile is not applied; pixels are used as sRGB"});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // The second byte is the transfer function, and 16 stands for PQ.
        png_builder_chunk(&b, "cICP", Bytes{9, 16, 0, 1});
        png_builder_idat(&b, raw);
        cases.push_back(
            {"cICP PQ", b.bytes, nullptr, "png: cICP declares an HDR transfer (PQ/HLG); pixels are used as stored"});
    }
    {
        PngBuilder b;
        png_builder_start(&b, 4, 3, 1, 3, 0);
        // Nine bytes are 3 entries, a valid multiple of three, but a 1-bit index can reach only 2.
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
        // Four 1-bit pixels fit in one byte, so a grey image 1 pixel wide has the right amount of
        // data: filter and one byte per row.
        png_builder_idat(&b, grey8_raw(1, 3));
        cases.push_back({"1-bit palette with 3 entries", b.bytes, "png: invalid PLTE length", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        Bytes extra = raw;
        // The extra bytes go in before compression, so they lie inside a valid zlib stream whose
        // checksum covers them too.
        extra.insert(extra.end(), 10, 7);
        png_builder_idat(&b, extra);
        cases.push_back({"10 bytes past the image data", b.bytes, nullptr,
                         "png: the zlib stream runs past the image data; the excess is ignored"});
    }
    {
        // More than the decoder's slack past the rows: the inflate runs out of room, which still
        // means the rows are all there.
        PngBuilder b = grey_file(4, 3);
        Bytes extra = raw;
        extra.insert(extra.end(), 70000, 7);
        png_builder_idat(&b, extra);
        cases.push_back({"70,000 bytes past the image data", b.bytes, nullptr,
                         "png: the zlib stream runs past the image data; the excess is ignored"});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // Leaves 13 of 15 bytes, so the third row has its filter and two of its four pixels. A row
        // that is partly there is an error too.
        png_builder_idat(&b, Bytes(raw.begin(), raw.end() - 2));
        cases.push_back({"stream ends a row early", b.bytes, "png: image data ends before the last row", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // PNG defines filter types 0 to 4, so 5 is the first unknown one.
        png_builder_idat(&b, grey8_raw(4, 3, 5));
        cases.push_back({"filter type 5", b.bytes, "png: unknown filter type", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        Bytes z = zlib_compress(raw);
        // A zlib stream ends with its Adler-32, so this changes only the checksum; the data still
        // inflates to the right size.
        z[z.size() - 1] ^= 1;
        png_builder_chunk(&b, "IDAT", z);
        cases.push_back({"Adler-32 mismatch", b.bytes, "png: image data Adler-32 mismatch", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        Bytes z = zlib_compress(raw);
        // Keeps the two-byte zlib header intact. The first deflate bits are then all ones, which
        // select the reserved block type 3, so inflating fails at once.
        for (size_t i = 2; i < z.size(); i++) z[i] = 0xFF;
        png_builder_chunk(&b, "IDAT", z);
        cases.push_back({"corrupt deflate data", b.bytes, "png: corrupt image data (zlib stream)", nullptr});
    }
    {
        // A literal/length code without an end of block (literal 0 and length 285 alone): the
        // block never ends, so the stream is corrupt, not one with data past the rows.
        PngBuilder b = grey_file(4, 3);
        Bytes z = {0x78, 0x01, 0xED, 0xC0, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0x57, 0xA8};
        z.insert(z.end(), 74, 0xAA);
        z.insert(z.end(), {0x02, 0x00, 0x00, 0x00, 0x00});
        png_builder_chunk(&b, "IDAT", z);
        cases.push_back({"a block that never ends", b.bytes, "png: corrupt image data (zlib stream)", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_idat(&b, raw);
        // No IEND has been added yet, so the last byte belongs to the CRC of the IDAT.
        b.bytes[b.bytes.size() - 1] ^= 1;
        cases.push_back({"IDAT CRC", b.bytes, "png: IDAT CRC mismatch", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_chunk(&b, "IEND", Bytes());
        cases.push_back({"IEND first", b.bytes, "png: IEND before image data", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // An uppercase first letter marks a chunk as critical, and a decoder that doesn't know
        // such a chunk has to reject the file.
        png_builder_chunk(&b, "ABCD", Bytes());
        cases.push_back({"unknown critical chunk", b.bytes, "png: unknown critical chunk", nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        // The lowercase first letter would make this an ancillary chunk that could be skipped, but
        // the digit has to be reported before that.
        png_builder_chunk(&b, "ab1d", Bytes());
        cases.push_back({"bad type letters", b.bytes, "png: chunk type is not four ASCII letters", nullptr});
    }
    {
        // The third letter's case is reserved: a lowercase one is just another unknown chunk.
        PngBuilder b = grey_file(4, 3);
        png_builder_chunk(&b, "abcd", Bytes{'x'});
        png_builder_idat(&b, raw);
        cases.push_back({"ancillary chunk with a lowercase third letter", b.bytes, nullptr, nullptr});
    }
    {
        PngBuilder b = grey_file(4, 3);
        png_builder_idat(&b, raw);
        // PLTE is a known chunk but a critical one, so it is refused after the image data, where
        // the damaged tEXt above was let through.
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3});
        cases.push_back(
            {"critical chunk after the data", b.bytes, "png: critical chunk after the image data", nullptr});
    }
    {
        PngBuilder b;
        png_builder_start(&b, 4, 3, 8, 3, 0);
        // The grey rows also have the right size for 8-bit indices, so the missing palette is the
        // only thing wrong.
        png_builder_idat(&b, raw);
        cases.push_back({"palette without PLTE", b.bytes, "png: palette image without PLTE", nullptr});
    }
    {
        PngBuilder b;
        png_builder_start(&b, 4, 3, 8, 2, 0);
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3});
        // Neither PLTE case has an IDAT, so the order of the palette chunks must be reported
        // before the missing image data.
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3});
        cases.push_back({"duplicate PLTE", b.bytes, "png: duplicate PLTE", nullptr});
        // Starting again on the same builder begins a new file. The earlier case is unaffected,
        // since it holds its own copy of the bytes.
        png_builder_start(&b, 4, 3, 8, 2, 0);
        png_builder_chunk(&b, "tRNS", Bytes{0, 1, 0, 2, 0, 3});
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3});
        cases.push_back({"PLTE after tRNS", b.bytes, "png: PLTE after tRNS", nullptr});
    }
    {
        // A palette tRNS longer than the palette is ignored; the palette image still decodes.
        PngBuilder b;
        png_builder_start(&b, 4, 3, 8, 3, 0);
        png_builder_chunk(&b, "PLTE", Bytes{1, 2, 3, 4, 5, 6});
        // Three alphas for a palette of two entries.
        png_builder_chunk(&b, "tRNS", Bytes{0, 0, 0});
        png_builder_chunk(&b, "acTL", Bytes{0, 0, 0, 1, 0, 0, 0, 0});
        Bytes indices;
        // Each row is filter 0 and the indices 0, 1, 0, 1.
        for (u32 y = 0; y < 3; y++) indices.insert(indices.end(), {0, 0, 1, 0, 1});
        png_builder_idat(&b, indices);
        cases.push_back({"long palette tRNS, APNG", b.bytes, nullptr, "png: invalid or misplaced tRNS ignored"});
    }
    {
        PngBuilder b;
        png_builder_start(&b, 4, 3, 3, 0, 0);
        cases.push_back({"grey depth 3", b.bytes, "png: invalid colour type / bit depth", nullptr});
        png_builder_start(&b, 0, 3, 8, 0, 0);
        cases.push_back({"width 0", b.bytes, "png: width or height is 0 or above 16777216", nullptr});
        png_builder_start(&b, 4, 3, 8, 0, 2);
        cases.push_back({"interlace 2", b.bytes, "png: unknown compression, filter or interlace method", nullptr});
        png_builder_start(&b, 4, 3, 8, 0, 0);
        // Byte 20 is the first byte of the height, which turns 3 into 16777219. That is above the
        // size limit as well, so this also checks that the CRC is tested before the dimensions.
        b.bytes[20] ^= 1;
        cases.push_back({"IHDR CRC", b.bytes, "png: IHDR CRC mismatch", nullptr});
        // The cut falls between width and height, so an IHDR that has begun but is incomplete
        // counts as missing.
        cases.push_back(
            {"truncated", Bytes(b.bytes.begin(), b.bytes.begin() + 20), "png: IHDR missing or not first", nullptr});
    }
    return cases;
}

TEST(PngDecode, chunk_rules) {
    for (const ChunkCase& c : chunk_cases()) {
        Decoded d = decode(c.file);
        if (c.error) {
            EXPECT_STREQ(d.info.error, c.error) << c.name;
            // A failed decode must not hand out pixels, not even the rows finished before the
            // error.
            EXPECT_TRUE(d.pixels.empty()) << c.name;
        } else {
            EXPECT_EQ(d.info.error, nullptr) << c.name << ": " << d.info.error;
            // STREQ accepts two nulls but not a null against a text, so an unexpected note fails
            // as surely as a missing one. Pixel values are not compared here.
            EXPECT_STREQ(d.info.note, c.note) << c.name;
            EXPECT_EQ(d.info.width, 4u) << c.name;
        }
    }
}

TEST(PngDecode, an_apng_decodes_its_default_image_and_says_it_is_animated) {
    PngBuilder b;
    png_builder_start(&b, 2, 1, 8, 3, 0);
    png_builder_chunk(&b, "PLTE", Bytes{10, 20, 30, 40, 50, 60});
    // One alpha for two palette entries: entry 0 gets 7 and entry 1 stays opaque.
    png_builder_chunk(&b, "tRNS", Bytes{7});
    // acTL holds two big-endian numbers: 2 frames and 0 plays, which means looping forever.
    png_builder_chunk(&b, "acTL", Bytes{0, 0, 0, 2, 0, 0, 0, 0});
    png_builder_idat(&b, Bytes{0, 0, 5});  // index 5 is past the palette: black, opaque
    Decoded d = decode(b.bytes);
    ASSERT_EQ(d.info.error, nullptr);
    EXPECT_EQ(d.info.animated, 1u);
    EXPECT_EQ(d.info.has_alpha, 1u);
    const u8 expect[8] = {10, 20, 30, 7, 0, 0, 0, 255};
    EXPECT_EQ(memcmp(d.pixels.data(), expect, 8), 0);
}

TEST(PngDecode, sixteen_bit_grey_key_matches_the_whole_sample) {
    PngBuilder b;
    png_builder_start(&b, 3, 1, 16, 0, 0);
    png_builder_chunk(&b, "tRNS", Bytes{0x12, 0x34});
    // After the filter byte come the samples 0x1234, 0x1235 and 0x1234. All three reduce to 0x12,
    // so testing the key after the reduction would make the middle pixel transparent too; only the
    // outer two may be.
    png_builder_idat(&b, Bytes{0, 0x12, 0x34, 0x12, 0x35, 0x12, 0x34});
    Decoded d = decode(b.bytes);
    ASSERT_EQ(d.info.error, nullptr);
    EXPECT_EQ(d.info.has_alpha, 1u);
    const u8 expect[12] = {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255, 0x12, 0x12, 0x12, 0};
    EXPECT_EQ(memcmp(d.pixels.data(), expect, 12), 0);
}

TEST(PngDecode, adam7_sizes_and_raw_size) {
    PngHeader h = {};
    h.bit_depth = 8;
    h.colour_type = 0;
    h.interlace = 1;
    h.width = 1;
    h.height = 1;
    // One filter byte and one pixel. The other six passes are empty and must not add a filter
    // byte.
    EXPECT_EQ(png_raw_size(&h), 2u);  // pass 1 only
    h.width = 2;
    // Pixel 0 falls in pass 1 and pixel 1 in pass 6, each with its own filter byte: 2 + 2.
    EXPECT_EQ(png_raw_size(&h), 4u);  // passes 1 and 6
    h.interlace = 0;
    h.width = 5;
    h.bit_depth = 1;
    h.height = 2;
    // Five 1-bit pixels round up to one byte, so with the filter byte each of the two rows takes
    // 2.
    EXPECT_EQ(png_raw_size(&h), 4u);
}

TEST(PngDecode, fast_unfilter_kernels_agree_with_the_generic_form) {
    Arena* arena = arena_create(QV_MB(1), 0, __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    // EXPECT rather than ASSERT, so that a failure still reaches arena_destroy. The allocator
    // draws on the arena, which therefore has to live until the self test is done.
    EXPECT_EQ(png_unfilter_self_test(&a), 0u);
    arena_destroy(arena);
}

}  // namespace
