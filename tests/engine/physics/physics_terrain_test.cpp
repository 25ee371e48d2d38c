// Terrains of the build under test: building and the load check of arrays from outside, triangle
// numbering and corners, rays against a loop over every triangle, and the triangle walk and bound
// against brute-force cell lists.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsTerrain, build_validity_and_load_check) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_build_and_check_cases());
}

TEST(PhysicsTerrain, triangle_numbering_and_corners) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_triangle_cases());
}

TEST(PhysicsTerrain, rays_match_a_loop_over_every_triangle) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_ray_oracle_cases());
}

TEST(PhysicsTerrain, rays_on_grid_lines_and_through_grid_corners_match_the_loop) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_ray_grid_line_cases());
}

TEST(PhysicsTerrain, triangle_walk_and_bound_match_cell_lists) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_walk_cases());
}

TEST(PhysicsTerrain, edge_flags_match_the_mesh_classifier) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_edge_flag_cases());
}

TEST(PhysicsTerrain, rays_that_cannot_step_end_in_their_first_cell) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_ray_unbounded_cases());
}

TEST(PhysicsTerrain, rays_on_grid_lines_that_round_below_their_number_reach_both_sides) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_ray_rounded_line_cases());
}
