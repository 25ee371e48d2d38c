// shadows.h: the "qv_shadows" feature: owns the cascaded shadow maps (atlas, static cache target,
// the record of shadow_maps.h), registers them as the renderer's shadow provider, publishes the
// atlas depth as "qv_shadow" and "qv_shadow_raw", turns scene settings, the shadow light's
// parameters and the quality level into shadow-map operations, and sets _QvShadowInput and
// _QvShadowPcss every frame after the shadow phase.
// Callers: renderer_init (when shadows are enabled), the renderer's light and scene setters, the
// application; the renderer calls the provider functions (fit on every prepare lane, the rest on
// the main thread).
// Threads: setters, quality, refresh and registration on the main thread outside draw_frame; fit
// on every lane at once, writing only its setup and frame record.
// Errors: an attach refused by the registry releases everything made and returns 0; setters on a
// renderer without the feature do nothing and getters answer as documented.
// Never: keeps a provider the renderer refused; draws casters itself (the renderer's shadow phase does).
#pragma once

#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/shadow_maps.h"

#define SHADOWS_FEATURE_NAME "qv_shadows"

// Allocates the record from `allocator`, makes the atlas, attaches the feature, publishes the atlas
// and registers the provider; applies the current quality level. 0 when the attach is refused.
u32 renderer_shadows_add(RendererState* renderer, Allocator* allocator, const RendererShadowDesc* desc);

// ---- Getters (absent feature: null, 0, D16_UNORM, 0, 0, an all-zero box) ----

ShadowMaps* renderer_shadows_state(RendererState* renderer);
GpuTexture renderer_shadows_atlas_texture(RendererState* renderer);
u32 renderer_shadows_depth_format(RendererState* renderer);
u32 renderer_shadows_filter(RendererState* renderer);
u32 renderer_shadows_tile_size(RendererState* renderer);
// The fit box (min xyz, max xyz) while it is on, else zeros.
void renderer_shadows_fit_bounds(RendererState* renderer, f32 out[6]);
// tan of half the light's angular diameter; 0 while PCSS is off.
f32 renderer_shadows_light_size(const ShadowMaps* maps);

// ---- Setters (absent feature: nothing) ----

// Brings the atlas layout, the stable and cached cascades, the static cache target and the
// provider registration in line with the record's settings, after a caller changed them on the
// record itself. Remakes the atlas and the cache target only when the layout changes.
void shadows_refresh_default(RendererState* renderer, ShadowMaps* maps);

// The "rperf" shadows toggle: 0 leaves the feature inactive (no fit, no casters).
ShadowMaps* renderer_shadows_set_enabled(RendererState* renderer, i32 enabled);
void renderer_shadows_set_filter(RendererState* renderer, u32 filter);
// Each value is stored only when above 0.
ShadowMaps* renderer_shadows_set_light_params(RendererState* renderer, f32 strength, f32 depth_bias, f32 normal_bias);
void renderer_shadows_set_source_angle(RendererState* renderer, f32 degrees);
void renderer_shadows_set_static_cascades(RendererState* renderer, u32 mask);
// Every cascade stable (fraction > 0) or none, from now on regardless of the quality level.
void renderer_shadows_set_stable(RendererState* renderer, f32 fraction);
void renderer_shadows_set_tile_size(RendererState* renderer, u32 size);
void renderer_shadows_apply_scene(RendererState* renderer, const f32 linear_colour[3], u32 cascade_count,
                                  const f32 splits[3], f32 max_distance);
// A box with any non-zero value (NaN counts as zero) replaces the view cascades by one cascade
// around it; all zeros turn that off.
void renderer_shadows_apply_fit_bounds(RendererState* renderer, const f32 box[6]);
void renderer_shadows_set_fit_bounds(RendererState* renderer, const f32 box[6]);

// ---- Provider and feature callbacks (the renderer calls them) ----

void shadows_fit(void* maps, const Camera* camera, const RendererLightRecord* light, ShadowFrameSetup* setup,
                 void* frame);
void shadows_apply(void* maps, void* frame);
// Fits `count` cascades (the fit box's one when it is on) for `light` (null: none) and `camera` in
// the calling thread's scratch and applies them at once, without the renderer's provider path.
// Main thread.
void shadow_fit_and_apply(ShadowMaps* maps, const RendererLightRecord* light, const Camera* camera, u32 count);
void shadows_on_quality(RendererState* renderer, u32 level, void* maps);
