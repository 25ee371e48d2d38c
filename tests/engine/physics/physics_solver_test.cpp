// Solver records of the build under test: the contact solver's per-step constants, locked axes and
// the body-slot rule.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsSolver, context_softness_follows_the_substep_rate) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_solver_context_cases());
}

TEST(PhysicsSolver, locks_slots_and_anchors) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_solver_body_cases());
}
