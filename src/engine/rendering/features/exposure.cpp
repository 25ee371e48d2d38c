// exposure.cpp: the "qv_exposure" feature: buffers and pipelines of the two metering methods, the
// per-frame dispatch and read-back, the feature callbacks and the setters by name.
#include "engine/rendering/features/exposure.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/features/front_end.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "os/os_log.h"

// Meters the scene colour on the GPU and feeds the measured exposure back to the renderer. A
// histogram pass or a tile average pass is followed by a reduce pass that writes a small state
// buffer shared by both methods. Record dispatches these passes and queues a read of that buffer,
// and a later prepare collects the result and sets the EV100, which then shapes the exposure given
// to following dispatches. Camera cuts, method changes and switching on or off raise a reset flag
// that the next filled block consumes.
#define TAG "rendering"

// Generated from shaders/exposure_*.glsl.
GpuComputePipelineDesc* gpu_shader_exposure_histogram(void);
GpuComputePipelineDesc* gpu_shader_exposure_histogram_reduce(void);
GpuComputePipelineDesc* gpu_shader_exposure_average(void);
GpuComputePipelineDesc* gpu_shader_exposure_average_reduce(void);

// Rounds up, so a partly covered tile still counts: 5 over 2 gives 3, and 0 gives 0. b must not be
// 0, and a + b - 1 has to fit in 32 bits.
static u32 ceil_div(u32 a, u32 b) {
    return (a + b - 1) / b;
}

// The values are matched by position, so changing the field order of AutoExposureParams changes
// what each default means.
void auto_exposure_default_params(AutoExposureParams* out) {
    *out = {-1.0f, 16.0f, 0.0f, 3.0f, 1.0f, 0.4f, 0.9f, AUTO_EXPOSURE_METER_CENTER};
}

GpuBuffer auto_exposure_make_buffer(u32 size, u32 stride, u32 readback, const char* label) {
    // Zeroed contents: the histogram must start empty, the state reads as "no adaptation yet".
    static const u8 zeros[512] = {};
    // Initial data is given only up to 512 bytes. At 8 bytes a tile, 64 tiles still fit, while 65
    // need 520 bytes and get a null data pointer.
    GpuBufferDesc d = {GPU_BUFFER_STORAGE,
                       GPU_BUFFER_GPU_WRITE,
                       size,
                       stride,
                       size <= sizeof zeros ? zeros : nullptr,
                       readback,
                       label,
                       0};
    return gpu_make_buffer(&d);
}

static GpuComputePipeline exposure_make_pipeline(const GpuComputePipelineDesc* from, u32 layered_views) {
    // Works on a copy, so the shared description stays as generated for the next caller. Creation
    // is asynchronous, which is why auto_exposure_pipelines_ready has to be asked before use.
    GpuComputePipelineDesc d = *from;
    d.compile_async = 1;
    if (layered_views > 1 && !gpu_compute_pipeline_desc_set_multiview(&d, true))
        QV_LOG_ERROR(TAG, "auto exposure: % has no layered twin", from->name);
    return gpu_make_compute_pipeline(&d);
}

// Entry 0 of a pair is the metering pass and entry 1 its reduce pass. The dispatch, the ready
// check and the feature's requirements all rely on that order.
static GpuComputePipeline* exposure_pair(AutoExposureState* s, u32 method) {
    return method == AUTO_EXPOSURE_AVERAGE ? s->average_pipelines : s->histogram_pipelines;
}

void auto_exposure_create_pipelines(AutoExposureState* s) {
    GpuComputePipeline* pair = exposure_pair(s, s->method);
    // Each method keeps its own pair, so switching back to an earlier method reuses the pipelines
    // already made.
    if (pair[0] || pair[1]) return;
    bool average = s->method == AUTO_EXPOSURE_AVERAGE;
    // The reduce passes work on buffers only: never layered.
    pair[0] =
        exposure_make_pipeline(average ? gpu_shader_exposure_average() : gpu_shader_exposure_histogram(), s->views);
    pair[1] = exposure_make_pipeline(
        average ? gpu_shader_exposure_average_reduce() : gpu_shader_exposure_histogram_reduce(), 1);
}

// Expects a zeroed state: the pipeline handles are tested before being created, and the tile
// buffer and its capacity are not set here.
void auto_exposure_init(AutoExposureState* s, u32 method, u32 view_count) {
    s->method = method;
    auto_exposure_default_params(&s->params);
    s->reset = 1;
    // At least 1, because the view count is a divisor in the block and a group count in the
    // dispatch.
    s->views = view_count > 1 ? view_count : 1;
    // 16 bytes hold the four floats that exposure_prepare reads back, hence the readback flag that
    // the histogram buffer does without.
    s->state_buffer = auto_exposure_make_buffer(16, 4, 1, "auto exposure state");
    s->histogram_buffer = auto_exposure_make_buffer(AUTO_EXPOSURE_BINS * 4, 4, 0, "auto exposure histogram");
    auto_exposure_create_pipelines(s);
}

void auto_exposure_set_method(AutoExposureState* s, u32 method) {
    // Setting the same method again must not raise the reset flag, or each repeated quality call
    // would restart the adaptation.
    if (method == s->method) return;
    s->method = method;
    s->reset = 1;
    auto_exposure_create_pipelines(s);
}

// Both passes have to be ready, since the reduce consumes what the metering pass writes. Until
// then the dispatch returns before it fills a block, so a raised reset flag is kept for the first
// real one.
u32 auto_exposure_pipelines_ready(const AutoExposureState* s) {
    const GpuComputePipeline* pair = s->method == AUTO_EXPOSURE_AVERAGE ? s->average_pipelines : s->histogram_pipelines;
    return gpu_compute_pipeline_status(pair[0]) == GPU_PIPELINE_READY &&
                   gpu_compute_pipeline_status(pair[1]) == GPU_PIPELINE_READY
               ? 1u
               : 0u;
}

void auto_exposure_fill_block(AutoExposureState* s, u32 width, u32 height, f32 exposure, f32 delta_time,
                              AutoExposureBlock* u) {
    const AutoExposureParams* p = &s->params;
    memset(u, 0, sizeof *u);
    u->width = (f32)width;
    u->height = (f32)height;
    // fmaxf drops a NaN multiplier in favour of the floor: the block never carries a NaN scale.
    u->inverse_exposure = 1.0f / fmaxf(exposure, 1e-30f);
    u->delta_time = delta_time;
    u->min_ev = p->limit_min_ev;
    u->max_ev = p->limit_max_ev;
    u->compensation = p->compensation_ev;
    u->speed_up = p->speed_dark_to_light;
    u->speed_down = p->speed_light_to_dark;
    // Maps the EV range to 0..1 as ev * ev_scale + ev_bias. Limits of -2 and 6 give a scale of
    // 0.125 and a bias of 0.25, so EV 2 lands at 0.5. The floor avoids a division by zero when
    // both limits are equal.
    u->ev_scale = 1.0f / fmaxf(p->limit_max_ev - p->limit_min_ev, 1e-5f);
    u->ev_bias = -p->limit_min_ev * u->ev_scale;
    u->low_percentile = p->percentile_low;
    u->high_percentile = p->percentile_high;
    u->metering = p->metering;
    u->reset = s->reset;
    // The flag is used up here, so fill a block only when it will be dispatched; an extra call
    // would swallow the reset.
    s->reset = 0;
    // Metering covers half the resolution, and both divisions round up. With a tile of 16, for
    // example, a height of 1080 becomes 540 and then 34 rows.
    u32 tiles_y = ceil_div(ceil_div(height, 2), AUTO_EXPOSURE_TILE);
    u->tiles_x = ceil_div(ceil_div(width, 2), AUTO_EXPOSURE_TILE);
    u->tiles_per_view = u->tiles_x * tiles_y;
    u->tile_total = s->views * u->tiles_per_view;
    // Splits the weight among the views: one view gets 2048 and two get 1024 each, so the sum
    // stays the same.
    u->weight_scale = 2048.0f / (f32)s->views;
}

// The position in each list is the binding slot, so the order must match the shader. A colour of 0
// binds no texture, as the reduce passes need.
static void exposure_bind(std::initializer_list<GpuBuffer> srv, std::initializer_list<GpuBuffer> uav,
                          GpuTexture colour) {
    GpuComputeBindings b = {};
    for (GpuBuffer g : srv) b.srv_buffers[b.srv_buffer_count++] = gpu_handle32(g);
    for (GpuBuffer g : uav) b.uav_buffers[b.uav_buffer_count++] = gpu_handle32(g);
    if (colour) {
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(colour);
    }
    gpu_apply_compute_bindings(&b);
}

void auto_exposure_dispatch(AutoExposureState* s, GpuTexture colour, u32 width, u32 height, f32 exposure,
                            f32 delta_time) {
    // Rejecting a zero size also keeps tiles_x above 0, which the division for tiles_y below
    // depends on.
    if (!width || !height || !colour || !auto_exposure_pipelines_ready(s)) return;
    AutoExposureBlock u;
    auto_exposure_fill_block(s, width, height, exposure, delta_time, &u);
    // An exact division, because tiles_per_view was made as tiles_x times the row count.
    u32 tiles_y = u.tiles_per_view / u.tiles_x;
    gpu_texture_barrier(colour, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(s->state_buffer, GPU_USE_STORAGE_WRITE);
    if (s->method == AUTO_EXPOSURE_HISTOGRAM) {
        gpu_buffer_barrier(s->histogram_buffer, GPU_USE_STORAGE_WRITE);
        gpu_apply_compute_pipeline(s->histogram_pipelines[0]);
        exposure_bind({}, {s->histogram_buffer}, colour);
        gpu_apply_compute_uniforms(0, &u, sizeof u);
        // Columns are counted in histogram groups but rows in tiles, and the third dimension runs
        // one layer for each view.
        gpu_dispatch(ceil_div(ceil_div(width, 2), AUTO_EXPOSURE_HISTOGRAM_GROUP_X), tiles_y, s->views);
        // The reduce reads every bin the metering pass added to.
        gpu_buffer_barrier(s->histogram_buffer, GPU_USE_STORAGE_WRITE);
        gpu_apply_compute_pipeline(s->histogram_pipelines[1]);
        // The histogram is bound for writing in the reduce as well, which is why the barrier
        // before it asks for storage write and not shader read.
        exposure_bind({}, {s->histogram_buffer, s->state_buffer}, 0);
        gpu_apply_compute_uniforms(0, &u, sizeof u);
        gpu_dispatch(1, 1, 1);
    } else {
        // The capacity counts tiles over all views and only grows. With room for 1000 tiles, a
        // need of 600 keeps the buffer and 1200 replaces it.
        if (s->tiles_capacity < u.tile_total) {
            if (s->tiles_buffer) gpu_destroy_buffer(s->tiles_buffer);
            s->tiles_buffer = auto_exposure_make_buffer(u.tile_total * 8, 4, 0, "auto exposure tiles");
            s->tiles_capacity = u.tile_total;
        }
        gpu_buffer_barrier(s->tiles_buffer, GPU_USE_STORAGE_WRITE);
        gpu_apply_compute_pipeline(s->average_pipelines[0]);
        exposure_bind({}, {s->tiles_buffer}, colour);
        gpu_apply_compute_uniforms(0, &u, sizeof u);
        gpu_dispatch(u.tiles_x, tiles_y, s->views);
        // The reduce only reads the tiles, so the buffer moves from storage write to shader read
        // and the averages are complete before they are summed up.
        gpu_buffer_barrier(s->tiles_buffer, GPU_USE_SHADER_READ);
        gpu_apply_compute_pipeline(s->average_pipelines[1]);
        exposure_bind({s->tiles_buffer}, {s->state_buffer}, 0);
        gpu_apply_compute_uniforms(0, &u, sizeof u);
        gpu_dispatch(1, 1, 1);
    }
    // Leaves the state readable for shaders that use it under the name exposure_record publishes.
    gpu_buffer_barrier(s->state_buffer, GPU_USE_SHADER_READ);
}

void auto_exposure_destroy(AutoExposureState* s) {
    const GpuBuffer buffers[] = {s->state_buffer, s->histogram_buffer, s->tiles_buffer};
    for (GpuBuffer b : buffers)
        if (b) gpu_destroy_buffer(b);
    const GpuComputePipeline pipelines[] = {s->histogram_pipelines[0], s->histogram_pipelines[1],
                                            s->average_pipelines[0], s->average_pipelines[1]};
    for (GpuComputePipeline p : pipelines)
        if (p) gpu_destroy_compute_pipeline(p);
    // Clearing the handles and the capacity makes a second call do nothing and lets the pipelines
    // and tiles be created anew.
    s->state_buffer = s->histogram_buffer = s->tiles_buffer = 0;
    memset(s->histogram_pipelines, 0, sizeof s->histogram_pipelines);
    memset(s->average_pipelines, 0, sizeof s->average_pipelines);
    s->tiles_capacity = 0;
}

// ---- Feature callbacks ----

static void exposure_require(RendererState* r, AutoExposureState* s) {
    // Must run again after each method change, since the requirement names the pipelines of the
    // current method. s->feature has to be set by then.
    const GpuComputePipeline* pair = exposure_pair(s, s->method);
    s->required[0] = pair[0];
    s->required[1] = pair[1];
    renderer_feature_require(r, s->feature, nullptr, 0, s->required, 2);
}

static void exposure_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (AutoExposureState*)user;
    AutoExposureInput input = {};
    if (s->enabled) {
        f32 delta = 0.0f;
        // The first frame after a start, a camera cut or a switch has no earlier time and uses 0.
        // A clock that steps back is clamped to 0 as well.
        if (s->previous_time_known) delta = fmaxf(c->time - s->previous_time, 0.0f);
        s->previous_time = c->time;
        s->previous_time_known = 1;
        // Read once, so the dispatch and the input block work with the same exposure.
        f32 exposure = renderer_exposure(r);
        auto_exposure_dispatch(s, c->inputs[0], c->width, c->height, exposure, delta);
        // One read is in flight at a time, so frames recorded while it is pending do not queue
        // another. If the pipelines are not ready yet, the read returns the zeroed state, which
        // exposure_prepare ignores.
        if (!s->readback_pending) {
            gpu_queue_buffer_read(s->state_buffer);
            s->readback_pending = 1;
        }
        input.enabled = 1;
        input.inverse_exposure = 1.0f / fmaxf(exposure, 1e-30f);
    }
    // Published even when metering is off, so the names stay bound; the input block is then all
    // zero and enabled reads 0.
    renderer_feature_publish_buffer(r, s->feature, "_QvExposureState", s->state_buffer);
    renderer_set_uniforms(r, s->feature, "_QvExposureInput", &input, sizeof input);
}

static void exposure_prepare(RendererState* r, RendererPrepareInfo*, void* user) {
    auto* s = (AutoExposureState*)user;
    f32 state[4];
    // While the data has not arrived the pending flag stays set, and the next prepare asks again.
    if (!s->readback_pending || !gpu_get_buffer_read(s->state_buffer, 0, state, sizeof state)) return;
    // Cleared before the enabled test, so a result that arrives after switching off is dropped and
    // does not block later reads.
    s->readback_pending = 0;
    // A state the GPU could not fill (no frame metered yet, a non-finite colour) keeps the EV100.
    if (s->enabled && state[3] == 1.0f && isfinite(state[1])) renderer_set_exposure_ev100(r, state[1]);
}

static void exposure_invalidate(RendererState*, u32 flag, void* user) {
    auto* s = (AutoExposureState*)user;
    if (flag != RENDERER_FEATURE_EVENT_CAMERA_CUT) return;
    // After a cut the old adaptation no longer fits the picture. Forgetting the time as well gives
    // the next frame a delta of 0.
    s->reset = 1;
    s->previous_time_known = 0;
}

static void exposure_quality(RendererState* r, u32 level, void* user) {
    auto* s = (AutoExposureState*)user;
    // The method is set first because this creates the pipelines that exposure_require then
    // registers.
    auto_exposure_set_method(s, level == RENDERER_QUALITY_LOW ? AUTO_EXPOSURE_AVERAGE : AUTO_EXPOSURE_HISTOGRAM);
    exposure_require(r, s);
}

static void exposure_destroy(RendererState*, void* user) {
    auto* s = (AutoExposureState*)user;
    auto_exposure_destroy(s);
    // Copied out first, as the allocator is stored in the memory being freed.
    Allocator a = s->allocator;
    a.free(a.user, s);
}

u32 renderer_exposure_add(RendererState* r, Allocator* allocator, const AutoExposureParams* params) {
    auto* s = (AutoExposureState*)allocator->alloc(allocator->user, sizeof(AutoExposureState), 16, 1);
    memset(s, 0, sizeof *s);
    s->allocator = *allocator;
    s->enabled = 1;
    auto_exposure_init(s, AUTO_EXPOSURE_HISTOGRAM, renderer_multiview_count(r));
    // Comes after the init, which would otherwise overwrite the caller's values with the defaults.
    if (params) s->params = *params;

    RendererFeatureCallbacks fns = {};
    fns.record = exposure_record;
    fns.prepare = exposure_prepare;
    fns.invalidate = exposure_invalidate;
    fns.destroy = exposure_destroy;
    fns.quality = exposure_quality;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(EXPOSURE_FEATURE_NAME), nullptr, s, &fns, &d);
    u32 h = renderer_feature_attach_or_destroy(r, &d);
    // The refused attach has already freed s through exposure_destroy.
    if (!h) return 0;
    s->feature = h;
    exposure_require(r, s);
    return h;
}

// ---- Setters and getters ----

static AutoExposureState* exposure_find(RendererState* r) {
    return (AutoExposureState*)renderer_feature_state(r, EXPOSURE_FEATURE_NAME);
}

u32 renderer_exposure_enabled(RendererState* r) {
    AutoExposureState* s = exposure_find(r);
    return s ? s->enabled : 0u;
}

AutoExposureState* renderer_exposure_set_enabled(RendererState* r, u32 on) {
    AutoExposureState* s = exposure_find(r);
    // Reduced to 0 or 1 before the comparison, so passing 4 while already enabled changes nothing
    // and does not restart the adaptation.
    u32 v = on ? 1u : 0u;
    if (s && s->enabled != v) {
        s->enabled = v;
        s->reset = 1;
        s->previous_time_known = 0;
    }
    return s;
}

// Always fills out, with the defaults when the feature is absent.
void renderer_exposure_params(AutoExposureParams* out, RendererState* r) {
    AutoExposureState* s = exposure_find(r);
    if (s)
        *out = s->params;
    else
        auto_exposure_default_params(out);
}

// Takes effect with the next filled block and raises no reset, so the adaptation goes on from its
// current state.
void renderer_exposure_set_params(RendererState* r, const AutoExposureParams* params) {
    if (AutoExposureState* s = exposure_find(r)) s->params = *params;
}

// The buffer is made once at creation and is shared by both methods, so the handle stays the same
// through quality changes.
GpuBuffer renderer_exposure_state_buffer(RendererState* r) {
    AutoExposureState* s = exposure_find(r);
    return s ? s->state_buffer : 0;
}

AutoExposureState* renderer_exposure_state(RendererState* r) {
    return exposure_find(r);
}
