// renderer_pipeline.h: frame pipelines: the table-driven description of how one frame is drawn
// (render targets, passes in order, the feature phases each pass hosts, the resource map), its
// validation at registration, the registered record, the making, resizing and sample-count change
// of a pipeline's own targets, and the layout of a pass that pipelines drawn in it must match.
// Callers: renderer creation (the main pipeline, view pipelines), the feature registry (validation
// against passes), features and subsystems that build GPU pipelines for a phase.
// Threads: main thread.
// Errors: a refused description logs one ERROR in "rendering" naming the pipeline and returns null;
// a target the GPU refuses keeps handle 0 after an ERROR and its passes are skipped.
// Never: keeps a pointer to the caller's description; frees a registered pipeline before the
// renderer goes.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"

#define RENDERER_MAX_PIPELINE_TARGETS 32u
#define RENDERER_MAX_PIPELINE_PASSES 32u
#define RENDERER_PASS_PHASES 4u
#define RENDERER_PASS_READS 8u
#define RENDERER_NONE_U8 255u
#define RENDERER_ATTACHMENT_DEPTH 254u

struct RendererPipelineRun;
struct RendererPhaseContext;

struct RendererPipelineTarget {
    const char* name;
    u32 color_formats[6];  // GpuTextureFormat
    u32 color_count;
    u32 depth;
    u32 depth_format;  // GpuDepthFormat
    u32 size_mode;     // 0 render size, 1 output size, 2 fixed
    u32 width, height;
    u8 samples;  // 0: the renderer's
    u32 transient;
    u32 depth_output;
    u32 output_companion;
    u32 clear_to_zero;
    u32 not_kept;
    u32 external;
    u32 in_tile;
};

struct RendererTargetRef {
    u8 target;
    u8 attachment;  // 0-5 a colour attachment, RENDERER_ATTACHMENT_DEPTH the depth
};

struct RendererPipelinePass {
    const char* name;
    u32 open;                         // begins no GPU pass of its own
    u8 phases[RENDERER_PASS_PHASES];  // RendererPhase values; 255 ends the list
    u8 color_target;                  // 255 none
    u8 depth_target;                  // 255: the colour target's own
    u8 resolve_target;                // 255 none
    u32 depth_read_only;
    u8 read_count;
    RendererTargetRef reads[RENDERER_PASS_READS];
    u32 tile_reads;  // bit t: reads target t in place from tile memory
    u32 clear_color, clear_depth;
    u32 load;
    u32 shading_rate;
    u8 render_mode;
    u32 writes;  // resource bits produced
    const char* label;
};

struct RendererSampleCountAnswer {
    u32 depth_prepass;
    u32 depth_primed;
    u32 resolved_final;
};

typedef void* RendererPipelineCreateFn(RendererState* renderer, RendererPipeline* pipeline);
typedef void RendererPipelineDestroyFn(RendererState* renderer, void* user);
typedef void RendererPipelineResizeFn(RendererState* renderer, void* user, u32 render_width, u32 render_height,
                                      u32 output_width, u32 output_height);
typedef void RendererPipelineFrameFn(RendererState* renderer, void* user, RendererPipelineRun* run);
typedef void RendererPipelinePhaseFn(RendererState* renderer, void* user, RendererPipelineRun* run, u32 phase,
                                     RendererPhaseContext* context);
typedef u32 RendererPipelineSkipFn(RendererState* renderer, void* user);
typedef void RendererPipelineSampleCountFn(RendererState* renderer, void* user, u32 sample_count,
                                           RendererSampleCountAnswer* answer);
typedef void RendererPipelinePrepareFn(RendererState* renderer, void* user, u32 kind, GpuPipelineDesc* desc, u32 value);

struct RendererPipelineDesc {
    const char* name;
    RendererPipelineTarget targets[RENDERER_MAX_PIPELINE_TARGETS];
    u32 target_count;
    RendererPipelinePass passes[RENDERER_MAX_PIPELINE_PASSES];
    u32 pass_count;
    u8 output_target;  // 255 none
    RendererTargetRef outputs[RENDERER_MAX_RESOURCES];
    u32 output_mask;
    u32 stereo;
    RendererPipelineCreateFn* create;
    RendererPipelineDestroyFn* destroy;
    RendererPipelineResizeFn* resize;
    RendererPipelineFrameFn* frame;  // required
    RendererPipelinePhaseFn* phase;
    RendererPipelineSkipFn* skip;
    RendererPipelineSampleCountFn* sample_count;
    RendererPipelinePrepareFn* prepare;
};

// Per-pass flags of the cached pass plan.
struct RendererPassPlan {
    u8 load_color, load_depth, resolve_only, discard_depth, overwritten_next;
};

struct RendererPipeline {
    RendererPipelineDesc desc;
    void* user;
    u32 chain_mask;  // bit j: pass j continues into pass j+1 in tile memory
    u32 phase_mask;
    u8 phase_pass[RENDERER_PHASE_COUNT];  // first pass hosting each phase, 255 none
    u32 render_modes;
    u32 phase_reads[RENDERER_PHASE_COUNT];
    GpuRenderTarget handles[RENDERER_MAX_PIPELINE_TARGETS];
    RendererPipeline* next;
    u32 plan_valid;
    u32 plan_skip;
    u32 plan_clear_zero;
    RendererPassPlan plan[RENDERER_MAX_PIPELINE_PASSES];
};

struct RendererPassLayout {
    u32 color_count;
    u32 color_formats[6];
    u32 sample_count;
    u32 depth_read_only;
    u32 depth;
    u32 structure;
    u32 depth_format;
    u32 tile_pass;
    u32 tile_stage;
    u32 tile_format;
    u32 view_count;
    u32 density_map;
};

// Validates and copies the description, links the pipeline, makes its targets and calls `create`.
RendererPipeline* renderer_register_pipeline(RendererState* renderer, const RendererPipelineDesc* desc);
RendererPipeline* renderer_find_pipeline(RendererState* renderer, const char* name);

// The sample count targets and pass layouts are made for: the count a sample-count switch prepares
// while one does, else the committed one.
u32 renderer_effective_sample_count(const RendererState* renderer);
// The layout of the main pipeline's pass that draws `phase` this frame (all zero when none does).
RendererPassLayout renderer_pass_layout(RendererState* renderer, u32 phase);
RendererPassLayout renderer_pipeline_pass_layout(RendererState* renderer, const RendererPipeline* pipeline, u32 pass,
                                                 GpuRenderTarget output, const GpuRenderTarget* handles);
// The 64-bit key of prepared pipelines for a layout and a pass kind.
u64 renderer_pass_layout_hash(const RendererPassLayout* layout, u32 kind);
// renderer_pass_layout_hash of this frame's layout for `phase`: what a pipeline made for the pass
// drawing `phase` fits while it stays the same (an output of another format changes it).
u64 renderer_phase_layout_key(RendererState* renderer, u32 phase);
void renderer_pipeline_apply_layout(RendererState* renderer, const RendererPassLayout* layout, GpuPipelineDesc* desc);

// Makes, resizes, re-samples and destroys the pipeline's own targets to fit this frame's needs.
// `changed` (may be null) receives whether anything changed. False when an in-place sample-count
// change failed (every target changed before it is set back).
bool renderer_pipeline_make_targets(RendererState* renderer, RendererPipeline* pipeline, bool* changed);
// The same, telling the pipeline's resize hook when anything changed; false as above.
bool renderer_pipeline_refresh_targets(RendererState* renderer, RendererPipeline* pipeline);
void renderer_pipelines_refresh_targets(RendererState* renderer);

// Queries.
u32 renderer_pipeline_skip(RendererState* renderer, const RendererPipeline* pipeline);
u32 renderer_pipeline_pass_for_phase(RendererState* renderer, const RendererPipeline* pipeline, u32 phase, u32 extra);
u32 renderer_phase_render_mode(RendererState* renderer, u32 phase);
GpuRenderTarget renderer_pipeline_output(RendererState* renderer, u32 resource_bit);
GpuRenderTarget renderer_pipeline_output_target(RendererState* renderer, const RendererPipeline* pipeline);
GpuRenderTarget renderer_pipeline_target(const RendererPipeline* pipeline, u32 index);
u32 renderer_pipeline_first_scene_pass(const RendererPipeline* pipeline);
bool renderer_phase_draws_materials(u32 phase);

// Destroys every pipeline's targets and calls the `destroy` hooks (renderer teardown).
void renderer_pipelines_release(RendererState* renderer);
