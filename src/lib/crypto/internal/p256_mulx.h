// p256_mulx.h: the P-256 chain (scalar multiplications, conversion to affine) on the field kernel
// that multiplies with MULX and adds on two carry chains with ADCX and ADOX, and that kernel alone
// for the tests. Same contracts as the portable functions of p256_arith.h.
// Called by p256_mul.cpp after crypto_cpu_mulx() said yes, and by the tests; any thread.
// Never: runs on a CPU without BMI2 and ADX.
#pragma once

#include "lib/crypto/p256_arith.h"

namespace qv_avx2 {

void p256_fe_mul(P256Fe* out, const P256Fe* a, const P256Fe* b);
void p256_fe_sqr(P256Fe* out, const P256Fe* a);
void p256_mul_base(P256Point* out, const u8 k_le[32]);
void p256_mul_point(P256Point* out, const u8 k_le[32], const P256Point* p);
void p256_mul_dual_public(P256Point* out, const u8 u1_le[32], const P256Point* q, const u8 u2_le[32]);
int p256_point_to_affine(const P256Point* p, P256Fe* x, P256Fe* y);

}  // namespace qv_avx2
