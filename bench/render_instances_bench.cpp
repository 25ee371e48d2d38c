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
//   instances_10k_gpu_1280x720: the rasteriser's floor. The 10k scene at 1280 x 720 in whole
//     frames (renderer_update, each frame waited for) against the same boxes pre-merged into one
//     submesh drawn with one instanced call (bench_merged_half), the two scenes side by side in
//     the same run. Counters "ours_gpu_ms" and "floor_gpu_ms" (median over 10 frames of the time
//     from the frame's submission to the device going idle) and "ratio" (ours over the floor;
//     target at most 1.5). Checks: every box lands in our lists and the floor is one draw of two
//     instances. First measurement (3 repetitions, load 16-24 on 8 CPUs, LP_NUM_THREADS=1):
//     ours 73-139 ms, floor 72-174 ms, ratio 0.89-1.01 (met; lavapipe's raster dominates).
//   Lane speed-up, same load: instances_100k 2.94 ms at 1 lane, 3.01 at 2, 2.03 at 4 (1.45x),
//     2.12 at 8; merge 0.19-0.26 ms. The 2.5x at 4 lanes is not met on this oversubscribed
//     machine; the CPU budget (4 ms at 4 lanes) is.
//   Not measured here yet: the naive peer at 100k instances (lavapipe faults recording that
//   frame: a SIGSEGV inside libvulkan_lvp).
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
#include "bench_render_box.h"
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

MaterialHandle bench_material(RendererState* r, const char* name, u32 transparent) {
    MaterialDesc d = {};
    const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, transparent ? 0u : 1u};
    if (!shader_variant_to_pipeline_desc(builtin_shader_variant("standard_static")->get(), name, &state, &d.pipeline))
        return 0;
    d.is_transparent = transparent;
    return renderer_create_material(r, &d);
}

// Where box i of a scene stands, and its half size: a 100 x 100 grid per 10,000 boxes, each
// further layer 1 farther; geometry (i / 10) % keys.
void bench_box_place(u32 i, u32 keys, f32 at[3], f32* half) {
    at[0] = (f32)(i % 100) * 0.2f - 10.0f;
    at[1] = (f32)(i / 100 % 100) * 0.2f - 10.0f;
    at[2] = -5.0f - (f32)(i / 10000);
    *half = 0.05f + 0.0001f * (f32)((i / 10) % keys);
}

// The rasteriser's floor of a 10,000-box scene: its first 5,000 boxes pre-transformed into one
// submesh (40,000 vertices, within 16-bit indices). The other 5,000 are the same boxes 10 higher
// (rows 50-99 repeat rows 0-49 with the same geometry), so two instances of it in consecutive
// slots, which the renderer draws with one instanced call, cover the same triangles.
u64 bench_merged_half(RendererState* r, u32 count, u32 keys) {
    u32 half_count = count / 2;
    std::vector<f32> pos, nrm;
    std::vector<u16> idx;
    const u16 box_idx[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                             2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    for (u32 i = 0; i < half_count; i++) {
        f32 at[3], h;
        bench_box_place(i, keys, at, &h);
        for (u32 v = 0; v < 8; v++) {
            pos.insert(pos.end(), {at[0] + (v & 1 ? h : -h), at[1] + (v & 2 ? h : -h), at[2] + (v & 4 ? h : -h)});
            nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
        }
        for (u16 k : box_idx) idx.push_back((u16)(i * 8 + k));
    }
    SubMeshDesc d = {};
    d.vertex_count = half_count * 8;
    d.index_count = (u32)idx.size();
    d.indices = idx.data();
    d.positions = pos.data();
    d.normals = nrm.data();
    return renderer_upload_submesh(r, &d);
}

// The scene of a row: a renderer over a `width` x `height` output (64 x 64 unless given),
// `count` instances over `keys` geometries (every tenth transparent) and the camera looking at
// them; `merged`: the same boxes as two instances of bench_merged_half, all opaque.
struct BenchScene {
    GpuRenderTarget output = 0;
    RendererState* r = nullptr;
    std::vector<u64> instances;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    BenchScene(u32 count, u32 keys, u32 width = k_side, u32 height = k_side, bool merged = false) {
        GpuRenderTargetDesc td = {};
        td.label = "render_instances_bench output";
        td.width = width;
        td.height = height;
        td.color_count = 1;
        td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        output = gpu_make_render_target(&td);
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = width;
        desc.output_height = height;
        desc.max_submeshes = keys + 8;
        desc.max_submesh_instances = count + 16;
        desc.max_transparent_instances = count / 10 + 16;
        desc.vertex_buffer_reserve = QV_MB(16);
        desc.index_buffer_reserve = QV_MB(8);
        r = renderer_init(&desc);
        MaterialHandle opaque = bench_material(r, "bench_opaque", 0), glass = bench_material(r, "bench_glass", 1);
        if (merged) {
            u64 half = bench_merged_half(r, count, keys);
            for (u32 n = 0; n < 2; n++) {
                RendererSubmeshInstanceDesc d = {};
                d.submesh = half;
                d.material = opaque;
                d.transform = {{0.0f, 10.0f * (f32)n, 0.0f}, {0, 0, 0, 1}, {1, 1, 1}};
                instances.push_back(renderer_instantiate(r, &d));
            }
        }
        std::vector<u64> geometry;
        for (u32 k = 0; k < keys && !merged; k++) geometry.push_back(bench_box(r, 0.05f + 0.0001f * (f32)k));
        for (u32 i = 0; i < count && !merged; i++) {
            f32 at[3], h;
            bench_box_place(i, keys, at, &h);
            RendererSubmeshInstanceDesc d = {};
            d.submesh = geometry[(i / 10) % keys];  // every geometry has opaque and transparent copies
            d.material = i % 10 == 9 ? glass : opaque;
            d.transform = {{at[0], at[1], at[2]}, {0, 0, 0, 1}, {1, 1, 1}};
            instances.push_back(renderer_instantiate(r, &d));
        }
        CameraDesc cd = {};
        cd.position[2] = 10.0f;
        cd.fov = 90.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, width, height);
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
        p95_sum += bench_p95(ms);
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

// ---- The rasteriser's floor ----

constexpr u32 k_gpu_width = 1280, k_gpu_height = 720, k_gpu_warmup = 3, k_gpu_frames = 10;

// Whole frames of a scene, each waited for; the median of the time from submission (the end of
// the frame) to the device going idle, in milliseconds: the GPU's part of the frame.
double gpu_frame_ms(BenchScene* scene) {
    std::vector<double> ms;
    // The materials' pipelines compile in the background: warm up until the lists draw.
    for (u32 f = 0; f < 400 && !scene->r->frame_lists->opaque_draws; f++) {
        gpu_begin_frame();
        renderer_update(scene->r, &scene->begin);
        gpu_end_frame();
        gpu_wait_idle();
    }
    for (u32 f = 0; f < k_gpu_warmup + k_gpu_frames; f++) {
        gpu_begin_frame();
        renderer_update(scene->r, &scene->begin);
        auto t0 = std::chrono::steady_clock::now();
        gpu_end_frame();
        gpu_wait_idle();
        if (f >= k_gpu_warmup)
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return bench_median(ms);
}

// "instances_10k" at 1280 x 720 through the whole renderer against the same triangles pre-merged
// and drawn with one call, in the same run, side by side (the scenes alternate per repetition).
void run_gpu_floor(benchmark::State& state, u32 count, u32 keys) {
    if (!bench_offscreen_device(state)) return;
    BenchScene ours(count, keys, k_gpu_width, k_gpu_height), floor(count, keys, k_gpu_width, k_gpu_height, true);
    BenchLoad load;
    bench_load_begin(&load);
    double ours_sum = 0.0, floor_sum = 0.0;
    u32 runs = 0;
    bool ok = true;
    for (auto _ : state) {
        bench_load_sample(&load);
        double o = gpu_frame_ms(&ours), f = gpu_frame_ms(&floor);
        const RendererFrameLists* a = ours.r->frame_lists;
        const RendererFrameLists* b = floor.r->frame_lists;
        ok = ok && a->visible + a->transparent_count == count && a->opaque_draws > 0 && b->visible == 2 &&
             b->opaque_draws == 1 &&
             b->transparent_count == 0;
        ours_sum += o;
        floor_sum += f;
        runs++;
        state.SetIterationTime(o / 1000.0);
    }
    if (!ok) state.SkipWithError("a box went missing, or the floor is not one draw of the merged boxes");
    state.counters["ours_gpu_ms"] = runs ? ours_sum / runs : 0.0;
    state.counters["floor_gpu_ms"] = runs ? floor_sum / runs : 0.0;
    state.counters["ratio"] = floor_sum > 0.0 ? ours_sum / floor_sum : 0.0;  // target: at most 1.5
    state.counters["width"] = k_gpu_width;
    state.counters["height"] = k_gpu_height;
    bench_load_report(state, &load, 1);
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
void BM_gpu_floor_10k(benchmark::State& state) {
    run_gpu_floor(state, 10000, 50);
}
BENCHMARK(BM_gpu_floor_10k)
    ->Name("instances_10k_gpu_1280x720")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
