// Poly1305 on AVX-512 IFMA: eight blocks a step in radix 2^44, and 64-bit scalar code for the rest.
// Compiled for the baseline CPU: every function carries its own target attribute and sits in
// namespace qv_avx512, so the VEX check can tell it from baseline code.
#include "lib/crypto/internal/poly1305_wide.h"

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

#define POLY_WIDE_TARGET __attribute__((target("avx512f,avx512ifma,avx512vl,avx512bw,avx2,bmi2")))
#define POLY_WIDE_INLINE POLY_WIDE_TARGET __attribute__((always_inline)) static inline

namespace qv_avx512 {

typedef unsigned __int128 u128;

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

// Adds x * r lane by lane to the unreduced product sums: the low 52 bits of each limb product to
// lo, the high ones to hi. r comes as its limbs r0, r1, r2 and s1 = 20 r1, s2 = 20 r2 (limb
// products that land at 2^132 and 2^176 fold to 2^0 and 2^44 times 4 * 5). Operands under 2^46 per
// limb.
POLY_WIDE_INLINE void mul_acc(__m512i lo[3], __m512i hi[3], const __m512i x[3], const __m512i r[5]) {
    // Limb i of the product takes x[j] times r[operand[i][j]].
    static constexpr int operand[3][3] = {{0, 4, 3}, {1, 0, 4}, {2, 1, 0}};
#pragma GCC unroll 3
    for (int j = 0; j < 3; j++) {
#pragma GCC unroll 3
        for (int i = 0; i < 3; i++) {
            lo[i] = _mm512_madd52lo_epu64(lo[i], x[j], r[operand[i][j]]);
            hi[i] = _mm512_madd52hi_epu64(hi[i], x[j], r[operand[i][j]]);
        }
    }
}

// The sums of up to two products (plus a block) back into limbs under 2^44 + 2^9.
POLY_WIDE_INLINE void carry_products(const __m512i lo[3], const __m512i hi[3], __m512i h[3]) {
    // A high half weighs 2^52 more than its limb: 2^8 units of the next limb, and past limb 2,
    // 2^10 * 2^130, which is 5 * 2^10.
    const __m512i c0 = _mm512_add_epi64(_mm512_srli_epi64(lo[0], 44), _mm512_slli_epi64(hi[0], 8));
    const __m512i c1 = _mm512_add_epi64(_mm512_srli_epi64(lo[1], 44), _mm512_slli_epi64(hi[1], 8));
    const __m512i c2 = _mm512_add_epi64(_mm512_srli_epi64(lo[2], 42), _mm512_slli_epi64(hi[2], 10));
    const __m512i m44 = _mm512_set1_epi64((long long)mask44);
    h[0] = _mm512_add_epi64(_mm512_and_si512(lo[0], m44), _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2)));
    h[1] = _mm512_add_epi64(_mm512_and_si512(lo[1], m44), c0);
    h[2] = _mm512_add_epi64(_mm512_and_si512(lo[2], _mm512_set1_epi64((long long)mask42)), c1);
    // The first round leaves limbs under 2^52; the second brings them back under 2^44 + 2^9.
    carry_round(h[0], h[1], h[2]);
}

// h = h * r + m lane by lane.
POLY_WIDE_INLINE void mul_add(__m512i h[3], const __m512i r[5], const __m512i m[3]) {
    __m512i lo[3] = {m[0], m[1], m[2]};
    __m512i hi[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    mul_acc(lo, hi, h, r);
    carry_products(lo, hi, h);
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

// ---- Scalar code: h in three 64-bit words, h[2] small (at most 6 before a multiplication).

// The bits of h from 2^130 up come back into h0 times five (2^130 = 5 mod p); h2 keeps 2 bits and
// whatever the carry brings.
POLY_WIDE_INLINE void fold_top(u64& h0, u64& h1, u64& h2) {
    const u64 c = (h2 >> 2) * 5;
    h2 &= 3;
    h0 += c;
    const u64 c1 = h0 < c;
    h1 += c1;
    h2 += h1 < c1;
}

// h = h * r, partly reduced (h[2] <= 4 after). r's clamping (the low two bits of r1 clear) makes
// s1 = 5 * r1 / 4 exact: h1 * r1 * 2^128 and h2 * r1 * 2^192 fold below 2^130 through it.
POLY_WIDE_INLINE void scalar_mul(u64& h0, u64& h1, u64& h2, u64 r0, u64 r1, u64 s1) {
    u128 d0 = (u128)h0 * r0 + (u128)h1 * s1;
    u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s1;
    u64 d2 = h2 * r0;
    d1 += (u64)(d0 >> 64);
    d2 += (u64)(d1 >> 64);
    h0 = (u64)d0;
    h1 = (u64)d1;
    h2 = d2;
    fold_top(h0, h1, h2);
}

POLY_WIDE_TARGET static void scalar_blocks(Poly1305Wide* st, const u8* m, u64 nblocks, u64 hibit) {
    u64 h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
    const u64 r0 = st->r[0], r1 = st->r[1], s1 = r1 + (r1 >> 2);
    for (u64 i = 0; i < nblocks; i++, m += 16) {
        const u64 t0 = load_le64(m), t1 = load_le64(m + 8);
        h0 += t0;
        const u64 c0 = h0 < t0;
        h1 += c0;
        const u64 c1 = h1 < c0;
        h1 += t1;
        h2 += hibit + c1 + (h1 < t1);
        scalar_mul(h0, h1, h2, r0, r1, s1);
    }
    st->h[0] = h0;
    st->h[1] = h1;
    st->h[2] = h2;
}

// h (h[2] <= 6) to its value mod 2^130 - 5: after folding the bits past 2^130, h < 2p, so one
// conditional subtraction of p (adding 5 and dropping 2^130) finishes it. Constant time.
POLY_WIDE_TARGET static void reduce_full(u64 h[3]) {
    fold_top(h[0], h[1], h[2]);
    const u64 g0 = h[0] + 5;
    u64 c = g0 < 5;
    const u64 g1 = h[1] + c;
    c = g1 < c;
    const u64 g2 = h[2] + c;
    const u64 take = (u64)0 - (g2 >> 2);  // all ones when h >= p
    h[0] = (h[0] & ~take) | (g0 & take);
    h[1] = (h[1] & ~take) | (g1 & take);
    h[2] = (h[2] & ~take) | ((g2 & 3) & take);
}

// ---- Vector code: eight lanes of three limbs (44, 44 and 42 bits, weights 2^0, 2^44, 2^88).

static void to_limbs(const u64 h[3], u64 limbs[3]) {
    limbs[0] = h[0] & mask44;
    limbs[1] = ((h[0] >> 44) | (h[1] << 20)) & mask44;
    limbs[2] = (h[1] >> 24) | (h[2] << 40);
}

static const int lane_block[8] = {0, 4, 1, 5, 2, 6, 3, 7};

// r^1..r^8 and r^16 from r by the scalar multiplication, reduced and split into limbs: r^8 and r^16
// for the steps,
// and for lane l the power r^(8 - lane_block[l]) that its sum owes at the fold.
POLY_WIDE_TARGET static void make_powers(Poly1305Wide* st) {
    const u64 r0 = st->r[0], r1 = st->r[1], s1 = r1 + (r1 >> 2);
    u64 p[3] = {r0, r1, 0};
    u64 limbs[17][3];
    for (int k = 1; k <= 16; k++) {
        if (k > 1) scalar_mul(p[0], p[1], p[2], r0, r1, s1);
        if (k > 8 && k < 16) continue;
        u64 canonical[3] = {p[0], p[1], p[2]};
        reduce_full(canonical);
        to_limbs(canonical, limbs[k]);
    }
    for (int i = 0; i < 3; i++) {
        st->r8[i] = limbs[8][i];
        st->r16[i] = limbs[16][i];
    }
    st->r8[3] = 20 * limbs[8][1];
    st->r8[4] = 20 * limbs[8][2];
    st->r16[3] = 20 * limbs[16][1];
    st->r16[4] = 20 * limbs[16][2];
    for (int l = 0; l < 8; l++) {
        const u64* q = limbs[8 - lane_block[l]];
        st->owed[0][l] = q[0];
        st->owed[1][l] = q[1];
        st->owed[2][l] = q[2];
        st->owed[3][l] = 20 * q[1];
        st->owed[4][l] = 20 * q[2];
    }
    crypto_wipe(limbs, sizeof(limbs));
    crypto_wipe(p, sizeof(p));
    st->powers_ready = 1;
}

// Whole groups of eight blocks. The first group of a run takes the scalar sum into lane 0 (block
// 0's lane); then steps of two groups, h * r^16 + first * r^8 + second with one carry, keep the
// first product off the chain that runs through h, which takes one multiplication per 256 bytes.
POLY_WIDE_TARGET static void vector_groups(Poly1305Wide* st, const u8* m, u64 groups) {
    __m512i h[3], block[3], second[3], r8[5], r16[5];
    for (int i = 0; i < 5; i++) {
        r8[i] = _mm512_set1_epi64((long long)st->r8[i]);
        r16[i] = _mm512_set1_epi64((long long)st->r16[i]);
    }
    if (!st->lanes_live) {
        u64 limbs[3];
        to_limbs(st->h, limbs);
        load_group(m, block);
        for (int i = 0; i < 3; i++) h[i] = _mm512_add_epi64(block[i], _mm512_maskz_set1_epi64(1, (long long)limbs[i]));
        st->h[0] = st->h[1] = st->h[2] = 0;
        st->lanes_live = 1;
        m += 128;
        groups--;
    } else {
        for (int i = 0; i < 3; i++) h[i] = _mm512_load_si512(st->acc[i]);
    }
    for (; groups >= 2; groups -= 2, m += 256) {
        load_group(m, block);
        load_group(m + 128, second);
        __m512i hi[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
        mul_acc(second, hi, block, r8);
        mul_acc(second, hi, h, r16);
        carry_products(second, hi, h);
    }
    if (groups) {
        load_group(m, block);
        mul_add(h, r8, block);
    }
    for (int i = 0; i < 3; i++) _mm512_store_si512(st->acc[i], h[i]);
}

// The lanes back into the scalar sum: each lane times the power it owes, the lanes added up.
POLY_WIDE_TARGET static void fold_lanes(Poly1305Wide* st) {
    __m512i h[3], r[5];
    const __m512i zero[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (int i = 0; i < 3; i++) h[i] = _mm512_load_si512(st->acc[i]);
    for (int i = 0; i < 5; i++) r[i] = _mm512_load_si512(st->owed[i]);
    mul_add(h, r, zero);
    // Eight limbs under 2^45 each sum to under 2^48; limb 2 sits at 2^88 = 2^64 * 2^24.
    const u64 l0 = (u64)_mm512_reduce_add_epi64(h[0]);
    const u64 l1 = (u64)_mm512_reduce_add_epi64(h[1]);
    const u64 l2 = (u64)_mm512_reduce_add_epi64(h[2]);
    u128 t = (u128)l0 + ((u128)l1 << 44);
    u64 h0 = (u64)t;
    t = (t >> 64) + ((u128)l2 << 24);
    u64 h1 = (u64)t;
    u64 h2 = (u64)(t >> 64);
    fold_top(h0, h1, h2);
    st->h[0] = h0;
    st->h[1] = h1;
    st->h[2] = h2;
    memset(st->acc, 0, sizeof(st->acc));
    st->lanes_live = 0;
}

POLY_WIDE_TARGET void poly1305_wide_init(Poly1305Wide* st, const u8 key[32]) {
    memset(st, 0, sizeof(*st));
    st->r[0] = load_le64(key) & 0x0FFFFFFC0FFFFFFFull;
    st->r[1] = load_le64(key + 8) & 0x0FFFFFFC0FFFFFFCull;
    st->pad[0] = load_le64(key + 16);
    st->pad[1] = load_le64(key + 24);
}

// Runs of at least this many groups start the lanes (the powers and the fold cost about as much as
// scalar code over a few hundred bytes); once they run, any whole group goes to them.
static const u64 lanes_min_groups = 4;

POLY_WIDE_TARGET void poly1305_wide_blocks(Poly1305Wide* st, const u8* m, u64 len) {
    const u64 groups = len / 128;
    if (groups && (st->lanes_live || groups >= lanes_min_groups)) {
        if (!st->powers_ready) make_powers(st);
        vector_groups(st, m, groups);
        m += groups * 128;
        len -= groups * 128;
    }
    if (!len) return;
    if (st->lanes_live) fold_lanes(st);
    scalar_blocks(st, m, len / 16, 1);
    if (len % 16) {
        u8 block[16] = {0};
        memcpy(block, m + len / 16 * 16, len % 16);
        scalar_blocks(st, block, 1, 1);
    }
}

POLY_WIDE_TARGET void poly1305_wide_final(Poly1305Wide* st, const u8* last, u32 last_len, u8 tag[16]) {
    if (st->lanes_live) fold_lanes(st);
    if (last_len) {
        u8 block[16] = {0};
        memcpy(block, last, last_len);
        block[last_len] = 1;
        scalar_blocks(st, block, 1, 0);
        crypto_wipe(block, sizeof(block));
    }
    reduce_full(st->h);
    const u64 t0 = st->h[0] + st->pad[0];
    const u64 t1 = st->h[1] + st->pad[1] + (t0 < st->pad[0]);
    store_le64(tag, t0);
    store_le64(tag + 8, t1);
    crypto_wipe(st, sizeof(*st));
}

}  // namespace qv_avx512
