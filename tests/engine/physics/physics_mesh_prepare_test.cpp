// Mesh collision preparation in the build under test: shapes described in a mesh's frame and the
// sphere culling of a leaf of eight triangles.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsMeshPrepare, each_shape_kind_in_the_mesh_frame) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_prepare_cases());
}

TEST(PhysicsMeshPrepare, sphere_culling_by_region_and_side) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sphere_cull_cases());
}

TEST(PhysicsMeshPrepare, triangle_cache_keeps_its_list_and_carries_pair_state) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_cache_cases());
}

TEST(PhysicsMeshPrepare, triangle_cache_keeps_the_first_256_and_warns_once) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(triangle_cache_cap_cases());
}
