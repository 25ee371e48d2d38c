// What a step leaves for its caller: the counters against the bodies, shapes and contacts of real
// scenes, one move record per awake body handed to on_moves once, the lookup by handle and its
// refusals, lane 0's profile, the step option, the contact events and the contact table; alike on
// one lane and on eight.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsOutputs, counters_match_the_scenes_bodies_and_contacts) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_counter_cases());
}

TEST(PhysicsOutputs, commands_destroyed_bodies_and_rejections_are_counted) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_command_cases());
}

TEST(PhysicsOutputs, every_awake_body_moves_once_and_is_found_by_its_handle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_move_cases());
}

TEST(PhysicsOutputs, profile_phases_fit_the_step) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_profile_cases());
}

TEST(PhysicsOutputs, step_option_leaves_the_motion_unchanged) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_step_option_cases());
}

TEST(PhysicsOutputs, contact_events_begin_on_landing_and_end_on_lift_and_destruction) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_contact_event_cases());
}

TEST(PhysicsOutputs, a_fast_landing_gives_one_hit_event_and_a_slow_one_none) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_hit_event_cases());
}

TEST(PhysicsOutputs, a_bodys_touching_manifolds_match_the_contact_tables_points_awake_and_asleep) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(outputs_contact_data_cases());
}
