// rsa_ifma.cpp: Montgomery products in radix 2^52 on AVX-512 IFMA, two moduli in one loop so that
// the serial step of one (the next reduction factor) overlaps the vector work of the other.
// A number sits in K registers of eight 64-bit lanes, digit j in lane j, zero above its digits.
// Compiled for the baseline CPU: every function carries its own target attribute and sits in
// namespace qv_avx512, so the VEX check can tell it from baseline code.
#include "lib/crypto/internal/rsa_ifma.h"

// GCC 12 reports its own AVX-512 intrinsics' deliberately undefined pass-through operand as maybe
// uninitialized (or uninitialized) when they are inlined; the warning points into the header, so it
// is silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "lib/crypto/rsa.h"

#define RSA_IFMA_TARGET __attribute__((target("avx512f,avx512ifma,avx512vl,avx512bw,avx2,bmi2")))
#define RSA_IFMA_INLINE RSA_IFMA_TARGET __attribute__((always_inline)) static inline

namespace qv_avx512 {

static const u64 digit_mask = ((u64)1 << 52) - 1;

u32 rsa_ifma_digits(u32 count) {
    return (64 * count + 2 + 51) / 52;
}

// Registers for a number of digits: one lane more than the digits, where the high halves of the
// top digit's products land before the shift that divides by 2^52.
static u32 rsa_ifma_regs(u32 count) {
    return (rsa_ifma_digits(count) + 8) / 8;
}

// Per modulus: the digits of m, the same one lane up, then room for the operands and results.
u32 rsa_ifma_scratch(u32 count) {
    return 2 * 22 * 8 * rsa_ifma_regs(count);
}

// ---- limbs and digits (public positions only) ----

static void to_digits(u64* d, const u64* x, u32 count, u32 lanes) {
    for (u32 j = 0; j < lanes; j++) {
        const u32 bit = 52 * j, limb = bit / 64, shift = bit % 64;
        u64 v = 0;
        if (limb < count) {
            v = x[limb] >> shift;
            if (shift > 12 && limb + 1 < count) v |= x[limb + 1] << (64 - shift);
        }
        d[j] = v & digit_mask;
    }
}

// Normalised digits into limbs limbs (the value must fit).
static void from_digits(u64* x, u32 limbs, const u64* d, u32 lanes) {
    for (u32 i = 0; i < limbs; i++) x[i] = 0;
    for (u32 j = 0; j < lanes; j++) {
        const u32 bit = 52 * j, limb = bit / 64, shift = bit % 64;
        if (limb < limbs) x[limb] |= d[j] << shift;
        if (shift > 12 && limb + 1 < limbs) x[limb + 1] |= d[j] >> (64 - shift);
    }
}

// ---- the product ----

// A modulus as the product loop reads it.
struct IfmaModulus {
    const u64* digits;  // m, 8 K lanes
    const u64* up;      // m one lane up: lane j + 1 holds digit j
    u64 low;            // digit 0
    u64 inv;            // -m^-1 mod 2^52
};

// Carries every lane into the next until each holds a digit below 2^52: one round leaves lanes
// below 2^52 + 2^12, so each passes on at most a single carry; which lanes receive one is worked
// out on the lane masks at once (a lane of all ones passes on what it receives).
template <int K>
RSA_IFMA_INLINE void normalize(__m512i v[K]) {
    const __m512i mask = _mm512_set1_epi64((long long)digit_mask);
    const __m512i zero = _mm512_setzero_si512();
    __m512i carry[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) {
        carry[k] = _mm512_srli_epi64(v[k], 52);
        v[k] = _mm512_and_si512(v[k], mask);
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; k++)
        v[k] = _mm512_add_epi64(v[k], _mm512_alignr_epi64(carry[k], k ? carry[k - 1] : zero, 7));
    u64 generate = 0, propagate = 0;
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) {
        generate |= (u64)_mm512_cmpgt_epu64_mask(v[k], mask) << (8 * k);
        propagate |= (u64)_mm512_cmpeq_epu64_mask(v[k], mask) << (8 * k);
    }
    const u64 received = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++)
        v[k] = _mm512_and_si512(_mm512_mask_add_epi64(v[k], (__mmask8)(received >> (8 * k)), v[k], one), mask);
}

// One operand and its running sum.
template <int K>
struct IfmaRow {
    __m512i acc[K];
    __m512i a[K], a_up[K];
    const u64* b;
    u64 a_low, carry;
};

template <int K>
RSA_IFMA_INLINE void row_begin(IfmaRow<K>* r, const u64* a, const u64* b) {
    const __m512i zero = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) {
        r->acc[k] = zero;
        r->a[k] = _mm512_loadu_si512(a + 8 * k);
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) r->a_up[k] = _mm512_alignr_epi64(r->a[k], k ? r->a[k - 1] : zero, 7);
    r->b = b;
    r->a_low = a[0];
    r->carry = 0;
}

// sum = (sum + a·b[i] + u·m) / 2^52 with u making the low digit vanish. Lane 0 is worked in scalar:
// its true value (the lane, the carry kept from the step before and the low half of a[0]·b[i])
// gives u, and what it carries out is kept for the next step, while the lane itself drops out in
// the shift. High halves go in one lane up (a and m shifted up), so the shift places them too.
template <int K>
RSA_IFMA_INLINE void row_step(IfmaRow<K>* r, const IfmaModulus* m, u32 i) {
    const u64 bi = r->b[i];
    const u64 low =
        (u64)_mm_cvtsi128_si64(_mm512_castsi512_si128(r->acc[0])) + r->carry + ((r->a_low * bi) & digit_mask);
    const u64 u = (low * m->inv) & digit_mask;
    r->carry = (low + ((u * m->low) & digit_mask)) >> 52;
    const __m512i vb = _mm512_set1_epi64((long long)bi), vu = _mm512_set1_epi64((long long)u);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) {
        __m512i s = _mm512_madd52lo_epu64(r->acc[k], r->a[k], vb);
        s = _mm512_madd52hi_epu64(s, r->a_up[k], vb);
        s = _mm512_madd52lo_epu64(s, _mm512_loadu_si512(m->digits + 8 * k), vu);
        r->acc[k] = _mm512_madd52hi_epu64(s, _mm512_loadu_si512(m->up + 8 * k), vu);
    }
#pragma GCC unroll 8
    for (int k = 0; k + 1 < K; k++) r->acc[k] = _mm512_alignr_epi64(r->acc[k + 1], r->acc[k], 1);
    r->acc[K - 1] = _mm512_alignr_epi64(_mm512_setzero_si512(), r->acc[K - 1], 1);
}

template <int K>
RSA_IFMA_INLINE void row_end(IfmaRow<K>* r, u64* out) {
    r->acc[0] = _mm512_add_epi64(r->acc[0], _mm512_zextsi128_si512(_mm_cvtsi64_si128((long long)r->carry)));
    normalize<K>(r->acc);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) _mm512_storeu_si512(out + 8 * k, r->acc[k]);
}

// out_i = a_i·b_i / R' mod m_i, below 2 m_i when a_i and b_i are, on normalised digits. Each row
// adds at most four 52-bit halves to a lane per step, so no lane passes 2^61 before it is shifted out.
template <int K>
RSA_IFMA_TARGET static void mul_pair(u64* out0, const u64* a0, const u64* b0, const IfmaModulus* m0, u64* out1,
                                     const u64* a1, const u64* b1, const IfmaModulus* m1, u32 digits) {
    IfmaRow<K> r0, r1;
    row_begin<K>(&r0, a0, b0);
    row_begin<K>(&r1, a1, b1);
    for (u32 i = 0; i < digits; i++) {
        row_step<K>(&r0, m0, i);
        row_step<K>(&r1, m1, i);
    }
    row_end<K>(&r0, out0);
    row_end<K>(&r1, out1);
}

// The modulus in digits (and one lane up) at d, 2 lanes numbers.
static void modulus_load(IfmaModulus* im, u64* d, const u64* m, u32 count, u32 lanes) {
    to_digits(d, m, count, lanes);
    d[lanes] = 0;
    for (u32 j = 1; j < lanes; j++) d[lanes + j] = d[j - 1];
    im->digits = d;
    im->up = d + lanes;
    im->low = d[0];
    im->inv = rsa_m0(m[0]) & digit_mask;
}

// Digits below 2 m (lanes of them) to count limbs below m.
static void digits_out(u64* out, const u64* d, u32 lanes, const u64* m, u32 count, u64* work) {
    from_digits(work, count + 1, d, lanes);
    rsa_csub(out, work, work[count], m, count, work + count + 1);
}

template <int K>
RSA_IFMA_TARGET static void mont_mul_pair(u64* const out[2], const u64* const a[2], const u64* const b[2],
                                          const u64* const m[2], u32 count, u64* scratch) {
    const u32 lanes = 8 * K, digits = rsa_ifma_digits(count);
    IfmaModulus im[2];
    u64 *da[2], *db[2];
    for (int i = 0; i < 2; i++) {
        u64* base = scratch + i * 5 * lanes;
        modulus_load(&im[i], base, m[i], count, lanes);
        da[i] = base + 2 * lanes;
        db[i] = base + 3 * lanes;
        to_digits(da[i], a[i], count, lanes);
        // b·2^(52 digits - 64 count) mod m, so that the factor left is R^-1.
        u64* shifted = base + 4 * lanes;
        for (u32 j = 0; j < count; j++) shifted[j] = b[i][j];
        rsa_double_mod(shifted, 52 * digits - 64 * count, m[i], count, scratch + 10 * lanes);
        to_digits(db[i], shifted, count, lanes);
    }
    mul_pair<K>(da[0], da[0], db[0], &im[0], da[1], da[1], db[1], &im[1], digits);
    for (int i = 0; i < 2; i++) digits_out(out[i], da[i], lanes, m[i], count, scratch + 10 * lanes);
}

void rsa_ifma_mont_mul_pair(u64* const out[2], const u64* const a[2], const u64* const b[2], const u64* const m[2],
                            u32 count, u64* scratch) {
    switch (rsa_ifma_regs(count)) {
        case 1:
            return mont_mul_pair<1>(out, a, b, m, count, scratch);
        case 2:
            return mont_mul_pair<2>(out, a, b, m, count, scratch);
        case 3:
            return mont_mul_pair<3>(out, a, b, m, count, scratch);
        case 4:
            return mont_mul_pair<4>(out, a, b, m, count, scratch);
        case 5:
            return mont_mul_pair<5>(out, a, b, m, count, scratch);
        default:
            return mont_mul_pair<6>(out, a, b, m, count, scratch);
    }
}

// ---- the exponentiation ----

// sel = table[index] of 16 entries of K registers, every entry read.
template <int K>
RSA_IFMA_INLINE void table_select(u64* sel, const u64* table, u64 index) {
    __m512i acc[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) acc[k] = _mm512_setzero_si512();
    for (u64 e = 0; e < 16; e++) {
        const u64 d = e ^ index;
        u64 bits = ((d | (0 - d)) >> 63) - 1;  // all ones when e == index
        __asm__("" : "+r"(bits));
        const __m512i mask = _mm512_set1_epi64((long long)bits);
#pragma GCC unroll 8
        for (int k = 0; k < K; k++)
            acc[k] = _mm512_or_si512(acc[k], _mm512_and_si512(mask, _mm512_loadu_si512(table + (e * K + k) * 8)));
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) _mm512_storeu_si512(sel + 8 * k, acc[k]);
}

template <int K>
RSA_IFMA_TARGET static void exp_pair(const RsaIfmaPow pow[2], u32 exp_bits, u32 count, u64* scratch) {
    const u32 lanes = 8 * K, digits = rsa_ifma_digits(count);
    IfmaModulus im[2];
    u64 *table[2], *x[2], *sel[2];
    for (int i = 0; i < 2; i++) {
        u64* base = scratch + i * 22 * lanes;
        modulus_load(&im[i], base, pow[i].m, count, lanes);
        table[i] = base + 2 * lanes;
        x[i] = table[i] + 16 * lanes;
        sel[i] = x[i] + lanes;
        to_digits(table[i], pow[i].one, count, lanes);
        to_digits(table[i] + lanes, pow[i].base, count, lanes);
    }
    for (u32 e = 2; e < 16; e++)
        mul_pair<K>(table[0] + e * lanes, table[0] + (e - 1) * lanes, table[0] + lanes, &im[0], table[1] + e * lanes,
                    table[1] + (e - 1) * lanes, table[1] + lanes, &im[1], digits);
    for (int i = 0; i < 2; i++)
        for (u32 j = 0; j < lanes; j++) x[i][j] = table[i][j];
    for (u32 w = exp_bits / 4; w-- > 0;) {
        for (int s = 0; s < 4; s++) mul_pair<K>(x[0], x[0], x[0], &im[0], x[1], x[1], x[1], &im[1], digits);
        const u32 pos = 4 * w;  // a window never straddles a limb
        for (int i = 0; i < 2; i++) table_select<K>(sel[i], table[i], (pow[i].exp[pos / 64] >> (pos % 64)) & 15);
        mul_pair<K>(x[0], x[0], sel[0], &im[0], x[1], x[1], sel[1], &im[1], digits);
    }
    // Out of the Montgomery form: a product with 1, which also brings the value to m at most.
    for (int i = 0; i < 2; i++)
        for (u32 j = 0; j < lanes; j++) sel[i][j] = j == 0;
    mul_pair<K>(x[0], x[0], sel[0], &im[0], x[1], x[1], sel[1], &im[1], digits);
    for (int i = 0; i < 2; i++) digits_out(pow[i].out, x[i], lanes, pow[i].m, count, table[i]);
}

void rsa_ifma_exp_pair(const RsaIfmaPow pow[2], u32 exp_bits, u32 count, u64* scratch) {
    switch (rsa_ifma_regs(count)) {
        case 1:
            return exp_pair<1>(pow, exp_bits, count, scratch);
        case 2:
            return exp_pair<2>(pow, exp_bits, count, scratch);
        case 3:
            return exp_pair<3>(pow, exp_bits, count, scratch);
        case 4:
            return exp_pair<4>(pow, exp_bits, count, scratch);
        case 5:
            return exp_pair<5>(pow, exp_bits, count, scratch);
        default:
            return exp_pair<6>(pow, exp_bits, count, scratch);
    }
}

}  // namespace qv_avx512
