// The simplifier's error quadrics: normalisation, the plane, point, edge and attribute quadrics,
// and their accumulation and folding over small meshes.
#include <float.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/rendering/mesh_simplify_test_util.h"

namespace {

using ms_test::Mesh;

// Every field but weight is zero (either sign).
bool no_terms(const SimplifyQuadric& q) {
    const f32 f[10] = {q.xx, q.yy, q.zz, q.xy, q.xz, q.yz, q.lx, q.ly, q.lz, q.c};
    for (f32 v : f) {
        if (v != 0.0f) return false;
    }
    return true;
}

TEST(MeshSimplifyQuadric, rescale_fits_the_box_into_the_unit_cube_table) {
    struct Case {
        const char* what;
        std::vector<f32> xyz;
        f32 extent;
        f32 min[3];
        std::vector<f32> normalised;
    } cases[] = {
        {"box", {-1, 0, 2, 3, 1, 2.5f, 1, 0.5f, 2}, 4, {-1, 0, 2}, {0, 0, 0, 1, 0.25f, 0.125f, 0.5f, 0.125f, 0}},
        {"coincident", {7, 7, 7, 7, 7, 7}, 0, {7, 7, 7}, {0, 0, 0, 0, 0, 0}},
        {"none", {}, 0, {FLT_MAX, FLT_MAX, FLT_MAX}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records of five floats, as the meshes carry two attribute floats after the position.
        Mesh m;
        for (size_t i = 0; i < c.xyz.size(); i += 3) m.add(c.xyz[i], c.xyz[i + 1], c.xyz[i + 2], 9, 9);
        std::vector<f32> out(c.xyz.size());
        f32 min[3];
        EXPECT_EQ(ms_rescale_positions(out.data(), m.verts.data(), m.vertex_count(), ms_test::kStride, min), c.extent);
        EXPECT_EQ(mesh_simplify_scale(m.verts.data(), m.vertex_count(), ms_test::kStride), c.extent);
        EXPECT_EQ(out, c.normalised);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(min[k], c.min[k]);
    }
}

TEST(MeshSimplifyQuadric, point_triangle_and_edge_quadrics_measure_squared_distances) {
    const f32 p0[3] = {0, 0, 0}, p1[3] = {2, 0, 0}, p2[3] = {0, 2, 0};
    SimplifyQuadric point = ms_quadric_from_point(1, 2, 3, 0.5f);
    const f32 off[3] = {1, 2 + 0.3f, 3 - 0.4f};
    EXPECT_NEAR(ms_quadric_eval(&point, off), 0.25f * 0.5f, 1e-5f);
    EXPECT_NEAR(ms_quadric_error(&point, off), 0.25f, 1e-5f);

    // The triangle's plane is z = 0: the error is the squared height, wherever in the plane.
    SimplifyQuadric tri = ms_quadric_from_triangle(p0, p1, p2, 1.0f);
    EXPECT_NEAR(tri.weight, 2.0f, 1e-6f);  // sqrt of twice the area
    const f32 above[3] = {5, -3, 0.5f};
    EXPECT_NEAR(ms_quadric_error(&tri, above), 0.25f, 1e-5f);

    // The edge p0→p1 stands upright on the triangle: the plane y = 0, weighted by the edge length.
    SimplifyQuadric edge = ms_quadric_from_triangle_edge(p0, p1, p2, 10.0f);
    EXPECT_NEAR(edge.weight, 20.0f, 1e-5f);
    const f32 across[3] = {7, 0.3f, -4};
    EXPECT_NEAR(ms_quadric_error(&edge, across), 0.09f, 1e-5f);

    // A triangle of no area: no face terms; its edge keeps only its weight.
    const f32 on_edge[3] = {1, 0, 0};
    SimplifyQuadric flat = ms_quadric_from_triangle(p0, p1, on_edge, 1.0f);
    EXPECT_TRUE(no_terms(flat));
    EXPECT_EQ(flat.weight, 0.0f);
    EXPECT_EQ(ms_quadric_error(&flat, above), 0.0f);
    SimplifyQuadric flat_edge = ms_quadric_from_triangle_edge(p0, p1, on_edge, 10.0f);
    EXPECT_TRUE(no_terms(flat_edge));
    EXPECT_EQ(flat_edge.weight, 20.0f);
}

TEST(MeshSimplifyQuadric, attribute_error_is_area_times_squared_drift_from_the_interpolated_value) {
    const f32 p0[3] = {0, 0, 0}, p1[3] = {2, 0, 0}, p2[3] = {0, 2, 0};
    // Attribute 0 is constant, attribute 1 is 2x + 1 over the triangle.
    const f32 a0[2] = {3, 1}, a1[2] = {3, 5}, a2[2] = {3, 1};
    SimplifyQuadric q;
    SimplifyGradient g[2];
    ms_quadric_from_attributes(&q, g, p0, p1, p2, a0, a1, a2, 2);
    EXPECT_NEAR(q.weight, 2.0f, 1e-6f);  // the area
    struct Case {
        f32 p[3];
        f32 a[2];
        f32 error;
    } cases[] = {
        {{0.5f, 0.5f, 0}, {3, 2}, 0},               // on the interpolation
        {{1.5f, -4, 0}, {3, 4}, 0},                 // the linear function extends past the triangle
        {{0.5f, 0.5f, 0}, {3, 2.5f}, 2 * 0.25f},    // 0.5 off in attribute 1
        {{0.5f, 0.5f, 0}, {4, 2}, 2 * 1.0f},        // 1 off in the constant
        {{0.5f, 0.5f, 0}, {3.5f, 2.5f}, 2 * 0.5f},  // both
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ms_quadric_error_attributes(&q, g, c.p, c.a, 2), c.error, 1e-4f)
            << c.p[0] << "," << c.p[1] << " a " << c.a[0] << "," << c.a[1];
    }
    // A constant attribute alone gives no error anywhere it keeps its value.
    ms_quadric_from_attributes(&q, g, p0, p1, p2, a0, a1, a2, 1);
    const f32 far_away[3] = {40, -9, 3};
    EXPECT_NEAR(ms_quadric_error_attributes(&q, g, far_away, a0, 1), 0.0f, 1e-3f);
}

TEST(MeshSimplifyQuadric, edge_weights_follow_the_kinds_of_the_ends_table) {
    const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const u32 tri[3] = {0, 1, 2};
    const u32 remap[3] = {0, 1, 2};
    struct Case {
        const char* what;
        u8 kinds[3];
        u32 loop[3], loopback[3];
        f32 weight0, weight1;  // vertex quadric weights of 0 and 1 afterwards
    } cases[] = {
        {"border loop 0 → 1",
         {SIMPLIFY_KIND_BORDER, SIMPLIFY_KIND_BORDER, SIMPLIFY_KIND_MANIFOLD},
         {1, MS_NONE, MS_NONE},
         {MS_NONE, 0, MS_NONE},
         10,
         10},
        {"border ends on different loops",
         {SIMPLIFY_KIND_BORDER, SIMPLIFY_KIND_BORDER, SIMPLIFY_KIND_MANIFOLD},
         {2, MS_NONE, MS_NONE},
         {MS_NONE, 0, MS_NONE},
         0,
         0},
        {"manifold to a seam that comes from it",
         {SIMPLIFY_KIND_MANIFOLD, SIMPLIFY_KIND_SEAM, SIMPLIFY_KIND_MANIFOLD},
         {MS_NONE, MS_NONE, MS_NONE},
         {MS_NONE, 0, MS_NONE},
         0.5f,
         0.5f},
        {"interior edge", {SIMPLIFY_KIND_MANIFOLD, SIMPLIFY_KIND_MANIFOLD, SIMPLIFY_KIND_MANIFOLD}, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SimplifyQuadric q[3] = {};
        // Edges 1 → 2 and 2 → 0 never qualify: vertex 2 is manifold and the loops point elsewhere.
        ms_fill_edge_quadrics(q, tri, 3, pos, remap, c.kinds, c.loop, c.loopback);
        EXPECT_EQ(q[0].weight, c.weight0) << c.what;
        EXPECT_EQ(q[1].weight, c.weight1) << c.what;
        EXPECT_EQ(q[2].weight, 0.0f) << c.what;
    }
}

TEST(MeshSimplifyQuadric, faces_then_anchors_and_folding_moves_quadrics_to_the_target) {
    Mesh m = ms_test::grid({});  // flat 8 × 8 quads
    u32 V = m.vertex_count();
    std::vector<f32> pos(V * 3);
    ms_rescale_positions(pos.data(), m.verts.data(), V, ms_test::kStride, nullptr);
    std::vector<u32> remap(V);
    for (u32 i = 0; i < V; ++i) remap[i] = i;
    std::vector<u8> flags(V, 0);
    const u32 anchored = 10, plain = 11;  // two interior vertices, same face weights
    flags[anchored] = MESH_SIMPLIFY_VERTEX_ANCHOR;
    std::vector<SimplifyQuadric> q(V, SimplifyQuadric{});
    ms_fill_face_quadrics(q.data(), m.idx.data(), (u32)m.idx.size(), pos.data(), remap.data(), flags.data(), 0.1f, V);
    f32 faces = q[plain].weight / 1.1f;
    EXPECT_NEAR(q[anchored].weight, 2 * faces, 1e-5f);
    // Within the plane only the anchor costs: f × d² / (1 + f).
    f32 d = 0.125f;
    f32 moved[3] = {pos[anchored * 3] + d, pos[anchored * 3 + 1], 0};
    EXPECT_NEAR(ms_quadric_error(&q[anchored], moved), d * d / 2, 1e-5f);
    moved[0] = pos[plain * 3] + d;
    moved[1] = pos[plain * 3 + 1];
    EXPECT_NEAR(ms_quadric_error(&q[plain], moved), 0.1f * d * d / 1.1f, 1e-5f);

    // Folding: plain moves onto anchored; the target gains the quadric, the vertex error rises to
    // the moved quadric's error at the target.
    std::vector<u32> collapse_remap(V);
    for (u32 i = 0; i < V; ++i) collapse_remap[i] = i;
    collapse_remap[plain] = anchored;
    SimplifyQuadric before = q[anchored];
    std::vector<SimplifyQuadric> aq(V, SimplifyQuadric{});
    std::vector<SimplifyGradient> ag(V, SimplifyGradient{});
    aq[plain].weight = 3;
    ag[plain].gx = 4;
    f32 expect = ms_quadric_error(&q[plain], &pos[anchored * 3]);
    f32 vertex_error = 0;
    ms_update_quadrics(q.data(), aq.data(), ag.data(), 1, collapse_remap.data(), V, remap.data(), pos.data(),
                       &vertex_error);
    EXPECT_NEAR(q[anchored].weight, before.weight + q[plain].weight, 1e-5f);
    EXPECT_EQ(aq[anchored].weight, 3.0f);
    EXPECT_EQ(ag[anchored].gx, 4.0f);
    EXPECT_GT(expect, 0.0f);
    EXPECT_EQ(vertex_error, expect);
}

}  // namespace
