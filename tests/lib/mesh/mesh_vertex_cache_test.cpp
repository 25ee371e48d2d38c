/*
 * Checks that the vertex cache pass reorders triangles without changing them and lowers the miss
 * rate of a simulated FIFO cache, and that the fetch remap renumbers vertices by first use. Both
 * functions rewrite the index list in place, so the tests keep a copy or an expected list to
 * compare with.
 */
#include "lib/mesh/mesh_vertex_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mesh_test_util.h"
#include "support/test_arena.h"

namespace {

// Vertex transforms per triangle through a 16-entry FIFO cache.
f64 cache_acmr(const std::vector<u16>& list, u32 vertex_count) {
    // The clock advances on misses only, so clock - stamp counts insertions since a vertex
    // entered: 16 means 15 others followed and it is still cached, 17 means it was pushed out. The
    // start value of -1000 makes every first use a miss.
    std::vector<i64> stamp(vertex_count, -1000);
    i64 clock = 0;
    u32 misses = 0;
    for (u16 v : list) {
        if (clock - stamp[v] > 16) {
            misses++;
            stamp[v] = clock++;
        }
    }
    return (f64)misses / (list.size() / 3);
}

// Sorts whole triangles but leaves their corners as they are, so a pass that rotated a triangle
// would fail the comparison.
std::vector<std::vector<u16>> cache_triangles(const std::vector<u16>& list) {
    std::vector<std::vector<u16>> t;
    for (size_t i = 0; i + 2 < list.size(); i += 3) t.push_back({list[i], list[i + 1], list[i + 2]});
    std::sort(t.begin(), t.end());
    return t;
}

}  // namespace

TEST(MeshVertexCache, small_lists) {
    TestArena arena;
    struct Case {
        const char* pins;
        std::vector<u16> list;
        u32 vertices;
        std::vector<u16> expect;
    } cases[] = {
        {"one triangle stays", {2, 0, 1}, 3, {2, 0, 1}},
        {"disjoint triangles keep input order", {0, 1, 2, 3, 4, 5}, 6, {0, 1, 2, 3, 4, 5}},
        {"a vertex named twice by a degenerate triangle", {0, 0, 1, 1, 2, 3}, 4, {0, 0, 1, 1, 2, 3}},
        {"no vertices: unchanged", {0, 0, 0}, 0, {0, 0, 0}},
    };
    for (Case& c : cases) {
        mesh_optimize_vertex_cache(c.list.data(), (u32)c.list.size(), c.vertices, arena.get());
        EXPECT_EQ(c.list, c.expect) << c.pins;
    }
    EXPECT_FLOAT_EQ(mesh_vertex_cache_score(0, 1), 1.0f + 0.956f);
    EXPECT_FLOAT_EQ(mesh_vertex_cache_score(-1, 20), 0.489f);
}

TEST(MeshVertexCache, shuffled_grid_keeps_its_triangles_and_gains_locality) {
    TestArena arena;
    std::vector<u16> grid = mesh_test_grid(60, 60);
    u32 vertices = 61 * 61;
    std::vector<u16> shuffled = mesh_test_shuffled(grid, 11);
    std::vector<u16> optimised = shuffled;
    mesh_optimize_vertex_cache(optimised.data(), (u32)optimised.size(), vertices, arena.get());
    EXPECT_EQ(cache_triangles(optimised), cache_triangles(shuffled));
    EXPECT_LE(cache_acmr(optimised, vertices), cache_acmr(shuffled, vertices) / 3.0);
}

TEST(MeshVertexCache, fetch_remap_numbers_vertices_by_first_use) {
    std::vector<u16> list = {5, 2, 7, 7, 2, 0};
    std::vector<u32> remap(9);
    // First uses give 5 -> 0, 2 -> 1, 7 -> 2 and 0 -> 3, hence four used vertices. remap is
    // indexed by the old number, and unused vertices hold all ones.
    EXPECT_EQ(mesh_fetch_remap(list.data(), (u32)list.size(), 9, remap.data()), 4u);
    EXPECT_EQ(list, (std::vector<u16>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(remap[5], 0u);
    EXPECT_EQ(remap[0], 3u);
    for (u32 unused : {1u, 3u, 4u, 6u, 8u}) EXPECT_EQ(remap[unused], 0xFFFFFFFFu) << unused;
}
