// bench_lanes.h: lanes for benchmarks that need them without the engine skeleton: mcr_run with
// one thread a lane, the caller's function reached through one process-wide slot.
// Callers: the benchmarks under bench/. Threads: one bench_run_lanes at a time (the slot is shared).
// Header-only; benchmarks only.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/thread_context.h"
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

// Interleaved rounds inside bench_run_lanes, called by every lane: each round runs both sides
// (0 ours, 1 the peer), taking turns at going first, with every lane calling run(side); the main
// lane samples the machine's load before each and times each side from barrier to barrier into
// times[side] (ns).
static inline void bench_lane_rounds(u32 rounds, BenchLoad* load, std::vector<double> times[2],
                                     const std::function<void(u32)>& run) {
    for (u32 round = 0; round < rounds; round++) {
        for (u32 side = 0; side < 2; side++) {
            u32 which = side ^ (round & 1);
            if (is_main_thread()) bench_load_sample(load);
            LANE_SYNC();
            auto t0 = std::chrono::steady_clock::now();
            run(which);
            LANE_SYNC();
            if (is_main_thread())
                times[which].push_back(
                    (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                        .count());
        }
    }
}
