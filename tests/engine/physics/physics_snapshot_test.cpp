// Snapshots of the build under test: rollback over every determinism scene on one and four lanes,
// the array layout and the pair set's encoding, comparison indices and hashing, section versions
// and their switch on restore, and saves alike on every lane count and at every lane width.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsSnapshot, a_rollback_replays_every_scene_as_the_uninterrupted_run) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_rollback_cases());
}

TEST(PhysicsSnapshot, every_scene_validates_between_its_steps) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_validation_cases());
}

TEST(PhysicsSnapshot, saves_on_one_two_four_and_eight_lanes_are_byte_identical) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_lane_count_cases());
}

TEST(PhysicsSnapshot, the_format_holds_57_arrays_with_empty_labels_and_reports_its_sizes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_layout_cases());
}

TEST(PhysicsSnapshot, the_pair_set_encodes_counts_bitmap_and_pairs_and_decodes_back) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_pair_encoding_cases());
    EXPECT_DEATH(PHYSICS_LEVEL_RUN(snapshot_pair_mismatch_case()), "2 pair slots for 3 live contacts");
}

TEST(PhysicsSnapshot, comparison_names_the_first_differing_array_and_equal_saves_hash_alike) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_compare_cases());
    PHYSICS_LEVEL_RUN(snapshot_impulse_hash_cases());
}

TEST(PhysicsSnapshot, sections_have_their_exact_layouts) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_section_cases());
}

TEST(PhysicsSnapshot, a_restore_switches_each_group_back_and_copies_only_what_changed) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(snapshot_version_switch_cases());
    EXPECT_DEATH({ PHYSICS_LEVEL_RUN(snapshot_restore_unsaved_case()); },
                 "physics_snapshot_restore: the snapshot holds no save");
}

// Every level's world of a scene saves to the same hash: the widths' bundles hash as rows.
TEST(PhysicsSnapshot, four_and_eight_lane_worlds_of_a_scene_hash_alike) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    std::vector<qv_sse42::SnapScene> scenes = qv_sse42::snap_case_scenes();
    std::vector<u64> baseline;
    physics_test_for_each_level([&](i32 level, const char* name) {
        for (u32 i = 0; i < scenes.size(); i++) {
            u64 h = qv_sse42::snapshot_width_hash(scenes[i]);
            if (level == 0)
                baseline.push_back(h);
            else
                EXPECT_EQ(h, baseline[i]) << scenes[i].name << " at " << name;
        }
    });
}
