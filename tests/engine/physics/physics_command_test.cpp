// Deferred commands of the build under test: what each setter queues, the refusals that log and
// queue nothing, buffer growth, and pushes that must stop the process.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsCommand, setters_queue_their_kind_and_payload) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(command_setter_cases());
}

TEST(PhysicsCommand, refused_values_log_and_queue_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(command_refusal_cases());
}

TEST(PhysicsCommandDeathTest, pushes_without_a_slot_stop) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(command_death_cases());
}
