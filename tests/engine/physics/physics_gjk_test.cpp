// The GJK simplex of the build under test: every Voronoi region of segments, triangles and
// tetrahedra against a double-precision closest point, degenerate simplices, support, metric and
// witnesses.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsGjk, solvers_find_the_closest_point_in_every_region) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_gjk_solver_cases());
}

TEST(PhysicsGjk, degenerate_simplices_fail) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_gjk_degenerate_cases());
}

TEST(PhysicsGjk, support_metric_and_witnesses) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_gjk_support_metric_witness_cases());
}
