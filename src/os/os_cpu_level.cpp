// CPU level detection from CPUID and XGETBV, and the QV_CPU_LEVEL override.
#include "os/os_cpu_level.h"

#include <cpuid.h>
#include <stdlib.h>
#include <string.h>

#include "os/os_log.h"

// Ranks the processor by asking CPUID for features in rising order and stopping at the first gap,
// then lets an environment variable lower the result. Detection, naming and the override are
// separate functions that os_cpu_level joins on each call, with no cached state.
OsCpuidResult os_cpuid(u32 leaf, u32 subleaf) {
    OsCpuidResult r = {};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XGETBV(0) without a target attribute: the caller has checked OSXSAVE first, so the instruction
// exists.
static u64 os_xgetbv0(void) {
    u32 lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((u64)hi << 32) | lo;
}

static bool bit(u32 value, u32 n) {
    return (value >> n) & 1u;
}

i32 os_cpu_level_detect(void) {
    u32 max_leaf = os_cpuid(0, 0).eax;
    if (max_leaf < 1) return OS_CPU_LEVEL_SSE42;
    OsCpuidResult l1 = os_cpuid(1, 0);
    // AVX needs the instructions and an operating system that saves XMM and YMM state.
    if (!bit(l1.ecx, 28) || !bit(l1.ecx, 27)) return OS_CPU_LEVEL_SSE42;
    // Bits 1 and 2 say that the system saves XMM and YMM state; both are needed, hence the
    // comparison with 6.
    if ((os_xgetbv0() & 6u) != 6u) return OS_CPU_LEVEL_SSE42;
    if (max_leaf < 7) return OS_CPU_LEVEL_AVX;
    OsCpuidResult l7 = os_cpuid(7, 0);
    // The top level needs more than AVX2: also BMI1 and BMI2 here, then FMA, MOVBE and F16C, then
    // LZCNT from the extended leaf.
    if (!bit(l7.ebx, 5) || !bit(l7.ebx, 3) || !bit(l7.ebx, 8)) return OS_CPU_LEVEL_AVX;
    if (!bit(l1.ecx, 12) || !bit(l1.ecx, 22) || !bit(l1.ecx, 29)) return OS_CPU_LEVEL_AVX;
    if (os_cpuid(0x80000000u, 0).eax < 0x80000001u) return OS_CPU_LEVEL_AVX;
    if (!bit(os_cpuid(0x80000001u, 0).ecx, 5)) return OS_CPU_LEVEL_AVX;
    return OS_CPU_LEVEL_AVX2;
}

const char* os_cpu_level_name(i32 level) {
    switch (level) {
        case OS_CPU_LEVEL_SSE42:
            return "sse42";
        case OS_CPU_LEVEL_AVX:
            return "avx";
        case OS_CPU_LEVEL_AVX2:
            return "avx2";
        default:
            return "unknown";
    }
}

i32 os_cpu_level_apply_override(i32 detected, const char* value, i32* unknown) {
    if (unknown) *unknown = 0;
    if (!value || strlen(value) > 16) return detected;
    for (i32 level = OS_CPU_LEVEL_SSE42; level <= OS_CPU_LEVEL_AVX2; level++) {
        // The lower level wins: with avx detected, "avx2" still gives avx, while "sse42" gives
        // sse42.
        if (strcmp(value, os_cpu_level_name(level)) == 0) return level < detected ? level : detected;
    }
    if (unknown) *unknown = 1;
    return detected;
}

i32 os_cpu_level(void) {
    i32 detected = os_cpu_level_detect();
    const char* value = getenv("QV_CPU_LEVEL");
    i32 unknown = 0;
    i32 level = os_cpu_level_apply_override(detected, value, &unknown);
    if (unknown) QV_LOG_ERROR("os", "QV_CPU_LEVEL=%: expected sse42, avx or avx2", fmt_arg_cstr(value));
    return level;
}
