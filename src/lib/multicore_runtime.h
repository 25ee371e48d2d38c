// multicore_runtime.h: the multicore task queue (a graph of tasks with dependencies, run by all
// lanes of the current scope, with lock-step tasks that every lane runs in the same order) and
// mcr_run, which starts a whole set of lane threads of its own and runs a function on them.
// Callers: lane schedules, the entity flush, the asset system, the neural-network runtime; tools
// and tests that need lanes without the engine skeleton use mcr_run.
// Threads: tasks are added by one lane before mcr_queue_process; processing is lane-synced (every
// lane of the scope calls it); shared fields change only by atomics and waits on addresses.
// Never: takes a lock; a task body never calls a lane-synced operation (lock-step bodies may).
#pragma once

#include "lib/base.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/memory.h"

struct LanePlan;

typedef u16 MCRTaskHandle;
typedef void MCRTaskFn(void* data);
typedef void MCRLaneFn(u32 slot);

#define QV_MCR_MAX_TASKS 65536u

struct MCRTask {
    MCRTaskFn* body;
    void* data;
    u32 successors;  // head of the successor list: edge index + 1, 0 = none
    u32 successor_count;
};
static_assert(sizeof(MCRTask) == 24, "task record");

struct MCREdge {
    u32 next;  // next edge index + 1, 0 = end
    u32 dependent;
};

// Each counter on its own cache line.
struct alignas(64) MCRCounters {
    u64 ready_tail;
    u8 pad0[56];
    u64 ready_head;
    u8 pad1[56];
    u32 park_generation;
    u8 pad2[60];
    u32 parked;
    u8 pad3[60];
    u32 park_sleepers;
    u8 pad4[60];
    u64 lockstep_tail;
    u8 pad5[56];
};
static_assert(sizeof(MCRCounters) == 384, "counters block");

struct alignas(64) MCRBarrierBlock {
    LaneBarrier barrier;  // entry and exit
    u32 departed;
    u8 pad[60];
};
static_assert(sizeof(MCRBarrierBlock) == 320, "barrier block");

struct MCRTaskQueue {
    MCRTask* tasks;
    u64 task_count;  // next handle
    u32* pending;    // dependencies not yet completed
    MCREdge* edges;
    u32 edge_count;
    u32 edge_capacity;
    u16* ready;
    u32* ready_published;
    u8* lockstep_mark;
    u16* lockstep_queue;
    u32* lockstep_published;
    u32* lockstep_done;
    MCRCounters* counters;
    MCRBarrierBlock* barrier;
    u64* lane_done;  // QV_MAX_LANES lines of 64 bytes: tasks completed by each lane
    u32 capacity;
};

MCRTaskQueue* mcr_queue_create(MCRTaskQueue* q, Allocator* alloc, u32 n);
MCRTaskQueue* mcr_queue_create_ex(MCRTaskQueue* q, Allocator* alloc, u32 tasks, u32 edges);
// Grows the arrays to hold tasks and edges; never shrinks.
void mcr_queue_reserve(MCRTaskQueue* q, Allocator* alloc, u32 tasks, u32 edges);
void mcr_queue_destroy(MCRTaskQueue* q, Allocator* alloc);

// Each dependency must name a task added before this one that has not completed (any other handle
// asserts); all tasks are added before processing.
MCRTaskHandle mcr_queue_add(MCRTaskQueue* q, MCRTaskFn* body, void* data, const MCRTaskHandle* deps, u32 count);
MCRTaskHandle mcr_queue_add_lockstep(MCRTaskQueue* q, MCRTaskFn* body, void* data, const MCRTaskHandle* deps,
                                     u32 count);
MCRTaskHandle mcr_queue_add_ex(MCRTaskQueue* q, MCRTaskFn* body, void* data, const MCRTaskHandle* deps, u32 count,
                               u32 lockstep);
// Runs the graph on all lanes of the current scope and empties the queue for reuse. A lane returns
// as soon as every task has completed (no exit barrier); lane 0 returns once every other lane has
// left the queue, after emptying it.
void mcr_queue_process(MCRTaskQueue* q);
u64 mcr_queue_lane_done_sum(const MCRTaskQueue* q, u32 lanes);
void mcr_queue_push_lockstep(MCRTaskQueue* q, MCRTaskHandle h);

// Starts the plan's threads (slot 0 is "MCR Main"), runs fn(slot) on the frame lanes while the
// task-only lanes serve wide scopes, and returns when every thread has ended.
void mcr_run(const LanePlan* plan, u64 temp_reserve, u64 commit_step, MCRLaneFn* fn);
