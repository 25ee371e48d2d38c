/*
 * Checks the numeric helpers for compressed animation values: scaled rounding to integer codes and
 * back, blends of floats and quaternions, and quaternions packed as three codes plus the index of
 * the dropped component. The tests share no state. Much of the input sits where plain f32
 * arithmetic would give NaN, overflow or a wrong rounding. A pack and its unpack must be given the
 * same bit count.
 */
#include "engine/assets/import/import_quant.h"

#include <gtest/gtest.h>
#include <math.h>

TEST(ImportQuant, quantize_and_dequantize_table) {
    // The limit 2147483520 is the largest f32 below 2^31, so the clamped value still converts to
    // i32. For 0.49999997, adding 0.5 in f32 rounds to 1.0, so adding a half and truncating would
    // wrongly give 1.
    struct Case {
        const char* pins;
        f32 value, scale;
        i32 code;
    } cases[] = {
        {"half up", 1.5f, 1.0f, 2},
        {"half up, even", 2.5f, 1.0f, 3},
        {"half away from zero", -1.5f, 1.0f, -2},
        {"half away from zero, even", -2.5f, 1.0f, -3},
        {"scaled", 1.25f, 100.0f, 125},
        {"scale 0 carries the bits", 3.0f, 0.0f, 0x40400000},
        {"too large", 1e10f, 1.0f, 2147483520},
        {"+inf", INFINITY, 1.0f, 2147483520},
        {"too small", -1e10f, 1.0f, -2147483520},
        {"-inf", -INFINITY, 1.0f, -2147483520},
        {"NaN value", NAN, 1.0f, 0},
        {"NaN scale", 5.0f, NAN, 0},
        {"already whole beyond 2^23", 9000000.0f, 1.0f, 9000000},
        {"just below a half rounds down", 0.49999997f, 1.0f, 0},
        {"just above minus a half rounds up", -0.49999997f, 1.0f, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(quantize_f32(c.value, c.scale), c.code) << c.pins;
    EXPECT_EQ(dequantize_f32(125, 100.0f), 1.25f);
    // 1077936128 is 0x40400000, the bit pattern of 3.0f, so scale 0 makes the round trip exact.
    EXPECT_EQ(dequantize_f32(1077936128, 0.0f), 3.0f);
    EXPECT_TRUE(isnan(dequantize_f32(1, NAN)));
}

TEST(ImportQuant, blends) {
    // The end point has to be returned as it is: both a + (b - a) * t and a * (1 - t) + b * t give
    // NaN for an infinite a at t = 1.
    EXPECT_EQ(lerp_f32(INFINITY, 2.0f, 1.0f), 2.0f);
    EXPECT_EQ(lerp_f32(INFINITY, INFINITY, 0.5f), INFINITY);
    EXPECT_EQ(lerp_f32(1.0f, 3.0f, 0.25f), 1.5f);

    f32 out[4];
    f32 big[4] = {0, 0, 0, 2}, b[4] = {1, 0, 0, 0};
    quat_nlerp_clamped(out, big, b, 0.0f);
    EXPECT_EQ(out[3], 2.0f);  // not normalised
    // The factor is clamped to 1, so the result is b.
    quat_nlerp_clamped(out, big, b, 1.5f);
    EXPECT_EQ(out[0], 1.0f);
    f32 id[4] = {0, 0, 0, 1}, neg[4] = {0, 0, 0, -1}, zero[4] = {0, 0, 0, 0};
    // Both inputs are the same rotation with opposite signs. One must be negated before blending,
    // or the halves would cancel to zero.
    quat_nlerp_clamped(out, id, neg, 0.5f);
    EXPECT_EQ(out[3], 1.0f);
    quat_nlerp_clamped(out, zero, zero, 0.5f);
    for (f32 v : out) EXPECT_EQ(v, 0.0f);
    // A blend whose squared length leaves the f32 range is normalised all the same.
    struct Pair {
        f32 a[4], b[4];
    };
    // The square of 1e20 is past the f32 maximum, and the square of 1e-25 underflows to zero.
    const Pair pairs[] = {{{0, 0, 0, 1e20f}, {1e20f, 0, 0, 0}}, {{0, 0, 0, 1e-25f}, {1e-25f, 0, 0, 0}}};
    for (const Pair& pair : pairs) {
        quat_nlerp_clamped(out, pair.a, pair.b, 0.5f);
        EXPECT_NEAR(out[0], 0.70710677f, 1e-6f);
        EXPECT_NEAR(out[3], 0.70710677f, 1e-6f);
    }
}

TEST(ImportQuant, smallest_three_pack_and_unpack) {
    // The three inputs pack alike: a negative w is flipped to the same rotation, and the zero
    // quaternion is treated as the identity.
    f32 cases[][4] = {{0, 0, 0, 1}, {0, 0, 0, -1}, {0, 0, 0, 0}};
    for (const f32* q : cases) {
        PackedQuat p;
        quat_pack(q, 15, &p);
        EXPECT_EQ(p.index, 3u);
        for (u32 c : p.codes) EXPECT_EQ(c, 16384u);
        f32 out[4];
        quat_unpack(out, &p, 15);
        // Codes run from 0 to 32767, so zero falls between two of them and becomes 16384. That is
        // half a step too high: 0.70710678 / 32767 is about 2.158e-5.
        EXPECT_NEAR(out[0], 2.158e-5f, 1e-8f);
        EXPECT_EQ(out[3], 1.0f);
        PackedQuat noisy = p;  // high bits of the index and codes are ignored
        noisy.index |= 0xF0;
        for (u32& c : noisy.codes) c |= 0xFFFF8000u;
        f32 again[4];
        quat_unpack(again, &noisy, 15);
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(again[i], out[i]);
    }
    // Lengths whose square leaves the f32 range are normalised all the same.
    const f32 scaled[][4] = {{3e20f, 0, 0, 3e20f}, {0, -2e-25f, 0, 2e-25f}, {1e38f, 1e38f, 1e38f, 1e38f}};
    for (const f32* q : scaled) {
        PackedQuat p;
        quat_pack(q, 15, &p);
        f64 len = sqrt((f64)q[0] * q[0] + (f64)q[1] * q[1] + (f64)q[2] * q[2] + (f64)q[3] * q[3]);
        f32 out[4];
        quat_unpack(out, &p, 15);
        // The dropped component is restored as non-negative, so a quaternion whose largest
        // component is negative comes back with every sign turned.
        f64 sign = q[p.index] < 0 ? -1.0 : 1.0;
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(out[i], sign * q[i] / len, 1e-4) << q[0] << " " << i;
    }
    // On a tie the lower index is dropped. The codes then hold components 1, 2 and 3, and 0.7071
    // is the top of the range.
    f32 tie[4] = {0.70710677f, 0, 0, 0.70710677f};
    PackedQuat p;
    quat_pack(tie, 15, &p);
    EXPECT_EQ(p.index, 0u);
    EXPECT_EQ(p.codes[0], 16384u);
    EXPECT_EQ(p.codes[1], 16384u);
    EXPECT_EQ(p.codes[2], 32767u);
}
