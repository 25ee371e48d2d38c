// renderer_queries.h: small facts features read from the renderer without reaching into its
// state: the main directional light and the sun disk to draw for it, the exposure multiplier of
// an EV100 value and of the renderer, the render path and the size after temporal upscaling, the
// frame pipeline query, the mirrored-scale test and the pipeline selector bit.
// Callers: render features, frame preparation, tests.
// Threads: the main thread or the frame's feature callbacks; exposure_from_ev100 and
// scale_is_mirrored anywhere (pure).
// Errors: none.
// Never: allocates or changes renderer state (renderer_resolve_size applies a pending resize
// first, as the frame would).
#pragma once

#include "lib/base.h"

struct RendererState;

// 1 / (1.2 x 2^ev100): the multiplier that maps scene luminance at EV100 to display values.
f32 exposure_from_ev100(f32 ev100);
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
// 0 forward, 1 G-buffer, 2 temporal upscaling.
i32 renderer_render_path(const RendererState* renderer);
// The image size after upscaling: the display size times the pixel ratio (truncated) on the
// temporal-upscaling path, else the render size. Either pointer may be null.
void renderer_resolve_size(RendererState* renderer, u32* width, u32* height);

#define RENDERER_PIPELINE_QUERY_WORDS 4u
// The main frame pipeline's answer to `key`: frame pipelines have no query hook, so `out` holds
// the key in word 0 and zeros.
void renderer_frame_pipeline_query(RendererState* renderer, u32 key, u32 out[RENDERER_PIPELINE_QUERY_WORDS]);
