// Constant-time comparison and masks, wiping, the CPU feature probe and CRC-32C for the crypto unit.
#include "lib/crypto/crypto_util.h"

#include <cpuid.h>
#include <string.h>

#include "lib/checksum.h"
#include "os/os_cpu_level.h"

// CPUID traps to the hypervisor on a virtual machine (several microseconds), and small hashes and
// HMACs start a context per message: the answer is probed once per process.
static u32 cpu_features_probe(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const u32 ecx1 = c;
    u32 ebx7 = 0, ecx7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        ebx7 = b;
        ecx7 = c;
    }
    u32 features = 0;
    // AES-NI (bit 25), PCLMULQDQ (bit 1), SSSE3 (bit 9), SSE4.1 (bit 19).
    if ((ecx1 & 0x2080202u) == 0x2080202u) features |= CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL;
    // SHA (leaf 7 EBX bit 29); the SHA path also shuffles with SSSE3 and blends with SSE4.1.
    if ((ebx7 & (1u << 29)) && (ecx1 & 0x80200u) == 0x80200u) features |= CRYPTO_CPU_SHA;
    // AVX2 (leaf 7 EBX bit 5) and BMI2 (bit 8), usable only when the system saves the SSE and
    // AVX register state (OSXSAVE, leaf 1 ECX bit 27, and XCR0 bits 1 and 2).
    u32 xcr0 = 0;
    if (ecx1 & (1u << 27)) {
        u32 lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = lo;
    }
    if ((ebx7 & 0x120u) == 0x120u && (xcr0 & 6u) == 6u) features |= CRYPTO_CPU_AVX2;
    // VAES (leaf 7 ECX bit 9) and VPCLMULQDQ (bit 10), on top of AES-NI and AVX2.
    if ((ecx7 & 0x600u) == 0x600u &&
        (features & (CRYPTO_CPU_AESNI | CRYPTO_CPU_AVX2)) == (CRYPTO_CPU_AESNI | CRYPTO_CPU_AVX2))
        features |= CRYPTO_CPU_VAES;
    // AVX-512 F (leaf 7 EBX bit 16), BW (bit 30) and VL (bit 31), usable only when the system also
    // saves the mask registers and all 32 of the 512-bit registers (XCR0 bits 5, 6 and 7).
    if ((ebx7 & 0xC0010000u) == 0xC0010000u && (xcr0 & 0xE6u) == 0xE6u && (features & CRYPTO_CPU_AVX2))
        features |= CRYPTO_CPU_AVX512;
    // AVX-512 IFMA (leaf 7 EBX bit 21), on top of the AVX-512 registers.
    if ((ebx7 & (1u << 21)) && (features & CRYPTO_CPU_AVX512)) features |= CRYPTO_CPU_IFMA;
    return features;
}

u32 crypto_cpu_features(void) {
    static const u32 features = cpu_features_probe();
    return features;
}

static int cpu_mulx_probe(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    // BMI2 (leaf 7 EBX bit 8) and ADX (bit 19).
    if ((b & 0x80100u) != 0x80100u) return 0;
    return os_cpu_level() >= OS_CPU_LEVEL_AVX2;
}

int crypto_cpu_mulx(void) {
    static const int mulx = cpu_mulx_probe();
    return mulx;
}

u32 ct_barrier_u32(u32 x) {
    volatile u32 v = x;
    return v;
}

void* ct_barrier_ptr(void* p) {
    void* volatile v = p;
    return v;
}

u32 ct_mask_if_zero(u32 x) {
    // The top bit of (x | -x) is set exactly when x is not zero.
    u32 top = (~(x | (0u - x))) >> 31;
    return ct_barrier_u32(0u - top);
}

int crypto_equal(const void* a, const void* b, u32 len) {
    const u8* pa = (const u8*)a;
    const u8* pb = (const u8*)b;
    u32 diff = 0;
    for (u32 i = 0; i < len; i++) diff |= (u32)(pa[i] ^ pb[i]);
    // diff is 0..255: (diff - 1) >> 31 is 1 exactly when diff is 0.
    return (int)((ct_barrier_u32(diff) - 1) >> 31);
}

void crypto_wipe(void* buffer, u32 len) {
    // memset at full width; the empty assembly statement that may read the buffer keeps the
    // compiler from dropping the stores as dead.
    memset(buffer, 0, len);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

u32 crc32c(u32 crc, const void* data, u64 len) {
    return crc32c_checksum(crc, data, len);
}
