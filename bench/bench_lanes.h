// bench_lanes.h: lanes for benchmarks that need them without the engine skeleton: mcr_run with
// one thread a lane, the caller's function reached through one process-wide slot.
// Callers: the benchmarks under bench/. Threads: one bench_run_lanes at a time (the slot is shared).
// Header-only; benchmarks only.
#pragma once

#include <functional>
#include <utility>

#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "os/os_init.h"

inline std::function<void(u32)> g_bench_lane_fn;

static inline void bench_lane_trampoline(u32 slot) {
    g_bench_lane_fn(slot);
}

// Runs fn(slot) on `lanes` lanes and returns once every lane has returned.
static inline void bench_run_lanes(u32 lanes, std::function<void(u32)> fn) {
    os_init();  // the processor topology, which the barriers' spin policy reads
    LanePlan plan = {};
    plan.lanes = lanes;
    plan.threads = lanes;
    g_bench_lane_fn = std::move(fn);
    mcr_run(&plan, QV_MB(64), QV_KB(64), bench_lane_trampoline);
    g_bench_lane_fn = nullptr;
}
