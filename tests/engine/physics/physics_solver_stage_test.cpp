// The integration kernels of the build under test (gravity, damping, forces, locks, speed caps,
// rotation integration and the gyroscopic step; a lane width of bodies at a time against one by
// one, bit for bit), then the world stepped end to end: scenes of boxes
// give the same poses and velocities, bit for bit, on 1, 2, 4 and 8 lanes and at every level; free
// fall, resting, landing and a stack.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/physics/physics_test_levels.h"
#include "os/os_process.h"

TEST(PhysicsSolverStage, integration_kernels) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_integrate_cases());
}

TEST(PhysicsSolverStage, integration_a_lane_width_at_a_time_matches_body_by_body) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_integrate_range_cases());
}

TEST(PhysicsSolverStage, scenes_hash_alike_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_scene_lane_cases());
}

TEST(PhysicsSolverStage, boxes_fall_land_and_rest) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_physical_cases());
}

TEST(PhysicsSolverStage, box_and_sphere_rest_on_mesh_and_terrain) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_ground_cases());
}

TEST(PhysicsSolverStage, slopes_hold_below_atan_mu_and_bounces_reach_e_squared) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_slope_bounce_cases());
}

// One process, a world per level: QV_CPU_LEVEL picks the build each world is created with.
TEST(PhysicsSolverStage, scenes_hash_alike_at_every_level) {
    std::vector<u64> baseline[4];
    physics_test_for_each_level([&](i32 level, const char* name) {
        for (u32 k = 0; k < 4; k++) {
            // The stack on one lane, the pyramid on four, the mesh and terrain grounds on two: the
            // hashing namespace only reads records laid out alike at every level.
            static const u32 runs[4][3] = {{2, 20, 1}, {3, 12, 4}, {4, 40, 2}, {5, 40, 2}};
            std::vector<u64> hashes = qv_sse42::solver_scene_run(runs[k][0], runs[k][1], runs[k][2]);
            if (level == 0)
                baseline[k] = hashes;
            else
                EXPECT_EQ(hashes, baseline[k]) << name << " differs from sse42 in scene " << runs[k][0];
        }
    });
}

// The scene hashes against the golden file, which changes only on purpose, and against a second
// run of this test in a child process. Every level gives the same bits, so one file serves all.
TEST(PhysicsSolverStage, golden_hashes_hold_across_builds_and_processes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    std::string lines = qv_sse42::solver_golden_lines() + qv_sse42::snapshot_golden_lines();
    if (getenv("QV_PHYSICS_HASH_CHILD")) {
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) std::printf("golden %s\n", line.c_str());
        return;
    }
    const std::string path = QV_TEST_DATA "/physics/solver_scene_hashes.txt";
    const char* update = getenv("QV_PHYSICS_GOLDEN_UPDATE");
    if (update && std::string(update) == "1") {
        std::ofstream out(path, std::ios::trunc);
        out << "# Physics scene hashes: FNV-1a 64 of the per-step pose and velocity hashes of each scene of\n"
               "# tests/engine/physics/physics_solver_scene_cases.inc on two lanes (the same at every level),\n"
               "# then the snapshot hash of each scene of physics_snapshot_cases.inc after 12 steps.\n"
               "# Change only on purpose: QV_PHYSICS_GOLDEN_UPDATE=1 test_physics\n"
               "#   --gtest_filter=PhysicsSolverStage.golden_hashes_hold_across_builds_and_processes\n"
               "# rewrites this file; commit it with the reason the results changed.\n"
            << lines;
        ASSERT_TRUE(out.good()) << "could not write " << path;
        std::printf("rewrote %s\n", path.c_str());
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "no golden file " << path;
    std::string golden;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') golden += line + "\n";
    EXPECT_EQ(lines, golden) << "the physics results differ from " << path
                             << ". If the change is on purpose, rerun this test with QV_PHYSICS_GOLDEN_UPDATE=1 to "
                                "rewrite the file, and commit it saying why the results changed.";

    // The same scenes in a second process.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string command = std::string("\"") + exe +
                          "\" --gtest_filter=PhysicsSolverStage.golden_hashes_hold_across_builds_and_processes";
    TestArena arena;
    setenv("QV_PHYSICS_HASH_CHILD", "1", 1);
    OsCmdResult child = os_cmd_run(command.c_str(), 0, arena.get());
    unsetenv("QV_PHYSICS_HASH_CHILD");
    ASSERT_TRUE(child.ok) << "the child exited with " << child.exit_code;
    std::istringstream out(std::string(child.output, child.length));
    std::string theirs;
    for (std::string line; std::getline(out, line);)
        if (line.rfind("golden ", 0) == 0) theirs += line.substr(7) + "\n";
    EXPECT_EQ(theirs, lines) << "a second process gives other hashes";
}

TEST(PhysicsSolverStage, a_step_of_no_time_adds_no_rest_time) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_idle_step_cases());
}

TEST(PhysicsSolverStage, a_huge_restitution_bounces_without_overflow) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_huge_bounce_cases());
}

TEST(PhysicsSolverStage, any_finite_speed_is_cut_to_the_speed_cap) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(solver_speed_cap_cases());
}
