// The inverse transforms of lossless WebP for one CPU level (predictor, cross colour, subtract
// green, colour indexing) and the ARGB to RGBA8 row conversion, each kernel with a scalar form
// written from the definitions and a vector form that must match it. Built once per level with
// QV_LEVEL_NS naming the namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

// ---- Pixel arithmetic (per channel, modulo 256) ----

static inline u32 argb_add(u32 a, u32 b) {
    // Adding alternate channels leaves a gap above each one, so a carry is masked off instead of
    // reaching its neighbour: 0xFF + 0x02 in blue gives 0x01.
    return (((a & 0x00FF00FF) + (b & 0x00FF00FF)) & 0x00FF00FF) | (((a & 0xFF00FF00) + (b & 0xFF00FF00)) & 0xFF00FF00);
}
static inline u32 argb_avg(u32 a, u32 b) {
    // a + b equals 2 * (a & b) + (a ^ b), so this is the rounded-down average without overflow.
    // Clearing each low bit stops the shift leaking into the channel below. 5 and 8 give 6.
    return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b);
}
static inline i32 clamp255(i32 v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Chooses the neighbour nearer to left + top - top_left, with distances summed over the four
// channels. If one channel alone differs, with 10, 20 and 12, the estimate is 18, pl is 8 and pt
// is 2, so top wins. Ties also go to top.
static inline u32 argb_select(u32 left, u32 top, u32 top_left) {
    i32 pl = 0, pt = 0;
    for (i32 s = 0; s < 32; s += 8) {
        i32 l = (i32)(left >> s) & 255, t = (i32)(top >> s) & 255, tl = (i32)(top_left >> s) & 255;
        i32 estimate = l + t - tl;
        pl += estimate > l ? estimate - l : l - estimate;
        pt += estimate > t ? estimate - t : t - estimate;
    }
    return pl < pt ? left : top;
}

static inline u32 argb_clamp_full(u32 a, u32 b, u32 c) {
    u32 out = 0;
    for (i32 s = 0; s < 32; s += 8) {
        i32 v = (i32)((a >> s) & 255) + (i32)((b >> s) & 255) - (i32)((c >> s) & 255);
        out |= (u32)clamp255(v) << s;
    }
    return out;
}

static inline u32 argb_clamp_half(u32 a, u32 b) {
    u32 out = 0;
    for (i32 s = 0; s < 32; s += 8) {
        i32 x = (i32)((a >> s) & 255), y = (i32)((b >> s) & 255);
        // Division truncates toward zero, unlike a right shift: x = 10 and y = 13 give 10 - 1 = 9,
        // not 8.
        out |= (u32)clamp255(x + (x - y) / 2) << s;
    }
    return out;
}

// top points at the pixel above. At the right edge top[1] is the next pixel in memory, the first
// of the current row, which the row loop has decoded by then. Modes 0, 14 and 15 predict opaque
// black.
static inline u32 vp8l_predict(u32 mode, u32 left, const u32* top) {
    switch (mode) {
        case 1:
            return left;
        case 2:
            return top[0];
        case 3:
            return top[1];
        case 4:
            return top[-1];
        case 5:
            return argb_avg(argb_avg(left, top[1]), top[0]);
        case 6:
            return argb_avg(left, top[-1]);
        case 7:
            return argb_avg(left, top[0]);
        case 8:
            return argb_avg(top[-1], top[0]);
        case 9:
            return argb_avg(top[0], top[1]);
        case 10:
            return argb_avg(argb_avg(left, top[-1]), argb_avg(top[0], top[1]));
        case 11:
            return argb_select(left, top[0], top[-1]);
        case 12:
            return argb_clamp_full(left, top[0], top[-1]);
        case 13:
            return argb_clamp_half(argb_avg(left, top[0]), top[-1]);
        default:
            return 0xFF000000u;
    }
}

void vp8l_predictor_add_row_ref(u32 mode, const u32* in, const u32* upper, i32 count, u32* out) {
    // Must run left to right, as out[x - 1] feeds the next prediction. It is read at x = 0
    // whatever the mode, so a readable pixel has to precede out.
    for (i32 x = 0; x < count; x++) out[x] = argb_add(in[x], vp8l_predict(mode, out[x - 1], upper + x));
}

// The modes that do not depend on the left neighbour run four pixels a step.
void vp8l_predictor_add_row(u32 mode, const u32* in, const u32* upper, i32 count, u32* out) {
    i32 x = 0;
    // The other modes need the pixel just decoded on the left, so they skip this block and run
    // wholly in the scalar form.
    if (mode == 0 || mode >= 14 || (mode >= 2 && mode <= 4) || mode == 8 || mode == 9) {
        const __m128i black = _mm_set1_epi32((i32)0xFF000000u);
        for (; x + 4 <= count; x += 4) {
            __m128i r = _mm_loadu_si128((const __m128i*)(in + x));
            __m128i t = _mm_loadu_si128((const __m128i*)(upper + x));
            __m128i pred;
            if (mode == 2) {
                pred = t;
            } else if (mode == 3) {
                pred = _mm_loadu_si128((const __m128i*)(upper + x + 1));
            } else if (mode == 4) {
                pred = _mm_loadu_si128((const __m128i*)(upper + x - 1));
            } else if (mode == 8 || mode == 9) {
                __m128i o = _mm_loadu_si128((const __m128i*)(upper + x + (mode == 8 ? -1 : 1)));
                // floor((a + b) / 2) = rounded-up average minus the dropped low bit.
                pred = _mm_sub_epi8(_mm_avg_epu8(t, o), _mm_and_si128(_mm_xor_si128(t, o), _mm_set1_epi8(1)));
            } else {
                pred = black;
            }
            _mm_storeu_si128((__m128i*)(out + x), _mm_add_epi8(r, pred));
        }
    }
    vp8l_predictor_add_row_ref(mode, in + x, upper + x, count - x, out + x);
}

void vp8l_add_green_row_ref(const u32* in, i32 count, u32* out) {
    for (i32 i = 0; i < count; i++) {
        u32 argb = in[i], green = (argb >> 8) & 255;
        u32 rb = ((argb & 0x00FF00FF) + (green << 16 | green)) & 0x00FF00FF;
        out[i] = (argb & 0xFF00FF00) | rb;
    }
}

void vp8l_add_green_row(const u32* in, i32 count, u32* out) {
    i32 i = 0;
    // An index of -1 makes the shuffle write zero, so alpha and green have 0 added and stay as
    // they were.
    const __m128i spread = _mm_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
    for (; i + 4 <= count; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i*)(in + i));
        __m128i g = _mm_shuffle_epi8(v, spread);  // green into the blue and red bytes
        _mm_storeu_si128((__m128i*)(out + i), _mm_add_epi8(v, g));
    }
    vp8l_add_green_row_ref(in + i, count - i, out + i);
}

// Both factors are signed, and a multiplier of 32 stands for 1.0. The shift rounds down: 16 * -3 =
// -48 gives -2, and mulhi in the vector form rounds the same way.
static inline i32 colour_delta(i8 t, i8 c) {
    return ((i32)t * c) >> 5;
}

void vp8l_cross_colour_row_ref(u32 multipliers, const u32* in, i32 count, u32* out) {
    i8 g2r = (i8)(multipliers & 255), g2b = (i8)((multipliers >> 8) & 255), r2b = (i8)((multipliers >> 16) & 255);
    for (i32 i = 0; i < count; i++) {
        u32 argb = in[i];
        i8 green = (i8)((argb >> 8) & 255);
        u32 red = (argb >> 16) & 255, blue = argb & 255;
        red = (red + (u32)colour_delta(g2r, green)) & 255;
        blue = (blue + (u32)colour_delta(g2b, green)) & 255;
        // Uses the red corrected above, so this step has to follow the red update.
        blue = (blue + (u32)colour_delta(r2b, (i8)red)) & 255;
        out[i] = (argb & 0xFF00FF00) | red << 16 | blue;
    }
}

// Signed products through 16-bit lanes: the byte of interest sits in the high half of each lane,
// so mulhi by (multiplier << 3) gives (byte * multiplier) >> 5 in the low half.
void vp8l_cross_colour_row(u32 multipliers, const u32* in, i32 count, u32* out) {
    i16 g2r = (i16)(i8)(multipliers & 255), g2b = (i16)(i8)((multipliers >> 8) & 255);
    i16 r2b = (i16)(i8)((multipliers >> 16) & 255);
    // Green in the high byte counts as green * 256, so the product is green * multiplier * 2048,
    // and keeping its top 16 bits leaves a shift of 5. A multiplier times 8 lies within -1024 to
    // 1016 and fits the lane.
    const __m128i mult_green = _mm_set1_epi32((i32)((u32)(u16)(g2r << 3) << 16 | (u16)(g2b << 3)));
    const __m128i mult_red = _mm_set1_epi32((i32)(u16)(r2b << 3));
    const __m128i green_spread = _mm_setr_epi8(-1, 1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13);
    const __m128i mask_rb = _mm_set1_epi32(0x00FF00FF);
    i32 i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i*)(in + i));
        __m128i g = _mm_shuffle_epi8(v, green_spread);  // green in the high byte of both halves
        __m128i d1 = _mm_mulhi_epi16(g, mult_green);    // red delta in the high lane, blue in the low
        __m128i rb = _mm_and_si128(_mm_add_epi8(v, d1), mask_rb);
        __m128i red_hi = _mm_slli_epi32(rb, 8);  // new red in the high byte of the low lane
        // 0x00RR00BB has become 0x0000RR00 here. The empty upper lane keeps the second delta out
        // of red.
        __m128i red_lane = _mm_and_si128(_mm_srli_epi32(red_hi, 16), _mm_set1_epi32(0xFF00));
        __m128i d2 = _mm_mulhi_epi16(red_lane, mult_red);
        rb = _mm_and_si128(_mm_add_epi8(rb, d2), mask_rb);
        __m128i ag = _mm_andnot_si128(mask_rb, v);
        _mm_storeu_si128((__m128i*)(out + i), _mm_or_si128(ag, rb));
    }
    vp8l_cross_colour_row_ref(multipliers, in + i, count - i, out + i);
}

void vp8l_argb_to_rgba_row(const u32* in, i32 count, u8* out) {
    i32 i = 0;
    // An ARGB word lies in memory as blue, green, red, alpha, so swapping bytes 0 and 2 of a pixel
    // gives RGBA.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    for (; i + 4 <= count; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i*)(in + i));
        _mm_storeu_si128((__m128i*)(out + 4 * i), _mm_shuffle_epi8(v, order));
    }
    for (; i < count; i++) {
        u32 argb = in[i];
        out[4 * i] = (u8)(argb >> 16);
        out[4 * i + 1] = (u8)(argb >> 8);
        out[4 * i + 2] = (u8)argb;
        out[4 * i + 3] = (u8)(argb >> 24);
    }
}

// ---- Whole transforms over a batch of rows ----

void vp8l_predictor_inverse(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u32* in, u32* out) {
    i32 width = t->xsize;
    u32* first_out = out;
    // The top row has nothing above it: its first pixel is predicted as opaque black and the rest
    // from the left.
    if (y_start == 0) {
        out[0] = argb_add(in[0], 0xFF000000u);
        vp8l_predictor_add_row(1, in + 1, out + 1, width - 1, out + 1);  // mode 1 reads no upper row
        y_start++;
        in += width;
        out += width;
    }
    i32 tile = 1 << t->bits, tiles_per_row = (width + tile - 1) >> t->bits;
    for (i32 y = y_start; y < y_end; y++) {
        const u32* modes = t->data + (i64)(y >> t->bits) * tiles_per_row;
        // The row above must lie directly before out, even at the start of a later batch; the copy
        // at the end of this function sees to that.
        const u32* upper = out - width;
        // The left column is predicted from above whatever the tile's mode, which also gives the
        // runs below a left neighbour.
        out[0] = argb_add(in[0], upper[0]);
        i32 x = 1;
        while (x < width) {
            u32 mode = (modes[x >> t->bits] >> 8) & 15;
            // Runs stop at tile borders. As x starts at 1, the first is one pixel short: with
            // tiles of 4 they end at 4, 8 and so on, cut at width.
            i32 x_end = (x & ~(tile - 1)) + tile;
            if (x_end > width) x_end = width;
            vp8l_predictor_add_row(mode, in + x, upper + x, x_end - x, out + x);
            x = x_end;
        }
        in += width;
        out += width;
    }
    // Saves the last row in the width pixels before the output, where the next batch looks for its
    // upper row, so the buffer must have that space. After the image's last row nothing is left to
    // predict.
    if (y_end != t->ysize) memcpy(first_out - width, out - width, (u64)width * 4);
}

// Works on single pixels without neighbours, so in and out may be the same buffer.
void vp8l_cross_colour_inverse(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u32* in, u32* out) {
    i32 width = t->xsize, tile = 1 << t->bits, tiles_per_row = (width + tile - 1) >> t->bits;
    for (i32 y = y_start; y < y_end; y++) {
        const u32* m = t->data + (i64)(y >> t->bits) * tiles_per_row;
        for (i32 x = 0; x < width; x += tile) {
            i32 n = width - x < tile ? width - x : tile;
            vp8l_cross_colour_row(m[x >> t->bits], in + x, n, out + x);
        }
        in += width;
        out += width;
    }
}

void vp8l_colour_index_inverse(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u32* in, u32* out) {
    i32 width = t->xsize, bits = t->bits;
    const u32* palette = t->data;
    if (bits == 0) {
        for (i64 i = 0; i < (i64)width * (y_end - y_start); i++) out[i] = palette[(in[i] >> 8) & 255];
        return;
    }
    // One green byte packs 1 << bits indices, lowest first. With bits 2 it holds four 2-bit
    // indices, so 0xE4 expands to 0, 1, 2, 3. Each row starts on a fresh word, because x = 0
    // passes the test below, and indices left over from the row before are dropped.
    i32 per_word = 1 << bits, index_bits = 8 >> bits;
    u32 mask = (1u << index_bits) - 1;
    for (i32 y = y_start; y < y_end; y++) {
        u32 packed = 0;
        for (i32 x = 0; x < width; x++) {
            if ((x & (per_word - 1)) == 0) packed = (*in++ >> 8) & 255;
            *out++ = palette[packed & mask];
            packed >>= index_bits;
        }
    }
}

// The same expansion for a single channel: input is one packed byte per group of pixels, and the
// result is the green byte of the palette colour. With bits 0 a byte is loaded for each pixel, so
// no separate path is needed.
void vp8l_colour_index_alpha(const Vp8lTransformStep* t, i32 y_start, i32 y_end, const u8* in, u8* out) {
    i32 width = t->xsize, bits = t->bits;
    const u32* palette = t->data;
    i32 per_byte = 1 << bits, index_bits = 8 >> bits;
    u32 mask = (1u << index_bits) - 1;
    for (i32 y = y_start; y < y_end; y++) {
        u32 packed = 0;
        for (i32 x = 0; x < width; x++) {
            if ((x & (per_byte - 1)) == 0) packed = *in++;
            *out++ = (u8)(palette[packed & mask] >> 8);
            packed >>= index_bits;
        }
    }
}

void vp8l_apply_inverse_transforms(Vp8lImageDecoder* d, i32 first_row, i32 rows, const u32* in) {
    u32* cache = d->argb_cache;
    i32 n = d->transform_count;
    if (n == 0) {
        memcpy(cache, in, (u64)d->width * rows * 4);
        return;
    }
    i32 end_row = first_row + rows;
    const u32* src = in;
    // Transforms are undone last to first. The first pass reads in and later ones work in place on
    // the cache, so a kernel must cope with src equal to cache.
    for (i32 i = n - 1; i >= 0; i--) {
        const Vp8lTransformStep* t = &d->transforms[i];
        switch (t->type) {
            case VP8L_PREDICTOR:
                vp8l_predictor_inverse(t, first_row, end_row, src, cache);
                break;
            case VP8L_CROSS_COLOUR:
                vp8l_cross_colour_inverse(t, first_row, end_row, src, cache);
                break;
            case VP8L_SUBTRACT_GREEN:
                vp8l_add_green_row(src, t->xsize * rows, cache);
                break;
            case VP8L_COLOUR_INDEXING: {
                if (src == cache && t->bits > 0) {
                    // Packed input moves to the end of the output area so expansion never
                    // overwrites input it has yet to read.
                    i64 packed = (i64)((t->xsize + (1 << t->bits) - 1) >> t->bits) * rows;
                    // With xsize 10, bits 2 and 2 rows, 3 words a row make 6 packed words, moved
                    // to position 14 of 20. The two ranges can overlap, hence memmove.
                    u32* moved = cache + (i64)t->xsize * rows - packed;
                    memmove(moved, cache, (u64)packed * 4);
                    src = moved;
                }
                vp8l_colour_index_inverse(t, first_row, end_row, src, cache);
                break;
            }
        }
        src = cache;
    }
}

}  // namespace QV_LEVEL_NS
