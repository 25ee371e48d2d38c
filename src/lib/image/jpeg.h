// jpeg.h: JPEG reading. Huffman-coded 8-bit baseline, extended sequential and progressive images
// with 1, 3 or 4 components, integer sampling ratios up to 4, restart intervals, JFIF, Adobe and
// EXIF markers, and files without Huffman tables of their own (the standard tables stand in). The
// marker reader, the entropy decoder, the integer inverse DCT, the progressive coefficient store
// with block smoothing of files that stop early, and the upsampling and colour conversion to RGBA8
// (alpha 255) exist in three CPU-level builds (internal/image_level_api.h); the entries here pick
// the calling thread's. Lossless, hierarchical, arithmetic-coded, 12-bit, DNL and fractionally
// sampled files are refused, each with its own text.
// Callers: the image interface (image.h: jpeg_decode, image_probe); tests; the benchmark.
// Threads: any; one decoder record per decode, no shared state.
// Never: reads outside the input, its tables or its planes; allocates except from the caller's
// allocator; logs; lets arithmetic that may overflow on hostile input run in signed types.
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_JPEG_MAX_DIMENSION 65500u
#define QV_JPEG_MAX_PIXELS (1ull << 28)
#define QV_JPEG_MAX_SCANS 500u

enum JpegColor {
    JPEG_COLOR_GRAY = 0,
    JPEG_COLOR_YCBCR = 1,
    JPEG_COLOR_RGB = 2,
    JPEG_COLOR_CMYK = 3,
    JPEG_COLOR_YCCK = 4,
};

struct JpegInfo {
    u32 width;
    u32 height;
    u32 components;
    u32 color;        // JpegColor
    u32 progressive;  // 1 for SOF2
    u32 orientation;  // EXIF 1..8; 1 when none
};
static_assert(sizeof(JpegInfo) == 24, "JpegInfo is six words");

// One Huffman table. lookup: (length << 8) | symbol for codes of up to 9 bits, indexed by the next
// 9 bits. ac_lookup (AC tables): (value << 8) | (run << 4) | (length + magnitude bits) where a
// whole coefficient fits in 9 bits and lies in -128..127. last_code[L]: the largest code of length
// L or -1; last_code[17] is a sentinel. offset[L]: index of L's first symbol minus its first code.
struct JpegHuffTable {
    u16 lookup[512];
    i16 ac_lookup[512];
    i32 last_code[18];
    i32 offset[17];
    u8 symbols[256];
    u8 sizes[257];
    u16 codes[256];
    u32 defined;
};

struct JpegComponent {
    u8 id;
    u8 h, v;              // sampling factors 1..4
    u8 tq;                // quantisation table 0..3
    u32 blocks_per_line;  // h x MCUs per row
    u32 block_rows;       // v x MCU rows
    u32 width, height;    // in samples
    u32 stride;           // blocks_per_line x 8
    u8* plane;            // block_rows x 8 lines of stride bytes
    i16* coefficients;    // progressive: 64 per block, natural order, row-major blocks
    i32 dc_predictor;
    u32 td, ta;  // tables of the current scan
    u32 has_scan_data;
    i32 precision[64];  // progressive: Al of the last scan carrying each zig-zag position; -1 none
    // Progressive: table tq as it stood when the component's first scan began. A DQT between scans
    // may redefine tq for components that follow; this one's coefficients keep their own table.
    u16 quant[64];
};

struct JpegBitReader {
    const u8* cursor;
    const u8* end;
    u64 buffer;   // consumed from the top bit
    i32 bits;     // valid bits in buffer
    i32 padding;  // zero bits fed after the entropy data ended
    u32 marker;   // a marker was reached
};

struct JpegDecoder {
    const u8* data;
    u64 size;
    u64 pos;
    Allocator* allocator;
    const char* message;  // the first failure's text
    u32 memory_is_zero;   // the allocator hands out fresh zeroed memory: stores need no clearing

    u16 quant[4][64];  // natural order
    u32 quant_defined[4];
    JpegHuffTable dc[4];
    JpegHuffTable ac[4];
    JpegComponent comp[4];

    u32 component_count;
    u32 width, height;
    u32 hmax, vmax;
    u32 mcus_per_row, mcu_rows;
    u32 sof_seen, progressive, jfif_seen, adobe_seen, adobe_transform;
    u32 restart_interval;
    u32 orientation;
    u32 scans;

    u32 scan_count;  // Ns
    u8 scan_comp[4];
    u32 ss, se, ah, al;
    u32 eobrun;

    JpegBitReader br;
    alignas(16) i16 block[64];
};

// The whole file to width x height x 4 bytes of RGBA; info and error may be null.
u32 jpeg_decode_pixels(const void* data, u64 size, u8* rgba, Allocator* allocator, JpegInfo* info, const char** error);
// As jpeg_decode_pixels; memory_is_zero: every allocation comes from fresh zeroed pages (the image
// interface's working set), so the coefficient stores are not cleared again.
u32 jpeg_decode_into(const void* data, u64 size, u8* rgba, Allocator* allocator, u32 memory_is_zero, JpegInfo* info,
                     const char** error);
// The marker reader on a zeroed decoder whose data and size (and allocator, in full mode) are set.
// Headers-only mode allocates nothing and stops after the first scan header.
u32 jpeg_read_markers(JpegDecoder* d, u32 headers_only);
JpegColor jpeg_color_of(const JpegDecoder* d);
// A headers-only read into a decoder from allocator.
u32 jpeg_read_info(const void* data, u64 size, JpegInfo* info, Allocator* allocator, const char** error);
u64 jpeg_working_set_size(const JpegInfo* info);
// Mismatches between the vector kernels and the scalar formulas, at the thread's level.
u32 jpeg_kernel_self_test(Allocator* allocator);

// The zig-zag order: natural index of zig-zag position k.
extern const u8 JPEG_ZIGZAG[64];

// Shared by the level builds.
u32 jpeg_build_huffman(JpegHuffTable* t, const u8* counts, const u8* symbols, u32 is_ac, const char** message);
// The DC 0/1 and AC 0/1 tables still undefined, from the standard tables.
u32 jpeg_install_standard_tables(JpegDecoder* d);
void jpeg_fill_info(const JpegDecoder* d, JpegInfo* info);
// Magnitude extension: v of s bits to its signed value.
static inline i32 jpeg_extend(u32 v, u32 s) {
    return v < (1u << (s - 1)) ? (i32)v - (i32)(1u << s) + 1 : (i32)v;
}
// The final range limit of the inverse DCT: x modulo 1024 into -512..511, clamped to -128..127,
// plus 128.
static inline u8 jpeg_range_limit(u32 x) {
    i32 t = (i32)((x & 1023u) ^ 512u) - 512;
    t = t < -128 ? -128 : (t > 127 ? 127 : t);
    return (u8)(t + 128);
}
