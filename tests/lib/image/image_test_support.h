// Shared pieces of the image tests: a thread context so the codecs run the level QV_CPU_LEVEL
// names, file reading, libpng as a black-box reference decoder and encoder, PNG files built chunk
// by chunk, and a small Radiance HDR writer.
#pragma once

#include <png.h>
#include <setjmp.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "lib/base.h"

typedef std::vector<u8> Bytes;

std::vector<u8> image_test_read_file(const char* name);

// ---- libpng as the reference ----

// Decodes with libpng into RGBA8 (palette and low depths expanded, 16-bit samples reduced to their
// high byte, tRNS to alpha, no gamma); empty on failure.
Bytes libpng_decode_rgba8(const Bytes& file, u32* width, u32* height);

struct LibpngImage {
    u32 width, height;
    int colour_type;  // PNG_COLOR_TYPE_*
    int bit_depth;
    int interlace;  // PNG_INTERLACE_NONE / ADAM7
    Bytes rows;     // packed rows in the file's sample layout (big-endian 16-bit samples)
    Bytes palette;  // RGB triples
    Bytes trns;     // palette alphas, or the 2/6-byte key
    int compression_level;
};
Bytes libpng_encode(const LibpngImage& image);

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
