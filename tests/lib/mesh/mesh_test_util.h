// Shared by the mesh tests: a scratch allocator per test, grids and index-list helpers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "lib/base.h"
#include "lib/mesh/mesh_corner_table.h"
#include "lib/rng.h"

// A w x h grid of quads as a triangle list over (w + 1) x (h + 1) vertices, row by row.
inline std::vector<u16> mesh_test_grid(u32 w, u32 h) {
    std::vector<u16> out;
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u16 a = (u16)(y * (w + 1) + x), b = (u16)(a + 1), c = (u16)(a + w + 1), d = (u16)(c + 1);
            out.insert(out.end(), {a, b, c, c, b, d});
        }
    return out;
}

// The triangles of a list, each as its least rotation (order of triangles kept).
inline std::vector<u16> mesh_test_canonical(const std::vector<u16>& list) {
    std::vector<u16> out(list.size());
    for (size_t t = 0; t + 2 < list.size(); t += 3) {
        std::vector<u16> best;
        for (u32 r = 0; r < 3; r++) {
            std::vector<u16> rot = {list[t + r], list[t + (r + 1) % 3], list[t + (r + 2) % 3]};
            if (best.empty() || rot < best) best = rot;
        }
        for (u32 k = 0; k < 3; k++) out[t + k] = best[k];
    }
    return out;
}

// Triangles of a list in a seeded random order.
inline std::vector<u16> mesh_test_shuffled(const std::vector<u16>& list, u64 seed) {
    Pcg32 g;
    pcg32_seed(&g, seed, 1);
    std::vector<u16> out = list;
    for (u32 t = (u32)out.size() / 3; t > 1; t--) {
        u32 j = pcg32_range_u32(&g, 0, t);
        for (u32 k = 0; k < 3; k++) std::swap(out[3 * (t - 1) + k], out[3 * j + k]);
    }
    return out;
}

// The corner table and traversal of a list, as both codec sides build them.
struct MeshTestOrder {
    MeshCornerTable table;
    std::vector<i32> order, reach;
};

inline MeshTestOrder mesh_test_order(const std::vector<u16>& list, u32 vertices, Allocator* a) {
    MeshTestOrder o;
    EXPECT_TRUE(mesh_corner_table_build(&o.table, list.data(), (u32)list.size(), vertices, a));
    o.order.resize(vertices);
    o.reach.resize(vertices);
    EXPECT_EQ(mesh_vertex_traversal(&o.table, vertices, o.order.data(), o.reach.data(), a), vertices);
    return o;
}

