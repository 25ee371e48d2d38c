// thread_context.h: the lane runtime's foundation. The per-lane ThreadContext (lane index and
// count, global slot, barrier, shared lane state, scope stack, two temporary arenas) and the
// calling thread's scratch memory; the lane barrier, lane_sync and the lane audit; lane scopes,
// wide scopes, range splitting, claimed chunks and claimed blocks.
// Callers: everything that needs scratch memory (temp_arena_get and friends), the log (the lane
// slot it prints), the crash writer (lane_native_thread_id), and every lane-parallel subsystem.
// Threads: a context and its temporary arenas are used only by their own thread; the slot table
// is written once per slot before other threads read it. Barriers, claims and scopes are shared
// by the lanes of one scope and change only through atomics and waits on addresses.
// Never: takes a lock or allocates on the lookup and barrier paths. A thread without a context
// gets its scratch from a thread-owned arena that commits lazily and is released at thread exit.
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
// Nanoseconds a waiter spins before it sleeps, and the range the adaptive budget stays in.
#define QV_LANE_SPIN_DEFAULT_NS 2000u
#define QV_LANE_SPIN_MAX_NS 250000u
// Access records a lane may hold between two checks of the lane audit.
#define QV_LANE_AUDIT_ACCESSES 4096u

// 1 in builds made with QV_LANE_AUDIT defined non-zero. Lives in read-only data and is tested at
// run time, so the audited paths are compiled (and kept correct) in every build.
extern const u32 lane_audit_enabled;

// ---- Records ----

// Four cache lines: arriving lanes, waiting lanes and the releaser's look at sleepers never
// share a line. Zero-initialised; never torn down.
struct alignas(64) LaneBarrier {
    i32 arrivals;  // lanes arrived in the current generation
    u8 pad0[60];
    i32 generation;  // the wait address, bumped when the barrier opens; wraps
    u32 pad1;
    u64 release_time;  // os_now_ns of the last opening, written only when sleepers were present
    u8 pad2[48];
    i32 sleepers;  // lanes sleeping (not spinning) on generation
    u8 pad3[60];
    u64 claim_cursor;  // claimed lane kernels' cursor; the barrier never touches it
    u8 pad4[56];
};
static_assert(sizeof(LaneBarrier) == 256, "a lane barrier is four cache lines");
static_assert(offsetof(LaneBarrier, generation) == 64 && offsetof(LaneBarrier, release_time) == 72, "generation line");
static_assert(offsetof(LaneBarrier, sleepers) == 128 && offsetof(LaneBarrier, claim_cursor) == 192, "lines");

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

// A temporary scope together with an arena allocator over the same arena.
struct TempAllocScope {
    Arena* arena;
    u64 pos;
    u64 last_offset;
    Allocator allocator;
};

// A claim pass over a shared cursor: the cursor holds the pass in its high half and the next
// offset in its low half; pass 0 is a cursor never used.
struct LaneClaim {
    u64* cursor;
    u32 pass;
    u32 count;
    u32 chunk;
};

struct LaneClaimRange {
    u32 begin;
    u32 end;
};

// A block-claiming pass: a block word equal to the pass marks the block taken in this pass.
struct LaneBlocks {
    u32* words;
    u32 count;
    u32 pass;
    u32 start;
    u32 taken;
};

// ---- Lane audit records ----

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

enum LaneAuditFindingKind {
    LANE_AUDIT_OVERLAP = 1,
    LANE_AUDIT_ARGUMENTS = 2,
};

struct LaneAuditFinding {
    u8 kind;
    u8 lane_a;
    u8 lane_b;
    u8 access_a;
    u8 access_b;
    const char* file_a;
    const char* file_b;
    const char* term_a;
    const char* term_b;
    u32 line_a;
    u32 line_b;
};

struct LaneAuditFindings {
    LaneAuditFinding* items;
    u32 count;  // findings past capacity are counted, not stored
    u32 capacity;
};

// ---- Thread contexts ----

// Fills ctx; lane < count <= QV_MAX_LANES or it asserts. The temporary arenas are reserved with
// temp_reserve bytes each (null when their first commit fails).
ThreadContext* tctx_create(ThreadContext* ctx, u8 lane, u32 lane_count, LaneBarrier* barrier, LaneShared* shared,
                           u64 temp_reserve, u64 commit_step);
// Makes ctx the calling thread's context (null clears it), enters it in the slot table and
// records the thread's native id for its slot.
void tctx_set(ThreadContext* ctx);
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
u64 lane_record_thread_id(u8 slot);
LaneWaitTable* lane_wait_table(void);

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

// ---- Barriers and waits ----

static inline void cpu_pause(void) {
    __builtin_ia32_pause();
}

// Waits until count lanes have arrived. Spins for the lane's adaptive budget, then sleeps on the
// generation in slices during which the watchdog measures the wait. A watch word keeps the waiter
// unarmed (not counted as hung) until the word leaves watch_value.
void lane_barrier_wait(LaneBarrier* b, i32 count, const char* label, volatile u32* watch, i32 watch_value);
void lane_barrier_all(LaneBarrier* b, i32 count);
void lane_barrier_frame_start(LaneBarrier* b, i32 count, volatile u32* watch, i32 watch_value);
// The all-lane barrier on the calling lane's current barrier and lane count; the second form
// returns 0 for use in expressions.
void lane_barrier(void);
i32 lane_barrier_i32(void);
// Waits until *word != expected; see lane_barrier_wait for the phases. `sleepers` counts waiters
// that went to sleep, so a signaller can skip the wake call when it is zero.
void lane_wait_change(volatile u32* word, u32 expected, volatile u32* sleepers, const char* label, volatile u32* watch,
                      u32 watch_value, volatile u64* release_time);
void lane_wait(volatile u32* word, u32 expected, volatile u32* sleepers, const char* label);
void lane_signal_add(volatile u32* word, volatile u32* sleepers);
void lane_signal_set(volatile u32* word, u32 value, volatile u32* sleepers);
void lane_wait_record(ThreadContext* ctx, volatile i32* word, u32 value);

// The all-lane barrier of the current scope; audited in audit builds. Call it through LANE_SYNC()
// so the audit learns the call site.
void lane_sync(ThreadContext* ctx, const char* file, u32 line);
void lane_sync_audited(ThreadContext* ctx, const char* file, u32 line, LaneAuditFindings* findings);
#define LANE_SYNC() lane_sync(tctx_current(), __FILE__, __LINE__)
void lane_audit_frame_end(void);

const char* lane_enter_api(const char* label);
void lane_leave_api(const char* label);
const char* lane_task_label_set(const char* label);
void lane_task_label_restore(const char* label);
const char* lane_task_label(void);

// Audit rows (any build; only audit builds fill them).
LaneSyncInfo* lane_sync_info(u32 slot);
LaneAccessLog* lane_access_log(u32 slot);
// Folds a lane-kernel call (count, mode, terms' pointers and lengths already hashed into
// call_hash) into the lane's kernel hash and returns the call index. Audit builds only.
u32 lane_audit_begin_call(ThreadContext* ctx, u64 call_hash);
void lane_audit_record(ThreadContext* ctx, const void* begin, const void* end, u8 access, u8 marked, const char* term,
                       const char* file, u32 line, u32 call_index);
// The check lane 0 runs at every audited sync: overlapping accesses and differing kernel hashes.
// `place` names where it runs when line is 0. Returns the number of findings.
u32 lane_audit_check(ThreadContext* ctx, const char* file, u32 line, const char* place, LaneAuditFindings* findings);

// ---- Ranges, claims and blocks ----

static inline u32 range_begin(u64 r) {
    return (u32)r;
}
static inline u32 range_end(u64 r) {
    return (u32)(r >> 32);
}
static inline u64 range_make(u32 begin, u32 end) {
    return (u64)begin | ((u64)end << 32);
}

// Slice i of k near-equal slices of n; the first n mod k slices are one longer.
u64 range_split(u32 i, u32 k, u32 n);
// This lane's slice of n: range_split(lane, lanes, n). LANE_RANGE(n) passes the call site.
u64 lane_range(u32 n, const char* file, u32 line);
#define LANE_RANGE(n) lane_range((n), __FILE__, __LINE__)

LaneClaim* lane_claim_begin(LaneClaim* claim, u64* cursor, u32 pass, u32 count, u32 chunk);
bool lane_claim_next(LaneClaim* claim, LaneClaimRange* out);
LaneBlocks* lane_blocks_begin(LaneBlocks* blocks, u32* words, u32 count, u32 pass);
LaneBlocks* lane_blocks_begin_for(LaneBlocks* blocks, u32* words, u32 count, u32 pass, u32 lane, u32 lanes);
bool lane_blocks_next(LaneBlocks* blocks, u32* out);

// ---- Scopes ----

// Enters a scope of the first n lanes; true on the lanes that run its body. Lanes that get false
// have waited for the scope to end and are back at the outer depth.
bool lane_scope_begin(u32 n);
bool lane_scope_begin_default(i32 n);
LaneBarrier* lane_scope_end(void);
// Runs fn(arg) on all `total` lanes; only from the default scope, never nested.
void lane_scope_run(LaneWideFn* fn, void* arg);
void lane_wide_run(ThreadContext* ctx, LaneWideFn* fn, void* arg);
// The body of a task-only lane; returns the stop flag once stopped.
u32 lane_wide_loop(void);
void lane_wide_stop(void);
void lane_wide_reset_temp_arenas(void);
