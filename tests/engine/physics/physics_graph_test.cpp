// The constraint graph of the build under test: colour choice, and touching contacts placed,
// moved, saved and restored as they begin and stop touching.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsGraph, colour_choice_marks_only_dynamic_bodies) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(graph_colour_choice_cases());
}

TEST(PhysicsGraph, touching_contacts_join_leave_and_keep_their_state) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(graph_contact_cases());
}
