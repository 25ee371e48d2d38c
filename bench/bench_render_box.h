// bench_render_box.h: what the renderer benchmark scenes share: the box they are built of (eight
// corners, twelve triangles, one up-facing normal: the scenes are lit flat, uploaded as one
// submesh), the timed full-screen copy their GPU rows are measured against ("blit_simple" of a
// frame texture into an RGBA8 target of its size: one texel read, one pixel written), and the
// 95th percentile of a sorted row.
// Callers: the renderer benchmarks under bench/. Threads: the main thread. Header-only.
#pragma once

#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "os/os_time.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"

// An axis-aligned box of half size `half` about the origin; the submesh handle, 0 when refused.
static inline u64 bench_box(RendererState* r, f32 half) {
    f32 pos[24], nrm[24];
    for (u32 i = 0; i < 8; i++) {
        pos[i * 3] = i & 1 ? half : -half;
        pos[i * 3 + 1] = i & 2 ? half : -half;
        pos[i * 3 + 2] = i & 4 ? half : -half;
        nrm[i * 3] = nrm[i * 3 + 2] = 0.0f;
        nrm[i * 3 + 1] = 1.0f;
    }
    const u16 idx[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                         2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    SubMeshDesc d = {};
    d.vertex_count = 8;
    d.index_count = 36;
    d.indices = idx;
    d.positions = pos;
    d.normals = nrm;
    return renderer_upload_submesh(r, &d);
}

// The copy's target, pipeline and timer; `ok` once all are there and the pipeline compiled.
struct BenchBlitCopy {
    GpuRenderTarget target;
    GpuPipeline pipeline;
    GpuTimer timer;
    u32 width, height;
    bool ok;
};

static inline BenchBlitCopy bench_blit_copy_make(u32 width, u32 height, const char* label) {
    BenchBlitCopy c = {};
    GpuRenderTargetDesc td = {};
    td.label = label;
    td.width = c.width = width;
    td.height = c.height = height;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    c.target = gpu_make_render_target(&td);
    c.pipeline = renderer_builtin_fullscreen_pipeline("blit_simple", GPU_TEXTURE_FORMAT_RGBA8);
    for (u32 i = 0; i < 10000 && gpu_pipeline_status(c.pipeline) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    c.timer = gpu_create_timer(label);
    c.ok = c.target && c.timer && gpu_pipeline_status(c.pipeline) == GPU_PIPELINE_READY;
    return c;
}

// Records the timed copy of `source` (inside a frame, outside a pass).
static inline void bench_blit_copy_record(BenchBlitCopy* c, GpuTexture source) {
    const f32 block[4] = {1.0f / (f32)c->width, 1.0f / (f32)c->height, 0.0f, 0.0f};
    gpu_texture_barrier(source, GPU_USE_SHADER_READ);
    GpuPassDesc pass = {};
    pass.render_target = c->target;
    gpu_timer_begin(c->timer);
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(c->pipeline);
    gpu_apply_uniform_data(0, block, sizeof block);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(source);
    if (gpu_apply_bindings(&b)) gpu_draw(3, 1);
    gpu_end_pass();
    gpu_timer_end(c->timer);
}

static inline void bench_blit_copy_destroy(BenchBlitCopy* c) {
    if (c->timer) gpu_destroy_timer(c->timer);
    if (c->pipeline) gpu_destroy_pipeline(c->pipeline);
    if (c->target) gpu_destroy_render_target(c->target);
    *c = BenchBlitCopy{};
}

// The 95th percentile of an ascending row (at least one value).
static inline double bench_p95(const std::vector<double>& sorted) {
    return sorted[(sorted.size() * 95 + 99) / 100 - 1];
}
