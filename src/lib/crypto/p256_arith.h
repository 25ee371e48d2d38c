// p256_arith.h: the arithmetic under every P-256 operation: the prime field and the scalar field
// (Montgomery form, R = 2^256, four u64 limbs least significant first, always fully reduced),
// Jacobian points with addition and doubling, and the three scalar multiplications (a constant-time
// comb for the base point over tables generated at build time, a constant-time 4-bit window for any
// point, and a variable-time double-base multiplication for verification).
// Called by p256.cpp (keys, ECDSA, ECDH) and by the build-time table generator. The field functions
// here are the portable kernel; the scalar multiplications and p256_point_to_affine run the whole
// chain on the MULX/ADX kernel (internal/p256_mulx.h) where crypto_cpu_mulx() allows it.
// Pure functions: any thread, any time; nothing allocated, nothing kept between calls.
// Never: a branch or a memory index on secret data, except the one rare branch in p256_point_add
// (both inputs the same finite point); range checks, which belong to the callers (a scalar handed to
// a multiplication is below n, a coordinate handed to p256_fe_from_be is below p).
#pragma once

#include "lib/base.h"

struct P256Fe {
    u64 v[4];
};
struct P256Scalar {
    u64 v[4];
};
// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity, and the all-zero record is the infinity that
// multiplications start from.
struct P256Point {
    P256Fe x, y, z;
};
struct P256Affine {
    P256Fe x, y;
};
static_assert(sizeof(P256Fe) == 32 && sizeof(P256Point) == 96 && sizeof(P256Affine) == 64, "P-256 layouts");

// The comb tables: [0][i-1] = sum over set bits j of i of 2^(64j)·G; [1][i-1] = 2^32 times that.
// Montgomery form. Generated at build time.
extern const P256Affine P256_BASE_TABLE[2][15];

// Big-endian constants.
extern const u8 P256_P_BE[32];
extern const u8 P256_N_BE[32];
extern const u8 P256_B_BE[32];
extern const u8 P256_N_MINUS_2_BE[32];

// Word helpers.
u64 p256_addcarry(u64 a, u64 b, u64 carry_in, u64* carry_out);
u64 p256_subborrow(u64 a, u64 b, u64 borrow_in, u64* borrow_out);
u64 p256_mulx(u64 a, u64 b, u64* hi);
u64 p256_cmov(u64 flag, u64 a, u64 b);  // b when flag is nonzero, else a
u64 p256_barrier(u64 x);

// Prime field; results may alias arguments.
void p256_fe_add(P256Fe* out, const P256Fe* a, const P256Fe* b);
void p256_fe_sub(P256Fe* out, const P256Fe* a, const P256Fe* b);
void p256_fe_neg(P256Fe* out, const P256Fe* a);
void p256_fe_mul(P256Fe* out, const P256Fe* a, const P256Fe* b);
void p256_fe_sqr(P256Fe* out, const P256Fe* a);
void p256_fe_to_mont(P256Fe* out, const P256Fe* a);
void p256_fe_from_mont(P256Fe* out, const P256Fe* a);
void p256_fe_one(P256Fe* out);
u64 p256_fe_nonzero(const P256Fe* a);
int p256_fe_is_zero(const P256Fe* a);
void p256_fe_select(P256Fe* out, u64 flag, const P256Fe* a, const P256Fe* b);
void p256_fe_copy(P256Fe* out, const P256Fe* a);
void p256_fe_from_le(P256Fe* out, const u8 in[32]);
void p256_fe_to_le(u8 out[32], const P256Fe* a);
void p256_fe_from_be(P256Fe* out, const u8 in[32]);  // value below p, into Montgomery form
void p256_fe_to_be(u8 out[32], const P256Fe* a);     // out of Montgomery form
void p256_fe_inv_sqr(P256Fe* out, const P256Fe* a);  // a^-2 (0 for 0)

// Scalar field (mod n), same conventions.
void p256_sc_add(P256Scalar* out, const P256Scalar* a, const P256Scalar* b);
void p256_sc_mul(P256Scalar* out, const P256Scalar* a, const P256Scalar* b);
void p256_sc_sqr(P256Scalar* out, const P256Scalar* a);
void p256_sc_to_mont(P256Scalar* out, const P256Scalar* a);
void p256_sc_from_mont(P256Scalar* out, const P256Scalar* a);
void p256_sc_one(P256Scalar* out);
void p256_sc_from_le(P256Scalar* out, const u8 in[32]);
void p256_sc_to_le(u8 out[32], const P256Scalar* a);
void p256_sc_from_be(P256Scalar* out, const u8 in[32]);  // any 256-bit value, reduced on the way in
void p256_sc_to_be(u8 out[32], const P256Scalar* a);
void p256_sc_inv(P256Scalar* out, const P256Scalar* a);  // a^(n-2)

// 32-byte big-endian numbers; constant time.
int p256_be_less(const u8 a[32], const u8 bound[32]);
int p256_be_is_zero(const u8 a[32]);
void p256_be_reduce_once(u8 a[32], const u8 m[32]);
void p256_be_reverse(u8 out[32], const u8 in[32]);
int p256_scalar_valid(const u8 k[32]);              // 0 < k < n
u32 p256_scalar_bit(const u8 k_le[32], u32 index);  // 0 above 255

// Points.
void p256_point_double(P256Point* out, const P256Point* p);
// With mixed set, q's Z only tells whether q is the infinity and is otherwise taken as 1.
void p256_point_add(P256Point* out, const P256Point* p, int mixed, const P256Point* q);
void p256_select_affine(P256Point* out, u32 index, const P256Affine table[15]);
void p256_select_point(P256Point* out, u32 index, const P256Point table[16]);
// Picks the MULX/ADX field kernel where the CPU has it, like the three multiplications below;
// the _portable form (which the build-time table generator links alone) never does.
int p256_point_to_affine(const P256Point* p, P256Fe* x, P256Fe* y);
int p256_point_to_affine_portable(const P256Point* p, P256Fe* x, P256Fe* y);
void p256_mul_base(P256Point* out, const u8 k_le[32]);
void p256_mul_point(P256Point* out, const u8 k_le[32], const P256Point* p);
void p256_mul_dual_public(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]);
void p256_wnaf(i8 out[257], const u8 k_le[32]);
