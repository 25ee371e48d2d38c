// Distances and closest points of the build under test.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsDistance, closed_forms_and_inside_rules) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(distance_closed_form_cases());
}

TEST(PhysicsDistance, seeded_pairs_agree_with_overlap_swap_and_motion) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(distance_seeded_cases());
}
