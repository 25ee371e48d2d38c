// Binding clips to models by name: identity detection, joint maps with rest poses, name tails,
// and curves to morph targets with the warning for the ones left unbound.
#include <string.h>

#include "engine/animation/animation_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// The joints form one chain: joint 0 has parent -1 and each later joint hangs from the one before
// it. Neighbours therefore sit 1 unit apart along x, which is the local rest translation the remap
// test below expects.
AnimTestModel named_model(const std::vector<const char*>& names) {
    AnimTestModel m;
    for (u32 i = 0; i < names.size(); i++) {
        AnimTestJoint j;
        j.name = names[i];
        j.parent = (i32)i - 1;
        j.inverse_bind[12] = -(f32)i;  // joint i sits at x = i
        m.joints.push_back(j);
    }
    return m;
}

// The curves argument is a flat list that alternates mesh name and target name, so its length must
// be even: {"Face", "Smile"} is one curve and eight strings are four.
const AnimationBlobAsset* named_clip(Allocator* alloc, const std::vector<const char*>& joints,
                                     const std::vector<const char*>& curves = {}) {
    AnimFixtureClip c((u32)joints.size(), (u32)curves.size() / 2, 4);
    return anim_test_encode(c, alloc, joints, curves);
}

TEST(AnimationRemap, names_match_when_equal_or_by_their_tails) {
    struct Case {
        const char *a, *b;
        bool match;
    };
    // Each name is cut to what follows its last ':' or '|', and the remainders must be equal:
    // "rig:Spine" and "Armature|Spine" both leave "Spine", while "Spine1" has no separator and
    // stays different.
    const Case cases[] = {
        {"Spine", "Spine", true},     {"Armature|Spine", "Spine", true},
        {"rig:Spine", "Spine", true}, {"rig:Spine", "Armature|Spine", true},
        {"Spine1", "Spine", false},   {"Spine", nullptr, false},
        {"a:b|", "x|", true},  // empty tails are equal tails
    };
    for (const Case& c : cases)
        EXPECT_EQ(animation_names_match(c.a, c.b), c.match) << c.a << " / " << (c.b ? c.b : "null");
    EXPECT_STREQ(animation_name_tail("a:b|c"), "c");
    EXPECT_STREQ(animation_name_tail("plain"), "plain");
}

TEST(AnimationRemap, identical_joints_without_curves_need_no_remap_and_keep_nothing) {
    TestArena arena;
    // The fixtures come from the arena directly, so this counter sees only what the remap itself
    // allocates.
    AnimCountingAllocator counting(arena.get());
    AnimTestModel m = named_model({"Hips", "Spine"});
    const ModelBlobAsset* model = m.build(arena.get());
    const AnimationBlobAsset* clip = named_clip(arena.get(), {"Hips", "Spine"});
    ASSERT_TRUE(clip);
    EXPECT_EQ(animation_remap_create(counting.get(), clip, model), nullptr);
    EXPECT_EQ(counting.live, 0) << "nothing outlives the call";
    // The same with curves: only the curve part.
    AnimTestModel faces = named_model({"Hips", "Spine"});
    faces.meshes = {{"Face", {"Blink", "Smile"}}};
    const AnimationBlobAsset* curved = named_clip(arena.get(), {"Hips", "Spine"}, {"Face", "Smile"});
    AnimationRemap* r = animation_remap_create(counting.get(), curved, faces.build(arena.get()));
    ASSERT_NE(r, nullptr);
    // A null joint map stands for identical joints even when a record exists, so joint_map and
    // curve_map each need their own null check.
    EXPECT_EQ(r->joint_map, nullptr);
    EXPECT_EQ(r->rest_pose, nullptr);
    ASSERT_NE(r->curve_map, nullptr);
    EXPECT_EQ(r->curve_map[0], 1);
    EXPECT_EQ(r->bound_curve_count, 1u);
    animation_remap_destroy(counting.get(), r);
    EXPECT_EQ(counting.live, 0);
}

TEST(AnimationRemap, extra_and_renamed_model_joints_map_by_name_with_rest_poses) {
    TestArena arena;
    AnimCountingAllocator counting(arena.get());
    AnimTestModel m = named_model({"Armature|Hips", "rig:Spine", "Spine1"});
    const ModelBlobAsset* model = m.build(arena.get());
    const AnimationBlobAsset* clip = named_clip(arena.get(), {"Hips", "Spine"});
    AnimationRemap* r = animation_remap_create(counting.get(), clip, model);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->joint_map, nullptr);
    // The map has one entry per model joint and holds clip joint indices: 3 model joints against 2
    // in the clip, with -1 where no clip joint matches.
    EXPECT_EQ(r->joint_count, 3u);
    EXPECT_EQ(r->joint_map[0], 0);
    EXPECT_EQ(r->joint_map[1], 1);
    EXPECT_EQ(r->joint_map[2], -1) << "Spine1 is not Spine";
    ASSERT_NE(r->rest_pose, nullptr);
    // Joint 2 sits at x = 2 and its parent at x = 1, so the local translation is 2 - 1 = 1.
    EXPECT_NEAR(r->rest_pose[2].translation[0], 1.0f, 1e-5f) << "rest pose relative to its parent";
    EXPECT_EQ(r->curve_map, nullptr);
    animation_remap_destroy(counting.get(), r);
    EXPECT_EQ(counting.live, 0);
    // An allocator that runs out at the joint map, the record or the rest poses: null, an ERROR
    // line, nothing kept.
    for (u32 succeed = 0; succeed < 3; succeed++) {
        TestLogCapture log;
        AnimCountingAllocator failing(arena.get());
        failing.fail_after = succeed;
        EXPECT_EQ(animation_remap_create(failing.get(), clip, model), nullptr) << succeed;
        EXPECT_EQ(failing.live, 0) << succeed;
        EXPECT_NE(log.last().find("no memory for the remap"), std::string::npos) << succeed;
    }
}

TEST(AnimationRemap, curves_bind_to_the_named_mesh_or_a_unique_target) {
    TestArena arena;
    AnimTestModel m = named_model({"Hips"});
    // Targets are numbered across the meshes in order: Face has Blink 0 and Smile 1, Body has
    // Blink 2 and Breathe 3.
    m.meshes = {{"Face", {"Blink", "Smile"}}, {"Body", {"Blink", "Breathe"}}};
    const ModelBlobAsset* model = m.build(arena.get());
    EXPECT_EQ(model_blendshape_target_count(model), 4u);
    const AnimationBlobAsset* clip =
        named_clip(arena.get(), {"Hips"}, {"Body", "Blink", "Hat", "Blink", "Hat", "Breathe", "Face", "Missing"});
    TestLogCapture log;
    u32 bound = 0;
    i32* map = animation_remap_bind_curves(arena.get(), clip, model, &bound);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0], 2) << "the Blink of mesh Body";
    // With no mesh Hat the search falls back to the target name over the whole model. Blink exists
    // at 0 and 2, so a choice would be arbitrary and the curve stays unbound; Breathe exists once
    // and binds to 3.
    EXPECT_EQ(map[1], -1) << "two Blink candidates and no mesh Hat";
    EXPECT_EQ(map[2], 3) << "one Breathe anywhere";
    EXPECT_EQ(map[3], -1);
    EXPECT_EQ(bound, 2u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].tag, "animation");
    EXPECT_EQ(log.lines[0].message,
              "animation: 2 of 4 clip curves bind to no morph target of the model (first: 'Blink')");
}

TEST(AnimationRemap, model_without_morph_targets_leaves_every_curve_unbound) {
    TestArena arena;
    AnimTestModel m = named_model({"Hips"});
    const ModelBlobAsset* model = m.build(arena.get());
    const AnimationBlobAsset* clip = named_clip(arena.get(), {"Hips"}, {"F", "a", "F", "b", "F", "c"});
    TestLogCapture log;
    // The joints are identical, so the curves alone cause a record to be made. Its curve map
    // exists even when nothing binds, with -1 in each entry.
    AnimationRemap* r = animation_remap_create(arena.get(), clip, model);
    ASSERT_NE(r, nullptr);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(r->curve_map[i], -1);
    EXPECT_EQ(r->bound_curve_count, 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].message.find("3 of 3 clip curves"), std::string::npos);
}

}  // namespace
