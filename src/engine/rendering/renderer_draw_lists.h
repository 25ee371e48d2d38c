// renderer_draw_lists.h: drawing the frame's prepared lists inside the main pipeline's passes:
// the opaque buckets (one instanced indexed draw per bucket), the same buckets' depth through the
// renderer's depth pre-pass pipeline, and the transparent list in its sorted order, with the
// frame's scene parameter buffer; pipelines and bindings are applied only when they change
// between draws, and a pipeline still compiling skips its draws.
// Callers: rp_draw_phase for the main view's HDR_OPAQUE, DEPTH_PREPASS, HDR_TRANSPARENT and MOTION
// phases; view passes (the depth bindings); the forward pipeline's skip rules (whether the
// transparent pass has work); GPU timing (scope names).
// Threads: main thread, inside draw_frame with a pass open.
// Errors: a draw whose storage blocks are not all supplied is skipped (the binder logs it).
// Never: changes the lists; draws a bucket past the ceiling or with no instances.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_uniform.h"
#include "lib/base.h"

struct RendererState;

// This frame's _SceneParams (880 bytes per view), uploaded on first use in a frame and again
// after the scene constants changed.
GpuUniformRef renderer_scene_params_buffer(RendererState* renderer);
// The opaque buckets of the main pass kind and the extra passes; returns the draws issued.
u32 renderer_draw_opaque_list(RendererState* renderer);
// The depth of the opaque buckets of the main pass kind whose material does not skip the
// pre-pass, through the renderer's depth pre-pass pipeline; none while it compiles. Returns the
// draws issued.
u32 renderer_draw_depth_prepass_list(RendererState* renderer);
// For a pipeline of the built-in depth variant `variant` just applied: its scene block and its
// storage buffers by the names the variant declares (the frame's draw data, transforms, vertices
// and material data, `instance_indices` as the instance index stream, the neutral block for any
// other). False, nothing applied, when there is no such variant.
bool renderer_apply_depth_bindings(RendererState* renderer, const char* variant, const GpuUniformRef* scene,
                                   GpuBuffer instance_indices);
// Transparent entries in draw order whose key is unculled (`unculled` 1) or not (0).
u32 renderer_draw_transparent_list(RendererState* renderer, u32 unculled);
// The GPU scope name a bucket's draw is timed under when per-draw timing is on: "m.<base>#<row>.rest"
// for draws under 30000 triangles (instances x index count / 3), else "m.<base>#<row>.<first
// index>"; <base> is the pipeline's name after its last '/'. Made once per key and kept.
const char* renderer_draw_scope_name(RendererState* renderer, const struct DrawBucket* bucket);
// Begins the GPU pass the draw lists draw into and keeps its description for splits; with per-draw
// timing on, the pass stores every attachment (no discards) so that the half after a split can
// load it.
void renderer_draw_pass_begin(RendererState* renderer, const struct GpuPassDesc* pass);
// With per-draw timing on and a name given: ends the GPU pass and the open GPU scope, opens a
// scope `name` and begins the pass again on the same attachments, loading colour and depth; 1.
// Else (or in a tile pass, whose in-tile surfaces would not survive the break) 0, nothing changed.
u32 renderer_draw_scope_split(RendererState* renderer, const char* name);
// Transparent draws this frame.
u32 renderer_transparent_count(const RendererState* renderer);
