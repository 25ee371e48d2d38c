// render_screen_bench: the screen-space and local lighting passes of the "courtyard" scene
// (1280 x 720, 1024 decals, 16 reflection probes) on a real device (lavapipe with one raster
// thread here, bench_gpu_device.h).
//   courtyard_decal_cull_sort: the CPU half of a frame at 8192 decals: the decals' frustum cull
//     and their visible list in draw order (decal_system_cull: a stable radix sort on the unique
//     priority-and-serial key), plus the probes' bookkeeping (the capture schedule with no face
//     due and the _QvProbes list of 16 probes). 60 warm-up frames, then 600 timed; counters
//     "median_ms", "p95_ms", target a median of at most 0.5 ms. Its peer in the same run: the same
//     cull keeping the list in key order by insertion, as the list was kept before (each survivor
//     moved into place), and its "insertion_over_radix" ratio (target at least 5). Its check: both
//     lists hold the same handles in the same order, and most of the 8192 decals are visible.
//   courtyard_decal_binning_gpu: the 1024 decals binned into 32-pixel tiles against a 1280 x 720
//     depth (decal_tiles and decal_scatter), timed with GPU timestamps beside "blit_simple", a
//     full-screen copy of a 1280 x 720 RGBA16F target's colour into an RGBA8 target (one texel read, one
//     pixel written) in the same frames. Medians, 95th percentiles and their ratio over 600 frames
//     after 60 warm-up ones (target: binning at most 1 times the copy). Its check: the bitmask
//     read back after the last frame has no bit of a decal past the
//     visible count, and at least a quarter of the tiles (the yard's ground and walls) have some.
// Room is left for the ambient-occlusion and screen-space reflection rows of the same scene.
// The rows report the machine's load (bench_util.h). Run with --benchmark_repetitions=5 (or more)
// and --benchmark_out=<file> --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_render_box.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/decals.h"
#include "engine/rendering/reflection_probes.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render screen bench"};

namespace {

constexpr u32 k_width = 1280, k_height = 720;
constexpr u32 k_scene_decals = 1024, k_cpu_decals = 8192, k_probes = 16;
constexpr u32 k_warmup = 60, k_frames = 600;

// The courtyard: a camera in the middle of a 60 x 60 yard looking along -Z, decals scattered over
// its ground and walls (four priorities, any orientation), and 16 box probes in a 4 x 4 grid.
struct Courtyard {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    DecalSystem decals = {};
    ReflectionProbes probes = {};
    Camera camera = {};
    Courtyard(u32 decal_count, u32 max_decals) {
        arena_allocator(&alloc, arena);
        DecalSystemDesc d = {&alloc, nullptr, k_width, k_height, max_decals, 0, 1};
        decal_system_init(&decals, &d);
        CameraDesc c = {{0, 2, 20}, {0, 1, 0}, {}, 0, 60};
        camera_init(&camera, &c);
        camera.near_plane = 0.1f;
        camera.far_plane = 200.0f;
        camera_update(&camera, k_width, k_height);
        Pcg32 g;
        pcg32_seed(&g, 0xc0u, 17);
        auto next = [&](f32 lo, f32 hi) {
            return lo + (hi - lo) * (f32)pcg32_range_u32(&g, 0, 1u << 20) / (f32)(1u << 20);
        };
        for (u32 i = 0; i < decal_count; i++) {
            RendererDecalDesc dd = {};
            dd.position[0] = next(-18, 18);
            dd.position[1] = next(0, 6);
            dd.position[2] = next(-40, 12);
            const f32 dir[3] = {next(-1, 1), next(-1, 1), next(-1, 1) + 0.01f}, up[3] = {0, 1, 0};
            decal_look_rotation(dir, up, dd.rotation);
            dd.size[0] = next(0.3f, 2.5f);
            dd.size[1] = next(0.3f, 2.5f);
            dd.size[2] = next(0.2f, 1.0f);
            dd.color[0] = dd.color[1] = dd.color[2] = dd.color[3] = 1;
            dd.layers = DECAL_LAYERS_ALL;
            dd.priority = (u8)pcg32_range_u32(&g, 0, 4);
            decal_system_create(&decals, &dd);
        }
        RendererReflectionProbesInitDesc pd = {64, k_probes, 6, 16, 6};
        reflection_probes_setup(&probes, &pd);
        for (u32 i = 0; i < k_probes; i++) {
            RendererReflectionProbeDesc p = {};
            p.position[0] = -22.5f + 15.0f * (f32)(i % 4);
            p.position[2] = -22.5f + 15.0f * (f32)(i / 4);
            p.size[0] = p.size[2] = 15.0f - (f32)(i % 3);
            p.size[1] = 8;
            p.intensity = 1;
            p.max_distance = 30;
            reflection_probe_create(&probes, &p);
            probes.records[i].pending = 0;  // baked: nothing due this frame
            probes.records[i].has_data = 1;
        }
    }
    ~Courtyard() {
        decal_system_destroy(&decals);
        arena_destroy(arena);
    }
};

u32 probe_no_face(ReflectionProbes*, u32, u32, void*) {
    return 0;
}
void probe_no_bake(ReflectionProbes*, u32, void*) {}

// The probes' per-frame bookkeeping: the schedule (nothing due) and the block.
void probes_frame(ReflectionProbes* p, ReflectionProbesBlock* block) {
    ReflectionProbeWork w = {probe_no_face, probe_no_bake, nullptr};
    reflection_probes_schedule(p, &w);
    p->dirty = 1;
    reflection_probes_block(p, 1, block);
}

// The peer: the same cull, the visible list kept in key order by insertion.
u32 cull_insertion(DecalSystem* s, const Camera* camera, u64* keys, u64* out) {
    const auto* items = (const DecalRecord*)s->decals.items;
    u32 n = 0;
    for (u32 i = 0; i < s->decals.count; i++) {
        const DecalRecord* rec = &items[i];
        const RendererDecalDesc* d = &rec->desc;
        if (!rec->visible || (d->view_mask && !(d->view_mask & s->view_layer_mask))) continue;
        f32 r = sqrtf((d->size[0] * d->size[0] + d->size[1] * d->size[1] + d->size[2] * d->size[2]) * 0.25f);
        bool inside = true;
        for (u32 p = 0; p < 6 && inside; p++) {
            const f32* pl = camera->frustum.planes[p];
            inside = pl[0] * d->position[0] + pl[1] * d->position[1] + pl[2] * d->position[2] + pl[3] >= -r;
        }
        if (!inside) continue;
        u64 key = decal_sort_key(d->priority, rec->serial);
        u32 j = n++;
        while (j > 0 && keys[j - 1] > key) {
            keys[j] = keys[j - 1];
            out[j] = out[j - 1];
            j--;
        }
        keys[j] = key;
        out[j] = handle_array_handle_at(&s->decals, i);
    }
    return n;
}

void BM_courtyard_decal_cull_sort(benchmark::State& state) {
    Courtyard yard(k_cpu_decals, k_cpu_decals);
    DecalSystem* s = &yard.decals;
    std::vector<u64> keys(k_cpu_decals), peer(k_cpu_decals);
    ReflectionProbesBlock block;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ms, peer_ms;
    double sums[4] = {};
    u32 runs = 0, visible = 0;
    bool ok = true;
    for (auto _ : state) {
        ms.clear();
        peer_ms.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            auto t0 = std::chrono::steady_clock::now();
            visible = decal_system_cull(s, &yard.camera);
            probes_frame(&yard.probes, &block);
            auto t1 = std::chrono::steady_clock::now();
            u32 n = cull_insertion(s, &yard.camera, keys.data(), peer.data());
            probes_frame(&yard.probes, &block);
            auto t2 = std::chrono::steady_clock::now();
            if (f < k_warmup) continue;
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            peer_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            if (f + 1 == k_warmup + k_frames)
                ok = ok && n == visible && memcmp(peer.data(), s->visible, (size_t)n * 8) == 0 && block.count == 16;
        }
        std::sort(ms.begin(), ms.end());
        std::sort(peer_ms.begin(), peer_ms.end());
        double m = bench_median(ms), pm = bench_median(peer_ms);
        sums[0] += m;
        sums[1] += bench_p95(ms);
        sums[2] += pm;
        sums[3] += m > 0.0 ? pm / m : 0.0;
        runs++;
        state.SetIterationTime(m / 1000.0);
    }
    ok = ok && visible > k_cpu_decals / 2;
    if (!ok) state.SkipWithError("the radix and insertion lists differ, or too few decals are visible");
    double n = runs ? (double)runs : 1.0;
    state.counters["median_ms"] = sums[0] / n;
    state.counters["p95_ms"] = sums[1] / n;
    state.counters["insertion_median_ms"] = sums[2] / n;
    state.counters["insertion_over_radix"] = sums[3] / n;
    state.counters["visible"] = visible;
    state.counters["target_ms"] = 0.5;
    state.counters["target_ratio"] = 5.0;
    bench_load_report(state, &load, 1);
}
BENCHMARK(BM_courtyard_decal_cull_sort)
    ->Name("courtyard_decal_cull_sort")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_courtyard_decal_binning_gpu(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    Courtyard yard(k_scene_decals, k_scene_decals);
    DecalSystem* s = &yard.decals;
    // The scene's depth: a surface 15 units out over the whole view (reversed depth).
    GpuRenderTargetDesc dd = {};
    dd.label = "render_screen_bench depth";
    dd.width = k_width;
    dd.height = k_height;
    dd.depth_only = dd.needs_depth = 1;
    dd.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    GpuRenderTarget depth_target = gpu_make_render_target(&dd);
    GpuTexture depth = gpu_get_render_target_depth(depth_target);
    const f32 n = yard.camera.near_plane, fp = yard.camera.far_plane, z = 15.0f;
    const f32 clear_depth = (n * fp / z + n) / (fp - n);
    // The copy's source and target.
    GpuRenderTargetDesc sd = {};
    sd.label = "render_screen_bench copy source";
    sd.width = k_width;
    sd.height = k_height;
    sd.color_count = 1;
    sd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    GpuRenderTarget source_target = gpu_make_render_target(&sd);
    GpuTexture source = gpu_get_render_target_color(source_target, 0);
    gpu_begin_frame();
    GpuPassDesc clear = {};
    clear.render_target = source_target;
    clear.clear_color[0] = clear.clear_color[1] = clear.clear_color[2] = clear.clear_color[3] = 0.25f;
    gpu_begin_pass(&clear);
    gpu_end_pass();
    gpu_end_frame();
    BenchBlit blit;
    bool blit_ok = bench_blit_init(&blit, k_width, k_height, "render_screen_bench blit_simple");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           (gpu_compute_pipeline_status(s->tiles_pipeline) == GPU_PIPELINE_COMPILING ||
            gpu_compute_pipeline_status(s->scatter_pipeline) == GPU_PIPELINE_COMPILING))
        os_sleep_us(1000);
    GpuTimer bin_timer = gpu_create_timer("bench: decal binning");
    const u32 words = s->tiles_x * s->tiles_y * s->words_alloc * 2;
    GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, words * 4, 0, nullptr, 1, "bench bitmask", 0};
    GpuBuffer readback = gpu_make_buffer(&rd);
    bool ok = blit_ok && bin_timer && depth && source;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> bin_ms, blit_ms;
    double sums[5] = {};
    u32 runs = 0;
    for (auto _ : state) {
        if (!ok) break;
        bin_ms.clear();
        blit_ms.clear();
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            GpuPassDesc dp = {};
            dp.render_target = depth_target;
            dp.clear_depth = clear_depth;
            gpu_begin_pass(&dp);
            gpu_end_pass();
            gpu_texture_barrier(depth, GPU_USE_SHADER_READ);
            const Camera* views[1] = {&yard.camera};
            gpu_timer_begin(bin_timer);
            decal_system_dispatch(s, &yard.camera, views, 1, depth);
            gpu_timer_end(bin_timer);
            bench_blit_record(&blit, source);
            if (f + 1 == k_warmup + k_frames) {
                gpu_copy_buffer(readback, 0, s->tile_bitmask, 0, words * 4);
                gpu_queue_buffer_read(readback);
            }
            gpu_end_frame();
            if (f >= k_warmup) {
                bin_ms.push_back(gpu_timer_read_ms(bin_timer));
                blit_ms.push_back(gpu_timer_read_ms(blit.timer));
            }
        }
        gpu_wait_idle();
        std::sort(bin_ms.begin(), bin_ms.end());
        std::sort(blit_ms.begin(), blit_ms.end());
        double bm = bench_median(bin_ms), cm = bench_median(blit_ms);
        ok = ok && bm > 0.0 && cm > 0.0;
        sums[0] += bm;
        sums[1] += bench_p95(bin_ms);
        sums[2] += cm;
        sums[3] += bench_p95(blit_ms);
        sums[4] += cm > 0.0 ? bm / cm : 0.0;
        runs++;
        state.SetIterationTime(bm / 1000.0);
    }
    // No bit stands for a decal past the visible count; the yard's tiles see decals.
    std::vector<u32> mask(words);
    ok = ok && gpu_get_buffer_read(readback, 0, mask.data(), words * 4);
    u32 tiles_hit = 0;
    for (u32 t = 0; ok && t < s->tiles_x * s->tiles_y; t++) {
        bool any = false;
        for (u32 w = 0; w < s->words_alloc; w++) {
            u32 column = mask[t * s->words_alloc * 2 + s->words_alloc + w];
            any |= column != 0;
            u32 first = w * 32;
            if (first >= s->visible_count) ok = ok && column == 0;
        }
        tiles_hit += any;
    }
    ok = ok && tiles_hit * 4 > s->tiles_x * s->tiles_y && s->visible_count > 100;
    if (!ok) state.SkipWithError("a pipeline or timer is missing, a timer gave no time, or the bitmask is wrong");
    double rn = runs ? (double)runs : 1.0;
    state.counters["binning_median_ms"] = sums[0] / rn;
    state.counters["binning_p95_ms"] = sums[1] / rn;
    state.counters["blit_simple_median_ms"] = sums[2] / rn;
    state.counters["blit_simple_p95_ms"] = sums[3] / rn;
    state.counters["binning_over_blit"] = sums[4] / rn;
    state.counters["visible"] = s->visible_count;
    state.counters["target_ratio"] = 1.0;
    bench_load_report(state, &load, 1);
    gpu_destroy_buffer(readback);
    gpu_destroy_timer(bin_timer);
    bench_blit_destroy(&blit);
    gpu_destroy_render_target(source_target);
    gpu_destroy_render_target(depth_target);
}
BENCHMARK(BM_courtyard_decal_binning_gpu)
    ->Name("courtyard_decal_binning_gpu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ambient-occlusion and screen-space reflection rows of the courtyard go here.

}  // namespace
