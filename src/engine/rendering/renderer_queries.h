// renderer_queries.h: small facts features read from the renderer without reaching into its
// state: the main directional light and the sun disk to draw for it, the exposure multiplier of
// an EV100 value and of the renderer, the render path and the size after temporal upscaling, the
// frame pipeline query, the mirrored-scale test and the pipeline selector bit; and the
// configuration in force (upscaling, usable sample counts, the pre-pass a sample-count switch
// prepares, the halves of the bone and morph-weight buffers, texture kinds).
// Callers: render features, frame preparation, the asset runtime and the animation system, tests;
// the draw stage (the frame lighting, once a frame).
// Threads: the main thread or the frame's feature callbacks; exposure_from_ev100,
// scale_is_mirrored and the configuration queries from any thread while the renderer is not being
// changed.
// Errors: none.
// Never: allocates or changes renderer state (renderer_resolve_size applies a pending resize
// first, as the frame would; renderer_frame_main_light keeps the frame's factors on light 0 and
// renderer_frame_lighting writes the frame's exposed lights into the scene constants).
#pragma once

#include "lib/base.h"

struct RendererState;

// 1 / (1.2 x 2^ev100): the multiplier that maps scene luminance at EV100 to display values; at
// most the largest finite f32 (an EV100 below about -128 would overflow it).
f32 exposure_from_ev100(f32 ev100);
// An EV100 far below any scene (about -128) overflows the exposure and what it scales: `v`, or
// the largest finite f32 in its place, so a frame never carries an infinity into the shaders.
f32 exposure_finite(f32 v);
// 2^ev100, kept above 0 (it underflows below EV100 -149) so that a light of intensity 0 exposed by
// it stays 0 rather than 0 / 0.
f32 exposure_ev100_scale(f32 ev100);
// current / previous, what a history pre-exposed with `previous` is scaled by; 1 when previous is
// not above 0 or the quotient is not a number, at most the largest finite f32. Any thread.
f32 exposure_ratio(f32 current, f32 previous);
// The renderer's exposure multiplier, from its EV100 (15 until set).
f32 renderer_exposure(const RendererState* renderer);
// An odd number of negative scale axes (the product is negative), and also not-a-number: such a
// placement turns triangles inside out.
bool scale_is_mirrored(const f32 scale[3]);
// The selector bit of the frame pipeline being drawn: 1 while the main pipeline draws.
u8 renderer_pipeline_bit(const RendererState* renderer);
// The layer mask of the view being recorded: 1 for the main view, 1 << (j + 2) while secondary
// view j (1 to 3) records. The pipeline bit is that mask.
u8 renderer_view_layer_mask(const RendererState* renderer);

// Light 0 as set (direction, linear colour, intensity); all zero without a directional light.
struct RendererMainLight {
    u32 present;
    f32 direction[3];
    f32 color[3];
    f32 intensity;
};
// What a sky draws for light 0: its frame colour and intensity x exposure; all zero without one.
struct RendererSunDisk {
    u32 present;
    f32 direction[3];
    f32 color[3];
    f32 intensity;
};
RendererMainLight renderer_main_light(RendererState* renderer);
RendererSunDisk renderer_sun_disk(RendererState* renderer);
// The draw stage's step for light 0's frame colour: asks the main light source for its factors
// when one is named, live and active this frame and a directional light is set; else the colour
// stays as set. Main thread, once per frame before the passes.
void renderer_frame_main_light(RendererState* renderer);
// The draw stage's frame lighting, once per frame before the passes: light 0's factors as above,
// then into the scene constants the exposure 1 / (1.2 x 2^EV100), each directional light's frame
// colour and frame intensity (intensity / (1.2 pi 2^EV100)), the ambient colour and the ambient
// intensity x exposure; marks the scene constants dirty. The lights as set stay as they were.
void renderer_frame_lighting(RendererState* renderer);
// 0 forward, 1 G-buffer, 2 temporal upscaling.
i32 renderer_render_path(const RendererState* renderer);
// The image size after upscaling: the display size times the pixel ratio (truncated) on the
// temporal-upscaling path, else the render size. Either pointer may be null.
void renderer_resolve_size(RendererState* renderer, u32* width, u32* height);

#define RENDERER_PIPELINE_QUERY_WORDS 4u
// The main frame pipeline's answer to `key`: frame pipelines have no query hook, so `out` holds
// the key in word 0 and zeros.
void renderer_frame_pipeline_query(RendererState* renderer, u32 key, u32 out[RENDERER_PIPELINE_QUERY_WORDS]);

// ---- Settings and configuration in force (any thread while the renderer is not being changed) ----

struct RendererPassLayout;

// The render mode is the gbuffer path with temporal upscaling.
bool renderer_uses_taau(const RendererState* renderer);
// The creation description's temporal upscaling switch (what was asked, not what the mode became).
bool renderer_temporal_upscale_enabled(const RendererState* renderer);
// The upscale mode in force, 0 to 5.
u32 renderer_upscale_mode(const RendererState* renderer);
// Usable sample counts as a bit mask: 1 off the forward path (only forward resolves MSAA), else the
// device's mask (bit 0 always; bits 2 to 32 where colour and depth formats support the count).
u32 renderer_supported_sample_counts(const RendererState* renderer);
// A feature supplies the sub-pixel jitter.
bool renderer_has_jitter_source(const RendererState* renderer);
// The depth pre-pass and its depth-primed variant of the configuration being prepared while a
// sample-count switch is under way, else of the one in force.
u32 renderer_effective_depth_prepass(const RendererState* renderer);
u32 renderer_effective_prepass_variant(const RendererState* renderer);
// First bone of this frame's and of the previous frame's half of the bone buffer (both 0 when
// motion vectors do not double-buffer the palettes).
u32 renderer_bone_half_current(const RendererState* renderer);
u32 renderer_bone_half_previous(const RendererState* renderer);
// The morph weights buffer shaders bind: the blend-shape system's once it has one, else a neutral
// zero-filled buffer; and the first weight of the current and the previous half.
u64 renderer_blendshape_weights_buffer(RendererState* renderer);
u32 renderer_blendshape_half_current(const RendererState* renderer);
u32 renderer_blendshape_half_previous(const RendererState* renderer);
// GPU texture dimension of a MaterialTextureKind: cube 3, 2D array 1, 3D 2, anything else 0 (2D).
u32 renderer_texture_dimension_of_kind(u32 kind);
// `value` when it is 1 to 4, else 0.
u32 renderer_kind_passthrough(u32 value);
// The prepared-pipeline key of `layout` for pass kind 4.
u64 renderer_layout_hash_kind4(const RendererPassLayout* layout);
u32 renderer_null_query(void);
