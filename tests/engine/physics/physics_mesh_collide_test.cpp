// Convex shapes against cooked meshes and terrains in the build under test: refusals, spheres at
// shared edges, sliding without snags, coplanar edge flags, ridges and hull scale.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsMeshCollide, refusals_and_counting_without_room) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_collide_refusal_cases());
}

TEST(PhysicsMeshCollide, spheres_at_shared_edges_in_any_mesh_pose) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_collide_sphere_cases());
}

TEST(PhysicsMeshCollide, boxes_and_capsules_slide_on_face_normals_only) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_collide_sliding_cases());
}

TEST(PhysicsMeshCollide, coplanar_edge_flags_drop_edge_manifolds) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_collide_edge_flag_cases());
}

TEST(PhysicsMeshCollide, ridges_split_manifolds_and_hull_scale_is_undone) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_collide_ridge_and_scale_cases());
}
