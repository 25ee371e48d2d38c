// VP8 key-frame parsing for one CPU level: the boolean entropy decoder, the quantizer and token
// probability headers, the intra modes of each macroblock and its dequantised coefficients, with
// the standard's tables. Built once per level with QV_LEVEL_NS naming the namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

// ---- Tables of the standard ----

static const u8 DC_TABLE[128] = {
    4,   5,   6,   7,   8,   9,   10,  10,  11,  12,  13,  14,  15,  16,  17,  17,  18,  19,  20,  20,  21,  21,
    22,  22,  23,  23,  24,  25,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  37,  38,  39,
    40,  41,  42,  43,  44,  45,  46,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  76,  77,  78,  79,  80,  81,
    82,  83,  84,  85,  86,  87,  88,  89,  91,  93,  95,  96,  98,  100, 101, 102, 104, 106, 108, 110, 112, 114,
    116, 118, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140, 143, 145, 148, 151, 154, 157};

// Entries go up to 284, so this table needs 16 bits where the DC table fits in 8.
static const u16 AC_TABLE[128] = {
    4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,
    26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  60,  62,  64,  66,  68,  70,  72,  74,  76,  78,  80,
    82,  84,  86,  88,  90,  92,  94,  96,  98,  100, 102, 104, 106, 108, 110, 112, 114, 116, 119, 122, 125, 128,
    131, 134, 137, 140, 143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 177, 181, 185, 189, 193, 197, 201,
    205, 209, 213, 217, 221, 225, 229, 234, 239, 245, 249, 254, 259, 264, 269, 274, 279, 284};

// Maps the order of coefficients in the stream to their place in the 4x4 block: the third one read
// (index 2) goes to 4, the start of the second row.
static const u8 ZIGZAG[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// The seventeenth entry exists because the probability pointer for position n + 1 is formed even
// at n = 15. Nothing is decoded with it.
static const u8 BANDS[17] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 0};

// Probabilities of the extra bits of large values, highest bit first. The closing zero ends the
// loop in vp8_large_value, so the list length sets the bit count: 3 here, 11 for the last
// category.
static const u8 CAT3[] = {173, 148, 140, 0};
static const u8 CAT4[] = {176, 155, 140, 135, 0};
static const u8 CAT5[] = {180, 157, 141, 134, 130, 0};
static const u8 CAT6[] = {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129, 0};
static const u8* const CATEGORY_PROBS[4] = {CAT3, CAT4, CAT5, CAT6};

#include "lib/image/internal/vp8_tables.inc"

// ---- Boolean decoder ----

static void vp8_bool_load(Vp8BoolDecoder* br) {
    // A refill happens when fewer than eight unread bits remain, so 56 more fit in the 64-bit
    // value. fast_end keeps at least eight bytes ahead of the cursor, and the seven-byte read
    // stays inside the buffer.
    if (br->cursor < br->fast_end) {
        u64 bytes = 0;
        for (i32 i = 0; i < 7; i++) bytes = bytes << 8 | br->cursor[i];
        br->cursor += 7;
        br->value = br->value << 56 | bytes;
        br->bits += 56;
    } else if (br->cursor < br->end) {
        br->value = br->value << 8 | *br->cursor++;
        br->bits += 8;
    } else if (!br->at_end) {
        // The first read past the end supplies eight zero bits and raises at_end. Later ones only
        // reset bits to 0, which keeps the shifts valid; the decoded bits then mean nothing, and
        // callers must check at_end.
        br->value <<= 8;
        br->bits += 8;
        br->at_end = 1;
    } else {
        br->bits = 0;
    }
}

// The range is stored minus one, so 254 stands for 255. Starting at -8 bits, the first load brings
// in the first byte. The result is zero when that byte is 255, which lies outside the range. An
// empty buffer succeeds but has at_end set at once.
u32 vp8_bool_init(Vp8BoolDecoder* br, const u8* data, u64 size) {
    br->range = 254;
    br->value = 0;
    br->bits = -8;
    br->at_end = 0;
    br->cursor = data;
    br->end = data + size;
    br->fast_end = size >= 8 ? data + size - 7 : data;
    vp8_bool_load(br);
    return br->range >= (br->value >> br->bits);
}

// Decodes one bit that is 0 with a chance of about prob / 256. With range 254 and prob 128 the
// split is 127: a value up to 127 gives 0 and leaves a stored range of 127, a larger one gives 1
// and leaves 127 << 1, less one, = 253 after a shift of one bit.
static inline u32 vp8_bit(Vp8BoolDecoder* br, u32 prob) {
    if (br->bits < 0) vp8_bool_load(br);
    u32 range = br->range;
    u32 split = (range * prob) >> 8;
    u32 value = (u32)(br->value >> br->bits);
    u32 bit;
    if (value > split) {
        range -= split;
        br->value -= (u64)(split + 1) << br->bits;
        bit = 1;
    } else {
        range = split + 1;
        bit = 0;
    }
    // Shifts the range back up until its top bit is set, and uses up as many bits of the value.
    // The range is at least 1 here, which __builtin_clz needs.
    i32 shift = 7 - (31 - __builtin_clz(range));
    br->range = (range << shift) - 1;
    br->bits -= shift;
    return bit;
}

u32 vp8_bool_read_bit(Vp8BoolDecoder* br, u32 prob) {
    return vp8_bit(br, prob);
}

u32 vp8_bool_read_bits(Vp8BoolDecoder* br, i32 n) {
    u32 v = 0;
    while (n-- > 0) v = v << 1 | vp8_bit(br, 128);
    return v;
}

i32 vp8_bool_read_signed(Vp8BoolDecoder* br, i32 n) {
    i32 v = (i32)vp8_bool_read_bits(br, n);
    return vp8_bit(br, 128) ? -v : v;
}

// A shortcut for a bit with even odds: the split halves the range, so it uses exactly one bit and
// needs no leading-zero count. From range 253 both outcomes leave 253 again.
static inline i32 vp8_read_sign(Vp8BoolDecoder* br, i32 v) {
    if (br->bits < 0) vp8_bool_load(br);
    u32 split = br->range >> 1;
    u32 value = (u32)(br->value >> br->bits);
    i32 negative = value > split;
    if (negative) {
        br->value -= (u64)(split + 1) << br->bits;
        br->range = (br->range - 1) | 1;
    } else {
        br->range |= 1;
    }
    br->bits -= 1;
    return negative ? -v : v;
}

// ---- Headers ----

static i32 clamp_index(i32 q, i32 high) {
    return q < 0 ? 0 : q > high ? high : q;
}

void vp8_read_quantizers(Vp8FrameDecoder* d) {
    Vp8BoolDecoder* br = &d->header_reader;
    i32 base = (i32)vp8_bool_read_bits(br, 7);
    i32 deltas[5];
    // All five deltas are read before any table entry is computed, in the fixed order of the
    // stream. A delta that is not sent counts as zero.
    for (i32 i = 0; i < 5; i++) deltas[i] = vp8_bool_read_bit(br, 128) ? vp8_bool_read_signed(br, 4) : 0;
    i32 y_dc = deltas[0], y2_dc = deltas[1], y2_ac = deltas[2], uv_dc = deltas[3], uv_ac = deltas[4];
    for (i32 s = 0; s < 4; s++) {
        i32 q;
        if (d->use_segments) {
            q = d->quantizer[s] + (d->absolute_deltas ? 0 : base);
        } else {
            // Without segments the four entries are the same, so the later ones copy entry 0,
            // which the first pass has already filled.
            if (s > 0) {
                d->dequant[s] = d->dequant[0];
                continue;
            }
            q = base;
        }
        Vp8Dequant* m = &d->dequant[s];
        m->y1[0] = DC_TABLE[clamp_index(q + y_dc, 127)];
        m->y1[1] = AC_TABLE[clamp_index(q, 127)];
        m->y2[0] = DC_TABLE[clamp_index(q + y2_dc, 127)] * 2;
        // Scales by about 1.55 in 16-bit fixed point. Index 0 gives 4 * 101581 >> 16 = 6, which
        // the next line raises to the minimum of 8.
        m->y2[1] = (AC_TABLE[clamp_index(q + y2_ac, 127)] * 101581) >> 16;
        if (m->y2[1] < 8) m->y2[1] = 8;
        // The chroma DC index stops at 117, not 127, so this step never exceeds 132.
        m->uv[0] = DC_TABLE[clamp_index(q + uv_dc, 117)];
        m->uv[1] = AC_TABLE[clamp_index(q + uv_ac, 127)];
    }
}

void vp8_read_token_probabilities(Vp8FrameDecoder* d) {
    Vp8BoolDecoder* br = &d->header_reader;
    for (i32 t = 0; t < 4; t++) {
        for (i32 b = 0; b < 8; b++) {
            for (i32 c = 0; c < 3; c++) {
                for (i32 p = 0; p < 11; p++) {
                    // Each of the 1056 probabilities has its own update flag, coded with a fixed
                    // probability. If it is not updated it takes the default, so nothing carries
                    // over from an earlier state.
                    d->coeff_probs[t][b][c][p] = vp8_bit(br, COEFF_UPDATE_PROBS[t][b][c][p])
                                                     ? (u8)vp8_bool_read_bits(br, 8)
                                                     : DEFAULT_COEFF_PROBS[t][b][c][p];
                }
            }
        }
        // Resolves position to band once, so vp8_read_block only adds 11 times the context. These
        // pointers lead into d itself, so the struct must not be copied or moved after this.
        for (i32 n = 0; n < 17; n++) d->band_probs[t][n] = &d->coeff_probs[t][BANDS[n]][0][0];
    }
    d->use_skip_prob = vp8_bool_read_bit(br, 128);
    if (d->use_skip_prob) d->skip_prob = (u8)vp8_bool_read_bits(br, 8);
}

// ---- Modes ----

// The standard's numbering of 4x4 modes for each of the engine's (RD, VR and LD differ).
static const u8 STANDARD_MODE[10] = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

// Reads one macroblock's modes from the first partition. top_modes and left_modes carry the
// neighbours' modes, so calls must go left to right and row by row, with left_modes cleared at the
// start of each row.
void vp8_parse_intra_modes(Vp8FrameDecoder* d, i32 column) {
    Vp8BoolDecoder* br = &d->header_reader;
    Vp8Macroblock* mb = &d->macroblocks[column];
    u8* top = d->top_modes + 4 * column;
    u8* left = d->left_modes;
    // Two bits select one of four segments: the first picks the pair, the second the member, each
    // pair with its own probability. Without a map each macroblock falls in segment 0.
    mb->segment = d->update_map ? (vp8_bit(br, d->segment_probs[0]) ? 2 + vp8_bit(br, d->segment_probs[2])
                                                                    : vp8_bit(br, d->segment_probs[1]))
                                : 0;
    mb->skip = d->use_skip_prob ? (u8)vp8_bit(br, d->skip_prob) : 0;
    mb->is_i4x4 = !vp8_bit(br, 145);
    if (mb->is_i4x4) {
        for (i32 y = 0; y < 4; y++) {
            u32 l = left[y];
            for (i32 x = 0; x < 4; x++) {
                // The probabilities depend on the modes above and to the left. Both are stored in
                // the engine's numbering and must be translated before they index the standard's
                // table.
                const u8* p = KF_BMODE_PROBS[STANDARD_MODE[top[x]]][STANDARD_MODE[l]];
                u32 mode;
                if (!vp8_bit(br, p[0])) {
                    mode = 0;
                } else if (!vp8_bit(br, p[1])) {
                    mode = 1;
                } else if (!vp8_bit(br, p[2])) {
                    mode = 2;
                } else if (!vp8_bit(br, p[3])) {
                    mode = !vp8_bit(br, p[4]) ? 3 : (!vp8_bit(br, p[5]) ? 4 : 5);
                } else if (!vp8_bit(br, p[6])) {
                    mode = 6;
                } else if (!vp8_bit(br, p[7])) {
                    mode = 7;
                } else {
                    mode = !vp8_bit(br, p[8]) ? 8 : 9;
                }
                mb->modes[4 * y + x] = (u8)mode;
                // The new mode at once becomes the neighbour above the block below and left of the
                // next block. After the four rows, top holds the bottom row of modes for the
                // macroblock underneath.
                top[x] = (u8)mode;
                l = mode;
            }
            left[y] = (u8)l;
        }
    } else {
        u32 mode = vp8_bit(br, 156) ? (vp8_bit(br, 128) ? 1 : 3) : (vp8_bit(br, 163) ? 2 : 0);
        mb->modes[0] = (u8)mode;
        // Stored four times so that a neighbour with 4x4 prediction finds a mode on each edge
        // block. Modes 0 to 3 have the same number in both schemes.
        memset(top, (int)mode, 4);
        memset(left, (int)mode, 4);
    }
    mb->uvmode = vp8_bit(br, 142) ? (vp8_bit(br, 114) ? (vp8_bit(br, 183) ? 1 : 3) : 2) : 0;
}

// ---- Coefficients ----

static i32 vp8_large_value(Vp8BoolDecoder* br, const u8* p) {
    // Walks the token tree for values from 2 up. This branch gives 2, 3 or 4; the next gives 5 or
    // 6, then 7 to 10.
    if (!vp8_bit(br, p[3])) return vp8_bit(br, p[4]) ? 3 + (i32)vp8_bit(br, p[5]) : 2;
    if (!vp8_bit(br, p[6])) {
        if (!vp8_bit(br, p[7])) return 5 + (i32)vp8_bit(br, 159);
        i32 v = 7 + 2 * (i32)vp8_bit(br, 165);
        return v + (i32)vp8_bit(br, 145);
    }
    u32 b1 = vp8_bit(br, p[8]);
    u32 b0 = vp8_bit(br, p[9 + b1]);
    u32 category = 2 * b1 + b0;
    i32 extra = 0;
    for (const u8* t = CATEGORY_PROBS[category]; *t; t++) extra = extra * 2 + (i32)vp8_bit(br, *t);
    // The four categories start at 11, 19, 35 and 67. Category 0 with extra bits 101 gives 3 + 8 +
    // 5 = 16, and the largest value is 67 + 2047 = 2114.
    return 3 + (8 << category) + extra;
}

// Reads one block; returns the count of positions up to the last non-zero coefficient (or first).
static i32 vp8_read_block(Vp8BoolDecoder* br, const u8* const* bands, i32 context, const i32* dq, i32 n, i16* out) {
    const u8* p = bands[n] + 11 * context;
    for (; n < 16; n++) {
        // The end-of-block bit is read only at the start and after a non-zero value. After a zero
        // the inner loop goes straight to the next zero test, since a block cannot end there.
        if (!vp8_bit(br, p[0])) return n;
        while (!vp8_bit(br, p[1])) {
            p = bands[++n];
            if (n == 16) return 16;
        }
        i32 v;
        const u8* const* next;
        if (!vp8_bit(br, p[2])) {
            v = 1;
            // The next position's context follows the size of this value: 0 after a zero, 1 after
            // a one (offset 11), 2 after anything larger (offset 22).
            p = bands[n + 1] + 11;
        } else {
            v = vp8_large_value(br, p);
            p = bands[n + 1] + 22;
        }
        (void)next;
        // Position 0 uses the DC step, the others the AC step.
        i32 coefficient = vp8_read_sign(br, v) * dq[n > 0];
        // Hostile streams can ask for more than 16 bits: clamp the stored value.
        out[ZIGZAG[n]] = (i16)(coefficient > 32767 ? 32767 : coefficient < -32768 ? -32768 : coefficient);
    }
    return 16;
}

// Sums up a block in two bits: 3 for more than three positions, 2 for two or three, 1 for a DC
// value alone, 0 for empty. The DC is tested separately because in 16x16 macroblocks it comes from
// the second-order block, not from this read.
static u32 nz_code(i32 result, i16 dc) {
    return result > 3 ? 3 : result > 1 ? 2 : dc != 0;
}

// Reads the blocks in stream order: second-order luma if present, 16 luma, 4 U, 4 V. In the first
// context byte, bits 0 to 3 are the luma columns or rows, 4 and 5 are U, 6 and 7 are V; the second
// byte is for the second-order block. Returns 1 if there is nothing to add to the prediction.
u32 vp8_parse_residuals(Vp8FrameDecoder* d, i32 column, Vp8BoolDecoder* br) {
    Vp8Macroblock* mb = &d->macroblocks[column];
    u8* top_nz = d->nz_contexts + 2 * (column + 1);
    u8* left_nz = d->nz_contexts;
    const Vp8Dequant* q = &d->dequant[mb->segment];
    i16* c = mb->coeffs;
    // vp8_read_block writes only the non-zero coefficients, so the row above's values must be
    // cleared first.
    memset(c, 0, sizeof(mb->coeffs));
    i32 first;
    const u8* const* luma_bands;
    if (!mb->is_i4x4) {
        i16 y2[16] = {};
        i32 context = (top_nz[1] & 1) + (left_nz[1] & 1);
        i32 n = vp8_read_block(br, d->band_probs[1], context, q->y2, 0, y2);
        top_nz[1] = left_nz[1] = n > 0;
        if (n > 1) {
            vp8_iwht(y2, c);
        } else {
            // With at most a DC value the full inverse transform would give the same number 16
            // times, so it is computed once: 20 becomes 23 >> 3 = 2.
            i16 dc = (i16)((y2[0] + 3) >> 3);
            for (i32 i = 0; i < 16; i++) c[16 * i] = dc;
        }
        // The DC of each luma block is already in place, so reading starts at position 1 with the
        // probabilities for blocks without DC.
        first = 1;
        luma_bands = d->band_probs[0];
    } else {
        first = 0;
        luma_bands = d->band_probs[3];
    }
    u32 tnz = top_nz[0] & 0x0F, lnz = left_nz[0] & 0x0F;
    u32 nz_y = 0;
    for (i32 y = 0; y < 4; y++) {
        u32 l = (lnz >> y) & 1;
        for (i32 x = 0; x < 4; x++) {
            i16* block = c + 16 * (4 * y + x);
            i32 context = (i32)(l + ((tnz >> x) & 1));
            i32 n = vp8_read_block(br, luma_bands, context, q->y1, first, block);
            // Compared with first, not zero: a block that starts at position 1 and ends at once
            // returns 1 but is empty.
            l = n > first;
            tnz = (tnz & ~(1u << x)) | l << x;
            // Two bits per block, so the first block ends up in bits 30 and 31 and the last in
            // bits 0 and 1.
            nz_y = nz_y << 2 | nz_code(n, block[0]);
        }
        lnz = (lnz & ~(1u << y)) | l << y;
    }
    u32 out_top = tnz, out_left = lnz;
    u32 nz_uv = 0;
    for (i32 plane = 0; plane < 2; plane++) {
        u32 t = (top_nz[0] >> (4 + 2 * plane)) & 3, lf = (left_nz[0] >> (4 + 2 * plane)) & 3;
        u32 codes = 0;
        for (i32 y = 0; y < 2; y++) {
            u32 l = (lf >> y) & 1;
            for (i32 x = 0; x < 2; x++) {
                // Coefficients of U start at 256, after 16 luma blocks of 16, and those of V at
                // 320.
                i16* block = c + 256 + 64 * plane + 16 * (2 * y + x);
                i32 context = (i32)(l + ((t >> x) & 1));
                i32 n = vp8_read_block(br, d->band_probs[2], context, q->uv, 0, block);
                l = n > 0;
                t = (t & ~(1u << x)) | l << x;
                codes = codes << 2 | nz_code(n, block[0]);
            }
            lf = (lf & ~(1u << y)) | l << y;
        }
        nz_uv |= codes << (8 * plane);
        out_top |= t << (4 + 2 * plane);
        out_left |= lf << (4 + 2 * plane);
    }
    // Written back only now, because the chroma loop above still reads its old context from the
    // upper bits of these bytes.
    top_nz[0] = (u8)out_top;
    left_nz[0] = (u8)out_left;
    mb->non_zero_y = nz_y;
    mb->non_zero_uv = nz_uv;
    return nz_y == 0 && nz_uv == 0;
}

}  // namespace QV_LEVEL_NS
