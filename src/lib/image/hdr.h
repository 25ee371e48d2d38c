// hdr.h: Radiance picture files ("#?" signature, RGBE pixels). A header reader that checks the
// signature, the FORMAT line and the resolution line, and a pixel decoder (three CPU-level builds,
// internal/image_level_api.h) that expands flat and run-length scanlines and converts RGBE to float
// RGBA top row first, left to right, whatever scan order the file declares. Only RGBE is accepted.
// Callers: image_decode_rgbaf32 and image_probe (image.h); tests.
// Threads: any; the exponent table is constant.
// Never: writes past a scanline (run lengths are checked before anything is stored), allocates
// except from the caller's allocator, or logs.
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_HDR_MAX_DIMENSION 16777216u

enum HdrFlags {
    HDR_FLAG_X_NEGATIVE = 1u << 0,  // "-" before X
    HDR_FLAG_Y_NEGATIVE = 1u << 1,  // "-" before Y
    HDR_FLAG_Y_FIRST = 1u << 2,     // Y comes before X: scanlines are rows
};

struct HdrHeader {
    u32 width;
    u32 height;
    u32 flags;
    u64 data_offset;  // file offset of the first scanline
};

struct HdrScanlineReader {
    const u8* cursor;
    const u8* end;
};

u32 hdr_read_header(const void* data, u64 len, HdrHeader* header, const char** error);
// Decodes into pixels (width x height float RGBA) at the calling thread's CPU level; allocator is
// the fixed working set of hdr_working_set_size.
u32 hdr_decode_pixels(const void* data, u64 len, const HdrHeader* header, f32* pixels, Allocator* allocator,
                      const char** error);

// Values on which the four-pixel and one-pixel conversions disagree, at the thread's level.
u32 hdr_self_test(Allocator* allocator);

u64 hdr_scanline_length(const HdrHeader* header);
u64 hdr_scanline_count(const HdrHeader* header);
// 4 x n + 256 when scanlines are rows, 20 x n + 256 when they are columns.
u64 hdr_working_set_size(const HdrHeader* header);
u32 hdr_has_signature(const void* data, u64 len);
// Space, or the bytes 9 to 13.
u32 hdr_is_space(u8 c);
// Skips spaces, an optional sign, decimal digits; a value above 2,147,483,647 gives 0.
i64 hdr_parse_int(const char* text, const char* end);
