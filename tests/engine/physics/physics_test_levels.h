// The three level builds of the physics source as the tests see them (physics_test_builds.h), the
// cases over each build's own types, and the choice of the build under test: the level
// os_cpu_level gives, which CTest lowers through QV_CPU_LEVEL for each of its three runs.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/physics/physics_hull_test_util.h"
#include "engine/physics/physics_mesh_test_util.h"
#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/tri_bvh.h"
#include "lib/lane_scope.h"
#include "lib/lane_test_util.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"

// The point of the convex hull of `count` points (1 to 4) nearest the origin, in double precision:
// the nearest of the origin's projections onto every sub-simplex that lands inside it.
static inline void physics_gjk_test_closest_double(const v3* points, u32 count, double out[3]) {
    // Holds the smallest squared distance so far. The start value only has to exceed any real one,
    // so that the first accepted subset wins. A single point always passes the tests below, so
    // finite input with a count of at least 1 writes out; a count of 0 leaves it untouched.
    double best = 1e300;
    // Each bit of subset chooses one point, and starting at 1 leaves out the empty set. Three
    // points give the subsets 1 to 7; subset 5, binary 101, is the segment between points 0 and 2.
    for (u32 subset = 1; subset < (1u << count); subset++) {
        double p[4][3];
        u32 n = 0;
        for (u32 i = 0; i < count; i++)
            if (subset & (1u << i)) {
                // The chosen points are packed to the front, so p[0] is the one with the lowest
                // index and serves as the base of the edges below. Subset 5 puts points[0] in p[0]
                // and points[2] in p[1].
                p[n][0] = points[i].x;
                p[n][1] = points[i].y;
                p[n][2] = points[i].z;
                n++;
            }
        // Minimise |p0 + sum t_k (p_k - p0)|: the normal equations G t = -E^T p0.
        double e[3][3], g[3][3], r[3], t[3] = {0, 0, 0};
        // n is at least 1, so this unsigned subtraction cannot wrap. For a single point m is 0:
        // the loops over m do nothing, t0 stays 1 and the candidate is the point itself.
        u32 m = n - 1;
        for (u32 k = 0; k < m; k++)
            for (u32 c = 0; c < 3; c++) e[k][c] = p[k + 1][c] - p[0][c];
        for (u32 a = 0; a < m; a++) {
            // Example with the points (1,1,0) and (1,-1,0): the edge is (0,-2,0), r is 2 and g is
            // 4, so t is 0.5, t0 is 0.5 and the nearest point is (1,0,0) at squared distance 1.
            r[a] = -(e[a][0] * p[0][0] + e[a][1] * p[0][1] + e[a][2] * p[0][2]);
            for (u32 b = 0; b < m; b++) g[a][b] = e[a][0] * e[b][0] + e[a][1] * e[b][1] + e[a][2] * e[b][2];
        }
        // Gaussian elimination; a singular sub-simplex is skipped (its faces cover it).
        bool singular = false;
        // Each column is cleared in all other rows, above as well as below, so g ends up diagonal
        // and the weights need no back substitution.
        for (u32 col = 0; col < m && !singular; col++) {
            u32 pivot = col;
            // Taking the largest entry left in the column keeps the divisor away from zero where
            // another row offers a better one, and limits the growth of rounding errors.
            for (u32 row = col + 1; row < m; row++)
                if (fabs(g[row][col]) > fabs(g[pivot][col])) pivot = row;
            // The limit is absolute, not relative to the size of the points. For a pair, g is the
            // squared edge length, so two points closer than 1e-6 count as one, and duplicates
            // give exactly 0. The single points are tried as subsets of their own, so nothing is
            // lost.
            if (fabs(g[pivot][col]) < 1e-12) {
                singular = true;
                break;
            }
            // Swaps the pivot row into place. If the pivot is already there, the row is swapped
            // with itself and nothing changes.
            for (u32 c = 0; c < m; c++) {
                double tmp = g[col][c];
                g[col][c] = g[pivot][c];
                g[pivot][c] = tmp;
            }
            // The right-hand side has to move with its row, or the weights would be solved from
            // mismatched equations.
            double tmp = r[col];
            r[col] = r[pivot];
            r[pivot] = tmp;
            for (u32 row = 0; row < m; row++) {
                if (row == col) continue;
                // The factor is taken before the row changes, because the loop below overwrites
                // g[row][col] with about 0.
                double f = g[row][col] / g[col][col];
                // Columns already cleared hold 0 or a rounding remainder in the pivot row, so
                // subtracting it leaves the earlier diagonal entries in effect as they were.
                for (u32 c = 0; c < m; c++) g[row][c] -= f * g[col][c];
                r[row] -= f * r[col];
            }
        }
        // The break above leaves only the elimination loop; this is what drops the whole subset
        // before its unfinished g is divided by.
        if (singular) continue;
        // t0 is the weight of p[0]. The weights of all the chosen points sum to 1, so it is what
        // the others leave over.
        double t0 = 1;
        for (u32 k = 0; k < m; k++) {
            // g is diagonal by now, so each weight is one division. The divisor passed the pivot
            // test, so it is not near zero.
            t[k] = r[k] / g[k][k];
            t0 -= t[k];
        }
        // A negative weight means that the projection falls outside the sub-simplex, on the far
        // side of the face opposite that point. The small allowance keeps projections that lie on
        // a face and were rounded just below 0.
        if (t0 < -1e-12) continue;
        bool inside = true;
        // Example with the points (1,0,0) and (2,0,0): the edge is (1,0,0), r is -1 and g is 1, so
        // t is -1 and t0 is 2. The pair is rejected here, and the answer comes from the subset
        // holding only (1,0,0).
        for (u32 k = 0; k < m; k++) inside = inside && t[k] >= -1e-12;
        if (!inside) continue;
        double q[3];
        for (u32 c = 0; c < 3; c++) {
            // Rebuilds the point as p[0] plus the weighted edges. This equals the weighted sum of
            // the points, since t0 is 1 minus the other weights.
            q[c] = p[0][c];
            for (u32 k = 0; k < m; k++) q[c] += t[k] * e[k][c];
        }
        // Squared distances order the candidates just as distances do, so no root is taken.
        double d = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
        // On a tie the earlier subset stays. A NaN distance fails this comparison, so it never
        // replaces a finite result.
        if (d < best) {
            best = d;
            out[0] = q[0];
            out[1] = q[1];
            out[2] = q[2];
        }
    }
}

// Cases over the builds' own types (lane widths, simplices), defined once in each namespace.
namespace qv_sse42 {
#include "engine/physics/physics_colour_cases.inc"
#include "engine/physics/physics_gjk_cases.inc"
#include "engine/physics/physics_lane_cases.inc"
#include "engine/physics/physics_solver_cases.inc"
#include "engine/physics/physics_shape_cases.inc"
#include "engine/physics/physics_collide_cases.inc"
#include "engine/physics/physics_query_cases.inc"
#include "engine/physics/physics_distance_cases.inc"
#include "engine/physics/physics_tree_cases.inc"
#include "engine/physics/physics_world_cases.inc"
#include "engine/physics/physics_mass_cases.inc"
#include "engine/physics/physics_command_cases.inc"
#include "engine/physics/physics_body_create_cases.inc"
#include "engine/physics/physics_triangle_cases.inc"
#include "engine/physics/physics_contact_upkeep_cases.inc"
#include "engine/physics/physics_mesh_prepare_cases.inc"
#include "engine/physics/physics_step_cases.inc"
#include "engine/physics/physics_broadphase_cases.inc"
#include "engine/physics/physics_mesh_cases.inc"
#include "engine/physics/physics_query_mesh_cases.inc"
#include "engine/physics/physics_terrain_cases.inc"
#include "engine/physics/physics_joint_cases.inc"
#include "engine/physics/physics_mesh_collide_cases.inc"
#include "engine/physics/physics_joint_swing_cases.inc"
#include "engine/physics/physics_joint_drive_cases.inc"
#include "engine/physics/physics_terrain_query_cases.inc"
#include "engine/physics/physics_joint_world_cases.inc"
#include "engine/physics/physics_terrain_body_cases.inc"
#include "engine/physics/physics_narrowphase_cases.inc"
#include "engine/physics/physics_contact_solve_cases.inc"
#include "engine/physics/physics_graph_cases.inc"
#include "engine/physics/physics_joint_solve_cases.inc"
#include "engine/physics/physics_joint_batch_cases.inc"
#include "engine/physics/physics_solver_stage_cases.inc"
#include "engine/physics/physics_solver_scene_cases.inc"
#include "engine/physics/physics_outputs_cases.inc"
#include "engine/physics/physics_joint_graph_cases.inc"
#include "engine/physics/physics_contact_batch_cases.inc"
#include "engine/physics/physics_world_query_cases.inc"
#include "engine/physics/physics_sleep_cases.inc"
#include "engine/physics/physics_vehicle_cases.inc"
#include "engine/physics/physics_wheel_kernel_cases.inc"
#include "engine/physics/physics_sensor_cases.inc"
#include "engine/physics/physics_snapshot_cases.inc"
#include "engine/physics/physics_step_order_cases.inc"
}  // namespace qv_sse42
namespace qv_avx {
#include "engine/physics/physics_colour_cases.inc"
#include "engine/physics/physics_gjk_cases.inc"
#include "engine/physics/physics_lane_cases.inc"
#include "engine/physics/physics_solver_cases.inc"
#include "engine/physics/physics_shape_cases.inc"
#include "engine/physics/physics_collide_cases.inc"
#include "engine/physics/physics_query_cases.inc"
#include "engine/physics/physics_distance_cases.inc"
#include "engine/physics/physics_tree_cases.inc"
#include "engine/physics/physics_world_cases.inc"
#include "engine/physics/physics_mass_cases.inc"
#include "engine/physics/physics_command_cases.inc"
#include "engine/physics/physics_body_create_cases.inc"
#include "engine/physics/physics_triangle_cases.inc"
#include "engine/physics/physics_contact_upkeep_cases.inc"
#include "engine/physics/physics_mesh_prepare_cases.inc"
#include "engine/physics/physics_step_cases.inc"
#include "engine/physics/physics_broadphase_cases.inc"
#include "engine/physics/physics_mesh_cases.inc"
#include "engine/physics/physics_query_mesh_cases.inc"
#include "engine/physics/physics_terrain_cases.inc"
#include "engine/physics/physics_joint_cases.inc"
#include "engine/physics/physics_mesh_collide_cases.inc"
#include "engine/physics/physics_joint_swing_cases.inc"
#include "engine/physics/physics_joint_drive_cases.inc"
#include "engine/physics/physics_terrain_query_cases.inc"
#include "engine/physics/physics_joint_world_cases.inc"
#include "engine/physics/physics_terrain_body_cases.inc"
#include "engine/physics/physics_narrowphase_cases.inc"
#include "engine/physics/physics_contact_solve_cases.inc"
#include "engine/physics/physics_graph_cases.inc"
#include "engine/physics/physics_joint_solve_cases.inc"
#include "engine/physics/physics_joint_batch_cases.inc"
#include "engine/physics/physics_solver_stage_cases.inc"
#include "engine/physics/physics_solver_scene_cases.inc"
#include "engine/physics/physics_outputs_cases.inc"
#include "engine/physics/physics_joint_graph_cases.inc"
#include "engine/physics/physics_contact_batch_cases.inc"
#include "engine/physics/physics_world_query_cases.inc"
#include "engine/physics/physics_sleep_cases.inc"
#include "engine/physics/physics_vehicle_cases.inc"
#include "engine/physics/physics_wheel_kernel_cases.inc"
#include "engine/physics/physics_sensor_cases.inc"
#include "engine/physics/physics_snapshot_cases.inc"
#include "engine/physics/physics_step_order_cases.inc"
}  // namespace qv_avx
// The avx2 cases at that build's instruction set (physics_test_avx2_begin.h).
#include "engine/physics/physics_test_avx2_begin.h"
namespace qv_avx2 {
#include "engine/physics/physics_colour_cases.inc"
#include "engine/physics/physics_gjk_cases.inc"
#include "engine/physics/physics_lane_cases.inc"
#include "engine/physics/physics_solver_cases.inc"
#include "engine/physics/physics_shape_cases.inc"
#include "engine/physics/physics_collide_cases.inc"
#include "engine/physics/physics_query_cases.inc"
#include "engine/physics/physics_distance_cases.inc"
#include "engine/physics/physics_tree_cases.inc"
#include "engine/physics/physics_world_cases.inc"
#include "engine/physics/physics_mass_cases.inc"
#include "engine/physics/physics_command_cases.inc"
#include "engine/physics/physics_body_create_cases.inc"
#include "engine/physics/physics_triangle_cases.inc"
#include "engine/physics/physics_contact_upkeep_cases.inc"
#include "engine/physics/physics_mesh_prepare_cases.inc"
#include "engine/physics/physics_step_cases.inc"
#include "engine/physics/physics_broadphase_cases.inc"
#include "engine/physics/physics_mesh_cases.inc"
#include "engine/physics/physics_query_mesh_cases.inc"
#include "engine/physics/physics_terrain_cases.inc"
#include "engine/physics/physics_joint_cases.inc"
#include "engine/physics/physics_mesh_collide_cases.inc"
#include "engine/physics/physics_joint_swing_cases.inc"
#include "engine/physics/physics_joint_drive_cases.inc"
#include "engine/physics/physics_terrain_query_cases.inc"
#include "engine/physics/physics_joint_world_cases.inc"
#include "engine/physics/physics_terrain_body_cases.inc"
#include "engine/physics/physics_narrowphase_cases.inc"
#include "engine/physics/physics_contact_solve_cases.inc"
#include "engine/physics/physics_graph_cases.inc"
#include "engine/physics/physics_joint_solve_cases.inc"
#include "engine/physics/physics_joint_batch_cases.inc"
#include "engine/physics/physics_solver_stage_cases.inc"
#include "engine/physics/physics_solver_scene_cases.inc"
#include "engine/physics/physics_outputs_cases.inc"
#include "engine/physics/physics_joint_graph_cases.inc"
#include "engine/physics/physics_contact_batch_cases.inc"
#include "engine/physics/physics_world_query_cases.inc"
#include "engine/physics/physics_sleep_cases.inc"
#include "engine/physics/physics_vehicle_cases.inc"
#include "engine/physics/physics_wheel_kernel_cases.inc"
#include "engine/physics/physics_sensor_cases.inc"
#include "engine/physics/physics_snapshot_cases.inc"
#include "engine/physics/physics_step_order_cases.inc"
}  // namespace qv_avx2
#include "engine/physics/physics_test_avx2_end.h"

// The level QV_CPU_LEVEL asks for, or -1 when it names none.
static inline i32 physics_test_requested_level(void) {
    // The environment is read anew on each call, so a level set by physics_test_for_each_level is
    // seen while it is in force.
    const char* value = getenv("QV_CPU_LEVEL");
    if (!value) return -1;
    // The match is exact, including case. The numbers 0 to 2 are the same ones PHYSICS_LEVEL_RUN
    // switches on.
    for (i32 level = 0; level <= 2; level++)
        if (strcmp(value, os_cpu_level_name(level)) == 0) return level;
    // An unknown name is treated like an unset variable: -1 lies below every level number, so the
    // skip check does not fire on it.
    return -1;
}

// Skips the test, saying why, when the run asks for a level this processor does not have (the
// level would otherwise drop silently and the run would test a lower build twice).
#define PHYSICS_TEST_SKIP_ABOVE_DETECTED()                                                                   \
    do {                                                                                                     \
        i32 requested = physics_test_requested_level();                                                      \
        if (requested > os_cpu_level_detect())                                                               \
            GTEST_SKIP() << "QV_CPU_LEVEL=" << os_cpu_level_name(requested) << " is above this processor's " \
                         << os_cpu_level_name(os_cpu_level_detect());                                        \
    } while (0)

// `name` of the build under test.
#define PHYSICS_LEVEL_FN(name) \
    (os_cpu_level() == 2 ? &qv_avx2::name : os_cpu_level() == 1 ? &qv_avx::name : &qv_sse42::name)

// Runs `call` (a function defined once per level namespace) in the build under test.
#define PHYSICS_LEVEL_RUN(call)   \
    do {                          \
        switch (os_cpu_level()) { \
            case 2:               \
                qv_avx2::call;    \
                break;            \
            case 1:               \
                qv_avx::call;     \
                break;            \
            default:              \
                qv_sse42::call;   \
                break;            \
        }                         \
    } while (0)

// Runs fn(level, name) once per level this processor has, with QV_CPU_LEVEL naming it, so that each
// world the call creates is of that level's build; QV_CPU_LEVEL is restored afterwards.
static inline void physics_test_for_each_level(const std::function<void(i32, const char*)>& fn) {
    // This pointer is kept only to tell a set variable from an unset one; its text is not read
    // again after the copy below.
    const char* saved = getenv("QV_CPU_LEVEL");
    // The text is copied because a later setenv may change or invalidate the string that getenv
    // returned.
    std::string restore = saved ? saved : "";
    // The index is the level number, so the order must stay the same as in the switches above,
    // where 1 is qv_avx and 2 is qv_avx2.
    static const char* const names[3] = {"sse42", "avx", "avx2"};
    // Levels run upwards from 0, and callers depend on it: the hash tests store their baseline in
    // the call for level 0 and compare the later levels with it.
    for (i32 level = 0; level < 3; level++) {
        // A level the processor lacks is only reported, not failed, so on such a machine a test
        // passes with fewer builds compared. The check comes before fn because running that build
        // could stop the process with an illegal instruction.
        if (level > os_cpu_level_detect()) {
            printf("level %s is above this processor's: skipped\n", names[level]);
            continue;
        }
        // The last argument makes setenv replace a value already there, such as the one CTest gave
        // this run or the one from the previous round. The environment belongs to the whole
        // process, so no other thread may use it during this call.
        setenv("QV_CPU_LEVEL", names[level], 1);
        // The variable holds this level only until fn returns, so worlds meant for it have to be
        // created inside the call.
        fn(level, names[level]);
    }
    // Testing the pointer and not the copy keeps two cases apart: a variable that was set but
    // empty comes back as empty, and one that was unset is removed again. Later tests in the same
    // process then choose their build as before.
    if (saved)
        setenv("QV_CPU_LEVEL", restore.c_str(), 1);
    else
        unsetenv("QV_CPU_LEVEL");
}
