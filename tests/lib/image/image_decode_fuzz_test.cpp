// Drives the image decode fuzz entry (image_decode_fuzz.cpp) with a fixed-seed mutation loop over
// real files of every format: PngSuite images (palette, grey, EXIF), baseline JPEG files at two
// samplings and with restart markers, progressive ones in colour, grey and with EXIF, lossless and
// lossy WebP files and Radiance files of each scanline kind, each under a few option bytes (each
// CPU-level build among them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_test_support.h"
#include "lib/data/fuzz_mutate.h"

int image_decode_fuzz_one(const uint8_t* data, size_t size);

namespace {

std::string image_fuzz_input(u8 flags, const Bytes& file) {
    std::string s(1, (char)flags);
    s.append((const char*)file.data(), file.size());
    return s;
}

}  // namespace

TEST(ImageDecodeFuzz, seeded_mutations_of_real_files) {
    std::vector<Bytes> files;
    for (const char* name :
         {"ccwn3p08.png", "ct1n0g04.png", "g04n2c08.png", "exif2c08.png", "g10n3p04.png", "jpeg/g04_420.jpg",
          "jpeg/ccwn_422.jpg", "jpeg/prog420.jpg", "jpeg/proggray.jpg", "jpeg/restart422.jpg"}) {
        files.push_back(image_test_read_file(name));
        ASSERT_FALSE(files.back().empty()) << name;
    }
    // The progressive one comes with the JPEG tests' package (libjxl-testdata).
    files.push_back(image_test_read_file("/usr/share/libjxl-testdata/jxl/jpeg_reconstruction/1x1_exif_xmp.jpg"));
    ASSERT_FALSE(files.back().empty()) << "1x1_exif_xmp.jpg (package libjxl-testdata)";
    for (const Bytes& webp : webp_test_seeds()) files.push_back(webp);
    Bytes rgbe(9 * 5 * 4);
    for (size_t i = 0; i < rgbe.size(); i++) rgbe[i] = (u8)(i % 11 < 5 ? 60 : i * 13);
    for (HdrTestScan scan : {HDR_TEST_FLAT, HDR_TEST_RLE, HDR_TEST_OLD_RLE})
        files.push_back(hdr_test_file("-Y 5 +X 9", "32-bit_rle_rgbe", rgbe, 5, 9, scan));
    files.push_back(hdr_test_file("+X 5 -Y 9", nullptr, rgbe, 5, 9, HDR_TEST_RLE));

    const char alphabet[] = {0,    1,          2,          8,          0x10,       0x20,      0x40,
                             0x7f, (char)0x80, (char)0xc0, (char)0xd8, (char)0xda, (char)0xff};
    Pcg32 g;
    pcg32_seed(&g, 0x1dec0de5u, 3);
    for (const Bytes& file : files) {
        // Every seed decodes, so that the loop reaches the pixel paths.
        ImageInfo info;
        void* pixels = image_sniff_format(file.data(), file.size()) == IMAGE_FORMAT_HDR
                           ? (void*)image_decode_rgbaf32(file.data(), file.size(), nullptr, &info)
                           : (void*)image_decode_rgba8(file.data(), file.size(), nullptr, &info);
        ASSERT_NE(pixels, nullptr) << info.error;
        image_free(pixels, &info);
        for (u8 flags : {0x04, 0x17, 0x25, 0x46}) {
            const std::string seed = image_fuzz_input(flags, file);
            ASSERT_EQ(image_decode_fuzz_one((const uint8_t*)seed.data(), seed.size()), 0);
            std::string body = seed;
            for (u32 i = 0; i < 150; i++) {
                fuzz_mutate(&body, &g, alphabet, sizeof alphabet, 8192);
                image_decode_fuzz_one((const uint8_t*)body.data(), body.size());
                if (pcg32_range_u32(&g, 0, 24) == 0) body = seed;
            }
        }
    }
}
