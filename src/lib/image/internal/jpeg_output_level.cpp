// The JPEG decoder's last stages for one CPU level: the progressive final pass with block
// smoothing, upsampling of subsampled components, colour conversion to RGBA8, and the self-test of
// the vector kernels against the scalar formulas. Built once per level with QV_LEVEL_NS naming the
// level's namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/image/hdr.h"
#include "lib/image/jpeg.h"
#include "lib/image/png.h"
#include "lib/image/internal/webp_internal.h"
#include "lib/memory.h"

namespace QV_LEVEL_NS {

#include "lib/image/internal/image_level_api.h"

// ---- Progressive final pass ----

static const u8 SMOOTH_POSITIONS[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};

// The estimate of one coefficient from num = Q00 x S, limited to 2^al - 1 when al > 0.
static i16 smooth_estimate(i64 q00, i64 qx, i64 s, i32 al) {
    // Computes num / (256 * qx) rounded to nearest, with halves going away from zero. Integer
    // division truncates towards zero, so the negative side is negated, rounded and negated back
    // to stay symmetric. With q00 = 16, s = 100 and qx = 10 the result is (1280 + 1600) / 2560 =
    // 1, and s = -100 gives -1.
    i64 num = q00 * s;
    i64 pred = num >= 0 ? (qx * 128 + num) / (qx * 256) : -((qx * 128 - num) / (qx * 256));
    // A coefficient that is still zero with al low bits outstanding must have a magnitude below
    // 2^al, so a larger guess would contradict the scans already read: al = 2 allows at most 3. An
    // al of 0 or -1 sets no limit.
    if (al > 0) {
        i64 limit = ((i64)1 << al) - 1;
        if (pred > limit) pred = limit;
        if (pred < -limit) pred = -limit;
    }
    return (i16)pred;
}

// Estimates the missing low-frequency coefficients of each block from the DC values of the 5x5
// blocks around it, then transforms the block into the plane. Estimates go into a local copy, so
// c->coefficients keeps the decoded values and later blocks never predict from predictions.
static void jpeg_smooth_component(JpegDecoder* d, JpegComponent* c) {
    const u16* q = c->quant;
    u32 bw = (c->width + 7) / 8, bh = (c->height + 7) / 8;
    // Stays 1 only when none of the nine AC coefficients has any scan data (-1). The wider
    // formulas below then apply and the DC itself is re-estimated; otherwise just the first five
    // AC coefficients are predicted.
    u32 change_dc = 1;
    for (u32 k = 1; k <= 9; k++) change_dc &= c->precision[k] == -1;
    i16 ws[64];
    for (u32 i = 0; i < d->mcu_rows; i++) {
        u32 n = c->v;
        // The last MCU row may hold fewer real block rows than c->v: with v = 2 and bh = 5 it has
        // 5 % 2 = 1. A remainder of 0 means that it is full.
        if (i == d->mcu_rows - 1) n = bh % c->v ? bh % c->v : c->v;
        for (u32 j = 0; j < n; j++) {
            u32 y = i * c->v + j;
            // t and T count block rows using this MCU row's own n, and the comparisons below
            // decide which neighbours exist. With three MCU rows and n = 1 in the last one, t = 2
            // and T = 3, so both rows below fall back to y. A missing neighbour is replaced by the
            // nearest row there is.
            i64 t = (i64)i * n + j, T = (i64)d->mcu_rows * n;
            u32 above = t >= 1 ? y - 1 : y;
            u32 above2 = t >= 2 ? y - 2 : above;
            u32 below = t <= T - 2 ? y + 1 : y;
            // Never a row past the image's last block row: the MCU padding below it is not image
            // data, and a scan of this component alone never codes it.
            u32 below2 = t <= T - 3 && y + 2 < bh ? y + 2 : below;
            u32 rows[5] = {above2, above, y, below, below2};
            for (u32 col = 0; col < bw; col++) {
                // D is indexed from 1 in raster order over the 5x5 window, so D[13] is the current
                // block, D[12] and D[14] its left and right neighbours, and D[8] and D[18] those
                // above and below. D[0] is unused.
                i64 D[26];
                for (u32 r = 0; r < 5; r++) {
                    for (u32 k = 0; k < 5; k++) {
                        i64 x = (i64)col + k - 2;
                        // Columns outside the component repeat the edge block. x is signed because
                        // col + k - 2 is -2 at the left edge.
                        x = x < 0 ? 0 : (x > (i64)bw - 1 ? (i64)bw - 1 : x);
                        D[1 + r * 5 + k] = c->coefficients[((u64)rows[r] * c->blocks_per_line + (u64)x) * 64];
                    }
                }
                // 128 bytes are the 64 i16 coefficients of one block.
                memcpy(ws, c->coefficients + ((u64)y * c->blocks_per_line + col) * 64, 128);
                i64 S[10];
                // S[k] is the weighted DC sum for the coefficient at zigzag place k, scaled by
                // 256. In both branches the weights of each sum add up to zero, so a flat
                // neighbourhood predicts no AC energy. A changed weight must keep that balance, or
                // flat areas gain a pattern.
                if (change_dc) {
                    S[1] = -D[1] - D[2] + D[4] + D[5] - 3 * D[6] + 13 * D[7] - 13 * D[9] + 3 * D[10] - 3 * D[11] +
                           38 * D[12] - 38 * D[14] + 3 * D[15] - 3 * D[16] + 13 * D[17] - 13 * D[19] + 3 * D[20] -
                           D[21] - D[22] + D[24] + D[25];
                    S[2] = -D[1] - 3 * D[2] - 3 * D[3] - 3 * D[4] - D[5] - D[6] + 13 * D[7] + 38 * D[8] + 13 * D[9] -
                           D[10] + D[16] - 13 * D[17] - 38 * D[18] - 13 * D[19] + D[20] + D[21] + 3 * D[22] +
                           3 * D[23] + 3 * D[24] + D[25];
                    S[3] = D[3] + 2 * D[7] + 7 * D[8] + 2 * D[9] - 5 * D[12] - 14 * D[13] - 5 * D[14] + 2 * D[17] +
                           7 * D[18] + 2 * D[19] + D[23];
                    S[4] = -D[1] + D[5] + 9 * D[7] - 9 * D[9] - 9 * D[17] + 9 * D[19] + D[21] - D[25];
                    S[5] = 2 * D[7] - 5 * D[8] + 2 * D[9] + D[11] + 7 * D[12] - 14 * D[13] + 7 * D[14] + D[15] +
                           2 * D[17] - 5 * D[18] + 2 * D[19];
                    S[6] = D[7] - D[9] + 2 * D[12] - 2 * D[14] + D[17] - D[19];
                    S[7] = D[7] - 3 * D[8] + D[9] - D[17] + 3 * D[18] - D[19];
                    S[8] = D[7] - D[9] - 3 * D[12] + 3 * D[14] + D[17] - D[19];
                    S[9] = D[7] + 2 * D[8] + D[9] - D[17] - 2 * D[18] - D[19];
                } else {
                    S[1] = -7 * D[11] + 50 * D[12] - 50 * D[14] + 7 * D[15];
                    S[2] = -7 * D[3] + 50 * D[8] - 50 * D[18] + 7 * D[23];
                    S[3] = -D[3] + 13 * D[8] - 24 * D[13] + 13 * D[18] - D[23];
                    S[4] = -D[2] + D[4] - D[6] + 10 * D[7] - 10 * D[9] + D[10] + D[16] - 10 * D[17] + 10 * D[19] -
                           D[20] + D[22] - D[24];
                    S[5] = -D[11] + 13 * D[12] - 24 * D[13] + 13 * D[14] - D[15];
                }
                u32 last = change_dc ? 9 : 5;
                for (u32 k = 1; k <= last; k++) {
                    u32 pos = JPEG_ZIGZAG[k];
                    // Only a coefficient that is not final (precision 0 is final) and is still
                    // zero gets an estimate. A non-zero value came from the stream and is kept,
                    // even if its low bits are missing.
                    if (c->precision[k] != 0 && ws[pos] == 0)
                        ws[pos] = smooth_estimate(q[0], q[pos], S[k], c->precision[k]);
                }
                if (change_dc) {
                    // These weights add up to 256: 152 + 4 * 42 + 4 * 6 - 4 * 8 - 8 * 6 - 4 * 2. A
                    // flat area therefore gets exactly its own DC back, while a step between
                    // blocks is softened. Both quantiser arguments are q[0], so the result stays
                    // in quantised units like the rest of ws.
                    i64 s = 152 * D[13] + 42 * (D[8] + D[12] + D[14] + D[18]) + 6 * (D[7] + D[9] + D[17] + D[19]) -
                            8 * (D[3] + D[11] + D[15] + D[23]) -
                            6 * (D[2] + D[4] + D[6] + D[10] + D[16] + D[20] + D[22] + D[24]) -
                            2 * (D[1] + D[5] + D[21] + D[25]);
                    ws[0] = smooth_estimate(q[0], q[0], s, 0);
                }
                // The transform takes quantised levels together with q, which is why the estimates
                // were divided by their own quantiser.
                jpeg_idct_8x8(ws, q, c->plane + (u64)y * 8 * c->stride + col * 8, c->stride);
            }
        }
    }
}

// Turns the stored coefficients of a progressive image into sample planes. Smoothing is decided
// once for the whole image, not per component: a zero quantiser at a needed position or a
// component without DC data turns it off everywhere.
void jpeg_finish_progressive(JpegDecoder* d) {
    u32 smooth = 1, any_missing = 0;
    for (u32 i = 0; i < d->component_count; i++) {
        const JpegComponent* c = &d->comp[i];
        for (u32 k = 0; k < 10; k++) smooth &= c->quant[SMOOTH_POSITIONS[k]] != 0;
        smooth &= c->precision[0] != -1;
        // One coefficient short of full precision in one component is enough. Components that are
        // already complete then also go through jpeg_smooth_component, where precision 0 keeps
        // their AC values and change_dc is 0, so they come out as in the plain path.
        for (u32 k = 1; k <= 9; k++) any_missing |= c->precision[k] != 0;
    }
    for (u32 i = 0; i < d->component_count; i++) {
        JpegComponent* c = &d->comp[i];
        if (smooth && any_missing) {
            jpeg_smooth_component(d, c);
            continue;
        }
        // Block counts come from the component's own size, while rows of blocks are
        // blocks_per_line apart, which may include MCU padding. Using bw as the row step would
        // shear the picture whenever the two differ.
        u32 bw = (c->width + 7) / 8, bh = (c->height + 7) / 8;
        for (u32 by = 0; by < bh; by++) {
            for (u32 bx = 0; bx < bw; bx++) {
                jpeg_idct_8x8(c->coefficients + ((u64)by * c->blocks_per_line + bx) * 64, c->quant,
                              c->plane + (u64)by * 8 * c->stride + bx * 8, c->stride);
            }
        }
    }
}

// ---- Upsampling ----

void jpeg_upsample_h2_scalar(const u8* in, u32 n, u8* out) {
    // Doubles a line horizontally: each output is 3/4 of the nearer sample and 1/4 of the next
    // nearest, and the two outermost outputs are plain copies. At least two samples are needed,
    // because in[1] and in[n - 2] are read.
    out[0] = in[0];
    out[1] = (u8)((3 * in[0] + in[1] + 2) >> 2);
    for (u32 i = 1; i + 1 < n; i++) {
        // The bias alternates between 1 and 2 so that exact halves do not all round the same way.
        // Between samples 10 and 20, the left output is (30 + 20 + 2) >> 2 = 13 (from 12.5) and
        // the right one is (60 + 10 + 1) >> 2 = 17 (from 17.5).
        out[2 * i] = (u8)((3 * in[i] + in[i - 1] + 1) >> 2);
        out[2 * i + 1] = (u8)((3 * in[i] + in[i + 1] + 2) >> 2);
    }
    out[2 * n - 2] = (u8)((3 * in[n - 1] + in[n - 2] + 1) >> 2);
    out[2 * n - 1] = in[n - 1];
}

// Must give the same bytes as jpeg_upsample_h2_scalar, which jpeg_kernel_self_test checks; a
// change to the rounding has to be made in both.
void jpeg_upsample_h2(const u8* in, u32 n, u8* out) {
    out[0] = in[0];
    out[1] = (u8)((3 * in[0] + in[1] + 2) >> 2);
    u32 i = 1;
    const __m128i three = _mm_set1_epi16(3), one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
    // The load of next ends at in[i + 8], so i + 9 <= n keeps it inside the line. Starting at i =
    // 1 makes the load at i - 1 valid as well.
    for (; i + 9 <= n; i += 8) {
        __m128i prev = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(in + i - 1)));
        __m128i cur = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(in + i)));
        __m128i next = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(in + i + 1)));
        // Sixteen-bit lanes suffice: the largest sum is 3 * 255 + 255 + 2 = 1022.
        __m128i c3 = _mm_mullo_epi16(cur, three);
        __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, prev), one), 2);
        __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, next), two), 2);
        __m128i e8 = _mm_packus_epi16(even, even), o8 = _mm_packus_epi16(odd, odd);
        // Interleaving puts the even and odd outputs side by side, so eight input samples become
        // sixteen output bytes at 2 * i.
        _mm_storeu_si128((__m128i*)(out + 2 * i), _mm_unpacklo_epi8(e8, o8));
    }
    // Finishes the inner samples the vector loop left over; the last sample has no right neighbour
    // and is written separately below.
    for (; i + 1 < n; i++) {
        out[2 * i] = (u8)((3 * in[i] + in[i - 1] + 1) >> 2);
        out[2 * i + 1] = (u8)((3 * in[i] + in[i + 1] + 2) >> 2);
    }
    out[2 * n - 2] = (u8)((3 * in[n - 1] + in[n - 2] + 1) >> 2);
    out[2 * n - 1] = in[n - 1];
}

// Doubles vertically by mixing the nearer line with the farther one at 3:1. The caller supplies
// the bias, so that alternate output rows round halves differently.
void jpeg_upsample_v2_scalar(const u8* near, const u8* far, u32 n, u32 bias, u8* out) {
    for (u32 i = 0; i < n; i++) out[i] = (u8)((3 * near[i] + far[i] + bias) >> 2);
}

void jpeg_upsample_v2(const u8* near, const u8* far, u32 n, u32 bias, u8* out) {
    u32 i = 0;
    const __m128i three = _mm_set1_epi16(3), b = _mm_set1_epi16((i16)bias);
    // No horizontal neighbours are read here, so whole groups of eight can be used right up to n.
    for (; i + 8 <= n; i += 8) {
        __m128i a = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(near + i)));
        __m128i f = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(far + i)));
        __m128i r = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, three), f), b), 2);
        _mm_storel_epi64((__m128i*)(out + i), _mm_packus_epi16(r, r));
    }
    for (; i < n; i++) out[i] = (u8)((3 * near[i] + far[i] + bias) >> 2);
}

// The vertical 3:1 mix, left unrounded with a maximum of 1020, so that the horizontal step can
// round once for both directions.
static inline u32 tri(const u8* near, const u8* far, u32 i) {
    return 3u * near[i] + far[i];
}

void jpeg_upsample_hv2_scalar(const u8* near, const u8* far, u32 n, u8* out) {
    // Horizontal weights of 3:1 over tri give 9:3:3:1 in sixteenths. The end outputs have no outer
    // neighbour and use 4 * tri instead, which keeps the divisor at 16.
    out[0] = (u8)((4 * tri(near, far, 0) + 8) >> 4);
    out[1] = (u8)((3 * tri(near, far, 0) + tri(near, far, 1) + 7) >> 4);
    for (u32 i = 1; i + 1 < n; i++) {
        // The biases 8 and 7 split exact halves between the two outputs. If both lines hold 10 and
        // 20, tri is 40 and 80: the output right of the 10 is (120 + 80 + 7) >> 4 = 12, and the
        // one left of the 20 is (240 + 40 + 8) >> 4 = 18.
        out[2 * i] = (u8)((3 * tri(near, far, i) + tri(near, far, i - 1) + 8) >> 4);
        out[2 * i + 1] = (u8)((3 * tri(near, far, i) + tri(near, far, i + 1) + 7) >> 4);
    }
    out[2 * n - 2] = (u8)((3 * tri(near, far, n - 1) + tri(near, far, n - 2) + 8) >> 4);
    out[2 * n - 1] = (u8)((4 * tri(near, far, n - 1) + 7) >> 4);
}

// Eight tri values at once in 16-bit lanes; reads eight bytes from both lines starting at i.
static inline __m128i tri_vec(const u8* near, const u8* far, u32 i) {
    __m128i a = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(near + i)));
    __m128i f = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i*)(far + i)));
    return _mm_add_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(3)), f);
}

void jpeg_upsample_hv2(const u8* near, const u8* far, u32 n, u8* out) {
    out[0] = (u8)((4 * tri(near, far, 0) + 8) >> 4);
    out[1] = (u8)((3 * tri(near, far, 0) + tri(near, far, 1) + 7) >> 4);
    u32 i = 1;
    const __m128i three = _mm_set1_epi16(3), eight = _mm_set1_epi16(8), seven = _mm_set1_epi16(7);
    // Same bound as in jpeg_upsample_h2, because tri_vec at i + 1 reads up to index i + 8 of both
    // lines. The largest sum, 4 * 1020 + 8 = 4088, fits a 16-bit lane.
    for (; i + 9 <= n; i += 8) {
        __m128i prev = tri_vec(near, far, i - 1), cur = tri_vec(near, far, i), next = tri_vec(near, far, i + 1);
        __m128i c3 = _mm_mullo_epi16(cur, three);
        __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, prev), eight), 4);
        __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(c3, next), seven), 4);
        __m128i e8 = _mm_packus_epi16(even, even), o8 = _mm_packus_epi16(odd, odd);
        _mm_storeu_si128((__m128i*)(out + 2 * i), _mm_unpacklo_epi8(e8, o8));
    }
    for (; i + 1 < n; i++) {
        out[2 * i] = (u8)((3 * tri(near, far, i) + tri(near, far, i - 1) + 8) >> 4);
        out[2 * i + 1] = (u8)((3 * tri(near, far, i) + tri(near, far, i + 1) + 7) >> 4);
    }
    out[2 * n - 2] = (u8)((3 * tri(near, far, n - 1) + tri(near, far, n - 2) + 8) >> 4);
    out[2 * n - 1] = (u8)((4 * tri(near, far, n - 1) + 7) >> 4);
}

enum JpegUpsampleMode {
    JPEG_UPSAMPLE_NONE = 0,
    JPEG_UPSAMPLE_V2 = 1,
    JPEG_UPSAMPLE_H2 = 2,
    JPEG_UPSAMPLE_HV2 = 3,
    JPEG_UPSAMPLE_REPLICATE = 4,
};

// Picks the kernel from how many output pixels one component sample covers in each direction. The
// interpolating horizontal kernels read neighbours on both sides, so components up to two samples
// wide are replicated instead, as are ratios other than 1 and 2.
static u32 jpeg_upsample_mode(const JpegDecoder* d, const JpegComponent* c) {
    u32 h = d->hmax / c->h, v = d->vmax / c->v;
    if (h == 1 && v == 1) return JPEG_UPSAMPLE_NONE;
    if (h == 1 && v == 2) return JPEG_UPSAMPLE_V2;
    if (h == 2 && v == 1) return c->width > 2 ? JPEG_UPSAMPLE_H2 : JPEG_UPSAMPLE_REPLICATE;
    if (h == 2 && v == 2) return c->width > 2 ? JPEG_UPSAMPLE_HV2 : JPEG_UPSAMPLE_REPLICATE;
    return JPEG_UPSAMPLE_REPLICATE;
}

// Returns one full-width line of a component for output row y. In mode NONE this points straight
// into the plane and row is untouched; otherwise row is filled and must hold c->width times the
// horizontal ratio. The result is therefore valid only until the same buffer is used for the next
// row.
const u8* jpeg_upsample_row(JpegDecoder* d, u32 component, u32 mode, u32 y, u8* row) {
    const JpegComponent* c = &d->comp[component];
    u32 h = d->hmax / c->h, v = d->vmax / c->v;
    const u8* line = c->plane + (u64)(y / v) * c->stride;
    if (mode == JPEG_UPSAMPLE_NONE) return line;
    if (mode == JPEG_UPSAMPLE_H2) {
        jpeg_upsample_h2(line, c->width, row);
        return row;
    }
    if (mode == JPEG_UPSAMPLE_REPLICATE) {
        // Vertical replication needs no work of its own, since y / v already selected the same
        // line for v output rows.
        for (u32 i = 0; i < c->width; i++) memset(row + (u64)i * h, line[i], h);
        return row;
    }
    u32 near_line = y >> 1, far_line;
    if (y & 1) {
        far_line = near_line + 1 < c->height ? near_line + 1 : near_line;
    } else {
        far_line = near_line ? near_line - 1 : 0;
    }
    const u8* near = c->plane + (u64)near_line * c->stride;
    const u8* far = c->plane + (u64)far_line * c->stride;
    if (mode == JPEG_UPSAMPLE_V2) {
        // The bias is 1 on even rows and 2 on odd ones, the same alternation that the horizontal
        // kernel applies along a line.
        jpeg_upsample_v2(near, far, c->width, 1 + (y & 1), row);
    } else {
        jpeg_upsample_hv2(near, far, c->width, row);
    }
    return row;
}

// ---- Colour ----

static inline u32 clamp255(i32 x) {
    return x < 0 ? 0 : (x > 255 ? 255 : (u32)x);
}

// The product of two values in 0..255 divided by 255 and rounded, without a division. For 200 *
// 128, t = 25728 and (25728 + 100) >> 8 = 100, where the exact value is 100.39.
static inline u32 mul255(u32 a, u32 b) {
    u32 t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// Fills four runs of 256 entries in 16.16 fixed point: red from Cr, blue from Cb, then green's Cr
// and Cb parts. The table must hold 1024 entries.
void jpeg_color_table(i32* table) {
    for (i32 i = 0; i < 256; i++) {
        table[i] = (91881 * (i - 128) + 32768) >> 16;
        table[256 + i] = (116130 * (i - 128) + 32768) >> 16;
        // The green parts stay unshifted, and only the Cb run carries the rounding half, because
        // ycc_to_rgb adds the two before its single shift. Shifting each part first would round
        // twice and no longer match the vector kernel.
        table[512 + i] = -46802 * (i - 128);
        table[768 + i] = -22554 * (i - 128) + 32768;
    }
}

static inline void ycc_to_rgb(const i32* t, u32 y, u32 cb, u32 cr, u32* r, u32* g, u32* b) {
    *r = clamp255((i32)y + t[cr]);
    *g = clamp255((i32)y + ((t[768 + cb] + t[512 + cr]) >> 16));
    *b = clamp255((i32)y + t[256 + cb]);
}

void jpeg_ycbcr_row_scalar(const i32* table, const u8* y, const u8* cb, const u8* cr, u32 n, u8* out) {
    for (u32 i = 0; i < n; i++) {
        u32 r, g, b;
        ycc_to_rgb(table, y[i], cb[i], cr[i], &r, &g, &b);
        out[4 * i] = (u8)r, out[4 * i + 1] = (u8)g, out[4 * i + 2] = (u8)b, out[4 * i + 3] = 255;
    }
}

// Four pixels a step; returns how many pixels it converted (a multiple of 4).
u32 jpeg_ycbcr_row(const u8* y, const u8* cb, const u8* cr, u32 n, u8* out) {
    // The tables are replaced by direct multiplication with the same constants, and the products
    // fit 32 bits since the chroma offset is within -128..127. The caller converts the up to three
    // remaining pixels with the scalar function.
    const __m128i k128 = _mm_set1_epi32(128), half = _mm_set1_epi32(32768);
    const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi32(255), alpha = _mm_set1_epi32((i32)0xFF000000u);
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        u32 wy, wb, wr;
        // Copies exactly four bytes per plane, so nothing past pixel i + 3 is read and the
        // pointers need no alignment.
        memcpy(&wy, y + i, 4);
        memcpy(&wb, cb + i, 4);
        memcpy(&wr, cr + i, 4);
        __m128i vy = _mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)wy));
        __m128i vb = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)wb)), k128);
        __m128i vr = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)wr)), k128);
        __m128i rr = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(vr, _mm_set1_epi32(91881)), half), 16);
        __m128i bb = _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(vb, _mm_set1_epi32(116130)), half), 16);
        // Both chroma products and the half are added before the one shift, as the table version
        // does. The arithmetic shift keeps negative sums negative.
        __m128i gg = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(vr, _mm_set1_epi32(-46802)),
                                                                _mm_mullo_epi32(vb, _mm_set1_epi32(-22554))),
                                                  half),
                                    16);
        __m128i r = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(vy, rr), zero), max);
        __m128i g = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(vy, gg), zero), max);
        __m128i b = _mm_min_epi32(_mm_max_epi32(_mm_add_epi32(vy, bb), zero), max);
        // Red sits in the lowest byte of each little-endian lane, so the bytes land in memory as
        // R, G, B, A.
        __m128i px = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(g, 8)), _mm_or_si128(_mm_slli_epi32(b, 16), alpha));
        _mm_storeu_si128((__m128i*)(out + 4 * i), px);
    }
    return i;
}

void jpeg_gray_row_scalar(const u8* y, u32 n, u8* out) {
    for (u32 i = 0; i < n; i++) out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = y[i], out[4 * i + 3] = 255;
}

u32 jpeg_gray_row(const u8* y, u32 n, u8* out) {
    // Multiplying a byte by 0x010101 copies it into the three low bytes: 0x7F becomes 0x7F7F7F.
    // The top byte stays zero for alpha to fill.
    const __m128i grey = _mm_set1_epi32(0x010101), alpha = _mm_set1_epi32((i32)0xFF000000u);
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        u32 w;
        memcpy(&w, y + i, 4);
        __m128i v = _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)w)), grey);
        _mm_storeu_si128((__m128i*)(out + 4 * i), _mm_or_si128(v, alpha));
    }
    return i;
}

void jpeg_rgb_row_scalar(const u8* r, const u8* g, const u8* b, u32 n, u8* out) {
    for (u32 i = 0; i < n; i++) out[4 * i] = r[i], out[4 * i + 1] = g[i], out[4 * i + 2] = b[i], out[4 * i + 3] = 255;
}

u32 jpeg_rgb_row(const u8* r, const u8* g, const u8* b, u32 n, u8* out) {
    const __m128i alpha = _mm_set1_epi32((i32)0xFF000000u);
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        u32 wr, wg, wb;
        memcpy(&wr, r + i, 4);
        memcpy(&wg, g + i, 4);
        memcpy(&wb, b + i, 4);
        __m128i vr = _mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)wr));
        __m128i vg = _mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)wg));
        __m128i vb = _mm_cvtepu8_epi32(_mm_cvtsi32_si128((i32)wb));
        __m128i px = _mm_or_si128(_mm_or_si128(vr, _mm_slli_epi32(vg, 8)), _mm_or_si128(_mm_slli_epi32(vb, 16), alpha));
        _mm_storeu_si128((__m128i*)(out + 4 * i), px);
    }
    return i;
}

// Writes d->width * d->height tightly packed RGBA pixels from the finished component planes, so
// the planes must be complete before the call.
u32 jpeg_output_rgba(JpegDecoder* d, u8* rgba) {
    i32* table = (i32*)d->allocator->alloc(d->allocator->user, 4 * 256 * 4, 16, 0);
    jpeg_color_table(table);
    u32 modes[4];
    u8* buffers[4];
    const u8* rows[4];
    for (u32 i = 0; i < d->component_count; i++) {
        const JpegComponent* c = &d->comp[i];
        modes[i] = jpeg_upsample_mode(d, c);
        // The modes and line buffers are set up once per component, and each buffer is reused for
        // all rows.
        buffers[i] = (u8*)d->allocator->alloc(d->allocator->user, (u64)(d->hmax / c->h) * c->width + 16, 16, 0);
    }
    JpegColor color = jpeg_color_of(d);
    u32 w = d->width;
    for (u32 y = 0; y < d->height; y++) {
        for (u32 i = 0; i < d->component_count; i++) rows[i] = jpeg_upsample_row(d, i, modes[i], y, buffers[i]);
        u8* out = rgba + (u64)y * w * 4;
        u32 x = 0;
        // The vector kernels return in x how many pixels they converted, and the scalar versions
        // continue from there. CMYK and YCCK have no vector kernel and start at x = 0.
        switch (color) {
            case JPEG_COLOR_GRAY:
                x = jpeg_gray_row(rows[0], w, out);
                jpeg_gray_row_scalar(rows[0] + x, w - x, out + 4 * x);
                break;
            case JPEG_COLOR_YCBCR:
                x = jpeg_ycbcr_row(rows[0], rows[1], rows[2], w, out);
                jpeg_ycbcr_row_scalar(table, rows[0] + x, rows[1] + x, rows[2] + x, w - x, out + 4 * x);
                break;
            case JPEG_COLOR_RGB:
                x = jpeg_rgb_row(rows[0], rows[1], rows[2], w, out);
                jpeg_rgb_row_scalar(rows[0] + x, rows[1] + x, rows[2] + x, w - x, out + 4 * x);
                break;
            case JPEG_COLOR_CMYK: {
                // The products below treat 255 as no ink. With an Adobe marker the samples are
                // used as stored; without one they are inverted first, so C = 0 and K = 0 give 255
                // * 255 / 255 = 255, which is full white.
                u32 flip = d->adobe_seen ? 0 : 255;
                for (; x < w; x++) {
                    u32 k = rows[3][x] ^ flip;
                    out[4 * x] = (u8)mul255(rows[0][x] ^ flip, k);
                    out[4 * x + 1] = (u8)mul255(rows[1][x] ^ flip, k);
                    out[4 * x + 2] = (u8)mul255(rows[2][x] ^ flip, k);
                    out[4 * x + 3] = 255;
                }
                break;
            }
            case JPEG_COLOR_YCCK:
                for (; x < w; x++) {
                    // K is used as stored here whatever adobe_seen says, and the converted R, G
                    // and B are inverted before being scaled by it.
                    u32 r, g, b, k = rows[3][x];
                    ycc_to_rgb(table, rows[0][x], rows[1][x], rows[2][x], &r, &g, &b);
                    out[4 * x] = (u8)mul255(255 - r, k);
                    out[4 * x + 1] = (u8)mul255(255 - g, k);
                    out[4 * x + 2] = (u8)mul255(255 - b, k);
                    out[4 * x + 3] = 255;
                }
                break;
        }
    }
    return 1;
}

// ---- Self-test ----

u32 jpeg_kernel_self_test(Allocator* allocator) {
    u8* cb = (u8*)allocator->alloc(allocator->user, 65536, 16, 0);
    u8* cr = (u8*)allocator->alloc(allocator->user, 65536, 16, 0);
    u8* ys = (u8*)allocator->alloc(allocator->user, 65536, 16, 0);
    u8* a = (u8*)allocator->alloc(allocator->user, 262144, 16, 0);
    u8* b = (u8*)allocator->alloc(allocator->user, 262144, 16, 0);
    i32 table[1024];
    jpeg_color_table(table);
    u32 bad = 0;
    // cb runs through 0..255 while cr steps once per 256 entries, so the 65536 pixels hold each
    // chroma pair exactly once. With the loop over y, all 2^24 input colours are compared.
    for (u32 i = 0; i < 65536; i++) cb[i] = (u8)i, cr[i] = (u8)(i >> 8);
    for (u32 y = 0; y < 256; y++) {
        memset(ys, (int)y, 65536);
        // 65536 is a multiple of four, so the kernel must report the whole row as converted; a
        // shorter count is also a failure.
        bad += jpeg_ycbcr_row(ys, cb, cr, 65536, a) != 65536;
        jpeg_ycbcr_row_scalar(table, ys, cb, cr, 65536, b);
        for (u32 i = 0; i < 65536; i++) bad += memcmp(a + 4 * i, b + 4 * i, 4) != 0;
    }
    bad += jpeg_gray_row(cb, 65536, a) != 65536;
    jpeg_gray_row_scalar(cb, 65536, b);
    for (u32 i = 0; i < 65536; i++) bad += memcmp(a + 4 * i, b + 4 * i, 4) != 0;
    bad += jpeg_rgb_row(cb, cr, ys, 65536, a) != 65536;
    jpeg_rgb_row_scalar(cb, cr, ys, 65536, b);
    for (u32 i = 0; i < 65536; i++) bad += memcmp(a + 4 * i, b + 4 * i, 4) != 0;
    // A fixed seed makes the test rows the same on every run.
    u32 x = 0x9E3779B9u;
    u8 near[300], far[300];
    // Starts at 3, the narrowest width for which jpeg_upsample_mode picks the horizontal kernels.
    // The range up to 300 exercises the scalar tails at all remainders of the eight-sample step.
    for (u32 n = 3; n <= 300; n++) {
        for (u32 trial = 0; trial < 64; trial++) {
            for (u32 i = 0; i < n; i++) {
                x = 1664525u * x + 1013904223u;
                near[i] = (u8)(x >> 24);
                far[i] = (u8)(x >> 16);
            }
            jpeg_upsample_h2(near, n, a);
            jpeg_upsample_h2_scalar(near, n, b);
            bad += memcmp(a, b, 2 * n) != 0;
            jpeg_upsample_hv2(near, far, n, a);
            jpeg_upsample_hv2_scalar(near, far, n, b);
            bad += memcmp(a, b, 2 * n) != 0;
            // 1 and 2 are the two biases that jpeg_upsample_row passes.
            for (u32 bias = 1; bias <= 2; bias++) {
                jpeg_upsample_v2(near, far, n, bias, a);
                jpeg_upsample_v2_scalar(near, far, n, bias, b);
                bad += memcmp(a, b, n) != 0;
            }
        }
    }
    return bad;
}

}  // namespace QV_LEVEL_NS
