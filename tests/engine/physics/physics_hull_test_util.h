// Clouds and checks shared by the hull tests, the level cases and the hull fuzz entry: seeded
// clouds (cube, sphere, box corners), a build into a test arena, and the structural checks every
// finished hull must pass (twins, loops wound with their planes, every input point inside).
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine/physics_collision/hull_build.h"
#include "lib/rng.h"

inline std::vector<v3> hull_test_cube_cloud(u64 seed, u32 n, f32 half) {
    Pcg32 g;
    pcg32_seed(&g, seed, 3);
    std::vector<v3> p(n);
    for (v3& q : p)
        q = v3{(pcg32_range_f32(&g, -1, 1)) * half, (pcg32_range_f32(&g, -1, 1)) * half, (pcg32_range_f32(&g, -1, 1)) * half};
    return p;
}

inline std::vector<v3> hull_test_sphere_cloud(u64 seed, u32 n, f32 radius) {
    Pcg32 g;
    pcg32_seed(&g, seed, 5);
    std::vector<v3> p(n);
    for (v3& q : p) {
        // Uniform on the sphere: z uniform, angle uniform.
        f32 z = pcg32_range_f32(&g, -1, 1), a = pcg32_range_f32(&g, 0, 6.2831853f), r = sqrtf(1 - z * z);
        q = v3{r * cosf(a) * radius, r * sinf(a) * radius, z * radius};
    }
    return p;
}

inline std::vector<v3> hull_test_box_corners(v3 c, v3 h) {
    std::vector<v3> p;
    for (u32 i = 0; i < 8; i++)
        p.push_back(v3{(i & 1) ? c.x + h.x : c.x - h.x, (i & 2) ? c.y + h.y : c.y - h.y, (i & 4) ? c.z + h.z : c.z - h.z});
    return p;
}

inline i32 hull_test_build(const std::vector<v3>& points, Allocator* alloc, PhysicsHullBlob** out, i32 max_vertices = 0,
                           f32 tolerance = 0) {
    HullBuildDesc desc = {points.data(), (u32)points.size(), max_vertices, tolerance};
    return hull_build(&desc, alloc, out);
}

// Every face loop is a convex polygon wound counter-clockwise about its outward normal, every
// half-edge's twin runs the other way, and every point lies inside every plane within `slack`
// (not checked for a negative slack: a hull cut short by its vertex limit leaves points outside).
inline void hull_test_expect_sound(const PhysicsHullBlob* blob, const std::vector<v3>& points, f32 slack) {
    ASSERT_EQ(hull_blob_validate(blob), 1);
    ASSERT_EQ(hull_blob_check(blob, hull_blob_size(blob->vertex_count, blob->face_count, blob->half_edge_count),
                              nullptr),
              1);
    HullView v = hull_view_from_blob(blob);
    EXPECT_EQ((i64)v.vertex_count - v.half_edge_count / 2 + v.face_count, 2);
    for (u32 f = 0; f < v.face_count; f++) {
        v3 n = v.planes[f].normal;
        u32 e = v.face_edges[f], steps = 0;
        do {
            const HullHalfEdge* h = &v.half_edges[e];
            EXPECT_EQ(v.half_edges[h->twin].origin, v.half_edges[h->next].origin) << "face " << f;
            v3 a = v.vertices[h->origin], b = v.vertices[v.half_edges[h->next].origin],
               c = v.vertices[v.half_edges[v.half_edges[h->next].next].origin];
            v3 ab = {b.x - a.x, b.y - a.y, b.z - a.z}, bc = {c.x - b.x, c.y - b.y, c.z - b.z};
            double cross[3] = {(double)ab.y * bc.z - (double)ab.z * bc.y, (double)ab.z * bc.x - (double)ab.x * bc.z,
                               (double)ab.x * bc.y - (double)ab.y * bc.x};
            EXPECT_GE(cross[0] * n.x + cross[1] * n.y + cross[2] * n.z, 0.0) << "face " << f << " turns the wrong way";
            e = h->next;
        } while (e != v.face_edges[f] && ++steps < 300);
        for (u32 i = 0; slack >= 0 && i < points.size(); i++) {
            const v3& p = points[i];
            EXPECT_LE((double)n.x * p.x + (double)n.y * p.y + (double)n.z * p.z - v.planes[f].offset, slack)
                << "a point outside face " << f;
        }
    }
}
