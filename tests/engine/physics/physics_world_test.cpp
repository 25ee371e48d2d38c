// The world record of the build under test: creation and destruction, its tables and growth, the
// body and shape tables, and the collision filter.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

// Gives each group of world checks a test name and holds no expectations itself: a test calls the
// skip guard first, then passes one case function to PHYSICS_LEVEL_RUN. The tests share no
// variables here, so a new group needs just another pair of these calls.
TEST(PhysicsWorld, create_takes_defaults_and_reserves_what_the_description_asks) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_world_record_cases());
}

TEST(PhysicsWorld, arrays_handles_shapes_and_shared_geometry) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_world_growth_cases());
}

TEST(PhysicsWorld, hash_table_removal_shifts_the_run_back) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_world_hash_cases());
}

// This one belongs to the PhysicsFilter suite, so running with the filter PhysicsWorld.* leaves it
// out.
TEST(PhysicsFilter, shape_pairs_bodies_and_queries) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_filter_cases());
}

TEST(PhysicsWorld, body_slots_and_shape_helpers) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_world_body_cases());
}

TEST(PhysicsWorld, destroy_waits_for_the_lanes_of_a_step) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_world_destroy_waits_cases());
}

TEST(PhysicsWorld, settings_read_back_the_creation_values) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_world_settings_cases());
}

TEST(PhysicsWorld, vehicle_handles_live_only_in_their_slot) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_vehicle_handle_cases());
}
