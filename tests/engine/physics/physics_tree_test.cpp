// The AABB tree of the build under test: against a brute-force list, rebuilt on several lanes, and
// its edges.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsTree, seeded_operations_match_a_brute_force_list) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_brute_force_cases());
}

TEST(PhysicsTree, rebuild_on_1_2_4_and_8_lanes_gives_one_node_array) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_lane_cases());
}

TEST(PhysicsTree, rotations_never_raise_the_cost) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_rotation_cases());
}

TEST(PhysicsTree, a_refit_shared_by_lanes_fits_the_boxes_the_sweep_fits) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_shared_refit_cases());
}

TEST(PhysicsTree, shared_enlarges_mark_every_ancestor) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_shared_enlarge_cases());
}

TEST(PhysicsTree, empty_single_and_task_count_edges) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_edge_cases());
}

// The tree holds the build's own boxes and costs: every build the processor runs must lay out the
// same node array from the same proxies.
TEST(PhysicsTree, every_level_builds_the_same_node_array) {
    std::vector<u32> baseline = qv_sse42::physics_tree_rebuild_on_lanes(2, 2000, 5);
    if (os_cpu_level_detect() >= 1) {
        EXPECT_TRUE(qv_avx::physics_tree_rebuild_on_lanes(2, 2000, 5) == baseline);
    }
    if (os_cpu_level_detect() >= 2) {
        EXPECT_TRUE(qv_avx2::physics_tree_rebuild_on_lanes(4, 2000, 5) == baseline);
    }
}

TEST(PhysicsTree, builds_inserted_under_a_sibling_or_a_new_root) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_build_cases());
}

TEST(PhysicsTreeDeathTest, missing_reserve_and_stacks_past_the_height_stop) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_tree_death_cases());
}
