// The stateless joint batch of the build under test: refused descriptions and their lines, arena
// sizes, the substep integration, and steps against the stages driven by hand.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsJointBatch, refused_descriptions_log_their_line_and_create_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_batch_check_cases());
}

TEST(PhysicsJointBatch, arena_sizes_in_64_bits_and_oversized_batches_refused) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_batch_arena_cases());
}

TEST(PhysicsJointBatch, substep_integration_damps_pulls_and_caps) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_batch_integration_cases());
}

TEST(PhysicsJointBatch, step_matches_its_stages_and_holds_a_chain) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_batch_step_cases());
}
