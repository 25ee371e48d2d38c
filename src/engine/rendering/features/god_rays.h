// god_rays.h: the "qv_god_rays" feature: screen-space light shafts from the main directional
// light. After the resolve it measures how much of the sun's neighbourhood on screen is open sky
// (a 1 x 1 target), masks the bright sky pixels at a reduced resolution, blurs the mask radially
// toward the sun's screen position in two passes and publishes the result as "qv_god_rays"; the
// final composite adds it where `_QvGodRaysInput` (the `god_rays` part of _QvLighting) names it.
// Callers: renderer_init (god_rays_enabled, with RendererInitDesc::god_rays), the application
// (front end, settings); the renderer calls the feature callbacks.
// Threads: the front end asserts the main thread; setters outside draw_frame; callbacks in the frame.
// Errors: only the main-thread assertion; missing inputs or pipelines still compiling skip the
// passes for that frame (the composite then skips the rays); a refused attach frees everything.
// Never: runs a pass with the sun behind the camera or faded out at the screen's edge.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_services.h"

#define GOD_RAYS_FEATURE_NAME "qv_god_rays"
// Samples per blur pass at most: each is a fetch per pixel, and a loop of millions would stall the
// GPU past its watchdog; 8 times the default, which the finest quality takes whole.
#define GOD_RAYS_MAX_SAMPLES 256u

enum GodRaysPipeline {
    GOD_RAYS_PIPE_MASK = 0,
    GOD_RAYS_PIPE_MASK_R32F = 1,
    GOD_RAYS_PIPE_BLUR = 2,
    GOD_RAYS_PIPE_SUN = 3,
    GOD_RAYS_PIPE_SUN_R32F = 4,
    GOD_RAYS_PIPELINE_COUNT = 5,
};

// The uniform block of all five passes (64 bytes).
struct GodRaysBlock {
    f32 sun[4];   // sun u, sun v, aspect, pass value
    f32 blur[4];  // density, decay, samples, strength
    f32 mask[4];  // sky depth, falloff radius, luma min, luma max
    f32 comp[4];  // clamp max, final flag, 0, 0
};
static_assert(sizeof(GodRaysBlock) == 64, "_Params of the god rays is 64 bytes");

// The `god_rays` part of _QvLighting.
struct GodRaysInput {
    f32 intensity;
    i32 rays_idx;
    i32 pad0, pad1;
};
static_assert(sizeof(GodRaysInput) == 16, "_QvGodRaysInput is 16 bytes");

struct GodRaysState {
    u32 width, height;  // the size after the temporal upscale
    u32 downsample;
    u32 sample_divisor;
    GpuRenderTarget target_a, target_b, sun_visibility;
    GpuPipeline pipelines[GOD_RAYS_PIPELINE_COUNT];
    GodRaysParams params;
    u32 feature;
    u32 quality_off;
    u32 runs;  // frames whose passes ran, since the add
    Allocator allocator;
};

// Where the sun falls on screen and how much its edge fade leaves: 0 when behind the camera
// (w <= 1e-6) or faded out; else 1 with u, v and the fade.
struct GodRaysSun {
    u32 visible;
    f32 u, v;
    f32 fade;
};

u32 renderer_god_rays_add(RendererState* renderer, Allocator* allocator, const GodRaysParams* params);
GodRaysParams renderer_god_rays_params(RendererState* renderer);
void renderer_god_rays_set_params(RendererState* renderer, const GodRaysParams* params);
GodRaysState* renderer_god_rays_state(RendererState* renderer);

// The sun `sun_toward` (unit, toward the sun) through view-projection `view_proj` (column-major).
GodRaysSun god_rays_sun_on_screen(const f32 view_proj[16], const f32 sun_toward[3]);
// The device depth of a point `sky_distance` in front of the camera through `proj` (column-major),
// at least 1e-5; 1e-5 for a distance of 0 or less.
f32 god_rays_sky_depth(const f32 proj[16], f32 sky_distance);
// Samples per blur pass: (samples, 32 for 0) / divisor (at least 1), raised to 8 below 9 and
// lowered to GOD_RAYS_MAX_SAMPLES above it.
u32 god_rays_samples(u32 samples, u32 divisor);
