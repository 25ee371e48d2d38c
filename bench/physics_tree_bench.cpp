// The physics AABB tree per CPU level against Bullet's btDbvt (libbullet-dev, linked into this
// benchmark only) on the same 100k boxes of mixed sizes: insertion of every box into an empty tree,
// moving 10k of them, enlarging 10k in place with the refit (no Bullet row: btDbvt has no in-place
// enlarge, its update is the move row), a full rebuild on 1, 2, 4 and 8 lanes against
// btDbvt::optimizeTopDown on one lane, and 1000 box queries (btDbvt::collideTV), sphere queries
// (collideTV on the sphere's box: Bullet has no sphere walk) and segment casts (btDbvt::rayTest).
// Each row interleaves the two over its rounds and reports medians as items per second, the ratio
// (ours over Bullet's items per second), a hash of our results (equal at every level) and the load.
#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "lib/allocator_tlsf.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"

namespace {

constexpr u32 TREE_BENCH_PROXIES = 100000;
constexpr u32 TREE_BENCH_MOVES = 10000;
constexpr u32 TREE_BENCH_QUERIES = 1000;
constexpr u32 TREE_BENCH_ROUNDS = 5;

enum TreeBenchRow : u32 {
    TB_INSERT,
    TB_MOVE,
    TB_ENLARGE,
    TB_REBUILD_1,
    TB_REBUILD_2,
    TB_REBUILD_4,
    TB_REBUILD_8,
    TB_QUERY_BOX,
    TB_QUERY_SPHERE,
    TB_CAST,
};

struct TreeBenchData {
    std::vector<aabb> boxes, moved, queries;
    std::vector<v3> ray_from, ray_by;
};

struct TreeBenchCount : btDbvt::ICollide {
    u64 hits = 0;
    void Process(const btDbvtNode*) override { hits++; }
};

btDbvtVolume tree_bench_volume(aabb b) {
    return btDbvtVolume::FromMM(btVector3(b.min.x, b.min.y, b.min.z), btVector3(b.max.x, b.max.y, b.max.z));
}

u32 tree_bench_count(u32, u64 user, void* context) {
    *(u64*)context += user + 1;
    return 1;
}

f32 tree_bench_sphere(f32 r, u32, u64 user, void* context) {
    *(u64*)context += user + 1;
    return r;
}

f32 tree_bench_cast(f32 t, u32, u64 user, void* context) {
    *(u64*)context += user + 1;
    return t;
}

// One timed run of our side in build `ns`: the tree is made from scratch for the rows that change
// it, outside the timing; returns the nanoseconds and a hash of the answers.
#define TREE_BENCH_OURS(ns)                                                                                       \
    u64 tree_bench_ours_##ns(u32 row, const TreeBenchData* d, u64* hash) {                                        \
        TlsfHeap* heap = tlsf_create(QV_GB(1), QV_MB(1), __FILE__, __LINE__);                                     \
        Allocator a;                                                                                              \
        tlsf_allocator(&a, heap);                                                                                 \
        ns::PhysTree tree;                                                                                        \
        ns::phys_tree_init(&tree, TREE_BENCH_PROXIES, &a);                                                        \
        TempAllocScope scope;                                                                                     \
        Allocator scratch = ns::physics_scratch_begin(&scope, nullptr);                                           \
        u64 t0 = os_now_ns(), t1 = t0, h = 0;                                                                     \
        if (row == TB_INSERT) t0 = os_now_ns();                                                                   \
        for (u32 i = 0; i < TREE_BENCH_PROXIES; i++) ns::phys_tree_proxy_create(&tree, d->boxes[i], 1, i, 0);     \
        if (row == TB_INSERT) {                                                                                   \
            t1 = os_now_ns();                                                                                     \
            h = tree.nodes[0].height_or_user;                                                                     \
        } else if (row == TB_MOVE) {                                                                              \
            t0 = os_now_ns();                                                                                     \
            for (u32 i = 0; i < TREE_BENCH_MOVES; i++) ns::phys_tree_proxy_move(&tree, i * 7, d->moved[i], 1);    \
            t1 = os_now_ns();                                                                                     \
            h = tree.nodes[0].height_or_user;                                                                     \
        } else if (row == TB_ENLARGE) {                                                                           \
            t0 = os_now_ns();                                                                                     \
            for (u32 i = 0; i < TREE_BENCH_MOVES; i++) {                                                          \
                aabb b = d->boxes[i * 7];                                                                         \
                b.max.x += 0.5f;                                                                                  \
                ns::phys_tree_proxy_enlarge(&tree, i * 7, b);                                                     \
            }                                                                                                     \
            ns::phys_tree_refit_marked(&tree, &scratch);                                                          \
            t1 = os_now_ns();                                                                                     \
        } else if (row <= TB_REBUILD_8) {                                                                         \
            u32 lanes = 1u << (row - TB_REBUILD_1);                                                               \
            tree.needs_rebuild = 1;                                                                               \
            ns::phys_tree_rebuild_reserve(&tree);                                                                 \
            t0 = os_now_ns();                                                                                     \
            ns::phys_tree_rebuild_begin(&tree, &scratch);                                                         \
            std::vector<std::thread> helpers;                                                                     \
            auto work = [&tree]() {                                                                               \
                TempAllocScope s;                                                                                 \
                Allocator lane = ns::physics_scratch_begin(&s, nullptr);                                          \
                while (__atomic_load_n(&tree.copies_done, __ATOMIC_ACQUIRE) < (i32)tree.item_count)               \
                    ns::phys_tree_rebuild_work(&tree, &lane);                                                     \
                ns::physics_scratch_end(&s);                                                                      \
            };                                                                                                    \
            for (u32 l = 1; l < lanes; l++) helpers.emplace_back(work);                                           \
            work();                                                                                               \
            for (std::thread & t : helpers) t.join();                                                             \
            ns::phys_tree_rebuild_end(&tree);                                                                     \
            t1 = os_now_ns();                                                                                     \
            h = tree.nodes[0].height_or_user;                                                                     \
        } else {                                                                                                  \
            tree.needs_rebuild = 1;                                                                               \
            ns::phys_tree_rebuild_reserve(&tree);                                                                 \
            ns::phys_tree_rebuild_run(&tree, &scratch);                                                           \
            t0 = os_now_ns();                                                                                     \
            for (u32 q = 0; q < TREE_BENCH_QUERIES; q++) {                                                        \
                if (row == TB_QUERY_BOX)                                                                          \
                    ns::physics_tree_query_aabb(&tree, d->queries[q], ~0ull, 0, tree_bench_count, &h);            \
                else if (row == TB_QUERY_SPHERE)                                                                  \
                    ns::physics_tree_query_sphere(&tree, d->ray_from[q], 25.0f, ~0ull, 0, tree_bench_sphere, &h); \
                else                                                                                              \
                    ns::physics_tree_cast_segment(&tree, d->ray_from[q], d->ray_by[q], 1.0f, ~0ull, 0,            \
                                                  tree_bench_cast, &h);                                           \
            }                                                                                                     \
            t1 = os_now_ns();                                                                                     \
        }                                                                                                         \
        ns::physics_scratch_end(&scope);                                                                          \
        ns::phys_tree_destroy(&tree);                                                                             \
        tlsf_destroy(heap);                                                                                       \
        *hash = h;                                                                                                \
        return t1 - t0;                                                                                           \
    }
TREE_BENCH_OURS(qv_sse42)
TREE_BENCH_OURS(qv_avx)
TREE_BENCH_OURS(qv_avx2)

u64 tree_bench_ours(i32 level, u32 row, const TreeBenchData* d, u64* hash) {
    if (level == 2) return tree_bench_ours_qv_avx2(row, d, hash);
    if (level == 1) return tree_bench_ours_qv_avx(row, d, hash);
    return tree_bench_ours_qv_sse42(row, d, hash);
}

// Bullet's side of the same row (the rebuild rows all against optimizeTopDown on one lane).
u64 tree_bench_peer(u32 row, const TreeBenchData* d, u64* hits) {
    btDbvt tree;
    std::vector<btDbvtNode*> leaves(TREE_BENCH_PROXIES);
    u64 t0 = os_now_ns(), t1 = t0;
    for (u32 i = 0; i < TREE_BENCH_PROXIES; i++) leaves[i] = tree.insert(tree_bench_volume(d->boxes[i]), nullptr);
    t1 = os_now_ns();
    TreeBenchCount count;
    if (row == TB_MOVE || row == TB_ENLARGE) {
        t0 = os_now_ns();
        for (u32 i = 0; i < TREE_BENCH_MOVES; i++) {
            btDbvtVolume v = tree_bench_volume(d->moved[i]);
            tree.update(leaves[i * 7], v);
        }
        t1 = os_now_ns();
    } else if (row >= TB_REBUILD_1 && row <= TB_REBUILD_8) {
        t0 = os_now_ns();
        tree.optimizeTopDown();
        t1 = os_now_ns();
    } else if (row != TB_INSERT) {
        tree.optimizeTopDown();
        t0 = os_now_ns();
        for (u32 q = 0; q < TREE_BENCH_QUERIES; q++) {
            if (row == TB_QUERY_BOX) {
                tree.collideTV(tree.m_root, tree_bench_volume(d->queries[q]), count);
            } else if (row == TB_QUERY_SPHERE) {
                v3 c = d->ray_from[q];
                tree.collideTV(tree.m_root,
                               tree_bench_volume(aabb{{c.x - 5, c.y - 5, c.z - 5}, {c.x + 5, c.y + 5, c.z + 5}}),
                               count);
            } else {
                v3 f = d->ray_from[q], b = d->ray_by[q];
                btDbvt::rayTest(tree.m_root, btVector3(f.x, f.y, f.z), btVector3(f.x + b.x, f.y + b.y, f.z + b.z),
                                count);
            }
        }
        t1 = os_now_ns();
    }
    *hits = count.hits;
    return t1 - t0;
}

aabb tree_bench_box(Pcg32* g) {
    v3 c = {pcg32_range_f32(g, -500, 500), pcg32_range_f32(g, -500, 500), pcg32_range_f32(g, -500, 500)};
    f32 size = pcg32_range_f32(g, 0, 1) < 0.05f ? 20.0f : 2.0f;
    v3 h = {pcg32_range_f32(g, 0.1f, size), pcg32_range_f32(g, 0.1f, size), pcg32_range_f32(g, 0.1f, size)};
    return aabb{{c.x - h.x, c.y - h.y, c.z - h.z}, {c.x + h.x, c.y + h.y, c.z + h.z}};
}

void tree_bench_row(benchmark::State& state) {
    i32 level = (i32)state.range(0);
    u32 row = (u32)state.range(1);
    if (level > os_cpu_level_detect()) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    TreeBenchData d;
    Pcg32 g;
    pcg32_seed(&g, 2024, 11);
    for (u32 i = 0; i < TREE_BENCH_PROXIES; i++) d.boxes.push_back(tree_bench_box(&g));
    for (u32 i = 0; i < TREE_BENCH_MOVES; i++) d.moved.push_back(tree_bench_box(&g));
    for (u32 i = 0; i < TREE_BENCH_QUERIES; i++) {
        aabb q = tree_bench_box(&g);
        q.max = v3{q.max.x + 10, q.max.y + 10, q.max.z + 10};
        d.queries.push_back(q);
        d.ray_from.push_back(
            v3{pcg32_range_f32(&g, -500, 500), pcg32_range_f32(&g, -500, 500), pcg32_range_f32(&g, -500, 500)});
        d.ray_by.push_back(
            v3{pcg32_range_f32(&g, -100, 100), pcg32_range_f32(&g, -100, 100), pcg32_range_f32(&g, -100, 100)});
    }
    u32 items = row == TB_INSERT      ? TREE_BENCH_PROXIES
                : row <= TB_ENLARGE   ? TREE_BENCH_MOVES
                : row <= TB_REBUILD_8 ? 1
                                      : TREE_BENCH_QUERIES;
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer;
    u64 hash = 0, hits = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < TREE_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            ours.push_back((double)tree_bench_ours(level, row, &d, &hash));
            if (row != TB_ENLARGE) peer.push_back((double)tree_bench_peer(row, &d, &hits));
        }
    }
    state.counters["ours_per_s"] = items * 1e9 / bench_median(ours);
    if (!peer.empty()) {
        state.counters["bullet_per_s"] = items * 1e9 / bench_median(peer);
        state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    }
    state.counters["hash"] = (double)(hash & 0xFFFFFFFF);
    state.counters["bullet_hits"] = (double)hits;
    bench_load_report(state, &load, row >= TB_REBUILD_1 && row <= TB_REBUILD_8 ? 1u << (row - TB_REBUILD_1) : 1u);
}

}  // namespace

BENCHMARK(tree_bench_row)
    ->ArgsProduct({{0, 1, 2},
                   {TB_INSERT, TB_MOVE, TB_ENLARGE, TB_REBUILD_1, TB_REBUILD_2, TB_REBUILD_4, TB_REBUILD_8,
                    TB_QUERY_BOX, TB_QUERY_SPHERE, TB_CAST}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
