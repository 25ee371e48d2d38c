// grass_bench: the grass system's CPU work.
//   select: one frame's update of a field of 8 rings (snap, tile selection with its buckets, the
//     blade tile records and bucket table) from a camera that crosses tile boundaries each round,
//     in µs; the selected tile count must match between rounds of the same camera.
//   twin: the blade scatter's C++ twin over the tiles of that frame (every lane of the dispatch),
//     in blades placed per ms; the count placed must not exceed the tiles' blade total.
//   gpu: the blade scatter program on lavapipe (one raster thread) over the same lanes, in blades
//     per ms of a recorded, submitted and awaited frame; its count must equal the twin's.
// Lavapipe is a CPU driver, so the gpu row is a regression guard beside the twin, not a GPU
// figure; no real-GPU target is measured here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_gpu_device.h"
#include "bench_util.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/grass_mesh.h"
#include "engine/rendering/grass_system.h"
#include "lib/allocator_tlsf.h"

// The renderer library links against the engine skeleton.
const QvAppConfig qv_app_config = {.name = "grass bench"};

namespace {

double grass_now_ns() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Eight rings out to 256 units, tile sizes doubling every two rings, within 4096 tiles.
struct BenchGrass {
    TlsfHeap* heap;
    Allocator alloc;
    GrassSystem* s;
    u32 field;
    BenchGrass() {
        heap = tlsf_create(QV_GB(1), QV_MB(4), __FILE__, __LINE__);
        tlsf_allocator(&alloc, heap);
        s = grass_system_create(&alloc, nullptr);
        GrassFieldDesc d = {};
        d.ring_count = 8;
        const f32 size[8] = {4, 4, 8, 8, 16, 16, 32, 32};
        const f32 radius[9] = {0, 12, 24, 40, 64, 96, 140, 200, 256};
        for (u32 r = 0; r < 8; r++) d.rings[r] = {size[r], radius[r], radius[r + 1], 1024u >> (r / 2), 0, 2};
        field = grass_field_create(s, &d);
        GrassBladeKindDesc k = {};
        grass_add_blade_kind(s, field, &k);
    }
    ~BenchGrass() {
        grass_system_destroy(s);
        tlsf_destroy(heap);
    }
};

Camera grass_bench_camera(u32 round) {
    Camera c = {};
    c.lod_origin[0] = (f32)(round % 16) * 2.7f;
    c.lod_origin[2] = -(f32)(round % 11) * 3.1f;
    return c;
}

void BM_grass_select_8_rings(benchmark::State& state) {
    BenchGrass g;
    std::vector<double> runs;
    std::vector<u32> counts(176, 0);  // the cameras repeat every 176 rounds
    for (auto _ : state) {
        for (u32 round = 0; round < 400; round++) {
            Camera c = grass_bench_camera(round);
            double t0 = grass_now_ns();
            grass_system_update(g.s, nullptr, &c);
            runs.push_back(grass_now_ns() - t0);
            u32 n = grass_field_get(g.s, g.field)->blade_tile_count;
            if (round < 176) counts[round] = n;
            if (n == 0 || counts[round % 176] != n) state.SkipWithError("selection changed");
        }
    }
    state.counters["select_us"] = bench_median(runs) / 1e3;
    state.counters["tiles"] = grass_field_get(g.s, g.field)->blade_tile_count;
    bench_report_load(state, 1);
    state.SetIterationTime(bench_median(runs) / 1e9);
}
BENCHMARK(BM_grass_select_8_rings)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The first camera's frame: its blade scatter block with room for every blade of its tiles.
GrassBladeScatterParams grass_bench_first_frame(BenchGrass& g, u64* blades) {
    Camera c = grass_bench_camera(0);
    grass_system_update(g.s, nullptr, &c);
    const GrassField* f = grass_field_get(g.s, g.field);
    GrassBladeScatterParams p = grass_blade_scatter_params(g.s, g.field, &f->kinds[0]);
    *blades = 0;
    for (u32 i = 0; i < f->region.count; i++) *blades += g.s->tiles[f->region.first + i].blades;
    p.out_capacity = (u32)*blades;
    return p;
}

void BM_grass_blade_twin(benchmark::State& state) {
    BenchGrass g;
    const GrassField* f = grass_field_get(g.s, g.field);
    u64 blades = 0;
    GrassBladeScatterParams p = grass_bench_first_frame(g, &blades);
    std::vector<GrassBladeCandidate> out(blades);
    std::vector<double> runs;
    u32 placed = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < 5; round++) {
            double t0 = grass_now_ns();
            placed = grass_blade_scatter(&p, g.s->tiles + f->region.first, 4, nullptr, out.data());
            runs.push_back(grass_now_ns() - t0);
        }
    }
    if (placed == 0 || placed > blades) state.SkipWithError("placed count out of range");
    double ms = bench_median(runs) / 1e6;
    state.counters["blades_placed"] = placed;
    state.counters["blades_per_ms"] = placed / ms;
    bench_report_load(state, 1);
    state.SetIterationTime(ms / 1e3);
}
BENCHMARK(BM_grass_blade_twin)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

GpuBuffer grass_bench_buffer(const void* bytes, u32 size, u32 readback, const char* label) {
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, size, 0, bytes, readback, label, 0};
    return gpu_make_buffer(&d);
}

void BM_grass_blade_gpu(benchmark::State& state) {
    if (!bench_offscreen_device(state)) return;
    BenchGrass g;
    const GrassField* f = grass_field_get(g.s, g.field);
    u64 blades = 0;
    GrassBladeScatterParams p = grass_bench_first_frame(g, &blades);
    std::vector<GrassBladeCandidate> twin(blades);
    u32 want = grass_blade_scatter(&p, g.s->tiles + f->region.first, 4, nullptr, twin.data());
    GpuBuffer tiles = grass_bench_buffer(g.s->tiles, g.s->tiles_written * (u32)sizeof(GrassTile), 0, "bench: tiles");
    GpuBuffer out = grass_bench_buffer(nullptr, (u32)blades * 24, 0, "bench: candidates");
    const u32 zero[5] = {15, 0, 0, 0, 0};
    GpuBuffer args = grass_bench_buffer(zero, sizeof zero, 1, "bench: args");
    std::vector<double> runs;
    u32 got = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < 5; round++) {
            double t0 = grass_now_ns();
            gpu_begin_frame();
            gpu_update_buffer(args, zero, sizeof zero);
            gpu_buffer_barrier(args, GPU_USE_STORAGE_WRITE);
            u32 ok = grass_blade_scatter_record(g.s, &p, tiles, 4, out, args, 0, 0);
            gpu_queue_buffer_read(args);
            gpu_end_frame();
            gpu_wait_idle();
            runs.push_back(grass_now_ns() - t0);
            u32 words[5] = {};
            if (!ok || !gpu_get_buffer_read(args, 0, words, sizeof words)) state.SkipWithError("nothing recorded");
            got = words[1];
        }
    }
    if (got != want) state.SkipWithError("the program's count differs from the twin's");
    gpu_destroy_buffer(tiles);
    gpu_destroy_buffer(out);
    gpu_destroy_buffer(args);
    double ms = bench_median(runs) / 1e6;
    state.counters["blades_placed"] = got;
    state.counters["blades_per_ms"] = got / ms;
    bench_report_load(state, 1);
    state.SetIterationTime(ms / 1e3);
}
BENCHMARK(BM_grass_blade_gpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
