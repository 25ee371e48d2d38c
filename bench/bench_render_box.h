// bench_render_box.h: what the renderer benchmarks share: the box every scene is built of (eight
// corners, twelve triangles, one up-facing normal: the scenes are lit flat, uploaded as one
// submesh), the timed "blit_simple" full-screen copy the GPU rows are weighed against, and the
// median, 95th-percentile and ratio sums of a timed row against that copy over the runs.
// Callers: the renderer benchmarks under bench/. Threads: the main thread (inside GPU frames for
// the copy). Header-only; benchmarks only.
// Never: waits for the copy's pipeline (callers wait with their own deadline) or barriers its
// source (callers make it readable).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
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

// ---- The full-screen copy ----

// "blit_simple" of a colour texture into the caller's RGBA8 target of the same size (a texel
// read and a pixel written a pixel), in a GPU timer scope of its own.
struct BenchBlit {
    GpuPipeline pipeline;
    GpuTimer timer;
    GpuRenderTarget target;
    f32 block[4];  // 1 / width, 1 / height
};

// The pipeline (compiling: wait on gpu_pipeline_status) and the timer for a width x height copy
// into `target`.
static inline void bench_blit_init(BenchBlit* b, GpuRenderTarget target, u32 width, u32 height) {
    b->pipeline = renderer_builtin_fullscreen_pipeline("blit_simple", GPU_TEXTURE_FORMAT_RGBA8);
    b->timer = gpu_create_timer("bench: blit_simple");
    b->target = target;
    b->block[0] = 1.0f / (f32)width;
    b->block[1] = 1.0f / (f32)height;
    b->block[2] = b->block[3] = 0.0f;
}

// Whether the pipeline compiled and the timer exists.
static inline bool bench_blit_ready(const BenchBlit* b) {
    return gpu_pipeline_status(b->pipeline) == GPU_PIPELINE_READY && b->timer;
}

// Records the timed copy of `source` (already readable).
static inline void bench_blit_record(BenchBlit* b, GpuTexture source) {
    GpuPassDesc pass = {};
    pass.render_target = b->target;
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

// The pipeline and the timer (not the target).
static inline void bench_blit_destroy(BenchBlit* b) {
    if (b->timer) gpu_destroy_timer(b->timer);
    gpu_destroy_pipeline(b->pipeline);
    b->timer = 0;
    b->pipeline = 0;
}

// ---- A timed row against the copy ----

// The 95th percentile of sorted times.
static inline double bench_p95(const std::vector<double>& sorted) {
    return sorted.empty() ? 0.0 : sorted[(sorted.size() * 95 + 99) / 100 - 1];
}

// Per run: the row's median and 95th percentile, the copy's, and the ratio of the medians.
struct BenchRatioSums {
    double row_median, row_p95, blit_median, blit_p95, ratio;
    u32 runs;
    double last_row_median;  // of the last run added
};

// Sorts one run's times and adds it; false when either median is not above 0.
static inline bool bench_ratio_add(BenchRatioSums* s, std::vector<double>* row, std::vector<double>* blit) {
    std::sort(row->begin(), row->end());
    std::sort(blit->begin(), blit->end());
    double rm = bench_median(*row), bm = bench_median(*blit);
    s->row_median += rm;
    s->row_p95 += bench_p95(*row);
    s->blit_median += bm;
    s->blit_p95 += bench_p95(*blit);
    s->ratio += bm > 0.0 ? rm / bm : 0.0;
    s->runs++;
    s->last_row_median = rm;
    return rm > 0.0 && bm > 0.0;
}

// The run means as counters "<row>_median_ms", "<row>_p95_ms", "blit_simple_median_ms",
// "blit_simple_p95_ms" and "<row>_over_blit".
static inline void bench_ratio_report(benchmark::State& state, const BenchRatioSums* s, const char* row) {
    double n = s->runs ? (double)s->runs : 1.0;
    std::string name = row;
    state.counters[name + "_median_ms"] = s->row_median / n;
    state.counters[name + "_p95_ms"] = s->row_p95 / n;
    state.counters["blit_simple_median_ms"] = s->blit_median / n;
    state.counters["blit_simple_p95_ms"] = s->blit_p95 / n;
    state.counters[name + "_over_blit"] = s->ratio / n;
}
