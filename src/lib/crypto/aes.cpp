// AES-128/256 block encryption and AES-GCM, portable and on the AES-NI/CLMUL instructions.
#include "lib/crypto/aes.h"

#include <immintrin.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/aes_wide.h"
#include "lib/crypto/internal/ghash_clmul.h"

// ---------------------------------------------------------------------------------------------
// Bitsliced software cipher.
//
// Four blocks are held in eight 64-bit words q[0..7], word b holding bit b of every byte. Inside a
// word, the byte at row r, column c of block k sits at bit r*16 + c*4 + k: a row is a 16-bit lane,
// a column a nibble of it, and the four blocks the bits of the nibble. So ShiftRows rotates each
// lane by whole nibbles and MixColumns reaches the next row by a 16-bit rotation of the word.
//
// Getting there: each block is interleaved into two words (even columns, odd columns; byte k of a
// word is row k/2 of column 2*(k%2) or 2*(k%2)+1), the four blocks' words are placed as
// q[k] = even(k), q[4+k] = odd(k), and an 8x8 bit transposition (bs_ortho, its own inverse) turns
// "byte k of word j" into "bit 8k+j of word b".
// ---------------------------------------------------------------------------------------------

static inline void bs_swap(u64& x, u64& y, u64 mask_lo, u64 mask_hi, int shift) {
    u64 a = x, b = y;
    x = (a & mask_lo) | ((b & mask_lo) << shift);
    y = ((a & mask_hi) >> shift) | (b & mask_hi);
}

static void bs_ortho(u64 q[8]) {
    for (int i = 0; i < 8; i += 2) bs_swap(q[i], q[i + 1], 0x5555555555555555ULL, 0xAAAAAAAAAAAAAAAAULL, 1);
    for (int i = 0; i < 8; i += 4) {
        bs_swap(q[i], q[i + 2], 0x3333333333333333ULL, 0xCCCCCCCCCCCCCCCCULL, 2);
        bs_swap(q[i + 1], q[i + 3], 0x3333333333333333ULL, 0xCCCCCCCCCCCCCCCCULL, 2);
    }
    for (int i = 0; i < 4; i++) bs_swap(q[i], q[i + 4], 0x0F0F0F0F0F0F0F0FULL, 0xF0F0F0F0F0F0F0F0ULL, 4);
}

static void bs_interleave_in(u64* even, u64* odd, const u8 b[16]) {
    u64 e = 0, o = 0;
    for (int k = 0; k < 8; k++) {
        int idx = (k >> 1) + 8 * (k & 1);
        e |= (u64)b[idx] << (8 * k);
        o |= (u64)b[idx + 4] << (8 * k);
    }
    *even = e;
    *odd = o;
}

static void bs_interleave_out(u8 b[16], u64 even, u64 odd) {
    for (int k = 0; k < 8; k++) {
        int idx = (k >> 1) + 8 * (k & 1);
        b[idx] = (u8)(even >> (8 * k));
        b[idx + 4] = (u8)(odd >> (8 * k));
    }
}

// The AES S-box on all 64 bytes at once, as a fixed circuit of 113 XOR/AND/NOT gates (the inverse
// in GF(2^8) through a tower field, with the affine map folded into the linear layers).
// q[7] is the most significant bit of every byte.
static void bs_sbox(u64 q[8]) {
    const u64 u0 = q[7], u1 = q[6], u2 = q[5], u3 = q[4], u4 = q[3], u5 = q[2], u6 = q[1], u7 = q[0];
    const u64 t1 = u0 ^ u3, t2 = u0 ^ u5, t3 = u0 ^ u6, t4 = u3 ^ u5, t5 = u4 ^ u6, t6 = t1 ^ t5;
    const u64 t7 = u1 ^ u2, t8 = u7 ^ t6, t9 = u7 ^ t7, t10 = t6 ^ t7, t11 = u1 ^ u5, t12 = u2 ^ u5;
    const u64 t13 = t3 ^ t4, t14 = t6 ^ t11, t15 = t5 ^ t11, t16 = t5 ^ t12, t17 = t9 ^ t16, t18 = u3 ^ u7;
    const u64 t19 = t7 ^ t18, t20 = t1 ^ t19, t21 = u6 ^ u7, t22 = t7 ^ t21, t23 = t2 ^ t22, t24 = t2 ^ t10;
    const u64 t25 = t20 ^ t17, t26 = t3 ^ t16, t27 = t1 ^ t12;

    const u64 m1 = t13 & t6, m2 = t23 & t8, m3 = t14 ^ m1, m4 = t19 & u7, m5 = m4 ^ m1, m6 = t3 & t16;
    const u64 m7 = t22 & t9, m8 = t26 ^ m6, m9 = t20 & t17, m10 = m9 ^ m6, m11 = t1 & t15, m12 = t4 & t27;
    const u64 m13 = m12 ^ m11, m14 = t2 & t10, m15 = m14 ^ m11, m16 = m3 ^ m2, m17 = m5 ^ t24, m18 = m8 ^ m7;
    const u64 m19 = m10 ^ m15, m20 = m16 ^ m13, m21 = m17 ^ m15, m22 = m18 ^ m13, m23 = m19 ^ t25;
    const u64 m24 = m22 ^ m23, m25 = m22 & m20, m26 = m21 ^ m25, m27 = m20 ^ m21, m28 = m23 ^ m25;
    const u64 m29 = m28 & m27, m30 = m26 & m24, m31 = m20 & m23, m32 = m27 & m31, m33 = m27 ^ m25;
    const u64 m34 = m21 & m22, m35 = m24 & m34, m36 = m24 ^ m25, m37 = m21 ^ m29, m38 = m32 ^ m33;
    const u64 m39 = m23 ^ m30, m40 = m35 ^ m36, m41 = m38 ^ m40, m42 = m37 ^ m39, m43 = m37 ^ m38;
    const u64 m44 = m39 ^ m40, m45 = m42 ^ m41, m46 = m44 & t6, m47 = m40 & t8, m48 = m39 & u7;
    const u64 m49 = m43 & t16, m50 = m38 & t9, m51 = m37 & t17, m52 = m42 & t15, m53 = m45 & t27;
    const u64 m54 = m41 & t10, m55 = m44 & t13, m56 = m40 & t23, m57 = m39 & t19, m58 = m43 & t3;
    const u64 m59 = m38 & t22, m60 = m37 & t20, m61 = m42 & t1, m62 = m45 & t4, m63 = m41 & t2;

    const u64 l0 = m61 ^ m62, l1 = m50 ^ m56, l2 = m46 ^ m48, l3 = m47 ^ m55, l4 = m54 ^ m58, l5 = m49 ^ m61;
    const u64 l6 = m62 ^ l5, l7 = m46 ^ l3, l8 = m51 ^ m59, l9 = m52 ^ m53, l10 = m53 ^ l4, l11 = m60 ^ l2;
    const u64 l12 = m48 ^ m51, l13 = m50 ^ l0, l14 = m52 ^ m61, l15 = m55 ^ l1, l16 = m56 ^ l0, l17 = m57 ^ l1;
    const u64 l18 = m58 ^ l8, l19 = m63 ^ l4, l20 = l0 ^ l1, l21 = l1 ^ l7, l22 = l3 ^ l12, l23 = l18 ^ l2;
    const u64 l24 = l15 ^ l9, l25 = l6 ^ l10, l26 = l7 ^ l9, l27 = l8 ^ l10, l28 = l11 ^ l14, l29 = l11 ^ l17;

    q[7] = l6 ^ l24;
    q[6] = ~(l16 ^ l26);
    q[5] = ~(l19 ^ l28);
    q[4] = l6 ^ l21;
    q[3] = l20 ^ l22;
    q[2] = l25 ^ l29;
    q[1] = ~(l13 ^ l27);
    q[0] = ~(l6 ^ l23);
}

// Row r (a 16-bit lane) moves left by r columns (r nibbles).
static void bs_shift_rows(u64 q[8]) {
    for (int b = 0; b < 8; b++) {
        u64 x = q[b];
        q[b] = (x & 0x000000000000FFFFULL) | ((x & 0x00000000FFF00000ULL) >> 4) | ((x & 0x00000000000F0000ULL) << 12) |
               ((x & 0x0000FF0000000000ULL) >> 8) | ((x & 0x000000FF00000000ULL) << 8) |
               ((x & 0xF000000000000000ULL) >> 12) | ((x & 0x0FFF000000000000ULL) << 4);
    }
}

static inline u64 rotr64(u64 x, int n) {
    return (x >> n) | (x << (64 - n));
}

// out[r] = 2*(a[r] ^ a[r+1]) ^ a[r+1] ^ a[r+2] ^ a[r+3]; row r+1 is one 16-bit rotation away.
static void bs_mix_columns(u64 q[8]) {
    u64 t[8], rest[8];
    for (int b = 0; b < 8; b++) {
        u64 r1 = rotr64(q[b], 16), r2 = rotr64(q[b], 32), r3 = rotr64(q[b], 48);
        t[b] = q[b] ^ r1;
        rest[b] = r1 ^ r2 ^ r3;
    }
    // Doubling in GF(2^8): shift up one bit plane, folding bit 7 into bits 0, 1, 3 and 4.
    q[0] = t[7] ^ rest[0];
    q[1] = t[0] ^ t[7] ^ rest[1];
    q[2] = t[1] ^ rest[2];
    q[3] = t[2] ^ t[7] ^ rest[3];
    q[4] = t[3] ^ t[7] ^ rest[4];
    q[5] = t[4] ^ rest[5];
    q[6] = t[5] ^ rest[6];
    q[7] = t[6] ^ rest[7];
}

static inline void bs_add_round_key(u64 q[8], const u64* sk) {
    for (int b = 0; b < 8; b++) q[b] ^= sk[b];
}

// Eight words per round key: the key's two interleaved words repeated for the four blocks, then
// transposed. Up to 15 * 8 words (960 bytes); the caller zeroes it.
static void bs_schedule(u64 sk[120], const AesKey* key) {
    for (u32 r = 0; r <= key->rounds; r++) {
        u64* q = sk + 8 * r;
        u64 even = load_le64(key->round_keys[r]), odd = load_le64(key->round_keys[r] + 8);
        for (int k = 0; k < 4; k++) {
            q[k] = even;
            q[4 + k] = odd;
        }
        bs_ortho(q);
    }
}

static void bs_encrypt(u32 rounds, const u64* sk, u64 q[8]) {
    bs_add_round_key(q, sk);
    for (u32 r = 1; r < rounds; r++) {
        bs_sbox(q);
        bs_shift_rows(q);
        bs_mix_columns(q);
        bs_add_round_key(q, sk + 8 * r);
    }
    bs_sbox(q);
    bs_shift_rows(q);
    bs_add_round_key(q, sk + 8 * rounds);
}

// Encrypts count (1..4) blocks; empty lanes run as zero blocks.
static void bs_encrypt_blocks(u32 rounds, const u64* sk, const u8* in, u8* out, u32 count) {
    u64 q[8] = {0};
    for (u32 k = 0; k < count; k++) bs_interleave_in(&q[k], &q[4 + k], in + 16 * k);
    bs_ortho(q);
    bs_encrypt(rounds, sk, q);
    bs_ortho(q);
    for (u32 k = 0; k < count; k++) bs_interleave_out(out + 16 * k, q[k], q[4 + k]);
    crypto_wipe(q, sizeof(q));
}

// The S-box on n (up to 64) single bytes through the same circuit (key expansion's SubWord).
static void sbox_bytes(u8* bytes, u32 n) {
    u64 q[8] = {0};
    for (u32 i = 0; i < n; i++)
        for (int b = 0; b < 8; b++) q[b] |= (u64)((bytes[i] >> b) & 1) << i;
    bs_sbox(q);
    for (u32 i = 0; i < n; i++) {
        u8 v = 0;
        for (int b = 0; b < 8; b++) v |= (u8)(((q[b] >> i) & 1) << b);
        bytes[i] = v;
    }
    crypto_wipe(q, sizeof(q));
}

// ---------------------------------------------------------------------------------------------
// AES-NI.
// ---------------------------------------------------------------------------------------------

AES_HW_TARGET static inline __m128i aesni_block(const AesKey* key, __m128i b) {
    const __m128i* rk = (const __m128i*)key->round_keys;
    b = _mm_xor_si128(b, _mm_loadu_si128(rk));
    for (u32 r = 1; r < key->rounds; r++) b = _mm_aesenc_si128(b, _mm_loadu_si128(rk + r));
    return _mm_aesenclast_si128(b, _mm_loadu_si128(rk + key->rounds));
}

AES_HW_TARGET static void aesni_encrypt_block(const AesKey* key, const u8 in[16], u8 out[16]) {
    _mm_storeu_si128((__m128i*)out, aesni_block(key, _mm_loadu_si128((const __m128i*)in)));
}

// ---------------------------------------------------------------------------------------------
// Key set-up and single blocks.
// ---------------------------------------------------------------------------------------------

int aes_init_ex(AesKey* key, const u8* key_bytes, u32 key_len, u32 allowed) {
    if (key_len != 16 && key_len != 32) return 0;
    static const u8 rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    const u32 nk = key_len / 4;
    const u32 rounds = nk + 6;
    const u32 total = 4 * (rounds + 1);
    u8* w = &key->round_keys[0][0];
    memcpy(w, key_bytes, key_len);
    for (u32 i = nk; i < total; i++) {
        u8 t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            u8 first = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = t[3];
            t[3] = first;
            sbox_bytes(t, 4);
            t[0] ^= rcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            sbox_bytes(t, 4);
        }
        for (int j = 0; j < 4; j++) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
        crypto_wipe(t, sizeof(t));
    }
    if (total < 60) memset(w + 4 * total, 0, 4 * (60 - total));
    key->rounds = rounds;
    key->hardware = (allowed & crypto_cpu_features() & CRYPTO_CPU_AESNI) ? 1 : 0;
    if (!key->hardware) {
        for (u32 r = 0; r <= rounds; r++) {
            u64 even, odd;
            bs_interleave_in(&even, &odd, key->round_keys[r]);
            store_le64(key->round_keys[r], even);
            store_le64(key->round_keys[r] + 8, odd);
        }
    }
    return 1;
}

int aes_init(AesKey* key, const u8* key_bytes, u32 key_len) {
    return aes_init_ex(key, key_bytes, key_len, ~0u);
}

void aes_encrypt_block(const AesKey* key, const u8 in[16], u8 out[16]) {
    if (key->hardware) {
        aesni_encrypt_block(key, in, out);
        return;
    }
    u64 sk[120];
    bs_schedule(sk, key);
    bs_encrypt_blocks(key->rounds, sk, in, out, 1);
    crypto_wipe(sk, sizeof(sk));
}

// ---------------------------------------------------------------------------------------------
// GHASH.
//
// A block is read as a 128-bit big-endian integer and kept as {low, high} 64-bit words. In that
// bit order GHASH's field product X*H equals dot(X, H') with dot(a, b) = a*b*x^-128 modulo
// x^128 + x^127 + x^126 + x^121 + 1 and H' = H*x (the pre-shifted form kept in AesGcm). The
// x^-128 is paid by two folds of the low 64 bits, each a product with x^63 + x^62 + x^57
// (0xC200000000000000), since x^-64 = x^64 + x^63 + x^62 + x^57 modulo that polynomial.
// ---------------------------------------------------------------------------------------------

static inline void ghash_load(u64 v[2], const u8 b[16]) {
    v[0] = load_be64(b + 8);
    v[1] = load_be64(b);
}

// Carry-less 32 x 32 -> 64 by integer multiplication: the operands are split into four parts whose
// bits are four apart, so the at most eight carries into any position never reach the next bit
// that the masks keep.
static inline u64 clmul32_sw(u32 x, u32 y) {
    const u64 x0 = x & 0x11111111u, x1 = x & 0x22222222u, x2 = x & 0x44444444u, x3 = x & 0x88888888u;
    const u64 y0 = y & 0x11111111u, y1 = y & 0x22222222u, y2 = y & 0x44444444u, y3 = y & 0x88888888u;
    u64 z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    u64 z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    u64 z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    u64 z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & 0x1111111111111111ULL) | (z1 & 0x2222222222222222ULL) | (z2 & 0x4444444444444444ULL) |
           (z3 & 0x8888888888888888ULL);
}

// Carry-less 64 x 64 -> 128 (Karatsuba over three 32 x 32 products).
static inline void clmul64_sw(u64 x, u64 y, u64* lo, u64* hi) {
    const u32 x0 = (u32)x, x1 = (u32)(x >> 32), y0 = (u32)y, y1 = (u32)(y >> 32);
    const u64 a = clmul32_sw(x0, y0), b = clmul32_sw(x1, y1);
    const u64 c = clmul32_sw(x0 ^ x1, y0 ^ y1) ^ a ^ b;
    *lo = a ^ (c << 32);
    *hi = b ^ (c >> 32);
}

// x = dot(x, h), constant time.
static void ghash_mul_sw(u64 x[2], const u64 h[2]) {
    u64 l0, l1, h0, h1, m0, m1;
    clmul64_sw(x[0], h[0], &l0, &l1);
    clmul64_sw(x[1], h[1], &h0, &h1);
    clmul64_sw(x[0] ^ x[1], h[0] ^ h[1], &m0, &m1);
    m0 ^= l0 ^ h0;
    m1 ^= l1 ^ h1;
    u64 p0 = l0, p1 = l1 ^ m0, p2 = h0 ^ m1, p3 = h1;
    for (int fold = 0; fold < 2; fold++) {
        // (p1, p0) -> p1 + p0 * x^-64 = p1 + p0*x^64 + p0*(x^63 + x^62 + x^57).
        u64 t_lo = (p0 << 63) ^ (p0 << 62) ^ (p0 << 57);
        u64 t_hi = (p0 >> 1) ^ (p0 >> 2) ^ (p0 >> 7);
        u64 n0 = p1 ^ t_lo, n1 = p0 ^ t_hi;
        p0 = n0;
        p1 = n1;
    }
    x[0] = p0 ^ p2;
    x[1] = p1 ^ p3;
}

static void ghash_blocks_sw(const AesGcm* gcm, u64 y[2], const u8* data, u64 count) {
    for (u64 i = 0; i < count; i++) {
        u64 b[2];
        ghash_load(b, data + 16 * i);
        y[0] ^= b[0];
        y[1] ^= b[1];
        ghash_mul_sw(y, gcm->powers[0]);
    }
}

// Adds the Karatsuba products of x and h into the three accumulators.
AES_HW_TARGET static inline void ghash_accumulate(__m128i x, __m128i h, __m128i* lo, __m128i* mid, __m128i* hi) {
    *lo = _mm_xor_si128(*lo, _mm_clmulepi64_si128(x, h, 0x00));
    *hi = _mm_xor_si128(*hi, _mm_clmulepi64_si128(x, h, 0x11));
    __m128i xs = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4E));
    __m128i hs = _mm_xor_si128(h, _mm_shuffle_epi32(h, 0x4E));
    *mid = _mm_xor_si128(*mid, _mm_clmulepi64_si128(xs, hs, 0x00));
}

AES_HW_TARGET static inline __m128i ghash_power(const AesGcm* gcm, u32 n) {
    return _mm_loadu_si128((const __m128i*)gcm->powers[n - 1]);
}

// y over count (1..8) blocks with one reduction: the first block (XORed with y) times H^count, the
// last times H.
AES_HW_TARGET static __m128i ghash_group_clmul(const AesGcm* gcm, __m128i y, const u8* data, u32 count) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    for (u32 i = 0; i < count; i++) {
        __m128i x = ghash_bswap(_mm_loadu_si128((const __m128i*)(data + 16 * i)));
        if (i == 0) x = _mm_xor_si128(x, y);
        ghash_accumulate(x, ghash_power(gcm, count - i), &lo, &mid, &hi);
    }
    return ghash_reduce(lo, mid, hi);
}

AES_HW_TARGET static void ghash_blocks_clmul(const AesGcm* gcm, u64 y[2], const u8* data, u64 count) {
    __m128i acc = _mm_loadu_si128((const __m128i*)y);
    for (; count >= 8; count -= 8, data += 128) acc = ghash_group_clmul(gcm, acc, data, 8);
    if (count) acc = ghash_group_clmul(gcm, acc, data, (u32)count);
    _mm_storeu_si128((__m128i*)y, acc);
}

AES_HW_TARGET static void ghash_mul_clmul(u64 out[2], const u64 a[2], const u64 b[2]) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    ghash_accumulate(_mm_loadu_si128((const __m128i*)a), _mm_loadu_si128((const __m128i*)b), &lo, &mid, &hi);
    _mm_storeu_si128((__m128i*)out, ghash_reduce(lo, mid, hi));
}

static void ghash_blocks(const AesGcm* gcm, u64 y[2], const u8* data, u64 count) {
    if (gcm->clmul)
        ghash_blocks_clmul(gcm, y, data, count);
    else
        ghash_blocks_sw(gcm, y, data, count);
}

// Whole blocks, then a last partial block zero-padded to 16 bytes.
static void ghash_bytes(const AesGcm* gcm, u64 y[2], const u8* data, u64 len) {
    if (len >= 16) ghash_blocks(gcm, y, data, len / 16);
    if (len % 16) {
        u8 last[16] = {0};
        memcpy(last, data + (len & ~(u64)15), len % 16);
        ghash_blocks(gcm, y, last, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// GCM.
// ---------------------------------------------------------------------------------------------

int aes_gcm_init_ex(AesGcm* gcm, const u8* key_bytes, u32 key_len, u32 allowed) {
    const u32 features = allowed & crypto_cpu_features();
    if (!aes_init_ex(&gcm->key, key_bytes, key_len, features)) return 0;
    u8 h[16] = {0};
    aes_encrypt_block(&gcm->key, h, h);
    u64 v[2];
    ghash_load(v, h);
    // Pre-shift: rotate left by one bit; a bit carried out adds 0xC2 to the top byte.
    u64 carry = v[1] >> 63;
    gcm->powers[0][1] = (v[1] << 1) | (v[0] >> 63);
    gcm->powers[0][0] = (v[0] << 1) | carry;
    gcm->powers[0][1] ^= (0u - carry) & 0xC200000000000000ULL;
    memset(gcm->powers[1], 0, sizeof(gcm->powers) - sizeof(gcm->powers[0]));
    gcm->clmul = (features & CRYPTO_CPU_CLMUL) ? 1 : 0;
    const u32 wide_needs = CRYPTO_CPU_VAES | CRYPTO_CPU_AVX2 | CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL;
    gcm->wide = 0;
    if (gcm->key.hardware && (features & wide_needs) == wide_needs) gcm->wide = (features & CRYPTO_CPU_AVX512) ? 2 : 1;
    const int powers = gcm->wide == 2 ? 32 : gcm->clmul ? 16 : 1;
    for (int i = 1; i < powers; i++) ghash_mul_clmul(gcm->powers[i], gcm->powers[i - 1], gcm->powers[0]);
    crypto_wipe(h, sizeof(h));
    crypto_wipe(v, sizeof(v));
    return 1;
}

int aes_gcm_init(AesGcm* gcm, const u8* key_bytes, u32 key_len) {
    return aes_gcm_init_ex(gcm, key_bytes, key_len, ~0u);
}

// Counter block: the nonce, then a 32-bit big-endian counter that wraps modulo 2^32.
static inline void gcm_counter_block(u8 block[16], const u8 nonce[12], u32 counter) {
    memcpy(block, nonce, 12);
    store_be32(block + 12, counter);
}

// Bitsliced counter mode, four blocks per pass; sk is the key's bitsliced schedule.
static void gcm_ctr_sw(const AesKey* key, const u64* sk, const u8 nonce[12], u32* counter, const u8* in, u8* out,
                       u64 len) {
    u8 ctr[64], ks[64];
    while (len > 0) {
        u32 n = len >= 64 ? 4 : (u32)((len + 15) / 16);
        for (u32 k = 0; k < n; k++) gcm_counter_block(ctr + 16 * k, nonce, (*counter)++);
        bs_encrypt_blocks(key->rounds, sk, ctr, ks, n);
        u64 take = len < 64 ? len : 64;
        for (u64 i = 0; i < take; i++) out[i] = in[i] ^ ks[i];
        in += take;
        out += take;
        len -= take;
    }
    crypto_wipe(ks, sizeof(ks));
}

AES_HW_TARGET static void gcm_ctr_hw(const AesKey* key, const u8 nonce[12], u32* counter, const u8* in, u8* out,
                                     u64 len) {
    const __m128i* rk = (const __m128i*)key->round_keys;
    u8 ctr[16];
    gcm_counter_block(ctr, nonce, 0);
    // The counter block with its bytes reversed keeps the big-endian counter in the low 32-bit lane,
    // where a 32-bit add wraps it exactly as GCM wants.
    const __m128i base = ghash_bswap(_mm_loadu_si128((const __m128i*)ctr));
    __m128i rev = _mm_insert_epi32(base, (int)*counter, 0);
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    while (len >= 128) {
        __m128i b[8];
        for (int k = 0; k < 8; k++) {
            b[k] = _mm_xor_si128(ghash_bswap(rev), _mm_loadu_si128(rk));
            rev = _mm_add_epi32(rev, one);
        }
        for (u32 r = 1; r < key->rounds; r++) {
            const __m128i k_r = _mm_loadu_si128(rk + r);
            for (int k = 0; k < 8; k++) b[k] = _mm_aesenc_si128(b[k], k_r);
        }
        const __m128i k_last = _mm_loadu_si128(rk + key->rounds);
        for (int k = 0; k < 8; k++) {
            b[k] = _mm_aesenclast_si128(b[k], k_last);
            _mm_storeu_si128((__m128i*)(out + 16 * k),
                             _mm_xor_si128(b[k], _mm_loadu_si128((const __m128i*)(in + 16 * k))));
        }
        in += 128;
        out += 128;
        len -= 128;
        *counter += 8;
    }
    while (len > 0) {
        __m128i ks = aesni_block(key, ghash_bswap(rev));
        rev = _mm_add_epi32(rev, one);
        (*counter)++;
        if (len >= 16) {
            _mm_storeu_si128((__m128i*)out, _mm_xor_si128(ks, _mm_loadu_si128((const __m128i*)in)));
            in += 16;
            out += 16;
            len -= 16;
        } else {
            u8 buf[16] = {0};
            memcpy(buf, in, len);
            _mm_storeu_si128((__m128i*)buf, _mm_xor_si128(ks, _mm_loadu_si128((const __m128i*)buf)));
            memcpy(out, buf, len);
            crypto_wipe(buf, sizeof(buf));
            len = 0;
        }
    }
}

// Counter mode over len bytes from *counter on (advanced past the blocks used), on the key's path.
// sk is the bitsliced schedule of a software key (unused on the AES-NI path).
static void gcm_ctr(const AesKey* key, const u64* sk, const u8 nonce[12], u32* counter, const u8* in, u8* out,
                    u64 len) {
    if (key->hardware)
        gcm_ctr_hw(key, nonce, counter, in, out, len);
    else
        gcm_ctr_sw(key, sk, nonce, counter, in, out, len);
}

// Both instruction paths: eight counter blocks per pass go through the AES rounds while the
// carry-less products of eight ciphertext blocks fill the gaps: this pass's (opening, whose
// ciphertext is known) or the previous pass's (sealing). One reduction per pass with H^8..H^1.
// Then the last blocks, the partial block and J0 are encrypted together and hashed with the
// matching powers. Starts at byte pos (a multiple of 16 that the wide path has done). Leaves y over
// the text and E(K, J0) in ek0.
AES_HW_TARGET static void gcm_stitched(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, u32 pos,
                                       int decrypt, u64 y_words[2], u8 ek0[16]) {
    const AesKey* key = &gcm->key;
    const __m128i* rk = (const __m128i*)key->round_keys;
    const u32 rounds = key->rounds;
    u8 j0[16];
    gcm_counter_block(j0, nonce, 1);
    const __m128i j0_block = _mm_loadu_si128((const __m128i*)j0);
    __m128i rev = _mm_add_epi32(ghash_bswap(j0_block), _mm_set_epi32(0, 0, 0, (int)(1 + pos / 16)));
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    __m128i y = _mm_loadu_si128((const __m128i*)y_words);
    // The powers and the XOR of their halves (Karatsuba's middle operand), loaded once.
    __m128i h[8], h_mid[8];
    for (int i = 0; i < 8; i++) {
        h[i] = ghash_power(gcm, 8 - i);
        h_mid[i] = _mm_xor_si128(h[i], _mm_shuffle_epi32(h[i], 0x4E));
    }
    const u8* pending = nullptr;  // sealing: ciphertext of the previous pass, not yet hashed
    while (len - pos >= 128) {
        const u8* hashed = decrypt ? in + pos : pending;
        __m128i b[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            b[k] = _mm_xor_si128(ghash_bswap(rev), _mm_loadu_si128(rk));
            rev = _mm_add_epi32(rev, one);
        }
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        // Rounds 1..8 each carry the product of one hashed block (block j times H^(8-j)).
#pragma GCC unroll 8
        for (int r = 1; r <= 8; r++) {
            const __m128i k_r = _mm_loadu_si128(rk + r);
#pragma GCC unroll 8
            for (int k = 0; k < 8; k++) b[k] = _mm_aesenc_si128(b[k], k_r);
            if (hashed) {
                __m128i x = ghash_bswap(_mm_loadu_si128((const __m128i*)(hashed + 16 * (r - 1))));
                if (r == 1) x = _mm_xor_si128(x, y);
                lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(x, h[r - 1], 0x00));
                hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(x, h[r - 1], 0x11));
                __m128i x_mid = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4E));
                mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(x_mid, h_mid[r - 1], 0x00));
            }
        }
        for (u32 r = 9; r < rounds; r++) {
            const __m128i k_r = _mm_loadu_si128(rk + r);
#pragma GCC unroll 8
            for (int k = 0; k < 8; k++) b[k] = _mm_aesenc_si128(b[k], k_r);
        }
        if (hashed) y = ghash_reduce(lo, mid, hi);
        const __m128i k_last = _mm_loadu_si128(rk + rounds);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            b[k] = _mm_aesenclast_si128(b[k], k_last);
            _mm_storeu_si128((__m128i*)(out + pos + 16 * k),
                             _mm_xor_si128(b[k], _mm_loadu_si128((const __m128i*)(in + pos + 16 * k))));
        }
        if (!decrypt) pending = out + pos;
        pos += 128;
    }
    if (pending) y = ghash_group_clmul(gcm, y, pending, 8);

    // Tail: up to seven whole blocks, a partial block, and J0, in one batch.
    const u32 rest = len - pos;
    const u32 count = (rest + 15) / 16;
    u8 text[128];
    memset(text, 0, sizeof(text));
    if (rest) memcpy(text, in + pos, rest);
    if (decrypt && count) y = ghash_group_clmul(gcm, y, text, count);
    __m128i b[9];
    for (u32 k = 0; k < count; k++) {
        b[k] = ghash_bswap(rev);
        rev = _mm_add_epi32(rev, one);
    }
    b[count] = j0_block;
    for (u32 k = 0; k <= count; k++) b[k] = _mm_xor_si128(b[k], _mm_loadu_si128(rk));
    for (u32 r = 1; r < rounds; r++) {
        const __m128i k_r = _mm_loadu_si128(rk + r);
        for (u32 k = 0; k <= count; k++) b[k] = _mm_aesenc_si128(b[k], k_r);
    }
    const __m128i k_last = _mm_loadu_si128(rk + rounds);
    for (u32 k = 0; k <= count; k++) b[k] = _mm_aesenclast_si128(b[k], k_last);
    for (u32 k = 0; k < count; k++) {
        __m128i t = _mm_xor_si128(b[k], _mm_loadu_si128((const __m128i*)(text + 16 * k)));
        _mm_storeu_si128((__m128i*)(text + 16 * k), t);
    }
    // Only the text's own bytes are kept: the keystream past a partial block must not be hashed.
    memset(text + rest, 0, sizeof(text) - rest);
    if (rest) memcpy(out + pos, text, rest);
    if (!decrypt && count) y = ghash_group_clmul(gcm, y, text, count);
    _mm_storeu_si128((__m128i*)ek0, b[count]);
    _mm_storeu_si128((__m128i*)y_words, y);
    crypto_wipe(text, sizeof(text));
    crypto_wipe(b, sizeof(b));
    crypto_wipe(h, sizeof(h));
    crypto_wipe(h_mid, sizeof(h_mid));
}

// The length block closes GHASH; the tag is the result big-endian XOR E(K, J0).
static void gcm_finish_tag(const AesGcm* gcm, u64 y[2], u32 ad_len, u32 len, u8 ek0[16], u8 tag[16]) {
    u8 lengths[16];
    store_be64(lengths, (u64)ad_len * 8);
    store_be64(lengths + 8, (u64)len * 8);
    ghash_blocks(gcm, y, lengths, 1);
    store_be64(tag, y[1]);
    store_be64(tag + 8, y[0]);
    for (int i = 0; i < 16; i++) tag[i] ^= ek0[i];
    crypto_wipe(ek0, 16);
    crypto_wipe(y, 16);
}

// Generic path: counter mode and GHASH alternate in chunks of 32 blocks (sealing encrypts then
// hashes; opening hashes then decrypts, so the output may overwrite the input).
static void gcm_generic(const AesGcm* gcm, const u8 nonce[12], const u8* in, u8* out, u32 len, int decrypt, u64 y[2],
                        u8 ek0[16]) {
    const AesKey* key = &gcm->key;
    u64 sk[120];
    if (!key->hardware) bs_schedule(sk, key);
    u32 counter = 2;
    u32 pos = 0;
    while (pos < len) {
        u32 n = len - pos >= 512 ? 512 : len - pos;
        if (decrypt) ghash_bytes(gcm, y, in + pos, n);
        gcm_ctr(key, sk, nonce, &counter, in + pos, out + pos, n);
        if (!decrypt) ghash_bytes(gcm, y, out + pos, n);
        pos += n;
    }
    u8 j0[16];
    gcm_counter_block(j0, nonce, 1);
    if (key->hardware) {
        aesni_encrypt_block(key, j0, ek0);
    } else {
        bs_encrypt_blocks(key->rounds, sk, j0, ek0, 1);
        crypto_wipe(sk, sizeof(sk));
    }
}

static void gcm_crypt(const AesGcm* gcm, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* in, u32 len, u8* out,
                      int decrypt, int stitched, u8 tag[16]) {
    u64 y[2] = {0, 0};
    u8 ek0[16];
    ghash_bytes(gcm, y, ad, ad_len);
    if (stitched) {
        u32 done = 0;
        if (gcm->wide == 2)
            done = qv_avx512::gcm_bulk_wide(gcm, nonce, in, out, len, decrypt, y);
        else if (gcm->wide == 1)
            done = qv_avx2::gcm_bulk_wide(gcm, nonce, in, out, len, decrypt, y);
        gcm_stitched(gcm, nonce, in, out, len, done, decrypt, y, ek0);
    } else {
        gcm_generic(gcm, nonce, in, out, len, decrypt, y, ek0);
    }
    gcm_finish_tag(gcm, y, ad_len, len, ek0, tag);
}

void aes_gcm_seal_hp(const AesGcm* gcm, const AesKey* hp, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt,
                     u32 len, u8* ct, u8 tag[16], u32 sample_offset, u8 mask[16]) {
    const int stitched = gcm->key.hardware && gcm->clmul && (!hp || hp->hardware);
    gcm_crypt(gcm, nonce, ad, ad_len, pt, len, ct, 0, stitched, tag);
    if (!hp) return;
    // The sample is read from ciphertext-then-tag; an offset past the ciphertext is held at its end
    // so the 16 bytes never run beyond the tag.
    if (sample_offset > len) sample_offset = len;
    u8 sample[16];
    for (u32 i = 0; i < 16; i++) {
        u64 at = (u64)sample_offset + i;  // 64-bit: a ciphertext near 4 GiB must not wrap
        sample[i] = at < len ? ct[at] : tag[at - len];
    }
    aes_encrypt_block(hp, sample, mask);
}

void aes_gcm_seal(const AesGcm* gcm, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* pt, u32 len, u8* ct,
                  u8 tag[16]) {
    aes_gcm_seal_hp(gcm, nullptr, nonce, ad, ad_len, pt, len, ct, tag, 0, nullptr);
}

int aes_gcm_open(const AesGcm* gcm, const u8 nonce[12], const u8* ad, u32 ad_len, const u8* ct, u32 len,
                 const u8 tag[16], u8* pt) {
    u8 computed[16];
    const int stitched = gcm->key.hardware && gcm->clmul;
    gcm_crypt(gcm, nonce, ad, ad_len, ct, len, pt, 1, stitched, computed);
    const int ok = crypto_equal(computed, tag, 16);
    crypto_wipe(computed, sizeof(computed));
    if (!ok) {
        if (len) memset(pt, 0, len);
        return 0;
    }
    return 1;
}
