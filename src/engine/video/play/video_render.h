// video_render.h: drawing video pictures. Decoded pictures stay on the GPU as NV12 planes; a
// surface draws its player's picture converted to RGB in the pixel shader with the clip's colour
// constants, blended by alpha and fitted to the surface's rectangle keeping the picture's aspect
// unless it stretches. Three programs: "video_blit" (screen surfaces, one set of targets per
// layer's phase), "video_world" (world quads) and "ui_video" (the UI's element, handed to the UI
// system as a draw record).
// Callers: the video system (pipelines at create and destroy), renderers and the UI system
// (draws), standalone users with an overlay surface of their own, tests.
// Threads: main thread; draws run inside a pass the caller began and only read surfaces and
// players, so the video system's update and a frame that draws videos must not overlap.
// Errors: a pipeline that fails to build logs "video: pipeline % failed to build" once; draws with
// nothing to show do nothing.
// Never: draws a surface whose picture lacks either plane, or leaves the viewport changed.
#pragma once

#include "engine/gpu/gpu_draw.h"
#include "engine/video/play/video_surface.h"
#include "engine/video/play/video_system.h"

enum VideoRenderPipeline {
    VIDEO_PIPELINE_SCREEN_UNDER = 0,
    VIDEO_PIPELINE_SCREEN_OVER = 1,
    VIDEO_PIPELINE_WORLD = 2,
    VIDEO_PIPELINE_UI = 3,
};

// The fragment stage's colour block (uniform data): 20 f32.
struct VideoColourBlock {
    f32 uv_scale[2];
    f32 uv_offset[2];
    f32 uv_scale_2[2];
    f32 uv_offset_2[2];
    f32 tint[4];
    f32 y_offset, y_scale, c_scale;
    f32 cr_r, cb_g, cr_g, cb_b;
    f32 flag;  // 1 when the picture's shader flag is set
};
static_assert(sizeof(VideoColourBlock) == 80 && offsetof(VideoColourBlock, tint) == 32 &&
                  offsetof(VideoColourBlock, y_offset) == 48 && offsetof(VideoColourBlock, flag) == 76,
              "VideoColourBlock layout");

// The world quad's vertex block: per view, view-projection times the surface's transform.
struct VideoWorldBlock {
    f32 clip_from_model[2][16];
};
static_assert(sizeof(VideoWorldBlock) == 128, "VideoWorldBlock layout");

// What the UI system draws for a UI surface; all zero when there is nothing to draw.
struct VideoUiDraw {
    GpuPipeline pipeline;
    const void* uniforms;  // the colour block, in the calling thread's temporary arena
    u32 uniform_size;
    GpuBindings bindings;  // luma, chroma
};

// ---- Pipelines ----

// Builds [1] and [3] (logging a failure), then [0] and [2], kept when built. Without a renderer
// the screen pipelines target RGBA8_SRGB; the UI pipeline takes the output target's format.
void video_render_init(VideoRenderPipelines* pipelines, RendererState* renderer, GpuRenderTarget output_target);
void video_render_destroy(VideoRenderPipelines* pipelines);
// Each pipeline built in `from` replaces (and destroys) the one in `into`; `from` is cleared.
void video_render_adopt(VideoRenderPipelines* into, VideoRenderPipelines* from);
const VideoRenderPipelines* video_render_pipelines(VideoSystem* system);
u32 video_surface_pipeline_index(const VideoSurfaceDesc* desc);

// ---- Blocks and placement ----

void video_colour_block(VideoColourBlock* out, const VideoPicture* picture, const f32 tint[4]);
// The surface's rectangle in pixels of a w x h target, fitted to a W x H picture unless it
// stretches (W or H 0: not fitted). False when it has no area.
bool video_surface_rect(const VideoSurfaceDesc* desc, u32 w, u32 h, u32 picture_w, u32 picture_h, f32 out[4]);
void video_world_block(VideoWorldBlock* out, const VideoSurfaceDesc* desc, const f32* view_proj, u32 view_count);

// ---- Draws (inside a pass the caller began) ----

// True when drawn.
bool video_draw_screen_surface(const VideoSurface* surface, const VideoRenderPipelines* pipelines, u32 width,
                               u32 height);
bool video_draw_world_surface(const VideoSurface* surface, const VideoRenderPipelines* pipelines, const f32* view_proj,
                              u32 view_count);
void video_surface_ui_draw(VideoUiDraw* out, VideoSystem* system, VideoHandle video, u32 id);

// ---- A surface without a video system ----

// Builds the pipelines and, when the overlay pipeline was built, makes the surface a visible
// screen surface of layer 1 over the whole target, keeping the picture's aspect.
void video_surface_init_overlay(VideoSurface* surface, VideoRenderPipelines* pipelines, RendererState* renderer);
void video_surface_set_player(VideoSurface* surface, VideoPlayer* player);
void video_surface_set_rect_values(VideoSurface* surface, f32 x0, f32 y0, f32 x1, f32 y1);
void video_surface_set_stretch(VideoSurface* surface, u32 stretch);
// Destroys the pipelines and clears the surface.
void video_surface_release(VideoSurface* surface, VideoRenderPipelines* pipelines);

// ---- The renderer feature "video" ----

// A visible surface of a bound video of that kind (and, for screen surfaces, that layer).
bool video_feature_has_surface(VideoSystem* system, u32 kind, u32 layer);
// Screen surfaces of layer 0 under transparent geometry, world surfaces with it, layer 1 in the
// overlay (its pipeline made again when the output's overlay pass takes another layout); the
// feature handle, 0 when refused.
u32 video_feature_attach(VideoSystem* system);
// The renderer's sample-count switch (RendererSampleCountStage): prepare builds the scene
// pipelines again into the pending set and makes the switch wait for their compiles, commit
// moves them in (the UI pipeline stays), cancel drops them. Always 1.
int video_feature_sample_count(RendererState* renderer, u32 stage, u32 sample_count, void* user);
