// profiler_hw_replay.h: turning a counter slot's stored events into the counts its thread itself
// spent between two of its marks. A replay walks the events in time order, restarts its baseline
// at each switch-in or change of processor and adds up the stints a switch-out ended, so what
// other threads ran on the same processor meanwhile is left out; the counters are 48 bits wide and
// their differences are taken modulo 2^48.
// Callers: profile_stop (profiler_hw_resolve, after the running flag is cleared and before the
// sampler is joined) and code that brackets one span with profiler_hw_begin / profiler_hw_end.
// Threads: the calling thread only; a replay and its arena live for one call.
// Never: runs while a zone is being written into a storage it rewrites (the running flag is clear
// then); keeps a replay past the call that built it.
#pragma once

#include "lib/base.h"
#include "lib/profiler/profiler_capture.h"
#include "lib/profiler/profiler_hw.h"
#include "lib/profiler/profiler_zones.h"

struct Arena;

// One counter slot's marker events, replayed.
struct ProfilerHWReplay {
    u32 count;                               // marker events replayed
    u32 sources;                             // counter sources the values hold, 0..5
    i32 positions[QV_PROFILER_HW_COUNTERS];  // per ProfileHWCounters field its source position, or -1
    u64* marker_times;                       // count, ascending (the events' ticks)
    u64* marker_values;                      // count x 5: the thread's own cumulative count per source position
};

// The replay of events[0..n) whose time is at least from; sources and positions describe the
// values (as ProfilerHWState holds them). Memory comes from the arena; an empty replay when n is 0
// or the arena lacks room (logged WARN).
ProfilerHWReplay profiler_hw_replay_events(const ProfilerEtwEvent* events, u32 n, u64 from, u32 sources,
                                           const i32* positions, Arena* arena);
// The same for a counter slot's store, with the session's sources.
ProfilerHWReplay profiler_hw_replay(i32 slot, u64 from, Arena* arena);
// The counts between the first markers after ticks a and after ticks b: 1 with out filled, else 0
// with out all zero (no marker after b, or none between).
u32 profiler_hw_between(const ProfilerHWReplay* replay, u64 a, u64 b, ProfileHWCounters* out);
// Replaces the marks in every stored zone's counter area and the frame marks of the capture by
// counts (zeros where nothing matched); does nothing while counters are off.
void profiler_hw_resolve(void);
// A mark of the calling thread for profiler_hw_end: zeros unless counters are on and the thread
// has a counter slot.
ProfilerHWMark* profiler_hw_begin(ProfilerHWMark* mark);
// The calling thread's counts between the mark and now; zeros on any failure. Call on the thread
// that took the mark.
ProfileHWCounters* profiler_hw_end(ProfileHWCounters* out, const ProfilerHWMark* mark);
