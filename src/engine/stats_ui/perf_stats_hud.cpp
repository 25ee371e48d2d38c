// The statistics HUD: six figure lines, one line per GPU perf scope and the toggle that opens the
// profiler detail panel.
#include "engine/stats_ui/perf_stats_hud.h"

#include "app/app.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/stats_ui/internal/perf_ui.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"

// Splits a HUD frame into a gathering step that fills a PerfHudFigures and a drawing step that
// reads it, so fixed figures can be drawn as well as live ones. The flag below outlives the frame:
// the toggle flips it during the draw and perf_stats_hud tests it afterwards. It has no lock, and
// only perf_stats_hud checks for the main thread.
static bool g_hud_details_open;

bool perf_hud_details_open(void) {
    return g_hud_details_open;
}

void perf_hud_set_details_open(bool open) {
    g_hud_details_open = open;
}

void perf_hud_figures(PerfHudFigures* out) {
    *out = {};
    out->summary = perf_stats_summary(20);
    perf_ui_registry_sums(&out->cpu_used, &out->cpu_committed);
    out->gpu_total = gpu_memory_tracker_total();
    const PerfGpuScopes* g = perf_gpu_scopes();
    // Clamped to the capacity of scope_names and scope_avg_ms, so neither this loop nor the one in
    // the draw runs past them.
    out->scope_count = g->gpu_name_count < PERF_GPU_NAMES ? g->gpu_name_count : PERF_GPU_NAMES;
    for (u32 k = 0; k < out->scope_count; k++) {
        f32 sum = 0;
        for (u32 c = 0; c < PERF_GPU_HISTORY; c++) sum += g->gpu_history_ms[k][c];
        // The mean over the whole history, whether or not 20 frames have passed yet.
        out->scope_names[k] = g->names[k];
        // 0.05 is 1/20, so this is a mean only while the history has 20 columns: 20 entries of 2
        // ms sum to 40 and give 2 ms.
        out->scope_avg_ms[k] = sum * 0.05f;
    }
}

static const f32 k_white[4] = {255, 255, 255, 255};
static const f32 k_scope_blue[4] = {200, 200, 255, 255};
static const f32 k_faint[4] = {255, 255, 255, 90};

void perf_stats_hud_draw(const PerfHudFigures* f, const InputState* input) {
    const PerfSummary* s = &f->summary;
    // Truncates, so 16.7 ms gives 59. An average of 0.001 ms or less shows 0 instead of dividing
    // by almost nothing.
    u32 fps = s->avg_frame_ms > 0.001f ? (u32)(1000.0f / s->avg_frame_ms) : 0;
    f32 share = f->cpu_committed ? (f32)((f64)f->cpu_used / (f64)f->cpu_committed * 100.0) : 0.0f;
    QvInsets insets = qv_app_insets();
    UIElementDesc d = {};
    static const f32 k_panel[4] = {0, 0, 0, 200};
    perf_ui_floating_panel(&d, "StatsPanel", insets.left, insets.top, 4, 14, k_panel, 8);
    d.width = {140, 0, WEAVE__SIZING_TYPE_FIT};
    perf_ui_open(&d);
    perf_ui_textf(14, k_white, "FPS: %", FMT_ARGS(fps));
    perf_ui_textf(14, k_white, "dt: % ms", FMT_ARGS(s->avg_frame_ms));
    perf_ui_textf(14, k_white, "cpu: % ms", FMT_ARGS(s->avg_cpu_ms));
    perf_ui_textf(14, k_white, "gpu: % ms", FMT_ARGS(s->avg_gpu_ms));
    // The fourth '%' has no argument: it prints as itself.
    perf_ui_textf(14, k_white, "cpu mem: %/% (%%)",
                  FMT_ARGS(fmt_arg_size(f->cpu_used), fmt_arg_size(f->cpu_committed), share));
    perf_ui_textf(14, k_white, "gpu mem: %", FMT_ARGS(fmt_arg_size(f->gpu_total)));
    for (u32 k = 0; k < f->scope_count; k++)
        perf_ui_textf(14, k_scope_blue, "%: % ms",
                      FMT_ARGS(f->scope_names[k] ? f->scope_names[k] : "???", f->scope_avg_ms[k]));
    UIElementDesc t = {};
    t.id = perf_ui_id("StatsDetailsBtn");
    t.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    perf_ui_open(&t);
    // Asked while the toggle is the open element and before its label, which therefore already
    // shows the new state.
    if (perf_ui_pressed(input)) g_hud_details_open = !g_hud_details_open;
    perf_ui_text(g_hud_details_open ? "- less" : "+ more", 11, Weave_Hovered() ? k_scope_blue : k_faint);
    Weave__CloseElement();
    Weave__CloseElement();
}

void perf_stats_hud(const InputState* input) {
    if (!is_main_thread()) return;
    PerfHudFigures f;
    perf_hud_figures(&f);
    perf_stats_hud_draw(&f, input);
    // Tested after the draw, so a press on the toggle shows or hides the panel in the same frame.
    if (g_hud_details_open) perf_detail_panel(input);
}
