// The simplifier's topology: position welding, adjacency, vertex kinds and their loops, over small
// hand-made meshes and the procedural ones.
#include <gtest/gtest.h>

#include <string>

#include "engine/rendering/mesh_simplify_test_util.h"

namespace {

using ms_test::Mesh;
using ms_test::seam_left;
using ms_test::seam_right;

const char* kind_name(u8 k) {
    static const char* names[] = {"manifold", "border", "seam", "complex", "locked"};
    return k < SIMPLIFY_KIND_COUNT ? names[k] : "?";
}

// Per-face corners of a unit cube (24 vertices, three wedges per corner), wound outwards.
Mesh cube_with_face_normals() {
    static const int axes[6][3][3] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
    };
    static const int corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    Mesh m;
    for (const auto& f : axes) {
        u32 base = m.vertex_count();
        for (const auto& c : corner) {
            f32 p[3];
            for (int k = 0; k < 3; ++k) p[k] = (f32)(f[0][k] + c[0] * f[1][k] + c[1] * f[2][k]);
            m.add(p[0], p[1], p[2]);
        }
        m.tri(base, base + 1, base + 2);
        m.tri(base, base + 2, base + 3);
    }
    return m;
}

TEST(MeshSimplifyTopology, position_remap_points_to_the_first_vertex_and_rings_every_wedge) {
    Mesh m;
    m.add(1, 2, 3);          // 0
    m.add(0.0f, 5, 5);       // 1
    m.add(1, 2, 3);          // 2: same as 0
    m.add(-0.0f, 5, 5);      // 3: -0 equals +0
    m.add(1, 2, 3);          // 4: same as 0
    m.add(1, 2, 3.000001f);  // 5: differs in the last bits
    ms_test::Topology t = ms_test::classify(m);
    EXPECT_EQ(t.remap, (std::vector<u32>{0, 1, 0, 1, 0, 5}));
    // The ring runs from the primary to the latest duplicate and on downwards.
    EXPECT_EQ(t.wedge, (std::vector<u32>{4, 3, 0, 1, 2, 5}));
}

TEST(MeshSimplifyTopology, adjacency_lists_the_other_corners_in_winding_order) {
    Mesh m;
    for (int i = 0; i < 4; ++i) m.add((f32)i, 0, 0);
    m.tri(0, 1, 2);
    m.tri(2, 1, 3);
    ms_test::Topology t = ms_test::classify(m);
    EXPECT_EQ(t.offsets, (std::vector<u32>{0, 1, 3, 5, 6}));
    struct Row {
        u32 entry, next, prev;
    } rows[] = {{0, 1, 2}, {1, 2, 0}, {2, 3, 2}, {3, 0, 1}, {4, 1, 3}, {5, 2, 1}};
    for (const Row& r : rows) {
        EXPECT_EQ(t.edges[r.entry].next, r.next) << "entry " << r.entry;
        EXPECT_EQ(t.edges[r.entry].prev, r.prev) << "entry " << r.entry;
    }
    SimplifyAdjacency adj = t.adjacency();
    EXPECT_TRUE(ms_has_edge(&adj, 1, 2));
    EXPECT_TRUE(ms_has_edge(&adj, 2, 1));
    EXPECT_FALSE(ms_has_edge(&adj, 1, 0));
}

TEST(MeshSimplifyTopology, closed_meshes_are_manifold_and_open_grids_have_a_border_rim) {
    for (const Mesh& m : {ms_test::sphere(8, 12), ms_test::torus(12, 8)}) {
        ms_test::Topology t = ms_test::classify(m);
        for (u32 v = 0; v < m.vertex_count(); ++v) {
            ASSERT_EQ(t.kinds[v], SIMPLIFY_KIND_MANIFOLD) << "vertex " << v << " is " << kind_name(t.kinds[v]);
            EXPECT_EQ(t.loop[v], MS_NONE);
        }
    }
    ms_test::GridDesc d;
    d.nx = 3, d.ny = 3;
    Mesh g = ms_test::grid(d);
    ms_test::Topology t = ms_test::classify(g);
    for (u32 v = 0; v < g.vertex_count(); ++v) {
        u32 x = v % 4, y = v / 4;
        bool rim = x == 0 || y == 0 || x == 3 || y == 3;
        EXPECT_EQ(t.kinds[v], rim ? SIMPLIFY_KIND_BORDER : SIMPLIFY_KIND_MANIFOLD) << x << "," << y;
    }
    // The rim runs counter-clockwise: from (1, 0) on to (2, 0), back to (0, 0).
    EXPECT_EQ(t.loop[1], 2u);
    EXPECT_EQ(t.loopback[1], 0u);
}

TEST(MeshSimplifyTopology, seam_kinds_and_options_table) {
    Mesh m = ms_test::seam_grid();
    ASSERT_EQ(m.vertex_count(), 24u);
    std::vector<u8> keep(m.vertex_count(), 0), lock(m.vertex_count(), 0);
    keep[seam_right(1)] = MESH_SIMPLIFY_VERTEX_KEEP_SEAM;
    lock[seam_right(2)] = MESH_SIMPLIFY_VERTEX_LOCK;
    struct Case {
        const char* what;
        const u8* flags;
        u32 options;
        u8 inner1, inner2;  // both wedges of seam rows 1 and 2
        u8 rim_end;         // both wedges of seam row 0 (on the open boundary)
        u8 corner;          // grid corner (0, 0)
    } cases[] = {
        {"plain", nullptr, 0, SIMPLIFY_KIND_SEAM, SIMPLIFY_KIND_SEAM, SIMPLIFY_KIND_LOCKED, SIMPLIFY_KIND_BORDER},
        {"loose seams", nullptr, MESH_SIMPLIFY_LOOSE_SEAMS, SIMPLIFY_KIND_COMPLEX, SIMPLIFY_KIND_COMPLEX,
         SIMPLIFY_KIND_LOCKED, SIMPLIFY_KIND_BORDER},
        {"loose seams, one wedge keeps row 1", keep.data(), MESH_SIMPLIFY_LOOSE_SEAMS, SIMPLIFY_KIND_SEAM,
         SIMPLIFY_KIND_COMPLEX, SIMPLIFY_KIND_LOCKED, SIMPLIFY_KIND_BORDER},
        {"lock on one wedge of row 2", lock.data(), 0, SIMPLIFY_KIND_SEAM, SIMPLIFY_KIND_LOCKED, SIMPLIFY_KIND_LOCKED,
         SIMPLIFY_KIND_BORDER},
        {"fixed border", nullptr, MESH_SIMPLIFY_FIXED_BORDER, SIMPLIFY_KIND_SEAM, SIMPLIFY_KIND_SEAM,
         SIMPLIFY_KIND_LOCKED, SIMPLIFY_KIND_LOCKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ms_test::Topology t = ms_test::classify(m, c.flags, c.options);
        EXPECT_STREQ(kind_name(t.kinds[seam_left(1)]), kind_name(c.inner1));
        EXPECT_STREQ(kind_name(t.kinds[seam_right(1)]), kind_name(c.inner1));
        EXPECT_STREQ(kind_name(t.kinds[seam_left(2)]), kind_name(c.inner2));
        EXPECT_STREQ(kind_name(t.kinds[seam_right(2)]), kind_name(c.inner2));
        EXPECT_STREQ(kind_name(t.kinds[seam_left(0)]), kind_name(c.rim_end));
        EXPECT_STREQ(kind_name(t.kinds[seam_right(0)]), kind_name(c.rim_end));
        EXPECT_STREQ(kind_name(t.kinds[0]), kind_name(c.corner));
    }
    // Along the seam each wedge's loop follows its own side.
    ms_test::Topology t = ms_test::classify(m);
    EXPECT_EQ(t.loop[seam_left(1)], seam_left(2));
    EXPECT_EQ(t.loopback[seam_left(1)], seam_left(0));
    EXPECT_EQ(t.loop[seam_right(1)], seam_right(0));
    EXPECT_EQ(t.loopback[seam_right(1)], seam_right(2));
}

// Two triangles with a corner at the origin: one shared vertex 0 (a bow-tie), or with split, two
// vertices there (0 and 3).
Mesh two_triangles_at_origin(bool split) {
    Mesh m;
    m.add(0, 0, 0);
    m.add(1, 0, 0);
    m.add(1, 1, 0);
    u32 centre = split ? m.add(0, 0, 0) : 0;
    u32 a = m.add(-1, 0, 0), b = m.add(-1, -1, 0);
    m.tri(0, 1, 2);
    m.tri(centre, a, b);
    return m;
}

TEST(MeshSimplifyTopology, odd_positions_lock_table) {
    struct Case {
        const char* what;
        Mesh mesh;
        u32 vertex;
        u32 options;
        u8 kind;
    };
    Mesh bowtie = two_triangles_at_origin(false);   // meeting at vertex 0 only
    Mesh unpaired = two_triangles_at_origin(true);  // two wedges whose open edges lead apart
    Mesh repeated = ms_test::sphere(4, 6);          // one extra triangle with a repeated corner
    repeated.tri(1, 1, 2);
    Case cases[] = {
        {"bow-tie centre", bowtie, 0, 0, SIMPLIFY_KIND_LOCKED},
        {"bow-tie tip", bowtie, 1, 0, SIMPLIFY_KIND_BORDER},
        {"unpaired wedges", unpaired, 0, 0, SIMPLIFY_KIND_LOCKED},
        {"repeated corner", repeated, 1, 0, SIMPLIFY_KIND_LOCKED},
        {"cube corner", cube_with_face_normals(), 0, 0, SIMPLIFY_KIND_LOCKED},
        {"cube corner, loose seams", cube_with_face_normals(), 0, MESH_SIMPLIFY_LOOSE_SEAMS, SIMPLIFY_KIND_COMPLEX},
        {"bow-tie centre, loose seams", bowtie, 0, MESH_SIMPLIFY_LOOSE_SEAMS, SIMPLIFY_KIND_LOCKED},
    };
    for (const Case& c : cases) {
        ms_test::Topology t = ms_test::classify(c.mesh, nullptr, c.options);
        EXPECT_STREQ(kind_name(t.kinds[c.vertex]), kind_name(c.kind)) << c.what;
    }
    ms_test::Topology t = ms_test::classify(bowtie);
    EXPECT_EQ(t.loop[0], 0u);
    EXPECT_EQ(t.loopback[0], 0u);
    // Every wedge of a loosened cube corner is complex.
    Mesh cube = cube_with_face_normals();
    t = ms_test::classify(cube, nullptr, MESH_SIMPLIFY_LOOSE_SEAMS);
    for (u32 v = 0; v < cube.vertex_count(); ++v) EXPECT_EQ(t.kinds[v], SIMPLIFY_KIND_COMPLEX) << v;
}

TEST(MeshSimplifyTopology, welded_edge_sees_across_wedges) {
    Mesh m = ms_test::seam_grid();
    ms_test::Topology t = ms_test::classify(m);
    SimplifyAdjacency adj = t.adjacency();
    // Left copy of row 2 to left copy of row 1 exists only on the right side's copies.
    EXPECT_FALSE(ms_has_edge(&adj, seam_left(2), seam_left(1)));
    EXPECT_TRUE(ms_has_edge_welded(&adj, seam_left(2), seam_left(1), t.remap.data(), t.wedge.data()));
    // The rim edge from (1, 0) back to (0, 0) has no opposite at all.
    EXPECT_FALSE(ms_has_edge_welded(&adj, 1, 0, t.remap.data(), t.wedge.data()));
}

TEST(MeshSimplifyTopologyDeathTest, broken_inputs_and_internal_checks_assert_with_their_texts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mesh m;
    m.add(0, 0, 0);
    m.add(1, 0, 0);
    m.add(0, 1, 0);
    m.tri(0, 1, 3);
    std::vector<u32> offsets(4);
    std::vector<SimplifyHalfEdge> edges(3);
    SimplifyAdjacency adj = {offsets.data(), edges.data()};
    EXPECT_DEATH(ms_build_adjacency(&adj, m.idx.data(), 3, 3, nullptr), "assert triggered: ms: index out of range");
    std::vector<u32> table(6, MS_NONE);
    EXPECT_DEATH(ms_hash_lookup(table.data(), 6, m.verts.data(), ms_test::kFloats, 0),
                 "assert triggered: ms: hash buckets must be a power of two");
    // A full table of two buckets asked for a third position.
    table[0] = 0;
    table[1] = 1;
    EXPECT_DEATH(ms_hash_lookup(table.data(), 2, m.verts.data(), ms_test::kFloats, 2),
                 "assert triggered: ms: hash table is full");
}

}  // namespace
