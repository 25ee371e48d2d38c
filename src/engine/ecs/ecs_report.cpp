// ecs_report.cpp: the scheduling report (declared in ecs_report.h): per-pass accounting from the
// task records, the critical path through the task graph, misuse warnings, windows, the text and
// the flush statistics.
#include "engine/ecs/ecs_report.h"

#include "engine/ecs/internal/ecs_internal.h"
#include "engine/perf_stats.h"
#include "lib/fmt.h"
#include "os/os_log.h"
#include "os/os_time.h"

// The division runs in f64 and only the result is narrowed to f32, so a large nanosecond count
// keeps its precision until the end: 1500 ns gives 1.5.
f32 ecs_ns_to_us(u64 ns) {
    return (f32)((f64)ns / 1000.0);
}

const char* ecs_report_kind_name(u32 kind) {
    switch (kind) {
        case ecs_schedule_single: return "single";
        case ecs_schedule_balanced: return "balanced";
        case ecs_schedule_lockstep: return "lockstep";
        default: return "multi";
    }
}

// The other report functions read world->report without a null test, apart from destroy, so this
// has to run before them.
void ecs_report_init(EcsWorld* world) {
    world->report = (EcsReport*)ecs_world_alloc(world, sizeof(EcsReport), 64);
    ecs_report_limits_default(world);
}

// Closing reads the systems and their names, so the world's systems must still exist here. A
// window cut short this way is still averaged over the frames it really covered.
void ecs_report_destroy(EcsWorld* world) {
    EcsReport* r = world->report;
    if (r && r->printing && r->measuring && r->passes) ecs_report_window_close(world);
}

// Both limits are compared with a strict greater-than, so a run exactly at a limit does not warn.
void ecs_report_set_limits(EcsWorld* world, u32 rows, u32 us) {
    world->report->rows_limit = rows;
    world->report->time_limit = us;
}

void ecs_report_limits_default(EcsWorld* world) {
    ecs_report_set_limits(world, 1000, 250);
}

// Printing needs measurements, so turning it on also starts measuring. Turning it off leaves
// measuring running, and a window that is already open is kept rather than restarted.
void ecs_report_enable(EcsWorld* world, i32 on) {
    if (!world) return;
    EcsReport* r = world->report;
    r->printing = on;
    if (on && !r->measuring) {
        ecs_report_window_open(world);
        r->measuring = 1;
    }
}

// Only the step from off to on opens a window, which drops the per-system sums that
// ecs_report_account gathered while measuring was off. Calling it again with on set does not
// disturb the open window.
void ecs_report_set(EcsWorld* world, i32 on) {
    EcsReport* r = world->report;
    if (on && !r->measuring) ecs_report_window_open(world);
    r->measuring = on;
}

i32 ecs_report_enabled(const EcsWorld* world) {
    return world->report->measuring;
}

// The warned bits, the warning counters and the spreads are left alone: warnings must outlast a
// window, and the spreads are drained by their own readers.
void ecs_report_system_reset(EcsSystem* s) {
    s->runs = s->rows = s->busy = s->wall = s->critical = s->imbalance_samples = 0;
    s->imbalance_sum = 0;
}

static u64 frame_counter(void) {
    return perf_stats_summary(0).total_frames;
}

// The rows and the summary of the last closed window stay as they are, so ecs_report_last and
// ecs_report_text keep answering while the new window fills.
void ecs_report_window_open(EcsWorld* world) {
    EcsReport* r = world->report;
    for (u32 i = 0; i < ecs_system_count(world); i++) ecs_report_system_reset(ecs_system_at(world, (i32)i));
    r->passes = r->busy_sum = r->capacity = r->wall = r->critical = 0;
    r->window_start = os_now_ns();
    r->window_frame = frame_counter();
}

// ---- Warnings ----

i32 ecs_report_warn_latch(EcsSystem* s, bool condition, u16* counter, u32 bit) {
    // One pass without the condition restarts the streak: seven bad passes, a good one and seven
    // more bad ones report nothing.
    if (!condition) {
        *counter = 0;
        return 0;
    }
    // The counter stops at the threshold, so a condition that holds for a long time cannot wrap
    // the u16 and look like a new streak.
    if (*counter < ECS_REPORT_WARN_PASSES) (*counter)++;
    // The bit in warned makes this return 1 once for each system and condition, on the eighth bad
    // pass in a row. Later streaks stay silent because the bit is not cleared when the condition
    // ends.
    if (*counter < ECS_REPORT_WARN_PASSES || (s->warned & bit)) return 0;
    s->warned |= bit;
    return 1;
}

// Takes the figures of one run of one system, not window sums. Bits 1, 2 and 4 are the ones
// ecs_report_text turns into its WARN marks, so the two must change together. Balanced and
// lockstep systems pass through without a check.
void ecs_report_warn(EcsWorld* world, EcsSystem* s, u32 width, u64 rows, u64 busy, u64 longest) {
    EcsReport* r = world->report;
    if (s->kind == ecs_schedule_single) {
        if (ecs_report_warn_latch(s, rows > r->rows_limit, &s->warn_rows, 1))
            QV_LOG_WARN("ecs",
                        "ecs report: single system '%' walks % rows a run (limit %): its rows wait on one lane. "
                        "Per-entity work belongs in the lanes, with a light single gathering the results (wiki "
                        "engine/ecs, System kinds)",
                        s->name, rows, r->rows_limit);
        f32 us = ecs_ns_to_us(busy);
        if (ecs_report_warn_latch(s, us > (f32)r->time_limit, &s->warn_time, 2))
            QV_LOG_WARN("ecs",
                        "ecs report: single system '%' takes % us a run (limit %) while the other lanes have nothing "
                        "of it to do (wiki engine/ecs, System kinds)",
                        s->name, fmt_arg_f64_exact(us, 1), r->time_limit);
    } else if (s->kind == ecs_schedule_multi && width >= 2) {
        // The longest lane over the mean lane. With 4 lanes, 1000 us busy in total and 700 us on
        // the longest, the mean is 250 us and the result 2.8. A run with no measured time gives 0
        // instead of dividing by zero.
        f64 imbalance = busy ? (f64)width * (f64)longest / (f64)busy : 0;
        f32 longest_us = ecs_ns_to_us(longest);
        // The time limit keeps short systems quiet, where a lopsided split costs next to nothing.
        if (ecs_report_warn_latch(s, imbalance > 2.0 && longest_us > (f32)r->time_limit, &s->warn_imbalance, 4))
            QV_LOG_WARN("ecs",
                        "ecs report: system '%' has one lane at % us, % x the mean: its rows cost unevenly, so the "
                        "other lanes wait. ecs_schedule_balanced claims rows as lanes free up",
                        s->name, fmt_arg_f64_exact(longest_us, 1), fmt_arg_f64_exact(imbalance, 2));
    }
}

// ---- Accounting a pass ----

static u64 task_ns(const EcsTask* t) {
    // The times are unsigned, so a task whose end is not after its start counts as zero instead of
    // wrapping to a huge duration.
    return t->end > t->start ? t->end - t->start : 0;
}

static u32 scope_lanes(void) {
    ThreadContext* ctx = tctx_current();
    return ctx ? ctx->lanes : 1;
}

// sets[ts] points at widths[ts] task records of one system, and each set needs at least one
// because tasks[0] names the system. Warnings and per-system sums are updated even with measuring
// off; only the critical path and the window totals depend on it.
void ecs_report_account(EcsWorld* world, EcsTask* const* sets, const u8* widths, u32 count) {
    EcsReport* r = world->report;
    u32 lanes = scope_lanes();
    u64 earliest = ~0ull, latest = 0, total_busy = 0;
    for (u32 ts = 0; ts < count; ts++) {
        const EcsTask* tasks = sets[ts];
        u32 w = widths[ts];
        EcsSystem* s = tasks[0].system;
        u64 busy = 0, first = ~0ull, last = 0, longest = 0, rows = 0;
        for (u32 j = 0; j < w; j++) {
            u64 d = task_ns(&tasks[j]);
            busy += d;
            if (tasks[j].start < first) first = tasks[j].start;
            if (tasks[j].end > last) last = tasks[j].end;
            if (d > longest) longest = d;
            rows += tasks[j].rows;
        }
        // A lockstep system is charged for every lane, to match the capacity below: 100 us
        // recorded on 8 lanes counts as 800 us busy.
        if (s->kind == ecs_schedule_lockstep) busy *= lanes;
        ecs_report_warn(world, s, w, rows, busy, longest);
        s->busy += busy;
        s->wall += last > first ? last - first : 0;
        s->runs++;
        s->rows += rows;
        // A single task has no imbalance, and zero busy time would divide by zero, so neither adds
        // a sample. The window later averages the samples evenly, whatever the length of each run.
        if (w >= 2 && busy > 0) {
            s->imbalance_samples++;
            s->imbalance_sum += (f64)longest * (f64)w / (f64)busy;
        }
        if (first < earliest) earliest = first;
        if (last > latest) latest = last;
        total_busy += busy;
    }
    if (!r->measuring || !count) return;
    ecs_report_critical_path(world, sets, widths, count);
    u64 wall = latest > earliest ? latest - earliest : 0;
    r->wall += wall;
    r->passes++;
    r->busy_sum += total_busy;
    r->lanes = lanes;
    // The lane time the pass could have used, the divisor of utilization. A wall time of 100 us on
    // 8 lanes offers 800 us, so 400 us of busy time is a utilization of 0.5.
    r->capacity += (u64)lanes * wall;
    // The age is tested only after a pass has been added, so a window lasts at least
    // ECS_REPORT_WINDOW_NS, and longer when passes are rare. Closing resets the totals, so it has
    // to come last.
    if (os_now_ns() - r->window_start >= ECS_REPORT_WINDOW_NS) ecs_report_window_close(world);
}

// Finds the most expensive chain of dependent tasks in one pass, adds its length to the window and
// charges each task on it to its system.
void ecs_report_critical_path(EcsWorld* world, EcsTask* const* sets, const u8* widths, u32 count) {
    const EcsSchedule* sched = &world->scheduler->current;
    u32 n = (u32)sched->count;
    // The dependency tables describe the current schedule, so a pass with a different number of
    // sets cannot be matched to them and adds nothing.
    if (!n || count != n * (u32)sched->steps) return;
    u32 total = sched->tasks_per_step * (u32)sched->steps;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u64* finish = arena_push_array(scope.arena, u64, total);
    i32* pred = arena_push_array(scope.arena, i32, total);
    EcsTask** task_of = arena_push_array(scope.arena, EcsTask*, total);
    u32 h = 0;
    for (u32 ts = 0; ts < count; ts++) {
        u32 w = widths[ts];
        for (u32 j = 0; j < w; j++) task_of[h + j] = &sets[ts][j];
        // A set wider than one task owns an extra slot after its tasks. Widths 4, 1 and 2 fill
        // slots 0-3, 5 and 6-7, leaving 4 and 8 without a record. The null tests below count such
        // a slot as free of cost, which relies on the array starting zeroed.
        h += w + (w > 1 ? 1 : 0);
    }
    u32 best = 0;
    // finish[t] is the earliest end of t given its dependencies, so every dependency must have a
    // lower index than t. If A takes 100, and B (50) and C (80) both wait for A, the finishes are
    // 100, 150 and 180, and the path is A, C.
    for (u32 t = 0; t < total; t++) {
        const u16* deps = sched->task_deps + sched->task_offsets[t];
        u64 longest = 0;
        i32 from = -1;
        // The first dependency is taken even when its finish is 0, so the chain back through pred
        // is not broken by tasks without cost.
        for (u32 d = 0; d < sched->task_counts[t]; d++)
            if (from < 0 || finish[deps[d]] > longest) {
                longest = finish[deps[d]];
                from = deps[d];
            }
        finish[t] = longest + (task_of[t] ? task_ns(task_of[t]) : 0);
        pred[t] = from;
        if (finish[t] > finish[best]) best = t;
    }
    world->report->critical += total ? finish[best] : 0;
    // Walks back from the task that finishes last. The times charged here add up to finish[best],
    // which lets critical_share be read as a part of the whole path.
    for (i32 t = total ? (i32)best : -1; t >= 0; t = pred[t])
        if (task_of[t]) task_of[t]->system->critical += task_ns(task_of[t]);
    temp_alloc_scope_end(&scope);
}

// Accounting must come first, because the set list is cleared at the end. The spreads, gap and
// serial time gathered here are kept apart from the windows and run on until ecs_flush_stats or
// ecs_report_system_spreads drains them.
void ecs_report_spreads(EcsWorld* world) {
    EcsScheduler* sc = world->scheduler;
    EcsReport* r = world->report;
    ecs_report_account(world, sc->set_tasks, sc->set_widths, sc->set_count);
    u64 previous_end = 0;
    bool have_previous = false;
    for (u32 ts = 0; ts < sc->set_count; ts++) {
        const EcsTask* tasks = sc->set_tasks[ts];
        u32 w = sc->set_widths[ts];
        // A lone task goes to serial time and leaves previous_end alone, so its duration also
        // falls into the gap between the wide sets around it.
        if (w == 1) {
            r->serial += task_ns(&tasks[0]);
            continue;
        }
        u64 first = ~0ull, last = 0;
        for (u32 j = 0; j < w; j++) {
            if (tasks[j].start < first) first = tasks[j].start;
            if (tasks[j].end > last) last = tasks[j].end;
        }
        u64 end_spread = 0, start_spread = 0;
        // Idle time summed over the set's tasks: ends at 70, 90 and 100 give an end spread of 30 +
        // 10 + 0 = 40.
        for (u32 j = 0; j < w; j++) {
            end_spread += last - tasks[j].end;
            start_spread += tasks[j].start - first;
        }
        EcsSystem* s = tasks[0].system;
        r->end_spread += end_spread;
        r->start_spread += start_spread;
        s->end_spread += end_spread;
        s->start_spread += start_spread;
        // The gap is weighted by the tasks that waited. Sets that overlap are skipped, since the
        // unsigned difference would wrap.
        if (have_previous && previous_end < first) r->queue_gap += (first - previous_end) * w;
        previous_end = last;
        have_previous = true;
    }
    // With the list emptied, a second call before the next pass counts nothing twice.
    sc->set_tasks = nullptr;
    sc->set_widths = nullptr;
    sc->set_count = 0;
}

// ---- Windows ----

void ecs_report_window_close(EcsWorld* world) {
    EcsReport* r = world->report;
    u64 frames = frame_counter() - r->window_frame;
    // When no frame was counted during the window, the averages become per pass instead of per
    // frame.
    if (!frames) frames = r->passes;
    f64 per = frames ? 1.0 / (f64)frames : 0.0;
    u32 systems = ecs_system_count(world);
    u32 with_runs = 0;
    for (u32 i = 0; i < systems; i++) with_runs += ecs_system_at(world, (i32)i)->runs != 0;
    // The table is rebuilt from scratch below, so growing it copies nothing; the doubling keeps
    // later windows from allocating each time another system runs.
    if (r->row_capacity < with_runs) {
        r->row_capacity = with_runs * 2;
        r->rows = (EcsReportRow*)ecs_world_alloc(world, sizeof(EcsReportRow) * r->row_capacity, 16);
    }
    r->row_count = 0;
    EcsSystem* critical = nullptr;
    for (u32 i = 0; i < systems; i++) {
        EcsSystem* s = ecs_system_at(world, (i32)i);
        if (s->critical && (!critical || s->critical > critical->critical)) critical = s;
        if (!s->runs) continue;
        EcsReportRow row = {s->name,
                            (i32)s->kind,
                            s->warned,
                            (f32)(s->runs * per),
                            (f32)(s->rows * per),
                            (f32)(ecs_ns_to_us(s->busy) * per),
                            (f32)(ecs_ns_to_us(s->wall) * per),
                            s->imbalance_samples ? (f32)(s->imbalance_sum / (f64)s->imbalance_samples) : 0.0f,
                            (f32)(ecs_ns_to_us(s->critical) * per)};
        u32 at = r->row_count;
        // Insertion keeps the rows sorted by busy time, largest first, so a reader that cuts the
        // table short still gets the costliest systems. Equal rows stay in system order.
        while (at > 0 && r->rows[at - 1].busy < row.busy) {
            r->rows[at] = r->rows[at - 1];
            at--;
        }
        r->rows[at] = row;
        r->row_count++;
    }
    EcsReportSummary* sum = &r->summary;
    sum->frames = (u32)frames;
    sum->flushes = (u32)r->passes;
    sum->lanes = r->lanes;
    sum->rows = r->row_count;
    sum->utilization = r->capacity ? (f32)((f64)r->busy_sum / (f64)r->capacity) : 0.0f;
    sum->queue_us = (f32)(ecs_ns_to_us(r->wall) * per);
    sum->critical_us = (f32)(ecs_ns_to_us(r->critical) * per);
    // The CPU average looks at no more than 96 frames, even when the window held more.
    sum->cpu_ms = perf_stats_summary(frames < 96 ? (u32)frames : 96).avg_cpu_ms;
    sum->critical_system = critical ? critical->name : nullptr;
    sum->critical_share = critical && r->critical ? (f32)((f64)critical->critical / (f64)r->critical) : 0.0f;
    // The text is built from the summary and rows, so both must be complete by now, and it is
    // logged before the scope that owns its memory ends.
    if (r->printing && r->passes) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        String text = ecs_report_text(world, &scope.allocator, 16);
        QV_LOG_INFO("ecs", "%", text);
        temp_alloc_scope_end(&scope);
    }
    // Clears the totals used above, so nothing after this line may read them.
    ecs_report_window_open(world);
}

// ---- Text and figures ----

String ecs_report_text(const EcsWorld* world, Allocator* allocator, u32 max_rows) {
    const EcsReport* r = world->report;
    const EcsReportSummary* s = &r->summary;
    StringBuilder sb = sb_create(4096, allocator);
    // The returned text lives in the builder's memory, so the caller must keep the allocator's
    // memory alive while using it.
    if (!s->flushes) {
        sb_append_cstr(&sb, "ecs report: no closed window yet");
        return String{sb_cstr(&sb), (u32)sb_len(&sb)};
    }
    sb_fmt(&sb,
           "ecs report: % frames, % flushes, % lanes: utilization % pct, % us of queue a frame, critical path % us, "
           "critical system '%' (% pct of the path)",
           FMT_ARGS(s->frames, s->flushes, s->lanes, fmt_arg_f64_exact(s->utilization * 100.0, 2),
                    fmt_arg_f64_exact(s->queue_us, 1), fmt_arg_f64_exact(s->critical_us, 1),
                    s->critical_system ? s->critical_system : "none", fmt_arg_f64_exact(s->critical_share * 100.0, 1)));
    u32 shown = r->row_count < max_rows ? r->row_count : max_rows;
    for (u32 i = 0; i < shown; i++) {
        const EcsReportRow* row = &r->rows[i];
        // The four percent signs at the end are four separate placeholders, the critical time and
        // the three warning marks, not escapes. Adding a column means changing the format and the
        // argument list together.
        sb_fmt(&sb, "\n  % (%): rows % us % wall_us % imbalance % critical_us %%%%",
               FMT_ARGS(row->name ? row->name : "", ecs_report_kind_name((u32)row->kind), fmt_arg_f64_exact(row->rows, 1),
                        fmt_arg_f64_exact(row->busy, 1), fmt_arg_f64_exact(row->wall, 1),
                        fmt_arg_f64_exact(row->imbalance, 3), fmt_arg_f64_exact(row->critical, 1),
                        row->warned & 1 ? " WARN rows" : "", row->warned & 2 ? " WARN time" : "",
                        row->warned & 4 ? " WARN imbalance" : ""));
    }
    if (shown < r->row_count) sb_fmt(&sb, "\n  and % more", FMT_ARGS(r->row_count - shown));
    return String{sb_cstr(&sb), (u32)sb_len(&sb)};
}

String ecs_report_text_all(const EcsWorld* world, Allocator* allocator) {
    return ecs_report_text(world, allocator, world->report->row_count);
}

// Both rows and count may be null. The return value is the number of rows that fit in max_rows,
// even when none are copied. The names in the copies still point at the systems' own strings.
u32 ecs_report_last(EcsReportSummary* out, const EcsWorld* world, EcsReportRow* rows, u32 max_rows, u32* count) {
    const EcsReport* r = world->report;
    *out = r->summary;
    u32 n = r->row_count < max_rows ? r->row_count : max_rows;
    if (rows && n) memcpy(rows, r->rows, sizeof(EcsReportRow) * n);
    if (count) *count = n;
    return n;
}

// Reading drains: the flush count, spreads and lane records are zeroed, so each call covers the
// time since the one before, and two readers would split the figures between them. The per-system
// spreads are not touched.
void ecs_flush_stats(EcsFlushStats* out, EcsWorld* world) {
    EcsScheduler* sc = world->scheduler;
    EcsReport* r = world->report;
    *out = EcsFlushStats{};
    out->flushes = (u32)sc->flush_count;
    sc->flush_count = 0;
    out->end_spread = ecs_ns_to_us(r->end_spread);
    out->start_spread = ecs_ns_to_us(r->start_spread);
    out->queue_gap = ecs_ns_to_us(r->queue_gap);
    out->serial = ecs_ns_to_us(r->serial);
    r->end_spread = r->start_spread = r->queue_gap = r->serial = 0;
    for (u32 i = 0; i < world->lane_count; i++) {
        EcsLaneReport* l = &sc->lanes[i];
        f32 flush = ecs_ns_to_us(l->flush), queue = ecs_ns_to_us(l->queue), busy = ecs_ns_to_us(l->busy);
        out->append_sum += ecs_ns_to_us(l->append);
        out->command_sum += ecs_ns_to_us(l->command);
        out->flush_sum += flush;
        out->queue_sum += queue;
        out->busy_sum += busy;
        if (flush > out->flush_max) out->flush_max = flush;
        if (queue > out->queue_max) out->queue_max = queue;
        if (busy > out->busy_max) out->busy_max = busy;
        out->lanes_with_flush += l->flush != 0;
        *l = EcsLaneReport{};
    }
}

u32 ecs_report_system_spreads(EcsWorld* world, EcsSystemSpread* out, u32 max) {
    u32 n = 0;
    for (u32 i = 0; i < ecs_system_count(world); i++) {
        EcsSystem* s = ecs_system_at(world, (i32)i);
        if (!s->end_spread && !s->start_spread) continue;
        // Systems that did not fit keep their spreads, so a later call can still return them; only
        // those written out are reset.
        if (n >= max) break;
        out[n++] = EcsSystemSpread{s->name, ecs_ns_to_us(s->end_spread), ecs_ns_to_us(s->start_spread)};
        s->end_spread = s->start_spread = 0;
    }
    return n;
}
