// bench_timed_copy.h: the peer every GPU row of the renderer benchmarks is measured against in the
// same run: "blit_simple" copying a texture into an RGBA8 target of the same size (one texel read,
// one pixel written), inside a GPU timer; and the p95 of a sorted list of times (bench_util.h has
// the median).
// Callers: the renderer benchmarks under bench/. Threads: the benchmark thread, inside frames for
// the record. Header-only; benchmarks only.
// Never: records outside a frame; reports a time before the frame that took it has finished.
#pragma once

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "os/os_time.h"

struct BenchTimedCopy {
    GpuRenderTarget target;
    GpuPipeline pipeline;
    GpuTimer timer;
    f32 block[4];  // the copy's texel size
};

// The target, the pipeline (waited for, 20 s at most) and the timer; false when any is missing.
static inline bool bench_timed_copy_create(BenchTimedCopy* c, u32 width, u32 height, const char* label) {
    *c = {};
    GpuRenderTargetDesc td = {};
    td.label = label;
    td.width = width;
    td.height = height;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    c->target = gpu_make_render_target(&td);
    c->pipeline = renderer_builtin_fullscreen_pipeline("blit_simple", GPU_TEXTURE_FORMAT_RGBA8);
    for (u32 i = 0; i < 20000 && c->pipeline && gpu_pipeline_status(c->pipeline) == GPU_PIPELINE_COMPILING; i++)
        os_sleep_us(1000);
    c->timer = gpu_create_timer("bench: blit_simple");
    c->block[0] = 1.0f / (f32)width;
    c->block[1] = 1.0f / (f32)height;
    return c->target && c->timer && c->pipeline && gpu_pipeline_status(c->pipeline) == GPU_PIPELINE_READY;
}

// Inside a frame: the timed copy of `source` (made readable first).
static inline void bench_timed_copy_record(BenchTimedCopy* c, GpuTexture source) {
    gpu_texture_barrier(source, GPU_USE_SHADER_READ);
    GpuPassDesc pass = {};
    pass.render_target = c->target;
    gpu_timer_begin(c->timer);
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(c->pipeline);
    gpu_apply_uniform_data(0, c->block, sizeof c->block);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(source);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
    gpu_end_pass();
    gpu_timer_end(c->timer);
}

// The copy's last finished time in ms.
static inline double bench_timed_copy_ms(const BenchTimedCopy* c) {
    return gpu_timer_read_ms(c->timer);
}

static inline void bench_timed_copy_destroy(BenchTimedCopy* c) {
    if (c->timer) gpu_destroy_timer(c->timer);
    if (c->pipeline) gpu_destroy_pipeline(c->pipeline);
    if (c->target) gpu_destroy_render_target(c->target);
    *c = {};
}

// The 95th percentile of a sorted, non-empty list.
static inline double bench_p95(const std::vector<double>& sorted) {
    return sorted[(sorted.size() * 95 + 99) / 100 - 1];
}
