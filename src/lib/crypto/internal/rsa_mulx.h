// rsa_mulx.h: the RSA Montgomery product on MULX, ADCX and ADOX (BMI2 and ADX), for limb counts that
// are multiples of four (every modulus of 2048, 3072 or 4096 bits and its CRT halves).
// Called by rsa_mont_mul after crypto_cpu_mulx() said yes, and by the tests; any thread.
// Never: runs on a CPU without BMI2 and ADX, branches or indexes on the values (only on count).
#pragma once

#include "lib/base.h"

namespace qv_avx2 {

// Same contract as rsa_mont_mul (scratch: 2 count + 2 limbs, out may alias a or b); count % 4 == 0.
void rsa_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch);

}  // namespace qv_avx2
