// The WebP kernel self-check for one CPU level: the vector kernels against their scalar
// definitions on pseudo-random input. Built once per level with QV_LEVEL_NS naming the namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"
#include "lib/memory.h"

namespace QV_LEVEL_NS {

u32 webp_selfcheck_next(u32* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

void webp_selfcheck_fill(u8* buffer, u64 length, u32 kind, u32* state) {
    if (kind == 0) {
        for (u64 i = 0; i < length; i++) buffer[i] = (u8)webp_selfcheck_next(state);
        return;
    }
    static const i32 SPREAD[4] = {0, 4, 16, 48};
    i32 s = SPREAD[kind & 3];
    i32 base = (i32)(webp_selfcheck_next(state) & 255);
    for (u64 i = 0; i < length; i++) {
        i32 v = base + (i32)(webp_selfcheck_next(state) % (u32)s) - s / 2;
        if (kind == 3) v += (i % 48) < 24 ? 0 : 30;  // minus 30 on the left half, plus 30 on all
        buffer[i] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

static u32 selfcheck_lossless(Allocator* allocator, u32* state) {
    u32* upper = (u32*)allocator->alloc(allocator->user, 96 * 4, 16, 1);
    u32* cur = (u32*)allocator->alloc(allocator->user, 96 * 4, 16, 1);
    u32* a = (u32*)allocator->alloc(allocator->user, 96 * 4, 16, 1);
    u32* b = (u32*)allocator->alloc(allocator->user, 96 * 4, 16, 1);
    u8* ra = (u8*)allocator->alloc(allocator->user, 96 * 4, 16, 1);
    u8* rb = (u8*)allocator->alloc(allocator->user, 96 * 4, 16, 1);
    u32 bad = 0;
    for (u32 it = 0; it < 200000; it++) {
        for (u32 i = 0; i < 88; i++) cur[i] = webp_selfcheck_next(state) | webp_selfcheck_next(state) << 24;
        for (u32 i = 0; i < 88; i++) upper[i] = webp_selfcheck_next(state) | webp_selfcheck_next(state) << 24;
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
        bad += memcmp(a, b, (u64)count * 4) != 0;
        u32 multipliers = webp_selfcheck_next(state);
        vp8l_cross_colour_row(multipliers, cur, count, a);
        vp8l_cross_colour_row_ref(multipliers, cur, count, b);
        bad += memcmp(a, b, (u64)count * 4) != 0;
        vp8l_argb_to_rgba_row(cur, count, ra);
        for (i32 i = 0; i < count; i++) {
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
    u32 state = 625341585u;
    u32 bad = 0;
    bad += selfcheck_lossless(allocator, &state);
    return bad;
}

}  // namespace QV_LEVEL_NS
