// AES-GCM's bulk on 256-bit VAES and VPCLMULQDQ: sixteen counter blocks per pass in eight registers
// go through the rounds while the products of sixteen ciphertext blocks with H^16..H^1 fill the
// gaps (this pass's when opening, the previous pass's when sealing), one reduction per pass. The
// file is compiled for the baseline CPU: each function carries its own target attribute and sits in
// namespace qv_avx2, so the VEX check can tell it from baseline code.
#include "lib/crypto/internal/aes_wide.h"

#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/ghash_clmul.h"

#define AES_WIDE_TARGET __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,ssse3,sse4.1")))

namespace qv_avx2 {

// Reverses the 16 bytes of each 128-bit half (the counter and GHASH byte order).
AES_WIDE_TARGET static inline __m256i bswap_halves(__m256i v) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                             10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_shuffle_epi8(v, reverse);
}

// The pass's GHASH operands: register k multiplies blocks 2k and 2k+1 by H^(16-2k) and H^(15-2k),
// with the XOR of each power's halves for Karatsuba's middle product.
struct WidePowers {
    __m256i h[8], mid[8];
};

// Adds the Karatsuba products of the two blocks in x (byte-reversed) into the accumulators.
AES_WIDE_TARGET static inline void wide_accumulate(__m256i x, const WidePowers& p, int k, __m256i* lo, __m256i* mid,
                                                   __m256i* hi) {
    *lo = _mm256_xor_si256(*lo, _mm256_clmulepi64_epi128(x, p.h[k], 0x00));
    *hi = _mm256_xor_si256(*hi, _mm256_clmulepi64_epi128(x, p.h[k], 0x11));
    const __m256i x_mid = _mm256_xor_si256(x, _mm256_shuffle_epi32(x, 0x4E));
    *mid = _mm256_xor_si256(*mid, _mm256_clmulepi64_epi128(x_mid, p.mid[k], 0x00));
}

// The two halves' sums folded and reduced: the new accumulator.
AES_WIDE_TARGET static inline __m128i wide_reduce(__m256i lo, __m256i mid, __m256i hi) {
    const __m128i l = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    const __m128i m = _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1));
    const __m128i h = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    return ghash_reduce(l, m, h);
}

// Two blocks at data + 32k, byte-reversed; the accumulator y joins the first block of a pass.
AES_WIDE_TARGET static inline __m256i wide_hash_input(const u8* data, int k, __m128i y) {
    __m256i x = bswap_halves(_mm256_loadu_si256((const __m256i*)(data + 32 * k)));
    if (k == 0) x = _mm256_xor_si256(x, _mm256_zextsi128_si256(y));
    return x;
}

// 256 bytes hashed with one reduction (the last pass's ciphertext when sealing).
AES_WIDE_TARGET static __m128i wide_hash_pass(const WidePowers& p, __m128i y, const u8* data) {
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    for (int k = 0; k < 8; k++) wide_accumulate(wide_hash_input(data, k, y), p, k, &lo, &mid, &hi);
    return wide_reduce(lo, mid, hi);
}

// The hashed register (0..7) whose products ride along with middle round r of a cipher of the given
// rounds, spread evenly over the rounds; -1 for a round that carries none.
static constexpr int hash_slot(u32 rounds, u32 r) {
    for (u32 k = 0; k < 8; k++)
        if (r == 1 + k * (rounds - 1) / 8) return (int)k;
    return -1;
}

// The passes for a cipher of Rounds rounds (10 or 14), the round loop fully unrolled.
template <u32 Rounds>
AES_WIDE_TARGET static __m128i gcm_passes(const AesGcm* gcm, __m256i ctr, const u8* in, u8* out, u32 passes,
                                          int decrypt, __m128i y) {
    __m256i rk[Rounds + 1];
    for (u32 r = 0; r <= Rounds; r++)
        rk[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)gcm->key.round_keys[r]));
    WidePowers p;
    for (int k = 0; k < 8; k++) {
        // Low half H^(16-2k), high half H^(15-2k).
        const __m128i low = _mm_loadu_si128((const __m128i*)gcm->powers[15 - 2 * k]);
        const __m128i high = _mm_loadu_si128((const __m128i*)gcm->powers[14 - 2 * k]);
        p.h[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        p.mid[k] = _mm256_xor_si256(p.h[k], _mm256_shuffle_epi32(p.h[k], 0x4E));
    }
    const __m256i two = _mm256_setr_epi32(2, 0, 0, 0, 2, 0, 0, 0);
    const u8* pending = nullptr;  // sealing: the previous pass's ciphertext, not yet hashed
    for (u32 pass = 0; pass < passes; pass++) {
        const u32 pos = pass * 256;
        const u8* hashed = decrypt ? in + pos : pending;
        __m256i b[8];
        for (int k = 0; k < 8; k++) {
            b[k] = _mm256_xor_si256(bswap_halves(ctr), rk[0]);
            ctr = _mm256_add_epi32(ctr, two);
        }
        __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
#pragma GCC unroll 16
        for (u32 r = 1; r < Rounds; r++) {
#pragma GCC unroll 8
            for (int k = 0; k < 8; k++) b[k] = _mm256_aesenc_epi128(b[k], rk[r]);
            const int slot = hash_slot(Rounds, r);
            if (slot >= 0 && hashed) wide_accumulate(wide_hash_input(hashed, slot, y), p, slot, &lo, &mid, &hi);
        }
        if (hashed) y = wide_reduce(lo, mid, hi);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            b[k] = _mm256_aesenclast_epi128(b[k], rk[Rounds]);
            const __m256i text = _mm256_loadu_si256((const __m256i*)(in + pos + 32 * k));
            _mm256_storeu_si256((__m256i*)(out + pos + 32 * k), _mm256_xor_si256(b[k], text));
        }
        if (!decrypt) pending = out + pos;
    }
    if (pending) y = wide_hash_pass(p, y, pending);
    return y;
}

AES_WIDE_TARGET u32 gcm_bulk_wide(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, int decrypt,
                                  u64 y_words[2]) {
    const u32 passes = len / 256;
    if (passes == 0) return 0;
    // Counter blocks byte-reversed, so the big-endian 32-bit counter is each half's low lane: the
    // halves start at counters 2 and 3 and step by 2 per register.
    u8 j0[16];
    memcpy(j0, nonce, 12);
    store_be32(j0 + 12, 1);
    const __m128i j0_rev = ghash_bswap(_mm_loadu_si128((const __m128i*)j0));
    const __m256i ctr =
        _mm256_add_epi32(_mm256_broadcastsi128_si256(j0_rev), _mm256_setr_epi32(1, 0, 0, 0, 2, 0, 0, 0));
    __m128i y = _mm_loadu_si128((const __m128i*)y_words);
    if (gcm->key.rounds == 14)
        y = gcm_passes<14>(gcm, ctr, in, out, passes, decrypt, y);
    else
        y = gcm_passes<10>(gcm, ctr, in, out, passes, decrypt, y);
    _mm_storeu_si128((__m128i*)y_words, y);
    return passes * 256;
}

}  // namespace qv_avx2
