// terrain_bench: the terrain's CPU work on 16 chunks of 1025² samples (grid 32, 6 levels):
//   pyramid: the min/max pyramid (the finest nodes' scan split over the lanes as the build splits
//     it, then the coarser levels on the main lane; the level errors the build reduces there too
//     are not the pyramid's, and the build row times them) against the floor of any such scan, a plain
//     16-wide min/max reduction over the same samples split over the same lanes (each sample read
//     once; the pyramid reads the rows and columns that neighbouring nodes share twice), in interleaved rounds on
//     the same (warm) heights; target ours/plain at most 1.5. Both sides' chunk extremes must agree.
//   build: the whole build step (pyramid and per-level cell errors) on the lanes, for scale.
//   select: one frame's node selection over all 16 chunks from a view above the middle, in µs.
// Counters name the lanes, the medians, the ratio and the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/app.h"
#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/rendering/terrain.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/rng.h"
#include "lib/simd_int.h"
#include "lib/thread_context.h"

// The asset system the terrain reads cooked chunks through links against the engine skeleton.
const QvAppConfig qv_app_config = {.name = "terrain bench"};

namespace {

constexpr u32 kChunks = 16, kRes = 1025, kGrid = 32, kLevels = 6, kRounds = 15;

double now_ns() {
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::vector<std::vector<u16>>& heights() {
    static std::vector<std::vector<u16>> all = [] {
        std::vector<std::vector<u16>> out(kChunks, std::vector<u16>((size_t)kRes * kRes));
        for (u32 c = 0; c < kChunks; c++) {
            Pcg32 g;
            pcg32_seed(&g, c + 1, 3);
            for (size_t i = 0; i < out[c].size(); i++) out[c][i] = (u16)(20000 + pcg32_range_u32(&g, 0, 20000));
        }
        return out;
    }();
    return all;
}

// A terrain of 16 chunks in a 4 × 4 square of 1024-unit chunks, added but not built.
struct BenchTerrain {
    Arena* arena;
    Allocator alloc;
    TerrainSystem* s;
    BenchTerrain() {
        arena = arena_create(QV_GB(2), QV_MB(4), __FILE__, __LINE__);
        arena_allocator(&alloc, arena);
        TerrainSystemDesc d = {kGrid, kLevels, kChunks, 0};
        s = terrain_create(&alloc, &d);
        for (u32 c = 0; c < kChunks; c++) {
            TerrainChunkDesc cd = {};
            cd.heights = heights()[c].data();
            cd.resolution = kRes;
            cd.world_width = cd.world_depth = 1024;
            cd.height_scale = 300;
            cd.origin[0] = (f32)(c % 4) * 1024;
            cd.origin[1] = (f32)(c / 4) * 1024;
            terrain_chunk_add(s, &cd);
        }
    }
    ~BenchTerrain() {
        terrain_destroy(s);
        arena_destroy(arena);
    }
};

// The floor: one pass over n contiguous samples, 16 at a time, each sample read once.
void plain_minmax(const u16* h, u64 n, u16* lo, u16* hi) {
    V128 mn = v128_splat_u16(0xFFFF), mx = v128_splat_u16(0), mn2 = mn, mx2 = mx;
    u64 i = 0;
    for (; i + 16 <= n; i += 16) {
        V128 a = v128_load(h + i), b = v128_load(h + i + 8);
        mn = v128_min_u16(&mn, &a);
        mx = v128_max_u16(&mx, &a);
        mn2 = v128_min_u16(&mn2, &b);
        mx2 = v128_max_u16(&mx2, &b);
    }
    mn = v128_min_u16(&mn, &mn2);
    mx = v128_max_u16(&mx, &mx2);
    u16 a[8], b[8];
    v128_store(a, &mn);
    v128_store(b, &mx);
    *lo = 0xFFFF;
    *hi = 0;
    for (u32 k = 0; k < 8; k++) *lo = std::min(*lo, a[k]), *hi = std::max(*hi, b[k]);
    for (; i < n; i++) *lo = std::min(*lo, h[i]), *hi = std::max(*hi, h[i]);
}

// Pending cells [lo, hi) over all chunks (each has the same finest count).
void scan_minmax_slice(TerrainSystem* s, u32 lo, u32 hi) {
    u32 n = terrain_chunk_finest_cells(s->chunks[0], kLevels);
    for (u32 c = lo / n; c < kChunks && c * n < hi; c++) {
        u32 a = lo > c * n ? lo - c * n : 0, b = hi - c * n < n ? hi - c * n : n;
        terrain_chunk_scan_minmax(s->chunks[c], kLevels, kGrid, a, b);
    }
}

void BM_terrain_pyramid_vs_plain_minmax(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> times[2], &ours = times[0], &plain = times[1], finish;
    bool ok = true;
    for (auto _ : state) {
        BenchTerrain t;
        std::vector<u16> lane_min((size_t)lanes * kChunks), lane_max((size_t)lanes * kChunks);
        bench_run_lanes(lanes, [&](u32) {
            const u32 total = kChunks * terrain_chunk_finest_cells(t.s->chunks[0], kLevels);
            bench_lane_rounds(kRounds, &load, times, [&](u32 which) {
                if (which == 0) {
                    u64 r = LANE_RANGE(total);
                    scan_minmax_slice(t.s, range_begin(r), range_end(r));
                    LANE_SYNC();
                    if (is_main_thread()) {
                        double f0 = now_ns();
                        for (u32 c = 0; c < kChunks; c++) terrain_chunk_finish_pyramid(t.s->chunks[c], kLevels);
                        finish.push_back(now_ns() - f0);
                    }
                } else {
                    u64 r = LANE_RANGE(kRes);  // rows of every chunk
                    u32 lane = tctx_current()->lane;
                    for (u32 c = 0; c < kChunks; c++) {
                        const u16* h = heights()[c].data();
                        u16 lo, hi;
                        plain_minmax(h + (u64)range_begin(r) * kRes, (u64)(range_end(r) - range_begin(r)) * kRes, &lo,
                                     &hi);
                        lane_min[(size_t)lane * kChunks + c] = lo;
                        lane_max[(size_t)lane * kChunks + c] = hi;
                    }
                }
            });
        });
        for (u32 c = 0; c < kChunks; c++) {
            u16 lo = 0xFFFF, hi = 0;
            for (u32 l = 0; l < lanes; l++) {
                lo = std::min(lo, lane_min[(size_t)l * kChunks + c]);
                hi = std::max(hi, lane_max[(size_t)l * kChunks + c]);
            }
            ok = ok && t.s->chunks[c]->pyramid[0].min == lo && t.s->chunks[c]->pyramid[0].max == hi;
        }
    }
    if (!ok) state.SkipWithError("the pyramid's roots differ from the plain reduction");
    double o = bench_median(ours), p = bench_median(plain);
    state.counters["lanes"] = lanes;
    state.counters["ours_ms"] = o / 1e6;
    state.counters["plain_ms"] = p / 1e6;
    state.counters["finish_ms"] = bench_median(finish) / 1e6;  // the main lane's part of ours
    state.counters["ours/plain"] = o / p;
    state.counters["limit"] = 1.5;
    state.counters["holds"] = o / p <= 1.5;
    bench_load_report(state, &load, lanes);
    state.SetIterationTime(o / 1e9);
}
BENCHMARK(BM_terrain_pyramid_vs_plain_minmax)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_terrain_build(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    std::vector<double> runs;
    for (auto _ : state) {
        for (u32 round = 0; round < 3; round++) {
            BenchTerrain t;
            double t0 = now_ns();
            bench_run_lanes(lanes, [&](u32) { terrain_update(t.s, nullptr); });
            runs.push_back(now_ns() - t0);
            if (!t.s->chunks[kChunks - 1]->built) state.SkipWithError("a chunk was left unbuilt");
        }
    }
    double o = bench_median(runs);
    state.counters["lanes"] = lanes;
    state.counters["build_ms"] = o / 1e6;
    bench_report_load(state, lanes);
    state.SetIterationTime(o / 1e9);
}
BENCHMARK(BM_terrain_build)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_terrain_frame_selection(benchmark::State& state) {
    BenchTerrain t;
    bench_run_lanes(4, [&](u32) { terrain_update(t.s, nullptr); });
    std::vector<TerrainSelectedNode> out(65536);
    std::vector<double> runs;
    u32 nodes = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < 200; round++) {
            Vec3 eye = {2048 + (f32)(round % 10) * 13, 350, 2048 - (f32)(round % 7) * 17};
            double t0 = now_ns();
            nodes = 0;
            for (u32 c = 0; c < kChunks; c++)
                nodes +=
                    terrain_chunk_select(t.s, c, eye, nullptr, 2000, 2, out.data() + nodes, (u32)out.size() - nodes);
            runs.push_back(now_ns() - t0);
        }
    }
    if (nodes == 0) state.SkipWithError("nothing selected");
    state.counters["select_us"] = bench_median(runs) / 1e3;
    state.counters["nodes"] = nodes;
    bench_report_load(state, 1);
    state.SetIterationTime(bench_median(runs) / 1e9);
}
BENCHMARK(BM_terrain_frame_selection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
