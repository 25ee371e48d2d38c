// profiler_hw.h: the CPU profiler's hardware-counter session. Each thread that takes a mark gets a
// counter slot and a counting group of its own (cycles, instructions, branches, branch misses, L1
// data-cache read misses; user space only). A mark reads the performance counter and then the
// thread's group; the read is stored as a marker event in the slot's event store, which the
// counter replay turns into per-zone and per-frame counts at the end of a capture.
// Callers: profiler_hw_enable before a capture (optional; zones and sampling work without it);
// zone begin and end, frame marks and the replay take marks and read the stores.
// Threads: any thread takes marks and claims its slot; an event store has one writer, the thread
// whose slot it is (there is no consumer thread on this platform, so consumer_thread_id stays 0),
// and publishes its count with an atomic store. enable and shutdown are called from one thread.
// Never: passes another event off as a missing counter; stops sampling or zones on a failure.
//
// The events of a store are the thread's own counts (the kernel counts per thread), so every
// event is a marker (kind 0) and all carry processor 0: the replay's switch and migration
// handling then never restarts a baseline, and a count between two markers is their difference.
#pragma once

#include <stddef.h>

#include "lib/base.h"

#define QV_PROFILER_HW_COUNTERS 5u
// Counter slots: threads that ever took a mark (they survive captures).
#define QV_PROFILER_HW_SLOTS 255u
// Entries of the thread-id table that finds a thread's counter slot.
#define QV_PROFILER_HW_SLOT_TABLE 512u
#define QV_PROFILER_HW_STORE_RESERVE QV_GB(4)
#define QV_PROFILER_HW_STORE_STEP QV_MB(4)

enum ProfilerEtwEventKind {
    PROFILER_ETW_EVENT_MARKER = 0,
    PROFILER_ETW_EVENT_SWITCH_IN = 1,
    PROFILER_ETW_EVENT_SWITCH_OUT = 2,
};

// One stored event (56 bytes).
struct ProfilerEtwEvent {
    u64 timestamp;                        // os_perf_counter ticks, later than the ticks of the mark that made it
    u64 values[QV_PROFILER_HW_COUNTERS];  // cumulative counts in source order (sources_found of them)
    i32 processor;
    i32 kind;  // ProfilerEtwEventKind
};
static_assert(sizeof(ProfilerEtwEvent) == 56, "ProfilerEtwEvent layout");

// One counter slot's events, in the order they were taken.
struct ProfilerEtwThreadEvents {
    u8* base;              // 4 GiB reservation made on first use
    u32 count;             // read atomically; events below it are complete
    u32 capacity;          // committed / 56
    u64 committed;         // grows in 4 MiB steps
    u64 last_marker_time;  // timestamp of the newest marker event stored
    u32 generation;        // counter generation the events belong to; an older one empties the store at the next event
};

struct ProfilerHWState {
    u32 tried;                                // the first profiler_hw_enable ran
    u32 enabled;                              // counters on
    u32 consumer_thread_id;                   // no consumer thread here: always 0
    u32 sources_found;                        // counters that opened, 0..5
    u32 source_ids[QV_PROFILER_HW_COUNTERS];  // counters that opened (0 cycles .. 4 L1D misses), in order
    i32 positions[QV_PROFILER_HW_COUNTERS];   // per counter (ProfileHWCounters order) its index in source_ids, or -1
    u64 counter_slots[QV_PROFILER_HW_SLOT_TABLE];  // (thread id << 32) | (slot + 1); 0 = empty
    u32 slot_counter;
    u32 counter_generation;  // bumped by profile_start while counters are on
    u32 dropped_events;      // events that did not fit their store
    u32 multiplexed_marks;   // marks whose group was not counting all the time (shared with other users)
    u64 last_reported_loss;
    ProfilerEtwThreadEvents stores[QV_PROFILER_HW_SLOTS];
};

ProfilerHWState* profiler_hw_state(void);
// 1 when counters are on. The first call tries to switch them on and logs once why not; later
// calls answer the state without trying again, until profiler_hw_shutdown.
u32 profiler_hw_enable(void);
u32 profiler_hw_enabled(void);
// Closes every counter group, releases the event stores and clears the state (the tried flag too).
void profiler_hw_shutdown(void);
// The calling thread's counter slot, claiming one (and opening its counting group) when it has
// none; -1 when counters are off, all 255 slots are taken, the table is full or the group cannot
// be opened for this thread.
i32 profiler_hw_thread_slot(void);
// The counter slot of a thread, or -1; never claims.
i32 profiler_hw_thread_slot_of(u32 thread_id);
// A mark of the calling thread: os_perf_counter, then the read of its group stored as a marker
// event; the ticks (0 when the thread has no slot).
u64 profiler_hw_marker(void);
// The same for a thread that already knows its slot.
u64 profiler_hw_mark_slot(i32 slot);
// 1 when the slot's store holds a marker event later than a marker taken now, within 2 s. The
// calling thread's own slot is always up to date here, since marks are stored as they are taken.
u32 profiler_hw_flush_wait(i32 slot);
// Logs the events lost since the last report (multiplexed marks and events that did not fit).
void profiler_hw_check_losses(void);
