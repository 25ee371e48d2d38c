#include "lib/mesh/mesh_corner_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "mesh_test_util.h"
#include "support/test_arena.h"

TEST(MeshCornerTable, traversal_and_boundary_rules) {
    TestArena arena;
    // No triangles: vertex order, each predicted from the previous slot.
    MeshTestOrder none = mesh_test_order({}, 4, arena.get());
    for (i32 v = 0; v < 4; v++) EXPECT_EQ(none.order[v], v);
    // Vertex 3 is used by nothing: it comes after every reached vertex, through corner 0.
    MeshTestOrder loose = mesh_test_order({0, 1, 2, 2, 1, 4}, 5, arena.get());
    EXPECT_EQ(loose.order[3], 4);
    EXPECT_EQ(loose.reach[4], 0);
    // Two shells: the second seed's corners 1 and 2 get slots before its corner 0.
    MeshTestOrder shells = mesh_test_order({0, 1, 2, 3, 4, 5}, 6, arena.get());
    EXPECT_EQ(shells.order[1], 0);
    EXPECT_EQ(shells.order[2], 1);
    EXPECT_EQ(shells.order[0], 2);
    EXPECT_EQ(shells.order[4], 3);
    EXPECT_EQ(shells.order[5], 4);
    EXPECT_EQ(shells.order[3], 5);
    // A closed fan is interior; the open rim is boundary.
    std::vector<u16> fan;
    for (u16 i = 0; i < 6; i++) fan.insert(fan.end(), {0, (u16)(1 + i), (u16)(1 + (i + 1) % 6)});
    MeshCornerTable t;
    ASSERT_TRUE(mesh_corner_table_build(&t, fan.data(), (u32)fan.size(), 7, arena.get()));
    EXPECT_FALSE(mesh_vertex_is_boundary(&t, 0));
    EXPECT_TRUE(mesh_vertex_is_boundary(&t, 3));
    std::vector<u16> bad = {0, 1, 7};
    EXPECT_FALSE(mesh_corner_table_build(&t, bad.data(), 3, 7, arena.get()));
    EXPECT_EQ(t.corner_count, 0u);
}

// Every edge shared by two triangles links their corners both ways, whatever order the triangles
// come in (a record removed from a bucket must not leave a gap that hides later records), and a
// vertex inside the grid is not on the boundary.
TEST(MeshCornerTable, shuffled_grids_link_every_shared_edge) {
    struct Case {
        u32 w, h;
        u64 seed;
    };
    const Case cases[] = {{2, 2, 0}, {3, 2, 1}, {4, 4, 2}, {7, 5, 3}, {9, 8, 4}, {16, 3, 5}};
    for (const Case& c : cases) {
        TestArena arena;
        std::vector<u16> list = mesh_test_shuffled(mesh_test_grid(c.w, c.h), c.seed);
        u32 vertices = (c.w + 1) * (c.h + 1);
        MeshCornerTable t;
        ASSERT_TRUE(mesh_corner_table_build(&t, list.data(), (u32)list.size(), vertices, arena.get()));
        // Brute force: the corner across the edge facing corner k runs that edge the other way.
        for (u32 k = 0; k < t.corner_count; k++) {
            i32 want = -1;
            for (u32 j = 0; j < t.corner_count; j++)
                if (list[corner_next(j)] == list[corner_prev(k)] && list[corner_prev(j)] == list[corner_next(k)])
                    want = (i32)j;
            EXPECT_EQ(t.opposite[k], want) << c.w << "x" << c.h << " seed " << c.seed << " corner " << k;
        }
        for (u32 y = 1; y < c.h; y++)
            for (u32 x = 1; x < c.w; x++)
                EXPECT_FALSE(mesh_vertex_is_boundary(&t, y * (c.w + 1) + x))
                    << c.w << "x" << c.h << " " << x << "," << y;
    }
}
