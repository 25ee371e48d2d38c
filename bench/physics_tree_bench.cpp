// The physics AABB tree per CPU level against a textbook peer on the same 100k boxes of mixed
// sizes: a top-down median-split hierarchy (bench/physics_peers.h, one box a leaf). Rows:
// insertion of every box into an empty tree (the peer builds over all of them), moving 10k of them
// and enlarging 10k in place with the refit (the peer changes the same boxes and refits), a full
// rebuild on 1, 2, 4 and 8 lanes (the peer builds again on one lane), and 1000 box queries, sphere
// queries and segment casts (the peer walks its hierarchy with the same overlap, point distance
// and slab tests). The walks are checked against the peer: the same boxes found (the sum of their
// numbers). Each row interleaves the two over its rounds
// (taking turns at going first) and reports medians as items per second, the ratio (the peer's
// time over ours), a hash of our results (equal at every level) and the load.
#include <benchmark/benchmark.h>
#include <math.h>

#include <thread>
#include <vector>

#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "lib/allocator_tlsf.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_cpu_level.h"
#include "os/os_time.h"
#include "physics_peers.h"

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

u32 tree_bench_count(u32, u64 user, void* context) {
    *(u64*)context += user + 1;
    return 1;
}

f32 tree_bench_sphere(f32 r, u32, u64 user, void* context) {
    *(u64*)context += user + 1;
    return r;
}

// The cast hands every box the segment touches to the callback with the current fraction, which
// it keeps: every such box is counted.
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
            ns::phys_tree_rebuild_begin(&tree, &scratch, nullptr);                                                \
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

// The peer's side of the same row: every row builds the median-split hierarchy (one box a leaf,
// as our tree keeps them); the move and enlarge rows change the boxes and refit, the rebuild rows
// build again on one lane, the walks run on the built hierarchy. *sum gets the sum of item + 1
// over the boxes a walk finds (our hash of the same walk).
u64 tree_bench_peer(u32 row, const TreeBenchData* d, u64* sum) {
    std::vector<aabb> boxes = d->boxes;
    PeerBvh bvh;
    u64 t0 = os_now_ns(), t1 = t0, s = 0;
    peer_bvh_build(&bvh, boxes.data(), TREE_BENCH_PROXIES, 1);
    t1 = os_now_ns();
    if (row == TB_MOVE || row == TB_ENLARGE) {
        t0 = os_now_ns();
        for (u32 i = 0; i < TREE_BENCH_MOVES; i++) {
            if (row == TB_MOVE) {
                boxes[i * 7] = d->moved[i];
            } else {
                boxes[i * 7].max.x += 0.5f;
            }
        }
        peer_bvh_refit(&bvh, boxes.data());
        t1 = os_now_ns();
    } else if (row >= TB_REBUILD_1 && row <= TB_REBUILD_8) {
        t0 = os_now_ns();
        peer_bvh_build(&bvh, boxes.data(), TREE_BENCH_PROXIES, 1);
        t1 = os_now_ns();
    } else if (row != TB_INSERT) {
        t0 = os_now_ns();
        for (u32 q = 0; q < TREE_BENCH_QUERIES; q++) {
            if (row == TB_QUERY_BOX) {
                aabb qb = d->queries[q];
                peer_bvh_walk(
                    &bvh, [&](const aabb& b) { return peer_box_overlap(b, qb); }, [&](u32 i) { s += i + 1; });
            } else if (row == TB_QUERY_SPHERE) {
                v3 c = d->ray_from[q];
                peer_bvh_walk(
                    &bvh, [&](const aabb& b) { return peer_point_box_dist_sq(c, b) < 25.0f; },
                    [&](u32 i) { s += i + 1; });
            } else {
                v3 f = d->ray_from[q], inv = peer_inverse(d->ray_by[q]);
                peer_bvh_walk(
                    &bvh, [&](const aabb& b) { return peer_slab(b, f, inv, 1.0f) >= 0; }, [&](u32 i) { s += i + 1; });
            }
        }
        t1 = os_now_ns();
    }
    *sum = s;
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
    u64 hash = 0, sum = 0;
    for (auto _ : state) {
        for (u32 round = 0; round < TREE_BENCH_ROUNDS; round++) {
            bench_load_sample(&load);
            // Taking turns at going first.
            for (u32 side = 0; side < 2; side++) {
                if ((side ^ (round & 1)) == 0)
                    ours.push_back((double)tree_bench_ours(level, row, &d, &hash));
                else
                    peer.push_back((double)tree_bench_peer(row, &d, &sum));
            }
        }
    }
    // The walks must find the boxes the peer finds (the sum of their numbers).
    if (row >= TB_QUERY_BOX && hash != sum) {
        state.SkipWithError("the walk found other boxes than the peer");
        return;
    }
    state.counters["ours_per_s"] = items * 1e9 / bench_median(ours);
    state.counters["peer_per_s"] = items * 1e9 / bench_median(peer);
    state.counters["ratio"] = bench_median(peer) / bench_median(ours);
    state.counters["hash"] = (double)(hash & 0xFFFFFFFF);
    bench_load_report(state, &load, row >= TB_REBUILD_1 && row <= TB_REBUILD_8 ? 1u << (row - TB_REBUILD_1) : 1u);
}

}  // namespace

BENCHMARK(tree_bench_row)
    ->ArgsProduct({{0, 1, 2},
                   {TB_INSERT, TB_MOVE, TB_ENLARGE, TB_REBUILD_1, TB_REBUILD_2, TB_REBUILD_4, TB_REBUILD_8,
                    TB_QUERY_BOX, TB_QUERY_SPHERE, TB_CAST}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
