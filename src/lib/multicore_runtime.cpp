// The multicore task queue and mcr_run.
#include "lib/multicore_runtime.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/lane_scope.h"
#include "lib/lane_zone.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// Runs a graph of dependent tasks over a group of lanes, and starts the threads that those lanes
// run on. Adding a task links it to its dependencies and records how many are open; at zero it
// goes to the ready queue, where one lane claims it, or to the lock-step queue, which each lane
// runs through in order. Completing a task pushes the dependents it has freed and wakes parked
// lanes. A queue is reserved, filled by one lane, then processed by the whole group, which leaves
// it empty for reuse.
#define MCR_LANE_DONE_STRIDE 8u  // u64 words per lane: one cache line each

template <typename T>
static inline T load_acquire(const volatile T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline void full_fence(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static void* queue_alloc(Allocator* a, u64 size, u64 align) {
    return a->alloc(a->user, size, align, 1);
}
static void queue_free(Allocator* a, void* p) {
    if (p) a->free(a->user, p);
}

// The memset drops whatever q held without freeing it, so this is for a new or destroyed queue; a
// live one grows through mcr_queue_reserve.
MCRTaskQueue* mcr_queue_create_ex(MCRTaskQueue* q, Allocator* alloc, u32 tasks, u32 edges) {
    memset(q, 0, sizeof(MCRTaskQueue));
    mcr_queue_reserve(q, alloc, tasks, edges);
    return q;
}

MCRTaskQueue* mcr_queue_create(MCRTaskQueue* q, Allocator* alloc, u32 n) {
    return mcr_queue_create_ex(q, alloc, n, 32u * n);
}

// Grows the arrays and never shrinks them. Old contents are freed, not copied, so a larger size
// may only be asked for while no task is queued.
void mcr_queue_reserve(MCRTaskQueue* q, Allocator* alloc, u32 tasks, u32 edges) {
    // Allocated once and kept through later growth, because other lanes may already stand at this
    // barrier while the adding lane reserves.
    if (!q->barrier) q->barrier = (MCRBarrierBlock*)queue_alloc(alloc, sizeof(MCRBarrierBlock), 64);
    if (edges < 1) edges = 1;
    if (q->edge_capacity < edges) {
        queue_free(alloc, q->edges);
        q->edges = (MCREdge*)queue_alloc(alloc, (u64)edges * sizeof(MCREdge), 8);
        q->edge_capacity = edges;
    }
    if (tasks < 1) tasks = 1;
    if (q->capacity < tasks) {
        void* arrays[] = {q->tasks,
                          q->pending,
                          q->ready,
                          q->ready_published,
                          q->lockstep_mark,
                          q->lockstep_queue,
                          q->lockstep_published,
                          q->lockstep_done,
                          q->counters,
                          q->lane_done};
        for (void* p : arrays) queue_free(alloc, p);
        u64 n = tasks;
        q->tasks = (MCRTask*)queue_alloc(alloc, n * sizeof(MCRTask), 8);
        q->pending = (u32*)queue_alloc(alloc, n * 4, 4);
        q->ready = (u16*)queue_alloc(alloc, n * 2, 2);
        q->ready_published = (u32*)queue_alloc(alloc, n * 4, 4);
        q->lockstep_mark = (u8*)queue_alloc(alloc, n, 1);
        q->lockstep_queue = (u16*)queue_alloc(alloc, n * 2, 2);
        q->lockstep_published = (u32*)queue_alloc(alloc, n * 4, 4);
        q->lockstep_done = (u32*)queue_alloc(alloc, n * 4, 4);
        q->counters = (MCRCounters*)queue_alloc(alloc, sizeof(MCRCounters), 64);
        q->lane_done = (u64*)queue_alloc(alloc, QV_MAX_LANES * 64, 64);
        q->capacity = tasks;
    }
}

void mcr_queue_destroy(MCRTaskQueue* q, Allocator* alloc) {
    if (!q) return;
    void* arrays[] = {q->tasks,           q->pending,       q->edges,          q->ready,
                      q->ready_published, q->lockstep_mark, q->lockstep_queue, q->lockstep_published,
                      q->lockstep_done,   q->counters,      q->barrier,        q->lane_done};
    for (void* p : arrays) queue_free(alloc, p);
    memset(q, 0, sizeof(MCRTaskQueue));
}

// Callers publish their work and issue a full fence before this reads parked; a parking lane
// raises parked, fences, then looks for work. At least one of the two sees the other, so the early
// return loses no wake-up. The new generation tells lanes that parked on the old value to look
// again.
static void wake_parked(MCRTaskQueue* q) {
    MCRCounters* c = q->counters;
    if (load_acquire(&c->parked) == 0) return;
    __atomic_add_fetch(&c->park_generation, 1u, __ATOMIC_SEQ_CST);
    full_fence();
    if (load_acquire(&c->park_sleepers) != 0) os_wake_by_address_all(&c->park_generation);
}

// The tail moves before the slots are filled, so several lanes can push at once: with the tail at
// 5, three handles take slots 5 to 7. Slots are not reused within a round; a task is pushed once,
// so one slot per task is enough.
static void push_ready(MCRTaskQueue* q, const MCRTaskHandle* handles, u32 count) {
    u64 slot = __atomic_fetch_add(&q->counters->ready_tail, (u64)count, __ATOMIC_ACQ_REL);
    QV_ASSERTF(slot + count <= q->capacity, "MCRTaskQueue ready_queue overflow: % + % > %", slot, count, q->capacity);
    for (u32 i = 0; i < count; i++) {
        q->ready[slot + i] = handles[i];
        __atomic_exchange_n(&q->ready_published[slot + i], 1u, __ATOMIC_SEQ_CST);
    }
}

void mcr_queue_push_lockstep(MCRTaskQueue* q, MCRTaskHandle h) {
    u64 slot = __atomic_fetch_add(&q->counters->lockstep_tail, 1ull, __ATOMIC_ACQ_REL);
    QV_ASSERTF(slot < q->capacity, "MCRTaskQueue lock-step overflow: % >= %", slot, q->capacity);
    q->lockstep_queue[slot] = h;
    __atomic_exchange_n(&q->lockstep_published[slot], 1u, __ATOMIC_SEQ_CST);
    full_fence();
    wake_parked(q);
}

static void push(MCRTaskQueue* q, const MCRTaskHandle* handles, u32 count) {
    if (count == 0) return;
    bool any_lockstep = false;
    // A batch without lock-step tasks costs one tail update and one wake; a mixed one is split
    // because the two kinds live in different queues.
    for (u32 i = 0; i < count; i++) any_lockstep |= q->lockstep_mark[handles[i]] != 0;
    if (!any_lockstep) {
        push_ready(q, handles, count);
        full_fence();
        wake_parked(q);
        return;
    }
    for (u32 i = 0; i < count; i++) {
        if (q->lockstep_mark[handles[i]]) {
            mcr_queue_push_lockstep(q, handles[i]);
        } else {
            push_ready(q, &handles[i], 1);
            full_fence();
            wake_parked(q);
        }
    }
}

MCRTaskHandle mcr_queue_add_ex(MCRTaskQueue* q, MCRTaskFn* body, void* data, const MCRTaskHandle* deps, u32 count,
                               u32 lockstep) {
    // One lane adds while no lane processes (the entry barrier of mcr_queue_process publishes the
    // graph), so the task and its edges are linked with plain stores: a locked instruction per
    // task and three per edge were most of the cost of adding a large graph.
    u64 id = __atomic_load_n(&q->task_count, __ATOMIC_RELAXED);
    QV_ASSERTF(id < q->capacity, "MCRTaskQueue tasks overflow: task_id=% >= %", id, q->capacity);
    __atomic_store_n(&q->task_count, id + 1, __ATOMIC_RELAXED);
    QV_ASSERTF(id <= 65535, "MCRTaskHandle overflow: task_id=% exceeds u16 max", id);
    MCRTask* t = &q->tasks[id];
    t->body = body;
    t->data = data;
    q->lockstep_mark[id] = lockstep ? 1 : 0;
    // A handle listed twice in deps still balances: it counts twice here and gets two edges below,
    // so completing that task lowers the count by 2.
    __atomic_store_n(&q->pending[id], count, __ATOMIC_RELEASE);
    for (u32 i = 0; i < count; i++) {
        u32 d = deps[i];
        QV_ASSERTF(d < q->capacity, "MCRTaskQueue dependency handle % >= capacity %", d, q->capacity);
        // Tasks are added in order, so a dependency is one of the tasks before this one: any other
        // handle names a task that is not there, and this one would never run.
        QV_ASSERTF(d < id, "MCRTaskQueue dependency handle % of task % names no task added before it", d, id);
        u32 e = __atomic_load_n(&q->edge_count, __ATOMIC_RELAXED);
        QV_ASSERTF(e < q->edge_capacity,
                   "MCRTaskQueue edge overflow: % edges (capacity %); size the queue with mcr_queue_create_ex", e + 1,
                   q->edge_capacity);
        __atomic_store_n(&q->edge_count, e + 1, __ATOMIC_RELAXED);
        MCRTask* dt = &q->tasks[d];
        q->edges[e].dependent = (u32)id;
        q->edges[e].next = __atomic_load_n(&dt->successors, __ATOMIC_RELAXED);
        // Links hold edge index + 1 so that 0 can end a list. If task 0 gets edge 0 to task 3,
        // then edge 1 to task 5, successors is 2, edges[1].next is 1 and edges[0].next is 0.
        __atomic_store_n(&dt->successors, e + 1, __ATOMIC_RELAXED);
        __atomic_store_n(&dt->successor_count, dt->successor_count + 1, __ATOMIC_RELAXED);
    }
    MCRTaskHandle h = (MCRTaskHandle)id;
    if (count == 0) push(q, &h, 1);
    return h;
}

MCRTaskHandle mcr_queue_add(MCRTaskQueue* q, MCRTaskFn* body, void* data, const MCRTaskHandle* deps, u32 count) {
    return mcr_queue_add_ex(q, body, data, deps, count, 0);
}

MCRTaskHandle mcr_queue_add_lockstep(MCRTaskQueue* q, MCRTaskFn* body, void* data, const MCRTaskHandle* deps,
                                     u32 count) {
    return mcr_queue_add_ex(q, body, data, deps, count, 1);
}

// The counts only grow during a round, so a sum read while other lanes are completing tasks may
// lag but never runs ahead: it reaches the task count only when all are done.
u64 mcr_queue_lane_done_sum(const MCRTaskQueue* q, u32 lanes) {
    u64 sum = 0;
    for (u32 l = 0; l < lanes; l++) sum += load_acquire(&q->lane_done[l * MCR_LANE_DONE_STRIDE]);
    return sum;
}

static void complete(MCRTaskQueue* q, MCRTaskHandle h, u32 lane) {
    MCRTaskHandle batch[16];
    u32 n = 0;
    for (u32 e = load_acquire(&q->tasks[h].successors); e != 0; e = q->edges[e - 1].next) {
        u32 dep = q->edges[e - 1].dependent;
        // Dependencies may finish on several lanes at once; the atomic subtraction gives zero to
        // exactly one of them, so the dependent is pushed once.
        if (__atomic_sub_fetch(&q->pending[dep], 1u, __ATOMIC_ACQ_REL) == 0) {
            batch[n++] = (MCRTaskHandle)dep;
            if (n == 16) {
                push(q, batch, n);
                n = 0;
            }
        }
    }
    push(q, batch, n);
    __atomic_add_fetch(&q->lane_done[lane * MCR_LANE_DONE_STRIDE], 1ull, __ATOMIC_ACQ_REL);
    full_fence();
    // Needed even when nothing was pushed: the last completion brings the sum to the task count,
    // and parked lanes must notice that to leave. The queue cannot be reset meanwhile, as this
    // lane has not departed.
    wake_parked(q);
}

// Audit builds: every task must be reachable from the initially ready ones, else the graph has a
// cycle and processing would never end.
static void verify_graph(MCRTaskQueue* q, u64 n) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32* pending = arena_push_array(arena, u32, n + 1);
    MCRTaskHandle* stack = arena_push_array(arena, MCRTaskHandle, n + 1);
    // The walk counts down on a copy, as processing still needs the real counts.
    memcpy(pending, q->pending, n * 4);
    u32 top = 0;
    for (u64 i = 0; i < load_acquire(&q->counters->ready_tail); i++) stack[top++] = q->ready[i];
    for (u64 i = 0; i < load_acquire(&q->counters->lockstep_tail); i++) stack[top++] = q->lockstep_queue[i];
    u64 visited = 0;
    while (top) {
        MCRTaskHandle h = stack[--top];
        visited++;
        for (u32 e = q->tasks[h].successors; e != 0; e = q->edges[e - 1].next) {
            u32 dep = q->edges[e - 1].dependent;
            if (--pending[dep] == 0) stack[top++] = (MCRTaskHandle)dep;
        }
    }
    temp_scope_end(scope);
    QV_ASSERTF(visited == n, "mcr dependency graph unreachable tasks: visited=% expected=% (dep cycle?)", visited, n);
}

// lockstep_pos is the calling lane's own index. A finished graph counts as work too, otherwise a
// lane could park with nobody left to wake it.
static bool has_work(MCRTaskQueue* q, u64 lockstep_pos, u64 n, u32 lanes) {
    MCRCounters* c = q->counters;
    return load_acquire(&c->ready_head) < load_acquire(&c->ready_tail) ||
           lockstep_pos < load_acquire(&c->lockstep_tail) || mcr_queue_lane_done_sum(q, lanes) == n;
}

static const char* k_task_label =
    "inside an MCR task (one lane runs it; the others are on other tasks). Anything lane-synced -- ecs_scope, "
    "ecs_flush, ecs_rigidbody_step, renderer_update, a raw lane_sync -- belongs to the caller of mcr_queue_process, "
    "not to a task body or an ecs_system body";

// Runs on lane 0 alone after the others have departed, so plain stores are enough for nearly all
// of it.
static void reset_queue(MCRTaskQueue* q, u64 n, u32 lanes) {
    MCRCounters* c = q->counters;
    q->barrier->departed = 0;
    for (u64 i = 0; i < n; i++) {
        q->tasks[i].successors = 0;
        q->tasks[i].successor_count = 0;
        q->pending[i] = 0;
        q->lockstep_mark[i] = 0;
    }
    q->edge_count = 0;
    u64 ready_used = c->ready_tail < q->capacity ? c->ready_tail : q->capacity;
    for (u64 i = 0; i < ready_used; i++) q->ready_published[i] = 0;
    u64 lock_used = c->lockstep_tail < q->capacity ? c->lockstep_tail : q->capacity;
    for (u64 i = 0; i < lock_used; i++) {
        // lockstep_done is indexed by task, lockstep_published by slot: task 7 in slot 0 clears
        // lockstep_done[7] and lockstep_published[0].
        q->lockstep_done[q->lockstep_queue[i]] = 0;
        q->lockstep_published[i] = 0;
    }
    c->lockstep_tail = 0;
    for (u32 l = 0; l < lanes; l++) q->lane_done[l * MCR_LANE_DONE_STRIDE] = 0;
    c->ready_tail = 0;
    c->ready_head = 0;
    c->park_generation = 0;
    c->parked = 0;
    c->park_sleepers = 0;
    __atomic_store_n(&q->task_count, 0ull, __ATOMIC_RELEASE);
}

// Each lane of the group has to call this, or the entry barrier does not open. A lane tries the
// lock-step queue first, then the ready queue, then tests for the end, and parks when it finds
// nothing.
void mcr_queue_process(MCRTaskQueue* q) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERTF(ctx, "mcr_queue_process on a thread without a context");
    const char* prev_api = lane_enter_api("mcr_queue_process");
    u32 lanes = ctx->lanes;
    u32 lane = ctx->lane;
    if (lane_audit_enabled) {
        // Lets the lane that adds the tasks finish before slot 0 walks the graph; the entry
        // barrier then holds the others until the walk ends.
        lane_sync(ctx, __FILE__, __LINE__);
        if (ctx->slot == 0) verify_graph(q, load_acquire(&q->task_count));
    }
    LaneZone z;
    lane_zone_begin(&z, "mcr_entry_barrier");
    lane_barrier_all(&q->barrier->barrier, (i32)lanes);
    lane_zone_end(&z);
    // Only past the barrier: the lane that adds the tasks may grow the arrays (counters included)
    // while the others already wait at it.
    MCRCounters* c = q->counters;
    u64 n = load_acquire(&q->task_count);

    u64 i = 0;
    for (;;) {
        if (i < load_acquire(&c->lockstep_tail)) {
            lane_zone_begin(&z, "mcr_lockstep_wait");
            while (!load_acquire(&q->lockstep_published[i])) cpu_pause();
            lane_zone_end(&z);
            MCRTaskHandle h = q->lockstep_queue[i];
            q->tasks[h].body(q->tasks[h].data);
            // The lane that brings the count to the lane total completes the task, with 4 lanes
            // the fourth to finish. Dependents therefore start only after the body has returned on
            // the whole group.
            if (__atomic_add_fetch(&q->lockstep_done[h], 1u, __ATOMIC_ACQ_REL) == lanes) complete(q, h, lane);
            i++;
            continue;
        }
        u64 head = load_acquire(&c->ready_head);
        if (head < load_acquire(&c->ready_tail)) {
            // A plain increment could carry head past the tail, and the task pushed there later
            // would be skipped. A lane that loses the exchange starts over, looking for lock-step
            // work again first.
            if (!__atomic_compare_exchange_n(&c->ready_head, &head, head + 1, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                continue;
            // A slot can be claimed before its producer has written it.
            while (!load_acquire(&q->ready_published[head])) cpu_pause();
            MCRTaskHandle h = q->ready[head];
            // Set for ready tasks only: a lock-step body is run by the whole group, so the label's
            // text would not hold there.
            const char* prev_label = lane_task_label_set(k_task_label);
            q->tasks[h].body(q->tasks[h].data);
            lane_task_label_restore(prev_label);
            complete(q, h, lane);
            continue;
        }
        if (mcr_queue_lane_done_sum(q, lanes) == n) break;
        // Park: register first, then look again, so a producer either sees this lane parked and
        // bumps the generation, or this lane sees the work.
        u32 g = load_acquire(&c->park_generation);
        __atomic_add_fetch(&c->parked, 1u, __ATOMIC_SEQ_CST);
        full_fence();
        if (has_work(q, i, n, lanes)) {
            __atomic_sub_fetch(&c->parked, 1u, __ATOMIC_SEQ_CST);
            continue;
        }
        lane_zone_begin(&z, "mcr_park");
        // g was read before this lane registered, so a bump made since then already differs from
        // it and is not slept through. After waking, the loop looks at everything afresh.
        lane_wait_change(&c->park_generation, g, &c->park_sleepers, "the MCR task queue", nullptr, 0, nullptr);
        lane_zone_end(&z);
        __atomic_sub_fetch(&c->parked, 1u, __ATOMIC_SEQ_CST);
    }

    // Every task has completed, so a lane leaves at once; its departure is its last touch of the
    // queue. Only lane 0 waits, for the others to be out of the loop above before it resets the
    // queue for reuse (no lane can come back before it: the next call starts with the entry
    // barrier). An all-lane barrier here would cost a second wake-up of every parked lane.
    if (lane != 0) {
        __atomic_add_fetch(&q->barrier->departed, 1u, __ATOMIC_ACQ_REL);
    } else {
        lane_zone_begin(&z, "mcr_exit_departed");
        // A lane still to depart may be waiting for a processor to wake on: when the system has
        // more runnable threads than processors, this one is given up rather than spun on.
        for (u32 spins = 0; load_acquire(&q->barrier->departed) != lanes - 1; spins++) {
            // Asked on every 64th turn only (63, 127, ...), so a short wait is nothing but pauses.
            if ((spins & 63) == 63 && lane_oversubscribed())
                os_yield();
            else
                cpu_pause();
        }
        lane_zone_end(&z);
        // The other lanes may have returned already while this runs. One of them that wants to add
        // tasks or reserve must first synchronise with lane 0.
        reset_queue(q, n, lanes);
    }
    lane_leave_api(prev_api);
}

// ---- mcr_run ----

struct MCRThreadArgs {
    ThreadContext* ctx;
    MCRLaneFn* fn;
    const LanePlan* plan;
};

static void mcr_thread(void* p) {
    MCRThreadArgs* args = (MCRThreadArgs*)p;
    ThreadContext* ctx = args->ctx;
    tctx_set(ctx);
    os_thread_set_priority(ctx->slot == 0 ? 1 : 0);
    lane_plan_apply(args->plan, ctx->slot);
    if (ctx->slot < args->plan->lanes) {
        args->fn(ctx->slot);
        // mcr_run joins the threads in lane_wide_loop as well, so that loop has to end once the
        // lane function has returned.
        lane_wide_stop();
    } else {
        lane_wide_loop();
    }
    tctx_set(nullptr);
}

// Everything one mcr_run owns; reserved in one block and released after the join.
struct MCRRunBlock {
    LaneBarrier barrier;
    LaneShared shared;
    ThreadContext contexts[QV_MAX_LANES];
    MCRThreadArgs args[QV_MAX_LANES];
    OsThread threads[QV_MAX_LANES];
};

void mcr_run(const LanePlan* plan, u64 temp_reserve, u64 commit_step, MCRLaneFn* fn) {
    u32 threads = plan->threads, lanes = plan->lanes;
    QV_ASSERTF(threads >= 1 && threads <= QV_MAX_LANES && lanes >= 1 && threads >= lanes,
               "mcr_run: % default lanes of % threads", lanes, threads);
    MCRRunBlock* run = (MCRRunBlock*)os_alloc(sizeof(MCRRunBlock));
    QV_ASSERTF(run, "mcr_run: no memory for % lane records", threads);
    for (u32 i = 0; i < threads; i++) {
        // With 8 threads and 4 lanes, contexts 0 to 3 get a lane count of 4 and the run's own
        // barrier, while 4 to 7 get a count of 8 and the wide barrier.
        bool frame = i < lanes;
        ThreadContext* ctx = &run->contexts[i];
        tctx_create(ctx, (u8)i, frame ? lanes : threads, frame ? &run->barrier : &run->shared.wide_barrier,
                    &run->shared, temp_reserve, commit_step);
        ctx->total = (u8)threads;
        run->args[i] = {ctx, fn, plan};
    }
    for (u32 i = 0; i < threads; i++) {
        run->threads[i] = thread_create(mcr_thread, &run->args[i]);
        QV_ASSERTF(run->threads[i], "mcr_run: thread % of % did not start", i, threads);
        char name[32];
        if (i == 0)
            fmt_buf(name, sizeof name, "MCR Main", FMT_ARGS());
        else
            fmt_buf(name, sizeof name, "MCR Thread %", FMT_ARGS(i));
        thread_set_name(run->threads[i], name);
    }
    // All joins come before the first release, because the threads share the barriers and records
    // inside this one block. The plan is only borrowed, so it too must last until here.
    for (u32 i = 0; i < threads; i++) thread_join(run->threads[i], 0);
    // The contexts die with this call: leave the slot table and free their scratch.
    for (u32 i = 0; i < threads; i++) tctx_release(&run->contexts[i]);
    os_free(run, sizeof(MCRRunBlock));
}
