// crypto_util.h: the shared ground of the crypto unit: the byte-order helpers (from the base's
// byte_order.h), constant-time comparison, wiping and masking, the CPU feature probe that picks the
// instruction paths of SHA-256, AES-GCM, ChaCha20 and Poly1305, and CRC-32C.
// Called by every crypto module and by the network layers (CRC-32C); any thread may call any of it.
// Holds no state but the CPU feature bits, probed once; never allocates and never logs.
#pragma once

#include "lib/base.h"
#include "lib/byte_order.h"

// Feature bits returned by crypto_cpu_features. The AES-NI and carry-less bits are always set together.
enum {
    CRYPTO_CPU_AESNI = 1,    // AES-NI with PCLMULQDQ, SSSE3 and SSE4.1
    CRYPTO_CPU_CLMUL = 2,    // carry-less multiply for GHASH (same condition as CRYPTO_CPU_AESNI)
    CRYPTO_CPU_SHA = 4,      // SHA extensions with SSSE3 and SSE4.1
    CRYPTO_CPU_AVX2 = 8,     // AVX2 and BMI2, with the 256-bit registers enabled by the system
    CRYPTO_CPU_VAES = 16,    // VAES and VPCLMULQDQ on 256-bit registers; only set with AESNI, CLMUL and AVX2
    CRYPTO_CPU_AVX512 = 32,  // AVX-512 F, BW and VL with the 512-bit registers enabled; only set with AVX2
    CRYPTO_CPU_IFMA = 64,    // AVX-512 IFMA (52-bit multiply-add); only set with AVX512
};

// Runs CPUID (and XGETBV) on the first call only; later calls return the cached answer.
u32 crypto_cpu_features(void);

// 1 when the CPU has BMI2 (MULX) and ADX (ADCX, ADOX) and QV_CPU_LEVEL does not hold the process
// below "avx2"; probed once per process. Picks the P-256 and RSA multiplication kernels.
int crypto_cpu_mulx(void);

// 1 when the len bytes are equal, 0 otherwise (1 for len 0). Time depends on len only.
int crypto_equal(const void* a, const void* b, u32 len);
// Zeroes len bytes with stores the compiler may not remove.
void crypto_wipe(void* buffer, u32 len);
// Return their argument through a volatile store and load, so masks stay masks.
u32 ct_barrier_u32(u32 x);
void* ct_barrier_ptr(void* p);
// All ones when x is 0, else 0, without a branch.
u32 ct_mask_if_zero(u32 x);

// CRC-32C (Castagnoli, reflected 0x82F63B78), inverted on entry and exit so calls chain:
// crc32c(crc32c(0, a), b) == crc32c(0, a followed by b).
u32 crc32c(u32 crc, const void* data, u64 len);

// Byte order: lib/byte_order.h (load_be32, store_le64, ...).
