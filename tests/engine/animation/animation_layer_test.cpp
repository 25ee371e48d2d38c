// Layers: crossfades with their weights, decay and pruning, snaps, start times, the state array's
// growth and limit.
#include "engine/animation/animation_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Drives a layer through play requests and fixed time steps and reads back its states, weights and
// current clip. A play request adds or replaces states, and the updates that follow move the fade,
// set the weights and remove states that have faded out. The current clip stays that of the
// primary state, the one being faded from, until a fade completes. Later tests cover odd arguments
// and the growth of the state array, where plays follow each other without an update so that
// nothing is pruned between them.
TEST(AnimationLayer, crossfade_weights_completion_and_pruning) {
    AnimLayerRig r;
    animation_layer_play(&r.layer, r.A, ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer_play(&r.layer, r.B, ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
    EXPECT_EQ(r.update(0.1f).evaluate, 1u);
    EXPECT_FLOAT_EQ(r.weight_of(r.B), 0.2f);
    EXPECT_FLOAT_EQ(r.weight_of(r.A), 0.8f) << "the primary shares, it does not decay";
    // Brings the elapsed time to 0.4 of 0.5 s, the last step at which both states must still
    // exist.
    for (u32 i = 0; i < 3; i++) r.update(0.1f);
    EXPECT_EQ(animation_layer_state_count(&r.layer), 2u);
    r.update(0.1f);  // elapsed reaches 0.5
    EXPECT_EQ(animation_layer_state_count(&r.layer), 1u) << "A pruned in the completing update";
    // The surviving state moves down to slot 0, so an index or state pointer taken before an
    // update may not fit afterwards.
    EXPECT_EQ(animation_layer_state_at(&r.layer, 0)->animation, r.B);
    EXPECT_EQ(animation_layer_current_clip(&r.layer), r.B);
    EXPECT_EQ(r.layer.fading, 0u);
    EXPECT_FLOAT_EQ(r.weight_of(r.B), 1.0f);
}

TEST(AnimationLayer, crossfade_completes_after_a_nan_frame_time) {
    AnimLayerRig r;
    animation_layer_play(&r.layer, r.A, ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer_play(&r.layer, r.B, ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
    r.update(0.1f);
    // If NaN entered the elapsed time, every later comparison with the fade's length would be
    // false and the fade would never end.
    r.update(NAN);
    EXPECT_FLOAT_EQ(r.weight_of(r.B), 0.2f) << "the NaN step leaves the fade where it was";
    // The valid steps alone add up to 0.1 + 4 * 0.1 = 0.5 s, the whole fade.
    for (u32 i = 0; i < 4; i++) r.update(0.1f);
    EXPECT_EQ(r.layer.fading, 0u);
    EXPECT_EQ(animation_layer_current_clip(&r.layer), r.B);
    EXPECT_EQ(animation_layer_state_count(&r.layer), 1u);
    EXPECT_FLOAT_EQ(r.weight_of(r.B), 1.0f);
}

TEST(AnimationLayer, chained_crossfades_decay_the_middle_state_and_keep_the_primary) {
    AnimLayerRig r;
    animation_layer_play(&r.layer, r.A, ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    animation_layer_play(&r.layer, r.B, ANIMATION_TRANSITION_CROSSFADE, 1.0f, 1, 1, 0);
    r.update(0.1f);
    // At this point B has weight 0.1 and A 0.9, and B's fade is cut short with A still the
    // primary.
    animation_layer_play(&r.layer, r.D, ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
    r.update(0.1f);
    EXPECT_FLOAT_EQ(r.weight_of(r.D), 0.2f);
    EXPECT_NEAR(r.weight_of(r.A), 0.9f * 0.8f, 1e-6f);
    // D takes 0.2 and leaves 0.8 to the others: A gets 0.72 and B 0.08, decayed to 0.072. The
    // three weights then sum to 0.992, not 1.
    EXPECT_NEAR(r.weight_of(r.B), 0.1f * 0.8f * 0.9f, 1e-6f) << "its share, then the 0.9 decay";
    for (u32 i = 0; i < 3; i++) {
        r.update(0.1f);
        EXPECT_GT(r.weight_of(r.A), 0.0f) << "A stays until D completes";
    }
    r.update(0.1f);
    EXPECT_EQ(animation_layer_current_clip(&r.layer), r.D);
    EXPECT_EQ(animation_layer_is_playing(&r.layer, r.A), 0u);
}

TEST(AnimationLayer, snaps_start_times_and_the_kept_primary) {
    AnimLayerRig r;
    TestLogCapture log;
    // The last argument is the start time; 5 s lies past the clip's 2 s.
    animation_layer_play(&r.layer, r.A, ANIMATION_TRANSITION_INERTIALIZE, 0.3f, 1, 0, 5.0f);
    EXPECT_TRUE(log.lines.empty()) << "inertialize on an empty layer snaps silently";
    EXPECT_FLOAT_EQ(animation_layer_state_at(&r.layer, 0)->time, 2.0f) << "start beyond length starts at length";
    animation_layer_play(&r.layer, r.B, ANIMATION_TRANSITION_CROSSFADE, 0.0f, 1, 0, -1.0f);
    EXPECT_EQ(animation_layer_state_count(&r.layer), 1u) << "a crossfade of 0 s is a snap";
    EXPECT_EQ(animation_layer_state_at(&r.layer, 0)->time, 0.0f) << "negative start times start at 0";
    animation_layer_play(&r.layer, nullptr, ANIMATION_TRANSITION_SNAP, 0, 1, 0, 0);
    EXPECT_EQ(animation_layer_current_clip(&r.layer), r.B) << "a null clip plays nothing";
    // Written directly, because with no fade running the updates would not bring the only state
    // this low.
    animation_layer_state_at(&r.layer, 0)->weight = 0.005f;
    r.update(0.1f);
    EXPECT_EQ(animation_layer_state_count(&r.layer), 1u) << "pruning keeps the primary";
    animation_layer_set_speed(&r.layer, 2.0f);
    EXPECT_EQ(animation_layer_state_at(&r.layer, 0)->speed, 2.0f);
    // An index at or past the state count gives null instead of an unused slot.
    EXPECT_EQ(animation_layer_state_at(&r.layer, 1), nullptr);
    AnimationLayer empty = animation_layer_init(r.arena.get());
    AnimationUpdateDesc d = {0.1f, 1.0f, 0, nullptr};
    // Updating a layer that has never played anything is allowed and reports no change.
    EXPECT_EQ(animation_layer_update(&empty, &d).changed, 0u);
    animation_layer_destroy(&empty);
}

TEST(AnimationLayer, state_array_grows_by_doubling_and_stops_at_its_limit) {
    // A limit of 0 lets the array grow past 16, while 16 stops it there.
    for (u32 limit : {0u, 16u}) {
        AnimLayerRig r;
        r.layer.state_limit = limit;
        TestLogCapture log;
        animation_layer_play(&r.layer, r.A, ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
        // Each play of B adds a state even though B is already playing, so with A there are 17
        // requests, one more than 16 slots hold.
        for (u32 i = 0; i < 16; i++) animation_layer_play(&r.layer, r.B, ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
        if (limit == 0) {
            EXPECT_EQ(r.layer.state_capacity, 32u);
            EXPECT_EQ(animation_layer_state_count(&r.layer), 17u);
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_EQ(r.layer.state_capacity, 16u);
            EXPECT_EQ(animation_layer_state_count(&r.layer), 16u) << "no slot past the limit is written";
            EXPECT_EQ(log.lines.size(), 1u);
        }
    }
}

TEST(AnimationLayer, limit_below_the_initial_capacity_never_shrinks_the_state_array) {
    AnimLayerRig r;
    r.layer.state_limit = 4;
    TestLogCapture log;
    animation_layer_play(&r.layer, r.A, ANIMATION_TRANSITION_SNAP, 0, 1, 1, 0);
    for (u32 i = 0; i < 20; i++) {
        animation_layer_play(&r.layer, i % 2 ? r.B : r.D, ANIMATION_TRANSITION_CROSSFADE, 0.5f, 1, 1, 0);
        // Asserted after each play, since a count above the capacity would mean a state written
        // outside the array, and going on would make that worse.
        ASSERT_GE(r.layer.state_capacity, animation_layer_state_count(&r.layer)) << "after crossfade " << i;
    }
    r.update(0.1f);
    // Only 0.1 of 0.5 s has passed, so no fade is complete and A is still the primary despite
    // twenty later requests.
    EXPECT_EQ(animation_layer_current_clip(&r.layer), r.A);
}

}  // namespace
