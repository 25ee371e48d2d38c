// paint.h: the "qv_paint" feature: after the temporal resolve it runs the painterly filter over
// the frame (rendering/paint.h: prepare at full size, the 29-tap filter at half size, composite)
// and hands the result to the renderer as the post colour the later post steps and the final pass
// read. Off while its parameters' enable word is 0 and at the lowest quality level.
// Callers: the application, after renderer_init (renderer_paint_add, then the setters); the
// renderer calls the feature callbacks.
// Threads: main thread only (the front end asserts it).
// Errors: a refused attach destroys the filter's targets and pipelines, frees the state and
// returns 0; setters on a renderer without the feature do nothing and return null.
// Never: publishes outputs, blocks or lighting slots of its own.
#pragma once

#include "engine/rendering/paint.h"
#include "engine/rendering/renderer_feature.h"

#define PAINT_FEATURE_NAME "qv_paint"

struct RendererPaintState {
    PaintState paint;
    PaintParams params;
    u32 feature;
    Allocator allocator;
    u32 low_quality;
};

// Adds the feature with `params` (null: the defaults); the feature handle, or 0.
u32 renderer_paint_add(RendererState* renderer, Allocator* allocator, const PaintParams* params);
// The state's parameters, or the defaults without the feature.
PaintParams renderer_paint_params(RendererState* renderer);
// Copies all thirteen words; the state, or null without the feature.
RendererPaintState* renderer_paint_set_params(RendererState* renderer, const PaintParams* params);
RendererPaintState* renderer_paint_state(RendererState* renderer);
