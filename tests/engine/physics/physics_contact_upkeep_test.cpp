// Manifold upkeep in the build under test: when a contact keeps last step's manifolds, and how a
// mesh contact's new manifolds inherit friction state and impulses from the old ones.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsContactUpkeep, manifolds_are_kept_only_while_the_pair_barely_moves) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_reuse_cases());
}

TEST(PhysicsContactUpkeep, mesh_manifolds_pair_by_normal_and_points_by_id_and_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_manifold_carry_cases());
}
