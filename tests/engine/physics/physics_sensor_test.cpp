// Sensors of the build under test: crossing, unseen shapes, sleeping visitors, destruction, and a
// field of sensors against a loop over every shape with equal events on every lane count.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsSensor, a_body_crossing_a_sensor_begins_and_ends_once_and_makes_no_contact) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sensor_crossing_cases());
}

TEST(PhysicsSensor, static_shapes_other_sensors_and_quiet_shapes_are_never_visitors) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sensor_unseen_cases());
}

TEST(PhysicsSensor, sleeping_visitors_stay_inside_until_they_or_the_sensor_go) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sensor_sleep_cases());
}

TEST(PhysicsSensor, a_field_of_sensors_matches_a_loop_and_gives_equal_events_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(sensor_field_lane_cases());
}
