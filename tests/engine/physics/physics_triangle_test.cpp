// Convex shapes against one triangle in the build under test: the point reduction and feature ids,
// then spheres, capsules and hulls over the triangle's face, edge and vertex regions.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsTriangle, reduction_keeps_at_most_four_whole_points) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_reduce_cases());
}

TEST(PhysicsTriangle, feature_ids_sets_and_simplex_features) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_feature_cases());
}

TEST(PhysicsTriangle, spheres_in_every_region) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_sphere_cases());
}

TEST(PhysicsTriangle, capsules_on_the_face_across_edges_and_off_vertices) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_capsule_cases());
}

TEST(PhysicsTriangle, boxes_resting_behind_and_cached) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_hull_cases());
}

TEST(PhysicsTriangle, hull_edge_across_a_triangle_edge) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_hull_edge_cases());
}

TEST(PhysicsTriangle, large_incident_faces_stay_within_the_scratch_and_capacity) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_hull_big_face_cases());
}
