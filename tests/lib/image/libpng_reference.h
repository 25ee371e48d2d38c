// libpng as a black-box reference for the image tests and benchmarks: decoding to RGBA8 and
// encoding any PNG layout. Never linked into the engine.
#pragma once

#include <stddef.h>

#include <vector>

#include "lib/base.h"

typedef std::vector<u8> Bytes;

// ---- libpng as the reference ----

// Decodes with libpng into RGBA8 (palette and low depths expanded, 16-bit samples reduced to their
// high byte, tRNS to alpha, no gamma); empty on failure. CRC mismatches are ignored.
Bytes libpng_decode_rgba8(const Bytes& file, u32* width, u32* height);

// The same into the caller's `out` (width x height x 4 bytes at most out_size), with libpng's own
// CRC checks when check_crc is set and its memory from malloc_fn/free_fn (null: libpng's). 1 on
// success.
struct LibpngDecodeSetup {
    u32 check_crc;
    void* mem_user;
    void* (*malloc_fn)(void* mem_user, size_t size);
    void (*free_fn)(void* mem_user, void* block);
};
u32 libpng_decode_rgba8_into(const u8* file, u64 size, u8* out, u64 out_size, const LibpngDecodeSetup* setup,
                             u32* width, u32* height);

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
