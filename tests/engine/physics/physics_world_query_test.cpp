// World queries of the build under test: rays, casts, overlaps, nearest searches and box queries
// against loops over every shape, the batch over lanes, refused input, validation, and a bounded
// run of random bit patterns through every public query.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsWorldQuery, queries_match_a_loop_over_every_shape) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_brute_force_cases());
}

TEST(PhysicsWorldQuery, box_queries_tree_walk_and_named_shapes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_box_cases());
}

TEST(PhysicsWorldQuery, one_shape_cast_and_distance) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_one_shape_cases());
}

TEST(PhysicsWorldQuery, bad_numbers_and_shapes_are_refused_with_one_line) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_refusal_cases());
}

TEST(PhysicsWorldQuery, batch_equals_single_queries_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_batch_cases());
}

TEST(PhysicsWorldQuery, validation_reports_the_first_broken_record) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_validate_cases());
}

TEST(PhysicsWorldQuery, random_bit_patterns_are_refused_or_answered) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_fuzz_cases(1500));
}

TEST(PhysicsWorldQuery, capsule_casts_match_a_gjk_cast_per_shape) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_capsule_cast_cases());
}

TEST(PhysicsWorldQuery, capsule_sweeps_over_terrain_and_mesh) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_capsule_sweep_cases());
}

TEST(PhysicsWorldQuery, capsule_contacts_at_rest_and_at_the_speculative_distance) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_capsule_contact_cases());
}

TEST(PhysicsWorldQuery, ties_go_to_the_static_tree) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(world_query_tie_cases());
}
