// Thread contexts, the slot table and the wait table, temporary arenas, and the thread forwarders.
#include "lib/thread_context.h"

#include <string.h>

#include "lib/internal/thread_context_internal.h"
#include "lib/lane_barrier.h"
#include "lib/lane_scope.h"
#include "os/os_assert.h"
#include "os/os_cpu_level.h"
#include "os/os_thread.h"

// The thread's own temporary arena. Released with the thread, so short-lived platform threads do
// not leave committed scratch behind.
struct ThreadTempArena {
    Arena* arena;
    ~ThreadTempArena() {
        // thread_temp_arena may have laid this arena over t_temp_block, which is thread-local
        // storage and not memory to release; owns_memory tells the two cases apart.
        if (arena && arena->owns_memory) arena_destroy(arena);
        arena = nullptr;
    }
};

// Null until tctx_set runs on the thread. Without it lane_total gives 1, tctx_cpu_level gives 0
// and temp memory comes from t_temp, while lane_count asserts.
static thread_local ThreadContext* t_context;
static thread_local ThreadTempArena t_temp;
alignas(64) static thread_local u8 t_temp_block[QV_THREAD_TEMP_BLOCK_SIZE];

// Indexed by ctx->slot, as are the rows of g_wait. The table borrows its contexts, and a null
// entry marks a free slot.
static ThreadContext* g_slots[QV_MAX_LANES];
static LaneWaitTable g_wait;

const char* lane_file_name(const char* path) {
    if (!path) return "(unknown)";
    const char* b = path;
    // Both separators count, so "src/lib\a.cpp" gives "a.cpp". The result points into path, and a
    // path ending in a separator gives an empty string.
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// ---- Thread contexts ----

ThreadContext* tctx_create(ThreadContext* ctx, u8 lane, u32 lane_count, LaneBarrier* barrier, LaneShared* shared,
                           u64 temp_reserve, u64 commit_step) {
    QV_ASSERTF(lane_count != 0 && lane_count <= QV_MAX_LANES && lane < lane_count,
               "tctx_create: lane % of % (QV_MAX_LANES %)", lane, lane_count, QV_MAX_LANES);
    // Zero is meaningful here: a cpu_level_cache of 0 means not asked yet. Arenas left in ctx by
    // an earlier use must be released first, since their pointers are lost.
    memset(ctx, 0, sizeof(ThreadContext));
    ctx->lane = lane;
    ctx->slot = lane;
    ctx->lanes = (u8)lane_count;
    ctx->total = (u8)lane_count;
    ctx->barrier = barrier;
    ctx->shared = shared;
    // Each arena carries its own line so memory statistics list the two apart.
    ctx->temp[0] = arena_create(temp_reserve, commit_step, __FILE__, __LINE__);
    ctx->temp[1] = arena_create(temp_reserve, commit_step, __FILE__, __LINE__);
    return ctx;
}

// Must run on the thread that will use ctx, because both t_context and the recorded thread id are
// the caller's. Passing null detaches the thread but leaves its g_slots entry for tctx_release to
// clear.
void tctx_set(ThreadContext* ctx) {
    t_context = ctx;
    if (!ctx) return;
    QV_ASSERTF(ctx->slot < QV_MAX_LANES, "slot % is past QV_MAX_LANES (%)", ctx->slot, QV_MAX_LANES);
    g_slots[ctx->slot] = ctx;
    lane_record_thread_id(ctx->slot);
}

// Searches above the lanes' own slots: with a lane_total of 8 it tries 8, 9 and so on. The
// compare-exchange keeps two threads from claiming the same free slot. Call it before tctx_set,
// which registers ctx under ctx->slot; when it returns false, the slot is unchanged.
bool tctx_take_spare_slot(ThreadContext* ctx) {
    for (u32 slot = lane_total(); slot < QV_MAX_LANES; slot++) {
        ThreadContext* expected = nullptr;
        if (__atomic_compare_exchange_n(&g_slots[slot], &expected, ctx, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            ctx->slot = (u8)slot;
            return true;
        }
    }
    return false;
}

void tctx_release(ThreadContext* ctx) {
    if (!ctx) return;
    if (ctx->slot < QV_MAX_LANES) {
        ThreadContext* expected = ctx;
        // Clears the slot only while it still holds this context. One that was never registered,
        // or whose slot now belongs to another, must leave that owner's entry and wait row alone.
        if (__atomic_compare_exchange_n(&g_slots[ctx->slot], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            // A later context in this slot must not inherit this one's wait record or audit rows.
            LaneWaitInfo* row = &g_wait.rows[ctx->slot];
            __atomic_store_n(&row->word, (volatile i32*)nullptr, __ATOMIC_RELEASE);
            __atomic_store_n(&row->value, 0u, __ATOMIC_RELEASE);
            __atomic_store_n(&row->thread_id, 0ull, __ATOMIC_RELEASE);
            lane_audit_forget(ctx->slot);
        }
    }
    for (Arena*& a : ctx->temp) {
        if (a) arena_destroy(a);
        // Nulling the pointer lets a second release skip the arena instead of destroying it twice.
        a = nullptr;
    }
}

ThreadContext* tctx_current(void) {
    return t_context;
}

ThreadContext* tctx_at(u32 slot) {
    QV_ASSERTF(slot < QV_MAX_LANES, "tctx_at: slot % is past QV_MAX_LANES (%)", slot, QV_MAX_LANES);
    return g_slots[slot];
}

bool is_main_thread(void) {
    // Tests the slot, not the lane: a context with lane 0 that moved to a spare slot is not the
    // main thread.
    return t_context && t_context->slot == 0;
}

u8 lane_count(void) {
    QV_ASSERT(t_context);
    return t_context->lanes;
}

u8 lane_total(void) {
    return t_context ? t_context->total : 1;
}

i32 tctx_cpu_level(void) {
    ThreadContext* ctx = t_context;
    if (!ctx) return 0;
    // Stored plus one so that 0 can mean unknown: level 2 is kept as 3 and returned as 2.
    if (ctx->cpu_level_cache == 0) ctx->cpu_level_cache = (u8)(os_cpu_level() + 1);
    return ctx->cpu_level_cache - 1;
}

u64 lane_native_thread_id(u8 slot) {
    QV_ASSERTF(slot < QV_MAX_LANES, "lane_native_thread_id: slot % is past QV_MAX_LANES (%)", slot, QV_MAX_LANES);
    // Reads 0 for a slot that never recorded a thread or that tctx_release has cleared.
    return lane_atomic_load(&g_wait.rows[slot].thread_id);
}

u64 lane_record_thread_id(u8 slot) {
    u64 id = os_thread_id();
    if (slot < QV_MAX_LANES) __atomic_store_n(&g_wait.rows[slot].thread_id, id, __ATOMIC_RELEASE);
    return id;
}

LaneWaitTable* lane_wait_table(void) {
    return &g_wait;
}

// ---- Temporary arenas ----

Arena* thread_temp_arena(void) {
    if (!t_temp.arena) {
        // Platform calls made from pool threads need more scratch than a small fixed block; the
        // reservation costs address space only until pages are touched.
        Arena* a = arena_create_raw(QV_THREAD_TEMP_RESERVE, QV_THREAD_TEMP_COMMIT_STEP);
        // When the reservation fails, the thread's static block takes its place, and the choice
        // stays for the thread's life.
        t_temp.arena = a ? a : arena_from_buffer_raw(t_temp_block, sizeof(t_temp_block));
    }
    return t_temp.arena;
}

Arena* temp_arena_get(Arena* conflict) {
    ThreadContext* ctx = t_context;
    if (!ctx) return thread_temp_arena();
    // A caller building a result on one arena passes it as conflict, so its scratch lands on the
    // other and rewinding that leaves the result intact. If conflict is temp[0] the answer is
    // temp[1]; null, temp[1] or an unrelated arena gives temp[0].
    return (conflict && conflict == ctx->temp[0]) ? ctx->temp[1] : ctx->temp[0];
}

Allocator* temp_allocator_get(Allocator* out, Arena* conflict) {
    arena_allocator(out, temp_arena_get(conflict));
    return out;
}

TempAllocScope* temp_alloc_scope_begin(TempAllocScope* out, Arena* conflict) {
    Arena* arena = temp_arena_get(conflict);
    out->arena = arena;
    // The position and last_offset are saved together for temp_alloc_scope_end to hand back.
    // Nested scopes on one arena must end in reverse order, or an outer end rewinds memory the
    // inner one still uses.
    out->pos = arena->pos;
    out->last_offset = arena->last_offset;
    arena_allocator(&out->allocator, arena);
    return out;
}

void temp_alloc_scope_end(TempAllocScope* scope) {
    temp_scope_end(TempScope{scope->arena, scope->pos, scope->last_offset});
}

void tctx_rewind_temp_arenas(ThreadContext* ctx) {
    for (Arena* a : ctx->temp) {
        if (a) arena_reset(a);
    }
}

void tctx_reset_temp_arenas(void) {
    if (ThreadContext* ctx = t_context) tctx_rewind_temp_arenas(ctx);
    // A thread with a context can also hold its own arena, for example from scratch taken before
    // tctx_set, so both kinds are reset.
    if (Arena* own = t_temp.arena) arena_reset(own);
}

void lane_temp_scope_check(Arena* arena) {
    ThreadContext* ctx = t_context;
    // The extra null test keeps a null arena from matching a t_temp.arena that was never created.
    if (!ctx || arena == ctx->temp[0] || arena == ctx->temp[1] || (arena && arena == t_temp.arena)) return;
    QV_PANIC(
        "lane % ended a temp scope on another lane's arena. A temp scope lives inside ONE task on ONE lane: the "
        "owning lane keeps running tasks on that arena, and an end from elsewhere rewinds it under them. Data that "
        "must outlive its task goes on the lane's temp arena with NO scope (the frame-end reset frees it) or in "
        "memory the resource owns",
        ctx->lane);
}
// ---- Thread forwarders ----

OsEntity* thread_create(ThreadProc* proc, void* arg) {
    // The new thread starts with a null t_context, so its temp memory comes from thread_temp_arena
    // until tctx_set runs on it.
    return os_thread_create(proc, arg);
}
i32 thread_join(OsEntity* thread, u64 timeout_us) {
    return os_thread_join(thread, timeout_us);
}
void thread_detach(OsEntity* thread) {
    os_thread_detach(thread);
}
i32 thread_set_priority(i32 priority) {
    return os_thread_set_priority(priority);
}
void thread_set_name(OsEntity* thread, const char* name) {
    os_thread_set_name(thread, name);
}
