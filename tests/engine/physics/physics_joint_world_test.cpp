// Joints in the world of the build under test: the description check and its messages, settings
// records built from descriptions, the lane set, and the joint table driven through the public
// operations and the step's first stage.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsJointWorld, check_refuses_each_bad_description_with_its_reason) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_check_cases());
}

TEST(PhysicsJointWorld, settings_follow_the_description) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_config_cases());
}

// The suffix makes this a suite of its own, run ahead of PhysicsJointWorld even though it stands
// between that suite's tests here.
TEST(PhysicsJointWorldDeathTest, lane_set_scatters_settings_and_drives) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_lane_set_cases());
}

TEST(PhysicsJointWorld, refused_creations_log_and_change_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_create_refusal_cases());
}

TEST(PhysicsJointWorld, create_set_and_destroy_through_the_step) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_lifecycle_cases());
}

TEST(PhysicsJointWorld, sleeping_bodies_filters_and_destroyed_bodies) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_sleep_and_filter_cases());
}

// From here on the suite name is the one physics_joint_solve_test.cpp uses. Linked into one
// program, the tests of both files form a single suite, so PhysicsJointSolve.* selects both and a
// test name repeated between them defines the same class twice.
TEST(PhysicsJointSolve, ball_pendulum_keeps_its_period_and_carries_the_weight) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_pendulum_cases());
}

TEST(PhysicsJointSolve, weld_holds_its_pose) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_weld_hold_cases());
}

TEST(PhysicsJointSolve, hinge_prepare_sets_its_axes_masses_and_bounds) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_hinge_prepare_cases());
}

TEST(PhysicsJointSolve, warm_start_applies_each_types_impulses) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_warm_start_cases());
}

TEST(PhysicsJointSolve, cone_and_swing_twist_prepare_their_rows) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_cone_prepare_cases());
}

// Finite does not mean correct, so this adds to the tests of particular rows and motions and
// replaces none of them. physics_levels_test.cpp tests finiteness on the bits: 1.0f is 0x3F800000
// and passes the 0x7F800000 mask, while an infinity or NaN has all those exponent bits set and
// fails.
TEST(PhysicsJointSolve, seeded_bundles_of_every_type_stay_finite) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_rig_cases());
}
