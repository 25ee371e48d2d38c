// exposure.h: the "qv_exposure" feature: meters the resolved HDR colour on the GPU every frame
// (a 128-bin log-luminance histogram with percentiles, or a tiled weighted average, picked by the
// quality level), adapts an EV100 towards the metered target at two speeds, keeps the result in a
// 16-byte state buffer that shaders read as "_QvExposureState", and reads that buffer back into
// the renderer's EV100 one frame later.
// Callers: renderer_init (auto_exposure_enabled), the application (setters and getters by name);
// the renderer calls the feature callbacks inside its frame.
// Threads: main thread; setters outside draw_frame; record inside it; the EV100 is set from the
// prepare callback, before draw_frame.
// Errors: a refused attach frees buffers, pipelines and the state and returns 0; setters on a
// renderer without the feature do nothing, getters give 0, null or the defaults. Frames meter
// nothing while a pipeline compiles or the colour has no size (the EV100 keeps its value).
// Never: waits for the GPU (one 16-byte read-back in flight at most); sets a non-finite EV100.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_feature.h"

#define EXPOSURE_FEATURE_NAME "qv_exposure"
#define AUTO_EXPOSURE_BINS 128u
// Half-resolution pixels per tile side and histogram group size (16 x 8).
#define AUTO_EXPOSURE_TILE 8u
#define AUTO_EXPOSURE_HISTOGRAM_GROUP_X 16u

enum AutoExposureMetering {
    AUTO_EXPOSURE_METER_AVERAGE = 0,
    AUTO_EXPOSURE_METER_SPOT = 1,
    AUTO_EXPOSURE_METER_CENTER = 2,
};

enum AutoExposureMethod {
    AUTO_EXPOSURE_AVERAGE = 0,
    AUTO_EXPOSURE_HISTOGRAM = 1,
};

struct AutoExposureParams {
    f32 limit_min_ev;         // -1
    f32 limit_max_ev;         // 16
    f32 compensation_ev;      // 0; positive brightens the image (lowers the target EV100)
    f32 speed_dark_to_light;  // 3, per second, when the target EV100 is above the adapted one
    f32 speed_light_to_dark;  // 1
    f32 percentile_low;       // 0.4 of the histogram's weight below is left out
    f32 percentile_high;      // 0.9: the weight above is left out
    u32 metering;             // AutoExposureMetering, default CENTER
};
static_assert(sizeof(AutoExposureParams) == 32 && offsetof(AutoExposureParams, percentile_low) == 20 &&
                  offsetof(AutoExposureParams, metering) == 28,
              "AutoExposureParams layout");

// The one uniform block of all four metering pipelines (80 bytes, std140).
struct AutoExposureBlock {
    f32 width, height;
    f32 inverse_exposure;  // 1 / max(exposure multiplier, 1e-30): the HDR colour is pre-exposed
    f32 delta_time;        // seconds since the previous frame, 0 on the first
    f32 min_ev, max_ev, compensation;
    f32 speed_up, speed_down;
    f32 ev_scale, ev_bias;  // EV100 x scale + bias maps [min, max] onto [0, 1]
    f32 low_percentile, high_percentile;
    u32 metering;
    u32 reset;
    u32 tiles_x;
    u32 tile_total;
    u32 tiles_per_view;
    f32 weight_scale;  // 2048 / views: a full-HD frame's histogram weight stays below 2^32
    u32 reserved;
};
static_assert(sizeof(AutoExposureBlock) == 80 && offsetof(AutoExposureBlock, ev_scale) == 36 &&
                  offsetof(AutoExposureBlock, metering) == 52 && offsetof(AutoExposureBlock, tile_total) == 64 &&
                  offsetof(AutoExposureBlock, weight_scale) == 72,
              "AutoExposureBlock layout");

// "_QvExposureInput": {1, 1 / exposure multiplier, 0, 0} while enabled, zeros while disabled.
struct AutoExposureInput {
    u32 enabled;
    f32 inverse_exposure;
    u32 zero[2];
};
static_assert(sizeof(AutoExposureInput) == 16, "_QvExposureInput is 16 bytes");

struct AutoExposureState {
    u32 method;  // AutoExposureMethod
    AutoExposureParams params;
    GpuBuffer state_buffer;      // "auto exposure state": target EV100, adapted EV100, metered EV100, 1
    GpuBuffer histogram_buffer;  // "auto exposure histogram": 128 u32 bins, cleared by the reduce pass
    GpuBuffer tiles_buffer;      // "auto exposure tiles": per tile {sum of weight x EV100, sum of weight}
    u32 tiles_capacity;
    GpuComputePipeline histogram_pipelines[2];  // exposure_histogram, exposure_histogram_reduce
    GpuComputePipeline average_pipelines[2];    // exposure_average, exposure_average_reduce
    u32 reset;
    u32 views;  // at least 1
    Allocator allocator;
    u32 feature;
    u32 enabled;
    u32 readback_pending;
    u32 previous_time_known;
    f32 previous_time;
    GpuComputePipeline required[2];  // the current method's pair as last required
};

// ---- Front end, setters and getters ----

// The feature with `params` (null: the defaults); 0 when the registry refuses it.
u32 renderer_exposure_add(RendererState* renderer, Allocator* allocator, const AutoExposureParams* params);
u32 renderer_exposure_enabled(RendererState* renderer);
// A change resets adaptation and forgets the previous time.
AutoExposureState* renderer_exposure_set_enabled(RendererState* renderer, u32 on);
// The current parameters, or the defaults without the feature.
void renderer_exposure_params(AutoExposureParams* out, RendererState* renderer);
// Replaces the parameters; adaptation continues from where it is.
void renderer_exposure_set_params(RendererState* renderer, const AutoExposureParams* params);
GpuBuffer renderer_exposure_state_buffer(RendererState* renderer);
AutoExposureState* renderer_exposure_state(RendererState* renderer);

// ---- The metering itself (the feature's record function runs these) ----

void auto_exposure_default_params(AutoExposureParams* out);
// Method, default parameters, reset, views, the state and histogram buffers and the pipelines.
void auto_exposure_init(AutoExposureState* state, u32 method, u32 view_count);
void auto_exposure_set_method(AutoExposureState* state, u32 method);
// Makes the current method's pair unless it exists (pairs stay until destroy).
void auto_exposure_create_pipelines(AutoExposureState* state);
// 1 when both pipelines of the current method have compiled.
u32 auto_exposure_pipelines_ready(const AutoExposureState* state);
// The block of one dispatch (takes the reset flag: it is cleared).
void auto_exposure_fill_block(AutoExposureState* state, u32 width, u32 height, f32 exposure, f32 delta_time,
                              AutoExposureBlock* out);
// Records the metering and adaptation passes; nothing without a size or ready pipelines.
void auto_exposure_dispatch(AutoExposureState* state, GpuTexture colour, u32 width, u32 height, f32 exposure,
                            f32 delta_time);
void auto_exposure_destroy(AutoExposureState* state);
GpuBuffer auto_exposure_make_buffer(u32 size, u32 stride, u32 readback, const char* label);
