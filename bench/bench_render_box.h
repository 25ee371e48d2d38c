// bench_render_box.h: what the renderer benchmarks share: the box every scene is built of (eight
// corners, twelve triangles, one up-facing normal: the scenes are lit flat), the nearest-rank 95th
// percentile of a row's sorted times, and the peer every GPU row is measured against in its own
// run: "blit_simple" copying a colour texture into an RGBA8 target of the same size (one texel
// read, one pixel written), bracketed by a GPU timer.
// Callers: the renderer benchmarks under bench/. Threads: the main thread. Header-only.
#pragma once

#include <vector>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_geometry.h"
#include "os/os_time.h"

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

// The nearest-rank 95th percentile of `sorted` (ascending, not empty).
static inline double bench_p95(const std::vector<double>& sorted) {
    return sorted[(sorted.size() * 95 + 99) / 100 - 1];
}

// The timed full-screen copy.
struct BenchBlit {
    GpuRenderTarget copy = 0;
    GpuPipeline pipeline = 0;
    GpuTimer timer = 0;
    f32 block[4] = {};  // one over the copy's size
};

// Makes the copy target (`label`), its pipeline (waited for, a minute at most) and its timer;
// false when one of them is not there (the rest is still released by bench_blit_destroy).
static inline bool bench_blit_init(BenchBlit* b, u32 width, u32 height, const char* label) {
    GpuRenderTargetDesc d = {};
    d.label = label;
    d.width = width;
    d.height = height;
    d.color_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    b->copy = gpu_make_render_target(&d);
    b->pipeline = renderer_builtin_fullscreen_pipeline("blit_simple", GPU_TEXTURE_FORMAT_RGBA8);
    for (u32 i = 0; i < 60000 && gpu_pipeline_status(b->pipeline) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    b->timer = gpu_create_timer("bench: blit_simple");
    b->block[0] = 1.0f / (f32)width;
    b->block[1] = 1.0f / (f32)height;
    return b->copy && b->timer && gpu_pipeline_status(b->pipeline) == GPU_PIPELINE_READY;
}

// Records the timed copy of `source` (made shader-readable first); outside any pass, in a frame.
static inline void bench_blit_record(BenchBlit* b, GpuTexture source) {
    gpu_texture_barrier(source, GPU_USE_SHADER_READ);
    GpuPassDesc pass = {};
    pass.render_target = b->copy;
    gpu_timer_begin(b->timer);
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(b->pipeline);
    gpu_apply_uniform_data(0, b->block, sizeof b->block);
    GpuBindings bind = {};
    bind.texture_count = 1;
    bind.textures[0] = gpu_handle32(source);
    if (gpu_apply_bindings(&bind)) gpu_draw(3, 1);
    gpu_end_pass();
    gpu_timer_end(b->timer);
}

static inline void bench_blit_destroy(BenchBlit* b) {
    if (b->timer) gpu_destroy_timer(b->timer);
    if (b->pipeline) gpu_destroy_pipeline(b->pipeline);
    if (b->copy) gpu_destroy_render_target(b->copy);
    *b = BenchBlit{};
}
