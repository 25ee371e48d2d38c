// poly1305_lanes.h: the step of Poly1305's eight lanes (radix 2^44 on AVX-512 IFMA), inline, for
// poly1305_wide.cpp and for the ChaCha20 pass in chacha_wide.cpp that hashes between its rounds.
// Functions carry their own target attribute and sit in namespace qv_avx512; callers check
// CRYPTO_CPU_IFMA first. Pure register code: no state, no memory but the block it loads.
#pragma once

// GCC 12 reports its own AVX-512 intrinsics' deliberately undefined pass-through operand as maybe
// uninitialized (or uninitialized) when they are inlined; the warning points into the header, so it
// is silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "lib/base.h"

#define POLY_WIDE_TARGET __attribute__((target("avx512f,avx512ifma,avx512vl,avx512bw,avx2,bmi2")))
#define POLY_WIDE_INLINE POLY_WIDE_TARGET __attribute__((always_inline)) static inline

namespace qv_avx512 {

static const u64 mask44 = ((u64)1 << 44) - 1;
static const u64 mask42 = ((u64)1 << 42) - 1;

// One round of carries, all limbs at once: each keeps its low bits and passes the rest up; what
// passes 2^130 returns to limb 0 times five.
POLY_WIDE_INLINE void carry_round(__m512i& a0, __m512i& a1, __m512i& a2) {
    const __m512i m44 = _mm512_set1_epi64((long long)mask44);
    const __m512i c0 = _mm512_srli_epi64(a0, 44);
    const __m512i c1 = _mm512_srli_epi64(a1, 44);
    const __m512i c2 = _mm512_srli_epi64(a2, 42);
    a0 = _mm512_add_epi64(_mm512_and_si512(a0, m44), _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2)));
    a1 = _mm512_add_epi64(_mm512_and_si512(a1, m44), c0);
    a2 = _mm512_add_epi64(_mm512_and_si512(a2, _mm512_set1_epi64((long long)mask42)), c1);
}

// h = h * r + m lane by lane, r given as its limbs r0, r1, r2 and s1 = 20 r1, s2 = 20 r2 (limb
// products that land at 2^132 and 2^176 fold to 2^0 and 2^44 times 4 * 5). Inputs under 2^46 per
// limb; outputs under 2^44 + 2^9.
POLY_WIDE_INLINE void mul_add(__m512i h[3], const __m512i r[5], const __m512i m[3]) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i lo0 = _mm512_madd52lo_epu64(m[0], h[0], r[0]);
    __m512i lo1 = _mm512_madd52lo_epu64(m[1], h[0], r[1]);
    __m512i lo2 = _mm512_madd52lo_epu64(m[2], h[0], r[2]);
    __m512i hi0 = _mm512_madd52hi_epu64(zero, h[0], r[0]);
    __m512i hi1 = _mm512_madd52hi_epu64(zero, h[0], r[1]);
    __m512i hi2 = _mm512_madd52hi_epu64(zero, h[0], r[2]);
    lo0 = _mm512_madd52lo_epu64(lo0, h[1], r[4]);
    lo1 = _mm512_madd52lo_epu64(lo1, h[1], r[0]);
    lo2 = _mm512_madd52lo_epu64(lo2, h[1], r[1]);
    hi0 = _mm512_madd52hi_epu64(hi0, h[1], r[4]);
    hi1 = _mm512_madd52hi_epu64(hi1, h[1], r[0]);
    hi2 = _mm512_madd52hi_epu64(hi2, h[1], r[1]);
    lo0 = _mm512_madd52lo_epu64(lo0, h[2], r[3]);
    lo1 = _mm512_madd52lo_epu64(lo1, h[2], r[4]);
    lo2 = _mm512_madd52lo_epu64(lo2, h[2], r[0]);
    hi0 = _mm512_madd52hi_epu64(hi0, h[2], r[3]);
    hi1 = _mm512_madd52hi_epu64(hi1, h[2], r[4]);
    hi2 = _mm512_madd52hi_epu64(hi2, h[2], r[0]);
    // A high half weighs 2^52 more than its limb: 2^8 units of the next limb, and past limb 2,
    // 2^10 * 2^130, which is 5 * 2^10.
    const __m512i c0 = _mm512_add_epi64(_mm512_srli_epi64(lo0, 44), _mm512_slli_epi64(hi0, 8));
    const __m512i c1 = _mm512_add_epi64(_mm512_srli_epi64(lo1, 44), _mm512_slli_epi64(hi1, 8));
    const __m512i c2 = _mm512_add_epi64(_mm512_srli_epi64(lo2, 42), _mm512_slli_epi64(hi2, 10));
    const __m512i m44 = _mm512_set1_epi64((long long)mask44);
    h[0] = _mm512_add_epi64(_mm512_and_si512(lo0, m44), _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2)));
    h[1] = _mm512_add_epi64(_mm512_and_si512(lo1, m44), c0);
    h[2] = _mm512_add_epi64(_mm512_and_si512(lo2, _mm512_set1_epi64((long long)mask42)), c1);
    // The first round leaves limbs up to 2^50; the second brings them back under 2^44 + 2^9.
    carry_round(h[0], h[1], h[2]);
}

// Eight blocks as limbs with the 2^128 bit set. Lane l takes block order[l] = 0, 4, 1, 5, 2, 6, 3,
// 7 (the 64-bit unpacks of the two halves), which the powers owed by the lanes follow.
POLY_WIDE_INLINE void load_group(const u8* p, __m512i m[3]) {
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 64);
    const __m512i lo = _mm512_unpacklo_epi64(a, b);
    const __m512i hi = _mm512_unpackhi_epi64(a, b);
    const __m512i m44 = _mm512_set1_epi64((long long)mask44);
    m[0] = _mm512_and_si512(lo, m44);
    m[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44);
    m[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64((long long)1 << 40));
}

}  // namespace qv_avx512
