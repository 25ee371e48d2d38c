// renderer_pass.h: running a frame pipeline's passes. The records a pipeline's `frame` hook walks
// a frame with (`RendererPipelineRun`) and every feature record receives (`RendererPhaseContext`);
// the pass plan (loads, resolves and discards from what earlier and later passes do); entering,
// beginning and ending passes in declared order; drawing one phase's feature records; suspending
// the overlay pass for a feature's own GPU passes; the frame's output from the application;
// transient targets pooled across frames; the back-to-front sort key; which phases have records
// and depth readers; the views' texture indices and the cascades a box reaches.
// Callers: the main pipeline's `frame` hook (forward3d and custom pipelines), the frame function,
// features inside their records. Threads: main thread, inside draw_frame.
// Errors: passes out of declared order, unknown phases and unbalanced overlay suspensions are
// fatal assertions; an output unlike the renderer's output target skips the frame with an ERROR.
// Never: draws a built-in list outside the main view.
#pragma once

#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/renderer_pipeline.h"

struct RendererPipelineRun {
    u32 view;  // 0 the main view; 1-3 a view pipeline
    const RendererBeginFrameDesc* begin;
    f32 clear_color[4];
    GpuRenderTarget handles[RENDERER_MAX_PIPELINE_TARGETS];
    u32 skip;  // bit i: pass i does not run
    RendererPipeline* pipeline;
    u32 next_pass;
    u32 current_pass;
    u32 begun;
    u32 aborted;
    // The layout of the pass being drawn, valid while a pass with a drawable target is open.
    RendererPassLayout layout;
    u32 layout_valid;
};

struct RendererPhaseContext {
    const Camera* camera;
    f32 view_proj[16];
    // A stereo frame's main passes: 2, and each view's view-projection matrix and eye; else 0.
    u32 view_count;
    f32 view_matrices[2][16];
    f32 view_positions[2][3];
    u32 width, height;
    f32 time;
    u32 phase;
    GpuTexture inputs[8];
    GpuTexture shadow_depth;
    u32 prepass_normals;
    GpuTexture structure;
    u32 frame_index;
    u32 cascade_count;
    i32 cascade;
    f32 cascade_matrices[4][16];
    f32 light_direction[3];
    u32 shadow_selector;
    u32 cascade_mask;
    f32 reserved[16];
    f32 cascade_planes[4][6][4];
    // Records the renderer runs outside its own passes (renderer_record_transparent_features)
    // draw into the caller's `target` and bind the frame's blocks from here; 0 in the passes.
    GpuUniformRef scene_params;  // this frame's _SceneParams
    GpuUniformRef lighting;      // this frame's _QvLighting
    GpuRenderTarget target;
};

// The plan of every running pass for the run's skip mask and clear_zero (cached in the pipeline;
// a target's sample count 0 is the renderer's).
void renderer_pass_plan(const RendererState* renderer, RendererPipeline* pipeline, u32 skip, u32 clear_zero);

void rp_pass_enter(RendererState* renderer, RendererPipelineRun* run, u32 pass);
void rp_pass_begin(RendererState* renderer, RendererPipelineRun* run, u32 pass, const GpuPassDesc* desc);
// For the main view the renderer's own draws of the phase first (the shadow maps, the depth
// pre-pass, the opaque, transparent and motion lists), then the features recording at it.
void rp_draw_phase(RendererState* renderer, RendererPipelineRun* run, u32 phase);
// The phase's feature records with `base` stamped with the frame and phase (the shadow phase runs
// them once per caster kind, its selector in the context).
void rp_run_phase_records(RendererState* renderer, const RendererPhaseContext* base, u32 phase);
// The HDR_TRANSPARENT records for a caller drawing transparent work into its own `target` (a pass
// of its own, outside the frame pipeline's): the context holds only the frame's scene-parameter
// and lighting blocks, the render size and the target. Nothing runs when no feature records there.
void renderer_record_transparent_features(RendererState* renderer, GpuRenderTarget target);
void rp_pass_end(RendererState* renderer, RendererPipelineRun* run);

bool renderer_overlay_suspend(RendererState* renderer, GpuRenderTarget* target);
void renderer_overlay_resume(RendererState* renderer);

struct RendererTransientDesc {
    u32 width, height;
    u32 format;   // GpuTextureFormat
    u32 samples;  // 0 counts as 1
    u32 views;    // 0 counts as 1
    const char* label;  // null: "renderer: transient"
};
GpuRenderTarget renderer_transient_target(RendererState* renderer, const RendererTransientDesc* desc);
// Once per frame: frees every entry for the frame and destroys those unused for 121 frames.
void renderer_transient_targets_trim(RendererState* renderer);
void renderer_transient_targets_release(RendererState* renderer);

bool renderer_acquire_output(RendererState* renderer, RendererPipelineRun* run);
u32 renderer_output_mode(const RendererState* renderer);  // 0 FULL, 1 TILE, 2 DIRECT
u32 renderer_multiview_count(const RendererState* renderer);
// The shader-visible index of `texture` as a plain texture (one view, or TILE and DIRECT output) or
// as a texture array (multiview); the dimension shaders read it with: 0 plain, 2 array.
u32 renderer_view_texture_index(const RendererState* renderer, GpuTexture texture);
u32 renderer_view_texture_dimension(const RendererState* renderer);
// Bit i set when the box (min xyz, max xyz) is inside or crosses all six planes of cascade i.
u32 renderer_shadow_cascade_mask(const f32 cascades[4][6][4], const f32 box[6]);
bool renderer_phase_has_records(const RendererState* renderer, u32 phase);
// A feature that reads the scene depth records at the phase this frame; false for a phase whose
// features are not handed the scene depth (BEFORE_TRANSPARENT, HDR_TRANSPARENT, BEFORE_RESOLVE,
// AFTER_RESOLVE and OVERLAY are).
bool renderer_phase_reads_depth(const RendererState* renderer, u32 phase);
u64 renderer_sort_key(i32 order, f32 distance);
