// lane_barrier.h: how lanes wait for each other. The lane barrier (all lanes of a scope meet,
// then go on together), waits on a generation word with an adaptive spin before sleeping, the
// signals that wake them, and lane_sync, the all-lane barrier of the current scope.
// Callers: every lane-parallel subsystem (through LANE_SYNC and lane_barrier), the scopes and the
// multicore task queue (lane_wait_change, lane_signal_*), the engine's frame start.
// Threads: a barrier is shared by the lanes of one scope and changes only through atomics and
// waits on addresses; a waiter measures its own wait for the watchdog.
// Never: takes a lock or allocates on the barrier path.
#pragma once

#include "lib/base.h"
#include "lib/thread_context.h"

// Nanoseconds a waiter spins before it sleeps, and the range the adaptive budget stays in.
#define QV_LANE_SPIN_DEFAULT_NS 2000u
#define QV_LANE_SPIN_MAX_NS 250000u
// Nanoseconds of spinning after which a waiter offers its processor between rounds of checks.
#define QV_LANE_SPIN_YIELD_NS 1000u
// Nanoseconds a waiter spins at most on a machine with more runnable threads than processors.
#define QV_LANE_LOAD_SPIN_NS 2000u

// Four cache lines: arriving lanes, waiting lanes and the releaser's look at sleepers never
// share a line. Zero-initialised; never torn down.
struct alignas(64) LaneBarrier {
    i32 arrivals;  // lanes arrived in the current generation
    u8 pad0[60];
    i32 generation;  // the wait address, bumped when the barrier opens; wraps
    u32 pad1;
    u64 release_time;  // os_now_ns of the last opening, written only when sleepers were present
    u8 pad2[48];
    i32 sleepers;  // lanes sleeping (not spinning) on generation
    u32 pad3;
    u64 watch_duty;  // the generation (tagged) whose sleeper in timed slices serves the watchdog
    u8 pad4[48];
    u64 claim_cursor;  // claimed lane kernels' cursor; the barrier never touches it
    u8 pad5[56];
};
static_assert(sizeof(LaneBarrier) == 256, "a lane barrier is four cache lines");
static_assert(offsetof(LaneBarrier, generation) == 64 && offsetof(LaneBarrier, release_time) == 72, "generation line");
static_assert(offsetof(LaneBarrier, sleepers) == 128 && offsetof(LaneBarrier, claim_cursor) == 192, "lines");

static inline void cpu_pause(void) {
    __builtin_ia32_pause();
}

// Waits until count lanes have arrived. Spins for the lane's adaptive budget, then sleeps on the
// generation: one sleeper of a generation in slices during which the watchdog measures the wait,
// the others without a timer. Sleeps without spinning when count is above the processors the
// process may use, or the system is oversubscribed. A watch word keeps the waiter unarmed (not
// counted as hung) until the word leaves watch_value.
void lane_barrier_wait(LaneBarrier* b, i32 count, const char* label, volatile u32* watch, i32 watch_value);
void lane_barrier_all(LaneBarrier* b, i32 count);
void lane_barrier_frame_start(LaneBarrier* b, i32 count, volatile u32* watch, i32 watch_value);
// The all-lane barrier on the calling lane's current barrier and lane count; the second form
// returns 0 for use in expressions.
void lane_barrier(void);
i32 lane_barrier_i32(void);
// True while the system has more runnable threads than this process has processors (the
// scheduler's count, taken at most every 2 ms by whichever waiter finds it stale): waiters then
// spin at most QV_LANE_LOAD_SPIN_NS before they sleep.
bool lane_oversubscribed(void);
// Waits until *word != expected; see lane_barrier_wait for the phases. `sleepers` counts waiters
// that went to sleep, so a signaller can skip the wake call when it is zero.
void lane_wait_change(volatile u32* word, u32 expected, volatile u32* sleepers, const char* label, volatile u32* watch,
                      u32 watch_value, volatile u64* release_time);
void lane_wait(volatile u32* word, u32 expected, volatile u32* sleepers, const char* label);
void lane_signal_add(volatile u32* word, volatile u32* sleepers);
void lane_signal_set(volatile u32* word, u32 value, volatile u32* sleepers);

// The all-lane barrier of the current scope; audited in audit builds (lane_audit.h). Call it
// through LANE_SYNC() so the audit learns the call site.
void lane_sync(ThreadContext* ctx, const char* file, u32 line);
#define LANE_SYNC() lane_sync(tctx_current(), __FILE__, __LINE__)
