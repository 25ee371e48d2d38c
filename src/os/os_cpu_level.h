// os_cpu_level.h: which build of the engine's vector code this processor can run (0 "sse42",
// 1 "avx", 2 "avx2"), and raw CPUID access.
// Callers: the thread context caches the level per thread; image codecs, physics and the network
// runtime pick their kernels by it; crash records name the detected level.
// Threads: any thread; nothing here keeps state.
// Never: raises the level above what the processor and the system support (QV_CPU_LEVEL can only
// lower it).
#pragma once

#include "lib/base.h"

enum OsCpuLevel {
    OS_CPU_LEVEL_SSE42 = 0,
    OS_CPU_LEVEL_AVX = 1,
    OS_CPU_LEVEL_AVX2 = 2,
};

struct OsCpuidResult {
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
};

OsCpuidResult os_cpuid(u32 leaf, u32 subleaf);

// The level the processor supports, lowered by the environment variable QV_CPU_LEVEL ("sse42",
// "avx" or "avx2", compared exactly). Reads the environment on every call; an unknown value is
// logged at ERROR and ignored.
i32 os_cpu_level(void);
// The level the processor and the system's saved register state support, without the override.
i32 os_cpu_level_detect(void);
// "sse42", "avx", "avx2", or "unknown" for any other value.
const char* os_cpu_level_name(i32 level);
// The level an override text asks for given the detected one: the lower of the two, or the
// detected level when the text is null, longer than 16 bytes or not a level name. `*unknown` (may
// be null) is set to 1 when the text is present but names no level.
i32 os_cpu_level_apply_override(i32 detected, const char* value, i32* unknown);
