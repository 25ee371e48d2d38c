// The orientation estimate's pieces on synthetic point sets.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/rendering/splat_import.h"
#include "lib/rng.h"
#include "support/test_main_thread.h"

namespace {

// The generator is stepped once per k while the skip jumps from the seed to k directly, so both
// must land on the same value. Steps 1 to 4 and multiples of 97 up to 1940 are compared.
TEST(SplatOrient, lcg_skip_matches_stepping) {
    u32 x = 0x9E3779B9u;
    for (u32 k = 1; k <= 2000; k++) {
        x = splat_lcg_next(x);
        if (k % 97 == 0 || k < 5) {
            ASSERT_EQ(splat_lcg_skip(0x9E3779B9u, k), x) << k;
        }
    }
}

TEST(SplatOrient, floor_with_points_above_points_up_to_the_majority) {
    TestMainThread main;
    Pcg32 g;
    pcg32_seed(&g, 5, 5);
    std::vector<f32> p;
    for (u32 i = 0; i < 3000; i++) {
        // The first 2000 points lie exactly on y = 0 and the other 1000 between -3 and -0.5, so
        // the plane holds 2/3 of the points and the rest are all on its negative side.
        f32 y = i < 2000 ? 0.0f : pcg32_range_f32(&g, -3.0f, -0.5f);  // the crowd is below the floor
        p.insert(p.end(), {pcg32_range_f32(&g, -5.0f, 5.0f), y, pcg32_range_f32(&g, -5.0f, 5.0f)});
    }
    f32 lo[3] = {-5, -3, -5}, hi[3] = {5, 0, 5}, up[3], offset, confidence;
    splat_estimate_ground_plane(p.data(), 12, 3000, lo, hi, up, &offset, &confidence);
    EXPECT_NEAR(up[1], -1.0f, 1e-4f) << "towards the side with more points";
    EXPECT_NEAR(offset, 0.0f, 1e-3f);
    // inlier fraction 2/3 (x 20, clamped to 1) times the majority fraction 1/3.
    EXPECT_NEAR(confidence, 1.0f / 3.0f, 1e-3f);
}

// The points run along y = 2x at z = 0, so no three of them span a plane.
TEST(SplatOrient, collinear_points_give_no_plane) {
    TestMainThread main;
    std::vector<f32> p;
    for (u32 i = 0; i < 500; i++) p.insert(p.end(), {(f32)i, 2.0f * (f32)i, 0.0f});
    // The outputs start at 9 so that the zeros checked below must have been written by the call.
    f32 lo[3] = {0, 0, 0}, hi[3] = {499, 998, 0}, up[3] = {9, 9, 9}, offset = 9, confidence = 9;
    splat_estimate_ground_plane(p.data(), 12, 500, lo, hi, up, &offset, &confidence);
    EXPECT_EQ(up[0] + up[1] + up[2] + offset + confidence, 0.0f);
    SplatPlaneCandidate c;
    splat_plane_candidate_init(&c);
    splat_ransac_plane(p.data(), 500, 1.0f, 0, 600, &c);
    EXPECT_EQ(c.score, -1.0);
    EXPECT_EQ(c.hypothesis, 0xFFFFFFFFu);
}

// Score decides first and the lower hypothesis index breaks a tie: 3 beats 9 at score 4, but index
// 1 at score 3 does not replace it.
TEST(SplatOrient, candidates_tie_to_the_lower_hypothesis) {
    SplatPlaneCandidate a, b;
    splat_plane_candidate_init(&a);
    splat_plane_candidate_init(&b);
    a.score = b.score = 4.0;
    a.hypothesis = 9;
    b.hypothesis = 3;
    splat_plane_candidate_take(&a, &b);
    EXPECT_EQ(a.hypothesis, 3u);
    b.hypothesis = 1, b.score = 3.0;
    splat_plane_candidate_take(&a, &b);
    EXPECT_EQ(a.hypothesis, 3u);
}

}  // namespace
