// CPU texture helpers: the sRGB tables and 2 x 2 downsample, the red-channel resample, alpha
// classification, format rules and names, exact sRGB encoding and vector helpers.
#include "engine/assets/tex_mipgen/tex_cpu.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "os/os_assert.h"

// Averages, resamples and converts pixels in buffers the caller supplies, and maps format values
// to codecs and names. tex_srgb_luts_init fills two tables that tex_downsample_2x2_rgba8 then
// reads; with a null table pointer it averages plain bytes instead, mostly through mean4_sse.
// tex_resample_channel_r takes its sample positions from tex_resample_coord in 16.16 fixed point
// and stays in integers throughout. The rest is float colour and vector arithmetic.
static const EnumValue k_texture_format_values[] = {
    {"TEX_FORMAT_RAW", 0},  {"TEX_FORMAT_RAW_R16", 1}, {"TEX_FORMAT_BC1", 2},
    {"TEX_FORMAT_BC3", 3},  {"TEX_FORMAT_BC5", 4},     {"TEX_FORMAT_BC7", 5},
    {"TEX_FORMAT_ETC2", 6}, {"TEX_FORMAT_ASTC", 7},    {"TEX_FORMAT_RGBA8", 8},
};
// The numbers in the table are written out, so a change to TextureFormat has to be repeated there;
// the count follows the array.
const EnumDesc texture_format_enum_desc = {"TextureFormat", QV_ARRAY_COUNT(k_texture_format_values),
                                           k_texture_format_values};

u32 texture_format_codec(u32 format) {
    switch (format) {
        case TEX_FORMAT_BC3:
            return GPU_CODEC_BC3;
        case TEX_FORMAT_BC5:
            return GPU_CODEC_BC5;
        case TEX_FORMAT_BC7:
            return GPU_CODEC_BC7;
        default:
            return GPU_CODEC_BC1;
    }
}

const char* tex_codec_name(u32 codec) {
    static const char* const names[] = {"bc1", "bc2", "bc3", "bc5", "bc7", "etc2", "astc"};
    return codec >= 1 && codec <= 7 ? names[codec - 1] : "unknown";
}

// ---- sRGB tables and the 2 x 2 downsample ----

TexSrgbLuts* tex_srgb_luts_init(TexSrgbLuts* luts, Allocator* allocator) {
    luts->to_linear = (f32*)allocator->alloc(allocator->user, 256 * sizeof(f32), 16, 0);
    luts->to_srgb = (u8*)allocator->alloc(allocator->user, 65536, 16, 0);
    QV_ASSERTF(luts->to_linear && luts->to_srgb, "tex_srgb_luts_init: no memory for the tables");
    for (u32 i = 0; i < 256; i++) {
        f32 c = (f32)i / 255.0f;
        luts->to_linear[i] = c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
    }
    // Linear light needs fine steps near black: with 256 entries the first step, 1/255, would
    // already encode to byte 13, and bytes 1 to 12 could not be produced.
    for (u32 i = 0; i < 65536; i++) {
        f32 v = (f32)i / 65535.0f;
        f32 s = v <= 0.0031308f ? v * 12.92f : 1.055f * powf(v, 0.41666666f) - 0.055f;
        f32 b = s * 255.0f + 0.5f;
        luts->to_srgb[i] = (u8)(b < 0.0f ? 0.0f : b > 255.0f ? 255.0f : b);
    }
    return luts;
}

// Four destination texels of the byte mean from eight texels of each source row, 16 bits wide.
static inline void mean4_sse(const u8* r0, const u8* r1, u8* out) {
    // Widened to 16 bits because a channel's sum reaches 4 x 255 + 2 = 1022. Reads 32 bytes of
    // each row and writes 16, which the caller's loop bounds must allow.
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    __m128i a0 = _mm_loadu_si128((const __m128i*)r0), a1 = _mm_loadu_si128((const __m128i*)(r0 + 16));
    __m128i b0 = _mm_loadu_si128((const __m128i*)r1), b1 = _mm_loadu_si128((const __m128i*)(r1 + 16));
    // Column sums of texels 0-1, 2-3, 4-5, 6-7, then each pair's two texels added.
    __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    // Shifting by 8 bytes lays the second texel over the first, so the low half holds the sum of a
    // 2 x 2 block; unpacklo_epi64 below drops the high half.
    s0 = _mm_add_epi16(s0, _mm_srli_si128(s0, 8));
    s1 = _mm_add_epi16(s1, _mm_srli_si128(s1, 8));
    s2 = _mm_add_epi16(s2, _mm_srli_si128(s2, 8));
    s3 = _mm_add_epi16(s3, _mm_srli_si128(s3, 8));
    __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(s0, s1), two), 2);
    __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(s2, s3), two), 2);
    _mm_storeu_si128((__m128i*)out, _mm_packus_epi16(lo, hi));
}

void tex_downsample_2x2_rgba8(const u8* src, u32 src_w, u32 src_h, u8* dst, const TexSrgbLuts* luts) {
    // Both source sides must be at least 1, since src_h - 1 would wrap for 0. A side of 1 is
    // averaged with itself; an odd side drops its last row or column, so width 5 gives 2 texels
    // from columns 0 to 3.
    u32 dw = src_w / 2 ? src_w / 2 : 1, dh = src_h / 2 ? src_h / 2 : 1;
    for (u32 i = 0; i < dh; i++) {
        u32 y0 = 2 * i < src_h - 1 ? 2 * i : src_h - 1, y1 = 2 * i + 1 < src_h - 1 ? 2 * i + 1 : src_h - 1;
        const u8* r0 = src + (u64)y0 * src_w * 4;
        const u8* r1 = src + (u64)y1 * src_w * 4;
        u8* out = dst + (u64)i * dw * 4;
        u32 j = 0;
        // Without tables every channel is the rounded byte mean: four texels at a time while both
        // source columns of each stay inside the row.
        if (!luts)
            for (; j + 4 <= dw && 2 * j + 8 <= src_w; j += 4) mean4_sse(r0 + 8 * j, r1 + 8 * j, out + 4 * j);
        for (; j < dw; j++) {
            u32 x0 = 2 * j < src_w - 1 ? 2 * j : src_w - 1, x1 = 2 * j + 1 < src_w - 1 ? 2 * j + 1 : src_w - 1;
            const u8 *a = r0 + x0 * 4, *b = r0 + x1 * 4, *c = r1 + x0 * 4, *d = r1 + x1 * 4;
            u8* o = out + 4 * j;
            for (u32 k = 0; k < 3; k++) {
                if (luts) {
                    f32 sum =
                        luts->to_linear[a[k]] + luts->to_linear[b[k]] + luts->to_linear[c[k]] + luts->to_linear[d[k]];
                    // 16383.75 is 65535 / 4, so one multiplication takes the mean and scales it to
                    // the table index. Two black and two white texels sum to 2.0, index 32768,
                    // byte 188; averaging the bytes would give 128.
                    u32 index = (u32)(sum * 16383.75f + 0.5f);
                    o[k] = luts->to_srgb[index > 65535 ? 65535 : index];
                } else {
                    o[k] = (u8)((a[k] + b[k] + c[k] + d[k] + 2) >> 2);
                }
            }
            o[3] = (u8)((a[3] + b[3] + c[3] + d[3] + 2) >> 2);
        }
    }
}

// ---- Red-channel resample ----

u64 tex_resample_coord(u32 i, u32 dst_n, u32 src_n) {
    // The centre of texel i is (i + 0.5) x src_n / dst_n, kept in integers by doubling both parts.
    // From 2 texels to 4 the coordinates are 0, 0.25, 0.75 and 1.25; the first would be -0.25 and
    // is held at 0 because the unsigned subtraction would wrap.
    u64 centre = (u64)src_n * (2ull * i + 1) * 65536 / (2ull * dst_n);
    return centre <= 32768 ? 0 : centre - 32768;
}

void tex_resample_channel_r(u8* dst, u32 dst_w, u32 dst_h, const u8* src, u32 src_w, u32 src_h) {
    if (dst_w == src_w && dst_h == src_h) {
        for (u64 i = 0; i < (u64)dst_w * dst_h; i++) dst[i * 4] = src[i * 4];
        return;
    }
    for (u32 i = 0; i < dst_h; i++) {
        u64 sy = tex_resample_coord(i, dst_h, src_h);
        // Past the last row's centre y0 and y1 are both the last row, so whatever fraction fy
        // holds blends that row with itself. Columns work the same way.
        u64 y0 = sy >> 16 < src_h - 1 ? sy >> 16 : src_h - 1;
        u64 y1 = y0 + 1 < src_h ? y0 + 1 : y0;
        u64 fy = sy & 0xFFFF;
        for (u32 j = 0; j < dst_w; j++) {
            u64 sx = tex_resample_coord(j, dst_w, src_w);
            u64 x0 = sx >> 16 < src_w - 1 ? sx >> 16 : src_w - 1;
            u64 x1 = x0 + 1 < src_w ? x0 + 1 : x0;
            u64 fx = sx & 0xFFFF;
            u64 s00 = src[(y0 * src_w + x0) * 4], s01 = src[(y0 * src_w + x1) * 4];
            u64 s10 = src[(y1 * src_w + x0) * 4], s11 = src[(y1 * src_w + x1) * 4];
            u64 top = s00 * (65536 - fx) + s01 * fx, bottom = s10 * (65536 - fx) + s11 * fx;
            // The four weights add up to 65536 x 65536 = 2^32, and adding 2^31 rounds to nearest
            // before the shift.
            u64 value = ((65536 - fy) * top + fy * bottom + (1ull << 31)) >> 32;
            dst[((u64)i * dst_w + j) * 4] = (u8)(value > 255 ? 255 : value);
        }
    }
}

// ---- Alpha and formats ----

u64 tex_alpha_classify(const u8* pixels, u64 count, u32* has_alpha, u32* has_cutoff) {
    u32 any = 0;
    for (u64 i = 0; i < count; i++) {
        u8 a = pixels[i * 4 + 3];
        // Settles both flags, so the scan can stop: 255, 200, 100 returns 2. With count 0 the
        // result is also 0, so has_cutoff, not the index, tells whether a texel was hit.
        if (a < 128) {
            *has_alpha = 1;
            *has_cutoff = 1;
            return i;
        }
        if (a < 255) any = 1;
    }
    *has_alpha = any;
    *has_cutoff = 0;
    return count;
}

u64 tex_orm_fill_without_mr(u8* pixels, u64 count) {
    for (u64 i = 0; i < count; i++) {
        // Red and alpha are left alone, so this can run before or after tex_resample_channel_r,
        // which writes red.
        pixels[i * 4 + 1] = 0;
        pixels[i * 4 + 2] = 255;
    }
    return count;
}

u32 tex_format_for_size(u32 format, u32 width, u32 height) {
    if ((format == TEX_FORMAT_BC1 || format == TEX_FORMAT_BC3) && width <= 128 && height <= 128) return TEX_FORMAT_BC7;
    return format;
}

const char* tex_format_display_name(u32 format) {
    if (format == TEX_FORMAT_RGBA8) return "rgba8";
    return tex_codec_name(gpu_get_native_codec(format));
}

// ---- Colour and vectors ----

static f32 srgb_decode(f32 c) {
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

// Positive floats are ordered like their bit patterns, so adding 1 to the bits gives the next
// representable value: 1.0f becomes about 1.00000012.
static f32 float_step(f32 f, i32 by) {
    u32 bits;
    memcpy(&bits, &f, 4);
    bits = (u32)((i32)bits + by);
    memcpy(&f, &bits, 4);
    return f;
}

f32* color_linear_to_srgb_exact(f32* out, const f32* colour) {
    // Built aside and copied at the end, so out may be the same array as colour.
    f32 result[4] = {colour[0], colour[1], colour[2], colour[3]};
    for (u32 k = 0; k < 3; k++) {
        f32 a = colour[k];
        f64 e = a <= 0.0031308f ? (f64)a * 12.92 : 1.055 * pow((f64)a, 1.0 / 2.4) - 0.055;
        f32 c = (f32)e;
        f32 best = c;
        // Rounding to f32 can leave c a step away from the float that srgb_decode maps closest to
        // a, so both neighbours go through the same decoder; on a tie c stays.
        f32 best_distance = fabsf(srgb_decode(c) - a);
        // The neighbours below and above c; a step below 0 gives a negative or NaN pattern, skipped.
        for (i32 by = -1; by <= 1; by += 2) {
            f32 candidate = float_step(c, by);
            if (!(candidate >= 0.0f)) continue;
            f32 distance = fabsf(srgb_decode(candidate) - a);
            if (distance < best_distance) {
                best = candidate;
                best_distance = distance;
            }
        }
        result[k] = best;
    }
    memcpy(out, result, sizeof result);
    return out;
}

v3 v3_add(v3 a, v3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
v3 v3_sub(v3 a, v3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
v3 v3_scale(v3 a, f32 s) {
    return {a.x * s, a.y * s, a.z * s};
}
v3 v3_cross(v3 a, v3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
f32 v3_length(v3 a) {
    return sqrtf(a.x * a.x + a.y * a.y + a.z * a.z);
}
f32 v3_distance(v3 a, v3 b) {
    return v3_length(v3_sub(a, b));
}
v3 v3_normalize(v3 a) {
    f32 squared = a.x * a.x + a.y * a.y + a.z * a.z;
    // The zero vector also results when the squares of a tiny vector underflow to 0, as at length
    // 1e-30, and for NaN, where the comparison is false.
    return squared > 0.0f ? v3_scale(a, 1.0f / sqrtf(squared)) : v3{0, 0, 0};
}
