// Playing states: advancing time, the level-of-detail decision, sampling through remaps, weighted
// sums and their normalization, and pose records filled by evaluation and interpolation.
#include <math.h>

#include "engine/animation/animation_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

TEST(AnimationState, advance_loops_clamps_and_skips_weight_zero) {
    TestArena arena;
    const AnimationBlobAsset* clip = anim_test_ramp_clip(arena.get(), 0, 1);
    ASSERT_TRUE(clip);
    struct Case {
        f32 time, speed, weight, dt;
        u32 loop;
        f32 want;
        const char* what;
    };
    // The clip has length 1 and the step is dt times speed: 0.1 - 0.25 = -0.15 wraps to 0.85, and
    // 0.9 + 0.25 = 1.15 wraps to 0.15 when looping but stops at 1 otherwise. A step that is not
    // finite must not reach the stored time, since adding to NaN gives NaN again on each later
    // step.
    const Case cases[] = {
        {0.1f, -1.0f, 1.0f, 0.25f, 1, 0.85f, "looping backwards wraps below 0"},
        {0.9f, 1.0f, 1.0f, 0.25f, 1, 0.15f, "looping forwards wraps past the end"},
        {0.9f, 1.0f, 1.0f, 0.25f, 0, 1.0f, "non-looping runs to length"},
        {1.0f, 1.0f, 1.0f, 0.25f, 0, 1.0f, "and stays there"},
        {0.2f, 1.0f, 0.0f, 0.25f, 1, 0.2f, "weight 0 does not advance"},
        {0.2f, 1.0f, 1.0f, NAN, 0, 0.0f, "a NaN step clamps to 0"},
        {0.2f, 1.0f, 1.0f, NAN, 1, 0.0f, "looping: a NaN step starts over at 0"},
        {0.2f, 1.0f, 1.0f, INFINITY, 1, 0.0f, "looping: so does an infinite one"},
    };
    for (const Case& c : cases) {
        AnimationState s = anim_test_state(clip, c.time, c.weight);
        s.speed = c.speed;
        s.loop = c.loop;
        animation_state_advance(&s, c.dt);
        EXPECT_NEAR(s.time, c.want, 1e-6f) << c.what;
    }
}

TEST(AnimationState, lod_decision_by_band_phase_and_interpolation_limit) {
    // The first three values are the metric thresholds of the bands. Then come the four periods 1,
    // 2, 4 and 8, the period 16 for a metric that is not positive, and the interpolation limit 8.
    AnimationLodTable table = {0.5f, 0.2f, 0.1f, 1, 2, 4, 8, 16, 8};
    struct Case {
        f32 metric;
        u32 frame;
        u16 phase;
        u8 skipped_before;
        u32 evaluate, interpolate;
        f32 alpha;
        u8 skipped_after;
        const char* what;
    };
    // The remainder r is (frame + phase) % period, and 0 means evaluate. In the first row (10 + 1)
    // % 4 = 3, so the counter goes from 2 to 3 and alpha is 3 / 4. One frame later 12 % 4 = 0
    // evaluates and clears the counter. The phase lets states with the same period evaluate on
    // different frames.
    const Case cases[] = {
        {0.15f, 10, 1, 2, 0, 1, 3.0f / 4.0f, 3, "period 4, r = 3: interpolate at skipped / period"},
        {0.15f, 11, 1, 3, 1, 0, 0.0f, 0, "r = 0: evaluate and reset the counter"},
        {0.05f, 10, 1, 0, 0, 0, 0.0f, 1, "period 8 is not below 8: hold"},
        {0.9f, 7, 0, 5, 1, 0, 0.0f, 0, "period 1 evaluates every frame"},
        {NAN, 3, 0, 255, 0, 0, 0.0f, 255, "NaN is not positive: period_zero 16; the counter saturates"},
    };
    for (const Case& c : cases) {
        AnimationUpdateDesc d = {0.016f, c.metric, c.frame, &table};
        u8 skipped = c.skipped_before;
        AnimationUpdateResult r = animation_lod_decide(&d, c.phase, &skipped);
        EXPECT_EQ(r.evaluate, c.evaluate) << c.what;
        EXPECT_EQ(r.interpolate, c.interpolate) << c.what;
        EXPECT_FLOAT_EQ(r.alpha, c.alpha) << c.what;
        // Both flags are 0 or 1, so their union says whether the pose moved; a held frame reports
        // no change.
        EXPECT_EQ(r.changed, c.evaluate | c.interpolate) << c.what;
        EXPECT_EQ(skipped, c.skipped_after) << c.what;
    }
    // Without a table there is no period to apply, so the state is evaluated. A null state is
    // accepted too and reports no change.
    AnimationUpdateDesc none = {0.016f, 0.0f, 0, nullptr};
    u8 skipped = 0;
    EXPECT_EQ(animation_lod_decide(&none, 0, &skipped).evaluate, 1u);
    EXPECT_EQ(animation_state_update(nullptr, &none).changed, 0u);
}

// Frames skipped under a long period and then counted against a shorter one: the output moves no
// further than the last evaluation.
TEST(AnimationState, lod_band_change_to_a_shorter_period_never_extrapolates) {
    // The limit 17 lets period 16 interpolate, as 16 is below 17, so long runs of skipped frames
    // can meet a shorter period.
    AnimationLodTable table = {0.5f, 0.2f, 0.1f, 2, 4, 16, 16, 16, 17};
    struct Step {
        f32 metric;
        u32 frame;
    };
    // Period 16 from frame 0, period 4 at frames 6 and 7, period 16 again, then period 2 at frame 21.
    const Step steps[] = {{0.15f, 0},  {0.15f, 1},  {0.15f, 2},  {0.15f, 3},  {0.15f, 4},
                          {0.15f, 5},  {0.3f, 6},   {0.3f, 7},   {0.3f, 8},   {0.15f, 16},
                          {0.15f, 17}, {0.15f, 18}, {0.15f, 19}, {0.15f, 20}, {0.6f, 21}};
    // The counter carries over from step to step. Frames 1 to 5 leave 5 skipped, so frame 6 with
    // period 4 would interpolate at 6 / 4 = 1.5 without a bound. Frame 16 evaluates again, and
    // after four more skips frame 21 with period 2 would reach 5 / 2 = 2.5.
    u8 skipped = 0;
    for (const Step& s : steps) {
        AnimationUpdateDesc d = {0.016f, s.metric, s.frame, &table};
        AnimationUpdateResult r = animation_lod_decide(&d, 0, &skipped);
        EXPECT_LE(r.alpha, 1.0f) << "frame " << s.frame << ", " << (u32)skipped << " skipped";
        EXPECT_GE(r.alpha, 0.0f) << "frame " << s.frame;
    }
}

// The rotation is about z. Inputs such as (-0.3, 0.954) are rounded, so the quaternion is
// normalized before a clip is made from it.
JointPose rotation_pose(f32 x, f32 qz, f32 qw) {
    JointPose p = {{x, 0, 0}, {0, 0, qz, qw}, 1};
    animation_quat_normalize(p.rotation, p.rotation);
    return p;
}

TEST(AnimationState, weighted_sum_blends_opposite_hemispheres_the_short_way) {
    TestArena arena;
    // The dot product is -0.3 * 0.98 + 0.954 * 0.199, about -0.10, so these two quaternions lie on
    // opposite hemispheres.
    JointPose pa = rotation_pose(1, -0.3f, 0.954f), pb = rotation_pose(5, 0.98f, 0.199f);
    const AnimationBlobAsset* a = anim_test_constant_clip(arena.get(), pa);
    const AnimationBlobAsset* b = anim_test_constant_clip(arena.get(), pb);
    AnimationState sa = anim_test_state(a, 0.0f, 1.0f), sb = anim_test_state(b, 0.0f, 3.0f);
    JointPose da, db;
    // The expected sum has to start from the decoded values, which may differ from pa and pb in
    // rounding or in sign.
    animation_sample_pose(&sa, &da, 1);
    animation_sample_pose(&sb, &db, 1);
    ASSERT_LT(animation_quat_dot(da.rotation, db.rotation), 0.0f) << "decoded on opposite hemispheres";
    JointPose out;
    AnimationAccumulator acc;
    animation_accumulator_init(&acc, &out, 1);
    animation_accumulate(&acc, &sa);
    animation_accumulate(&acc, &sb);
    AnimationState zero = anim_test_state(a, 0.0f, 0.0f);
    animation_accumulate(&acc, &zero);  // weight 0 contributes nothing
    EXPECT_EQ(acc.total_weight, 4.0f);
    animation_accumulator_normalize(&acc);
    f32 want[4];
    // b is subtracted because its dot product with a is negative. Adding it as stored would blend
    // the long way round.
    for (u32 i = 0; i < 4; i++) want[i] = da.rotation[i] - 3.0f * db.rotation[i];
    animation_quat_normalize(want, want);
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(out.rotation[i], want[i], 1e-5f) << i;
    EXPECT_NEAR(out.translation[0], (1.0f + 15.0f) / 4.0f, 1e-4f);
    EXPECT_NEAR(out.scale, 1.0f, 1e-5f);
}

TEST(AnimationState, remapped_states_share_morph_targets_and_rest_poses_by_weight) {
    TestArena arena;
    AnimTestModel m;
    m.joints.resize(2);
    m.joints[0].name = "Root";
    m.joints[1].name = "Tail";  // no clip joint drives it: its rest pose
    m.joints[1].parent = 0;
    // The minus sign puts joint 1 at y = 2, the value its rest pose must give back.
    m.joints[1].inverse_bind[13] = -2.0f;
    m.meshes = {{"Face", {"Blink"}}};
    const ModelBlobAsset* model = m.build(arena.get());
    JointPose p = rotation_pose(0, 0, 1);
    const AnimationBlobAsset* a = anim_test_constant_clip(arena.get(), p, {0.4f}, {"Face", "Blink"});
    const AnimationBlobAsset* b = anim_test_constant_clip(arena.get(), p, {0.8f}, {"Face", "Blink"});
    // A remap is made for one pair of clip and model, so each clip gets its own.
    AnimationRemap* ra = animation_remap_create(arena.get(), a, model);
    AnimationRemap* rb = animation_remap_create(arena.get(), b, model);
    ASSERT_TRUE(ra && rb && ra->joint_map);
    AnimationState sa = anim_test_state(a, 0.0f, 1.0f), sb = anim_test_state(b, 0.0f, 3.0f);
    sa.remap = ra, sb.remap = rb;
    JointPose out[2];
    // Starts at -1 so that the check after attaching proves the zeroing.
    f32 weight = -1.0f;
    AnimationAccumulator acc;
    animation_accumulator_init(&acc, out, 2);
    animation_accumulator_set_curves(&acc, &weight, 1);
    EXPECT_EQ(weight, 0.0f) << "attaching zeroes the curves";
    animation_accumulate(&acc, &sa);
    animation_accumulate(&acc, &sb);
    animation_accumulator_normalize(&acc);
    EXPECT_NEAR(weight, (0.4f * 1 + 0.8f * 3) / 4, 2e-3f);
    // The rest pose enters once per state with that state's weight: 2 * 1 + 2 * 3 = 8, and 8 / 4 =
    // 2. Added without weights it would come out as 4 / 4 = 1.
    EXPECT_NEAR(out[1].translation[1], 2.0f, 1e-5f) << "rest pose, weighted before the sum";
    EXPECT_NEAR(out[1].rotation[3], 1.0f, 1e-5f);
    EXPECT_NEAR(out[1].scale, 1.0f, 1e-5f);
    // Without a remap a clip produces no morph-target weights.
    f32 curves[1] = {0};
    AnimationState plain = anim_test_state(a, 0.0f);
    animation_sample_state(&plain, out, 1, curves, 1);
    EXPECT_EQ(curves[0], 0.0f);
    f32 own = 0;
    animation_sample_curves(&sa, &own);
    EXPECT_NEAR(own, 0.4f, 2e-3f) << "clip order at weight 1";
}

TEST(AnimationState, double_buffered_record_shows_the_evaluation_before_the_last) {
    TestArena arena;
    const AnimationBlobAsset* clip = anim_test_ramp_clip(arena.get(), 0, 10);
    JointPose local, prev, next;
    // The record only points at the three arrays, which the test owns. The two latest evaluations
    // lie in previous and next, and local is the pose shown.
    AnimationPose pose = {};
    pose.joint_count = 1;
    pose.local = &local;
    pose.previous = &prev;
    pose.next = &next;
    AnimationState s = anim_test_state(clip, 0.2f);
    animation_state_evaluate(&s, &pose);
    EXPECT_EQ(s.lod_primed, 1u);
    EXPECT_NEAR(local.translation[0], 2.0f, 1e-3f) << "the first evaluation primes both buffers";
    s.time = 0.6f;
    // The ramp runs from 0 to 10, so time 0.6 decodes to 6. That goes into next, the 2 from before
    // stands in previous, and local shows previous, so that the following frames can move towards
    // the newer pose.
    animation_state_evaluate(&s, &pose);
    EXPECT_NEAR(local.translation[0], 2.0f, 1e-3f);
    EXPECT_NEAR(next.translation[0], 6.0f, 1e-3f);
    // Interpolation runs from previous to next: 2 + 0.25 * (6 - 2) = 3.
    animation_pose_interpolate(&pose, 0.25f);
    EXPECT_NEAR(local.translation[0], 3.0f, 1e-3f);
    // Per-joint blend with its own factor.
    JointPose a[2] = {rotation_pose(0, 0, 1), rotation_pose(0, 0, 1)},
              b[2] = {rotation_pose(4, 0, 1), rotation_pose(8, 0, 1)};
    const f32 f[2] = {0.5f, 0.25f};
    JointPose o[2];
    // 4 * 0.5 and 8 * 0.25 both give 2, so applying one factor to both joints would miss on one of
    // them.
    animation_poses_blend(o, a, b, f, 2);
    EXPECT_FLOAT_EQ(o[0].translation[0], 2.0f);
    EXPECT_FLOAT_EQ(o[1].translation[0], 2.0f);
}

}  // namespace
