// Tick arithmetic across the wrap (0 is never a tick) and the fixed-tick clock's due ticks.
#include "engine/netcode/net_time.h"

#include <gtest/gtest.h>

TEST(NetTime, tick_arithmetic_skips_zero_across_the_wrap) {
    struct Case {
        const char* name;
        u32 got, want;
    } cases[] = {
        {"add_past_the_top_is_1", net_tick_add(0xFFFFFFFF, 1), 1},
        {"add_landing_on_0_is_1", net_tick_add(0xFFFFFFFE, 2), 1},
        {"add_two_past_the_top", net_tick_add(0xFFFFFFFE, 3), 2},
        {"add_0_keeps_the_tick", net_tick_add(7, 0), 7},
        {"add_a_whole_cycle_returns", net_tick_add(5, 0xFFFFFFFF), 5},
        {"sub_below_1_is_the_top", net_tick_sub(1, 1), 0xFFFFFFFF},
        {"sub_landing_on_0_skips_it", net_tick_sub(5, 5), 0xFFFFFFFF},
        {"sub_a_whole_cycle_returns", net_tick_sub(9, 0xFFFFFFFF), 9},
        {"offset_forward", net_tick_offset(0xFFFFFFFF, 2), 2},
        {"offset_back", net_tick_offset(2, -2), 0xFFFFFFFF},
        {"offset_most_negative", net_tick_offset(3, -2147483647 - 1), net_tick_sub(3, 0x80000000u)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(net_tick_distance(1, 0xFFFFFFFF), 1);
    EXPECT_EQ(net_tick_distance(0xFFFFFFFF, 1), -1);
    EXPECT_EQ(net_tick_distance(10, 3), 7);
    EXPECT_EQ(net_tick_distance(3, 10), -7);
    EXPECT_FALSE(net_tick_newer(5, 5));
    EXPECT_TRUE(net_tick_newer(1, 0xFFFFFFFF));
    // Every addition round-trips through subtraction and the distance, across the wrap.
    for (u32 a : {1u, 2u, 1000u, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        for (u32 n : {0u, 1u, 15u, 16u, 100000u, 0x7FFFFFFEu}) {
            u32 b = net_tick_add(a, n);
            EXPECT_NE(b, 0u);
            EXPECT_EQ(net_tick_sub(b, n), a) << a << " + " << n;
            EXPECT_EQ(net_tick_distance(b, a), (i32)n) << a << " + " << n;
        }
    }
}

TEST(NetTime, clock_caps_a_stall_and_forgets_it) {
    NetTickClock c = {0.25, 0.1};
    EXPECT_EQ(net_time_ticks_due(&c, 10.2 * 1000, 1000, 8), 8u);
    EXPECT_EQ(c.remainder, 0.0);
    EXPECT_EQ(c.correction, 0.0);
}

TEST(NetTime, steady_whole_tick_calls_walk_the_correction_to_half_a_tick) {
    NetTickClock c = {};
    const u32 length = 6400;
    for (u32 i = 1; i <= 40; i++) {
        EXPECT_EQ(net_time_ticks_due(&c, length, length, 8), 1u) << "call " << i;
        f64 want = i < 32 ? i * length / 64.0 : length / 2.0;
        EXPECT_DOUBLE_EQ(c.correction, want) << "call " << i;
    }
}

TEST(NetTime, off_beat_calls_keep_the_correction_and_carry_the_remainder) {
    NetTickClock c = {};
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 1u);
    EXPECT_EQ(c.correction, 0.0) << "1.3 ticks is more than a quarter tick off a whole number";
    EXPECT_NEAR(c.remainder, 300.0, 1e-9);
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 1u);
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 1u);
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 2u) << "3.9 carried + 1.3: the fourth call runs 2";
    EXPECT_EQ(net_time_ticks_due(&c, 0, 1000, 8), 0u);
}
