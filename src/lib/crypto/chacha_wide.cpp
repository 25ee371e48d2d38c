// ChaCha20's keystream on AVX-512: sixteen blocks per pass, transposed to byte order in registers.
// Compiled for the baseline CPU: every function carries its own target attribute and sits in
// namespace qv_avx512, so the VEX check can tell it from baseline code.
#include "lib/crypto/internal/chacha_wide.h"

#include <string.h>

// GCC 12 reports its own AVX-512 intrinsics' deliberately undefined pass-through operand as maybe
// uninitialized when they are inlined; the warning points into the header, so it is silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "lib/crypto/crypto_util.h"

#define CHACHA_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))
#define CHACHA_WIDE_INLINE CHACHA_WIDE_TARGET __attribute__((always_inline)) static inline

namespace qv_avx512 {

CHACHA_WIDE_INLINE void quarter_round(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Sixteen keystream blocks: x[i] holds state word i of every block (block j in lane j) and comes
// back holding block j's 64 bytes in x[j].
CHACHA_WIDE_INLINE void chacha_pass(const __m512i s[16], __m512i x[16]) {
    for (int i = 0; i < 16; i++) x[i] = s[i];
    for (int round = 0; round < 10; round++) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++) x[i] = _mm512_add_epi32(x[i], s[i]);
    // Words 4g..4g+3 of each block gather in 128-bit lanes: b[g][m] lane L holds them for block 4L+m.
    __m512i b[4][4];
    for (int g = 0; g < 4; g++) {
        const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t1 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t2 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        b[g][0] = _mm512_unpacklo_epi64(t0, t2);
        b[g][1] = _mm512_unpackhi_epi64(t0, t2);
        b[g][2] = _mm512_unpacklo_epi64(t1, t3);
        b[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    // Then the 128-bit lanes: block 4L+m takes lane L of b[0..3][m].
    for (int m = 0; m < 4; m++) {
        const __m512i c0 = _mm512_shuffle_i32x4(b[0][m], b[1][m], 0x44);
        const __m512i c1 = _mm512_shuffle_i32x4(b[0][m], b[1][m], 0xEE);
        const __m512i c2 = _mm512_shuffle_i32x4(b[2][m], b[3][m], 0x44);
        const __m512i c3 = _mm512_shuffle_i32x4(b[2][m], b[3][m], 0xEE);
        x[m] = _mm512_shuffle_i32x4(c0, c2, 0x88);
        x[4 + m] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
        x[8 + m] = _mm512_shuffle_i32x4(c1, c3, 0x88);
        x[12 + m] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
    }
}

// A block at a time, the last one with byte masks.
CHACHA_WIDE_TARGET void xor_wide(const u8* a, const u8* b, u8* out, u64 n) {
    for (u64 pos = 0; pos < n; pos += 64) {
        const u64 left = n - pos;
        const __mmask64 mask = left >= 64 ? ~(__mmask64)0 : (((__mmask64)1 << left) - 1);
        const __m512i x = _mm512_maskz_loadu_epi8(mask, a + pos);
        const __m512i y = _mm512_maskz_loadu_epi8(mask, b + pos);
        _mm512_mask_storeu_epi8(out + pos, mask, _mm512_xor_si512(x, y));
    }
}

CHACHA_WIDE_TARGET void chacha20_xor_wide(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out,
                                          u64 len, u8 first_block[64]) {
    __m512i s[16];
    s[0] = _mm512_set1_epi32(0x61707865);
    s[1] = _mm512_set1_epi32(0x3320646e);
    s[2] = _mm512_set1_epi32(0x79622d32);
    s[3] = _mm512_set1_epi32(0x6b206574);
    for (int i = 0; i < 8; i++) s[4 + i] = _mm512_set1_epi32((int)load_le32(key + 4 * i));
    s[12] = _mm512_add_epi32(_mm512_set1_epi32((int)counter),
                             _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    for (int i = 0; i < 3; i++) s[13 + i] = _mm512_set1_epi32((int)load_le32(nonce + 4 * i));
    const __m512i sixteen = _mm512_set1_epi32(16);
    alignas(64) u8 stream[1024];
    bool buffered = false;
    u64 skip = first_block ? 64 : 0;
    while (len > 0 || skip) {
        __m512i x[16];
        chacha_pass(s, x);
        s[12] = _mm512_add_epi32(s[12], sixteen);
        if (!skip && len >= 1024) {
            for (int j = 0; j < 16; j++) {
                const __m512i text = _mm512_loadu_si512(in + 64 * j);
                _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(text, x[j]));
            }
            in += 1024;
            out += 1024;
            len -= 1024;
            continue;
        }
        // The first pass of a call that hands out block 0, or the last, partial one: through the
        // stack, wiped below.
        for (int j = 0; j < 16; j++) _mm512_store_si512(stream + 64 * j, x[j]);
        buffered = true;
        if (skip) memcpy(first_block, stream, 64);
        const u64 n = len < 1024 - skip ? len : 1024 - skip;
        xor_wide(in, stream + skip, out, n);
        in += n;
        out += n;
        len -= n;
        skip = 0;
    }
    if (buffered) crypto_wipe(stream, sizeof(stream));
    crypto_wipe(s, sizeof(s));
}

}  // namespace qv_avx512
