// net_phase.h: phase lists, the netcode's way of writing one tick of work as an ordered array of
// steps that either run on every lane of the current lane scope ("wide") or once on the main lane
// ("single"). net_phase_run walks a list on every lane together and places the all-lane barriers
// so that each step sees what the steps before it wrote: one barrier before a wide step that
// follows single steps, one after every wide step that ran, none between single steps, and none for
// a wide step its plan has already turned off (a flag every lane read alike since a barrier before).
// Callers: the owners of the lists (server update, client receive and apply, the runtime's host and
// link steps, bots), which build their arrays once and keep them.
// Threads: every lane of the scope calls net_phase_run with the same list at the same point. A wide
// step's switch and gate must answer alike on every lane of one run; a single step's are asked on
// the main lane only. The timing record is written by the main lane only.
// Never: allocates, locks, or reads a step's name.
#pragma once

#include "lib/base.h"

#define NET_PHASE_MAX_STAMPS 40u

typedef void NetPhaseRunFn(void* user_data, u32 lane, u32 lanes);
typedef i32 NetPhaseWhenFn(void* user_data);

struct NetPhaseItem {
    NetPhaseRunFn* run;
    NetPhaseWhenFn* when;  // null: always; 0 skips the step this time
    void* user_data;
    const i32* enabled;  // null: always on; a pointed-to 0 skips the step
    u32 wide;            // 1: every lane of the scope; 0: the main lane alone, as lane 0 of 1
    const char* name;    // label for timing and profiling
    // Wide steps only; null: none. A pointed-to 0 skips the step before its barrier, so a plan made
    // ahead (a round known to have nothing) costs no hand-over. It must have been written before a
    // barrier this run already passed and stay unchanged until the run's end; 1 leaves the step to
    // its barrier, switch and gate as usual.
    const i32* planned = nullptr;
};

// Stamps of the last run (os_now_ns): one at the start, one before each step from the second on,
// one at the end, so n steps fill n + 1 (at most 40; later ones are dropped).
struct NetPhaseTimes {
    u32 enabled;
    u32 count;
    u64 stamps[NET_PHASE_MAX_STAMPS];
};

// Runs the list on every lane of the current scope; returns after the last barrier.
void net_phase_run(const NetPhaseItem* items, u32 count, NetPhaseTimes* times);
// One stamp when timing is on, the caller is the main lane and fewer than 40 are held.
void net_phase_stamp(NetPhaseTimes* times);
