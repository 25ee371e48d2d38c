// VP8 reconstruction for one CPU level: intra prediction of 16x16 luma, 8x8 chroma and 4x4 luma
// blocks in the 32-byte-stride work buffer, the inverse DCT and Walsh-Hadamard transforms, and the
// reconstruction of a macroblock row into the row cache. Built once per level with QV_LEVEL_NS
// naming the namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

static inline u8 clip8(i32 v) {
    return (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
}
static inline u8 avg2(i32 a, i32 b) {
    return (u8)((a + b + 1) >> 1);
}
// The centre sample counts twice and the result rounds to nearest: avg3(10, 21, 13) is (10 + 42 +
// 13 + 2) >> 2 = 16.
static inline u8 avg3(i32 a, i32 b, i32 c) {
    return (u8)((a + 2 * b + c + 2) >> 2);
}

// ---- Transforms ----

// Products in 32-bit lanes that wrap, as the vector form computes them: hostile coefficients may
// leave the range of a signed product, valid ones never do.
static inline i32 mul_20091(i32 x) {
    // Scales by 1 + 20091/65536, about 1.3066. Adding x outside the product keeps the multiplier
    // small: x = 100 gives 100 + (2009100 >> 16) = 130.
    return x + ((i32)((u32)x * 20091u) >> 16);
}
static inline i32 mul_35468(i32 x) {
    // The cast applies before the shift, so the wrapped product is shifted as a signed value. The
    // factor is about 0.5412: x = 100 gives 54.
    return (i32)((u32)x * 35468u) >> 16;
}

// Adds the residual of one 4x4 block to the prediction already in dst. The first pass combines the
// four rows within each column, the second works along each row of tmp. Rounding waits for the
// second pass, since rounding earlier would change the pixels.
void vp8_idct4_add_ref(const i16* in, u8* dst) {
    i32 tmp[16];
    for (i32 i = 0; i < 4; i++) {
        i32 a = in[i] + in[8 + i], b = in[i] - in[8 + i];
        i32 c = mul_35468(in[4 + i]) - mul_20091(in[12 + i]);
        i32 d = mul_20091(in[4 + i]) + mul_35468(in[12 + i]);
        tmp[i] = a + d;
        tmp[12 + i] = a - d;
        tmp[4 + i] = b + c;
        tmp[8 + i] = b - c;
    }
    for (i32 r = 0; r < 4; r++) {
        const i32* t = tmp + 4 * r;
        i32 a = t[0] + t[2], b = t[0] - t[2];
        i32 c = mul_35468(t[1]) - mul_20091(t[3]);
        i32 d = mul_20091(t[1]) + mul_35468(t[3]);
        u8* row = dst + VP8_BPS * r;
        row[0] = clip8(row[0] + ((a + d + 4) >> 3));
        row[3] = clip8(row[3] + ((a - d + 4) >> 3));
        row[1] = clip8(row[1] + ((b + c + 4) >> 3));
        row[2] = clip8(row[2] + ((b - c + 4) >> 3));
    }
}

// Both passes on four 32-bit lanes: one column (then one row) per lane.
void vp8_idct4_add(const i16* in, u8* dst) {
    __m128i r0 = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i*)(in + 0)));
    __m128i r1 = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i*)(in + 4)));
    __m128i r2 = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i*)(in + 8)));
    __m128i r3 = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i*)(in + 12)));
    const __m128i k20091 = _mm_set1_epi32(20091), k35468 = _mm_set1_epi32(35468);
    auto m20091 = [&](__m128i x) { return _mm_add_epi32(x, _mm_srai_epi32(_mm_mullo_epi32(x, k20091), 16)); };
    auto m35468 = [&](__m128i x) { return _mm_srai_epi32(_mm_mullo_epi32(x, k35468), 16); };
    // In the first pass lane i holds column i. The closing transpose gives the second pass the
    // rows in the same layout, and its own transpose puts the result back in row order.
    for (i32 pass = 0; pass < 2; pass++) {
        __m128i a = _mm_add_epi32(r0, r2), b = _mm_sub_epi32(r0, r2);
        __m128i c = _mm_sub_epi32(m35468(r1), m20091(r3));
        __m128i d = _mm_add_epi32(m20091(r1), m35468(r3));
        __m128i o0 = _mm_add_epi32(a, d), o1 = _mm_add_epi32(b, c), o2 = _mm_sub_epi32(b, c), o3 = _mm_sub_epi32(a, d);
        // Transpose so that the second pass works along the rows.
        __m128i t0 = _mm_unpacklo_epi32(o0, o1), t1 = _mm_unpacklo_epi32(o2, o3);
        __m128i t2 = _mm_unpackhi_epi32(o0, o1), t3 = _mm_unpackhi_epi32(o2, o3);
        r0 = _mm_unpacklo_epi64(t0, t1);
        r1 = _mm_unpackhi_epi64(t0, t1);
        r2 = _mm_unpacklo_epi64(t2, t3);
        r3 = _mm_unpackhi_epi64(t2, t3);
    }
    const __m128i four = _mm_set1_epi32(4);
    __m128i rows[4] = {r0, r1, r2, r3};
    for (i32 r = 0; r < 4; r++) {
        __m128i v = _mm_srai_epi32(_mm_add_epi32(rows[r], four), 3);
        u32 px;
        memcpy(&px, dst + VP8_BPS * r, 4);
        __m128i p = _mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)px));
        __m128i s = _mm_add_epi32(p, v);
        // Two saturating packs do the work of clip8: a sum of 300 survives the pack to signed 16
        // bits and becomes 255 in the pack to unsigned 8.
        s = _mm_packs_epi32(s, s);
        s = _mm_packus_epi16(s, s);
        px = (u32)_mm_cvtsi128_si32(s);
        memcpy(dst + VP8_BPS * r, &px, 4);
    }
}

void vp8_idct4_add_ac3(const i16* in, u8* dst) {
    vp8_idct4_add(in, dst);
}

void vp8_idct_dc_add_ref(const i16* in, u8* dst) {
    i32 dc = (in[0] + 4) >> 3;
    for (i32 r = 0; r < 4; r++) {
        for (i32 c = 0; c < 4; c++) dst[VP8_BPS * r + c] = clip8(dst[VP8_BPS * r + c] + dc);
    }
}

void vp8_idct_dc_add(const i16* in, u8* dst) {
    i32 dc = (in[0] + 4) >> 3;
    // For an i16 input dc lies within -4096..4096, so adding it to a 0..255 pixel cannot overflow
    // a 16-bit lane, and the pack does the clipping.
    __m128i add = _mm_set1_epi16((i16)dc);
    for (i32 r = 0; r < 4; r++) {
        u32 px;
        memcpy(&px, dst + VP8_BPS * r, 4);
        __m128i p = _mm_cvtepu8_epi16(_mm_cvtsi32_si128((i32)px));
        p = _mm_packus_epi16(_mm_add_epi16(p, add), p);
        px = (u32)_mm_cvtsi128_si32(p);
        memcpy(dst + VP8_BPS * r, &px, 4);
    }
}

// The 2-bit code says how much of the block is worth transforming. Code 0 leaves dst as predicted,
// and code 1 reads in[0] alone.
void vp8_transform_block(u32 code, const i16* in, u8* dst) {
    if (code == 3) {
        vp8_idct4_add(in, dst);
    } else if (code == 2) {
        vp8_idct4_add_ac3(in, dst);
    } else if (code == 1) {
        vp8_idct_dc_add(in, dst);
    }
}

void vp8_transform_chroma(u32 codes, const i16* in, u8* dst) {
    // 0xAA selects the high bit of each 2-bit code. If one block has code 2 or 3, all four take
    // the full transform, which leaves an all-zero block unchanged because (0 + 4) >> 3 is 0.
    // Codes 0x09 go this way, 0x05 takes the DC branch.
    if (codes & 0xAA) {
        for (i32 i = 0; i < 4; i++) vp8_idct4_add(in + 16 * i, dst + (i >> 1) * 4 * VP8_BPS + (i & 1) * 4);
    } else if (codes) {
        for (i32 i = 0; i < 4; i++) vp8_idct_dc_add(in + 16 * i, dst + (i >> 1) * 4 * VP8_BPS + (i & 1) * 4);
    }
}

// Results land 16 entries apart, in the first coefficient of each of 16 consecutive blocks, and
// the other entries of out are left alone. The first pass reads all of in before out is written.
void vp8_iwht(const i16* in, i16* out) {
    i32 tmp[16];
    for (i32 i = 0; i < 4; i++) {
        i32 a = in[i] + in[12 + i], b = in[4 + i] + in[8 + i];
        i32 c = in[4 + i] - in[8 + i], d = in[i] - in[12 + i];
        tmp[i] = a + b;
        tmp[4 + i] = c + d;
        tmp[8 + i] = a - b;
        tmp[12 + i] = d - c;
    }
    for (i32 r = 0; r < 4; r++) {
        const i32* t = tmp + 4 * r;
        i32 a = t[0] + t[3], b = t[1] + t[2], c = t[1] - t[2], d = t[0] - t[3];
        // The rounding term is 3, not the 4 of the DCT: a sum of 4 gives 0 here and would give 1
        // there. With in[0] = 80 alone, all 16 outputs are 83 >> 3 = 10.
        out[16 * (4 * r + 0)] = (i16)((a + b + 3) >> 3);
        out[16 * (4 * r + 1)] = (i16)((c + d + 3) >> 3);
        out[16 * (4 * r + 2)] = (i16)((a - b + 3) >> 3);
        out[16 * (4 * r + 3)] = (i16)((d - c + 3) >> 3);
    }
}

// ---- Prediction ----

static void fill_block(u8* dst, i32 size, u8 value) {
    for (i32 r = 0; r < size; r++) memset(dst + VP8_BPS * r, value, (u64)size);
}

// Carries the step from corner to top sample over to each left sample: left 200, top 120 and
// corner 50 make 270, clipped to 255.
static void predict_tm_ref(u8* dst, i32 size) {
    const u8* top = dst - VP8_BPS;
    i32 corner = top[-1];
    for (i32 r = 0; r < size; r++) {
        i32 left = dst[VP8_BPS * r - 1];
        for (i32 c = 0; c < size; c++) dst[VP8_BPS * r + c] = clip8(left + top[c] - corner);
    }
}

// TrueMotion eight (or sixteen) samples per step in 16-bit lanes.
static void predict_tm(u8* dst, i32 size) {
    const u8* top = dst - VP8_BPS;
    __m128i zero = _mm_setzero_si128();
    // The load takes 16 bytes above the block even when size is 4 or 8, so the buffer must be
    // readable that far. The surplus lanes are dropped at the store.
    __m128i t_lo = _mm_unpacklo_epi8(_mm_loadu_si128((const __m128i*)top), zero);
    __m128i t_hi = _mm_unpackhi_epi8(_mm_loadu_si128((const __m128i*)top), zero);
    __m128i corner = _mm_set1_epi16(top[-1]);
    t_lo = _mm_sub_epi16(t_lo, corner);
    t_hi = _mm_sub_epi16(t_hi, corner);
    for (i32 r = 0; r < size; r++) {
        __m128i left = _mm_set1_epi16(dst[VP8_BPS * r - 1]);
        __m128i v = _mm_packus_epi16(_mm_add_epi16(t_lo, left), _mm_add_epi16(t_hi, left));
        // The store must match the block width. A wider one for a 4x4 block in the last column
        // would overwrite the above-right samples that vp8_reconstruct_row keeps in columns 16 to
        // 19.
        if (size == 16) {
            _mm_storeu_si128((__m128i*)(dst + VP8_BPS * r), v);
        } else if (size == 8) {
            _mm_storel_epi64((__m128i*)(dst + VP8_BPS * r), v);
        } else {
            u32 px = (u32)_mm_cvtsi128_si32(v);
            memcpy(dst + VP8_BPS * r, &px, 4);
        }
    }
}

// The whole-block modes: 0 DC, 1 TM, 2 V, 3 H, 4 DC from the left, 5 DC from the top, 6 128.
static void predict_block(u32 mode, u8* dst, i32 size, i32 shift, u32 simd) {
    const u8* top = dst - VP8_BPS;
    i32 sum = 0;
    switch (mode) {
        case 0:
            for (i32 i = 0; i < size; i++) sum += top[i] + dst[VP8_BPS * i - 1];
            // Two edges give 2 * size samples, so half of the divisor is size and the shift is one
            // above log2 of size: for 16, (sum + 16) >> 5.
            fill_block(dst, size, (u8)((sum + size) >> (shift + 1)));
            break;
        case 1:
            if (simd) {
                predict_tm(dst, size);
            } else {
                predict_tm_ref(dst, size);
            }
            break;
        case 2:
            for (i32 r = 0; r < size; r++) memcpy(dst + VP8_BPS * r, top, (u64)size);
            break;
        case 3:
            for (i32 r = 0; r < size; r++) memset(dst + VP8_BPS * r, dst[VP8_BPS * r - 1], (u64)size);
            break;
        case 4:
            for (i32 i = 0; i < size; i++) sum += dst[VP8_BPS * i - 1];
            fill_block(dst, size, (u8)((sum + size / 2) >> shift));
            break;
        case 5:
            for (i32 i = 0; i < size; i++) sum += top[i];
            fill_block(dst, size, (u8)((sum + size / 2) >> shift));
            break;
        default:
            fill_block(dst, size, 128);
    }
}

void vp8_predict_luma16(u32 mode, u8* dst) {
    predict_block(mode, dst, 16, 4, 1);
}
void vp8_predict_chroma8(u32 mode, u8* dst) {
    predict_block(mode, dst, 8, 3, 1);
}
void vp8_predict_luma16_ref(u32 mode, u8* dst) {
    predict_block(mode, dst, 16, 4, 0);
}
void vp8_predict_chroma8_ref(u32 mode, u8* dst) {
    predict_block(mode, dst, 8, 3, 0);
}

// Reads up to 13 neighbours: four on the left, the corner and eight above. Modes 6 and 7 use the
// above-right four and mode 2 the first of them, so they must be in place before the call.
void vp8_predict_luma4_ref(u32 mode, u8* dst) {
    const u8* a = dst - VP8_BPS;  // a[-1] is the corner, a[4..7] above-right
    i32 L[4], P = a[-1];
    for (i32 i = 0; i < 4; i++) L[i] = dst[VP8_BPS * i - 1];
    // E walks the edge from the bottom-left sample up to the corner and on along the top, so a
    // diagonal that crosses the corner is a run of consecutive indices.
    i32 E[9] = {L[3], L[2], L[1], L[0], P, a[0], a[1], a[2], a[3]};  // E[4] is the corner
    u8 B[4][4];
    switch (mode) {
        case 0: {
            i32 s = 4;
            for (i32 i = 0; i < 4; i++) s += a[i] + L[i];
            memset(B, s >> 3, 16);
            break;
        }
        case 1:
            for (i32 r = 0; r < 4; r++) {
                for (i32 c = 0; c < 4; c++) B[r][c] = clip8(L[r] + a[c] - P);
            }
            break;
        case 2:
            for (i32 r = 0; r < 4; r++) {
                for (i32 c = 0; c < 4; c++) B[r][c] = avg3(a[c - 1], a[c], a[c + 1]);
            }
            break;
        case 3: {
            u8 rows[4] = {avg3(P, L[0], L[1]), avg3(L[0], L[1], L[2]), avg3(L[1], L[2], L[3]), avg3(L[2], L[3], L[3])};
            for (i32 r = 0; r < 4; r++) memset(B[r], rows[r], 4);
            break;
        }
        case 4:  // RD
            for (i32 r = 0; r < 4; r++) {
                for (i32 c = 0; c < 4; c++) B[r][c] = avg3(E[4 + c - r - 1], E[4 + c - r], E[4 + c - r + 1]);
            }
            break;
        case 5:  // VR
            // The direction is steep: a value repeats two rows down and one column right, hence
            // the paired assignments. B[2][0] and B[3][0] have no such partner and are filtered
            // from the left edge.
            B[3][0] = avg3(E[1], E[2], E[3]);
            B[2][0] = avg3(E[2], E[3], E[4]);
            B[3][1] = B[1][0] = avg3(E[3], E[4], E[5]);
            B[2][1] = B[0][0] = avg2(E[4], E[5]);
            B[3][2] = B[1][1] = avg3(E[4], E[5], E[6]);
            B[2][2] = B[0][1] = avg2(E[5], E[6]);
            B[3][3] = B[1][2] = avg3(E[5], E[6], E[7]);
            B[2][3] = B[0][2] = avg2(E[6], E[7]);
            B[1][3] = avg3(E[6], E[7], E[8]);
            B[0][3] = avg2(E[7], E[8]);
            break;
        case 6:  // LD
            for (i32 r = 0; r < 4; r++) {
                for (i32 c = 0; c < 4; c++) {
                    i32 i = r + c;
                    // At r = c = 3 the index i + 2 would be 8, one past the above-right samples,
                    // so a[7] counts twice.
                    B[r][c] = avg3(a[i], a[i + 1], a[i + 2 > 7 ? 7 : i + 2]);
                }
            }
            break;
        case 7:  // VL
            B[0][0] = avg2(a[0], a[1]);
            B[1][0] = avg3(a[0], a[1], a[2]);
            B[2][0] = B[0][1] = avg2(a[1], a[2]);
            B[1][1] = B[3][0] = avg3(a[1], a[2], a[3]);
            B[2][1] = B[0][2] = avg2(a[2], a[3]);
            B[3][1] = B[1][2] = avg3(a[2], a[3], a[4]);
            B[2][2] = B[0][3] = avg2(a[3], a[4]);
            B[3][2] = B[1][3] = avg3(a[3], a[4], a[5]);
            B[2][3] = avg3(a[4], a[5], a[6]);
            B[3][3] = avg3(a[5], a[6], a[7]);
            break;
        case 8:  // HD
            B[3][0] = avg2(E[0], E[1]);
            B[3][1] = avg3(E[0], E[1], E[2]);
            B[2][0] = B[3][2] = avg2(E[1], E[2]);
            B[2][1] = B[3][3] = avg3(E[1], E[2], E[3]);
            B[2][2] = B[1][0] = avg2(E[2], E[3]);
            B[2][3] = B[1][1] = avg3(E[2], E[3], E[4]);
            B[1][2] = B[0][0] = avg2(E[3], E[4]);
            B[1][3] = B[0][1] = avg3(E[3], E[4], E[5]);
            B[0][2] = avg3(E[4], E[5], E[6]);
            B[0][3] = avg3(E[5], E[6], E[7]);
            break;
        default:  // HU
            B[0][0] = avg2(L[0], L[1]);
            B[0][1] = avg3(L[0], L[1], L[2]);
            B[0][2] = B[1][0] = avg2(L[1], L[2]);
            B[0][3] = B[1][1] = avg3(L[1], L[2], L[3]);
            B[1][2] = B[2][0] = avg2(L[2], L[3]);
            B[1][3] = B[2][1] = avg3(L[2], L[3], L[3]);
            // The direction points below the last left sample, so these six pixels take L[3]
            // unfiltered.
            B[2][2] = B[2][3] = B[3][0] = B[3][1] = B[3][2] = B[3][3] = (u8)L[3];
    }
    for (i32 r = 0; r < 4; r++) memcpy(dst + VP8_BPS * r, B[r], 4);
}

// TM and the smoothed vertical mode in vector form; the rest as defined.
void vp8_predict_luma4(u32 mode, u8* dst) {
    if (mode == 1) {
        predict_tm(dst, 4);
    } else if (mode == 2) {
        const u8* a = dst - VP8_BPS - 1;  // corner, then the 4 above and 4 above-right
        __m128i x = _mm_loadl_epi64((const __m128i*)a);
        __m128i left = x, mid = _mm_srli_si128(x, 1), right = _mm_srli_si128(x, 2);
        // _mm_avg_epu8 rounds up, so subtracting the low bit of left ^ right gives the floor, and
        // the second average then matches avg3. Left 10, right 13 and mid 21 give 12 - 1 = 11,
        // then (11 + 21 + 1) >> 1 = 16; uncorrected it would be 17.
        __m128i lr =
            _mm_sub_epi8(_mm_avg_epu8(left, right), _mm_and_si128(_mm_xor_si128(left, right), _mm_set1_epi8(1)));
        u32 px = (u32)_mm_cvtsi128_si32(_mm_avg_epu8(lr, mid));
        for (i32 r = 0; r < 4; r++) memcpy(dst + VP8_BPS * r, &px, 4);
    } else {
        vp8_predict_luma4_ref(mode, dst);
    }
}

// ---- A macroblock row ----

static u32 dc_mode(u32 mode, i32 mb_x, i32 mb_y) {
    // DC alone has variants for missing neighbours. The other modes read the border values that
    // vp8_reconstruct_row puts in the work buffer.
    if (mode != 0) return mode;
    if (mb_y == 0) return mb_x == 0 ? 6 : 4;
    return mb_x == 0 ? 5 : 0;
}

// Rebuilds row d->mb_y from left to right, one macroblock at a time in the work buffer, and copies
// each into the cache rows. Rows must come in order, because top_samples carries the bottom pixels
// of the row above, 32 bytes per macroblock: 16 luma, 8 U and 8 V.
void vp8_reconstruct_row(Vp8FrameDecoder* d) {
    u8* work = d->work;
    u8* y = work + VP8_Y_OFF;
    u8* u = work + VP8_U_OFF;
    u8* v = work + VP8_V_OFF;
    i32 mb_y = d->mb_y;
    for (i32 j = 0; j < 16; j++) y[VP8_BPS * j - 1] = 129;
    for (i32 j = 0; j < 8; j++) u[VP8_BPS * j - 1] = v[VP8_BPS * j - 1] = 129;
    if (mb_y == 0) {
        // Covers the corner, the 16 samples above and the 4 above-right. Nothing replaces them
        // with other values during the top row.
        memset(y - VP8_BPS - 1, 127, 16 + 4 + 1);
        memset(u - VP8_BPS - 1, 127, 8 + 1);
        memset(v - VP8_BPS - 1, 127, 8 + 1);
    } else {
        // Below the top row, the corner of the first macroblock takes the value of the left
        // border, not of the row above.
        y[-VP8_BPS - 1] = u[-VP8_BPS - 1] = v[-VP8_BPS - 1] = 129;
    }
    for (i32 mb_x = 0; mb_x < d->mb_w; mb_x++) {
        const Vp8Macroblock* mb = &d->macroblocks[mb_x];
        if (mb_x > 0) {
            // Makes the right edge of the previous macroblock the left edge of this one. Starting
            // at j = -1 brings the corner along, so this must run before the samples above are
            // replaced.
            for (i32 j = -1; j < 16; j++) memcpy(y + VP8_BPS * j - 4, y + VP8_BPS * j + 12, 4);
            for (i32 j = -1; j < 8; j++) {
                memcpy(u + VP8_BPS * j - 4, u + VP8_BPS * j + 4, 4);
                memcpy(v + VP8_BPS * j - 4, v + VP8_BPS * j + 4, 4);
            }
        }
        const u8* top = d->top_samples + 32 * mb_x;
        if (mb_y > 0) {
            memcpy(y - VP8_BPS, top, 16);
            memcpy(u - VP8_BPS, top + 16, 8);
            memcpy(v - VP8_BPS, top + 24, 8);
        }
        const i16* c = mb->coeffs;
        if (mb->is_i4x4) {
            u8* above_right = y - VP8_BPS + 16;
            if (mb_y > 0) {
                // top + 32 is the next macroblock's slot, which still holds the row above because
                // a slot is rewritten after its own macroblock is done. The last macroblock has no
                // such slot and repeats top[15].
                if (mb_x < d->mb_w - 1) {
                    memcpy(above_right, top + 32, 4);
                } else {
                    memset(above_right, top[15], 4);
                }
            }
            // Blocks 7, 11 and 15 would find their above-right samples in a macroblock not yet
            // rebuilt, so rows 3, 7 and 11 get a copy of those above block 3.
            for (i32 k = 1; k < 4; k++) memcpy(above_right + 4 * k * VP8_BPS, above_right, 4);
            u32 codes = mb->non_zero_y;
            // Block 0 owns the top two bits and each step shifts the next code up: 0xC0000000
            // means code 3 for block 0 and 0 for the rest.
            for (i32 n = 0; n < 16; n++, codes <<= 2) {
                u8* block = y + (n >> 2) * 4 * VP8_BPS + (n & 3) * 4;
                // Prediction and residual must alternate block by block, since later blocks
                // predict from the finished pixels of earlier ones.
                vp8_predict_luma4(mb->modes[n], block);
                vp8_transform_block(codes >> 30, c + 16 * n, block);
            }
        } else {
            vp8_predict_luma16(dc_mode(mb->modes[0], mb_x, mb_y), y);
            u32 codes = mb->non_zero_y;
            if (codes) {
                for (i32 n = 0; n < 16; n++, codes <<= 2) {
                    vp8_transform_block(codes >> 30, c + 16 * n, y + (n >> 2) * 4 * VP8_BPS + (n & 3) * 4);
                }
            }
        }
        u32 uv_mode = dc_mode(mb->uvmode, mb_x, mb_y);
        vp8_predict_chroma8(uv_mode, u);
        vp8_predict_chroma8(uv_mode, v);
        // The low byte holds the U codes and the bits above it the V codes. Sixteen luma blocks
        // fill 256 coefficients and four U blocks 64, so V starts at 320.
        vp8_transform_chroma(mb->non_zero_uv & 0xFF, c + 256, u);
        vp8_transform_chroma(mb->non_zero_uv >> 8, c + 320, v);
        // Saves the bottom pixels for the next row once this macroblock has used the old ones.
        // They come from the work buffer, so later changes to the cache rows do not reach
        // prediction.
        if (mb_y < d->mb_h - 1) {
            u8* t = d->top_samples + 32 * mb_x;
            memcpy(t, y + 15 * VP8_BPS, 16);
            memcpy(t + 16, u + 7 * VP8_BPS, 8);
            memcpy(t + 24, v + 7 * VP8_BPS, 8);
        }
        u8* ydst = d->cache_y + 16 * mb_x;
        u8* udst = d->cache_u + 8 * mb_x;
        u8* vdst = d->cache_v + 8 * mb_x;
        for (i32 j = 0; j < 16; j++) memcpy(ydst + (i64)j * d->cache_y_stride, y + VP8_BPS * j, 16);
        for (i32 j = 0; j < 8; j++) {
            memcpy(udst + (i64)j * d->cache_uv_stride, u + VP8_BPS * j, 8);
            memcpy(vdst + (i64)j * d->cache_uv_stride, v + VP8_BPS * j, 8);
        }
    }
}

}  // namespace QV_LEVEL_NS
