// The contact kernels of the build under test on a point mass against the ground and on a pair of
// bodies: speculative gaps, the push-out cap, restitution, friction bounds, locks and empty lanes.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsContactSolve, solve_closes_gaps_and_caps_the_push_out) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_solve_cases());
}

TEST(PhysicsContactSolve, relax_bounces_and_bounds_friction) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_relax_cases());
}

TEST(PhysicsContactSolve, locks_static_bodies_and_empty_lanes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_bodies_cases());
}
