// Lane kernels, lane schedules and their graph cache, and the owned allocator.
#include "lib/lane_kernel.h"

#include <string.h>

#include "lib/internal/lane_schedule_graph.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "lib/rng.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Runs loop bodies over a count of items on the lanes of a scope, either at once through lane_run
// or collected by lane_schedule and run later as tasks. Both paths reach the body through
// lane_kernel_invoke, which publishes the running kernel on the thread context and sets the task
// label. With auditing on, lane_kernel_check reads that label to reject nested lane calls, and the
// owned allocator reads the published frame to compare its owner with the declared writes. A
// schedule goes through init, any number of rounds of lane_schedule and lane_schedule_run, then
// destroy.
static const char* k_kernel_label =
    "inside a lane kernel (one invocation of a lane_run or lane_schedule body). Anything lane-synced -- lane_sync, "
    "lane_run, lane_schedule_run, lane_foreach, ecs_flush -- belongs to the caller of the kernel";

// ---- Terms ----

void* lane_term_ptr(const LaneTerm* term, const void* args) {
    // Terms locate their pointer by byte offset into an untyped argument block, so memcpy reads it
    // without assumptions about alignment or aliasing.
    void* p;
    memcpy(&p, (const u8*)args + term->pointer_offset, sizeof p);
    return p;
}

u32 lane_term_len(const LaneTerm* term, const void* args) {
    // A term without a length field counts as one element, so a whole term over a single struct
    // spans exactly element_size bytes.
    if (!term->has_length) return 1;
    u32 n;
    memcpy(&n, (const u8*)args + term->length_offset, sizeof n);
    return n;
}

// Offsets are widened to u64 before multiplying: 64-byte elements starting at item 100,000,000
// begin 6.4 GB in, which a 32-bit product would wrap. A whole term ignores min and max.
void lane_term_range(const LaneTerm* term, const void* args, u32 min, u32 max, const u8** begin, const u8** end) {
    const u8* p = (const u8*)lane_term_ptr(term, args);
    if (term->whole) {
        *begin = p;
        *end = p + (u64)term->element_size * lane_term_len(term, args);
    } else {
        *begin = p + (u64)term->element_size * min;
        *end = p + (u64)term->element_size * max;
    }
}

// ---- Audit hooks ----

static u64 kernel_call_hash(const LaneKernel* k, const void* args, u32 count, u32 mode) {
    // The mode sits above the 32 count bits, so count 5 in mode 3 seeds 0x300000005 and no two
    // count and mode pairs share a seed. Pointers and lengths are then chained in term order.
    // Other argument fields do not enter the hash, so lanes may differ in them unnoticed.
    u64 h = splitmix64(count ^ ((u64)mode << 32));
    for (u32 t = 0; t < k->term_count; t++) {
        h = splitmix64(h ^ (u64)(uintptr_t)lane_term_ptr(&k->terms[t], args));
        h = splitmix64(h ^ lane_term_len(&k->terms[t], args));
    }
    return h;
}

static void record_terms(ThreadContext* ctx, const LaneKernel* k, const void* args, u32 min, u32 max, u32 mode,
                         bool whole_terms, const char* file, u32 line, u32 call) {
    // An empty range touches nothing, so not even its whole terms are recorded.
    if (min >= max) return;
    for (u32 t = 0; t < k->term_count; t++) {
        const LaneTerm* term = &k->terms[t];
        // A whole term has the same extent for every chunk, so a caller running several chunks
        // asks for it once.
        if (term->whole && !whole_terms) continue;
        const u8 *b, *e;
        lane_term_range(term, args, min, max, &b, &e);
        lane_audit_record(ctx, b, e, term->access, lane_mode_shared(mode) ? 1 : 0, term->name, file, line, call);
    }
}

static void check_terms(const LaneKernel* k, const void* args, u32 count, const char* file, u32 line) {
    // With no items the body never runs, so NULL pointers and zero lengths are accepted for a
    // count of 0.
    if (count == 0 || k->term_count == 0) return;
    for (u32 t = 0; t < k->term_count; t++) {
        const LaneTerm* term = &k->terms[t];
        if (!lane_term_ptr(term, args))
            QV_PANIC("lane kernel '%' (%:%): term '%' is NULL (a missing .% = ...?)", k->name, file, line, term->name,
                     term->name);
        if (term->has_length && lane_term_len(term, args) == 0)
            QV_PANIC("lane kernel '%' (%:%): term '%' has length 0 (%_len)", k->name, file, line, term->name,
                     term->name);
    }
    for (u32 a = 0; a < k->term_count; a++)
        for (u32 b = a + 1; b < k->term_count; b++) {
            const LaneTerm* ta = &k->terms[a];
            const LaneTerm* tb = &k->terms[b];
            // Two reads may overlap freely: READ|READ is 1, which lacks the write bit, while
            // READ|WRITE is 3 and goes on to the extent test.
            if (!((ta->access | tb->access) & LANE_WRITE)) continue;
            const u8 *ba, *ea, *bb, *eb;
            lane_term_range(ta, args, 0, count, &ba, &ea);
            lane_term_range(tb, args, 0, count, &bb, &eb);
            if (!lane_ranges_overlap(ba, ea, bb, eb)) continue;
            // With the same start and element size, item i touches the same element through both
            // terms, so lanes stay apart. Shifted by one it fails: for 4-byte elements at p and
            // p+4, item 0 of the second term is item 1 of the first, which another lane may be
            // running.
            bool in_place = !ta->whole && !tb->whole && ta->element_size == tb->element_size &&
                            lane_term_ptr(ta, args) == lane_term_ptr(tb, args);
            if (!in_place)
                QV_PANIC(
                    "lane kernel '%' (%:%): terms '%' and '%' overlap and one writes. Only the in-place pattern (one "
                    "buffer passed as two partitioned terms of the same element size) may alias; anything else races "
                    "inside the kernel",
                    k->name, file, line, ta->name, tb->name);
        }
}

// ---- Running ----

void lane_kernel_check(const char* api, const char* kernel_name, const char* file, u32 line) {
    // A thread without a context passes silently, so callers that need the context assert it
    // themselves. The label test runs only with auditing on, the wide scope test in every case.
    ThreadContext* ctx = tctx_current();
    if (!ctx) return;
    if (lane_audit_enabled) {
        const char* label = lane_task_label();
        if (label) QV_PANIC("%('%') at %:% on thread %, which is %", api, kernel_name, file, line, ctx->lane, label);
    }
    if (ctx->in_wide)
        QV_PANIC("%('%') at %:% inside lane_scope_run: run lane kernels from the default scope", api, kernel_name, file,
                 line);
}

u64 lane_foreach_range(const char* name, u32 n, u32 mode, const char* file, u32 line) {
    lane_kernel_check(name, "", file, line);
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    // Modes other than LANE_ONE, the claim modes included, get the lane's fixed slice. Under
    // LANE_ONE the remaining lanes get 0, the empty range.
    if (mode == LANE_ONE) return ctx->lane == 0 ? range_make(0, n) : 0;
    return lane_range(n, file, line);
}

// The frame lives on this stack and is valid only while the body runs. The previous frame and
// label are put back rather than cleared, so an invocation within another leaves the outer one's
// state intact. A thread without a context still runs the body, but without a frame.
void lane_kernel_invoke(const LaneKernel* kernel, void* args, const LaneKernelRange* range) {
    ThreadContext* ctx = tctx_current();
    LaneKernelFrame frame = {kernel, args, range};
    void* saved = ctx ? ctx->kernel_frame : nullptr;
    if (ctx) ctx->kernel_frame = &frame;
    const char* label = lane_task_label_set(k_kernel_label);
    kernel->body(range, args);
    lane_task_label_restore(label);
    if (ctx) ctx->kernel_frame = saved;
}

// Participants must share the cursor, pass and count, since the cursor is the only thing dividing
// the items between them. An audit value of ~0u turns recording off.
void lane_kernel_run_claimed(const LaneKernel* kernel, void* args, u32 count, u32 mode, u64* cursor, u32 pass, u32 lane,
                             u32 lanes, u32 audit, const char* file, u32 line) {
    QV_ASSERTF(pass != 0, "lane_claim_begin: pass 0 is the never-used state");
    ThreadContext* ctx = tctx_current();
    LaneClaim claim;
    lane_claim_begin(&claim, cursor, pass, count, 0);
    LaneClaimRange r;
    bool first = true;
    u32 call = audit;  // the call index when auditing
    while (lane_claim_next(&claim, &r)) {
        // Recorded per claimed chunk, because which items a lane gets is known only once it has
        // claimed them. A lane that claims nothing records nothing.
        if (lane_audit_enabled && ctx && audit != ~0u)
            record_terms(ctx, kernel, args, r.begin, r.end, mode, first, file, line, call);
        first = false;
        LaneKernelRange range = {r.begin, r.end, (u8)lane, (u8)lanes};
        lane_kernel_invoke(kernel, args, &range);
    }
}

void lane_run(const LaneKernel* kernel, void* args, u32 count, u32 mode, u32 no_barrier, const char* file, u32 line) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERTF(ctx, "lane_run('%') at %:% on a thread without a context", kernel->name, file, line);
    const char* prev_api = lane_enter_api("lane_run");
    lane_kernel_check("lane_run", kernel->name, file, line);
    u32 call = ~0u;
    if (lane_audit_enabled) {
        // One lane is enough to check the terms because all lanes pass the same arguments. The
        // call hash below is submitted by each lane.
        if (ctx->lane == 0) check_terms(kernel, args, count, file, line);
        call = lane_audit_begin_call(ctx, kernel_call_hash(kernel, args, count, mode));
    }
    // Claim modes end at the barrier whatever no_barrier says; the flag is read only in the other
    // branch.
    if (mode == LANE_CLAIM || mode == LANE_CLAIM_SHARED) {
        LaneBarrier* b = ctx->barrier;
        QV_ASSERTF(b || ctx->lanes == 1, "lane_run('%'): claim modes need the scope's barrier", kernel->name);
        // Every lane reads the same pass (the closing barrier below needs them all); a lane alone
        // claims over a cursor of its own.
        u32 pass = lane_scope_pass();
        u64 local_cursor = 0;
        lane_kernel_run_claimed(kernel, args, count, mode, pass ? &b->claim_cursor : &local_cursor, pass ? pass : 1,
                                ctx->lane, ctx->lanes, call, file, line);
        if (lane_audit_enabled)
            lane_sync_audited(ctx, file, line, nullptr);
        else
            lane_barrier_all(b, ctx->lanes);
    } else {
        LaneKernelRange range;
        if (mode == LANE_ONE) {
            // Lanes other than 0 get an empty range, skip the body and still join the barrier
            // below. The body sees lane 0 of 1, whatever the scope's width.
            range = {0, ctx->lane == 0 ? count : 0, 0, 1};
        } else {
            u64 r = range_split(ctx->lane, ctx->lanes, count);
            range = {range_begin(r), range_end(r), ctx->lane, ctx->lanes};
        }
        // With 3 items on 8 lanes at least five slices are empty; those lanes make no call to the
        // body.
        if (range.min < range.max) {
            if (lane_audit_enabled) record_terms(ctx, kernel, args, range.min, range.max, mode, true, file, line, call);
            lane_kernel_invoke(kernel, args, &range);
        }
        // With no_barrier set, a lane returns once its own slice is done while others may still be
        // writing theirs, so their results must not be read before a later barrier.
        if (!no_barrier) {
            if (lane_audit_enabled)
                lane_sync_audited(ctx, file, line, nullptr);
            else
                lane_barrier_all(ctx->barrier, ctx->lanes);
        }
    }
    lane_leave_api(prev_api);
}

// ---- Schedules ----

void lane_schedule_init(LaneSchedule* s, Allocator* alloc, u32 max_entries) {
    // In the worst case each entry splits into one task per lane, and task indices and
    // dependencies are stored as u16.
    QV_ASSERTF(max_entries != 0 && max_entries * QV_MAX_LANES <= 65535,
               "lane_schedule_init: % kernels x % lanes exceeds the u16 MCR task handles", max_entries, QV_MAX_LANES);
    // Overwrites the struct without releasing anything, so a schedule already in use must be
    // destroyed before it is initialised again.
    memset(s, 0, sizeof(LaneSchedule));
    // The allocator struct is copied, but whatever its user pointer refers to must outlive the
    // schedule.
    s->allocator = *alloc;
    s->entries = (LaneScheduleEntry*)alloc->alloc(alloc->user, sizeof(LaneScheduleEntry) * (u64)max_entries,
                                                  alignof(LaneScheduleEntry), 1);
    s->entry_capacity = max_entries;
    s->arena = arena_create(QV_MB(256), QV_KB(64), __FILE__, __LINE__);
    mcr_queue_reserve(&s->queue, &s->allocator, max_entries, max_entries);
}

void lane_schedule_destroy(LaneSchedule* s) {
    // Slot arenas are made on first use, so unused slots hold NULL.
    for (LaneScheduleCacheSlot& slot : s->cache)
        if (slot.arena) arena_destroy(slot.arena);
    // The queue and the entries are released through the schedule's own allocator copy, so both
    // must go before the memset wipes it.
    mcr_queue_destroy(&s->queue, &s->allocator);
    if (s->entries) s->allocator.free(s->allocator.user, s->entries);
    if (s->arena) arena_destroy(s->arena);
    memset(s, 0, sizeof(LaneSchedule));
}

// Resetting the arena invalidates the argument copies of all recorded entries. The cache slots
// have arenas of their own and are left alone, so built graphs survive from run to run.
void lane_schedule_clear(LaneSchedule* s) {
    s->entry_count = 0;
    s->tasks = nullptr;
    s->task_count = 0;
    if (s->arena) {
        arena_register(s->arena);
        arena_reset(s->arena);
    }
}

void lane_schedule(LaneSchedule* s, const LaneKernel* kernel, const void* args, u32 count, u32 mode, const char* file,
                   u32 line) {
    lane_kernel_check("lane_schedule", kernel->name, file, line);
    ThreadContext* ctx = tctx_current();
    // Submitted before the early return below, so the audit hears of the call from every lane
    // although only lane 0 records an entry.
    if (lane_audit_enabled && ctx) lane_audit_begin_call(ctx, kernel_call_hash(kernel, args, count, mode));
    if (ctx && ctx->lane != 0) return;
    QV_ASSERTF(s->entry_count < s->entry_capacity, "lane_schedule('%') at %:%: more than % kernels in one run",
               kernel->name, file, line, s->entry_capacity);
    LaneScheduleEntry* e = &s->entries[s->entry_count++];
    memset(e, 0, sizeof *e);
    e->kernel = kernel;
    // Rounds up to 16 bytes: a 20-byte block takes 32, and a kernel without arguments takes 16
    // instead of a zero-size push.
    u64 size = align_up_pow2(kernel->args_size ? kernel->args_size : 1, 16);
    e->args = arena_push(s->arena, size, 16, 1);
    // The copy is shallow. The caller's block may go away after this call, but the memory its
    // pointers name must stay valid until the schedule has run, and later edits to the block are
    // not seen.
    memcpy(e->args, args, kernel->args_size);
    e->count = count;
    e->mode = (u8)mode;
    e->file = file;
    e->line = line;
}

static void task_body(void* data) {
    LaneScheduleTask* t = (LaneScheduleTask*)data;
    LaneScheduleEntry* e = t->entry;
    u32 c = e->task_count;
    // The entry's tasks all draw from its one cursor. That cursor starts zeroed for each run, so
    // pass 1 is always new, whereas lane_run shares the barrier's cursor and needs a pass from the
    // scope. Recording is off here.
    if (lane_entry_claimed(e)) {
        lane_kernel_run_claimed(e->kernel, e->args, e->count, e->mode, e->cursor, 1, t->index, c, ~0u, e->file,
                                e->line);
        return;
    }
    u64 r = c == 1 ? range_make(0, e->count) : range_split(t->index, c, e->count);
    // The lane and lanes fields carry the task's index and the entry's task count, not the lane
    // executing it, so a body must not use them to pick per-thread state.
    LaneKernelRange range = {range_begin(r), range_end(r), (u8)t->index, (u8)c};
    if (range.min < range.max) lane_kernel_invoke(e->kernel, e->args, &range);
}

void lane_schedule_run(LaneSchedule* s) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERTF(ctx, "lane_schedule_run on a thread without a context");
    const char* prev_api = lane_enter_api("lane_schedule_run");
    lane_kernel_check("lane_schedule_run", "", __FILE__, __LINE__);
    // Only lane 0 touches the schedule; the others go straight to mcr_queue_process. The queue is
    // reserved again because the graph's task and edge counts can exceed the initial reservation.
    if (ctx->lane == 0) {
        lane_schedule_build_graph(s, ctx->lanes);
        mcr_queue_reserve(&s->queue, &s->allocator, s->task_count, s->edge_count);
        // The queue holds pointers into the task array, so the array must stay in place until
        // processing ends.
        for (u32 t = 0; t < s->task_count; t++)
            mcr_queue_add_ex(&s->queue, task_body, &s->tasks[t], s->tasks[t].deps, s->tasks[t].dep_count, 0);
    }
    mcr_queue_process(&s->queue);
    // Clearing frees the argument copies the tasks read, so it has to come after
    // mcr_queue_process.
    if (ctx->lane == 0) lane_schedule_clear(s);
    lane_leave_api(prev_api);
}

// ---- Owned allocator ----

static void owned_check(LaneOwnedAllocator* st) {
    if (!lane_audit_enabled) return;
    ThreadContext* ctx = tctx_current();
    // Outside a kernel body there is no declaration to compare with, so use is allowed there.
    if (!ctx || !ctx->kernel_frame) return;
    const LaneKernelFrame* f = (const LaneKernelFrame*)ctx->kernel_frame;
    const u8* ob = (const u8*)st->owner;
    const u8* oe = ob + st->owner_size;
    for (u32 t = 0; t < f->kernel->term_count; t++) {
        const LaneTerm* term = &f->kernel->terms[t];
        if (!(term->access & LANE_WRITE)) continue;
        const u8 *b, *e;
        // Uses this invocation's items only. With 64-byte elements and items [2, 4) a partitioned
        // term covers bytes 128 to 256: a 32-byte owner at 192 passes, one at 256 does not.
        lane_term_range(term, f->args, f->range->min, f->range->max, &b, &e);
        // A single written term must contain the whole owner; two adjacent terms covering half
        // each do not add up.
        if (b <= ob && oe <= e) return;
    }
    QV_PANIC(
        "lane kernel '%' used an allocator owned by % bytes at % without declaring a write covering them. The "
        "declaration is what keeps two kernels from using the allocator at the same time",
        f->kernel->name, st->owner_size, st->owner);
}

static void* owned_alloc(void* user, u64 size, u64 align, u32 zero) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    owned_check(st);
    // The inner alloc, realloc and free are called without a NULL test, so the inner allocator
    // must supply them; the other hooks are optional.
    return st->inner.alloc(st->inner.user, size, align, zero);
}
static void* owned_realloc(void* user, void* old, u64 size, u32 zero) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    owned_check(st);
    return st->inner.realloc(st->inner.user, old, size, zero);
}
static void owned_reset(void* user) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    owned_check(st);
    if (st->inner.reset) st->inner.reset(st->inner.user);
}
static void owned_destroy(void* user) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    owned_check(st);
    if (st->inner.destroy) st->inner.destroy(st->inner.user);
}
static void owned_free(void* user, void* p) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    owned_check(st);
    st->inner.free(st->inner.user, p);
}
// The three size queries skip the ownership check, so they work from any kernel. A missing hook
// yields 0 here and for used, and the largest u64 for remaining.
static u64 owned_reserved(void* user) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    return st->inner.reserved ? st->inner.reserved(st->inner.user) : 0;
}
static u64 owned_used(void* user) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    return st->inner.used ? st->inner.used(st->inner.user) : 0;
}
static u64 owned_remaining(void* user) {
    LaneOwnedAllocator* st = (LaneOwnedAllocator*)user;
    return st->inner.remaining ? st->inner.remaining(st->inner.user) : ~0ull;
}

// The result's user pointer is the caller's state, which must therefore outlive it and stay at the
// same address. The inner allocator is copied by value. The owner is only compared as an address
// range, never read.
Allocator* lane_owned_allocator(Allocator* out, LaneOwnedAllocator* state, const void* owner, u32 owner_size,
                                const Allocator* inner) {
    QV_ASSERTF(state && owner && owner_size && inner, "lane_owned_allocator: state, owner and owner_size are required");
    state->owner = owner;
    state->owner_size = owner_size;
    state->inner = *inner;
    *out = {owned_alloc,    owned_realloc, owned_reset,     owned_destroy, owned_free,
            owned_reserved, owned_used,    owned_remaining, state};
    return out;
}
