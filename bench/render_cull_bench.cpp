// render_cull_bench: GPU culling on a real device (lavapipe with one raster thread,
// bench_gpu_device.h), scene "walled_city": 65,536 boxes (half size 0.5) in 4,096 draws of 16,
// seen at 1280 x 720 from the origin down -z, all 40 to 120 units out; four draws in five stand
// wholly behind an analytic wall (the plane z = -30 below y = 6, given to the pyramid as a depth
// texture of its depth, not drawn), the fifth above the line over its top.
//   walled_city: every frame builds the pyramid from the wall's depth and culls one view
//     (gpu_cull_hiz_build, gpu_cull_run), draws the survivors with one multi-draw with the GPU
//     count (gpu_cull_draw) into a 1280 x 720 colour and depth target, and draws every box with
//     one multi-draw of all 4,096 commands (the same pipeline, an identity visible list) into the
//     same target: the peer, in the same frames, after an untimed empty pass, the two sides
//     taking turns to go first. 3 warm-up frames, 8 timed, GPU timestamps per part. Counters:
//     "cpu_record_ms" (median CPU time to record the cull and the culled multi-draw; target
//     <= 0.05), "cpu_pyramid_ms" (to record the pyramid's ten levels), "cull_ms" (pyramid and
//     cull on the GPU), "culled_draw_ms", "draw_all_ms", "ratio" ((cull + culled draw) over draw
//     all; target <= 0.5), "survivors" (instances kept, read back: checked to hold the 13,120
//     seen over the wall, and at most a tenth of the hidden ones more: boxes near the wall's top
//     meet coarse texels above it).
//   quadtree_select_nodes: one frame's terrain node selection, quadtree_select_nodes from every
//     root of one 4096-unit chunk of 4097² random heights with grid 4 and 11 levels (the most one
//     chunk of that size holds over one root; chunks take at most 15), bands over 4000 units at
//     ratio 1.5, from a viewer 220 units up (the heights reach 183), moving a little each of 200
//     frames. Counters "select_us" (median per frame) and "nodes" (checked above 0).
// Rows report the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/gpu/gpu_timer.h"
#include "engine/rendering/gpu_cull.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/terrain.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "render cull bench"};

extern const GpuShaderRecordTable bench_cull_shader_records;

namespace {

constexpr u32 k_width = 1280, k_height = 720;
constexpr u32 k_draws = 4096, k_per_draw = 16, k_instances = k_draws * k_per_draw;
constexpr u32 k_warmup = 3, k_frames = 8;
constexpr f32 k_wall_z = -30.0f, k_wall_top = 6.0f;

u64 g_rng = 0x9E3779B97F4A7C15ull;
f32 unit() {
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    return (f32)(g_rng >> 40) / (f32)(1u << 24);
}

struct WalledCity {
    Camera camera = {};
    std::vector<GpuCullInstance> instances;
    std::vector<GpuCullDraw> draws;
    std::vector<f32> wall_depth;  // k_width x k_height device depths
    WalledCity() {
        camera.rot[3] = 1.0f;
        camera.fov = 60.0f;
        camera.near_plane = 0.5f;
        camera.far_plane = 500.0f;
        camera_update(&camera, k_width, k_height);
        const f32 tan_y = tanf(30.0f * 3.14159265f / 180.0f), tan_x = tan_y * (f32)k_width / (f32)k_height;
        for (u32 d = 0; d < k_draws; d++) {
            draws.push_back({36, 0, 0, k_per_draw});
            bool behind = d % 5 != 0;
            for (u32 k = 0; k < k_per_draw; k++) {
                f32 c[3];
                if (behind) {
                    // Below the line from the eye over the wall's top, inside the view.
                    // (near face at distance dn; its top corner projects highest, its bottom lowest).
                    c[2] = -40.0f - unit() * 80.0f;
                    f32 dn = -c[2] - 0.5f;
                    f32 lo = 0.5f - 0.9f * tan_y * dn, hi = 0.85f * k_wall_top / -k_wall_z * dn - 0.5f;
                    c[1] = lo + unit() * (hi - lo);
                    c[0] = (unit() * 1.8f - 0.9f) * (tan_x * dn - 0.5f);
                } else {
                    // As far, above the line over the wall's top (its bottom corner at the far
                    // face projects lowest).
                    c[2] = -40.0f - unit() * 80.0f;
                    f32 dn = -c[2] - 0.5f, df = dn + 1.0f;
                    f32 lo = 1.15f * k_wall_top / -k_wall_z * df + 0.5f, hi = 0.9f * tan_y * dn - 0.5f;
                    c[1] = lo + unit() * (hi - lo);
                    c[0] = (unit() * 1.8f - 0.9f) * (tan_x * dn - 0.5f);
                }
                GpuCullInstance in = {};
                for (u32 a = 0; a < 3; a++) {
                    in.bounds[a] = c[a] - 0.5f;
                    in.bounds[3 + a] = c[a] + 0.5f;
                }
                in.draw = d;
                in.view_mask = ~0u;
                instances.push_back(in);
            }
        }
        // The wall's depth where its face covers the pixel, the far plane (0) above it.
        const f32* m = camera.view_proj;
        f32 cz = m[10] * k_wall_z + m[14], cw = m[11] * k_wall_z + m[15];
        f32 top_y = (m[5] * k_wall_top + m[9] * k_wall_z) / cw;
        wall_depth.assign((size_t)k_width * k_height, 0.0f);
        for (u32 y = 0; y < k_height; y++) {
            f32 ndc_y = 1.0f - 2.0f * ((f32)y + 0.5f) / (f32)k_height;
            if (ndc_y > top_y) continue;
            for (u32 x = 0; x < k_width; x++) wall_depth[(size_t)y * k_width + x] = cz / cw;
        }
    }
};

GpuBuffer words_buffer(u32 type, const void* data, u32 bytes, const char* label) {
    GpuBufferDesc d = {type, GPU_BUFFER_STATIC, bytes, 4, data, 0, label, 0};
    return gpu_make_buffer(&d);
}

void BM_walled_city(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    WalledCity city;
    Allocator heap = {};
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    arena_allocator(&heap, arena);
    GpuCullDesc desc = {city.draws.data(), k_draws, 1};
    GpuCull* cull = gpu_cull_create(&desc, &heap);
    GpuCullHiz* hiz = gpu_cull_hiz_create(&heap);
    GpuBuffer instances = words_buffer(GPU_BUFFER_STORAGE, city.instances.data(), k_instances * 32, "bench: instances");
    // The peer's identity list and its 4,096 commands (draw index, then the indexed arguments).
    std::vector<u32> identity(k_instances), all(k_draws * 6);
    for (u32 i = 0; i < k_instances; i++) identity[i] = i;
    for (u32 d = 0; d < k_draws; d++) {
        const u32 cmd[6] = {d, 36, k_per_draw, 0, 0, d * k_per_draw};
        memcpy(&all[d * 6], cmd, sizeof cmd);
    }
    GpuBuffer identity_list = words_buffer(GPU_BUFFER_STORAGE, identity.data(), k_instances * 4, "bench: every box");
    GpuBuffer all_commands = words_buffer(GPU_BUFFER_STORAGE, all.data(), k_draws * 24, "bench: every command");
    const u16 box[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                         2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    GpuBuffer indices = words_buffer(GPU_BUFFER_INDEX, box, sizeof box, "bench: box indices");
    GpuTextureMipsDesc td = {GPU_TEXTURE_KIND_2D,
                             GPU_TEXTURE_FORMAT_R32F,
                             k_width,
                             k_height,
                             1,
                             1,
                             city.wall_depth.data(),
                             (u64)city.wall_depth.size() * 4,
                             "bench: wall depth"};
    GpuTexture wall = gpu_make_texture_mips(&td);
    GpuRenderTargetDesc rt = {};
    rt.label = "bench: city";
    rt.width = k_width;
    rt.height = k_height;
    rt.color_count = 1;
    rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    rt.needs_depth = 1;
    GpuRenderTarget target = gpu_make_render_target(&rt);
    GpuPipelineDesc pd = *gpu_shader_find_pipeline(&bench_cull_shader_records, "test_cull_box");
    pd.cull_mode = GPU_CULL_NONE;
    pd.color_attachment_count = 1;
    pd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuPipeline pipe = gpu_make_pipeline(&pd);
    GpuTimer timers[3] = {gpu_create_timer("bench: cull"), gpu_create_timer("bench: culled draw"),
                          gpu_create_timer("bench: draw all")};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto compiling = [&] {
        for (GpuComputePipeline p : {cull->clear, cull->objects, cull->finalize, hiz->depth, hiz->down})
            if (gpu_compute_pipeline_status(p) == GPU_PIPELINE_COMPILING) return true;
        return gpu_pipeline_status(pipe) == GPU_PIPELINE_COMPILING || !gpu_texture_ready(wall);
    };
    while (std::chrono::steady_clock::now() < deadline && compiling()) {
        gpu_begin_frame();
        gpu_end_frame();
        gpu_wait_idle();
        os_sleep_us(1000);
    }
    bool ok = pipe && target && wall && instances && timers[0] && timers[1] && timers[2] && !compiling();

    auto draw_pass = [&](GpuBuffer visible, bool culled) {
        GpuPassDesc pass = {};
        pass.render_target = target;
        pass.clear_depth = 0.0f;
        gpu_begin_pass(&pass);
        gpu_apply_pipeline(pipe);
        gpu_apply_uniform_data(0, city.camera.view_proj, 64);
        GpuBindings b = {};
        b.index_buffer = gpu_handle32(indices);
        b.index_format = GPU_INDEX_FORMAT_U16;
        b.storage_buffer_count = 2;
        b.storage_buffers[0] = gpu_handle32(visible);
        b.storage_buffers[1] = gpu_handle32(instances);
        gpu_apply_bindings(&b);
        if (culled)
            gpu_cull_draw(cull, 0);
        else
            gpu_draw_indexed_indirect_multi(all_commands, 0, k_draws, 0, 0);
        gpu_end_pass();
    };
    GpuCullView view = {};
    gpu_cull_frustum_planes(city.camera.view_proj, view.planes);
    view.view_word = 1;
    view.hiz = hiz;
    memcpy(view.hiz_view_proj, city.camera.view_proj, 64);

    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> cpu_ms, hiz_cpu_ms, cull_ms, culled_ms, all_ms;
    u32 survivors = 0;
    for (auto _ : state) {
        if (!ok) break;
        bench_load_sample(&load);
        for (u32 f = 0; f < k_warmup + k_frames; f++) {
            gpu_begin_frame();
            auto t0 = std::chrono::steady_clock::now();
            gpu_timer_begin(timers[0]);
            gpu_cull_hiz_build(hiz, wall, k_width, k_height);
            auto th = std::chrono::steady_clock::now();
            gpu_cull_run(cull, instances, k_instances, &view, 1, 0);
            gpu_timer_end(timers[0]);
            auto t1 = std::chrono::steady_clock::now();
            // An untimed pass first: the frame's first pass on the target pays for more than its
            // draws on this device. Then the two sides, in turns first.
            GpuPassDesc first = {};
            first.render_target = target;
            gpu_begin_pass(&first);
            gpu_end_pass();
            std::chrono::steady_clock::time_point t2, t3;
            for (u32 side = 0; side < 2; side++) {
                if ((side ^ f) & 1) {
                    gpu_timer_begin(timers[1]);
                    t2 = std::chrono::steady_clock::now();
                    draw_pass(gpu_cull_visible_buffer(cull), true);
                    t3 = std::chrono::steady_clock::now();
                    gpu_timer_end(timers[1]);
                } else {
                    gpu_timer_begin(timers[2]);
                    draw_pass(identity_list, false);
                    gpu_timer_end(timers[2]);
                }
            }
            if (f + 1 == k_warmup + k_frames) gpu_cull_read_counters(cull);
            gpu_end_frame();
            if (f >= k_warmup) {
                cpu_ms.push_back(std::chrono::duration<double, std::milli>((t1 - th) + (t3 - t2)).count());
                hiz_cpu_ms.push_back(std::chrono::duration<double, std::milli>(th - t0).count());
                cull_ms.push_back(gpu_timer_read_ms(timers[0]));
                culled_ms.push_back(gpu_timer_read_ms(timers[1]));
                all_ms.push_back(gpu_timer_read_ms(timers[2]));
            }
        }
        gpu_wait_idle();
        state.SetIterationTime(bench_median(culled_ms) / 1000.0);
    }
    std::vector<u32> counts(k_draws);
    u32 overflow = 1;
    ok = ok && gpu_cull_read_counts(cull, counts.data(), k_draws, &overflow) && overflow == 0;
    for (u32 c : counts) survivors += c;
    // The fifth of the draws seen over the wall, and at most a few boxes behind it past the
    // pyramid's coarse texels.
    const u32 in_front = (k_draws + 4) / 5 * k_per_draw;
    ok = ok && survivors >= in_front && survivors <= in_front + (k_instances - in_front) / 10;
    double culling = bench_median(cull_ms), culled = bench_median(culled_ms), every = bench_median(all_ms);
    ok = ok && every > 0.0;
    if (!ok) state.SkipWithError("a pipeline, timer or texture is missing, or the survivors are wrong");
    state.counters["cpu_record_ms"] = bench_median(cpu_ms);
    state.counters["cpu_pyramid_ms"] = bench_median(hiz_cpu_ms);
    state.counters["cull_ms"] = culling;
    state.counters["culled_draw_ms"] = culled;
    state.counters["draw_all_ms"] = every;
    state.counters["ratio"] = every > 0.0 ? (culling + culled) / every : 0.0;
    state.counters["target_ratio"] = 0.5;
    state.counters["target_cpu_ms"] = 0.05;
    state.counters["survivors"] = survivors;
    state.counters["in_front"] = in_front;
    bench_load_report(state, &load, 1);
    for (GpuTimer t : timers) gpu_destroy_timer(t);
    gpu_destroy_pipeline(pipe);
    gpu_destroy_render_target(target);
    gpu_destroy_texture(wall);
    for (GpuBuffer b : {instances, identity_list, all_commands, indices}) gpu_destroy_buffer(b);
    gpu_cull_hiz_destroy(hiz);
    gpu_cull_destroy(cull);
    arena_destroy(arena);
}
BENCHMARK(BM_walled_city)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_quadtree_select_nodes(benchmark::State& state) {
    constexpr u32 k_res = 4097, k_grid = 4, k_levels = 11;
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc = {};
    arena_allocator(&alloc, arena);
    const TerrainSystemDesc d = {k_grid, k_levels, 1, 0};
    TerrainSystem* s = terrain_create(&alloc, &d);
    std::vector<u16> heights((size_t)k_res * k_res);
    for (u16& h : heights) h = (u16)(20000 + unit() * 20000);
    TerrainChunkDesc cd = {};
    cd.heights = heights.data();
    cd.resolution = k_res;
    cd.world_width = cd.world_depth = 4096;
    cd.height_scale = 300;
    const u32 index = terrain_chunk_add(s, &cd);
    bench_run_lanes(4, [&](u32) { terrain_update(s, nullptr); });
    const TerrainChunk* c = terrain_chunk_get(s, index);
    const QuadtreeTerrain terrain = {c, k_levels, 1};
    std::vector<QuadtreeNode> out(1u << 16);
    std::vector<double> runs;
    u32 nodes = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < 200 && c; round++) {
            const f32 eye[3] = {2048 + (f32)(round % 10) * 13, 220, 2048 - (f32)(round % 7) * 17};
            auto t0 = std::chrono::steady_clock::now();
            TerrainLodBands bands = {};
            terrain_lod_ranges(k_levels, 4000, 1.5f, &bands);
            bands.output = out.data();
            bands.capacity = (u32)out.size();
            for (u32 b = 0; b < c->cells_z[0]; b++)
                for (u32 a = 0; a < c->cells_x[0]; a++) quadtree_select_nodes(&terrain, &bands, eye, nullptr, 0, a, b);
            runs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            nodes = bands.count;
        }
        state.SetIterationTime(bench_median(runs) / 1e6);
    }
    if (nodes == 0) state.SkipWithError("nothing selected");
    state.counters["select_us"] = bench_median(runs);
    state.counters["nodes"] = nodes;
    bench_report_load(state, 1);
    terrain_destroy(s);
    arena_destroy(arena);
}
BENCHMARK(BM_quadtree_select_nodes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
