// ghash_clmul.h: the carry-less GHASH steps shared by AES-GCM's 128-bit (AES-NI) and 256-bit (VAES)
// paths: the block byte reversal and the reduction of a Karatsuba product (see aes.cpp's GHASH
// notes for the bit order and the pre-shifted powers of H).
// Only for functions compiled with at least these instruction sets.
#pragma once

#include <immintrin.h>

#define AES_HW_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

AES_HW_TARGET static inline __m128i ghash_bswap(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// lo + mid*x^64 + hi*x^128 (mid still holding lo and hi, as Karatsuba leaves it) times x^-128.
AES_HW_TARGET static inline __m128i ghash_reduce(__m128i lo, __m128i mid, __m128i hi) {
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    const __m128i poly = _mm_set_epi64x(0, (long long)0xC200000000000000ULL);
    __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    t = _mm_clmulepi64_si128(lo, poly, 0x00);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    return _mm_xor_si128(lo, hi);
}
