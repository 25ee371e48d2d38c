// qv_pacing.h: when the next frame may start (the deadline layer: a period in nanoseconds from
// --max-fps, the frame-rate cap or the windowless frame period) and, in steady mode, on how many
// display refreshes each frame is shown (the steady layer: a present interval of 1 to 4 chosen
// from observed presents and GPU times, backed off on misses or spilling and carefully tried
// shorter again later).
// Callers: the main loop (qv_pace_wait), engine start-up (reset, frame rate), the frame step
// (qv_pacer_tick), commands and the renderer (rates).
// Threads: main thread only; qv_pace_next, qv_set_display_rates and both tick functions assert it.
// The *_at functions take the clock and the pacer record as arguments: they are the decisions
// themselves, free of the clock and the GPU, and what the tests drive.
// Never: waits when the period is 0 (except after a skipped frame), --fixed-dt is active or an XR
// session paces the run; steps the interval by more than one at a time or outside 1..4.
#pragma once

#include "lib/base.h"

#define QV_PACER_INTERVALS 240u
#define QV_PACER_TICKS 1024u
#define QV_PACER_GPU_SAMPLES 60u
#define QV_PACER_MAX_INTERVAL 4u

struct PacerTick {
    f64 time_ms;
    u32 late;
    u32 spill;
    u32 on_grid;
};

struct QvPacer {
    u32 steady;
    f64 target_ms;  // 1000 / frame rate; 0 uncapped
    u32 interval;   // refreshes per frame, 1..4
    u32 off_grid;
    f64 refresh_ms;  // 0 until known
    u32 refresh_given;
    f64 first_tick_ms, last_tick_ms;
    f64 refresh_confirmed_ms;
    f64 last_present_ms;
    f64 window_start_ms;
    f32 intervals[QV_PACER_INTERVALS];
    u32 interval_count, interval_head;
    f32 sorted[QV_PACER_INTERVALS];
    PacerTick ticks[QV_PACER_TICKS];
    u32 tick_head, tick_count;
    f32 gpu_ms[QV_PACER_GPU_SAMPLES];
    u32 gpu_head, gpu_count;
    u32 trying;
    f64 try_baseline_gpu_ms;
    u32 try_spills, try_frames;
    f64 retry_after_ms[QV_PACER_MAX_INTERVAL + 1];
    f64 failed_gpu_ms[QV_PACER_MAX_INTERVAL + 1];
    u32 spill_interval;
    const char* reason;
    // Bookkeeping of the tick functions (not decisions).
    u32 ticked;      // a first tick was seen
    u32 presented;   // a frame was allowed to present
    u32 setup_done;  // steady: the present interval was asked for once
    u32 gave_up;     // steady: the backend has no present interval
    f64 last_rate_query_ms;
    u32 rate_queried;
};

// ---- Deadline layer ----

// The next deadline after last for clock now and period: now when the loop fell more than two
// periods behind, else min(last, now) + period.
u64 pace_next_deadline(u64 last, u64 now, u64 period);
// Keeps and returns the next deadline from the last one and the clock; counts a waiting frame
// when it lies ahead.
u64 qv_pace_next(u64 period);
u64 qv_pace_waiting_frames(void);
// 0 while --fixed-dt is active or an XR session runs on a real headset; else the pace cap when
// set, else the larger of the frame-rate period and (windowless only) the configured period, which
// is at most the default period while the application is busy (qv_set_busy).
u64 qv_pace_period(u64 configured, u32 windowed);
void qv_pace_sleep_until(u64 deadline, u32 windowed);
// The whole wait of one main-loop pass. After a skipped frame (qv_rest_frame) that has no period
// to keep, one display refresh (60 Hz while the refresh is unknown), slept without a spin.
void qv_pace_wait(u64 configured, u32 windowed);
// The --max-fps cap in ns (0: none).
void qv_pace_set_cap(u64 cap_ns);
u64 qv_pace_cap(void);
// True while an XR session runs on a headset (not the desktop simulator): the runtime's frame
// wait paces the loop then, so the deadline layer does not wait.
u32 qv_xr_paces_frames(void);

// Refuses a negative rate or a NaN (ERROR, result 0); else keeps it and returns the target in ms.
f64 qv_set_frame_rate(f32 fps);
f32 qv_frame_rate(void);
u32 qv_frame_rate_changes(void);
u64 qv_frame_rate_period(void);
void qv_set_display_rates(f32 rate, f32 top);
void qv_display_rates(f32* rate, f32* top);

// ---- Steady layer ----

QvPacer* qv_pacer(void);
// Everything zero, interval 1, retry waits 8000 ms, failed GPU medians 1e300, then steady.
void qv_pacer_reset(QvPacer* p, u32 steady);
// The per-frame steady step after gpu_end_frame (reads the clock, the display and the GPU).
void qv_pacer_tick(void);
// The same decisions with everything given: now in ms, the display's refresh rate (0: unknown),
// the last frame's GPU ms, the refreshes the last present took and whether the backend accepted
// a present interval. Returns 1 when the interval changed (the caller sets it on the GPU).
u32 qv_pacer_tick_at(QvPacer* p, f64 now_ms, f64 display_rate, f64 gpu_ms, u32 refreshes, u32 vsync,
                     u32 interval_supported);
// Present-time driven step; returns whether this frame should present now.
u32 qv_frame_pacer_tick(f64 now_ms, u32 wants_present);
u32 qv_frame_pacer_tick_at(QvPacer* p, f64 now_ms, u32 wants_present);
u32 qv_pacer_frame_interval(void);
u32 qv_pacer_frame_interval_of(const QvPacer* p);
// The evaluation that may change the interval; restarts the window on a change.
void qv_pacer_evaluate(QvPacer* p, f64 now_ms);
// Value at index min(floor(count * q), count - 1) of the values sorted ascending.
f32 qv_pacer_percentile(QvPacer* p, const f32* values, u32 count, f64 q);
