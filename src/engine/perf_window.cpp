// Perf windows: measuring a number of frames after a warm-up, the perf report, and the
// statistics console commands ("perf_window", "gpumem", "gpu_profile").
#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu_memory_stats.h"
#include "engine/internal/perf_stats_state.h"
#include "engine/qv_command_registry.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// One entry per measured frame; fixed arrays, so measuring allocates nothing.
struct PerfWindowSeries {
    f32 cpu_ms[PERF_WINDOW_MAX_FRAMES];
    f32 dt_ms[PERF_WINDOW_MAX_FRAMES];
    f32 gpu_ms[PERF_WINDOW_MAX_FRAMES];
    u64 draws[PERF_WINDOW_MAX_FRAMES];
    u64 triangles[PERF_WINDOW_MAX_FRAMES];
    u64 pipeline_binds[PERF_WINDOW_MAX_FRAMES];
    // Named GPU timers other than the scopes' own, as of the last measured frame.
    u32 timer_count;
    const char* timer_names[GPU_TIMER_MAX];
    f32 timer_ms[GPU_TIMER_MAX][PERF_WINDOW_MAX_FRAMES];
    f32 gpu_attributed_ms[PERF_GPU_NAMES][PERF_WINDOW_MAX_FRAMES];
    f32 gpu_span_ms[PERF_GPU_NAMES][PERF_WINDOW_MAX_FRAMES];
    f32 gpu_vertex_ms[PERF_GPU_NAMES][PERF_WINDOW_MAX_FRAMES];
    f32 cpu_scope_ms[PERF_CPU_NAMES][PERF_WINDOW_MAX_FRAMES];
    u64 cpu_mem_used[PERF_WINDOW_MAX_FRAMES];
    u64 cpu_mem_committed[PERF_WINDOW_MAX_FRAMES];
    u64 gpu_mem[PERF_WINDOW_MAX_FRAMES];
};

// One window is measured at a time into this single instance. It is not cleared between windows:
// perf_window_record writes a frame's place in every series, and the report reads just the first
// window_frames places.
static PerfWindowSeries g_series;

void perf_window_begin(u32 frames) {
    if (!is_main_thread()) return;
    // This test keeps the series index within the arrays, so it comes before any state is changed;
    // a refused count leaves a running window as it was.
    if (frames < 1 || frames > PERF_WINDOW_MAX_FRAMES) {
        QV_LOG_ERROR("engine", "perf_window_begin: % frames is outside 1..%", frames, PERF_WINDOW_MAX_FRAMES);
        return;
    }
    PerfState* s = perf_state();
    // With no warm-up, the next perf_window_step already records frame 0. A window still in
    // progress is dropped and its figures are overwritten.
    s->window_warmup = 0;
    s->window_counter = 0;
    s->window_done = false;
    s->window_requested = true;
    s->window_frames = frames;
    QV_LOG_INFO("engine", "perf_window: measuring % frames", frames);
}

void perf_window_level_changed(u32 level) {
    PerfState* s = perf_state();
    // A finished window has nothing to restart. While one is still counting, setting the counter
    // to 0 repeats the warm-up as well as the measured frames, so one report never mixes frames
    // from two levels.
    if (s->window_done || s->window_counter >= s->window_warmup + s->window_frames) return;
    s->window_counter = 0;
    QV_LOG_INFO("engine", "perf_window: restarted at gpu_profile level %, measuring % frames", level, s->window_frames);
}

void perf_window_reset(void) {
    PerfState* s = perf_state();
    s->window_requested = false;
    s->window_done = false;
    // The default window skips 100 steps and measures the next 100. The frame count is set here
    // without the range test in perf_window_begin, so it must stay within PERF_WINDOW_MAX_FRAMES.
    s->window_warmup = 100;
    s->window_frames = 100;
    s->window_counter = 0;
}

static void perf_window_record(PerfState* s, u32 i, f32 cpu_ms) {
    PerfWindowSeries* w = &g_series;
    QvApp* app = qv_app_get();
    w->cpu_ms[i] = cpu_ms;
    // Without an app there is no frame time to read, so the row gets 0; otherwise seconds become
    // milliseconds, 0.016 giving 16.
    w->dt_ms[i] = app ? app->dt * 1000.0f : 0.0f;
    w->gpu_ms[i] = (f32)gpu_frame_gpu_ms();
    GpuFrameStats fs;
    gpu_frame_stats_get(&fs);
    w->draws[i] = fs.draws;
    w->triangles[i] = fs.triangles;
    w->pipeline_binds[i] = fs.pipeline_binds;
    u32 k = 0;
    // j walks all timers while k counts the ones kept, so the kept ones are packed: with scope, A,
    // scope, B, A lands at place 0 and B at place 1.
    for (u32 j = 0; j < gpu_timer_count() && k < GPU_TIMER_MAX; j++) {
        GpuTimer timer = gpu_timer_at(j);
        if (perf_gpu_timer_is_scope(timer)) continue;
        // The pointer is kept, not the text, so the name must stay readable until the report is
        // written.
        w->timer_names[k] = gpu_timer_name(timer);
        w->timer_ms[k][i] = gpu_timer_read_ms(timer);
        k++;
    }
    // This is overwritten on each measured frame, so the last one decides how many timer rows the
    // report prints.
    w->timer_count = k;
    // The places past this frame's timers read 0, so a timer made mid-window reads nothing of
    // what an earlier window's timer left at its place for the frames before it existed.
    for (u32 j = k; j < GPU_TIMER_MAX; j++) w->timer_ms[j][i] = 0.0f;
    // Every index is written, 0 past the names, so a name that appears mid-window reads no
    // figures left by an earlier window's name at its index.
    for (u32 n = 0; n < PERF_GPU_NAMES; n++) {
        bool named = n < s->gpu.gpu_name_count;
        w->gpu_attributed_ms[n][i] = named ? s->gpu.gpu_attributed_ms[n] : 0.0f;
        w->gpu_span_ms[n][i] = named ? s->gpu.gpu_span_ms[n] : 0.0f;
        w->gpu_vertex_ms[n][i] = named ? s->gpu.gpu_vertex_ms[n] : 0.0f;
    }
    for (u32 n = 0; n < PERF_CPU_NAMES; n++) w->cpu_scope_ms[n][i] = n < s->cpu.name_count ? s->cpu.last_ms[n] : 0.0f;
    const AllocRegistrySnapshot* snap = alloc_registry_snapshot();
    u64 used = 0, committed = 0;
    // The registry's rows are summed into one used and one committed figure per frame; the split
    // between allocators is not kept.
    for (u32 r = 0; r < snap->count; r++) {
        used += snap->rows[r].used;
        committed += snap->rows[r].committed;
    }
    w->cpu_mem_used[i] = used;
    w->cpu_mem_committed[i] = committed;
    w->gpu_mem[i] = gpu_memory_tracker_total();
}

// ---- The report ----

static void perf_report_row_ms(StringBuilder* sb, const char* title, const f32* values, u32 n) {
    // The selection works on a scratch copy, so the series stays in frame order whatever happens
    // to its input. n must be at least 1, because values[0] seeds the minimum and maximum.
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    f32* copy = (f32*)arena_push(scope.arena, n * sizeof(f32), 16, 0);
    f32 sum = 0, lo = values[0], hi = values[0];
    for (u32 i = 0; i < n; i++) {
        copy[i] = values[i];
        sum += values[i];
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
    }
    // The place n / 2 counts from zero: 2 for 5 frames, the middle one, and 50 for 100 frames, the
    // upper of the two middle ones, with no averaging.
    f32 median = perf_select_kth(copy, n, n / 2);
    // The scope closes before the row is appended. The builder also grows from temporary memory,
    // and a block it took inside this scope could be given back with it.
    temp_scope_end(scope);
    sb_fmt(sb, "\n  %: avg=% ms  min=% ms  max=% ms  p50=% ms", FMT_ARGS(title, sum / (f32)n, lo, hi, median));
}

static void perf_report_row_u64(StringBuilder* sb, const char* title, const u64* values, u32 n, bool bytes) {
    u64 sum = 0, lo = values[0], hi = values[0];
    for (u32 i = 0; i < n; i++) {
        sum += values[i];
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
    }
    // Integer division drops the fraction, so draws of 3 and 4 over two frames report an average
    // of 3. n must not be 0.
    u64 avg = sum / n;
    if (bytes)
        sb_fmt(sb, "\n  %: avg=% min=% max=%", FMT_ARGS(title, fmt_arg_size(avg), fmt_arg_size(lo), fmt_arg_size(hi)));
    else
        sb_fmt(sb, "\n  %: avg=% min=% max=%", FMT_ARGS(title, avg, lo, hi));
}

static void perf_report_row_count(StringBuilder* sb, const char* title, const u64* values, u32 n) {
    perf_report_row_u64(sb, title, values, n, false);
}

static void perf_report_row_bytes(StringBuilder* sb, const char* title, const u64* values, u32 n) {
    perf_report_row_u64(sb, title, values, n, true);
}

static void perf_report_write(PerfState* s) {
    const PerfWindowSeries* w = &g_series;
    u32 n = s->window_frames;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    StringBuilder sb = sb_create(512, &scope.allocator);
    sb_fmt(&sb, "=== perf stats (% frames after % warmup) ===", FMT_ARGS(n, s->window_warmup));
    perf_report_row_ms(&sb, "cpu", w->cpu_ms, n);
    perf_report_row_ms(&sb, "dt", w->dt_ms, n);
    perf_report_row_ms(&sb, "gpu (frame)", w->gpu_ms, n);
    perf_report_row_count(&sb, "draws", w->draws, n);
    perf_report_row_count(&sb, "triangles", w->triangles, n);
    perf_report_row_count(&sb, "pipeline binds", w->pipeline_binds, n);
    for (u32 k = 0; k < w->timer_count; k++) perf_report_row_ms(&sb, w->timer_names[k], w->timer_ms[k], n);
    // The 16 extra bytes cover what is added around a name: two leading spaces and \" vertex\"
    // make nine characters.
    char title[PERF_NAME_BYTES + 16];
    for (u32 g = 0; g < s->gpu.gpu_name_count; g++) {
        const char* name = s->gpu.names[g];
        perf_report_row_ms(&sb, name, w->gpu_attributed_ms[g], n);
        fmt_buf(title, sizeof title, "  % span", FMT_ARGS(name));
        perf_report_row_ms(&sb, title, w->gpu_span_ms[g], n);
        bool vertex = false;
        // The search stops at the first frame with vertex time. A name with none in the whole
        // window gets no vertex row, rather than a row of zeros.
        for (u32 i = 0; i < n && !vertex; i++) vertex = w->gpu_vertex_ms[g][i] > 0;
        if (vertex) {
            fmt_buf(title, sizeof title, "  % vertex", FMT_ARGS(name));
            perf_report_row_ms(&sb, title, w->gpu_vertex_ms[g], n);
        }
    }
    for (u32 c = 0; c < s->cpu.name_count; c++) perf_report_row_ms(&sb, s->cpu.names[c], w->cpu_scope_ms[c], n);
    perf_report_row_bytes(&sb, "cpu mem used", w->cpu_mem_used, n);
    perf_report_row_bytes(&sb, "cpu mem commit", w->cpu_mem_committed, n);
    perf_report_row_bytes(&sb, "gpu mem", w->gpu_mem, n);
    // The report goes in as an argument instead of as the format, so a percent sign inside a timer
    // or scope name is not taken for a placeholder.
    QV_LOG_INFO("engine", "%", sb_cstr(&sb));
    temp_alloc_scope_end(&scope);
}

bool perf_window_step(f32 cpu_ms) {
    if (!is_main_thread()) return false;
    PerfState* s = perf_state();
    // Once the report is out, steps do nothing, not even the two frame resets, until
    // perf_window_begin or perf_window_reset clears the flag.
    if (s->window_done) return false;
    u32 c = s->window_counter;
    // With 100 warm-up and 100 measured frames, counters 0 to 99 are skipped and 100 to 199 fill
    // places 0 to 99. The step that raises the counter to 200 writes the report and is the one
    // that returns true.
    if (c >= s->window_warmup && c < s->window_warmup + s->window_frames)
        perf_window_record(s, c - s->window_warmup, cpu_ms);
    // Recording reads the CPU and GPU figures in the state, so it has to come before these resets.
    // Warm-up frames are reset too.
    perf_cpu_frame_reset();
    perf_gpu_frame_reset();
    s->window_counter = c + 1;
    if (s->window_counter != s->window_warmup + s->window_frames) return false;
    perf_report_write(s);
    s->window_done = true;
    return true;
}

// ---- Commands ----

static void cmd_perf_window(QvCommandCall* call, void*) {
    if (!is_main_thread()) return;
    u32 frames = 0;
    // Only the parsing is checked here; a number outside the range, such as 0, is refused by
    // perf_window_begin with its own error.
    if (!qv_command_arg_u32(call->args, &frames)) {
        QV_LOG_WARN("engine", "perf_window: expected a frame count in 1..%, got '%'", PERF_WINDOW_MAX_FRAMES,
                    call->args);
        return;
    }
    perf_window_begin(frames);
}

static void cmd_gpumem(QvCommandCall*, void*) {
    gpu_memory_stats_print();
}

static void cmd_gpu_profile(QvCommandCall* call, void*) {
    u32 level = 0;
    // The parse is tested first, so level is compared only after it has been read from the
    // arguments.
    if (!qv_command_arg_u32(call->args, &level) || level > 2) {
        QV_LOG_WARN("engine", "gpu_profile: expected 0, 1 or 2, got '%'", call->args);
        return;
    }
    perf_gpu_profile_set(level);
}

void perf_stats_register_commands(void) {
    static const struct {
        const char* name;
        QvCommandFn* handler;
    } commands[] = {{"perf_window", cmd_perf_window}, {"gpumem", cmd_gpumem}, {"gpu_profile", cmd_gpu_profile}};
    for (const auto& c : commands) {
        // A fresh zeroed description for each command leaves the fields not set below at zero.
        QvCommandDesc desc = {};
        desc.name = c.name;
        desc.handler = c.handler;
        desc.flags = QV_CMD_AUTOMATION;
        qv_command_register_desc(&desc);
    }
}
