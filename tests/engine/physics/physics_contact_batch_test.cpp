// The stateless contact batch of the build under test: refused descriptions and their lines,
// arena sizes in 64 bits, and a falling box stopped on a static box by the world's kernels.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsContactBatch, refused_descriptions_log_their_line_and_create_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_batch_check_cases());
}

TEST(PhysicsContactBatch, arena_sizes_in_64_bits_and_oversized_batches_refused) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_batch_arena_cases());
}

TEST(PhysicsContactBatch, stops_a_box_falling_onto_a_static_box) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_batch_stop_cases());
}

TEST(PhysicsContactBatch, negative_and_nan_frictions_hold_nothing) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(contact_batch_friction_cases());
}
