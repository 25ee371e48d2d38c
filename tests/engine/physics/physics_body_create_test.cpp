// Body creation of the build under test: description refusals, a pending body's records, shapes
// and creation command, and the world-free conversion of the stateless batches.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsBodyCreate, refused_descriptions_log_and_create_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(body_create_refusal_cases());
}

TEST(PhysicsBodyCreate, pending_body_records_shapes_and_command) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(body_create_records_cases());
}

TEST(PhysicsBodyCreate, world_free_conversion) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(body_desc_to_sim_cases());
}

TEST(PhysicsBodyCreate, accessors_on_awake_static_pending_and_stale_handles) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(body_accessor_cases());
}
