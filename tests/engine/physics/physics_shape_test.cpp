// Colliders, bounds and GJK distance of the build under test: closed-form mass properties,
// compound building and its refusals, box and tensor helpers, collider world boxes, the world's
// box hull, and GJK distances against a double-precision brute force.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsShape, mass_properties_in_closed_form) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(shape_mass_cases());
}

TEST(PhysicsShape, compound_build_refuses_bad_children_without_allocating) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(shape_compound_refusal_cases());
}

TEST(PhysicsShape, box_bitset_tensor_and_span_helpers) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(shape_box_helper_cases());
}

TEST(PhysicsShape, collider_world_boxes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(shape_bounds_cases());
}

TEST(PhysicsShape, world_box_hull_topology) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(shape_box_hull_cases());
}

TEST(PhysicsShape, gjk_distance_against_brute_force_and_cache) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(shape_gjk_distance_cases());
}
