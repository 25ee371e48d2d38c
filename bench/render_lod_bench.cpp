// render_lod_bench: LOD group sets and instance batches on a real device (lavapipe,
// LP_NUM_THREADS=1) with a 64 x 64 offscreen output, scene "forest_100k": 100k LOD objects of
// 3 levels (boxes over fade-capable materials, switches 0.12 and 0.04, fade band 0.25, cull
// coverage 0.004) on a 400 x 250 grid, and one batch of 50k copies beside them.
//   forest_100k/prepare: renderer_prepare_frame on the row's lanes (1 or 4) with the camera
//     sliding sideways every frame, so chunks fall due as it travels. 20 warm-up frames, 100
//     timed; counters "median_ms" and "p95_ms" of the main lane's frame, "visited" (LOD objects
//     looked at per frame, median). Target: median <= 3 ms on 4 lanes.
//   forest_100k/still: the same with the camera still: counter "visited" must be 0 in every
//     timed frame (checked), and "median_ms".
//   forest_100k/forced: renderer_lod_groups_lane over every chunk with the force flag (all 100k
//     objects re-selected) on the row's lanes; "median_ms".
//   forest_100k/cull_job: cpu_cull_run over every submesh instance record against the frame's
//     views after each moving preparation, on the row's lanes: "median_ms" of the job beside
//     "prepare_ms" of the preparations, "items", "touching" (view 0's list).
//   morton_100k: the objects' Morton order (renderer_lod_objects_morton_order: codes, then the
//     radix sort) against the textbook peer computing the same codes and std::sort-ing (code,
//     index) pairs; checked equal. Counters "ours_ms", "peer_ms", "ratio" (peer over ours).
//     Target: ratio >= 3.
//   batch_vs_instances_50k: whole frames (renderer_update, GPU end, wait idle) drawing 50k copies
//     as one instance batch, and the same 50k places as submesh instances (the other side hidden),
//     in interleaved rounds; the instances are unculled as the batch's copies are (neither takes
//     the CPU frustum test). Counters "batched_ms", "instances_ms", "ratio" (batched over
//     instances). Target: ratio <= 1.1. Checks: each side draws all 50k copies.
// First measurement (release, one run each, load 19 to 22 on 8 CPUs, every row oversubscribed):
//   prepare 2.44 ms on 1 lane, 2.60 ms on 4 (about 21.6k objects looked at per frame); still
//   2.25 / 2.06 ms with 0 objects looked at; forced pass 9.15 / 4.86 ms; Morton 3.89 ms against
//   16.4 ms for std::sort, 4.2x (2.6x in an earlier run at load 23); batched 251 ms against 338 ms
//   for the instances per frame on lavapipe, 0.74x.
// cull_job (release, two runs, load 14 on 15 CPUs): 3.28 / 3.30 ms on 1 lane against preparations
//   of 1.91 / 1.88 ms, 1.31 / 1.12 ms on 4 lanes against 1.66 / 1.19 ms, over 300k records
//   (138k touching the view): a culling walk of its own would about double preparation, which
//   tests only the instances it draws, inline.
// Rows report the machine's load (bench_util.h). Run with --benchmark_out=<file>
// --benchmark_out_format=json for the JSON record.
#include <benchmark/benchmark.h>
#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instance_batches.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_lod_groups.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_model_lod.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/thread_context.h"

const QvAppConfig qv_app_config = {.name = "render lod bench"};

namespace {

constexpr u32 k_side = BENCH_DEVICE_SIDE;
constexpr u32 k_objects = 100000, k_columns = 400, k_copies = 50000;
constexpr u32 k_warmup = 20, k_frames = 100;

// The standard static material with its dithered LOD-fade form (fade bands need it).
MaterialHandle fade_material(RendererState* r, const char* name) {
    MaterialDesc d = {};
    const ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    if (!shader_variant_to_pipeline_desc(builtin_shader_variant("standard_static")->get(), name, &state, &d.pipeline))
        return 0;
    d.lod_fade_variant = builtin_shader_variant("standard_static_fade")->get();
    return renderer_create_material(r, &d);
}

RendererTransform grid_place(u32 i, f32 spacing, f32 z0) {
    return {{((f32)(i % k_columns) - 0.5f * (f32)k_columns) * spacing, 0.0f, z0 - (f32)(i / k_columns) * spacing},
            {0, 0, 0, 1},
            {1, 1, 1}};
}

// The benchmark thread as the main thread with room in its temporary arenas for 100k objects'
// scratch (the shared device's thread context keeps 1 MiB); the device's context comes back after.
struct BigTempMainThread {
    ThreadContext ctx;
    ThreadContext* saved;
    BigTempMainThread() : saved(tctx_current()) {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(256), 0);
        tctx_set(&ctx);
    }
    ~BigTempMainThread() {
        tctx_set(saved);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
};

// The forest: a renderer over a 64 x 64 output with the LOD set and the batch.
struct Forest {
    BigTempMainThread main_thread;
    GpuRenderTarget output = 0;
    RendererState* r = nullptr;
    u64 set = 0, batch = 0, copy_submesh = 0;
    MaterialHandle bark = 0;
    std::vector<RendererTransform> copies;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};
    explicit Forest(u32 objects) {
        GpuRenderTargetDesc td = {};
        td.label = "render_lod_bench output";
        td.width = td.height = k_side;
        td.color_count = 1;
        td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        output = gpu_make_render_target(&td);
        RendererInitDesc desc = {};
        desc.output_target = output;
        desc.output_width = desc.output_height = k_side;
        desc.max_submeshes = 16;
        desc.max_submesh_instances = (objects ? objects * 3 : k_copies) + 64;
        desc.max_batch_instances = k_copies;
        desc.arena_reserve = QV_MB(1024);
        desc.vertex_buffer_reserve = QV_MB(16);
        desc.index_buffer_reserve = QV_MB(8);
        desc.max_visible_instances = desc.max_submesh_instances + k_copies;
        r = renderer_init(&desc);
        bark = fade_material(r, "lod_bench_bark");
        if (objects) {
            u64 models[3];
            for (u32 l = 0; l < 3; l++) {
                const RendererModelEntry e = {bench_box(r, 0.5f - 0.1f * (f32)l), bark};
                models[l] = create_model(r, &e, 1, 1);
            }
            std::vector<RendererTransform> objs(objects);
            for (u32 i = 0; i < objects; i++) objs[i] = grid_place(i, 2.0f, -4.0f);
            RendererLodGroupLod lods[3] = {
                {models[0], 0, 0, 0}, {models[1], 0.12f, 0, 0}, {models[2], 0.04f, 0, 0}};
            RendererLodGroupsDesc ld = {};
            ld.lods = lods;
            ld.lod_count = 3;
            ld.cull_coverage = 0.004f;
            ld.fade_band = 0.25f;
            ld.objects = objs.data();
            ld.object_count = objects;
            set = renderer_lod_groups_create(r, &ld);
        }
        copy_submesh = bench_box(r, 0.3f);
        RendererInstanceBatchDesc bd = {};
        bd.submesh = copy_submesh;
        bd.material = bark;
        bd.capacity = k_copies;
        batch = renderer_instance_batch_create(r, &bd);
        copies.resize(k_copies);
        for (u32 i = 0; i < k_copies; i++) {
            copies[i] = grid_place(i, 2.0f, -5.0f);
            copies[i].position[1] = 3.0f;
        }
        CameraDesc cd = {};
        cd.position[1] = 6.0f;
        cd.position[2] = 10.0f;
        cd.target[2] = -50.0f;
        cd.fov = 70.0f;
        camera_init(&camera, &cd);
        camera_update(&camera, k_side, k_side);
        r->camera = camera;
        begin.camera = &camera;
    }
    ~Forest() {
        renderer_shutdown(r);
        gpu_destroy_render_target(output);
    }
    bool ok() const { return set != 0 && batch != 0; }
    // The application's part of a frame: this frame's copy of the batch's transforms.
    void write_batch(u32 count) {
        renderer_instance_batch_write(r, batch, 0, copies.data(), count);
        renderer_instance_batch_commit(r, batch, count);
    }
    void slide(f32 dx) {
        camera.pos[0] += dx;
        camera_update(&camera, k_side, k_side);
        r->camera = camera;
    }
    // The LOD objects the next selection looks at, given this frame's parameters: every object of
    // a due chunk (what the lanes' test lets through).
    u32 due_objects(const std::vector<f64>& marks, const RendererLodView& p) const {
        const RendererLodGroups* g = r->models->lod_groups;
        u32 n = 0;
        for (u32 k = 0; k < g->chunk_count; k++)
            if (marks[k] < 2e300 && (p.force || marks[k] < p.travel)) n += g->chunks[k].count;
        return n;
    }
    std::vector<f64> chunk_marks() const {
        const RendererLodGroups* g = r->models->lod_groups;
        std::vector<f64> m(g->chunk_count);
        for (u32 k = 0; k < g->chunk_count; k++) m[k] = g->chunks[k].threshold;
        return m;
    }
};

// The row's forest of k_objects on the device; null (the row skipped) without a device or when the
// renderer refused the set or the batch.
std::unique_ptr<Forest> row_forest(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return nullptr;
    auto forest = std::make_unique<Forest>(k_objects);
    if (forest->ok()) return forest;
    state.SkipWithError("the forest was refused");
    return nullptr;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- Preparation, moving and still ----

void run_prepare(benchmark::State& state, bool moving) {
    std::unique_ptr<Forest> forest = row_forest(state);
    if (!forest) return;
    u32 lanes = (u32)state.range(0);
    static Forest* f;
    f = forest.get();
    static RendererBeginFrameDesc begin;
    BenchLoad load;
    bench_load_begin(&load);
    double median = 0.0, p95 = 0.0, visited_median = 0.0;
    u32 visited_max = 0, drawn = 0;
    for (auto _ : state) {
        std::vector<double> ms, visited;
        bench_load_sample(&load);
        bench_run_lanes(lanes, [&](u32) {
            for (u32 frame = 0; frame < k_warmup + k_frames; frame++) {
                std::vector<f64> marks;
                if (is_main_thread()) {
                    if (moving) f->slide(0.05f);
                    begin = f->begin;
                    f->write_batch(k_copies);
                    marks = f->chunk_marks();
                }
                LANE_SYNC();
                auto t0 = std::chrono::steady_clock::now();
                renderer_prepare_frame(f->r, &begin);
                if (is_main_thread() && frame >= k_warmup) {
                    ms.push_back(ms_since(t0));
                    u32 v = f->due_objects(marks, f->r->model_instances->frame_lod);
                    visited.push_back(v);
                    visited_max = std::max(visited_max, v);
                }
            }
        });
        drawn = f->r->frame_lists->visible;
        std::sort(ms.begin(), ms.end());
        median = bench_median(ms);
        p95 = bench_p95(ms);
        visited_median = bench_median(visited);
        state.SetIterationTime(median / 1000.0);
    }
    if (!moving && visited_max != 0) state.SkipWithError("a still camera looked at LOD objects");
    if (drawn == 0) state.SkipWithError("nothing was drawn");
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = p95;
    state.counters["visited"] = visited_median;
    state.counters["visited_max"] = visited_max;
    state.counters["drawn"] = drawn;
    state.counters["lanes"] = lanes;
    bench_load_report(state, &load, lanes);
}

// ---- A forced pass over every object ----

void run_forced(benchmark::State& state) {
    std::unique_ptr<Forest> forest = row_forest(state);
    if (!forest) return;
    u32 lanes = (u32)state.range(0);
    static Forest* f;
    f = forest.get();
    static RendererBeginFrameDesc begin;
    begin = f->begin;
    static RendererLodView params;
    BenchLoad load;
    bench_load_begin(&load);
    double median = 0.0;
    u32 due = 0;
    for (auto _ : state) {
        std::vector<double> ms;
        bench_load_sample(&load);
        bench_run_lanes(lanes, [&](u32) {
            renderer_prepare_frame(f->r, &begin);  // this frame's parameters, once
            if (is_main_thread()) {
                params = f->r->model_instances->frame_lod;
                params.force = 1;
                due = f->due_objects(f->chunk_marks(), params);
            }
            for (u32 pass = 0; pass < 3 + 20; pass++) {
                LANE_SYNC();
                auto t0 = std::chrono::steady_clock::now();
                renderer_lod_groups_lane(f->r, &params);
                LANE_SYNC();
                if (is_main_thread() && pass >= 3) ms.push_back(ms_since(t0));
            }
        });
        median = bench_median(ms);
        state.SetIterationTime(median / 1000.0);
    }
    if (due != k_objects) state.SkipWithError("the forced pass did not reach every object");
    state.counters["median_ms"] = median;
    state.counters["objects"] = due;
    state.counters["lanes"] = lanes;
    bench_load_report(state, &load, lanes);
}

// ---- The culling job over the instances preparation walks ----

// cpu_cull_run over every submesh instance record (bounds at byte 40 of each 72) against the
// frame's views, after each moving preparation, on the row's lanes: what a culling walk of its
// own would add to preparation, which today tests only the instances it draws, inline.
void run_cull_job(benchmark::State& state) {
    std::unique_ptr<Forest> forest = row_forest(state);
    if (!forest) return;
    u32 lanes = (u32)state.range(0);
    static Forest* f;
    f = forest.get();
    static RendererBeginFrameDesc begin;
    static CpuCullJob job;
    static std::vector<u32> lists, scratch;
    static u32 counts[RENDERER_MAX_FRUSTA];
    BenchLoad load;
    bench_load_begin(&load);
    double median = 0.0, prepare_median = 0.0;
    u32 items = 0, touching = 0;
    for (auto _ : state) {
        std::vector<double> ms, prepare_ms;
        bench_load_sample(&load);
        bench_run_lanes(lanes, [&](u32) {
            for (u32 frame = 0; frame < k_warmup + k_frames; frame++) {
                if (is_main_thread()) {
                    f->slide(0.05f);
                    begin = f->begin;
                    f->write_batch(k_copies);
                }
                LANE_SYNC();
                auto t0 = std::chrono::steady_clock::now();
                renderer_prepare_frame(f->r, &begin);
                if (is_main_thread()) {
                    if (frame >= k_warmup) prepare_ms.push_back(ms_since(t0));
                    const HandleArray& records = f->r->instances->records;
                    items = records.count;
                    lists.resize((size_t)items * RENDERER_MAX_FRUSTA + 1);
                    scratch.assign((size_t)lanes * RENDERER_MAX_FRUSTA, 0);
                    job = {};
                    job.set = &f->r->frame_lists->views;
                    job.bounds = (const u8*)records.items + offsetof(RendererSubmeshInstance, world_bounds);
                    job.stride = sizeof(RendererSubmeshInstance);
                    job.count = items;
                    for (u32 v = 0; v < job.set->count; v++) job.out[v] = lists.data() + (size_t)v * items;
                    job.counts = counts;
                    job.scratch = scratch.data();
                }
                LANE_SYNC();
                auto t1 = std::chrono::steady_clock::now();
                cpu_cull_run(&job);
                if (is_main_thread() && frame >= k_warmup) ms.push_back(ms_since(t1));
            }
        });
        touching = counts[0];
        median = bench_median(ms);
        prepare_median = bench_median(prepare_ms);
        state.SetIterationTime(median / 1000.0);
    }
    if (touching == 0) state.SkipWithError("no instance touched the view");
    state.counters["median_ms"] = median;
    state.counters["prepare_ms"] = prepare_median;
    state.counters["items"] = items;
    state.counters["touching"] = touching;
    state.counters["lanes"] = lanes;
    bench_load_report(state, &load, lanes);
}

// ---- Morton order against std::sort of the same codes ----

u32 spread10(u32 v) {
    v &= 0x3FFu;
    v = (v | v << 16) & 0x030000FFu;
    v = (v | v << 8) & 0x0300F00Fu;
    v = (v | v << 4) & 0x030C30C3u;
    v = (v | v << 2) & 0x09249249u;
    return v;
}

// The textbook peer: the same quantisation and codes, then std::sort of (code, index) pairs.
void peer_morton_order(const f32* centers, u32 count, u32* out) {
    f32 lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (u32 i = 0; i < count; i++)
        for (u32 a = 0; a < 3; a++) {
            lo[a] = std::min(lo[a], centers[i * 3 + a]);
            hi[a] = std::max(hi[a], centers[i * 3 + a]);
        }
    f32 scale[3];
    for (u32 a = 0; a < 3; a++) scale[a] = 1023.0f / std::max(hi[a] - lo[a], 1e-6f);
    std::vector<u64> pairs(count);
    for (u32 i = 0; i < count; i++) {
        u32 q[3];
        for (u32 a = 0; a < 3; a++) {
            f32 v = (centers[i * 3 + a] - lo[a]) * scale[a];
            q[a] = v > 0.0f ? (v < 1023.0f ? (u32)v : 1023u) : 0u;
        }
        u32 code = spread10(q[0]) | spread10(q[1]) << 1 | spread10(q[2]) << 2;
        pairs[i] = (u64)code << 32 | i;
    }
    std::sort(pairs.begin(), pairs.end());
    for (u32 i = 0; i < count; i++) out[i] = (u32)pairs[i];
}

void BM_morton(benchmark::State& state) {
    const u32 n = k_objects;
    std::vector<f32> centers((size_t)n * 3);
    u64 s = 0x9E3779B97F4A7C15ull;
    for (f32& c : centers) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = (f32)(s % 1000000) * 0.001f;
    }
    Arena* arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    std::vector<u32> peer(n), reference(n);
    peer_morton_order(centers.data(), n, reference.data());
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> times[2];
    bool same = true;
    for (auto _ : state) {
        for (u32 round = 0; round < 11; round++) {
            for (u32 side = 0; side < 2; side++) {
                u32 which = side ^ (round & 1);
                bench_load_sample(&load);
                arena_reset(arena);
                auto t0 = std::chrono::steady_clock::now();
                if (which == 0) {
                    u32* ours = renderer_lod_objects_morton_order(&allocator, centers.data(), n);
                    times[0].push_back(ms_since(t0));
                    same = same && memcmp(ours, reference.data(), (size_t)n * 4) == 0;
                } else {
                    peer_morton_order(centers.data(), n, peer.data());
                    times[1].push_back(ms_since(t0));
                    same = same && peer == reference;
                }
            }
        }
        state.SetIterationTime(bench_median(times[0]) / 1000.0);
    }
    arena_destroy(arena);
    if (!same) state.SkipWithError("the Morton orders differ");
    double ours = bench_median(times[0]), peer_ms = bench_median(times[1]);
    state.counters["ours_ms"] = ours;
    state.counters["peer_ms"] = peer_ms;
    state.counters["ratio"] = ours > 0.0 ? peer_ms / ours : 0.0;
    bench_load_report(state, &load, 1);
}

// ---- Batched copies against submesh instances on the GPU ----

void BM_batch_vs_instances(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    Forest forest(0);  // the batch alone, and the same places as submesh instances
    RendererState* r = forest.r;
    if (!forest.batch) {
        state.SkipWithError("the batch was refused");
        return;
    }
    std::vector<u64> singles(k_copies);
    for (u32 i = 0; i < k_copies; i++) {
        RendererSubmeshInstanceDesc d = {};
        d.submesh = forest.copy_submesh;
        d.material = forest.bark;
        d.transform = forest.copies[i];
        singles[i] = renderer_instantiate(r, &d);
        // Batches skip the CPU frustum test: the copies as instances skip it too, so that both
        // sides send the same 50k copies to the GPU.
        renderer_submesh_instance_set_unculled(r, singles[i], 1);
    }
    auto show_singles = [&](u32 on) {
        for (u64 h : singles) renderer_set_submesh_instance_visible(r, h, on);
    };
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> times[2];
    u32 draws[2] = {};
    bool ok = true;
    for (auto _ : state) {
        for (u32 round = 0; round < 4; round++) {
            for (u32 side = 0; side < 2; side++) {
                u32 which = side ^ (round & 1);  // 0 batched, 1 submesh instances
                show_singles(which);
                std::vector<double> ms;
                for (u32 frame = 0; frame < 2 + 6; frame++) {
                    forest.write_batch(which == 0 ? k_copies : 0);
                    if (frame == 2) bench_load_sample(&load);
                    gpu_begin_frame();
                    auto t0 = std::chrono::steady_clock::now();
                    renderer_update(r, &forest.begin);
                    gpu_end_frame();
                    gpu_wait_idle();
                    if (frame >= 2) ms.push_back(ms_since(t0));
                }
                draws[which] = r->frame_lists->visible;
                times[which].push_back(bench_median(ms));
            }
        }
        state.SetIterationTime(bench_median(times[0]) / 1000.0);
    }
    ok = draws[0] == k_copies && draws[1] == k_copies;
    if (!ok) state.SkipWithError("the two sides drew different copy counts");
    double batched = bench_median(times[0]), singles_ms = bench_median(times[1]);
    state.counters["batched_ms"] = batched;
    state.counters["instances_ms"] = singles_ms;
    state.counters["ratio"] = singles_ms > 0.0 ? batched / singles_ms : 0.0;
    state.counters["batched_draws"] = draws[0];
    state.counters["instance_draws"] = draws[1];
    bench_load_report(state, &load, 1);
}

void BM_prepare(benchmark::State& state) {
    run_prepare(state, true);
}
void BM_still(benchmark::State& state) {
    run_prepare(state, false);
}
void BM_forced(benchmark::State& state) {
    run_forced(state);
}
void BM_cull_job(benchmark::State& state) {
    run_cull_job(state);
}

void lane_rows(benchmark::internal::Benchmark* b) {
    b->ArgName("lanes")->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_prepare)->Name("forest_100k/prepare")->Apply(lane_rows);
BENCHMARK(BM_still)->Name("forest_100k/still")->Apply(lane_rows);
BENCHMARK(BM_forced)->Name("forest_100k/forced")->Apply(lane_rows);
BENCHMARK(BM_cull_job)->Name("forest_100k/cull_job")->Apply(lane_rows);
BENCHMARK(BM_morton)->Name("morton_100k")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_batch_vs_instances)
    ->Name("batch_vs_instances_50k")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
