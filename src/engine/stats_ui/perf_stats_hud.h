// perf_stats_hud.h: the on-screen statistics panels: the small HUD (frame rate, frame, CPU and GPU
// times over the last 20 frames, CPU and GPU memory, one line per GPU perf scope, and a toggle)
// and the profiler detail panel it opens (summary figures, CPU and GPU memory tables). Both are
// immediate-mode UI declared anew every frame between the application's UI frame begin and end.
// Callers: applications inside their UI frame; tests (the draw functions with fixed figures).
// Threads: main thread only; elsewhere nothing is drawn.
// Never: allocates outside the UI's frame memory and the thread's temporary arena; keeps state
// between frames beyond whether the detail panel is open and which table it shows.
#pragma once

#include "engine/perf_stats.h"
#include "lib/memory.h"

struct InputState;
struct GpuMemoryStats;

// What the panels show, read from the statistics once per frame.
struct PerfHudFigures {
    PerfSummary summary;  // the last 20 frames
    u64 cpu_used;         // bytes, summed over the allocator registry
    u64 cpu_committed;
    u64 gpu_total;  // the GPU memory tracker's total
    u32 scope_count;
    const char* scope_names[PERF_GPU_NAMES];  // null prints as "???"
    f32 scope_avg_ms[PERF_GPU_NAMES];         // the 20-column history summed × 0.05
};

// The live figures: the summary, the registry's sums, the tracker's total and the GPU scopes.
void perf_hud_figures(PerfHudFigures* out);
// The HUD with the live figures; with a null input the toggle cannot be pressed. When the detail
// panel is open it is drawn too, with the same input.
void perf_stats_hud(const InputState* input);
// The HUD from the given figures (the detail panel is not drawn).
void perf_stats_hud_draw(const PerfHudFigures* figures, const InputState* input);
bool perf_hud_details_open(void);
void perf_hud_set_details_open(bool open);

// ---- The detail panel ----

// The tables' sources: the allocator registry's rows and the GPU memory record.
struct PerfDetailFigures {
    PerfSummary summary;
    const AllocRegistryRow* cpu_rows;
    u32 cpu_row_count;
    const GpuMemoryStats* gpu;
    u32 window_width, window_height;  // points; 0 takes 1280 × 720
};

void perf_detail_figures(PerfDetailFigures* out);
// The panel with the live figures, and from the given figures. The close button clears the HUD's
// open flag (the panel still finishes its frame); the tabs choose the table.
void perf_detail_panel(const InputState* input);
void perf_detail_panel_draw(const PerfDetailFigures* figures, const InputState* input);
// 0 CPU MEMORY, 1 GPU MEMORY.
u32 perf_detail_tab(void);
void perf_detail_set_tab(u32 tab);
// "buffer", "texture", "rendertarget", "depth", "internal", "?" for any other value.
const char* perf_gpu_category_name(u32 category);
