// p256_mul.cpp: P-256 scalar multiplications: the constant-time comb for the base point, the
// constant-time 4-bit window for any point, and the variable-time double-base multiplication with
// signed digits that verification uses; with the conversion to affine, each runs on the MULX/ADX
// field kernel where the CPU has one and on the portable kernel otherwise.
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/p256_chain.h"
#include "lib/crypto/internal/p256_mulx.h"
#include "lib/crypto/p256_arith.h"

void p256_mul_base(P256Point* out, const u8 k_le[32]) {
    if (crypto_cpu_mulx()) return qv_avx2::p256_mul_base(out, k_le);
    p256c_mul_base<P256FieldPortable>(out, k_le);
}

void p256_mul_point(P256Point* out, const u8 k_le[32], const P256Point* p) {
    if (crypto_cpu_mulx()) return qv_avx2::p256_mul_point(out, k_le, p);
    p256c_mul_point<P256FieldPortable>(out, k_le, p);
}

void p256_mul_dual_public(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]) {
    if (crypto_cpu_mulx()) return qv_avx2::p256_mul_dual_public(out, u1_le, q, u2_le);
    p256c_mul_dual_public<P256FieldPortable>(out, u1_le, q, u2_le);
}

int p256_point_to_affine(const P256Point* p, P256Fe* x, P256Fe* y) {
    if (crypto_cpu_mulx()) return qv_avx2::p256_point_to_affine(p, x, y);
    return p256_point_to_affine_portable(p, x, y);
}

void p256_wnaf(i8 out[257], const u8 k_le[32]) {
    u64 k[5] = {0, 0, 0, 0, 0};
    for (int j = 0; j < 4; j++) k[j] = load_le64(k_le + 8 * j);
    for (int i = 0; i <= 256; i++) {
        int d = 0;
        if (k[0] & 1) {
            d = (int)(k[0] & 31);
            if (d >= 16) d -= 32;
            // k -= d: subtract a small positive value or add a small one, with carries.
            if (d > 0) {
                u64 borrow = (u64)d;
                for (int j = 0; j < 5 && borrow; j++) {
                    const u64 before = k[j];
                    k[j] -= borrow;
                    borrow = before < borrow;
                }
            } else {
                u64 carry = (u64)(-d);
                for (int j = 0; j < 5 && carry; j++) {
                    k[j] += carry;
                    carry = k[j] < carry;
                }
            }
        }
        out[i] = (i8)d;
        for (int j = 0; j < 4; j++) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
        k[4] >>= 1;
    }
}
