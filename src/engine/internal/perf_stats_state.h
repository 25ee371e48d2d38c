// perf_stats_state.h: the statistics' process-wide state shared by its three sources (frames and
// CPU scopes, GPU scopes, perf windows). Main thread only; no lock. Zero at start except the
// open GPU scope (none) and the idle default window.
#pragma once

#include "engine/perf_stats.h"

struct PerfScopeEntry {
    i32 name;  // −1: not timed
    u64 start_ns;
};

struct PerfState {
    // Frame ring.
    f32 frame_ms[PERF_RING_FRAMES];
    f32 cpu_ms[PERF_RING_FRAMES];
    f32 gpu_ms[PERF_RING_FRAMES];
    u64 frames_recorded;
    // Frame bracket.
    u64 frame_begin_ns;
    bool step_done;
    // CPU scopes.
    PerfCpuScopes cpu;
    char cpu_slots[PERF_CPU_NAMES][PERF_NAME_BYTES];
    PerfScopeEntry stack[PERF_CPU_NAMES];
    // GPU scopes.
    u32 gpu_profile_level;
    PerfGpuScopes gpu;
    char gpu_slots[PERF_GPU_NAMES][PERF_NAME_BYTES];
    GpuTimer gpu_timers[PERF_GPU_NAMES][PERF_GPU_TIMERS_PER_NAME];
    u32 gpu_timers_created[PERF_GPU_NAMES];
    u32 gpu_scopes_used[PERF_GPU_NAMES];
    u32 gpu_timer_total;
    i32 gpu_open_name = -1;  // −1: none
    u32 gpu_open_slot;
    // Perf window.
    bool window_requested;
    bool window_done;
    u32 window_warmup = 100;  // the idle default window: 100 frames after 100 of warm-up
    u32 window_frames = 100;
    u32 window_counter;
    // Renderer facts.
    PerfRenderInfo render_info;
};

PerfState* perf_state(void);

// The GPU backend's timer calls that the scopes make. Tests put a double in their place to feed
// known spans; null restores the backend's own.
struct PerfGpuTimerOps {
    GpuTimer (*create)(const char* name);
    void (*destroy)(GpuTimer timer);
    void (*begin)(GpuTimer timer);
    void (*end)(GpuTimer timer);
    GpuTimerSpan (*span)(GpuTimer timer);
};
void perf_gpu_timer_ops_set(const PerfGpuTimerOps* ops);
// Copies a name into its 64-byte slot; a name of 64 bytes or more logs its ERROR and is refused.
bool perf_scope_name_store(char* slot, const char* name);
// End-of-frame steps 2 and 5: resolve the frame's GPU scopes; clear their per-frame counts and
// drop an open scope.
void perf_gpu_resolve(void);
void perf_gpu_frame_reset(void);
// Attributed time from the last ends: each name gets the time from the previous end to its own.
void perf_gpu_attribute(PerfGpuScopes* g);
// The CPU half of the per-frame reset: accumulators and depth (the perf window's step 3).
void perf_cpu_frame_reset(void);
// Restarts a running (or idle default) window after a level change, with its log line.
void perf_window_level_changed(u32 level);
// The start values of the GPU scopes and the window (the reset for tests).
void perf_gpu_reset(void);
void perf_window_reset(void);
