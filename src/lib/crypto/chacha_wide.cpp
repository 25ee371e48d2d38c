// ChaCha20's keystream on AVX-512: sixteen or thirty-two blocks per pass, transposed to byte order
// in registers, and the ChaCha20-Poly1305 pass that hashes the text as it goes.
// Compiled for the baseline CPU: every function carries its own target attribute and sits in
// namespace qv_avx512, so the VEX check can tell it from baseline code.
#include "lib/crypto/internal/chacha_wide.h"

#include <string.h>

// GCC 12 reports its own AVX-512 intrinsics' deliberately undefined pass-through operand as maybe
// uninitialized (or uninitialized) when they are inlined; the warning points into the header, so it
// is silenced there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/poly1305_wide.h"

#define CHACHA_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))
#define CHACHA_WIDE_INLINE CHACHA_WIDE_TARGET __attribute__((always_inline)) static inline

namespace qv_avx512 {

// The same rounds on 512-, 256- and 128-bit registers (16, 8 or 4 blocks, one per 32-bit lane).
CHACHA_WIDE_INLINE __m512i vadd(__m512i a, __m512i b) {
    return _mm512_add_epi32(a, b);
}
CHACHA_WIDE_INLINE __m256i vadd(__m256i a, __m256i b) {
    return _mm256_add_epi32(a, b);
}
CHACHA_WIDE_INLINE __m128i vadd(__m128i a, __m128i b) {
    return _mm_add_epi32(a, b);
}
CHACHA_WIDE_INLINE __m512i vxor(__m512i a, __m512i b) {
    return _mm512_xor_si512(a, b);
}
CHACHA_WIDE_INLINE __m256i vxor(__m256i a, __m256i b) {
    return _mm256_xor_si256(a, b);
}
CHACHA_WIDE_INLINE __m128i vxor(__m128i a, __m128i b) {
    return _mm_xor_si128(a, b);
}
template <int N>
CHACHA_WIDE_INLINE __m512i vrol(__m512i a) {
    return _mm512_rol_epi32(a, N);
}
template <int N>
CHACHA_WIDE_INLINE __m256i vrol(__m256i a) {
    return _mm256_rol_epi32(a, N);
}
template <int N>
CHACHA_WIDE_INLINE __m128i vrol(__m128i a) {
    return _mm_rol_epi32(a, N);
}
CHACHA_WIDE_INLINE __m512i unpacklo32(__m512i a, __m512i b) {
    return _mm512_unpacklo_epi32(a, b);
}
CHACHA_WIDE_INLINE __m256i unpacklo32(__m256i a, __m256i b) {
    return _mm256_unpacklo_epi32(a, b);
}
CHACHA_WIDE_INLINE __m128i unpacklo32(__m128i a, __m128i b) {
    return _mm_unpacklo_epi32(a, b);
}
CHACHA_WIDE_INLINE __m512i unpackhi32(__m512i a, __m512i b) {
    return _mm512_unpackhi_epi32(a, b);
}
CHACHA_WIDE_INLINE __m256i unpackhi32(__m256i a, __m256i b) {
    return _mm256_unpackhi_epi32(a, b);
}
CHACHA_WIDE_INLINE __m128i unpackhi32(__m128i a, __m128i b) {
    return _mm_unpackhi_epi32(a, b);
}
CHACHA_WIDE_INLINE __m512i unpacklo64(__m512i a, __m512i b) {
    return _mm512_unpacklo_epi64(a, b);
}
CHACHA_WIDE_INLINE __m256i unpacklo64(__m256i a, __m256i b) {
    return _mm256_unpacklo_epi64(a, b);
}
CHACHA_WIDE_INLINE __m128i unpacklo64(__m128i a, __m128i b) {
    return _mm_unpacklo_epi64(a, b);
}
CHACHA_WIDE_INLINE __m512i unpackhi64(__m512i a, __m512i b) {
    return _mm512_unpackhi_epi64(a, b);
}
CHACHA_WIDE_INLINE __m256i unpackhi64(__m256i a, __m256i b) {
    return _mm256_unpackhi_epi64(a, b);
}
CHACHA_WIDE_INLINE __m128i unpackhi64(__m128i a, __m128i b) {
    return _mm_unpackhi_epi64(a, b);
}

// Four quarter rounds (a, b, c, d index the state words of each), their steps interleaved so that
// each instruction's neighbours are independent of it.
template <int A0, int B0, int C0, int D0, int A1, int B1, int C1, int D1, int A2, int B2, int C2, int D2, int A3,
          int B3, int C3, int D3, class V>
CHACHA_WIDE_INLINE void quarter_rounds(V x[16]) {
#define QV_CHACHA_STEP(a, b, d, r)             \
    x[a##0] = vadd(x[a##0], x[b##0]);          \
    x[a##1] = vadd(x[a##1], x[b##1]);          \
    x[a##2] = vadd(x[a##2], x[b##2]);          \
    x[a##3] = vadd(x[a##3], x[b##3]);          \
    x[d##0] = vrol<r>(vxor(x[d##0], x[a##0])); \
    x[d##1] = vrol<r>(vxor(x[d##1], x[a##1])); \
    x[d##2] = vrol<r>(vxor(x[d##2], x[a##2])); \
    x[d##3] = vrol<r>(vxor(x[d##3], x[a##3]));
    QV_CHACHA_STEP(A, B, D, 16)
    QV_CHACHA_STEP(C, D, B, 12)
    QV_CHACHA_STEP(A, B, D, 8)
    QV_CHACHA_STEP(C, D, B, 7)
#undef QV_CHACHA_STEP
}

// One double round: the column round, then the diagonal round.
template <class V>
CHACHA_WIDE_INLINE void double_round(V x[16]) {
    quarter_rounds<0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15>(x);
    quarter_rounds<0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14>(x);
}

// A state word in every lane. The state stays in memory as sixteen words: broadcasts from there
// (folded into the additions) leave all 32 vector registers to the rounds.
template <class V>
CHACHA_WIDE_INLINE V bcast(const u32* word) {
    if constexpr (sizeof(V) == 64) return _mm512_set1_epi32((int)*word);
    if constexpr (sizeof(V) == 32) return _mm256_set1_epi32((int)*word);
    if constexpr (sizeof(V) == 16) return _mm_set1_epi32((int)*word);
}

// The starting state: words, with the block counters ctr (one per lane) as word 12.
template <class V>
CHACHA_WIDE_INLINE void start_state(const u32 words[16], V ctr, V x[16]) {
    for (int i = 0; i < 16; i++) x[i] = i == 12 ? ctr : bcast<V>(words + i);
}

// The final addition after the rounds; then words 4g..4g+3 of each block gather in 128-bit lanes:
// b[g][m] lane L holds them for block 4L+m.
template <class V>
CHACHA_WIDE_INLINE void finish_rounds(const u32 words[16], V ctr, V x[16], V b[4][4]) {
    for (int i = 0; i < 16; i++) x[i] = vadd(x[i], i == 12 ? ctr : bcast<V>(words + i));
#pragma GCC unroll 4
    for (int g = 0; g < 4; g++) {
        const V t0 = unpacklo32(x[4 * g], x[4 * g + 1]);
        const V t1 = unpackhi32(x[4 * g], x[4 * g + 1]);
        const V t2 = unpacklo32(x[4 * g + 2], x[4 * g + 3]);
        const V t3 = unpackhi32(x[4 * g + 2], x[4 * g + 3]);
        b[g][0] = unpacklo64(t0, t2);
        b[g][1] = unpackhi64(t0, t2);
        b[g][2] = unpacklo64(t1, t3);
        b[g][3] = unpackhi64(t1, t3);
    }
}

// The twenty rounds (x[i] holds word i of every block), gathered as finish_rounds says.
template <class V>
CHACHA_WIDE_INLINE void chacha_rounds(const u32 words[16], V ctr, V b[4][4]) {
    V x[16];
    start_state(words, ctr, x);
#pragma GCC unroll 10
    for (int round = 0; round < 10; round++) double_round(x);
    finish_rounds(words, ctr, x, b);
}

// Sixteen blocks' gathered words into block order: block j's 64 bytes in x[j] (block 4L+m takes
// lane L of b[0..3][m]).
CHACHA_WIDE_INLINE void order16(__m512i b[4][4], __m512i x[16]) {
#pragma GCC unroll 4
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

CHACHA_WIDE_INLINE __m512i counters16(u32 counter) {
    return _mm512_add_epi32(_mm512_set1_epi32((int)counter),
                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Sixteen blocks from counter on: block j's 64 bytes in x[j].
CHACHA_WIDE_INLINE void pass16(const u32 words[16], u32 counter, __m512i x[16]) {
    __m512i b[4][4];
    chacha_rounds(words, counters16(counter), b);
    order16(b, x);
}

// 1024 bytes of text XORed with the sixteen blocks in x.
CHACHA_WIDE_INLINE void xor_text16(const __m512i x[16], const u8* in, u8* out) {
    for (int j = 0; j < 16; j++) {
        const __m512i text = _mm512_loadu_si512(in + 64 * j);
        _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(text, x[j]));
    }
}

CHACHA_WIDE_INLINE void xor_pass16(const u32 words[16], u32 counter, const u8* in, u8* out) {
    __m512i x[16];
    pass16(words, counter, x);
    xor_text16(x, in, out);
}

// Thirty-two blocks from counter on XORed into 2048 bytes of text: two sets of sixteen whose rounds
// interleave, since one set's four quarter-round chains alone leave the vector units idle much of
// the time.
CHACHA_WIDE_INLINE void xor_pass32(const u32 words[16], u32 counter, const u8* in, u8* out) {
    const __m512i ctr0 = counters16(counter), ctr1 = counters16(counter + 16);
    __m512i x[16], y[16], b[4][4], blocks[16];
    start_state(words, ctr0, x);
    start_state(words, ctr1, y);
#pragma GCC unroll 10
    for (int round = 0; round < 10; round++) {
        double_round(x);
        double_round(y);
    }
    finish_rounds(words, ctr0, x, b);
    order16(b, blocks);
    xor_text16(blocks, in, out);
    finish_rounds(words, ctr1, y, b);
    order16(b, blocks);
    xor_text16(blocks, in + 1024, out + 1024);
}

// The state words of key and nonce (counter word left zero).
CHACHA_WIDE_INLINE void key_state(const u8 key[32], const u8 nonce[12], u32 words[16]) {
    const u32 sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 4; i++) words[i] = sigma[i];
    for (int i = 0; i < 8; i++) words[4 + i] = load_le32(key + 4 * i);
    words[12] = 0;
    for (int i = 0; i < 3; i++) words[13 + i] = load_le32(nonce + 4 * i);
}

// Eight blocks from the counter in words[12] into stream (512 bytes).
CHACHA_WIDE_TARGET static void pass8(const u32 words[16], u8* stream) {
    __m256i b[4][4];
    chacha_rounds(words, _mm256_add_epi32(bcast<__m256i>(words + 12), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), b);
    // Block m from 128-bit lane 0 of both operands (0x20), block 4 + m from lane 1 (0x31).
    for (int m = 0; m < 4; m++) {
        u8* low = stream + 64 * m;
        u8* high = stream + 64 * (4 + m);
        _mm256_store_si256((__m256i*)low, _mm256_permute2x128_si256(b[0][m], b[1][m], 0x20));
        _mm256_store_si256((__m256i*)(low + 32), _mm256_permute2x128_si256(b[2][m], b[3][m], 0x20));
        _mm256_store_si256((__m256i*)high, _mm256_permute2x128_si256(b[0][m], b[1][m], 0x31));
        _mm256_store_si256((__m256i*)(high + 32), _mm256_permute2x128_si256(b[2][m], b[3][m], 0x31));
    }
}

// Four blocks from the counter in words[12] into stream (256 bytes).
CHACHA_WIDE_TARGET static void pass4(const u32 words[16], u8* stream) {
    __m128i b[4][4];
    chacha_rounds(words, _mm_add_epi32(bcast<__m128i>(words + 12), _mm_setr_epi32(0, 1, 2, 3)), b);
    for (int m = 0; m < 4; m++)
        for (int g = 0; g < 4; g++) _mm_store_si128((__m128i*)(stream + 64 * m + 16 * g), b[g][m]);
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
    u32 words[16];
    key_state(key, nonce, words);
    alignas(64) u8 stream[1024];
    bool buffered = false;
    u64 skip = first_block ? 64 : 0;
    while (len > 0 || skip) {
        if (!skip && len >= 1024) {
            const u64 n = len >= 2048 ? 2048 : 1024;
            if (n == 2048) {
                xor_pass32(words, counter, in, out);
            } else {
                xor_pass16(words, counter, in, out);
            }
            counter += (u32)(n / 64);
            in += n;
            out += n;
            len -= n;
            continue;
        }
        // The first pass of a call that hands out block counter, or the last, partial one: through
        // the stack (wiped below), on registers no wider than the keystream it needs.
        const u64 need = skip + len;
        u64 made = 1024;
        if (need <= 256) {
            words[12] = counter;
            pass4(words, stream);
            made = 256;
        } else if (need <= 512) {
            words[12] = counter;
            pass8(words, stream);
            made = 512;
        } else {
            __m512i x[16];
            pass16(words, counter, x);
            for (int j = 0; j < 16; j++) _mm512_store_si512(stream + 64 * j, x[j]);
        }
        buffered = true;
        if (skip) memcpy(first_block, stream, 64);
        const u64 n = len < made - skip ? len : made - skip;
        xor_wide(in, stream + skip, out, n);
        counter += (u32)(made / 64);
        in += n;
        out += n;
        len -= n;
        skip = 0;
    }
    if (buffered) crypto_wipe(stream, sizeof(stream));
    crypto_wipe(words, sizeof(words));
}

// One block on 128-bit registers, a row of the state in each (the diagonal round turns rows 1..3 so
// that diagonals line up as columns): for block 0, the Poly1305 key, at a third of the cost of a
// pass and off the critical path of the passes that follow.
CHACHA_WIDE_TARGET static void block_one(const u32 words[16], u8 out[64]) {
    const __m128i a0 = _mm_loadu_si128((const __m128i*)words), b0 = _mm_loadu_si128((const __m128i*)(words + 4));
    const __m128i c0 = _mm_loadu_si128((const __m128i*)(words + 8)), d0 = _mm_loadu_si128((const __m128i*)(words + 12));
    __m128i a = a0, b = b0, c = c0, d = d0;
    for (int round = 0; round < 20; round++) {
        a = _mm_add_epi32(a, b);
        d = _mm_rol_epi32(_mm_xor_si128(d, a), 16);
        c = _mm_add_epi32(c, d);
        b = _mm_rol_epi32(_mm_xor_si128(b, c), 12);
        a = _mm_add_epi32(a, b);
        d = _mm_rol_epi32(_mm_xor_si128(d, a), 8);
        c = _mm_add_epi32(c, d);
        b = _mm_rol_epi32(_mm_xor_si128(b, c), 7);
        // Even rounds end by turning the rows to the diagonals, odd ones by turning them back.
        const bool to_diagonals = round % 2 == 0;
        b = to_diagonals ? _mm_shuffle_epi32(b, 0x39) : _mm_shuffle_epi32(b, 0x93);
        c = _mm_shuffle_epi32(c, 0x4E);
        d = to_diagonals ? _mm_shuffle_epi32(d, 0x93) : _mm_shuffle_epi32(d, 0x39);
    }
    _mm_storeu_si128((__m128i*)out, _mm_add_epi32(a, a0));
    _mm_storeu_si128((__m128i*)(out + 16), _mm_add_epi32(b, b0));
    _mm_storeu_si128((__m128i*)(out + 32), _mm_add_epi32(c, c0));
    _mm_storeu_si128((__m128i*)(out + 48), _mm_add_epi32(d, d0));
}

// The lengths block and the tag.
CHACHA_WIDE_TARGET static void finish_tag(Poly1305Wide* mac, u32 ad_len, u32 len, u8 tag[16]) {
    u8 lengths[16];
    store_le64(lengths, ad_len);
    store_le64(lengths + 8, len);
    poly1305_wide_blocks(mac, lengths, 16);
    poly1305_wide_final(mac, nullptr, 0, tag);
}

// Short text (up to a packet of a couple of kilobytes: two passes, the first with block 0 in it)
// runs from block 0 on, so the Poly1305 key does not wait on a block of its own, and the passes
// take registers no wider than they need. Opening decrypts into the stack and copies the text out
// only once the tag holds.
// Both forms seal when expected is null (writing tag) and open otherwise (checking against
// expected); they return 0 for an open whose tag does not hold, with nothing written to out.
static const u32 short_max = 2048 - 64;

CHACHA_WIDE_TARGET static int chacha20_poly1305_short(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len,
                                                      const u8* in, u8* out, u32 len, const u8* expected, u8* tag) {
    const bool sealing = !expected;
    alignas(64) u8 opened[short_max];
    u8 block0[64];
    chacha20_xor_wide(key, 0, nonce, in, sealing ? out : opened, len, block0);
    Poly1305Wide mac;
    poly1305_wide_init(&mac, block0);
    crypto_wipe(block0, sizeof(block0));
    poly1305_wide_blocks(&mac, ad, ad_len);
    poly1305_wide_blocks(&mac, sealing ? out : in, len);
    if (sealing) {
        finish_tag(&mac, ad_len, len, tag);
        return 1;
    }
    u8 computed[16];
    finish_tag(&mac, ad_len, len, computed);
    const int ok = crypto_equal(computed, expected, 16);
    crypto_wipe(computed, sizeof(computed));
    if (len) {
        if (ok) memcpy(out, opened, len);
        crypto_wipe(opened, len);
    }
    return ok;
}

// Longer text: block 0 (the Poly1305 key) comes on its own, so the passes line up with the text:
// 2048-byte passes from counter 1 on (1024 bytes for the last whole kilobyte, then the rest).
// Sealing hashes each pass's text next to it, in the cache, after it encrypts. Opening hashes the
// whole ciphertext first and decrypts only once the tag holds. The hash runs beside the passes
// rather than between their rounds: the 32-block rounds take all 32 vector registers, and a
// 32-block pass followed by two-group hash steps measured faster than a 16-block pass with the
// hash in its gaps.
CHACHA_WIDE_TARGET static int chacha20_poly1305_long(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len,
                                                     const u8* in, u8* out, u32 len, const u8* expected, u8* tag) {
    const bool sealing = !expected;
    u32 words[16];
    key_state(key, nonce, words);
    u8 block0[64];
    block_one(words, block0);
    Poly1305Wide mac;
    poly1305_wide_init(&mac, block0);
    crypto_wipe(block0, sizeof(block0));
    poly1305_wide_blocks(&mac, ad, ad_len);
    int ok = 1;
    if (!sealing) {
        u8 computed[16];
        poly1305_wide_blocks(&mac, in, len);
        finish_tag(&mac, ad_len, len, computed);
        ok = crypto_equal(computed, expected, 16);
        crypto_wipe(computed, sizeof(computed));
    }
    for (u64 start = 0, n; ok && start < len; start += n) {
        const u64 left = len - start;
        n = left >= 2048 ? 2048 : left >= 1024 ? 1024 : left;
        const u32 counter = (u32)(1 + start / 64);
        if (n == 2048) {
            xor_pass32(words, counter, in + start, out + start);
        } else if (n == 1024) {
            xor_pass16(words, counter, in + start, out + start);
        } else {
            chacha20_xor_wide(key, counter, nonce, in + start, out + start, n, nullptr);
        }
        if (sealing) poly1305_wide_blocks(&mac, out + start, n);
    }
    if (sealing) finish_tag(&mac, ad_len, len, tag);
    crypto_wipe(words, sizeof(words));
    return ok;
}

CHACHA_WIDE_TARGET void chacha20_poly1305_seal_wide(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len,
                                                    const u8* pt, u8* ct, u32 len, u8 tag[16]) {
    if (len <= short_max) {
        chacha20_poly1305_short(key, nonce, ad, ad_len, pt, ct, len, nullptr, tag);
    } else {
        chacha20_poly1305_long(key, nonce, ad, ad_len, pt, ct, len, nullptr, tag);
    }
}

CHACHA_WIDE_TARGET int chacha20_poly1305_open_wide(const u8 key[32], const u8 nonce[12], const u8* ad, u32 ad_len,
                                                   const u8* ct, u8* pt, u32 len, const u8 tag[16]) {
    if (len <= short_max) return chacha20_poly1305_short(key, nonce, ad, ad_len, ct, pt, len, tag, nullptr);
    return chacha20_poly1305_long(key, nonce, ad, ad_len, ct, pt, len, tag, nullptr);
}

}  // namespace qv_avx512
