// Lane scopes and wide scopes.
#include "lib/lane_scope.h"

#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "os/os_assert.h"
#include "os/os_thread.h"

// ---- Scopes ----

static void scope_barrier(ThreadContext* ctx) {
    if (lane_audit_enabled)
        lane_sync_audited(ctx, __FILE__, __LINE__, nullptr);
    else
        lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

bool lane_scope_begin(u32 n) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    QV_ASSERTF(ctx->shared && ctx->depth < QV_LANE_SCOPE_DEPTH,
               "lane_scope_begin: no scope stack, or more than % nested scopes", QV_LANE_SCOPE_DEPTH);
    QV_ASSERTF(n != 0, "lane_scope_begin: a scope needs at least one lane");
    u32 d = ctx->depth;
    ctx->saved_lanes[d] = ctx->lanes;
    ctx->saved_barrier[d] = ctx->barrier;
    // Asking for as many lanes as already run, or more, narrows nothing: there is no barrier and
    // no lane is left out. The depth still grows, so that lane_scope_end has a level to pop. With
    // 4 lanes, n = 4 and n = 9 both end here.
    if (n >= ctx->lanes) {
        ctx->depth++;
        return true;
    }
    LaneScopeRecord* s = &ctx->shared->scopes[d];
    u32 g = lane_atomic_load(&s->done);
    u32 seen = ctx->scope_seen[d];
    // done is read before the barrier because, once past it, the lanes inside could finish and
    // bump it before a left-out lane looked. A lane that ran the previous scope can get here
    // before lane 0 has bumped done, so the later of the two wins: g = 4 with seen = 5 gives e =
    // 5. The signed difference keeps the order right when the u32 wraps.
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
    // The lanes left out made none of the syncs inside the scope, so they take over lane 0's count
    // to agree with it again.
    ctx->sync_count = lane_atomic_load(&s->end_sync_count);
    ctx->depth--;
    return false;
}

bool lane_scope_begin_default(i32 n) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    // Zero or a negative n becomes the current lane count, which lane_scope_begin treats as no
    // narrowing.
    return lane_scope_begin(n <= 0 ? ctx->lanes : (u32)n);
}

LaneBarrier* lane_scope_end(void) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    QV_ASSERTF(ctx->depth != 0, "lane_scope_end without lane_scope_begin");
    u32 d = ctx->depth - 1u;
    // The lanes inside meet first, so lane 0 cannot release the waiting lanes while a body still
    // runs.
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
    // Equal counts mean that begin did not narrow: no lane waits on done then, and a bump would
    // put it out of step with scope_seen.
    if (ctx->lanes < ctx->saved_lanes[d] && ctx->lane == 0) {
        LaneScopeRecord* s = &ctx->shared->scopes[d];
        s->end_sync_count = ctx->sync_count;
        // end_sync_count is stored before this bump because a released lane reads it straight
        // away. The fence keeps the sleeper count from being read ahead of the bump.
        __atomic_exchange_n(&s->done, s->done + 1, __ATOMIC_SEQ_CST);
        lane_full_fence();
        if (lane_atomic_load(&s->done_sleepers) != 0) os_wake_by_address_all(&s->done);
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
    // This waits on whichever barrier ctx holds now, so lane_scope_run may put its own back only
    // after the call returns.
    scope_barrier(ctx);
}

void lane_scope_run(LaneWideFn* fn, void* arg) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    QV_ASSERTF(ctx->in_wide == 0 && ctx->depth == 0,
               "lane_scope_run: wide scopes start from the default scope and do not nest");
    scope_barrier(ctx);
    LaneShared* sh = ctx->shared;
    bool widen = ctx->lanes < ctx->total;
    if (widen && ctx->lane == 0) {
        sh->job_fn = fn;
        sh->job_arg = arg;
        // The job fields are written before the signal, since a task-only lane reads them as soon
        // as wake changes.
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
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx && ctx->shared);
    LaneShared* sh = ctx->shared;
    // Start from the record's initial generation rather than a fresh read: a task-only lane that
    // starts after lane 0 already published the first job must still take it, or every lane
    // would wait for it at the wide barrier for ever. No job can be published twice before this
    // lane took part, so counting from 0 sees each one.
    u32 g = 0;
    u32 s = lane_atomic_load(&sh->stop);
    while (s == 0) {
        // Watching the waited word itself: an idle task-only lane is never counted as hung.
        lane_wait_change(&sh->wake, g, &sh->wake_sleepers, "a wide lane scope", &sh->wake, g, nullptr);
        g = lane_atomic_load(&sh->wake);
        // lane_wide_stop sets stop before it bumps wake, so a lane woken by that bump finds the
        // flag here and does not run the old job again.
        s = lane_atomic_load(&sh->stop);
        if (s != 0) break;
        LaneWideFn* fn = __atomic_load_n(&sh->job_fn, __ATOMIC_ACQUIRE);
        void* arg = __atomic_load_n(&sh->job_arg, __ATOMIC_ACQUIRE);
        lane_wide_run(ctx, fn, arg);
        s = lane_atomic_load(&sh->stop);
    }
    return s;
}

void lane_wide_stop(void) {
    ThreadContext* ctx = tctx_current();
    if (!ctx || ctx->lane != 0 || ctx->lanes >= ctx->total || !ctx->shared) return;
    LaneShared* sh = ctx->shared;
    __atomic_exchange_n(&sh->stop, 1u, __ATOMIC_SEQ_CST);
    lane_signal_add(&sh->wake, &sh->wake_sleepers);
}

void lane_wide_reset_temp_arenas(void) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERTF(ctx && ctx->slot == 0 && ctx->in_wide == 0, "lane_wide_reset_temp_arenas: slot 0, outside a wide scope");
    // With 4 frame lanes of 6 in total, this rewinds slots 4 and 5; a slot without a context is
    // passed over.
    for (u32 slot = ctx->lanes; slot < ctx->total; slot++)
        if (ThreadContext* other = tctx_at(slot)) tctx_rewind_temp_arenas(other);
}
