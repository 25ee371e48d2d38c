// render_sky_bench: the physical sky on the scene "sky_day": a renderer with the built-in forward3d
// pipeline and the atmosphere on (quality HIGH: aerial perspective every frame, the capture
// handed to the sky feature), one directional light with the sun 30 degrees up, a camera at
// 1.7 m looking at the horizon, into a 1920 x 1080 RGBA8 output, on a real device (lavapipe).
//   sky_day_cpu: the CPU time of the sky's own work in each frame: its two record functions (the
//     uniform blocks, the pass records and the capture test before the shadows; the sky draw in
//     the background), timed around the calls the renderer makes inside renderer_update. 120
//     warm-up frames, then 600 timed ones; "median_ms" and "p95_ms" of the per-frame sums (target
//     0.1 ms; "update_median_ms" the first function's share). Check: over the timed frames the still sun re-rendered no LUT, SH or capture
//     ("rebakes" counts them: 0), while the aerial LUT was rendered in each.
//   sky_day_gpu: the same frames with GPU timers around the same two record functions (the
//     per-frame passes: aerial perspective and the sky draw) and, after the frame, "blit_simple"
//     copying the frame's 1920 x 1080 HDR target into an RGBA8 target of that size (one texel
//     read, one pixel written); medians over 600 frames and "sky_over_blit", the ratio of the sky
//     passes to the copy (target at most 2). Check: every timer gave a time and nothing rebaked.
//   env_prefilter_256: one environment prefilter (LightingSkybox at 256 x 256, 5 mips, 64
//     samples) of the sky's 256 capture cube, GPU-timed, 20 times; "median_ms".
// The rows report the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_full_hd.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/lighting_skybox.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render sky bench"};

namespace {

constexpr u32 k_width = BENCH_FULL_HD_WIDTH, k_height = BENCH_FULL_HD_HEIGHT;
constexpr u32 k_warmup = 120, k_frames = 600;

// The sky's two record functions, wrapped: each call is timed on the CPU and, when timers are
// given, bracketed by a GPU timer.
struct SkyRecordProbe {
    RendererFeatureRecordFn* update = nullptr;
    RendererFeatureRecordFn* draw = nullptr;
    double frame_ms = 0.0, update_ms = 0.0;
    GpuTimer update_timer = 0, draw_timer = 0;
};
SkyRecordProbe g_probe;

void probe_call(RendererFeatureRecordFn* fn, GpuTimer timer, RendererState* r, RendererPhaseContext* c, void* user) {
    if (timer) gpu_timer_begin(timer);
    auto t0 = std::chrono::steady_clock::now();
    fn(r, c, user);
    auto t1 = std::chrono::steady_clock::now();
    if (timer) gpu_timer_end(timer);
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    g_probe.frame_ms += ms;
    if (fn == g_probe.update) g_probe.update_ms += ms;
}
void probe_update(RendererState* r, RendererPhaseContext* c, void* user) {
    probe_call(g_probe.update, g_probe.update_timer, r, c, user);
}
void probe_draw(RendererState* r, RendererPhaseContext* c, void* user) {
    probe_call(g_probe.draw, g_probe.draw_timer, r, c, user);
}

// The scene "sky_day".
struct SkyDay {
    GpuRenderTarget output = bench_full_hd_target("render_sky_bench output", true);
    RendererState* r = nullptr;
    AtmosphereState* sky = nullptr;
    GpuRenderTarget hdr = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    bool ok = false;
    SkyDay() {
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = k_width;
        desc.output_height = k_height;
        desc.atmosphere_enabled = 1;
        r = renderer_init(&desc);
        renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
        hdr = renderer_pipeline_target(r->main_pipeline, 0);
        sky = renderer_atmosphere_state(r);
        CameraDesc cd = {};
        cd.position[1] = cd.target[1] = 1.7f;
        cd.target[2] = -10.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, k_width, k_height);
        begin.camera = &camera;
        begin.clear_color[3] = 1.0f;
        RendererDirectionalLight sun = {};
        const f32 e = 30.0f * 3.14159265f / 180.0f;
        sun.direction[0] = -cosf(e);
        sun.direction[1] = -sinf(e);
        sun.color[0] = sun.color[1] = sun.color[2] = 1.0f;
        sun.intensity = 100000.0f;
        renderer_set_directional_lights(r, &sun, 1);
        if (!sky) return;
        for (GpuComputePipeline p : sky->pipelines)
            for (u32 i = 0; i < 20000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++)
                os_sleep_us(1000);
        for (GpuComputePipeline p : sky->pipelines)
            if (gpu_compute_pipeline_status(p) != GPU_PIPELINE_READY) return;
        RendererFeatureSlot* slot = renderer_feature_slot(r, sky->feature);
        g_probe.update = slot->record[RENDERER_PHASE_BEFORE_SHADOWS];
        g_probe.draw = slot->record[RENDERER_PHASE_HDR_BACKGROUND];
        slot->record[RENDERER_PHASE_BEFORE_SHADOWS] = probe_update;
        slot->record[RENDERER_PHASE_HDR_BACKGROUND] = probe_draw;
        ok = true;
    }
    ~SkyDay() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
        g_probe = SkyRecordProbe{};
    }
    // LUT, SH and capture renders so far: what a still sun must not add to.
    u32 rebakes() const {
        return sky->base_lut_renders + sky->sky_view_renders + sky->sh_projections + sky->captures;
    }
};

void BM_sky_day_cpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    SkyDay scene;
    if (!scene.ok) {
        state.SkipWithError("the atmosphere or its pipelines are not there");
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms, update_ms;
    double median_sum = 0.0, p95_sum = 0.0, update_sum = 0.0;
    u32 runs = 0, rebakes = 0, aerial_missing = 0;
    for (auto _ : state) {
        ms.clear();
        update_ms.clear();
        bench_load_sample(&load);
        u32 before = 0, aerial = 0;
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            if (f == k_warmup) before = scene.rebakes(), aerial = scene.sky->aerial_renders;
            g_probe.frame_ms = g_probe.update_ms = 0.0;
            gpu_begin_frame();
            renderer_update(scene.r, &scene.begin);
            gpu_end_frame();
            if (f >= k_warmup) ms.push_back(g_probe.frame_ms), update_ms.push_back(g_probe.update_ms);
        }
        gpu_wait_idle();
        rebakes += scene.rebakes() - before;
        aerial_missing += k_frames - (scene.sky->aerial_renders - aerial);
        std::sort(ms.begin(), ms.end());
        median_sum += bench_median(ms);
        p95_sum += bench_p95(ms);
        update_sum += bench_median(update_ms);
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (rebakes || aerial_missing) state.SkipWithError("a still sun re-rendered, or a frame had no aerial pass");
    state.counters["median_ms"] = runs ? median_sum / runs : 0.0;
    state.counters["p95_ms"] = runs ? p95_sum / runs : 0.0;
    state.counters["update_median_ms"] = runs ? update_sum / runs : 0.0;
    state.counters["target_ms"] = 0.1;
    state.counters["rebakes"] = rebakes;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_sky_day_cpu)->Name("sky_day_cpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_sky_day_gpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    SkyDay scene;
    if (!scene.ok) {
        state.SkipWithError("the atmosphere or its pipelines are not there");
        return;
    }
    BenchBlit blit;
    bool ok = bench_blit_init(&blit, k_width, k_height, "render_sky_bench blit_simple");
    GpuTexture hdr_color = gpu_get_render_target_color(scene.hdr, 0);
    g_probe.update_timer = gpu_create_timer("bench: sky update");
    g_probe.draw_timer = gpu_create_timer("bench: sky draw");
    ok = ok && g_probe.update_timer && g_probe.draw_timer;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> update_ms, draw_ms, sky_ms, blit_ms;
    double sums[4] = {};
    u32 runs = 0, rebakes = 0;
    for (auto _ : state) {
        if (!ok) break;
        update_ms.clear(), draw_ms.clear(), sky_ms.clear(), blit_ms.clear();
        bench_load_sample(&load);
        u32 before = 0;
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            if (f == k_warmup) before = scene.rebakes();
            gpu_begin_frame();
            renderer_update(scene.r, &scene.begin);
            bench_blit_record(&blit, hdr_color);
            gpu_end_frame();
            // Results arrive frames in flight later: the warm-up frames' timings are left out.
            if (f >= k_warmup) {
                double u = gpu_timer_read_ms(g_probe.update_timer), d = gpu_timer_read_ms(g_probe.draw_timer);
                update_ms.push_back(u);
                draw_ms.push_back(d);
                sky_ms.push_back(u + d);
                blit_ms.push_back(gpu_timer_read_ms(blit.timer));
            }
        }
        gpu_wait_idle();
        rebakes += scene.rebakes() - before;
        for (auto* v : {&update_ms, &draw_ms, &sky_ms, &blit_ms}) std::sort(v->begin(), v->end());
        double bm = bench_median(blit_ms), sm = bench_median(sky_ms);
        ok = ok && bm > 0.0 && bench_median(update_ms) > 0.0 && bench_median(draw_ms) > 0.0;
        sums[0] += bench_median(update_ms);
        sums[1] += bench_median(draw_ms);
        sums[2] += bm;
        sums[3] += bm > 0.0 ? sm / bm : 0.0;
        runs++;
        state.SetIterationTime(sm / 1000.0);
    }
    if (!ok || rebakes) state.SkipWithError("a timer gave no time, or a still sun re-rendered");
    double n = runs ? (double)runs : 1.0;
    state.counters["aerial_update_median_ms"] = sums[0] / n;
    state.counters["sky_draw_median_ms"] = sums[1] / n;
    state.counters["blit_simple_median_ms"] = sums[2] / n;
    state.counters["sky_over_blit"] = sums[3] / n;
    state.counters["target_ratio"] = 2.0;
    state.counters["rebakes"] = rebakes;
    bench_load_report(state, &load, 1);
    for (GpuTimer t : {g_probe.update_timer, g_probe.draw_timer})
        if (t) gpu_destroy_timer(t);
    bench_blit_destroy(&blit);
}
BENCHMARK(BM_sky_day_gpu)->Name("sky_day_gpu")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_env_prefilter_256(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    SkyDay scene;
    LightingSkybox box;
    LightingSkyboxDesc d = {256, 5, 64, 0, 0, 1};
    GpuTimer timer = gpu_create_timer("bench: prefilter");
    bool ok = scene.ok && lighting_skybox_init(&box, &d) && timer;
    for (GpuComputePipeline p : {box.downsample_pipeline, box.prefilter_pipeline})
        for (u32 i = 0; ok && i < 20000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++)
            os_sleep_us(1000);
    // Frames until the sky has captured its cube: the prefilter's source.
    for (u32 f = 0; ok && f < 200 && !scene.sky->capture_valid; f++) {
        gpu_begin_frame();
        renderer_update(scene.r, &scene.begin);
        gpu_end_frame();
    }
    gpu_wait_idle();
    ok = ok && scene.sky->capture_valid;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms;
    for (auto _ : state) {
        if (!ok) break;
        ms.clear();
        bench_load_sample(&load);
        for (u32 i = 0; i < 20 + 4; i++) {
            gpu_begin_frame();
            box.valid = 0;
            gpu_timer_begin(timer);
            u32 built = lighting_skybox_update(&box, scene.sky->capture_cube, 0);
            gpu_timer_end(timer);
            gpu_end_frame();
            gpu_wait_idle();
            ok = ok && built;
            if (i >= 4) ms.push_back(gpu_timer_read_ms(timer));
        }
        // The last frame's time arrives with the frames after it.
        for (u32 i = 0; i < 4; i++) {
            gpu_begin_frame();
            gpu_end_frame();
        }
        gpu_wait_idle();
        std::sort(ms.begin(), ms.end());
        ok = ok && bench_median(ms) > 0.0;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (!ok) state.SkipWithError("the prefilter, its source or the timer is not there");
    state.counters["median_ms"] = ms.empty() ? 0.0 : bench_median(ms);
    bench_load_report(state, &load, 1);
    if (timer) gpu_destroy_timer(timer);
    lighting_skybox_destroy(&box);
}
BENCHMARK(BM_env_prefilter_256)
    ->Name("env_prefilter_256")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
