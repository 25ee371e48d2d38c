// thread_context_internal.h: what the lane runtime's modules share behind their public headers.
// The wait table (what each lane waits on, its thread id and the watchdog's CPU snapshot), the
// audit rows (each lane's last sync and its recorded accesses), and small helpers.
// Callers: thread_context.cpp, lane_barrier.cpp, lane_audit.cpp, lane_scope.cpp, lane_range.cpp,
// lane_watchdog.cpp, lane_plan.cpp and lane_kernel.cpp; nothing outside the base library.
// Threads: each row is written by its own lane; the watchdog and lane 0 read other rows.
// Never: reached from another library.
#pragma once

#include "lib/base.h"
#include "lib/lane_scope.h"
#include "lib/thread_context.h"

// Written by its own lane, read by other lanes and the watchdog; one cache line per slot.
struct alignas(64) LaneWaitInfo {
    volatile i32* word;  // generation word the lane last waited on
    u32 value;           // generation it saw there
    u32 pad;
    u64 thread_id;  // native thread id, 0 when none
    u64 user_ns;    // CPU times at the last watchdog snapshot
    u64 kernel_ns;
    u8 pad1[24];
};
static_assert(sizeof(LaneWaitInfo) == 64, "one row per cache line");

struct LaneWaitTable {
    LaneWaitInfo rows[QV_MAX_LANES];
    u64 snapshot_time;  // os_now_ns of the last CPU snapshot, 0 = never
    u32 snapshot_lock;
    u32 report_lock;
};

struct LaneSyncInfo {
    u64 kernel_hash;  // running hash of this lane's lane-kernel calls since the last check
    const char* sync_file;
    const char* api_label;
    const char* task_label;
    u32 sync_line;
    u8 pad[28];
};
static_assert(sizeof(LaneSyncInfo) == 64, "one row per cache line");

struct LaneAccess {
    const void* begin;
    const void* end;  // exclusive
    LaneBarrier* barrier;
    const char* term;
    const char* file;
    u32 generation;
    u32 call_index;
    u32 line;
    u8 access;  // 1 reads, 2 writes, 3 both
    u8 marked;  // set by shared-write kernel modes
};

struct LaneAccessLog {
    LaneAccess* records;  // room for QV_LANE_AUDIT_ACCESSES, allocated on first use
    u32 count;
    u32 calls;          // lane-kernel calls since the last check
    u32 last_findings;  // row 0: findings of the last check made with a findings list
    u8 pad[44];
};
static_assert(sizeof(LaneAccessLog) == 64, "one row per cache line");

template <typename T>
static inline T lane_atomic_load(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline void lane_full_fence(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
// The file name of a __FILE__ path, for messages; "(unknown)" for null.
const char* lane_file_name(const char* path);
// Reads an environment variable into out (cut to capacity - 1 bytes); false when unset.
bool lane_env_read(const char* name, char* out, u32 capacity);

// Fixes what lane_oversubscribed answers (0 free, 1 oversubscribed) in place of the scheduler's
// count, or hands the answer back to the count (-1): tests take either branch on any machine.
void lane_load_force(i32 state);

// ---- Wait table ----

LaneWaitTable* lane_wait_table(void);
// Records the calling thread's native id for the slot and returns it.
u64 lane_record_thread_id(u8 slot);
// Records that ctx's lane now waits on word at value (no context: nothing).
void lane_wait_record(ThreadContext* ctx, volatile i32* word, u32 value);
// Rewinds both temporary arenas of ctx.
void tctx_rewind_temp_arenas(ThreadContext* ctx);

// ---- Audit rows (any build; only audit builds fill them) ----

LaneSyncInfo* lane_sync_info(u32 slot);
LaneAccessLog* lane_access_log(u32 slot);
// Folds a lane-kernel call (count, mode, terms' pointers and lengths already hashed into
// call_hash) into the lane's kernel hash and returns the call index. Audit builds only.
u32 lane_audit_begin_call(ThreadContext* ctx, u64 call_hash);
// Empties the slot's rows (labels, last sync, kernel hash, recorded accesses) when its context is
// released: they point into that context's run, and a later context in the slot must not inherit
// them. The access buffer stays with the row.
void lane_audit_forget(u32 slot);
void lane_audit_record(ThreadContext* ctx, const void* begin, const void* end, u8 access, u8 marked, const char* term,
                       const char* file, u32 line, u32 call_index);

// ---- Scopes ----

// Runs fn(arg) as the calling lane's part of a wide scope, then meets the other lanes.
void lane_wide_run(ThreadContext* ctx, LaneWideFn* fn, void* arg);
