// renderer_final_internal.h: the final pass's state, shared by its two sources (creation and
// setters in renderer_final.cpp, the frame's passes and draws in renderer_final_pass.cpp).
// Callers: renderer_final*.cpp, and the final pass tests (to wait on its pipelines). Threads: main thread.
// Never: reached from outside qv_rendering.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/grade_lut.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_pipeline_table.h"

#define FINAL_NO_ROW (-1)

struct RendererFinalState {
    // Materials: the current final, the default one, the effects final and the coverage final.
    MaterialHandle current, default_final, effects, coverage;
    // Pipeline-table rows: [effect bits][sharpening mode], the split rows by source and display
    // bits, and the split rows' RGBA8 pipelines (one each, made on first use).
    i32 rows[8][3];
    i32 split_rows[4];
    GpuPipeline split_pipelines[4];
    // TILE finals by surface kind: [kind][0] the final, [kind][1] its coverage form (0 none).
    MaterialHandle tile_finals[2][2];
    // The frame's inputs and the split final's output (0 when the final draws from the source).
    RendererFinalInputs inputs;
    GpuTexture split_output;
    // The sharpening an AFTER_RESOLVE record function asked for this frame (renderer_set_final_sharpen);
    // the frame hook clears it before the features record and hands it on in the final inputs.
    f32 frame_sharpness;
    i32 frame_sharpen_mode;
    f32 time;  // the frame's time, for the noise of the upscale pass
    GpuPipeline rcas;
    // Pipelines made on demand by the OVERLAY layout they draw in (the upscalers' also by upscaler).
    RendererPipelineVariant* upscalers;
    u32 upscaler_count, upscaler_capacity;
    RendererPipelineVariant* depth_out;  // the stereo depth writes
    u32 depth_out_count, depth_out_capacity;
    FinalConstants last;
    PostProcessingParams post;
    GradeLut lut;
    u32 feature;  // "qv_final", 0 when not attached
};

RendererFinalState* renderer_final_state(RendererState* renderer);
// The split row's pipeline: the row's description with one RGBA8 colour, one sample, no depth.
GpuPipeline renderer_final_split_pipeline(RendererState* renderer, u32 split);
// The upscaler pipeline for the current OVERLAY layout, made on first use (0: no upscaler).
GpuPipeline renderer_final_upscaler_pipeline(RendererState* renderer);
// Whether the handle still names a material.
bool renderer_final_material_live(RendererState* renderer, MaterialHandle material);
// The pipeline-table row a material draws with (FINAL_NO_ROW for a stale handle).
i32 renderer_final_material_row(RendererState* renderer, MaterialHandle material);
