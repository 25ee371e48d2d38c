// lane_kernel.h: lane kernels (loop bodies declared with the memory they read and write), run
// over a count of items on all lanes of the current scope, and lane schedules, which collect
// several kernel runs, derive from their declared memory which runs must wait for which, and run
// them as a task graph on the multicore task queue. Built graphs are cached by a signature of the
// runs. The declarations also feed the lane audit and the ownership check of lane_owned_allocator.
// Callers: lane-parallel subsystems (renderer, physics, entity system).
// Threads: lane_run, lane_schedule and lane_schedule_run are lane-synced: every lane of the scope
// calls them in the same order with the same arguments. Only lane 0 writes a schedule.
// Never: runs inside a wide scope (lane_scope_run); reports misuse other than by assertion.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"
#include "lib/multicore_runtime.h"

enum LaneMode {
    LANE_SPLIT = 0,         // each lane its lane_range slice
    LANE_ONE = 1,           // lane 0 of the scope runs all items
    LANE_SPLIT_SHARED = 2,  // as split; pure writes may overlap other shared-write runs' pure writes
    LANE_CLAIM = 3,         // chunks claimed from the barrier's cursor
    LANE_CLAIM_SHARED = 4,  // as claim, with the shared-write property
};

enum LaneAccessKind {
    LANE_READ = 1,
    LANE_WRITE = 2,
    LANE_READ_WRITE = 3,
};

struct LaneKernelRange {
    u32 min;
    u32 max;   // exclusive
    u8 lane;   // or task index
    u8 lanes;  // or task count
};

typedef void LaneKernelFn(const LaneKernelRange* range, void* args);

// One declared memory term: a pointer field (and optionally a u32 length field) in the kernel's
// argument block. Partitioned terms give element i to item i; whole terms are touched entirely by
// every item.
struct LaneTerm {
    const char* name;
    u32 element_size;
    u16 pointer_offset;
    u16 length_offset;
    u8 access;      // LaneAccessKind
    u8 whole;       // 0 partitioned, 1 whole extent
    u8 has_length;  // 0: a length of 1
};

struct LaneKernel {
    const char* name;
    LaneKernelFn* body;
    const LaneTerm* terms;
    u32 args_size;
    u8 term_count;
};

// What the context's kernel_frame points to while a body runs.
struct LaneKernelFrame {
    const LaneKernel* kernel;
    void* args;
    const LaneKernelRange* range;
};

#define QV_LANE_SCHEDULE_MAX_ENTRIES 511u
#define QV_LANE_SCHEDULE_CACHE_SLOTS 8u

struct LaneScheduleEntry {
    const LaneKernel* kernel;
    void* args;  // copy on the schedule arena
    u32 count;
    u8 mode;
    u64* cursor;  // claim modes with items: a fresh zeroed cache line
    u16 first_task;
    u16 task_count;
    const char* file;
    u32 line;
};

struct LaneScheduleTask {
    LaneScheduleEntry* entry;
    u16 index;
    u16 dep_count;
    u16* deps;
};

struct LaneScheduleCacheSlot {
    Arena* arena;  // made on first use
    u64 hash;
    u64* words;
    u32 length;
    u32 task_count;
    u32 edge_count;
    u32 stamp;
    u16* dep_counts;
    u32* dep_offsets;
    u16* deps;
    u32 valid;
};

struct LaneSchedule {
    Allocator allocator;
    Arena* arena;
    LaneScheduleEntry* entries;
    u32 entry_count;
    u32 entry_capacity;
    LaneScheduleTask* tasks;
    u32 task_count;
    u32 edge_count;
    MCRTaskQueue queue;
    LaneScheduleCacheSlot cache[QV_LANE_SCHEDULE_CACHE_SLOTS];
    u32 stamp;
    u32 cache_hits;
    u32 graph_builds;
};

// State of an allocator tied to a declared memory region.
struct LaneOwnedAllocator {
    const void* owner;
    u32 owner_size;
    Allocator inner;
};

void lane_run(const LaneKernel* kernel, void* args, u32 count, u32 mode, u32 no_barrier, const char* file, u32 line);
#define LANE_RUN(kernel, args, count, mode) lane_run((kernel), (args), (count), (mode), 0, __FILE__, __LINE__)
void lane_kernel_check(const char* api, const char* kernel_name, const char* file, u32 line);
u64 lane_foreach_range(const char* name, u32 n, u32 mode, const char* file, u32 line);

void* lane_term_ptr(const LaneTerm* term, const void* args);
u32 lane_term_len(const LaneTerm* term, const void* args);
// Address extent of the term for items [min, max) (partitioned) or its whole extent.
void lane_term_range(const LaneTerm* term, const void* args, u32 min, u32 max, const u8** begin, const u8** end);

void lane_schedule_init(LaneSchedule* s, Allocator* alloc, u32 max_entries);
void lane_schedule_destroy(LaneSchedule* s);
void lane_schedule(LaneSchedule* s, const LaneKernel* kernel, const void* args, u32 count, u32 mode, const char* file,
                   u32 line);
#define LANE_SCHEDULE(s, kernel, args, count, mode) \
    lane_schedule((s), (kernel), (args), (count), (mode), __FILE__, __LINE__)
void lane_schedule_run(LaneSchedule* s);
void lane_schedule_clear(LaneSchedule* s);

Allocator* lane_owned_allocator(Allocator* out, LaneOwnedAllocator* state, const void* owner, u32 owner_size,
                                const Allocator* inner);
