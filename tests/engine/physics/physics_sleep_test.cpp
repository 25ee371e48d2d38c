// Islands and sleep: resting piles fall asleep as islands and stop costing solver work, wake as a
// whole by touch, command, a new body or destruction, merge and split by their constraints.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsSleep, resting_islands_fall_asleep_together_and_stop_costing_work) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_rest_cases());
}

TEST(PhysicsSleep, a_touch_a_command_a_new_body_or_a_destruction_wakes_the_whole_set) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_wake_cases());
}

TEST(PhysicsSleep, waking_restores_contacts_impulses_and_rest) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_set_wake_cases());
}

TEST(PhysicsSleep, islands_split_into_their_parts_once_a_body_rests) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_split_cases());
}

TEST(PhysicsSleep, splits_and_sleep_hash_alike_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_split_lane_cases());
}

TEST(PhysicsSleep, island_merge_split_and_lone_sleep) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_island_op_cases());
}

TEST(PhysicsSleep, sleep_command_and_joints_keep_islands_and_sets_whole) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_command_and_joint_cases());
}


TEST(PhysicsSleep, joints_park_their_impulses_and_reaction) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sleep_joint_impulse_cases());
}

