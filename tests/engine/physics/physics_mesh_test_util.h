// Meshes for the cooked-mesh tests, fuzz entries and level checks: seeded grids and soups, the
// cube, and a chain of triangles whose midpoint tree is as deep as asked.
#pragma once

#include <math.h>

#include <vector>

#include "engine/physics_dispatch/physics_types.h"
#include "lib/rng.h"

struct MeshTestData {
    std::vector<v3> vertices;
    std::vector<u32> indices;
    u32 triangle_count() const { return (u32)(indices.size() / 3); }
};

inline f32 mesh_test_rand(Pcg32* g, f32 lo, f32 hi) {
    return lo + (hi - lo) * (f32)pcg32_range_u32(g, 0, 1u << 20) / (f32)(1u << 20);
}

// cols x rows cells of side 1 in the x-z plane, heights jittered by `noise`, two triangles per cell
// facing +y.
inline MeshTestData mesh_test_grid(u32 cols, u32 rows, u64 seed, f32 noise) {
    Pcg32 g;
    pcg32_seed(&g, seed, 5);
    MeshTestData m;
    for (u32 r = 0; r <= rows; r++)
        for (u32 c = 0; c <= cols; c++) m.vertices.push_back(v3{(f32)c, mesh_test_rand(&g, -noise, noise), (f32)r});
    for (u32 r = 0; r < rows; r++)
        for (u32 c = 0; c < cols; c++) {
            u32 i = r * (cols + 1) + c, right = i + 1, down = i + cols + 1;
            const u32 tri[6] = {i, down, right, right, down, down + 1};
            m.indices.insert(m.indices.end(), tri, tri + 6);
        }
    return m;
}

// Separate triangles of size about 2 in a cube of side `spread`.
inline MeshTestData mesh_test_soup(u64 seed, u32 count, f32 spread) {
    Pcg32 g;
    pcg32_seed(&g, seed, 7);
    MeshTestData m;
    for (u32 t = 0; t < count; t++) {
        v3 c = {mesh_test_rand(&g, 0, spread), mesh_test_rand(&g, 0, spread), mesh_test_rand(&g, 0, spread)};
        for (u32 k = 0; k < 3; k++) {
            m.vertices.push_back(
                v3{c.x + mesh_test_rand(&g, -1, 1), c.y + mesh_test_rand(&g, -1, 1), c.z + mesh_test_rand(&g, -1, 1)});
            m.indices.push_back(3 * t + k);
        }
    }
    return m;
}

// The unit cube [0, 1]^3 as 12 outward-wound triangles.
inline MeshTestData mesh_test_cube() {
    MeshTestData m;
    for (u32 i = 0; i < 8; i++) m.vertices.push_back(v3{(f32)(i & 1), (f32)((i >> 1) & 1), (f32)((i >> 2) & 1)});
    const u32 quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        const u32 tri[6] = {q[0], q[1], q[2], q[0], q[2], q[3]};
        m.indices.insert(m.indices.end(), tri, tri + 6);
    }
    return m;
}

// `count` triangles (at most 276) in planes x = -2^(126 - k) (2^127 would overflow the box centre): each midpoint split
// cuts off the lowest one, so the tree is count - 7 levels deep.
inline MeshTestData mesh_test_chain(u32 count) {
    MeshTestData m;
    for (u32 k = 0; k < count; k++) {
        f32 x = -ldexpf(1.0f, 126 - (i32)k);
        m.vertices.push_back(v3{x, 0, 0});
        m.vertices.push_back(v3{x, 1, 0});
        m.vertices.push_back(v3{x, 0, 1});
        for (u32 c = 0; c < 3; c++) m.indices.push_back(3 * k + c);
    }
    return m;
}
