// Poses to model and skinning matrices against a double-precision composition, joint bounds, the
// skinning matrix count and its assertion, the model's bind pose, and the shared math routines.
#include <math.h>

#include <vector>

#include "engine/animation/animation_fixture.h"
#include "lib/rng.h"
#include "support/test_arena.h"

namespace {

// Compares the engine's single-precision pose code with a plain double-precision reference built
// from the helpers below. Local poses are chained through their parents up to the armature, which
// gives a world matrix per joint; from these come the skinning matrices, after multiplying by an
// inverse bind, and the bounds, as a box around one sphere per joint or skin bind. Random poses
// come from fixed seeds, so a failure repeats. Matrices are column-major with the translation in
// elements 12 to 14, except for skinning matrices, which hold three rows of four.
struct Mat4d {
    double m[16];
};

Mat4d pose_matrix_d(const f32 t[3], const f32 q[4], const f32 s[3]) {
    // Dividing by the squared length makes any non-zero quaternion act as a unit one; a zero
    // quaternion gives k = 0 and so no rotation.
    double x = q[0], y = q[1], z = q[2], w = q[3], n = x * x + y * y + z * z + w * w, k = n > 0 ? 2.0 / n : 0.0;
    double cols[3][3] = {{1 - k * (y * y + z * z), k * (x * y + w * z), k * (x * z - w * y)},
                         {k * (x * y - w * z), 1 - k * (x * x + z * z), k * (y * z + w * x)},
                         {k * (x * z + w * y), k * (y * z - w * x), 1 - k * (x * x + y * y)}};
    Mat4d r = {};
    for (u32 c = 0; c < 3; c++)
        for (u32 i = 0; i < 3; i++) r.m[4 * c + i] = cols[c][i] * s[c];
    r.m[12] = t[0], r.m[13] = t[1], r.m[14] = t[2], r.m[15] = 1;
    return r;
}

// The product a * b applies b first, so a parent's matrix goes on the left.
Mat4d mul_d(const Mat4d& a, const Mat4d& b) {
    // Must start at zero because the loop adds into it.
    Mat4d r = {};
    for (u32 c = 0; c < 4; c++)
        for (u32 i = 0; i < 4; i++)
            for (u32 k = 0; k < 4; k++) r.m[4 * c + i] += a.m[4 * k + i] * b.m[4 * c + k];
    return r;
}

Mat4d from_f(const f32* m) {
    Mat4d r;
    for (u32 i = 0; i < 16; i++) r.m[i] = m[i];
    return r;
}

JointPose random_pose(Pcg32* g) {
    // Steps of 0.0001 over [-1, 1], both ends included: a remainder of 0 gives -1 and 20000 gives
    // 1.
    auto u = [g]() { return (f32)(pcg32_next(g) % 20001) / 10000.0f - 1.0f; };
    // Adding 1.5 keeps w between 0.5 and 2.5, so the quaternion can always be normalized. The
    // scale lies between 0.8 and 1.4, never zero or mirrored. Braces evaluate their items from
    // left to right, so a seed gives the same pose everywhere.
    JointPose p = {{u(), u(), u()}, {u(), u(), u(), u() + 1.5f}, 0.8f + 0.3f * (u() + 1.0f)};
    animation_quat_normalize(p.rotation, p.rotation);
    return p;
}

// Four joints whose parents come after them in index order, placed by joint_order; one skin bind.
struct PoseRig {
    AnimTestModel model;
    std::vector<JointPose> local;
};

PoseRig pose_rig(Pcg32* g) {
    PoseRig r;
    r.model.joints.resize(4);
    // The joints form the chain 1, 2, 0, 3. Joint 0 has parent 2, so a walk in index order would
    // use a world matrix not computed yet.
    const i32 parents[4] = {2, -1, 1, 0};
    for (u32 j = 0; j < 4; j++) {
        r.model.joints[j].parent = parents[j];
        r.model.joints[j].radius = 0.1f * (f32)(j + 1);
        // These inverse binds are unrelated to the local poses. The matrix tests only need the
        // engine and the reference to use the same ones; the bind pose test replaces them.
        JointPose ib = random_pose(g);
        const f32 s[3] = {ib.scale, ib.scale, ib.scale};
        animation_mat4_compose(ib.translation, ib.rotation, s, r.model.joints[j].inverse_bind);
    }
    r.model.order = {1, 2, 0, 3};
    SkinBindBlobAsset bind = {};
    JointPose ib = random_pose(g);
    animation_pose_matrix(&ib, bind.inverse_bind_matrix);
    // The bind shares joint 3 but has its own matrix, and its radius of 0.5 exceeds the joint's
    // 0.4, so bounds that left out the bind would come out too small wherever joint 3 is
    // outermost.
    bind.joint = 3;
    bind.bound_radius = 0.5f;
    r.model.binds.push_back(bind);
    r.model.armature_translation[1] = 2.0f;
    // 0.6 and 0.8 make a unit quaternion, as 0.36 + 0.64 = 1.
    r.model.armature_rotation[0] = 0.6f, r.model.armature_rotation[3] = 0.8f;
    r.model.armature_scale = 1.5f;
    for (u32 j = 0; j < 4; j++) r.local.push_back(random_pose(g));
    return r;
}

TEST(AnimationPose, skinning_matrices_match_a_double_precision_composition) {
    Pcg32 g;
    pcg32_seed(&g, 77, 11);
    TestArena arena;
    PoseRig rig = pose_rig(&g);
    const ModelBlobAsset* model = rig.model.build(arena.get());
    ASSERT_EQ(model_skin_matrix_count(model), 5u);
    // 16-byte aligned model matrices take the streaming path, one float further the plain one.
    alignas(16) f32 model_storage[4 * 16 + 4];
    // Both paths must give the same results; the four spare floats leave room for the shifted
    // start.
    for (u32 shift : {0u, 1u}) {
        std::vector<f32> skin(5 * 12, 0.0f);
        f32 bounds[6] = {};
        AnimationPose pose = {};
        pose.joint_count = 4;
        pose.local = rig.local.data();
        pose.skin_matrices = skin.data();
        pose.skin_capacity = 5;
        // Shifting by one float moves the start 4 bytes off the 16-byte boundary.
        pose.model_matrices = model_storage + shift;
        pose.bounds = bounds;
        animation_poses_to_matrices(&pose, model);
        const f32 arm_s[3] = {1.5f, 1.5f, 1.5f};
        Mat4d A = pose_matrix_d(model->armature_translation, model->armature_rotation, arm_s);
        Mat4d world[4];
        double scale[4];
        double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
        auto sphere = [&](const Mat4d& m, double radius) {
            for (u32 i = 0; i < 3; i++)
                lo[i] = fmin(lo[i], m.m[12 + i] - radius), hi[i] = fmax(hi[i], m.m[12 + i] + radius);
        };
        // Parents come first, because each step reads its parent's finished world matrix and
        // scale.
        for (u32 w : {1u, 2u, 0u, 3u}) {
            i32 p = rig.model.joints[w].parent;
            const f32 s[3] = {rig.local[w].scale, rig.local[w].scale, rig.local[w].scale};
            world[w] = mul_d(p >= 0 ? world[p] : A, pose_matrix_d(rig.local[w].translation, rig.local[w].rotation, s));
            // Scales are uniform, so the factor for a joint's radius is simply the product of the
            // scales up its chain, starting at the armature's 1.5.
            scale[w] = (p >= 0 ? scale[p] : 1.5) * rig.local[w].scale;
            sphere(world[w], scale[w] * rig.model.joints[w].radius);
        }
        // The skin bind has no world matrix of its own; its sphere sits at joint 3 and takes that
        // joint's scale.
        sphere(world[3], scale[3] * 0.5);
        for (u32 i = 0; i < 5; i++) {
            const f32* ibm = i < 4 ? rig.model.joints[i].inverse_bind : rig.model.binds[0].inverse_bind_matrix;
            // Skinning matrices list the joints first and the skin binds after them, so index 4 is
            // the bind and uses the world matrix of joint 3.
            Mat4d want = mul_d(world[i < 4 ? i : 3], from_f(ibm));
            for (u32 r = 0; r < 3; r++)
                for (u32 c = 0; c < 4; c++)
                    EXPECT_NEAR(skin[12 * i + 4 * r + c], want.m[4 * c + r], 1e-4 * (1 + fabs(want.m[4 * c + r])))
                        << "matrix " << i << " row " << r << " column " << c << " shift " << shift;
        }
        // Model matrices include the armature but not the inverse bind, and keep all 16 elements
        // in the reference's column order.
        for (u32 j = 0; j < 4; j++)
            for (u32 e = 0; e < 16; e++)
                EXPECT_NEAR(pose.model_matrices[16 * j + e], world[j].m[e], 1e-4 * (1 + fabs(world[j].m[e])));
        // The minimum corner comes first, then the maximum.
        for (u32 i = 0; i < 3; i++) {
            EXPECT_NEAR(bounds[i], lo[i], 1e-4);
            EXPECT_NEAR(bounds[3 + i], hi[i], 1e-4);
        }
    }
}

TEST(AnimationPose, roots_sit_under_the_armature_and_need_no_capacity_without_skin_binds) {
    TestArena arena;
    AnimTestModel m;
    m.joints.resize(2);
    m.joints[0].parent = -1;
    m.joints[1].parent = 99;  // outside [0, J): a root too
    // Undoes the joint's local offset of 3 in the skinning matrix only.
    m.joints[1].inverse_bind[12] = -3.0f;
    m.armature_translation[0] = 5.0f;
    const ModelBlobAsset* model = m.build(arena.get());
    JointPose local[2] = {{{0, 0, 0}, {0, 0, 0, 1}, 1}, {{3, 0, 0}, {0, 0, 0, 1}, 1}};
    f32 skin[24], bounds[6];
    AnimationPose pose = {};
    pose.joint_count = 2;
    pose.local = local;
    pose.skin_matrices = skin;
    pose.bounds = bounds;  // skin_capacity stays 0: no skin binds, no check
    animation_poses_to_matrices(&pose, model);
    // Element 3 ends the first row and is the x translation; joint 1's row starts 12 floats later.
    EXPECT_FLOAT_EQ(skin[3], 5.0f) << "joint 0 at the armature's translation";
    EXPECT_FLOAT_EQ(skin[12 + 3], 5.0f) << "joint 1: armature x local (3) x inverse bind (-3)";
    EXPECT_FLOAT_EQ(bounds[0], 5.0f) << "radius 0: a degenerate box at the joints";
    // The box uses the joints before their inverse binds: joint 1 is at 5 + 3 = 8, though its
    // skinning matrix has 5.
    EXPECT_FLOAT_EQ(bounds[3], 8.0f);
}

TEST(AnimationPose, model_matrices_and_bounds_without_a_skinning_array) {
    TestArena arena;
    AnimTestModel m;
    m.joints.resize(2);
    m.joints[1].parent = 0;
    m.joints[1].radius = 1.0f;
    const ModelBlobAsset* model = m.build(arena.get());
    JointPose local[2] = {{{2, 0, 0}, {0, 0, 0, 1}, 1}, {{0, 3, 0}, {0, 0, 0, 1}, 1}};
    f32 model_matrices[32], bounds[6];
    // The skinning pointer stays null, which must skip only that output and still fill the other
    // two.
    AnimationPose pose = {};
    pose.joint_count = 2;
    pose.local = local;
    pose.model_matrices = model_matrices;
    pose.bounds = bounds;
    animation_poses_to_matrices(&pose, model);
    // Joint 1 inherits x = 2 from its parent and adds its own y = 3. With radius 1 the box then
    // reaches y = 4.
    EXPECT_FLOAT_EQ(model_matrices[16 + 12], 2.0f);
    EXPECT_FLOAT_EQ(model_matrices[16 + 13], 3.0f);
    EXPECT_FLOAT_EQ(bounds[4], 4.0f);
}

// A mirrored joint (negative uniform scale, as a mirrored bind gives) still has a sphere of its
// radius times the scale's magnitude, and so do its children; the box holds every sphere.
TEST(AnimationPose, bounds_of_mirrored_joints_hold_their_spheres) {
    struct Case {
        f32 parent_scale, child_scale;
        const char* what;
    };
    const Case cases[] = {
        {1, 1, "no mirror"},
        {-2, 1, "mirrored parent: both spheres scaled by 2"},
        {2, -1, "mirrored child"},
        {-2, -1, "both mirrored: the child's product is positive"},
    };
    for (const Case& c : cases) {
        TestArena arena;
        AnimTestModel m;
        m.joints.resize(2);
        m.joints[1].parent = 0;
        m.joints[0].radius = 1.0f;
        m.joints[1].radius = 0.5f;
        const ModelBlobAsset* model = m.build(arena.get());
        JointPose local[2] = {{{5, 0, 0}, {0, 0, 0, 1}, c.parent_scale}, {{0, 3, 0}, {0, 0, 0, 1}, c.child_scale}};
        f32 skin[24], bounds[6];
        AnimationPose pose = {};
        pose.joint_count = 2;
        pose.local = local;
        pose.skin_matrices = skin;
        pose.bounds = bounds;
        animation_poses_to_matrices(&pose, model);
        // Double-precision model: centres and radii from the scales' products.
        double r0 = fabs((double)c.parent_scale), r1 = 0.5 * fabs((double)c.parent_scale * c.child_scale);
        // With a parent scale of -2 and a child scale of 1, the child sits at y = 3 * -2 = -6 with
        // radius 0.5 * 2 = 1, so the minimum y is -7. The parent's sphere of radius 2 around y = 0
        // gives the maximum of 2.
        double c0[3] = {5, 0, 0}, c1[3] = {5, 3.0 * c.parent_scale, 0};
        for (u32 i = 0; i < 3; i++) {
            EXPECT_NEAR(bounds[i], fmin(c0[i] - r0, c1[i] - r1), 1e-5) << c.what << " minimum " << i;
            EXPECT_NEAR(bounds[3 + i], fmax(c0[i] + r0, c1[i] + r1), 1e-5) << c.what << " maximum " << i;
        }
    }
}

TEST(AnimationPose, too_small_arrays_assert) {
    TestArena arena;
    Pcg32 g;
    pcg32_seed(&g, 1, 1);
    PoseRig rig = pose_rig(&g);
    const ModelBlobAsset* model = rig.model.build(arena.get());
    // The storage is large enough in both cases; only the counts stated in the pose are too small,
    // and those are what must be checked.
    std::vector<f32> skin(5 * 12);
    struct Case {
        u32 joint_count, skin_capacity;
        const char* message;
    };
    // The expected text is matched as a regular expression, so the parentheses and the plus sign
    // are escaped.
    const Case cases[] = {
        {4, 4, "animation_poses_to_matrices: 5 skinning matrices needed \\(4 joints \\+ 1 skin binds\\), pose holds 4"},
        // Fewer local poses than the model has joints would be read past their end.
        {3, 5, "animation_poses_to_matrices: the model has 4 joints, the pose holds 3"},
    };
    for (const Case& c : cases) {
        AnimationPose pose = {};
        pose.joint_count = c.joint_count;
        pose.local = rig.local.data();
        pose.skin_matrices = skin.data();
        pose.skin_capacity = c.skin_capacity;
        // Each call dies in a child process, so the loop goes on to the next case.
        EXPECT_DEATH(animation_poses_to_matrices(&pose, model), c.message) << c.message;
    }
}

TEST(AnimationPose, bind_pose_recovers_the_local_poses_and_keeps_a_mirror_in_the_scale) {
    Pcg32 g;
    pcg32_seed(&g, 77, 12);
    TestArena arena;
    PoseRig rig = pose_rig(&g);
    // Inverse binds from the local poses: the bind pose must give them back.
    f32 bind[4][16], A[16];
    const f32 arm_s[3] = {1.5f, 1.5f, 1.5f};
    animation_mat4_compose(rig.model.armature_translation, rig.model.armature_rotation, arm_s, A);
    // Builds every bind matrix from its parent's, then stores the inverse over the random one from
    // pose_rig(). This must be finished before the model is built from these joints.
    for (u32 w : {1u, 2u, 0u, 3u}) {
        f32 local[16];
        animation_pose_matrix(&rig.local[w], local);
        i32 p = rig.model.joints[w].parent;
        // The armature is part of every bind matrix through the root, so the bind pose has to take
        // it out again to return the root's local pose.
        animation_mat4_mul(p >= 0 ? bind[p] : A, local, bind[w]);
        animation_mat4_inverse(bind[w], rig.model.joints[w].inverse_bind);
    }
    const ModelBlobAsset* model = rig.model.build(arena.get());
    JointPose got[4];
    animation_model_bind_pose(model, got, 4);
    for (u32 j = 0; j < 4; j++) {
        // A rotation read back from a matrix may come out as -q. Flipping it to the expected side
        // lets the poses be compared number by number.
        if (animation_quat_dot(got[j].rotation, rig.local[j].rotation) < 0)
            for (f32& c : got[j].rotation) c = -c;
        anim_test_expect_pose_near(got[j], rig.local[j], 2e-4f, "bind pose");
    }
    // A mirrored bind matrix: negative uniform scale, the rotation of the mirrored-back columns.
    AnimTestModel mirror;
    mirror.joints.resize(1);
    const f32 t[3] = {1, 2, 3}, q[4] = {0, 0.6f, 0, 0.8f}, s[3] = {-2, -2, -2};
    f32 mirrored[16];
    // A scale of -2 on all three axes gives the matrix a determinant of -8. No rotation can hold
    // that mirror, so it must come back in the sign of the scale.
    animation_mat4_compose(t, q, s, mirrored);
    animation_mat4_inverse(mirrored, mirror.joints[0].inverse_bind);
    JointPose one;
    animation_model_bind_pose(mirror.build(arena.get()), &one, 1);
    EXPECT_NEAR(one.scale, -2.0f, 1e-5f);
    EXPECT_NEAR(fabsf(animation_quat_dot(one.rotation, q)), 1.0f, 1e-5f);
    EXPECT_NEAR(one.translation[2], 3.0f, 1e-5f);
    animation_model_bind_pose(nullptr, &one, 1);  // nothing
}

TEST(AnimationPose, math_routines_by_their_rules) {
    // Quaternion product: 90 degrees about z then about x.
    const f32 z90[4] = {0, 0, sqrtf(0.5f), sqrtf(0.5f)}, x90[4] = {sqrtf(0.5f), 0, 0, sqrtf(0.5f)};
    f32 q[4];
    animation_quat_mul(x90, z90, q);
    EXPECT_NEAR(q[0], 0.5f, 1e-6f);
    // The minus sign shows the order: the second argument is applied first, and swapping the two
    // would give +0.5.
    EXPECT_NEAR(q[1], -0.5f, 1e-6f);
    EXPECT_NEAR(q[2], 0.5f, 1e-6f);
    EXPECT_NEAR(q[3], 0.5f, 1e-6f);
    const f32 zero[4] = {0, 0, 0, 0};
    animation_quat_normalize(zero, q);
    EXPECT_EQ(q[3], 1.0f) << "zero normalizes to identity";
    const f32 neg[4] = {0, 0, -sqrtf(0.5f), -sqrtf(0.5f)};
    // The second quaternion is the exact negative of the first, so a plain sum would be zero;
    // flipped first, the two add up to twice z90.
    animation_quat_hemisphere_sum(z90, neg, q);
    EXPECT_NEAR(q[2], 2 * sqrtf(0.5f), 1e-6f) << "b is taken on a's hemisphere";
    const f32 axis0[3] = {0, 0, 0};
    animation_quat_from_axis_angle(axis0, 1.0f, q);
    EXPECT_EQ(q[0], 0.0f);
    // A zero axis leaves only w = cos(angle / 2), so the result is not a unit quaternion and not
    // the identity.
    EXPECT_FLOAT_EQ(q[3], cosf(0.5f));
    EXPECT_NEAR(animation_quat_angle(z90), 1.5707964f, 1e-6f);
    f32 v[3] = {1e-8f, 0, 0};
    // Input and output are the same array, so the length must be known before any component is
    // overwritten.
    animation_vec3_normalize(v, v);
    EXPECT_EQ(v[0], 0.0f) << "below the epsilon: zero";
    EXPECT_EQ(animation_clampf(NAN, 0.0f, 1.0f), 0.0f) << "NaN clamps to the low bound";
    f32 singular[16] = {}, inv[16];
    // The upper 3x3 part is all zeros, so the determinant is 0. The result must be zeros
    // throughout, the last element included, not infinities or NaN.
    singular[15] = 1;
    animation_mat4_inverse(singular, inv);
    for (f32 e : inv) EXPECT_EQ(e, 0.0f);
}

}  // namespace
