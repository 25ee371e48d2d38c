// AES-GCM's bulk on VAES and VPCLMULQDQ, 256 bits wide (sixteen counter blocks per pass in eight
// registers) and 512 bits wide (thirty-two in eight): the blocks go through the rounds while the
// products of a pass's worth of ciphertext blocks with the matching powers of H fill the gaps (this
// pass's when opening, the previous pass's when sealing), one reduction per pass. The file is
// compiled for the baseline CPU: each function carries its own target attribute and sits in
// namespace qv_avx2 or qv_avx512, so the VEX check can tell it from baseline code.
#include "lib/crypto/internal/aes_wide.h"

#include <string.h>

// GCC 12 reports its own AVX-512 intrinsics' deliberately undefined pass-through operand as
// uninitialized when they are inlined; the warning points into the header, so it is silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/ghash_clmul.h"

#define AES_WIDE_TARGET __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,ssse3,sse4.1")))
#define AES_WIDE512_TARGET \
    __attribute__((target("vaes,vpclmulqdq,avx512f,avx512bw,avx512vl,avx2,aes,pclmul,ssse3,sse4.1")))

// The hashed register (0..count-1) whose products ride along with middle round r of a cipher of
// the given rounds, spread evenly over the rounds; -1 for a round that carries none.
static constexpr int hash_slot(u32 rounds, u32 count, u32 r) {
    for (u32 k = 0; k < count; k++)
        if (r == 1 + k * (rounds - 1) / count) return (int)k;
    return -1;
}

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
            const int slot = hash_slot(Rounds, 8, r);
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
    crypto_wipe(rk, sizeof(rk));
    crypto_wipe(&p, sizeof(p));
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

namespace qv_avx512 {

// Reverses the 16 bytes of each 128-bit lane (the counter and GHASH byte order).
AES_WIDE512_TARGET static inline __m512i bswap_lanes(__m512i v) {
    const __m512i reverse = _mm512_broadcast_i32x4(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    return _mm512_shuffle_epi8(v, reverse);
}

AES_WIDE512_TARGET static inline __m512i swap_halves(__m512i v) {
    return _mm512_shuffle_epi32(v, (_MM_PERM_ENUM)0x4E);
}

// A pass's GHASH operands for Regs registers of four blocks: lane j of register k multiplies block
// 4k + j by H^(4 Regs - 4k - j); mid holds the XOR of each power's halves (Karatsuba).
template <int Regs>
struct Powers {
    __m512i h[Regs], mid[Regs];
};

template <int Regs>
AES_WIDE512_TARGET static inline void load_powers(const AesGcm* gcm, Powers<Regs>* p) {
    for (int k = 0; k < Regs; k++) {
        // powers[top - 4 .. top - 1] hold H^(top-3)..H^top in rising order; the lanes want them falling.
        const int top = 4 * (Regs - k);
        const __m512i rising = _mm512_loadu_si512((const void*)gcm->powers[top - 4]);
        p->h[k] = _mm512_shuffle_i64x2(rising, rising, 0x1B);
        p->mid[k] = _mm512_xor_si512(p->h[k], swap_halves(p->h[k]));
    }
}

// Adds the Karatsuba products of the four blocks in x (byte-reversed) into the accumulators.
AES_WIDE512_TARGET static inline void accumulate(__m512i x, __m512i h, __m512i h_mid, __m512i* lo, __m512i* mid,
                                                 __m512i* hi) {
    *lo = _mm512_xor_si512(*lo, _mm512_clmulepi64_epi128(x, h, 0x00));
    *hi = _mm512_xor_si512(*hi, _mm512_clmulepi64_epi128(x, h, 0x11));
    *mid = _mm512_xor_si512(*mid, _mm512_clmulepi64_epi128(_mm512_xor_si512(x, swap_halves(x)), h_mid, 0x00));
}

AES_WIDE512_TARGET static inline __m128i fold_lanes(__m512i v) {
    const __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// Four blocks at data + 64k, byte-reversed; the accumulator y joins the first block of a pass.
AES_WIDE512_TARGET static inline __m512i hash_input(const u8* data, int k, __m128i y) {
    __m512i x = bswap_lanes(_mm512_loadu_si512((const void*)(data + 64 * k)));
    if (k == 0) x = _mm512_xor_si512(x, _mm512_zextsi128_si512(y));
    return x;
}

// One pass's worth of ciphertext hashed with one reduction (the last pass's when sealing).
template <int Regs>
AES_WIDE512_TARGET static __m128i hash_pass(const Powers<Regs>& p, __m128i y, const u8* data) {
    __m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
    for (int k = 0; k < Regs; k++) accumulate(hash_input(data, k, y), p.h[k], p.mid[k], &lo, &mid, &hi);
    return ghash_reduce(fold_lanes(lo), fold_lanes(mid), fold_lanes(hi));
}

// The passes of Regs registers (64 Regs bytes each) for a cipher of Rounds rounds, from the counters
// in *ctr on (advanced past them).
template <u32 Rounds, int Regs>
AES_WIDE512_TARGET static __m128i gcm_passes(const AesGcm* gcm, __m512i* ctr, const u8* in, u8* out, u32 passes,
                                             int decrypt, __m128i y) {
    __m512i rk[Rounds + 1];
    for (u32 r = 0; r <= Rounds; r++)
        rk[r] = _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i*)gcm->key.round_keys[r]));
    Powers<Regs> p;
    load_powers(gcm, &p);
    const __m512i four = _mm512_broadcast_i32x4(_mm_setr_epi32(4, 0, 0, 0));
    __m512i c = *ctr;
    const u8* pending = nullptr;  // sealing: the previous pass's ciphertext, not yet hashed
    for (u32 pass = 0; pass < passes; pass++) {
        const u32 pos = pass * 64 * Regs;
        const u8* hashed = decrypt ? in + pos : pending;
        __m512i b[Regs];
        for (int k = 0; k < Regs; k++) {
            b[k] = _mm512_xor_si512(bswap_lanes(c), rk[0]);
            c = _mm512_add_epi32(c, four);
        }
        __m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
#pragma GCC unroll 16
        for (u32 r = 1; r < Rounds; r++) {
#pragma GCC unroll 8
            for (int k = 0; k < Regs; k++) b[k] = _mm512_aesenc_epi128(b[k], rk[r]);
            const int slot = hash_slot(Rounds, Regs, r);
            if (slot >= 0 && hashed) accumulate(hash_input(hashed, slot, y), p.h[slot], p.mid[slot], &lo, &mid, &hi);
        }
        if (hashed) y = ghash_reduce(fold_lanes(lo), fold_lanes(mid), fold_lanes(hi));
#pragma GCC unroll 8
        for (int k = 0; k < Regs; k++) {
            b[k] = _mm512_aesenclast_epi128(b[k], rk[Rounds]);
            const __m512i text = _mm512_loadu_si512((const void*)(in + pos + 64 * k));
            _mm512_storeu_si512((void*)(out + pos + 64 * k), _mm512_xor_si512(b[k], text));
        }
        if (!decrypt) pending = out + pos;
    }
    if (pending) y = hash_pass(p, y, pending);
    *ctr = c;
    crypto_wipe(rk, sizeof(rk));
    crypto_wipe(&p, sizeof(p));
    return y;
}

template <u32 Rounds>
AES_WIDE512_TARGET static __m128i gcm_bulk(const AesGcm* gcm, __m512i ctr, const u8* in, u8* out, u32 passes, u32 half,
                                           int decrypt, __m128i y) {
    if (passes) y = gcm_passes<Rounds, 8>(gcm, &ctr, in, out, passes, decrypt, y);
    if (half) y = gcm_passes<Rounds, 4>(gcm, &ctr, in + passes * 512, out + passes * 512, 1, decrypt, y);
    return y;
}

AES_WIDE512_TARGET u32 gcm_bulk_wide(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, int decrypt,
                                     u64 y_words[2]) {
    const u32 passes = len / 512, half = (len % 512) / 256;
    if (passes == 0 && half == 0) return 0;
    // Counter blocks byte-reversed, so the big-endian 32-bit counter is each lane's low 32 bits: the
    // lanes start at counters 2..5 and step by 4 per register.
    u8 j0[16];
    memcpy(j0, nonce, 12);
    store_be32(j0 + 12, 1);
    const __m128i j0_rev = ghash_bswap(_mm_loadu_si128((const __m128i*)j0));
    const __m512i ctr = _mm512_add_epi32(_mm512_broadcast_i32x4(j0_rev),
                                         _mm512_setr_epi32(1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0));
    __m128i y = _mm_loadu_si128((const __m128i*)y_words);
    if (gcm->key.rounds == 14)
        y = gcm_bulk<14>(gcm, ctr, in, out, passes, half, decrypt, y);
    else
        y = gcm_bulk<10>(gcm, ctr, in, out, passes, half, decrypt, y);
    _mm_storeu_si128((__m128i*)y_words, y);
    return passes * 512 + half * 256;
}

}  // namespace qv_avx512
