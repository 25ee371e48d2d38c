// render_lighting_bench: direct lighting on the scene "lit_yard": 10k static boxes casting into
// four shadow cascades under one directional light, 256 point and 16 spot lights, a ground, at
// 1280 x 720 on a real device (lavapipe, LP_NUM_THREADS=1).
//   cpu_fit: the shadow provider's fit alone (cascade splits, snapped projections, cache masks) on
//     the main thread; counter "fit_us" (median of 2000 calls). Check: four cascades fitted.
//   cpu_prepare/4: frame preparation on 4 lanes with the shadows on and off in alternating frames
//     of the same run; "shadow_ms" (median on minus median off) is the fit plus the caster
//     buckets. Check: the shadowed frames bucket casters for every cascade, the others none.
//   gpu_atlas: whole frames waited for, with four cascades, with one cascade around the whole
//     yard (the same casters drawn once into one depth target: the floor) and without shadows;
//     "atlas_ms" and "floor_ms" are the differences to the shadowless frame, "ratio" atlas over
//     floor (target 1.5). Check: the atlas frames drew shadow triangles, the floor drew each
//     static caster once.
//   gpu_clustering: the clustering passes (bounds and assignment) of the 272 lights alone in a
//     frame (minus an empty frame), against the whole lit frame without shadows ("frame_ms": depth
//     pre-pass, clustering, the lit pass, the final pass; an upper bound of the lit pass, so
//     "ratio" = clustering over it flatters us; target 0.25 of the lit pass alone). "lights_ms" is
//     the same frame with the lights on minus off (within the noise of a loaded machine).
//     Check: the tile statistics count lights in some tile.
// Wall-clock times of frames on lavapipe include the renderer's CPU work; the differences cancel
// what the frames share. Rows report the machine's load (bench_util.h). Run with
// --benchmark_out=<file> --benchmark_out_format=json.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_lanes.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/features/lights.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "engine/rendering/renderer_shadows.h"

const QvAppConfig qv_app_config = {.name = "render lighting bench"};

namespace {

constexpr u32 k_width = 1280, k_height = 720;
constexpr u32 k_boxes = 10000, k_points = 256, k_spots = 16;

double lighting_ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The yard: boxes on a 100 x 100 grid over a 200 m ground, the camera above one corner looking
// across, the sun low, lights scattered among the boxes.
struct LitYard {
    GpuRenderTarget output = 0;
    RendererState* r = nullptr;
    RendererShadowDesc shadow_desc = {1024, {}, 0, 4, {}, 120.0f, 0, 0};
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    std::vector<u64> lights;
    LitYard() {
        GpuRenderTargetDesc td = {};
        td.label = "render_lighting_bench output";
        td.width = k_width;
        td.height = k_height;
        td.color_count = 1;
        td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        output = gpu_make_render_target(&td);
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = k_width;
        desc.output_height = k_height;
        desc.max_submeshes = 16;
        desc.max_submesh_instances = k_boxes + 16;
        desc.shadows_enabled = 1;
        desc.shadow_settings = &shadow_desc;
        desc.max_lights = 512;
        r = renderer_init(&desc);
        // A software device draws 10k boxes at 720p four times over in seconds on a loaded machine.
        gpu_debug_set_wait_deadline(120000);
        MaterialHandle m = 0;
        {
            MaterialDesc d = {};
            const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
            if (shader_variant_to_pipeline_desc(builtin_shader_variant("standard_static")->get(), "lit_yard", &state,
                                                &d.pipeline))
                m = renderer_create_material(r, &d);
        }
        u64 box = bench_box(r, 0.5f), ground = bench_box(r, 100.0f);
        RendererSubmeshInstanceDesc g = {};
        g.submesh = ground;
        g.material = m;
        g.transform = {{0.0f, -100.0f, 0.0f}, {0, 0, 0, 1}, {1, 1, 1}};
        renderer_instantiate(r, &g);
        for (u32 i = 0; i < k_boxes; i++) {
            RendererSubmeshInstanceDesc d = {};
            d.submesh = box;
            d.material = m;
            d.transform = {
                {(f32)(i % 100) * 2.0f - 99.0f, 0.5f, (f32)(i / 100) * 2.0f - 99.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            u64 h = renderer_instantiate(r, &d);
            renderer_submesh_instance_set_cast_shadows(r, h, 1);
        }
        RendererDirectionalLight sun = {{0.4f, -0.6f, 0.3f}, {1, 1, 1}, 1.0f, 1, 1.0f, 0, 0, 0};
        renderer_set_directional_lights(r, &sun, 1);
        for (u32 i = 0; i < k_points + k_spots; i++) {
            RendererLocalLightDesc l = {};
            l.position[0] = (f32)(i % 16) * 12.0f - 90.0f + 1.0f;
            l.position[1] = 1.5f;
            l.position[2] = (f32)(i / 16) * 10.0f - 90.0f + 1.0f;
            l.radius = 6.0f;
            l.color[0] = l.color[1] = l.color[2] = 1.0f;
            l.intensity = 1000.0f;
            if (i >= k_points) {
                l.direction[1] = -1.0f;
                l.cone_outer = 0.6f;
                l.cone_inner = 0.4f;
            }
            lights.push_back(renderer_create_local_light(r, &l));
        }
        CameraDesc cd = {{-90.0f, 25.0f, 90.0f}, {0.0f, 0.0f, 0.0f}, {}, 0, 60.0f};
        camera_init(&camera, &cd);
        camera.near_plane = 0.1f;
        camera.far_plane = 400.0f;
        camera_update(&camera, k_width, k_height);
        r->camera = camera;
        begin.camera = &camera;
    }
    ~LitYard() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
    }
    double frame_ms() {
        auto t0 = std::chrono::steady_clock::now();
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
        gpu_wait_idle();
        return lighting_ms_since(t0);
    }
    void set_lights(u32 on) {
        for (u64 h : lights) renderer_set_local_light_enabled(r, h, on);
    }
};

LitYard* lit_yard() {
    static LitYard* yard = new LitYard();  // kept for the process: the device outlives every row
    return yard;
}

void BM_cpu_fit(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    LitYard* y = lit_yard();
    y->frame_ms();
    RendererShadowState* s = y->r->shadow;
    const auto* light = renderer_directional_light(y->r, 0);
    std::vector<u8> scratch(s->provider.scratch_size + 16);
    ShadowFrameSetup setup = {};
    BenchLoad load;
    bench_load_begin(&load);
    double us = 0.0;
    for (auto _ : state) {
        bench_load_sample(&load);
        std::vector<double> t;
        for (u32 i = 0; i < 2000; i++) {
            auto t0 = std::chrono::steady_clock::now();
            s->provider.fit(s->provider.user, &y->camera, light, &setup, scratch.data());
            t.push_back(lighting_ms_since(t0) * 1000.0);
        }
        us = bench_median(t);
        state.SetIterationTime(us / 1e6);
    }
    if (setup.cascade_count != 4) state.SkipWithError("the fit did not make four cascades");
    state.counters["fit_us"] = us;
    bench_load_report(state, &load, 1);
}

void BM_cpu_prepare(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    LitYard* y = lit_yard();
    y->frame_ms();
    u32 lanes = (u32)state.range(0);
    static LitYard* target;
    target = y;
    BenchLoad load;
    bench_load_begin(&load);
    double on_ms = 0.0, off_ms = 0.0;
    bool ok = true;
    for (auto _ : state) {
        bench_load_sample(&load);
        std::vector<double> on, off;
        u32 buckets_on = 0, buckets_off = 1;
        // The frame decides each feature's activity from its enabled predicate; preparation alone
        // reads the decision, so the rounds set it as the frame would.
        RendererFeatureSlot* slot = renderer_feature_slot(target->r, target->r->shadow->feature);
        for (u32 round = 0; round < 60; round++) {
            u32 shadows = round & 1;
            slot->active = (i32)shadows;
            double ms = 0.0;
            bench_run_lanes(lanes, [&](u32) {
                LANE_SYNC();
                auto t0 = std::chrono::steady_clock::now();
                renderer_prepare_frame(target->r, &target->begin);
                if (is_main_thread()) ms = lighting_ms_since(t0);
            });
            if (round < 4) continue;  // warm-up of both forms
            (shadows ? on : off).push_back(ms);
            u32 buckets = target->r->frame_lists->stats.shadow_buckets;
            if (shadows)
                buckets_on = buckets;
            else
                buckets_off = buckets;
        }
        slot->active = 1;
        ok = ok && buckets_on > 0 && buckets_off == 0;
        on_ms = bench_median(on);
        off_ms = bench_median(off);
        state.SetIterationTime(on_ms / 1000.0);
    }
    if (!ok) state.SkipWithError("shadowed frames made no caster buckets, or shadowless ones some");
    state.counters["prepare_ms"] = on_ms;
    state.counters["shadow_ms"] = on_ms - off_ms;
    state.counters["lanes"] = lanes;
    bench_load_report(state, &load, lanes);
}

void BM_gpu_atlas(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    LitYard* y = lit_yard();
    RendererState* r = y->r;
    const f32 yard[6] = {-101, -1, -101, 101, 2, 101}, none[6] = {};
    BenchLoad load;
    bench_load_begin(&load);
    double atlas = 0.0, floor = 0.0, plain = 0.0;
    bool ok = true;
    for (auto _ : state) {
        bench_load_sample(&load);
        std::vector<double> t[3];
        u64 triangles[3] = {};
        for (u32 round = 0; round < 9; round++) {
            u32 form = round % 3;  // 0 four cascades, 1 one cascade around the yard, 2 none
            renderer_shadows_set_enabled(r, form != 2);
            renderer_shadows_apply_fit_bounds(r, form == 1 ? yard : none);
            // The static cache would keep the casters after the first frame: ask for all of them.
            renderer_shadows_set_static_cascades(r, 0);
            y->frame_ms();  // settles the form
            t[form].push_back(y->frame_ms());
            triangles[form] = r->frame_lists->stats.shadow_triangles;
        }
        ok = ok && triangles[0] > 0 && triangles[1] >= (u64)k_boxes * 12 && triangles[2] == 0;
        atlas = bench_median(t[0]);
        floor = bench_median(t[1]);
        plain = bench_median(t[2]);
        state.SetIterationTime(atlas / 1000.0);
    }
    renderer_shadows_set_enabled(r, 1);
    renderer_shadows_apply_fit_bounds(r, none);
    if (!ok) state.SkipWithError("the shadow frames drew no casters, or the floor missed some");
    state.counters["atlas_ms"] = atlas - plain;
    state.counters["floor_ms"] = floor - plain;
    state.counters["ratio"] = floor > plain ? (atlas - plain) / (floor - plain) : 0.0;
    state.counters["frame_ms"] = atlas;
    bench_load_report(state, &load, 2);
}

void BM_gpu_clustering(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    LitYard* y = lit_yard();
    RendererState* r = y->r;
    ClusteredLights* L = renderer_lights_get(r);
    renderer_shadows_set_enabled(r, 0);
    BenchLoad load;
    bench_load_begin(&load);
    double clustering = 0.0, lit = 0.0, lights_ms = 0.0;
    u32 listed = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        std::vector<double> with, without, passes, empty;
        for (u32 round = 0; round < 10; round++) {
            y->set_lights(round & 1);
            y->frame_ms();
            (round & 1 ? with : without).push_back(y->frame_ms());
        }
        y->set_lights(1);
        y->frame_ms();
        for (u32 round = 0; round < 10; round++) {
            auto t0 = std::chrono::steady_clock::now();
            gpu_begin_frame();
            if (round & 1) cluster_lights_gpu_dispatch_view(&L->cluster, &y->camera, 0);
            gpu_end_frame();
            gpu_wait_idle();
            (round & 1 ? passes : empty).push_back(lighting_ms_since(t0));
        }
        gpu_begin_frame();  // the readback is queued inside a frame and lands when it completes
        renderer_lights_request_tile_stats(r);
        gpu_end_frame();
        gpu_wait_idle();
        ClusterTileStats stats;
        listed = renderer_lights_tile_stats(r, &stats) ? stats.max_tile_lights : 0;
        clustering = bench_median(passes) - bench_median(empty);
        lit = bench_median(with);
        lights_ms = bench_median(with) - bench_median(without);
        state.SetIterationTime(bench_median(with) / 1000.0);
    }
    renderer_shadows_set_enabled(r, 1);
    if (!listed) state.SkipWithError("no tile lists a light");
    state.counters["max_tile_lights"] = listed;
    state.counters["clustering_ms"] = clustering;
    state.counters["frame_ms"] = lit;
    state.counters["lights_ms"] = lights_ms;
    state.counters["ratio"] = lit > 0.0 ? clustering / lit : 0.0;
    bench_load_report(state, &load, 2);
}

}  // namespace

BENCHMARK(BM_cpu_fit)->Name("lit_yard/cpu_fit")->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cpu_prepare)->Name("lit_yard/cpu_prepare")->Arg(4)->UseManualTime()->Iterations(3);
BENCHMARK(BM_gpu_atlas)->Name("lit_yard/gpu_atlas")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gpu_clustering)
    ->Name("lit_yard/gpu_clustering")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
