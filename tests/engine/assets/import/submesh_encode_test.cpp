/*
 * Encodes small hand-built primitives and sample glTF meshes into submesh blobs, decodes them
 * again and compares the result with the source. submesh_build runs the encoder and keeps the
 * finished bytes, the vertex remap and the result code, while submesh_decode reads the record's
 * streams back as a consumer would. The remap ties the two together: source vertex v is looked up
 * in a decoded stream at remap[v], because the encoder renumbers vertices. The remaining cases pin
 * what happens at the edges, such as flat axes, unused vertices, bad indices, wide joint numbers
 * and joint radii.
 */
#include "engine/assets/import/submesh_encode.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/import/import_fixture.h"
#include "engine/assets/import/import_primitive.h"
#include "lib/mesh/mesh_corner_table.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/mesh/mesh_vertex_codec.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// A finished blob whose root is one encoded submesh.
struct EncodedSubmesh {
    std::vector<u8> bytes;
    // Maps a source vertex to its encoded slot. The encoder leaves 0xFFFFFFFF for a vertex that no
    // triangle uses, so check for that before indexing a stream.
    std::vector<u32> remap;
    // Starts at -1, which is neither the encoder's success (1) nor its refusal (0), so a result
    // that was never set fails both checks.
    i32 result = -1;
    // The record is the first thing allocated in the builder, so it sits at the start of the
    // finished bytes. The pointer is valid only while this object keeps its bytes.
    const SubMeshBlobAsset* rec() const { return (const SubMeshBlobAsset*)bytes.data(); }
};

// Leaving out the radii and the skin arguments encodes without joint radii. When radii is given,
// the encoder updates the caller's array in place, so values carry over from one call to the next.
EncodedSubmesh submesh_build(const GltfPrimitive& p, f32* radii = nullptr, u32 joints = 0,
                             const f32* inverse_binds = nullptr, u32 inverse_bind_count = 0) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    SubMeshBlobAsset* rec = (SubMeshBlobAsset*)blob_builder_alloc(&b, sizeof(SubMeshBlobAsset), 8);
    EncodedSubmesh out;
    // One slot more than there are vertices, all filled with a marker value. The extra slot must
    // still hold 0xAAAAAAAA afterwards, which shows a write at index vertex_count.
    out.remap.resize(p.vertex_count + 1, 0xAAAAAAAAu);
    out.result = submesh_encode(&b, rec, &p, "/models/box_mat", "box", out.remap.data(), radii, joints, inverse_binds,
                                inverse_bind_count);
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    // The finished blob lives in the local arena, so its bytes are copied out before the arena
    // goes at the end of the function.
    out.bytes.assign((u8*)data, (u8*)data + size);
    return out;
}

// The renderer's view of the record: decoded indices and every stream in vertex order, dequantised
// to [0, 1] (joints as integers).
struct DecodedSubmesh {
    std::vector<u16> indices;
    std::vector<std::vector<f32>> streams;
    std::vector<u16> joints;
    u32 stream_count = 0;
};

// Indices are decoded before the vertices because the vertex streams are stored in an order
// derived from the triangles. The same corner table and traversal are rebuilt here from the
// decoded indices, so a wrong index would scramble the vertex values too.
DecodedSubmesh submesh_decode(const SubMeshBlobAsset* r) {
    TestArena arena;
    DecodedSubmesh d;
    d.indices.resize(r->index_count);
    if (r->compressed_indices.size) {
        EXPECT_EQ(mesh_index_decode((const u8*)blob_rel_resolve(&r->compressed_indices), r->compressed_indices.size,
                                    r->index_count, d.indices.data()),
                  1);
    }
    MeshVertexBlock block;
    // Without a readable vertex block the result keeps a stream count of 0 and no streams. Callers
    // assert the number of streams before they index them.
    if (!mesh_vertex_block_parse((const u8*)blob_rel_resolve(&r->compressed_vertices), r->compressed_vertices.size,
                                 &block))
        return d;
    d.stream_count = block.stream_count;
    u32 V = r->vertex_count;
    MeshCornerTable t;
    EXPECT_TRUE(mesh_corner_table_build(&t, d.indices.data(), r->index_count, V, arena.get()));
    std::vector<i32> order(V), reach(V);
    mesh_vertex_traversal(&t, V, order.data(), reach.data(), arena.get());
    struct Layout {
        u32 components, bits;
    } layout[8];
    u32 n = 0;
    // The component counts and bit widths must match the encoder's stream order: positions,
    // normals, tangents and uv0 come first, then uv1, colours, joints and weights when their flags
    // are set. With every flag on that makes eight, the size of the layout array.
    layout[n++] = {3, 11};
    layout[n++] = {3, 8};
    layout[n++] = {4, 8};
    layout[n++] = {2, 12};
    if (r->flags & SUBMESH_FLAG_UV1) layout[n++] = {2, 12};
    if (r->flags & SUBMESH_FLAG_COLORS) layout[n++] = {4, 8};
    if (r->flags & SUBMESH_FLAG_SKINNED) {
        layout[n++] = {4, 8};
        layout[n++] = {4, 8};
    }
    EXPECT_EQ(n, block.stream_count);
    // Bounded by both counts, so a mismatch is reported by the check above without reading past
    // either array.
    for (u32 s = 0; s < n && s < block.stream_count; s++) {
        u32 c = layout[s].components, bits = layout[s].bits;
        // Joints are the second to last stream and weights the last. Only the joints change format
        // when the 16-bit flag is set.
        bool split = (r->flags & SUBMESH_FLAG_JOINTS16) && s == n - 2;
        if (split) {
            d.joints.resize((size_t)V * 4);
            EXPECT_EQ(mesh_joints16_decode(block.streams[s], block.sizes[s], V, 4, d.joints.data(), arena.get()), 1);
            // An empty entry holds the joints' place, so the weights stay at index n - 1 whichever
            // joint format is used.
            d.streams.emplace_back();
            continue;
        }
        std::vector<i16> res((size_t)V * c);
        std::vector<u32> q((size_t)V * c);
        EXPECT_EQ(mesh_stream_read(block.streams[s], block.sizes[s], V, c, bits, &t, order.data(), reach.data(),
                                   res.data(), q.data(), arena.get()),
                  1);
        const f32* table = mesh_dequant_table(bits, arena.get());
        std::vector<f32> values((size_t)V * c);
        // The codes lie in traversal order and order[v] is the position of vertex v in it, so this
        // lookup puts the values back in vertex order. The table turns a code into a fraction of
        // the range: an 11-bit code of 2047 becomes 1.
        for (u32 v = 0; v < V; v++)
            for (u32 k = 0; k < c; k++) values[v * c + k] = table[q[order[v] * c + k]];
        d.streams.push_back(values);
    }
    return d;
}

// A 4 x 3 grid of quads in the xz plane with normals, UVs from 2 to 4 and unique vertices.
struct GridPrimitive : ImportFixturePrimitive {
    // Five by four points give 20 vertices, and 12 quads give 24 triangles or 72 indices. The
    // height 0.25 * x * y bends the surface, so all three axes have an extent; it peaks at 3 in
    // the corner x = 4, y = 3.
    GridPrimitive() {
        for (u32 y = 0; y <= 3; y++)
            for (u32 x = 0; x <= 4; x++) {
                positions.insert(positions.end(), {(f32)x - 2.0f, 0.25f * (f32)(x * y), (f32)y});
                normals.insert(normals.end(), {0.0f, 1.0f, 0.0f});
                uv0.insert(uv0.end(), {2.0f + 0.5f * (f32)x, 3.0f - 0.25f * (f32)y});
            }
        for (u16 y = 0; y < 3; y++)
            for (u16 x = 0; x < 4; x++) {
                // Rows are 5 vertices apart. The first quad has corners 0, 1, 5 and 6 and becomes
                // the triangles 0, 1, 5 and 5, 1, 6, which share an edge and wind the same way.
                u16 a = (u16)(y * 5 + x), b = (u16)(a + 1), c = (u16)(a + 5), d = (u16)(c + 1);
                indices.insert(indices.end(), {a, b, c, c, b, d});
            }
    }
};

}  // namespace

TEST(SubmeshEncode, record_fields_and_streams_decode_to_the_source) {
    GridPrimitive g;
    GltfPrimitive p = g.make();
    EncodedSubmesh e = submesh_build(p);
    ASSERT_EQ(e.result, 1);
    const SubMeshBlobAsset* r = e.rec();
    EXPECT_STREQ(blob_string_text(&r->name), "box");
    EXPECT_STREQ(blob_string_text(&r->material.path), "/models/box_mat");
    EXPECT_EQ(r->material.type_size, 256u);
    EXPECT_EQ(r->material.typehash, blob_type_hash("MaterialBlobAsset"));
    EXPECT_EQ(r->compressed_indices.typehash, blob_type_hash("u8"));
    EXPECT_EQ(r->index_count, 72u);
    EXPECT_EQ(r->vertex_count, 20u);
    EXPECT_EQ(r->flags, 0u);
    EXPECT_EQ(r->aabb_min[0], -2.0f);
    EXPECT_EQ(r->aabb_max[1], 3.0f);
    EXPECT_EQ(r->uv_min[0], 2.0f);
    // v falls from 3 by 0.25 a row, so the last row has 3 - 0.75 = 2.25.
    EXPECT_EQ(r->uv_min[1], 2.25f);
    EXPECT_EQ(r->uv_extent[0], 2.0f);

    DecodedSubmesh d = submesh_decode(r);
    EXPECT_EQ(d.stream_count, 4u);
    ASSERT_EQ(d.streams.size(), 4u);
    for (u32 v = 0; v < 20; v++) {
        u32 n = e.remap[v];
        ASSERT_LT(n, 20u);
        for (u32 k = 0; k < 3; k++) {
            // Uses a floor of 1e-7 for the extent, so a flat axis would not scale by zero.
            f32 extent = r->aabb_max[k] - r->aabb_min[k] > 1e-7f ? r->aabb_max[k] - r->aabb_min[k] : 1e-7f;
            f32 back = d.streams[0][3 * n + k] * extent + r->aabb_min[k];
            // Rounding to the nearest of 2048 levels is off by at most half a step. For x, with an
            // extent of 4, that is about 0.001; the added 1e-6 covers float error.
            EXPECT_NEAR(back, g.positions[3 * v + k], 0.5f * extent / 2047.0f + 1e-6f) << v;
        }
        EXPECT_NEAR(d.streams[1][3 * n + 1], 1.0f, 1e-6f);  // normal y = 1
        // Signed values are stored shifted into [0, 1]. Zero falls between two 8-bit codes at
        // 127.5 and is expected as 128, so it reads back as 128 / 255 and not as exactly 0.5.
        for (u32 k = 0; k < 4; k++)  // no tangents: (1, 0, 0, 1)
            EXPECT_NEAR(d.streams[2][4 * n + k], k == 0 || k == 3 ? 1.0f : 128.0f / 255.0f, 1e-6f);
        for (u32 k = 0; k < 2; k++)
            EXPECT_NEAR(d.streams[3][2 * n + k] * r->uv_extent[k] + r->uv_min[k], g.uv0[2 * v + k], 1e-3f);
    }
    // Every decoded triangle is one of the source's, renumbered.
    for (u32 t = 0; t < 24; t++) {
        std::vector<u32> tri = {e.remap[g.indices[3 * t]], e.remap[g.indices[3 * t + 1]], e.remap[g.indices[3 * t + 2]]};
        // The encoder may reorder triangles and start one at another corner, so all three
        // rotations count as a match. A reversed winding does not. Both sides hold 24 triangles
        // and the source has no duplicates, so finding each source triangle also rules out extra
        // ones.
        bool found = false;
        for (u32 u = 0; u < 24 && !found; u++)
            for (u32 rot = 0; rot < 3 && !found; rot++)
                found = d.indices[3 * u + rot] == tri[0] && d.indices[3 * u + (rot + 1) % 3] == tri[1] &&
                        d.indices[3 * u + (rot + 2) % 3] == tri[2];
        EXPECT_TRUE(found) << t;
    }
    // Compares whole blobs, so uninitialised padding or an order that depends on addresses would
    // show up here as well as changed values.
    EXPECT_EQ(submesh_build(p).bytes, e.bytes) << "output not deterministic";
}

TEST(SubmeshEncode, defaults_flat_axes_and_unused_vertices) {
    ImportFixturePrimitive f;
    // Flat in z, uv0 all equal, vertex 3 used by no triangle.
    f.positions = {0, 0, 5, 1, 0, 5, 0, 1, 5, 9, 9, 5};
    f.uv0 = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    f.indices = {0, 1, 2, 2, 1};  // a trailing pair is dropped
    GltfPrimitive p = f.make();
    TestLogCapture log;
    EncodedSubmesh e = submesh_build(p);
    ASSERT_EQ(e.result, 1);
    const SubMeshBlobAsset* r = e.rec();
    EXPECT_EQ(r->index_count, 3u);
    EXPECT_EQ(r->vertex_count, 4u);
    // Equal UVs have no range, so the extent is held at 1e-6 to keep the division finite. Code 0
    // then decodes to 0 * 1e-6 + 0.5, the source value.
    EXPECT_EQ(r->uv_extent[0], 1e-6f);
    EXPECT_EQ(r->uv_extent[1], 1e-6f);
    EXPECT_EQ(e.remap[3], 0xFFFFFFFFu);
    DecodedSubmesh d = submesh_decode(r);
    ASSERT_EQ(d.streams.size(), 4u);
    // Runs over all four slots, so the default normal is expected in the unused vertex's slot too.
    for (u32 slot = 0; slot < 4; slot++) {
        EXPECT_EQ(d.streams[0][3 * slot + 2], 0.0f) << "flat z codes 0";
        EXPECT_EQ(d.streams[1][3 * slot + 2], 1.0f) << "no normals: (0, 0, 1)";
        EXPECT_EQ(d.streams[3][2 * slot], 0.0f) << "uv0 all equal codes 0";
    }
    // Vertex 3 lies at (9, 9, 5), so its x and y codes would be above 0 if it had been written.
    // The three used vertices take slots 0 to 2 and the unused one is left at the tail.
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(d.streams[0][3 * 3 + k], 0.0f) << "the unused vertex's tail slot stays zero";
    bool warned = false;
    for (const auto& l : log.lines) warned |= l.message.find("not a multiple of 3") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST(SubmeshEncode, index_out_of_range_is_refused_before_any_per_vertex_write) {
    GridPrimitive g;
    // Valid indices are 0 to 19, so this is the smallest bad value and catches a check that is off
    // by one.
    g.indices[7] = 20;  // equal to the vertex count
    GltfPrimitive p = g.make();
    TestLogCapture log;
    EncodedSubmesh e = submesh_build(p);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.rec()->compressed_vertices.size, 0u);
    EXPECT_EQ(e.rec()->compressed_indices.size, 0u);
    // The vertex count and bounds are filled in even when the indices are refused; only the two
    // compressed streams stay empty.
    EXPECT_EQ(e.rec()->vertex_count, 20u);
    EXPECT_EQ(e.rec()->aabb_max[0], 2.0f);
    // The map was cleared but no vertex was given a slot. The marker in slot 20 is intact, so the
    // bad index was not used to write before it was refused.
    EXPECT_EQ(e.remap[0], 0xFFFFFFFFu);
    EXPECT_EQ(e.remap[20], 0xAAAAAAAAu);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.last(), "import: submesh index out of range (20 vertices), vertex streams skipped");
}

// The second joint of each vertex carries the number under test. 255 is the largest that fits 8
// bits, and 256 needs a second byte. Four base streams plus joints and weights make six; uv1 and
// colours raise that to eight.
TEST(SubmeshEncode, skinned_streams_joint_width_and_radii) {
    struct Case {
        const char* pins;
        u16 big_joint;
        bool with_extra;
        u32 streams, flags;
    } cases[] = {
        {"largest joint 255 keeps the 8-bit stream", 255, false, 6, SUBMESH_FLAG_SKINNED},
        {"joint 256 switches to the byte split", 256, false, 6, SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS16},
        {"uv1 and colours: eight streams", 3, true, 8,
         SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_UV1 | SUBMESH_FLAG_COLORS},
    };
    for (const Case& c : cases) {
        GridPrimitive g;
        std::vector<u16> joints(80);
        std::vector<f32> weights(80, 0.0f), uv1(40, 0.25f), colors(80, 0.75f);
        for (u32 v = 0; v < 20; v++) {
            joints[4 * v] = (u16)(v % 4);
            joints[4 * v + 1] = c.big_joint;
            weights[4 * v] = 0.75f;
            weights[4 * v + 1] = 0.25f;
        }
        GltfPrimitive p = g.make();
        // The primitive only points at these vectors, so they must outlive the encoding below.
        p.joint_count = 80;
        p.joints = joints.data();
        p.weights = {80, weights.data()};
        if (c.with_extra) {
            p.texcoord1 = {40, uv1.data()};
            p.colors = {80, colors.data()};
        }
        EncodedSubmesh e = submesh_build(p);
        ASSERT_EQ(e.result, 1) << c.pins;
        EXPECT_EQ(e.rec()->flags, c.flags) << c.pins;
        DecodedSubmesh d = submesh_decode(e.rec());
        EXPECT_EQ(d.stream_count, c.streams) << c.pins;
        ASSERT_EQ(d.streams.size(), c.streams) << c.pins;
        for (u32 v = 0; v < 20; v++) {
            u32 n = e.remap[v];
            // The 8-bit stream was scaled to [0, 1] by the decoder, so it is multiplied by 255 and
            // rounded to get the joint number back. The 16-bit joints are already integers.
            u16 second = (c.flags & SUBMESH_FLAG_JOINTS16) ? d.joints[4 * n + 1]
                                                             : (u16)(d.streams[c.streams - 2][4 * n + 1] * 255.0f + 0.5f);
            EXPECT_EQ(second, c.big_joint) << c.pins;
            // 0.75 * 255 is 191.25 and is stored as 191, an error of a quarter step, within the
            // half step allowed.
            EXPECT_NEAR(d.streams[c.streams - 1][4 * n], 0.75f, 0.5f / 255.0f) << c.pins;
        }
    }
}

TEST(SubmeshEncode, joint_radii_grow_only_inside_palette_and_inverse_binds) {
    ImportFixturePrimitive f;
    // Vertex 0 is sqrt(1 + 4 + 4) = 3 from the origin. The other two sit at the origin with no
    // weight, so only vertex 0 can enlarge a radius.
    f.positions = {1, 2, 2, 0, 0, 0, 0, 0, 0};
    f.indices = {0, 1, 2};
    GltfPrimitive p = f.make();
    // Vertex 0: joint 0 weight 1, joint 1 weight 0, joint 2 past the inverse binds, joint 3 past
    // the palette of three radii.
    std::vector<u16> joints = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<f32> weights = {1, 0, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0};
    p.joint_count = 12;
    p.joints = joints.data();
    p.weights = {12, weights.data()};
    std::vector<f32> binds(16 * 4, 0.0f);
    // Four identity matrices, so a position in joint space equals the source position and the
    // expected radius is plain distance.
    for (u32 j = 0; j < 4; j++) binds[16 * j] = binds[16 * j + 5] = binds[16 * j + 10] = binds[16 * j + 15] = 1.0f;
    std::vector<f32> radii(3, 0.0f);
    // Three radii but only two inverse binds are declared. Joint 0 grows to 3, joint 1 has no
    // weight, joint 2 has no matrix and joint 3 has no radius. All four matrices exist in memory,
    // so using joint 2 would show as a radius of 3 and not as a crash.
    EncodedSubmesh e = submesh_build(p, radii.data(), 3, binds.data(), 2);
    ASSERT_EQ(e.result, 1);
    EXPECT_EQ(radii, (std::vector<f32>{3.0f, 0.0f, 0.0f}));
    radii.assign(3, 5.0f);  // radii only grow
    // Now joint 2 has a matrix and would reach 3, but that is less than the 5 already there, so
    // nothing changes.
    submesh_build(p, radii.data(), 3, binds.data(), 4);
    EXPECT_EQ(radii, (std::vector<f32>{5.0f, 5.0f, 5.0f}));
    std::vector<f32> no_weights(3, 0.0f);
    // Joints without weights leave every radius alone, even though the joint numbers are still
    // set.
    p.weights = {};
    submesh_build(p, no_weights.data(), 3, binds.data(), 4);
    EXPECT_EQ(no_weights, (std::vector<f32>{0.0f, 0.0f, 0.0f}));
}

// Every triangle primitive of the sample models: bounds and UV range match the source and the
// streams decode. The sample whose indices run past its vertices never reaches the encoder.
TEST(SubmeshEncode, sample_models_encode_and_out_of_range_indices_are_refused) {
    for (const char* file : {"IndexOutOfRange/IndexOutOfRange.gltf", "IndexOutOfRange/AllIndicesOutOfRange.gltf"}) {
        TestArena arena;
        TestLogCapture log;
        GltfDocument doc;
        EXPECT_EQ(import_fixture_load(std::string(QV_GLTF_SAMPLES "/") + file, &doc, arena.get()), 0) << file;
        // The loader refuses these files itself, which is why the encoder's own index check is
        // tested with a hand-made primitive above.
        EXPECT_NE(log.last().find("addresses vertex"), std::string::npos) << file;
    }
    const char* files[] = {"2CylinderEngine-glTF-Binary/2CylinderEngine.glb", "BoxTextured-glTF/BoxTextured.gltf",
                           "simple_skin/simple_skin.gltf",
                           "glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf"};
    for (const char* file : files) {
        TestArena arena;
        GltfDocument doc;
        ASSERT_EQ(import_fixture_load(std::string(QV_GLTF_SAMPLES "/") + file, &doc, arena.get()), 1) << file;
        bool refused = false;
        u32 primitives = 0;
        for (u32 m = 0; m < doc.mesh_count; m++)
            for (u32 i = 0; i < doc.meshes[m].primitive_count; i++) {
                GltfPrimitive p = doc.meshes[m].primitives[i];
                // Mode 4 is a triangle list in glTF. Indices are decoded as 16-bit values, so
                // larger primitives are left out.
                if (p.mode != 4 || p.vertex_count > 65535) continue;
                primitives++;
                TestLogCapture log;
                std::vector<f32> radii;
                const GltfSkin* skin = doc.skin_count ? &doc.skins[0] : nullptr;
                // Radii start again at 0 for each primitive, so the growth check below cannot pass
                // on what an earlier one left behind.
                if (skin) radii.assign(skin->joint_count, 0.0f);
                EncodedSubmesh e = skin && p.joint_count ? submesh_build(p, radii.data(), skin->joint_count,
                                                                         skin->inverse_bind_matrices,
                                                                         skin->inverse_bind_count)
                                                         : submesh_build(p);
                if (skin && p.joint_count) {
                    f32 largest = 0.0f;
                    for (f32 radius : radii) {
                        EXPECT_TRUE(isfinite(radius)) << file;
                        largest = fmaxf(largest, radius);
                    }
                    EXPECT_GT(largest, 0.0f) << file << ": no joint radius grew";
                }
                const SubMeshBlobAsset* r = e.rec();
                // The bounds cover all source vertices, used or not, and are compared exactly
                // because they are copied from the data and not quantised. This runs before the
                // result is looked at, since the record has its bounds even after a refusal.
                for (u32 k = 0; k < 3; k++) {
                    f32 lo = INFINITY, hi = -INFINITY;
                    for (u32 v = 0; v < p.vertex_count; v++) {
                        lo = fminf(lo, p.positions.data[3 * v + k]);
                        hi = fmaxf(hi, p.positions.data[3 * v + k]);
                    }
                    EXPECT_EQ(r->aabb_min[k], lo) << file;
                    EXPECT_EQ(r->aabb_max[k], hi) << file;
                }
                for (u32 k = 0; k < 2 && p.texcoord0.count; k++) {
                    f32 lo = INFINITY;
                    for (u32 v = 0; v < p.vertex_count; v++) lo = fminf(lo, p.texcoord0.data[2 * v + k]);
                    EXPECT_EQ(r->uv_min[k], lo) << file;
                    EXPECT_GE(r->uv_extent[k], 1e-6f) << file;
                }
                if (e.result == 0) {
                    refused = true;
                    continue;
                }
                DecodedSubmesh d = submesh_decode(r);
                EXPECT_EQ(d.stream_count, submesh_stream_count(r->flags)) << file;
                for (u32 v = 0; v < p.vertex_count; v++) {
                    u32 n = e.remap[v];
                    // Unused vertices have no slot to compare.
                    if (n == 0xFFFFFFFFu) continue;
                    for (u32 k = 0; k < 3; k++) {
                        f32 extent = fmaxf(r->aabb_max[k] - r->aabb_min[k], 1e-7f);
                        // Both parts of the tolerance scale with the extent, since the samples
                        // differ in size and a fixed allowance would not suit them all.
                        EXPECT_NEAR(d.streams[0][3 * n + k] * extent + r->aabb_min[k], p.positions.data[3 * v + k],
                                    0.5f * extent / 2047.0f + 1e-5f * extent)
                            << file;
                    }
                }
            }
        // Guards against a file passing only because every primitive in it was skipped.
        EXPECT_GT(primitives, 0u) << file;
        EXPECT_FALSE(refused) << file;
    }
}
