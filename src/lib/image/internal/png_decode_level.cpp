// The PNG decoder's image-data path for one CPU level: IDAT gathering, inflate, unfiltering and
// conversion to RGBA8. Built once per level with QV_LEVEL_NS naming the level's namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/image/hdr.h"
#include "lib/image/inflate.h"
#include "lib/image/inflate_stream.h"
#include "lib/image/internal/webp_internal.h"
#include "lib/image/jpeg.h"
#include "lib/image/png.h"
#include "lib/memory.h"
#include "lib/rng.h"

namespace QV_LEVEL_NS {

#include "lib/image/internal/image_level_api.h"

// Keeps the first message when several failures follow each other, and returns 0 so that callers
// can report and leave in one statement.
static u32 png_fail(const char** error, const char* text) {
    if (error && !*error) *error = text;
    return 0;
}

// Going through memcpy allows any alignment, which three-byte pixels need.
static inline u32 load32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

static inline void store32(u8* p, u32 v) {
    memcpy(p, &v, 4);
}

// Picks whichever of left, up and upper-left is closest to a + b - c. Ties go to a, then b, then
// c, and the order of the comparisons matters because the encoder relied on it. For a = 10, b =
// 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
static inline u8 paeth(u8 a, u8 b, u8 c) {
    i32 p = (i32)a + (i32)b - (i32)c;
    i32 pa = p > a ? p - a : a - p;
    i32 pb = p > b ? p - b : b - p;
    i32 pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes a filter in place, going left to right, because row[i - unit] must already hold its
// decoded value. unit is the whole-pixel byte distance, at least 1. This is also the reference
// that the self-test holds the faster versions to.
void png_unfilter_row_generic(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type) {
    switch (filter_type) {
        case 1:
            // The first pixel has no left neighbour and stays as it is. This case never reads
            // prior, which lets png_unfilter_first_row pass null.
            for (u64 i = unit; i < length; i++) row[i] = (u8)(row[i] + row[i - unit]);
            return;
        case 2:
            for (u64 i = 0; i < length; i++) row[i] = (u8)(row[i] + prior[i]);
            return;
        case 3:
            for (u64 i = 0; i < length; i++) {
                u32 left = i >= unit ? row[i - unit] : 0;
                // The sum is formed in 32 bits before halving: 255 + 255 must give 255, whereas a
                // byte sum would wrap to 254 and give 127.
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

// Up has no dependency within the row, so it can add whole vectors whatever the pixel size. The
// loops step down from 32 to 16, 8 and 1 bytes, and none reads or writes beyond length.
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

// Handles Sub, Average and Paeth a pixel at a time, since each pixel needs the decoded one before
// it; the gain is in doing its bytes together. A filter type other than 1 or 3 is taken as Paeth.
// With unit 3, both rows need one accessible byte past length, because the last load is four bytes
// wide.
void png_unfilter_row_rgb_rgba(u8* row, const u8* prior, u64 length, u32 unit, u32 filter_type) {
    // For unit 3 the fourth byte of each 32-bit store is the row's own byte, loaded before the
    // store, so the next pixel (or the byte after the row) is left as it was.
    const __m128i keep = unit == 3 ? _mm_cvtsi32_si128((i32)0xFF000000u) : _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    // Zero stands in for the neighbours left of the first pixel, so it needs no separate case.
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
            // For left = 3 and up = 4 the instruction gives 4; the lowest bits differ, so 1 is
            // subtracted and the result is 3, the floor the format asks for.
            pred = _mm_sub_epi8(avg, _mm_and_si128(_mm_xor_si128(left, up), _mm_set1_epi8(1)));
        } else {
            __m128i a = _mm_cvtepu8_epi16(left), b = _mm_cvtepu8_epi16(up), c = _mm_cvtepu8_epi16(upper_left);
            // With p = a + b - c, the distance to a is |b - c|, to b is |a - c| and to c is |a + b
            // - 2c|. The last can reach 510, so the bytes are widened to signed 16-bit lanes.
            __m128i pa = _mm_abs_epi16(_mm_sub_epi16(b, c));
            __m128i pb = _mm_abs_epi16(_mm_sub_epi16(a, c));
            __m128i pc = _mm_abs_epi16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
            // left unless pa > pb or pa > pc; then upper-left when pc < pb, else up.
            __m128i not_left = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            // The strict comparisons keep the tie order of paeth: an equal distance never moves
            // the choice away from left, nor from up to upper-left.
            __m128i take_c = _mm_cmpgt_epi16(pb, pc);
            __m128i other = _mm_blendv_epi8(b, c, take_c);
            __m128i p16 = _mm_blendv_epi8(a, other, not_left);
            pred = _mm_packus_epi16(p16, zero);
        }
        __m128i out = _mm_add_epi8(x, pred);
        out = _mm_blendv_epi8(out, x, keep);
        store32(row + i, (u32)_mm_cvtsi128_si32(out));
        // The pixel just decoded becomes the left neighbour, and its up value the next upper-left.
        // Keeping up in a register spares a second load from prior.
        left = _mm_andnot_si128(keep, out);
        upper_left = _mm_andnot_si128(keep, up);
    }
}

// Callers must have ruled out filter types above 4, since the three- and four-byte path would
// treat them as Paeth. prior must be a real row for every type but 0, because the vector path
// loads it even for Sub; the first row of a pass goes to png_unfilter_first_row instead.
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

// The first row of an image or pass, whose prior row is all zero: Up changes nothing, Paeth
// predicts from the left alone as Sub does, and Average adds half the left byte.
static void png_unfilter_first_row(u8* row, u64 length, u32 unit, u32 filter_type) {
    if (filter_type == 3) {
        // With zeros above, Average predicts floor(left / 2), and the first pixel has nothing to
        // add.
        for (u64 i = unit; i < length; i++) row[i] = (u8)(row[i] + (row[i - unit] >> 1));
    } else if (filter_type == 1 || filter_type == 4) {
        // Paeth with b = c = 0 has p = a and distance 0 to the left byte, so it reduces to Sub.
        png_unfilter_row_generic(row, nullptr, length, unit, 1);
    }
}

// Samples are packed from the high bits down. At depth 2, index 5 starts at bit 10, which is byte
// 1, shifted right by 8 - 2 - 2 = 4 and masked with 3. It serves depths up to 8, where a sample
// never crosses a byte.
u32 png_sample_bits(const u8* row, u64 index, u32 depth) {
    u64 bit = index * depth;
    return (row[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

static void png_convert_rgb8(const PngRowConverter* c, const u8* row, u64 count, u8* out) {
    u64 i = 0;
    // With a transparent colour, alpha depends on each pixel's value, so all pixels then take the
    // scalar loop.
    if (!c->has_key) {
        // Four pixels per step; the 16-byte load reads at most 4 bytes past the last pixel taken.
        const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const __m128i alpha = _mm_set1_epi32((i32)0xFF000000u);
        // Requiring six pixels leaves at least 18 bytes from the load position, so the 16-byte
        // load stays inside the row. Four or five remaining pixels would offer only 12 or 15 bytes
        // and are left to the loop below.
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
            // The output keeps the high byte, but the key is compared at full 16 bits: 0x1234 and
            // 0x1235 both show as 0x12, and just the one equal to the key turns transparent.
            if (depth == 16) {
                for (u64 i = 0; i < count; i++) {
                    u32 v = load_be16(row + 2 * i);
                    u8* d = out + 4 * i;
                    d[0] = d[1] = d[2] = (u8)(v >> 8);
                    d[3] = (c->has_key && v == c->key_r) ? 0 : 255;
                }
            } else {
                // The factor is 255 / (2^depth - 1), so the largest sample maps to exactly 255: a
                // 4-bit 9 becomes 9 * 17 = 153. The key is compared with the sample before
                // scaling.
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
                // An index is at most 255 and png_decode_image builds a table of 256 entries, so
                // an index beyond the file's palette still reads inside the table.
                memcpy(out + 4 * i, c->palette + 4 * index, 4);
            }
            return;
        case 4: {
            // For 16-bit samples the step doubles and s[0] and s[2] are the high bytes of grey and
            // alpha; the low bytes are dropped.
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

// Checks the image data's chunks before any of it is decoded: the IDAT run (CRC-checked) and the
// chunks after it.
static u32 png_check_image_chunks(const u8* data, u64 len, const PngHeader* h, const char** error) {
    PngChunk c;
    u64 offset = h->first_idat;
    for (u32 i = 0; i < h->idat_count; i++) {
        if (!png_read_chunk(data, len, offset, 1, &c) || c.type != PNG_TYPE('I', 'D', 'A', 'T')) {
            return png_fail(error, "png: header changed");
        }
        if (!c.crc_ok) return png_fail(error, "png: IDAT CRC mismatch");
        // Twelve bytes surround each chunk's data: length, type and CRC, four bytes each.
        offset += 12 + (u64)c.length;
    }
    // Goes on only while a full length and type field remain. Fewer trailing bytes end the walk
    // without an error.
    while (len - offset > 7) {
        u32 length = load_be32(data + offset);
        if (length & 0x80000000u) return png_fail(error, "png: chunk length above 2^31-1");
        if (!png_chunk_type_valid(load_be32(data + offset + 4))) {
            return png_fail(error, "png: chunk type is not four ASCII letters");
        }
        // A chunk that cannot be read in full after the image data ends the check rather than
        // failing the image, so a file cut off after its last IDAT, with no IEND, still decodes.
        if (!png_read_chunk(data, len, offset, 0, &c)) break;
        offset += 12 + (u64)c.length;
        // Ancillary chunks are stepped over without looking at their CRC.
        if (!png_chunk_is_critical(c.type)) continue;
        // The CRC covers the type as well as the data, hence the start four bytes before c.data.
        if (crc32(0, c.data - 4, (u64)c.length + 4) != load_be32(c.data + c.length)) {
            return png_fail(error, "png: critical chunk CRC mismatch after the image data");
        }
        if (c.type == PNG_TYPE('I', 'E', 'N', 'D')) break;
        return png_fail(error, c.type == PNG_TYPE('I', 'D', 'A', 'T') ? "png: IDAT chunks are not contiguous"
                                                                      : "png: critical chunk after the image data");
    }
    return 1;
}

// The zlib stream as it lies across the IDAT chunks, read in place: spans of the deflate data
// (after the 2-byte header, before the 4-byte Adler-32) for the inflater, and single bytes.
struct PngIdatReader {
    const u8* data;
    u64 offset;  // next chunk
    u32 chunks_left;
    u64 at;          // stream offset of that chunk's data
    u64 begin, end;  // the span of the stream handed out
};

// The inflater's input callback: returns the next non-empty piece of the span, or 0 when the span
// is used up. Empty chunks and chunks entirely before begin are passed over by the loop.
static u32 png_idat_next(void* user, const u8** out, u64* out_len) {
    PngIdatReader* r = (PngIdatReader*)user;
    while (r->chunks_left && r->at < r->end) {
        u64 length = load_be32(r->data + r->offset);
        const u8* chunk = r->data + r->offset + 8;
        u64 from = r->at, to = r->at + length;
        // The reader moves on to the following chunk before clipping, so at - length is used below
        // to recover where this one began. With begin = 2 and a first chunk of 10 bytes, from
        // becomes 2 and the caller gets chunk + 2 with 8 bytes.
        r->offset += 12 + length;
        r->chunks_left--;
        r->at = to;
        if (from < r->begin) from = r->begin;
        if (to > r->end) to = r->end;
        if (from < to) {
            *out = chunk + (from - (r->at - length));
            *out_len = to - from;
            return 1;
        }
    }
    return 0;
}

// `count` bytes of the stream from `from` (which the chunks hold).
static void png_idat_bytes(const u8* data, const PngHeader* h, u64 from, u8* out, u32 count) {
    u64 offset = h->first_idat, at = 0;
    for (u32 i = 0; i < h->idat_count && count; i++) {
        u64 length = load_be32(data + offset);
        const u8* chunk = data + offset + 8;
        // The requested bytes may straddle chunks, even one byte per chunk; the outer loop then
        // carries on with the next chunk.
        while (count && from >= at && from < at + length) {
            *out++ = chunk[from - at];
            from++;
            count--;
        }
        at += length;
        offset += 12 + length;
    }
}

// Where the rows stand: the pass (0 for a plain image), the row in it, and its geometry.
struct PngRowCursor {
    u32 pass;
    u64 y;
    u64 width, rows, row_bytes;  // of the pass
    u32 done;
};

// Loads the geometry of the pass the cursor stands on, or sets done when none is left. The caller
// advances pass and resets y before calling again.
static void png_cursor_pass(PngRowCursor* c, const PngHeader* h) {
    if (!h->interlace) {
        if (c->pass == 0) {
            c->width = h->width;
            c->rows = h->height;
            c->row_bytes = png_row_bytes(h, h->width);
            return;
        }
        c->done = 1;
        return;
    }
    // A pass without columns or rows contributes no bytes to the stream, not even filter bytes, so
    // it has to be skipped. A 1x1 image has data in pass 0 alone.
    for (; c->pass < 7; c->pass++) {
        c->width = png_pass_width(c->pass, h->width);
        c->rows = png_pass_height(c->pass, h->height);
        if (c->width && c->rows) {
            c->row_bytes = png_row_bytes(h, c->width);
            return;
        }
    }
    c->done = 1;
}

// Decodes into pixels as tightly packed RGBA rows and returns 1, or 0 with a message in error.
// Rows are written while the stream is still being read, so after a failure pixels may hold part
// of the image.
u32 png_decode_image(const void* data_in, u64 len, PngHeader* header, u8* pixels, Allocator* allocator,
                     const char** error) {
    const u8* data = (const u8*)data_in;
    PngHeader h;
    if (!png_read_header(data, len, &h, error)) return 0;
    // The header is parsed again and must agree with the caller's, because the writes into pixels
    // follow the geometry read here.
    if (h.width != header->width || h.height != header->height || h.bit_depth != header->bit_depth ||
        h.colour_type != header->colour_type || h.interlace != header->interlace ||
        h.idat_bytes != header->idat_bytes || h.idat_count != header->idat_count) {
        return png_fail(error, "png: header changed");
    }
    if (!png_check_image_chunks(data, len, &h, error)) return 0;

    PngRowConverter conv = {};
    conv.colour_type = h.colour_type;
    conv.bit_depth = h.bit_depth;
    if (h.colour_type == 3) {
        u8* table = (u8*)allocator->alloc(allocator->user, 1024, 16, 1);
        // All 256 entries get an alpha: from tRNS as far as it goes, opaque after that. Row
        // conversion can then copy four bytes for any index.
        for (u32 i = 0; i < 256; i++) {
            if (i < h.palette_count) memcpy(table + 4 * i, h.plte + 3 * i, 3);
            table[4 * i + 3] = i < h.trns_len ? h.trns[i] : 255;
        }
        conv.palette = table;
    } else if (h.trns && (h.colour_type == 0 || h.colour_type == 2)) {
        // The tRNS fields are 16 bits wide whatever the depth, so they are cut to the sample's
        // bits before comparing: at depth 4, a field of 0x0012 becomes key 2.
        u32 mask = h.bit_depth == 16 ? 0xFFFFu : (1u << h.bit_depth) - 1;
        conv.has_key = 1;
        conv.key_r = (u16)(load_be16(h.trns) & mask);
        if (h.colour_type == 2) {
            conv.key_g = (u16)(load_be16(h.trns + 2) & mask);
            conv.key_b = (u16)(load_be16(h.trns + 4) & mask);
        }
    }
    // The filters' left distance in bytes: 16-bit RGB gives 3 * 16 / 8 = 6, and 1-bit grey gives
    // 0, which is raised to the format's minimum of 1.
    u32 unit = png_channels(h.colour_type) * h.bit_depth / 8;
    if (unit == 0) unit = 1;
    u64 row_bytes = png_row_bytes(&h, h.width);
    u64 stride = (u64)h.width * 4;
    // 8-bit RGBA rows are the pixels: they are unfiltered where they end up.
    u32 direct = h.colour_type == 6 && h.bit_depth == 8 && !h.interlace;
    u8* rows[2] = {};
    if (!direct) {
        // Two row buffers take turns, so the row before is still intact as prior while the next
        // one is unfiltered. The extra bytes cover the four-byte access that three-byte pixels
        // make past the row's end.
        rows[0] = (u8*)allocator->alloc(allocator->user, row_bytes + 32, 16, 0);
        rows[1] = (u8*)allocator->alloc(allocator->user, row_bytes + 32, 16, 0);
    }
    u8* rgba = h.interlace ? (u8*)allocator->alloc(allocator->user, stride, 16, 0) : nullptr;
    InflateStream* s = (InflateStream*)allocator->alloc(allocator->user, sizeof(InflateStream), 16, 0);
    // The window is sized for a row plus its filter byte, since rows are only taken from it once
    // complete.
    u64 window_size = inflate_stream_window_size(row_bytes + 1);
    u8* window = (u8*)allocator->alloc(allocator->user, window_size, 16, 0);

    // Rows are taken from the window as the inflater completes them: unfiltered against the row
    // before, converted and placed. Every outcome of the stream is judged as a whole first, so a
    // bad filter type only counts once the stream itself has passed.
    u64 raw = png_raw_size(&h);
    u64 n = h.idat_bytes;
    u8 zlib_header[2] = {0, 0};
    // Six bytes are the least a zlib stream's two-byte header and four-byte Adler-32 take up.
    if (n >= 6) png_idat_bytes(data, &h, 0, zlib_header, 2);
    // Starting as bad data means that a stream too short or with a wrong header skips the block
    // below and still ends in the corrupt-data error.
    i32 r = INFLATE_STREAM_BAD_DATA;
    u32 adler = 1, filter_bad = 0, checksum_bad = 0;
    u64 produced = 0;
    if (n >= 6 && zlib_header_ok(zlib_header)) {
        // The span from 2 to n - 4 leaves out the zlib header and the last four bytes, which are
        // kept for the checksum.
        PngIdatReader reader = {data, h.first_idat, h.idat_count, 0, 2, n - 4};
        inflate_stream_begin(s, window, window_size, raw + 65809, png_idat_next, &reader);
        PngRowCursor cur = {};
        png_cursor_pass(&cur, &h);
        const u8* prior = nullptr;  // none at the start of a pass: the rows above are zero
        u64 consumed = 0;
        for (;;) {
            r = inflate_stream_run(s);
            // Greater than row_bytes, not equal to it, because the filter byte comes in front of
            // the row. One run of the inflater may complete several rows or none.
            while (!cur.done && s->out_pos - consumed > cur.row_bytes) {
                const u8* src = window + consumed;
                u32 filter = src[0];
                // The checksum covers the filtered bytes as inflated, filter byte included, so it
                // is taken before unfiltering.
                adler = adler32(adler, src, cur.row_bytes + 1);
                consumed += cur.row_bytes + 1;
                // Once set, no more rows are written, but they are still consumed and summed so
                // that stream errors can be reported first.
                if (filter > 4) filter_bad = 1;
                if (!filter_bad) {
                    u8* dst = direct ? pixels + cur.y * stride : rows[cur.y & 1];
                    // The row is copied out before unfiltering because the inflater still needs
                    // the window's raw bytes as history for back-references.
                    memcpy(dst, src + 1, cur.row_bytes);
                    if (prior) {
                        png_unfilter_row(dst, prior, cur.row_bytes, unit, filter);
                    } else {
                        png_unfilter_first_row(dst, cur.row_bytes, unit, filter);
                    }
                    prior = dst;
                    if (!h.interlace) {
                        if (!direct) png_convert_row(&conv, dst, cur.width, pixels + cur.y * stride);
                    } else {
                        png_convert_row(&conv, dst, cur.width, rgba);
                        // Row cur.y of a pass lands on image row start + y * step, and the columns
                        // spread likewise, so each pass fills in pixels between those of the
                        // others.
                        u64 iy = png_adam7_start_row[cur.pass] + cur.y * png_adam7_row_step[cur.pass];
                        u8* out = pixels + iy * stride;
                        for (u64 j = 0; j < cur.width; j++) {
                            u64 ix = png_adam7_start_col[cur.pass] + j * png_adam7_col_step[cur.pass];
                            memcpy(out + ix * 4, rgba + j * 4, 4);
                        }
                    }
                }
                if (++cur.y == cur.rows) {
                    cur.y = 0;
                    cur.pass++;
                    // Each pass is filtered as an image of its own, so its first row must not see
                    // the last row of the pass before.
                    prior = nullptr;
                    png_cursor_pass(&cur, &h);
                }
            }
            // Past the last row the output is only history for the excess.
            if (cur.done) consumed = s->out_pos;
            if (r != INFLATE_STREAM_MORE) break;
            // Sliding moves the kept bytes down in the window, so consumed drops by the distance
            // moved to keep pointing at the next unread row.
            consumed -= inflate_stream_slide(s, consumed);
        }
        produced = s->total_out;
        // The Adler-32 is compared only when the stream ended properly at exactly the expected
        // size; with excess output, adler covers just the rows. The trailer is read right after
        // the deflate data actually used, which may be earlier than the last four IDAT bytes.
        if (r == INFLATE_STREAM_DONE && produced == raw) {
            u8 trailer[4];
            png_idat_bytes(data, &h, 2 + inflate_stream_in_used(s), trailer, 4);
            checksum_bad = adler != load_be32(trailer);
        }
    }
    // Discards the count on corrupt data, so that the stream fails below even if all rows had come
    // out before the damage.
    if (r == INFLATE_STREAM_BAD_DATA) produced = 0;
    if (r == INFLATE_STREAM_NO_SPACE) {
        // The stream holds more than the window allows past the rows, which are all there.
        png_set_warning(header, "png: the zlib stream runs past the image data; the excess is ignored");
    } else if (produced < raw) {
        return png_fail(error, r == INFLATE_STREAM_BAD_DATA ? "png: corrupt image data (zlib stream)"
                                                            : "png: image data ends before the last row");
    } else if (produced == raw && checksum_bad) {
        return png_fail(error, "png: image data Adler-32 mismatch");
    } else if (produced > raw) {
        png_set_warning(header, "png: the zlib stream runs past the image data; the excess is ignored");
    }
    // Reported last, so a truncated or corrupt stream gives its own message instead of the odd
    // filter byte it may have caused.
    if (filter_bad) return png_fail(error, "png: unknown filter type");
    return 1;
}

// Returns the number of mismatching rows, 0 for a pass; a failed allocation returns 1 and so
// counts as a failure too.
u32 png_unfilter_self_test(Allocator* allocator) {
    u8* row_a = (u8*)allocator->alloc(allocator->user, 4096 + 64, 16, 0);
    u8* row_b = (u8*)allocator->alloc(allocator->user, 4096 + 64, 16, 0);
    u8* prior = (u8*)allocator->alloc(allocator->user, 4096 + 64, 16, 0);
    if (!row_a || !row_b || !prior) return 1;
    u32 rng = 1821285621u;
    u32 bad = 0;
    for (u32 i = 0; i < 2000; i++) {
        // The unit alternates while the filter changes every second round, so eight rounds cover
        // both pixel sizes with all four filters.
        u32 unit = (i & 1) ? 4 : 3;
        u32 filter = ((i / 2) % 4) + 1;
        // Gives 1 to 4096 / unit - 1 whole pixels, which leaves the bytes past the row inside the
        // buffers.
        u64 length = (xorshift32_next(&rng) % (4096 / unit - 1) + 1) * unit;
        for (u64 k = 0; k < length + 8; k++) {
            row_a[k] = (u8)xorshift32_next(&rng);
            prior[k] = (u8)xorshift32_next(&rng);
        }
        memcpy(row_b, row_a, length + 8);
        png_unfilter_row(row_a, prior, length, unit, filter);
        png_unfilter_row_generic(row_b, prior, length, unit, filter);
        // Comparing four bytes beyond the row also catches a kernel that changes the bytes after
        // it, as a careless four-byte store for unit 3 would.
        if (memcmp(row_a, row_b, length + 4) != 0) bad++;
        // The first row's form against a zero prior row, for every unit a row may have.
        u32 first_unit = 1 + i % 8;
        // The bytes already unfiltered above serve as fresh input here; any content will do as
        // long as both copies start out equal.
        memcpy(row_b, row_a, length);
        memset(prior, 0, length);
        png_unfilter_first_row(row_a, length, first_unit, filter);
        png_unfilter_row_generic(row_b, prior, length, first_unit, filter);
        if (memcmp(row_a, row_b, length) != 0) bad++;
    }
    return bad;
}

}  // namespace QV_LEVEL_NS
