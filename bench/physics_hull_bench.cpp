// Hull building and GJK distance against textbook peers (bench/physics_convex_peers.h): the
// incremental hull with conflict lists (quickhull) on the same points (1k, 10k and 100k on a
// sphere and in a cube, and a box's corners), and GJK distance with the Voronoi-region simplex
// solver against ours between the same hull pairs at each CPU level. Each row interleaves the two
// over its rounds (taking turns at going first), checks them against each other (the box's vertex
// count; every vertex of our hull inside the peer's, since ours stops at 128 vertices; the
// distances), and reports the medians, the ratio (ours / peer for time, ours / peer for pairs/s)
// and the machine's load.
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/hull_build.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_cpu_level.h"
#include "os/os_log.h"
#include "os/os_time.h"
#include "physics_convex_peers.h"

namespace {

constexpr u32 HULL_BENCH_ROUNDS = 7;

// The rebuild warning of large clouds (the vertex limit) would fill the output.
const int hull_bench_quiet = (os_log_set_level(OS_LOG_ERROR), 0);

std::vector<v3> hull_bench_cloud(u32 kind, u32 n, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 1);
    std::vector<v3> p;
    if (kind == 2) {
        for (u32 i = 0; i < 8; i++) p.push_back(v3{(i & 1) ? 1.f : -1.f, (i & 2) ? 2.f : -2.f, (i & 4) ? 3.f : -3.f});
        return p;
    }
    for (u32 i = 0; i < n; i++) {
        if (kind == 0) {
            f32 z = pcg32_range_f32(&g, -1, 1), a = pcg32_range_f32(&g, 0, 6.2831853f), r = sqrtf(1 - z * z);
            p.push_back(v3{r * cosf(a), r * sinf(a), z});
        } else {
            p.push_back(v3{pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1)});
        }
    }
    return p;
}

void hull_bench_build(benchmark::State& state) {
    u32 kind = (u32)state.range(0), n = (u32)state.range(1);
    std::vector<v3> cloud = hull_bench_cloud(kind, n, 42);
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    u32 reps = n >= 100000 ? 1 : n >= 10000 ? 4 : n >= 1000 ? 20 : 2000;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    u32 our_vertices = 0;
    PhysicsHullBlob* blob = nullptr;
    PeerHull hull;
    for (auto _ : state) {
        for (u32 round = 0; round < HULL_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            for (u32 side = 0; side < 2; side++) {
                u64 t0 = os_now_ns();
                if ((side ^ (round & 1)) == 0) {
                    for (u32 r = 0; r < reps; r++) {
                        arena_reset(arena);
                        blob = nullptr;
                        HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
                        if (hull_build(&desc, &alloc, &blob) != 0) state.SkipWithError("hull_build failed");
                        our_vertices = blob ? blob->vertex_count : 0;
                    }
                    ours.push_back((double)(os_now_ns() - t0) / reps);
                } else {
                    for (u32 r = 0; r < reps; r++)
                        if (!peer_hull_build(&hull, cloud.data(), (u32)cloud.size()))
                            state.SkipWithError("the peer found no volume");
                    peer.push_back((double)(os_now_ns() - t0) / reps);
                }
            }
        }
    }
    // The peer keeps every hull point; ours stops at 128 vertices (44 after the rebuild), so only
    // the box must agree in size, and every vertex of ours must lie inside the peer's hull.
    f32 outside = 0;
    if (blob) {
        HullView v = hull_view_from_blob(blob);
        for (u32 i = 0; i < v.vertex_count; i++)
            for (const PeerHull::Face& f : hull.faces)
                if (f.alive) outside = fmaxf(outside, (f32)peer_hull_height(&f, v.vertices[i], f.offset));
    }
    arena_destroy(arena);
    if (kind == 2 && our_vertices != hull.vertex_count) state.SkipWithError("the box hulls differ");
    if (outside > 1e-4f) state.SkipWithError("our hull reaches outside the peer's");
    state.counters["outside"] = outside;
    state.counters["ours_us"] = bench_median(ours) / 1000.0;
    state.counters["peer_us"] = bench_median(peer) / 1000.0;
    state.counters["ratio"] = bench_median(ours) / bench_median(peer);
    state.counters["our_vertices"] = our_vertices;
    state.counters["peer_vertices"] = hull.vertex_count;
    bench_load_report(state, &load, 1);
}

// One cold GJK distance (empty cache) in the build of `level`.
#define HULL_BENCH_GJK(ns)                                                  \
    do {                                                                    \
        ns::PhysicsDistanceProxy pa = {a->vertices, a->vertex_count, 0, a}; \
        ns::PhysicsDistanceProxy pb = {b->vertices, b->vertex_count, 0, b}; \
        ns::PhysicsSimplexCache cache = {};                                 \
        ns::PhysicsGjkOutput out;                                           \
        ns::physics_gjk_distance(&out, &pa, &pb, &cache);                   \
        return out.distance;                                                \
    } while (0)

f32 hull_bench_gjk(i32 level, const HullView* a, const HullView* b) {
    if (level == 2) HULL_BENCH_GJK(qv_avx2);
    if (level == 1) HULL_BENCH_GJK(qv_avx);
    HULL_BENCH_GJK(qv_sse42);
}

void hull_bench_gjk_pairs(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    constexpr u32 PAIRS = 64;
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    // Pairs of 40-point sphere hulls, B moved 3 units along a seeded direction.
    std::vector<HullView> views;
    std::vector<v3> offsets;
    Pcg32 g;
    pcg32_seed(&g, 9, 2);
    for (u32 i = 0; i < 2 * PAIRS; i++) {
        std::vector<v3> cloud = hull_bench_cloud(0, 40, 100 + i);
        v3 offset = {0, 0, 0};
        if (i & 1) {
            v3 d = {pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1)};
            f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
            offset = v3{3 * d.x / len, 3 * d.y / len, 3 * d.z / len};
        }
        for (v3& p : cloud) p = v3{p.x + offset.x, p.y + offset.y, p.z + offset.z};
        PhysicsHullBlob* blob = nullptr;
        HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
        if (hull_build(&desc, &alloc, &blob) != 0) {
            state.SkipWithError("hull_build failed");
            return;
        }
        views.push_back(hull_view_from_blob(blob));
    }
    u32 reps = 200;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    double worst = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < HULL_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            f32 our_d[PAIRS], peer_d[PAIRS];
            for (u32 side = 0; side < 2; side++) {
                u64 t0 = os_now_ns();
                if ((side ^ (round & 1)) == 0) {
                    for (u32 r = 0; r < reps; r++)
                        for (u32 i = 0; i < PAIRS; i++)
                            our_d[i] = hull_bench_gjk(level, &views[2 * i], &views[2 * i + 1]);
                    ours.push_back((double)(os_now_ns() - t0) / (reps * PAIRS));
                } else {
                    for (u32 r = 0; r < reps; r++)
                        for (u32 i = 0; i < PAIRS; i++) {
                            const HullView* a = &views[2 * i];
                            const HullView* b = &views[2 * i + 1];
                            v3 pa, pb;
                            peer_d[i] = peer_gjk(
                                [a](v3 d) { return peer_support_points(a->vertices, a->vertex_count, d); },
                                [b](v3 d) { return peer_support_points(b->vertices, b->vertex_count, d); }, &pa, &pb);
                        }
                    peer.push_back((double)(os_now_ns() - t0) / (reps * PAIRS));
                }
            }
            for (u32 i = 0; i < PAIRS; i++) worst = fmax(worst, fabs((double)our_d[i] - peer_d[i]));
        }
    }
    arena_destroy(arena);
    if (worst > 1e-3) state.SkipWithError("the distances differ from the peer's");
    state.counters["ours_pairs_per_s"] = 1e9 / bench_median(ours);
    state.counters["peer_pairs_per_s"] = 1e9 / bench_median(peer);
    state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    state.counters["largest_difference"] = worst;
    bench_load_report(state, &load, 1);
}

}  // namespace

// kind 0 sphere, 1 cube, 2 box corners; then the point count.
BENCHMARK(hull_bench_build)
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({0, 100000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({1, 100000})
    ->Args({2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 0 sse42, 1 avx, 2 avx2.
BENCHMARK(hull_bench_gjk_pairs)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
