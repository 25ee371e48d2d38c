// The PNG writer's encoder for one CPU level: row filters, the sampled Huffman code, zero runs as
// distance-1 matches and the bit writer. Built once per level with QV_LEVEL_NS naming the level's
// namespace. The SIMD and scalar kernels make identical bytes.
#include <immintrin.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/image/hdr.h"
#include "lib/image/jpeg.h"
#include "lib/image/image_png_write.h"
#include "lib/image/inflate.h"
#include "lib/image/png.h"
#include "lib/image/internal/webp_internal.h"
#include "lib/memory.h"
#include "lib/rng.h"

namespace QV_LEVEL_NS {

#include "lib/image/internal/image_level_api.h"

#define PNG_SYMBOLS 286u
#define PNG_MAX_CHUNK 2147483647ull

// ---- Length codes of RFC 1951: symbol, extra bits and their value for each match length ----

struct PngLengthCode {
    u16 symbol;
    u8 extra_bits;
    u16 extra;
};

struct PngLengthTable {
    PngLengthCode at[259];
};

static constexpr PngLengthTable png_make_length_table(void) {
    PngLengthTable t = {};
    const u16 base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    const u8 extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (u32 s = 0; s < 29; s++) {
        u32 last = s == 28 ? 258 : (u32)base[s] + (1u << extra[s]) - 1;
        if (s == 27) last = 257;  // 258 has its own symbol
        for (u32 len = base[s]; len <= last && len <= 258; len++) {
            t.at[len].symbol = (u16)(257 + s);
            t.at[len].extra_bits = extra[s];
            t.at[len].extra = (u16)(len - base[s]);
        }
    }
    return t;
}

static constexpr PngLengthTable PNG_LENGTHS = png_make_length_table();

static inline u32 reverse_bits(u32 code, u32 length) {
    u32 r = 0;
    for (u32 i = 0; i < length; i++) r |= ((code >> i) & 1u) << (length - 1 - i);
    return r;
}

// ---- The code ----

struct PngHuffmanTable {
    u8 length[PNG_SYMBOLS];
    u16 code[PNG_SYMBOLS];  // bit-reversed canonical codes
    // Lookup rows.
    alignas(16) u8 low_length[16];   // literals 0..15
    alignas(16) u8 high_length[16];  // literals 240..255
    alignas(16) u8 low_code[16];     // codes of at most 8 bits
    alignas(16) u8 high_code[16];
    alignas(16) u8 group_prefix[16];  // bit-reversed 8-bit prefix of groups 1..14 (literals 16..239)
    u8 group_length;                  // 12
    u16 end_code;
    u8 end_length;
    u8 cost[16];          // approximate bits per residual magnitude 0..15
    u8 match_bits[259];   // length code plus extra bits, plus the 1-bit distance code
    u32 match_code[259];  // length code, extra bits, then the distance code (0)
};

static void png_table_derive(PngHuffmanTable* t) {
    u32 count[16] = {}, next[16] = {};
    for (u32 s = 0; s < PNG_SYMBOLS; s++) count[t->length[s]]++;
    count[0] = 0;
    u32 code = 0;
    for (u32 len = 1; len < 16; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (u32 s = 0; s < PNG_SYMBOLS; s++) {
        u32 len = t->length[s];
        t->code[s] = len ? (u16)reverse_bits(next[len]++, len) : 0;
    }
    for (u32 i = 0; i < 16; i++) {
        t->low_length[i] = t->length[i];
        t->low_code[i] = (u8)t->code[i];
        t->high_length[i] = t->length[240 + i];
        t->high_code[i] = (u8)t->code[240 + i];
        // The low 8 bits of a reversed 12-bit code are its reversed prefix.
        t->group_prefix[i] = (i >= 1 && i <= 14) ? (u8)(t->code[16 * i] & 0xFF) : 0;
    }
    t->group_length = t->length[16];
    t->end_code = t->code[256];
    t->end_length = t->length[256];
    t->cost[0] = (u8)(t->length[0] - 1);
    for (u32 k = 1; k < 15; k++) t->cost[k] = (u8)((t->length[k] + t->length[256 - k] + 1) / 2);
    t->cost[15] = 12;
    t->match_bits[0] = t->match_bits[1] = t->match_bits[2] = 0;
    t->match_code[0] = t->match_code[1] = t->match_code[2] = 0;
    for (u32 len = 3; len <= 258; len++) {
        PngLengthCode lc = PNG_LENGTHS.at[len];
        u32 bits = t->length[lc.symbol];
        // Length code, its extra bits, then distance code 0 (one 0 bit).
        t->match_code[len] = (u32)t->code[lc.symbol] | ((u32)lc.extra << bits);
        t->match_bits[len] = (u8)(bits + lc.extra_bits + 1);
    }
}

static void png_default_table(PngHuffmanTable* t) {
    static const u8 low[16] = {2, 3, 4, 5, 5, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8};
    static const u8 high[16] = {8, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 5, 5, 4, 3};
    for (u32 i = 0; i < 16; i++) {
        t->length[i] = low[i];
        t->length[240 + i] = high[i];
    }
    for (u32 i = 16; i < 240; i++) t->length[i] = 12;
    for (u32 s = 256; s <= 281; s++) t->length[s] = 13;
    for (u32 s = 282; s <= 284; s++) t->length[s] = 12;
    t->length[285] = 8;
    png_table_derive(t);
}

// Optimal lengths under per-symbol bounds forming a complete prefix code: dynamic programming over
// the symbols and the code space used, in units of 2^-M.
static u32 deflate_limited_code_lengths(const u64* counts, const u8* lo, const u8* hi, u32 symbols, u8* lengths,
                                        Allocator* allocator) {
    u32 m = 0;
    u64 total = 0;
    for (u32 i = 0; i < symbols; i++) {
        if (hi[i] > m) m = hi[i];
        total += counts[i];
    }
    u64 space = 1ull << m;
    u64 columns = space + 1;
    u64* dp = (u64*)allocator->alloc(allocator->user, (symbols + 1) * columns * 8, 16, 0);
    if (!dp) return 0;
    // Unreachable cells hold more than any solution can cost.
    const u64 unreachable = total * m + 1;
    for (u64 k = 0; k < (symbols + 1) * columns; k++) dp[k] = unreachable;
    dp[0] = 0;
    for (u32 i = 0; i < symbols; i++) {
        u32 low = lo[i] ? lo[i] : 1;
        const u64* prev = dp + (u64)i * columns;
        u64* cur = dp + (u64)(i + 1) * columns;
        for (u64 s = 0; s <= space; s++) {
            u64 best = unreachable;
            for (u32 len = low; len <= hi[i]; len++) {
                u64 used = space >> len;
                if (used > s || prev[s - used] >= unreachable) continue;
                u64 c = prev[s - used] + counts[i] * len;
                if (c < best) best = c;
            }
            cur[s] = best;
        }
    }
    u64 s = space;
    for (u32 i = symbols; i-- > 0;) {
        u32 low = lo[i] ? lo[i] : 1;
        const u64* prev = dp + (u64)i * columns;
        u64 target = dp[(u64)(i + 1) * columns + s];
        for (u32 len = low; len <= hi[i]; len++) {
            u64 used = space >> len;
            if (used <= s && prev[s - used] < unreachable && prev[s - used] + counts[i] * len == target) {
                lengths[i] = (u8)len;
                s -= used;
                break;
            }
        }
    }
    allocator->free(allocator->user, dp);
    return 1;
}

static const u8 PNG_PRIOR_LOW[16] = {113, 54, 28, 18, 12, 9, 7, 6, 5, 4, 3, 3, 2, 2, 2, 2};
static const u8 PNG_PRIOR_HIGH[16] = {2, 2, 2, 2, 2, 3, 3, 4, 5, 6, 7, 9, 12, 18, 29, 54};

static u32 png_huffman_from_histogram(const u64* histogram, PngHuffmanTable* t, Allocator* allocator) {
    u64* counts = (u64*)allocator->alloc(allocator->user, PNG_SYMBOLS * 8, 16, 0);
    if (!counts) return 0;
    for (u32 s = 0; s < PNG_SYMBOLS; s++) counts[s] = histogram[s] + 1;
    for (u32 i = 0; i < 16; i++) {
        counts[i] = histogram[i] + PNG_PRIOR_LOW[i];
        counts[240 + i] = histogram[240 + i] + PNG_PRIOR_HIGH[i];
    }
    for (u32 i = 16; i < 240; i++) counts[i] = histogram[i] + 1;
    u64 collapsed[48];
    u8 lo[48], hi[48], lengths[48] = {};
    for (u32 i = 0; i < 48; i++) {
        lo[i] = 1;
        hi[i] = 8;
    }
    for (u32 i = 0; i < 16; i++) {
        collapsed[i] = counts[i];
        collapsed[30 + i] = counts[240 + i];
    }
    for (u32 g = 0; g < 14; g++) {
        collapsed[16 + g] = 1;
        lo[16 + g] = 8;
    }
    collapsed[46] = 1;
    lo[46] = 8;
    collapsed[47] = counts[285];
    u8 sub_lo[29], sub_hi[29], sub_len[29] = {};
    for (u32 i = 0; i < 29; i++) {
        sub_lo[i] = 4;
        sub_hi[i] = 7;
    }
    if (!deflate_limited_code_lengths(collapsed, lo, hi, 48, lengths, allocator) ||
        !deflate_limited_code_lengths(counts + 256, sub_lo, sub_hi, 29, sub_len, allocator)) {
        allocator->free(allocator->user, counts);
        return 0;
    }
    for (u32 i = 0; i < 16; i++) {
        t->length[i] = lengths[i];
        t->length[240 + i] = lengths[30 + i];
    }
    for (u32 i = 16; i < 240; i++) t->length[i] = 12;
    for (u32 i = 0; i < 29; i++) t->length[256 + i] = (u8)(8 + sub_len[i]);
    t->length[285] = lengths[47];
    png_table_derive(t);
    allocator->free(allocator->user, counts);
    return 1;
}

// ---- Bit writer: a 64-bit buffer stored whole at the output position ----

struct PngBitWriter {
    u64 bits;
    u32 count;
    u8* out;
};

static inline void bw_put(PngBitWriter* w, u64 code, u32 length) {
    w->bits |= code << w->count;
    w->count += length;
    memcpy(w->out, &w->bits, 8);
    u32 bytes = w->count >> 3;
    w->out += bytes;
    w->bits = bytes == 8 ? 0 : w->bits >> (bytes * 8);
    w->count &= 7;
}

// ---- Row passes ----

enum PngPassMode {
    PNG_PASS_COST = 0,
    PNG_PASS_HISTOGRAM = 1,
    PNG_PASS_WRITE = 2,
};

struct PngEncoder {
    u32 level;
    u32 simd;
    u64 row_length;  // width x 4
    u8* rows[2];     // source rows, each with 32 zero bytes in front
    u8* filtered[2];
    PngHuffmanTable* table;
    u64* histogram;
    PngBitWriter writer;
};

// Returns the encoder's blocks and the two tables to the allocator, skipping those never taken.
static void png_encoder_free(PngEncoder* e, PngHuffmanTable* tables, Allocator* allocator) {
    void* blocks[6] = {e->rows[0], e->rows[1], e->filtered[0], e->filtered[1], tables, e->histogram};
    for (void* p : blocks)
        if (p) allocator->free(allocator->user, p);
}

static u64 png_run(PngEncoder* e, u64 r, u32 mode) {
    const PngHuffmanTable* t = e->table;
    u64 q = (r - 1) / 258, m = (r - 1) % 258;
    u64 bits = t->length[0];
    if (mode == PNG_PASS_HISTOGRAM) {
        e->histogram[0]++;
    } else if (mode == PNG_PASS_WRITE) {
        bw_put(&e->writer, t->code[0], t->length[0]);
    }
    u64 lengths[3] = {0, 0, 0};  // a leading 3, q x 258, then m
    if (q > 0 && (m == 1 || m == 2)) {
        lengths[0] = 3;
        q--;
        m += 255;
    }
    for (u32 part = 0; part < 3; part++) {
        u64 times = part == 1 ? q : (part == 0 ? (lengths[0] ? 1 : 0) : (m ? 1 : 0));
        u32 len = part == 0 ? 3 : part == 1 ? 258 : (u32)m;
        if (!times) continue;
        if (mode == PNG_PASS_COST) {
            bits += times * t->match_bits[len];
        } else if (mode == PNG_PASS_HISTOGRAM) {
            e->histogram[PNG_LENGTHS.at[len].symbol] += times;
        } else {
            for (u64 k = 0; k < times; k++) bw_put(&e->writer, t->match_code[len], t->match_bits[len]);
        }
    }
    return bits;
}

static u64 png_literals_scalar(PngEncoder* e, const u8* p, u64 n, u32 mode) {
    const PngHuffmanTable* t = e->table;
    u64 bits = 0;
    for (u64 i = 0; i < n; i++) {
        u32 b = p[i];
        if (mode == PNG_PASS_COST) {
            bits += t->length[b];
        } else if (mode == PNG_PASS_HISTOGRAM) {
            e->histogram[b]++;
        } else {
            bw_put(&e->writer, t->code[b], t->length[b]);
        }
    }
    return bits;
}

// Codes 16 literals from the lookup rows: bytes below 16 from the low row, 240 and above from the
// high row, the rest from their group prefix and reversed low nibble.
static u64 png_literals16_simd(PngEncoder* e, const u8* p, u32 mode) {
    const PngHuffmanTable* t = e->table;
    __m128i v = _mm_loadu_si128((const __m128i*)p);
    __m128i nib = _mm_and_si128(v, _mm_set1_epi8(15));
    __m128i group = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(15));
    __m128i is_low = _mm_cmpeq_epi8(group, _mm_setzero_si128());
    __m128i is_high = _mm_cmpeq_epi8(group, _mm_set1_epi8(15));
    __m128i len_low = _mm_shuffle_epi8(_mm_load_si128((const __m128i*)t->low_length), nib);
    __m128i len_high = _mm_shuffle_epi8(_mm_load_si128((const __m128i*)t->high_length), nib);
    __m128i lens = _mm_set1_epi8((char)t->group_length);
    lens = _mm_blendv_epi8(lens, len_low, is_low);
    lens = _mm_blendv_epi8(lens, len_high, is_high);
    if (mode == PNG_PASS_COST) {
        __m128i sum = _mm_sad_epu8(lens, _mm_setzero_si128());
        return (u64)_mm_cvtsi128_si64(sum) + (u64)_mm_extract_epi64(sum, 1);
    }
    // Each code as two bytes: literals below 16 and from 240 have codes of at most 8 bits; the
    // middle ones have their reversed group prefix in the low byte and reversed nibble above it.
    const __m128i rev4 = _mm_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    __m128i low_byte = _mm_shuffle_epi8(_mm_load_si128((const __m128i*)t->group_prefix), group);
    low_byte = _mm_blendv_epi8(low_byte, _mm_shuffle_epi8(_mm_load_si128((const __m128i*)t->low_code), nib), is_low);
    low_byte = _mm_blendv_epi8(low_byte, _mm_shuffle_epi8(_mm_load_si128((const __m128i*)t->high_code), nib), is_high);
    __m128i high_byte = _mm_andnot_si128(_mm_or_si128(is_low, is_high), _mm_shuffle_epi8(rev4, nib));
    alignas(16) u16 codes[16];
    alignas(16) u8 len_bytes[16];
    _mm_store_si128((__m128i*)codes, _mm_unpacklo_epi8(low_byte, high_byte));
    _mm_store_si128((__m128i*)(codes + 8), _mm_unpackhi_epi8(low_byte, high_byte));
    _mm_store_si128((__m128i*)len_bytes, lens);
    // Four codes (at most 48 bits) per store of the bit writer.
    for (u32 i = 0; i < 16; i += 4) {
        u64 acc = codes[i];
        u32 at = len_bytes[i];
        acc |= (u64)codes[i + 1] << at;
        at += len_bytes[i + 1];
        acc |= (u64)codes[i + 2] << at;
        at += len_bytes[i + 2];
        acc |= (u64)codes[i + 3] << at;
        at += len_bytes[i + 3];
        bw_put(&e->writer, acc, at);
    }
    return 0;
}

static inline u32 png_block_zero(const u8* p, u32 simd) {
    if (simd) {
#if defined(__AVX2__)
        __m256i v = _mm256_loadu_si256((const __m256i*)p);
        return _mm256_testz_si256(v, v);
#else
        __m128i v = _mm_or_si128(_mm_loadu_si128((const __m128i*)p), _mm_loadu_si128((const __m128i*)(p + 16)));
        return _mm_testz_si128(v, v);
#endif
    }
    for (u32 i = 0; i < 32; i++) {
        if (p[i]) return 0;
    }
    return 1;
}

static inline u32 png_span_zero(const u8* p, u64 n) {
    for (u64 i = 0; i < n; i++) {
        if (p[i]) return 0;
    }
    return 1;
}

// One traversal for the cost, histogram and write passes: blocks of 32 bytes, all-zero blocks
// gathered into a run, runs never carried into the next row.
static u64 png_row_pass(PngEncoder* e, const u8* row, u64 n, u32 mode) {
    u32 simd = e->simd && mode != PNG_PASS_HISTOGRAM;
    u64 bits = 0, pending = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
        if (png_block_zero(row + i, simd)) {
            pending += 32;
            continue;
        }
        if (pending) bits += png_run(e, pending, mode);
        pending = 0;
        if (simd) {
            bits += png_literals16_simd(e, row + i, mode);
            bits += png_literals16_simd(e, row + i + 16, mode);
        } else {
            bits += png_literals_scalar(e, row + i, 32, mode);
        }
    }
    u64 tail = n - i;
    if (tail && png_span_zero(row + i, tail) && pending + tail >= 16) {
        return bits + png_run(e, pending + tail, mode);
    }
    if (pending) bits += png_run(e, pending, mode);
    return bits + png_literals_scalar(e, row + i, tail, mode);
}

// ---- Filters over 4-byte pixels; cur and prev have 4 readable zero bytes in front ----

static inline u8 paeth_predict(u8 a, u8 b, u8 c) {
    i32 pa = b > c ? b - c : c - b;
    i32 pb = a > c ? a - c : c - a;
    i32 s = (i32)a + (i32)b - 2 * (i32)c;
    i32 pc = s < 0 ? -s : s;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

static void png_filter_scalar(u32 filter, const u8* cur, const u8* prev, u64 n, u8* out) {
    for (u64 i = 0; i < n; i++) {
        u8 a = cur[(i64)i - 4], b = prev[i], c = prev[(i64)i - 4];
        u8 pred = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (u8)(((u32)a + b) >> 1) : paeth_predict(a, b, c);
        out[i] = (u8)(cur[i] - pred);
    }
}

#if defined(__AVX2__)
typedef __m256i PngVec;
#define V_BYTES 32
#define V_LOAD(p) _mm256_loadu_si256((const __m256i*)(p))
#define V_STORE(p, v) _mm256_storeu_si256((__m256i*)(p), v)
#define V_SUB8 _mm256_sub_epi8
#define V_AVG8 _mm256_avg_epu8
#define V_AND _mm256_and_si256
#define V_XOR _mm256_xor_si256
#define V_SET1_8 _mm256_set1_epi8
#define V_MIN8 _mm256_min_epu8
#define V_MAX8 _mm256_max_epu8
#define V_CMPEQ8 _mm256_cmpeq_epi8
#define V_BLEND8 _mm256_blendv_epi8
#define V_ADDS8 _mm256_adds_epu8
#else
typedef __m128i PngVec;
#define V_BYTES 16
#define V_LOAD(p) _mm_loadu_si128((const __m128i*)(p))
#define V_STORE(p, v) _mm_storeu_si128((__m128i*)(p), v)
#define V_SUB8 _mm_sub_epi8
#define V_AVG8 _mm_avg_epu8
#define V_AND _mm_and_si128
#define V_XOR _mm_xor_si128
#define V_SET1_8 _mm_set1_epi8
#define V_MIN8 _mm_min_epu8
#define V_MAX8 _mm_max_epu8
#define V_CMPEQ8 _mm_cmpeq_epi8
#define V_BLEND8 _mm_blendv_epi8
#define V_ADDS8 _mm_adds_epu8
#endif

static inline PngVec v_absdiff(PngVec x, PngVec y) {
    return V_SUB8(V_MAX8(x, y), V_MIN8(x, y));
}

// Paeth on bytes without widening: |a + b - 2c| is |(b - c) - (c - a)|, computed from the two
// signed differences with saturating byte arithmetic split by sign.
static inline PngVec v_paeth(PngVec a, PngVec b, PngVec c) {
    PngVec pa = v_absdiff(b, c);  // |up - ul|
    PngVec pb = v_absdiff(a, c);  // |left - ul|
    // Sign of (b - c) and (a - c): when they agree |a + b - 2c| = pa + pb (saturated at 255,
    // which is enough to compare against pa and pb <= 255), else |pa - pb|.
    PngVec b_ge = V_CMPEQ8(V_MAX8(b, c), b);
    PngVec a_ge = V_CMPEQ8(V_MAX8(a, c), a);
    PngVec same = V_CMPEQ8(b_ge, a_ge);
    PngVec sum = V_ADDS8(pa, pb);
    PngVec diff = v_absdiff(pa, pb);
    PngVec pc = V_BLEND8(diff, sum, same);
    // left when pa <= pb and pa <= pc; else upper-left when pc < pb; else up.
    PngVec pa_le_pb = V_CMPEQ8(V_MIN8(pa, pb), pa);
    PngVec pa_le_pc = V_CMPEQ8(V_MIN8(pa, pc), pa);
    PngVec pb_le_pc = V_CMPEQ8(V_MIN8(pb, pc), pb);
    PngVec other = V_BLEND8(c, b, pb_le_pc);
    return V_BLEND8(other, a, V_AND(pa_le_pb, pa_le_pc));
}

static void png_filter_simd(u32 filter, const u8* cur, const u8* prev, u64 n, u8* out) {
    u64 i = 0;
    for (; i + V_BYTES <= n; i += V_BYTES) {
        PngVec x = V_LOAD(cur + i), a = V_LOAD(cur + i - 4), b = V_LOAD(prev + i);
        PngVec pred;
        if (filter == 1) {
            pred = a;
        } else if (filter == 2) {
            pred = b;
        } else if (filter == 3) {
            pred = V_SUB8(V_AVG8(a, b), V_AND(V_XOR(a, b), V_SET1_8(1)));
        } else {
            pred = v_paeth(a, b, V_LOAD(prev + i - 4));
        }
        V_STORE(out + i, V_SUB8(x, pred));
    }
    png_filter_scalar(filter, cur + i, prev + i, n - i, out + i);
}

static void png_filter(PngEncoder* e, u32 filter, const u8* cur, const u8* prev, u8* out) {
    if (e->simd) {
        png_filter_simd(filter, cur, prev, e->row_length, out);
    } else {
        png_filter_scalar(filter, cur, prev, e->row_length, out);
    }
}

static u64 png_approx_cost(const PngEncoder* e, const u8* p, u64 n) {
    u64 bits = 0, i = 0;
    if (e->simd) {
        // |residual| capped at 15 indexes the 16-entry cost row; sums of 16 bytes at a time.
        const __m128i costs = _mm_loadu_si128((const __m128i*)e->table->cost);
        const __m128i cap = _mm_set1_epi8(15);
        __m128i sum = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            __m128i mag = _mm_min_epu8(_mm_abs_epi8(_mm_loadu_si128((const __m128i*)(p + i))), cap);
            sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_shuffle_epi8(costs, mag), _mm_setzero_si128()));
        }
        bits = (u64)_mm_cvtsi128_si64(sum) + (u64)_mm_extract_epi64(sum, 1);
    }
    for (; i < n; i++) {
        i32 v = (i8)p[i];
        u32 mag = (u32)(v < 0 ? -v : v);
        bits += e->table->cost[mag < 15 ? mag : 15];
    }
    return bits;
}

// Filters the row with the level's choice; returns the filter type and leaves its bytes in *out.
static u32 png_choose_filter(PngEncoder* e, const u8* cur, const u8* prev, u8** out) {
    if (e->level == 1 || e->level == 2) {
        u32 f = e->level == 1 ? 2 : 4;
        png_filter(e, f, cur, prev, e->filtered[0]);
        *out = e->filtered[0];
        return f;
    }
    // No cost reaches ~0 bits, so the first filter always wins a place: its bytes stay in the
    // buffer named by best_slot even when a row of a very wide image costs 2^32 bits or more.
    u64 best = ~0ull;
    u32 best_filter = 1, slot = 0, best_slot = 0;
    for (u32 f = 1; f <= 4; f++) {
        u8* buf = e->filtered[slot];
        png_filter(e, f, cur, prev, buf);
        u64 cost =
            e->level == 3 ? png_approx_cost(e, buf, e->row_length) : png_row_pass(e, buf, e->row_length, PNG_PASS_COST);
        if (cost < best) {
            best = cost;
            best_filter = f;
            best_slot = slot;
            slot ^= 1;  // keep the winner, filter the next candidate into the other buffer
        }
    }
    *out = e->filtered[best_slot];
    return best_filter;
}

u64 png_encode_image(const u8* pixels, u32 width, u32 height, u64 stride, u32 level, u8* out, u64 capacity,
                     Allocator* allocator, u32 simd) {
    if (!width || !height || level < 1 || level > 5 || stride < (u64)width * 4) return 0;
    if (capacity < image_png_write_bound(width, height)) return 0;
    static const u8 head[16] = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    memcpy(out, head, 16);
    store_be32(out + 16, width);
    store_be32(out + 20, height);
    out[24] = 8;
    out[25] = 6;
    out[26] = out[27] = out[28] = 0;
    store_be32(out + 29, crc32(0, out + 12, 17));
    memcpy(out + 37, "IDAT", 4);
    out[41] = 0x08;
    out[42] = 0x1D;

    PngEncoder e = {};
    e.level = level;
    e.simd = simd;
    e.row_length = (u64)width * 4;
    for (u32 k = 0; k < 2; k++) {
        e.rows[k] = (u8*)allocator->alloc(allocator->user, e.row_length + 96, 16, 1);
        e.filtered[k] = (u8*)allocator->alloc(allocator->user, e.row_length + 64, 16, 0);
    }
    PngHuffmanTable* tables = (PngHuffmanTable*)allocator->alloc(allocator->user, 2 * sizeof(PngHuffmanTable), 16, 0);
    e.histogram = (u64*)allocator->alloc(allocator->user, PNG_SYMBOLS * 8, 16, 1);
    // An allocator that runs out (a heap, unlike an arena, returns null) makes the encode fail
    // with 0 rather than write through a null pointer, and gives back what it did take.
    if (!e.rows[0] || !e.rows[1] || !e.filtered[0] || !e.filtered[1] || !tables || !e.histogram) {
        png_encoder_free(&e, tables, allocator);
        return 0;
    }

    // Sample rows near the middle for the histogram, under the default table.
    png_default_table(&tables[0]);
    e.table = &tables[0];
    u64 start = (level == 5 ? 104 : 126) * (u64)height / 256;
    u64 end = (level == 5 ? 152 : 130) * (u64)height / 256;
    if (end == 0) end = 1;
    for (u64 y = start; y < end; y++) {
        u8* cur = e.rows[y & 1] + 32;
        const u8* prev = e.rows[(y + 1) & 1] + 32;
        memcpy(cur, pixels + y * stride, e.row_length);
        if (y == start && y != 0) continue;
        u8* filtered;
        if (level >= 4) {
            png_filter(&e, 4, cur, prev, e.filtered[0]);
            filtered = e.filtered[0];
        } else {
            png_choose_filter(&e, cur, prev, &filtered);
        }
        png_row_pass(&e, filtered, e.row_length, PNG_PASS_HISTOGRAM);
    }
    for (u32 k = 0; k < 2; k++) memset(e.rows[k], 0, e.row_length + 96);
    if (!png_huffman_from_histogram(e.histogram, &tables[1], allocator)) {
        png_encoder_free(&e, tables, allocator);
        return 0;
    }
    e.table = &tables[1];

    // Block header: final, dynamic; 286 literal/length codes, 1 distance code, 19 code-length
    // codes of which 0..15 have length 4 (so each length is sent as itself, 4 bits) and 16..18 0.
    e.writer.out = out + 43;
    PngBitWriter* w = &e.writer;
    bw_put(w, 1, 1);
    bw_put(w, 2, 2);
    bw_put(w, 29, 5);
    bw_put(w, 0, 5);
    bw_put(w, 15, 4);
    static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (u32 i = 0; i < 19; i++) bw_put(w, order[i] <= 15 ? 4 : 0, 3);
    for (u32 s = 0; s < PNG_SYMBOLS; s++) bw_put(w, reverse_bits(e.table->length[s], 4), 4);
    bw_put(w, reverse_bits(1, 4), 4);

    u32 adler = 1;
    u32 crc = crc32(0, out + 37, 4);
    u8* crc_at = out + 41;
    for (u64 y = 0; y < height; y++) {
        u8* cur = e.rows[y & 1] + 32;
        const u8* prev = e.rows[(y + 1) & 1] + 32;
        memcpy(cur, pixels + y * stride, e.row_length);
        u8* filtered;
        u8 filter = (u8)png_choose_filter(&e, cur, prev, &filtered);
        bw_put(w, e.table->code[filter], e.table->length[filter]);
        adler = adler32(adler, &filter, 1);
        adler = adler32(adler, filtered, e.row_length);
        png_row_pass(&e, filtered, e.row_length, PNG_PASS_WRITE);
        crc = crc32(crc, crc_at, (u64)(w->out - crc_at));
        crc_at = w->out;
    }
    bw_put(w, e.table->end_code, e.table->end_length);
    if (w->count) bw_put(w, 0, 8 - w->count);
    u8* p = w->out;
    store_be32(p, adler);
    p += 4;
    crc = crc32(crc, crc_at, (u64)(p - crc_at));
    u64 data_length = (u64)(p - (out + 41));
    store_be32(out + 33, (u32)(data_length > 0xFFFFFFFFull ? 0 : data_length));
    store_be32(p, crc);
    p += 4;
    static const u8 iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    memcpy(p, iend, 12);
    p += 12;
    u64 length = (u64)(p - out);
    png_encoder_free(&e, tables, allocator);
    if (data_length > PNG_MAX_CHUNK) return png_split_idat(out, length, capacity, data_length, PNG_MAX_CHUNK);
    return length;
}

static void png_self_test_image(u32 i, u32 w, u32 h, u8* px) {
    u32 rng = 625341585u;
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) {
            for (u32 c = 0; c < 4; c++) {
                u8* d = px + ((u64)y * w + x) * 4 + c;
                switch (i % 6) {
                    case 0:
                        *d = 0;
                        break;
                    case 1:
                        *d = (u8)xorshift32_next(&rng);
                        break;
                    case 2:
                        *d = (u8)(c * 40 + y * 5 + x * 3);
                        break;
                    case 3:
                        *d = (u8)((y / 11 + x / 37) * 53 + c * 17);
                        break;
                    case 4: {
                        u32 r = xorshift32_next(&rng);
                        *d = r % 61 == 0 ? (u8)(r >> 8) : (c == 3 ? 255 : 128);
                        break;
                    }
                    default:
                        *d = c == 3 ? (u8)(y ^ x) : 200;
                        break;
                }
            }
        }
    }
}

u32 image_png_write_self_test(Allocator* allocator) {
    const u64 block_size = QV_MB(4);
    void* block = allocator->alloc(allocator->user, block_size, 16, 0);
    if (!block) return 1;
    Arena* arena = arena_from_buffer_raw(block, block_size);
    Allocator scratch;
    arena_allocator(&scratch, arena);
    u32 bad = 0;
    for (u32 i = 0; i < 96; i++) {
        u32 w = (7 * i) % 97 + 1, h = (5 * i) % 13 + 1;
        u64 bound = image_png_write_bound(w, h);
        u8* px = (u8*)arena_push(arena, (u64)w * h * 4, 16, 0);
        u8* a = (u8*)arena_push(arena, bound, 16, 0);
        u8* b = (u8*)arena_push(arena, bound, 16, 0);
        png_self_test_image(i, w, h, px);
        for (u32 level = 1; level <= 5; level++) {
            TempScope scope = temp_scope_begin(arena);
            u64 la = QV_LEVEL_NS::png_encode_image(px, w, h, (u64)w * 4, level, a, bound, &scratch, 1);
            temp_scope_end(scope);
            scope = temp_scope_begin(arena);
            u64 lb = QV_LEVEL_NS::png_encode_image(px, w, h, (u64)w * 4, level, b, bound, &scratch, 0);
            temp_scope_end(scope);
            if (!la || !lb || la != lb || memcmp(a, b, la) != 0) bad++;
        }
        arena_reset(arena);
    }
    allocator->free(allocator->user, block);
    return bad;
}

}  // namespace QV_LEVEL_NS
