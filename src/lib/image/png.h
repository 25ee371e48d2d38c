// png.h: PNG reading. The header reader validates the signature and every chunk up to the image
// data and collects what the image interface reports (size, transparency, animation, EXIF
// orientation, colour-management facts, the first warning); the decoder checks the image data's
// chunks, then inflates them in place and takes each row as it arrives (undoing its filter,
// de-interlacing Adam7 and converting every colour type and bit depth to RGBA8), so that its
// working set is a few rows and the inflater's window, never the whole inflated image. Strict about what would make the pixels wrong (critical chunks,
// CRCs of critical chunks and image data, filter types, the zlib stream), lenient about the rest.
// Callers: the image interface (image.h); tests. The decoder and its kernels exist in three
// CPU-level builds (internal/image_level_api.h); png_decode_image here picks the calling thread's.
// Threads: any; no shared state.
// Never: applies colour management, logs, or allocates except from the caller's allocator.
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_PNG_MAX_DIMENSION 16777216u

// What the header reader collects. Pointers point into the caller's file data, which must outlive
// the decode.
struct PngHeader {
    u32 width, height;  // 1..16,777,216
    u8 bit_depth, colour_type, interlace;
    u32 has_alpha;    // colour types 4 and 6, or an accepted tRNS
    u32 animated;     // an acTL chunk of length 8 was seen
    u32 orientation;  // from eXIf, 1 when none
    u32 srgb, gama, chrm;
    u8 iccp, cicp;
    u32 gamma;  // gAMA value (gamma x 100,000)
    u8 cicp_primaries, cicp_transfer, cicp_matrix, cicp_full_range;
    u32 idat_bytes;       // sum of the lengths of the run of IDAT chunks
    u32 palette_count;    // PLTE entries kept (palette images only)
    const char* warning;  // first non-fatal warning, null when none
    const u8* plte;       // palette images only
    const u8* trns;
    u64 trns_len;
    u64 first_idat;  // file offset of the first IDAT chunk
    u32 idat_count;
};

struct PngChunk {
    u32 length;
    u32 type;  // the four type bytes read big-endian
    const u8* data;
    u32 crc_ok;
};

// State of the pixel conversion: key samples are masked to the bit depth.
struct PngRowConverter {
    u8 colour_type;
    u8 bit_depth;
    u8 has_key;
    u16 key_r, key_g, key_b;  // grey images use key_r
    const u8* palette;        // 256 RGBA entries
};

#define PNG_TYPE(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))

u32 png_read_header(const void* data, u64 len, PngHeader* header, const char** error);
// The same, returning the record (error in *error).
PngHeader png_read_header_copy(const void* data, u64 len, const char** error);
// Decodes into pixels (width x height RGBA8) at the calling thread's CPU level. `header` is the
// caller's copy from png_read_header; the stream warning is stored into its `warning` when empty.
u32 png_decode_image(const void* data, u64 len, PngHeader* header, u8* pixels, Allocator* allocator,
                     const char** error);

// Disagreements between the fast unfilter kernels and the generic one over 2,000 generated rows,
// at the thread's level.
u32 png_unfilter_self_test(Allocator* allocator);

u32 png_channels(u32 colour_type);
u64 png_row_bytes(const PngHeader* header, u64 width);
// Filtered bytes of the whole image including the filter type bytes (Adam7: of the non-empty
// passes).
u64 png_raw_size(const PngHeader* header);
u64 png_working_set_size(const PngHeader* header);
// Pass p (0..6) of an Adam7 image: its width and height (0 when empty).
u64 png_pass_width(u32 pass, u64 width);
u64 png_pass_height(u32 pass, u64 height);
extern const u8 png_adam7_start_col[7], png_adam7_start_row[7], png_adam7_col_step[7], png_adam7_row_step[7];

u32 png_chunk_type_valid(u32 type);
u32 png_chunk_is_critical(u32 type);
void png_set_warning(PngHeader* header, const char* text);
// Reads the chunk at `offset`: 0 when its framing and data do not fit or its length has the top
// bit set. crc_ok is computed only when check_crc is nonzero (else 1).
u32 png_read_chunk(const u8* data, u64 len, u64 offset, u32 check_crc, PngChunk* chunk);
