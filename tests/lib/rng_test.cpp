// Tests of the non-cryptographic generators against their reference outputs.
#include "lib/rng.h"

#include <gtest/gtest.h>

// Pins the generators to exact outputs and checks that their ranges and float forms stay within
// bounds. Apart from splitmix64, which is called on a plain value, they step a state the caller
// owns. Tests that compare two streams must therefore start both from the same state and draw in
// the same order.
TEST(Pcg32, reference_demo_first_output) {
    Pcg32 g;
    pcg32_seed(&g, 42, 54);
    EXPECT_EQ(pcg32_next(&g), 0xa15c02b7u);
    EXPECT_EQ(pcg32_next(&g), 0x7b47f409u);
}

TEST(Rng, ranges_stay_inside_and_empty_range_draws_nothing) {
    Pcg32 g;
    pcg32_seed(&g, 1, 2);
    // The copy shows that an empty range returns its bound without advancing the state.
    Pcg32 before = g;
    EXPECT_EQ(pcg32_range_u32(&g, 5, 5), 5u);
    EXPECT_EQ(g.state, before.state);
    u32 x;
    xorshift32_seed(&x, 9);
    u32 seen[7] = {};
    for (u32 i = 0; i < 7000; i++) {
        u32 a = pcg32_range_u32(&g, 10, 17), b = xorshift32_range_u32(&x, 10, 17);
        ASSERT_GE(a, 10u);
        ASSERT_LT(a, 17u);
        ASSERT_GE(b, 10u);
        ASSERT_LT(b, 17u);
        seen[a - 10]++;
        f32 f = pcg32_next_f32(&g), h = xorshift32_next_f32(&x);
        ASSERT_GE(f, 0.0f);
        ASSERT_LT(f, 1.0f);
        ASSERT_GE(h, 0.0f);
        ASSERT_LT(h, 1.0f);
    }
    for (u32 c : seen) EXPECT_GT(c, 800u);  // about 1000 each
}

TEST(Xorshift32, zero_seed_becomes_one_and_known_step) {
    u32 s;
    EXPECT_EQ(xorshift32_seed(&s, 0), 1u);
    EXPECT_EQ(s, 1u);
    // Traced: 1 ^ 8192 = 8193, the right shift adds nothing, and 8193 ^ 262176 = 270369.
    EXPECT_EQ(xorshift32_next(&s), 270369u);  // 1 ^ 1<<13, then >>17, then <<5
}

TEST(Rng, kinds_follow_their_generators) {
    Rng r;
    rng_init(&r, RNG_KIND_PCG32, 42);
    Pcg32 g;
    pcg32_seed(&g, 42, 1);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(rng_next_u32(&r), pcg32_next(&g));
    rng_init_xorshift(&r, 0);
    // Seed 0 is stored as 1, so the reference state starts there; the high half is drawn first.
    u32 s = 1;
    u64 hi = xorshift32_next(&s), lo = xorshift32_next(&s);
    EXPECT_EQ(rng_next_u64(&r), hi << 32 | lo);
    // Kind 7 names no generator: draws give 0, so ranges collapse to their lower bound.
    rng_init(&r, 7, 1);
    EXPECT_EQ(rng_next_u32(&r), 0u);
    EXPECT_EQ(rng_range_u32(&r, 3, 9), 3u);
    EXPECT_EQ(rng_range_f32(&r, 2.0f, 4.0f), 2.0f);
}

TEST(Mulberry32, state_step_and_the_closed_f32_range) {
    u32 s = 0;
    mulberry32_next(&s);
    EXPECT_EQ(s, 0x6D2B79F5u);
    // From this state the next output is 0xFFFFFFEB: within 128 of 2^32, so the f32 form rounds
    // it to exactly 1.0 while the f64 form stays below 1.
    u32 a = 52078625u, b = a, c = a;
    // Each call advances its state, hence three copies of the same start.
    EXPECT_EQ(mulberry32_next(&a), 0xFFFFFFEBu);
    EXPECT_EQ(mulberry32_next_f32(&b), 1.0f);
    EXPECT_LT(mulberry32_next_f64(&c), 1.0);
}

TEST(SplitMix64, first_outputs_from_zero) {
    EXPECT_EQ(splitmix64(0), 0xe220a8397b1dcdafull);
    EXPECT_EQ(splitmix64(0x9e3779b97f4a7c15ull), 0x6e789e6aa1b965f4ull);
}
