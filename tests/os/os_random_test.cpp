// Tests of the system's random bytes.
#include "os/os_random.h"

#include <gtest/gtest.h>
#include <string.h>

TEST(OsRandom, fills_large_and_small_buffers) {
    // Large requests come back from the kernel in pieces; the whole buffer must still be filled.
    static u8 big[1 << 20];
    memset(big, 0, sizeof(big));
    ASSERT_EQ(os_random_bytes(big, sizeof(big)), 1);
    u32 zero_run = 0, longest = 0;
    for (u8 b : big) {
        zero_run = b ? 0 : zero_run + 1;
        if (zero_run > longest) longest = zero_run;
    }
    EXPECT_LT(longest, 8u);
    u8 a[32], b[32];
    ASSERT_EQ(os_random_bytes(a, 32), 1);
    ASSERT_EQ(os_random_bytes(b, 32), 1);
    EXPECT_NE(memcmp(a, b, 32), 0);
}

TEST(OsRandom, refuses_null_buffer_and_size_zero) {
    u8 one = 0x5A;
    EXPECT_EQ(os_random_bytes(nullptr, 16), 0);
    EXPECT_EQ(os_random_bytes(&one, 0), 0);
    EXPECT_EQ(one, 0x5A);
}
