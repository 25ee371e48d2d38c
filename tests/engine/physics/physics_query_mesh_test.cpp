// Mesh queries and triangle lane kernels of the build under test, against loops over every cooked
// triangle.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

// A loop over every triangle does not depend on the tree, so it still finds the right hit when a
// traversal wrongly skips a node. The cast, overlap and closest point tests below rest on the same
// comparison.
TEST(PhysicsQueryMesh, rays_match_a_loop_over_every_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_query_ray_oracle_cases());
}

TEST(PhysicsQueryMesh, sphere_casts_match_a_loop_over_every_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_query_cast_oracle_cases());
}

TEST(PhysicsQueryMesh, overlaps_and_closest_points_match_a_loop) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_query_overlap_closest_oracle_cases());
}

TEST(PhysicsQueryMesh, edge_rules_of_rays_casts_overlaps_and_points) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_query_edge_cases());
}

TEST(PhysicsQueryMesh, active_edge_normal_choice) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_active_edge_normal_cases());
}

TEST(PhysicsQueryMesh, convex_casts_and_overlaps_match_a_loop_over_every_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_query_gjk_oracle_cases());
}

// A scalar formula handles one triangle at a time, so comparing each lane with it also shows
// values that ended up in the wrong lane.
TEST(PhysicsQueryMesh, lane_helpers_match_scalar_formulas) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_lane_helper_cases());
}
