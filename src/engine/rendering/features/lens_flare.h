// lens_flare.h: the "qv_lens_flare" feature: screen-space lens flares for the sun and up to seven
// application sources. After the resolve it projects the sources, fades them toward the screen
// edges, measures on the GPU how much of a disc around each the scene depth hides (a small state
// buffer kept across frames), and draws one instanced quad per (source, element) additively into a
// reduced-size target published as "qv_lens_flare" and described by `_QvLensFlareInput`.
// Callers: renderer_init (lens_flare_enabled, with RendererInitDesc::lens_flare), the application
// (setters and getters); the renderer calls the record, resize, invalidate, quality, enabled and
// destroy callbacks.
// Threads: add on the main thread (asserted); the rest on the main thread, setters outside
// draw_frame.
// Errors: more than 32 elements or 7 sources are clamped with an ERROR on "features"; pipelines
// still compiling, no depth or no visible source draw nothing that frame (flare_idx -1); a refused
// attach frees everything and returns 0.
// Never: draws while intensity <= 0 or without elements; keeps an occlusion history across a
// skipped frame, a resize or an invalidate.
#pragma once

#include "engine/rendering/renderer_feature.h"
#include "lib/type_desc.h"

#define LENS_FLARE_FEATURE_NAME "qv_lens_flare"
#define LENS_FLARE_MAX_ELEMENTS 32u
#define LENS_FLARE_MAX_SOURCES 8u      // the sun and seven application sources
#define LENS_FLARE_MAX_APP_SOURCES 7u
#define LENS_FLARE_STATE_SLOT_BYTES 48u

enum LensFlareShape {
    LENS_FLARE_SHAPE_CIRCLE = 0,
    LENS_FLARE_SHAPE_RING = 1,
    LENS_FLARE_SHAPE_POLYGON = 2,
    LENS_FLARE_SHAPE_STREAK = 3,
};

struct LensFlareElement {
    u32 shape;  // LensFlareShape
    f32 color[4];  // sRGB; the fourth unused
    f32 intensity;
    f32 position;  // 0 at the source, 1 mirrored through the screen centre
    f32 size;
    f32 aspect;    // <= 0 means 1
    f32 rotation;  // degrees
    u32 auto_rotate;
    f32 edge_offset;
    f32 falloff;
    f32 rim;
    f32 thickness;
    u32 sides;
    f32 roundness;
    f32 streak_falloff;
};
static_assert(sizeof(LensFlareElement) == 72, "LensFlareElement layout");

struct LensFlareParams {
    f32 intensity;
    u32 sun_disabled;
    f32 occlusion_radius;  // vertical device units; <= 0 means 0.018
    u32 allow_off_screen;
    f32 edge_fade_start;
    f32 edge_fade_end;
    u32 element_count;
    LensFlareElement elements[LENS_FLARE_MAX_ELEMENTS];
};
static_assert(sizeof(LensFlareParams) == 28 + 32 * 72, "LensFlareParams layout");

struct LensFlareSource {
    f32 position[3];  // world
    f32 color[3];     // linear
    f32 intensity;
};

// The occlusion passes' `_Params` (176 bytes).
struct LensFlareOcclusionParams {
    f32 sources[LENS_FLARE_MAX_SOURCES][4];  // device x, y, depth (0 for the sun), 0
    i32 counts[4];  // sources, samples, frame mod 8, flags (1 gbuffer, 2 allow_off_screen)
    i32 reset[4];   // reset mask, active mask, 0, 0
    f32 screen[4];  // width / height, occlusion radius, 0, 0
};
static_assert(sizeof(LensFlareOcclusionParams) == 176, "LensFlareOcclusionParams layout");

// The draw's `_Params` (2192 bytes).
struct LensFlareDrawParams {
    f32 source_color[LENS_FLARE_MAX_SOURCES][4];
    f32 elem_color[LENS_FLARE_MAX_ELEMENTS][4];
    f32 elem_place[LENS_FLARE_MAX_ELEMENTS][4];
    f32 elem_shape[LENS_FLARE_MAX_ELEMENTS][4];
    i32 elem_kind[LENS_FLARE_MAX_ELEMENTS][4];
    f32 screen[4];  // width / height, 0, sources, elements
};
static_assert(sizeof(LensFlareDrawParams) == 2192, "LensFlareDrawParams layout");

// `_QvLensFlareInput`: the `lens_flare` part of _QvLighting (byte 1264).
struct LensFlareInput {
    f32 intensity;
    i32 flare_idx;  // -1 when nothing was drawn
    f32 pad[2];
};
static_assert(sizeof(LensFlareInput) == 16, "LensFlareInput layout");

// What one frame projects: the faded colour and device point of each source slot.
struct LensFlareProjected {
    u32 count;        // slots used (the sun's slot counts when any application source follows)
    u32 active_mask;  // slots whose faded colour has a channel above 0
    f32 sources[LENS_FLARE_MAX_SOURCES][4];
    f32 colors[LENS_FLARE_MAX_SOURCES][4];
};

struct LensFlare {
    u32 output_width, output_height;
    u32 divisor;
    u32 samples;
    GpuRenderTarget target;
    GpuBuffer state;
    GpuComputePipeline occlusion, occlusion_r32f;
    GpuPipeline draw;
    u32 prev_active_mask;
    u32 prev_frame;
    u32 history_valid;
    LensFlareParams params;
    u32 feature;
    Allocator allocator;
    u32 source_count;
    LensFlareSource sources[LENS_FLARE_MAX_APP_SOURCES];
    GpuComputePipeline required[2];
    u32 draws;  // frames that drew, since add
};

LensFlareParams* lens_flare_params_default(LensFlareParams* out);
// The reflected descriptions of the flare's records; `elements` is read with element_count as its
// count.
extern const TypeDesc lens_flare_element_type;
extern const TypeDesc lens_flare_params_type;
// Projects the sun (`sun` toward it, w 0; null: none) and the sources with the view-projection
// `view_proj` (origin-relative) and the params' edge fade and off-screen rule; `aspect` is
// height / width.
void lens_flare_project(const LensFlareParams* params, const f32 view_proj[16], const f32* sun, const f32 sun_color[3],
                        const f32 (*points)[4], const f32 (*point_colors)[3], u32 point_count, f32 aspect,
                        LensFlareProjected* out);
// What of the sun's light the height fog leaves for the flare: 1 without an enabled height fog,
// else max(1 - max_opacity, e^-tau), tau the fog's optical depth along the unit direction `toward`
// (toward the sun) from the camera at world height `camera_y` moved max(start_distance, 0) along
// it, over max(max_distance - max(start_distance, 0), 0).
f32 lens_flare_sun_fog_factor(RendererState* renderer, const f32 toward[3], f64 camera_y);
// The table of the draw's elements.
void lens_flare_element_table(const LensFlareParams* params, LensFlareDrawParams* out);

u32 renderer_lens_flare_add(RendererState* renderer, Allocator* allocator, const LensFlareParams* params);
LensFlareParams renderer_lens_flare_params(RendererState* renderer);
void renderer_lens_flare_set_params(RendererState* renderer, const LensFlareParams* params);
void renderer_lens_flare_set_sources(RendererState* renderer, const LensFlareSource* sources, u32 count);
GpuBuffer renderer_lens_flare_state_buffer(RendererState* renderer);
LensFlare* renderer_lens_flare_get(RendererState* renderer);
