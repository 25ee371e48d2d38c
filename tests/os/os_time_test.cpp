// Tests of clocks, sleeps and time texts.
#include "os/os_time.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// The result is at least 1, even for equal stamps or when then is later than now: 4 - 5 would wrap
// to the largest u64, but must give 1. The last case keeps the whole range, so a signed difference
// would fail it.
TEST(OsTime, elapsed_never_zero_and_never_wraps) {
    struct Case {
        u64 now, then, expected;
    } cases[] = {{5, 5, 1}, {4, 5, 1}, {10, 3, 7}, {0, ~0ull, 1}, {~0ull, 0, ~0ull}};
    for (const Case& c : cases) EXPECT_EQ(os_ns_elapsed(c.now, c.then), c.expected);
}

// The value is 2^63 + 1, which turns negative if a conversion goes through a signed integer.
TEST(OsTime, conversions_cover_the_unsigned_range) {
    u64 big = (1ull << 63) + 1;
    EXPECT_NEAR(os_ns_to_ms(big), 9.223372036854776e12, 1e3);
    EXPECT_GT(os_ns_to_us(big), 0.0);
    EXPECT_DOUBLE_EQ(os_ns_to_f64(1500), 1500.0);
    EXPECT_DOUBLE_EQ(os_ns_to_ms(2000000), 2.0);
    EXPECT_DOUBLE_EQ(os_ns_to_us(2000), 2.0);
}

TEST(OsTime, clocks_agree_with_each_other) {
    os_time_calibrate();
    u64 a = os_now_ns();
    u64 wall_a = os_unix_time_ms();
    os_sleep_us(20000);
    u64 b = os_now_ns();
    u64 wall_b = os_unix_time_ms();
    // A 20000 us sleep may run long but not short, so the lower bound is exact.
    EXPECT_GE(b - a, 20000000ull);
    EXPECT_LT(b - a, 5000000000ull);
    EXPECT_GT(wall_a, 1600000000000ull);  // after 2020
    EXPECT_GE(wall_b, wall_a);
    EXPECT_EQ(os_perf_ns_per_tick(), 1.0);
    EXPECT_NE(os_perf_origin(), 0u);
}

TEST(OsTime, dates_have_their_fixed_shapes) {
    char date[11];
    // Filling with 'x' first means strlen finds 10 only if the call writes the terminator itself.
    memset(date, 'x', sizeof date);
    os_utc_date_text(date);
    EXPECT_EQ(strlen(date), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
    OsLocalTime t;
    os_local_time(&t);
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.second, 60);
}

}  // namespace
