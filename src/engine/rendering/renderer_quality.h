// renderer_quality.h: the renderer's quality level (low, medium, high, ultra) and the governor that
// chooses it at run time to keep a frame's GPU time inside a budget derived from the frame rate:
// the level names, the quality mode (dynamic or fixed), the start level chosen from the hardware,
// the governor's state machine over per-frame samples, the one operation that changes the level
// (upscale quality, the features' quality hooks, the render-size change) and the setters.
// Callers: the frame function ticks the governor once per frame before the frame is drawn;
// renderer_init starts it; the application and the console use the setters; features read the level.
// Threads: the main thread only; the renderer has no lock for this state.
// Errors: a refused target rate is an ERROR line in "rendering" that changes nothing; a level change
// off the main thread or inside draw_frame is an assertion, never a deferral.
// Never: allocates per frame (the governor's windows live in its record, made once at init);
// changes the level from inside draw_frame; asserts a level from GPU timings it cannot trust.
#pragma once

#include "engine/rendering/renderer.h"

#define QUALITY_WINDOW_MAX 600u
#define QUALITY_UNSET 4  // RENDERER_QUALITY_COUNT as a level or ceiling: none

enum RendererQualityMode {
    RENDERER_QUALITY_DYNAMIC = 0,
    RENDERER_QUALITY_FIXED = 1,
};

enum QualityGovernorState {
    QUALITY_STATE_CALIBRATE = 0,
    QUALITY_STATE_PROBATION = 1,
    QUALITY_STATE_WATCH = 2,
};

// What a governor step decided.
enum QualityStepResult {
    QUALITY_STEP_NONE = 0,
    QUALITY_STEP_REASON = 1,  // only the reason changed
    QUALITY_STEP_DOWN = 2,
    QUALITY_STEP_UP = 3,
};

// One per renderer; times are milliseconds on the quality clock.
struct QualityGovernor {
    i32 level;    // the level the governor believes in; 4 = none yet
    i32 ceiling;  // lowest level known not to fit (never stepped up to); 4 = none
    i32 state;    // QualityGovernorState
    f32 budget_ms;
    f32 step_cost[4];  // GPU time ratio of level i+1 over level i; learned values stay in [1.05, 4]
    f64 changed_at;
    u32 frames_since_change;
    u32 settle;  // frames still skipped after a disturbed frame
    f64 disturbed_at;
    i32 running;  // mirrors quality_active
    i32 display_w, display_h;
    f32 dispatch_avg;  // -1 = unset
    u32 no_timer_frames;
    i32 no_timer;
    f32 gpu_ms[QUALITY_WINDOW_MAX];  // GPU ms, or frame ms while there is no GPU timer
    f32 cpu_ms[QUALITY_WINDOW_MAX];
    f32 sorted[QUALITY_WINDOW_MAX];  // scratch for a window's statistics
    u32 count;
    f64 window_start;
    f32 before_step_up_ms;
    i32 stepped_down_from;  // 4 = none
    f32 before_step_down_ms;
    i32 recheck_armed;
    f64 recheck_at;
    u32 over_count;
    f32 last_median_ms;
    const char* reason;  // static text naming the last decision
};

// What the frame hands the governor each tick.
struct QualitySample {
    f64 now_ms;
    f32 frame_ms;  // since the previous tick, 0 on the first
    f32 cpu_ms;    // 0 when unknown
    f32 gpu_ms;    // 0 or less: no GPU timer
    i32 active;
    i32 focused;
    i32 drew_scene;
    i32 pipelines_ready;
    u32 pipelines_pending;
    u64 upload_bytes;
    u32 dispatches;
    i32 assets_loading;
    i32 display_w, display_h;  // pixels
};

// The facts the start level is chosen from.
struct QualityHardwareInfo {
    u32 device_class;  // 0 desktop, 1 mobile, 2 a GPU with a family name, 3 other
    u32 adapter_type;  // GpuAdapterKind
    u64 memory;        // bytes, 0 unknown
    u64 display_pixels;
    u32 tier;  // 0 not in the tier table, 1 slowest .. 4 fastest
    char vendor[32];
    char family[64];
};

struct RendererQualityStatus {
    i32 mode;
    i32 level;
    i32 ceiling;
    f32 median_ms;
    f32 budget_ms;
    const char* reason;
};

// ---- Pure parts (no renderer, no clock): tests drive them with recorded samples ----

// "low", "medium", "high", "ultra"; anything else "none".
const char* renderer_quality_name(i32 level);
// The upscale quality a level asks for: LOW 3, MEDIUM 2, HIGH 1, ULTRA 0 (others 0).
u32 renderer_quality_upscale(i32 level);
// A fresh governor: no level, no ceiling, the default step costs, reason "start".
void renderer_quality_governor_reset(QualityGovernor* g, f32 budget_ms);
// Starts over from `level` at `now_ms` with reason "set by the app"; learned step costs stay.
void renderer_quality_governor_restart(QualityGovernor* g, i32 level, f64 now_ms);
// One frame's step; returns a QualityStepResult. Allocates nothing.
i32 renderer_quality_governor_step(QualityGovernor* g, const QualitySample* s);
// Sets the governor to the start level at `now_ms` (reason "hardware start") and returns it.
i32 renderer_quality_hardware_start(QualityGovernor* g, const QualityHardwareInfo* hw, f64 now_ms);
// The start level alone.
i32 renderer_quality_hardware_level(const QualityHardwareInfo* hw);
// The GPU tier table built into the engine (null while it holds no measured GPUs).
const struct GpuTierTableBlob* renderer_builtin_tier_table(void);
// The INFO line after a step that started at `old_level`.
void renderer_quality_log_change(const QualityGovernor* g, i32 old_level);
// A step and its change line: written after a level change, or when only the reason changed to
// another text. Returns the step's QualityStepResult.
i32 renderer_quality_governor_advance(QualityGovernor* g, const QualitySample* s);

// ---- The renderer's level ----

RendererQuality renderer_quality_level(const RendererState* renderer);
// The one operation that changes the level (main thread, outside draw_frame). A negative level is
// taken as LOW, one above ULTRA as ULTRA.
void renderer_quality_apply(RendererState* renderer, i32 level, u32 upscale);
// An application's set: applies, then logs (fixed) or restarts the governor from it (dynamic).
void renderer_quality_set_by_app(RendererState* renderer, i32 level, u32 upscale);
void renderer_set_quality_mode(RendererState* renderer, u32 mode);
i32 renderer_quality_mode(const RendererState* renderer);
// Negative or NaN: refused (ERROR). 0 follows the engine's frame rate; above 0 fixes the budget.
void renderer_set_quality_target_fps(RendererState* renderer, f32 fps);
void renderer_set_quality_active(RendererState* renderer, u32 on);
f64 renderer_quality_clock_ms(const RendererState* renderer);
void renderer_quality_status(RendererQualityStatus* out, const RendererState* renderer);

// Where the tick learns the engine's frame-rate cap and the display's refresh rate (frames per
// second, 0 unknown). The layer that paces frames sets it once at start-up; unset, both are 0 and a
// followed budget is 60 fps's.
typedef void RendererQualityRatesFn(f32* frame_rate, f32* refresh_rate);
void renderer_quality_set_rate_source(RendererQualityRatesFn* fn);

// renderer_init's last step: the mode, the budget, the clock, the governor.
void renderer_quality_init(RendererState* renderer, const RendererInitDesc* desc);
// Once per frame before the frame's preparation; `camera` is the frame's (null when none).
void renderer_quality_tick(RendererState* renderer, const Camera* camera);

// ---- Render size ----

// 0 < scale <= 1: the custom render scale (upscale quality 5), applied at once; else nothing.
void renderer_set_render_scale(RendererState* renderer, f32 scale);
// Applies a pending render-size change: new targets and the features' resize and event hooks.
void renderer_apply_resize(RendererState* renderer);
// Marks the render size dirty; the next frame applies it.
void renderer_request_render_size_change(RendererState* renderer);
