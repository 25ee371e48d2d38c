// renderer_forward3d.h: the built-in main pipeline "forward3d": one fixed description chosen among
// three pass tables by the output mode (FULL 21 passes, TILE 8, DIRECT 7), its HDR target shaped
// by the render mode. The hooks that walk it each frame (pass order, the pre-pass choice, phase
// inputs, pipeline adjustments) are forward_phases.h's.
// Callers: renderer_init, when the creation description names no pipeline of its own.
// Threads: main thread.
// Errors: tables the registration refuses are a fatal assertion; a frame without an output stops
// at the pass that acquires it.
// Never: draws the final image itself (the "qv_final" OVERLAY record does).
#pragma once

#include "engine/rendering/renderer_pipeline.h"

// Builds the description for the renderer's render mode, output mode, sample count and pre-pass
// settings, registers it and keeps it as the main pipeline (logging the pre-pass notes).
RendererPipeline* renderer_forward3d_create(RendererState* renderer);
// The description renderer_forward3d_create registers.
void renderer_forward3d_desc(const RendererState* renderer, RendererPipelineDesc* out);
// The render mode is gbuffer or TAAU.
bool renderer_uses_gbuffer(const RendererState* renderer);
