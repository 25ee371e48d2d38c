// gpu_pipeline.h: graphics and compute pipelines made from shader records: creation, status and
// destruction, by handle.
// Callers: the splash, the UI, the renderer and tests, on the main thread. Drawing with a pipeline
// is gpu_draw.h's.
// Threads: main thread only. compile_async descriptions compile on two "gpu-compile" threads: the
// status is GPU_PIPELINE_COMPILING until a status query, an apply or the next frame hands the
// result over (more than 256 at once compile on the caller's thread).
// Never: hands out a handle for a description it refused; destroys a pipeline before the frames
// that used it are done; reads the description after the call returns.
#pragma once

#include "engine/gpu/gpu_shader.h"
#include "lib/base.h"

typedef u64 GpuPipeline;         // 0 = none
typedef u64 GpuComputePipeline;  // 0 = none; never equal to a live or stale GpuPipeline

enum GpuPipelineStatus {
    GPU_PIPELINE_COMPILING = 0,
    GPU_PIPELINE_READY = 1,
    GPU_PIPELINE_FAILED = 2,  // also: not a live handle
};

// Makes a graphics pipeline; 0 (with one ERROR line in "gpu") when refused or failed. May rewrite
// the description's blend fields: targets the fragment stage does not write, or whose blend keeps
// the destination, get no writes (and independent blending).
GpuPipeline gpu_make_pipeline(GpuPipelineDesc* desc);
GpuComputePipeline gpu_make_compute_pipeline(const GpuComputePipelineDesc* desc);
// GpuPipelineStatus.
u32 gpu_pipeline_status(GpuPipeline pipeline);
u32 gpu_compute_pipeline_status(GpuComputePipeline pipeline);
// While held, compile_async pipelines are queued but their compile threads are not woken; the
// release wakes them once per pipeline queued meanwhile, in submission order. Returns true.
bool gpu_hold_pipeline_compiles(bool hold);
// The name given at creation; null for a handle that is not live.
const char* gpu_pipeline_name(GpuPipeline pipeline);
// A stale handle warns; the handle of the other kind asserts.
void gpu_destroy_pipeline(GpuPipeline pipeline);
void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline);
