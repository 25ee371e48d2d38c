// perf_stats.h: the engine's always-on frame statistics: a ring of the last 96 frames (frame,
// CPU and GPU milliseconds) with its summary, named CPU perf scopes that add up milliseconds per
// name per frame, GPU perf scopes over the backend's named timers with the GPU profiling level,
// the end-of-frame step that closes each frame's bookkeeping, perf windows that measure a number
// of frames and log one report, the statistics console commands, a caller-owned 1024-frame
// history with a budget summary (the engine's frame report), and the renderer's latest frame facts.
// Callers: the engine's frame step (perf_stats_record_frame, the frame history), applications
// that bracket their own frames (perf_stats_begin_frame / perf_stats_end_frame), the renderer and
// the UI (scopes, summaries, render facts), the statistics panels, engine start-up (commands).
// Threads: main thread only; calls from any other thread return at once without effect. The
// summaries and accessors only read and may run anywhere (without synchronisation). The frame
// history functions touch only the caller's record and run on any thread.
// Never: allocates except temporary scratch that it releases before returning; frees anything
// (names stay registered for the process); nests GPU scopes.
#pragma once

#include "engine/gpu/gpu_timer.h"
#include "lib/base.h"

#define PERF_RING_FRAMES 96u
#define PERF_CPU_NAMES 32u
#define PERF_CPU_TIMED_DEPTH 8u  // scopes deeper than this are balanced but not timed
#define PERF_GPU_NAMES 48u
#define PERF_GPU_TIMERS_PER_NAME 20u
#define PERF_GPU_TIMERS_TOTAL 60u
#define PERF_GPU_HISTORY 20u
#define PERF_NAME_BYTES 64u  // a name slot: at most 63 characters and the terminator
#define PERF_WINDOW_MAX_FRAMES 3000u
#define FRAME_HISTORY_FRAMES 1024u

// Averages of the last frames of the ring.
struct PerfSummary {
    u32 frames;
    u64 total_frames;  // frames recorded since start
    f32 avg_frame_ms;
    f32 p99_frame_ms;
    f32 fps;  // 1000 / avg_frame_ms, 0 when the average is 0.001 ms or less
    f32 avg_cpu_ms;
    f32 avg_gpu_ms;
};

// The CPU perf scopes' names and figures (read-only view).
struct PerfCpuScopes {
    u32 name_count;
    u32 depth;  // open scopes, also those too deep to be stored
    const char* names[PERF_CPU_NAMES];
    f32 acc_ms[PERF_CPU_NAMES];   // the current frame so far
    f32 last_ms[PERF_CPU_NAMES];  // the previous frame's totals
};

// The GPU perf scopes' results of the last end-of-frame step (read-only view). A name pointer
// is null after a level change forgot it.
struct PerfGpuScopes {
    u32 gpu_name_count;
    u32 gpu_scopes_resolved;  // the last step found at least one resolved timer
    const char* names[PERF_GPU_NAMES];
    f32 gpu_attributed_ms[PERF_GPU_NAMES];  // time from the previous name's end to this name's end
    f32 gpu_last_end_ms[PERF_GPU_NAMES];    // −1 when none of the name's timers resolved
    f32 gpu_span_ms[PERF_GPU_NAMES];        // earliest start to latest end of the name's scopes
    f32 gpu_vertex_ms[PERF_GPU_NAMES];
    f32 gpu_history_ms[PERF_GPU_NAMES][PERF_GPU_HISTORY];  // attributed ms of the last 20 steps
    u32 gpu_history_index;                                 // the column written next
};

// A frame-time history owned by its caller. Frame k lies in slot k mod 1024.
struct FrameHistory {
    f32 work_ms[FRAME_HISTORY_FRAMES];      // frame start to the end of its work
    f32 interval_ms[FRAME_HISTORY_FRAMES];  // previous frame's start to this one's (0 for the first)
    f32 gpu_ms[FRAME_HISTORY_FRAMES];
    u64 count;  // frames pushed so far
};

struct FrameHistorySummary {
    u32 frames;
    u32 over_budget;  // work time strictly above the budget
    f32 avg_ms;
    f32 p50_ms;
    f32 p99_ms;
    f32 max_ms;
    f32 avg_gpu_ms;
    f32 avg_interval_ms;
};

// What the renderer leaves of its latest frame for the device-lost report.
struct PerfRenderInfo {
    u32 quality;
    u32 render_width, render_height;    // pixels
    u32 display_width, display_height;  // pixels
    u32 reserved;                       // the renderer's; not read here
    const char* upscaler;               // "taau", "upscaler", "off" or null
};

// ---- Frames ----

// Marks the start of an application-bracketed frame (the monotonic clock).
void perf_stats_begin_frame(void);
// Runs the end-of-frame step and then the perf window step with the CPU time since the begin;
// true on the frame whose step wrote the perf report. The window step runs every time, so an
// application that brackets its frames gets the default window's report (frames 100 to 199).
bool perf_stats_end_frame(void);
// The engine's per-frame record: frame time (dt × 1000), CPU time of the frame's work, GPU time
// of the last resolved frame (0 without a GPU). Runs the end-of-frame step unless
// perf_stats_end_frame already ran it this frame, and then steps a requested perf window.
void perf_stats_record_frame(f32 frame_ms, f32 cpu_ms, f32 gpu_ms);
// The last n frames (0: all kept, at most 96); p99 is the element at ceil(n × 0.99) − 1 sorted.
PerfSummary perf_stats_summary(u32 n);
// Copies the last min(n, kept) frame times, oldest first; returns how many.
u32 perf_stats_frame_times(f32* out, u32 n);

// ---- CPU perf scopes ----

// Opens a scope. The eight outermost levels are timed by name (at most 32 names); names of 64
// bytes or more log an ERROR and stay untimed; deeper scopes only keep the nesting balanced.
void perf_stats_push(const char* name);
// Closes the innermost scope, adding its milliseconds to its name; without an open scope nothing.
void perf_scope_end(void);
const PerfCpuScopes* perf_cpu_scopes(void);

// ---- GPU perf scopes and profiling levels ----

// Opens a GPU scope (one at a time: a begin while one is open does nothing) with a timer of its
// own for each instance of its name in the frame (at most 20 per name, 60 timers, 48 names).
// Records nothing at level 0; the debug marker is passed on whatever the level.
void perf_gpu_scope_begin(const char* name);
void perf_gpu_scope_end(void);
// 0 no scopes, 1 phases and features, 2 finer scopes. Above 2: ERROR, the level stays. A change
// with no scope open destroys the scope timers and forgets the names; it restarts a running
// perf window.
void perf_gpu_profile_set(u32 level);
u32 perf_gpu_profile_level(void);
u32 perf_gpu_scope_count(void);
const char* perf_gpu_scope_name(u32 i);           // null past the count
f32 perf_gpu_scope_ms(u32 i);                     // attributed ms; 0 past the count
f32 perf_gpu_scope_span_ms(u32 i);                // 0 past the count
f32 perf_gpu_scope_ms_by_name(const char* name);  // −1 for a name not registered
bool perf_gpu_scopes_resolved(void);
// True when the handle is one of the scope timers (the perf report leaves those out).
bool perf_gpu_timer_is_scope(GpuTimer timer);
const PerfGpuScopes* perf_gpu_scopes(void);

// ---- Perf windows and commands ----

// Measures `frames` (1..3000) frames from the next step, with no warm-up, then logs the report.
// Outside the range: ERROR, nothing changes. Beginning while a window runs starts it afresh.
void perf_window_begin(u32 frames);
// One step per frame (see perf_stats_record_frame and perf_stats_end_frame); true on the step
// that wrote the report.
bool perf_window_step(f32 cpu_ms);
// "perf_window", "gpumem", "gpu_profile" (engine start-up).
void perf_stats_register_commands(void);

// ---- Frame history (any thread; the caller owns the record) ----

void frame_history_push(FrameHistory* h, f32 work_ms, f32 interval_ms, f32 gpu_ms);
// The last n frames (0: all kept, at most 1024) against a budget: nearest-rank p50 and p99.
FrameHistorySummary frame_history_summary(const FrameHistory* h, u32 n, f32 budget_ms);

// ---- Renderer facts ----

void perf_render_info_set(const PerfRenderInfo* info);
PerfRenderInfo perf_render_info_get(void);

// ---- Helpers ----

// The k-th smallest (0-based) of count values, found by quickselect; reorders the array.
f32 perf_select_kth(f32* values, u32 count, u32 k);
// For tests: every statistic back to its start state (GPU scope timers destroyed, names and the
// perf window forgotten).
void perf_stats_reset(void);
