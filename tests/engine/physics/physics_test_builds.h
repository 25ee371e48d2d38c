// The three level builds of the physics source as test programs see them: each build's private
// headers read once inside its namespace, and the seeded kernel runs defined once per build.
// Used by the tests and by the level-leak program (which has no GoogleTest).
#pragma once

#include <vector>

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

namespace qv_sse42 {
#include "engine/physics/physics_joint_kernel_cases.inc"
#include "engine/physics/physics_contact_kernel_cases.inc"
#include "engine/physics/physics_kernel_cases.inc"
}
namespace qv_avx {
#include "engine/physics/physics_joint_kernel_cases.inc"
#include "engine/physics/physics_contact_kernel_cases.inc"
#include "engine/physics/physics_kernel_cases.inc"
}
// The avx2 build and its cases at that build's instruction set (physics_test_avx2_begin.h).
#include "engine/physics/physics_test_avx2_begin.h"
#define QV_LEVEL_NS qv_avx2
#define QV_PHYS_LANES 8
#include "engine/physics/physics_level.h"
#undef QV_LEVEL_NS
#undef QV_PHYS_LANES
namespace qv_avx2 {
#include "engine/physics/physics_joint_kernel_cases.inc"
#include "engine/physics/physics_contact_kernel_cases.inc"
#include "engine/physics/physics_kernel_cases.inc"
}
#include "engine/physics/physics_test_avx2_end.h"

// The kernel outputs of one build: `count` seeded rounds of the scalar kernels, or `count` lanes
// (a multiple of 8) of the lane kernels.
static inline void physics_test_kernel_outputs(i32 level, bool lanes, u64 seed, u32 count, std::vector<u32>* out) {
    switch (level) {
        case 2:
            lanes ? qv_avx2::physics_kernel_lane_outputs(seed, count, out)
                  : qv_avx2::physics_kernel_scalar_outputs(seed, count, out);
            break;
        case 1:
            lanes ? qv_avx::physics_kernel_lane_outputs(seed, count, out)
                  : qv_avx::physics_kernel_scalar_outputs(seed, count, out);
            break;
        default:
            lanes ? qv_sse42::physics_kernel_lane_outputs(seed, count, out)
                  : qv_sse42::physics_kernel_scalar_outputs(seed, count, out);
            break;
    }
}

// The joint batch's rigs stepped by one build (bodies and reactions as bits).
static inline void physics_test_joint_batch_outputs(i32 level, u64 seed, u32 rigs, u32 steps, std::vector<u32>* out) {
    switch (level) {
        case 2:
            qv_avx2::physics_joint_batch_rig_outputs(seed, rigs, steps, out);
            break;
        case 1:
            qv_avx::physics_joint_batch_rig_outputs(seed, rigs, steps, out);
            break;
        default:
            qv_sse42::physics_joint_batch_rig_outputs(seed, rigs, steps, out);
            break;
    }
}
