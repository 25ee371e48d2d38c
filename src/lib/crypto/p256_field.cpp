// p256_field.cpp: P-256 prime- and scalar-field arithmetic, 32-byte number helpers, point doubling,
// addition, table selection and the conversion to affine, all on the portable field kernel (the
// point formulas are the inline ones of internal/p256_chain.h). Needs no other source file, so the
// build-time table generator links this file alone.
#include <immintrin.h>

#include "lib/base.h"
#include "lib/crypto/internal/p256_chain.h"
#include "lib/crypto/p256_arith.h"

// Holds the limb arithmetic that works on numbers of four 64-bit words, least significant first,
// in Montgomery form with R = 2^256. Big-endian input is loaded and converted into that form, is
// worked on there, and is converted back when written as big-endian; the little-endian loaders and
// writers move raw limbs with no conversion. Prime-field and point functions hand over to the
// inline chain code, while scalar products run through the Montgomery multiplier defined here with
// n as modulus. The only shared state is constant tables, so calls don't depend on each other.
typedef unsigned __int128 u128;

const u8 P256_P_BE[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 P256_N_BE[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                          0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
const u8 P256_B_BE[32] = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd,
                          0x55, 0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53,
                          0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};
// The exponent for p256_sc_inv. It differs from P256_N_BE in the last byte alone: 0x51 - 2 = 0x4f,
// with no borrow.
const u8 P256_N_MINUS_2_BE[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                  0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x4f};

// Limbs, least significant first. The Montgomery factor -m^-1 mod 2^64 is 1 for p (its low limb is
// all ones) and 0xccd1c8aaee00bc4f for n.
static const u64 N[4] = {0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL};
static const u64 N_MINV = 0xccd1c8aaee00bc4fULL;
// R_P and R_N are 2^256 mod p and mod n, the Montgomery form of 1. RR_P and RR_N are 2^512 mod p
// and mod n: a Montgomery product with them gives a·R^2·R^-1 = a·R, which brings a into the form.
static const u64 R_P[4] = {0x0000000000000001ULL, 0xffffffff00000000ULL, 0xffffffffffffffffULL, 0x00000000fffffffeULL};
static const u64 RR_P[4] = {0x0000000000000003ULL, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL};
static const u64 R_N[4] = {0x0c46353d039cdaafULL, 0x4319055258e8617bULL, 0x0000000000000000ULL, 0x00000000ffffffffULL};
static const u64 RR_N[4] = {0x83244c95be79eea2ULL, 0x4699799c49bd6fa6ULL, 0x2845b2392b6bec59ULL, 0x66e12d94f3d95620ULL};
static const u64 ONE[4] = {1, 0, 0, 0};

u64 p256_addcarry(u64 a, u64 b, u64 carry_in, u64* carry_out) {
    return p256c_addcarry(a, b, carry_in, carry_out);
}

u64 p256_subborrow(u64 a, u64 b, u64 borrow_in, u64* borrow_out) {
    return p256c_subborrow(a, b, borrow_in, borrow_out);
}

u64 p256_mulx(u64 a, u64 b, u64* hi) {
    u128 p = (u128)a * b;
    *hi = (u64)(p >> 64);
    return (u64)p;
}

u64 p256_barrier(u64 x) {
    // The volatile store and load hide the value from the optimizer, so it can't work out that a
    // mask has only two values and turn the selection back into a branch.
    volatile u64 slot = x;
    return slot;
}

// Returns a for flag 0 and b for any other flag, not just 1.
u64 p256_cmov(u64 flag, u64 a, u64 b) {
    u64 m = p256_barrier(p256c_mask_nonzero(flag));
    return (a & ~m) | (b & m);
}

// Word-serial Montgomery product a·b·2^-256 mod m, one pass per limb of a. Inlined with the
// constant modulus so the compiler folds its limbs.
static inline __attribute__((always_inline)) void mont_mul(u64 out[4], const u64 a[4], const u64 b[4], const u64 m[4],
                                                           u64 minv) {
    u64 t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        u64 c = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            // Can't overflow: (2^64 - 1)^2 + 2·(2^64 - 1) is exactly 2^128 - 1.
            u128 s = (u128)a[i] * b[j] + t[j] + c;
            t[j] = (u64)s;
            c = (u64)(s >> 64);
        }
        u128 s = (u128)t[4] + c;
        t[4] = (u64)s;
        t[5] = (u64)(s >> 64);
        // q is chosen so that t + q·m ends in a zero limb. The same in decimal digits with m = 7
        // and factor 7: t = 4 gives q = 8, and 4 + 8·7 = 60.
        const u64 q = t[0] * minv;
        // The low word of this sum is zero by the choice of q, so only its carry is kept.
        s = (u128)q * m[0] + t[0];
        c = (u64)(s >> 64);
#pragma GCC unroll 4
        for (int j = 1; j < 4; j++) {
            s = (u128)q * m[j] + t[j] + c;
            // Storing one place lower divides by 2^64; four passes give the factor 2^-256.
            t[j - 1] = (u64)s;
            c = (u64)(s >> 64);
        }
        s = (u128)t[4] + c;
        t[3] = (u64)s;
        t[4] = t[5] + (u64)(s >> 64);
    }
    // The sum is below b + m for any a under 2^256, so b < m is enough for one subtraction to
    // reduce it. Callers with an unreduced operand must therefore pass it as a, as p256_sc_to_mont
    // does.
    p256c_reduce_once5(out, t, m);
}

static void load_le(u64 out[4], const u8 in[32]) {
    for (int j = 0; j < 4; j++) {
        u64 v = 0;
        // Starts at the highest byte of the limb, so in[8 * j] ends up lowest: bytes 01 02 00 ...
        // give 0x0201. Nothing is compared with a modulus here.
        for (int k = 7; k >= 0; k--) v = (v << 8) | in[8 * j + k];
        out[j] = v;
    }
}

static void store_le(u8 out[32], const u64 a[4]) {
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < 8; k++) out[8 * j + k] = (u8)(a[j] >> (8 * k));
}

static void load_be(u64 out[4], const u8 in[32]) {
    u8 le[32];
    p256_be_reverse(le, in);
    load_le(out, le);
}

static void store_be(u8 out[32], const u64 a[4]) {
    u8 le[32];
    store_le(le, a);
    p256_be_reverse(out, le);
}

// ---- prime field ----

void p256_fe_add(P256Fe* out, const P256Fe* a, const P256Fe* b) {
    p256c_add(out, a, b);
}
void p256_fe_sub(P256Fe* out, const P256Fe* a, const P256Fe* b) {
    p256c_sub(out, a, b);
}
void p256_fe_neg(P256Fe* out, const P256Fe* a) {
    const P256Fe zero = {{0, 0, 0, 0}};
    // Computed as 0 - a. It serves plain and Montgomery values alike, since zero is the same in
    // both.
    p256c_sub(out, &zero, a);
}
void p256_fe_mul(P256Fe* out, const P256Fe* a, const P256Fe* b) {
    P256FieldPortable::mul(out, a, b);
}
void p256_fe_sqr(P256Fe* out, const P256Fe* a) {
    P256FieldPortable::sqr(out, a);
}
void p256_fe_to_mont(P256Fe* out, const P256Fe* a) {
    const P256Fe rr = {{RR_P[0], RR_P[1], RR_P[2], RR_P[3]}};
    P256FieldPortable::mul(out, a, &rr);
}
void p256_fe_from_mont(P256Fe* out, const P256Fe* a) {
    // Reducing a value whose upper half is zero divides it by R, as a Montgomery product with 1
    // would, but without the multiplication.
    u64 t[8] = {a->v[0], a->v[1], a->v[2], a->v[3], 0, 0, 0, 0};
    p256c_reduce(out->v, t);
}
void p256_fe_one(P256Fe* out) {
    for (int j = 0; j < 4; j++) out->v[j] = R_P[j];
}
// Zero only when all limbs are zero, so a must be fully reduced: p itself would count as nonzero.
u64 p256_fe_nonzero(const P256Fe* a) {
    return a->v[0] | a->v[1] | a->v[2] | a->v[3];
}
int p256_fe_is_zero(const P256Fe* a) {
    return (int)(1 & ~(p256c_mask_nonzero(p256_fe_nonzero(a))));
}
void p256_fe_select(P256Fe* out, u64 flag, const P256Fe* a, const P256Fe* b) {
    for (int j = 0; j < 4; j++) out->v[j] = p256_cmov(flag, a->v[j], b->v[j]);
}
void p256_fe_copy(P256Fe* out, const P256Fe* a) {
    *out = *a;
}
void p256_fe_from_le(P256Fe* out, const u8 in[32]) {
    // The limbs stay as stored, unlike p256_fe_from_be, which also converts to Montgomery form.
    load_le(out->v, in);
}
void p256_fe_to_le(u8 out[32], const P256Fe* a) {
    store_le(out, a->v);
}
void p256_fe_from_be(P256Fe* out, const u8 in[32]) {
    load_be(out->v, in);
    p256_fe_to_mont(out, out);
}
void p256_fe_to_be(u8 out[32], const P256Fe* a) {
    P256Fe t;
    p256_fe_from_mont(&t, a);
    store_be(out, t.v);
}

void p256_fe_inv_sqr(P256Fe* out, const P256Fe* a) {
    p256c_inv_sqr<P256FieldPortable>(out, a);
}

// ---- scalar field ----

void p256_sc_add(P256Scalar* out, const P256Scalar* a, const P256Scalar* b) {
    p256c_mod_add(out->v, a->v, b->v, N);
}
void p256_sc_mul(P256Scalar* out, const P256Scalar* a, const P256Scalar* b) {
    // Gives a·b·R^-1: two Montgomery operands yield a Montgomery result, and one Montgomery
    // operand with one plain operand yields the plain product.
    mont_mul(out->v, a->v, b->v, N, N_MINV);
}
void p256_sc_sqr(P256Scalar* out, const P256Scalar* a) {
    mont_mul(out->v, a->v, a->v, N, N_MINV);
}
void p256_sc_to_mont(P256Scalar* out, const P256Scalar* a) {
    mont_mul(out->v, a->v, RR_N, N, N_MINV);
}
void p256_sc_from_mont(P256Scalar* out, const P256Scalar* a) {
    mont_mul(out->v, a->v, ONE, N, N_MINV);
}
void p256_sc_one(P256Scalar* out) {
    for (int j = 0; j < 4; j++) out->v[j] = R_N[j];
}
void p256_sc_from_le(P256Scalar* out, const u8 in[32]) {
    load_le(out->v, in);
}
void p256_sc_to_le(u8 out[32], const P256Scalar* a) {
    store_le(out, a->v);
}
// Any value below 2^256: the product with R^2 mod n stays below 2n, so one subtraction reduces it.
void p256_sc_from_be(P256Scalar* out, const u8 in[32]) {
    load_be(out->v, in);
    p256_sc_to_mont(out, out);
}
void p256_sc_to_be(u8 out[32], const P256Scalar* a) {
    P256Scalar t;
    p256_sc_from_mont(&t, a);
    store_be(out, t.v);
}

// a^(n-2): square and multiply over the public exponent, four bits at a time from a table of
// a^0..a^15; the branches and the table index follow the exponent only.
void p256_sc_inv(P256Scalar* out, const P256Scalar* a) {
    // Input and result are both in Montgomery form. For a = 0 the result is 0, so a caller that
    // needs a true inverse must exclude zero.
    P256Scalar table[16], r;
    p256_sc_one(&table[0]);
    table[1] = *a;
    for (int i = 2; i < 16; i++) p256_sc_mul(&table[i], &table[i - 1], a);
    r = table[0];
    for (int i = 0; i < 64; i++) {
        // High half of each byte first: the last byte 0x4f gives 4, then 15.
        const u32 nibble = (P256_N_MINUS_2_BE[i >> 1] >> (i & 1 ? 0 : 4)) & 15;
        if (i) {
            // Four squarings multiply the exponent so far by 16: 0x4 becomes 0x40, and the table
            // product then makes it 0x4f. The first round skips them because r is still 1.
            for (int s = 0; s < 4; s++) p256_sc_sqr(&r, &r);
        }
        if (nibble) p256_sc_mul(&r, &r, &table[nibble]);
    }
    *out = r;
}

// ---- 32-byte big-endian numbers ----

int p256_be_less(const u8 a[32], const u8 bound[32]) {
    u32 lt = 0, gt = 0;
    for (int i = 0; i < 32; i++) {
        // Bytes differ by at most 255, so bit 31 is set only when the subtraction wraps: 3 - 5 =
        // 0xfffffffe gives 1.
        const u32 below = ((u32)a[i] - bound[i]) >> 31;
        const u32 above = ((u32)bound[i] - a[i]) >> 31;
        // Stays 1 until the first differing byte, which alone decides. For 01 ff against 02 00, lt
        // is set at the first byte and the second is ignored. Equal numbers return 0, and all 32
        // bytes are read in every case.
        const u32 open = 1 ^ (lt | gt);
        lt |= below & open;
        gt |= above & open;
    }
    return (int)lt;
}

int p256_be_is_zero(const u8 a[32]) {
    u32 acc = 0;
    for (int i = 0; i < 32; i++) acc |= a[i];
    // acc is at most 255, so acc - 1 has its top bit set only when acc is 0.
    return (int)((acc - 1) >> 31);
}

void p256_be_reduce_once(u8 a[32], const u8 m[32]) {
    // Subtracts m at most once, so the result is below m only if a was below 2m. For p and n any
    // 32-byte value qualifies, since both exceed 2^255.
    u8 d[32];
    u32 borrow = 0;
    for (int i = 31; i >= 0; i--) {
        const u32 x = (u32)a[i] - m[i] - borrow;
        d[i] = (u8)x;
        borrow = (x >> 31) & 1;
    }
    const u8 take = (u8)(p256_barrier(borrow) - 1);  // 0xff when a >= m
    for (int i = 0; i < 32; i++) a[i] = (u8)((d[i] & take) | (a[i] & ~take));
}

void p256_be_reverse(u8 out[32], const u8 in[32]) {
    // The temporary lets out and in be the same array.
    u8 t[32];
    for (int i = 0; i < 32; i++) t[i] = in[31 - i];
    for (int i = 0; i < 32; i++) out[i] = t[i];
}

int p256_scalar_valid(const u8 k[32]) {
    // Accepts 1 to n - 1. The bitwise & runs both tests, where && would skip the second depending
    // on the first.
    return (1 ^ p256_be_is_zero(k)) & p256_be_less(k, P256_N_BE);
}

u32 p256_scalar_bit(const u8 k_le[32], u32 index) {
    // Also keeps the byte index below 32. Index 13, for example, reads bit 5 of byte 1.
    if (index > 255) return 0;  // positions are public
    return (k_le[index >> 3] >> (index & 7)) & 1;
}

// ---- points ----

void p256_point_double(P256Point* out, const P256Point* p) {
    p256c_point_double<P256FieldPortable>(out, p);
}

void p256_point_add(P256Point* out, const P256Point* p, int mixed, const P256Point* q) {
    p256c_point_add<P256FieldPortable>(out, p, mixed, q);
}

void p256_select_affine(P256Point* out, u32 index, const P256Affine table[15]) {
    u64 x[4] = {0, 0, 0, 0}, y[4] = {0, 0, 0, 0};
    for (u32 i = 1; i <= 15; i++) {
        // All ones only where i equals index. Each of the 15 entries is read whatever the index,
        // so the memory access pattern doesn't reveal it.
        const u64 m = p256c_hide(~p256c_mask_nonzero((u64)(i ^ index)));
        for (int j = 0; j < 4; j++) {
            x[j] = (x[j] & ~m) | (table[i - 1].x.v[j] & m);
            y[j] = (y[j] & ~m) | (table[i - 1].y.v[j] & m);
        }
    }
    for (int j = 0; j < 4; j++) {
        out->x.v[j] = x[j];
        out->y.v[j] = y[j];
    }
    P256Fe one, zero = {{0, 0, 0, 0}};
    p256_fe_one(&one);
    // Index 0 matches no entry and leaves x, y and z all zero; otherwise z is 1 in Montgomery
    // form. The index must not exceed 15, or z = 1 would go with zero coordinates.
    p256_fe_select(&out->z, index, &zero, &one);
}

void p256_select_point(P256Point* out, u32 index, const P256Point table[16]) {
    P256Point acc = {};
    for (u32 i = 0; i < 16; i++) {
        const u64 m = p256c_hide(~p256c_mask_nonzero((u64)(i ^ index)));
        for (int j = 0; j < 4; j++) {
            // OR is enough because acc starts at zero and at most one entry has a nonzero mask.
            // Here index 0 picks table[0], with no shift by one as in p256_select_affine.
            acc.x.v[j] |= table[i].x.v[j] & m;
            acc.y.v[j] |= table[i].y.v[j] & m;
            acc.z.v[j] |= table[i].z.v[j] & m;
        }
    }
    *out = acc;
}

int p256_point_to_affine_portable(const P256Point* p, P256Fe* x, P256Fe* y) {
    return p256c_to_affine<P256FieldPortable>(p, x, y);
}
