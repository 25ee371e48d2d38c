// Ray-cast vehicles: cars rest on their springs, drive, brake, steer and roll as their settings say;
// wheels cast staggered and cached; dynamic grounds are pushed; results hash alike over lanes and
// levels; the entry points refuse what they must.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsVehicle, a_car_at_rest_compresses_each_spring_by_a_quarter_of_its_weight) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_rest_cases());
}

TEST(PhysicsVehicle, drive_accelerates_brakes_stop_and_steering_turns_on_the_wheelbase_radius) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_drive_cases());
}

TEST(PhysicsVehicle, anti_roll_bars_reduce_roll_and_steep_slopes_are_not_ground) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_roll_and_slope_cases());
}

TEST(PhysicsVehicle, cast_interval_staggers_the_wheels_casts_over_substeps) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_cast_interval_cases());
}

TEST(PhysicsVehicle, the_candidate_cache_finds_the_same_ground_as_the_trees) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_cache_cases());
}

TEST(PhysicsVehicle, a_dynamic_ground_under_the_wheels_is_pushed) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_dynamic_ground_cases());
}

TEST(PhysicsVehicle, many_cars_on_one_platform_overflow_one_per_group_and_match_on_eight_lanes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_lane_cases(2, 20, {8u}));
}

TEST(PhysicsVehicle, cars_on_a_mesh_and_a_terrain_hash_alike_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_lane_cases(0, 30, {2u, 4u, 8u}));
    PHYSICS_LEVEL_RUN(vehicle_lane_cases(1, 30, {2u, 4u, 8u}));
}

// One process, a world per level: QV_CPU_LEVEL picks the build each world is created with.
TEST(PhysicsVehicle, cars_hash_alike_at_every_level) {
    std::vector<u64> baseline[3];
    physics_test_for_each_level([&](i32 level, const char* name) {
        for (u32 scene = 0; scene < 3; scene++) {
            std::vector<u64> hashes = qv_sse42::vehicle_scene_run(scene, 20, scene == 2 ? 4 : 1);
            if (level == 0)
                baseline[scene] = hashes;
            else
                EXPECT_EQ(hashes, baseline[scene]) << name << " differs from sse42 in scene " << scene;
        }
    });
}

// Mixed bundles: contact on static and dynamic grounds, airborne and empty lanes, fresh and
// re-intersected casts, partners, motors and brakes; the W-wide kernels give the scalar form's bits.
TEST(PhysicsVehicle, the_wide_wheel_kernels_give_the_lane_by_lane_bits_on_mixed_bundles) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_wheel_kernel_cases());
}

TEST(PhysicsVehicle, the_settings_check_gives_the_first_failed_rule) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_settings_check_cases());
}

TEST(PhysicsVehicle, creation_refuses_each_bad_description_with_its_line) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_create_refusal_cases());
}

TEST(PhysicsVehicle, handles_inputs_settings_destruction_and_the_slot_bound) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_entry_cases());
}

TEST(PhysicsVehicle, colours_bundle_tables_curves_and_the_store) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(vehicle_bundle_cases());
}
