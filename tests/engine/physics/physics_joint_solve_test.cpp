// The joint kernels of the build under test as a body feels them: hinge limits and motors, cone
// and swing-twist limits on a swung body, a drive settling on its target, and lane reactions.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsJointSolve, hinge_holds_its_limits) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_hinge_limit_cases());
}

TEST(PhysicsJointSolve, hinge_motor_reaches_its_speed_and_target) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_hinge_motor_cases());
}

TEST(PhysicsJointSolve, cone_and_swing_twist_limits_hold_a_swung_body) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_cone_limit_cases());
}

TEST(PhysicsJointSolve, drive_settles_on_its_target) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_drive_settle_cases());
}

TEST(PhysicsJointSolve, lane_reaction_carries_the_weight_and_the_limit_torque) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_reaction_cases());
}

TEST(PhysicsJointSolve, open_limits_and_capped_drives_bound_their_rows) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_row_bound_cases());
}

TEST(PhysicsJointSolve, cone_joints_leaning_on_their_rim_come_to_rest_and_sleep) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_cone_rest_cases());
}
