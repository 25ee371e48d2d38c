// ecs_task.cpp: the flush (declared in ecs_system.h) and the tasks it gives the task queue: how
// each kind of system spreads its rows over the lanes, the change ticks its query sees after it
// ran, and the helpers a body uses on its run.
#include "engine/ecs/ecs_report.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_range.h"
#include "lib/multicore_runtime.h"
#include "lib/profiler/profiler_zones.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// A profiler zone that is opened only while a capture runs.
struct EcsZone {
    ProfilerZone zone;
    bool open;
};
static void zone_begin(EcsZone* z, const char* name) {
    // The answer is kept in open because a capture may start or stop while the zone runs; zone_end
    // then closes exactly the zones that were opened.
    z->open = profiler_is_running() && name;
    if (z->open) profiler_zone_begin(&z->zone, name);
}
static void zone_end(EcsZone* z) {
    if (z->open) profiler_zone_end(&z->zone);
}

// A slot outside the per-lane arrays shares the entry of slot 0, so the result is always usable.
static EcsLaneReport* lane_report(EcsWorld* world) {
    u32 slot = ecs_lane_slot();
    return &world->scheduler->lanes[slot < world->lane_count ? slot : 0];
}

// ---- Adding the tasks ----

void ecs_flush_add_tasks(EcsWorld* world, Arena* arena, f32 dt, i32 steps, i32 first_step) {
    EcsScheduler* sc = world->scheduler;
    u32 n = sc->queue_count;
    u32 lanes = tctx_current() ? tctx_current()->lanes : 1;
    // Cleared first, so an early return leaves no sets of an earlier flush to be read.
    sc->set_count = 0;
    if (n == 0 || steps <= 0) {
        mcr_queue_reserve(sc->task_queue, &world->allocator, 1, 1);
        return;
    }
    ecs_schedule_build(world, steps);
    const EcsSchedule* sched = &sc->current;
    u32 sets = n * (u32)steps;
    u64 edges = 0;
    for (u32 t = 0; t < (u32)steps; t++)
        for (u32 q = 0; q < n; q++) {
            u32 w = sched->widths[q];
            // A set of two or more tasks gets a join that depends on each of them, hence w extra
            // edges. Width 4 with 2 dependencies per task costs 4 + 8 = 12 edges.
            if (w >= 2) edges += w;
            u32 first = ecs_schedule_task(world, (i32)t, (i32)q, 0);
            for (u32 j = 0; j < w; j++) edges += sched->task_counts[first + j];
        }
    // Each set needs at most one task per lane plus a join. With 8 lanes, 10 systems and 3 of them
    // queued for 2 steps, the two bounds are 9 * 10 = 90 and 9 * 3 * 2 = 54, so 90 is reserved.
    u64 by_systems = (u64)(lanes + 1) * sc->system_count;
    u64 by_queue = (u64)(lanes + 1) * n * (u64)steps;
    // Capped as the flush capped its own reservation: the other lanes already wait at the queue's
    // entry barrier, so it must not grow here. The schedule holds at most 65535 tasks.
    u64 tasks = by_systems > by_queue ? by_systems : by_queue;
    if (tasks > QV_MCR_MAX_TASKS) tasks = QV_MCR_MAX_TASKS;
    mcr_queue_reserve(sc->task_queue, &world->allocator, (u32)tasks, (u32)edges);

    u32* finished = arena_push_array(arena, u32, sets + 1);
    // Each set owns 64 aligned bytes (8 words, see the stride below), so lanes claiming rows of
    // different systems do not contend for one cache line.
    u64* claims = (u64*)arena_push(arena, 64ull * (sets + 1), 64, 1);
    sc->set_tasks = arena_push_array(arena, EcsTask*, sets);
    sc->set_widths = arena_push_array(arena, u8, sets);
    sc->set_count = sets;
    // Reserves one tick per set in a single step; the fetch returns the old value. From a counter
    // of 100 with 3 queued systems and 2 steps, the sets get ticks 101 to 106, and the first
    // system of the second step (ts 3) gets 104. Ticks therefore rise in queue order, step by
    // step.
    u64 tick_base = ecs_fetch_add(world->tick_counter, (u64)sets);

    for (u32 t = 0; t < (u32)steps; t++) {
        for (u32 q = 0; q < n; q++) {
            u32 ts = t * n + q;
            EcsSystem* s = ecs_system_at(world, (i32)sc->queue[q / ECS_QUEUE_CHUNK][q % ECS_QUEUE_CHUNK]);
            u32 w = sched->widths[q];
            EcsTask* tasks = arena_push_array(arena, EcsTask, w);
            sc->set_tasks[ts] = tasks;
            sc->set_widths[ts] = (u8)w;
            u32 first = ecs_schedule_task(world, (i32)t, (i32)q, 0);
            MCRTaskHandle handles[256];
            for (u32 j = 0; j < w; j++) {
                EcsTask* task = &tasks[j];
                task->system = s;
                task->dt = dt;
                task->finished = &finished[ts];
                task->claim = claims + 8ull * ts;
                task->tick = tick_base + 1 + ts;
                task->step = (u32)first_step + t;
                task->lane = (u8)j;
                const u16* deps = sched->task_deps + sched->task_offsets[first + j];
                u32 count = sched->task_counts[first + j];
                handles[j] = s->kind == ecs_schedule_lockstep
                                 ? mcr_queue_add_lockstep(sc->task_queue, ecs_task_run_lockstep, task, deps, count)
                                 : mcr_queue_add(sc->task_queue, ecs_task_run, task, deps, count);
                // The schedule names dependencies by handles worked out before any task exists, so
                // tasks have to be added in exactly its order. Joins use up handles too: a set of
                // width 4 starting at handle f takes f to f + 3, its join f + 4, and the next set
                // starts at f + 5.
                QV_ASSERTF(handles[j] == first + j, "ecs_flush_add_tasks: task % got handle %", first + j, handles[j]);
            }
            if (w > 1) mcr_queue_add(sc->task_queue, ecs_task_join, nullptr, handles, w);
        }
    }
}

// ---- Running ----

// Storage of every declared resource into the run; false when one has none (the run is skipped).
static bool run_resources(EcsRun* run, const EcsSystem* s) {
    run->resource_count = s->array_access_count;
    for (i32 i = 0; i < s->array_access_count; i++) {
        void* storage = ecs_resource_ptr(run->world, s->array_access[i].resource);
        // Resources before the missing one are already filled in and resource_count is set, so a
        // caller may not run the body after false.
        if (!storage) return false;
        run->resources[i] = storage;
    }
    return true;
}

static void run_init(EcsRun* run, EcsTask* task, u32 lane, u32 lanes) {
    EcsSystem* s = task->system;
    // The iterator is started before the other fields are filled, so nothing it initialises can
    // overwrite them.
    ecs_query_iter(run, s->query);
    run->world = s->query->world;
    run->dt = task->dt;
    run->step = task->step;
    run->lane = (u8)lane;
    run->lane_count = (u8)lanes;
}

// Publishes what this lane is running. While the lane tick is non-zero, writes made by the body
// are stamped with it instead of world_tick, which is how a change is tied to the task that made
// it. Threads whose slot lies outside the arrays publish nothing.
static void lane_enter(EcsWorld* world, EcsSystem* s, u64 tick) {
    u32 slot = ecs_lane_slot();
    if (slot >= world->lane_count) return;
    ecs_store_relaxed(world->scheduler->running[slot], s);
    ecs_store_relaxed(world->lane_ticks[slot], tick);
}

static void lane_leave(EcsWorld* world, u64 busy) {
    u32 slot = ecs_lane_slot();
    if (slot >= world->lane_count) return;
    world->scheduler->lanes[slot].busy += busy;
    // Zero means that no task runs here, so later writes on this lane fall back to world_tick.
    ecs_store_relaxed(world->lane_ticks[slot], (u64)0);
    ecs_store_relaxed(world->scheduler->running[slot], (EcsSystem*)nullptr);
}

void ecs_task_run(void* data) {
    EcsTask* task = (EcsTask*)data;
    EcsWorld* world = task->system->query->world;
    lane_enter(world, task->system, task->tick);
    EcsZone zone;
    zone_begin(&zone, task->system->name);
    task->start = os_now_ns();
    ecs_system_run(task);
    task->end = os_now_ns();
    zone_end(&zone);
    lane_leave(world, task->end - task->start);
}

// All lanes enter with the same task record, so the lane number comes from the thread context and
// not from task->lane. The body is called once per lane with a row count of 1 and divides the work
// itself, for example with ecs_run_lane_range.
void ecs_task_run_lockstep(void* data) {
    EcsTask* task = (EcsTask*)data;
    EcsSystem* s = task->system;
    EcsWorld* world = s->query->world;
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0;
    lane_enter(world, s, task->tick);
    EcsZone zone;
    zone_begin(&zone, s->name);
    u64 start = os_now_ns();
    EcsRun run;
    run_init(&run, task, lane, ctx ? ctx->lanes : 1);
    run.row_count = 1;
    if (run_resources(&run, s)) s->body(&run);
    u64 end = os_now_ns();
    // The record is shared, so one lane alone writes its times; the busy time below is still
    // counted for each lane.
    if (lane == 0) {
        task->start = start;
        task->end = end;
    }
    zone_end(&zone);
    lane_leave(world, end - start);
}

// Does no work; its task exists to give a wide set one handle that completes after all its lanes.
void ecs_task_join(void*) {}

// The last lane of a multi or balanced system to finish brings the query's seen ticks up to date;
// ticks written after the system's own tick stay visible as changes.
static void lanes_finished(EcsTask* task, u32 lanes) {
    // The fetch returns the count before this lane: with 4 lanes they see 0 to 3, and only the one
    // that sees 3 goes on. Every task of the set must therefore arrive here exactly once, even if
    // it ran no rows.
    if (ecs_fetch_add(*task->finished, 1u) + 1 != lanes) return;
    EcsQuery* query = task->system->query;
    if (!query->tracked) return;
    for (EcsQueryMatch* m = query->first_match; m; m = m->next) ecs_query_table_sync_to(m, task->tick);
}

// first counts from the start of the current table, not of the whole query. The entity pointer is
// moved to match, so the body indexes entities from 0.
static void body_call(EcsSystem* s, EcsRun* run, EcsTask* task, u32 first, u32 count) {
    run->first_row = first;
    run->row_count = (i32)count;
    run->entities = run->table->entities + first;
    task->rows += count;
    s->body(run);
}

void ecs_system_run(EcsTask* task) {
    EcsSystem* s = task->system;
    EcsWorld* world = s->query->world;
    ThreadContext* ctx = tctx_current();
    u32 lanes = ctx ? ctx->lanes : 1;
    EcsRun run;
    run_init(&run, task, task->lane, lanes);
    bool ok = run_resources(&run, s);
    // A system that runs once gets no table and a row count of 1; it does not walk the query.
    if (s->once) {
        if (!ok) return;
        run.first_row = 0;
        run.row_count = 1;
        run.row_base = 0;
        run.table = nullptr;
        s->body(&run);
        return;
    }
    if (s->kind == ecs_schedule_balanced) {
        if (ok) ecs_system_run_balanced(s, task, &run, lanes);
        else lanes_finished(task, lanes);
        return;
    }
    u32 row_base = 0;
    while (ok && ecs_query_next(&run)) {
        u32 rows = (u32)run.table->row_count;
        run.row_base = row_base;
        if (s->kind == ecs_schedule_single) {
            body_call(s, &run, task, 0, rows);
            if (s->query->tracked && run.match_cursor) {
                // No upper limit on the tick: the changes this body just made count as seen too,
                // so the system does not react to its own writes. Outside a task the lane tick is
                // 0 and those writes carried world_tick, so it is advanced to keep later writes
                // distinguishable from them.
                ecs_query_table_sync_to(run.match_cursor, ~0ull);
                if (!ecs_lane_tick(world)) ecs_world_tick_advance(world);
            }
        } else {
            // Every table is split across the lanes separately. A table with fewer rows than lanes
            // leaves some lanes an empty range, and those skip the body.
            u64 r = range_split(task->lane, lanes, rows);
            if (range_begin(r) < range_end(r)) body_call(s, &run, task, range_begin(r), range_end(r) - range_begin(r));
        }
        row_base += rows;
    }
    if (s->kind == ecs_schedule_multi) lanes_finished(task, lanes);
}

// Lanes claim ranges of one row numbering that runs through all matched tables, so a lane that
// finishes early takes more. Each lane counts the total and walks the tables itself; this only
// agrees between lanes because tables keep their rows while tasks run.
void ecs_system_run_balanced(EcsSystem* system, EcsTask* task, EcsRun* run, u32 lanes) {
    u32 total = 0;
    EcsIter count_it;
    ecs_query_iter(&count_it, system->query);
    while (ecs_query_next(&count_it)) total += (u32)count_it.table->row_count;
    LaneClaim claim;
    lane_claim_begin(&claim, task->claim, 1, total, 0);
    bool more = ecs_query_next(run);
    u32 row_base = 0;
    LaneClaimRange range;
    while (more && lane_claim_next(&claim, &range)) {
        u32 b = range.begin;
        while (b < range.end && more) {
            u32 rows = (u32)run->table->row_count;
            // Cuts a claimed range at table borders. With tables of 30 and 50 rows, the range 20
            // to 40 becomes rows 20 to 29 of the first and, once row_base is 30, rows 0 to 9 of
            // the second. The table cursor only moves forward, so it relies on a lane's claims
            // ascending.
            if (b < row_base + rows) {
                u32 end = range.end < row_base + rows ? range.end : row_base + rows;
                run->row_base = row_base;
                body_call(system, run, task, b - row_base, end - b);
                b = end;
            } else {
                row_base += rows;
                more = ecs_query_next(run);
            }
        }
    }
    lanes_finished(task, lanes);
}

// ---- Helpers for bodies ----

void ecs_run_columns(const EcsRun* run, const EcsQueryTerm* terms, i32 count, void** out) {
    // Two counters run beside i because resources and query terms are stored apart. For the terms
    // component, resource, component, the last one is i = 2 but query term k = 1, and the resource
    // is number 0. Extern terms advance neither counter and stay null.
    i32 resource = 0;
    i32 k = 0;
    for (i32 i = 0; i < count; i++) {
        const EcsQueryTerm* t = &terms[i];
        out[i] = nullptr;
        if (t->kind != ECS_TERM_COMPONENT) {
            out[i] = resource < run->resource_count ? run->resources[resource] : nullptr;
            resource++;
            continue;
        }
        if (ecs_term_is_extern(t)) continue;
        const EcsResolvedTerm* rt = k < run->query->term_count ? &run->query->terms[k] : nullptr;
        k++;
        if (!rt || !run->table) continue;
        i32 column = -1;
        // Which alternative of an OR is present differs by table, so the column is looked up by
        // id; an absent one leaves its output null.
        if (t->op == ECS_OP_OR) column = ecs_table_column_index(run->table, rt->id);
        else if (rt->column >= 0) column = run->columns[rt->column];
        if (column < 0) continue;
        const EcsColumn* col = &run->table->columns[column];
        // Already moved to the run's first row: bodies index from 0, not from first_row.
        out[i] = col->data + (u64)run->first_row * col->info->size;
    }
}

void ecs_run_mark_written(EcsRun* run, const EcsQueryTerm* terms, i32 count, const u32* written) {
    i32 k = 0;
    for (i32 i = 0; i < count; i++) {
        const EcsQueryTerm* t = &terms[i];
        if (t->kind != ECS_TERM_COMPONENT || ecs_term_is_extern(t)) continue;
        const EcsResolvedTerm* rt = k < run->query->term_count ? &run->query->terms[k] : nullptr;
        // Advanced before the written test, since unwritten components also occupy a query term;
        // written itself is indexed by i.
        k++;
        if (!written[i] || !rt || rt->column < 0 || !run->table) continue;
        i32 column = run->columns[rt->column];
        if (column >= 0) ecs_table_mark_changed(run->table, column);
    }
}

// Gives this lane its share of n items and overwrites the run's row window with it. Column
// pointers fetched afterwards start at the new first_row.
u64 ecs_run_lane_range(EcsRun* run, u32 n) {
    u64 r = range_split(run->lane, run->lane_count ? run->lane_count : 1, n);
    run->first_row = range_begin(r);
    run->row_count = (i32)(range_end(r) - range_begin(r));
    return r;
}

// ---- The flush ----

void ecs_flush(EcsWorld* world, f32 dt) {
    EcsFlushOptions options = {dt, 1, 0};
    ecs_flush_ex(world, &options);
}

void ecs_flush_ex(EcsWorld* world, const EcsFlushOptions* options) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERTF(ctx, "ecs_flush: the flush runs on the lanes of a lane scope");
    QV_ASSERTF(!ctx->in_wide, "ecs_flush inside lane_scope_run: flush from the default scope");
    EcsScheduler* sc = world->scheduler;
    bool main = ctx->lane == 0;
    // With no steps the flush adds no tasks but still passes every barrier and applies recorded
    // commands.
    i32 steps = options->steps > 0 ? options->steps : 0;
    const char* label = lane_enter_api("ecs_flush");
    ecs_last_world_set(world);
    EcsCommandBuffer* buffer = ecs_cmd_buffer_current(world);
    bool in_region = buffer->active != 0;
    EcsLaneReport* lr = lane_report(world);
    u64 flush_start = os_now_ns();

    i32 passes = 1;
    i32 steps_per_pass = steps;
    if (options->apply_commands_per_step && steps > 1) {
        if (in_region) {
            if (main)
                QV_LOG_ERROR("ecs", "ecs_flush_ex: apply_commands_per_step inside ecs_begin/ecs_end; the region's "
                                    "ecs_end applies them");
        } else {
            // Four steps then become four passes of one step, each followed by its commands,
            // instead of one pass holding all four. The step numbers stay 0 to 3 through r *
            // steps_per_pass.
            passes = steps;
            steps_per_pass = 1;
        }
    }
    // Lanes read the task queue's counters before its entry barrier, so the queue may only grow
    // while they all wait here. Every lane sees the same capacity and system count (neither
    // changes outside this point during a flush), so they all take the same branch.
    u64 need = (u64)(ctx->lanes + 1) * (sc->system_count ? sc->system_count : 1) *
               (u64)(steps_per_pass > 0 ? steps_per_pass : 1);
    if (need > QV_MCR_MAX_TASKS) need = QV_MCR_MAX_TASKS;
    if (need > sc->task_queue->capacity) {
        ECS_SYNC();
        if (main) mcr_queue_reserve(sc->task_queue, &world->allocator, (u32)need, 1);
        // The second barrier holds the other lanes until lane 0 has finished growing the queue.
        ECS_SYNC();
    }
    // Lane 0 keeps the task records, counters and claims here, so the scope has to outlive the
    // queue and the spread report of every pass.
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    EcsZone zone;
    for (i32 r = 0; r < passes; r++) {
        // Inside a region the buffer already holds commands that ecs_end will apply; a reset would
        // lose them.
        if (!in_region) ecs_cmd_buffer_reset(buffer);
        if (main) {
            if (!in_region) ecs_store(world->deferred, 1);
            // When nothing was queued by hand, every system not marked manual is queued. Later
            // passes find the queue filled and run the same one again.
            if (!sc->queue_count)
                for (u32 i = 0; i < sc->system_count; i++) {
                    EcsSystem* s = ecs_system_at(world, (i32)i);
                    if (s->queued_epoch != sc->epoch && !s->manual) ecs_system_queue(world, (i32)i);
                }
            zone_begin(&zone, "ecs_flush_append");
            u64 t0 = os_now_ns();
            ecs_flush_add_tasks(world, scope.arena, options->dt, steps_per_pass, r * steps_per_pass);
            lr->append += os_now_ns() - t0;
            zone_end(&zone);
        }
        u64 q0 = os_now_ns();
        mcr_queue_process(sc->task_queue);
        lr->queue += os_now_ns() - q0;
        if (main) {
            zone_begin(&zone, "ecs_flush_spreads");
            ecs_report_spreads(world);
            zone_end(&zone);
            // Spawns and commands are applied outside any task, so their writes are stamped with
            // world_tick.
            ecs_store(world->world_tick, ecs_tick_next(world));
        }
        if (!in_region) {
            zone_begin(&zone, "ecs_flush_spawn_apply");
            ecs_apply_spawns(world);
            zone_end(&zone);
            if (main) {
                // Switched off before the commands are applied; otherwise the mutations they make
                // would be recorded again instead of taking effect.
                ecs_store(world->deferred, 0);
                zone_begin(&zone, "ecs_flush_commands");
                u64 c0 = os_now_ns();
                ecs_apply_commands(world);
                lr->command += os_now_ns() - c0;
                zone_end(&zone);
            }
        }
        // Keeps other lanes from resetting their buffers for the next pass while lane 0 is still
        // applying commands. After the last pass the barrier at the end does this.
        if (r + 1 < passes) ECS_SYNC();
    }
    if (main) {
        // A new epoch makes every system's queued_epoch stale at once, without visiting the
        // systems.
        sc->epoch++;
        sc->queue_count = 0;
        sc->queue_chunks = 0;
        sc->queue_hash = 0;
    }
    temp_scope_end(scope);
    zone_begin(&zone, "ecs_flush_end_sync");
    // No lane returns to its caller until lane 0 has applied the commands and emptied the queue.
    ECS_SYNC();
    zone_end(&zone);
    lr->flush += os_now_ns() - flush_start;
    if (main) sc->flush_count++;
    lane_leave_api(label);
}
