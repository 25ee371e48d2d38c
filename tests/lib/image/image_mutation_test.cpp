// A bounded, seeded mutation loop over the decoders: damaged files must fail cleanly or decode,
// never read or write out of bounds (the sanitizer build runs it in CI).
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include "image_test_support.h"
#include "lib/image/image.h"

namespace {

// Steps a 32-bit xorshift generator and returns its new state, so a fixed seed gives the same
// damaged files on every run. The state must not start at zero: shifts and exclusive ors of zero
// stay zero, and every later draw would be 0.
u32 next(u32* s) {
    u32 x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

// Recomputes the CRC of every complete chunk so that mutations reach past the CRC checks.
void fix_crcs(Bytes* f) {
    // Skips the 8-byte signature without checking it. An IHDR at offset 8 with 13 data bytes has
    // its CRC at 8 + 8 + 13 = 29, and the next chunk starts at 33.
    size_t at = 8;
    while (at + 12 <= f->size()) {
        u32 len = (u32)(*f)[at] << 24 | (u32)(*f)[at + 1] << 16 | (u32)(*f)[at + 2] << 8 | (*f)[at + 3];
        // The loop condition keeps this subtraction from wrapping. A mutated length that runs past
        // the file ends the walk, and the chunks from there on keep the CRCs they have.
        if (len > f->size() - at - 12) break;
        u32 crc = (u32)crc32(0, f->data() + at + 4, len + 4);
        u8* p = f->data() + at + 8 + len;
        p[0] = (u8)(crc >> 24);
        p[1] = (u8)(crc >> 16);
        p[2] = (u8)(crc >> 8);
        p[3] = (u8)crc;
        at += 12 + (size_t)len;
    }
}

Bytes mutate(const Bytes& seed, u32* rng, bool png) {
    Bytes f = seed;
    u32 edits = 1 + next(rng) % 4;
    // A truncation at offset 0 leaves nothing, and the next edit would then take a remainder by
    // zero, so the loop stops on an empty file.
    for (u32 e = 0; e < edits && !f.empty(); e++) {
        u32 kind = next(rng) % 6;
        size_t at = next(rng) % f.size();
        if (kind <= 2) {
            f[at] ^= (u8)(1u << (next(rng) % 8));
        } else if (kind == 3) {
            f[at] = (u8)next(rng);
        } else if (kind == 4) {
            f.resize(at);
        } else {
            size_t n = next(rng) % 16;
            if (n > f.size() - at) n = f.size() - at;
            // Copied out first, because a vector must not be given a range of its own elements to
            // insert.
            Bytes piece(f.begin() + at, f.begin() + at + n);
            f.insert(f.begin() + (next(rng) % f.size()), piece.begin(), piece.end());
        }
    }
    // About a quarter of the PNG files keep stale CRCs, so the CRC checks are exercised as well as
    // the code behind them.
    if (png && next(rng) % 4 != 0) fix_crcs(&f);
    return f;
}

// A decode either returns pixels without an error text or fails with one; counts the outcome.
bool count_outcome(void* pixels, const ImageInfo* info, u32* decoded, u32* failed) {
    if (pixels) {
        image_free(pixels, info);
        ++*decoded;
        return info->error == nullptr;
    }
    ++*failed;
    return info->error != nullptr;
}

TEST(ImageMutation, damaged_files_fail_cleanly_or_decode) {
    std::vector<Bytes> png_seeds;
    for (const char* name : {"ccwn3p08.png", "ct1n0g04.png", "g04n2c08.png", "pngtest.png", "exif2c08.png"}) {
        png_seeds.push_back(image_test_read_file(name));
        ASSERT_FALSE(png_seeds.back().empty()) << name;
    }
    std::vector<Bytes> hdr_seeds;
    Bytes rgbe(12 * 7 * 4);
    for (size_t i = 0; i < rgbe.size(); i++) rgbe[i] = (u8)(i % 13 < 6 ? 50 : i * 7);
    for (HdrTestScan scan : {HDR_TEST_FLAT, HDR_TEST_RLE, HDR_TEST_OLD_RLE}) {
        hdr_seeds.push_back(hdr_test_file("-Y 7 +X 12", "32-bit_rle_rgbe", rgbe, 7, 12, scan));
        hdr_seeds.push_back(hdr_test_file("+X 7 -Y 12", nullptr, rgbe, 7, 12, scan));
    }
    u32 rng = 0x9E3779B9u;
    u32 decoded = 0, failed = 0;
    ImageDecodeOptions options = {1, 1, 1u << 20, 1u << 26};
    for (u32 i = 0; i < 30000; i++) {
        // Two of three rounds damage a PNG and the third a Radiance file: 20,000 and 10,000 in
        // all.
        bool png = i % 3 != 0;
        const Bytes& seed = png ? png_seeds[next(&rng) % png_seeds.size()] : hdr_seeds[next(&rng) % hdr_seeds.size()];
        Bytes f = mutate(seed, &rng, png);
        ImageInfo info;
        void* p = png ? (void*)image_decode_rgba8(f.data(), f.size(), &options, &info)
                      : (void*)image_decode_rgbaf32(f.data(), f.size(), &options, &info);
        ASSERT_TRUE(count_outcome(p, &info, &decoded, &failed));
        // The probe's result is not checked; the call only has to survive the same damaged bytes.
        ImageInfo probe;
        image_probe(f.data(), f.size(), 1, &probe);
    }
    // Both outcomes occur, so the loop reaches the pixel paths and the refusals.
    EXPECT_GT(decoded, 100u);
    EXPECT_GT(failed, 100u);
}

TEST(ImageMutation, damaged_webp_files_fail_cleanly_or_decode) {
    std::vector<Bytes> seeds = webp_test_seeds();
    u32 rng = 0x2545F491u;
    u32 decoded = 0, failed = 0;
    // A working-set limit of 0 does not mean zero bytes, since more than 50 of these files must
    // still decode.
    ImageDecodeOptions options = {0, 0, 1u << 20, 0};
    for (u32 i = 0; i < 12000; i++) {
        Bytes f = mutate(seeds[next(&rng) % seeds.size()], &rng, false);
        ImageInfo info;
        u8* p = image_decode_rgba8(f.data(), f.size(), &options, &info);
        ASSERT_TRUE(count_outcome(p, &info, &decoded, &failed));
        if (!p) {
            // Damage to the signature makes the format check refuse the file, with its own prefix
            // in place of the codec's.
            ASSERT_TRUE(strncmp(info.error, "webp: ", 6) == 0 || strncmp(info.error, "image: ", 7) == 0) << info.error;
        }
        ImageInfo probe;
        image_probe(f.data(), f.size(), 0, &probe);
    }
    EXPECT_GT(decoded, 50u);
    EXPECT_GT(failed, 50u);
}

}  // namespace
