// render_atmosphere_clouds_bench: the volumetric clouds and the lens flare on an overcast valley: a
// renderer with the built-in forward3d pipeline at quality HIGH (clouds in mode 4: the march with
// three beer-shadow cascades of 512, the 512 cloud shadow map), the physical sky on, two cloud
// layers casting shadows (the default layers 0 and 1, 750 to 2200 m; the thin high layer off), a
// ground box, the sun 25 degrees up ahead of a camera at 1.7 m with a four-element flare, into a
// 1920 x 1080 RGBA8 output, on a real device (lavapipe).
//   clouds_flare_gpu: GPU timers around the clouds' two record functions (the cloud shadow map
//     before the shadows; the beer shadow map, march and resolve after the depth pre-pass) and
//     the flare's (occlusion and draw), and, after the frame, "blit_simple" copying the frame's
//     1920 x 1080 HDR target into an RGBA8 target of that size (bench_render_box.h). 4 warm-up
//     frames (the noise is generated in the first), then 24 timed ones; medians, p95 and the
//     ratios "clouds_over_blit" (target at most 8) and "flare_over_blit" (target at most 0.5); the
//     clouds' two steps apart as "cloud_shadow_median_ms" and "cloud_march_median_ms".
//     Check: every timer gave a time, the clouds marched and the flare drew in every timed frame.
// The rows report the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "app/app.h"
#include "bench_full_hd.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render atmosphere clouds bench"};

namespace {

constexpr u32 k_width = BENCH_FULL_HD_WIDTH, k_height = BENCH_FULL_HD_HEIGHT;
constexpr u32 k_warmup = 4, k_frames = 24;

// A feature's record functions, each bracketed by that feature's GPU timer.
enum { PROBE_CLOUD_SHADOW, PROBE_CLOUD_MARCH, PROBE_FLARE, PROBE_COUNT };
struct RecordProbe {
    RendererFeatureRecordFn* fn[PROBE_COUNT] = {};
    GpuTimer timer[PROBE_COUNT] = {};
};
RecordProbe g_probe;

template <u32 K>
void probe(RendererState* r, RendererPhaseContext* c, void* user) {
    gpu_timer_begin(g_probe.timer[K]);
    g_probe.fn[K](r, c, user);
    gpu_timer_end(g_probe.timer[K]);
}

void wait_compute(GpuComputePipeline p) {
    for (u32 i = 0; p && i < 60000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
}

// The scene "overcast_valley" (clouds and flare).
struct OvercastValley {
    GpuRenderTarget output = bench_full_hd_target("render_atmosphere_clouds_bench output", true);
    RendererState* r = nullptr;
    VolumetricClouds* clouds = nullptr;
    LensFlare* flare = nullptr;
    GpuRenderTarget hdr = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    bool ok = false;
    OvercastValley() {
        CloudsParams cp;
        clouds_params_default(&cp);
        cp.layers[2].height = 0.0f;
        cp.coverage = 0.5f;
        LensFlareParams fp;
        lens_flare_params_default(&fp);
        fp.element_count = 4;
        const u32 shapes[4] = {LENS_FLARE_SHAPE_CIRCLE, LENS_FLARE_SHAPE_RING, LENS_FLARE_SHAPE_POLYGON,
                               LENS_FLARE_SHAPE_STREAK};
        for (u32 i = 0; i < 4; i++) {
            LensFlareElement& e = fp.elements[i];
            e.shape = shapes[i];
            e.color[0] = e.color[1] = e.color[2] = 0.8f;
            e.intensity = 0.2f;
            e.position = 0.3f * (f32)i;
            e.size = 0.05f + 0.05f * (f32)i;
            e.falloff = 0.5f;
            e.thickness = 0.1f;
            e.sides = 6;
            e.streak_falloff = 2.0f;
        }
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = k_width;
        desc.output_height = k_height;
        desc.atmosphere_enabled = 1;
        desc.clouds_enabled = 1;
        desc.clouds = &cp;
        desc.lens_flare_enabled = 1;
        desc.lens_flare = &fp;
        r = renderer_init(&desc);
        renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
        hdr = renderer_pipeline_target(r->main_pipeline, 0);
        clouds = renderer_clouds_state(r);
        flare = renderer_lens_flare_get(r);
        CameraDesc cd = {};
        cd.position[1] = 1.7f;
        cd.target[1] = 6.0f;
        cd.target[2] = -10.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, k_width, k_height);
        begin.camera = &camera;
        begin.clear_color[3] = 1.0f;
        RendererDirectionalLight sun = {};
        const f32 e = 25.0f * 3.14159265f / 180.0f;
        sun.direction[1] = -sinf(e);
        sun.direction[2] = cosf(e);  // the light travels toward +z: the sun is ahead, down -z
        sun.color[0] = sun.color[1] = sun.color[2] = 1.0f;
        sun.intensity = 100000.0f;
        renderer_set_directional_lights(r, &sun, 1);
        if (!clouds || !flare) return;
        for (GpuComputePipeline p : clouds->noise.pipelines) wait_compute(p);
        for (GpuComputePipeline p : {clouds->march.march, clouds->march.bsm_pipeline, clouds->march.resolve,
                                     flare->occlusion, flare->occlusion_r32f})
            wait_compute(p);
        if (AtmosphereState* a = renderer_atmosphere_state(r))
            for (GpuComputePipeline p : a->pipelines) wait_compute(p);
        for (u32 i = 0; i < 10000 && gpu_pipeline_status(flare->draw) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
        if (!clouds_noise_pipelines_ready(clouds) || !clouds_march_pipelines_ready(clouds)) return;
        RendererFeatureSlot* cs = renderer_feature_slot(r, clouds->feature);
        RendererFeatureSlot* fs = renderer_feature_slot(r, flare->feature);
        g_probe.fn[PROBE_CLOUD_SHADOW] = cs->record[RENDERER_PHASE_BEFORE_SHADOWS];
        g_probe.fn[PROBE_CLOUD_MARCH] = cs->record[RENDERER_PHASE_AFTER_DEPTH_PREPASS];
        g_probe.fn[PROBE_FLARE] = fs->record[RENDERER_PHASE_AFTER_RESOLVE];
        cs->record[RENDERER_PHASE_BEFORE_SHADOWS] = probe<PROBE_CLOUD_SHADOW>;
        cs->record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = probe<PROBE_CLOUD_MARCH>;
        fs->record[RENDERER_PHASE_AFTER_RESOLVE] = probe<PROBE_FLARE>;
        const char* names[PROBE_COUNT] = {"bench: cloud shadow", "bench: cloud march", "bench: lens flare"};
        for (u32 k = 0; k < PROBE_COUNT; k++) g_probe.timer[k] = gpu_create_timer(names[k]);
        ok = g_probe.fn[PROBE_CLOUD_SHADOW] && g_probe.fn[PROBE_CLOUD_MARCH] && g_probe.fn[PROBE_FLARE];
        for (GpuTimer t : g_probe.timer) ok = ok && t;
    }
    ~OvercastValley() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
        for (GpuTimer t : g_probe.timer)
            if (t) gpu_destroy_timer(t);
        g_probe = RecordProbe{};
    }
};

void BM_clouds_flare_gpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    OvercastValley scene;
    if (!scene.ok) {
        state.SkipWithError("the clouds, the flare or their pipelines are not there");
        return;
    }
    GpuRenderTarget copy = bench_full_hd_target("render_atmosphere_clouds_bench blit_simple", false);
    BenchBlit blit;
    bench_blit_init(&blit, copy, k_width, k_height);
    for (u32 i = 0; i < 20000 && gpu_pipeline_status(blit.pipeline) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    GpuTexture hdr_color = gpu_get_render_target_color(scene.hdr, 0);
    bool ok = bench_blit_ready(&blit);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> clouds_ms, shadow_ms, march_ms, flare_ms, blit_ms;
    double sums[8] = {};
    u32 runs = 0, missed = 0;
    for (auto _ : state) {
        if (!ok) break;
        clouds_ms.clear(), shadow_ms.clear(), march_ms.clear(), flare_ms.clear(), blit_ms.clear();
        bench_load_sample(&load);
        u32 marches = 0, draws = 0;
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            if (f == k_warmup) marches = scene.clouds->march.marches, draws = scene.flare->draws;
            gpu_begin_frame();
            renderer_update(scene.r, &scene.begin);
            gpu_texture_barrier(hdr_color, GPU_USE_SHADER_READ);
            bench_blit_record(&blit, hdr_color);
            gpu_end_frame();
            // Results arrive frames in flight later: the warm-up frames' timings are left out.
            if (f >= k_warmup) {
                double sh = gpu_timer_read_ms(g_probe.timer[PROBE_CLOUD_SHADOW]);
                double mh = gpu_timer_read_ms(g_probe.timer[PROBE_CLOUD_MARCH]);
                shadow_ms.push_back(sh);
                march_ms.push_back(mh);
                clouds_ms.push_back(sh + mh);
                flare_ms.push_back(gpu_timer_read_ms(g_probe.timer[PROBE_FLARE]));
                blit_ms.push_back(gpu_timer_read_ms(blit.timer));
            }
        }
        gpu_wait_idle();
        missed += (k_frames - (scene.clouds->march.marches - marches)) + (k_frames - (scene.flare->draws - draws));
        for (auto* v : {&clouds_ms, &shadow_ms, &march_ms, &flare_ms, &blit_ms}) std::sort(v->begin(), v->end());
        double bm = bench_median(blit_ms), cm = bench_median(clouds_ms), fm = bench_median(flare_ms);
        ok = ok && bm > 0.0 && cm > 0.0 && fm > 0.0;
        sums[0] += cm;
        sums[1] += bench_p95(clouds_ms);
        sums[2] += fm;
        sums[3] += bench_p95(flare_ms);
        sums[4] += bm;
        sums[5] += bench_p95(blit_ms);
        sums[6] += bench_median(shadow_ms);
        sums[7] += bench_median(march_ms);
        runs++;
        state.SetIterationTime((cm + fm) / 1000.0);
    }
    if (!ok || missed) state.SkipWithError("a timer gave no time, or a frame did not march or draw its flare");
    double n = runs ? (double)runs : 1.0;
    state.counters["clouds_median_ms"] = sums[0] / n;
    state.counters["clouds_p95_ms"] = sums[1] / n;
    state.counters["cloud_shadow_median_ms"] = sums[6] / n;
    state.counters["cloud_march_median_ms"] = sums[7] / n;
    state.counters["flare_median_ms"] = sums[2] / n;
    state.counters["flare_p95_ms"] = sums[3] / n;
    state.counters["blit_simple_median_ms"] = sums[4] / n;
    state.counters["blit_simple_p95_ms"] = sums[5] / n;
    state.counters["clouds_over_blit"] = sums[4] > 0.0 ? sums[0] / sums[4] : 0.0;
    state.counters["flare_over_blit"] = sums[4] > 0.0 ? sums[2] / sums[4] : 0.0;
    state.counters["clouds_target_ratio"] = 8.0;
    state.counters["flare_target_ratio"] = 0.5;
    state.counters["missed"] = missed;
    bench_load_report(state, &load, 1);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(copy);
}
BENCHMARK(BM_clouds_flare_gpu)
    ->Name("clouds_flare_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
