// temporal.h: the temporal render feature ("qv_taa"; "qv_taau" on a renderer that upscales): runs
// temporal anti-aliasing or temporal upscaling after the resolve, hands its result to the
// renderer as the post colour with the final pass's sharpening, and is the renderer's jitter
// source. The upscaling form switches to the GPU's hardware upscaler once its loader finishes,
// where the device has one (none on this platform: the promotion answers 0).
// Callers: renderer creation (G-buffer and upscaling renderers), the application; the "rperf"
// command (renderer_temporal_set_enabled); the renderer calls the callbacks.
// Threads: main thread; setters outside draw_frame, record/resize/invalidate/jitter inside it.
// Errors: a refused attach frees the state and returns 0.
// Never: touches the colour or jitters the projection while disabled (the renderer keeps its
// unprocessed, unjittered colour).
#pragma once

#include "engine/rendering/features/taa.h"
#include "engine/rendering/features/taau.h"
#include "engine/rendering/renderer_feature.h"

struct RendererTemporalDesc {
    u32 no_hardware;
    u32 prefer_mobile;
    u32 prefer_desktop;
    u32 hw_depth_from_structure;
    u32 promote_when_loaded;
};
static_assert(sizeof(RendererTemporalDesc) == 20, "RendererTemporalDesc layout");

struct TemporalState {
    u32 upscaling;   // 1: the TAAU form
    TaaState taa;    // the TAA form's state
    TaauState taau;  // the TAAU form's state
    u32 feature;
    u32 enabled;
    u32 promote;
    f32 previous_time;
    u32 time_known;  // the TAAU form has seen a frame time
    Allocator allocator;
};

u32 renderer_temporal_add(RendererState* renderer, Allocator* allocator, const RendererTemporalDesc* desc);
// Looks up "qv_taa", then "qv_taau"; returns the state (null when absent). Switching on again
// drops the history.
TemporalState* renderer_temporal_set_enabled(RendererState* renderer, u32 enabled);
u32 renderer_temporal_uses_hardware(RendererState* renderer);
TemporalState* renderer_temporal_state(RendererState* renderer);
