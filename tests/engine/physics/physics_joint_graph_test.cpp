// Joints in the stepped world of the build under test: the graph keeps each colour's joint lanes
// packed through creation, settings changes and destruction; reactions read after the step carry
// a hanging body's weight and a pendulum keeps its period; filter joints stop collisions; a chain
// and ragdolls give the same state on every lane count and at every level; the stateless joint
// batch steps a chain to the world's velocities.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsJointGraph, lanes_stay_packed_as_joints_come_and_go) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_lane_cases());
}

TEST(PhysicsJointGraph, reactions_carry_the_weight_and_a_pendulum_keeps_its_period) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_physical_cases());
}

TEST(PhysicsJointGraph, filter_joints_stop_collisions_in_a_stepped_world) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_filter_cases());
}

TEST(PhysicsJointGraph, a_sleeping_joint_enters_the_graph_when_its_set_wakes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_wake_cases());
}

TEST(PhysicsJointGraph, a_joint_driven_in_the_step_moves_into_a_freed_lane) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_drive_move_cases());
}

TEST(PhysicsJointGraph, settings_changed_in_sleep_drop_the_impulses_of_rows_switched_off) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_sleep_settings_cases());
}

TEST(PhysicsJointGraph, friction_switched_off_leaves_no_reaction) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_graph_friction_off_cases());
}

TEST(PhysicsJointGraph, chain_and_ragdolls_hash_alike_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_scene_lane_cases());
}

TEST(PhysicsJointGraph, a_swinging_chain_holds_together) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_scene_chain_holds_cases());
}

TEST(PhysicsJointGraph, joint_batch_steps_a_chain_to_the_worlds_velocities) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(joint_batch_world_cases());
}

// One process, a world per level: QV_CPU_LEVEL picks the build each world is created with.
TEST(PhysicsJointGraph, chain_and_ragdolls_hash_alike_at_every_level) {
    std::vector<u64> baseline[2];
    physics_test_for_each_level([&](i32 level, const char* name) {
        for (u32 scene = 0; scene < 2; scene++) {
            // The chain on one lane and the ragdolls on four.
            std::vector<u64> hashes = qv_sse42::joint_scene_run(scene, 30, scene ? 4 : 1);
            if (level == 0)
                baseline[scene] = hashes;
            else
                EXPECT_EQ(hashes, baseline[scene]) << name << " differs from sse42 in scene " << scene;
        }
    });
}
