// Hull building and GJK distance against Bullet (libbullet-dev, linked into this benchmark only):
// btConvexHullComputer on the same points (1k, 10k and 100k on a sphere and in a cube, and a box's
// corners), and btGjkPairDetector against our GJK distance between the same hull pairs at each CPU
// level. Each row interleaves the two over its rounds, checks that both give the same hull size or
// distance, and reports the medians, the ratio (ours / Bullet for time, ours / Bullet for pairs/s)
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

#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <LinearMath/btConvexHullComputer.h>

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
    u32 our_vertices = 0, peer_vertices = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < HULL_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            u64 t0 = os_now_ns();
            for (u32 r = 0; r < reps; r++) {
                arena_reset(arena);
                PhysicsHullBlob* blob = nullptr;
                HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
                if (hull_build(&desc, &alloc, &blob) != 0) state.SkipWithError("hull_build failed");
                our_vertices = blob ? blob->vertex_count : 0;
            }
            u64 t1 = os_now_ns();
            for (u32 r = 0; r < reps; r++) {
                btConvexHullComputer computer;
                computer.compute(&cloud[0].x, (int)sizeof(v3), (int)cloud.size(), 0, 0);
                peer_vertices = (u32)computer.vertices.size();
            }
            u64 t2 = os_now_ns();
            ours.push_back((double)(t1 - t0) / reps);
            peer.push_back((double)(t2 - t1) / reps);
        }
    }
    arena_destroy(arena);
    // Bullet keeps every hull point; ours stops at 128 vertices (44 after the rebuild), so only
    // the box must agree.
    if (kind == 2 && our_vertices != peer_vertices) state.SkipWithError("the box hulls differ");
    state.counters["ours_us"] = bench_median(ours) / 1000.0;
    state.counters["bullet_us"] = bench_median(peer) / 1000.0;
    state.counters["ratio"] = bench_median(ours) / bench_median(peer);
    state.counters["our_vertices"] = our_vertices;
    state.counters["bullet_vertices"] = peer_vertices;
    bench_load_report(state, &load, 1);
}

// One cold GJK distance (empty cache) in the build of `level`.
#define HULL_BENCH_GJK(ns)                                                        \
    do {                                                                          \
        ns::PhysicsDistanceProxy pa = {a->vertices, a->vertex_count, 0, a};       \
        ns::PhysicsDistanceProxy pb = {b->vertices, b->vertex_count, 0, b};       \
        ns::PhysicsSimplexCache cache = {};                                       \
        ns::PhysicsGjkOutput out;                                                 \
        ns::physics_gjk_distance(&out, &pa, &pb, &cache);                         \
        return out.distance;                                                      \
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
    std::vector<btConvexHullShape*> shapes;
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
        const HullView& v = views.back();
        btConvexHullShape* shape = new btConvexHullShape(&v.vertices[0].x, (int)v.vertex_count, (int)sizeof(v3));
        shape->setMargin(0);
        shapes.push_back(shape);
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
            u64 t0 = os_now_ns();
            for (u32 r = 0; r < reps; r++)
                for (u32 i = 0; i < PAIRS; i++) our_d[i] = hull_bench_gjk(level, &views[2 * i], &views[2 * i + 1]);
            u64 t1 = os_now_ns();
            for (u32 r = 0; r < reps; r++)
                for (u32 i = 0; i < PAIRS; i++) {
                    btVoronoiSimplexSolver simplex;
                    btGjkPairDetector detector(shapes[2 * i], shapes[2 * i + 1], &simplex, nullptr);
                    btGjkPairDetector::ClosestPointInput input;
                    input.m_transformA.setIdentity();
                    input.m_transformB.setIdentity();
                    btPointCollector collector;
                    detector.getClosestPoints(input, collector, nullptr);
                    peer_d[i] = collector.m_distance;
                }
            u64 t2 = os_now_ns();
            for (u32 i = 0; i < PAIRS; i++) worst = fmax(worst, fabs((double)our_d[i] - peer_d[i]));
            ours.push_back((double)(t1 - t0) / (reps * PAIRS));
            peer.push_back((double)(t2 - t1) / (reps * PAIRS));
        }
    }
    for (btConvexHullShape* s : shapes) delete s;
    arena_destroy(arena);
    if (worst > 1e-3) state.SkipWithError("the distances differ from Bullet's");
    state.counters["ours_pairs_per_s"] = 1e9 / bench_median(ours);
    state.counters["bullet_pairs_per_s"] = 1e9 / bench_median(peer);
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
