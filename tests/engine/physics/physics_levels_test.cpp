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

void levels_compare(bool lanes) {
    std::vector<i32> levels = levels_available();
    if (levels.size() < 2) GTEST_SKIP() << "this processor runs the sse42 build only: nothing to compare";
    std::vector<u32> baseline;
    levels_outputs(0, lanes, &baseline);
    ASSERT_FALSE(baseline.empty());
    for (size_t i = 1; i < levels.size(); i++) {
        std::vector<u32> other;
        levels_outputs(levels[i], lanes, &other);
        ASSERT_EQ(other.size(), baseline.size());
        size_t first_difference = other.size();
        for (size_t k = 0; k < other.size() && first_difference == other.size(); k++)
            if (other[k] != baseline[k]) first_difference = k;
        EXPECT_EQ(first_difference, other.size())
            << os_cpu_level_name(levels[i]) << " differs from sse42 at output " << first_difference;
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
