// Tests of the CPU level and its override.
#include "os/os_cpu_level.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_env.h"

namespace {

// Checks that an override can lower the CPU level but never raise it, first with made-up detected
// levels, then through QV_CPU_LEVEL on the real processor. Levels run from 0 (sse42) over 1 (avx)
// to 2 (avx2).
TEST(OsCpuLevel, override_only_lowers_and_compares_exactly) {
    struct Case {
        i32 detected;
        const char* value;
        i32 expected;
        i32 unknown;
    } cases[] = {
        {1, "avx2", 1, 0}, {1, "sse42", 0, 0},  {1, "AVX", 1, 1},
        {2, "avx", 1, 0},  {2, nullptr, 2, 0},  {2, "", 2, 1},
        {0, "avx2", 0, 0}, {2, "sse42 ", 2, 1}, {2, "avx2avx2avx2avx2avx2", 2, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so a call that leaves it unwritten fails.
        i32 unknown = -1;
        EXPECT_EQ(os_cpu_level_apply_override(c.detected, c.value, &unknown), c.expected)
            << (c.value ? c.value : "null");
        EXPECT_EQ(unknown, c.unknown) << (c.value ? c.value : "null");
    }
}

TEST(OsCpuLevel, names_and_environment) {
    EXPECT_STREQ(os_cpu_level_name(0), "sse42");
    EXPECT_STREQ(os_cpu_level_name(1), "avx");
    EXPECT_STREQ(os_cpu_level_name(2), "avx2");
    EXPECT_STREQ(os_cpu_level_name(3), "unknown");
    EXPECT_STREQ(os_cpu_level_name(-1), "unknown");

    i32 detected = os_cpu_level_detect();
    EXPECT_GE(detected, 0);
    EXPECT_LE(detected, 2);
    TestEnv env;
    env.set("QV_CPU_LEVEL", "sse42");
    EXPECT_EQ(os_cpu_level(), 0);
    env.set("QV_CPU_LEVEL", "avx2");
    // The highest level asks for no lowering, so this holds on whatever processor runs the test.
    EXPECT_EQ(os_cpu_level(), detected);
    env.set("QV_CPU_LEVEL", nullptr);
    EXPECT_EQ(os_cpu_level(), detected);
}

TEST(OsCpuLevel, cpuid_reports_the_vendor_leaf) {
    OsCpuidResult r = os_cpuid(0, 0);
    // Leaf 0 returns the highest basic leaf in eax and the first four vendor letters in ebx.
    EXPECT_GE(r.eax, 1u);
    EXPECT_NE(r.ebx, 0u);
}

}  // namespace
