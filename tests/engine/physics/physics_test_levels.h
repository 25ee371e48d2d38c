// The three level builds of the physics source as the tests see them (each build's private
// headers read once inside its namespace), and the choice of the build under test: the level
// os_cpu_level gives, which CTest lowers through QV_CPU_LEVEL for each of its three runs.
#pragma once

#include <gtest/gtest.h>

#include <math.h>

#include <stdlib.h>
#include <string.h>

#include "os/os_cpu_level.h"

#define QV_LEVEL_NS qv_sse42
#define QV_PHYS_LANES 4
#include "engine/physics/physics_level.h"
#undef QV_LEVEL_NS
#undef QV_PHYS_LANES
#define QV_LEVEL_NS qv_avx
#define QV_PHYS_LANES 4
#include "engine/physics/physics_level.h"
#undef QV_LEVEL_NS
#undef QV_PHYS_LANES
#define QV_LEVEL_NS qv_avx2
#define QV_PHYS_LANES 8
#include "engine/physics/physics_level.h"
#undef QV_LEVEL_NS
#undef QV_PHYS_LANES

// Cases over the builds' own types (lane widths, simplices), defined once in each namespace.
namespace qv_sse42 {
#include "engine/physics/physics_lane_cases.inc"
}
namespace qv_avx {
#include "engine/physics/physics_lane_cases.inc"
}
namespace qv_avx2 {
#include "engine/physics/physics_lane_cases.inc"
}

// The level QV_CPU_LEVEL asks for, or -1 when it names none.
static inline i32 physics_test_requested_level(void) {
    const char* value = getenv("QV_CPU_LEVEL");
    if (!value) return -1;
    for (i32 level = 0; level <= 2; level++)
        if (strcmp(value, os_cpu_level_name(level)) == 0) return level;
    return -1;
}

// Skips the test, saying why, when the run asks for a level this processor does not have (the
// level would otherwise drop silently and the run would test a lower build twice).
#define PHYSICS_TEST_SKIP_ABOVE_DETECTED()                                                               \
    do {                                                                                                 \
        i32 requested = physics_test_requested_level();                                                  \
        if (requested > os_cpu_level_detect())                                                           \
            GTEST_SKIP() << "QV_CPU_LEVEL=" << os_cpu_level_name(requested) << " is above this processor's " \
                         << os_cpu_level_name(os_cpu_level_detect());                                    \
    } while (0)

// `name` of the build under test.
#define PHYSICS_LEVEL_FN(name) \
    (os_cpu_level() == 2 ? &qv_avx2::name : os_cpu_level() == 1 ? &qv_avx::name : &qv_sse42::name)

// Runs `call` (a function defined once per level namespace) in the build under test.
#define PHYSICS_LEVEL_RUN(call)    \
    do {                           \
        switch (os_cpu_level()) {  \
            case 2:                \
                qv_avx2::call;     \
                break;             \
            case 1:                \
                qv_avx::call;      \
                break;             \
            default:               \
                qv_sse42::call;    \
                break;             \
        }                          \
    } while (0)
