// Frame statistics: the 96-frame ring and its summary, CPU perf scopes, the end-of-frame step,
// the caller-owned frame history and the renderer's frame facts.
#include "engine/perf_stats.h"

#include <string.h>

#include "engine/internal/perf_stats_state.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Gathers frame timings in one static PerfState, which the GPU scope code shares through
// perf_state. During a frame perf_stats_push and perf_scope_end add time to named accumulators;
// the end-of-frame step then resolves the GPU timers, moves the accumulators to last_ms and drops
// open scopes. That step runs from perf_stats_end_frame or else from perf_stats_record_frame, and
// step_done tells the latter not to repeat it. Summaries read the newest frames back out of a
// ring, and the frame history does the same on a record its caller owns.
static PerfState g_perf;

PerfState* perf_state(void) {
    return &g_perf;
}

bool perf_scope_name_store(char* slot, const char* name) {
    u32 length = cstr_len(name);
    if (length >= PERF_NAME_BYTES) {
        QV_LOG_ERROR("engine", "perf scope '%' is % chars, the limit is %; not timed", name, length,
                     PERF_NAME_BYTES - 1);
        return false;
    }
    memcpy(slot, name, length + 1);
    return true;
}

// ---- Selection ----

f32 perf_select_kth(f32* values, u32 count, u32 k) {
    if (!count || k >= count) return 0.0f;
    u32 lo = 0, hi = count - 1;
    while (lo < hi) {
        f32 pivot = values[lo + (hi - lo) / 2];
        u32 i = lo, j = hi;
        // Afterwards lo..j holds values up to the pivot and i..hi values from the pivot up;
        // anything between equals the pivot.
        while (i <= j) {
            while (values[i] < pivot) i++;
            while (values[j] > pivot) j--;
            if (i <= j) {
                f32 t = values[i];
                values[i] = values[j];
                values[j] = t;
                i++;
                // j is unsigned: decrementing it at 0 would wrap and index far past the array.
                if (j == 0) break;
                j--;
            }
        }
        // Only the side holding k is searched further; if k fell between j and i, its value is
        // already in place.
        if (k <= j)
            hi = j;
        else if (k >= i)
            lo = i;
        else
            break;
    }
    return values[k];
}

// Nearest rank: index ceil(n × q) − 1, computed in single precision; 0 when that is below 1.
static u32 rank_index(u32 n, f32 q) {
    // For n = 96 and q = 0.99 the product is 95.04, so the index is 95: over a full ring or less,
    // p99 is the longest frame.
    f32 c = __builtin_ceilf((f32)n * q);
    return c >= 1.0f ? (u32)c - 1 : 0;
}

// ---- Frame ring ----

PerfSummary perf_stats_summary(u32 n) {
    PerfSummary s = {};
    u64 recorded = g_perf.frames_recorded;
    u32 kept = recorded < PERF_RING_FRAMES ? (u32)recorded : PERF_RING_FRAMES;
    if (n == 0 || n > kept) n = kept;
    s.total_frames = recorded;
    if (n == 0) return s;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    f32* scratch = (f32*)arena_push(scope.arena, n * sizeof(f32), 16, 0);
    f64 frame = 0, cpu = 0, gpu = 0;
    for (u32 i = 0; i < n; i++) {
        // n never exceeds recorded, so the difference cannot go below 0. With 100 recorded and n =
        // 3 the slots are 1, 2 and 3, oldest first.
        u32 slot = (u32)((recorded + i - n) % PERF_RING_FRAMES);
        // The selection below reorders its input, so it gets a copy and the ring keeps its frame
        // order.
        scratch[i] = g_perf.frame_ms[slot];
        frame += g_perf.frame_ms[slot];
        cpu += g_perf.cpu_ms[slot];
        gpu += g_perf.gpu_ms[slot];
    }
    s.frames = n;
    s.avg_frame_ms = (f32)(frame / n);
    s.avg_cpu_ms = (f32)(cpu / n);
    s.avg_gpu_ms = (f32)(gpu / n);
    s.fps = s.avg_frame_ms > 0.001f ? 1000.0f / s.avg_frame_ms : 0.0f;
    s.p99_frame_ms = perf_select_kth(scratch, n, rank_index(n, 0.99f));
    temp_scope_end(scope);
    return s;
}

u32 perf_stats_frame_times(f32* out, u32 n) {
    u64 recorded = g_perf.frames_recorded;
    u32 kept = recorded < PERF_RING_FRAMES ? (u32)recorded : PERF_RING_FRAMES;
    // Unlike in perf_stats_summary, n = 0 here copies nothing.
    if (n > kept) n = kept;
    for (u32 i = 0; i < n; i++) out[i] = g_perf.frame_ms[(recorded + i - n) % PERF_RING_FRAMES];
    return n;
}

// ---- CPU perf scopes ----

void perf_stats_push(const char* name) {
    if (!is_main_thread()) return;
    PerfCpuScopes* c = &g_perf.cpu;
    // Depth is counted before any early return, so each perf_scope_end matches its push even when
    // the scope is too deep to store.
    u32 d = c->depth++;
    if (d >= PERF_CPU_NAMES) return;
    i32 index = -1;
    if (d < PERF_CPU_TIMED_DEPTH) {
        for (u32 i = 0; i < c->name_count; i++)
            if (cstr_eq(c->names[i], name)) {
                index = (i32)i;
                break;
            }
        // The count grows only after the name is stored, so a rejected name uses up no slot. Index
        // -1 marks a scope that is nested but untimed.
        if (index < 0 && c->name_count < PERF_CPU_NAMES &&
            perf_scope_name_store(g_perf.cpu_slots[c->name_count], name)) {
            c->names[c->name_count] = g_perf.cpu_slots[c->name_count];
            index = (i32)c->name_count++;
        }
    }
    // The clock is read last, which keeps the name search out of the measured time.
    g_perf.stack[d] = {index, os_now_ns()};
}

void perf_scope_end(void) {
    if (!is_main_thread()) return;
    PerfCpuScopes* c = &g_perf.cpu;
    if (c->depth == 0) return;
    u32 d = --c->depth;
    if (d >= PERF_CPU_NAMES || g_perf.stack[d].name < 0) return;
    // Scopes sharing a name add up, and a nested scope's time is also part of the scope around it.
    c->acc_ms[g_perf.stack[d].name] += (f32)os_ns_to_ms(os_ns_elapsed(os_now_ns(), g_perf.stack[d].start_ns));
}

const PerfCpuScopes* perf_cpu_scopes(void) {
    return &g_perf.cpu;
}

void perf_cpu_frame_reset(void) {
    for (u32 i = 0; i < g_perf.cpu.name_count; i++) g_perf.cpu.acc_ms[i] = 0;
    g_perf.cpu.depth = 0;
}

// ---- Frames ----

static void perf_frame_end_step(void) {
    g_perf.step_done = true;
    // The resolve must come before perf_gpu_frame_reset, which zeroes the per-name use counts that
    // the resolve loops over.
    perf_gpu_resolve();
    PerfCpuScopes* c = &g_perf.cpu;
    for (u32 i = 0; i < c->name_count; i++) {
        c->last_ms[i] = c->acc_ms[i];
        c->acc_ms[i] = 0;
    }
    c->depth = 0;  // scopes left open are dropped
    perf_gpu_frame_reset();
}

void perf_stats_begin_frame(void) {
    if (is_main_thread()) g_perf.frame_begin_ns = os_now_ns();
}

bool perf_stats_end_frame(void) {
    if (!is_main_thread()) return false;
    perf_frame_end_step();
    u64 ns = os_ns_elapsed(os_now_ns(), g_perf.frame_begin_ns);
    return perf_window_step((f32)os_ns_to_ms(ns ? ns : 1));
}

void perf_stats_record_frame(f32 frame_ms, f32 cpu_ms, f32 gpu_ms) {
    if (!is_main_thread()) return;
    // Read before the step below, which sets the flag itself.
    bool done = g_perf.step_done;
    u32 slot = (u32)(g_perf.frames_recorded % PERF_RING_FRAMES);
    g_perf.frame_ms[slot] = frame_ms;
    g_perf.cpu_ms[slot] = cpu_ms;
    g_perf.gpu_ms[slot] = gpu_ms;
    g_perf.frames_recorded++;
    // If perf_stats_end_frame already ran, both the step and the window step are skipped, so the
    // frame is not counted twice.
    if (!done) {
        perf_frame_end_step();
        if (g_perf.window_requested) perf_window_step(cpu_ms);
    }
    // Cleared on both paths, so the next frame starts with its step still due.
    g_perf.step_done = false;
}

// ---- Frame history ----

void frame_history_push(FrameHistory* h, f32 work_ms, f32 interval_ms, f32 gpu_ms) {
    u32 slot = (u32)(h->count % FRAME_HISTORY_FRAMES);
    h->work_ms[slot] = work_ms;
    h->interval_ms[slot] = interval_ms;
    h->gpu_ms[slot] = gpu_ms;
    h->count++;
}

FrameHistorySummary frame_history_summary(const FrameHistory* h, u32 n, f32 budget_ms) {
    FrameHistorySummary s = {};
    u32 kept = h->count < FRAME_HISTORY_FRAMES ? (u32)h->count : FRAME_HISTORY_FRAMES;
    if (n == 0 || n > kept) n = kept;
    if (n == 0) return s;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    f32* scratch = (f32*)arena_push(scope.arena, n * sizeof(f32), 16, 0);
    f64 work = 0, gpu = 0, interval = 0;
    for (u32 i = 0; i < n; i++) {
        u32 slot = (u32)((h->count + i - n) % FRAME_HISTORY_FRAMES);
        f32 w = h->work_ms[slot];
        scratch[i] = w;
        // Strict comparison: a frame exactly on budget is not counted.
        if (budget_ms < w) s.over_budget++;
        if (w > s.max_ms) s.max_ms = w;
        work += w;
        gpu += h->gpu_ms[slot];
        interval += h->interval_ms[slot];
    }
    s.frames = n;
    s.avg_ms = (f32)(work / n);
    s.avg_gpu_ms = (f32)(gpu / n);
    s.avg_interval_ms = (f32)(interval / n);
    // Selection only permutes scratch, so the second call still sees all n values. For n = 4 the
    // p50 is index 1, the lower of the two middle values.
    s.p50_ms = perf_select_kth(scratch, n, rank_index(n, 0.5f));
    s.p99_ms = perf_select_kth(scratch, n, rank_index(n, 0.99f));
    temp_scope_end(scope);
    return s;
}

// ---- Renderer facts ----

void perf_render_info_set(const PerfRenderInfo* info) {
    // The copy is shallow: the upscaler text must outlive its use through this record.
    if (is_main_thread()) g_perf.render_info = *info;
}

PerfRenderInfo perf_render_info_get(void) {
    return g_perf.render_info;
}

void perf_stats_reset(void) {
    // The GPU part resets itself because its timers have to be destroyed before their tables are
    // cleared.
    perf_gpu_reset();
    perf_window_reset();
    memset(g_perf.frame_ms, 0, sizeof g_perf.frame_ms);
    memset(g_perf.cpu_ms, 0, sizeof g_perf.cpu_ms);
    memset(g_perf.gpu_ms, 0, sizeof g_perf.gpu_ms);
    g_perf.frames_recorded = 0;
    g_perf.frame_begin_ns = 0;
    g_perf.step_done = false;
    g_perf.cpu = {};
    g_perf.render_info = {};
}
