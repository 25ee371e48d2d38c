// The clip decoder: the bit reader, smallest-three rotations, the sampler's edge cases on a hand
// laid clip and on encoder output, and round trips through the clip encoder.
#include <math.h>

#include <vector>

#include "engine/animation/animation_fixture.h"
#include "lib/data/reflect_print.h"
#include "lib/rng.h"
#include "support/animation_hand_clip.h"
#include "support/test_arena.h"

namespace {

// Compares the reader with a plain loop that fetches one bit at a time. Start bits 8 to 15 cover
// all eight offsets within a byte, and width 0 must give 0. The furthest bit touched is 15 + 32 -
// 1 = 46, in byte 5, well inside the 32-byte stream.
TEST(AnimationClip, bits_read_at_every_sub_byte_offset_and_width) {
    Pcg32 g;
    pcg32_seed(&g, 77, 3);
    std::vector<u8> stream(32);
    for (u8& b : stream) b = (u8)pcg32_next(&g);
    std::vector<u32> widths;
    for (u32 w = 0; w <= 24; w++) widths.push_back(w);
    widths.push_back(32);  // the code 24 reads a raw float
    for (u64 bit = 8; bit < 16; bit++)
        for (u32 w : widths) {
            u32 want = 0;
            // Bits are numbered from the top of each byte and the first one read becomes the most
            // significant. Bit 10, for example, is in byte 1 and is reached with a shift of 7 - 2
            // = 5.
            for (u32 i = 0; i < w; i++) want = want << 1 | ((stream[(bit + i) >> 3] >> (7 - ((bit + i) & 7))) & 1u);
            EXPECT_EQ(animation_bits_read(stream.data(), bit, w), want) << "bit " << bit << " width " << w;
        }
}

// The dropped component follows from unit length: sqrt(1 - 0.01 - 0.04 - 0.09) is about 0.927. The
// other three keep their order around it, so index 1 gives (0.1, 0.927, 0.2, 0.3).
TEST(AnimationClip, smallest_three_rebuilds_the_dropped_component_at_its_index) {
    for (u32 index = 0; index < 4; index++) {
        f32 q[4];
        animation_quat_from_smallest_three(0.1f, 0.2f, 0.3f, index, q);
        f32 d = sqrtf(1.0f - 0.01f - 0.04f - 0.09f);
        std::vector<f32> want = {0.1f, 0.2f, 0.3f};
        want.insert(want.begin() + index, d);
        for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(q[i], want[i]) << "index " << index;
    }
}

// One root joint with a translation track (x only) over n samples, non-looping unless the last
// sample repeats the first.
AnimFixtureClip x_track(const std::vector<f32>& xs, f32 length = 1.0f) {
    AnimFixtureClip c(1, 0, (u32)xs.size());
    c.length = length;
    c.tolerance = 1e-4f;
    // Track 0 is the translation of joint 0; its rotation and scale are tracks 1 and 2 and are
    // left at the fixture's defaults.
    for (u32 k = 0; k < xs.size(); k++) c.set(0, k, xs[k]);
    return c;
}

f32 sample_x(const AnimationBlobAsset* clip, f32 time) {
    AnimationState s = anim_test_state(clip, time);
    JointPose p = {};
    animation_sample_clip(&s, &p, 1, nullptr);
    return p.translation[0];
}

TEST(AnimationClip, sample_position_edge_cases) {
    TestArena arena;
    const AnimationBlobAsset* loop = anim_test_encode(x_track({0, 1, 2, 3, 0}), arena.get());
    const AnimationBlobAsset* once = anim_test_encode(x_track({0, 1, 2, 3}), arena.get());
    ASSERT_TRUE(loop && once);
    ASSERT_EQ(loop->loop_wrap, 1u) << "the repeated last sample makes the clip loop";
    // Five samples went in; the repeated last one is dropped, as wrapping to sample 0 replaces it.
    ASSERT_EQ(loop->num_samples, 4u);
    ASSERT_EQ(once->loop_wrap, 0u);
    struct Case {
        const AnimationBlobAsset* clip;
        f32 time, want;
        const char* what;
    };
    const Case cases[] = {
        {loop, 1.0f, 0.0f, "looping clip at length is sample 0 (x = N wraps)"},
        {loop, 0.99f, 3.0f + (0.0f - 3.0f) * 0.96f, "just below length runs from the last sample towards sample 0"},
        {loop, 0.125f, 0.5f, "between samples 0 and 1"},
        {once, 1.0f, 3.0f, "non-looping clip at length is the last sample"},
        {once, 7.0f, 3.0f, "past length clamps to the last sample"},
        {once, -2.0f, 0.0f, "negative times give sample 0"},
        {once, NAN, 0.0f, "a NaN time gives sample 0"},
        {once, 0.5f, 1.5f, "halfway"},
    };
    for (const Case& c : cases) EXPECT_NEAR(sample_x(c.clip, c.time), c.want, 2e-3f) << c.what;
}

// With two samples over one second, the time equals the fraction between them. Plain interpolation
// would give 5 at 0.5, whereas a held track keeps the earlier sample until the fraction reaches
// the threshold.
TEST(AnimationClip, held_track_switches_at_0_999_not_at_half) {
    TestArena arena;
    AnimFixtureClip c = x_track({0, 10});
    c.step[0] = 1;
    const AnimationBlobAsset* clip = anim_test_encode(c, arena.get());
    ASSERT_TRUE(clip);
    const u8* classes = (const u8*)blob_ptr_get(&clip->track_class, 1, blob_type_hash("u8"), "u8");
    // Confirms that the encoder kept the step flag, without which the samples below would test
    // ordinary interpolation.
    ASSERT_TRUE(classes[0] & ANIM_TRACK_STEP);
    EXPECT_NEAR(sample_x(clip, 0.5f), 0.0f, 1e-3f);
    EXPECT_NEAR(sample_x(clip, 0.998f), 0.0f, 1e-3f);
    EXPECT_NEAR(sample_x(clip, 0.9995f), 10.0f, 1e-3f);
}

// A quaternion and its negation describe the same rotation, so when the dot product of the two
// ends is negative, one of them has to be negated before blending. Otherwise the blend takes the
// longer arc.
TEST(AnimationClip, opposite_hemisphere_rotations_interpolate_the_short_way) {
    TestArena arena;
    AnimFixtureClip c(1, 0, 2);
    c.tolerance = 1e-4f;
    // The dot product with the first key is about -0.056, just below zero. The largest components,
    // 0.7 here and 0.8 in the first key, are positive, which matches the positive root that
    // rebuilds a dropped component, so both keys keep their signs through encoding.
    f32 q1[4] = {-0.6f, 0.7f, 0.0f, 0.38f};
    f32 n = sqrtf(q1[0] * q1[0] + q1[1] * q1[1] + q1[3] * q1[3]);
    c.set(1, 0, 0.6f, 0.0f, 0.0f, 0.8f);
    c.set(1, 1, q1[0] / n, q1[1] / n, 0.0f, q1[3] / n);
    const AnimationBlobAsset* clip = anim_test_encode(c, arena.get());
    ASSERT_TRUE(clip);
    JointPose a = {}, b = {}, mid = {};
    AnimationState s = anim_test_state(clip, 0.0f);
    animation_sample_clip(&s, &a, 1, nullptr);
    s.time = 1.0f;
    animation_sample_clip(&s, &b, 1, nullptr);
    ASSERT_LT(animation_quat_dot(a.rotation, b.rotation), 0.0f) << "the decoded ends lie on opposite hemispheres";
    s.time = 0.5f;
    animation_sample_clip(&s, &mid, 1, nullptr);
    f32 want[4];
    // The reference is the halfway blend with b negated, normalised afterwards because a linear
    // blend of unit quaternions is shorter than 1.
    for (u32 i = 0; i < 4; i++) want[i] = -b.rotation[i] * 0.5f + a.rotation[i] * 0.5f;
    animation_quat_normalize(want, want);
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(mid.rotation[i], want[i], 1e-5f) << i;
    EXPECT_GT(animation_quat_dot(mid.rotation, a.rotation), 0.5f);
}

// Uses a clip laid out by hand, so that particular width codes are exercised without depending on
// what the encoder would choose.
TEST(AnimationClip, width_zero_gives_the_segment_minimum_and_code_24_the_raw_float) {
    TestArena arena;
    AnimHandClip h = anim_hand_clip(arena.get());
    JointPose p = {};
    f32 curve = -1.0f;
    AnimationState s = anim_test_state(h.blob(), 0.0f);
    animation_sample_clip(&s, &p, 1, &curve);
    // The stored minimum is the fraction 51 / 255 = 0.2 of a clip range that starts at -1 and
    // spans 4, which makes -0.2.
    EXPECT_FLOAT_EQ(p.translation[0], (4.0f * 51.0f / 255.0f) - 1.0f) << "width 0: the segment minimum";
    EXPECT_FLOAT_EQ(p.translation[2], 10.0f);
    // Raw (0, 0.6, 0) with index 3: clip and segment ranges of those components are not applied.
    EXPECT_FLOAT_EQ(p.rotation[0], 0.0f);
    EXPECT_FLOAT_EQ(p.rotation[1], 0.6f);
    // Index 3 means w was dropped: sqrt(1 - 0.36) = 0.8.
    EXPECT_FLOAT_EQ(p.rotation[3], 0.8f);
    EXPECT_FLOAT_EQ(p.scale, 2.0f);
    EXPECT_FLOAT_EQ(curve, 0.25f);
    // Sample 3 of the second segment: the held rotation takes its index from the rate byte.
    s.time = 1.0f;
    animation_sample_clip(&s, &p, 1, nullptr);
    EXPECT_FLOAT_EQ(p.translation[0], 3.0f);
    EXPECT_FLOAT_EQ(p.rotation[1], 0.8f);
    EXPECT_FLOAT_EQ(p.rotation[3], 0.6f);
}

// Three joints and two curves, all animated differently, over 40 samples (two segments).
AnimFixtureClip busy_clip() {
    // The first and last samples differ, so the clip does not loop and all 40 samples are kept.
    AnimFixtureClip c(3, 2, 40);
    c.length = 2.0f;
    c.tolerance = 1e-4f;
    c.parents = {-1, 0, 1};
    // Joint j owns tracks 3j (translation), 3j + 1 (rotation) and 3j + 2 (scale). The curves come
    // after all joints, here as tracks 9 and 10.
    for (u32 k = 0; k < c.N; k++) {
        f32 t = (f32)k / (f32)(c.N - 1);
        for (u32 j = 0; j < 3; j++) {
            c.set(3 * j, k, sinf(3 * t + (f32)j), 0.5f * t, cosf(2 * t) * (f32)(j + 1));
            f32 a = t * (1.0f + (f32)j);
            // Unit length by construction, since 0.6 squared plus 0.8 squared is 1.
            c.set(3 * j + 1, k, sinf(a) * 0.6f, 0.0f, sinf(a) * 0.8f, cosf(a));
            c.set(3 * j + 2, k, 1.0f + 0.25f * t * (f32)j + 0.1f * t);
        }
        c.set(9, k, t);
        c.set(10, k, 1.0f - t * t);
    }
    return c;
}

// Each sample is checked twice: closely against a second decoder of the same blob, then more
// loosely against the source values, where the loss from quantisation shows.
TEST(AnimationClip, encoder_round_trip_stays_within_the_quantisation_bound) {
    TestArena arena;
    AnimFixtureClip c = busy_clip();
    const AnimationBlobAsset* clip = anim_test_encode(c, arena.get());
    ASSERT_TRUE(clip);
    // Ensures that the loop below crosses a segment boundary.
    ASSERT_GE(clip->segment_count, 2u);
    AnimationBlobReader reader;
    animation_blob_reader_init(&reader, clip, arena.get());
    for (u32 k = 0; k < c.N; k++) {
        // Hits sample k itself, so interpolation adds next to nothing to the error.
        AnimationState s = anim_test_state(clip, c.length * (f32)k / (f32)(c.N - 1));
        JointPose got[3], ref[3];
        f32 curves[2], ref_curves[2];
        animation_sample_clip(&s, got, 3, curves);
        animation_blob_sample_pose(&reader, k, ref, ref_curves);
        for (u32 j = 0; j < 3; j++) {
            anim_test_expect_pose_near(got[j], ref[j], 2e-4f, "against the blob's own decoder");
            const f32* src_t = c.at(3 * j, k);
            const f32* src_q = c.at(3 * j + 1, k);
            for (u32 i = 0; i < 3; i++) EXPECT_NEAR(got[j].translation[i], src_t[i], 5e-3f) << "joint " << j;
            // The absolute value accepts a decoded quaternion of opposite sign, which is the same
            // rotation.
            EXPECT_GT(fabsf(animation_quat_dot(got[j].rotation, src_q)), 0.9999f) << "joint " << j << " sample " << k;
            EXPECT_NEAR(got[j].scale, c.at(3 * j + 2, k)[0], 5e-3f);
        }
        EXPECT_NEAR(curves[0], c.at(9, k)[0], 5e-3f);
        EXPECT_NEAR(curves[1], c.at(10, k)[0], 5e-3f);
    }
}

// The times include both ends of the two-second clip. Curves must not depend on how many poses the
// caller asks for.
TEST(AnimationClip, fewer_poses_than_joints_still_give_the_curves_and_weight_scales_every_number) {
    TestArena arena;
    const AnimationBlobAsset* clip = anim_test_encode(busy_clip(), arena.get());
    ASSERT_TRUE(clip);
    for (f32 time : {0.0f, 0.37f, 1.2f, 2.0f}) {
        JointPose all[3], one[3], half[3];
        f32 c_all[2], c_one[2], c_half[2];
        AnimationState s = anim_test_state(clip, time);
        animation_sample_clip(&s, all, 3, c_all);
        JointPose untouched = {{7, 7, 7}, {7, 7, 7, 7}, 7};
        one[1] = one[2] = untouched;
        animation_sample_clip(&s, one, 1, c_one);
        // A tolerance of 0 demands identical values, so a shorter pose count may not change how
        // joint 0 is decoded.
        anim_test_expect_pose_near(one[0], all[0], 0.0f, "joint 0");
        anim_test_expect_pose_near(one[1], untouched, 0.0f, "poses beyond pose_count are left as they were");
        EXPECT_EQ(c_one[0], c_all[0]);
        EXPECT_EQ(c_one[1], c_all[1]);
        s.weight = 0.5f;
        animation_sample_clip(&s, half, 3, c_half);
        for (u32 j = 0; j < 3; j++) {
            for (u32 i = 0; i < 3; i++) EXPECT_FLOAT_EQ(half[j].translation[i], all[j].translation[i] * 0.5f);
            // Weight scales the rotation as well, so at 0.5 the quaternion has length 0.5 and
            // needs normalising before use as a rotation.
            for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(half[j].rotation[i], all[j].rotation[i] * 0.5f);
            EXPECT_FLOAT_EQ(half[j].scale, all[j].scale * 0.5f);
        }
        EXPECT_FLOAT_EQ(c_half[1], c_all[1] * 0.5f);
    }
}

// The value 7 is a marker that any write would disturb. The first call has no state at all, the
// second a zeroed state whose clip pointer is null.
TEST(AnimationClip, null_state_or_clip_writes_nothing) {
    JointPose p = {{7, 7, 7}, {7, 7, 7, 7}, 7};
    animation_sample_clip(nullptr, &p, 1, nullptr);
    AnimationState s = {};
    animation_sample_clip(&s, &p, 1, nullptr);
    EXPECT_EQ(p.scale, 7.0f);
}

// Looks for single parts of the printed text, so new fields or another order do not break the
// test, but renaming a listed field or changing the two-decimal format does.
TEST(AnimationClip, playback_record_and_joint_pose_are_reflected) {
    AnimationState s = {};
    s.time = 0.25f;
    s.weight = 0.5f;
    s.loop = 1;
    s.lod_shift = 3;
    s.lod_skipped = 7;
    char text[512];
    reflect_format_value(text, sizeof text, &s, &animation_state_type);
    std::string got = text;
    for (const char* part : {"AnimationState", "time: 0.25", "weight: 0.50", "lod_shift: 3", "lod_skipped: 7"})
        EXPECT_NE(got.find(part), std::string::npos) << part << " in " << got;
    JointPose p = {{1, 2, 3}, {0, 0, 0, 1}, 2};
    reflect_format_value(text, sizeof text, &p, &joint_pose_type);
    got = text;
    EXPECT_NE(got.find("scale: 2.00"), std::string::npos) << got;
    EXPECT_NE(got.find("translation"), std::string::npos) << got;
}

}  // namespace
