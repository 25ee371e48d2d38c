// Terrain queries of the build under test: gathers, the swept-box walk, active edges and the cast
// normal rule, and the shape cast, overlap and closest point against loops over every triangle.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsTerrainQuery, box_gathers_match_a_loop_over_every_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_gather_cases());
}

TEST(PhysicsTerrainQuery, active_edges_and_cast_normals) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_active_edge_cases());
}

TEST(PhysicsTerrainQuery, swept_box_walk_matches_brute_force_cells) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_sweep_walk_cases());
}

TEST(PhysicsTerrainQuery, shape_queries_match_a_loop_over_every_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_shape_query_cases());
}

TEST(PhysicsTerrainQuery, casts_out_of_range_are_refused) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_cast_range_cases());
}
