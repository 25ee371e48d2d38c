// GPU perf scopes over the backend's named timers: the name and timer tables, the per-frame
// resolve into spans and attributed times with their 20-frame history, and the profiling level.
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/internal/perf_stats_state.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

static const PerfGpuTimerOps k_backend_timers = {gpu_create_timer, gpu_destroy_timer, gpu_timer_begin, gpu_timer_end,
                                                 gpu_timer_span};
static const PerfGpuTimerOps* g_timer_ops = &k_backend_timers;

void perf_gpu_timer_ops_set(const PerfGpuTimerOps* ops) {
    g_timer_ops = ops ? ops : &k_backend_timers;
}

static bool timer_valid(GpuTimer timer) {
    return (timer >> 32) != 0;
}

void perf_gpu_scope_begin(const char* name) {
    bool main = is_main_thread();
    if (main) gpu_debug_marker(name);
    PerfState* s = perf_state();
    if (s->gpu_profile_level == 0 || !main || s->gpu_open_name != -1) return;
    PerfGpuScopes* g = &s->gpu;
    i32 index = -1;
    for (u32 i = 0; i < g->gpu_name_count; i++)
        if (g->names[i] && cstr_eq(g->names[i], name)) {
            index = (i32)i;
            break;
        }
    if (index < 0) {
        if (g->gpu_name_count >= PERF_GPU_NAMES || !perf_scope_name_store(s->gpu_slots[g->gpu_name_count], name))
            return;
        g->names[g->gpu_name_count] = s->gpu_slots[g->gpu_name_count];
        index = (i32)g->gpu_name_count++;
    }
    u32 u = s->gpu_scopes_used[index];
    if (u >= PERF_GPU_TIMERS_PER_NAME) return;
    if (u >= s->gpu_timers_created[index]) {
        // Timers are made on first need and reused in later frames: one per instance of the name.
        if (s->gpu_timer_total >= PERF_GPU_TIMERS_TOTAL) return;
        GpuTimer timer = g_timer_ops->create(s->gpu_slots[index]);
        if (!timer_valid(timer)) return;
        s->gpu_timer_total++;
        s->gpu_timers[index][u] = timer;
        s->gpu_timers_created[index] = u + 1;
    }
    s->gpu_open_name = index;
    s->gpu_scopes_used[index] = u + 1;
    s->gpu_open_slot = u;
    g_timer_ops->begin(s->gpu_timers[index][u]);
}

void perf_gpu_scope_end(void) {
    if (!is_main_thread()) return;
    gpu_debug_marker(nullptr);
    PerfState* s = perf_state();
    if (s->gpu_open_name == -1) return;
    g_timer_ops->end(s->gpu_timers[s->gpu_open_name][s->gpu_open_slot]);
    s->gpu_open_name = -1;
}

// Each name gets the GPU time from the end of the name that ended before it to its own end, so
// idle gaps and overlapping work are charged to the later name.
void perf_gpu_attribute(PerfGpuScopes* g) {
    u32 order[PERF_GPU_NAMES];
    u32 count = 0;
    u32 names = g->gpu_name_count < PERF_GPU_NAMES ? g->gpu_name_count : PERF_GPU_NAMES;
    for (u32 i = 0; i < names; i++) {
        g->gpu_attributed_ms[i] = 0;
        if (g->gpu_last_end_ms[i] < 0) continue;
        // Stable insertion by last end: equal ends keep name order.
        u32 at = count++;
        while (at > 0 && g->gpu_last_end_ms[order[at - 1]] > g->gpu_last_end_ms[i]) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = i;
    }
    f32 prev = 0;
    for (u32 k = 0; k < count; k++) {
        f32 end = g->gpu_last_end_ms[order[k]];
        g->gpu_attributed_ms[order[k]] = end - prev > 0 ? end - prev : 0;
        prev = end;
    }
}

void perf_gpu_resolve(void) {
    PerfState* s = perf_state();
    PerfGpuScopes* g = &s->gpu;
    g->gpu_scopes_resolved = 0;
    for (u32 i = 0; i < g->gpu_name_count; i++) {
        f32 first = -1, last = -1, vertex = 0;
        for (u32 j = 0; j < s->gpu_scopes_used[i]; j++) {
            GpuTimerSpan span = g_timer_ops->span(s->gpu_timers[i][j]);
            if (!span.valid) continue;
            g->gpu_scopes_resolved = 1;
            if (span.end_ms > last) last = span.end_ms;
            if (first < 0 || span.start_ms < first) first = span.start_ms;
            if (span.vertex_end_ms > span.start_ms) vertex += span.vertex_end_ms - span.start_ms;
        }
        g->gpu_vertex_ms[i] = vertex;
        g->gpu_last_end_ms[i] = last;
        g->gpu_span_ms[i] = last >= 0 ? last - first : 0;
    }
    // A frame where nothing resolved keeps the previous attributed figures.
    if (g->gpu_scopes_resolved) perf_gpu_attribute(g);
    for (u32 i = 0; i < g->gpu_name_count; i++) g->gpu_history_ms[i][g->gpu_history_index] = g->gpu_attributed_ms[i];
    g->gpu_history_index = (g->gpu_history_index + 1) % PERF_GPU_HISTORY;
}

void perf_gpu_frame_reset(void) {
    PerfState* s = perf_state();
    memset(s->gpu_scopes_used, 0, sizeof s->gpu_scopes_used);
    s->gpu_open_name = -1;  // a scope open at the end of a frame is abandoned without an end
}

// Destroys every scope timer and forgets the names.
static void perf_gpu_forget(PerfState* s) {
    for (u32 i = 0; i < PERF_GPU_NAMES; i++) {
        for (u32 j = 0; j < s->gpu_timers_created[i]; j++) g_timer_ops->destroy(s->gpu_timers[i][j]);
        s->gpu_timers_created[i] = 0;
        s->gpu_scopes_used[i] = 0;
        s->gpu.names[i] = nullptr;
    }
    s->gpu.gpu_name_count = 0;
    s->gpu_timer_total = 0;
    // The figures were the forgotten names': a name that takes one of their indexes starts from zero.
    memset(s->gpu.gpu_attributed_ms, 0, sizeof s->gpu.gpu_attributed_ms);
    memset(s->gpu.gpu_span_ms, 0, sizeof s->gpu.gpu_span_ms);
    memset(s->gpu.gpu_vertex_ms, 0, sizeof s->gpu.gpu_vertex_ms);
    memset(s->gpu.gpu_history_ms, 0, sizeof s->gpu.gpu_history_ms);
    for (f32& end : s->gpu.gpu_last_end_ms) end = -1;
}

void perf_gpu_profile_set(u32 level) {
    if (!is_main_thread()) return;
    if (level >= 3) {
        QV_LOG_ERROR("engine", "perf_gpu_profile_set: level % is not 0, 1 or 2", level);
        return;
    }
    PerfState* s = perf_state();
    u32 old = s->gpu_profile_level;
    // With a scope open the tables stay: its timer is still to be ended.
    if (level != old && s->gpu_open_name == -1) perf_gpu_forget(s);
    s->gpu_profile_level = level;
    QV_LOG_INFO("engine", "gpu_profile: level %", level);
    if (level != old) perf_window_level_changed(level);
}

void perf_gpu_reset(void) {
    PerfState* s = perf_state();
    perf_gpu_forget(s);
    s->gpu_profile_level = 0;
    s->gpu = {};
    s->gpu_open_name = -1;
    s->gpu_open_slot = 0;
}

// ---- Accessors ----

u32 perf_gpu_profile_level(void) {
    return perf_state()->gpu_profile_level;
}

u32 perf_gpu_scope_count(void) {
    return perf_state()->gpu.gpu_name_count;
}

const char* perf_gpu_scope_name(u32 i) {
    const PerfGpuScopes* g = &perf_state()->gpu;
    return i < g->gpu_name_count ? g->names[i] : nullptr;
}

f32 perf_gpu_scope_ms(u32 i) {
    const PerfGpuScopes* g = &perf_state()->gpu;
    return i < g->gpu_name_count ? g->gpu_attributed_ms[i] : 0.0f;
}

f32 perf_gpu_scope_span_ms(u32 i) {
    const PerfGpuScopes* g = &perf_state()->gpu;
    return i < g->gpu_name_count ? g->gpu_span_ms[i] : 0.0f;
}

f32 perf_gpu_scope_ms_by_name(const char* name) {
    const PerfGpuScopes* g = &perf_state()->gpu;
    for (u32 i = 0; i < g->gpu_name_count; i++)
        if (g->names[i] && cstr_eq(g->names[i], name)) return g->gpu_attributed_ms[i];
    return -1.0f;
}

bool perf_gpu_scopes_resolved(void) {
    return perf_state()->gpu.gpu_scopes_resolved != 0;
}

bool perf_gpu_timer_is_scope(GpuTimer timer) {
    const PerfState* s = perf_state();
    for (u32 i = 0; i < PERF_GPU_NAMES; i++)
        for (u32 j = 0; j < s->gpu_timers_created[i]; j++)
            if (s->gpu_timers[i][j] == timer) return true;
    return false;
}

const PerfGpuScopes* perf_gpu_scopes(void) {
    return &perf_state()->gpu;
}
