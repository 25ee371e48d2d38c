// Fuzz entry for encoded images as they arrive from downloads and game builds, through the image
// interface (image.h): the first byte holds the options (bit 0 apply the EXIF orientation, bit 1
// flip the rows, bit 2 rewrite the CRC of every whole PNG chunk so that mutations reach past the
// CRC checks, bits 4 and 5 the CPU-level build: sse42, avx, avx2, bit 6 small pixel and working
// set limits), the rest is the file, whose first bytes choose the decoder. Whatever the bytes, a
// decode either returns pixels with no error text, an image of 1..max_pixels pixels of the size
// the probe reports (float pixels finite and not negative), or returns nothing with the codec's
// error text; never both. The flipped decode is the same image with its rows reversed, and a PNG
// file that libpng (a black-box reference, CRCs ignored) decodes too has libpng's pixels.
// The test image_decode_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone (with
// libpng_reference.cpp and libpng) with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves
// a coverage-guided fuzzer as well.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "lib/checksum.h"
#include "lib/image/image.h"
#include "lib/thread_context.h"
#include "libpng_reference.h"
#include "os/os_cpu_level.h"

static void image_fuzz_check(bool ok) {
    if (!ok) abort();
}

static u32 image_fuzz_be32(const u8* p) {
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

static void image_fuzz_fix_png_crcs(u8* f, u64 size) {
    static const u8 signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || memcmp(f, signature, 8) != 0) return;
    u64 at = 8;
    while (at + 12 <= size) {
        u64 len = image_fuzz_be32(f + at);
        if (len > size - at - 12) break;
        u32 crc = crc32((u32)0, (const void*)(f + at + 4), (u64)(len + 4));
        u8* p = f + at + 8 + len;
        p[0] = (u8)(crc >> 24), p[1] = (u8)(crc >> 16), p[2] = (u8)(crc >> 8), p[3] = (u8)crc;
        at += 12 + len;
    }
}

static bool image_fuzz_error_named(const char* e) {
    if (!e) return false;
    for (const char* prefix : {"png: ", "hdr: ", "jpeg: ", "webp: ", "image: "})
        if (strncmp(e, prefix, strlen(prefix)) == 0) return true;
    return false;
}

// One decode: the pixels (null on failure) after the outcome checks.
static void* image_fuzz_decode(const u8* file, u64 len, const ImageDecodeOptions* o, ImageInfo* info) {
    bool hdr = image_sniff_format(file, len) == IMAGE_FORMAT_HDR;
    void* pixels =
        hdr ? (void*)image_decode_rgbaf32(file, len, o, info) : (void*)image_decode_rgba8(file, len, o, info);
    if (!pixels) {
        image_fuzz_check(image_fuzz_error_named(info->error));
        return nullptr;
    }
    image_fuzz_check(info->error == nullptr);
    image_fuzz_check(info->format == (u32)image_sniff_format(file, len) && info->format != IMAGE_FORMAT_UNKNOWN);
    image_fuzz_check(info->width >= 1 && info->height >= 1 && (u64)info->width * info->height <= o->max_pixels);
    if (hdr) {  // RGBE holds no negative, infinite or undefined value
        const f32* p = (const f32*)pixels;
        for (u64 i = 0; i < (u64)info->width * info->height * 4; i++) image_fuzz_check(isfinite(p[i]) && p[i] >= 0);
    }
    return pixels;
}

int image_decode_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (4u << 20)) return 0;
    u32 flags = data[0];
    u64 len = size - 1;
    // Owned and exactly sized, so that a read past the end is a sanitizer report.
    u8* file = (u8*)malloc(len ? len : 1);
    memcpy(file, data + 1, len);
    if (flags & 4) image_fuzz_fix_png_crcs(file, len);

    // The codecs run the build of the thread context's cached CPU level: bits 4 and 5 choose it (at
    // most the processor's), and the thread's own is back after the input.
    static ThreadContext own;
    ThreadContext* thread = tctx_current();
    if (!thread) {
        thread = tctx_create(&own, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(thread);
    }
    u8 thread_level = thread->cpu_level_cache;
    i32 level = (i32)(flags >> 4) & 3;
    level = level > 2 ? 2 : level;
    thread->cpu_level_cache = (u8)((level < os_cpu_level() ? level : os_cpu_level()) + 1);

    ImageDecodeOptions o = {};
    o.apply_orientation = flags & 1;
    o.flip_vertically = (flags >> 1) & 1;
    // Bit 6: limits that real images reach, so that the refusals are fuzzed too.
    o.max_pixels = flags & 64 ? 1500 : 1u << 22;
    o.max_working_set = flags & 64 ? 1u << 16 : 1u << 28;
    ImageInfo probe = {};
    u32 probed = image_probe(file, len, o.apply_orientation, &probe);
    ImageInfo info = {};
    void* pixels = image_fuzz_decode(file, len, &o, &info);
    if (pixels) {
        image_fuzz_check(probed && probe.width == info.width && probe.height == info.height);
        // The other row order: the same rows, reversed.
        ImageDecodeOptions other = o;
        other.flip_vertically = !o.flip_vertically;
        ImageInfo flipped_info = {};
        void* flipped = image_fuzz_decode(file, len, &other, &flipped_info);
        image_fuzz_check(flipped && flipped_info.width == info.width && flipped_info.height == info.height);
        u64 row = (u64)info.width * (info.format == IMAGE_FORMAT_HDR ? 16 : 4);
        for (u64 y = 0; y < info.height; y++)
            image_fuzz_check(
                memcmp((const u8*)pixels + y * row, (const u8*)flipped + (info.height - 1 - y) * row, row) == 0);
        // A PNG file libpng decodes as well gives libpng's pixels (top row first, unoriented).
        if (info.format == IMAGE_FORMAT_PNG && (!o.apply_orientation || info.orientation == 1)) {
            u32 w = 0, h = 0;
            Bytes reference = libpng_decode_rgba8(Bytes(file, file + len), &w, &h);
            const u8* top_first = (const u8*)(o.flip_vertically ? flipped : pixels);
            if (!reference.empty())
                image_fuzz_check(w == info.width && h == info.height &&
                                 memcmp(reference.data(), top_first, reference.size()) == 0);
        }
        image_free(flipped, &flipped_info);
        image_free(pixels, &info);
    }
    thread->cpu_level_cache = thread_level;
    free(file);
    return 0;
}

// The image tests link two fuzz entries into one binary: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return image_decode_fuzz_one(data, size);
}
#endif
