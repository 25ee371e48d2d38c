// Blending on GPU-animated entities: whole blends and cross-faded plays, their refusals, the
// entry queries, unbinding against playing entries, and the clock's rebase.
#include <gtest/gtest.h>
#include <math.h>

#include "animation_gpu_test_util.h"
#include "engine/rendering/animation_gpu.h"

namespace {

// One rig, an entity on it, and three clips of 2 s bound to it; a second rig with its own binding.
struct AnimationGpuBlend : GpuAnimFixture {
    GpuAnimRig rig = 0, other_rig = 0;
    GpuAnimEntity ent = 0;
    // a, b and c belong to rig, so they may be mixed on ent; foreign belongs to other_rig and
    // serves the refusals.
    GpuAnimBinding a = 0, b = 0, c = 0, foreign = 0;

    // Encodes a one-joint clip whose x runs 0, 1, 2 over three keys, then registers and binds it.
    // Each call makes its own asset, so a, b and c are separate clips with separate bindings
    // although their content is equal.
    GpuAnimBinding bind_clip(GpuAnimRig r, const ModelBlobAsset* model, f32 length) {
        AnimFixtureClip clip(1, 0, 3);
        clip.length = length;
        for (u32 k = 0; k < 3; k++) clip.set(0, k, (f32)k, 0, 0);
        const AnimationBlobAsset* asset = anim_test_encode(clip, arena.get(), {"J0"});
        return gpu_anim_bind(sys, model, r, asset, gpu_anim_clip_register(sys, asset));
    }
    void SetUp() override {
        GpuAnimFixture::SetUp();
        const ModelBlobAsset* model = build(gpu_anim_test_chain(1));
        // Both models come from the same description, so what sets foreign apart is the rig it was
        // bound to, not a different joint layout.
        const ModelBlobAsset* other = build(gpu_anim_test_chain(1));
        rig = gpu_anim_rig_register(sys, model);
        other_rig = gpu_anim_rig_register(sys, other);
        a = bind_clip(rig, model, 2.0f), b = bind_clip(rig, model, 2.0f), c = bind_clip(rig, model, 2.0f);
        foreign = bind_clip(other_rig, other, 2.0f);
        ent = entity(rig);
        // entity() gives 0 on a refusal; a fatal failure here keeps the test body from running on
        // a dead handle.
        ASSERT_NE(ent, 0u);
    }
    void step(f32 seconds) { gpu_anim_update(sys, seconds); }
    // Reads the stored entry itself, where the time and weight queries evaluate it at the current
    // clock. Neither ent nor i is checked here, so assert the entry count first.
    const GpuAnimBlendEntry& entry(u32 i) { return gpu_anim_entity_get(sys, ent)->entries[i]; }
};

TEST_F(AnimationGpuBlend, play_without_options_starts_at_full_weight_from_time_zero) {
    // The clock is moved off zero first, so that clip time and clock differ: playing from time 0
    // at clock 3 must store the offset -3.
    step(3.0f);
    gpu_anim_play(sys, ent, a, nullptr);
    ASSERT_EQ(gpu_anim_entry_count(sys, ent), 1u);
    EXPECT_EQ(gpu_anim_entry_binding(sys, ent, 0), a);
    EXPECT_FLOAT_EQ(gpu_anim_entry_weight(sys, ent, 0), 1.0f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, ent, 0), 0.0f);
    EXPECT_EQ(entry(0).loop, 0u);
    EXPECT_FLOAT_EQ(entry(0).speed, 1.0f);
    EXPECT_FLOAT_EQ(entry(0).time_offset, -3.0f);
    step(0.5f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, ent, 0), 0.5f);
    // The clock is now 8.5, which the offset -3 turns into 5.5, past the 2 s length.
    step(5.0f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, ent, 0), 2.0f) << "a clip that does not loop holds its end";
    // Queries for an entry past the count, or through handle 0, answer 0 instead of reading a
    // stale entry.
    EXPECT_EQ(gpu_anim_entry_binding(sys, ent, 1), 0u);
    EXPECT_EQ(gpu_anim_entry_time(sys, ent, 7), 0.0f);
    EXPECT_EQ(gpu_anim_entry_weight(sys, 0, 0), 0.0f);
}

TEST_F(AnimationGpuBlend, request_speed_zero_means_one_and_negative_plays_backwards) {
    struct Row {
        f32 speed, time, after, expect;
    } rows[] = {
        {0.0f, 0.0f, 0.5f, 0.5f},
        {NAN, 0.0f, 0.5f, 0.5f},
        {-1.0f, 1.5f, 0.5f, 1.0f},
        {2.0f, 0.0f, 0.5f, 1.0f},
    };
    // All rows play the same binding without a fade, and each play starts over at its requested
    // time: the NAN row would read 1.0 if it went on from the first row's 0.5. Going backwards,
    // 1.5 - 0.5 gives 1.0.
    for (const Row& r : rows) {
        GpuAnimPlayDesc d = {r.speed, 0, r.time, 0.0f};
        gpu_anim_play(sys, ent, a, &d);
        step(r.after);
        EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, ent, 0), r.expect) << "speed " << r.speed;
    }
}

TEST_F(AnimationGpuBlend, play_with_a_fade_carries_the_old_entries_that_still_weigh) {
    // The fields are binding, weight, speed, loop and start time. c is present at weight 0, to be
    // dropped as an old entry and come back as the new one.
    GpuAnimBlendDesc blend[3] = {{a, 0.7f, 1, 0, 0}, {b, 0.3f, 1, 0, 0}, {c, 0.0f, 1, 0, 0}};
    gpu_anim_set_blend(sys, ent, blend, 3, 0.0f);
    ASSERT_EQ(gpu_anim_entry_count(sys, ent), 3u);
    GpuAnimPlayDesc d = {1, 1, 0, 0.5f};
    // The new entry goes first and the old ones follow in their order, each fading from its
    // present weight to 0. Carrying the old c as well would make four entries.
    gpu_anim_play(sys, ent, c, &d);
    ASSERT_EQ(gpu_anim_entry_count(sys, ent), 3u) << "the entry already at weight 0 is not carried";
    EXPECT_EQ(entry(0).binding, c);
    EXPECT_FLOAT_EQ(entry(0).weight_from, 0.0f);
    EXPECT_FLOAT_EQ(entry(0).weight_to, 1.0f);
    EXPECT_EQ(entry(1).binding, a);
    EXPECT_FLOAT_EQ(entry(1).weight_from, 0.7f);
    EXPECT_FLOAT_EQ(entry(1).weight_to, 0.0f);
    EXPECT_EQ(entry(2).binding, b);
    EXPECT_FLOAT_EQ(entry(2).weight_from, 0.3f);
    // Half of the 0.5 s fade: 0 to 1 stands at 0.5, and 0.7 to 0 at 0.35. The next step goes past
    // the end, where weights stay at their targets.
    step(0.25f);
    EXPECT_NEAR(gpu_anim_entry_weight(sys, ent, 0), 0.5f, 1e-6f);
    EXPECT_NEAR(gpu_anim_entry_weight(sys, ent, 1), 0.35f, 1e-6f);
    step(0.5f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_weight(sys, ent, 0), 1.0f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_weight(sys, ent, 2), 0.0f);
}

TEST_F(AnimationGpuBlend, re_requesting_a_playing_binding_keeps_its_time_and_ramps_its_weight) {
    GpuAnimBlendDesc first = {a, 0.4f, 1, 0, 0};
    gpu_anim_set_blend(sys, ent, &first, 1, 0.0f);
    step(0.75f);
    // a moves to second place, with a new weight, speed and start time. Entries follow the order
    // of the request, so it is entry 1 from here on.
    GpuAnimBlendDesc again[2] = {{b, 1.0f, 1, 0, 0}, {a, 1.0f, 2.0f, 0, 1.9f}};
    gpu_anim_set_blend(sys, ent, again, 2, 1.0f);
    ASSERT_EQ(gpu_anim_entry_count(sys, ent), 2u) << "the claimed entry is not faded out besides";
    EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, ent, 1), 0.75f) << "the requested time is ignored";
    // The ramp starts from the weight a had, not from 0, so the pose does not jump; b, which was
    // not playing, does start from 0.
    EXPECT_FLOAT_EQ(entry(1).weight_from, 0.4f);
    EXPECT_FLOAT_EQ(entry(1).weight_to, 1.0f);
    EXPECT_FLOAT_EQ(entry(0).weight_from, 0.0f);
    // 0.75 + 2 x 0.25 = 1.25: the new speed counts from the request onwards, not for the time
    // already played.
    step(0.25f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, ent, 1), 1.25f) << "now at its new speed";
}

TEST_F(AnimationGpuBlend, refused_blends_change_nothing) {
    GpuAnimBlendDesc start = {a, 1.0f, 1, 0, 0};
    gpu_anim_set_blend(sys, ent, &start, 1, 0.0f);
    // Empties the queue, so that a length of 0 at the end proves the refusals marked nothing.
    drain();
    GpuAnimEntityRecord before = *gpu_anim_entity_get(sys, ent);
    GpuAnimBlendDesc five[5] = {{a, 1, 1, 0, 0}, {b, 1, 1, 0, 0}, {c, 1, 1, 0, 0}, {a, 1, 1, 0, 0}, {b, 1, 1, 0, 0}};
    // The valid binding comes first, so a blend applied entry by entry would already have changed
    // the record before meeting the foreign one.
    GpuAnimBlendDesc mixed[2] = {{b, 1, 1, 0, 0}, {foreign, 1, 1, 0, 0}};
    {
        TestLogCapture log;
        gpu_anim_set_blend(sys, ent, five, 5, 0.5f);
        EXPECT_EQ(log.last(), "gpu_anim_set_blend: 5 entries, at most 4");
        gpu_anim_set_blend(sys, ent, mixed, 2, 0.5f);
        EXPECT_EQ(log.last(), "gpu_anim: the binding is invalid or made for another rig");
        gpu_anim_play(sys, ent, foreign, nullptr);
        EXPECT_EQ(log.lines.size(), 3u);
    }
    // Comparing the whole record also covers weights, offsets and fade fields that the queries do
    // not show.
    EXPECT_EQ(memcmp(&before, gpu_anim_entity_get(sys, ent), sizeof before), 0);
    EXPECT_EQ(sys->queue_length, 0);
}

TEST_F(AnimationGpuBlend, unbinding_drops_finished_fade_outs_and_refuses_live_ones) {
    gpu_anim_play(sys, ent, a, nullptr);
    GpuAnimPlayDesc d = {1, 0, 0, 0.5f};
    // a is carried as a fade-out and still weighs something, so its binding is in use until the
    // 0.5 s are over.
    gpu_anim_play(sys, ent, b, &d);
    ASSERT_EQ(gpu_anim_entry_count(sys, ent), 2u);
    {
        TestLogCapture log;
        gpu_anim_unbind(sys, a);
        EXPECT_EQ(log.last(), "gpu_anim_unbind: 1 playing states still use the binding");
        EXPECT_NE(gpu_anim_binding_get(sys, a), nullptr);
    }
    step(0.5f);
    // Sends what the two plays queued, so that the state record expected at the end can only come
    // from the unbind.
    drain();
    gpu_anim_unbind(sys, a);
    EXPECT_EQ(gpu_anim_binding_get(sys, a), nullptr);
    ASSERT_EQ(gpu_anim_entry_count(sys, ent), 1u);
    EXPECT_EQ(gpu_anim_entry_binding(sys, ent, 0), b);
    EXPECT_EQ(drain().states.size(), 1u) << "the entity with the removed entry is sent again";
}

TEST_F(AnimationGpuBlend, clock_rebase_keeps_clip_times_and_settles_fades) {
    GpuAnimEntity second = entity(rig);
    GpuAnimPlayDesc looping = {1, 1, 0, 0};
    gpu_anim_play(sys, ent, a, &looping);
    gpu_anim_play(sys, second, b, nullptr);
    GpuAnimPlayDesc fade = {1, 1, 0, 2.0f};
    gpu_anim_play(sys, second, c, &fade);
    // Whole-second steps add up exactly in floating point, so the clock values can be compared
    // without slack. The base moves to 1024 on the way, leaving 1500 - 1024 = 476 as the time
    // entries are evaluated with.
    for (u32 i = 0; i < 1500; i++) step(1.0f);
    EXPECT_DOUBLE_EQ(gpu_anim_clock(sys), 1500.0);
    EXPECT_DOUBLE_EQ(sys->clock_base, 1024.0);
    EXPECT_FLOAT_EQ(gpu_anim_now(sys), 476.0f);
    // Looping: 1500 s into a 2 s clip is time 0; the offset was reduced below the length.
    EXPECT_NEAR(gpu_anim_entry_time(sys, ent, 0), 0.0f, 1e-3f);
    EXPECT_GE(entry(0).time_offset, 0.0f);
    EXPECT_LT(entry(0).time_offset, 2.0f);
    // The faded-out entry was dropped at the rebase; the faded-in one settled at weight 1.
    GpuAnimEntityRecord* r = gpu_anim_entity_get(sys, second);
    ASSERT_EQ(r->entry_count, 1u);
    EXPECT_EQ(r->entries[0].binding, c);
    // Equal ends and no duration leave nothing that depends on the old base; a fade_start kept
    // from before it would be off by 1024 s.
    EXPECT_FLOAT_EQ(r->entries[0].weight_from, 1.0f);
    EXPECT_EQ(r->entries[0].fade_duration, 0.0f);
    EXPECT_EQ(r->entries[0].fade_start, 0.0f);
    Updates u = drain();
    EXPECT_EQ(u.states.size(), 2u) << "every entity is sent with its rewritten entries";

    // A forward clip past its end sits at its length.
    gpu_anim_play(sys, second, b, nullptr);
    // b started at 1500, so at 2048 it is 548 s in; the rebase stores its length 2 instead of 548.
    // The clock ends at 2600.
    for (u32 i = 0; i < 1100; i++) step(1.0f);
    EXPECT_DOUBLE_EQ(sys->clock_base, 2048.0);
    EXPECT_FLOAT_EQ(gpu_anim_entity_get(sys, second)->entries[0].time_offset, 2.0f);
    EXPECT_FLOAT_EQ(gpu_anim_entry_time(sys, second, 0), 2.0f);
}

}  // namespace
