// renderer_view_modes.h: the debug view modes: "lit" (normal), "unlit", "normals", "lod",
// "overdraw" and "wireframe". Unlit, normals and lod need the material shaders' view-mode variants
// (RendererInitDesc.view_modes); normals, lod, overdraw and wireframe draw every shown submesh
// instance again with an override pipeline into a transient "view_mode" target, which the
// "qv_view_modes" feature composites over the frame in the OVERLAY phase.
// Callers: the application and the console (renderer_set_view_mode), renderer creation (the
// feature, on mono FULL renderers), the frame function (a change asked during the frame's draw
// is applied at the next frame's start), the main pipeline's frame hook (the view-mode pass).
// Threads: main thread.
// Errors: a mode this renderer cannot show is refused with an ERROR and changes nothing.
// Never: makes a pipeline inside the frame's draw; keeps the view-mode target past its frame.
#pragma once

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_pipeline_table.h"

enum RendererViewMode {
    RENDERER_VIEW_MODE_LIT = 0,
    RENDERER_VIEW_MODE_UNLIT = 1,
    RENDERER_VIEW_MODE_NORMALS = 2,
    RENDERER_VIEW_MODE_LOD = 3,
    RENDERER_VIEW_MODE_OVERDRAW = 4,
    RENDERER_VIEW_MODE_WIREFRAME = 5,
    RENDERER_VIEW_MODE_NONE = 6,  // no mode; its name is ""
};

struct RendererViewModeState {
    u32 mode;
    u32 requested;             // asked for during the frame's draw, applied at the next frame's start (6 none)
    GpuPipeline overrides[3];  // overdraw, wireframe, normals and lod; 0 until first used
    // The composite by the OVERLAY pass layout it was made for: an output of another format,
    // view count or sample count draws with its own.
    RendererPipelineVariant* composites;
    u32 composite_count, composite_capacity;
    GpuRenderTarget target;  // this frame's, 0 none
    i32 feature_slot;        // -1 without the feature
};

RendererViewMode renderer_view_mode_from_name(const char* name);
const char* renderer_view_mode_name(u32 mode);
bool renderer_view_mode_valid(u32 mode);
bool renderer_view_mode_overrides(u32 mode);
// The current mode when the material shaders apply it themselves (1 to 3), else 0.
u32 renderer_view_mode_shader(const RendererState* renderer);
bool renderer_view_modes_enabled(const RendererState* renderer);
u32 renderer_view_mode(const RendererState* renderer);
bool renderer_view_mode_allowed(const RendererState* renderer, u32 mode);
u32 renderer_view_mode_target_format(u32 mode);
// The mode's override pipeline, made once (outside the frame's draw only) and cached.
GpuPipeline renderer_view_mode_pipeline(RendererState* renderer, u32 mode);

// The state (zeroed, no mode) and, on a mono FULL renderer, the "qv_view_modes" feature.
void renderer_view_modes_add(RendererState* renderer);
// Destroys the composite pipelines (renderer teardown).
void renderer_view_modes_release(RendererState* renderer);
// Sets the mode; 1 when set (during the frame's draw: from the next frame's start), 0 refused.
u32 renderer_set_view_mode(RendererState* renderer, u32 mode);
// The frame function, before the frame is prepared: applies a mode asked for during the last draw.
void renderer_view_modes_frame_start(RendererState* renderer);
// The view-mode pass: draws the shown instances with the mode's override pipeline into this
// frame's "view_mode" target (nothing for modes 0 and 1, a pipeline still compiling or no instance).
void renderer_view_modes_record(RendererState* renderer);
