// Convex queries and the GJK cast and overlap kernels of the build under test.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

// Each test first skips itself when QV_CPU_LEVEL asks for a level above the processor's, then
// calls one case function in the namespace that os_cpu_level picks. The checks sit in those case
// functions, so a failure is traced there and not here. A new case has to exist in qv_sse42,
// qv_avx and qv_avx2 alike, because the switch behind PHYSICS_LEVEL_RUN names all three.
TEST(PhysicsQuery, rays_against_each_convex_kind) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_ray_cases());
}

TEST(PhysicsQuery, casts_in_closed_form_and_through_gjk) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_cast_cases());
}

TEST(PhysicsQuery, casts_starting_in_contact) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_contact_start_cases());
}

TEST(PhysicsQuery, overlaps_touching_counts_and_swapping_agrees) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_overlap_cases());
}

TEST(PhysicsQuery, gjk_kernel_edge_rules) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_gjk_kernel_cases());
}

TEST(PhysicsQuery, seeded_casts_touch_at_their_fraction) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_seeded_cross_cases());
}

TEST(PhysicsQuery, non_finite_input_is_refused_with_one_line) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_non_finite_cases());
}

TEST(PhysicsQuery, filter_word_and_slide_planes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(query_filter_and_plane_cases());
}
