// ssr.h: the "qv_ssr" feature's front end: screen-space reflections in the gbuffer mode, traced
// after the depth pre-pass (post_ssr.h runs the passes) and published as "qv_ssr" with
// "_QvReflectionInput"; before the resolve it keeps a copy of the frame for the next one.
// Callers: renderer_init (ssr_enabled, with RendererInitDesc::ssr), the application (settings);
// the renderer calls the feature callbacks.
// Threads: main thread; setters outside draw_frame, callbacks inside the frame.
// Errors: a renderer off the gbuffer mode or without the structure pass's normals gets no
// feature (ERROR, result 0); a refused attach frees the state; setters without the feature do
// nothing, getters give null or the defaults.
// Never: traces with a history it has not copied (the lighting sees valid 0 until the first copy).
#pragma once

#include "engine/rendering/post_ssr.h"
#include "engine/rendering/renderer_feature.h"

#define SSR_FEATURE_NAME "qv_ssr"

struct SsrFeature {
    SsrParams params;
    SsrState state;
    u32 feature;
    u32 mode;
    GpuComputePipeline required[SSR_PIPELINE_COUNT];
    u32 required_count;
    u32 enabled;
    Allocator allocator;
};

u32 renderer_ssr_add(RendererState* renderer, Allocator* allocator, const SsrParams* params);
SsrFeature* renderer_ssr_get(RendererState* renderer);
SsrParams renderer_ssr_get_params(RendererState* renderer);
void renderer_ssr_set_params(RendererState* renderer, const SsrParams* params);
// A change clears the history.
void renderer_ssr_set_enabled(RendererState* renderer, u32 enabled);
void renderer_ssr_set_debug_hits(RendererState* renderer, u32 on);
SsrState* renderer_ssr_state(RendererState* renderer);
