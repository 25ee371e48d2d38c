// thread_context.h: the per-lane ThreadContext (lane index and count, global slot, barrier, shared
// lane state, scope stack, two temporary arenas) and the calling thread's scratch memory.
// Callers: everything that needs scratch memory (temp_arena_get and friends), the log (the lane
// slot it prints), and the lane runtime that creates contexts.
// Threads: a context and its temporary arenas are used only by their own thread; the slot table
// is written once per slot before other threads read it.
// Never: takes a lock or allocates on the lookup paths; the thread's own 8 KiB temporary arena
// never grows.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define QV_MAX_LANES 128u
#define QV_LANE_SCOPE_DEPTH 8u
// A thread without a context gets this much thread-local storage for its own temporary arena:
// the Arena header, then the buffer.
#define QV_THREAD_TEMP_BLOCK_SIZE 8192u

struct LaneBarrier;
struct LaneShared;

struct ThreadContext {
    u8 cpu_level_cache;  // CPU level + 1; 0 until first asked
    u8 lane;             // index within the current scope
    u8 lanes;            // lanes in the current scope
    u8 slot;             // global lane slot, fixed for the thread's life; 0 is the main thread
    u8 total;            // frame lanes plus task-only lanes
    LaneBarrier* barrier;
    LaneShared* shared;  // null: no scope stack
    u8 depth;            // lane-scope nesting, 0 to 8
    u32 in_wide;
    u8 saved_lanes[QV_LANE_SCOPE_DEPTH];
    LaneBarrier* saved_barrier[QV_LANE_SCOPE_DEPTH];
    u32 scope_seen[QV_LANE_SCOPE_DEPTH];
    Arena* temp[2];
    u32 spin_budget;  // ns a waiter spins before sleeping; 0 means 2000
    void* kernel_frame;
    u32 sync_count;
};

// A temporary scope together with an arena allocator over the same arena.
struct TempAllocScope {
    Arena* arena;
    u64 pos;
    u64 last_offset;
    Allocator allocator;
};

// Fills ctx; lane < count <= QV_MAX_LANES or it asserts. The temporary arenas are reserved with
// temp_reserve bytes each (null when their first commit fails).
ThreadContext* tctx_create(ThreadContext* ctx, u8 lane, u32 lane_count, LaneBarrier* barrier, LaneShared* shared,
                           u64 temp_reserve, u64 commit_step);
// Makes ctx the calling thread's context (null clears it) and enters it in the slot table.
void tctx_set(ThreadContext* ctx);
ThreadContext* tctx_current(void);
ThreadContext* tctx_at(u32 slot);
bool is_main_thread(void);
u8 lane_count(void);
u8 lane_total(void);

// The calling thread's own fixed temporary arena, made on first use.
Arena* thread_temp_arena(void);
// A temporary arena that is not `conflict`: the other of the lane's two when conflict is temp[0],
// else temp[0]; without a context, the thread's own arena whatever conflict is.
Arena* temp_arena_get(Arena* conflict);
Allocator* temp_allocator_get(Allocator* out, Arena* conflict);
TempAllocScope* temp_alloc_scope_begin(TempAllocScope* out, Arena* conflict);
void temp_alloc_scope_end(TempAllocScope* scope);
void tctx_reset_temp_arenas(void);
