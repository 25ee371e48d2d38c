// p256_chain.h: the P-256 work that runs thousands of field products per operation (point doubling
// and addition, the three scalar multiplications, the inversion behind the conversion to affine),
// written once over a field kernel F with static members mul(out, a, b) and sqr(out, a) on four
// limbs in Montgomery form. Everything here is inlined into its caller, so each kernel gets its
// own copy of the whole chain with no call per field operation.
// Included by p256_field.cpp and p256_mul.cpp (the portable kernel) and p256_mulx.cpp (MULX/ADX,
// inside namespace qv_avx2). Pure functions, any thread.
// Never: a branch or a memory index on secret data (the one rare branch of point addition aside,
// as p256_arith.h says); the sums and differences stay fully reduced like the products.
#pragma once

#include <immintrin.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256_arith.h"

// The sanitizer build leaves inlining to the compiler: instrumenting the whole chain forced into
// each scalar multiplication takes minutes to compile, and that build checks behaviour, not speed.
#ifdef QV_SANITIZE
#define P256_INLINE static inline
#else
#define P256_INLINE static inline __attribute__((always_inline))
#endif

typedef unsigned __int128 p256_u128;

static const u64 P256C_P[4] = {0xffffffffffffffffULL, 0x00000000ffffffffULL, 0x0000000000000000ULL,
                               0xffffffff00000001ULL};
static const u64 P256C_ONE_MONT[4] = {0x0000000000000001ULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL,
                                      0x00000000fffffffeULL};

// Hides a mask from the optimizer (so selections stay selections) without a trip through memory.
P256_INLINE u64 p256c_hide(u64 x) {
    __asm__("" : "+r"(x));
    return x;
}

// All ones when x is nonzero, else 0.
P256_INLINE u64 p256c_mask_nonzero(u64 x) {
    return 0 - ((x | (0 - x)) >> 63);
}

P256_INLINE u64 p256c_addcarry(u64 a, u64 b, u64 carry_in, u64* carry_out) {
    unsigned long long sum;
    *carry_out = _addcarry_u64((unsigned char)carry_in, a, b, &sum);
    return sum;
}

P256_INLINE u64 p256c_subborrow(u64 a, u64 b, u64 borrow_in, u64* borrow_out) {
    unsigned long long diff;
    *borrow_out = _subborrow_u64((unsigned char)borrow_in, a, b, &diff);
    return diff;
}

// Keeps t (five limbs, below 2m) minus m unless that borrows past the fifth limb.
P256_INLINE void p256c_reduce_once5(u64 out[4], const u64 t[5], const u64 m[4]) {
    u64 d[4], b = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) d[j] = p256c_subborrow(t[j], m[j], b, &b);
    u64 top;
    p256c_subborrow(t[4], 0, b, &top);
    const u64 keep = p256c_hide(0 - top);  // all ones: the subtraction went negative
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) out[j] = (t[j] & keep) | (d[j] & ~keep);
}

P256_INLINE void p256c_mod_add(u64 out[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
    u64 t[5], c = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) t[j] = p256c_addcarry(a[j], b[j], c, &c);
    t[4] = c;
    p256c_reduce_once5(out, t, m);
}

P256_INLINE void p256c_mod_sub(u64 out[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
    u64 d[4], b_ = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) d[j] = p256c_subborrow(a[j], b[j], b_, &b_);
    const u64 mask = p256c_hide(0 - b_);
    u64 c = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) out[j] = p256c_addcarry(d[j], m[j] & mask, c, &c);
}

P256_INLINE void p256c_add(P256Fe* out, const P256Fe* a, const P256Fe* b) {
    p256c_mod_add(out->v, a->v, b->v, P256C_P);
}
P256_INLINE void p256c_sub(P256Fe* out, const P256Fe* a, const P256Fe* b) {
    p256c_mod_sub(out->v, a->v, b->v, P256C_P);
}
P256_INLINE u64 p256c_nonzero(const P256Fe* a) {
    return a->v[0] | a->v[1] | a->v[2] | a->v[3];
}
P256_INLINE void p256c_select(P256Fe* out, u64 flag, const P256Fe* a, const P256Fe* b) {
    const u64 m = p256c_hide(p256c_mask_nonzero(flag));
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) out->v[j] = (a->v[j] & ~m) | (b->v[j] & m);
}
P256_INLINE void p256c_one(P256Fe* out) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) out->v[j] = P256C_ONE_MONT[j];
}

// ---- the portable kernel: 128-bit products in C ----

// Montgomery reduction of an 8-limb product modulo p. With the factor 1, each step's quotient is the
// low limb q itself, and q·p shifted into place is q·2^96 - q plus q·(2^64 - 2^32 + 1)·2^192: adding
// it clears limb i, adds q·2^32 as a 96-bit value at limb i+1 and one product at limb i+3.
P256_INLINE void p256c_reduce(u64 out[4], u64 t[8]) {
    u64 top = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        const u64 q = t[i];
        p256_u128 a = (p256_u128)t[i + 1] + (q << 32);
        t[i + 1] = (u64)a;
        a = (p256_u128)t[i + 2] + (q >> 32) + (u64)(a >> 64);
        t[i + 2] = (u64)a;
        const p256_u128 qp = (p256_u128)q * P256C_P[3];
        a = (p256_u128)t[i + 3] + (u64)qp + (u64)(a >> 64);
        t[i + 3] = (u64)a;
        a = (p256_u128)t[i + 4] + (u64)(qp >> 64) + (u64)(a >> 64);
        t[i + 4] = (u64)a;
        u64 c = (u64)(a >> 64);
#pragma GCC unroll 4
        for (int j = i + 5; j < 8; j++) {
            a = (p256_u128)t[j] + c;
            t[j] = (u64)a;
            c = (u64)(a >> 64);
        }
        top += c;
    }
    const u64 r[5] = {t[4], t[5], t[6], t[7], top};
    p256c_reduce_once5(out, r, P256C_P);
}

struct P256FieldPortable {
    P256_INLINE void mul(P256Fe* out, const P256Fe* a, const P256Fe* b) {
        u64 t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            u64 c = 0;
#pragma GCC unroll 4
            for (int j = 0; j < 4; j++) {
                const p256_u128 s = (p256_u128)a->v[i] * b->v[j] + t[i + j] + c;
                t[i + j] = (u64)s;
                c = (u64)(s >> 64);
            }
            t[i + 4] = c;
        }
        p256c_reduce(out->v, t);
    }
    // Cross products once, doubled, then the squares on the diagonal.
    P256_INLINE void sqr(P256Fe* out, const P256Fe* x) {
        const u64* a = x->v;
        u64 t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 3
        for (int i = 0; i < 3; i++) {
            u64 c = 0;
#pragma GCC unroll 3
            for (int j = i + 1; j < 4; j++) {
                const p256_u128 s = (p256_u128)a[i] * a[j] + t[i + j] + c;
                t[i + j] = (u64)s;
                c = (u64)(s >> 64);
            }
            t[i + 4] = c;
        }
#pragma GCC unroll 7
        for (int k = 7; k > 0; k--) t[k] = (t[k] << 1) | (t[k - 1] >> 63);
        t[0] <<= 1;
        u64 c = 0;
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            const p256_u128 sq = (p256_u128)a[i] * a[i];
            p256_u128 s = (p256_u128)t[2 * i] + (u64)sq + c;
            t[2 * i] = (u64)s;
            s = (p256_u128)t[2 * i + 1] + (u64)(sq >> 64) + (u64)(s >> 64);
            t[2 * i + 1] = (u64)s;
            c = (u64)(s >> 64);
        }
        p256c_reduce(out->v, t);
    }
};

// ---- the chain over a kernel ----

template <class F>
P256_INLINE void p256c_sqr_n(P256Fe* out, const P256Fe* a, int n) {
    F::sqr(out, a);
    for (int i = 1; i < n; i++) F::sqr(out, out);
}

// a^(p-3) by a fixed chain; t_k stands for a^(2^k - 1).
template <class F>
P256_INLINE void p256c_inv_sqr(P256Fe* out, const P256Fe* a) {
    P256Fe t2, t3, t6, t12, t15, t30, t32, r;
    F::sqr(&t2, a);
    F::mul(&t2, &t2, a);
    F::sqr(&t3, &t2);
    F::mul(&t3, &t3, a);
    p256c_sqr_n<F>(&t6, &t3, 3);
    F::mul(&t6, &t6, &t3);
    p256c_sqr_n<F>(&t12, &t6, 6);
    F::mul(&t12, &t12, &t6);
    p256c_sqr_n<F>(&t15, &t12, 3);
    F::mul(&t15, &t15, &t3);
    p256c_sqr_n<F>(&t30, &t15, 15);
    F::mul(&t30, &t30, &t15);
    p256c_sqr_n<F>(&t32, &t30, 2);
    F::mul(&t32, &t32, &t2);
    p256c_sqr_n<F>(&r, &t32, 32);
    F::mul(&r, &r, a);
    p256c_sqr_n<F>(&r, &r, 128);
    F::mul(&r, &r, &t32);
    p256c_sqr_n<F>(&r, &r, 32);
    F::mul(&r, &r, &t32);
    p256c_sqr_n<F>(&r, &r, 30);
    F::mul(&r, &r, &t30);
    p256c_sqr_n<F>(out, &r, 2);
}

template <class F>
P256_INLINE void p256c_point_double(P256Point* out, const P256Point* p) {
    P256Fe delta, gamma, beta, alpha, t, u, x3, y3, z3;
    F::sqr(&delta, &p->z);
    F::sqr(&gamma, &p->y);
    F::mul(&beta, &p->x, &gamma);
    p256c_sub(&t, &p->x, &delta);
    p256c_add(&u, &p->x, &delta);
    F::mul(&t, &t, &u);
    p256c_add(&alpha, &t, &t);
    p256c_add(&alpha, &alpha, &t);
    // X3 = alpha^2 - 8 beta
    F::sqr(&x3, &alpha);
    p256c_add(&t, &beta, &beta);  // 2 beta
    p256c_add(&t, &t, &t);        // 4 beta
    p256c_add(&u, &t, &t);        // 8 beta
    p256c_sub(&x3, &x3, &u);
    // Z3 = (Y + Z)^2 - gamma - delta
    p256c_add(&z3, &p->y, &p->z);
    F::sqr(&z3, &z3);
    p256c_sub(&z3, &z3, &gamma);
    p256c_sub(&z3, &z3, &delta);
    // Y3 = alpha (4 beta - X3) - 8 gamma^2
    p256c_sub(&t, &t, &x3);
    F::mul(&y3, &alpha, &t);
    F::sqr(&u, &gamma);
    p256c_add(&u, &u, &u);
    p256c_add(&u, &u, &u);
    p256c_add(&u, &u, &u);
    p256c_sub(&y3, &y3, &u);
    out->x = x3;
    out->y = y3;
    out->z = z3;
}

template <class F>
P256_INLINE void p256c_point_add(P256Point* out, const P256Point* p, int mixed, const P256Point* q) {
    P256Fe z1z1, z2z2, u1, u2, t, s1, s2, h, r, i, j, v, x3, y3, z3;
    F::sqr(&z1z1, &p->z);
    const u64 z1nz = p256c_nonzero(&p->z);
    const u64 z2nz = p256c_nonzero(&q->z);
    if (mixed) {
        u1 = p->x;
        p256c_add(&t, &p->z, &p->z);
        s1 = p->y;
    } else {
        F::sqr(&z2z2, &q->z);
        F::mul(&u1, &p->x, &z2z2);
        p256c_add(&t, &p->z, &q->z);
        F::sqr(&t, &t);
        p256c_sub(&t, &t, &z1z1);
        p256c_sub(&t, &t, &z2z2);
        F::mul(&s1, &p->y, &q->z);
        F::mul(&s1, &s1, &z2z2);
    }
    F::mul(&u2, &q->x, &z1z1);
    p256c_sub(&h, &u2, &u1);
    F::mul(&z3, &h, &t);
    F::mul(&s2, &q->y, &p->z);
    F::mul(&s2, &s2, &z1z1);
    p256c_sub(&r, &s2, &s1);
    p256c_add(&r, &r, &r);
    // The same finite point on both sides: the formulas above degenerate, so double instead. Only
    // reached when both inputs are one point, which the constant-time callers never produce in practice.
    if (!p256c_nonzero(&h) && !p256c_nonzero(&r) && z1nz && z2nz) {
        p256c_point_double<F>(out, p);
        return;
    }
    p256c_add(&i, &h, &h);
    F::sqr(&i, &i);
    F::mul(&j, &h, &i);
    F::mul(&v, &u1, &i);
    F::sqr(&x3, &r);
    p256c_sub(&x3, &x3, &j);
    p256c_sub(&x3, &x3, &v);
    p256c_sub(&x3, &x3, &v);
    p256c_sub(&y3, &v, &x3);
    F::mul(&y3, &y3, &r);
    F::mul(&t, &s1, &j);
    p256c_add(&t, &t, &t);
    p256c_sub(&y3, &y3, &t);
    // Infinity on either side: the other point (mixed: its Z is 1, or 0 when it is the infinity too).
    P256Fe qz;
    if (mixed) {
        P256Fe one, zero = {{0, 0, 0, 0}};
        p256c_one(&one);
        p256c_select(&qz, z2nz, &zero, &one);
    } else {
        qz = q->z;
    }
    const u64 z1_zero = 1 ^ (1 & p256c_mask_nonzero(z1nz));
    const u64 z2_zero = 1 ^ (1 & p256c_mask_nonzero(z2nz));
    p256c_select(&x3, z1_zero, &x3, &q->x);
    p256c_select(&y3, z1_zero, &y3, &q->y);
    p256c_select(&z3, z1_zero, &z3, &qz);
    p256c_select(&out->x, z2_zero, &x3, &p->x);
    p256c_select(&out->y, z2_zero, &y3, &p->y);
    p256c_select(&out->z, z2_zero, &z3, &p->z);
}

template <class F>
P256_INLINE int p256c_to_affine(const P256Point* p, P256Fe* x, P256Fe* y) {
    if (!p256c_nonzero(&p->z)) return 0;
    P256Fe zi2, zi3;
    p256c_inv_sqr<F>(&zi2, &p->z);
    F::mul(x, &p->x, &zi2);
    F::sqr(&zi3, &zi2);
    F::mul(&zi3, &zi3, &p->z);  // Z^-3
    F::mul(y, &p->y, &zi3);
    return 1;
}

P256_INLINE u32 p256c_comb_index(const u8 k_le[32], u32 c, u32 offset) {
    return p256_scalar_bit(k_le, c + offset + 192) << 3 | p256_scalar_bit(k_le, c + offset + 128) << 2 |
           p256_scalar_bit(k_le, c + offset + 64) << 1 | p256_scalar_bit(k_le, c + offset);
}

// The constant-time comb over the build-time tables.
template <class F>
P256_INLINE void p256c_mul_base(P256Point* out, const u8 k_le[32]) {
    P256Point acc, sel;
    for (int c = 31; c >= 0; c--) {
        if (c != 31) p256c_point_double<F>(&acc, &acc);
        p256_select_affine(&sel, p256c_comb_index(k_le, (u32)c, 32), P256_BASE_TABLE[1]);
        if (c == 31)
            acc = sel;
        else
            p256c_point_add<F>(&acc, &acc, 1, &sel);
        p256_select_affine(&sel, p256c_comb_index(k_le, (u32)c, 0), P256_BASE_TABLE[0]);
        p256c_point_add<F>(&acc, &acc, 1, &sel);
    }
    *out = acc;
    crypto_wipe(&acc, sizeof acc);
    crypto_wipe(&sel, sizeof sel);
}

// The constant-time 4-bit window.
template <class F>
P256_INLINE void p256c_mul_point(P256Point* out, const u8 k_le[32], const P256Point* p) {
    P256Point table[16], acc = {}, sel;
    table[0] = P256Point{};
    table[1] = *p;
    p256c_point_double<F>(&table[2], p);
    for (int i = 3; i < 16; i++) p256c_point_add<F>(&table[i], &table[i - 1], 1, p);
    for (int w = 63; w >= 0; w--) {
        for (int d = 0; d < 4; d++) p256c_point_double<F>(&acc, &acc);
        const u32 nibble = (k_le[w >> 1] >> ((w & 1) * 4)) & 15;
        p256_select_point(&sel, nibble, table);
        p256c_point_add<F>(&acc, &acc, 0, &sel);
    }
    *out = acc;
    crypto_wipe(table, sizeof table);
    crypto_wipe(&sel, sizeof sel);
    crypto_wipe(&acc, sizeof acc);
}

// Variable time: the comb of u1 over the base tables merged into the signed-digit chain of u2·Q.
template <class F>
P256_INLINE void p256c_mul_dual_public(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]) {
    // Odd multiples T[i] = (2i + 1) Q.
    P256Point t[8], d;
    t[0] = *q;
    p256c_point_double<F>(&d, q);
    for (int i = 1; i < 8; i++) p256c_point_add<F>(&t[i], &t[i - 1], 0, &d);
    i8 digits[257];
    p256_wnaf(digits, u2_le);

    P256Point acc = {}, sel;
    int started = 0;
    for (int i = 256; i >= 0; i--) {
        if (started) p256c_point_double<F>(&acc, &acc);
        if (i <= 31) {
            for (int tb = 1; tb >= 0; tb--) {
                const u32 index = p256c_comb_index(u1_le, (u32)i, tb ? 32 : 0);
                if (!index) continue;
                const P256Affine* e = &P256_BASE_TABLE[tb][index - 1];
                sel.x = e->x;
                sel.y = e->y;
                p256c_one(&sel.z);
                p256c_point_add<F>(&acc, &acc, 1, &sel);
                started = 1;
            }
        }
        const int dg = digits[i];
        if (dg) {
            sel = t[(dg < 0 ? -dg : dg) >> 1];
            if (dg < 0) {
                const P256Fe zero = {{0, 0, 0, 0}};
                p256c_sub(&sel.y, &zero, &sel.y);
            }
            if (!started)
                acc = sel;
            else
                p256c_point_add<F>(&acc, &acc, 0, &sel);
            started = 1;
        }
    }
    *out = acc;
}
