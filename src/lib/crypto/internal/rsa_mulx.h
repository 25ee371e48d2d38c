// rsa_mulx.h: the RSA Montgomery product and square on MULX, ADCX and ADOX (BMI2 and ADX).
// Called by rsa_mont_mul after crypto_cpu_mulx() said yes, and by the tests; any thread.
// Never: runs on a CPU without BMI2 and ADX, branches or indexes on the values (only on count).
#pragma once

#include "lib/base.h"

namespace qv_avx2 {

// Same contract as rsa_mont_mul (scratch: 2 count + 2 limbs, out may alias a or b); a == b takes the
// squaring path.
void rsa_mont_mul(u64* out, const u64* a, const u64* b, const u64* m, u32 count, u64 m0, u64* scratch);

}  // namespace qv_avx2
