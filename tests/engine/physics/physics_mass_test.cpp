// Mass data of the build under test: the validity table (indefinite tensors included), tensor and
// lock helpers, mass from shape descriptions in closed form, the override modes and extents.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsMass, mass_data_validity_table) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mass_validity_cases());
}

TEST(PhysicsMass, tensor_rotation_solve_and_inverse) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mass_tensor_cases());
}

TEST(PhysicsMass, shapes_mass_in_closed_form) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mass_shapes_cases());
}

TEST(PhysicsMass, override_modes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mass_override_cases());
}

TEST(PhysicsMass, locks_and_stored_mass_data) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mass_lock_and_store_cases());
}

TEST(PhysicsMass, extents) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mass_extent_cases());
}
