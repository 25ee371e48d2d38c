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
