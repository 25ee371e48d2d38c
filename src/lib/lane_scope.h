// lane_scope.h: lane scopes (the first n lanes run a body while the rest wait for it to end),
// nested up to QV_LANE_SCOPE_DEPTH deep, and wide scopes, which run a function on every lane,
// frame lanes and task-only lanes alike.
// Callers: lane-parallel subsystems that need fewer lanes for a step, the multicore runtime
// (the task-only lanes' loop) and the engine's frame end (resetting the temporary arenas).
// Threads: a scope record is shared by the lanes of one scope and changes only through atomics
// and waits on addresses.
// Never: nests a wide scope or starts one from inside a lane scope.
#pragma once

#include "lib/base.h"
#include "lib/lane_barrier.h"

// One scope record per nesting depth: the barrier of the lanes inside, then the completion word
// that the lanes left out sleep on.
struct alignas(64) LaneScopeRecord {
    LaneBarrier barrier;
    u32 done;  // generation, bumped when the scope ends
    u8 pad0[60];
    u32 done_sleepers;
    u8 pad1[60];
    u32 end_sync_count;  // lane 0's sync_count at scope end
    u8 pad2[60];
};
static_assert(sizeof(LaneScopeRecord) == 448, "scope record size");

typedef void LaneWideFn(void* arg);

// One per engine (or per mcr_run), zero-initialised, shared by all lanes through their contexts.
struct alignas(64) LaneShared {
    LaneScopeRecord scopes[QV_LANE_SCOPE_DEPTH];
    LaneBarrier wide_barrier;  // all `total` lanes during a wide scope
    u32 wake;                  // wide-job generation
    u8 pad0[60];
    u32 wake_sleepers;
    u8 pad1[60];
    LaneWideFn* job_fn;
    void* job_arg;
    u8 pad2[48];
    u32 stop;
    u8 pad3[60];
};

// Enters a scope of the first n lanes; true on the lanes that run its body. Lanes that get false
// have waited for the scope to end and are back at the outer depth.
bool lane_scope_begin(u32 n);
bool lane_scope_begin_default(i32 n);
LaneBarrier* lane_scope_end(void);
// Runs fn(arg) on all `total` lanes; only from the default scope, never nested.
void lane_scope_run(LaneWideFn* fn, void* arg);
// The body of a task-only lane; returns the stop flag once stopped.
u32 lane_wide_loop(void);
void lane_wide_stop(void);
void lane_wide_reset_temp_arenas(void);
