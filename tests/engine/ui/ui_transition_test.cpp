// Value transitions against the CSS Transitions rules: forward runs, reversal with the shortening
// factor, steps and cubic Bezier timing at known points, jumps, non-finite input, and keyed slots
// that are reclaimed and reused.
#include "engine/ui/ui_transition.h"

#include <gtest/gtest.h>
#include <math.h>

#include "support/test_arena.h"

namespace {

// Steps a transition already showing `start` to `target`; returns the first call's value.
f32 uit_begin(UITransition* t, f32 start, f32 target, f32 duration, const UITiming* timing = nullptr) {
    *t = {};
    ui_transition_step(t, start, duration, timing, 0);
    return ui_transition_step(t, target, duration, timing, 0);
}

// Runs dt steps of `step` seconds towards the running target; returns the last value.
f32 uit_run(UITransition* t, f32 seconds, f32 step = 0.125f) {
    f32 v = t->value;
    for (f32 done = 0; done + 1e-6f < seconds; done += step) v = ui_transition_step(t, t->target, 1.0f, nullptr, step);
    return v;
}

}  // namespace

TEST(UITransition, forward_run_and_the_first_request) {
    UITransition t = {};
    EXPECT_EQ(ui_transition_step(&t, 100, 1, nullptr, 0.016f), 100.0f) << "the first request shows its target";
    EXPECT_EQ(t.running, 0u);
    EXPECT_EQ(uit_begin(&t, 0, 100, 1), 0.0f) << "the change starts from where the value is";
    EXPECT_EQ(t.running, 1u);
    EXPECT_FLOAT_EQ(uit_run(&t, 0.5f), 50.0f);
    EXPECT_EQ(uit_run(&t, 0.5f), 100.0f) << "exactly the target at the end";
    EXPECT_EQ(t.running, 0u);
    EXPECT_EQ(ui_transition_step(&t, 100, 1, nullptr, 0.25f), 100.0f);
}

TEST(UITransition, reversing_shortens_by_the_part_already_covered) {
    UITransition t;
    uit_begin(&t, 0, 100, 1);
    EXPECT_FLOAT_EQ(uit_run(&t, 0.25f), 25.0f);
    // Back to 0 from a quarter of the way: a quarter of the duration.
    EXPECT_FLOAT_EQ(ui_transition_step(&t, 0, 1, nullptr, 0), 25.0f);
    EXPECT_FLOAT_EQ(t.factor, 0.25f);
    EXPECT_FLOAT_EQ(t.duration, 0.25f);
    EXPECT_FLOAT_EQ(t.reverse_start, 100.0f);
    // Half-way through the return (12.5), sent forward again: 1 - 0.25 + 0.5 x 0.25 = 0.875.
    EXPECT_FLOAT_EQ(ui_transition_step(&t, 0, 1, nullptr, 0.125f), 12.5f);
    EXPECT_FLOAT_EQ(ui_transition_step(&t, 100, 1, nullptr, 0), 12.5f);
    EXPECT_FLOAT_EQ(t.factor, 0.875f);
    EXPECT_FLOAT_EQ(t.duration, 0.875f);
    // A target that is neither end starts afresh with the full duration.
    ui_transition_step(&t, 40, 1, nullptr, 0);
    EXPECT_FLOAT_EQ(t.factor, 1.0f);
    EXPECT_FLOAT_EQ(t.duration, 1.0f);
    EXPECT_FLOAT_EQ(t.reverse_start, 12.5f);
    // Reversal only counts while running: after the end, going back takes the whole duration.
    uit_begin(&t, 0, 100, 1);
    uit_run(&t, 1);
    ui_transition_step(&t, 0, 1, nullptr, 0);
    EXPECT_FLOAT_EQ(t.duration, 1.0f);
}

TEST(UITransition, timing_functions_shape_the_run) {
    struct Case {
        const char* what;
        UITiming timing;
        f32 at;  // seconds into a 1 s run from 0 to 1 (steps of 1/16 s)
        f32 expect;
    } cases[] = {
        {"linear", {0, 0, 0, 0, 0, 0, 0}, 0.25f, 0.25f},
        {"ease at half", {1, 0.25f, 0.1f, 0.25f, 1.0f, 0, 0}, 0.5f, 0.8024034f},
        {"ease-in-out symmetric", {1, 0.42f, 0, 0.58f, 1, 0, 0}, 0.5f, 0.5f},
        {"steps(4, end)", {2, 0, 0, 0, 0, 4, 0}, 0.3125f, 0.25f},
        {"steps(4, start)", {2, 0, 0, 0, 0, 4, 1}, 0.3125f, 0.5f},
        {"steps(4, jump-none)", {2, 0, 0, 0, 0, 4, 2}, 0.5f, 2.0f / 3.0f},
    };
    for (const Case& c : cases) {
        UITransition t;
        uit_begin(&t, 0, 1, 1, &c.timing);
        f32 v = 0;
        for (u32 i = 0; i < (u32)lroundf(c.at * 16); i++) v = ui_transition_step(&t, 1, 1, &c.timing, 1.0f / 16);
        EXPECT_NEAR(v, c.expect, 1e-4f) << c.what;
    }
}

TEST(UITransition, jumps_and_non_finite_input_never_show_nan) {
    struct Case {
        const char* what;
        f32 duration;
        f32 target;
        f32 expect;  // the value shown by the changing call
    } cases[] = {
        {"zero duration", 0, 100, 100},  {"negative duration", -1, 100, 100},
        {"NaN duration", NAN, 100, 100}, {"infinite target", 1, INFINITY, INFINITY},
        {"NaN target stays", 1, NAN, 0},
    };
    for (const Case& c : cases) {
        UITransition t;
        EXPECT_EQ(uit_begin(&t, 0, c.target, c.duration), c.expect) << c.what;
        EXPECT_EQ(t.running, 0u) << c.what;
        // Whatever came before, the next finite request animates or jumps to a finite value.
        ui_transition_step(&t, 50, 1, nullptr, 0);
        f32 v = ui_transition_step(&t, 50, 1, nullptr, 0.5f);
        EXPECT_TRUE(isfinite(v)) << c.what << " " << v;
        EXPECT_FALSE(isnan(t.value)) << c.what;
    }
    // A timing function with NaN control points ends the run on its target, not on NaN.
    UITiming broken = {1, NAN, NAN, NAN, NAN, 0, 0};
    UITransition t;
    uit_begin(&t, 0, 10, 1, &broken);
    EXPECT_FALSE(isnan(ui_transition_step(&t, 10, 1, &broken, 0.5f)));
    // A NaN step length leaves the value where it is.
    uit_begin(&t, 0, 10, 1);
    EXPECT_EQ(ui_transition_step(&t, 10, 1, nullptr, NAN), 0.0f);
}

TEST(UITransition, keyed_slots_are_reclaimed_and_reused) {
    TestArena arena;
    UITransitionTable table;
    ui_transitions_init(&table, arena.get(), 3);
    ASSERT_EQ(table.count, 4u) << "rounded up to a power of two";
    EXPECT_EQ(table.frame, 1u);
    EXPECT_EQ(ui_transitions_get(&table, 7), 0.0f) << "never animated";
    EXPECT_EQ(ui_transition_keyed(&table, 7, 10, 1, nullptr, 0.1f), 10.0f);
    EXPECT_EQ(ui_transition_keyed(&table, 7, 20, 1, nullptr, 0.5f), 10.0f);
    EXPECT_FLOAT_EQ(ui_transition_keyed(&table, 7, 20, 1, nullptr, 0.5f), 15.0f);
    EXPECT_FLOAT_EQ(ui_transitions_get(&table, 7), 15.0f);
    // Colliding ids probe on: 3, 7 and 11 all start at slot 3.
    EXPECT_EQ(ui_transition_keyed(&table, 11, 5, 1, nullptr, 0.1f), 5.0f);
    EXPECT_EQ(ui_transitions_get(&table, 11), 5.0f);
    EXPECT_EQ(ui_transition_keyed(&table, 0, 42, 1, nullptr, 0.1f), 42.0f) << "id 0 never animates";
    EXPECT_EQ(ui_transition_keyed(nullptr, 7, 42, 1, nullptr, 0.1f), 42.0f);
    // Full: a fifth id follows its target.
    ui_transition_keyed(&table, 1, 1, 1, nullptr, 0);
    ui_transition_keyed(&table, 2, 2, 1, nullptr, 0);
    EXPECT_EQ(ui_transition_keyed(&table, 9, 30, 1, nullptr, 0), 30.0f);
    ui_transition_keyed(&table, 9, 60, 1, nullptr, 0.5f);
    EXPECT_EQ(ui_transitions_get(&table, 9), 0.0f);

    // 7 stays in use every frame; the others fall out after three frames without use.
    for (u32 frame = 0; frame < 3; frame++) {
        ui_transitions_age(&table);
        ui_transition_keyed(&table, 7, 20, 1, nullptr, 0.5f);
    }
    EXPECT_FLOAT_EQ(ui_transitions_get(&table, 7), 20.0f);
    EXPECT_EQ(ui_transitions_get(&table, 1), 0.0f);
    EXPECT_EQ(ui_transitions_get(&table, 2), 0.0f);
    // 11's slot is free again: 11 starts over with no animation from its old value.
    EXPECT_EQ(ui_transition_keyed(&table, 11, 80, 1, nullptr, 0.1f), 80.0f);
    EXPECT_EQ(ui_transitions_get(&table, 11), 80.0f);
}

TEST(UITransition, freeing_a_slot_keeps_the_ids_that_probed_past_it) {
    // Each row: ids that all start at slot 3 of a four-slot table, made in this order; the one at
    // `idle` stops being animated, the others keep running and must neither restart nor be lost.
    struct Case {
        u32 ids[3];
        u32 idle;  // index into ids
    } cases[] = {
        {{3, 7, 11}, 0},  // the head of the run goes: 7 and 11 move back
        {{3, 7, 11}, 1},  // the middle goes: 11 moves back past the wrap
        {{3, 7, 0}, 0},   // two ids, the second wrapped round to slot 0
    };
    for (const Case& c : cases) {
        TestArena arena;
        UITransitionTable table;
        ui_transitions_init(&table, arena.get(), 4);
        u32 n = c.ids[2] ? 3 : 2;
        for (u32 k = 0; k < n; k++) {
            ui_transition_keyed(&table, c.ids[k], 0, 10, nullptr, 0);
            ui_transition_keyed(&table, c.ids[k], 100, 10, nullptr, 0);  // a 10 s run from 0 to 100
        }
        for (u32 frame = 0; frame < 4; frame++) {
            ui_transitions_age(&table);
            for (u32 k = 0; k < n; k++)
                if (k != c.idle) ui_transition_keyed(&table, c.ids[k], 100, 10, nullptr, 0.5f);
        }
        EXPECT_EQ(ui_transitions_get(&table, c.ids[c.idle]), 0.0f) << c.ids[c.idle] << " was freed";
        for (u32 k = 0; k < n; k++) {
            if (k == c.idle) continue;
            u32 copies = 0;
            for (u32 i = 0; i < table.count; i++) copies += table.slots[i].id == c.ids[k];
            EXPECT_EQ(copies, 1u) << c.ids[k];
            EXPECT_FLOAT_EQ(ui_transitions_get(&table, c.ids[k]), 20.0f) << c.ids[k] << " runs on: 4 steps of 0.5 s";
        }
    }
}
