// The simplifier's collapse passes: picking, ranking keys and sorting, performing under locks,
// flips and budgets, the loop and index rewrites, and the connected-piece helpers.
#include <float.h>
#include <gtest/gtest.h>
#include <math.h>

#include <set>
#include <utility>
#include <vector>

#include "engine/rendering/mesh_simplify_test_util.h"

namespace {

using ms_test::Mesh;

// A mesh taken through the simplifier's set-up: topology, normalised positions, position quadrics
// and the welded adjacency a pass works on; collapse remap and locks fresh for one pass.
struct PassState {
    Mesh mesh;
    ms_test::Topology topo;
    std::vector<f32> pos;
    std::vector<SimplifyQuadric> quadrics;
    std::vector<u32> welded_offsets, collapse_remap;
    std::vector<SimplifyHalfEdge> welded_edges;
    std::vector<u8> locks;
    SimplifyAdjacency welded;

    explicit PassState(Mesh m) : mesh(std::move(m)), topo(ms_test::classify(mesh)) {
        u32 V = mesh.vertex_count();
        u32 I = (u32)mesh.idx.size();
        pos.resize((size_t)V * 3);
        ms_rescale_positions(pos.data(), mesh.verts.data(), V, ms_test::kStride, nullptr);
        quadrics.assign(V, SimplifyQuadric{});
        ms_fill_face_quadrics(quadrics.data(), mesh.idx.data(), I, pos.data(), topo.remap.data(), nullptr, 1e-7f, V);
        ms_fill_edge_quadrics(quadrics.data(), mesh.idx.data(), I, pos.data(), topo.remap.data(), topo.kinds.data(),
                              topo.loop.data(), topo.loopback.data());
        welded_offsets.resize(V + 1);
        welded_edges.resize(I);
        welded = {welded_offsets.data(), welded_edges.data()};
        ms_build_adjacency(&welded, mesh.idx.data(), I, V, topo.remap.data());
        collapse_remap.resize(V);
        for (u32 i = 0; i < V; ++i) collapse_remap[i] = i;
        locks.assign(V, 0);
    }

    // Performs the candidates in the given order; returns the number performed.
    u32 perform(std::vector<SimplifyCollapse> c, std::vector<u32> order, u32 triangle_goal, f32 limit = FLT_MAX) {
        f32 result = 0;
        return ms_perform_collapses(collapse_remap.data(), locks.data(), c.data(), (u32)c.size(), order.data(),
                                    topo.remap.data(), topo.wedge.data(), topo.kinds.data(), topo.loop.data(),
                                    topo.loopback.data(), pos.data(), &welded, triangle_goal, limit, &result);
    }

    u32 rewrite() {
        return ms_remap_indices(mesh.idx.data(), (u32)mesh.idx.size(), collapse_remap.data(), topo.remap.data());
    }
};

SimplifyCollapse collapse(u32 from, u32 to, f32 error) {
    SimplifyCollapse c;
    c.from = from;
    c.to = to;
    c.error = error;
    return c;
}

// Vertex (x, y) of an n × n-quad grid without seams.
u32 at(u32 n, u32 x, u32 y) {
    return y * (n + 1) + x;
}

Mesh flat_grid(u32 n) {
    ms_test::GridDesc d;
    d.nx = n, d.ny = n;
    return ms_test::grid(d);
}

TEST(MeshSimplifyCollapse, picking_takes_every_edge_of_a_closed_mesh_once) {
    Mesh m = ms_test::sphere(10, 16);
    ms_test::Topology t = ms_test::classify(m);
    SimplifyAdjacency raw = t.adjacency();
    u32 I = (u32)m.idx.size();
    u64 capacity = ms_collapse_capacity(&raw, t.kinds.data(), m.vertex_count(), I);
    EXPECT_EQ(capacity, (u64)I / 2 + 3);
    std::vector<SimplifyCollapse> c(capacity);
    u32 n = ms_pick_collapses(c.data(), capacity, m.idx.data(), I, t.remap.data(), t.kinds.data(), t.loop.data(),
                              t.loopback.data());
    ASSERT_EQ(n, I / 2);
    std::set<std::pair<u32, u32>> edges;
    for (u32 i = 0; i < n; ++i) {
        EXPECT_EQ(c[i].both_ways, 1u);
        edges.insert({std::min(c[i].from, c[i].to), std::max(c[i].from, c[i].to)});
    }
    EXPECT_EQ(edges.size(), n);
}

TEST(MeshSimplifyCollapse, sort_key_bins_and_stable_order) {
    struct Key {
        f32 error;
        u32 key;
    } keys[] = {
        {0.0f, 0},
        {0.5f, 0x7E0},
        {1.0f, 0x7F0},
        {1.0625f, 0x7F1},  // top four mantissa bits
        {1.03f, 0x7F0},    // below them: same bin as 1.0
        {4294967296.0f, 2544},
        {nextafterf(8589934592.0f, 0.0f), 2559},
        {8589934592.0f, 2559},
        {FLT_MAX, 2559},
        {NAN, 2559},
    };
    for (const Key& k : keys) EXPECT_EQ(ms_sort_key(k.error), k.key) << k.error;
    // Equal bins keep the candidate order, the overflow bin included.
    std::vector<SimplifyCollapse> c = {collapse(0, 0, 8589934592.0f), collapse(1, 0, 1.0f), collapse(2, 0, 1e20f),
                                       collapse(3, 0, NAN),           collapse(4, 0, 0.0f), collapse(5, 0, 1.01f),
                                       collapse(6, 0, FLT_MAX),       collapse(7, 0, 0.5f)};
    std::vector<u32> order(c.size()), histogram(MS_SORT_BINS);
    ms_sort_collapses(order.data(), histogram.data(), c.data(), (u32)c.size());
    EXPECT_EQ(order, (std::vector<u32>{4, 7, 1, 5, 0, 2, 3, 6}));
}

TEST(MeshSimplifyCollapse, flips_are_found_for_inverted_or_flattened_triangles) {
    // A fan around vertex 0 at the origin, and three places to move it.
    Mesh m;
    m.add(0, 0, 0);
    m.add(1, 0, 0);
    m.add(0, 1, 0);
    m.add(-1, 0, 0);
    m.add(0, -1, 0);
    u32 far_left = m.add(-3, 0, 0), on_edge = m.add(-0.5f, 0.5f, 0);
    for (u32 i = 1; i <= 4; ++i) m.tri(0, i, i % 4 + 1);
    PassState s(m);
    const u32* cr = s.collapse_remap.data();
    EXPECT_FALSE(ms_has_flips(&s.welded, s.pos.data(), cr, 0, 1));
    EXPECT_TRUE(ms_has_flips(&s.welded, s.pos.data(), cr, 0, far_left));  // (0, 2, 3) turns over
    EXPECT_TRUE(ms_has_flips(&s.welded, s.pos.data(), cr, 0, on_edge));   // (0, 2, 3) loses its area
}

TEST(MeshSimplifyCollapse, performing_stops_at_the_first_candidate_over_the_limit) {
    PassState s(flat_grid(10));
    std::vector<SimplifyCollapse> c = {collapse(at(10, 1, 1), at(10, 2, 1), 0.1f),
                                       collapse(at(10, 5, 5), at(10, 6, 5), 0.01f)};
    EXPECT_EQ(s.perform(c, {0, 1}, 100, 0.05f), 0u);
    EXPECT_EQ(s.perform(c, {1, 0}, 100, 0.05f), 1u);
    EXPECT_EQ(s.collapse_remap[at(10, 5, 5)], at(10, 6, 5));
    EXPECT_EQ(s.collapse_remap[at(10, 1, 1)], at(10, 1, 1));
}

TEST(MeshSimplifyCollapse, a_position_moves_or_receives_once_per_pass) {
    PassState s(flat_grid(10));
    std::vector<SimplifyCollapse> c = {
        collapse(at(10, 2, 2), at(10, 3, 2), 0),  // performed
        collapse(at(10, 3, 2), at(10, 4, 2), 0),  // its source was a target
        collapse(at(10, 1, 2), at(10, 2, 2), 0),  // its target moved
        collapse(at(10, 6, 6), at(10, 7, 6), 0),  // elsewhere
    };
    EXPECT_EQ(s.perform(c, {0, 1, 2, 3}, 100), 2u);
    EXPECT_EQ(s.collapse_remap[at(10, 3, 2)], at(10, 3, 2));
    EXPECT_EQ(s.collapse_remap[at(10, 1, 2)], at(10, 1, 2));
    EXPECT_EQ(s.collapse_remap[at(10, 6, 6)], at(10, 7, 6));
}

TEST(MeshSimplifyCollapse, a_flip_moves_the_error_goal_one_candidate_on) {
    u32 n = 10;
    auto good = [&](u32 x, u32 y, f32 e) { return collapse(at(n, x, y), at(n, x + 1, y), e); };
    SimplifyCollapse flip = collapse(at(n, 5, 8), at(n, 5, 1), 1);
    // Triangle goal 7: the edge goal starts at 3, and a pass may stop early once 6 triangles are
    // gone and a candidate costs over 1.5 × the error at the edge goal.
    {
        PassState s(flat_grid(n));
        ASSERT_TRUE(ms_has_flips(&s.welded, s.pos.data(), s.collapse_remap.data(), flip.from, flip.to));
        // The flip is skipped and the goal moves to the last candidate (3): the last one goes too.
        std::vector<SimplifyCollapse> c = {flip, good(1, 4, 1), good(4, 4, 1), good(7, 4, 1), good(1, 7, 3)};
        EXPECT_EQ(s.perform(c, {0, 1, 2, 3, 4}, 7), 4u);
    }
    {
        PassState s(flat_grid(n));
        // A candidate skipped for a lock does not move the goal (1 at position 3): the pass stops.
        std::vector<SimplifyCollapse> c = {good(1, 4, 1), good(2, 4, 1), good(4, 4, 1), good(7, 4, 1), good(1, 7, 3)};
        EXPECT_EQ(s.perform(c, {0, 1, 2, 3, 4}, 7), 3u);
        EXPECT_EQ(s.collapse_remap[at(n, 1, 7)], at(n, 1, 7));
    }
}

TEST(MeshSimplifyCollapse, border_collapses_count_one_triangle_and_others_two) {
    u32 n = 6;
    struct Case {
        const char* what;
        std::vector<SimplifyCollapse> c;
        u32 performed;
        u32 triangles_removed;
    } cases[] = {
        {"border",
         {collapse(at(n, 1, 0), at(n, 2, 0), 0), collapse(at(n, 4, 0), at(n, 5, 0), 0),
          collapse(at(n, 1, 6), at(n, 0, 6), 0)},
         2,
         2},
        {"interior", {collapse(at(n, 2, 2), at(n, 3, 2), 0), collapse(at(n, 4, 4), at(n, 5, 4), 0)}, 1, 2},
    };
    for (const Case& c : cases) {
        PassState s(flat_grid(n));
        for (const SimplifyCollapse& k : c.c) ASSERT_EQ(s.topo.loop[k.from] == k.to, c.what[0] == 'b') << c.what;
        std::vector<u32> order(c.c.size());
        for (u32 i = 0; i < order.size(); ++i) order[i] = i;
        EXPECT_EQ(s.perform(c.c, order, 2), c.performed) << c.what;
        u32 before = (u32)s.mesh.idx.size();
        EXPECT_EQ(before - s.rewrite(), 3 * c.triangles_removed) << c.what;
    }
}

TEST(MeshSimplifyCollapse, a_seam_collapse_moves_both_wedges_along_their_own_side) {
    using ms_test::seam_left;
    using ms_test::seam_right;
    struct Case {
        u32 from, to, partner, partner_to;
    } cases[] = {
        {seam_left(1), seam_left(2), seam_right(1), seam_right(2)},
        {seam_left(2), seam_left(1), seam_right(2), seam_right(1)},
        {seam_right(1), seam_right(2), seam_left(1), seam_left(2)},
    };
    for (const Case& c : cases) {
        PassState s(ms_test::seam_grid());
        ASSERT_EQ(s.topo.kinds[c.from], SIMPLIFY_KIND_SEAM);
        EXPECT_EQ(s.perform({collapse(c.from, c.to, 0)}, {0}, 100), 1u);
        EXPECT_EQ(s.collapse_remap[c.from], c.to);
        EXPECT_EQ(s.collapse_remap[c.partner], c.partner_to);
        u32 count = s.rewrite();
        EXPECT_EQ(count, s.mesh.idx.size() - 6);  // the two triangles on the collapsed edge
        // Triangles left of the seam still use left copies there, right of it right copies.
        for (u32 i = 0; i < count; i += 3) {
            f32 cx = 0;
            for (u32 k = 0; k < 3; ++k) cx += s.mesh.pos(s.mesh.idx[i + k])[0] / 3;
            for (u32 k = 0; k < 3; ++k) {
                u32 v = s.mesh.idx[i + k];
                if (s.mesh.pos(v)[0] != 2.0f) continue;
                EXPECT_EQ(s.mesh.pos(v)[3], cx < 2 ? 1.0f : 0.0f) << "triangle " << i / 3;
            }
        }
    }
}

TEST(MeshSimplifyCollapse, loops_and_complex_targets_follow_the_collapses_table) {
    // A border chain 0 → 1 → 2 → 3.
    struct Case {
        const char* what;
        u32 from, to;
        std::vector<u32> loop;
    } cases[] = {
        {"along the loop", 1, 2, {2, 2, 3, MS_NONE}},
        {"against the loop", 2, 1, {1, 3, 3, MS_NONE}},
        {"end of the chain", 3, 2, {1, 2, MS_NONE, MS_NONE}},
    };
    for (const Case& c : cases) {
        std::vector<u32> loop = {1, 2, 3, MS_NONE}, cr = {0, 1, 2, 3};
        cr[c.from] = c.to;
        ms_remap_loops(loop.data(), 4, cr.data());
        EXPECT_EQ(loop, c.loop) << c.what;
    }
    // Wedge 0 at position A has loop 2 and loopback 4; 3 shares 2's position, 5 shares 4's.
    const u32 remap[6] = {0, 1, 2, 2, 4, 4};
    const u32 loop[6] = {2, MS_NONE, MS_NONE, MS_NONE, MS_NONE, MS_NONE};
    const u32 loopback[6] = {4, MS_NONE, MS_NONE, MS_NONE, MS_NONE, MS_NONE};
    EXPECT_EQ(ms_complex_target(0, 3, remap, loop, loopback), 2u);
    EXPECT_EQ(ms_complex_target(0, 5, remap, loop, loopback), 4u);
    EXPECT_EQ(ms_complex_target(0, 1, remap, loop, loopback), 1u);
}

TEST(MeshSimplifyCollapse, pieces_join_through_shared_positions_and_prune_at_the_cutoff) {
    Mesh m;
    m.add(0, 0, 0);  // 0 ┐
    m.add(1, 0, 0);  // 1 │ piece 0: two triangles sharing the position of 1 and 3 only
    m.add(0, 1, 0);  // 2 │
    m.add(1, 0, 0);  // 3 │
    m.add(2, 0, 0);  // 4 │
    m.add(2, 1, 0);  // 5 ┘
    m.add(5, 5, 5);  // 6: referenced by nothing, a piece of its own
    m.add(8, 0, 0);  // 7 ┐ piece 2
    m.add(9, 0, 0);  // 8 │
    m.add(8, 1, 0);  // 9 ┘
    m.tri(0, 1, 2);
    m.tri(3, 4, 5);
    m.tri(7, 8, 9);
    ms_test::Topology t = ms_test::classify(m);
    std::vector<u32> comp(m.vertex_count());
    u32 pieces = ms_build_components(comp.data(), m.vertex_count(), m.idx.data(), 9, t.remap.data());
    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(comp, (std::vector<u32>{0, 0, 0, 0, 0, 0, 1, 2, 2, 2}));
    std::vector<f32> raw(m.vertex_count() * 3);
    for (u32 i = 0; i < m.vertex_count(); ++i) {
        for (u32 k = 0; k < 3; ++k) raw[i * 3 + k] = m.pos(i)[k];
    }
    std::vector<f32> errors(pieces * 4);
    ms_measure_components(errors.data(), comp.data(), pieces, raw.data(), m.vertex_count());
    EXPECT_NEAR(errors[2], 5.0f / 9.0f, 1e-6f);  // centre (1/3, 1/3): the far corner at (2/3)² + (1/3)²
    EXPECT_EQ(errors[1], 0.0f);
    // A piece whose error equals the cut-off goes; one above stays.
    std::vector<u32> idx = m.idx;
    f32 next = 0;
    EXPECT_EQ(ms_prune_components(idx.data(), 9, comp.data(), errors.data(), errors[2], &next), 6u);
    EXPECT_EQ(next, errors[0]);
    EXPECT_EQ(std::vector<u32>(idx.begin(), idx.begin() + 6), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ms_prune_components(idx.data(), 6, comp.data(), errors.data(), errors[0], &next), 0u);
    EXPECT_EQ(next, FLT_MAX);
}

}  // namespace
