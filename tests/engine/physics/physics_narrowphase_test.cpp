// Terrain bodies in the world and the narrowphase stage of the build under test: the terrain
// table, terrain shapes on static bodies, contacts made from the broadphase's new pairs and their
// manifolds kept over the lanes.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsTerrainBody, table_keeps_one_entry_per_collider) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_table_cases());
}

TEST(PhysicsTerrainBody, static_terrain_shapes_box_and_pair) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(terrain_body_cases());
}

TEST(PhysicsNarrowphase, contacts_begin_persist_end_and_part) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_lifecycle_cases());
}

TEST(PhysicsNarrowphase, seeded_scene_matches_the_pair_routines_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_scene_cases());
}

TEST(PhysicsNarrowphase, mesh_pairs_carry_impulses_and_warn_once_past_the_triangle_cap) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_mesh_pair_cases());
}

TEST(PhysicsNarrowphase, contacts_between_two_bodies_are_destroyed_together) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_destroy_between_cases());
}

TEST(PhysicsNarrowphase, fast_bodies_compute_their_manifolds_again) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_fast_body_cases());
}

TEST(PhysicsNarrowphase, recomputed_points_keep_the_impulse_of_their_feature_id) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_warm_start_cases());
}

TEST(PhysicsNarrowphase, frictions_mix_into_a_finite_bound_of_no_less_than_zero) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(narrow_material_mix_cases());
}
