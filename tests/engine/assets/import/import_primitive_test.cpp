/*
 * Builds small glTF primitives by hand and checks how their indices are read, turned into triangle
 * lists, listed as streams, gathered and welded. The two helpers hide the index set-up and the
 * null result of a refused list. Lists and rebuilt primitives draw on a TestArena that must
 * outlive them. The last test chains the steps on sample files: list first, then gather by that
 * list, then weld what the gather spread out.
 */
#include "engine/assets/import/import_primitive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assets/import/import_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// The primitive borrows the vector's storage, so the vector must outlive it and must not be
// resized meanwhile. An empty vector gives a null index_data, which stands for a primitive without
// indices.
GltfPrimitive primitive_topology(u32 mode, std::vector<u32>* indices, u32 vertex_count) {
    GltfPrimitive p = {};
    p.mode = mode;
    p.vertex_count = vertex_count;
    p.index32 = 1;
    p.index_count = (u32)indices->size();
    p.index_data = indices->empty() ? nullptr : indices->data();
    p.index_data_size = (u32)indices->size() * 4;
    return p;
}

// A null list comes back as the single value 0xDEAD, so a case can tell a refused topology from a
// list that exists but holds no triangle.
std::vector<u32> primitive_list(const GltfPrimitive& p, Allocator* a) {
    u32 n = 0;
    u32* list = import_primitive_triangle_list(&p, &n, a);
    return list ? std::vector<u32>(list, list + n) : std::vector<u32>{0xDEAD};
}

}  // namespace

TEST(ImportPrimitive, triangle_lists_of_every_topology) {
    // In the strip, triangle 1 covers 11, 12, 13 and is written as 12, 11, 13, which keeps its
    // winding equal to that of its neighbours. The fan writes its hub last: triangle 0 is 1, 2, 0
    // and triangle 1 is 2, 3, 0.
    struct Case {
        const char* pins;
        u32 mode;
        std::vector<u32> indices;
        u32 vertices;
        std::vector<u32> expect;
    } cases[] = {
        {"strip of 5 indices: odd triangles swap their first two", 5, {10, 11, 12, 13, 14}, 15,
         {10, 11, 12, 12, 11, 13, 12, 13, 14}},
        {"fan of 4 vertices without indices", 6, {}, 4, {1, 2, 0, 2, 3, 0}},
        {"list of 7 indices drops the seventh", 4, {0, 1, 2, 2, 1, 3, 3}, 4, {0, 1, 2, 2, 1, 3}},
        {"strip shorter than a triangle", 5, {0, 1}, 2, {}},
        {"lines give no list", 1, {0, 1}, 2, {0xDEAD}},
    };
    TestArena arena;
    for (Case& c : cases) {
        GltfPrimitive p = primitive_topology(c.mode, &c.indices, c.vertices);
        EXPECT_EQ(primitive_list(p, arena.get()), c.expect) << c.pins;
    }
}

TEST(ImportPrimitive, index_reads_stop_at_the_index_bytes) {
    std::vector<u32> indices = {4, 5, 6};
    GltfPrimitive p = primitive_topology(4, &indices, 7);
    EXPECT_EQ(import_primitive_index(&p, 2), 6u);
    // Three indices make 3 the first position past the end, and the read answers with all bits set
    // instead of touching memory there.
    EXPECT_EQ(import_primitive_index(&p, 3), 0xFFFFFFFFu);
    // Eight bytes hold indices 0 and 1, while index_count still says 3. Index 2 would start at
    // byte 8, so the byte size has to be checked as well as the count.
    p.index_data_size = 8;  // fewer bytes than three indices need
    EXPECT_EQ(import_primitive_index(&p, 2), 0xFFFFFFFFu);
    TestArena arena;
    TestLogCapture log;
    u32 n = 0;
    // One unreadable index refuses the whole list; it is not shortened to the part that can be
    // read.
    EXPECT_EQ(import_primitive_triangle_list(&p, &n, arena.get()), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(ImportPrimitive, stream_list_order_flags_and_count) {
    // Sizes are three vertices times the components: 3 for positions and target deltas, 2 for the
    // UVs, 4 for weights and joints.
    std::vector<f32> pos(9), uv(6), w(12), d(9);
    std::vector<u16> joints(12);
    GltfMorphTarget target = {};
    target.positions = {9, d.data()};
    GltfPrimitive p = {};
    p.vertex_count = 3;
    p.positions = {9, pos.data()};
    p.texcoord1 = {6, uv.data()};
    p.joint_count = 12;
    p.joints = joints.data();
    p.weights = {12, w.data()};
    p.target_count = 1;
    p.targets = &target;
    // The maximum is an upper bound for sizing the array and counts streams this primitive lacks.
    // Five of the eleven places get filled here.
    EXPECT_EQ(import_primitive_max_streams(&p), 11u);
    ImportStream s[11];
    ASSERT_EQ(import_primitive_streams(&p, s), 5u);
    // Absent streams leave no gap, so TEXCOORD_1 follows the positions directly. data holds the
    // address of an array pointer, hence the extra dereference.
    EXPECT_EQ(*s[0].data, pos.data());
    EXPECT_EQ(s[1].element_size, 8u);  // TEXCOORD_1
    EXPECT_EQ(*s[2].data, joints.data());
    // Four u16 joints take 8 bytes, the same as the two f32 of a UV.
    EXPECT_EQ(s[2].element_size, 8u);
    EXPECT_EQ(s[3].components, 4u);  // WEIGHTS_0
    EXPECT_EQ(*s[4].data, d.data());
    EXPECT_EQ(import_primitive_flags(&p), IMPORT_PRIMITIVE_SKINNED | IMPORT_PRIMITIVE_MORPHED);
    EXPECT_TRUE(import_primitive_is_skinned(&p));
}

TEST(ImportPrimitive, weld_merges_equal_vertices_and_keeps_differing_ones_apart) {
    TestArena arena;
    // Two triangles sharing the edge (1, 2) listed corner by corner: 6 corners, 4 distinct.
    ImportFixturePrimitive f;
    f.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    f.uv0 = {0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0};
    GltfPrimitive p = f.make();
    ASSERT_EQ(import_primitive_weld(&p, arena.get()), 1);
    EXPECT_EQ(p.vertex_count, 4u);
    EXPECT_EQ(p.positions.count, 12u);
    EXPECT_EQ(p.index32, 0u);
    std::vector<u16> got((u16*)p.index_data, (u16*)p.index_data + p.index_count);
    // Numbers are given in order of first appearance: corner 3 is new and becomes 3, corner 4
    // repeats 2 and corner 5 repeats 1.
    EXPECT_EQ(got, (std::vector<u16>{0, 1, 2, 3, 2, 1}));
    // Element 9 is the x of unique vertex 3, and UV element 7 is its v; both must have moved along
    // with the vertex.
    EXPECT_EQ(p.positions.data[9], 1.0f);
    EXPECT_EQ(p.texcoord0.data[7], 1.0f);

    // The same corners with one UV changed on the second copy of vertex 2: five stay apart.
    ImportFixturePrimitive g = f;
    // Element 9 is the v of corner 4, whose position still equals that of corner 2. A match in
    // position alone must not merge them.
    g.uv0[9] = 0.5f;
    GltfPrimitive q = g.make();
    ASSERT_EQ(import_primitive_weld(&q, arena.get()), 1);
    EXPECT_EQ(q.vertex_count, 5u);
}

TEST(ImportPrimitive, weld_index_width_follows_the_unique_vertex_count) {
    TestArena arena;
    // With 65535 unique vertices the highest index is 65534 and 16 bits are used. One more makes
    // the highest index 65535, which would still fit a u16 but switches to 32 bits, so 0xFFFF does
    // not occur as a 16-bit index.
    for (u32 unique : {65535u, 65536u}) {
        std::vector<f32> pos((size_t)(unique + 1) * 3);
        // Only x is set and the rest stays zero, so the extra vertex at the end equals vertex 0.
        // An f32 holds whole numbers of this size exactly, which keeps the others distinct.
        for (u32 v = 0; v < unique; v++) pos[3 * v] = (f32)v;
        GltfPrimitive p = {};
        p.vertex_count = unique + 1;  // the last repeats vertex 0
        p.positions = {(u32)pos.size(), pos.data()};
        ASSERT_EQ(import_primitive_weld(&p, arena.get()), 1);
        EXPECT_EQ(p.vertex_count, unique);
        EXPECT_EQ(p.index32, unique > 65535 ? 1u : 0u) << unique;
        EXPECT_EQ(import_primitive_index(&p, unique), 0u);
    }
}

TEST(ImportPrimitive, gather_refuses_vertices_and_streams_the_counts_do_not_cover) {
    TestArena arena;
    TestLogCapture log;
    ImportFixturePrimitive f;
    f.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    GltfPrimitive p = f.make();
    // Vertex 3 is one past the last. The refusal must leave the primitive as it was, which the
    // unchanged count shows.
    u32 bad[] = {0, 3, 1};
    EXPECT_EQ(import_primitive_gather(&p, bad, 3, arena.get()), 0);
    EXPECT_EQ(p.vertex_count, 3u);
    // A gather may repeat vertices and grow the primitive. Vertex 2 comes first, so its y of 1
    // lands in element 1.
    u32 good[] = {2, 0, 0, 1};
    ASSERT_EQ(import_primitive_gather(&p, good, 4, arena.get()), 1);
    EXPECT_EQ(p.vertex_count, 4u);
    EXPECT_EQ(p.positions.data[1], 1.0f);
    // Five vertices need 15 position floats and there are 12. The entries of good are all below 5,
    // so the second refusal comes from the stream length and not from an index.
    p.vertex_count = 5;  // a stream shorter than the count says
    EXPECT_EQ(import_primitive_weld(&p, arena.get()), 0);
    EXPECT_EQ(import_primitive_gather(&p, good, 4, arena.get()), 0);
}

// The asset generator's quads in every triangle topology: each becomes two triangles that cover
// the quad with one winding, and welding after the gather leaves its four corners.
TEST(ImportPrimitive, sample_strips_and_fans_become_consistent_triangle_lists) {
    const char* files[] = {"04", "05", "06", "11", "12", "13", "14", "15"};
    for (const char* id : files) {
        std::string path = std::string(QV_GLTF_SAMPLES "/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_") +
                           id + ".gltf";
        TestArena arena;
        GltfDocument doc;
        ASSERT_EQ(import_fixture_load(path, &doc, arena.get()), 1) << path;
        GltfPrimitive* p = &doc.meshes[0].primitives[0];
        u32 n = 0;
        u32* list = import_primitive_triangle_list(p, &n, arena.get());
        ASSERT_NE(list, nullptr) << id;
        ASSERT_EQ(n, 6u) << id;
        f32 area[2];
        for (u32 t = 0; t < 2; t++) {
            const f32* a = p->positions.data + 3 * list[3 * t];
            const f32* b = p->positions.data + 3 * list[3 * t + 1];
            const f32* c = p->positions.data + 3 * list[3 * t + 2];
            // This is the signed area in the xy plane, half the cross product of two edges. Its
            // sign carries the winding. It has to be taken before the gather, because the list
            // refers to the vertices as loaded.
            area[t] = 0.5f * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
        }
        // The product is positive only if both areas have the same sign and neither is zero, so a
        // degenerate triangle fails too.
        EXPECT_GT(area[0] * area[1], 0.0f) << id << ": windings differ";
        EXPECT_NEAR(area[0] + area[1], area[0] > 0 ? 1.0f : -1.0f, 1e-5f) << id << ": the quad is not covered";
        ASSERT_EQ(import_primitive_gather(p, list, n, arena.get()), 1);
        ASSERT_EQ(import_primitive_weld(p, arena.get()), 1);
        EXPECT_EQ(p->vertex_count, 4u) << id;
        EXPECT_EQ(p->index_count, 6u);
    }
}
