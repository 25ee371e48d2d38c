// Inertialized transitions: quintic offsets, joint records, a layer's transition on joints and
// morph-target weights, and the history pools.
#include <math.h>

#include "engine/animation/animation_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Checks transitions that switch to the new clip at once and let the offset from the last output
// fade along a fifth-degree polynomial. The first tests pin down the polynomial and the record
// that holds one joint's offsets; the later ones drive a whole layer and compare its output with
// the same polynomial evaluated here. A layer needs its pools sized and some frames evaluated
// before a transition is requested, and the offset is taken in the evaluation after the request.
// The last two tests follow a layer whose history is absent or cannot be allocated.
TEST(AnimationInertial, quintic_coefficients) {
    struct Case {
        f32 x0, w0, T;
        f32 want[7];  // c5 .. c0, T1
        const char* what;
    };
    const Case cases[] = {
        {1, 0, 0.5f, {128, -240, 160, -40, 0, 1, 0.5f}, "at rest: the standard set"},
        {1, -20, 1, {-1024, 1280, -640, 160, -20, 1, 0.25f}, "fast approach: shortened to (1 - t / T1)^5"},
        {-2, 3, 1, {-5, 18, -22, 8, 3, -2, 1}, "negative offset: mirrored"},
        {1, 5, 1, {4, -15, 20, -10, 0, 1, 1}, "velocity away from the target is dropped"},
        {0, 5, 1, {0, 0, 0, 0, 0, 0, 0}, "no offset"},
        {1, 0, 0, {0, 0, 0, 0, 0, 0, 0}, "no time"},
        {NAN, 0, 1, {0, 0, 0, 0, 0, 0, 0}, "NaN offset"},
    };
    for (const Case& c : cases) {
        // In the second case (1 - t / T1)^5 has the starting slope -5 / T1, so a slope of -20
        // gives T1 = 0.25. Expanding (1 - 4t)^5 then gives c5 = -4^5 = -1024 and c4 = 5 * 4^4 =
        // 1280.
        AnimationInertialCurve q = animation_inertial_quintic(c.x0, c.w0, c.T);
        const f32 got[7] = {q.c5, q.c4, q.c3, q.c2, q.c1, q.c0, q.T1};
        for (u32 i = 0; i < 7; i++)
            EXPECT_NEAR(got[i], c.want[i], 1e-3f * (1 + fabsf(c.want[i]))) << c.what << " " << i;
    }
    AnimationInertialCurve q = animation_inertial_quintic(1, 0, 0.5f);
    // The evaluator gets only the address of c5, so the struct must keep c5 down to c0 next to
    // each other in this order.
    EXPECT_FLOAT_EQ(animation_inertial_eval(&q.c5, 1, q.T1, 0.0f), 1.0f);
    EXPECT_NEAR(animation_inertial_eval(&q.c5, 1, q.T1, 0.4999f), 0.0f, 1e-5f);
    // Compared exactly: from T1 on the result must be a true zero, not the rounding residue of the
    // polynomial that the line above tolerates.
    EXPECT_EQ(animation_inertial_eval(&q.c5, 1, q.T1, 0.5f), 0.0f);
    EXPECT_NEAR(angle_wrap_pi(4.0f), 4.0f - 6.2831855f, 1e-6f);
    EXPECT_NEAR(angle_wrap_pi(-4.0f), -4.0f + 6.2831855f, 1e-6f);
}

// The offset falls to zero without passing it, for slow, fast and much shortened approaches alike.
TEST(AnimationInertial, offset_keeps_its_sign_until_it_ends) {
    const f32 cases[][3] = {{1, -20, 1}, {1, -10.01f, 1}, {1, -9.9f, 1}, {-2, 30, 1}, {0.5f, -60, 0.5f}, {1, 0, 0.5f}};
    for (const auto& c : cases) {
        AnimationInertialCurve q = animation_inertial_quintic(c[0], c[1], c[2]);
        for (u32 i = 0; i <= 100; i++) {
            f32 offset = animation_inertial_eval(&q.c5, 1, q.T1, q.T1 * (f32)i / 100);
            // Dividing by the starting offset lets one lower bound serve both signs: for the case
            // that starts at -2, an offset of -1 becomes 0.5, and an overshoot to +1 would become
            // -0.5.
            EXPECT_GE(offset / c[0], -1e-6f) << c[0] << ", " << c[1] << " at " << i << "%";
        }
    }
}

TEST(AnimationInertial, rotation_of_350_degrees_is_10_about_the_negated_axis) {
    JointPose target = {{0, 0, 0}, {0, 0, 0, 1}, 1};
    // Quaternions hold half the angle, so 350 degrees enters as 175. Its w is negative, and the
    // short way round is 10 degrees about -z.
    f32 half = 175.0f * 3.14159265f / 180.0f;
    JointPose previous = {{0, 3, 4}, {0, 0, sinf(half), cosf(half)}, 1.5f};
    AnimationInertialJoint rec;
    // Passing the same pose as both earlier outputs means no starting velocity, so each offset
    // runs for the full 0.5 s.
    animation_inertial_joint_init(&rec, &target, &previous, &previous, 60.0f, 0.5f);
    EXPECT_NEAR(rec.coeffs[5][0], 10.0f * 3.14159265f / 180.0f, 1e-4f);
    EXPECT_NEAR(rec.axis[2], -1.0f, 1e-6f);
    // The offset (0, 3, 4) is stored as length 5 and unit direction (0, 0.6, 0.8), which leaves a
    // single scalar curve for translation.
    EXPECT_NEAR(rec.coeffs[5][1], 5.0f, 1e-5f) << "distance along the unit direction";
    EXPECT_NEAR(rec.direction[1], 0.6f, 1e-6f);
    EXPECT_NEAR(rec.coeffs[5][3], 0.5f, 1e-6f) << "scale offset";
    // Channels 0, 1 and 3 carry rotation, translation and scale here; channel 2 gets no curve from
    // these poses, which its zero duration shows.
    EXPECT_EQ(rec.durations[2], 0.0f);
    EXPECT_EQ(animation_inertial_joint_active(&rec, 0.1f), 1u);
    EXPECT_EQ(animation_inertial_joint_active(&rec, 0.5f), 0u);
    // Apply adds the offsets to the pose it is given, so it starts from a copy of the target. At
    // time 0 the offsets are whole and the sum is the previous pose.
    JointPose p = target;
    animation_inertial_joint_apply(&rec, &p, 0.0f);
    // The dot product is taken by magnitude because q and -q are the same rotation.
    EXPECT_NEAR(fabsf(animation_quat_dot(p.rotation, previous.rotation)), 1.0f, 1e-5f)
        << "starts at the previous output";
    EXPECT_NEAR(p.translation[2], 4.0f, 1e-5f);
    EXPECT_NEAR(p.scale, 1.5f, 1e-5f);
    JointPose same = target;
    animation_inertial_joint_init(&rec, &target, &same, &same, 60.0f, 0.5f);
    EXPECT_EQ(rec.durations[0] + rec.durations[1] + rec.durations[3], 0.0f) << "equal poses: no offsets";
}

// A layer evaluated into a one-joint record, with one morph-target weight bound through a remap.
struct InertialRig : AnimLayerRig {
    AnimTestModel model_def;
    const ModelBlobAsset* model = nullptr;
    const AnimationBlobAsset* low = nullptr;
    const AnimationBlobAsset* high = nullptr;
    AnimationRemap *low_remap = nullptr, *high_remap = nullptr;
    JointPose local = {};
    f32 weight = 0;
    AnimationPose pose = {};
    InertialRig() {
        model_def.joints.resize(1);
        model_def.joints[0].name = "Root";
        model_def.meshes = {{"Face", {"Blink"}}};
        model = model_def.build(arena.get());
        // The clips differ by 1 in x, and their weights by 1 as well, so one expected number
        // serves both the joint and the morph-target weight.
        JointPose p0 = {{0, 0, 0}, {0, 0, 0, 1}, 1}, p1 = {{1, 0, 0}, {0, 0, 0, 1}, 1};
        low = anim_test_constant_clip(arena.get(), p0, {0.0f}, {"Face", "Blink"});
        high = anim_test_constant_clip(arena.get(), p1, {1.0f}, {"Face", "Blink"});
        // Each clip has its own remap to the model; play() hands the matching one to every state.
        low_remap = animation_remap_create(arena.get(), low, model);
        high_remap = animation_remap_create(arena.get(), high, model);
        pose.joint_count = 1;
        // The pose points at members of this same object, so a copied rig would still write into
        // the original's storage.
        pose.local = &local;
        pose.weights = &weight;
        pose.weight_count = 1;
    }
    void play(const AnimationBlobAsset* clip, u32 mode, f32 blend) {
        animation_layer_play(&layer, clip, mode, blend, 1, 1, 0);
        // A play call can add or replace states, so the remaps are set again on all of them,
        // before the next evaluation needs them.
        for (u32 i = 0; i < animation_layer_state_count(&layer); i++) {
            AnimationState* s = animation_layer_state_at(&layer, i);
            s->remap = s->animation == low ? low_remap : high_remap;
        }
    }
    // Evaluates after every update without looking at the update's result, so the level-of-detail
    // test below uses its own frame function.
    void frame() {
        update(1.0f / 60.0f);
        animation_layer_evaluate(&layer, &pose);
    }
};

TEST(AnimationInertial, layer_transition_starts_at_the_last_output_and_decays_to_the_new_clip) {
    InertialRig r;
    // Joints and morph-target weights have separate history pools, and each is sized to the rig's
    // count of one.
    animation_layer_ensure_buffers(&r.layer, 1);
    animation_layer_ensure_curve_buffers(&r.layer, 1);
    r.play(r.low, ANIMATION_TRANSITION_SNAP, 0);
    // The constant clip gives equal outputs in these frames, so the transition starts without
    // velocity; the expected curve below uses 0 for it.
    r.frame();
    r.frame();
    TestLogCapture log;
    r.play(r.high, ANIMATION_TRANSITION_INERTIALIZE, 0.2f);
    EXPECT_TRUE(log.lines.empty()) << "history ready: no warning";
    // The request is only noted at this point. The offset needs the new clip's pose, which the
    // next evaluation produces.
    EXPECT_EQ(r.layer.inertialize_pending, 1u);
    r.frame();
    // The new pose plus the offset taken at one frame time (of a blend of 0.2 s plus that frame).
    const f32 dt = 1.0f / 60.0f;
    AnimationInertialCurve q = animation_inertial_quintic(1.0f, 0.0f, 0.2f + dt);
    // With T1 = 13/60 s, one frame is 1/13 of the curve. The offset there is about 0.949, so the
    // output has moved about 0.051 towards 1.
    f32 first = 1.0f - animation_inertial_eval(&q.c5, 1, q.T1, dt);
    EXPECT_NEAR(r.local.translation[0], first, 1e-5f);
    EXPECT_LT(r.local.translation[0], 0.06f) << "close to the previous output";
    EXPECT_NEAR(r.weight, first, 1e-3f) << "the morph-target weight too";
    f32 last = r.local.translation[0];
    u32 frames = 1;
    // The frame bound ends the loop with a failed count if the transition never finishes.
    while (r.layer.joint_active && frames < 100) {
        r.frame();
        frames++;
        EXPECT_GE(r.local.translation[0], last - 1e-6f) << "moves towards the new clip without overshoot";
        last = r.local.translation[0];
    }
    // 0.2 s plus the first frame: 13 frames of 1/60 s.
    EXPECT_EQ(frames, 13u);
    EXPECT_NEAR(r.local.translation[0], 1.0f, 1e-5f);
    // The loop above watched only the joint offsets; after one further frame the weight's offset
    // must have ended too.
    r.frame();
    EXPECT_NEAR(r.weight, 1.0f, 1e-3f);
    EXPECT_EQ(r.layer.curve_active, 0u);
}

// Evaluated every second frame as the level of detail asks: the offset runs on the time between
// evaluations, so the blend lasts as long as it does when every frame evaluates.
TEST(AnimationInertial, transition_under_a_level_of_detail_period_keeps_its_duration) {
    InertialRig r;
    animation_layer_ensure_buffers(&r.layer, 1);
    animation_layer_ensure_curve_buffers(&r.layer, 1);
    const AnimationLodTable table = {0.5f, 0.2f, 0.1f, 2, 2, 2, 2, 2, 8};
    const f32 dt = 1.0f / 60.0f;
    u32 frame_index = 0, evaluations = 0;
    auto frame = [&] {
        // The index advances on every call, evaluated or not, since the update picks the frames to
        // evaluate from it.
        AnimationUpdateDesc d = {dt, 1.0f, frame_index++, &table};
        AnimationUpdateResult res = animation_layer_update(&r.layer, &d);
        if (res.evaluate) {
            animation_layer_evaluate(&r.layer, &r.pose);
            evaluations++;
        }
        return res.evaluate;
    };
    r.play(r.low, ANIMATION_TRANSITION_SNAP, 0);
    for (u32 i = 0; i < 4; i++) frame();
    r.play(r.high, ANIMATION_TRANSITION_INERTIALIZE, 0.2f);
    // Restarted so that the evaluations of the old clip do not enter the final count.
    evaluations = 0;
    while (!frame()) {
    }
    // T1 is 14/60 s, and the first evaluation sits at 2/14 of it: the offset is about 0.848 and
    // the output about 0.152.
    AnimationInertialCurve q = animation_inertial_quintic(1.0f, 0.0f, 0.2f + 2 * dt);
    EXPECT_NEAR(r.local.translation[0], 1.0f - animation_inertial_eval(&q.c5, 1, q.T1, 2 * dt), 1e-5f)
        << "the first offset is taken two frames in";
    // The evaluation just made accounts for two frame times, so counting starts at 2.
    u32 frames = 2;
    while (r.layer.joint_active && frames < 100) {
        frame();
        frames++;
    }
    // 0.2 s plus the first two frames, in evaluations two frames apart.
    EXPECT_EQ(frames, 14u);
    // Evaluations at frames 2, 4 and so on up to 14 make seven.
    EXPECT_EQ(evaluations, 7u);
}

TEST(AnimationInertial, without_history_or_matching_pools_the_layer_snaps) {
    InertialRig r;
    TestLogCapture log;
    r.play(r.low, ANIMATION_TRANSITION_SNAP, 0);
    // No pool was sized and nothing was evaluated yet, so there is no earlier output to take an
    // offset from.
    r.play(r.high, ANIMATION_TRANSITION_INERTIALIZE, 0.2f);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "animation_layer: INERTIALIZE requested but history not ready (call animation_layer_ensure_buffers, "
              "then evaluate at least once); snapping instead");
    // A pool sized for another joint count: the layer blends normally and never inertializes.
    animation_layer_ensure_buffers(&r.layer, 2);
    r.frame();
    r.frame();
    // The one-joint pose never fills the two-joint pool, yet the snapped clip still plays at its
    // own position.
    EXPECT_EQ(r.layer.history_ready, 0u);
    EXPECT_NEAR(r.local.translation[0], 1.0f, 1e-5f);
}

TEST(AnimationInertial, failed_pool_is_reported_once_and_not_retried) {
    TestArena arena;
    AnimCountingAllocator counting(arena.get());
    AnimationLayer layer = animation_layer_init(counting.get());
    // Set after the layer is created, so the state array is already allocated and only the history
    // arrays meet the limit.
    counting.fail_after = 1;  // the first history array only
    TestLogCapture log;
    animation_layer_ensure_buffers(&layer, 4);
    animation_layer_ensure_buffers(&layer, 4);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message,
              "animation: layer history pool exhausted at 4 joints (raise bridge_alloc_reserved)");
    EXPECT_EQ(layer.history_failed, 4u);
    // A pool that got only some of its arrays counts as none: the capacity stays 0 and the array
    // already obtained is given back.
    EXPECT_EQ(layer.history_capacity, 0u);
    EXPECT_EQ(counting.live, 1) << "only the state array stays";
    animation_layer_destroy(&layer);
    EXPECT_EQ(counting.live, 0);
}

}  // namespace
