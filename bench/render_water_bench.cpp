// render_water_bench: the water of the scene "overcast_valley": a gbuffer renderer (the water
// material has gbuffer and upscaling forms only) over a 1920 x 1080 RGBA8 output on a real device
// (lavapipe), quality HIGH, one directional light 30 degrees up, a camera 3 m above a 160 x 160 m
// water grid (161 x 161 vertices, the default four waves) looking toward the horizon, with a
// row of boxes standing in the water for the refraction and the reflection march to meet.
//   water_cpu: the CPU time of the feature's record function (block build and upload, the
//     one-time detail pass already done), timed around the call the renderer makes; 120 warm-up
//     frames, then 600 timed ones; "median_ms" and "p95_ms". The CPU budget of 0.3 ms
//     covers five features' record and uniforms together; this is the water's share.
//   water_gpu: GPU timers around each whole frame, in blocks of 60 frames alternately with the
//     water instance shown and hidden (the first 6 frames of each block, whose timings belong to
//     the frames before the change, are left out), and after each frame "blit_simple" copying the
//     frame's 1920 x 1080 HDR target (bench_render_box.h); "water_ms" is the median of the shown
//     frames minus that of the hidden ones, "water_over_blit" its ratio to the copy's median
//     (target at most 1.5). Check: the detail texture was made once and every timer gave a time.
// First measurement (release, lavapipe with 2 threads, load 7-14 on 15 CPUs): water_cpu median
// 0.0035 ms, p95 0.0049 ms; water_gpu 67.4 ms against a 12.6 ms copy, 5.3x (target 1.5x: not
// met). With the fragment stage cut to one constant colour the water still costs 1.9x the copy
// (the transparent pass over the gbuffer attachments and the scene colour copy the water asks
// for), so the target is out of reach of the shader alone on this device; of the 35-50 ms above
// that floor the one light's term is about 17 ms, the reflection march (8 steps at HIGH) little.
// Measured again (release, lavapipe with 2 threads, load 9-11, 24 + 240 frames): the water 57.5 ms
// over a 13.5 ms copy (4.27x); with every descriptor-indexed read of the fragment stage taken as
// uniform (no non-uniform qualifier) 58.4 ms over 12.6 ms (4.62x), so the indexing costs nothing
// here: the per-pixel work is the light loop with its shadow cascades, the eight-step reflection
// march over the opaque depth and the refraction's three reads on every pixel the water covers.
// Where the fixed part goes (release, lavapipe with 2 threads, load 7-9, 24 + 240 frames a run,
// runs interleaved; at this load the same program's water moves by up to 20 % from run to run):
// the same water on a 41 x 41 grid (4 m quads, 3,200 triangles) 41.4 and 45.2 ms against 54.9 and
// 63.7 ms on the 161 x 161 grid (51,200 triangles), so 15-20 ms (1.3x to 1.6x the copy) is the
// mesh itself: the vertex stage's wave field at 25,921 vertices and the setup of the many small
// triangles toward the horizon, not the shading. The 1 m grid stays: the shortest default wave is
// 4.3 m long, and a coarser mesh would alias it in the silhouette; a mesh whose quads grow with
// the distance is the application's choice. Tried and dropped (no gain beyond that spread): the
// ONE / ZERO blend switched off (51.7 against 52.1 ms), and the shadow filter comparing each
// atlas texel once for the overlapping bilinear footprints (16 reads in place of 36 at the default
// filter) in every lit shader, water and ground alike (frames without water 115-136 ms against
// 100-132 ms, the water 78-108 ms against 72-100 ms). A full run at load 5.4: the water 48.2 ms
// over a 10.5 ms copy (4.58x; target 1.5x: missed), water_cpu median 0.0029 ms, p95 0.0044 ms.
// The fixed part measured again, each change a stand-in in the program and the bench shortened to
// 24 + 480 frames a run (release, lavapipe with 2 threads, load 13-25 on 15; one run each, the
// same program moving by about 10 % between runs): unchanged, the water 63.5 ms over a 14.5 ms
// copy (4.39x); without the lights' term 66.1 ms (4.41x: within the spread); one constant colour
// out of the fragment stage (the wave field, detail reads and surface record still made) 42.9 and
// 44.4 ms (3.32x, 3.13x); that with the field's sum also left out of the fragment stage 46.3 ms
// (2.74x against a 16.9 ms copy); constant colour with the vertex stage's wave sum left out
// 40.1 ms (2.58x). So the water's own pass with a colour that costs nothing stays at 2.6 to 3.1
// copies, nearly all of it the 51,200 triangles' set-up and partly covered blocks, the three
// attachments the gbuffer form writes and the half-size scene copy; the shading adds about 20 ms
// (1.3 to 1.5 copies) and the vertex stage's wave sum about 4 ms. The target of 1.5x is below
// what the pass costs with no shading at all on this device.
// A full run after it at load 26-30: the water 109.2 ms over a 20.1 ms copy (5.44x), water_cpu
// median 0.0037 ms, p95 0.0048 ms.
// The rows report the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_full_hd.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "os/os_time.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "support/test_flat_grid.h"

const QvAppConfig qv_app_config = {.name = "render water bench"};

namespace {

constexpr u32 k_width = BENCH_FULL_HD_WIDTH, k_height = BENCH_FULL_HD_HEIGHT;
constexpr u32 k_warmup = 120, k_frames = 600, k_block = 60, k_settle = 6;

struct WaterRecordProbe {
    RendererFeatureRecordFn* record = nullptr;
    double ms = 0.0;
};
WaterRecordProbe g_probe;

void probe_record(RendererState* r, RendererPhaseContext* c, void* user) {
    auto t0 = std::chrono::steady_clock::now();
    g_probe.record(r, c, user);
    g_probe.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

u64 place(RendererState* r, u64 submesh, u64 material, f32 x, f32 y, f32 z) {
    RendererSubmeshInstanceDesc d = {};
    d.submesh = submesh;
    d.material = material;
    d.transform = {{x, y, z}, {0, 0, 0, 1}, {1, 1, 1}};
    return renderer_instantiate(r, &d);
}

// The scene "overcast_valley", its water.
struct OvercastValleyWater {
    GpuRenderTarget output = bench_full_hd_target("render_water_bench output", true);
    RendererState* r = nullptr;
    WaterState* water = nullptr;
    GpuRenderTarget hdr = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    u64 water_instance = 0;
    bool ok = false;
    OvercastValleyWater() {
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = k_width;
        desc.output_height = k_height;
        desc.gbuffer_enabled = 1;
        desc.water_enabled = 1;
        desc.max_submeshes = 16;
        desc.max_submesh_instances = 64;
        r = renderer_init(&desc);
        renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
        hdr = renderer_pipeline_target(r->main_pipeline, 0);
        water = renderer_water_state(r);
        const f32 eye[3] = {0.0f, 3.0f, 0.0f}, at[3] = {0.0f, 0.0f, -20.0f};
        bench_full_hd_outdoor(r, eye, at, 30.0f, 3.0f, &camera, &begin);
        if (!water) return;
        u64 m = renderer_water_material_create(r, nullptr);
        if (!m) return;
        GpuPipeline p = renderer_pipeline_entry(r, renderer_get_material(r, m)->pipeline_index)->pipeline;
        for (u32 i = 0; i < 60000 && gpu_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
        GpuComputePipeline dp = water->detail.detail_pipeline;
        for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(dp) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
        if (gpu_pipeline_status(p) != GPU_PIPELINE_READY || gpu_compute_pipeline_status(dp) != GPU_PIPELINE_READY)
            return;
        water_instance = place(r, test_flat_grid(r, 161, 160.0f), m, 0.0f, 0.0f, 0.0f);
        u64 box = bench_box(r, 1.5f);
        u64 grey = renderer_default_material(r, 0);
        for (i32 i = -3; i <= 3; i++) place(r, box, grey, (f32)i * 6.0f, 0.5f, -18.0f - 2.0f * (f32)(i & 1));
        RendererFeatureSlot* slot = renderer_feature_slot(r, water->feature);
        g_probe.record = slot->record[RENDERER_PHASE_BEFORE_SHADOWS];
        slot->record[RENDERER_PHASE_BEFORE_SHADOWS] = probe_record;
        ok = water_instance != 0;
    }
    ~OvercastValleyWater() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
        g_probe = WaterRecordProbe{};
    }
};

void BM_water_cpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    OvercastValleyWater scene;
    if (!scene.ok) {
        state.SkipWithError("the water feature, its material or its pipelines are not there");
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms;
    double median_sum = 0.0, p95_sum = 0.0;
    u32 runs = 0;
    for (auto _ : state) {
        ms.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            g_probe.ms = 0.0;
            gpu_begin_frame();
            renderer_update(scene.r, &scene.begin);
            gpu_end_frame();
            if (f >= k_warmup) ms.push_back(g_probe.ms);
        }
        gpu_wait_idle();
        std::sort(ms.begin(), ms.end());
        median_sum += bench_median(ms);
        p95_sum += bench_p95(ms);
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (scene.water->detail.generations != 1) state.SkipWithError("the detail texture was not made exactly once");
    state.counters["median_ms"] = runs ? median_sum / runs : 0.0;
    state.counters["p95_ms"] = runs ? p95_sum / runs : 0.0;
    state.counters["five_feature_budget_ms"] = 0.3;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_water_cpu)->Name("water_cpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_water_gpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    OvercastValleyWater scene;
    if (!scene.ok) {
        state.SkipWithError("the water feature, its material or its pipelines are not there");
        return;
    }
    GpuRenderTarget copy = bench_full_hd_target("render_water_bench blit_simple", false);
    BenchBlit copier;
    bench_blit_init(&copier, copy, k_width, k_height);
    for (u32 i = 0; i < 20000 && gpu_pipeline_status(copier.pipeline) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    bool ok = bench_blit_ready(&copier);
    GpuTimer frame_timer = gpu_create_timer("bench: water frame");
    ok = ok && frame_timer;
    GpuTexture hdr_color = gpu_get_render_target_color(scene.hdr, 0);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> shown, hidden, blit;
    double sums[5] = {};
    u32 runs = 0;
    for (auto _ : state) {
        if (!ok) break;
        shown.clear(), hidden.clear(), blit.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + 2 * k_frames; f++) {
            u32 in_block = f % k_block;
            bool visible = (f / k_block) % 2 == 0;
            if (in_block == 0) renderer_set_submesh_instance_visible(scene.r, scene.water_instance, visible ? 1u : 0u);
            gpu_begin_frame();
            gpu_timer_begin(frame_timer);
            renderer_update(scene.r, &scene.begin);
            gpu_timer_end(frame_timer);
            gpu_texture_barrier(hdr_color, GPU_USE_SHADER_READ);
            bench_blit_record(&copier, hdr_color);
            gpu_end_frame();
            // Timings arrive frames in flight later: the first frames of a block are the last block's.
            if (f >= k_warmup && in_block >= k_settle) {
                (visible ? shown : hidden).push_back(gpu_timer_read_ms(frame_timer));
                blit.push_back(gpu_timer_read_ms(copier.timer));
            }
        }
        gpu_wait_idle();
        for (auto* v : {&shown, &hidden, &blit}) std::sort(v->begin(), v->end());
        double s = bench_median(shown), h = bench_median(hidden), b = bench_median(blit);
        ok = ok && s > 0.0 && h > 0.0 && b > 0.0;
        sums[0] += s - h;
        sums[1] += b;
        sums[2] += b > 0.0 ? (s - h) / b : 0.0;
        sums[3] += s;
        sums[4] += h;
        runs++;
        state.SetIterationTime((s - h) / 1000.0);
    }
    if (!ok || scene.water->detail.generations != 1)
        state.SkipWithError("a timer gave no time, or the detail texture was not made exactly once");
    double n = runs ? (double)runs : 1.0;
    state.counters["water_ms"] = sums[0] / n;
    state.counters["blit_simple_median_ms"] = sums[1] / n;
    state.counters["water_over_blit"] = sums[2] / n;
    state.counters["frame_with_water_median_ms"] = sums[3] / n;
    state.counters["frame_without_water_median_ms"] = sums[4] / n;
    state.counters["target_ratio"] = 1.5;
    bench_load_report(state, &load, 1);
    if (frame_timer) gpu_destroy_timer(frame_timer);
    bench_blit_destroy(&copier);
    gpu_destroy_render_target(copy);
}
BENCHMARK(BM_water_gpu)->Name("water_gpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
