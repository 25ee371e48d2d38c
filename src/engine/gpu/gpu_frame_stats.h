// gpu_frame_stats.h: per-frame GPU statistics (draws, triangles, pipeline binds, dispatches,
// upload bytes), the count of live pipelines with each graphics pipeline's topology, and the list
// of pipelines still compiling.
// Callers: gpu_begin_frame rolls the frame; the drawing, dispatching, pipeline and upload code
// counts; the statistics panel reads the last frame. Process-wide: it outlives the device.
// Threads: the thread that records frames and makes pipelines (the main thread); no lock.
// Never: describes the frame being recorded (gpu_frame_stats_get gives the last completed one).
#pragma once

#include "lib/base.h"

// What gpu_frame_stats_get copies out: the last completed frame.
struct GpuFrameStats {
    u32 draws;
    u32 indirect_draws;
    u64 triangles;
    u32 live_pipelines;
    u32 pipeline_binds;
    u32 dispatches;
    u32 zero;
    u64 upload_bytes;
};
static_assert(sizeof(GpuFrameStats) == 40, "GpuFrameStats layout");

enum GpuPipelineKind {
    GPU_PIPELINE_GRAPHICS = 0,
    GPU_PIPELINE_COMPUTE = 1,
};

// Topology byte of a graphics pipeline: only triangle lists count triangles.
#define GPU_TOPOLOGY_TRIANGLES 0u

struct GpuCompilingPipeline {
    u64 pipeline;
    u32 kind;  // GpuPipelineKind
    u32 zero;
};

// The current block becomes the last frame's; live pipelines are copied in; the current block clears.
void gpu_frame_stats_roll(void);
void gpu_frame_stats_get(GpuFrameStats* out);

// A draw of `count` vertices or indices, `instances` times: triangles when the bound pipeline
// draws triangle lists.
void gpu_frame_stats_draw(u32 count, u32 instances);
// An indirect draw (max_draws 1) or a multi-draw with a count buffer (its maximum draw count).
void gpu_frame_stats_draw_indirect(u32 max_draws);
void gpu_frame_stats_dispatch(void);
// Binding a graphics pipeline (a handle: slot index in the low 32 bits) sets the topology.
void gpu_frame_stats_bind_pipeline(u64 pipeline);
void gpu_frame_stats_upload(u64 bytes);

// A pipeline was made (handle not 0): one more live pipeline; a graphics pipeline's topology is
// kept by slot; a compiling one joins the compiling list.
void gpu_frame_stats_pipeline_created(u64 pipeline, u32 kind, u32 topology, u32 compiling);
// One live pipeline less (never below 0); its compiling entry leaves the list.
void gpu_frame_stats_pipeline_destroyed(u64 pipeline, u32 kind);
// The compiling list, for the pipeline code's poll; removal moves the last entry into the hole.
u32 gpu_frame_stats_compiling_count(void);
const GpuCompilingPipeline* gpu_frame_stats_compiling(void);
void gpu_frame_stats_compiling_remove(u32 index);
