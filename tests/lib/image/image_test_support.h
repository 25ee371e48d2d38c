// Shared pieces of the image tests: a thread context so the codecs run the level QV_CPU_LEVEL
// names, file reading, libpng as a black-box reference decoder and encoder, PNG files built chunk
// by chunk, a small Radiance HDR writer, and WebP mutation seeds.
#pragma once

#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "lib/base.h"
#include "lib/image/image.h"

// A file of tests/data/image by its name there, or any file by its absolute path; empty when unreadable.
std::vector<u8> image_test_read_file(const char* name);

#include "libpng_reference.h"

// A decode to 8-bit RGBA through the public entry, copied out of the codec's buffer; empty pixels
// when the decode fails.
struct Decoded {
    ImageInfo info = {};
    Bytes pixels;
};
Decoded decode(const Bytes& file, const ImageDecodeOptions* options = nullptr);

// ---- PNG files chunk by chunk ----

struct PngBuilder {
    Bytes bytes;
};
void png_builder_start(PngBuilder* b, u32 width, u32 height, u8 depth, u8 colour_type, u8 interlace);
void png_builder_chunk(PngBuilder* b, const char* type, const Bytes& data, bool bad_crc = false);
// The zlib stream of `raw` (filter bytes included) as one IDAT, or split into `parts` IDATs.
void png_builder_idat(PngBuilder* b, const Bytes& raw, u32 parts = 1);
void png_builder_end(PngBuilder* b);
Bytes zlib_compress(const Bytes& raw, int level = 6);

// ---- Radiance HDR ----

enum HdrTestScan {
    HDR_TEST_FLAT = 0,
    HDR_TEST_RLE = 1,      // run-length by channel
    HDR_TEST_OLD_RLE = 2,  // flat with 1,1,1,k repeat groups
};
// The header (with FORMAT when given), then `lines` scanlines of `n` RGBE pixels from rgbe.
Bytes hdr_test_file(const char* resolution, const char* format, const Bytes& rgbe, u32 lines, u32 n, HdrTestScan scan);

// ---- WebP ----

// Mutation seeds: lossless streams with every transform, a cache and a group image, and a lossy
// frame alone and with lossless and raw alpha planes (the lossy ones when the IVF fixture is there).
std::vector<Bytes> webp_test_seeds();
