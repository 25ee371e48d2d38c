// renderer_sample_count.h: changing the MSAA sample count of a running renderer without a frame
// that stutters or draws with half-built pipelines. A request asks every feature, then the frame
// function's step builds the pipelines the new count needs in the background over as many frames
// as that takes, waits for them (and for those features name) to compile, and commits the new
// count in one step between two frames. Pipelines built for a count stay with their entries, so
// switching back is quick.
// Callers: the application and the console; the frame function (the step, once a frame before
// the frame is prepared); the feature registry (adding and removing features cancel or re-ask);
// features' RendererSampleCountFn PREPARE (renderer_sample_count_wait).
// Threads: main thread only; compiles run on the GPU backend's compile threads and are polled.
// Errors: refusals and failures are ERROR lines in "rendering" with the committed count kept;
// every feature that was asked PREPARE gets CANCEL.
// Never: runs the step during draw_frame; waits for a compile; destroys a variant it built.
#pragma once

#include "engine/rendering/renderer.h"

// Requests a switch to `count` samples (0 is read as 1). 1 when accepted, already pending or
// already in force; 0 when refused (the reason logged at ERROR).
int renderer_set_sample_count(RendererState* renderer, u32 count);
// From a feature's PREPARE: the switch waits until `pipeline` has compiled (0 is ignored).
void renderer_sample_count_wait(RendererState* renderer, GpuPipeline pipeline);
// Advances a pending switch: builds variants (at most 128 compiles outstanding), checks them and
// commits when everything is ready. Nothing while no switch is pending or during draw_frame.
void renderer_sample_count_step(RendererState* renderer);
// Drops a pending switch (features get CANCEL); variants already built stay with their entries.
void renderer_sample_count_cancel(RendererState* renderer);

// The pipeline-table key of a configuration (its layout hash: kind 4, form word 1).
u64 renderer_sample_count_key(const RendererSampleCountConfig* config);
// The configuration the main pipeline's hook gives for `count` (all zeros without a hook).
RendererSampleCountConfig renderer_sample_count_config(RendererState* renderer, u32 count);

// Destroys the depth pre-pass pipeline and its variants and frees the lists (renderer teardown).
void renderer_sample_count_release(RendererState* renderer);
