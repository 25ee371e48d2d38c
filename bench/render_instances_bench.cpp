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
//   Not measured here yet: recording the draws (the GPU frame), the naive one-draw-per-instance
//   peer and the rasteriser-floor GPU row.
// Rows report the machine's load (bench_util.h) with the row's lanes as its threads. Run with
// --benchmark_repetitions=5 (or more) and --benchmark_out=<file> --benchmark_out_format=json.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "support/test_main_thread.h"

const QvAppConfig qv_app_config = {.name = "render instances bench"};

namespace {

constexpr u32 k_side = 64;
constexpr u32 k_warmup = 120, k_frames = 600;

struct InstancesBenchDevice {
    TestMainThread main_thread;
    u32 ok;
    InstancesBenchDevice() {
        setenv("LP_NUM_THREADS", "1", 1);
        GpuInitDesc d = {};
        d.offscreen = 1;
        d.width = d.height = k_side;
        ok = gpu_init(&d);
    }
};

bool instances_bench_device(benchmark::State& state) {
    static InstancesBenchDevice device;
    if (!device.ok) state.SkipWithError("no GPU device");
    return device.ok != 0;
}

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

void run_scene(benchmark::State& state, u32 count, u32 keys) {
    if (!instances_bench_device(state)) return;
    u32 lanes = (u32)state.range(0);
    GpuRenderTargetDesc td = {};
    td.label = "render_instances_bench output";
    td.width = td.height = k_side;
    td.color_count = 1;
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    GpuRenderTarget output = gpu_make_render_target(&td);
    RendererInitDesc desc = {};
    desc.output_target = output;
    desc.output_width = desc.output_height = k_side;
    desc.max_submeshes = keys + 8;
    desc.max_submesh_instances = count + 16;
    desc.max_transparent_instances = count / 10 + 16;
    RendererState* r = renderer_init(&desc);
    MaterialHandle opaque = bench_material(r, "bench_opaque", 0), glass = bench_material(r, "bench_glass", 1);
    std::vector<u64> geometry;
    for (u32 k = 0; k < keys; k++) geometry.push_back(bench_box(r, 0.05f + 0.0001f * (f32)k));
    for (u32 i = 0; i < count; i++) {
        RendererSubmeshInstanceDesc d = {};
        d.submesh = geometry[(i / 10) % keys];  // every geometry has opaque and transparent copies
        d.material = i % 10 == 9 ? glass : opaque;
        d.transform = {{(f32)(i % 100) * 0.2f - 10.0f, (f32)(i / 100 % 100) * 0.2f - 10.0f, -5.0f - (f32)(i / 10000)},
                       {0, 0, 0, 1},
                       {1, 1, 1}};
        renderer_instantiate(r, &d);
    }
    CameraDesc cd = {};
    cd.position[2] = 10.0f;
    cd.fov = 90.0f;
    static Camera camera;
    camera_init(&camera, &cd);
    camera_update(&camera, k_side, k_side);
    r->camera = camera;
    static RendererBeginFrameDesc begin;
    begin = {};
    begin.camera = &camera;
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
    renderer_shutdown(r);
    gpu_destroy_render_target(output);
}

void BM_instances_10k(benchmark::State& state) {
    run_scene(state, 10000, 50);
}
void BM_instances_100k(benchmark::State& state) {
    run_scene(state, 100000, 500);
}

void lane_rows(benchmark::internal::Benchmark* b) {
    b->ArgName("lanes")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_instances_10k)->Name("instances_10k")->Apply(lane_rows);
BENCHMARK(BM_instances_100k)->Name("instances_100k")->Apply(lane_rows);

}  // namespace
