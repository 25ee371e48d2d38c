// The ETC1 and ETC2 RGB block encoders: the half-block partition estimate and modifier search of
// ETC1, and ETC2's planar fit and T/H search chosen by the block's luma range.
#include <math.h>
#include <string.h>

#include "lib/image/internal/tex_etc_internal.h"
#include "lib/image/tex_block_encode.h"

// ---- Shared helpers ----

// Element k of a block buffer is column k / 4, row k % 4; channels are the u32's bytes R, G, B, A.
static inline i32 px_channel(u32 p, u32 c) {
    return (i32)((p >> (8 * c)) & 0xFF);
}

// Only the upper 32 bits, the texel indices, are swapped, because the format stores that word most
// significant byte first. The lower half is already built in memory order: red, green and blue
// field bytes, then the codeword byte.
u64 etc_fix_byte_order(u64 d) {
    u32 high = (u32)(d >> 32);
    return ((u64)__builtin_bswap32(high) << 32) | (d & 0xFFFFFFFFull);
}

u32 etc_mul8bit(u32 v, u32 m) {
    // Rounded v * m / 255 without a division. For v = 200 and m = 31, t = 6328, and (6328 + 24) >>
    // 8 = 24, against the exact 24.3.
    u32 t = v * m + 128;
    return (t + (t >> 8)) >> 8;
}

u32 least_error_index(const u32* errors, u32 count) {
    // The strict comparison gives a tie to the lowest index, so equal errors pick the same entry
    // on each run.
    u32 best = 0;
    for (u32 i = 1; i < count; i++)
        if (errors[i] < errors[best]) best = i;
    return best;
}

u32 least_error_index64(const u64* errors, u32 count) {
    u32 best = 0;
    for (u32 i = 1; i < count; i++)
        if (errors[i] < errors[best]) best = i;
    return best;
}

static inline u32 sq32(u32 v) {
    return v * v;
}
static inline u64 sq64(i64 v) {
    return (u64)(v * v);
}

u64 etc_check_solid(const u32* block) {
    // The comparison covers alpha too, so a block of one colour with varying alpha returns 0 here.
    // A solid block can't return 0, not even a black one, since bit 25 is set; callers rely on
    // that to tell the two apart.
    for (u32 k = 1; k < 16; k++)
        if (block[k] != block[0]) return 0;
    u32 p = block[0];
    // A differential block with zero deltas, both codewords 0, no flip, every index 0. The colour
    // is cut to 5 bits, not rounded, so (200, 100, 50) decodes as (208, 101, 51): kept, because
    // stored blocks carry exactly these bytes.
    return (u64)(p & 0xF8) | ((u64)((p >> 8) & 0xF8) << 8) | ((u64)((p >> 16) & 0xF8) << 16) | (0x02ull << 24);
}

// ---- ETC1 ----

// The halves: right (columns 2-3), left (0-1), bottom (rows 2-3), top (0-1).
static inline bool in_half(u32 half, u32 k) {
    u32 x = k / 4, y = k % 4;
    switch (half) {
        case 0:
            return x >= 2;
        case 1:
            return x < 2;
        case 2:
            return y >= 2;
        default:
            return y < 2;
    }
}

void etc1_half_sums(const u32* block, EtcHalfSums* sums) {
    // Each half holds 8 texels, so a channel sum is at most 8 * 255 = 2040.
    memset(sums, 0, sizeof *sums);
    for (u32 h = 0; h < 4; h++)
        for (u32 k = 0; k < 16; k++)
            if (in_half(h, k))
                for (u32 c = 0; c < 3; c++) sums->s[h][c] += (u32)px_channel(block[k], c);
}

void etc1_half_averages(const u32* block, EtcHalfColours* c) {
    EtcHalfSums sums;
    etc1_half_sums(block, &sums);
    // Fills entries 0 to 3 with the rounded 8-bit averages, in the half order of in_half. Entries
    // 4 to 7 stay unset until etc1_quantize_averages.
    for (u32 h = 0; h < 4; h++)
        for (u32 ch = 0; ch < 3; ch++) c->a[h][ch] = (u16)((sums.s[h][ch] + 4) >> 3);
}

static inline u16 expand5(i32 c) {
    // Repeats the top bits below the five stored ones, as a decoder widens them: 12 becomes 96 | 3
    // = 99, and 31 becomes 255.
    return (u16)((c << 3) | (c >> 2));
}

void etc1_quantize_averages(EtcHalfColours* c) {
    // Differential pairs first, from the unquantised averages: (left, right) and (top, bottom).
    const u32 pairs[2][4] = {{1, 0, 5, 4}, {3, 2, 7, 6}};
    // Each row of pairs names the source entries of sub-blocks 1 and 2, then the entries that
    // receive their differential colours. This loop has to come before the 4-bit one below, which
    // overwrites entries 0 to 3.
    for (const auto& p : pairs)
        for (u32 ch = 0; ch < 3; ch++) {
            i32 c1 = (i32)etc_mul8bit(c->a[p[0]][ch], 31), c2 = (i32)etc_mul8bit(c->a[p[1]][ch], 31);
            i32 delta = c2 - c1;
            // The delta field is three signed bits. Averages of 100 (left) and 180 (right)
            // quantise to 12 and 22; the delta 10 is cut to 3, so the right half is stored as 15
            // and widens to 123. The clamped sum lies between the two 5-bit values, so it stays in
            // 0..31 and the block can't be mistaken for an ETC2 mode, which is marked by a sum out
            // of that range.
            delta = delta < -4 ? -4 : delta > 3 ? 3 : delta;
            c->a[p[2]][ch] = expand5(c1);
            c->a[p[3]][ch] = expand5(c1 + delta);
        }
    // Individual mode: each half is rounded to 4 bits of its own, and 17 * q repeats those four
    // bits in both nibbles.
    for (u32 h = 0; h < 4; h++)
        for (u32 ch = 0; ch < 3; ch++) c->a[h][ch] = (u16)(17 * etc_mul8bit(c->a[h][ch], 15));
}

// The squared error of a half against a colour, less the sum of the squared texels (the same for
// every mode); wraps in u32 as the stored blocks were chosen with.
u32 etc1_half_error(const u32* sums, const u16* colour) {
    // For one channel, the eight squared differences add up to 8 * c * c - 2 * c * sum plus the
    // squared texels. The bias is far above the most that is subtracted, 2 * 3 * 2040 * 255 =
    // 3121200, and it enters every mode's total twice, so it doesn't affect which mode wins.
    u32 r = colour[0], g = colour[1], b = colour[2];
    return 1073741823u - 2u * (sums[2] * b + sums[1] * g + sums[0] * r) + 8u * (sq32(r) + sq32(g) + sq32(b));
}

// err is added to, not set, so the caller must zero it. Its index is the mode: bit 0 is the flip
// (top and bottom halves in place of left and right), bit 1 selects differential colours.
void etc1_prepare_averages(const u32* block, EtcHalfColours* c, u32* err) {
    etc1_half_averages(block, c);
    etc1_quantize_averages(c);
    EtcHalfSums sums;
    etc1_half_sums(block, &sums);
    err[0] += etc1_half_error(sums.s[0], c->a[0]) + etc1_half_error(sums.s[1], c->a[1]);
    err[1] += etc1_half_error(sums.s[2], c->a[2]) + etc1_half_error(sums.s[3], c->a[3]);
    err[2] += etc1_half_error(sums.s[0], c->a[4]) + etc1_half_error(sums.s[1], c->a[5]);
    err[3] += etc1_half_error(sums.s[2], c->a[6]) + etc1_half_error(sums.s[3], c->a[7]);
}

void etc1_encode_averages(u64* d, const EtcHalfColours* c, u32 mode) {
    // Sub-block 1 is the left or top half, held in the odd entry of the pair; sub-block 2 is the
    // right or bottom half, in the even entry.
    const u16* sb1 = c->a[2 * mode + 1];
    const u16* sb2 = c->a[2 * mode];
    *d |= (u64)mode << 24;
    for (u32 ch = 0; ch < 3; ch++) {
        u32 byte;
        if (mode < 2) {
            byte = ((u32)(sb1[ch] >> 4) << 4) | (u32)(sb2[ch] >> 4);
        } else {
            // The top five bits of a widened colour are the quantised value itself, so masking
            // recovers it. For 99 and 123 the base is 96, the delta is (120 - 96) >> 3 = 3 and the
            // byte is 99. A negative delta keeps its low three bits: -4 is stored as 4.
            i32 base = sb1[ch] & 0xF8, second = sb2[ch] & 0xF8;
            byte = (u32)base | (u32)(((second - base) >> 3) & 7);
        }
        *d |= (u64)(byte & 0xFF) << (8 * ch);
    }
}

// The entry of a[] that covers pixel k in a mode.
static inline u32 covering_entry(u32 mode, u32 k) {
    // A flipped mode splits on the row, k % 4, and an unflipped one on the column, where k < 8
    // means columns 0 and 1.
    u32 entry = (mode & 1) ? ((k % 4) < 2 ? 3 : 2) : (k < 8 ? 1 : 0);
    return mode >= 2 ? entry + 4 : entry;
}

// The ETC1 intensity modifiers x 256, by index: +small, +large, -small, -large.
static const i64 k_etc1_modifiers[8][4] = {
    {2 * 256, 8 * 256, -2 * 256, -8 * 256},       {5 * 256, 17 * 256, -5 * 256, -17 * 256},
    {9 * 256, 29 * 256, -9 * 256, -29 * 256},     {13 * 256, 42 * 256, -13 * 256, -42 * 256},
    {18 * 256, 60 * 256, -18 * 256, -60 * 256},   {24 * 256, 80 * 256, -24 * 256, -80 * 256},
    {33 * 256, 106 * 256, -33 * 256, -106 * 256}, {47 * 256, 183 * 256, -47 * 256, -183 * 256},
};

// Tries all eight modifier tables for every texel in one pass, so the table of each sub-block can
// be picked later from the summed errors. The sums are added to, so search must be zeroed first.
void etc1_find_best_fit(const u32* block, const EtcHalfColours* c, u32 mode, EtcSearch* search) {
    for (u32 k = 0; k < 16; k++) {
        u32 entry = covering_entry(mode, k);
        const u16* a = c->a[entry];
        u32 sub_block = entry & 1;  // odd: sub-block 1 (row 1), even: sub-block 2 (row 0)
        // The weights add up to 256, the scale of the modifier table. A modifier moves all three
        // channels equally, so its effect on this weighted difference is just a sum; clamping to
        // 0..255 is not modelled. For grey 100 against a texel of 110, p = -2560; in table 0 the
        // modifier +8 leaves 2048 - 2560 = -512, the smallest of the four, so index 1 is chosen.
        i64 p = 77 * ((i64)a[0] - px_channel(block[k], 0)) + 151 * ((i64)a[1] - px_channel(block[k], 1)) +
                28 * ((i64)a[2] - px_channel(block[k], 2));
        for (u32 t = 0; t < 8; t++) {
            u64 best = sq64(k_etc1_modifiers[t][0] + p);
            u32 index = 0;
            for (u32 j = 1; j < 4; j++) {
                u64 e = sq64(k_etc1_modifiers[t][j] + p);
                if (e < best) {
                    best = e;
                    index = j;
                }
            }
            search->selection[k][t] = (u16)index;
            search->error[sub_block][t] += best;
        }
    }
}

static u64 encode_selectors_with(u64 d, const EtcSearch* search, u32 mode, u32 table1, u32 table2) {
    // Takes a d whose codeword and index bits are still zero, since everything is merged with OR.
    d |= (u64)table2 << 26;
    d |= (u64)table1 << 29;
    for (u32 k = 0; k < 16; k++) {
        u32 table = (covering_entry(mode, k) & 1) ? table1 : table2;
        u32 j = search->selection[k][table];
        // The index is split over two 16-bit planes, its low bit at 32 + k and its high bit at 48
        // + k. They are in numeric order here; etc_fix_byte_order turns them into stored order.
        d |= (u64)(j & 1) << (32 + k);
        d |= (u64)(j >> 1) << (48 + k);
    }
    return d;
}

u64 etc1_encode_selectors(u64 d, const EtcSearch* search, u32 mode) {
    u32 table1 = least_error_index64(search->error[1], 8), table2 = least_error_index64(search->error[0], 8);
    return encode_selectors_with(d, search, mode, table1, table2);
}

u64 etc1_encode_selectors_or_alt(u64 d, const EtcSearch* search, u32 mode, u64 alt, u64 alt_error) {
    // The tables are independent: each sub-block takes the one with its own smallest summed error.
    u32 table1 = least_error_index64(search->error[1], 8), table2 = least_error_index64(search->error[0], 8);
    u64 error = search->error[1][table1] + search->error[0][table2];
    // A tie goes to alt. alt is returned untouched, so it must already be in stored byte order,
    // whereas the ETC1 word gets its swap on the next line.
    if (!(error < alt_error)) return alt;
    return etc_fix_byte_order(encode_selectors_with(d, search, mode, table1, table2));
}

// Steps 2 to 7: the chosen mode's colour fields in d and the modifier search over its partition.
static u32 etc1_prepare(const u32* block, u64* d, EtcSearch* search) {
    EtcHalfColours c;
    u32 err[4] = {};
    etc1_prepare_averages(block, &c, err);
    u32 mode = least_error_index(err, 4);
    *d = 0;
    etc1_encode_averages(d, &c, mode);
    // etc1_find_best_fit adds to the errors, so anything left in search would distort the choice
    // of tables.
    memset(search, 0, sizeof *search);
    etc1_find_best_fit(block, &c, mode, search);
    return mode;
}

u64 etc1_encode_block(const u32* block) {
    if (u64 solid = etc_check_solid(block)) return solid;
    u64 d;
    EtcSearch search;
    u32 mode = etc1_prepare(block, &d, &search);
    return etc_fix_byte_order(etc1_encode_selectors(d, &search, mode));
}

// ---- ETC2: luma and mode ----

void etc2_luma_init(Etc2Luma* l) {
    // The limits start inverted so that texels replace them. A block whose luma is 0 throughout
    // never raises max, which is then still right, with texel 0 as its position.
    l->max = 0;
    l->min = 255;
    l->max_pixel = l->min_pixel = 0;
}

void etc2_calculate_luma(const u32* block, Etc2Luma* l) {
    for (u32 k = 0; k < 16; k++) {
        // The weights add up to 254, the divisor, so white gives exactly 255 and v fits a u8.
        u32 v = (28u * (u32)px_channel(block[k], 2) + 150u * (u32)px_channel(block[k], 1) +
                 76u * (u32)px_channel(block[k], 0)) /
                254u;
        l->luma[k] = (u8)v;
        if (v > l->max) {
            l->max = (u8)v;
            l->max_pixel = (u8)k;
        }
        if (v < l->min) {
            l->min = (u8)v;
            l->min_pixel = (u8)k;
        }
    }
}

u32 etc2_select_mode(const Etc2Luma* l) {
    // In whole luma steps, a range up to 7 is planar, 8 to 22 is planar only if the extremes sit
    // in opposite corners, as in a smooth diagonal ramp, and 97 or more goes to the T/H search.
    f32 range = (f32)(l->max - l->min) * (1.0f / 255.0f);
    if (range <= 0.03f) return ETC2_MODE_PLANAR;
    if (range <= 0.09f) {
        u32 lo = l->min_pixel, hi = l->max_pixel;
        bool diagonal =
            (lo == 0 && hi == 15) || (lo == 15 && hi == 0) || (lo == 3 && hi == 12) || (lo == 12 && hi == 3);
        return diagonal ? ETC2_MODE_PLANAR : ETC2_MODE_UNDECIDED;
    }
    return range >= 0.38f ? ETC2_MODE_TH : ETC2_MODE_UNDECIDED;
}

// ---- ETC2: planar ----

static inline i32 planar_index(f32 f) {
    // f is on a scale of four times the channel value, so 255 arrives as 1020. Extrapolated
    // corners can fall outside the range and are clamped here.
    i32 t = (i32)f;  // toward zero
    t = t < 0 ? 0 : t > 1023 ? 1023 : t;
    return (t - 15) >> 1;
}

i32 etc2_convert6(f32 f) {
    i32 i = planar_index(f);
    // Rounds to 6 bits in integer steps. A channel of 128 arrives as 512, planar_index gives 248,
    // and (259 - 2 - 1) >> 3 = 32, against 128 * 63 / 255 = 31.6.
    return (i + 11 - ((i + 11) >> 7) - ((i + 4) >> 7)) >> 3;
}

i32 etc2_convert7(f32 f) {
    i32 i = planar_index(f);
    // The 7-bit counterpart, for green: 1020 gives index 502, and (511 - 1 - 1) >> 2 = 127.
    return (i + 9 - ((i + 9) >> 8) - ((i + 6) >> 8)) >> 2;
}

static inline u64 put_bits(u64 value, u32 first_bit, u32 count) {
    return (value & ((1ull << count) - 1)) << first_bit;
}

static inline i32 clamp255(i32 v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Fits a plane to each channel by least squares and stores its colour at the origin, at column 4
// (h) and at row 4 (v). The mode only decides whether the error is measured as well.
u64 etc2_planar(const u32* block, u32 mode, u64* error) {
    static const i32 s[4] = {-255, -85, 85, 255};
    // The positions s have squares adding up to 578000 over the 16 texels, and k is -1 / (4 *
    // 578000): d carries a factor of 16 and the result is wanted at four times the channel value.
    // The sign is negative because the origin sits at s = -255, so a * 255 steps back from the
    // mean.
    const f32 k = -4.3252595e-7f;
    i32 o[3], h[3], v[3];
    for (u32 c = 0; c < 3; c++) {
        i32 sum = 0;
        for (u32 i = 0; i < 16; i++) sum += px_channel(block[i], c);
        i32 x_sum = 0, y_sum = 0;
        for (u32 i = 0; i < 16; i++) {
            i32 d = 16 * px_channel(block[i], c) - sum;
            x_sum += s[i / 4] * d;
            y_sum += s[i % 4] * d;
        }
        f32 a = (f32)x_sum * k, b = (f32)y_sum * k, dc = (f32)sum * 0.25f;
        f32 fo = fmaf(a, 255.0f, fmaf(b, 255.0f, dc));
        // Column 4 is one step of 170 past the last column's 255, hence 425.
        f32 fh = fmaf(a, -425.0f, fmaf(b, 255.0f, dc));
        f32 fv = fmaf(a, 255.0f, fmaf(b, -425.0f, dc));
        if (c == 1) {
            o[c] = etc2_convert7(fo);
            h[c] = etc2_convert7(fh);
            v[c] = etc2_convert7(fv);
        } else {
            o[c] = etc2_convert6(fo);
            h[c] = etc2_convert6(fh);
            v[c] = etc2_convert6(fv);
        }
    }
    u64 w = 0;
    w |= put_bits((u64)o[0], 57, 6);
    w |= put_bits((u64)o[1] >> 6, 56, 1) | put_bits((u64)o[1], 49, 6);
    w |= put_bits((u64)o[2] >> 5, 48, 1) | put_bits((u64)o[2] >> 3, 43, 2) | put_bits((u64)o[2], 39, 3);
    w |= put_bits((u64)h[0] >> 1, 34, 5) | put_bits((u64)h[0], 32, 1);
    w |= put_bits((u64)h[1], 25, 7) | put_bits((u64)h[2], 19, 6);
    w |= put_bits((u64)v[0], 13, 6) | put_bits((u64)v[1], 6, 7) | put_bits((u64)v[2], 0, 6);
    w |= 1ull << 33;
    // Bits 63 and 55 are the inverse of the bit below them. Read as a differential block, the red
    // and green bases are then 8 to 23, and no delta of -4 to 3 takes them out of 0..31; blue
    // alone must signal the mode.
    w |= put_bits(~((u64)o[0] >> 5), 63, 1);
    w |= put_bits(~((u64)o[1] >> 5), 55, 1);
    // Blue overflows when read as a differential block, which marks the planar mode.
    if (((o[2] >> 3) & 3) + ((o[2] >> 1) & 3) >= 4)
        w |= 7ull << 45;
    else
        w |= 1ull << 42;
    u64 result = __builtin_bswap64(w);
    // In this case *error is left as it was; the caller checks the mode before it looks at the
    // error.
    if (mode == ETC2_MODE_PLANAR) return result;
    // Widens the stored values to 8 bits by bit repetition, so the error is measured on the
    // colours a decoder rebuilds, quantisation included.
    i32 eo[3] = {(o[0] << 2) | (o[0] >> 4), (o[1] << 1) | (o[1] >> 6), (o[2] << 2) | (o[2] >> 4)};
    i32 eh[3] = {(h[0] << 2) | (h[0] >> 4), (h[1] << 1) | (h[1] >> 6), (h[2] << 2) | (h[2] >> 4)};
    i32 ev[3] = {(v[0] << 2) | (v[0] >> 4), (v[1] << 1) | (v[1] >> 6), (v[2] << 2) | (v[2] >> 4)};
    u64 sum = 0;
    for (u32 i = 0; i < 16; i++) {
        i32 x = (i32)(i / 4), y = (i32)(i % 4);
        i32 p[3];
        for (u32 c = 0; c < 3; c++) p[c] = clamp255((x * (eh[c] - eo[c]) + y * (ev[c] - eo[c]) + 4 * eo[c] + 2) >> 2);
        i32 e = 38 * (px_channel(block[i], 0) - p[0]) + 76 * (px_channel(block[i], 1) - p[1]) +
                14 * (px_channel(block[i], 2) - p[2]);
        sum += (u64)((i64)e * e);
    }
    *error = sum;
    return result;
}

// ---- ETC2: T and H ----

#define ETC2_LARGEST_ERROR 1065369600u

// Added to a score of which the lowest wins, so a high entry works against a split that leaves one
// to three texels on one side.
static const u8 k_split_bonus[15] = {8, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 8};
static const i32 k_th_distances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

struct Etc2Rgb {
    i32 c[3];
};

// The paint order is the index order of the format. In T, a is used as it is and b gives three
// paints along the distance; in H both colours give a pair.
static void th_paints(bool t_mode, const Etc2Rgb& a, const Etc2Rgb& b, i32 delta, Etc2Rgb* paint) {
    for (u32 c = 0; c < 3; c++) {
        if (t_mode) {
            paint[0].c[c] = clamp255(a.c[c]);
            paint[1].c[c] = clamp255(b.c[c] + delta);
            paint[2].c[c] = clamp255(b.c[c]);
            paint[3].c[c] = clamp255(b.c[c] - delta);
        } else {
            paint[0].c[c] = clamp255(a.c[c] + delta);
            paint[1].c[c] = clamp255(a.c[c] - delta);
            paint[2].c[c] = clamp255(b.c[c] + delta);
            paint[3].c[c] = clamp255(b.c[c] - delta);
        }
    }
}

// The distance search: colours as 4-bit channels; updates best_distance and word, returns the best
// error (ETC2_LARGEST_ERROR when no distance got below it).
static u64 etc2_th_error(bool t_mode, const u32* block, const Etc2Rgb& a4, const Etc2Rgb& b4, u32 start,
                         u32* best_distance, u32* best_word) {
    Etc2Rgb a, b;
    for (u32 c = 0; c < 3; c++) {
        a.c[c] = a4.c[c] * 17;
        b.c[c] = b4.c[c] * 17;
    }
    u64 best = ETC2_LARGEST_ERROR;
    for (u32 d = start; d < 8; d++) {
        // The test runs before distance d is tried: with the best at 1 and no gain at 2, the loop
        // ends at 3. The caller's starting value 10 matches no d - 2, so the loop can't stop
        // before a first gain.
        if (d >= 2 && *best_distance == d - 2) break;  // two distances in a row without a gain
        Etc2Rgb paint[4];
        th_paints(t_mode, a, b, k_th_distances[d], paint);
        u32 word = 0;
        u64 sum = 0;
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 4; x++) {
                u32 p = block[4 * x + y];
                // Texels are taken row by row and shifted in from the right, so the first one ends
                // in bits 31-30. etc2_compress_th reorders them later.
                word <<= 2;
                // The starting error is (128 * 255) squared, the most one texel can reach since
                // the weights add up to 128. It also shows that the square below fits a u32.
                u32 chosen = 0, chosen_error = ETC2_LARGEST_ERROR;
                for (u32 i = 0; i < 4; i++) {
                    u32 e = 14u * (u32)abs(px_channel(p, 2) - paint[i].c[2]) +
                            38u * (u32)abs(px_channel(p, 0) - paint[i].c[0]) +
                            76u * (u32)abs(px_channel(p, 1) - paint[i].c[1]);
                    e *= e;
                    if (e < chosen_error) {
                        chosen_error = e;
                        chosen = i;
                    }
                }
                word |= chosen;
                sum += chosen_error;
            }
        if (sum < best) {
            best = sum;
            *best_distance = d;
            *best_word = word;
        }
    }
    return best;
}

u32 etc2_stuff_t_bits(u32 w) {
    u32 ra = (w >> 23) & 15, ga = (w >> 19) & 15, ba = (w >> 15) & 15;
    u32 rb = (w >> 11) & 15, gb = (w >> 7) & 15, bb = (w >> 3) & 15, d = w & 7;
    // Bit n of the block's first word is bit n - 32 here.
    u32 s = 0;
    // Red is split around bit 26, the sign of its delta when read as a differential block. With ra
    // = 15 both parts are 3, so the base becomes 28 + 3 = 31 and the sum 34; with ra = 0 the sign
    // bit is set and the sum is 0 - 4 = -4. Either way it leaves 0..31.
    s |= (ra >> 2) << 27 | (ra & 3) << 24 | ga << 20 | ba << 16 | rb << 12 | gb << 8 | bb << 4;
    // Bit 1 is the differential flag, which must be set for a decoder to look for the overflow.
    // The distance index is therefore split around it.
    s |= (d >> 1) << 2 | 1u << 1 | (d & 1);
    // Red overflows when read as a differential block, which marks the T mode.
    if (((s >> 27) & 3) + ((s >> 24) & 3) >= 4)
        s |= 7u << 29;
    else
        s |= 1u << 26;
    return s;
}

u32 etc2_stuff_h_bits(u32 w) {
    u32 ra = (w >> 22) & 15, ga = (w >> 18) & 15, ba = (w >> 14) & 15;
    u32 rb = (w >> 10) & 15, gb = (w >> 6) & 15, bb = (w >> 2) & 15, d = w & 3;  // distance bits 2-1
    u32 s = 0;
    s |= ra << 27 | (ga >> 1) << 24 | (ga & 1) << 20 | (ba >> 3) << 19 | (ba & 7) << 15;
    s |= rb << 11 | gb << 7 | bb << 3 | (d >> 1) << 2 | 1u << 1 | (d & 1);
    // The inverse of red's top bit keeps the red base within 8 to 23, so no delta can overflow it.
    // A red overflow would be read as T before green is looked at.
    s |= (~(s >> 30) & 1) << 31;
    // Red stays in range and green overflows, which marks the H mode.
    if (((s >> 19) & 3) + ((s >> 16) & 3) >= 4)
        s |= 7u << 21;
    else
        s |= 1u << 18;
    return s;
}

// Sorts l->luma in place, so the lumas must have been calculated and no longer belong to their
// texels afterwards; rank_pixel keeps the link.
u64 etc2_compress_th(const u32* block, Etc2Luma* l, u32* colour_word, u32* index_word, bool* t_mode) {
    u8 rank_pixel[16];
    for (u32 k = 0; k < 16; k++) rank_pixel[k] = (u8)k;
    for (u32 i = 1; i < 16; i++)
        for (u32 j = i; j > 0 && l->luma[j - 1] > l->luma[j]; j--) {
            u8 t = l->luma[j];
            l->luma[j] = l->luma[j - 1];
            l->luma[j - 1] = t;
            t = rank_pixel[j];
            rank_pixel[j] = rank_pixel[j - 1];
            rank_pixel[j - 1] = t;
        }
    const u8* L = l->luma;
    u32 split = 0;
    u16 best_score = 0xFFFF;
    for (u32 i = 0; i < 15; i++) {
        // The lowest score marks the widest luma gap, corrected by the table. A gap of 40 that
        // cuts off one texel scores range - 32 and loses to a gap of 33 in the middle, at range -
        // 33.
        u16 score = (u16)((L[15] - L[0]) - (L[i + 1] - L[i]) + k_split_bonus[i]);
        if (score < best_score) {
            best_score = score;
            split = i;
        }
    }
    // The spreads of the two groups pick the shape. A group at most half as wide as the other gets
    // the single T paint: 10 and 30 give T, 20 and 30 give H.
    i32 lower = L[split] - L[0], upper = L[15] - L[split + 1];
    u32 kind;  // 0 T, 1 T with exchanged roles, 2 H
    if (lower < upper)
        kind = 2 * lower <= upper ? 0 : 2;
    else
        kind = lower >= 2 * upper ? 1 : 2;
    u32 p0 = block[rank_pixel[0]], p1 = block[rank_pixel[split]], p2 = block[rank_pixel[split + 1]],
        p3 = block[rank_pixel[15]];
    Etc2Rgb mid_low, mid_high, upper_mean;
    for (u32 c = 0; c < 3; c++) {
        mid_low.c[c] = (px_channel(p0, c) + px_channel(p1, c)) / 2;
        mid_high.c[c] = (px_channel(p2, c) + px_channel(p3, c)) / 2;
        i32 sum = 0;
        for (u32 r = split + 1; r < 16; r++) sum += px_channel(block[rank_pixel[r]], c);
        // split is at most 14, so there is at least one texel to divide by.
        upper_mean.c[c] = sum / (i32)(15 - split);
    }
    auto total = [](u32 p) { return px_channel(p, 0) + px_channel(p, 1) + px_channel(p, 2); };
    Etc2Rgb a, b;
    i32 measure;
    if (kind == 0) {
        a = mid_low;
        b = upper_mean;
        // The totals add three channels, so a sixth of the difference is half the group's spread
        // per channel: the distance from its middle to its ends. The H case averages two groups,
        // hence 12.
        measure = (total(p3) - total(p2)) / 6;
    } else if (kind == 1) {
        a = upper_mean;
        b = mid_low;
        measure = (total(p1) - total(p0)) / 6;
    } else {
        a = mid_low;
        b = mid_high;
        measure = (total(p1) - total(p0) + total(p3) - total(p2)) / 12;
    }
    u32 m = (u32)measure;  // a negative measure counts as larger than every limit
    // The search only moves up from start, so this skips distances that are small for the spread:
    // a measure of 20 starts at index 1, distance 6.
    u32 start = m <= 16 ? 0 : m <= 23 ? 1 : m <= 32 ? 2 : m <= 41 ? 3 : 4;
    bool t = kind != 2;
    for (u32 c = 0; c < 3; c++) {
        // Rounds to 4 bits: 200 gives 15 * 208 / 255 = 12, which widens to 204. Colours that get a
        // distance added and taken away are held to 1..14; the lone T colour keeps the full range.
        i32 qa = (15 * (a.c[c] + 8)) / 255, qb = (15 * (b.c[c] + 8)) / 255;
        if (!t) qa = qa < 1 ? 1 : qa > 14 ? 14 : qa;
        qb = qb < 1 ? 1 : qb > 14 ? 14 : qb;
        a.c[c] = qa;
        b.c[c] = qb;
    }
    // 10 is no valid index and marks that no distance has been accepted yet.
    u32 distance = 10, word = 0;
    u64 error = etc2_th_error(t, block, a, b, start, &distance, &word);
    if (!t) {
        u32 av = (u32)((a.c[0] << 8) + (a.c[1] << 4) + a.c[2]), bv = (u32)((b.c[0] << 8) + (b.c[1] << 4) + b.c[2]);
        // H has no room for the low bit of the distance; a decoder takes it as 1 when the first
        // colour is not below the second. If order and bit disagree the colours trade places,
        // which exchanges paints 0, 1 with 2, 3, so the high bit of every index is flipped.
        if ((av >= bv) != ((distance & 1) != 0)) {
            Etc2Rgb x = a;
            a = b;
            b = x;
            word ^= 0xAAAAAAAAu;
        }
    }
    // Row-major 2-bit indices to the ETC layout: high bit at 16 + 4x + y, low bit at 4x + y.
    u32 converted = 0;
    for (u32 y = 0; y < 4; y++)
        for (u32 x = 0; x < 4; x++) {
            // Column 2 of row 1 has at = 12: its bits 19 and 18 move to 25 and 9.
            u32 at = 2 * (4 * y + x);
            converted |= ((word >> (31 - at)) & 1) << (16 + 4 * x + y);
            converted |= ((word >> (30 - at)) & 1) << (4 * x + y);
        }
    if (t)
        *colour_word = (u32)(a.c[0] << 23 | a.c[1] << 19 | a.c[2] << 15 | b.c[0] << 11 | b.c[1] << 7 | b.c[2] << 3) |
                       (distance & 7);
    else
        *colour_word = (u32)(a.c[0] << 22 | a.c[1] << 18 | a.c[2] << 14 | b.c[0] << 10 | b.c[1] << 6 | b.c[2] << 2) |
                       ((distance >> 1) & 3);
    // No distance below the largest error leaves no index word: zero stands for it.
    *index_word = distance == 10 ? 0 : converted;
    *t_mode = t;
    return error;
}

u64 etc2_encode_rgb_block(const u32* block, u8 use_heuristics) {
    if (u64 solid = etc_check_solid(block)) return solid;
    u32 mode = ETC2_MODE_UNDECIDED;
    Etc2Luma luma;
    // Without heuristics the lumas are never calculated; the mode then stays undecided and the T/H
    // branch, which needs them, is not entered.
    etc2_luma_init(&luma);
    if (use_heuristics) {
        etc2_calculate_luma(block, &luma);
        mode = etc2_select_mode(&luma);
    }
    u64 planar_error = 0;
    u64 planar = etc2_planar(block, mode, &planar_error);
    // A zero error means the planar block matches the colours exactly, so no other mode could do
    // better.
    if (mode == ETC2_MODE_PLANAR || planar_error == 0) return planar;
    u64 d;
    EtcSearch search;
    u32 etc1_mode = etc1_prepare(block, &d, &search);
    // Without heuristics the planar block competes with ETC1. With them it is replaced below,
    // either by the T/H result or by a bare error limit.
    u64 alt = planar, alt_error = planar_error;
    if (use_heuristics && mode == ETC2_MODE_TH) {
        u32 colour = 0, index = 0;
        bool t_mode = false;
        alt_error = etc2_compress_th(block, &luma, &colour, &index, &t_mode);
        u32 stuffed = t_mode ? etc2_stuff_t_bits(colour) : etc2_stuff_h_bits(colour);
        // T/H words are built in the format's 64-bit order, so all eight bytes are reversed,
        // unlike the ETC1 word, which needs only its index half swapped.
        alt = __builtin_bswap64(((u64)stuffed << 32) | index);
    } else if (use_heuristics) {
        alt = 0;
        alt_error = ETC2_LARGEST_ERROR;
    }
    return etc1_encode_selectors_or_alt(d, &search, etc1_mode, alt, alt_error);
}
