// Bindings and entities of the GPU animation system: joint maps and morph tables in the word
// store, per-joint motion bounds and the entity box built from them, the entity table's
// refusals and slot reuse, morph maps, the lock-free dirty queue and the update records.
#include <gtest/gtest.h>
#include <math.h>

#include <thread>

#include "animation_gpu_test_util.h"
#include "engine/rendering/animation_gpu.h"

namespace {

using AnimationGpuBinding = GpuAnimFixture;

TEST_F(AnimationGpuBinding, matching_skeleton_has_no_joint_map_and_a_reordered_one_has) {
    const ModelBlobAsset* model = build(gpu_anim_test_chain(2));
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    // The constructor takes joints, curves and keys. The second clip has the rig's joints in
    // reverse order with a stranger between them, so names must be matched, not positions.
    AnimFixtureClip same(2, 0, 2), swapped(3, 0, 2);
    const AnimationBlobAsset* a = anim_test_encode(same, arena.get(), {"J0", "J1"});
    const AnimationBlobAsset* b = anim_test_encode(swapped, arena.get(), {"J1", "Other", "J0"});
    GpuAnimClip ca = gpu_anim_clip_register(sys, a), cb = gpu_anim_clip_register(sys, b);
    GpuAnimBinding ba = gpu_anim_bind(sys, model, rig, a, ca), bb = gpu_anim_bind(sys, model, rig, b, cb);
    ASSERT_NE(ba, 0u);
    ASSERT_NE(bb, 0u);
    const GpuAnimBindingRecord* ra = gpu_anim_binding_get(sys, ba);
    const GpuAnimBindingRecord* rb = gpu_anim_binding_get(sys, bb);
    // The header is three words: where the clip's words start, where the joint map starts, and
    // where the morph table starts. GPU_ANIM_NONE stands for a table that is not needed, as here
    // where the clip's joints already match the rig's.
    EXPECT_EQ(ra->words_count, 3u);
    EXPECT_EQ(words(ra->words_offset)[0], gpu_anim_clip_get(sys, ca)->words_offset);
    EXPECT_EQ(words(ra->words_offset)[1], GPU_ANIM_NONE);
    EXPECT_EQ(words(ra->words_offset)[2], GPU_ANIM_NONE);
    // Three header words and one map word for each of the two rig joints. The map is sized by the
    // rig, so the clip's unused joint takes no room.
    EXPECT_EQ(rb->words_count, 5u);
    const u32* w = words(rb->words_offset);
    // The map follows the header directly, but its position is stored as an offset into the whole
    // word store, not relative to the binding.
    EXPECT_EQ(w[1], rb->words_offset + 3);
    EXPECT_EQ(w[3], 2u) << "rig joint 0 (J0) reads clip joint 2";
    EXPECT_EQ(w[4], 0u) << "rig joint 1 (J1) reads clip joint 0";
    // Both bindings count against the shared rig, while each clip counts just its own.
    EXPECT_EQ(gpu_anim_rig_get(sys, rig)->binding_count, 2u);
    EXPECT_EQ(gpu_anim_clip_get(sys, cb)->binding_count, 1u);
}

TEST_F(AnimationGpuBinding, curves_on_targets_two_zero_two_give_the_morph_table_0_1_1_3) {
    AnimTestModel m = gpu_anim_test_chain(1);
    // The targets are numbered in this order: Smile 0, Blink 1, Frown 2.
    m.meshes = {{"Face", {"Smile", "Blink", "Frown"}}};
    const ModelBlobAsset* model = build(m);
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    // The three curves drive Frown, Smile and Frown, that is targets 2, 0 and 2; two curves on one
    // target are both kept.
    AnimFixtureClip c(1, 3, 2);
    const AnimationBlobAsset* asset =
        anim_test_encode(c, arena.get(), {"J0"}, {"Face", "Frown", "Face", "Smile", "Face", "Frown"});
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    GpuAnimBinding binding = gpu_anim_bind(sys, model, rig, asset, clip);
    ASSERT_NE(binding, 0u);
    const GpuAnimBindingRecord* b = gpu_anim_binding_get(sys, binding);
    // The header, then one start for each of the three targets plus an end, then the three curve
    // indices.
    EXPECT_EQ(b->words_count, 3u + 4u + 3u);
    const u32* w = words(b->words_offset);
    EXPECT_EQ(w[1], GPU_ANIM_NONE);
    ASSERT_EQ(w[2], b->words_offset + 3);
    const u32* table = sys->words.data + w[2];
    // The first four words are starts into the last three: target 0 owns [0, 1), which is curve 1;
    // target 1 owns [1, 1), nothing; target 2 owns [1, 3), curves 0 and 2 in clip order.
    u32 expect[7] = {0, 1, 1, 3, 1, 0, 2};
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(table[i], expect[i]) << i;
}

TEST_F(AnimationGpuBinding, bind_refusals_leave_everything_as_it_was) {
    const ModelBlobAsset* model = build(gpu_anim_test_chain(2));
    const ModelBlobAsset* other = build(gpu_anim_test_chain(3));
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    AnimFixtureClip c(2, 0, 2), c3(3, 0, 2), curved(2, 1, 2), moved(2, 0, 2);
    // One changed sample is the whole difference from c, so a check of joint and curve counts
    // alone would let this asset through.
    moved.samples[0] = 5;
    const AnimationBlobAsset* asset = anim_test_encode(c, arena.get(), {"J0", "J1"});
    const AnimationBlobAsset* asset3 = anim_test_encode(c3, arena.get(), {"J0", "J1", "J2"});
    // The joint count of the registered clip, but other arrays: the binding reads them in place.
    const AnimationBlobAsset* asset_curved = anim_test_encode(curved, arena.get(), {"J0", "J1"});
    const AnimationBlobAsset* asset_moved = anim_test_encode(moved, arena.get(), {"J0", "J1"});
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    // Each row changes one argument of an otherwise good call. Adding 2 to the upper 32 bits of
    // the rig handle keeps its slot but gives a generation that is not in use.
    struct Row {
        const ModelBlobAsset* model;
        GpuAnimRig rig;
        const AnimationBlobAsset* asset;
        GpuAnimClip clip;
        const char* message;
    } rows[] = {
        {model, rig + (2ull << 32), asset, clip, "gpu_anim_bind: invalid rig, clip or asset"},
        {model, rig, asset, 0, "gpu_anim_bind: invalid rig, clip or asset"},
        {nullptr, rig, asset, clip, "gpu_anim_bind: invalid rig, clip or asset"},
        {other, rig, asset, clip, "gpu_anim_bind: the assets are not the ones the rig and clip were registered from"},
        {model, rig, asset3, clip, "gpu_anim_bind: the assets are not the ones the rig and clip were registered from"},
        {model, rig, asset_curved, clip,
         "gpu_anim_bind: the assets are not the ones the rig and clip were registered from"},
        {model, rig, asset_moved, clip,
         "gpu_anim_bind: the assets are not the ones the rig and clip were registered from"},
    };
    // The free space of the word store is compared before and after, so a refusal that kept words
    // it had allocated would show up.
    u64 free_before = oa_storage_report(&sys->words.ranges);
    for (const Row& r : rows) {
        TestLogCapture log;
        EXPECT_EQ(gpu_anim_bind(sys, r.model, r.rig, r.asset, r.clip), 0u) << r.message;
        EXPECT_EQ(log.last(), r.message);
    }
    EXPECT_EQ(sys->bindings.count, 0u);
    EXPECT_EQ(gpu_anim_rig_get(sys, rig)->binding_count, 0u);
    EXPECT_EQ(oa_storage_report(&sys->words.ranges), free_before);
    // Binding the same rig and clip again gives a new binding each time, so one pair is enough to
    // fill the table.
    for (u32 i = 0; i < sys->max_bindings; i++) ASSERT_NE(gpu_anim_bind(sys, model, rig, asset, clip), 0u);
    TestLogCapture log;
    EXPECT_EQ(gpu_anim_bind(sys, model, rig, asset, clip), 0u);
    EXPECT_EQ(log.last(), "gpu_anim_bind: 8 bindings, raise GpuAnimDesc.max_bindings");
}

TEST_F(AnimationGpuBinding, joint_bounds_follow_constants_and_the_widest_segment_range) {
    AnimTestModel m = gpu_anim_test_chain(3);
    // The armature moves and doubles everything below it; the box has to include this, while the
    // per-joint bounds checked first leave it out.
    m.armature_translation[0] = 1, m.armature_translation[1] = 2, m.armature_translation[2] = 3;
    m.armature_scale = 2.0f;
    m.joints[2].radius = 0.5f;
    const ModelBlobAsset* model = build(m);
    GpuAnimRig rig = gpu_anim_rig_register(sys, model);
    // J0 held at translation (3, 4, 0) and scale 1.5; J1 moving along x from 0 to 6; J2 not in
    // the clip (its rest offset 1 and scale 1).
    AnimFixtureClip c(2, 0, 3);
    // Tracks come in threes per joint: translation, rotation, scale. Tracks 0 and 2 are therefore
    // J0's translation and scale, and track 3 is J1's translation.
    for (u32 k = 0; k < 3; k++) {
        c.set(0, k, 3, 4, 0);
        c.set(2, k, 1.5f);
        c.set(3, k, 3.0f * (f32)k, 0, 0);
    }
    const AnimationBlobAsset* asset = anim_test_encode(c, arena.get(), {"J0", "J1"});
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    GpuAnimBinding binding = gpu_anim_bind(sys, model, rig, asset, clip);
    const GpuAnimBindingRecord* b = gpu_anim_binding_get(sys, binding);
    // The length of (3, 4, 0).
    EXPECT_NEAR(b->offset_bound[0], 5.0f, 1e-5f);
    EXPECT_NEAR(b->scale_bound[0], 1.5f, 1e-5f);
    // The bound is taken from the encoded clip, so it may come out a little wide. Hardly any slack
    // is given below 6, because a bound that is too small would cut off a moving joint.
    EXPECT_GE(b->offset_bound[1], 6.0f - 1e-4f);
    EXPECT_LE(b->offset_bound[1], 6.0f + 0.05f);
    EXPECT_FLOAT_EQ(b->scale_bound[1], 1.0f) << "a default scale track bounds by 1";
    EXPECT_FLOAT_EQ(b->offset_bound[2], 1.0f) << "a joint the clip does not drive keeps its rest offset";
    EXPECT_FLOAT_EQ(b->scale_bound[2], 1.0f);

    // The box, rest poses only at first: the root's rest pose undoes the armature (offset
    // |(1, 2, 3)| / 2, scale 0.5), so the reach is 2 x sqrt(14) / 2 + 1 x (1 + 1 + 0.5). Once the
    // clip plays: J0 2 x 5 = 10 at scale 2 x 1.5 = 3, J1 adds 3 x its bound, J2 3 x 1 + 3 x 0.5.
    EXPECT_NEAR(gpu_anim_rig_get(sys, rig)->rest_offset_length[0], sqrtf(14.0f) / 2.0f, 1e-5f);
    EXPECT_NEAR(gpu_anim_rig_get(sys, rig)->rest_scale[0], 0.5f, 1e-6f);
    GpuAnimEntity e = entity(rig);
    // Twice the root's offset is sqrt(14), and its scale 0.5 cancels the armature's 2, which
    // leaves 1 + 1 + 0.5 for the rest of the chain.
    f32 box[6], r0 = sqrtf(14.0f) + 2.5f;
    gpu_anim_entity_bounds(sys, e, box);
    // The box is a cube around the armature's translation (1, 2, 3), since the reach holds in
    // whatever direction the joints turn.
    f32 rest[6] = {1 - r0, 2 - r0, 3 - r0, 1 + r0, 2 + r0, 3 + r0};
    for (u32 i = 0; i < 6; i++) EXPECT_NEAR(box[i], rest[i], 1e-5f) << i;
    // Takes away the records queued by the creation, so the bounds record below is the one caused
    // by playing.
    drain();
    gpu_anim_play(sys, e, binding, nullptr);
    gpu_anim_entity_bounds(sys, e, box);
    // With J1's bound near 6 this is 3 x (6 + 1 + 0.5) + 10, about 32.5. The box grows as soon as
    // the clip plays, without a clock update.
    f32 reach = 2.0f * 1.5f * (b->offset_bound[1] + 1.0f + 0.5f) + 10.0f;
    EXPECT_NEAR(box[3] - 1.0f, reach, 1e-4f);
    EXPECT_NEAR(box[0], 1.0f - reach, 1e-4f);
    Updates u = drain();
    EXPECT_EQ(u.bounds.size(), 1u) << "a changed box goes out as a bounds record";
    // A dead handle fills the box with zeros instead of leaving the numbers of the previous call
    // in it.
    gpu_anim_entity_bounds(sys, 0, box);
    for (f32 v : box) EXPECT_EQ(v, 0.0f);
}

using AnimationGpuEntity = GpuAnimFixture;

TEST_F(AnimationGpuEntity, creation_refusals_and_slot_reuse_under_a_new_generation) {
    AnimTestModel m = gpu_anim_test_chain(12);
    GpuAnimRig rig = gpu_anim_rig_register(sys, build(m));
    GpuAnimEntityDesc d = {};
    d.rig = rig;
    d.transform.rotation[3] = 1;
    GpuAnimInstanceView dead = instance(12), plain = instance(12), small = instance(10), none = instance(12);
    // Each view lacks one thing that creation requires, so a row can fail for that reason alone.
    dead.live = 0, plain.gpu_animated = 0, none.has_palette = 0;
    struct Row {
        const GpuAnimInstanceView* view;
        GpuAnimRig rig;
        const char* message;
    } rows[] = {
        {&dead, rig, "gpu_anim_entity_create: invalid rig or renderer instance"},
        {&small, rig + (2ull << 32), "gpu_anim_entity_create: invalid rig or renderer instance"},
        {&small, rig,
         "gpu_anim_entity_create: the instance needs RendererModelInstanceDesc.gpu_animated and a palette of 12 (it "
         "has 10)"},
        {&plain, rig,
         "gpu_anim_entity_create: the instance needs RendererModelInstanceDesc.gpu_animated and a palette of 12 (it "
         "has 12)"},
        {&none, rig,
         "gpu_anim_entity_create: the instance needs RendererModelInstanceDesc.gpu_animated and a palette of 12 (it "
         "has 0)"},
    };
    // The second row has both a stale rig and a palette that is too small: the handle check comes
    // first and decides the message. Without a palette the size is reported as 0, although the
    // view was made with 12.
    for (const Row& r : rows) {
        TestLogCapture log;
        d.rig = r.rig;
        EXPECT_EQ(gpu_anim_entity_create(sys, r.view, &d), 0u) << r.message;
        EXPECT_EQ(log.last(), r.message);
    }
    EXPECT_EQ(gpu_anim_entity_count(sys), 0u);
    EXPECT_EQ(sys->queue_length, 0) << "a refusal queues nothing";

    std::vector<GpuAnimEntity> all;
    for (u32 i = 0; i < sys->max_entities; i++) all.push_back(entity(rig));
    // A handle holds the slot in its low 32 bits and the generation above them. Generations start
    // at 1, so even slot 0 gives a handle other than 0.
    EXPECT_EQ(all[0], 1ull << 32 | 0) << "slot 0 first, generation 1";
    EXPECT_EQ(gpu_anim_entity_count(sys), 8u);
    EXPECT_EQ(gpu_anim_rig_get(sys, rig)->entity_count, 8u);
    {
        TestLogCapture log;
        EXPECT_EQ(entity(rig), 0u);
        EXPECT_EQ(log.last(), "gpu_anim_entity_create: 8 entities, raise GpuAnimDesc.max_entities");
    }
    // A full table has no other room, so the next entity must take slot 5, now under generation 2.
    gpu_anim_entity_destroy(sys, all[5]);
    GpuAnimEntity again = entity(rig);
    EXPECT_EQ(handle_slot(again), 5u);
    EXPECT_EQ(handle_generation(again), 2u);
    EXPECT_EQ(gpu_anim_entity_get(sys, all[5]), nullptr) << "the old handle stays dead";
    gpu_anim_entity_destroy(sys, all[5]);
    EXPECT_EQ(gpu_anim_entity_count(sys), 8u) << "destroying through a dead handle does nothing";
    // Reusing a freed slot does not raise the mark; it tells how many slots have ever been in use.
    EXPECT_EQ(sys->high_water, 8u);

    // The generation skips 0 when it wraps.
    gpu_anim_entity_destroy(sys, all[3]);
    sys->generations[3] = 0xFFFFFFFEu;
    GpuAnimEntity wrap = entity(rig);
    gpu_anim_entity_destroy(sys, wrap);
    EXPECT_EQ(sys->generations[3], 1u);
}

TEST_F(AnimationGpuEntity, morph_map_maps_usable_lod_meshes_and_leaves_the_others_unset) {
    AnimTestModel m = gpu_anim_test_chain(1);
    // The base targets are numbered across the meshes: Face has 0 and 1, Body none, Hair has 2.
    m.meshes = {{"Face", {"Smile", "Blink"}}, {"Body", {}}, {"Hair", {"Wind"}}};
    GpuAnimRig rig = gpu_anim_rig_register(sys, build(m));
    // LOD 0: both tables usable; LOD 1: the face table has one target, the hair has no table.
    GpuAnimLodMesh meshes[6] = {{1, 1, 2, 100}, {1, 0, 0, 0}, {1, 1, 1, 200},
                                {1, 1, 1, 300}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    GpuAnimInstanceView v = instance(4);
    // The meshes are listed LOD by LOD, three for each of the two LODs.
    v.lod_count = 2, v.mesh_count = 3, v.lod_meshes = meshes;
    GpuAnimEntityDesc d = {};
    d.rig = rig;
    // The capture must exist before the creation, because the warnings are logged there.
    TestLogCapture log;
    GpuAnimEntity e = gpu_anim_entity_create(sys, &v, &d);
    ASSERT_NE(e, 0u);
    // A mismatch warns but does not refuse the entity. Body has no table in either LOD and stays
    // silent, as the base has no targets for it.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    EXPECT_EQ(log.lines[0].message,
              "gpu_anim_entity_create: LOD 1 mesh 0 has 1 morph targets where the base has 2; its weights stay unset");
    EXPECT_EQ(log.lines[1].message,
              "gpu_anim_entity_create: LOD 1 mesh 2 has 0 morph targets where the base has 1; its weights stay unset");
    const GpuAnimEntityRecord* r = gpu_anim_entity_get(sys, e);
    ASSERT_NE(r->morph_map_offset, GPU_ANIM_NONE);
    const u32* w = words(r->morph_map_offset);
    // The LOD count, then three words per LOD, one for each base target. Face's weights start at
    // 100 and Hair's at 200, hence 100, 101, 200. LOD 1's face is left out whole: its single
    // target at 300 is not used for part of the mesh.
    u32 expect[7] = {2, 100, 101, 200, GPU_ANIM_NONE, GPU_ANIM_NONE, GPU_ANIM_NONE};
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(w[i], expect[i]) << i;
    EXPECT_EQ(sys->morph_entity_count, 1u);
    u64 free_before = oa_storage_report(&sys->words.ranges);
    gpu_anim_entity_destroy(sys, e);
    // The count follows the entity down, and its map's words go back to the store.
    EXPECT_EQ(sys->morph_entity_count, 0u);
    EXPECT_GT((u32)oa_storage_report(&sys->words.ranges), (u32)free_before);
}

TEST_F(AnimationGpuEntity, updates_carry_state_and_bounds_records_and_clear_fresh) {
    GpuAnimRig rig = gpu_anim_rig_register(sys, build(gpu_anim_test_chain(2)));
    AnimFixtureClip c(2, 0, 2);
    c.length = 1.0f;
    const ModelBlobAsset* model = models.back()->model();
    const AnimationBlobAsset* asset = anim_test_encode(c, arena.get(), {"J0", "J1"});
    GpuAnimClip clip = gpu_anim_clip_register(sys, asset);
    GpuAnimBinding binding = gpu_anim_bind(sys, model, rig, asset, clip);
    // The second argument is the palette offset, which comes back in the state record.
    GpuAnimInstanceView v = instance(2, 40);
    GpuAnimEntityDesc d = {};
    d.rig = rig;
    d.transform = {{10, 0, 0}, {0, 0, 0.70710678f, 0.70710678f}, {2, 1, 1}};
    GpuAnimEntity e = gpu_anim_entity_create(sys, &v, &d);
    // Half speed, looping, from 0.25 s, with no fade. The clock has not moved, so the stored
    // offset equals the start time.
    GpuAnimPlayDesc play = {0.5f, 1, 0.25f, 0.0f};
    gpu_anim_play(sys, e, binding, &play);

    Updates u = drain();
    ASSERT_EQ(u.states.size(), 1u) << "queued once although marked three times";
    ASSERT_EQ(u.bounds.size(), 1u);
    const std::vector<u32>& s = u.states[0];
    EXPECT_EQ(s[0], handle_slot(e));
    EXPECT_EQ(s[1], 1u) << "entry count";
    EXPECT_EQ(s[2], 40u) << "palette offset";
    EXPECT_EQ(s[3], gpu_anim_rig_get(sys, rig)->words_offset);
    EXPECT_EQ(s[4], GPU_ANIM_NONE) << "no morph map";
    EXPECT_EQ(s[5], gpu_anim_binding_get(sys, binding)->words_offset);
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(s[6]), 0.25f) << "time offset";
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(s[7]), 0.5f) << "speed";
    EXPECT_EQ(s[8], 1u) << "loop";
    // Both ends of the weight are 1, since a play without a fade begins at its target.
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(s[9]), 1.0f);
    EXPECT_FLOAT_EQ(gpu_anim_test_f32(s[10]), 1.0f);
    // An entry takes eight words starting at word 5, so the first ends at word 12 and the other
    // three fill words 13 to 36. They are cleared so that nothing from an earlier blend is sent.
    for (u32 i = 13; i < 37; i++) EXPECT_EQ(s[i], 0u) << "entries past the count are zero: word " << i;
    // Local box of the chain: reach 1 around the origin; rotated a quarter turn about z and
    // scaled 2 along local x, it spans 1 along world x and 2 along world y.
    const std::vector<u32>& b = u.bounds[0];
    // Centred on the position (10, 0, 0): 10 - 1 and 10 + 1 along x, 2 either way along y and 1
    // along z.
    f32 expect[6] = {9, -2, -1, 11, 2, 1};
    for (u32 i = 0; i < 6; i++) EXPECT_NEAR(gpu_anim_test_f32(b[1 + i]), expect[i], 1e-5f) << i;
    EXPECT_EQ(b[7], handle_slot(rig));
    EXPECT_EQ(b[8], 3u) << "visible and fresh";
    // The mark is cleared once it has been sent, so later bounds records do not present the entity
    // as new again.
    EXPECT_EQ(gpu_anim_entity_get(sys, e)->fresh, 0u);
    EXPECT_EQ(sys->queue_length, 0);

    // Hidden, then shown again: the queue holds nothing but the bounds change, once.
    gpu_anim_entity_set_visible(sys, e, 0);
    gpu_anim_entity_set_visible(sys, e, 0);
    u = drain();
    ASSERT_EQ(u.bounds.size(), 1u);
    EXPECT_EQ(u.states.size(), 0u);
    EXPECT_EQ(u.bounds[0][8], 0u);
    // The same transform twice marks once; an equal one not at all.
    GpuAnimTransform t = d.transform;
    t.position[1] = 5;
    gpu_anim_entity_set_transform(sys, e, &t);
    // The queue counts entities, not marks, so the length stays 1.
    gpu_anim_entity_set_transform(sys, e, &t);
    EXPECT_EQ(sys->queue_length, 1);
    drain();
    gpu_anim_entity_set_transform(sys, e, &t);
    EXPECT_EQ(sys->queue_length, 0);

    // Destroying sends one last bounds record naming no rig slot, and no state record.
    gpu_anim_play(sys, e, binding, nullptr);
    gpu_anim_entity_destroy(sys, e);
    u = drain();
    EXPECT_EQ(u.states.size(), 0u);
    ASSERT_EQ(u.bounds.size(), 1u);
    // Without a rig slot, with an empty box and no flags, the record overwrites whatever was last
    // sent for this slot.
    EXPECT_EQ(u.bounds[0][7], GPU_ANIM_NONE);
    for (u32 i = 1; i < 7; i++) EXPECT_EQ(u.bounds[0][i], 0u);
    EXPECT_EQ(u.bounds[0][8], 0u);
    EXPECT_EQ(drain().bounds.size(), 0u);
}

TEST_F(AnimationGpuEntity, lanes_marking_the_same_entities_queue_each_exactly_once) {
    GpuAnimRig rig = gpu_anim_rig_register(sys, build(gpu_anim_test_chain(1)));
    for (u32 i = 0; i < sys->max_entities; i++) entity(rig);
    // A race shows itself only now and then, so the same marking is repeated 50 times from an
    // empty queue.
    for (u32 round = 0; round < 50; round++) {
        drain();
        std::vector<std::thread> lanes;
        for (u32 lane = 0; lane < 4; lane++)
            lanes.emplace_back([this, lane] {
                // Each lane visits every slot but starts one further on than the lane before, so
                // all of them mark the same entities at nearly the same time. Of the 32 marks in a
                // round, 8 may reach the queue.
                for (u32 slot = 0; slot < sys->max_entities; slot++)
                    gpu_anim_mark_dirty(sys, (slot + lane) % sys->max_entities, lane & 1, 1);
            });
        // The queue is read without any locking below, so the lanes must have finished first.
        for (std::thread& t : lanes) t.join();
        ASSERT_EQ(sys->queue_length, (i32)sys->max_entities) << "round " << round;
        std::vector<u32> seen(sys->max_entities, 0);
        // The length alone is not enough: one slot queued twice and another lost would add up to
        // the same number.
        for (i32 q = 0; q < sys->queue_length; q++) seen[sys->queue[q]]++;
        for (u32 slot = 0; slot < sys->max_entities; slot++) ASSERT_EQ(seen[slot], 1u) << "slot " << slot;
    }
}

TEST_F(AnimationGpuEntity, rig_table_lists_each_slot_after_the_entities_of_the_lower_slots) {
    GpuAnimRig a = gpu_anim_rig_register(sys, build(gpu_anim_test_chain(30)));
    GpuAnimRig b = gpu_anim_rig_register(sys, build(gpu_anim_test_chain(300)));
    for (u32 i = 0; i < 3; i++) entity(a, 30);
    for (u32 i = 0; i < 2; i++) entity(b, 300);
    // The call returns 1 when it rebuilt the table and 0 when nothing had changed since.
    EXPECT_EQ(gpu_anim_refresh_rig_table(sys), 1u);
    EXPECT_EQ(gpu_anim_refresh_rig_table(sys), 0u) << "only when something changed";
    u32 sa = handle_slot(a), sb = handle_slot(b);
    const u32* t = sys->rig_table;
    // Four words per rig slot. The first is where the slot's entities begin in a shared list: a at
    // 0, b after a's three entities, the next slot at 3 + 2 = 5.
    EXPECT_EQ(t[4 * sa], 0u);
    EXPECT_EQ(t[4 * sa + 1], 2u);
    EXPECT_EQ(t[4 * sa + 2], 30u);
    EXPECT_EQ(t[4 * sb], 3u);
    // The 300-joint rig gets 0 here, where the 30-joint one has 2: the second word tells which
    // path a rig takes.
    EXPECT_EQ(t[4 * sb + 1], 0u) << "the flat path";
    EXPECT_EQ(t[4 * sb + 2], 300u);
    // A slot without a rig still gets a start, so the running sum stays unbroken across it.
    EXPECT_EQ(t[4 * 2], 5u);
    EXPECT_EQ(t[4 * 2 + 1], 1u) << "a slot without a rig";
}

}  // namespace
