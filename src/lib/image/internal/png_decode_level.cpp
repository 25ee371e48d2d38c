// The PNG decoder's image-data path for one CPU level: IDAT gathering, inflate, unfiltering and
// conversion to RGBA8. Built once per level with QV_LEVEL_NS naming the level's namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/image/hdr.h"
#include "lib/image/jpeg.h"
#include "lib/image/inflate.h"
#include "lib/image/png.h"
#include "lib/image/internal/webp_internal.h"
#include "lib/memory.h"
#include "lib/rng.h"

namespace QV_LEVEL_NS {

#include "lib/image/internal/image_level_api.h"

static u32 png_fail(const char** error, const char* text) {
    if (error && !*error) *error = text;
    return 0;
}

static inline u32 load32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

static inline void store32(u8* p, u32 v) {
    memcpy(p, &v, 4);
}

static inline u8 paeth(u8 a, u8 b, u8 c) {
    i32 p = (i32)a + (i32)b - (i32)c;
    i32 pa = p > a ? p - a : a - p;
    i32 pb = p > b ? p - b : b - p;
    i32 pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

void png_unfilter_row_generic(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type) {
    switch (filter_type) {
        case 1:
            for (u64 i = unit; i < length; i++) row[i] = (u8)(row[i] + row[i - unit]);
            return;
        case 2:
            for (u64 i = 0; i < length; i++) row[i] = (u8)(row[i] + prior[i]);
            return;
        case 3:
            for (u64 i = 0; i < length; i++) {
                u32 left = i >= unit ? row[i - unit] : 0;
                row[i] = (u8)(row[i] + ((left + prior[i]) >> 1));
            }
            return;
        case 4:
            for (u64 i = 0; i < length; i++) {
                u8 left = i >= unit ? row[i - unit] : 0;
                u8 upper_left = i >= unit ? prior[i - unit] : 0;
                row[i] = (u8)(row[i] + paeth(left, prior[i], upper_left));
            }
            return;
        default:
            return;
    }
}

void png_unfilter_up(u8* row, const u8* prior, u64 length) {
    u64 i = 0;
#if defined(__AVX2__)
    for (; i + 32 <= length; i += 32) {
        __m256i a = _mm256_loadu_si256((const __m256i*)(row + i));
        __m256i b = _mm256_loadu_si256((const __m256i*)(prior + i));
        _mm256_storeu_si256((__m256i*)(row + i), _mm256_add_epi8(a, b));
    }
#endif
    for (; i + 16 <= length; i += 16) {
        __m128i a = _mm_loadu_si128((const __m128i*)(row + i));
        __m128i b = _mm_loadu_si128((const __m128i*)(prior + i));
        _mm_storeu_si128((__m128i*)(row + i), _mm_add_epi8(a, b));
    }
    for (; i + 8 <= length; i += 8) {
        __m128i a = _mm_loadl_epi64((const __m128i*)(row + i));
        __m128i b = _mm_loadl_epi64((const __m128i*)(prior + i));
        _mm_storel_epi64((__m128i*)(row + i), _mm_add_epi8(a, b));
    }
    for (; i < length; i++) row[i] = (u8)(row[i] + prior[i]);
}

void png_unfilter_row_rgb_rgba(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type) {
    // For unit 3 the fourth byte of each 32-bit store is the row's own byte, loaded before the
    // store, so the next pixel (or the byte after the row) is left as it was.
    const __m128i keep = unit == 3 ? _mm_cvtsi32_si128((i32)0xFF000000u) : _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    __m128i left = zero, upper_left = zero;
    for (u64 i = 0; i < length; i += unit) {
        __m128i x = _mm_cvtsi32_si128((i32)load32(row + i));
        __m128i up = _mm_cvtsi32_si128((i32)load32(prior + i));
        __m128i pred;
        if (filter_type == 1) {
            pred = left;
        } else if (filter_type == 3) {
            // Rounded-up average minus the rounding bit is the floor average.
            __m128i avg = _mm_avg_epu8(left, up);
            pred = _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(left, up), _mm_set1_epi8(1)));
        } else {
            __m128i a = _mm_cvtepu8_epi16(left), b = _mm_cvtepu8_epi16(up), c = _mm_cvtepu8_epi16(upper_left);
            __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
            __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
            __m128i pc = _mm_abs_epi16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
            // left unless pa > pb or pa > pc; then upper-left when pc < pb, else up.
            __m128i not_left = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            __m128i take_c = _mm_cmpgt_epi16(pb, pc);
            __m128i other = _mm_blendv_epi8(b, c, take_c);
            __m128i p16 = _mm_blendv_epi8(a, other, not_left);
            pred = _mm_packus_epi16(p16, zero);
        }
        __m128i out = _mm_add_epi8(x, pred);
        out = _mm_blendv_epi8(out, x, keep);
        store32(row + i, (u32)_mm_cvtsi128_si32(out));
        left = _mm_andnot_si128(keep, out);
        upper_left = _mm_andnot_si128(keep, up);
    }
}

void png_unfilter_row(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type) {
    if (filter_type == 0) return;
    if (filter_type == 2) {
        png_unfilter_up(row, prior, length);
    } else if (unit == 3 || unit == 4) {
        png_unfilter_row_rgb_rgba(row, prior, length, unit, filter_type);
    } else {
        png_unfilter_row_generic(row, prior, length, unit, filter_type);
    }
}

u32 png_sample_bits(const u8* row, u64 index, u32 depth) {
    u64 bit = index * depth;
    return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

static void png_convert_rgb8(const PngRowConverter* c, const u8* row, u64 count, u8* out) {
    u64 i = 0;
    if (!c->has_key) {
        // Four pixels per step; the 16-byte load reads at most 4 bytes past the last pixel taken.
        const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const __m128i alpha = _mm_set1_epi32((i32)0xFF000000u);
        for (; i + 6 <= count; i += 4) {
            __m128i v = _mm_loadu_si128((const __m128i*)(row + i * 3));
            _mm_storeu_si128((__m128i*)(out + i * 4), _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha));
        }
    }
    for (; i < count; i++) {
        const u8* s = row + i * 3;
        u8* d = out + i * 4;
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = (c->has_key && s[0] == c->key_r && s[1] == c->key_g && s[2] == c->key_b) ? 0 : 255;
    }
}

void png_convert_row(const PngRowConverter* c, const u8* row, u64 count, u8* out) {
    u32 depth = c->bit_depth;
    switch (c->colour_type) {
        case 0:
            if (depth == 16) {
                for (u64 i = 0; i < count; i++) {
                    u32 v = load_be16(row + 2 * i);
                    u8* d = out + 4 * i;
                    d[0] = d[1] = d[2] = (u8)(v >> 8);
                    d[3] = (c->has_key && v == c->key_r) ? 0 : 255;
                }
            } else {
                u32 scale = depth == 8 ? 1 : depth == 4 ? 17 : depth == 2 ? 85 : 255;
                for (u64 i = 0; i < count; i++) {
                    u32 v = depth == 8 ? row[i] : png_sample_bits(row, i, depth);
                    u8* d = out + 4 * i;
                    d[0] = d[1] = d[2] = (u8)(v * scale);
                    d[3] = (c->has_key && v == c->key_r) ? 0 : 255;
                }
            }
            return;
        case 2:
            if (depth == 8) {
                png_convert_rgb8(c, row, count, out);
            } else {
                for (u64 i = 0; i < count; i++) {
                    const u8* s = row + 6 * i;
                    u8* d = out + 4 * i;
                    d[0] = s[0];
                    d[1] = s[2];
                    d[2] = s[4];
                    d[3] = (c->has_key && load_be16(s) == c->key_r && load_be16(s + 2) == c->key_g &&
                            load_be16(s + 4) == c->key_b)
                               ? 0
                               : 255;
                }
            }
            return;
        case 3:
            for (u64 i = 0; i < count; i++) {
                u32 index = depth == 8 ? row[i] : png_sample_bits(row, i, depth);
                memcpy(out + 4 * i, c->palette + 4 * index, 4);
            }
            return;
        case 4: {
            u32 step = depth == 16 ? 4 : 2, alpha_at = depth == 16 ? 2 : 1;
            for (u64 i = 0; i < count; i++) {
                const u8* s = row + step * i;
                u8* d = out + 4 * i;
                d[0] = d[1] = d[2] = s[0];
                d[3] = s[alpha_at];
            }
            return;
        }
        case 6:
            if (depth == 8) {
                memcpy(out, row, count * 4);
            } else {
                for (u64 i = 0; i < count; i++) {
                    const u8* s = row + 8 * i;
                    u8* d = out + 4 * i;
                    d[0] = s[0];
                    d[1] = s[2];
                    d[2] = s[4];
                    d[3] = s[6];
                }
            }
            return;
        default:
            return;
    }
}

// Reads the image data's chunks: the IDAT run (CRC-checked, concatenated when there is more than
// one) and the chunks after it.
static const u8* png_gather_idat(const u8* data, u64 len, const PngHeader* h, Allocator* allocator,
                                 const char** error) {
    PngChunk c;
    u64 offset = h->first_idat;
    const u8* stream = nullptr;
    u8* joined = nullptr;
    u64 at = 0;
    if (h->idat_count > 1) joined = (u8*)allocator->alloc(allocator->user, h->idat_bytes ? h->idat_bytes : 1, 16, 0);
    for (u32 i = 0; i < h->idat_count; i++) {
        if (!png_read_chunk(data, len, offset, 1, &c) || c.type != PNG_TYPE('I', 'D', 'A', 'T')) {
            png_fail(error, "png: header changed");
            return nullptr;
        }
        if (!c.crc_ok) {
            png_fail(error, "png: IDAT CRC mismatch");
            return nullptr;
        }
        if (joined) {
            memcpy(joined + at, c.data, c.length);
            at += c.length;
        } else {
            stream = c.data;
        }
        offset += 12 + (u64)c.length;
    }
    while (len - offset > 7) {
        u32 length = load_be32(data + offset);
        if (length & 0x80000000u) {
            png_fail(error, "png: chunk length above 2^31-1");
            return nullptr;
        }
        if (!png_chunk_type_valid(load_be32(data + offset + 4))) {
            png_fail(error, "png: chunk type is not four ASCII letters");
            return nullptr;
        }
        if (!png_read_chunk(data, len, offset, 0, &c)) break;
        offset += 12 + (u64)c.length;
        if (!png_chunk_is_critical(c.type)) continue;
        if (crc32(0, c.data - 4, (u64)c.length + 4) != load_be32(c.data + c.length)) {
            png_fail(error, "png: critical chunk CRC mismatch after the image data");
            return nullptr;
        }
        if (c.type == PNG_TYPE('I', 'E', 'N', 'D')) break;
        png_fail(error, c.type == PNG_TYPE('I', 'D', 'A', 'T') ? "png: IDAT chunks are not contiguous"
                                                               : "png: critical chunk after the image data");
        return nullptr;
    }
    return joined ? joined : stream;
}

// Unfilters `rows` rows of `row_bytes` (each after its filter type byte) in place and converts
// each through `emit`.
struct PngPass {
    u8* raw;  // first filter type byte
    u64 rows;
    u64 row_bytes;
    u64 pixels;  // per row
};

static u32 png_unfilter_pass(const PngPass* pass, u32 unit, const u8* zero_row, const char** error) {
    const u8* prior = zero_row;
    u8* at = pass->raw;
    for (u64 y = 0; y < pass->rows; y++) {
        u32 filter = at[0];
        if (filter > 4) return png_fail(error, "png: unknown filter type");
        png_unfilter_row(at + 1, prior, pass->row_bytes, unit, filter);
        prior = at + 1;
        at += pass->row_bytes + 1;
    }
    return 1;
}

u32 png_decode_image(const void* data_in, u64 len, PngHeader* header, u8* pixels, Allocator* allocator,
                     const char** error) {
    const u8* data = (const u8*)data_in;
    PngHeader h;
    if (!png_read_header(data, len, &h, error)) return 0;
    if (h.width != header->width || h.height != header->height || h.bit_depth != header->bit_depth ||
        h.colour_type != header->colour_type || h.interlace != header->interlace ||
        h.idat_bytes != header->idat_bytes || h.idat_count != header->idat_count) {
        return png_fail(error, "png: header changed");
    }
    const u8* stream = png_gather_idat(data, len, &h, allocator, error);
    if (!stream) return 0;

    // Inflate with the zlib framing checked here, so that a stream running past the image data can
    // still be told apart from a broken one.
    u64 raw = png_raw_size(&h);
    u64 cap = raw + 65809;
    u8* out = (u8*)allocator->alloc(allocator->user, cap, 16, 0);
    InflateState* state = inflate_state_create(allocator);
    if (!state) return png_fail(error, "png: out of memory for the decoder's working set");
    u64 n = h.idat_bytes;
    i32 r = INFLATE_BAD_DATA;
    u64 produced = 0;
    if (n >= 6 && zlib_header_ok(stream)) {
        u64 used = 0;
        r = inflate_buffer(state, stream + 2, n - 6, out, cap, &used, &produced);
        if (r == INFLATE_OK && adler32(1, out, produced) != load_be32(stream + 2 + used)) r = INFLATE_BAD_CHECKSUM;
    }
    if (r == INFLATE_NO_SPACE) {
        // The stream holds more than the buffer, which is larger than the image data.
        png_set_warning(header, "png: the zlib stream runs past the image data; the excess is ignored");
    } else if (produced < raw) {
        return png_fail(error, r == INFLATE_BAD_DATA ? "png: corrupt image data (zlib stream)"
                                                     : "png: image data ends before the last row");
    } else if (produced == raw && r == INFLATE_BAD_CHECKSUM) {
        return png_fail(error, "png: image data Adler-32 mismatch");
    } else if (produced > raw) {
        png_set_warning(header, "png: the zlib stream runs past the image data; the excess is ignored");
    }

    PngRowConverter conv = {};
    conv.colour_type = h.colour_type;
    conv.bit_depth = h.bit_depth;
    if (h.colour_type == 3) {
        u8* table = (u8*)allocator->alloc(allocator->user, 1024, 16, 1);
        for (u32 i = 0; i < 256; i++) {
            if (i < h.palette_count) memcpy(table + 4 * i, h.plte + 3 * i, 3);
            table[4 * i + 3] = i < h.trns_len ? h.trns[i] : 255;
        }
        conv.palette = table;
    } else if (h.trns && (h.colour_type == 0 || h.colour_type == 2)) {
        u32 mask = h.bit_depth == 16 ? 0xFFFFu : (1u << h.bit_depth) - 1;
        conv.has_key = 1;
        conv.key_r = (u16)(load_be16(h.trns) & mask);
        if (h.colour_type == 2) {
            conv.key_g = (u16)(load_be16(h.trns + 2) & mask);
            conv.key_b = (u16)(load_be16(h.trns + 4) & mask);
        }
    }

    u32 unit = png_channels(h.colour_type) * h.bit_depth / 8;
    if (unit == 0) unit = 1;
    u64 row_bytes = png_row_bytes(&h, h.width);
    u8* zero_row = (u8*)allocator->alloc(allocator->user, row_bytes + 32, 16, 1);
    u64 stride = (u64)h.width * 4;
    if (!h.interlace) {
        PngPass pass = {out, h.height, row_bytes, h.width};
        if (!png_unfilter_pass(&pass, unit, zero_row, error)) return 0;
        for (u64 y = 0; y < h.height; y++)
            png_convert_row(&conv, out + y * (row_bytes + 1) + 1, h.width, pixels + y * stride);
        return 1;
    }
    u8* rgba = (u8*)allocator->alloc(allocator->user, stride, 16, 0);
    u8* at = out;
    for (u32 p = 0; p < 7; p++) {
        u64 pw = png_pass_width(p, h.width), ph = png_pass_height(p, h.height);
        if (!pw || !ph) continue;
        u64 pass_row = png_row_bytes(&h, pw);
        PngPass pass = {at, ph, pass_row, pw};
        if (!png_unfilter_pass(&pass, unit, zero_row, error)) return 0;
        for (u64 y = 0; y < ph; y++) {
            png_convert_row(&conv, at + y * (pass_row + 1) + 1, pw, rgba);
            u64 iy = png_adam7_start_row[p] + y * png_adam7_row_step[p];
            u8* dst = pixels + iy * stride;
            for (u64 j = 0; j < pw; j++) {
                u64 ix = png_adam7_start_col[p] + j * png_adam7_col_step[p];
                memcpy(dst + ix * 4, rgba + j * 4, 4);
            }
        }
        at += ph * (pass_row + 1);
    }
    return 1;
}

u32 png_unfilter_self_test(Allocator* allocator) {
    u8* row_a = (u8*)allocator->alloc(allocator->user, 4096 + 64, 16, 0);
    u8* row_b = (u8*)allocator->alloc(allocator->user, 4096 + 64, 16, 0);
    u8* prior = (u8*)allocator->alloc(allocator->user, 4096 + 64, 16, 0);
    if (!row_a || !row_b || !prior) return 1;
    u32 rng = 1821285621u;
    u32 bad = 0;
    for (u32 i = 0; i < 2000; i++) {
        u32 unit = (i & 1) ? 4 : 3;
        u32 filter = ((i / 2) % 4) + 1;
        u64 length = (xorshift32_next(&rng) % (4096 / unit - 1) + 1) * unit;
        for (u64 k = 0; k < length + 8; k++) {
            row_a[k] = (u8)xorshift32_next(&rng);
            prior[k] = (u8)xorshift32_next(&rng);
        }
        memcpy(row_b, row_a, length + 8);
        png_unfilter_row(row_a, prior, length, unit, filter);
        png_unfilter_row_generic(row_b, prior, length, unit, filter);
        if (memcmp(row_a, row_b, length + 4) != 0) bad++;
    }
    return bad;
}

}  // namespace QV_LEVEL_NS
