// thread_context.h: the lane runtime's foundation. The per-lane ThreadContext (lane index and
// count, global slot, barrier, shared lane state, scope stack, two temporary arenas), the slot
// table that finds a lane's context, and the calling thread's scratch memory.
// Barriers and waits are in lane_barrier.h, the lane audit in lane_audit.h, scopes in
// lane_scope.h, ranges, claims and blocks in lane_range.h, the watchdog in lane_watchdog.h.
// Callers: everything that needs scratch memory (temp_arena_get and friends), the log (the lane
// slot it prints), the crash writer (lane_native_thread_id), and every lane-parallel subsystem.
// Threads: a context and its temporary arenas are used only by their own thread; the slot table
// is written once per slot before other threads read it.
// Never: takes a lock or allocates on the lookup path. A thread without a context gets its
// scratch from a thread-owned arena that commits lazily and is released at thread exit.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define QV_MAX_LANES 128u
#define QV_LANE_SCOPE_DEPTH 8u
// Thread-local storage for the first-tier temporary arena of a thread without a context: the
// Arena header, then the buffer. Used only when the larger reservation cannot be made.
#define QV_THREAD_TEMP_BLOCK_SIZE 8192u
// Address space reserved for the temporary arena of a thread without a context. Only what is
// used gets committed, QV_THREAD_TEMP_COMMIT_STEP at a time.
#define QV_THREAD_TEMP_RESERVE QV_MB(64)
#define QV_THREAD_TEMP_COMMIT_STEP QV_KB(16)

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
    u32 sync_count;  // lane_syncs passed since the last frame end
};

// A temporary scope together with an arena allocator over the same arena.
struct TempAllocScope {
    Arena* arena;
    u64 pos;
    u64 last_offset;
    Allocator allocator;
};

// ---- Thread contexts ----

// Fills ctx; lane < count <= QV_MAX_LANES or it asserts. The temporary arenas are reserved with
// temp_reserve bytes each (null when their first commit fails).
ThreadContext* tctx_create(ThreadContext* ctx, u8 lane, u32 lane_count, LaneBarrier* barrier, LaneShared* shared,
                           u64 temp_reserve, u64 commit_step);
// Makes ctx the calling thread's context (null clears it), enters it in the slot table and
// records the thread's native id for its slot.
void tctx_set(ThreadContext* ctx);
// For a thread that is not a lane (an encoder, a helper pool): takes the first slot at or past the
// calling thread's lane total (the slots no lane of its run takes) that no context holds, sets
// ctx->slot and enters ctx in the slot table; tctx_set on the thread itself then completes it.
// false, with ctx left out of the table, when every such slot is taken: the thread then runs
// without a context.
bool tctx_take_spare_slot(ThreadContext* ctx);
// For contexts that do not live as long as the process (mcr_run's): leaves the slot table,
// forgets the slot's thread id and destroys the temporary arenas. Call after the thread ended.
void tctx_release(ThreadContext* ctx);
ThreadContext* tctx_current(void);
ThreadContext* tctx_at(u32 slot);
bool is_main_thread(void);
u8 lane_count(void);
u8 lane_total(void);
// 0 without a context, else the CPU level read once per context.
i32 tctx_cpu_level(void);
// Native thread id recorded for the slot, 0 when none.
u64 lane_native_thread_id(u8 slot);

// ---- Temporary arenas ----

// The calling thread's own temporary arena, made on first use: a 64 MiB reservation committed in
// 16 KiB steps and released when the thread ends (the 8 KiB thread-local block when the
// reservation cannot be made).
Arena* thread_temp_arena(void);
// A temporary arena that is not `conflict`: the other of the lane's two when conflict is temp[0],
// else temp[0]; without a context, the thread's own arena whatever conflict is.
Arena* temp_arena_get(Arena* conflict);
Allocator* temp_allocator_get(Allocator* out, Arena* conflict);
TempAllocScope* temp_alloc_scope_begin(TempAllocScope* out, Arena* conflict);
void temp_alloc_scope_end(TempAllocScope* scope);
void tctx_reset_temp_arenas(void);
// Asserts unless the arena is one of the calling lane's own temporary arenas (nothing without a
// context).
void lane_temp_scope_check(Arena* arena);

// ---- Thread forwarders (the core runtime's names for the platform's thread operations) ----

struct OsEntity;
typedef void ThreadProc(void* arg);
OsEntity* thread_create(ThreadProc* proc, void* arg);
i32 thread_join(OsEntity* thread, u64 timeout_us);
void thread_detach(OsEntity* thread);
i32 thread_set_priority(i32 priority);
void thread_set_name(OsEntity* thread, const char* name);
