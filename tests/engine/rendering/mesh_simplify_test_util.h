// Fixtures of the mesh simplifier tests: seeded procedural meshes (sphere, torus, grids with a UV
// seam and holes, pieces), an arena allocator for one call, and a brute-force surface distance.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "engine/rendering/internal/mesh_simplify_internal.h"
#include "engine/rendering/mesh_simplify.h"
#include "lib/memory.h"
#include "lib/rng.h"

namespace ms_test {

// Vertex records of kFloats floats: position, then two attribute floats (u, v).
constexpr u32 kFloats = 5;
constexpr u32 kStride = kFloats * 4;

struct Mesh {
    std::vector<f32> verts;  // kFloats per vertex
    std::vector<u32> idx;
    u32 vertex_count() const { return (u32)(verts.size() / kFloats); }
    const f32* pos(u32 v) const { return &verts[(size_t)v * kFloats]; }
    u32 add(f32 x, f32 y, f32 z, f32 u = 0.0f, f32 v = 0.0f) {
        verts.insert(verts.end(), {x, y, z, u, v});
        return vertex_count() - 1;
    }
    void tri(u32 a, u32 b, u32 c) { idx.insert(idx.end(), {a, b, c}); }
};

// An arena for one simplifier call; the Allocator lives as long as the fixture.
struct MsArena {
    Arena* arena;
    Allocator allocator;
    MsArena() : arena(ARENA_CREATE(QV_GB(2), 0)) { arena_allocator(&allocator, arena); }
    ~MsArena() { arena_destroy(arena); }
    MsArena(const MsArena&) = delete;
    MsArena& operator=(const MsArena&) = delete;
};

// Deterministic noise in [-1, 1) from an integer seed.
inline f32 noise(u32 seed) {
    return (f32)(splitmix64(seed) >> 40) / (f32)(1u << 23) - 1.0f;
}

// A closed sphere without duplicate positions: rings of `segments` vertices and two poles.
inline Mesh sphere(u32 rings, u32 segments, f32 radius = 1.0f, f32 jitter = 0.0f, u32 seed = 1) {
    Mesh m;
    u32 top = m.add(0, 0, radius);
    for (u32 r = 1; r < rings; ++r) {
        f32 th = 3.14159265f * (f32)r / (f32)rings;
        for (u32 s = 0; s < segments; ++s) {
            f32 ph = 6.2831853f * (f32)s / (f32)segments;
            f32 rr = radius * (1.0f + jitter * noise(seed * 7919u + r * segments + s));
            m.add(rr * sinf(th) * cosf(ph), rr * sinf(th) * sinf(ph), rr * cosf(th), (f32)s / segments, (f32)r / rings);
        }
    }
    u32 bottom = m.add(0, 0, -radius);
    auto at = [&](u32 r, u32 s) { return 1 + (r - 1) * segments + s % segments; };
    for (u32 s = 0; s < segments; ++s) m.tri(top, at(1, s), at(1, s + 1));
    for (u32 r = 1; r + 1 < rings; ++r) {
        for (u32 s = 0; s < segments; ++s) {
            m.tri(at(r, s), at(r + 1, s), at(r + 1, s + 1));
            m.tri(at(r, s), at(r + 1, s + 1), at(r, s + 1));
        }
    }
    for (u32 s = 0; s < segments; ++s) m.tri(bottom, at(rings - 1, s + 1), at(rings - 1, s));
    return m;
}

inline Mesh torus(u32 major, u32 minor, f32 big = 1.0f, f32 small = 0.35f) {
    Mesh m;
    for (u32 i = 0; i < major; ++i) {
        f32 a = 6.2831853f * (f32)i / (f32)major;
        for (u32 j = 0; j < minor; ++j) {
            f32 b = 6.2831853f * (f32)j / (f32)minor;
            f32 r = big + small * cosf(b);
            m.add(r * cosf(a), r * sinf(a), small * sinf(b), (f32)i / major, (f32)j / minor);
        }
    }
    auto at = [&](u32 i, u32 j) { return (i % major) * minor + j % minor; };
    for (u32 i = 0; i < major; ++i) {
        for (u32 j = 0; j < minor; ++j) {
            m.tri(at(i, j), at(i + 1, j), at(i + 1, j + 1));
            m.tri(at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    }
    return m;
}

// A (nx × ny)-quad grid on z = height(x, y). With seam_column in 1..nx-1 the vertices of that column
// are duplicated: the left side's copies keep u = 1, the right side's get u = 0 (a UV seam). Quads
// for which hole(x, y) is true are left out.
struct GridDesc {
    u32 nx = 8, ny = 8;
    u32 seam_column = 0;  // 0: no seam
    f32 bump = 0.0f;      // height noise amplitude
    u32 seed = 1;
    bool (*hole)(u32, u32) = nullptr;
};

inline Mesh grid(const GridDesc& d) {
    Mesh m;
    std::vector<u32> left((size_t)(d.nx + 1) * (d.ny + 1)), right(left.size());
    for (u32 y = 0; y <= d.ny; ++y) {
        for (u32 x = 0; x <= d.nx; ++x) {
            f32 z = d.bump * noise(d.seed * 104729u + y * (d.nx + 1) + x);
            f32 u = (f32)x / d.nx;
            size_t k = (size_t)y * (d.nx + 1) + x;
            bool seam = d.seam_column && x == d.seam_column;
            left[k] = m.add((f32)x, (f32)y, z, seam ? 1.0f : u, (f32)y / d.ny);
            right[k] = seam ? m.add((f32)x, (f32)y, z, 0.0f, (f32)y / d.ny) : left[k];
        }
    }
    for (u32 y = 0; y < d.ny; ++y) {
        for (u32 x = 0; x < d.nx; ++x) {
            if (d.hole && d.hole(x, y)) continue;
            // Quads right of the seam use the right-hand copies of the seam column.
            const std::vector<u32>& side = d.seam_column && x >= d.seam_column ? right : left;
            u32 a = side[(size_t)y * (d.nx + 1) + x], b = side[(size_t)y * (d.nx + 1) + x + 1];
            u32 c = side[(size_t)(y + 1) * (d.nx + 1) + x + 1], e = side[(size_t)(y + 1) * (d.nx + 1) + x];
            m.tri(a, b, c);
            m.tri(a, c, e);
        }
    }
    return m;
}

// A 4 × 3 grid with a UV seam down column 2: copies on the left keep u = 1, on the right u = 0.
inline Mesh seam_grid() {
    GridDesc d;
    d.nx = 4, d.ny = 3, d.seam_column = 2;
    return grid(d);
}

// Vertex of the seam grid at column 2, row y: left copy, then right copy.
inline u32 seam_left(u32 y) {
    return y * 6 + 2;
}
inline u32 seam_right(u32 y) {
    return y * 6 + 3;
}

// Topology of a mesh through the simplifier's own first steps.
struct Topology {
    std::vector<u32> offsets, remap, wedge, loop, loopback;
    std::vector<SimplifyHalfEdge> edges;
    std::vector<u8> kinds;
    SimplifyAdjacency adjacency() { return {offsets.data(), edges.data()}; }
};

inline Topology classify(const Mesh& m, const u8* flags = nullptr, u32 options = 0) {
    Topology t;
    u32 V = m.vertex_count();
    t.offsets.resize(V + 1);
    t.edges.resize(m.idx.size());
    t.remap.resize(V);
    t.wedge.resize(V);
    t.kinds.resize(V);
    t.loop.resize(V);
    t.loopback.resize(V);
    SimplifyAdjacency adj = t.adjacency();
    ms_build_adjacency(&adj, m.idx.data(), (u32)m.idx.size(), V, nullptr);
    MsArena arena;
    ms_build_position_remap(t.remap.data(), t.wedge.data(), m.verts.data(), V, kStride, &arena.allocator);
    ms_classify_vertices(t.kinds.data(), t.loop.data(), t.loopback.data(), V, &adj, t.remap.data(), t.wedge.data(),
                         flags, options);
    return t;
}

// Distance from p to triangle (a, b, c), by the closest-point regions of the triangle.
inline f64 point_triangle_distance(const f32* p, const f32* a, const f32* b, const f32* c) {
    f64 ab[3], ac[3], ap[3], q[3];
    for (int k = 0; k < 3; ++k) {
        ab[k] = (f64)b[k] - a[k];
        ac[k] = (f64)c[k] - a[k];
        ap[k] = (f64)p[k] - a[k];
    }
    auto dot = [](const f64* x, const f64* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    auto seg = [&](const f32* s0, const f32* s1) {
        f64 d[3], w[3];
        for (int k = 0; k < 3; ++k) {
            d[k] = (f64)s1[k] - s0[k];
            w[k] = (f64)p[k] - s0[k];
        }
        f64 dd = dot(d, d);
        f64 t = dd > 0 ? std::clamp(dot(w, d) / dd, 0.0, 1.0) : 0.0;
        f64 r = 0;
        for (int k = 0; k < 3; ++k) r += (w[k] - t * d[k]) * (w[k] - t * d[k]);
        return r;
    };
    f64 n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    f64 nn = dot(n, n);
    f64 best = std::min({seg(a, b), seg(b, c), seg(c, a)});
    if (nn > 0) {
        // Inside test by barycentric coordinates of the projection.
        f64 t = dot(ap, n) / nn;
        for (int k = 0; k < 3; ++k) q[k] = ap[k] - t * n[k];
        f64 d00 = dot(ab, ab), d01 = dot(ab, ac), d11 = dot(ac, ac), d20 = dot(q, ab), d21 = dot(q, ac);
        f64 den = d00 * d11 - d01 * d01;
        f64 v = (d11 * d20 - d01 * d21) / den, w = (d00 * d21 - d01 * d20) / den;
        if (v >= 0 && w >= 0 && v + w <= 1) best = std::min(best, t * t * nn);
    }
    return sqrt(best);
}

// The largest distance from samples of `from` (corners, edge midpoints, centroid of each triangle)
// to the surface `to`.
inline f64 one_sided_distance(const Mesh& m, const std::vector<u32>& from, const std::vector<u32>& to) {
    f64 worst = 0;
    for (size_t i = 0; i < from.size(); i += 3) {
        const f32* c[3] = {m.pos(from[i]), m.pos(from[i + 1]), m.pos(from[i + 2])};
        static const f32 bary[7][3] = {
            {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {.5f, .5f, 0}, {0, .5f, .5f}, {.5f, 0, .5f}, {1 / 3.f, 1 / 3.f, 1 / 3.f}};
        for (const auto& w : bary) {
            f32 p[3];
            for (int k = 0; k < 3; ++k) p[k] = w[0] * c[0][k] + w[1] * c[1][k] + w[2] * c[2][k];
            f64 best = 1e30;
            for (size_t j = 0; j < to.size() && best > 0; j += 3) {
                best = std::min(best, point_triangle_distance(p, m.pos(to[j]), m.pos(to[j + 1]), m.pos(to[j + 2])));
            }
            worst = std::max(worst, best);
        }
    }
    return worst;
}

inline f64 symmetric_distance(const Mesh& m, const std::vector<u32>& a, const std::vector<u32>& b) {
    return std::max(one_sided_distance(m, a, b), one_sided_distance(m, b, a));
}

}  // namespace ms_test
