// The integration kernels of the build under test: gravity, damping, forces, locks, speed caps,
// rotation integration and the gyroscopic step.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsSolverStage, integration_kernels) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_integrate_cases());
}
