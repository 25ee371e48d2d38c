// renderer_blendshapes.h: the renderer's blend-shape system: made from the creation description
// when the first model with morph targets is uploaded, its buffers published to the shaders and
// flushed once a frame, released with the renderer; and the morph weights of model instances.
// Callers: the model upload (meshes), model instances (blend-shape instances per row), frame
// preparation's flush, the application (weights).
// Threads: main thread, outside frame recording.
// Errors: weights for a GPU-written (gpu_animated) instance, or of another count than the mesh's
// targets, log one ERROR in "rendering" and write nothing; a stale handle does nothing.
// Never: makes GPU buffers before a mesh has targets.
#pragma once

#include "lib/base.h"

struct RendererState;
struct BlendshapeSystem;

// The system, made on first use from RendererInitDesc.blendshape and max_gpu_morph_weights.
BlendshapeSystem* renderer_blendshapes(RendererState* renderer);
void renderer_blendshapes_release(RendererState* renderer);
// The weights of mesh `mesh` in every row that has a blend-shape instance for it.
void renderer_model_instance_set_blendshape_weights(RendererState* renderer, u64 instance, u32 mesh,
                                                    const f32* weights, u32 count);
