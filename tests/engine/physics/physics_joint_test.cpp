// Joint bundles, lanes and rows of the build under test: bundle layouts, lane upkeep, the gather
// and scatter of bodies, the lane helpers and each row kind against a double-precision reference.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

// A bundle holds eight lanes in the avx2 build and four in the others, so a pass here covers only
// the build under test. The level guard stays ahead of the run in each body, because a build above
// the detected level could execute instructions this processor lacks.
TEST(PhysicsJoint, bundle_sizes_follow_the_lane_width) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_bundle_size_cases());
}

TEST(PhysicsJoint, lane_clear_empties_only_its_lane) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_lane_clear_cases());
}

// googletest runs suites whose names end in DeathTest before the others, and the filter
// PhysicsJoint.* does not select them; PhysicsJoint*.* does.
TEST(PhysicsJointDeathTest, lanes_fill_in_order) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_lane_fill_order_cases());
}

TEST(PhysicsJoint, gather_and_scatter_round_trip_the_bodies) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_gather_scatter_cases());
}

TEST(PhysicsJointDeathTest, transpose_reads_inside_the_padded_arrays) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_transpose_cases());
}

TEST(PhysicsJoint, lane_writers_and_tensor_helpers) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_lane_helper_cases());
}

// An independent reference catches what physics_levels_test.cpp can't: that file compares builds
// with each other, so an error common to every build passes there.
TEST(PhysicsJoint, rows_match_a_double_reference) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_row_reference_cases());
}

TEST(PhysicsJoint, rows_without_mass_or_spring_move_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_row_static_cases());
}

TEST(PhysicsJoint, friction_holds_its_bounds_and_huge_torques) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_friction_cases());
}

TEST(PhysicsJoint, atan2_follows_the_true_angle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_atan2_cases());
}

// A double carries 53 significant bits against 24 in a float, so the reference's own rounding
// stays small beside the error being measured.
TEST(PhysicsJoint, ellipse_closest_point_matches_a_double_search) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_ellipse_cases());
}

TEST(PhysicsJoint, swing_twist_clamp_keeps_rotations_in_their_limits) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_swing_clamp_cases());
}

TEST(PhysicsJoint, swing_measure_gives_the_distance_to_the_cone) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_swing_measure_cases());
}

// Drive coverage is split: settling on a target and the row bounds of capped drives are run from
// physics_joint_solve_test.cpp, so a change to drives needs both files run.
TEST(PhysicsJoint, drive_settings_follow_the_description) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_drive_settings_cases());
}

TEST(PhysicsJoint, driven_body_follows_the_damped_oscillator) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_drive_oscillator_cases());
}

TEST(PhysicsJoint, drive_rows_hold_their_caps_and_masks) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_drive_row_cases());
}

TEST(PhysicsJoint, linear_drive_feeds_gravity_within_its_cap) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_joint_linear_drive_cases());
}
