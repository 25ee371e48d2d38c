// Thread contexts, the slot table, temporary arenas, lane barriers and waits, lane_sync and the
// lane audit, ranges, claims, blocks, lane scopes and wide scopes.
#include "lib/thread_context.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/lane_plan.h"
#include "lib/profiler_zones.h"
#include "os/os_assert.h"
#include "os/os_cpu_level.h"
#include "os/os_log.h"
#include "os/os_thread.h"
#include "os/os_time.h"

#ifndef QV_LANE_AUDIT
#define QV_LANE_AUDIT 0
#endif
const u32 lane_audit_enabled = QV_LANE_AUDIT ? 1u : 0u;

// The thread's own temporary arena. Released with the thread, so short-lived platform threads do
// not leave committed scratch behind.
struct ThreadTempArena {
    Arena* arena;
    ~ThreadTempArena() {
        if (arena && arena->owns_memory) arena_destroy(arena);
        arena = nullptr;
    }
};

static thread_local ThreadContext* t_context;
static thread_local ThreadTempArena t_temp;
alignas(64) static thread_local u8 t_temp_block[QV_THREAD_TEMP_BLOCK_SIZE];

static ThreadContext* g_slots[QV_MAX_LANES];
static LaneWaitTable g_wait;
static LaneSyncInfo g_sync_info[QV_MAX_LANES];
static LaneAccessLog g_access_log[QV_MAX_LANES];

template <typename T>
static inline T atomic_load(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline void full_fence(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static const char* base_name(const char* path) {
    if (!path) return "(unknown)";
    const char* b = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// ---- Thread contexts ----

ThreadContext* tctx_create(ThreadContext* ctx, u8 lane, u32 lane_count, LaneBarrier* barrier, LaneShared* shared,
                           u64 temp_reserve, u64 commit_step) {
    QV_ASSERTF(lane_count != 0 && lane_count <= QV_MAX_LANES && lane < lane_count,
               "tctx_create: lane % of % (QV_MAX_LANES %)", lane, lane_count, QV_MAX_LANES);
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

void tctx_set(ThreadContext* ctx) {
    t_context = ctx;
    if (!ctx) return;
    QV_ASSERTF(ctx->slot < QV_MAX_LANES, "slot % is past QV_MAX_LANES (%)", ctx->slot, QV_MAX_LANES);
    g_slots[ctx->slot] = ctx;
    lane_record_thread_id(ctx->slot);
}

void tctx_release(ThreadContext* ctx) {
    if (!ctx) return;
    if (ctx->slot < QV_MAX_LANES) {
        ThreadContext* expected = ctx;
        if (__atomic_compare_exchange_n(&g_slots[ctx->slot], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            // A later context in this slot must not inherit this one's wait record.
            LaneWaitInfo* row = &g_wait.rows[ctx->slot];
            __atomic_store_n(&row->word, (volatile i32*)nullptr, __ATOMIC_RELEASE);
            __atomic_store_n(&row->value, 0u, __ATOMIC_RELEASE);
            __atomic_store_n(&row->thread_id, 0ull, __ATOMIC_RELEASE);
        }
    }
    for (Arena*& a : ctx->temp) {
        if (a) arena_destroy(a);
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
    if (ctx->cpu_level_cache == 0) ctx->cpu_level_cache = (u8)(os_cpu_level() + 1);
    return ctx->cpu_level_cache - 1;
}

u64 lane_native_thread_id(u8 slot) {
    QV_ASSERTF(slot < QV_MAX_LANES, "lane_native_thread_id: slot % is past QV_MAX_LANES (%)", slot, QV_MAX_LANES);
    return atomic_load(&g_wait.rows[slot].thread_id);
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
        t_temp.arena = a ? a : arena_from_buffer_raw(t_temp_block, sizeof(t_temp_block));
    }
    return t_temp.arena;
}

Arena* temp_arena_get(Arena* conflict) {
    ThreadContext* ctx = t_context;
    if (!ctx) return thread_temp_arena();
    return (conflict && conflict == ctx->temp[0]) ? ctx->temp[1] : ctx->temp[0];
}

Allocator* temp_allocator_get(Allocator* out, Arena* conflict) {
    arena_allocator(out, temp_arena_get(conflict));
    return out;
}

TempAllocScope* temp_alloc_scope_begin(TempAllocScope* out, Arena* conflict) {
    Arena* arena = temp_arena_get(conflict);
    out->arena = arena;
    out->pos = arena->pos;
    out->last_offset = arena->last_offset;
    arena_allocator(&out->allocator, arena);
    return out;
}

void temp_alloc_scope_end(TempAllocScope* scope) {
    temp_scope_end(TempScope{scope->arena, scope->pos, scope->last_offset});
}

static void rewind_temp_arenas(ThreadContext* ctx) {
    for (Arena* a : ctx->temp) {
        if (a) arena_reset(a);
    }
}

void tctx_reset_temp_arenas(void) {
    if (ThreadContext* ctx = t_context) rewind_temp_arenas(ctx);
    if (Arena* own = t_temp.arena) arena_reset(own);
}

void lane_temp_scope_check(Arena* arena) {
    ThreadContext* ctx = t_context;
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

// ---- Waits ----

void lane_wait_record(ThreadContext* ctx, volatile i32* word, u32 value) {
    if (!ctx || ctx->slot >= QV_MAX_LANES) return;
    LaneWaitInfo* row = &g_wait.rows[ctx->slot];
    if (atomic_load(&row->thread_id) == 0) lane_record_thread_id(ctx->slot);
    __atomic_store_n(&row->value, value, __ATOMIC_RELEASE);
    __atomic_store_n(&row->word, word, __ATOMIC_RELEASE);
}

void lane_wait_change(volatile u32* w, u32 expected, volatile u32* sleepers, const char* label, volatile u32* watch,
                      u32 watch_value, volatile u64* release) {
    ThreadContext* ctx = t_context;
    u64 budget = (ctx && ctx->spin_budget) ? ctx->spin_budget : QV_LANE_SPIN_DEFAULT_NS;

    // Spin first: most barriers open within a few microseconds, and a sleep costs two system calls.
    u64 start = os_now_ns();
    for (;;) {
        for (u32 i = 0; i < 64; i++) {
            if (atomic_load(w) != expected) return;
            cpu_pause();
        }
        if (os_ns_elapsed(os_now_ns(), start) >= budget) break;
    }

    // Registering before re-checking the word means the releaser either sees this sleeper and
    // wakes it, or this lane sees the new value before it sleeps.
    __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
    full_fence();
    u64 sleep_start = os_now_ns();
    u64 last = sleep_start;
    u64 hang_start = sleep_start;
    bool armed = watch == nullptr;
    i64 oversleep_ms = 0;
    u32 reports = 0;
    bool snapshot_taken = false;
    while (atomic_load(w) == expected) {
        if (!armed && watch == w) {
            os_wait_on_address(w, (i32)expected);
            continue;
        }
        u32 limit = lane_watchdog_seconds();
        u64 slice_s = armed ? 1 : (limit ? limit : 1);
        os_wait_on_address_timeout(w, (i32)expected, slice_s * 1000000u);
        u64 now = os_now_ns();
        i64 gap_ms = (i64)(os_ns_elapsed(now, last) / 1000000u);
        // A gap far beyond the slice means the process did not run (machine asleep, stopped in a
        // debugger): that time is not waiting.
        if (gap_ms > (i64)(2000 * slice_s)) oversleep_ms += gap_ms - (i64)(1000 * slice_s);
        u32 t = lane_watchdog_seconds();
        if (t != 0 && atomic_load(w) == expected) {
            if (!armed) {
                if (atomic_load(watch) != watch_value) {
                    armed = true;
                    hang_start = now;
                    oversleep_ms = 0;
                }
            } else {
                i64 waited_ms = (i64)(os_ns_elapsed(now, hang_start) / 1000000u) - oversleep_ms;
                u64 waited = waited_ms > 0 ? (u64)waited_ms / 1000u : 0;
                u64 due = (u64)(reports + 1) * t;
                if (!snapshot_taken && t >= 2 && waited + 1 >= due) {
                    lane_watchdog_snapshot();
                    snapshot_taken = true;
                }
                if (waited >= due) {
                    reports++;
                    snapshot_taken = false;
                    lane_watchdog_report(label, (u32)waited, w, expected);
                }
            }
        }
        last = now;
    }
    __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);

    // A lane woken late spins longer next time so the following barrier is likely caught
    // spinning; one woken promptly drifts back to the minimum.
    if (release && ctx) {
        u64 released = atomic_load(release);
        if (released > sleep_start) {
            u64 late = os_ns_elapsed(os_now_ns(), released);
            u64 old = ctx->spin_budget ? ctx->spin_budget : QV_LANE_SPIN_DEFAULT_NS;
            u64 next = (late + 3 * old) / 4;
            if (next < QV_LANE_SPIN_DEFAULT_NS) next = QV_LANE_SPIN_DEFAULT_NS;
            if (next > QV_LANE_SPIN_MAX_NS) next = QV_LANE_SPIN_MAX_NS;
            ctx->spin_budget = (u32)next;
        }
    }
}

void lane_wait(volatile u32* word, u32 expected, volatile u32* sleepers, const char* label) {
    lane_wait_change(word, expected, sleepers, label, nullptr, 0, nullptr);
}

void lane_signal_add(volatile u32* word, volatile u32* sleepers) {
    __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
    full_fence();
    if (atomic_load(sleepers) != 0) os_wake_by_address_all(word);
}

void lane_signal_set(volatile u32* word, u32 value, volatile u32* sleepers) {
    __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
    full_fence();
    if (atomic_load(sleepers) != 0) os_wake_by_address_all(word);
}

// ---- Barriers ----

void lane_barrier_wait(LaneBarrier* b, i32 count, const char* label, volatile u32* watch, i32 watch_value) {
    if (!b) {
        // A context made without a barrier has nobody to wait for when it is alone.
        QV_ASSERTF(count <= 1, "lane_barrier_wait: no barrier for % lanes", count);
        return;
    }
    i32 gen = atomic_load(&b->generation);
    ThreadContext* ctx = t_context;
    if (ctx && ctx->barrier == b) lane_wait_record(ctx, &b->generation, (u32)gen);
    i32 n = __atomic_add_fetch(&b->arrivals, 1, __ATOMIC_SEQ_CST);
    if (n == count) {
        // Reset before publishing: a lane that leaves and comes straight back counts towards the
        // next generation.
        __atomic_store_n(&b->arrivals, 0, __ATOMIC_SEQ_CST);
        bool sleepers = atomic_load(&b->sleepers) != 0;
        if (sleepers) __atomic_exchange_n(&b->release_time, os_now_ns(), __ATOMIC_SEQ_CST);
        __atomic_exchange_n(&b->generation, (i32)((u32)gen + 1u), __ATOMIC_SEQ_CST);
        full_fence();
        if (atomic_load(&b->sleepers) != 0) os_wake_by_address_all((volatile u32*)&b->generation);
        return;
    }
    ProfilerZone zone;
    bool zoned = profiler_is_running() != 0;
    if (zoned) profiler_zone_begin(&zone, "lane_barrier_wait");
    lane_wait_change((volatile u32*)&b->generation, (u32)gen, (volatile u32*)&b->sleepers, label, watch,
                     (u32)watch_value, &b->release_time);
    if (zoned && zone.start) profiler_zone_end(&zone);
}

void lane_barrier_all(LaneBarrier* b, i32 count) {
    lane_barrier_wait(b, count, "the all-lane barrier", nullptr, 0);
}

void lane_barrier_frame_start(LaneBarrier* b, i32 count, volatile u32* watch, i32 watch_value) {
    lane_barrier_wait(b, count, "the frame-start barrier after the host began the frame", watch, watch_value);
}

void lane_barrier(void) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx);
    lane_barrier_all(ctx->barrier, ctx->lanes);
}

i32 lane_barrier_i32(void) {
    lane_barrier();
    return 0;
}

// ---- lane_sync and the audit ----

void lane_sync(ThreadContext* ctx, const char* file, u32 line) {
    QV_ASSERTF(ctx, "lane_sync at %:% on a thread without a context", base_name(file), line);
    if (lane_audit_enabled) {
        lane_sync_audited(ctx, file, line, nullptr);
        return;
    }
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

LaneSyncInfo* lane_sync_info(u32 slot) {
    return slot < QV_MAX_LANES ? &g_sync_info[slot] : nullptr;
}
LaneAccessLog* lane_access_log(u32 slot) {
    return slot < QV_MAX_LANES ? &g_access_log[slot] : nullptr;
}

// Appends formatted text to a fixed buffer, cutting at its end.
struct TextCursor {
    char* buf;
    u64 cap;
    u64 len;
};
static void text_add(TextCursor* t, const char* pattern, const FmtArgs* args) {
    if (t->len + 1 >= t->cap) return;
    u64 n = fmt_buf(t->buf + t->len, t->cap - t->len, pattern, args);
    t->len += n;
    if (t->len >= t->cap) t->len = t->cap - 1;
}

static void describe_sync(TextCursor* t, const LaneSyncInfo* info) {
    if (info->api_label)
        text_add(t, "% (%:%)", FMT_ARGS(info->api_label, base_name(info->sync_file), info->sync_line));
    else
        text_add(t, "%:%", FMT_ARGS(base_name(info->sync_file), info->sync_line));
}

static const char* access_name(u8 access) {
    return access == 1 ? "reads" : access == 2 ? "writes" : "reads and writes";
}

void lane_sync_audited(ThreadContext* ctx, const char* file, u32 line, LaneAuditFindings* findings) {
    LaneSyncInfo* me = &g_sync_info[ctx->slot];
    if (me->task_label)
        QV_PANIC("lane_sync from %:% on thread %, which is %", base_name(file), line, ctx->lane, me->task_label);
    me->sync_file = file;
    me->sync_line = line;
    ctx->sync_count++;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
    if (ctx->slot == 0) {
        const LaneSyncInfo* first = &g_sync_info[0];
        bool mismatch = false;
        for (u32 l = 1; l < ctx->lanes; l++) {
            const LaneSyncInfo* o = &g_sync_info[l];
            if (o->sync_line != first->sync_line || strcmp(base_name(o->sync_file), base_name(first->sync_file)) != 0)
                mismatch = true;
        }
        if (ctx->lanes > 1 && mismatch) {
            char buf[4096];
            TextCursor t = {buf, sizeof buf, 0};
            text_add(&t, "SYNC MISMATCH at sync #%: lanes are not running the same code.\n  thread 0 : ",
                     FMT_ARGS(ctx->sync_count - 1));
            describe_sync(&t, first);
            for (u32 l = 1; l < ctx->lanes; l++) {
                const LaneSyncInfo* o = &g_sync_info[l];
                if (o->sync_line == first->sync_line &&
                    strcmp(base_name(o->sync_file), base_name(first->sync_file)) == 0)
                    continue;
                text_add(&t, "\n  thread % : ", FMT_ARGS(l));
                describe_sync(&t, o);
            }
            text_add(&t,
                     "\nevery lane must reach every lane_sync, in the same order. usual causes:\n  - a lane-synced API "
                     "behind is_main_thread(), or an early return before it\n  - a branch on data that differs per "
                     "lane\n  - single-lane test code calling a lane-synced API",
                     FMT_ARGS());
            QV_PANIC("%", buf);
        }
        u32 found = lane_audit_check(ctx, file, line, nullptr, findings);
        if (findings) g_access_log[0].last_findings = found;
    }
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

void lane_audit_frame_end(void) {
    if (!lane_audit_enabled) return;
    ThreadContext* ctx = t_context;
    if (!ctx) return;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
    if (ctx->slot == 0) lane_audit_check(ctx, nullptr, 0, "the end of the frame", nullptr);
    ctx->sync_count = 0;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

u32 lane_audit_begin_call(ThreadContext* ctx, u64 call_hash) {
    if (!ctx) return 0;
    LaneSyncInfo* info = &g_sync_info[ctx->slot];
    // Order matters: the same calls in a different order are a different sequence.
    u64 h = (info->kernel_hash ^ call_hash) + 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    info->kernel_hash = h ^ (h >> 31);
    return g_access_log[ctx->slot].calls++;
}

void lane_audit_record(ThreadContext* ctx, const void* begin, const void* end, u8 access, u8 marked, const char* term,
                       const char* file, u32 line, u32 call_index) {
    if (!ctx || begin >= end) return;
    LaneAccessLog* log = &g_access_log[ctx->slot];
    if (!log->records) log->records = (LaneAccess*)os_alloc(sizeof(LaneAccess) * QV_LANE_AUDIT_ACCESSES);
    if (!log->records || log->count >= QV_LANE_AUDIT_ACCESSES)
        QV_PANIC("lane audit: more than % accesses on lane % between two lane_syncs (the last: '%' at %:%)",
                 QV_LANE_AUDIT_ACCESSES, ctx->lane, term, base_name(file), line);
    LaneAccess* a = &log->records[log->count++];
    a->begin = begin;
    a->end = end;
    a->barrier = ctx->barrier;
    a->term = term;
    a->file = file;
    a->generation = ctx->barrier ? (u32)atomic_load(&ctx->barrier->generation) : 0;
    a->call_index = call_index;
    a->line = line;
    a->access = access;
    a->marked = marked;
}

static void audit_finding(LaneAuditFindings* findings, u32 index, const LaneAuditFinding* f, const char* place) {
    if (findings) {
        if (findings->count < findings->capacity) findings->items[findings->count] = *f;
        findings->count++;
        return;
    }
    if (index >= 16) return;
    if (f->kind == LANE_AUDIT_OVERLAP)
        QV_LOG_ERROR("lib",
                     "lane audit: lane % % '%' at %:% and lane % % '%' at %:% touch the same bytes with no lane_sync "
                     "between them (found at %)",
                     f->lane_a, access_name(f->access_a), f->term_a, base_name(f->file_a), f->line_a, f->lane_b,
                     access_name(f->access_b), f->term_b, base_name(f->file_b), f->line_b, place);
    else
        QV_LOG_ERROR("lib",
                     "lane audit: lane % passed different pointers or counts to the lane-kernel calls (lane_run, "
                     "lane_foreach, lane_schedule) before % than lane 0: every lane must pass equal arguments, or the "
                     "lanes partition different memory",
                     f->lane_b, place);
}

u32 lane_audit_check(ThreadContext* ctx, const char* file, u32 line, const char* place, LaneAuditFindings* findings) {
    char where[256];
    if (line) {
        fmt_buf(where, sizeof where, "the lane_sync at %:%", FMT_ARGS(base_name(file), line));
        place = where;
    } else if (!place) {
        place = "";
    }
    u32 found = 0;
    u32 lanes = ctx->lanes;
    for (u32 a = 0; a < lanes; a++) {
        const LaneAccessLog* la = &g_access_log[a];
        for (u32 b = a + 1; b < lanes; b++) {
            const LaneAccessLog* lb = &g_access_log[b];
            for (u32 i = 0; i < la->count; i++) {
                const LaneAccess* p = &la->records[i];
                for (u32 j = 0; j < lb->count; j++) {
                    const LaneAccess* q = &lb->records[j];
                    if (p->barrier != q->barrier || p->generation != q->generation) continue;
                    if (!((p->access | q->access) & 2)) continue;
                    if (!(p->begin < q->end && q->begin < p->end)) continue;
                    if (p->call_index == q->call_index && p->line == q->line && p->file == q->file) continue;
                    if (p->marked && q->marked && p->access == 2 && q->access == 2) continue;
                    LaneAuditFinding f = {LANE_AUDIT_OVERLAP,
                                          (u8)a,
                                          (u8)b,
                                          p->access,
                                          q->access,
                                          p->file,
                                          q->file,
                                          p->term,
                                          q->term,
                                          p->line,
                                          q->line};
                    audit_finding(findings, found++, &f, place);
                }
            }
        }
    }
    for (u32 b = 1; b < lanes; b++) {
        if (g_sync_info[b].kernel_hash == g_sync_info[0].kernel_hash) continue;
        LaneAuditFinding f = {};
        f.kind = LANE_AUDIT_ARGUMENTS;
        f.lane_a = 0;
        f.lane_b = (u8)b;
        audit_finding(findings, found++, &f, place);
    }
    for (u32 l = 0; l < lanes; l++) {
        g_access_log[l].count = 0;
        g_access_log[l].calls = 0;
        g_sync_info[l].kernel_hash = 0;
    }
    return found;
}

const char* lane_enter_api(const char* label) {
    ThreadContext* ctx = t_context;
    if (!ctx) return nullptr;
    const char* prev = g_sync_info[ctx->slot].api_label;
    g_sync_info[ctx->slot].api_label = label;
    return prev;
}

void lane_leave_api(const char* label) {
    if (ThreadContext* ctx = t_context) g_sync_info[ctx->slot].api_label = label;
}

const char* lane_task_label_set(const char* label) {
    ThreadContext* ctx = t_context;
    if (!lane_audit_enabled || !ctx) return nullptr;
    const char* prev = g_sync_info[ctx->slot].task_label;
    g_sync_info[ctx->slot].task_label = label;
    return prev;
}

void lane_task_label_restore(const char* label) {
    ThreadContext* ctx = t_context;
    if (!lane_audit_enabled || !ctx) return;
    g_sync_info[ctx->slot].task_label = label;
}

const char* lane_task_label(void) {
    ThreadContext* ctx = t_context;
    if (!lane_audit_enabled || !ctx) return nullptr;
    return g_sync_info[ctx->slot].task_label;
}

// ---- Ranges, claims, blocks ----

u64 range_split(u32 i, u32 k, u32 n) {
    if (k == 0) return 0;
    u32 q = n / k, r = n % k;
    u32 begin = i * q + (i < r ? i : r);
    u32 end = begin + q + (i < r ? 1u : 0u);
    return range_make(begin, end);
}

u64 lane_range(u32 n, const char* file, u32 line) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx);
    if (lane_audit_enabled) {
        const char* label = g_sync_info[ctx->slot].task_label;
        if (label)
            QV_PANIC(
                "lane_range at %:% on thread %, which is %. It returns this lane's slice, not the task's: use "
                "lane_range_for with the task index, or it->min / it->max in a kernel",
                base_name(file), line, ctx->lane, label);
    }
    return range_split(ctx->lane, ctx->lanes, n);
}

LaneClaim* lane_claim_begin(LaneClaim* claim, u64* cursor, u32 pass, u32 count, u32 chunk) {
    QV_ASSERTF(pass != 0, "lane_claim_begin: pass 0 is the never-used state");
    if (chunk == 0) {
        u32 lanes = t_context ? t_context->lanes : 1;
        chunk = count / (lanes * 8u);
        if (chunk < 64) chunk = 64;
    }
    claim->cursor = cursor;
    claim->pass = pass;
    claim->count = count;
    claim->chunk = chunk;
    return claim;
}

bool lane_claim_next(LaneClaim* claim, LaneClaimRange* out) {
    for (;;) {
        u64 old = __atomic_fetch_add(claim->cursor, (u64)claim->chunk, __ATOMIC_ACQ_REL);
        if ((u32)(old >> 32) == claim->pass) {
            u32 off = (u32)old;
            if (off >= claim->count) return false;
            u32 end = claim->count - off < claim->chunk ? claim->count : off + claim->chunk;
            *out = {off, end};
            return true;
        }
        // The cursor still belongs to an earlier pass: the first lane to move it to this pass
        // takes chunk 0 in the same step, so no reset barrier is needed between passes.
        for (;;) {
            u64 cur = atomic_load(claim->cursor);
            u32 cur_pass = (u32)(cur >> 32);
            if (cur_pass == claim->pass) break;
            // Pass 0 is a cursor never used, not a pass from the future: without this, a first
            // claim with a pass in the upper half of the range (a generation past 2^31) asserts.
            if (cur_pass != 0 && (i32)(cur_pass - claim->pass) > 0)
                QV_PANIC("lane_claim_next: cursor already at pass %, claiming pass %; passes must grow", cur_pass,
                         claim->pass);
            u64 next = ((u64)claim->pass << 32) | claim->chunk;
            if (__atomic_compare_exchange_n(claim->cursor, &cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                if (claim->count == 0) return false;
                *out = {0, claim->count < claim->chunk ? claim->count : claim->chunk};
                return true;
            }
        }
    }
}

LaneBlocks* lane_blocks_begin_for(LaneBlocks* blocks, u32* words, u32 count, u32 pass, u32 lane, u32 lanes) {
    QV_ASSERTF(pass != 0, "lane_blocks_begin: pass 0 is the never-claimed state");
    blocks->words = words;
    blocks->count = count;
    blocks->pass = pass;
    blocks->start = count == 0 ? 0 : range_begin(range_split(lane, lanes ? lanes : 1, count)) % count;
    blocks->taken = 0;
    return blocks;
}

LaneBlocks* lane_blocks_begin(LaneBlocks* blocks, u32* words, u32 count, u32 pass) {
    ThreadContext* ctx = t_context;
    return lane_blocks_begin_for(blocks, words, count, pass, ctx ? ctx->lane : 0, ctx ? ctx->lanes : 1);
}

bool lane_blocks_next(LaneBlocks* blocks, u32* out) {
    for (;;) {
        u32 i = blocks->taken;
        if (i >= blocks->count) return false;
        blocks->taken = i + 1;
        u32 b = blocks->start + i;
        if (b >= blocks->count) b -= blocks->count;
        u32 w = atomic_load(&blocks->words[b]);
        if (w == blocks->pass) continue;
        if (__atomic_compare_exchange_n(&blocks->words[b], &w, blocks->pass, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            *out = b;
            return true;
        }
    }
}

// ---- Scopes ----

static void scope_barrier(ThreadContext* ctx) {
    if (lane_audit_enabled)
        lane_sync_audited(ctx, __FILE__, __LINE__, nullptr);
    else
        lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

bool lane_scope_begin(u32 n) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx);
    QV_ASSERTF(ctx->shared && ctx->depth < QV_LANE_SCOPE_DEPTH,
               "lane_scope_begin: no scope stack, or more than % nested scopes", QV_LANE_SCOPE_DEPTH);
    QV_ASSERTF(n != 0, "lane_scope_begin: a scope needs at least one lane");
    u32 d = ctx->depth;
    ctx->saved_lanes[d] = ctx->lanes;
    ctx->saved_barrier[d] = ctx->barrier;
    if (n >= ctx->lanes) {
        ctx->depth++;
        return true;
    }
    LaneScopeRecord* s = &ctx->shared->scopes[d];
    u32 g = atomic_load(&s->done);
    u32 seen = ctx->scope_seen[d];
    u32 e = (i32)(g - seen) > 0 ? g : seen;
    scope_barrier(ctx);
    ctx->depth++;
    if (ctx->lane < n) {
        ctx->lanes = (u8)n;
        ctx->barrier = &s->barrier;
        ctx->scope_seen[d] = e + 1;
        return true;
    }
    lane_wait_change(&s->done, e, &s->done_sleepers, "a lane scope to finish", nullptr, 0, nullptr);
    ctx->scope_seen[d] = e + 1;
    ctx->sync_count = atomic_load(&s->end_sync_count);
    ctx->depth--;
    return false;
}

bool lane_scope_begin_default(i32 n) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx);
    return lane_scope_begin(n <= 0 ? ctx->lanes : (u32)n);
}

LaneBarrier* lane_scope_end(void) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx);
    QV_ASSERTF(ctx->depth != 0, "lane_scope_end without lane_scope_begin");
    u32 d = ctx->depth - 1u;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
    if (ctx->lanes < ctx->saved_lanes[d] && ctx->lane == 0) {
        LaneScopeRecord* s = &ctx->shared->scopes[d];
        s->end_sync_count = ctx->sync_count;
        __atomic_exchange_n(&s->done, s->done + 1, __ATOMIC_SEQ_CST);
        full_fence();
        if (atomic_load(&s->done_sleepers) != 0) os_wake_by_address_all(&s->done);
    }
    ctx->lanes = ctx->saved_lanes[d];
    ctx->barrier = ctx->saved_barrier[d];
    ctx->depth = (u8)d;
    return ctx->barrier;
}

void lane_wide_run(ThreadContext* ctx, LaneWideFn* fn, void* arg) {
    ctx->in_wide = 1;
    fn(arg);
    ctx->in_wide = 0;
    scope_barrier(ctx);
}

void lane_scope_run(LaneWideFn* fn, void* arg) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx);
    QV_ASSERTF(ctx->in_wide == 0 && ctx->depth == 0,
               "lane_scope_run: wide scopes start from the default scope and do not nest");
    scope_barrier(ctx);
    LaneShared* sh = ctx->shared;
    bool widen = ctx->lanes < ctx->total;
    if (widen && ctx->lane == 0) {
        sh->job_fn = fn;
        sh->job_arg = arg;
        lane_signal_add(&sh->wake, &sh->wake_sleepers);
    }
    u8 saved_lanes = ctx->lanes;
    LaneBarrier* saved_barrier = ctx->barrier;
    if (widen) {
        ctx->lanes = ctx->total;
        ctx->barrier = &sh->wide_barrier;
    }
    lane_wide_run(ctx, fn, arg);
    ctx->lanes = saved_lanes;
    ctx->barrier = saved_barrier;
}

u32 lane_wide_loop(void) {
    ThreadContext* ctx = t_context;
    QV_ASSERT(ctx && ctx->shared);
    LaneShared* sh = ctx->shared;
    // Start from the record's initial generation rather than a fresh read: a task-only lane that
    // starts after lane 0 already published the first job must still take it, or every lane
    // would wait for it at the wide barrier for ever. No job can be published twice before this
    // lane took part, so counting from 0 sees each one.
    u32 g = 0;
    u32 s = atomic_load(&sh->stop);
    while (s == 0) {
        // Watching the waited word itself: an idle task-only lane is never counted as hung.
        lane_wait_change(&sh->wake, g, &sh->wake_sleepers, "a wide lane scope", &sh->wake, g, nullptr);
        g = atomic_load(&sh->wake);
        s = atomic_load(&sh->stop);
        if (s != 0) break;
        LaneWideFn* fn = __atomic_load_n(&sh->job_fn, __ATOMIC_ACQUIRE);
        void* arg = __atomic_load_n(&sh->job_arg, __ATOMIC_ACQUIRE);
        lane_wide_run(ctx, fn, arg);
        s = atomic_load(&sh->stop);
    }
    return s;
}

void lane_wide_stop(void) {
    ThreadContext* ctx = t_context;
    if (!ctx || ctx->lane != 0 || ctx->lanes >= ctx->total || !ctx->shared) return;
    LaneShared* sh = ctx->shared;
    __atomic_exchange_n(&sh->stop, 1u, __ATOMIC_SEQ_CST);
    lane_signal_add(&sh->wake, &sh->wake_sleepers);
}

void lane_wide_reset_temp_arenas(void) {
    ThreadContext* ctx = t_context;
    QV_ASSERTF(ctx && ctx->slot == 0 && ctx->in_wide == 0, "lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
    for (u32 slot = ctx->lanes; slot < ctx->total; slot++)
        if (ThreadContext* other = tctx_at(slot)) rewind_temp_arenas(other);
}
