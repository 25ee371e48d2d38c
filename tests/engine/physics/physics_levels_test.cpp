// The three builds compute the same bits: seeded inputs through each build's kernels, and one
// eight-lane bundle of the avx2 build against two four-lane bundles of the others.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

namespace {

// The builds this processor can run, baseline first.
std::vector<i32> levels_available(void) {
    std::vector<i32> levels;
    for (i32 level = 0; level <= os_cpu_level_detect(); level++) levels.push_back(level);
    return levels;
}

void levels_outputs(i32 level, bool lanes, std::vector<u32>* out) {
    physics_test_kernel_outputs(level, lanes, 0xC0FFEE1234567ull, lanes ? 512 : 400, out);
}

// The outputs of `level` bit for bit equal to the baseline's.
void levels_expect_same(const std::vector<u32>& baseline, const std::vector<u32>& other, i32 level) {
    ASSERT_EQ(other.size(), baseline.size());
    size_t first_difference = other.size();
    for (size_t k = 0; k < other.size() && first_difference == other.size(); k++)
        if (other[k] != baseline[k]) first_difference = k;
    EXPECT_EQ(first_difference, other.size())
        << os_cpu_level_name(level) << " differs from sse42 at output " << first_difference;
}

void levels_compare(bool lanes) {
    std::vector<i32> levels = levels_available();
    if (levels.size() < 2) GTEST_SKIP() << "this processor runs the sse42 build only: nothing to compare";
    std::vector<u32> baseline;
    levels_outputs(0, lanes, &baseline);
    ASSERT_FALSE(baseline.empty());
    for (size_t i = 1; i < levels.size(); i++) {
        std::vector<u32> other;
        levels_outputs(levels[i], lanes, &other);
        levels_expect_same(baseline, other, levels[i]);
    }
    if (levels.back() < 2) GTEST_SKIP() << "compared up to " << os_cpu_level_name(levels.back()) << " only";
}

}  // namespace

TEST(PhysicsLevels, scalar_kernels_give_the_same_bits_at_every_level) {
    levels_compare(false);
}

TEST(PhysicsLevels, eight_lane_bundles_match_two_four_lane_bundles) {
    levels_compare(true);
}

// Ten rigs of every joint type through the joint batch: four-lane and eight-lane bundles colour
// the same joints together and give every body and reaction the same bits.
TEST(PhysicsLevels, joint_batch_rigs_match_at_every_level) {
    std::vector<i32> levels = levels_available();
    std::vector<u32> baseline;
    physics_test_joint_batch_outputs(0, 0x5EED0117ull, 10, 30, &baseline);
    ASSERT_EQ(baseline.size(), 10u * (9 * 13 + 9 * 6));
    for (size_t i = 1; i < levels.size(); i++) {
        std::vector<u32> other;
        physics_test_joint_batch_outputs(levels[i], 0x5EED0117ull, 10, 30, &other);
        levels_expect_same(baseline, other, levels[i]);
    }
    for (u32 word : baseline) ASSERT_NE(word & 0x7F800000u, 0x7F800000u) << "finite";
    if (levels.back() < 2) GTEST_SKIP() << "compared up to " << os_cpu_level_name(levels.back()) << " only";
}
