// renderer_frame.h: the frame function. `renderer_update` draws one frame: the main thread's
// housekeeping (material re-sharing, the quality step with its hooks and the level's material
// pipelines, the per-frame feature check, the features' prepare callbacks), then the statistics
// sections "r.drain", "r.prepare" and "r.draw"; the draw stage applies a pending render size,
// follows the window's size and records the GPU work through the registered pipelines' `frame` hooks. Also the small queries
// that read what a frame leaves behind.
// Callers: the application's frame hook, on every lane of the frame's lane scope with the same
// arguments. Threads: lane-synced; everything but the barriers runs on the main lane.
// Errors: a frame without a camera (or without a description) is skipped with one ERROR in
// "rendering"; a feature whose required pipeline failed is disabled for good with an ERROR.
// Never: writes the renderer from a lane other than the main one; keeps the description.
#pragma once

#include "engine/rendering/renderer.h"

// What a feature's prepare callback receives.
struct RendererPrepareInfo {
    const Camera* camera;
    u32 output_width, output_height;
    f32 time;
};

// One frame; every lane of the current scope calls it with the same arguments.
void renderer_update(RendererState* renderer, const RendererBeginFrameDesc* desc);
// The "r.draw" stage: records the view pipelines and then the main pipeline. Only renderer_update
// calls it, on every lane (the others leave after its barrier).
void renderer_draw_stage(RendererState* renderer, const RendererBeginFrameDesc* desc);
// Marks this frame's active features: live, not failed, every required pipeline ready and
// `enabled` (when given) true. A failed required pipeline disables its feature for good.
void renderer_check_feature_pipelines(RendererState* renderer);
// The clear colour the pipelines get: sRGB red, green and blue made linear and, under output
// coverage, premultiplied by alpha; all zero with `clear_zero`.
void renderer_frame_clear_color(const RendererState* renderer, const RendererBeginFrameDesc* desc, f32 out[4]);
u32 renderer_feature_count(const RendererState* renderer);
