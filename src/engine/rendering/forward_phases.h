// forward_phases.h: the forward3d pipeline's hook bodies: which passes of its three tables run
// this frame (the skip mask and the depth pre-pass choice), running the passes and drawing their
// phases, the final-inputs pass that hands the lit colour to the final pass, the textures each
// phase's features receive, the sample-count answers and the adjustments of pipeline
// descriptions made for it. The tables themselves are the forward3d description's.
// Pass indices are those of the tables: the standard (FULL) table's 21 passes, and in the tile
// and direct tables pass 5 acquires the output.
// Callers: the forward3d description (as its frame, phase, skip, sample_count and prepare hooks),
// tests. Threads: main thread, inside draw_frame (the hooks of preparation outside it).
// Never: draws the frame's instance draw lists (they come with frame preparation); opens a pass
// the skip mask leaves out.
#pragma once

#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/renderer_pass.h"

// Targets of the forward3d description.
enum Forward3dTarget : u32 {
    FORWARD3D_TARGET_HDR = 0,
    FORWARD3D_TARGET_STRUCTURE = 1,
    FORWARD3D_TARGET_SCENE_COLOR = 2,
    FORWARD3D_TARGET_OUTPUT = 3,
    FORWARD3D_TARGET_TILE_MSAA = 4,
    FORWARD3D_TARGET_TILE_HDR = 5,
    FORWARD3D_TARGET_MOTION = 6,
};

// Passes of the standard table the recorders treat specially; the description's tables are
// checked against these at compile time.
enum Forward3dPass : u32 {
    FORWARD3D_PASS_MOTION = 3,
    FORWARD3D_PASS_STRUCTURE_OWN_DEPTH = 4,
    FORWARD3D_PASS_STRUCTURE_HDR_DEPTH = 5,
    FORWARD3D_PASS_PREPASS_HDR = 6,
    FORWARD3D_PASS_LIT = 8,
    FORWARD3D_PASS_DEPTH_COPY = 9,
    FORWARD3D_PASS_BEFORE_TRANSPARENT = 10,
    FORWARD3D_PASS_SCENE_COPY = 11,
    FORWARD3D_PASS_TRANSPARENT = 12,
    FORWARD3D_PASS_TRANSPARENT_WRITE = 13,
    FORWARD3D_PASS_TRANSPARENT_LOADED = 14,
    FORWARD3D_PASS_BEFORE_RESOLVE = 15,
    FORWARD3D_PASS_VIEW_MODE = 16,
    FORWARD3D_PASS_AFTER_RESOLVE = 17,
    FORWARD3D_PASS_FINAL_INPUTS = 18,
    FORWARD3D_PASS_FINAL = 19,
    FORWARD3D_PASS_FINAL_NO_DEPTH = 20,
    FORWARD3D_PASS_TILE_OUTPUT = 5,  // "final_inputs" (TILE) or "output" (DIRECT)
};

// Records one pass; 0 stops the frame.
typedef u32 Forward3dPassRecorder(RendererState* renderer, RendererPipelineRun* run, u32 pass);

// ---- Hooks ----

// frame: the tile or direct recorder in those outputs, else the standard table with its skip mask.
void forward3d_record(RendererState* renderer, void* user, RendererPipelineRun* run);
// phase: the textures and sizes a phase's features receive (inputs[k] is texture slot k + 1).
void forward3d_phase_inputs(RendererState* renderer, void* user, RendererPipelineRun* run, u32 phase,
                            RendererPhaseContext* context);
// skip: which depth pre-pass of passes 4, 5, 6 runs (the others' bits set); 0 in the tile paths.
u32 forward3d_prepass_skip_bits(RendererState* renderer, void* user);
// sample_count: whether a pre-pass runs and primes the lit pass's depth at that sample count.
void forward3d_pass_options(RendererState* renderer, void* user, u32 sample_count, RendererSampleCountAnswer* out);
// prepare: independent blending for multi-attachment transparent drawing; with a depth-primed
// lit pass every description gets `value` as depth write and a greater-or-equal depth test.
void forward3d_pipeline_hook(RendererState* renderer, void* user, u32 kind, GpuPipelineDesc* desc, u32 value);

// ---- Passes ----

// The standard table: the frame's skip mask, then its passes through forward3d_record_pass.
void forward3d_record_standard(RendererState* renderer, RendererPipelineRun* run);
// Passes in table order until one stops the frame; the motion pass always by
// forward3d_record_motion, the others by `recorder`.
void forward3d_run_passes(RendererState* renderer, RendererPipelineRun* run, Forward3dPassRecorder* recorder);
// The motion pass into this frame's motion-vector target; without one its skip bit is set.
void forward3d_record_motion(RendererState* renderer, RendererPipelineRun* run);
void forward3d_draw_pass_phases(RendererState* renderer, RendererPipelineRun* run, u32 pass);
u32 forward3d_record_pass(RendererState* renderer, RendererPipelineRun* run, u32 pass);
u32 forward3d_record_pass_tile(RendererState* renderer, RendererPipelineRun* run, u32 pass);
u32 forward3d_record_pass_direct(RendererState* renderer, RendererPipelineRun* run, u32 pass);
void forward3d_record_lit(RendererState* renderer, RendererPipelineRun* run);

// ---- Queries ----

// The standard table's skip mask for this frame.
u32 forward3d_skip_mask(RendererState* renderer);
bool forward3d_has_transparent_work(RendererState* renderer);
// A transparent draw of the frame uses a pipeline that samples the scene depth, or an active
// feature reading the depth records HDR_TRANSPARENT.
bool forward3d_transparent_reads_depth(RendererState* renderer);
// The frame's HDR target (target 0) and what the final pass and features read of it.
GpuRenderTarget forward3d_frame_target(const RendererPipelineRun* run);
GpuTexture forward3d_scene_depth(RendererState* renderer, const RendererPipelineRun* run);
GpuTexture forward3d_scene_velocity(RendererState* renderer, const RendererPipelineRun* run);
// Colour formats of the HDR target by render mode (RendererRenderMode); the count.
u32 forward3d_hdr_formats(u32 render_mode, u32 formats[6]);
// The HDR target holds a velocity attachment (colour 1): not in the forward render mode, which
// then publishes no velocity and hands the final pass no velocity of its own.
bool forward3d_has_velocity(u32 render_mode);
