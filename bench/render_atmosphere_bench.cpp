// render_atmosphere_bench: the atmosphere features on the scene "overcast_valley": a renderer with
// the built-in forward3d pipeline at quality HIGH, four shadow cascades, the height fog with its
// froxel volume (8-pixel tiles, 64 slices, the sun's in-scattering shadowed by the cascades,
// temporal reuse on) and the god rays (quarter size, 16 samples a pass), one sun 12 degrees above
// the horizon straight ahead, a grey overcast sky (the clear colour), a ground and two rows of
// boxes as the valley's walls, the camera at 1.7 m looking down the valley, into a 1920 x 1080
// RGBA8 output, on a real device (lavapipe).
//   overcast_valley_cpu: the CPU time of the features' own work each frame: the fog's record (its
//     uniform blocks, the volume's jitter and history and the froxel dispatch) and the god rays'
//     (the sun's place and fade, four passes, their block), timed around the calls the renderer
//     makes inside renderer_update. 120 warm-up frames, then 600 timed ones; "median_ms" and
//     "p95_ms" of the per-frame sums (the budget for all five atmosphere features' record
//     and uniforms is 0.3 ms; "fog_median_ms" the fog's share). Check: the froxel pass and the god
//     rays ran in every timed frame.
//   overcast_valley_gpu: the same frames with GPU timers around the same two record functions and,
//     after the frame, "blit_simple" copying the frame's 1920 x 1080 HDR target into an RGBA8
//     target of that size; medians over 600 frames and "fog_over_blit", "god_rays_over_blit", the
//     ratios of each feature's passes to the copy (targets at most 2 each). Check: every timer gave
//     a time and both features ran in every frame.
// Clouds, their shadows, the lens flare and water are other features' rows.
// First measurement (release, lavapipe with 2 threads, load 14 to 16 on 15 processors): record and
// uniforms median 0.079 ms, p95 0.099 (the fog 0.024; budget met); froxel fog 93.2 ms against
// the copy's 15.1, 6.2x (target 2x: missed on the software device, where the volume's two 3D
// stores, the history's trilinear read and the shadow compare per froxel cost what a copy's one
// read and one write per pixel do several times over); god rays 20.9 ms, 1.39x (met).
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
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/shadow_maps.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render atmosphere bench"};

namespace {

constexpr u32 k_width = BENCH_FULL_HD_WIDTH, k_height = BENCH_FULL_HD_HEIGHT;
constexpr u32 k_warmup = 120, k_frames = 600;

// The two features' record functions, wrapped: each call is timed on the CPU and, when a timer is
// given, bracketed by a GPU timer.
enum ProbeSlot { PROBE_FOG = 0, PROBE_GOD_RAYS = 1, PROBE_COUNT = 2 };
struct RecordProbe {
    RendererFeatureRecordFn* fn[PROBE_COUNT] = {};
    GpuTimer timer[PROBE_COUNT] = {};
    double ms[PROBE_COUNT] = {};
};
RecordProbe g_probe;

void probe_call(u32 i, RendererState* r, RendererPhaseContext* c, void* user) {
    if (g_probe.timer[i]) gpu_timer_begin(g_probe.timer[i]);
    auto t0 = std::chrono::steady_clock::now();
    g_probe.fn[i](r, c, user);
    auto t1 = std::chrono::steady_clock::now();
    if (g_probe.timer[i]) gpu_timer_end(g_probe.timer[i]);
    g_probe.ms[i] += std::chrono::duration<double, std::milli>(t1 - t0).count();
}
void probe_fog(RendererState* r, RendererPhaseContext* c, void* user) {
    probe_call(PROBE_FOG, r, c, user);
}
void probe_god_rays(RendererState* r, RendererPhaseContext* c, void* user) {
    probe_call(PROBE_GOD_RAYS, r, c, user);
}

// The scene "overcast_valley".
struct OvercastValley {
    GpuRenderTarget output = bench_full_hd_target("render_atmosphere_bench output", true);
    RendererShadowDesc shadow_desc = {1024, {}, 0, 4, {}, 150.0f, 0, 0};
    RendererState* r = nullptr;
    HeightFogState* fog = nullptr;
    GodRaysState* rays = nullptr;
    GpuRenderTarget hdr = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    bool ok = false;
    OvercastValley() {
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = k_width;
        desc.output_height = k_height;
        desc.max_submeshes = 8;
        desc.max_submesh_instances = 64;
        desc.shadows_enabled = 1;
        desc.shadow_settings = &shadow_desc;
        HeightFogParams fog_params;
        height_fog_params_default(&fog_params);
        fog_params.density = 0.02f;
        fog_params.height_falloff = 0.05f;
        fog_params.anisotropy = 0.5f;
        desc.height_fog_enabled = 1;
        desc.height_fog = &fog_params;
        desc.god_rays_enabled = 1;
        r = renderer_init(&desc);
        renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
        hdr = renderer_pipeline_target(r->main_pipeline, 0);
        fog = renderer_height_fog_state(r);
        rays = renderer_god_rays_state(r);
        MaterialHandle m = 0;
        {
            MaterialDesc d = {};
            const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
            if (shader_variant_to_pipeline_desc(builtin_shader_variant("standard_static")->get(), "valley", &state,
                                                &d.pipeline))
                m = renderer_create_material(r, &d);
        }
        u64 wall = bench_box(r, 2.0f), ground = bench_box(r, 200.0f);
        RendererSubmeshInstanceDesc g = {};
        g.submesh = ground;
        g.material = m;
        g.transform = {{0.0f, -200.0f, 0.0f}, {0, 0, 0, 1}, {1, 1, 1}};
        renderer_instantiate(r, &g);
        for (u32 i = 0; i < 32; i++) {
            RendererSubmeshInstanceDesc d = g;
            d.submesh = wall;
            f32 side = i & 1 ? 1.0f : -1.0f, along = (f32)(i / 2);
            d.transform = {
                {side * (6.0f + along * 0.5f), 2.0f + (f32)(i % 3), -8.0f - along * 6.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            u64 h = renderer_instantiate(r, &d);
            renderer_submesh_instance_set_cast_shadows(r, h, 1);
        }
        // The sun ahead of the camera, low over the valley's end.
        const f32 e = 12.0f * 3.14159265f / 180.0f;
        RendererDirectionalLight sun = {{0.0f, -sinf(e), cosf(e)}, {1, 1, 1}, 3.0f, 1, 1.0f, 0, 0, 0};
        renderer_set_directional_lights(r, &sun, 1);
        CameraDesc cd = {};
        cd.position[1] = 1.7f;
        cd.target[1] = 2.5f;
        cd.target[2] = -10.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, k_width, k_height);
        begin.camera = &camera;
        begin.clear_color[0] = begin.clear_color[1] = begin.clear_color[2] = 0.7f;
        begin.clear_color[3] = 1.0f;
        if (!fog || !rays || !fog->volume.pipeline) return;
        bool ready = true;
        for (u32 i = 0; i < 60000 && gpu_compute_pipeline_status(fog->volume.pipeline) == GPU_PIPELINE_COMPILING; i++)
            os_sleep_us(1000);
        ready = gpu_compute_pipeline_status(fog->volume.pipeline) == GPU_PIPELINE_READY;
        for (GpuPipeline p : rays->pipelines) {
            for (u32 i = 0; i < 60000 && gpu_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
            ready = ready && gpu_pipeline_status(p) == GPU_PIPELINE_READY;
        }
        if (!ready) return;
        RendererFeatureSlot* fs = renderer_feature_slot(r, fog->feature);
        RendererFeatureSlot* gs = renderer_feature_slot(r, rays->feature);
        g_probe.fn[PROBE_FOG] = fs->record[RENDERER_PHASE_AFTER_DEPTH_PREPASS];
        g_probe.fn[PROBE_GOD_RAYS] = gs->record[RENDERER_PHASE_AFTER_RESOLVE];
        fs->record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = probe_fog;
        gs->record[RENDERER_PHASE_AFTER_RESOLVE] = probe_god_rays;
        ok = g_probe.fn[PROBE_FOG] && g_probe.fn[PROBE_GOD_RAYS];
    }
    ~OvercastValley() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
        g_probe = RecordProbe{};
    }
    // The froxel passes and god-ray runs so far: each timed frame must add one of each.
    u32 fog_passes() const { return fog->passes; }
    u32 god_ray_runs() const { return rays->runs; }
};

void BM_overcast_valley_cpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    OvercastValley scene;
    if (!scene.ok) {
        state.SkipWithError("the fog or the god rays, or their pipelines, are not there");
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms, fog_ms;
    double sums[3] = {};
    u32 runs = 0, missed = 0;
    for (auto _ : state) {
        ms.clear();
        fog_ms.clear();
        bench_load_sample(&load);
        u32 passes = 0, rays = 0;
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            if (f == k_warmup) passes = scene.fog_passes(), rays = scene.god_ray_runs();
            g_probe.ms[PROBE_FOG] = g_probe.ms[PROBE_GOD_RAYS] = 0.0;
            gpu_begin_frame();
            renderer_update(scene.r, &scene.begin);
            gpu_end_frame();
            if (f >= k_warmup) {
                ms.push_back(g_probe.ms[PROBE_FOG] + g_probe.ms[PROBE_GOD_RAYS]);
                fog_ms.push_back(g_probe.ms[PROBE_FOG]);
            }
        }
        gpu_wait_idle();
        missed += 2 * k_frames - (scene.fog_passes() - passes) - (scene.god_ray_runs() - rays);
        std::sort(ms.begin(), ms.end());
        sums[0] += bench_median(ms);
        sums[1] += bench_p95(ms);
        sums[2] += bench_median(fog_ms);
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (missed) state.SkipWithError("a timed frame had no froxel pass or no god rays");
    double n = runs ? (double)runs : 1.0;
    state.counters["median_ms"] = sums[0] / n;
    state.counters["p95_ms"] = sums[1] / n;
    state.counters["fog_median_ms"] = sums[2] / n;
    state.counters["budget_five_features_ms"] = 0.3;
    state.counters["missed"] = missed;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_overcast_valley_cpu)
    ->Name("overcast_valley_cpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_overcast_valley_gpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    OvercastValley scene;
    if (!scene.ok) {
        state.SkipWithError("the fog or the god rays, or their pipelines, are not there");
        return;
    }
    GpuRenderTarget copy = bench_full_hd_target("render_atmosphere_bench blit_simple", false);
    BenchBlit blit;
    bench_blit_init(&blit, copy, k_width, k_height);
    for (u32 i = 0; i < 20000 && gpu_pipeline_status(blit.pipeline) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
    bool ok = bench_blit_ready(&blit);
    GpuTexture hdr_color = gpu_get_render_target_color(scene.hdr, 0);
    g_probe.timer[PROBE_FOG] = gpu_create_timer("bench: froxel fog");
    g_probe.timer[PROBE_GOD_RAYS] = gpu_create_timer("bench: god rays");
    ok = ok && g_probe.timer[PROBE_FOG] && g_probe.timer[PROBE_GOD_RAYS];
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> fog_ms, rays_ms, blit_ms;
    double sums[5] = {};
    u32 runs = 0, missed = 0;
    for (auto _ : state) {
        if (!ok) break;
        fog_ms.clear(), rays_ms.clear(), blit_ms.clear();
        bench_load_sample(&load);
        u32 passes = 0, rays = 0;
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            if (f == k_warmup) passes = scene.fog_passes(), rays = scene.god_ray_runs();
            gpu_begin_frame();
            renderer_update(scene.r, &scene.begin);
            gpu_texture_barrier(hdr_color, GPU_USE_SHADER_READ);
            bench_blit_record(&blit, hdr_color);
            gpu_end_frame();
            // Results arrive frames in flight later: the warm-up frames' timings are left out.
            if (f >= k_warmup) {
                fog_ms.push_back(gpu_timer_read_ms(g_probe.timer[PROBE_FOG]));
                rays_ms.push_back(gpu_timer_read_ms(g_probe.timer[PROBE_GOD_RAYS]));
                blit_ms.push_back(gpu_timer_read_ms(blit.timer));
            }
        }
        gpu_wait_idle();
        missed += 2 * k_frames - (scene.fog_passes() - passes) - (scene.god_ray_runs() - rays);
        double fm = bench_median(fog_ms), gm = bench_median(rays_ms), bm = bench_median(blit_ms);
        ok = ok && fm > 0.0 && gm > 0.0 && bm > 0.0;
        sums[0] += fm;
        sums[1] += gm;
        sums[2] += bm;
        sums[3] += bm > 0.0 ? fm / bm : 0.0;
        sums[4] += bm > 0.0 ? gm / bm : 0.0;
        runs++;
        state.SetIterationTime((fm + gm) / 1000.0);
    }
    if (!ok || missed) state.SkipWithError("a timer gave no time, or a frame had no froxel pass or no god rays");
    double n = runs ? (double)runs : 1.0;
    state.counters["fog_median_ms"] = sums[0] / n;
    state.counters["god_rays_median_ms"] = sums[1] / n;
    state.counters["blit_simple_median_ms"] = sums[2] / n;
    state.counters["fog_over_blit"] = sums[3] / n;
    state.counters["god_rays_over_blit"] = sums[4] / n;
    state.counters["target_ratio"] = 2.0;
    state.counters["missed"] = missed;
    bench_load_report(state, &load, 1);
    for (GpuTimer t : g_probe.timer)
        if (t) gpu_destroy_timer(t);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(copy);
}
BENCHMARK(BM_overcast_valley_gpu)
    ->Name("overcast_valley_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
