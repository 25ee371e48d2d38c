// The integration kernels of the build under test (gravity, damping, forces, locks, speed caps,
// rotation integration and the gyroscopic step), then the world stepped end to end: scenes of boxes
// give the same poses and velocities, bit for bit, on 1, 2, 4 and 8 lanes and at every level; free
// fall, resting, landing and a stack.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsSolverStage, integration_kernels) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_integrate_cases());
}

TEST(PhysicsSolverStage, scenes_hash_alike_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_scene_lane_cases());
}

TEST(PhysicsSolverStage, boxes_fall_land_and_rest) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_physical_cases());
}

// One process, a world per level: QV_CPU_LEVEL picks the build each world is created with.
TEST(PhysicsSolverStage, scenes_hash_alike_at_every_level) {
    std::vector<u64> baseline[2];
    physics_test_for_each_level([&](i32 level, const char* name) {
        for (u32 k = 0; k < 2; k++) {
            // The stack on one lane and the pyramid on four: the hashing namespace only reads
            // records laid out alike at every level.
            std::vector<u64> hashes = k == 0 ? qv_sse42::solver_scene_run(2, 20, 1) : qv_sse42::solver_scene_run(3, 12, 4);
            if (level == 0)
                baseline[k] = hashes;
            else
                EXPECT_EQ(hashes, baseline[k]) << name << " differs from sse42 in scene " << (k ? "pyramid" : "stack");
        }
    });
}
