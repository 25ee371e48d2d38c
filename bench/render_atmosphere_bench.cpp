// render_atmosphere_bench: the atmosphere features on the scene "overcast_valley": a renderer with
// the built-in forward3d pipeline at quality HIGH, four shadow cascades, the physical sky, two
// cloud layers casting shadows (the default layers 0 and 1, 750 to 2200 m; the thin high layer
// off; clouds in mode 4: the march with three beer-shadow cascades of 512 and the 512 cloud
// shadow map), the height fog with its froxel volume (8-pixel tiles, 64 slices, the sun's
// in-scattering shadowed by the cascades, temporal reuse on), the god rays (quarter size, 16
// samples a pass) and a four-element sun flare; one sun 12 degrees above the horizon straight
// ahead, a ground and two rows of boxes as the valley's walls, the camera at 1.7 m looking down
// the valley, into a 1920 x 1080 RGBA8 output, on a real device (lavapipe). Water needs the
// gbuffer path and has its own scene (render_water_bench).
//   overcast_valley_cpu: the CPU time of the features' own work each frame: the record functions
//     of the fog (its blocks, the volume's jitter and history, the froxel dispatch), the god rays
//     (the sun's place and fade, four passes, their block), the clouds (the cloud shadow map before
//     the shadows; the beer shadow map, march and resolve after the depth pre-pass) and the flare
//     (occlusion and draw), timed around the calls the renderer makes inside renderer_update. 24
//     warm-up frames, then 96 timed ones; "median_ms" and "p95_ms" of the per-frame sums against
//     the budget of 0.3 ms for the five atmosphere features' record and uniforms (water's
//     share is render_water_bench's water_cpu), and each feature's median. Check: every timed
//     frame ran the froxel pass, the god rays, the cloud march and the flare.
//   overcast_valley_gpu: the same frames with a GPU timer around each record function and, after
//     the frame, "blit_simple" copying the frame's 1920 x 1080 HDR target into an RGBA8 target of
//     that size (bench_render_box.h). 8 warm-up frames (the cloud noise is made in the first),
//     then 48 timed ones; medians and the ratios to the copy: "fog_over_blit" and
//     "god_rays_over_blit" (targets at most 2), "clouds_over_blit" (at most 8, the shadow map and
//     the march together, also apart), "flare_over_blit" (at most 0.5). Check: every timer gave a
//     time and every feature ran in every timed frame. "cloud_shadow_maps_drawn" and
//     "beer_shadow_maps_drawn" count the timed frames that drew each map.
//   overcast_valley_windy_gpu: the same with a wind of (10, 4) m/s and the frame time advancing
//     1/60 s a frame: the weather drifts, so both shadow maps are drawn every frame.
// First measurement of the one scene (release, lavapipe with 2 threads on 2 processors, load 6 to
// 8 on 15): record and uniforms of the four features median 0.120 ms, p95 0.159 (fog 0.012, god
// rays 0.033, cloud shadow 0.015, march 0.036, flare 0.023; with water's 0.0035 the budget of
// 0.3 ms is met); against a 9.8 ms copy the froxel fog is 7.1x (target 2: missed), the god rays
// 1.26x (met), the clouds 44.7x (shadow map 60.7 ms, march 372.6 ms; target 8: missed), the flare
// 0.06x (met). On the software device the volume's 3D stores, the march's noise reads and the
// shadow compares cost what a copy's one read and one write per pixel do many times over.
// The froxel pass writing its history texture alone and the volume copied from it (release,
// lavapipe with 2 threads, load 6 to 12): before, a 16.7 ms copy and the fog 106.6 ms (6.36x);
// after, copies of 14.6 to 15.9 ms and the fog 70 to 76 ms (4.4x to 5.2x); at load 3, a 9.5 ms
// copy and the fog 37.2 ms (3.9x; 7.1x against a 9.8 ms copy before, target 2). What remains a
// froxel is the 3D store, the history's trilinear read and the shadow texel read, each of them
// a large share (dropping any one of them saves about a third of the pass).
// The cloud density reading each noise texture once a point for all the layers there (release,
// lavapipe with 2 threads): before, clouds 614.3 ms against a 14.0 ms copy (43.97x; shadow map
// 80.7, march 534.9; load 6.7); after, 520.7 ms against 13.0 (40.12x; shadow map 77.6, march
// 435.6; load 3.9). Of the march record about 410 ms is the beer shadow map (786,432 texels of up
// to 50 shape-noise samples each), the march itself about 125 ms.
// Shadow maps kept while nothing they read changes (release, lavapipe with 2 threads, load 9): the
// still valley's clouds 107.2 ms against a 13.9 ms copy, 7.68x (target 8: met; 8.48x at load
// 13.7), neither map drawn in a timed frame; the windy valley, both maps drawn every frame,
// 625.0 ms against 14.6 ms, 42.95x (shadow map 87.6 ms, beer shadow map about 425 ms, march about
// 105 ms). Again at load 9.6 to 11.6: still, 76.5 ms against 11.0 ms, 6.97x; windy, 432.4 ms
// against 12.0 ms, 35.99x (shadow map 62.7 ms, march record 363.7 ms); the five features' record
// and uniforms median 0.108 ms, p95 0.158 ms (the maps' comparison included).
// Where the froxel pass's time goes, each part replaced by a stand-in that still feeds the stored
// value (so the compiler keeps the rest; release, lavapipe with 2 threads, 16 timed frames, 2
// interleaved runs each, load 8 to 13 on 15, the whole pass 40 to 62 ms against 12 to 14 ms
// copies, 3.3x to 4.5x): the sun's visibility about half (the shadow texel read alone about a
// quarter: 40-44 -> 32 ms; the cascade search and its divisions little: the divisions dropped
// changed nothing), the history's trilinear read 35 to 40 % (55-62 -> 34-41 ms), the closed-form
// optical depth 5 to 10 %, the store little of its own: the same pass writing two packed words a
// froxel to a storage buffer instead of the 3D RGBA16F store took as long (54-59 against 55-57
// ms). Dropping the store let the compiler drop the whole walk, which is what the "third" above
// measured. The target of 2x needs the sun's visibility and the history read at about a quarter
// of their cost on this device, which no cut found that keeps the results allows. Full run at
// load 13.5: a 13.0 ms copy, the fog 54.1 ms (4.17x).
// The beer shadow map in the windy valley, each change against the unchanged program in the
// same period (release, lavapipe with 2 threads, load 6-9; the unchanged march record moves
// 355-450 ms from run to run): with one sample a texel the record is 107 ms, so the map is about
// 285 ms; with the weather, coverage and profile alone (no turbulence, no shape noise) 307 ms, so
// the noise reads are about 85 ms and the weather reads with the layers' coverage and profile
// arithmetic about 200 ms (some 31 M samples: up to 50 a texel, the empty ones at twice the step).
// Tried and dropped: ending a texel's ray once its optical depth passes 64 (354 against 393 ms;
// it would also change the light deep inside a cloud through the weakest octaves of the multiple
// scattering, which read the depth divided by up to 128), the weather exponent's power skipped
// at 1 (342 against 356 ms), the layer loops skipping layers that cast no shadow by branches on
// the block's words (467 against 383 ms: slower), the steps' empty-air test without branches
// (mean of three interleaved runs 401 against 421 ms, inside the spread). The windy target of 8x
// needs the map at a fifth of its cost besides the cloud shadow map (63-88 ms) and the march
// (about 105 ms), each of them over 5x the copy alone. The same rows give the froxel fog
// 44.2 ms against an 11.7 ms copy (3.78x), the god rays 1.26x, the flare 0.06x.
// The froxel pass's cascade walk at constant cascade indices (the loop unrolls and the cascades'
// origins and steps stay in registers instead of a per-lane indexed array; results unchanged),
// four interleaved pairs of still-valley runs (release, lavapipe with 2 threads, load 8-10):
// before, the fog 47.9, 52.3, 54.5, 42.9 ms, 3.99x, 4.41x, 4.00x, 3.74x the copy (mean 4.04x);
// after, 48.5, 41.5, 50.3, 37.9 ms, 3.69x, 3.58x, 3.95x, 3.35x (mean 3.64x; target 2: missed).
// Full run after it at load 2.7: the fog 30.4 ms against a 10.4 ms copy (2.92x; 3.41x against the
// windy row's 9.0 ms copy), clouds still 6.41x (met), windy 39.9x (beer and march record 300.8 ms,
// cloud shadow map 55.5 ms), god rays 1.12x to 1.25x, the flare 0.05x to 0.07x; the four features'
// record and uniforms median 0.097 ms, p95 0.135 ms.
// The froxel pass choosing its cascade by spans of t made once a thread (each cascade's box cut
// along the tile's ray, and its clip position as atlas texels and depth linear in t), so a step
// compares t against four spans and divides once for the one cascade it reads, in place of
// testing each cascade's box at each point (results unchanged); three interleaved pairs of
// still-valley runs (release, lavapipe with 2 threads, load 18-32 on 15): before, the fog 59.6,
// 50.4, 65.2 ms, 4.31x, 3.82x, 4.48x the copy (median 4.31x); after, 46.1, 50.3, 56.4 ms,
// 3.66x, 3.68x, 4.00x (median 3.68x; target 2: missed). What a step of the pass still costs
// (stand-ins as above, same period): without the history's trilinear read 2.63x to 2.77x, without
// the shadow texel read 2.55x to 2.72x; the volume's copy from the history is within the spread.
// Full run after it at load 15-23: the fog 53.5 ms against a 13.9 ms copy (3.86x; 3.47x in the
// windy row), clouds still 7.72x, windy 42.0x (beer and march record 449.4 ms, cloud shadow map
// 88.0 ms), god rays 1.45x, the flare 0.06x; record and uniforms median 0.145 ms, p95 0.169 ms.
// Tried and dropped: the slices in runs of 16 whose sun visibilities are all read before the
// run's steps (so the scattered atlas reads could be in flight together; results unchanged),
// three interleaved pairs at load 18-28: 4.36x, 4.05x, 3.73x against 4.27x, 4.01x, 3.44x
// before; the shadow texel read's cost is its code on this device, not the wait for memory.
// Floors on this device (2026-12-20, release, lavapipe with 2 threads, the file's 8 + 48 frames a
// run, water 120 + 2 x 300, medians of 3 runs a variant (water 5), the variants' runs interleaved,
// load 5 to 21 on 15): every pass of a row cut, in a build not kept, to (a) a constant stored into
// each texel of its targets, with the same pipelines, bindings, dispatch sizes and targets, and (b)
// that plus only the texel reads the passes need. The copy here: blit_simple of the 1920 x 1080
// R11G11B10F HDR target into RGBA8, a full-screen triangle with one bilinear read a pixel, 11 to 18
// ms; vkCmdCopyImage of the same image 0.6 to 0.9 ms (0.06 of it), vkCmdBlitImage into the RGBA8
// target 8 to 16 ms (0.83 of it).
// - Froxel fog: today 3.44x (windy row 3.13x); empty (64 slice stores a tile column and the
//   volume's copy from the history) 0.64x; with the tile's five depths and one trilinear history
//   read and one shadow-atlas texel a froxel 2.33x (2.15x). Target 2: not met by the reads alone;
//   the optical depth, cascade choice and blend add about one copy.
// - Clouds, still sky: today 6.92x; five runs of the unchanged file at load 4.5 to 13: 6.74, 7.11,
//   7.49, 7.75, 7.96x (median 7.49; all within 8, the largest 0.04 below it). Empty (march,
//   resolve, history copy) 1.14x; the march's samples as the density places them with their noise
//   reads and one beer-map texel a lit sample, no lighting, and three reads a pixel in the resolve
//   6.86x: the density's samples are the cost, the lighting little.
// - Clouds, windy: today 38.7x; empty (the two shadow maps too) 1.73x; the maps reading only the
//   weather texel at each of their fixed samples (32 a cloud-shadow texel, up to 50 a beer-map
//   texel; the march as above) 17.3x; with the turbulence and shape reads at every sample 39.5x.
//   Target 8: out of reach for any pass that samples the maps at these counts on this device.
// - Water (render_water_bench's water_gpu, against its own copy of that kind): today 5.41x; empty
//   (no wave field, a constant colour into the gbuffer attachments; the 51,200 triangles, the
//   attachments and the half-size scene copy kept) 1.50x, 5 runs from 0.72x to 2.11x; with the
//   detail reads, the opaque depth and one scene-colour read a pixel 3.01x. Target 1.5: the empty
//   pass alone is on it.
// The rows report the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_full_hd.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/features/atmosphere.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/features/lens_flare.h"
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
constexpr u32 k_cpu_warmup = 24, k_cpu_frames = 96, k_gpu_warmup = 8, k_gpu_frames = 48;

// The features' record functions, wrapped: each call is timed on the CPU and, when a timer is
// given, bracketed by a GPU timer.
enum ProbeSlot { PROBE_FOG, PROBE_GOD_RAYS, PROBE_CLOUD_SHADOW, PROBE_CLOUD_MARCH, PROBE_FLARE, PROBE_COUNT };
const char* const k_probe_names[PROBE_COUNT] = {"fog", "god_rays", "cloud_shadow", "cloud_march", "flare"};
struct RecordProbe {
    RendererFeatureRecordFn* fn[PROBE_COUNT] = {};
    GpuTimer timer[PROBE_COUNT] = {};
    double ms[PROBE_COUNT] = {};
};
RecordProbe g_probe;

template <u32 K>
void probe(RendererState* r, RendererPhaseContext* c, void* user) {
    if (g_probe.timer[K]) gpu_timer_begin(g_probe.timer[K]);
    auto t0 = std::chrono::steady_clock::now();
    g_probe.fn[K](r, c, user);
    auto t1 = std::chrono::steady_clock::now();
    if (g_probe.timer[K]) gpu_timer_end(g_probe.timer[K]);
    g_probe.ms[K] += std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void wait_compute(GpuComputePipeline p) {
    for (u32 i = 0; p && i < 60000 && gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
}
void wait_graphics(GpuPipeline p) {
    for (u32 i = 0; p && i < 60000 && gpu_pipeline_status(p) == GPU_PIPELINE_COMPILING; i++) os_sleep_us(1000);
}

LensFlareParams valley_flare() {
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
    return fp;
}

// The scene "overcast_valley".
struct OvercastValley {
    GpuRenderTarget output = bench_full_hd_target("render_atmosphere_bench output", true);
    RendererShadowDesc shadow_desc = {1024, {}, 0, 4, {}, 150.0f, 0, 0};
    RendererState* r = nullptr;
    HeightFogState* fog = nullptr;
    GodRaysState* rays = nullptr;
    VolumetricClouds* clouds = nullptr;
    LensFlare* flare = nullptr;
    GpuRenderTarget hdr = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    bool ok = false;
    bool windy = false;
    explicit OvercastValley(bool windy_sky = false) : windy(windy_sky) {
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
        CloudsParams cp;
        clouds_params_default(&cp);
        cp.layers[2].height = 0.0f;
        cp.coverage = 0.5f;
        if (windy) cp.wind[0] = 10.0f, cp.wind[1] = 4.0f;
        desc.atmosphere_enabled = 1;
        desc.clouds_enabled = 1;
        desc.clouds = &cp;
        LensFlareParams fp = valley_flare();
        desc.lens_flare_enabled = 1;
        desc.lens_flare = &fp;
        r = renderer_init(&desc);
        renderer_quality_apply(r, RENDERER_QUALITY_HIGH, 0);
        hdr = renderer_pipeline_target(r->main_pipeline, 0);
        fog = renderer_height_fog_state(r);
        rays = renderer_god_rays_state(r);
        clouds = renderer_clouds_state(r);
        flare = renderer_lens_flare_get(r);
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
        // The sun ahead of the camera, low over the valley's end (the light travels toward +z).
        const f32 e = 12.0f * 3.14159265f / 180.0f;
        RendererDirectionalLight sun = {{0.0f, -sinf(e), cosf(e)}, {1, 1, 1}, 3.0f, 1, 1.0f, 0, 0, 0};
        renderer_set_directional_lights(r, &sun, 1);
        CameraDesc cd = {};
        cd.position[1] = 1.7f;
        cd.target[1] = 4.0f;
        cd.target[2] = -10.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, k_width, k_height);
        begin.camera = &camera;
        begin.clear_color[3] = 1.0f;
        if (!fog || !rays || !clouds || !flare || !fog->volume.pipeline) return;
        wait_compute(fog->volume.pipeline);
        for (GpuPipeline p : rays->pipelines) wait_graphics(p);
        for (GpuComputePipeline p : clouds->noise.pipelines) wait_compute(p);
        for (GpuComputePipeline p : {clouds->march.march, clouds->march.bsm_pipeline, clouds->march.resolve,
                                     flare->occlusion, flare->occlusion_r32f})
            wait_compute(p);
        if (AtmosphereState* a = renderer_atmosphere_state(r))
            for (GpuComputePipeline p : a->pipelines) wait_compute(p);
        wait_graphics(flare->draw);
        bool ready = gpu_compute_pipeline_status(fog->volume.pipeline) == GPU_PIPELINE_READY &&
                     clouds_noise_pipelines_ready(clouds) && clouds_march_pipelines_ready(clouds) &&
                     gpu_pipeline_status(flare->draw) == GPU_PIPELINE_READY;
        for (GpuPipeline p : rays->pipelines) ready = ready && gpu_pipeline_status(p) == GPU_PIPELINE_READY;
        if (!ready) return;
        struct Hook {
            u32 feature, phase, slot;
            RendererFeatureRecordFn* wrap;
        } hooks[PROBE_COUNT] = {
            {fog->feature, RENDERER_PHASE_AFTER_DEPTH_PREPASS, PROBE_FOG, probe<PROBE_FOG>},
            {rays->feature, RENDERER_PHASE_AFTER_RESOLVE, PROBE_GOD_RAYS, probe<PROBE_GOD_RAYS>},
            {clouds->feature, RENDERER_PHASE_BEFORE_SHADOWS, PROBE_CLOUD_SHADOW, probe<PROBE_CLOUD_SHADOW>},
            {clouds->feature, RENDERER_PHASE_AFTER_DEPTH_PREPASS, PROBE_CLOUD_MARCH, probe<PROBE_CLOUD_MARCH>},
            {flare->feature, RENDERER_PHASE_AFTER_RESOLVE, PROBE_FLARE, probe<PROBE_FLARE>},
        };
        ok = true;
        for (const Hook& h : hooks) {
            RendererFeatureSlot* fs = renderer_feature_slot(r, h.feature);
            g_probe.fn[h.slot] = fs->record[h.phase];
            fs->record[h.phase] = h.wrap;
            ok = ok && g_probe.fn[h.slot];
        }
    }
    ~OvercastValley() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
        for (GpuTimer t : g_probe.timer)
            if (t) gpu_destroy_timer(t);
        g_probe = RecordProbe{};
    }
    // What the features have done so far: each timed frame must add one froxel pass, one god-ray
    // run, one cloud march and one flare draw.
    u32 work() const { return fog->passes + rays->runs + clouds->march.marches + flare->draws; }
    // One frame, followed by the copy when a blit is given.
    void frame(BenchBlit* blit, GpuTexture hdr_color) {
        if (windy) begin.time += 1.0f / 60.0f;  // the weather drifts every frame
        gpu_begin_frame();
        renderer_update(r, &begin);
        if (blit) {
            gpu_texture_barrier(hdr_color, GPU_USE_SHADER_READ);
            bench_blit_record(blit, hdr_color);
        }
        gpu_end_frame();
    }
};

void BM_overcast_valley_cpu(benchmark::State& state) {
    if (!bench_full_hd_device(state)) return;
    OvercastValley scene;
    if (!scene.ok) {
        state.SkipWithError("the fog, the god rays, the clouds, the flare or their pipelines are not there");
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms, each[PROBE_COUNT];
    double sums[2 + PROBE_COUNT] = {};
    u32 runs = 0, missed = 0;
    for (auto _ : state) {
        ms.clear();
        for (auto& v : each) v.clear();
        bench_load_sample(&load);
        u32 work = 0;
        for (u32 f = 0; f < k_cpu_warmup + k_cpu_frames; f++) {
            if (f == k_cpu_warmup) work = scene.work();
            for (double& t : g_probe.ms) t = 0.0;
            scene.frame(nullptr, 0);
            if (f < k_cpu_warmup) continue;
            double sum = 0.0;
            for (u32 k = 0; k < PROBE_COUNT; k++) {
                each[k].push_back(g_probe.ms[k]);
                sum += g_probe.ms[k];
            }
            ms.push_back(sum);
        }
        gpu_wait_idle();
        missed += 4 * k_cpu_frames - (scene.work() - work);
        std::sort(ms.begin(), ms.end());
        sums[0] += bench_median(ms);
        sums[1] += bench_p95(ms);
        for (u32 k = 0; k < PROBE_COUNT; k++) sums[2 + k] += bench_median(each[k]);
        runs++;
        state.SetIterationTime(bench_median(ms) / 1000.0);
    }
    if (missed) state.SkipWithError("a timed frame missed the froxel pass, the god rays, the march or the flare");
    double n = runs ? (double)runs : 1.0;
    state.counters["median_ms"] = sums[0] / n;
    state.counters["p95_ms"] = sums[1] / n;
    for (u32 k = 0; k < PROBE_COUNT; k++)
        state.counters[std::string(k_probe_names[k]) + "_median_ms"] = sums[2 + k] / n;
    state.counters["budget_five_features_ms"] = 0.3;
    state.counters["missed"] = missed;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_overcast_valley_cpu)
    ->Name("overcast_valley_cpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_overcast_valley_gpu(benchmark::State& state, bool windy) {
    if (!bench_full_hd_device(state)) return;
    OvercastValley scene(windy);
    if (!scene.ok) {
        state.SkipWithError("the fog, the god rays, the clouds, the flare or their pipelines are not there");
        return;
    }
    GpuRenderTarget copy = bench_full_hd_target("render_atmosphere_bench blit_simple", false);
    BenchBlit blit;
    bench_blit_init(&blit, copy, k_width, k_height);
    wait_graphics(blit.pipeline);
    bool ok = bench_blit_ready(&blit);
    GpuTexture hdr_color = gpu_get_render_target_color(scene.hdr, 0);
    for (u32 k = 0; k < PROBE_COUNT; k++) {
        std::string name = std::string("bench: ") + k_probe_names[k];
        g_probe.timer[k] = gpu_create_timer(name.c_str());
        ok = ok && g_probe.timer[k];
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> each[PROBE_COUNT], clouds_ms, blit_ms;
    double sums[PROBE_COUNT] = {}, clouds_sum = 0.0, blit_sum = 0.0;
    u32 runs = 0, missed = 0, shadow_passes = 0, bsm_passes = 0;
    for (auto _ : state) {
        if (!ok) break;
        for (auto& v : each) v.clear();
        clouds_ms.clear(), blit_ms.clear();
        bench_load_sample(&load);
        u32 work = 0;
        for (u32 f = 0; f < k_gpu_warmup + k_gpu_frames; f++) {
            if (f == k_gpu_warmup) {
                work = scene.work();
                shadow_passes = scene.clouds->noise.shadow_passes;
                bsm_passes = scene.clouds->march.bsm_passes;
            }
            scene.frame(&blit, hdr_color);
            // Results arrive frames in flight later: the warm-up frames' timings are left out.
            if (f < k_gpu_warmup) continue;
            for (u32 k = 0; k < PROBE_COUNT; k++) each[k].push_back(gpu_timer_read_ms(g_probe.timer[k]));
            clouds_ms.push_back(each[PROBE_CLOUD_SHADOW].back() + each[PROBE_CLOUD_MARCH].back());
            blit_ms.push_back(gpu_timer_read_ms(blit.timer));
        }
        gpu_wait_idle();
        missed += 4 * k_gpu_frames - (scene.work() - work);
        shadow_passes = scene.clouds->noise.shadow_passes - shadow_passes;
        bsm_passes = scene.clouds->march.bsm_passes - bsm_passes;
        double total = 0.0;
        for (u32 k = 0; k < PROBE_COUNT; k++) {
            double m = bench_median(each[k]);
            ok = ok && m > 0.0;
            sums[k] += m;
            total += m;
        }
        clouds_sum += bench_median(clouds_ms);
        blit_sum += bench_median(blit_ms);
        ok = ok && bench_median(blit_ms) > 0.0;
        runs++;
        state.SetIterationTime(total / 1000.0);
    }
    if (!ok || missed) state.SkipWithError("a timer gave no time, or a timed frame missed a feature's work");
    double n = runs ? (double)runs : 1.0, bm = blit_sum / n;
    for (u32 k = 0; k < PROBE_COUNT; k++) state.counters[std::string(k_probe_names[k]) + "_median_ms"] = sums[k] / n;
    state.counters["clouds_median_ms"] = clouds_sum / n;
    state.counters["blit_simple_median_ms"] = bm;
    auto over = [&](double ms) { return bm > 0.0 ? ms / bm : 0.0; };
    state.counters["fog_over_blit"] = over(sums[PROBE_FOG] / n);
    state.counters["god_rays_over_blit"] = over(sums[PROBE_GOD_RAYS] / n);
    state.counters["clouds_over_blit"] = over(clouds_sum / n);
    state.counters["flare_over_blit"] = over(sums[PROBE_FLARE] / n);
    state.counters["missed"] = missed;
    state.counters["cloud_shadow_maps_drawn"] = shadow_passes;
    state.counters["beer_shadow_maps_drawn"] = bsm_passes;
    state.counters["timed_frames"] = k_gpu_frames;
    bench_load_report(state, &load, 1);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(copy);
}
BENCHMARK_CAPTURE(BM_overcast_valley_gpu, still, false)
    ->Name("overcast_valley_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_overcast_valley_gpu, windy, true)
    ->Name("overcast_valley_windy_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
