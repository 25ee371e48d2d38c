// Cooked triangle meshes and terrain per CPU level against a textbook peer: a top-down
// median-split triangle hierarchy (bench/physics_peers.h, four triangles a leaf, rays by the slab
// test and Moller-Trumbore, box gathers by the box/triangle separating-axis test). Rows: the cook of
// 100k- and 1M-triangle grids with the binned surface-area split and with the midpoint split
// against the peer's build over the same vertices and indices; rays/s against both grids and a
// 1024 x 1024 terrain (the peer over the terrain's two million triangles); box gathers/s against
// both grids. Each row checks ours against the peer (the cook keeps every triangle; every ray hits
// or misses on both sides at the same fraction; every gather finds the same triangles, compared by
// the sum of their source numbers), interleaves the two over its rounds taking turns at going
// first, and reports the medians, the ratio (cook: our time over the peer's; rays and gathers: our
// rate over the peer's), a hash of our results (equal at every level: the blob's bytes, the hits,
// the gathered triangles) and the load. The scratch of a cook of 1M triangles is larger than a
// plain thread's scratch, so the benchmark thread gets a context with 1 GiB of it.
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "bench_util.h"
#include "engine/physics/physics_mesh_test_util.h"
#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/mesh_blob.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "lib/thread_context.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"
#include "physics_peers.h"

namespace {

constexpr u32 MESH_BENCH_ROUNDS = 5;
constexpr u32 MESH_BENCH_RAYS = 20000;
constexpr u32 MESH_BENCH_BOXES = 5000;
constexpr i32 MESH_BENCH_TERRAIN = 1024;

enum MeshBenchTarget : u32 {
    MB_GRID_100K,
    MB_GRID_1M,
    MB_TERRAIN,
};

// One target's data: the grid (or the terrain's samples), the peer's triangles and the queries.
struct MeshBenchTargetData {
    MeshTestData grid;
    std::vector<i16> heights;
    std::vector<u64> split;
    PeerTriangles peer;
    std::vector<v3> ray_from, ray_by;
    std::vector<aabb> boxes;
};

// 250 x 200 and 1000 x 500 cells, two triangles each.
MeshTestData mesh_bench_grid(u32 target) {
    return target == MB_GRID_100K ? mesh_test_grid(250, 200, 113, 0.5f) : mesh_test_grid(1000, 500, 114, 0.5f);
}

// Rays from 5 units above the surface (at most 10 below it), slanting by up to 3 units; boxes of
// half extents 0.5-2 around points of the surface.
void mesh_bench_queries(MeshBenchTargetData* t, f32 width, f32 depth, f32 top, f32 drop, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 9);
    for (u32 i = 0; i < MESH_BENCH_RAYS; i++) {
        t->ray_from.push_back(v3{pcg32_range_f32(&g, 0, width), top, pcg32_range_f32(&g, 0, depth)});
        t->ray_by.push_back(v3{pcg32_range_f32(&g, -3, 3), -drop, pcg32_range_f32(&g, -3, 3)});
    }
    for (u32 i = 0; i < MESH_BENCH_BOXES; i++) {
        v3 c = {pcg32_range_f32(&g, 0, width), pcg32_range_f32(&g, -0.5f, 0.5f), pcg32_range_f32(&g, 0, depth)};
        v3 h = {pcg32_range_f32(&g, 0.5f, 2), pcg32_range_f32(&g, 0.5f, 2), pcg32_range_f32(&g, 0.5f, 2)};
        t->boxes.push_back(aabb{peer_sub(c, h), peer_add(c, h)});
    }
}

// Heights of the terrain: long waves with seeded roughness, in units of 0.02.
void mesh_bench_terrain_samples(MeshBenchTargetData* t) {
    Pcg32 g;
    pcg32_seed(&g, 1024, 3);
    u32 n = MESH_BENCH_TERRAIN + 1;
    t->heights.resize((size_t)n * n);
    for (u32 r = 0; r < n; r++)
        for (u32 c = 0; c < n; c++)
            t->heights[(size_t)r * n + c] =
                (i16)(400.0f * sinf(0.05f * (f32)c) * cosf(0.07f * (f32)r) + pcg32_range_f32(&g, -20, 20));
    t->split.assign(((size_t)MESH_BENCH_TERRAIN * MESH_BENCH_TERRAIN + 63) / 64, 0);
    for (u64& w : t->split) w = ((u64)pcg32_next(&g) << 32) | pcg32_next(&g);
}

// The data of every target, made once: the peer's triangles for rays and gathers are built here,
// outside the timing (the cook rows time the peer's build on its own).
MeshBenchTargetData* mesh_bench_data(u32 target) {
    static MeshBenchTargetData* data[3];
    if (data[target]) return data[target];
    MeshBenchTargetData* t = new MeshBenchTargetData;
    if (target == MB_TERRAIN) {
        mesh_bench_terrain_samples(t);
        Arena* arena = arena_create_raw(QV_MB(512), 0);
        Collider c;
        if (!qv_sse42::physics_terrain_build(&c, t->heights.data(), MESH_BENCH_TERRAIN, MESH_BENCH_TERRAIN,
                                             v3{1, 0.02f, 1}, t->split.data(), nullptr, nullptr, arena))
            return nullptr;
        u32 triangles = 2u * MESH_BENCH_TERRAIN * MESH_BENCH_TERRAIN;
        t->peer.corners.resize(3 * (size_t)triangles);
        for (u32 i = 0; i < triangles; i++)
            qv_sse42::physics_terrain_triangle(&c.terrain, i, &t->peer.corners[3 * (size_t)i],
                                               &t->peer.corners[3 * (size_t)i + 1],
                                               &t->peer.corners[3 * (size_t)i + 2]);
        arena_destroy(arena);
        mesh_bench_queries(t, MESH_BENCH_TERRAIN, MESH_BENCH_TERRAIN, 20, 40, 3);
    } else {
        t->grid = mesh_bench_grid(target);
        for (u32 i : t->grid.indices) t->peer.corners.push_back(t->grid.vertices[i]);
        f32 cols = target == MB_GRID_100K ? 250 : 1000, rows = target == MB_GRID_100K ? 200 : 500;
        mesh_bench_queries(t, cols, rows, 5, 10, target + 1);
    }
    peer_triangles_build(&t->peer);
    data[target] = t;
    return t;
}

u64 mesh_bench_mix(u64 h, u64 v) {
    return (h ^ v) * 0x100000001b3ull;
}

u64 mesh_bench_bytes_hash(const void* data, u64 size) {
    u64 h = 1469598103934665603ull;
    for (u64 i = 0; i < size; i++) h = mesh_bench_mix(h, ((const u8*)data)[i]);
    return h;
}

// A ray's answer: the fraction (2 for a miss) and the source triangle.
struct MeshBenchHit {
    f32 fraction;
    u32 triangle;
};

struct MeshBenchGather {
    const u32* source;
    u64 sum;
};

i32 mesh_bench_gather_visit(u32 slot, const v3*, const v3*, const v3*, void* user) {
    MeshBenchGather* g = (MeshBenchGather*)user;
    g->sum += g->source[slot] + 1;
    return 1;
}

// Our side in the build `ns`: the cook (returns its nanoseconds, the blob in *blob), rays against
// a blob or a terrain, and gathers; answers go to the caller's arrays.
#define MESH_BENCH_OURS(ns)                                                                             \
    u64 mesh_bench_cook_##ns(const MeshTestData* m, i32 fast, Allocator* a, PhysicsMeshBlob** blob) {   \
        u64 t0 = os_now_ns();                                                                           \
        *blob = ns::physics_mesh_cook(m->vertices.data(), (u32)m->vertices.size(), m->indices.data(),   \
                                      m->triangle_count(), fast, a);                                    \
        return os_now_ns() - t0;                                                                        \
    }                                                                                                   \
    u64 mesh_bench_rays_##ns(const PhysicsMeshBlob* blob, const TerrainCollider* terrain,               \
                             const MeshBenchTargetData* t, MeshBenchHit* out) {                         \
        u64 t0 = os_now_ns();                                                                           \
        for (u32 i = 0; i < MESH_BENCH_RAYS; i++) {                                                     \
            PhysicsHit hit = {};                                                                        \
            i32 got = blob ? ns::physics_ray_mesh(blob, &t->ray_from[i], &t->ray_by[i], 1, &hit)        \
                           : ns::physics_ray_terrain(terrain, &t->ray_from[i], &t->ray_by[i], 1, &hit); \
            out[i] = got ? MeshBenchHit{hit.fraction, (u32)hit.feature} : MeshBenchHit{2.0f, ~0u};      \
        }                                                                                               \
        return os_now_ns() - t0;                                                                        \
    }                                                                                                   \
    u64 mesh_bench_gathers_##ns(const PhysicsMeshBlob* blob, const MeshBenchTargetData* t, u64* out) {  \
        u64 t0 = os_now_ns();                                                                           \
        for (u32 i = 0; i < MESH_BENCH_BOXES; i++) {                                                    \
            MeshBenchGather g = {phys_mesh_source_triangles(blob), 0};                                  \
            ns::physics_mesh_query_triangles(blob, &t->boxes[i], mesh_bench_gather_visit, &g);          \
            out[i] = g.sum;                                                                             \
        }                                                                                               \
        return os_now_ns() - t0;                                                                        \
    }
MESH_BENCH_OURS(qv_sse42)
MESH_BENCH_OURS(qv_avx)
MESH_BENCH_OURS(qv_avx2)

u64 mesh_bench_cook(i32 level, const MeshTestData* m, i32 fast, Allocator* a, PhysicsMeshBlob** blob) {
    if (level == 2) return mesh_bench_cook_qv_avx2(m, fast, a, blob);
    if (level == 1) return mesh_bench_cook_qv_avx(m, fast, a, blob);
    return mesh_bench_cook_qv_sse42(m, fast, a, blob);
}

u64 mesh_bench_rays(i32 level, const PhysicsMeshBlob* blob, const TerrainCollider* terrain,
                    const MeshBenchTargetData* t, MeshBenchHit* out) {
    if (level == 2) return mesh_bench_rays_qv_avx2(blob, terrain, t, out);
    if (level == 1) return mesh_bench_rays_qv_avx(blob, terrain, t, out);
    return mesh_bench_rays_qv_sse42(blob, terrain, t, out);
}

u64 mesh_bench_gathers(i32 level, const PhysicsMeshBlob* blob, const MeshBenchTargetData* t, u64* out) {
    if (level == 2) return mesh_bench_gathers_qv_avx2(blob, t, out);
    if (level == 1) return mesh_bench_gathers_qv_avx(blob, t, out);
    return mesh_bench_gathers_qv_sse42(blob, t, out);
}

Collider* mesh_bench_terrain(i32 level, Collider* out, MeshBenchTargetData* t, Arena* arena) {
    auto build = level == 2   ? &qv_avx2::physics_terrain_build
                 : level == 1 ? &qv_avx::physics_terrain_build
                              : &qv_sse42::physics_terrain_build;
    return build(out, t->heights.data(), MESH_BENCH_TERRAIN, MESH_BENCH_TERRAIN, v3{1, 0.02f, 1}, t->split.data(),
                 nullptr, nullptr, arena);
}

// The peer's build over the same vertices and indices: corners gathered, boxes, hierarchy.
u64 mesh_bench_peer_cook(const MeshTestData* m, PeerTriangles* out) {
    u64 t0 = os_now_ns();
    out->corners.resize(m->indices.size());
    for (size_t i = 0; i < m->indices.size(); i++) out->corners[i] = m->vertices[m->indices[i]];
    peer_triangles_build(out);
    return os_now_ns() - t0;
}

u64 mesh_bench_peer_rays(const MeshBenchTargetData* t, MeshBenchHit* out) {
    u64 t0 = os_now_ns();
    for (u32 i = 0; i < MESH_BENCH_RAYS; i++) {
        f32 f;
        u32 tri = peer_triangles_ray(&t->peer, t->ray_from[i], t->ray_by[i], &f);
        out[i] = tri == ~0u ? MeshBenchHit{2.0f, ~0u} : MeshBenchHit{f, tri};
    }
    return os_now_ns() - t0;
}

u64 mesh_bench_peer_gathers(const MeshBenchTargetData* t, u64* out) {
    u64 t0 = os_now_ns();
    const PeerTriangles* p = &t->peer;
    for (u32 i = 0; i < MESH_BENCH_BOXES; i++) {
        aabb box = t->boxes[i];
        v3 centre = peer_scale(peer_add(box.min, box.max), 0.5f), half = peer_scale(peer_sub(box.max, box.min), 0.5f);
        u64 sum = 0;
        peer_bvh_walk(
            &p->bvh, [&](const aabb& b) { return peer_box_overlap(b, box); },
            [&](u32 k) {
                if (peer_box_triangle(centre, half, p->corners[3 * k], p->corners[3 * k + 1], p->corners[3 * k + 2]))
                    sum += k + 1;
            });
        out[i] = sum;
    }
    return os_now_ns() - t0;
}

// The benchmark thread's context: a cook of 1M triangles needs about 230 MB of scratch.
void mesh_bench_context(void) {
    static ThreadContext ctx;
    static bool made = false;
    if (made) return;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_GB(1), QV_MB(4));
    tctx_set(&ctx);
    made = true;
}

bool mesh_bench_level_missing(benchmark::State& state, i32 level) {
    if (level <= os_cpu_level_detect()) return false;
    state.SkipWithError("this processor lacks the level");
    return true;
}

// Level, grid (0: 100k, 1: 1M), split (0: surface area, 1: midpoint).
void mesh_bench_cook_row(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 target = (u32)state.range(1);
    i32 fast = (i32)state.range(2);
    if (mesh_bench_level_missing(state, level)) return;
    mesh_bench_context();
    const MeshBenchTargetData* t = mesh_bench_data(target);
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    u64 hash = 0;
    u32 kept = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < MESH_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            for (u32 side = 0; side < 2; side++) {
                if ((side ^ (round & 1)) == 0) {
                    arena_reset(arena);
                    PhysicsMeshBlob* blob = nullptr;
                    ours.push_back((double)mesh_bench_cook(level, &t->grid, fast, &alloc, &blob));
                    if (!blob) {
                        state.SkipWithError("the cook failed");
                        arena_destroy(arena);
                        return;
                    }
                    kept = blob->triangle_count;
                    if (round + 1 == MESH_BENCH_ROUNDS)
                        hash = mesh_bench_bytes_hash(blob, physics_mesh_blob_size(blob->leaf_count));
                } else {
                    PeerTriangles p;
                    peer.push_back((double)mesh_bench_peer_cook(&t->grid, &p));
                }
            }
        }
    }
    arena_destroy(arena);
    if (kept != t->grid.triangle_count()) {
        state.SkipWithError("the cook lost triangles");
        return;
    }
    state.counters["ours_ms"] = bench_median(ours) / 1e6;
    state.counters["peer_ms"] = bench_median(peer) / 1e6;
    state.counters["ratio"] = bench_median(ours) / bench_median(peer);
    state.counters["hash"] = (double)(hash & 0xFFFFFFFF);
    bench_load_report(state, &load, 1);
}

// Level, target (0: 100k grid, 1: 1M grid, 2: terrain); our grids cooked with the surface-area
// split.
void mesh_bench_ray_row(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 target = (u32)state.range(1);
    if (mesh_bench_level_missing(state, level)) return;
    mesh_bench_context();
    MeshBenchTargetData* t = mesh_bench_data(target);
    if (!t) {
        state.SkipWithError("the terrain was refused");
        return;
    }
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    PhysicsMeshBlob* blob = nullptr;
    Collider terrain;
    if (target == MB_TERRAIN ? !mesh_bench_terrain(level, &terrain, t, arena)
                             : (mesh_bench_cook(level, &t->grid, 0, &alloc, &blob), !blob)) {
        state.SkipWithError("the target could not be made");
        arena_destroy(arena);
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    std::vector<MeshBenchHit> our_hits(MESH_BENCH_RAYS), peer_hits(MESH_BENCH_RAYS);
    for (auto _ : state) {
        for (u32 round = 0; round < MESH_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            for (u32 side = 0; side < 2; side++) {
                if ((side ^ (round & 1)) == 0)
                    ours.push_back((double)mesh_bench_rays(level, blob, &terrain.terrain, t, our_hits.data()));
                else
                    peer.push_back((double)mesh_bench_peer_rays(t, peer_hits.data()));
            }
        }
    }
    arena_destroy(arena);
    // Every ray hits on both sides or on neither, at the same fraction; rays through an edge that
    // two triangles share may name either of them.
    u64 hash = 1469598103934665603ull;
    u32 hits = 0, other_triangle = 0, disagree = 0;
    f32 worst = 0;
    for (u32 i = 0; i < MESH_BENCH_RAYS; i++) {
        const MeshBenchHit &a = our_hits[i], &b = peer_hits[i];
        hash = mesh_bench_mix(mesh_bench_mix(hash, __builtin_bit_cast(u32, a.fraction)), a.triangle);
        if ((a.fraction <= 1) != (b.fraction <= 1)) {
            disagree++;
            continue;
        }
        if (b.fraction > 1) continue;
        hits++;
        worst = fmaxf(worst, fabsf(a.fraction - b.fraction));
        other_triangle += a.triangle != b.triangle;
    }
    if (disagree || worst > 1e-5f) {
        state.SkipWithError("the hits differ from the peer's");
        state.counters["disagree"] = disagree;
        state.counters["largest_difference"] = worst;
        return;
    }
    state.counters["ours_rays_per_s"] = MESH_BENCH_RAYS * 1e9 / bench_median(ours);
    state.counters["peer_rays_per_s"] = MESH_BENCH_RAYS * 1e9 / bench_median(peer);
    state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    state.counters["hits"] = hits;
    state.counters["shared_edge_hits"] = other_triangle;
    state.counters["largest_difference"] = worst;
    state.counters["hash"] = (double)(hash & 0xFFFFFFFF);
    bench_load_report(state, &load, 1);
}

// Level, grid (0: 100k, 1: 1M), cooked with the surface-area split.
void mesh_bench_gather_row(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 target = (u32)state.range(1);
    if (mesh_bench_level_missing(state, level)) return;
    mesh_bench_context();
    const MeshBenchTargetData* t = mesh_bench_data(target);
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    PhysicsMeshBlob* blob = nullptr;
    mesh_bench_cook(level, &t->grid, 0, &alloc, &blob);
    if (!blob) {
        state.SkipWithError("the cook failed");
        arena_destroy(arena);
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    std::vector<u64> our_sums(MESH_BENCH_BOXES), peer_sums(MESH_BENCH_BOXES);
    for (auto _ : state) {
        for (u32 round = 0; round < MESH_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            for (u32 side = 0; side < 2; side++) {
                if ((side ^ (round & 1)) == 0)
                    ours.push_back((double)mesh_bench_gathers(level, blob, t, our_sums.data()));
                else
                    peer.push_back((double)mesh_bench_peer_gathers(t, peer_sums.data()));
            }
        }
    }
    arena_destroy(arena);
    u32 disagree = 0;
    u64 hash = 1469598103934665603ull;
    for (u32 i = 0; i < MESH_BENCH_BOXES; i++) {
        disagree += our_sums[i] != peer_sums[i];
        hash = mesh_bench_mix(hash, our_sums[i]);
    }
    if (disagree) {
        state.SkipWithError("the gathers differ from the peer's");
        state.counters["disagree"] = disagree;
        return;
    }
    state.counters["ours_per_s"] = MESH_BENCH_BOXES * 1e9 / bench_median(ours);
    state.counters["peer_per_s"] = MESH_BENCH_BOXES * 1e9 / bench_median(peer);
    state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    state.counters["hash"] = (double)(hash & 0xFFFFFFFF);
    bench_load_report(state, &load, 1);
}

}  // namespace

BENCHMARK(mesh_bench_cook_row)
    ->ArgsProduct({{0, 1, 2}, {MB_GRID_100K, MB_GRID_1M}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(mesh_bench_ray_row)
    ->ArgsProduct({{0, 1, 2}, {MB_GRID_100K, MB_GRID_1M, MB_TERRAIN}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(mesh_bench_gather_row)
    ->ArgsProduct({{0, 1, 2}, {MB_GRID_100K, MB_GRID_1M}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
