// The WebP pixel kernels for one CPU level: the twelve VP8 loop filters, YUV to RGBA conversion
// with fancy chroma upsampling, and alpha insertion into RGBA rows, each with a scalar form
// written from the definitions and the form the decoder runs. Built once per level with
// QV_LEVEL_NS naming the namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

static inline i32 clamp255(i32 v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
static inline i32 sclamp128(i32 v) {
    return v < -128 ? -128 : v > 127 ? 127 : v;
}
// This bound applies after the shift by 3 and gives the same result as saturating the sum to a
// signed byte first: a sum of 204 shifts to 25 and clamps to 15, and 127 >> 3 is also 15.
static inline i32 sclamp16(i32 v) {
    return v < -16 ? -16 : v > 15 ? 15 : v;
}
static inline i32 absi(i32 v) {
    return v < 0 ? -v : v;
}

// ---- Loop filters: one position, p pointing at q0, `step` across the edge ----

static inline i32 lf_edge_ok(const u8* p, i64 step, i32 thresh) {
    // The pixels are p1, p0 | q0, q1 at offsets -2, -1, 0 and 1 steps. With thresh 20 the limit is
    // 41, so a jump of 10 between p0 and q0 costs 40 and passes only if p1 and q1 differ by at
    // most 1.
    return 4 * absi(p[-step] - p[0]) + absi(p[-2 * step] - p[step]) <= 2 * thresh + 1;
}

// Moves p0 up and q0 down by about a / 8. The two roundings differ by one when a leaves remainder
// 4 modulo 8: a = 4 gives f1 = 1 and f2 = 0, so only q0 moves.
static inline void lf_adjust(u8* p, i64 step, i32 a) {
    i32 f1 = sclamp16((a + 4) >> 3), f2 = sclamp16((a + 3) >> 3);
    p[-step] = (u8)clamp255(p[-step] + f2);
    p[0] = (u8)clamp255(p[0] - f1);
}

static inline void lf_simple_at(u8* p, i64 step, i32 thresh) {
    if (!lf_edge_ok(p, step, thresh)) return;
    // For p1 = p0 = 100 and q0 = q1 = 110, a is 30 - 10 = 20, so f1 = 3 and f2 = 2 and the edge
    // becomes 102 | 107. Only the p1 - q1 term is clamped here; lf_adjust bounds the rest.
    lf_adjust(p, step, 3 * (p[0] - p[-step]) + sclamp128(p[-2 * step] - p[step]));
}

// Filters one position of a normal edge. All eight pixels are read before any is written, so every
// tap works from unfiltered values. p3 and q3 only take part in the flatness test and are never
// changed.
static inline void lf_normal_at(u8* p, i64 step, i32 thresh, i32 ithresh, i32 hev_thresh, i32 macroblock_edge) {
    i32 p3 = p[-4 * step], p2 = p[-3 * step], p1 = p[-2 * step], p0 = p[-step];
    i32 q0 = p[0], q1 = p[step], q2 = p[2 * step], q3 = p[3 * step];
    if (!lf_edge_ok(p, step, thresh)) return;
    // A step above ithresh between any two neighbours on the same side counts as picture detail,
    // and the position is left alone. Equality still passes.
    if (absi(p3 - p2) > ithresh || absi(p2 - p1) > ithresh || absi(p1 - p0) > ithresh || absi(q3 - q2) > ithresh ||
        absi(q2 - q1) > ithresh || absi(q1 - q0) > ithresh) {
        return;
    }
    // With a large step next to the edge only p0 and q0 move, and the p1 - q1 term is used. The
    // smoother branches below would spread the change further out.
    if (absi(p1 - p0) > hev_thresh || absi(q1 - q0) > hev_thresh) {
        lf_adjust(p, step, 3 * (q0 - p0) + sclamp128(p1 - q1));
        return;
    }
    if (macroblock_edge) {
        // The weights 27, 18 and 9 fade the correction with distance from the edge. For w = 20 the
        // three steps are 603 >> 7 = 4, 423 >> 7 = 3 and 243 >> 7 = 1.
        i32 w = sclamp128(sclamp128(p1 - q1) + 3 * (q0 - p0));
        i32 a = (27 * w + 63) >> 7;
        p[-step] = (u8)clamp255(p0 + a);
        p[0] = (u8)clamp255(q0 - a);
        a = (18 * w + 63) >> 7;
        p[-2 * step] = (u8)clamp255(p1 + a);
        p[step] = (u8)clamp255(q1 - a);
        a = (9 * w + 63) >> 7;
        p[-3 * step] = (u8)clamp255(p2 + a);
        p[2 * step] = (u8)clamp255(q2 - a);
        return;
    }
    // Inner edges leave out the p1 - q1 term and change two pixels a side, the outer one by half
    // as much: a = 30 gives f1 = f2 = 4 and f3 = 2.
    i32 a = 3 * (q0 - p0);
    i32 f1 = sclamp16((a + 4) >> 3), f2 = sclamp16((a + 3) >> 3), f3 = (f1 + 1) >> 1;
    p[-2 * step] = (u8)clamp255(p1 + f3);
    p[-step] = (u8)clamp255(p0 + f2);
    p[0] = (u8)clamp255(q0 - f1);
    p[step] = (u8)clamp255(q1 - f3);
}

// Positions along an edge: `along` between positions, `across` over the edge.
static void lf_simple_edge(u8* p, i64 along, i64 across, i32 n, i32 thresh) {
    // Each position touches only pixels on its own line across the edge, so the order of positions
    // does not affect the result.
    for (i32 i = 0; i < n; i++) lf_simple_at(p + i * along, across, thresh);
}

static void lf_normal_edge(u8* p, i64 along, i64 across, i32 n, i32 t, i32 it, i32 hev, i32 mb) {
    for (i32 i = 0; i < n; i++) lf_normal_at(p + i * along, across, t, it, hev, mb);
}

void vp8_lf_simple_top16_ref(u8* p, i32 stride, i32 thresh) {
    lf_simple_edge(p, 1, stride, 16, thresh);
}
void vp8_lf_simple_left16_ref(u8* p, i32 stride, i32 thresh) {
    lf_simple_edge(p, stride, 1, 16, thresh);
}
void vp8_lf_simple_inner_rows16_ref(u8* p, i32 stride, i32 thresh) {
    for (i32 k = 4; k < 16; k += 4) lf_simple_edge(p + (i64)k * stride, 1, stride, 16, thresh);
}
void vp8_lf_simple_inner_cols16_ref(u8* p, i32 stride, i32 thresh) {
    for (i32 k = 4; k < 16; k += 4) lf_simple_edge(p + k, stride, 1, 16, thresh);
}
void vp8_lf_top16_ref(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_edge(p, 1, stride, 16, t, it, hev, 1);
}
void vp8_lf_left16_ref(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_edge(p, stride, 1, 16, t, it, hev, 1);
}
void vp8_lf_inner_rows16_ref(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    // The edges must run in ascending order. Each one reads four rows either side and writes two,
    // so the edge at row 8 reads rows 4 and 5 after the edge at row 4 has changed them.
    for (i32 k = 4; k < 16; k += 4) lf_normal_edge(p + (i64)k * stride, 1, stride, 16, t, it, hev, 0);
}
void vp8_lf_inner_cols16_ref(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    for (i32 k = 4; k < 16; k += 4) lf_normal_edge(p + k, stride, 1, 16, t, it, hev, 0);
}
void vp8_lf_top8uv_ref(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_edge(u, 1, stride, 8, t, it, hev, 1);
    lf_normal_edge(v, 1, stride, 8, t, it, hev, 1);
}
void vp8_lf_left8uv_ref(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_edge(u, stride, 1, 8, t, it, hev, 1);
    lf_normal_edge(v, stride, 1, 8, t, it, hev, 1);
}
void vp8_lf_inner_row8uv_ref(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    // An 8x8 chroma block has a single inner edge, at row 4, so there is no loop as there is for
    // luma.
    lf_normal_edge(u + 4 * (i64)stride, 1, stride, 8, t, it, hev, 0);
    lf_normal_edge(v + 4 * (i64)stride, 1, stride, 8, t, it, hev, 0);
}
void vp8_lf_inner_col8uv_ref(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_edge(u + 4, stride, 1, 8, t, it, hev, 0);
    lf_normal_edge(v + 4, stride, 1, 8, t, it, hev, 0);
}

// ---- Vector loop filters across horizontal edges: 16 positions per step ----

static inline __m128i lf_abs_diff(__m128i a, __m128i b) {
    // Unsigned saturation makes one of the two differences 0, so the OR yields the other: for 5
    // and 9 it is 0 | 4.
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Lanes where 4|p0 - q0| + |p1 - q1| <= 2 * thresh + 1, computed in 16-bit lanes.
static inline __m128i lf_edge_mask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, i32 thresh) {
    __m128i zero = _mm_setzero_si128();
    __m128i d0 = lf_abs_diff(p0, q0), d1 = lf_abs_diff(p1, q1);
    // Byte lanes would be too narrow: the sum can reach 4 * 255 + 255 = 1275. The limit is
    // compared as a signed 16-bit value, so 2 * thresh + 1 has to fit in one.
    __m128i limit = _mm_set1_epi16((i16)(2 * thresh + 1));
    __m128i lo = _mm_add_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(d0, zero), 2), _mm_unpacklo_epi8(d1, zero));
    __m128i hi = _mm_add_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(d0, zero), 2), _mm_unpackhi_epi8(d1, zero));
    // The compare finds lanes over the limit, as there is no less-or-equal form. The pack keeps 0
    // and -1 as they are, and the XOR then inverts the result into a pass mask.
    __m128i over = _mm_packs_epi16(_mm_cmpgt_epi16(lo, limit), _mm_cmpgt_epi16(hi, limit));
    return _mm_xor_si128(over, _mm_set1_epi8(-1));
}

// Flipping the top bit maps 0..255 to -128..127, and applying it again maps back. In this form
// signed saturation stops exactly where the scalar code's clamp255 does.
static inline __m128i lf_signed(__m128i v) {
    return _mm_xor_si128(v, _mm_set1_epi8((char)0x80));
}

// Signed (a >> 3) per byte, arithmetic.
static inline __m128i lf_sra3(__m128i a) {
    // SSE has no byte-wise arithmetic shift. Pairing each byte with itself puts it in the top half
    // of a 16-bit lane, so a shift by 8 + 3 extends the sign and drops the lower copy: -20 becomes
    // -3.
    __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(a, a), 11);
    __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(a, a), 11);
    return _mm_packs_epi16(lo, hi);
}

// The common adjustment on signed samples: a = sat(sat(outer) + 3 (q0 - p0)) with `outer` the
// (already masked) p1 - q1 term; returns f1 and updates p0, q0 in the lanes of mask.
static inline __m128i lf_common(__m128i* p0s, __m128i* q0s, __m128i outer, __m128i mask) {
    __m128i d = _mm_subs_epi8(*q0s, *p0s);
    // The outer term has to go in before the three differences. With outer = -40 and d = 50 the
    // sums run 10, 60, 110, which is right; adding d first would saturate at 127 and end at 87.
    // Once a sum saturates in the direction of d it stays there, so the result matches a single
    // clamp of the full sum.
    __m128i a = _mm_adds_epi8(outer, d);
    a = _mm_adds_epi8(a, d);
    a = _mm_adds_epi8(a, d);
    // Lanes outside the mask get a = 0, and then both 4 >> 3 and 3 >> 3 are 0, so their pixels
    // pass through unchanged.
    a = _mm_and_si128(a, mask);
    __m128i f1 = lf_sra3(_mm_adds_epi8(a, _mm_set1_epi8(4)));
    __m128i f2 = lf_sra3(_mm_adds_epi8(a, _mm_set1_epi8(3)));
    *q0s = _mm_subs_epi8(*q0s, f1);
    *p0s = _mm_adds_epi8(*p0s, f2);
    return f1;
}

// Simple filter for 16 positions at once. p points at the q0 row, and two rows above and one below
// it must be readable. Both middle rows are stored whole, with unselected lanes getting their old
// values back.
static void lf_simple_h16(u8* p, i32 stride, i32 thresh) {
    __m128i p1 = _mm_loadu_si128((const __m128i*)(p - 2 * stride));
    __m128i p0 = _mm_loadu_si128((const __m128i*)(p - stride));
    __m128i q0 = _mm_loadu_si128((const __m128i*)p);
    __m128i q1 = _mm_loadu_si128((const __m128i*)(p + stride));
    __m128i mask = lf_edge_mask(p1, p0, q0, q1, thresh);
    __m128i p0s = lf_signed(p0), q0s = lf_signed(q0);
    lf_common(&p0s, &q0s, _mm_subs_epi8(lf_signed(p1), lf_signed(q1)), mask);
    _mm_storeu_si128((__m128i*)(p - stride), lf_signed(p0s));
    _mm_storeu_si128((__m128i*)p, lf_signed(q0s));
}

// Normal filter across a horizontal edge for 16 lanes (8 when `half`: the low 8 bytes of two
// rows a and b sharing one vector).
static void lf_normal_h(u8* const* rows, i32 thresh, i32 ithresh, i32 hev_thresh, i32 macroblock_edge) {
    // The rows are p3, p2, p1, p0, q0, q1, q2, q3, each with 16 readable bytes. The pointers need
    // not be evenly spaced or aligned, which lets callers pass picture rows or a staging buffer.
    __m128i v[8];
    for (i32 i = 0; i < 8; i++) v[i] = _mm_loadu_si128((const __m128i*)rows[i]);
    __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
    __m128i it = _mm_set1_epi8((char)ithresh);
    // The largest of the six neighbour differences is kept per lane, so a single comparison
    // against ithresh replaces the six tests of the scalar form.
    __m128i inner = lf_abs_diff(p3, p2);
    inner = _mm_max_epu8(inner, lf_abs_diff(p2, p1));
    __m128i dp = lf_abs_diff(p1, p0), dq = lf_abs_diff(q1, q0);
    inner = _mm_max_epu8(inner, dp);
    inner = _mm_max_epu8(inner, lf_abs_diff(q3, q2));
    inner = _mm_max_epu8(inner, lf_abs_diff(q2, q1));
    inner = _mm_max_epu8(inner, dq);
    // A saturating subtraction leaves 0 exactly when inner <= ithresh, which stands in for an
    // unsigned byte compare. The cast to char only keeps the bit pattern, so thresholds up to 255
    // work.
    __m128i ok = _mm_cmpeq_epi8(_mm_subs_epu8(inner, it), _mm_setzero_si128());
    __m128i mask = _mm_and_si128(ok, lf_edge_mask(p1, p0, q0, q1, thresh));
    __m128i ht = _mm_set1_epi8((char)hev_thresh);
    // The same zero test, inverted, marks lanes where dp or dq exceeds hev_thresh.
    __m128i hev =
        _mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(dp, ht), _mm_setzero_si128()), _mm_set1_epi8(-1)),
                     _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(dq, ht), _mm_setzero_si128()), _mm_set1_epi8(-1)));
    __m128i p2s = lf_signed(p2), p1s = lf_signed(p1), p0s = lf_signed(p0);
    __m128i q0s = lf_signed(q0), q1s = lf_signed(q1), q2s = lf_signed(q2);
    __m128i outer = _mm_subs_epi8(p1s, q1s);
    // High edge variance: the two-pixel adjustment with the outer taps.
    __m128i hev_mask = _mm_and_si128(mask, hev);
    // The high-variance result is worked out on copies, because the other branch must start from
    // the unfiltered p0 and q0. The two results are merged by mask at the end.
    __m128i p0h = p0s, q0h = q0s;
    lf_common(&p0h, &q0h, _mm_and_si128(outer, hev_mask), hev_mask);
    // Every lane falls into one of three groups: hev_mask, rest, or neither. Neither means the
    // lane failed the edge or flatness test and must keep its pixels.
    __m128i rest = _mm_andnot_si128(hev, mask);
    if (macroblock_edge) {
        // w = sat(sat(p1 - q1) + 3 (q0 - p0)); taps 27, 18, 9 in 16-bit lanes.
        __m128i d = _mm_subs_epi8(q0s, p0s);
        __m128i w = _mm_adds_epi8(_mm_adds_epi8(_mm_adds_epi8(outer, d), d), d);
        // Where w is 0 each tap gives 63 >> 7 = 0, so lanes outside rest need no blending for p1,
        // p2, q1 and q2.
        w = _mm_and_si128(w, rest);
        __m128i wl = _mm_srai_epi16(_mm_unpacklo_epi8(w, w), 8), wh = _mm_srai_epi16(_mm_unpackhi_epi8(w, w), 8);
        // The products stay within 16 bits, as 128 * 27 + 63 is 3519, and the shifted values lie
        // in -27..27, so the pack back to bytes loses nothing.
        auto tap = [&](i16 k) {
            __m128i c63 = _mm_set1_epi16(63), kk = _mm_set1_epi16(k);
            __m128i lo = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wl, kk), c63), 7);
            __m128i hi = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wh, kk), c63), 7);
            return _mm_packs_epi16(lo, hi);
        };
        __m128i a0 = tap(27), a1 = tap(18), a2 = tap(9);
        __m128i sel = hev_mask;
        // Lanes in hev_mask take the earlier two-pixel result. All others take p0 plus the tap,
        // which is 0 in lanes that are not filtered.
        p0s = _mm_or_si128(_mm_and_si128(sel, p0h), _mm_andnot_si128(sel, _mm_adds_epi8(p0s, a0)));
        q0s = _mm_or_si128(_mm_and_si128(sel, q0h), _mm_andnot_si128(sel, _mm_subs_epi8(q0s, a0)));
        p1s = _mm_adds_epi8(p1s, a1);
        q1s = _mm_subs_epi8(q1s, a1);
        p2s = _mm_adds_epi8(p2s, a2);
        q2s = _mm_subs_epi8(q2s, a2);
    } else {
        __m128i p0r = p0s, q0r = q0s;
        // The zero outer term drops p1 - q1, as the scalar inner-edge branch does. f1 is needed
        // again to derive the smaller step for p1 and q1.
        __m128i f1 = lf_common(&p0r, &q0r, _mm_setzero_si128(), rest);
        // f3 = (f1 + 1) >> 1, signed.
        __m128i f3 = _mm_packs_epi16(
            _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(f1, f1), 8), _mm_set1_epi16(1)), 1),
            _mm_srai_epi16(_mm_add_epi16(_mm_srai_epi16(_mm_unpackhi_epi8(f1, f1), 8), _mm_set1_epi16(1)), 1));
        f3 = _mm_and_si128(f3, rest);
        // p0r already equals the original p0 outside rest, so choosing between it and p0h covers
        // unfiltered lanes as well.
        p0s = _mm_or_si128(_mm_and_si128(hev_mask, p0h), _mm_andnot_si128(hev_mask, p0r));
        q0s = _mm_or_si128(_mm_and_si128(hev_mask, q0h), _mm_andnot_si128(hev_mask, q0r));
        p1s = _mm_adds_epi8(p1s, f3);
        q1s = _mm_subs_epi8(q1s, f3);
    }
    __m128i out[6] = {p2s, p1s, p0s, q0s, q1s, q2s};
    // Results go back to unsigned form in v[1] to v[6]. Rows 0 and 7 are not stored, since no
    // branch changes them.
    for (i32 i = 0; i < 6; i++) v[i + 1] = lf_signed(out[i]);
    for (i32 i = 1; i < 7; i++) _mm_storeu_si128((__m128i*)rows[i], v[i]);
}

static void lf_normal_h16(u8* p, i32 stride, i32 t, i32 it, i32 hev, i32 mb) {
    u8* rows[8];
    // rows[4] is p itself, the first row after the edge, so four rows above p must exist.
    for (i32 i = 0; i < 8; i++) rows[i] = p + (i64)(i - 4) * stride;
    lf_normal_h(rows, t, it, hev, mb);
}

// Chroma: the 8 U and 8 V positions of one edge in one vector, through a 16-byte staging copy.
static void lf_normal_h8uv(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev, i32 mb) {
    alignas(16) u8 stage[8][16];
    u8* rows[8];
    for (i32 i = 0; i < 8; i++) {
        // U fills lanes 0 to 7 and V lanes 8 to 15. Copying 8 bytes each way keeps the 16-byte
        // loads and stores of lf_normal_h off the picture bytes beside the 8-wide edge.
        memcpy(stage[i], u + (i64)(i - 4) * stride, 8);
        memcpy(stage[i] + 8, v + (i64)(i - 4) * stride, 8);
        rows[i] = stage[i];
    }
    lf_normal_h(rows, t, it, hev, mb);
    for (i32 i = 1; i < 7; i++) {
        memcpy(u + (i64)(i - 4) * stride, stage[i], 8);
        memcpy(v + (i64)(i - 4) * stride, stage[i] + 8, 8);
    }
}

// Vertical edges: transpose the 8 columns around the edge into rows, filter, transpose back.
static void lf_transpose_in(const u8* p, i32 stride, i32 n, u8 (*t)[16]) {
    for (i32 r = 0; r < n; r++) {
        // Column c of the picture lands in row c of t, with p's own column in row 4. For n = 8
        // only the first 8 lanes of each row are filled, and the caller has to supply the rest.
        for (i32 c = 0; c < 8; c++) t[c][r] = p[(i64)r * stride + c - 4];
    }
}
static void lf_transpose_out(u8* p, i32 stride, i32 n, u8 (*t)[16]) {
    for (i32 r = 0; r < n; r++) {
        // Only columns 1 to 6 return, matching the rows lf_normal_h may change; p3 and q3 are left
        // untouched in the picture.
        for (i32 c = 1; c < 7; c++) p[(i64)r * stride + c - 4] = t[c][r];
    }
}

static void lf_normal_v16(u8* p, i32 stride, i32 t, i32 it, i32 hev, i32 mb) {
    alignas(16) u8 tr[8][16];
    u8* rows[8];
    lf_transpose_in(p, stride, 16, tr);
    for (i32 i = 0; i < 8; i++) rows[i] = tr[i];
    lf_normal_h(rows, t, it, hev, mb);
    lf_transpose_out(p, stride, 16, tr);
}

static void lf_normal_v8uv(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev, i32 mb) {
    alignas(16) u8 tr[8][16];
    u8* rows[8];
    lf_transpose_in(u, stride, 8, tr);
    alignas(16) u8 tv[8][16];
    lf_transpose_in(v, stride, 8, tv);
    for (i32 i = 0; i < 8; i++) {
        // V joins in the upper 8 lanes, which the transpose of U left unset, so one filter pass
        // serves both planes.
        memcpy(tr[i] + 8, tv[i], 8);
        rows[i] = tr[i];
    }
    lf_normal_h(rows, t, it, hev, mb);
    lf_transpose_out(u, stride, 8, tr);
    // lf_transpose_out reads from lane 0, so the filtered V lanes must move back to the low half
    // before they are written.
    for (i32 i = 0; i < 8; i++) memcpy(tv[i], tr[i] + 8, 8);
    lf_transpose_out(v, stride, 8, tv);
}

static void lf_simple_v16(u8* p, i32 stride, i32 thresh) {
    alignas(16) u8 tr[8][16];
    lf_transpose_in(p, stride, 16, tr);
    // The transposed rows lie 16 bytes apart, so tr can be handed over as a small picture with q0
    // at tr[4]. The filter reads tr[2] to tr[5] and changes tr[3] and tr[4]; the other columns are
    // written back as they were read.
    lf_simple_h16(tr[4], 16, thresh);
    lf_transpose_out(p, stride, 16, tr);
}

void vp8_lf_simple_top16(u8* p, i32 stride, i32 thresh) {
    lf_simple_h16(p, stride, thresh);
}
void vp8_lf_simple_left16(u8* p, i32 stride, i32 thresh) {
    lf_simple_v16(p, stride, thresh);
}
void vp8_lf_simple_inner_rows16(u8* p, i32 stride, i32 thresh) {
    for (i32 k = 4; k < 16; k += 4) lf_simple_h16(p + (i64)k * stride, stride, thresh);
}
void vp8_lf_simple_inner_cols16(u8* p, i32 stride, i32 thresh) {
    for (i32 k = 4; k < 16; k += 4) lf_simple_v16(p + k, stride, thresh);
}
void vp8_lf_top16(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_h16(p, stride, t, it, hev, 1);
}
void vp8_lf_left16(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_v16(p, stride, t, it, hev, 1);
}
void vp8_lf_inner_rows16(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    // Each edge is stored before the next one is loaded. Like the scalar form, the edge at row 8
    // depends on the rows that the edge at row 4 has just changed.
    for (i32 k = 4; k < 16; k += 4) lf_normal_h16(p + (i64)k * stride, stride, t, it, hev, 0);
}
void vp8_lf_inner_cols16(u8* p, i32 stride, i32 t, i32 it, i32 hev) {
    for (i32 k = 4; k < 16; k += 4) lf_normal_v16(p + k, stride, t, it, hev, 0);
}
void vp8_lf_top8uv(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_h8uv(u, v, stride, t, it, hev, 1);
}
void vp8_lf_left8uv(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_v8uv(u, v, stride, t, it, hev, 1);
}
void vp8_lf_inner_row8uv(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_h8uv(u + 4 * (i64)stride, v + 4 * (i64)stride, stride, t, it, hev, 0);
}
void vp8_lf_inner_col8uv(u8* u, u8* v, i32 stride, i32 t, i32 it, i32 hev) {
    lf_normal_v8uv(u + 4, v + 4, stride, t, it, hev, 0);
}

// ---- Colour ----

static inline i32 yuv_clip(i32 v) {
    // The input carries 6 fraction bits, so 16384 is 256 << 6 and anything from there up becomes
    // 255.
    return v < 0 ? 0 : v >= 16384 ? 255 : v >> 6;
}
static inline i32 mul_hi8(i32 a, i32 b) {
    return (a * b) >> 8;
}

// Reference conversion in fixed point with 6 fraction bits. For u = v = 128, y = 16 gives red 1192
// + 13074 - 14234 = 32, which clips to 0, and y = 235 gives 17512 + 13074 - 14234 = 16352, which
// becomes 255.
void vp8_yuv_to_rgba(u32 y, u32 u, u32 v, u8* out) {
    i32 yy = mul_hi8((i32)y, 19077);
    out[0] = (u8)yuv_clip(yy + mul_hi8((i32)v, 26149) - 14234);
    out[1] = (u8)yuv_clip(yy - mul_hi8((i32)u, 6419) - mul_hi8((i32)v, 13320) + 8708);
    out[2] = (u8)yuv_clip(yy + mul_hi8((i32)u, 33050) - 17685);
    out[3] = 255;
}

// The conversion step: 8 Y, U and V samples into 16-bit R, G and B, each already clipped to 0..255 by the pack
// that follows (values above 255 saturate, below 0 clamp to 0).
static inline void yuv_to_rgb16_x8(const u8* y, const u8* u, const u8* v, __m128i* r, __m128i* g, __m128i* b) {
    __m128i zero = _mm_setzero_si128();
    // Interleaving below zero bytes places each sample in the high byte, as sample << 8. The high
    // half of the 16-bit product is then (sample * k) >> 8, exactly what mul_hi8 returns.
    __m128i y8 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64((const __m128i*)y));
    __m128i u8v = _mm_unpacklo_epi8(zero, _mm_loadl_epi64((const __m128i*)u));
    __m128i v8 = _mm_unpacklo_epi8(zero, _mm_loadl_epi64((const __m128i*)v));
    __m128i yy = _mm_mulhi_epu16(y8, _mm_set1_epi16(19077));
    // The sum before the subtraction may pass 32767, but wrapping arithmetic cancels that: the
    // final red value lies between -14234 and 30814 and so fits a signed lane.
    __m128i rr = _mm_sub_epi16(_mm_add_epi16(yy, _mm_mulhi_epu16(v8, _mm_set1_epi16(26149))), _mm_set1_epi16(14234));
    __m128i gg = _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(yy, _mm_mulhi_epu16(u8v, _mm_set1_epi16(6419))),
                                             _mm_mulhi_epu16(v8, _mm_set1_epi16(13320))),
                               _mm_set1_epi16(8708));
    // Blue can reach 32920 + 19002 - 17685 = 34237, too large for a signed lane. It therefore uses
    // unsigned saturating steps, which also stop negative results at 0, and a logical shift. The
    // cast of 33050 keeps its bits, and the multiply reads them as unsigned.
    __m128i bb =
        _mm_subs_epu16(_mm_adds_epu16(yy, _mm_mulhi_epu16(u8v, _mm_set1_epi16((i16)33050))), _mm_set1_epi16(17685));
    *r = _mm_srai_epi16(rr, 6);
    *g = _mm_srai_epi16(gg, 6);
    *b = _mm_srli_epi16(bb, 6);
}

// Interleaves 16 bytes each of R, G and B with opaque alpha into 64 bytes of RGBA.
static inline void store_rgba_x16(__m128i r8, __m128i g8, __m128i b8, u8* out) {
    __m128i opaque = _mm_set1_epi8(-1);
    // Bytes are paired into RG and BA first, then those pairs are interleaved as 16-bit units,
    // which yields R, G, B, A per pixel with the pixels in order.
    __m128i rg_lo = _mm_unpacklo_epi8(r8, g8), rg_hi = _mm_unpackhi_epi8(r8, g8);
    __m128i ba_lo = _mm_unpacklo_epi8(b8, opaque), ba_hi = _mm_unpackhi_epi8(b8, opaque);
    _mm_storeu_si128((__m128i*)out, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128((__m128i*)(out + 16), _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128((__m128i*)(out + 32), _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128((__m128i*)(out + 48), _mm_unpackhi_epi16(rg_hi, ba_hi));
}

void vp8_yuv_to_rgba_x8(const u8* y, const u8* u, const u8* v, u8* out) {
    __m128i r, g, b;
    yuv_to_rgb16_x8(y, u, v, &r, &g, &b);
    __m128i r8 = _mm_packus_epi16(r, r), g8 = _mm_packus_epi16(g, g), b8 = _mm_packus_epi16(b, b);
    __m128i rg = _mm_unpacklo_epi8(r8, g8), ba = _mm_unpacklo_epi8(b8, _mm_set1_epi8(-1));
    _mm_storeu_si128((__m128i*)out, _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128((__m128i*)(out + 16), _mm_unpackhi_epi16(rg, ba));
}

// Two conversion steps share each pack, so 16 pixels leave in four full stores.
void vp8_yuv_to_rgba_x32(const u8* y, const u8* u, const u8* v, u8* out) {
    for (i32 half = 0; half < 32; half += 16) {
        __m128i r0, g0, b0, r1, g1, b1;
        yuv_to_rgb16_x8(y + half, u + half, v + half, &r0, &g0, &b0);
        yuv_to_rgb16_x8(y + half + 8, u + half + 8, v + half + 8, &r1, &g1, &b1);
        store_rgba_x16(_mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(b0, b1), out + 4 * half);
    }
}

void vp8_upsample_rgba_rows_ref(const u8* top_y, const u8* bottom_y, const u8* top_u, const u8* top_v, const u8* cur_u,
                                const u8* cur_v, u8* top_out, u8* bottom_out, i32 len) {
    // Index of the last chroma sample: len = 4 and len = 3 both give 1.
    i32 last = (len - 1) / 2;
    for (i32 x = 0; x < len; x++) {
        i32 su, sv, cu, cv;  // upsampled U and V for the top (s) and bottom (c) rows
        // The first pixel, and the last one of an even row, have chroma on one side only, so just
        // the two rows are blended, 3 to 1. The last pixel of an odd row lies between two samples
        // and takes the general path.
        if (x == 0 || ((len & 1) == 0 && x == len - 1)) {
            i32 k = x == 0 ? 0 : last;
            su = (3 * top_u[k] + cur_u[k] + 2) >> 2;
            sv = (3 * top_v[k] + cur_v[k] + 2) >> 2;
            cu = (3 * cur_u[k] + top_u[k] + 2) >> 2;
            cv = (3 * cur_v[k] + top_v[k] + 2) >> 2;
        } else {
            i32 k = (x + 1) / 2;
            i32 tlu = top_u[k - 1], tu0 = top_u[k], lu = cur_u[k - 1], cu0 = cur_u[k];
            i32 tlv = top_v[k - 1], tv0 = top_v[k], lv = cur_v[k - 1], cv0 = cur_v[k];
            // Each pixel blends its four nearest chroma samples with weights 9, 3, 3 and 1, built
            // from a shared diagonal average. For columns 100 and 120 in both rows, d12 is 888 >>
            // 3 = 111, so an odd pixel gets (100 + 111) >> 1 = 105 and the even one after it 115.
            i32 d12u = (tlu + 3 * tu0 + 3 * lu + cu0 + 8) >> 3, d03u = (3 * tlu + tu0 + lu + 3 * cu0 + 8) >> 3;
            i32 d12v = (tlv + 3 * tv0 + 3 * lv + cv0 + 8) >> 3, d03v = (3 * tlv + tv0 + lv + 3 * cv0 + 8) >> 3;
            // Odd pixels lie closest to sample k - 1 and even pixels to sample k, so the parity
            // decides which sample gets the heavy weight and which diagonal goes with it.
            if (x & 1) {
                su = (tlu + d12u) >> 1, sv = (tlv + d12v) >> 1;
                cu = (lu + d03u) >> 1, cv = (lv + d03v) >> 1;
            } else {
                su = (tu0 + d03u) >> 1, sv = (tv0 + d03v) >> 1;
                cu = (cu0 + d12u) >> 1, cv = (cv0 + d12v) >> 1;
            }
        }
        vp8_yuv_to_rgba(top_y[x], (u32)su, (u32)sv, top_out + 4 * x);
        // A null bottom_y means there is no second row; bottom_out is then not used.
        if (bottom_y) vp8_yuv_to_rgba(bottom_y[x], (u32)cu, (u32)cv, bottom_out + 4 * x);
    }
}

// Chroma upsampled 32 pixels at a time into the scratch, then converted 32 pixels at once.
void vp8_upsample_rgba_rows(const u8* top_y, const u8* bottom_y, const u8* top_u, const u8* top_v, const u8* cur_u,
                            const u8* cur_v, u8* top_out, u8* bottom_out, i32 len, u8* scratch) {
    // The scratch buffer must hold at least 416 bytes, since the padded luma occupies 32 bytes
    // from offset 384.
    u8* su = scratch;  // 4 x 32 bytes of upsampled chroma, then 2 x 128 bytes of converted tail
    u8* sv = scratch + 32;
    u8* cu = scratch + 64;
    u8* cv = scratch + 96;
    u8* tail = scratch + 128;
    u8* ytail = scratch + 384;
    // Work in blocks of 32 output pixels: pixels [x, x + 32) need chroma samples up to (x + 32) / 2.
    for (i32 x = 0; x < len; x += 32) {
        i32 n = len - x < 32 ? len - x : 32;
        // The upsampled chroma of pixels x..x+n-1 from the full-row definition.
        alignas(16) u8 rowu[2][34], rowv[2][34];
        // p is the position in the whole row, not in the block, so parity, end cases and sample
        // indices agree with the reference across block borders. Pixel 32, for instance, blends
        // samples 15 and 16.
        for (i32 i = 0; i < n; i++) {
            i32 p = x + i;
            i32 last = (len - 1) / 2;
            if (p == 0 || ((len & 1) == 0 && p == len - 1)) {
                i32 k = p == 0 ? 0 : last;
                rowu[0][i] = (u8)((3 * top_u[k] + cur_u[k] + 2) >> 2);
                rowv[0][i] = (u8)((3 * top_v[k] + cur_v[k] + 2) >> 2);
                rowu[1][i] = (u8)((3 * cur_u[k] + top_u[k] + 2) >> 2);
                rowv[1][i] = (u8)((3 * cur_v[k] + top_v[k] + 2) >> 2);
                continue;
            }
            i32 k = (p + 1) / 2;
            // These four variables are reused for V after U is done, so both U rows must be
            // written before they are reloaded.
            i32 tl = top_u[k - 1], t = top_u[k], l = cur_u[k - 1], c = cur_u[k];
            i32 d12 = (tl + 3 * t + 3 * l + c + 8) >> 3, d03 = (3 * tl + t + l + 3 * c + 8) >> 3;
            rowu[0][i] = (u8)((p & 1) ? (tl + d12) >> 1 : (t + d03) >> 1);
            rowu[1][i] = (u8)((p & 1) ? (l + d03) >> 1 : (c + d12) >> 1);
            tl = top_v[k - 1], t = top_v[k], l = cur_v[k - 1], c = cur_v[k];
            d12 = (tl + 3 * t + 3 * l + c + 8) >> 3, d03 = (3 * tl + t + l + 3 * c + 8) >> 3;
            rowv[0][i] = (u8)((p & 1) ? (tl + d12) >> 1 : (t + d03) >> 1);
            rowv[1][i] = (u8)((p & 1) ? (l + d03) >> 1 : (c + d12) >> 1);
        }
        memcpy(su, rowu[0], 32);
        memcpy(sv, rowv[0], 32);
        memcpy(cu, rowu[1], 32);
        memcpy(cv, rowv[1], 32);
        for (i32 row = 0; row < (bottom_y ? 2 : 1); row++) {
            const u8* yrow = (row ? bottom_y : top_y) + x;
            u8* out = (row ? bottom_out : top_out) + 4 * x;
            const u8* uu = row ? cu : su;
            const u8* vv = row ? cv : sv;
            if (n == 32) {
                vp8_yuv_to_rgba_x32(yrow, uu, vv, out);
            } else {
                // A short last block goes through padded copies, so no luma is read past the row's
                // end and no output is written past len pixels. For len = 40 the second block has
                // n = 8: all 32 pixels are converted into tail, but only 32 bytes are copied out.
                memset(ytail, 0, 32);
                memcpy(ytail, yrow, (u64)n);
                vp8_yuv_to_rgba_x32(ytail, uu, vv, tail);
                memcpy(out, tail, (u64)n * 4);
            }
        }
    }
}

// Replaces the alpha byte of every pixel in the row and keeps its red, green and blue, so the
// colours must already be in rgba.
void webp_alpha_to_rgba_row(const u8* alpha, i32 len, u8* rgba) {
    i32 i = 0;
    // A shuffle index with its high bit set produces 0, so each of the four low alpha bytes lands
    // in byte 3 of its pixel with zeros below, ready to be ORed in.
    const __m128i spread_lo = _mm_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3);
    const __m128i keep = _mm_set1_epi32(0x00FFFFFF);
    for (; i + 16 <= len; i += 16) {
        __m128i a = _mm_loadu_si128((const __m128i*)(alpha + i));
        for (i32 q = 0; q < 4; q++) {
            __m128i px = _mm_loadu_si128((const __m128i*)(rgba + 4 * (i + 4 * q)));
            // Brings the next four alpha bytes down to where spread_lo looks for them. The byte
            // shift takes its count as an immediate, hence a separate constant for each q.
            __m128i shifted = q == 0   ? a
                              : q == 1 ? _mm_srli_si128(a, 4)
                              : q == 2 ? _mm_srli_si128(a, 8)
                                       : _mm_srli_si128(a, 12);
            __m128i av = _mm_shuffle_epi8(shifted, spread_lo);
            _mm_storeu_si128((__m128i*)(rgba + 4 * (i + 4 * q)), _mm_or_si128(_mm_and_si128(px, keep), av));
        }
    }
    // Handles the last 0 to 15 pixels, so neither array is accessed beyond len.
    for (; i < len; i++) rgba[4 * i + 3] = alpha[i];
}

}  // namespace QV_LEVEL_NS
