// The WebP kernel self-check for one CPU level: the vector kernels against their scalar
// definitions on pseudo-random input. Built once per level with QV_LEVEL_NS naming the namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"
#include "lib/memory.h"

namespace QV_LEVEL_NS {

// Runs each vector kernel and its scalar definition on the same pseudo-random input and counts the
// comparisons that differ. webp_dsp_selfcheck calls one function per kernel family and adds up
// their counts, so 0 means that every comparison matched. A single generator state passes through
// all of them, which makes a run repeatable but ties the input of each check to the draws made
// before it.
u32 webp_selfcheck_next(u32* state) {
    *state = *state * 1664525u + 1013904223u;
    // Drops the low 8 bits, which repeat with short periods in a generator of this form, and
    // leaves a 24-bit value.
    return *state >> 8;
}

// Fills a buffer with full noise (kind 0) or with values close to one random base (kinds 1 to 3).
// Kind 1 stays within base - 2 to base + 1. The smooth kinds matter for the loop filters, which
// act only where neighbouring pixels differ little.
void webp_selfcheck_fill(u8* buffer, u64 length, u32 kind, u32* state) {
    // Kind 0 has to leave here: its spread is 0, and the remainder below would divide by zero. For
    // the same reason kind must stay within 0 to 3.
    if (kind == 0) {
        for (u64 i = 0; i < length; i++) buffer[i] = (u8)webp_selfcheck_next(state);
        return;
    }
    static const i32 SPREAD[4] = {0, 4, 16, 48};
    i32 s = SPREAD[kind & 3];
    i32 base = (i32)(webp_selfcheck_next(state) & 255);
    for (u64 i = 0; i < length; i++) {
        i32 v = base + (i32)(webp_selfcheck_next(state) % (u32)s) - s / 2;
        // The step of 30 falls in the middle of each 48-byte row, matching the stride used by
        // selfcheck_filters, and so puts an edge into the picture.
        if (kind == 3) v += (i % 48) < 24 ? 0 : 30;  // minus 30 on the left half, plus 30 on all
        buffer[i] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

static u8* selfcheck_alloc(Allocator* allocator, u64 size) {
    return (u8*)allocator->alloc(allocator->user, size, 16, 1);
}

static u32 selfcheck_transforms(Allocator* allocator, u32* state) {
    i16* coeffs = (i16*)selfcheck_alloc(allocator, 32);
    u8* a = selfcheck_alloc(allocator, 128);
    u8* b = selfcheck_alloc(allocator, 128);
    u32 bad = 0;
    for (u32 it = 0; it < 400000; it++) {
        for (u32 i = 0; i < 16; i++) {
            u32 r = webp_selfcheck_next(state);
            // Four kinds of block take turns: values from -2048 to 2047, the full 16-bit range to
            // provoke overflow, mostly zeros with small values, and a lone first coefficient.
            switch (it % 4) {
                case 0:
                    coeffs[i] = (i16)((i32)(r % 4096) - 2048);
                    break;
                case 1:
                    coeffs[i] = (i16)(u16)r;
                    break;
                case 2:
                    coeffs[i] = r % 3 == 0 ? (i16)((i32)((r >> 2) % 512) - 256) : 0;
                    break;
                default:
                    coeffs[i] = i == 0 ? (i16)(u16)r : 0;
            }
        }
        // 128 bytes are four rows at the stride of 32. Comparing all of them also catches a write
        // outside the 4x4 block.
        for (u32 i = 0; i < 128; i++) a[i] = (u8)webp_selfcheck_next(state);
        memcpy(b, a, 128);
        vp8_idct4_add(coeffs, a);
        vp8_idct4_add_ref(coeffs, b);
        bad += memcmp(a, b, 128) != 0;
        // Adds onto the result of the previous transform, so one mismatch there can be counted
        // again here.
        vp8_idct_dc_add(coeffs, a);
        vp8_idct_dc_add_ref(coeffs, b);
        bad += memcmp(a, b, 128) != 0;
    }
    return bad;
}

typedef void SimpleFilter(u8*, i32, i32);
typedef void NormalFilter(u8*, i32, i32, i32, i32);
typedef void ChromaFilter(u8*, u8*, i32, i32, i32, i32);

static u32 selfcheck_filters(Allocator* allocator, u32* state) {
    const u64 size = 48 * 96;
    u8* image = selfcheck_alloc(allocator, size);
    u8* a = selfcheck_alloc(allocator, size);
    u8* b = selfcheck_alloc(allocator, size);
    // In each pair the kernel under test comes first and its scalar definition second; the loop
    // below relies on that order.
    SimpleFilter* simple[4][2] = {{vp8_lf_simple_top16, vp8_lf_simple_top16_ref},
                                  {vp8_lf_simple_left16, vp8_lf_simple_left16_ref},
                                  {vp8_lf_simple_inner_rows16, vp8_lf_simple_inner_rows16_ref},
                                  {vp8_lf_simple_inner_cols16, vp8_lf_simple_inner_cols16_ref}};
    NormalFilter* normal[4][2] = {{vp8_lf_top16, vp8_lf_top16_ref},
                                  {vp8_lf_left16, vp8_lf_left16_ref},
                                  {vp8_lf_inner_rows16, vp8_lf_inner_rows16_ref},
                                  {vp8_lf_inner_cols16, vp8_lf_inner_cols16_ref}};
    ChromaFilter* chroma[4][2] = {{vp8_lf_top8uv, vp8_lf_top8uv_ref},
                                  {vp8_lf_left8uv, vp8_lf_left8uv_ref},
                                  {vp8_lf_inner_row8uv, vp8_lf_inner_row8uv_ref},
                                  {vp8_lf_inner_col8uv, vp8_lf_inner_col8uv_ref}};
    u32 bad = 0;
    const i32 stride = 48;
    for (u32 it = 0; it < 60000; it++) {
        webp_selfcheck_fill(image, size, it % 4, state);
        i32 thresh = (i32)(webp_selfcheck_next(state) % 200);
        i32 ithresh = (i32)(webp_selfcheck_next(state) % 63) + 1;
        i32 hev = (i32)(webp_selfcheck_next(state) % 3);
        // Starting at row 16, column 16 leaves a margin on every side, from which the filters read
        // and in which stray writes show up.
        u8* luma_a = a + 16 * stride + 16;
        u8* luma_b = b + 16 * stride + 16;
        for (u32 k = 0; k < 12; k++) {
            // Both copies are restored for each filter, so that a mismatch in one cannot spread to
            // the next.
            memcpy(a, image, size);
            memcpy(b, image, size);
            if (k < 4) {
                simple[k][0](luma_a, stride, thresh);
                simple[k][1](luma_b, stride, thresh);
            } else if (k < 8) {
                normal[k - 4][0](luma_a, stride, thresh, ithresh, hev);
                normal[k - 4][1](luma_b, stride, thresh, ithresh, hev);
            } else {
                // The same block serves as the U plane, while V starts at row 64, well clear of
                // it.
                chroma[k - 8][0](luma_a, a + 64 * stride + 16, stride, thresh, ithresh, hev);
                chroma[k - 8][1](luma_b, b + 64 * stride + 16, stride, thresh, ithresh, hev);
            }
            bad += memcmp(a, b, size) != 0;
        }
    }
    return bad;
}

static u32 selfcheck_predictors(Allocator* allocator, u32* state) {
    u8* a = selfcheck_alloc(allocator, VP8_WORK_SIZE);
    u8* b = selfcheck_alloc(allocator, VP8_WORK_SIZE);
    static const u8 MODES_4X4[6] = {1, 2, 4, 5, 6, 7};
    u32 bad = 0;
    for (u32 it = 0; it < 100000; it++) {
        // The whole work buffer is random, so the row above and the left column that the
        // predictors read are random too.
        for (u32 i = 0; i < VP8_WORK_SIZE; i++) a[i] = (u8)webp_selfcheck_next(state);
        memcpy(b, a, VP8_WORK_SIZE);
        // Six 4x4 modes, one 16x16 mode and one chroma mode take turns, which gives each 12500
        // rounds.
        u32 k = it % 8;
        if (k < 6) {
            vp8_predict_luma4(MODES_4X4[k], a + VP8_Y_OFF);
            vp8_predict_luma4_ref(MODES_4X4[k], b + VP8_Y_OFF);
        } else if (k == 6) {
            vp8_predict_luma16(1, a + VP8_Y_OFF);
            vp8_predict_luma16_ref(1, b + VP8_Y_OFF);
        } else {
            vp8_predict_chroma8(1, a + VP8_U_OFF);
            vp8_predict_chroma8_ref(1, b + VP8_U_OFF);
        }
        bad += memcmp(a, b, VP8_WORK_SIZE) != 0;
    }
    return bad;
}

static u32 selfcheck_colour(Allocator* allocator, u32* state) {
    u8* y = selfcheck_alloc(allocator, 32);
    u8* u = selfcheck_alloc(allocator, 32);
    u8* v = selfcheck_alloc(allocator, 32);
    u8* a = selfcheck_alloc(allocator, 128);
    u8* b = selfcheck_alloc(allocator, 128);
    u32 bad = 0;
    // Every (y, u, v) triple once, 32 to a step: the 32-pixel helper against the scalar definition, and its first
    // 8 pixels against the 8-pixel helper.
    for (u32 step = 0; step < 524288; step++) {
        for (u32 i = 0; i < 32; i++) {
            // The 24-bit counter is split into y, u and v: step 9 with i = 5 gives 293, so y = 37,
            // u = 1 and v = 0. 524288 steps of 32 cover all 2^24 triples.
            u32 value = 32 * step + i;
            y[i] = (u8)value;
            u[i] = (u8)(value >> 8);
            v[i] = (u8)(value >> 16);
            vp8_yuv_to_rgba(y[i], u[i], v[i], b + 4 * i);
        }
        vp8_yuv_to_rgba_x32(y, u, v, a);
        bad += memcmp(a, b, 128) != 0;
        // The 8-pixel helper takes a different quarter of the 32 pixels each step: step 5 uses
        // pixels 8 to 15, whose expected bytes start at b + 32. It overwrites a, so the comparison
        // above has to come first.
        vp8_yuv_to_rgba_x8(y + 8 * (step & 3), u + 8 * (step & 3), v + 8 * (step & 3), a);
        bad += memcmp(a, b + 32 * (step & 3), 32) != 0;
    }
    // Fancy upsampling.
    u8* rows = selfcheck_alloc(allocator, 6 * 256);
    u8* out_a = selfcheck_alloc(allocator, 2048);
    u8* out_b = selfcheck_alloc(allocator, 2048);
    u8* scratch = (u8*)allocator->alloc(allocator->user, 512, 64, 1);
    for (u32 it = 0; it < 20000; it++) {
        for (u32 i = 0; i < 6 * 256; i++) rows[i] = (u8)webp_selfcheck_next(state);
        i32 len = (i32)(it % 200) + 1;
        // Changes every 200 rounds, so each length from 1 to 200 is tried both with and without a
        // second row.
        u32 bottom = (it / 200) & 1;
        // Clearing both outputs makes bytes written past the row's end show up in the full
        // comparison.
        memset(out_a, 0, 2048);
        memset(out_b, 0, 2048);
        const u8 *ty = rows, *by = rows + 256, *tu = rows + 512, *tv = rows + 768, *cu = rows + 1024, *cv = rows + 1280;
        vp8_upsample_rgba_rows(ty, bottom ? by : nullptr, tu, tv, cu, cv, out_a, bottom ? out_a + 1024 : nullptr, len,
                               scratch);
        vp8_upsample_rgba_rows_ref(ty, bottom ? by : nullptr, tu, tv, cu, cv, out_b, bottom ? out_b + 1024 : nullptr,
                                   len);
        bad += memcmp(out_a, out_b, 2048) != 0;
    }
    // Alpha into RGBA rows.
    u8* alpha = selfcheck_alloc(allocator, 128);
    for (u32 it = 0; it < 20000; it++) {
        for (u32 i = 0; i < 128; i++) alpha[i] = (u8)webp_selfcheck_next(state);
        // Random colour bytes reveal a kernel that touches anything other than the alpha bytes of
        // the first len pixels.
        for (u32 i = 0; i < 512; i++) out_a[i] = (u8)webp_selfcheck_next(state);
        memcpy(out_b, out_a, 512);
        i32 len = (i32)(it % 128) + 1;
        webp_alpha_to_rgba_row(alpha, len, out_a);
        for (i32 i = 0; i < len; i++) out_b[4 * i + 3] = alpha[i];
        bad += memcmp(out_a, out_b, 512) != 0;
    }
    return bad;
}

static u32 selfcheck_lossless(Allocator* allocator, u32* state) {
    u32* upper = (u32*)selfcheck_alloc(allocator, 96 * 4);
    u32* cur = (u32*)selfcheck_alloc(allocator, 96 * 4);
    u32* a = (u32*)selfcheck_alloc(allocator, 96 * 4);
    u32* b = (u32*)selfcheck_alloc(allocator, 96 * 4);
    u8* ra = selfcheck_alloc(allocator, 96 * 4);
    u8* rb = selfcheck_alloc(allocator, 96 * 4);
    u32 bad = 0;
    for (u32 it = 0; it < 200000; it++) {
        // One draw has only 24 bits, so a second one supplies the top byte.
        for (u32 i = 0; i < 88; i++) cur[i] = webp_selfcheck_next(state) | webp_selfcheck_next(state) << 24;
        for (u32 i = 0; i < 88; i++) upper[i] = webp_selfcheck_next(state) | webp_selfcheck_next(state) << 24;
        // At most 80 pixels from word 1 on end at word 80. The 88 filled words therefore leave
        // room for the above-right neighbour, and the comparison covers a few words past the row.
        i32 count = (i32)(webp_selfcheck_next(state) % 80) + 1;
        u32 mode = it % 16;
        // The row above starts one word early (above-left) and the left neighbour is word 0.
        memcpy(a, cur, 88 * 4);
        memcpy(b, cur, 88 * 4);
        vp8l_predictor_add_row(mode, cur + 1, upper + 1, count, a + 1);
        vp8l_predictor_add_row_ref(mode, cur + 1, upper + 1, count, b + 1);
        bad += memcmp(a, b, 88 * 4) != 0;
        vp8l_add_green_row(cur, count, a);
        vp8l_add_green_row_ref(cur, count, b);
        // Only count pixels are compared from here on, unlike the predictor check above.
        bad += memcmp(a, b, (u64)count * 4) != 0;
        u32 multipliers = webp_selfcheck_next(state);
        vp8l_cross_colour_row(multipliers, cur, count, a);
        vp8l_cross_colour_row_ref(multipliers, cur, count, b);
        bad += memcmp(a, b, (u64)count * 4) != 0;
        vp8l_argb_to_rgba_row(cur, count, ra);
        for (i32 i = 0; i < count; i++) {
            // The expected bytes are spelled out here instead of coming from a reference function:
            // 0xFF102030 must become 10 20 30 FF in hexadecimal.
            rb[4 * i] = (u8)(cur[i] >> 16);
            rb[4 * i + 1] = (u8)(cur[i] >> 8);
            rb[4 * i + 2] = (u8)cur[i];
            rb[4 * i + 3] = (u8)(cur[i] >> 24);
        }
        bad += memcmp(ra, rb, (u64)count * 4) != 0;
    }
    return bad;
}

u32 webp_dsp_selfcheck(Allocator* allocator) {
    // A fixed start value gives the same inputs on every run, so a mismatch can be reproduced.
    u32 state = 625341585u;
    u32 bad = 0;
    bad += selfcheck_transforms(allocator, &state);
    bad += selfcheck_filters(allocator, &state);
    bad += selfcheck_predictors(allocator, &state);
    bad += selfcheck_colour(allocator, &state);
    bad += selfcheck_lossless(allocator, &state);
    return bad;
}

}  // namespace QV_LEVEL_NS
