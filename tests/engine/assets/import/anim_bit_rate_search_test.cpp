// The bit-rate search: the shell distance and tolerance from the skeleton's size, widths that grow
// until the tolerance holds for every joint (siblings whose parent a later one widens too), tracks
// constant within a segment dropped to no bits, long chains, and the same result on every run.
#include <math.h>

#include "engine/assets/import/anim_fixture.h"
#include "support/test_arena.h"

namespace {

// A chain of n joints, each bone `bone` long along y, every joint swaying about z.
AnimFixtureClip chain_clip(u32 n, u32 samples, f32 bone, f32 sway) {
    AnimFixtureClip c(n, 0, samples);
    for (u32 j = 0; j < n; j++) {
        c.parents[j] = (i32)j - 1;
        for (u32 k = 0; k < samples; k++) {
            f32 t = (f32)k / (f32)(samples - 1), a = sway * sinf(6.0f * t + 0.3f * j);
            c.set(3 * j, k, 0.0f, j ? bone : 0.0f, 0.0f);
            c.set(3 * j + 1, k, 0.0f, 0.0f, sinf(a / 2), cosf(a / 2));
        }
    }
    return c;
}

TEST(AnimBitRateSearch, shell_distance_and_tolerance_follow_the_skeleton_size) {
    struct Case {
        u32 joints;
        f32 bone, tolerance;
        f32 base, want_tolerance;
        const char* what;
    };
    const Case cases[] = {
        {4, 0.6f, 0, 1.8f / 60, 1.8f / 18000, "longest chain 1.8: base 0.03, tolerance 0.0001"},
        {3, 0.2f, 0, 1.0f / 60, 1.0f / 18000, "smaller than 1 unit: base 1/60"},
        {4, 0.6f, 0.01f, 1.8f / 60, 0.01f, "a given tolerance stands"},
    };
    for (const Case& c : cases) {
        TestArena arena;
        AnimFixtureClip clip = chain_clip(c.joints, 8, c.bone, 0.0f);
        clip.tolerance = c.tolerance;
        std::vector<f32> distance;
        std::vector<u32> order;
        AnimShell shell = anim_fixture_shell(clip, arena.arena, &distance, &order);
        EXPECT_NEAR(shell.tolerance, c.want_tolerance, 1e-7f) << c.what;
        EXPECT_NEAR(distance[c.joints - 1], c.base, 1e-6f) << c.what << ": the leaf keeps the base";
        EXPECT_NEAR(distance[0], c.base + c.bone * (c.joints - 1), 1e-5f) << c.what << ": parents add their bones";
    }
    TestArena arena;
    AnimFixtureClip clip = chain_clip(2, 4, 0.5f, 0.0f);
    for (u32 k = 0; k < 4; k++) clip.at(5, k)[0] = 2.0f;
    std::vector<f32> distance;
    std::vector<u32> order;
    anim_fixture_shell(clip, arena.arena, &distance, &order);
    EXPECT_NEAR(distance[1], 2.0f / 60, 1e-6f) << "scaled by 2 in object space: twice the base";
}

TEST(AnimBitRateSearch, joints_are_ordered_by_depth_with_cycles_last) {
    TestArena arena;
    AnimFixtureClip clip(5, 0, 2);
    clip.parents = {2, -1, 1, 4, 3};  // 1 -> 2 -> 0, and 3 <-> 4
    std::vector<f32> distance;
    std::vector<u32> order;
    anim_fixture_shell(clip, arena.arena, &distance, &order);
    EXPECT_EQ(order, (std::vector<u32>{1, 2, 0, 3, 4}));
}

TEST(AnimBitRateSearch, widths_grow_until_the_tolerance_holds) {
    const f32 tolerances[] = {0.01f, 0.001f, 0.0001f, 0.00001f};
    u64 previous_bits = 0;
    for (f32 tol : tolerances) {
        TestArena arena;
        AnimFixtureClip clip = chain_clip(6, 64, 0.3f, 0.9f);
        clip.tolerance = tol;
        const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
        ASSERT_NE(blob, nullptr);
        f32 tolerance = 0, worst = anim_fixture_worst_error(clip, blob, arena.arena, &tolerance);
        EXPECT_LE(worst, tol * 1.02f) << tol;
        EXPECT_GT(blob->sample_bits.size, previous_bits) << "a tighter tolerance takes more bits: " << tol;
        previous_bits = blob->sample_bits.size;
    }
}

TEST(AnimBitRateSearch, a_track_constant_over_a_segment_takes_no_bits_there) {
    TestArena arena;
    AnimFixtureClip clip(1, 1, 64);
    for (u32 k = 0; k < 64; k++) {
        // Moves in segment 0 and is held at the clip minimum from segment 1 on (the loop trim leaves 63
        // samples: segments of 21), which every width
        // decodes exactly.
        f32 held = k < 21 ? 0.25f + (f32)k * 0.05f : 0.25f;
        clip.set(0, k, held, 0.0f, 0.0f);
        clip.set(3, k, held);
    }
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    ASSERT_EQ(blob->segment_count, 3u);
    ASSERT_EQ(blob->animated_track_count, 2u);
    const u8* rates = (const u8*)blob_rel_resolve(&blob->segment_bit_rate);
    EXPECT_GT(rates[0] & 31u, 0u);
    EXPECT_GT(rates[1] & 31u, 0u);
    for (u32 s = 1; s < 3; s++) {
        EXPECT_EQ(rates[2 * s] & 31u, 0u) << "translation, segment " << s;
        EXPECT_EQ(rates[2 * s + 1] & 31u, 0u) << "curve, segment " << s;
    }
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    f32 v[4];
    animation_blob_track_value(&r, 3, 40, v);
    EXPECT_EQ(v[0], 0.25f);
}

TEST(AnimBitRateSearch, long_chains_meet_the_tolerance) {
    TestArena arena;
    AnimFixtureClip clip = chain_clip(40, 48, 0.1f, 0.4f);
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    f32 tolerance = 0, worst = anim_fixture_worst_error(clip, blob, arena.arena, &tolerance);
    EXPECT_LE(worst, tolerance * 1.02f);
}

// A root with two children, every track moving: the second child's search widens the root's
// tracks, and the first child, within the tolerance at its own turn, was 1.37 times past it after.
TEST(AnimBitRateSearch, a_sibling_stays_within_the_tolerance_when_a_later_one_widens_their_parent) {
    // Per joint: the translation x y z swings in x and drifts in z, the rotation swings about the
    // axis, the scale breathes at twice the frequency.
    const f32 base[3][3] = {{0.0456776619f, 0.607189298f, 0.985162497f},
                            {0.844218135f, -0.0972762704f, 0.040928483f},
                            {-0.51963222f, 0.815289259f, -0.538231134f}};
    const f32 axis[3][3] = {{-0.623083523f, -0.335286507f, -0.706646928f},
                            {0.20110911f, 0.900674482f, -0.385150104f},
                            {0.587423309f, -0.522550981f, 0.617959811f}};
    // Angle amplitude (rad), frequency, phase, scale and its swing.
    const f32 motion[3][5] = {{1.84549178f, 5.22114996f, -0.0371082174f, 0.706023574f, 0.188069495f},
                              {1.51995145f, 4.89085669f, -0.439614741f, 1.30089784f, -0.17968277f},
                              {0.545402928f, 5.37440355f, -2.50682809f, 1.49498487f, 0.27687186f}};
    const u32 n = 83;
    AnimFixtureClip clip(3, 0, n);
    clip.parents = {-1, 0, 0};
    for (u32 j = 0; j < 3; j++) {
        const f32 *b = base[j], *m = motion[j];
        for (u32 k = 0; k < n; k++) {
            f32 t = (f32)k / (f32)(n - 1);
            clip.set(3 * j, k, b[0] + 0.2f * sinf(m[1] * t), b[1], b[2] + 0.1f * t);
            anim_fixture_axis_angle(clip.at(3 * j + 1, k), axis[j][0], axis[j][1], axis[j][2],
                                    m[0] * sinf(m[1] * t + m[2]));
            clip.set(3 * j + 2, k, m[3] * (1.0f + m[4] * sinf(2.0f * m[1] * t)));
        }
    }
    TestArena arena;
    const AnimationBlobAsset* blob = anim_fixture_encode(clip, arena.get());
    ASSERT_NE(blob, nullptr);
    f32 tolerance = 0, worst = anim_fixture_worst_error(clip, blob, arena.arena, &tolerance);
    EXPECT_LE(worst, tolerance * 1.02f);
}

TEST(AnimBitRateSearch, results_are_identical_across_runs) {
    TestArena a, b;
    AnimFixtureClip clip = chain_clip(8, 80, 0.25f, 1.1f);
    u32 size_a = 0, size_b = 0;
    const AnimationBlobAsset* first = anim_fixture_encode(clip, a.get(), &size_a);
    const AnimationBlobAsset* second = anim_fixture_encode(clip, b.get(), &size_b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(size_a, size_b);
    EXPECT_EQ(memcmp(first, second, size_a), 0);
}

}  // namespace
