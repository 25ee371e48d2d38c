// renderer_quality.cpp: the renderer's quality level: the change operation, the setters, the
// governor's per-frame tick over the real clock and counters, and the render-size change.
#include "engine/rendering/renderer_quality.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/assets/assets.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/perf_stats.h"
#include "engine/rendering/gpu_tier.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/string_builder.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Keeps the renderer's quality level and turns changes of it, or of the render scale, into feature
// callbacks and at most one resize per change. In dynamic mode renderer_quality_tick fills a
// sample, hands it to the governor and passes a step up or down to renderer_quality_apply, the
// same path an application's level takes. renderer_quality_init comes first, since it makes the
// governor and starts the clock that the governor's times are measured on. Size changes only raise
// render_size_dirty until renderer_apply_resize finds a moment outside a drawn frame and outside a
// level change.
#define TAG RENDERER_LOG_TAG

// Shared by every renderer in the process. While it is null, follow_app_rate sees a rate of 0 and
// budgets for 60 frames a second.
static RendererQualityRatesFn* g_rate_source;

// The built-in tier table holds only rates measured on the GPUs they name; none were measured on
// hardware at hand, so there is no table and every adapter looks up as tier 0.
static const GpuTierTableBlob* const k_builtin_tier_table = nullptr;

const GpuTierTableBlob* renderer_builtin_tier_table(void) {
    return k_builtin_tier_table;
}

void renderer_quality_set_rate_source(RendererQualityRatesFn* fn) {
    g_rate_source = fn;
}

RendererQuality renderer_quality_level(const RendererState* r) {
    return (RendererQuality)r->quality;
}

f64 renderer_quality_clock_ms(const RendererState* r) {
    return (f64)(os_now_ns() - r->quality_clock_start) / 1e6;
}

i32 renderer_quality_mode(const RendererState* r) {
    return r->quality_mode;
}

void renderer_quality_apply(RendererState* r, i32 level, u32 upscale) {
    renderer_rule_main_outside_draw(r, "renderer_set_quality");
    // Callers in the renderer pass 0 to 3; an application's negative level is taken as the lowest.
    if (level < 0) level = RENDERER_QUALITY_LOW;
    if (level > RENDERER_QUALITY_ULTRA) level = RENDERER_QUALITY_ULTRA;
    // While this is set renderer_apply_resize returns at once, so a feature callback that asks for
    // another render size only leaves the dirty flag up. The call at the end then does one resize
    // for the level and all callbacks together.
    r->quality_changing = 1;
    r->quality = (u32)level;
    // Without upscaling the mode passed in is ignored. An equal mode does not mark the size dirty.
    if (r->upscaling && upscale != r->upscale_mode) {
        r->upscale_mode = upscale;
        r->render_size_dirty = 1;
    }
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        // Cleared before the callback runs, and also for slots that are not live or have no
        // callback.
        s->quality_pending = 0;
        if (s->live && s->quality_changed) s->quality_changed(r, (u32)level, s->user);
    }
    // Has to drop before the resize call, which would otherwise return early. If a frame is being
    // drawn, the dirty flag stays up for a later call.
    r->quality_changing = 0;
    renderer_apply_resize(r);
}

void renderer_quality_set_by_app(RendererState* r, i32 level, u32 upscale) {
    // Compared with the level after clamping, so asking for a level above ultra while already at
    // ultra logs nothing.
    u32 before = r->quality;
    renderer_quality_apply(r, level, upscale);
    if (r->quality_mode == RENDERER_QUALITY_FIXED) {
        if (r->quality != before)
            QV_LOG_INFO(TAG, "renderer quality: fixed at % (set by the app)", renderer_quality_name((i32)r->quality));
        return;
    }
    // In dynamic mode the application's level is a new starting point, not a lock: the governor
    // restarts from the clamped level and later ticks may move it.
    renderer_quality_governor_restart(r->quality_governor, (i32)r->quality, renderer_quality_clock_ms(r));
    QV_LOG_INFO(TAG, "renderer quality: dynamic from % (set by the app)", renderer_quality_name((i32)r->quality));
}

void renderer_set_quality_mode(RendererState* r, u32 mode) {
    renderer_rule_main("renderer_set_quality_mode");
    if (mode > RENDERER_QUALITY_FIXED || (i32)mode == r->quality_mode) return;
    r->quality_mode = (i32)mode;
    // Ticks return early in fixed mode and leave this time stale. Zero makes the first dynamic
    // tick report a frame time of 0 instead of the whole span spent fixed.
    r->quality_last_tick = 0;
    // With no level chosen yet there is nothing to restart from; the next dynamic tick makes the
    // hardware start instead.
    if (mode == RENDERER_QUALITY_DYNAMIC && r->quality != RENDERER_QUALITY_COUNT)
        renderer_quality_governor_restart(r->quality_governor, (i32)r->quality, renderer_quality_clock_ms(r));
    QV_LOG_INFO(TAG, "renderer quality: % at %", mode == RENDERER_QUALITY_FIXED ? "fixed" : "dynamic",
                renderer_quality_name((i32)r->quality));
}

void renderer_set_quality_target_fps(RendererState* r, f32 fps) {
    renderer_rule_main("renderer_set_quality_target_fps");
    // Written as a negated comparison so that NaN is refused along with negative rates.
    if (!(fps >= 0.0f)) {
        QV_LOG_ERROR(TAG, "renderer_set_quality_target_fps: % refused; 0 follows the app's frame rate", fps);
        return;
    }
    if (fps == 0.0f) {
        // The old budget stays in place until the next dynamic tick works out a new one.
        r->quality_follow_app_rate = 1;
        return;
    }
    // Must be cleared, or the next tick would overwrite the budget set here. A target of 30 gives
    // about 33.3 ms.
    r->quality_follow_app_rate = 0;
    r->quality_governor->budget_ms = 1000.0f / fps;
    QV_LOG_INFO(TAG, "renderer quality: % ms GPU budget (% fps, set by the app)", r->quality_governor->budget_ms, fps);
}

void renderer_set_quality_active(RendererState* r, u32 on) {
    // Only recorded for the governor's sample; the tick itself keeps running when this is 0.
    r->quality_active = on ? 1 : 0;
}

void renderer_quality_status(RendererQualityStatus* out, const RendererState* r) {
    const QualityGovernor* g = r->quality_governor;
    out->mode = r->quality_mode;
    out->level = (i32)r->quality;
    out->budget_ms = g ? g->budget_ms : 0.0f;
    if (r->quality_mode == RENDERER_QUALITY_FIXED || !g) {
        out->ceiling = QUALITY_UNSET;
        out->median_ms = 0.0f;
        out->reason = "fixed";
        return;
    }
    out->ceiling = g->ceiling;
    out->median_ms = g->last_median_ms;
    out->reason = g->reason;
}

void renderer_quality_init(RendererState* r, const RendererInitDesc* desc) {
    r->quality_active = 1;
    r->quality_assets = desc->assets;
    auto* g = (QualityGovernor*)r->allocator.alloc(r->allocator.user, sizeof(QualityGovernor), 16, 1);
    f32 fps = desc->quality_target_fps > 0.0f ? desc->quality_target_fps : 60.0f;
    renderer_quality_governor_reset(g, 1000.0f / fps);
    r->quality_governor = g;
    r->quality_follow_app_rate = desc->quality_target_fps <= 0.0f;
    r->quality_clock_start = os_now_ns();
    r->quality_mode = desc->quality_mode > RENDERER_QUALITY_FIXED ? RENDERER_QUALITY_FIXED : (i32)desc->quality_mode;
    // Without an application, or in a graphics mode other than the default, nothing paces frames
    // the way the budget assumes.
    if (r->quality_mode == RENDERER_QUALITY_DYNAMIC && (!qv_app_get() || qv_graphics_mode() != 0))
        r->quality_mode = RENDERER_QUALITY_FIXED;
    // The clock was started just above, so 0.0 is the present time on it.
    if (r->quality != RENDERER_QUALITY_COUNT) renderer_quality_governor_restart(g, (i32)r->quality, 0.0);
    if (r->quality_mode == RENDERER_QUALITY_DYNAMIC)
        QV_LOG_INFO(TAG, "renderer quality: dynamic, % ms GPU budget", g->budget_ms);
}

// Sets the budget from the lower of the frame cap and the display refresh. A cap of 120 on a 60 Hz
// display gives 60, so 16.7 ms; a cap of 0 falls back to 60 even when the refresh is known.
static void follow_app_rate(RendererState* r) {
    f32 cap = 0.0f, refresh = 0.0f;
    if (g_rate_source) g_rate_source(&cap, &refresh);
    f32 rate = cap;
    if (rate > 0.0f && refresh > 1.0f && refresh < rate) rate = refresh;
    bool fallback = !(rate > 0.0f);
    f32 budget = 1000.0f / (fallback ? 60.0f : rate);
    QualityGovernor* g = r->quality_governor;
    // The same rate gives exactly the same quotient, so an exact comparison keeps the log quiet on
    // steady frames.
    if (budget == g->budget_ms) return;
    g->budget_ms = budget;
    QV_LOG_INFO(TAG, "renderer quality: % ms GPU budget (frame rate %)", budget, fallback ? cap : rate);
}

// Display pixels: the explicit output size when the renderer draws to its own target, else the
// window's points times its pixel ratio.
static void display_pixels(const RendererState* r, i32* w, i32* h) {
    f32 ratio = r->output_target_given ? 1.0f : r->pixel_ratio;
    *w = (i32)((f32)r->display_width * ratio);
    *h = (i32)((f32)r->display_height * ratio);
}

static void fill_sample(RendererState* r, const Camera* camera, f64 now, f32 frame_ms, QualitySample* s) {
    GpuFrameStats stats = {};
    gpu_frame_stats_get(&stats);
    QvApp* app = qv_app_get();
    s->now_ms = now;
    s->frame_ms = frame_ms;
    s->cpu_ms = perf_stats_summary(1).avg_cpu_ms;
    s->gpu_ms = (f32)gpu_frame_gpu_ms();
    s->active = r->quality_active;
    // With no application object the renderer counts as focused.
    s->focused = !app || app->focused;
    // The instance counts of the previous frame join this test with the draw-list module.
    s->drew_scene = camera != nullptr;
    s->pipelines_pending = gpu_pipelines_pending();
    s->pipelines_ready = s->pipelines_pending == 0 && renderer_pipelines_ready(r);
    s->upload_bytes = stats.upload_bytes;
    s->dispatches = stats.dispatches;
    s->assets_loading = r->quality_assets && asset_system_stats(r->quality_assets).pending > 0;
    display_pixels(r, &s->display_w, &s->display_h);
}

static void hardware_start(RendererState* r, f64 now) {
    GpuAdapterInfo adapter = {};
    gpu_adapter_info(&adapter);
    QualityHardwareInfo hw = {};
    hw.device_class = 0;  // this platform layer reports no phone-class devices and no GPU families
    hw.adapter_type = adapter.kind;
    hw.memory = adapter.memory_bytes;
    i32 w = 0, h = 0;
    display_pixels(r, &w, &h);
    // Widened before multiplying, so the product is not formed in 32 bits.
    hw.display_pixels = (u64)w * (u64)h;
    hw.tier = gpu_tier_lookup(k_builtin_tier_table, adapter.name, 0);
    cstr_copy(hw.vendor, adapter.vendor_name, sizeof hw.vendor);
    i32 level = renderer_quality_hardware_level(&hw);
    // The level is applied before the governor gets the same hardware facts and time.
    renderer_quality_apply(r, level, renderer_quality_upscale(level));
    renderer_quality_hardware_start(r->quality_governor, &hw, now);
    QV_LOG_INFO(TAG, "renderer quality: hardware start % (adapter '%' '%', type %, memory %, display % px)",
                renderer_quality_name(level), adapter.vendor_name, adapter.driver_version, adapter.kind,
                adapter.memory_bytes, hw.display_pixels);
}

void renderer_quality_tick(RendererState* r, const Camera* camera) {
    if (r->quality_mode == RENDERER_QUALITY_FIXED || !r->quality_governor) return;
    // Runs before the sample is judged, so the governor compares it with this frame's budget.
    if (r->quality_follow_app_rate) follow_app_rate(r);
    f64 now = renderer_quality_clock_ms(r);
    u64 now_ns = os_now_ns();
    f32 frame_ms = r->quality_last_tick ? (f32)((f64)(now_ns - r->quality_last_tick) / 1e6) : 0.0f;
    r->quality_last_tick = now_ns;
    // This value marks a level not chosen yet. The tick time is already stored, so the tick after
    // the hardware start measures a real frame time.
    if (r->quality == RENDERER_QUALITY_COUNT) {
        hardware_start(r, now);
        return;
    }
    QualitySample s = {};
    fill_sample(r, camera, now, frame_ms, &s);
    QualityGovernor* g = r->quality_governor;
    i32 result = renderer_quality_governor_advance(g, &s);
    // Any other result leaves the level, the features and the render size alone.
    if (result == QUALITY_STEP_DOWN || result == QUALITY_STEP_UP)
        renderer_quality_apply(r, g->level, renderer_quality_upscale(g->level));
}

// ---- Render size ----

void renderer_request_render_size_change(RendererState* r) {
    r->render_size_dirty = 1;
}

void renderer_set_render_scale(RendererState* r, f32 scale) {
    // Zero, negative, NaN and above 1 are ignored, leaving the old scale.
    if (!(scale > 0.0f && scale <= 1.0f)) return;
    r->render_scale = scale;
    r->upscale_mode = 5;
    r->render_size_dirty = 1;
    renderer_apply_resize(r);
}

void renderer_apply_resize(RendererState* r) {
    // Returning with the flag still up defers the change to a later call instead of losing it.
    if (!r->render_size_dirty || r->draw_frame || r->quality_changing) return;
    // Lowered before the work, so a request raised by a resize callback below is kept.
    r->render_size_dirty = 0;
    // The old sizes have to be read before the update overwrites them.
    u32 w = r->render_width, h = r->render_height, ow = r->output_pixel_width, oh = r->output_pixel_height;
    renderer_update_render_size(r);
    bool upscaled = r->render_mode == QV_RENDERER_MODE_TAAU;
    // An upscaled render size can round to the same pixels while the output it resolves to changes.
    bool output_changed = upscaled && (ow != r->output_pixel_width || oh != r->output_pixel_height);
    if (w == r->render_width && h == r->render_height && !output_changed) return;
    if (r->main_pipeline) renderer_pipelines_refresh_targets(r);
    renderer_temporal_mip_bias_update(r);
    // Motion vectors skip the next frame through the resize event below.
    RendererResizeInfo info = {};
    info.render_width = r->render_width;
    info.render_height = r->render_height;
    if (upscaled) {
        // The cast drops the fraction: 1001 points at a ratio of 1.5 give 1501 pixels.
        info.resolve_width = (u32)((f32)r->display_width * r->pixel_ratio);
        info.resolve_height = (u32)((f32)r->display_height * r->pixel_ratio);
    } else {
        info.resolve_width = r->render_width;
        info.resolve_height = r->render_height;
    }
    // Features hear of the new size only after the pipelines and the mip bias have been brought up
    // to date.
    for (u32 i = 0; i < r->feature_count; i++) {
        RendererFeatureSlot* s = &r->feature_slots[i];
        if (s->live && s->resize) s->resize(r, &info, s->user);
    }
    renderer_feature_broadcast_event(r, 1);
}
