// The JPEG decoder for one CPU level: the marker reader and its segments, the bit reader, Huffman
// decoding, sequential and progressive blocks, the scan loop with restarts, and the integer
// inverse DCT. Built once per level with QV_LEVEL_NS naming the level's namespace.
#include <immintrin.h>
#include <string.h>

#include "lib/image/hdr.h"
#include "lib/image/image.h"
#include "lib/image/jpeg.h"
#include "lib/image/png.h"
#include "lib/image/internal/webp_internal.h"
#include "lib/memory.h"

namespace QV_LEVEL_NS {

#include "lib/image/internal/image_level_api.h"

// Keeps the first message only, so the error nearest the cause survives when callers up the chain
// fail too. Returning 0 lets a caller write "return jpeg_fail(...)". The pointer is stored, not
// the text, so pass string literals or text that outlives the decoder.
static u32 jpeg_fail(JpegDecoder* d, const char* text) {
    if (!d->message) d->message = text;
    return 0;
}

static inline u32 be16(const u8* p) {
    return (u32)p[0] << 8 | p[1];
}

// ---- Bit reader ----

static void br_refill(JpegBitReader* br) {
    // The buffer is left-aligned: its top `bits` bits are the next ones to read and everything
    // below them is zero, so new bytes can be ORed in. Above 56 bits no whole byte fits.
    if (br->bits > 56) return;
    if (!br->marker && br->end - br->cursor >= 8) {
        u64 v;
        memcpy(&v, br->cursor, 8);
        // No byte of the eight is FF: ~v then has a zero byte there.
        u64 inv = ~v;
        // A zero byte in `inv` means an FF in the input, which may be stuffing or a marker. Only
        // the byte loop below can tell them apart, so the fast path is taken just for eight plain
        // bytes.
        if (!((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull)) {
            v = __builtin_bswap64(v);
            // Callers refill with fewer than 32 bits held, so n is 4 to 7 and the shifts stay
            // below 64. With 20 bits held, n = 43 / 8 = 5: the top 40 bits of v move down by 24,
            // then up by 4, landing directly under the 20 valid bits, which makes 60.
            u32 n = (u32)(63 - br->bits) / 8;
            br->buffer |= (v >> (64 - 8 * n)) << (64 - 8 * n - (u32)br->bits);
            br->cursor += n;
            br->bits += (i32)(8 * n);
            return;
        }
    }
    while (br->bits <= 56) {
        u32 byte = 0;
        // Past a marker or the end of data the reader supplies zero bytes and counts them in
        // `padding`. Decoding can then run on without bounds checks per symbol, and br_truncated
        // finds out afterwards whether any made-up bit was used.
        if (br->marker || br->cursor >= br->end) {
            br->padding += 8;
        } else {
            byte = *br->cursor++;
            // FF followed by 00 stands for a data byte FF, and extra FF bytes in between are
            // skipped. FF followed by anything else, or by the end of data, stops the input.
            if (byte == 0xFF) {
                const u8* p = br->cursor;
                while (p < br->end && *p == 0xFF) p++;
                if (p < br->end && *p == 0) {
                    br->cursor = p + 1;
                } else {
                    // Steps back onto the FF so that the cursor rests on the marker itself.
                    // jpeg_restart and the marker reader both look for it from there.
                    br->cursor--;
                    br->marker = 1;
                    br->padding += 8;
                    byte = 0;
                }
            }
        }
        br->buffer |= (u64)byte << (56 - br->bits);
        br->bits += 8;
    }
}

// n must not be 0, since that would shift a 64-bit value by 64. br_extend and jpeg_read_eobrun
// test for zero before they call.
static inline u32 br_get(JpegBitReader* br, u32 n) {
    if (br->bits < (i32)n) br_refill(br);
    u32 v = (u32)(br->buffer >> (64 - n));
    br->buffer <<= n;
    br->bits -= (i32)n;
    return v;
}

static inline u32 br_bit(JpegBitReader* br) {
    return br_get(br, 1);
}

// Drops the buffered bits and the stop state but leaves the cursor alone. Callers place the cursor
// themselves, at the start of a scan or just behind a restart marker.
static inline void br_reset(JpegBitReader* br) {
    br->buffer = 0;
    br->bits = 0;
    br->padding = 0;
    br->marker = 0;
}

// A symbol, or -1 for a corrupt code.
static inline i32 huff_decode(JpegBitReader* br, const JpegHuffTable* t) {
    if (br->bits < 16) br_refill(br);
    // The next 9 bits index the table directly. An entry holds the code length above bit 8 and the
    // symbol in the low 8 bits; 0 means that no code of up to 9 bits matches and the longer
    // lengths must be tried.
    u32 e = t->lookup[br->buffer >> 55];
    if (e) {
        u32 len = e >> 8;
        br->buffer <<= len;
        br->bits -= (i32)len;
        return (i32)(e & 255);
    }
    // Tries lengths 10 to 16 in rising order. The first length whose last_code is not below the
    // prefix is the code's length, and offset[len] turns the code into an index into symbols. The
    // order matters, because a longer prefix is only meaningful once the shorter ones have been
    // ruled out.
    for (u32 len = 10; len <= 16; len++) {
        i32 code = (i32)(br->buffer >> (64 - len));
        if (code <= t->last_code[len]) {
            br->buffer <<= len;
            br->bits -= (i32)len;
            return t->symbols[(u32)(code + t->offset[len]) & 255];
        }
    }
    return -1;
}

static inline i32 br_extend(JpegBitReader* br, u32 s) {
    return s ? jpeg_extend(br_get(br, s), s) : 0;
}

// Padding bits sit behind all real bits, so holding fewer bits than were padded means some padding
// was consumed: with padding 16 and 10 bits left, 6 made-up bits were read. Returns 1 when
// truncated; the + 1 turns jpeg_fail's 0 into that.
static inline u32 br_truncated(JpegDecoder* d) {
    return d->br.bits < d->br.padding ? jpeg_fail(d, "jpeg: entropy data truncated") + 1 : 0;
}

// ---- Inverse DCT ----

// One 8-point pass over eight values (scalar): in[i * step], wrapping 32-bit arithmetic.
static inline void idct_1d(u32* v, u32 shift, u32 round) {
    // Even half, from inputs 0, 2, 4 and 6. The multipliers are fixed-point with 13 fraction bits,
    // so v[0] and v[4] are shifted left by 13 to reach the same scale before the sums. Unsigned
    // arithmetic makes overflow wrap, as the vector multiply and add do.
    u32 z2 = v[2], z3 = v[6];
    u32 z1 = (z2 + z3) * 4433u;
    u32 tmp2 = z1 + z3 * (u32)-15137;
    u32 tmp3 = z1 + z2 * 6270u;
    u32 tmp0 = (v[0] + v[4]) << 13;
    u32 tmp1 = (v[0] - v[4]) << 13;
    u32 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    // Odd half, from inputs 7, 5, 3 and 1. Its four results are added to the even half for outputs
    // 0 to 3 and subtracted for outputs 7 to 4.
    u32 t0 = v[7], t1 = v[5], t2 = v[3], t3 = v[1];
    z1 = t0 + t3;
    z2 = t1 + t2;
    z3 = t0 + t2;
    u32 z4 = t1 + t3;
    u32 z5 = (z3 + z4) * 9633u;
    t0 *= 2446u;
    t1 *= 16819u;
    t2 *= 25172u;
    t3 *= 12299u;
    z1 *= (u32)-7373;
    z2 *= (u32)-20995;
    z3 *= (u32)-16069;
    z4 *= (u32)-3196;
    z3 += z5;
    z4 += z5;
    t0 += z1 + z3;
    t1 += z2 + z4;
    t2 += z2 + z3;
    t3 += z1 + z4;
    u32 out[8] = {tmp10 + t3, tmp11 + t2, tmp12 + t1, tmp13 + t0, tmp13 - t0, tmp12 - t1, tmp11 - t2, tmp10 - t3};
    // The cast back to signed makes this an arithmetic shift, so negative results keep their sign.
    // `round` is half of 1 << shift, which rounds to nearest.
    for (u32 i = 0; i < 8; i++) v[i] = (u32)((i32)(out[i] + round) >> shift);
}

// Columns first, then rows, in a 32-bit workspace, with the same constants, shifts and rounding as
// jpeg_idct_8x8. A change to the arithmetic in one has to be made in the other, or their outputs
// drift apart.
void jpeg_idct_8x8_scalar(const i16* coefficients, const u16* quant, u8* out, u64 stride) {
    u32 w[64];
    for (u32 i = 0; i < 64; i++) w[i] = (u32)(i32)coefficients[i] * quant[i];
    for (u32 c = 0; c < 8; c++) {
        u32 col[8];
        for (u32 r = 0; r < 8; r++) col[r] = w[r * 8 + c];
        // Shifting by 11 instead of 13 keeps two extra fraction bits for the second pass. That
        // pass shifts by 18: the 13 of its own constants, these 2, and 3 for the transform's
        // division by 8.
        idct_1d(col, 11, 1024);
        for (u32 r = 0; r < 8; r++) w[r * 8 + c] = col[r];
    }
    for (u32 r = 0; r < 8; r++) {
        idct_1d(w + r * 8, 18, 1u << 17);
        for (u32 c = 0; c < 8; c++) out[r * stride + c] = jpeg_range_limit(w[r * 8 + c]);
    }
}

// Eight vectors of four lanes: the 8-point pass lane by lane.
static inline void idct_1d_vec(__m128i* v, i32 shift, i32 round) {
    const __m128i k4433 = _mm_set1_epi32(4433), km15137 = _mm_set1_epi32(-15137), k6270 = _mm_set1_epi32(6270);
    __m128i z1 = _mm_mullo_epi32(_mm_add_epi32(v[2], v[6]), k4433);
    __m128i tmp2 = _mm_add_epi32(z1, _mm_mullo_epi32(v[6], km15137));
    __m128i tmp3 = _mm_add_epi32(z1, _mm_mullo_epi32(v[2], k6270));
    __m128i tmp0 = _mm_slli_epi32(_mm_add_epi32(v[0], v[4]), 13);
    __m128i tmp1 = _mm_slli_epi32(_mm_sub_epi32(v[0], v[4]), 13);
    __m128i tmp10 = _mm_add_epi32(tmp0, tmp3), tmp13 = _mm_sub_epi32(tmp0, tmp3);
    __m128i tmp11 = _mm_add_epi32(tmp1, tmp2), tmp12 = _mm_sub_epi32(tmp1, tmp2);
    __m128i t0 = v[7], t1 = v[5], t2 = v[3], t3 = v[1];
    z1 = _mm_add_epi32(t0, t3);
    __m128i z2 = _mm_add_epi32(t1, t2);
    __m128i z3 = _mm_add_epi32(t0, t2);
    __m128i z4 = _mm_add_epi32(t1, t3);
    __m128i z5 = _mm_mullo_epi32(_mm_add_epi32(z3, z4), _mm_set1_epi32(9633));
    t0 = _mm_mullo_epi32(t0, _mm_set1_epi32(2446));
    t1 = _mm_mullo_epi32(t1, _mm_set1_epi32(16819));
    t2 = _mm_mullo_epi32(t2, _mm_set1_epi32(25172));
    t3 = _mm_mullo_epi32(t3, _mm_set1_epi32(12299));
    z1 = _mm_mullo_epi32(z1, _mm_set1_epi32(-7373));
    z2 = _mm_mullo_epi32(z2, _mm_set1_epi32(-20995));
    z3 = _mm_add_epi32(_mm_mullo_epi32(z3, _mm_set1_epi32(-16069)), z5);
    z4 = _mm_add_epi32(_mm_mullo_epi32(z4, _mm_set1_epi32(-3196)), z5);
    t0 = _mm_add_epi32(t0, _mm_add_epi32(z1, z3));
    t1 = _mm_add_epi32(t1, _mm_add_epi32(z2, z4));
    t2 = _mm_add_epi32(t2, _mm_add_epi32(z2, z3));
    t3 = _mm_add_epi32(t3, _mm_add_epi32(z1, z4));
    const __m128i r = _mm_set1_epi32(round);
    // The shift differs between the two passes, so the count is passed in a register to
    // _mm_sra_epi32. All inputs were read above, which makes it fine to overwrite v in place from
    // here on.
    const __m128i s = _mm_cvtsi32_si128(shift);
    v[0] = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(tmp10, t3), r), s);
    v[7] = _mm_sra_epi32(_mm_add_epi32(_mm_sub_epi32(tmp10, t3), r), s);
    v[1] = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(tmp11, t2), r), s);
    v[6] = _mm_sra_epi32(_mm_add_epi32(_mm_sub_epi32(tmp11, t2), r), s);
    v[2] = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(tmp12, t1), r), s);
    v[5] = _mm_sra_epi32(_mm_add_epi32(_mm_sub_epi32(tmp12, t1), r), s);
    v[3] = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(tmp13, t0), r), s);
    v[4] = _mm_sra_epi32(_mm_add_epi32(_mm_sub_epi32(tmp13, t0), r), s);
}

// Interleaving 32-bit lanes gives a0 b0 a1 b1 and c0 d0 c1 d1; joining their low halves gives a0
// b0 c0 d0, the first column as a row. The high halves yield the others.
static inline void transpose4(__m128i* a, __m128i* b, __m128i* c, __m128i* d) {
    __m128i t0 = _mm_unpacklo_epi32(*a, *b), t1 = _mm_unpacklo_epi32(*c, *d);
    __m128i t2 = _mm_unpackhi_epi32(*a, *b), t3 = _mm_unpackhi_epi32(*c, *d);
    *a = _mm_unpacklo_epi64(t0, t1);
    *b = _mm_unpackhi_epi64(t0, t1);
    *c = _mm_unpacklo_epi64(t2, t3);
    *d = _mm_unpackhi_epi64(t2, t3);
}

// Left half (columns 0..3) in l[row], right half in r[row]; becomes its transpose.
static inline void transpose8(__m128i* l, __m128i* r) {
    transpose4(&l[0], &l[1], &l[2], &l[3]);
    transpose4(&l[4], &l[5], &l[6], &l[7]);
    transpose4(&r[0], &r[1], &r[2], &r[3]);
    transpose4(&r[4], &r[5], &r[6], &r[7]);
    // Each 4x4 quadrant is transposed already. What remains is to swap the bottom-left quadrant,
    // l[4..7], with the top-right one, r[0..3].
    for (u32 i = 0; i < 4; i++) {
        __m128i t = l[4 + i];
        l[4 + i] = r[i];
        r[i] = t;
    }
}

void jpeg_idct_8x8(const i16* coefficients, const u16* quant, u8* out, u64 stride) {
    u32 ac = 0;
    // ORs all 63 AC values, so the result is 0 only if every one of them is 0 and the block is a
    // flat colour.
    for (u32 i = 1; i < 64; i++) ac |= (u16)coefficients[i];
    if (!ac) {
        // The full computation of a block holding only its DC, term by term.
        u32 dc = (u32)(i32)coefficients[0] * quant[0];
        // Both passes with their rounding, so the shortcut matches the full path exactly. For dc =
        // 80, col is 320, then (320 * 8192 + 131072) >> 18 = 10, which is 80 / 8; with 128 added
        // the samples are 138.
        u32 col = (u32)((i32)((dc << 13) + 1024u) >> 11);
        u8 value = jpeg_range_limit((u32)((i32)((col << 13) + (1u << 17)) >> 18));
        for (u32 r = 0; r < 8; r++) memset(out + r * stride, value, 8);
        return;
    }
    __m128i l[8], r[8];
    for (u32 row = 0; row < 8; row++) {
        __m128i c = _mm_loadu_si128((const __m128i*)(coefficients + row * 8));
        __m128i q = _mm_loadu_si128((const __m128i*)(quant + row * 8));
        // Coefficients are sign-extended but quantizers zero-extended, because a 16-bit table may
        // hold values above 32767 that must not turn negative.
        __m128i cl = _mm_cvtepi16_epi32(c), ch = _mm_cvtepi16_epi32(_mm_srli_si128(c, 8));
        __m128i ql = _mm_cvtepu16_epi32(q), qh = _mm_cvtepu16_epi32(_mm_srli_si128(q, 8));
        l[row] = _mm_mullo_epi32(cl, ql);
        r[row] = _mm_mullo_epi32(ch, qh);
    }
    // Each vector is part of a row, so one pass across the eight vectors transforms four columns
    // at once. The transpose turns rows into columns for the second pass, and the last one
    // restores the row order for storing.
    idct_1d_vec(l, 11, 1024);
    idct_1d_vec(r, 11, 1024);
    transpose8(l, r);
    idct_1d_vec(l, 18, 1 << 17);
    idct_1d_vec(r, 18, 1 << 17);
    transpose8(l, r);
    // Range limit: sign-extend the low 10 bits, saturate to -128..127, add 128.
    const __m128i m1023 = _mm_set1_epi32(1023), k512 = _mm_set1_epi32(512);
    const __m128i bias = _mm_set1_epi8((char)0x80);
    for (u32 row = 0; row < 8; row++) {
        // Masking, flipping bit 9 and subtracting 512 sign-extends 10 bits: 1000 becomes 488, then
        // -24. The result lies in -512..511, so the pack to 16 bits loses nothing and only the
        // pack to bytes saturates: 300 becomes 127, which the bias turns into 255.
        __m128i a = _mm_sub_epi32(_mm_xor_si128(_mm_and_si128(l[row], m1023), k512), k512);
        __m128i b = _mm_sub_epi32(_mm_xor_si128(_mm_and_si128(r[row], m1023), k512), k512);
        __m128i w = _mm_packs_epi32(a, b);
        __m128i s = _mm_xor_si128(_mm_packs_epi16(w, w), bias);
        _mm_storel_epi64((__m128i*)(out + row * stride), s);
    }
}

// ---- Segments ----

static u32 jpeg_segment_length(JpegDecoder* d, u32* length) {
    // Leaves pos on the length field. The length counts its own two bytes, so callers compare it
    // with size - pos and step over the segment with pos += len.
    if (d->size - d->pos < 2) return jpeg_fail(d, "jpeg: truncated segment");
    *length = be16(d->data + d->pos);
    return 1;
}

// Planes, coefficients and the decoder itself come from the caller's allocator, and no function
// here gives them back. Their lifetime is therefore the allocator's business.
static void* jpeg_alloc(JpegDecoder* d, u64 size, u32 zero) {
    return d->allocator->alloc(d->allocator->user, size, 16, zero);
}

static u32 jpeg_read_sof(JpegDecoder* d, u32 marker, u32 headers_only) {
    if (d->sof_seen) return jpeg_fail(d, "jpeg: more than one SOF");
    u32 len;
    if (!jpeg_segment_length(d, &len)) return 0;
    // Eight bytes cover the fixed fields up to the component count at p[7]. The exact length is
    // checked once that count is known, before the component entries are read.
    if (len < 8 || len > d->size - d->pos) return jpeg_fail(d, "jpeg: bad SOF length");
    const u8* p = d->data + d->pos;
    if (p[2] != 8) return jpeg_fail(d, "jpeg: only 8-bit precision is supported (12-bit refused)");
    u32 height = be16(p + 3), width = be16(p + 5), count = p[7];
    if (height == 0) return jpeg_fail(d, "jpeg: height 0 (DNL) is not supported");
    if (width == 0) return jpeg_fail(d, "jpeg: width 0");
    if (width > QV_JPEG_MAX_DIMENSION || height > QV_JPEG_MAX_DIMENSION || (u64)width * height > QV_JPEG_MAX_PIXELS) {
        return jpeg_fail(d, "jpeg: image too large");
    }
    if (count != 1 && count != 3 && count != 4) return jpeg_fail(d, "jpeg: only 1, 3 or 4 components are supported");
    if (len != 8 + 3 * count) return jpeg_fail(d, "jpeg: bad SOF length");
    d->progressive = marker == 0xC2;
    d->width = width;
    d->height = height;
    d->component_count = count;
    d->hmax = d->vmax = 1;
    for (u32 i = 0; i < count; i++) {
        const u8* c = p + 8 + 3 * i;
        JpegComponent* k = &d->comp[i];
        k->id = c[0];
        k->h = c[1] >> 4;
        k->v = c[1] & 15;
        k->tq = c[2];
        if (k->h < 1 || k->h > 4 || k->v < 1 || k->v > 4 || k->tq > 3) {
            return jpeg_fail(d, "jpeg: bad component sampling or table");
        }
        // SOS refers to components by id, so two with the same id could not be told apart there.
        for (u32 j = 0; j < i; j++) {
            if (d->comp[j].id == k->id) return jpeg_fail(d, "jpeg: duplicate component id");
        }
        if (k->h > d->hmax) d->hmax = k->h;
        if (k->v > d->vmax) d->vmax = k->v;
    }
    // Rounds up to whole MCUs. With width 100 and hmax 2 an MCU is 16 pixels wide, giving 115 / 16
    // = 7 per row. A component with h = 1 then has 7 blocks per line, stride 56 and a true width
    // of 50; one with h = 2 has 14 blocks and stride 112.
    d->mcus_per_row = (width + 8 * d->hmax - 1) / (8 * d->hmax);
    d->mcu_rows = (height + 8 * d->vmax - 1) / (8 * d->vmax);
    // A second loop, because hmax and vmax are final only after all components were read. Each h
    // must divide hmax, and each v must divide vmax.
    for (u32 i = 0; i < count; i++) {
        JpegComponent* k = &d->comp[i];
        if (d->hmax % k->h || d->vmax % k->v)
            return jpeg_fail(d, "jpeg: fractional sampling factors are not supported");
        k->blocks_per_line = k->h * d->mcus_per_row;
        k->block_rows = k->v * d->mcu_rows;
        k->width = (u32)(((u64)k->h * width + d->hmax - 1) / d->hmax);
        k->height = (u32)(((u64)k->v * height + d->vmax - 1) / d->vmax);
        k->stride = k->blocks_per_line * 8;
        // -1 marks a coefficient that no progressive scan has covered yet; jpeg_decode_scan
        // replaces it with the scan's al.
        for (u32 j = 0; j < 64; j++) k->precision[j] = -1;
        if (headers_only) continue;
        u64 blocks = (u64)k->blocks_per_line * k->block_rows;
        k->plane = (u8*)jpeg_alloc(d, blocks * 64, 0);
        // Progressive scans add to what earlier ones stored and skip zeros without writing them,
        // so the coefficients must start at zero. Clearing is requested only if the caller has not
        // promised zeroed memory. A block takes 64 values of two bytes.
        if (d->progressive) k->coefficients = (i16*)jpeg_alloc(d, blocks * 128, !d->memory_is_zero);
    }
    d->sof_seen = 1;
    d->pos += len;
    return 1;
}

static u32 jpeg_read_dqt(JpegDecoder* d) {
    u32 len;
    if (!jpeg_segment_length(d, &len)) return 0;
    if (len < 2 || len > d->size - d->pos) return jpeg_fail(d, "jpeg: bad DQT length");
    const u8* p = d->data + d->pos + 2;
    const u8* end = d->data + d->pos + len;
    // One segment may carry several tables back to back, each with its own precision and id byte.
    while (p < end) {
        u32 pq = *p >> 4, tq = *p & 15;
        p++;
        if (pq > 1 || tq > 3) return jpeg_fail(d, "jpeg: bad DQT table");
        u32 need = pq ? 128 : 64;
        if ((u64)(end - p) < need) return jpeg_fail(d, "jpeg: truncated DQT");
        // The file lists entries in zigzag order. They are stored in row order, as the
        // coefficients are, so that the inverse DCT can multiply both index by index.
        for (u32 k = 0; k < 64; k++) d->quant[tq][JPEG_ZIGZAG[k]] = (u16)(pq ? be16(p + 2 * k) : p[k]);
        d->quant_defined[tq] = 1;
        p += need;
    }
    d->pos += len;
    return 1;
}

static u32 jpeg_read_dht(JpegDecoder* d) {
    u32 len;
    if (!jpeg_segment_length(d, &len)) return 0;
    if (len < 2 || len > d->size - d->pos) return jpeg_fail(d, "jpeg: bad DHT length");
    const u8* p = d->data + d->pos + 2;
    const u8* end = d->data + d->pos + len;
    while (p < end) {
        // A table starts with 17 bytes: one for class and id, then the number of codes for each
        // length from 1 to 16. The symbols follow, as many as the counts add up to.
        if (end - p < 17) return jpeg_fail(d, "jpeg: truncated DHT");
        u32 tc = *p >> 4, th = *p & 15;
        if (tc > 1 || th > 3) return jpeg_fail(d, "jpeg: bad DHT table class/id");
        u32 total = 0;
        for (u32 i = 0; i < 16; i++) total += p[1 + i];
        if (total > 256 || (u64)(end - p - 17) < total) return jpeg_fail(d, "jpeg: bad DHT counts");
        JpegHuffTable* t = tc ? &d->ac[th] : &d->dc[th];
        if (!jpeg_build_huffman(t, p + 1, p + 17, tc, &d->message)) return 0;
        p += 17 + total;
    }
    d->pos += len;
    return 1;
}

static u32 jpeg_read_app(JpegDecoder* d, u32 marker) {
    u32 len;
    if (!jpeg_segment_length(d, &len)) return 0;
    if (len < 2 || len > d->size - d->pos) return jpeg_fail(d, "jpeg: bad APP/COM length");
    const u8* p = d->data + d->pos + 2;
    u32 n = len - 2;
    if (marker == 0xE0 && n >= 14 && memcmp(p, "JFIF", 5) == 0) d->jfif_seen = 1;
    // Fourteen bytes are the 6-byte Exif signature plus at least 8 bytes for the orientation
    // reader. A result of 0 leaves the orientation as it was, 1 by default.
    if (marker == 0xE1 && n >= 14 && memcmp(p, "Exif\0\0", 6) == 0) {
        u32 o = exif_read_orientation(p + 6, n - 6);
        if (o) d->orientation = o;
    }
    if (marker == 0xEE && n >= 12 && memcmp(p, "Adobe", 5) == 0) {
        d->adobe_seen = 1;
        d->adobe_transform = p[11];
    }
    d->pos += len;
    return 1;
}

static u32 jpeg_read_sos(JpegDecoder* d) {
    if (!d->sof_seen) return jpeg_fail(d, "jpeg: SOS before SOF");
    u32 len;
    if (!jpeg_segment_length(d, &len)) return 0;
    if (len < 6 || len > d->size - d->pos) return jpeg_fail(d, "jpeg: bad SOS length");
    const u8* p = d->data + d->pos;
    u32 ns = p[2];
    // The length must be exact: 2 bytes of length, 1 of count, 2 for each component and 3 of
    // progression parameters. That also bounds every read below.
    if (ns < 1 || ns > 4 || ns > d->component_count || len != 6 + 2 * ns) {
        return jpeg_fail(d, "jpeg: bad SOS component count");
    }
    u32 blocks = 0;
    for (u32 i = 0; i < ns; i++) {
        u32 id = p[3 + 2 * i], tables = p[4 + 2 * i];
        // 4 stands for "not found", since component indexes run from 0 to 3.
        u32 index = 4;
        for (u32 c = 0; c < d->component_count; c++) {
            if (d->comp[c].id == id) index = c;
        }
        if (index == 4) return jpeg_fail(d, "jpeg: SOS names an unknown component");
        for (u32 j = 0; j < i; j++) {
            if (d->scan_comp[j] == index) return jpeg_fail(d, "jpeg: SOS repeats a component");
        }
        // The high nibble selects the DC table and the low one the AC table, both 0 to 3. A value
        // of at most 63 already limits the high nibble to 3.
        if (tables > 63 || (tables & 15) > 3) return jpeg_fail(d, "jpeg: bad SOS table selector");
        d->scan_comp[i] = (u8)index;
        d->comp[index].td = tables >> 4;
        d->comp[index].ta = tables & 15;
        blocks += (u32)d->comp[index].h * d->comp[index].v;
    }
    // The limit holds for interleaved scans only; with a single component a scan goes block by
    // block whatever its sampling factors are.
    if (ns > 1 && blocks > 10) return jpeg_fail(d, "jpeg: too many blocks per MCU");
    const u8* q = p + 3 + 2 * ns;
    d->scan_count = ns;
    d->ss = q[0];
    d->se = q[1];
    d->ah = q[2] >> 4;
    d->al = q[2] & 15;
    if (d->progressive) {
        u32 ss = d->ss, se = d->se;
        // A DC scan covers coefficient 0 alone. An AC scan covers a band within 1..63 of one
        // component. A refinement scan must add exactly one bit, so its ah is al + 1.
        if (d->al > 13 || (ss == 0 && se != 0) || (ss != 0 && (se < ss || se > 63 || ns != 1)) ||
            (d->ah != 0 && d->ah != d->al + 1)) {
            return jpeg_fail(d, "jpeg: bad progression parameters");
        }
    }
    // Every scan can walk the whole image however few bytes it has, so the cap bounds the work a
    // small file can demand.
    if (++d->scans > QV_JPEG_MAX_SCANS) return jpeg_fail(d, "jpeg: too many scans");
    d->pos += len;
    return 1;
}

// ---- Blocks ----

static u32 jpeg_decode_sequential_block(JpegDecoder* d, JpegComponent* c, u8* out) {
    JpegBitReader* br = &d->br;
    i16* ws = d->block;
    // Only nonzero coefficients are written below, so leftovers of the previous block have to go
    // first.
    memset(ws, 0, 128);
    // With 32 bits held, a code of up to 16 bits and its up to 15 extra bits can be read without
    // another refill.
    if (br->bits < 32) br_refill(br);
    i32 t = huff_decode(br, &d->dc[c->td]);
    if (t < 0 || t > 11) return jpeg_fail(d, "jpeg: corrupt DC code");
    // The sum is formed unsigned so that a corrupt stream makes the predictor wrap instead of
    // overflowing a signed integer.
    c->dc_predictor = (i32)((u32)c->dc_predictor + (u32)br_extend(br, (u32)t));
    ws[0] = (i16)(u16)(u32)c->dc_predictor;
    const JpegHuffTable* ac = &d->ac[c->ta];
    for (u32 k = 1; k < 64;) {
        if (br->bits < 32) br_refill(br);
        // An entry combines a short code with its extra bits: value from bit 8 up, zero run in
        // bits 4 to 7, total bits used in bits 0 to 3. At k = 1, 0x0314 consumes 4 bits, skips one
        // coefficient, stores 3 at zigzag position 2 and goes on at 3. An entry of 0 takes the
        // slower path below.
        i32 e = ac->ac_lookup[br->buffer >> 55];
        if (e) {
            u32 run = ((u32)e >> 4) & 15;
            if (k + run > 63) return jpeg_fail(d, "jpeg: AC coefficient index past 63");
            u32 n = (u32)e & 15;
            br->buffer <<= n;
            br->bits -= (i32)n;
            k += run;
            ws[JPEG_ZIGZAG[k]] = (i16)(e >> 8);
            k++;
            continue;
        }
        i32 sym = huff_decode(br, ac);
        if (sym < 0) return jpeg_fail(d, "jpeg: corrupt AC code");
        u32 r = (u32)sym >> 4, s = (u32)sym & 15;
        if (s == 0) {
            // Size 0 with run 15 means sixteen zeros; with any other run it ends the block.
            if (r != 15) break;
            k += 16;
            continue;
        }
        if (k + r > 63) return jpeg_fail(d, "jpeg: AC coefficient index past 63");
        k += r;
        ws[JPEG_ZIGZAG[k]] = (i16)br_extend(br, s);
        k++;
    }
    // One check per block is enough: made-up zero bits can produce wrong coefficients, but the
    // index checks keep them inside the block.
    if (br_truncated(d)) return 0;
    jpeg_idct_8x8(ws, d->quant[c->tq], out, c->stride);
    return 1;
}

// Number of blocks whose band ends here, the current one included. For r = 3 and the bits 101 that
// is 8 + 5 = 13.
static u32 jpeg_read_eobrun(JpegBitReader* br, u32 r) {
    u32 run = 1u << r;
    if (r) run += br_get(br, r);
    return run;
}

static u32 jpeg_decode_dc_first(JpegDecoder* d, JpegComponent* c, i16* block) {
    JpegBitReader* br = &d->br;
    i32 t = huff_decode(br, &d->dc[c->td]);
    if (t < 0 || t > 11) return jpeg_fail(d, "jpeg: corrupt DC code");
    // Summed in 64 bits so that overflow can be seen and refused; the sequential path wraps
    // instead.
    i64 sum = (i64)c->dc_predictor + br_extend(br, (u32)t);
    if (sum < -2147483647ll - 1 || sum > 2147483647ll) return jpeg_fail(d, "jpeg: DC predictor overflow");
    c->dc_predictor = (i32)sum;
    block[0] = (i16)(u16)((u32)sum << d->al);
    return 1;
}

static u32 jpeg_decode_ac_first(JpegDecoder* d, JpegComponent* c, i16* block) {
    // A run of ended bands read in an earlier block covers this one too, so it consumes no bits at
    // all.
    if (d->eobrun) {
        d->eobrun--;
        return 1;
    }
    JpegBitReader* br = &d->br;
    const JpegHuffTable* ac = &d->ac[c->ta];
    for (u32 k = d->ss; k <= d->se;) {
        if (br->bits < 32) br_refill(br);
        i32 sym = huff_decode(br, ac);
        if (sym < 0) return jpeg_fail(d, "jpeg: corrupt AC code");
        u32 r = (u32)sym >> 4, s = (u32)sym & 15;
        if (s) {
            if (k + r > d->se) return jpeg_fail(d, "jpeg: AC coefficient index past the band");
            k += r;
            block[JPEG_ZIGZAG[k]] = (i16)(u16)((u32)br_extend(br, s) << d->al);
            k++;
        } else if (r == 15) {
            k += 16;
        } else {
            // One less than the run, as the current block is the first one it covers.
            d->eobrun = jpeg_read_eobrun(br, r) - 1;
            break;
        }
    }
    return 1;
}

static inline void jpeg_refine(JpegBitReader* br, i16* coefficient, i32 p1) {
    // The bit is read first and whatever the coefficient holds, because the stream has one for
    // each nonzero coefficient passed. A 1 moves the value away from zero: with p1 = 1, 6 becomes
    // 7 and -6 becomes -7.
    if (br_bit(br) && !(*coefficient & p1)) *coefficient = (i16)(*coefficient + (*coefficient >= 0 ? p1 : -p1));
}

static u32 jpeg_decode_ac_refine(JpegDecoder* d, JpegComponent* c, i16* block) {
    JpegBitReader* br = &d->br;
    const JpegHuffTable* ac = &d->ac[c->ta];
    i32 p1 = 1 << d->al;
    u32 k = d->ss;
    if (!d->eobrun) {
        for (; k <= d->se;) {
            if (br->bits < 32) br_refill(br);
            i32 sym = huff_decode(br, ac);
            if (sym < 0) return jpeg_fail(d, "jpeg: corrupt AC code");
            i32 r = sym >> 4;
            u32 s = (u32)sym & 15;
            i32 value = 0;
            if (s) {
                if (s != 1) return jpeg_fail(d, "jpeg: bad AC refinement magnitude");
                // The sign bit of a new coefficient comes before the correction bits of those
                // passed on the way to it, so it must be read before the walk below.
                value = br_bit(br) ? p1 : -p1;
            } else if (r != 15) {
                d->eobrun = jpeg_read_eobrun(br, (u32)r);
                break;
            }
            // Only zero coefficients count towards the run; nonzero ones take a correction bit and
            // are stepped over. The walk stops on the zero after r others. For run 15 with size 0
            // that is the sixteenth, which the k++ below then passes.
            while (k <= d->se) {
                i16* coef = &block[JPEG_ZIGZAG[k]];
                if (*coef) {
                    jpeg_refine(br, coef, p1);
                } else {
                    if (r == 0) break;
                    r--;
                }
                k++;
            }
            if (value) {
                if (k > d->se) return jpeg_fail(d, "jpeg: AC coefficient index past the band");
                block[JPEG_ZIGZAG[k]] = (i16)value;
            }
            k++;
        }
    }
    // Reached by a block inside a run and by the one that just started it. The rest of the band
    // gets its correction bits from wherever k stands, and then the block is counted off, so no -
    // 1 was applied when the run was read.
    if (d->eobrun) {
        for (; k <= d->se; k++) {
            i16* coef = &block[JPEG_ZIGZAG[k]];
            if (*coef) jpeg_refine(br, coef, p1);
        }
        d->eobrun--;
    }
    return 1;
}

static u32 jpeg_decode_block(JpegDecoder* d, JpegComponent* c, u32 bx, u32 by) {
    if (!d->progressive) {
        // Sequential blocks become samples in the plane at once. Progressive ones only gather
        // coefficients, which jpeg_decode_into has converted after the last scan.
        return jpeg_decode_sequential_block(d, c, c->plane + (u64)by * 8 * c->stride + bx * 8);
    }
    i16* block = c->coefficients + ((u64)by * c->blocks_per_line + bx) * 64;
    u32 ok;
    if (d->ss == 0) {
        if (d->br.bits < 32) br_refill(&d->br);
        ok = d->ah == 0 ? jpeg_decode_dc_first(d, c, block) : 1;
        // DC refinement is one plain bit per block with no Huffman code, which is why such a scan
        // needs no DC table.
        if (ok && d->ah && br_bit(&d->br)) block[0] = (i16)(block[0] | (1 << d->al));
    } else {
        ok = d->ah == 0 ? jpeg_decode_ac_first(d, c, block) : jpeg_decode_ac_refine(d, c, block);
    }
    return ok && !br_truncated(d);
}

// ---- Scans ----

static u32 jpeg_restart(JpegDecoder* d, u32* expected) {
    JpegBitReader* br = &d->br;
    // br_refill never moves past a marker, so searching forward from the cursor cannot miss the
    // restart. FF 00 and repeated FF bytes are not markers and are skipped.
    const u8* p = br->cursor;
    while (p + 1 < br->end && !(p[0] == 0xFF && p[1] != 0 && p[1] != 0xFF)) p++;
    // Restart markers D0 to D7 must follow in a cycle. Another number means that data was lost or
    // reordered, and decoding stops.
    if (p + 1 >= br->end || p[1] != 0xD0 + *expected) return jpeg_fail(d, "jpeg: missing or wrong restart marker");
    *expected = (*expected + 1) & 7;
    br->cursor = p + 2;
    br_reset(br);
    // Intervals are independent of each other: DC prediction starts from 0 again and no run of
    // ended bands carries over.
    for (u32 i = 0; i < d->scan_count; i++) d->comp[d->scan_comp[i]].dc_predictor = 0;
    d->eobrun = 0;
    return 1;
}

static u32 jpeg_decode_scan(JpegDecoder* d) {
    // jpeg_read_sos has counted this scan already, so 1 is the first. The call comes before the
    // checks below, which look at the tables' `defined` flags.
    if (!d->progressive && d->scans == 1 && !jpeg_install_standard_tables(d)) return 0;
    for (u32 i = 0; i < d->scan_count; i++) {
        JpegComponent* c = &d->comp[d->scan_comp[i]];
        c->dc_predictor = 0;
        u32 first_scan = !c->has_scan_data;
        c->has_scan_data = 1;
        u32 need_dc = !d->progressive || (d->ss == 0 && d->ah == 0);
        u32 need_ac = !d->progressive || d->ss != 0;
        if (need_dc && !d->dc[c->td].defined) return jpeg_fail(d, "jpeg: scan uses an undefined DC table");
        if (need_ac && !d->ac[c->ta].defined) return jpeg_fail(d, "jpeg: scan uses an undefined AC table");
        if (!d->quant_defined[c->tq]) return jpeg_fail(d, "jpeg: component uses an undefined quantization table");
        if (d->progressive) {
            // The table is copied at the component's first scan, since a later DQT may replace it
            // before the coefficients are dequantized at the end. Sequential blocks are
            // dequantized during the scan and use the current table.
            if (first_scan) memcpy(c->quant, d->quant[c->tq], sizeof(c->quant));
            u32 first = d->ss, last = d->ss == 0 ? 0 : d->se;
            for (u32 k = first; k <= last; k++) c->precision[k] = (i32)d->al;
        }
    }
    JpegBitReader* br = &d->br;
    br->cursor = d->data + d->pos;
    br->end = d->data + d->size;
    br_reset(br);
    d->eobrun = 0;
    u32 restarts_left = d->restart_interval, expected = 0;
    if (d->scan_count == 1) {
        JpegComponent* c = &d->comp[d->scan_comp[0]];
        // A scan of one component covers just the blocks its true size needs, not the padding up
        // to whole MCUs: at width 100 with h = 2 that is 13 blocks, though the line has room for
        // 14. blocks_per_line is still used to find a block.
        u32 bw = (c->width + 7) / 8, bh = (c->height + 7) / 8;
        for (u32 by = 0; by < bh; by++) {
            for (u32 bx = 0; bx < bw; bx++) {
                if (d->restart_interval) {
                    // Tested before a block rather than after it, so no marker is demanded behind
                    // the last block of the scan.
                    if (restarts_left == 0) {
                        if (!jpeg_restart(d, &expected)) return 0;
                        restarts_left = d->restart_interval;
                    }
                    restarts_left--;
                }
                if (!jpeg_decode_block(d, c, bx, by)) return 0;
            }
        }
    } else {
        for (u32 my = 0; my < d->mcu_rows; my++) {
            for (u32 mx = 0; mx < d->mcus_per_row; mx++) {
                if (d->restart_interval) {
                    if (restarts_left == 0) {
                        if (!jpeg_restart(d, &expected)) return 0;
                        restarts_left = d->restart_interval;
                    }
                    restarts_left--;
                }
                for (u32 i = 0; i < d->scan_count; i++) {
                    JpegComponent* c = &d->comp[d->scan_comp[i]];
                    for (u32 v = 0; v < c->v; v++) {
                        for (u32 h = 0; h < c->h; h++) {
                            // Each MCU holds h by v neighbouring blocks of a component. With h =
                            // 2, MCU 3 supplies blocks 6 and 7 of the line.
                            if (!jpeg_decode_block(d, c, mx * c->h + h, my * c->v + v)) return 0;
                        }
                    }
                }
            }
        }
    }
    // The cursor may be ahead of the bits actually used but not beyond a marker, so the marker
    // reader can go on from here.
    d->pos = (u64)(br->cursor - d->data);
    return 1;
}

// ---- Marker reader ----

u32 jpeg_read_markers(JpegDecoder* d, u32 headers_only) {
    if (d->size < 4 || d->data[0] != 0xFF || d->data[1] != 0xD8) return jpeg_fail(d, "jpeg: missing SOI");
    d->orientation = 1;
    d->pos = 2;
    for (;;) {
        while (d->pos < d->size && d->data[d->pos] != 0xFF) d->pos++;
        while (d->pos < d->size && d->data[d->pos] == 0xFF) d->pos++;
        if (d->pos >= d->size) return jpeg_fail(d, "jpeg: unexpected end of data (no EOI)");
        u32 m = d->data[d->pos++];
        u32 ok = 1;
        // FF 00 is a stuffed data byte, met when entropy data is left over behind a scan; the
        // search for a marker goes on.
        if (m == 0x00) continue;
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            ok = jpeg_read_sof(d, m, headers_only);
        } else if (m == 0xC3) {
            return jpeg_fail(d, "jpeg: lossless JPEG is not supported");
        } else if (m == 0xC4) {
            ok = jpeg_read_dht(d);
        } else if (m == 0xC5 || m == 0xC6 || m == 0xC7 || m == 0xCD || m == 0xCE || m == 0xCF) {
            return jpeg_fail(d, "jpeg: hierarchical JPEG is not supported");
        } else if (m == 0xC9 || m == 0xCA || m == 0xCB) {
            return jpeg_fail(d, "jpeg: arithmetic-coded JPEG is not supported");
        } else if (m == 0xCC) {
            return jpeg_fail(d, "jpeg: arithmetic conditioning (DAC) is not supported");
        } else if (m >= 0xD0 && m <= 0xD7) {
            return jpeg_fail(d, "jpeg: restart marker outside a scan");
        } else if (m == 0xD8) {
            return jpeg_fail(d, "jpeg: unexpected SOI");
        } else if (m == 0xD9) {
            return headers_only ? jpeg_fail(d, "jpeg: no scan before EOI") : 1;
        } else if (m == 0xDA) {
            if (!jpeg_read_sos(d)) return 0;
            // With headers_only the walk ends at the first SOS, when the frame size and the
            // segments before it are known and no plane has been allocated.
            if (headers_only) return 1;
            ok = jpeg_decode_scan(d);
        } else if (m == 0xDB) {
            ok = jpeg_read_dqt(d);
        } else if (m == 0xDC) {
            return jpeg_fail(d, "jpeg: DNL is not supported");
        } else if (m == 0xDD) {
            u32 len;
            if (!jpeg_segment_length(d, &len)) return 0;
            if (len != 4 || d->size - d->pos < 4) return jpeg_fail(d, "jpeg: bad DRI");
            // Counted in MCUs, or in blocks for a scan of one component. 0 turns restarts off for
            // the scans that follow.
            d->restart_interval = be16(d->data + d->pos + 2);
            d->pos += 4;
        } else if (m >= 0xE0 && m <= 0xEF) {
            ok = jpeg_read_app(d, m);
        } else if (m >= 0xF0 && m <= 0xFE) {
            u32 len;
            if (!jpeg_segment_length(d, &len)) return 0;
            if (len < 2 || len > d->size - d->pos) return jpeg_fail(d, "jpeg: bad segment length");
            d->pos += len;
        } else {
            return jpeg_fail(d, "jpeg: unknown marker");
        }
        if (!ok) return 0;
    }
}

u32 jpeg_decode_into(const void* data, u64 size, u8* rgba, Allocator* allocator, u32 memory_is_zero, JpegInfo* info,
                     const char** error) {
    // Asks for zeroed memory, because the defined and seen flags, the scan count and the message
    // are all relied on to start at 0.
    JpegDecoder* d = (JpegDecoder*)allocator->alloc(allocator->user, sizeof(JpegDecoder), 16, 1);
    d->data = (const u8*)data;
    d->size = size;
    d->allocator = allocator;
    d->memory_is_zero = memory_is_zero;
    u32 ok = QV_LEVEL_NS::jpeg_read_markers(d, 0);
    if (ok && !d->sof_seen) ok = jpeg_fail(d, "jpeg: no SOF");
    // A stream may end properly without having covered every component, whose plane would then
    // hold no decoded samples.
    for (u32 i = 0; ok && i < d->component_count; i++) {
        if (!d->comp[i].has_scan_data) ok = jpeg_fail(d, "jpeg: a component has no scan data");
    }
    if (ok) {
        // Must run before the output, as progressive scans have left only coefficients and no
        // samples in the planes.
        if (d->progressive) jpeg_finish_progressive(d);
        jpeg_output_rgba(d, rgba);
        if (info) jpeg_fill_info(d, info);
    }
    if (error) *error = ok ? nullptr : (d->message ? d->message : "jpeg: no SOF");
    return ok;
}

// Passes 0 for memory_is_zero, so progressive coefficients are requested cleared whatever state
// the allocator's memory is in.
u32 jpeg_decode_pixels(const void* data, u64 size, u8* rgba, Allocator* allocator, JpegInfo* info, const char** error) {
    return QV_LEVEL_NS::jpeg_decode_into(data, size, rgba, allocator, 0, info, error);
}

}  // namespace QV_LEVEL_NS
