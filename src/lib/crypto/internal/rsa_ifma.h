// rsa_ifma.h: the RSA Montgomery product and the secret exponentiation on AVX-512 IFMA, two
// independent moduli at once (the two CRT halves of a signature), in radix 2^52: a number of count
// limbs becomes rsa_ifma_digits(count) digits of 52 bits, whose Montgomery factor is R' = 2^(52 digits).
// Called by rsa_pss_sign after rsa_ifma_usable() said yes, and by the tests; any thread.
// Never: runs on a CPU without AVX-512 IFMA, branches or indexes on the values (only on count and
// the exponent's bit count), allocates; its scratch holds secrets, which the caller wipes.
#pragma once

#include "lib/base.h"

namespace qv_avx512 {

enum { RSA_IFMA_MAX_LIMBS = 32 };  // the halves of a 4096-bit modulus

// The digit count for count limbs: the least with 52 digits >= 64 count + 2, so that 4 m < R'.
u32 rsa_ifma_digits(u32 count);
// The scratch of rsa_ifma_mont_mul_pair and rsa_ifma_exp_pair, in limbs, for count limbs.
u32 rsa_ifma_scratch(u32 count);

// out[i] = a[i]·b[i]·R^-1 mod m[i] for both i (R = 2^(64 count), a[i] and b[i] below m[i]), the same
// result as rsa_mont_mul_portable; count 1 to RSA_IFMA_MAX_LIMBS; out[i] may alias a[i] or b[i].
void rsa_ifma_mont_mul_pair(u64* const out[2], const u64* const a[2], const u64* const b[2], const u64* const m[2],
                            u32 count, u64* scratch);

// One of the two exponentiations of rsa_ifma_exp_pair: base and one are base·R' mod m and R' mod m
// (count limbs each); out (count limbs, may alias base) receives base^exp mod m.
struct RsaIfmaPow {
    u64* out;
    const u64 *base, *one, *exp, *m;
};

// Both exponentiations over exp_bits bits of their exponents (a multiple of 4), in constant time,
// with the fixed 4-bit window and a table read in full for every window; the values stay in digits
// from the first product to the last.
void rsa_ifma_exp_pair(const RsaIfmaPow pow[2], u32 exp_bits, u32 count, u64* scratch);

}  // namespace qv_avx512
