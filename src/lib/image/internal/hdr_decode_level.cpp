// Radiance HDR scanline expansion and RGBE to float conversion for one CPU level. Built once per
// level with QV_LEVEL_NS naming the level's namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/image/hdr.h"
#include "lib/image/jpeg.h"
#include "lib/image/png.h"
#include "lib/image/internal/webp_internal.h"
#include "lib/memory.h"

namespace QV_LEVEL_NS {

#include "lib/image/internal/image_level_api.h"

// 2^(e - 136) for e = 1..255 and 0 for e = 0: (byte + 0.5) x this is the channel's value.
struct HdrExponentTable {
    // Indexed by the pixel's fourth byte, E. For example E = 129 gives 2^-7, so a channel byte of
    // 128 becomes 128.5 / 128 = 1.00390625.
    f32 scale[256];
};

// Evaluated at compile time, so the table needs no start-up call. Repeated doubling or halving
// keeps each power of two exact in f64, and the range 2^-135 to 2^119 also fits f32 exactly, the
// low end as subnormals.
static constexpr HdrExponentTable hdr_make_exponents(void) {
    HdrExponentTable t = {};
    for (u32 e = 1; e < 256; e++) {
        f64 v = 1.0;
        i32 k = (i32)e - 136;
        // At most one of the two loops runs: k > 0 doubles, k < 0 halves, and e = 136 leaves 1.0.
        for (i32 i = 0; i < k; i++) v *= 2.0;
        for (i32 i = 0; i > k; i--) v *= 0.5;
        t.scale[e] = (f32)v;
    }
    return t;
}

static constexpr HdrExponentTable HDR_EXPONENTS = hdr_make_exponents();

void hdr_rgbe_to_float(const u8* p, f32* out) {
    f32 s = HDR_EXPONENTS.scale[p[3]];
    out[0] = ((f32)p[0] + 0.5f) * s;
    out[1] = ((f32)p[1] + 0.5f) * s;
    out[2] = ((f32)p[2] + 0.5f) * s;
    out[3] = 1.0f;
    if (p[3] == 0) out[0] = out[1] = out[2] = 0.0f;
}

// Serves both as the tail of the vector form and as the reference that hdr_self_test compares it
// with.
void hdr_rgbe_row_to_float_scalar(const u8* rgbe, u64 count, f32* out) {
    for (u64 i = 0; i < count; i++) hdr_rgbe_to_float(rgbe + 4 * i, out + 4 * i);
}

void hdr_rgbe_row_to_float(const u8* rgbe, u64 count, f32* out) {
    // One pixel per 128-bit lane group: bytes widened to floats, + 0.5, times the scale (0 for
    // E = 0, which zeroes the colour), then alpha set to 1. Exact: the product of (byte + 0.5)
    // and a power of two is representable, so both forms round alike.
    const __m128i widen = _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 one_alpha = _mm_setr_ps(0.0f, 0.0f, 0.0f, 1.0f);
    // Lane 3 holds the scaled exponent byte at this point. It has to be cleared before 1.0 is ORed
    // in, or the two bit patterns would mix.
    const __m128 colour_mask = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    u64 i = 0;
    for (; i + 4 <= count; i += 4) {
        for (u32 k = 0; k < 4; k++) {
            const u8* p = rgbe + 4 * (i + k);
            u32 word;
            memcpy(&word, p, 4);
            // A shuffle index of -1 yields a zero byte, so each channel is zero-extended into its
            // own 32-bit lane before the conversion.
            __m128 v = _mm_cvtepi32_ps(_mm_shuffle_epi8(_mm_cvtsi32_si128((i32)word), widen));
            __m128 s = _mm_set1_ps(HDR_EXPONENTS.scale[p[3]]);
            __m128 c = _mm_mul_ps(_mm_add_ps(v, half), s);
            _mm_storeu_ps(out + 4 * (i + k), _mm_or_ps(_mm_and_ps(c, colour_mask), one_alpha));
        }
    }
    // The 0 to 3 pixels left over: with count = 10 the loop stops at i = 8 and this converts two.
    hdr_rgbe_row_to_float_scalar(rgbe + 4 * i, count - i, out + 4 * i);
}

static const char* HDR_ENDS = "hdr: file ends inside the pixel data";

// Fills n RGBE pixels in `out` and leaves the cursor after the last group used; returns null or a
// static error text.
const char* hdr_read_flat_scanline(HdrScanlineReader* r, u8* out, u64 n) {
    // Old run-length groups 1,1,1,k repeat the previous pixel k << shift times; the shift grows by
    // 8 per consecutive group. Counts are 64-bit and every repeat stops at the scanline's end.
    u64 at = 0;
    u32 shift = 0;
    while (at < n) {
        if (r->end - r->cursor < 4) return HDR_ENDS;
        const u8* p = r->cursor;
        r->cursor += 4;
        // The first pixel of a scanline has nothing before it to repeat, so 1,1,1,k is taken as a
        // colour there.
        if (at > 0 && p[0] == 1 && p[1] == 1 && p[2] == 1) {
            // Groups 1,1,1,2 then 1,1,1,1 give 2 + (1 << 8) = 258 repeats. From shift 32 on, a
            // nonzero count simply fills the scanline, which also avoids shifting a u64 by 64 or
            // more. A zero count adds no pixels but still raises the shift.
            u64 count = shift >= 32 ? (p[3] ? n - at : 0) : (u64)p[3] << shift;
            if (count > n - at) count = n - at;
            for (u64 k = 0; k < count; k++) memcpy(out + 4 * (at + k), out + 4 * (at - 1), 4);
            at += count;
            shift += 8;
        } else {
            memcpy(out + 4 * at, p, 4);
            at++;
            shift = 0;
        }
    }
    return nullptr;
}

// Chooses between the run-length and flat forms. The four marker bytes are only peeked at until
// the form is known, because in the flat form they are the first pixel.
const char* hdr_read_scanline(HdrScanlineReader* r, u8* out, u64 n) {
    if (r->end - r->cursor < 4) return HDR_ENDS;
    const u8* p = r->cursor;
    if (!(p[0] == 2 && p[1] == 2 && p[2] < 128)) return hdr_read_flat_scanline(r, out, n);
    // The length is big-endian in 15 bits: bytes 4, 0 mean 1024 pixels.
    if (((u64)p[2] << 8 | p[3]) != n) {
        // Writers store scanlines shorter than 8 or longer than 32,767 pixels flat: there a first
        // pixel 2, 2, < 128 that does not give the scanline's length is a colour.
        if (n < 8 || n > 32767) return hdr_read_flat_scanline(r, out, n);
        return "hdr: run-length scanline length does not match the image width";
    }
    r->cursor += 4;
    // The channels arrive one after another, each covering the full scanline, and are interleaved
    // into `out` here. No run may cross from one channel into the next.
    for (u32 channel = 0; channel < 4; channel++) {
        u64 at = 0;
        while (at < n) {
            if (r->cursor >= r->end) return HDR_ENDS;
            u32 c = *r->cursor++;
            // Up to 128 is a count of literal bytes; above it, the excess over 128 repeats one
            // byte, so 131 means three copies. A zero count writes nothing but has consumed its
            // byte, so the loop still ends with the input.
            if (c <= 128) {
                if (c > n - at) return "hdr: run overruns the scanline";
                if ((u64)(r->end - r->cursor) < c) return HDR_ENDS;
                for (u32 k = 0; k < c; k++) out[4 * (at + k) + channel] = r->cursor[k];
                r->cursor += c;
                at += c;
            } else {
                if (r->cursor >= r->end) return HDR_ENDS;
                u8 value = *r->cursor++;
                c -= 128;
                if (c > n - at) return "hdr: run overruns the scanline";
                for (u32 k = 0; k < c; k++) out[4 * (at + k) + channel] = value;
                at += c;
            }
        }
    }
    return nullptr;
}

// Returns 1 on success and 0 on failure, when scanlines before the bad one are already in
// `pixels`. The output is always top row first and left to right, whatever orientation the header
// gives.
u32 hdr_decode_pixels(const void* data, u64 len, const HdrHeader* h, f32* pixels, Allocator* allocator,
                      const char** error) {
    u64 n = hdr_scanline_length(h);
    u64 lines = hdr_scanline_count(h);
    u32 rows = (h->flags & HDR_FLAG_Y_FIRST) != 0;
    u8* scan = (u8*)allocator->alloc(allocator->user, 4 * n, 16, 0);
    f32* column = rows ? nullptr : (f32*)allocator->alloc(allocator->user, 16 * n, 16, 0);
    HdrScanlineReader reader = {(const u8*)data + h->data_offset, (const u8*)data + len};
    // An offset past the data becomes an empty input, so the first scanline read reports the early
    // end.
    if (h->data_offset > len) reader.cursor = reader.end;
    u64 w = h->width, ht = h->height;
    for (u64 i = 0; i < lines; i++) {
        const char* e = hdr_read_scanline(&reader, scan, n);
        if (e) {
            // An error text the caller already holds is kept.
            if (error && !*error) *error = e;
            return 0;
        }
        if (rows) {
            // With Y increasing upwards the first scanline is the bottom row: for ht = 4, i = 0
            // goes to y = 3.
            u64 y = (h->flags & HDR_FLAG_Y_NEGATIVE) ? i : ht - 1 - i;
            f32* row = pixels + y * w * 4;
            hdr_rgbe_row_to_float(scan, n, row);
            if (h->flags & HDR_FLAG_X_NEGATIVE) {
                // Mirrors the row in place by swapping whole pixels from both ends; an odd width
                // leaves the middle one alone.
                for (u64 a = 0, b = w - 1; a < b; a++, b--) {
                    f32 t[4];
                    memcpy(t, row + 4 * a, 16);
                    memcpy(row + 4 * a, row + 4 * b, 16);
                    memcpy(row + 4 * b, t, 16);
                }
            }
        } else {
            // Here a scanline is an image column, so it is converted in one piece and then
            // scattered, one 16-byte pixel per row.
            hdr_rgbe_row_to_float(scan, n, column);
            u64 x = (h->flags & HDR_FLAG_X_NEGATIVE) ? w - 1 - i : i;
            for (u64 k = 0; k < n; k++) {
                u64 y = (h->flags & HDR_FLAG_Y_NEGATIVE) ? k : ht - 1 - k;
                memcpy(pixels + (y * w + x) * 4, column + 4 * k, 16);
            }
        }
    }
    return 1;
}

// Returns how many floats differ between the two row converters, 0 when they agree, or 1 if an
// allocation fails.
u32 hdr_self_test(Allocator* allocator) {
    const u64 count = 65536;
    u8* rgbe = (u8*)allocator->alloc(allocator->user, count * 4, 16, 0);
    f32* a = (f32*)allocator->alloc(allocator->user, count * 16, 16, 0);
    f32* b = (f32*)allocator->alloc(allocator->user, count * 16, 16, 0);
    if (!rgbe || !a || !b) return 1;
    // The high byte of i is the exponent and the low byte drives the channels. Each channel
    // formula permutes 0 to 255, so every channel meets every byte value under every exponent.
    for (u64 i = 0; i < count; i++) {
        rgbe[4 * i + 0] = (u8)(i % 256);
        rgbe[4 * i + 1] = (u8)(~i % 256);
        rgbe[4 * i + 2] = (u8)((i ^ 0x5A) % 256);
        rgbe[4 * i + 3] = (u8)(i / 256);
    }
    hdr_rgbe_row_to_float(rgbe, count, a);
    hdr_rgbe_row_to_float_scalar(rgbe, count, b);
    u32 bad = 0;
    for (u64 i = 0; i < count * 4; i++) {
        // Compares bit patterns, so even a difference in the sign of zero counts.
        if (memcmp(a + i, b + i, 4) != 0) bad++;
    }
    return bad;
}

}  // namespace QV_LEVEL_NS
