// Constraint colours of the build under test, up to the overflow colour.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsColour, lowest_pair_colour_highest_single_colour_then_overflow) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(physics_colour_cases());
}
