// Convex pair contacts of the build under test: sphere and capsule pairs in closed form, the
// capsule fallback normals, boxes against spheres and capsules, and the clipping id scheme.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsCollide, sphere_and_capsule_pairs_in_closed_form) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(collide_sphere_capsule_cases());
}

TEST(PhysicsCollide, capsules_without_a_closest_point_direction_still_touch) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(collide_capsule_fallback_cases());
}

TEST(PhysicsCollide, hulls_against_spheres_and_capsules) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(collide_hull_round_cases());
}

TEST(PhysicsCollide, clipping_names_points_by_their_features) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(collide_clip_cases());
}

TEST(PhysicsCollide, hulls_against_hulls_with_the_cached_pair) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(collide_hull_hull_cases());
}

TEST(PhysicsCollide, separating_axes_never_exceed_the_gjk_distance) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(collide_sat_against_gjk_cases());
}
