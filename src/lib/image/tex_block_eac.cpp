// The EAC block encoder (the alpha of ETC2 RGBA and the 11-bit red and red-green formats) and the
// block-run compressors that gather 4x4 blocks from padded images for every ETC and EAC format.
#include <smmintrin.h>
#include <string.h>

#include "lib/image/tex_block_encode.h"

// The EAC intensity modifiers: 16 rows, indices 0-3 negative, 4-7 positive.
static const i32 k_eac_modifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8},
};
// 65791 / (1 + the row's span): the multiplier from the range then stays at most 15.
static const u32 k_eac_range_factors[16] = {2193, 2530, 2530, 2530, 2741, 2990, 2990, 2990,
                                            3289, 3289, 3289, 3289, 3289, 3289, 3655, 3655};

static inline __m128i squared_distance(__m128i v, __m128i rec) {
    __m128i d = _mm_sub_epi16(v, rec);
    return _mm_mullo_epi16(d, d);  // at most 255^2: exact as an unsigned 16-bit value
}

// Lanes where a < b, unsigned.
static inline __m128i strictly_below(__m128i a, __m128i b) {
    __m128i a_is_min = _mm_cmpeq_epi16(_mm_min_epu16(a, b), a);
    return _mm_andnot_si128(_mm_cmpeq_epi16(a, b), a_is_min);
}

u64 eac_encode_channel_block(const u8* values) {
    u32 lo = 255, hi = 0;
    for (u32 k = 0; k < 16; k++) {
        lo = values[k] < lo ? values[k] : lo;
        hi = values[k] > hi ? values[k] : hi;
    }
    u32 range = hi - lo, base = lo + range / 2;
    __m128i v_lo = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)values));
    __m128i v_hi = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(values + 8)));
    u8 indices[16][16];
    i32 best_error = 2147483647;
    u32 best_row = 0, best_multiplier = 0;
    for (u32 r = 0; r < 16; r++) {
        u32 m = ((range * k_eac_range_factors[r]) >> 16) + 1;
        __m128i rec[8];
        for (u32 j = 0; j < 8; j++) {
            i32 v = (i32)base + k_eac_modifiers[r][j] * (i32)m;
            rec[j] = _mm_set1_epi16((i16)(v < 0 ? 0 : v > 255 ? 255 : v));
        }
        // The 16 values at once, 16 bits wide: (v - rec)^2 stays below 65536. Index 0 stands unless
        // a later index is strictly better, so an exact index 0 is kept and ties go to the lowest.
        __m128i best_lo = squared_distance(v_lo, rec[0]), best_hi = squared_distance(v_hi, rec[0]);
        __m128i index_lo = _mm_setzero_si128(), index_hi = _mm_setzero_si128();
        for (u32 j = 1; j < 8; j++) {
            __m128i e_lo = squared_distance(v_lo, rec[j]), e_hi = squared_distance(v_hi, rec[j]);
            __m128i jj = _mm_set1_epi16((i16)j);
            __m128i lt_lo = strictly_below(e_lo, best_lo), lt_hi = strictly_below(e_hi, best_hi);
            best_lo = _mm_min_epu16(best_lo, e_lo);
            best_hi = _mm_min_epu16(best_hi, e_hi);
            index_lo = _mm_blendv_epi8(index_lo, jj, lt_lo);
            index_hi = _mm_blendv_epi8(index_hi, jj, lt_hi);
        }
        u16 errors[16], chosen[16];
        _mm_storeu_si128((__m128i*)errors, best_lo);
        _mm_storeu_si128((__m128i*)(errors + 8), best_hi);
        _mm_storeu_si128((__m128i*)chosen, index_lo);
        _mm_storeu_si128((__m128i*)(chosen + 8), index_hi);
        i32 row_error = 0;
        for (u32 k = 0; k < 16; k++) {
            indices[r][k] = (u8)chosen[k];
            row_error += errors[k];
        }
        if (row_error < best_error) {
            best_error = row_error;
            best_row = r;
            best_multiplier = m;
            if (row_error == 0) break;
        }
    }
    u64 w = (u64)base << 56 | (u64)(best_multiplier & 15) << 52 | (u64)best_row << 48;
    for (u32 k = 0; k < 16; k++) w |= (u64)indices[best_row][k] << (45 - 3 * k);
    return __builtin_bswap64(w);
}

u64 eac_encode_alpha_block(const u8* values) {
    bool uniform = true;
    for (u32 k = 1; k < 16; k++) uniform &= values[k] == values[0];
    // Base codeword = the value, multiplier 0, table 0, every index 0: the value exactly.
    if (uniform) return values[0];
    return eac_encode_channel_block(values);
}

// ---- Block runs ----

// Walks the blocks of a run: element 4x + y of the buffer is pixel (x, y) of the block whose
// top-left pixel is the current position; blocks go left to right, band by band. A band ends
// after width / 4 blocks and the next starts four rows below the last one's start, so the columns
// past whole blocks are never read.
struct EtcRun {
    const u8* src;
    const u8* band;
    u64 width;
    u64 in_band;
};

static void run_next(EtcRun* run, u32* block) {
    for (u32 x = 0; x < 4; x++)
        for (u32 y = 0; y < 4; y++) memcpy(&block[4 * x + y], run->src + (y * run->width + x) * 4, 4);
    run->src += 16;
    if (++run->in_band == run->width / 4) {
        run->band += 4 * run->width * 4;
        run->src = run->band;
        run->in_band = 0;
    }
}

static void channel_of(const u32* block, u32 channel, u8* values) {
    for (u32 k = 0; k < 16; k++) values[k] = (u8)(block[k] >> (8 * channel));
}

static void put_block(u8** dst, u64 value) {
    memcpy(*dst, &value, 8);  // the stored bytes are the value's little-endian bytes
    *dst += 8;
}

enum EtcRunKind { RUN_ETC1, RUN_ETC2_RGB, RUN_ETC2_RGBA, RUN_EAC_RG, RUN_EAC_R };

// Every run compressor: gathers each block and writes its one or two 8-byte blocks in order.
static void compress_run(const u8* src, u8* dst, u32 block_count, u64 width, u32 kind, u8 use_heuristics) {
    EtcRun run = {src, src, width, 0};
    for (u32 i = 0; i < block_count; i++) {
        u32 block[16];
        u8 values[16];
        run_next(&run, block);
        switch (kind) {
            case RUN_ETC1:
                put_block(&dst, etc1_encode_block(block));
                break;
            case RUN_ETC2_RGB:
                put_block(&dst, etc2_encode_rgb_block(block, use_heuristics));
                break;
            case RUN_ETC2_RGBA:
                channel_of(block, 3, values);
                put_block(&dst, eac_encode_alpha_block(values));
                put_block(&dst, etc2_encode_rgb_block(block, use_heuristics));
                break;
            case RUN_EAC_RG:
                channel_of(block, 0, values);
                put_block(&dst, eac_encode_channel_block(values));
                channel_of(block, 1, values);
                put_block(&dst, eac_encode_channel_block(values));
                break;
            default:
                channel_of(block, 0, values);
                put_block(&dst, eac_encode_channel_block(values));
                break;
        }
    }
}

void etc1_compress_rgb_blocks(const u8* src, u8* dst, u32 block_count, u64 width) {
    compress_run(src, dst, block_count, width, RUN_ETC1, 0);
}

void etc2_compress_rgb_blocks(const u8* src, u8* dst, u32 block_count, u64 width, u8 use_heuristics) {
    compress_run(src, dst, block_count, width, RUN_ETC2_RGB, use_heuristics);
}

void etc2_compress_rgba_blocks(const u8* src, u8* dst, u32 block_count, u64 width, u8 use_heuristics) {
    compress_run(src, dst, block_count, width, RUN_ETC2_RGBA, use_heuristics);
}

void eac_compress_rg_blocks(const u8* src, u8* dst, u32 block_count, u64 width) {
    compress_run(src, dst, block_count, width, RUN_EAC_RG, 0);
}

void eac_compress_r_blocks(const u8* src, u8* dst, u32 block_count, u64 width) {
    compress_run(src, dst, block_count, width, RUN_EAC_R, 0);
}

void etc2_compress_rgb(const u8* src, u8* dst, u32 block_count, u64 width) {
    etc2_compress_rgb_blocks(src, dst, block_count, width, 1);
}

void etc2_compress_rgba(const u8* src, u8* dst, u32 block_count, u64 width) {
    etc2_compress_rgba_blocks(src, dst, block_count, width, 1);
}

void eac_compress_rg(const u8* src, u8* dst, u32 block_count, u64 width) {
    eac_compress_rg_blocks(src, dst, block_count, width);
}
