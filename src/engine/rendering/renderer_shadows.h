// renderer_shadows.h: the renderer's side of shadows: the shadow provider a feature registers
// (fit, apply, atlas, static cache), the frame's cascade setup it fits, the directional lights and
// which of them casts, the lanes' caster walk (static-cache state, cascade masks trimmed by the
// covered rectangles, dirty rectangles of moving casters, shadow requests) and the main lane's
// merge into the global shadow buckets with their run of shadow codes (slot << 4 | cascade).
// Callers: the shadows feature (registration, main thread, outside draw_frame); frame
// preparation (every lane); the shadow phase (reads the setup, buckets and codes).
// Threads: the fit runs on every lane at once, each into its own setup and scratch; the main
// lane alone keeps its result, applies it and merges.
// Errors: a refused provider logs one ERROR and changes nothing; a short shadow-index reserve
// drops the frame's shadow draws with one ERROR. All lines in module "rendering".
// Never: keeps a pointer into the caller's provider record; lets a lane write the shared setup.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/draw_template.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/shadow_buckets.h"
#include "engine/rendering/shadow_fit.h"

#define RENDERER_MAX_DIRECTIONAL_LIGHTS 4u
#define RENDERER_SHADOW_SETUP_SIZE 984u

// One frame's cascades as the provider fits them (984 bytes). Matrices are column-major like the
// camera's; viewports are x, y, width, height, min depth, max depth in atlas texels; rectangles
// are light-view min x, min y, max x, max y, and rectangle k (1..3) is the part of cascade k - 1
// that holds a caster well enough for cascade k to skip it (entry 0 is never set).
struct ShadowFrameSetup {
    u32 cascade_count;
    u32 tile_size;
    f32 view_proj[SHADOW_MAX_CASCADES][16];
    f32 planes[SHADOW_MAX_CASCADES][6][4];
    f32 viewport[SHADOW_MAX_CASCADES][6];
    f32 bias[SHADOW_MAX_CASCADES][4];
    f32 radius[SHADOW_MAX_CASCADES];
    u32 resolution[SHADOW_MAX_CASCADES];
    f32 filter_radius_texels;
    f32 light_view[16];
    f32 inner_rect[SHADOW_MAX_CASCADES][4];
    u32 trim_mask;     // rectangles that are set
    u32 cached_mask;   // cascades the static cache restores
    u32 rebuilt_mask;  // cached cascades drawn again this frame
};
static_assert(sizeof(ShadowFrameSetup) == RENDERER_SHADOW_SETUP_SIZE, "ShadowFrameSetup is 984 bytes");
static_assert(offsetof(ShadowFrameSetup, view_proj) == 8 && offsetof(ShadowFrameSetup, planes) == 264 &&
                  offsetof(ShadowFrameSetup, viewport) == 648 && offsetof(ShadowFrameSetup, bias) == 744 &&
                  offsetof(ShadowFrameSetup, radius) == 808 && offsetof(ShadowFrameSetup, resolution) == 824 &&
                  offsetof(ShadowFrameSetup, filter_radius_texels) == 840 &&
                  offsetof(ShadowFrameSetup, light_view) == 844 && offsetof(ShadowFrameSetup, inner_rect) == 908 &&
                  offsetof(ShadowFrameSetup, trim_mask) == 972 && offsetof(ShadowFrameSetup, cached_mask) == 976 &&
                  offsetof(ShadowFrameSetup, rebuilt_mask) == 980,
              "ShadowFrameSetup layout");

// A directional light as the scene constants hold it: direction, 1 for the shadow-casting light
// (else 0), linear colour, intensity.
struct RendererLightRecord {
    f32 direction[3];
    f32 shadow;
    f32 color[3];
    f32 intensity;
};
static_assert(sizeof(RendererLightRecord) == 32, "one light of the scene constants");

struct RendererDirectionalLight {
    f32 direction[3];
    f32 color[3];  // sRGB
    f32 intensity;
    u32 cast_shadows;
    f32 shadow_strength;
    f32 shadow_bias;
    f32 shadow_normal_bias;
    f32 source_angle_deg;
};

typedef void RendererShadowFitFn(void* user, const Camera* camera, const RendererLightRecord* light,
                                 ShadowFrameSetup* setup, void* scratch);
typedef void RendererShadowApplyFn(void* user, void* scratch);
typedef void RendererShadowNotifyFn(void* user, u32 mask, u32 a, u32 b);

// What a shadow provider registers; copied whole. Every function receives `user` first.
struct RendererShadowProvider {
    void* user;
    GpuRenderTarget atlas;  // upper 32 bits 0: none
    u32 atlas_format;       // GpuDepthFormat
    u32 view_count;         // cascades, 1 to 4
    u32 scratch_size;       // zeroed bytes each lane hands its fit, 0 = none
    RendererShadowFitFn* fit;
    RendererShadowApplyFn* apply;
    GpuRenderTarget static_cache;  // none: no cascade is served from a cache
    RendererStaticShadowHook* static_hook;
    RendererShadowNotifyFn* notify;  // cached cascades whose static casters changed
};

// RendererState::shadow, made with the frame lists when shadows are enabled.
struct RendererShadowState {
    RendererShadowProvider provider;
    u32 feature;  // the provider's feature handle, 0 = none
    u32 views;    // view count the caster buffers are sized for, 0 until the first provider
    u32 fit_active;
    i32 light;  // index of the shadow-casting directional light, -1 = none
    u32 light_count;
    ShadowFrameSetup setup;
    f32 cascade_dirty[SHADOW_MAX_CASCADES][4];
    u32 cascades_changed;
    Arena* arena;  // "renderer: shadow buckets (global)"
    Allocator allocator;
    ShadowBucketSet buckets;
    GpuStreamBuffer indices;  // shadow codes, bucket runs in bucket order
    u32 index_count;
    GpuPipeline caster_pipeline;  // the built-in caster (renderer_shadow_pass.h)
    GpuPipeline clear_pipeline;
    GpuPipeline restore_pipeline;
};

// ---- Lifecycle (with the frame lists) ----

void renderer_shadows_init(RendererState* renderer);
void renderer_shadows_release(RendererState* renderer);

// ---- Registration and lights (main thread) ----

// Outside draw_frame. Refused (ERROR) without shadows enabled, a live feature of that handle
// providing the shadow lighting slot, fit and apply, or 1..4 views; and when the atlas format
// differs from the first provider's or the views exceed its count. 1 when accepted.
u32 renderer_set_shadow_provider(RendererState* renderer, u32 feature, const RendererShadowProvider* provider);
// The provider's feature is going: its provider, static hook and cascade setup are forgotten.
void renderer_shadows_feature_removed(RendererState* renderer, u32 feature);
// Shadows on, a provider with fit whose feature is live and active this frame.
bool renderer_shadows_active(RendererState* renderer);
// Up to 4 lights into the scene constants (colour linearised); the first that casts while
// shadows are enabled becomes the shadow light, whose strength, biases and source angle go to the
// shadows feature. 5 or more: assertion.
void renderer_set_directional_lights(RendererState* renderer, const RendererDirectionalLight* lights, u32 count);
// Light `index` as set (linear colour, intensity before exposure); null past the lights set.
const RendererLightRecord* renderer_directional_light(RendererState* renderer, u32 index);
const ShadowFrameSetup* renderer_shadow_setup(RendererState* renderer);

// ---- Frame preparation ----

// Main lane, before the lanes start: whether this frame fits.
void renderer_shadows_frame_begin(RendererState* renderer);
// Every lane: fit into the lane's own setup and scratch; the main lane keeps its setup, applies
// it and loads the cascade frusta. A barrier must follow before the instance walk.
void renderer_shadows_fit_lanes(RendererState* renderer);
// The lane's casters start empty; room for `slice` instances' codes.
void renderer_shadows_lane_begin(RendererState* renderer, RendererLaneState* lane, u32 slice);
// The static-cache step of one instance: returns the cached cascades it is drawn into again.
u32 renderer_shadows_static_step(RendererState* renderer, RendererLaneState* lane, RendererSubmeshInstance* rec,
                                 u32 visible, u32 drawn, u32 hidden_caster);
// The cascades a drawable instance casts into this frame, its dirty rectangles and its requests.
void renderer_shadows_cast(RendererState* renderer, RendererLaneState* lane, const RendererSubmeshInstance* rec,
                           u32 slot, u32 visible, u32 rebuilt, const DrawTemplate* tpl);
// Each request's codes contiguous, in the order the lane met them.
void renderer_shadows_lane_compact(RendererLaneState* lane);
// Main lane after the barrier: dirty rectangles, the notify call, buckets and shadow codes.
void renderer_shadows_merge(RendererState* renderer, u32 lanes);

// ---- Cascade setup queries ----

// The cascades of `mask` minus those whose covered rectangle holds the box's light-view extent.
u32 shadow_setup_cascade_mask(const ShadowFrameSetup* setup, u32 mask, const f32 box[6]);
// Grows rectangle i of each cascade i in `mask` by the box's footprint in its viewport (texels,
// one texel of margin); a perspective cascade takes its whole viewport.
void shadow_setup_dirty_rects(const ShadowFrameSetup* setup, const f32 box[6], u32 mask, f32 rects[4][4]);
// Unions [x0, x1) x [y0, y1) into `rect`; an empty rect (x1 <= x0 or y1 <= y0) is replaced.
void shadow_rect_union(f32 rect[4], const f32 add[4]);
