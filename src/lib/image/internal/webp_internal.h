// webp_internal.h: the records of the WebP decoders (lossless VP8L with its prefix codes and
// transforms, lossy VP8 with its boolean decoder, the alpha plane), shared by the three CPU-level
// builds. The records are plain data; their functions live in image_level_api.h.
// Callers: the WebP level sources; tests that drive single stages.
// Threads: one decode owns its records.
// Never: holds pointers that outlive the decode's WebpArena.
#pragma once

#include "lib/image/webp.h"

// ---- Lossless: prefix codes ----

#define VP8L_ROOT_BITS 8
#define VP8L_CODE_LENGTH_ROOT_BITS 7
#define VP8L_CODE_LENGTH_CODES 19
#define VP8L_MAX_ALPHABET 2328  // 256 + 24 + 2^11
#define VP8L_MAX_CACHE_BITS 11
#define VP8L_PACKED_BITS 6

struct Vp8lHuffmanEntry {
    u8 bits;
    u16 value;
};
static_assert(sizeof(Vp8lHuffmanEntry) == 4, "a table entry is 4 bytes");

struct Vp8lPackedEntry {
    i32 bits;  // bits a whole pixel consumes, or the green length + 256 for a non-literal
    u32 value;
};
static_assert(sizeof(Vp8lPackedEntry) == 8, "a packed entry is 8 bytes");

enum Vp8lCodeKind { VP8L_GREEN = 0, VP8L_RED = 1, VP8L_BLUE = 2, VP8L_ALPHA = 3, VP8L_DISTANCE = 4 };

struct Vp8lCodeGroup {
    Vp8lHuffmanEntry* codes[5];
    u32 trivial_literal;
    u32 literal_pixel;
    i32 trivial;
    Vp8lPackedEntry* packed;
};

struct Vp8lTableSegment {
    Vp8lHuffmanEntry* start;
    Vp8lHuffmanEntry* next_free;
    Vp8lTableSegment* next;
    i32 size;
};

struct Vp8lCodeTables {
    Vp8lTableSegment* first;
    Vp8lTableSegment* current;
};

struct Vp8lBitStream {
    u64 value;
    const u8* data;
    u64 length;
    u64 position;
    i32 bit_position;
    i32 at_end;
};

enum Vp8lTransformType {
    VP8L_PREDICTOR = 0,
    VP8L_CROSS_COLOUR = 1,
    VP8L_SUBTRACT_GREEN = 2,
    VP8L_COLOUR_INDEXING = 3,
};

struct Vp8lTransformStep {
    u32 type;
    i32 bits;
    i32 xsize;
    i32 ysize;
    u32* data;
};

// The rows handed over for emission (lossy), and the window record of the lossless decoder.
struct Vp8RowBatch {
    i32 width, height;
    i32 first_row, columns, rows;
    u8* y;
    u8* u;
    u8* v;
    u8* a;
    i32 y_stride, uv_stride;
    i32 crop_left, crop_right, crop_top, crop_bottom;
};

struct WebpAlphaDecoder;

enum Vp8lRowProcessor { VP8L_ROWS_NONE = 0, VP8L_ROWS_RGBA = 1, VP8L_ROWS_ALPHA = 2 };

struct Vp8lImageDecoder {
    WebpArena* arena;
    i32 failed;
    Vp8RowBatch* window;
    WebpOutput* output;
    WebpAlphaDecoder* alpha_decoder;
    u32* pixels;      // the row window (or bytes in the alpha 8-bit mode)
    u32* argb_cache;  // predictor top row, then 16 rows at the final width
    Vp8lBitStream bits;
    i32 width, height;
    i32 last_row;
    i32 last_pixel;
    i32 last_out_row;
    i32 window_rows, window_first_row;
    // level state
    i32 colour_cache_size;
    u32* colour_cache;
    i32 cache_shift;
    i32 cache_bits;
    u32 group_mask;
    i32 group_bits;
    i32 group_columns;
    u32* group_image;
    i32 group_count;
    Vp8lCodeGroup* groups;
    Vp8lCodeTables tables;
    Vp8lHuffmanEntry* last_table;  // root of the code built last
    // transforms
    i32 transform_count;
    Vp8lTransformStep transforms[4];
    u32 transforms_seen;
    // code-reading scratch
    i32* code_lengths;  // VP8L_MAX_ALPHABET + 8
    u16* sorted;        // VP8L_MAX_ALPHABET + 8
    Vp8lHuffmanEntry code_length_table[128];
    i32 count[16];
    i32 offset[16];
    i32 next_cache_insert;  // pixels before this index are in the colour cache
    i32 final_width;
};

// ---- Alpha plane ----

struct WebpAlphaDecoder {
    WebpArena* arena;
    i32 width, height;
    u32 method;
    i32 filter;
    i32 pre_processing;
    Vp8lImageDecoder* lossless;
    Vp8RowBatch window;
    i32 use_8bit;
    u8* plane;
    u8* prev_row;
    i32 prev_row_index;  // image row of prev_row, -1 when none
    i32 window_rows, window_first_row;
    i32 keep_from_row;
    const u8* data;
    u64 size;
    i32 extracted_rows;  // rows written to the window so far (8-bit mode and raw)
};

// ---- Lossy ----

struct Vp8BoolDecoder {
    u64 value;  // the look-ahead window
    u32 range;  // the range minus one
    i32 bits;   // loaded bits below the 8 compared next; negative: a load is due
    const u8* cursor;
    const u8* end;
    const u8* fast_end;  // the last position from which 7 bytes can be loaded at once
    u32 at_end;          // a byte past the end was supplied
};

struct Vp8Dequant {
    i32 y1[2];
    i32 y2[2];
    i32 uv[2];
};

struct Vp8FilterParams {
    u8 limit;
    u8 inner_limit;
    u8 inner;
    u8 hev_threshold;
};
static_assert(sizeof(Vp8FilterParams) == 4, "filter parameters are 4 bytes");

// One macroblock's parsed data: modes, segment, coefficients and their non-zero summary.
struct Vp8Macroblock {
    u8 is_i4x4;
    u8 ymode;  // 16x16 mode (0 DC, 1 TM, 2 VE, 3 HE) when !is_i4x4
    u8 uvmode;
    u8 segment;
    u8 skip;
    u8 dither;
    u8 modes[16];     // 4x4 modes (is_i4x4)
    u32 non_zero_y;   // 2 bits per 4x4 luma block: 0 none, 1 DC only, 2 more
    u32 non_zero_uv;  // the same for the 8 chroma blocks
    i16 coeffs[384];  // 16 Y, 4 U, 4 V blocks of 16
};

struct Vp8FrameDecoder {
    WebpArena* arena;
    const char* error;
    Vp8BoolDecoder header_reader;
    u32 first_partition_size;
    u32 width, height;
    u32 use_segments, update_map, absolute_deltas;
    i8 quantizer[4];
    i8 filter_level[4];
    u32 simple, level, sharpness, use_deltas;
    i32 ref_delta[4];
    i32 mode_delta[4];
    i32 mb_w, mb_h;
    i32 filter_first_x, filter_first_y, filter_end_x, filter_end_y;
    u32 partition_mask;
    Vp8BoolDecoder token_readers[8];
    Vp8Dequant dequant[4];
    u8 segment_probs[3];
    u8 coeff_probs[4][8][3][11];
    const u8* band_probs[4][17];  // points into coeff_probs
    u32 use_skip_prob;
    u8 skip_prob;
    u8* top_modes;
    u8 left_modes[4];
    u8* top_samples;
    u8* nz_contexts;  // entry 0 is the left neighbour; columns follow
    Vp8FilterParams* filter_info;
    u8* work;
    u8* cache_y;
    u8* cache_u;
    u8* cache_v;
    i32 cache_y_stride, cache_uv_stride;
    i32 mb_x, mb_y;
    Vp8Macroblock* macroblocks;
    i16 y2_scratch[16];
    u32 filter_type;
    Vp8FilterParams filter_strengths[4][2];
    const u8* alpha_data;
    u64 alpha_size;
    i32 alpha_done;
    u8* alpha_plane;
    WebpAlphaDecoder* alpha_decoder;
    Vp8RowBatch batch;
    WebpOutput* output;
    i32 extra_rows;  // rows below a macroblock row that its successor's filtering may still change
};

// The work buffer of one macroblock (832 bytes, stride 32): Y at byte 40 (with the row above at
// 8..31 and the left column at 39 + 32k), U at 584, V at 600 (each with its row above and left
// column in the same manner).
#define VP8_BPS 32
#define VP8_Y_OFF (VP8_BPS * 1 + 8)
#define VP8_U_OFF (VP8_Y_OFF + VP8_BPS * 16 + VP8_BPS)
#define VP8_V_OFF (VP8_U_OFF + 16)
#define VP8_WORK_SIZE (VP8_BPS * 17 + VP8_BPS * 9)
static_assert(VP8_WORK_SIZE == 832 && VP8_U_OFF == 584, "the work buffer layout");
