// lane_schedule_graph.h: what the lane kernels and the schedule's graph builder share. The graph
// builder turns a schedule's recorded entries into tasks and the edges between them: tasks per
// entry, a signature of the runs that keys the cache of built graphs, the dependencies derived
// from the declared memory (reduced transitively), the cache slot that keeps them, and the tasks'
// dependency lists taken from that slot.
// Callers: lane_kernel.cpp (lane_schedule_run, the kernel runs) and its tests.
// Threads: lane 0 of the scope builds; nothing here is shared while it does.
// Never: reached from another library.
#pragma once

#include "lib/base.h"
#include "lib/lane_kernel.h"

static inline bool lane_ranges_overlap(const u8* b1, const u8* e1, const u8* b2, const u8* e2) {
    return b1 < e2 && b2 < e1;
}
static inline bool lane_mode_shared(u32 mode) {
    return mode == LANE_SPLIT_SHARED || mode == LANE_CLAIM_SHARED;
}
static inline bool lane_entry_claimed(const LaneScheduleEntry* e) {
    return e->count && (e->mode == LANE_CLAIM || e->mode == LANE_CLAIM_SHARED);
}
static inline bool lane_entry_split(const LaneScheduleEntry* e) {
    return e->count && (e->mode == LANE_SPLIT || e->mode == LANE_SPLIT_SHARED);
}

// Runs the kernel body over one range, with the kernel frame and the audit's task label set.
void lane_kernel_invoke(const LaneKernel* kernel, void* args, const LaneKernelRange* range);
// Runs chunks claimed from cursor in pass `pass` until none are left. With an audit call index
// (not ~0u) each chunk's terms are recorded as a run of mode (LANE_CLAIM or LANE_CLAIM_SHARED).
void lane_kernel_run_claimed(const LaneKernel* kernel, void* args, u32 count, u32 mode, u64* cursor, u32 pass, u32 lane,
                             u32 lanes, u32 audit, const char* file, u32 line);

// 0 none, 1 per task, 2 all: how the later entry b must wait for the earlier entry a.
u32 lane_schedule_dependency(const LaneScheduleEntry* a, const LaneScheduleEntry* b);
// The valid cache slot with this signature (its stamp refreshed), or null.
LaneScheduleCacheSlot* lane_schedule_cache_find(LaneSchedule* s, const u64* words, u32 length, u64 hash);
// Builds (or fetches from the cache) the task graph of the recorded entries for `lanes` lanes:
// fills s->tasks, s->task_count and s->edge_count. Lane 0 only.
void lane_schedule_build_graph(LaneSchedule* s, u32 lanes);
