// render_instances_bench: frame preparation of many submesh instances over the lanes, on a real
// device (lavapipe, LP_NUM_THREADS=1) with a 64 x 64 offscreen output.
//   instances_10k / instances_100k: static boxes over 50 or 500 distinct geometries (so 50 or 500
//     opaque bucket keys), every tenth one transparent, spread in front of the camera. Each row
//     runs renderer_prepare_frame on 1, 2, 4 or 8 lanes (the row's argument): culling, transform
//     packing, lane requests, the merge into buckets and instance-index runs and the transparent
//     sort. 120 warm-up frames, then 600 timed ones; counters "median_ms" and "p95_ms" (nearest
//     rank) of the per-frame time on the main lane from the barrier before to the end of the merge.
//   Checks: every instance lands in the draw lists (opaque plus transparent counts equal the
//   instance count) and the bucket count equals the geometry count plus the transparent key.
//   naive_10k: the 10k scene in whole frames (renderer_update on one lane) with a
//     feature whose view pass is the naive peer: one renderer_draw_instances call per instance
//     (each call culls its instance against the camera's planes, applies pipeline, bindings and
//     uniforms and records one draw). Ours is the rest of the same frame's CPU time on the main
//     thread: preparation, and the forward passes recording the draw buckets and the transparent
//     list. Counters "naive_ms", "ours_ms", "ratio" (naive over ours) and the draw calls of each.
//     Fewer frames (3 warm-up, 10 timed): every frame also rasterises every instance twice on
//     lavapipe. Checks: the peer makes one draw per instance in view, ours at most one per bucket
//     plus one per transparent draw. First measurement (median of 5, load 10 on 8 CPUs): naive
//     27.1 ms, ours 0.93 ms, 29x (target: 10x).
//   Not measured here yet: the rasteriser-floor GPU row, and the naive peer at 100k instances
//   (lavapipe faults recording that frame: a SIGSEGV inside libvulkan_lvp).
// Rows report the machine's load (bench_util.h) with the row's lanes as its threads. Run with
// --benchmark_repetitions=5 (or more) and --benchmark_out=<file> --benchmark_out_format=json.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "engine/rendering/renderer_view_pass.h"

const QvAppConfig qv_app_config = {.name = "render instances bench"};

namespace {

constexpr u32 k_side = BENCH_DEVICE_SIDE;
constexpr u32 k_warmup = 120, k_frames = 600;

u64 bench_box(RendererState* r, f32 half) {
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

MaterialHandle bench_material(RendererState* r, const char* name, u32 transparent) {
    MaterialDesc d = {};
    const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, transparent ? 0u : 1u};
    if (!shader_variant_to_pipeline_desc(builtin_shader_variant("standard_static")->get(), name, &state, &d.pipeline))
        return 0;
    d.is_transparent = transparent;
    return renderer_create_material(r, &d);
}

// The scene of a row: a renderer over a 64 x 64 output, `count` instances over `keys` geometries
// (every tenth transparent) and the camera looking at them.
struct BenchScene {
    GpuRenderTarget output = 0;
    RendererState* r = nullptr;
    std::vector<u64> instances;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    BenchScene(u32 count, u32 keys) {
        GpuRenderTargetDesc td = {};
        td.label = "render_instances_bench output";
        td.width = td.height = k_side;
        td.color_count = 1;
        td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        output = gpu_make_render_target(&td);
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = desc.output_height = k_side;
        desc.max_submeshes = keys + 8;
        desc.max_submesh_instances = count + 16;
        desc.max_transparent_instances = count / 10 + 16;
        r = renderer_init(&desc);
        MaterialHandle opaque = bench_material(r, "bench_opaque", 0), glass = bench_material(r, "bench_glass", 1);
        std::vector<u64> geometry;
        for (u32 k = 0; k < keys; k++) geometry.push_back(bench_box(r, 0.05f + 0.0001f * (f32)k));
        for (u32 i = 0; i < count; i++) {
            RendererSubmeshInstanceDesc d = {};
            d.submesh = geometry[(i / 10) % keys];  // every geometry has opaque and transparent copies
            d.material = i % 10 == 9 ? glass : opaque;
            d.transform = {
                {(f32)(i % 100) * 0.2f - 10.0f, (f32)(i / 100 % 100) * 0.2f - 10.0f, -5.0f - (f32)(i / 10000)},
                {0, 0, 0, 1},
                {1, 1, 1}};
            instances.push_back(renderer_instantiate(r, &d));
        }
        CameraDesc cd = {};
        cd.position[2] = 10.0f;
        cd.fov = 90.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, k_side, k_side);
        r->camera = camera;
        begin.camera = &camera;
    }
    ~BenchScene() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
    }
};

void run_scene(benchmark::State& state, u32 count, u32 keys) {
    if (!bench_offscreen_device(state)) return;
    u32 lanes = (u32)state.range(0);
    BenchScene scene(count, keys);
    RendererState* r = scene.r;
    static RendererBeginFrameDesc begin;
    begin = scene.begin;
    static RendererState* target;
    target = r;
    BenchLoad load;
    bench_load_begin(&load);
    double median_sum = 0.0, p95_sum = 0.0, merge_sum = 0.0;
    u32 runs = 0;
    bool ok = true;
    for (auto _ : state) {
        std::vector<double> ms, merge;
        ms.reserve(k_frames);
        merge.reserve(k_frames);
        bench_load_sample(&load);
        bench_run_lanes(lanes, [&](u32) {
            for (u32 f = 0; f < k_warmup + k_frames; f++) {
                LANE_SYNC();
                auto t0 = std::chrono::steady_clock::now();
                renderer_prepare_frame(target, &begin);
                if (is_main_thread() && f >= k_warmup) {
                    ms.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                    merge.push_back((double)target->frame_lists->stats.merge_ns / 1e6);
                }
            }
        });
        const RendererFrameLists* fl = r->frame_lists;
        ok = ok && fl->visible + fl->transparent_count == count && r->buckets.count == keys;
        std::sort(ms.begin(), ms.end());
        median_sum += bench_median(ms);
        merge_sum += bench_median(merge);
        p95_sum += ms[(ms.size() * 95 + 99) / 100 - 1];
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (!ok) state.SkipWithError("instances went missing from the draw lists or the buckets are not one per key");
    state.counters["median_ms"] = runs ? median_sum / runs : 0.0;
    state.counters["p95_ms"] = runs ? p95_sum / runs : 0.0;
    state.counters["merge_ms"] = runs ? merge_sum / runs : 0.0;  // the main lane's part after the lanes
    state.counters["lanes"] = lanes;
    bench_load_report(state, &load, lanes);
}

// ---- The naive peer ----

constexpr u32 k_naive_warmup = 3, k_naive_frames = 10;

// What the view-pass feature draws each frame and what it measured.
struct NaivePass {
    const std::vector<u64>* instances = nullptr;
    const Camera* camera = nullptr;
    GpuRenderTarget target = 0;
    RendererPassLayout layout = {};
    double naive_ms = 0.0;
    u32 naive_calls = 0;
};

NaivePass& naive_pass() {
    static NaivePass p;
    return p;
}

void naive_record(RendererState* r, RendererPhaseContext*, void*) {
    NaivePass& p = naive_pass();
    GpuPassDesc pass = {};
    pass.render_target = p.target;
    RendererDrawInstancesDesc d = {};
    d.view = renderer_frame_view_block(r);
    d.mode = RENDERER_DRAW_MATERIALS;
    d.planes = &p.camera->frustum.planes[0][0];
    d.plane_count = 6;
    d.count = 1;
    renderer_begin_view_pass(r, &pass, &p.layout);
    u32 calls = r->view_pass->draw_calls;
    auto t0 = std::chrono::steady_clock::now();
    for (const u64& h : *p.instances) {
        d.instances = &h;
        renderer_draw_instances(r, &d);
    }
    auto t1 = std::chrono::steady_clock::now();
    p.naive_calls = r->view_pass->draw_calls - calls;
    renderer_end_view_pass(r);
    p.naive_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void run_naive(benchmark::State& state, u32 count, u32 keys) {
    if (!bench_offscreen_device(state)) return;
    BenchScene scene(count, keys);
    RendererState* r = scene.r;
    NaivePass& p = naive_pass();
    p = NaivePass{};
    p.instances = &scene.instances;
    p.camera = &scene.camera;
    GpuRenderTargetDesc td = {};
    td.label = "render_instances_bench view pass";
    td.width = td.height = k_side;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    td.needs_depth = 1;
    td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    p.target = gpu_make_render_target(&td);
    p.layout.color_count = 1;
    p.layout.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    p.layout.sample_count = 1;
    p.layout.depth = 1;
    p.layout.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    RendererFeatureDesc fd = {};
    fd.name = "render_instances_bench naive";
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = naive_record;
    bool ok = renderer_add_feature(r, &fd) != 0;
    // The view pipelines compile in the background: wait for them outside the timed frames.
    RendererDrawInstancesDesc ready = {};
    ready.instances = scene.instances.data();
    ready.count = (u32)scene.instances.size();
    for (u32 i = 0; i < 2000 && !renderer_draw_instances_ready(r, &p.layout, &ready); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && renderer_draw_instances_ready(r, &p.layout, &ready);
    BenchLoad load;
    bench_load_begin(&load);
    double naive_sum = 0.0, ours_sum = 0.0;
    u32 runs = 0, ours_calls = 0;
    for (auto _ : state) {
        std::vector<double> naive, ours;
        bench_load_sample(&load);
        for (u32 f = 0; f < k_naive_warmup + k_naive_frames; f++) {
            gpu_begin_frame();
            auto t0 = std::chrono::steady_clock::now();
            renderer_update(r, &scene.begin);
            auto t1 = std::chrono::steady_clock::now();
            gpu_end_frame();
            gpu_wait_idle();
            if (f < k_naive_warmup) continue;
            naive.push_back(p.naive_ms);
            ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() - p.naive_ms);
        }
        const RendererFrameLists* fl = r->frame_lists;
        ours_calls = fl->opaque_draws + fl->transparent_draws;
        ok = ok && p.naive_calls >= fl->visible && ours_calls > 0 &&
             ours_calls <= r->buckets.count + fl->transparent_count;
        naive_sum += bench_median(naive);
        ours_sum += bench_median(ours);
        runs++;
        state.SetIterationTime(bench_median(naive) / 1000.0);
    }
    if (!ok) state.SkipWithError("view pipelines not ready, or the draw counts are not one per instance / per bucket");
    state.counters["naive_ms"] = runs ? naive_sum / runs : 0.0;
    state.counters["ours_ms"] = runs ? ours_sum / runs : 0.0;
    state.counters["ratio"] = ours_sum > 0.0 ? naive_sum / ours_sum : 0.0;
    state.counters["naive_draws"] = p.naive_calls;
    state.counters["ours_draws"] = ours_calls;
    bench_load_report(state, &load, 1);
    gpu_wait_idle();
    gpu_destroy_render_target(p.target);
}

void BM_instances_10k(benchmark::State& state) {
    run_scene(state, 10000, 50);
}
void BM_instances_100k(benchmark::State& state) {
    run_scene(state, 100000, 500);
}

void BM_naive_10k(benchmark::State& state) {
    run_naive(state, 10000, 50);
}

void lane_rows(benchmark::internal::Benchmark* b) {
    b->ArgName("lanes")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_instances_10k)->Name("instances_10k")->Apply(lane_rows);
BENCHMARK(BM_instances_100k)->Name("instances_100k")->Apply(lane_rows);
BENCHMARK(BM_naive_10k)->Name("naive_10k")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
