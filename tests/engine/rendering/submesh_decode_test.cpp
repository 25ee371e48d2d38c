// submesh_decode_test.cpp: cooked submeshes from the import's encoder back to packed vertices, the
// packed record, and corrupt blobs refused (seeded mutation loop).
#include "engine/rendering/submesh_decode.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "lib/memory.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_xorshift.h"

namespace {

// A wavy grid of w x h vertices with every optional stream the cooked format carries.
struct DecodeGrid {
    // V is w * h. Indices are u16, so a grid has to stay within 65536 vertices; the largest here,
    // 23 x 17, has 391.
    u32 w, h, V;
    std::vector<f32> positions, normals, tangents, uv0, uv1, colors, weights;
    std::vector<u16> joints, indices;
    // top_joint goes into the third joint slot of each vertex, with weight 0.25, so this one
    // argument decides whether joint indices fit in 8 bits.
    DecodeGrid(u32 w_, u32 h_, u16 top_joint) : w(w_), h(h_), V(w_ * h_) {
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                u32 v = y * w + x;
                positions.insert(positions.end(),
                                 {(f32)x * 0.5f - 3.0f, sinf((f32)(x + 2 * y)) * 0.7f, (f32)y * 0.25f});
                // ny is solved from the unit length. nx * nx + nz * nz is at most 0.09 + 0.04 =
                // 0.13, so the root is taken of a positive number and the normal points up.
                f32 nx = 0.3f * cosf((f32)x), nz = 0.2f * sinf((f32)y), ny = sqrtf(1.0f - nx * nx - nz * nz);
                normals.insert(normals.end(), {nx, ny, nz});
                // The dot product with the normal is nx * ny - ny * nx = 0, so the tangent is
                // perpendicular to it. The sign in w is -1 when v is a multiple of 3, which puts
                // both signs through the encoder.
                tangents.insert(tangents.end(), {ny, -nx, 0.0f, v % 3 ? 1.0f : -1.0f});
                // u starts at -1 and passes 1 on wide grids (1.87 at x = 22, w = 23), so the
                // encoder can't assume UVs lie in 0..1.
                uv0.insert(uv0.end(), {(f32)x / (f32)w * 3.0f - 1.0f, (f32)y / (f32)h});
                uv1.insert(uv1.end(), {(f32)(v % 17) / 16.0f, (f32)(v % 5) / 4.0f});
                colors.insert(colors.end(), {(f32)(v % 7) / 6.0f, 0.5f, 1.0f, (f32)(v % 3) / 2.0f});
                joints.insert(joints.end(), {(u16)(v % 4), (u16)(v % 9), top_joint, 0});
                // The weights sum to 1 and the fourth slot has none. At 8 bits 0.5 falls midway
                // between 127 and 128, the worst case for rounding.
                weights.insert(weights.end(), {0.5f, 0.25f, 0.25f, 0.0f});
            }
        }
        // Writing y + 1 < h rather than y < h - 1 keeps the unsigned arithmetic from wrapping when
        // h is 0.
        for (u32 y = 0; y + 1 < h; ++y) {
            for (u32 x = 0; x + 1 < w; ++x) {
                // Two triangles per cell sharing the edge b-c. With w = 4, the cell at x = 1, y =
                // 0 has a = 1, b = 2, c = 5, d = 6 and gives 1 2 5 and 5 2 6.
                u16 a = (u16)(y * w + x), b = (u16)(a + 1), c = (u16)(a + w), d = (u16)(c + 1);
                indices.insert(indices.end(), {a, b, c, c, b, d});
            }
        }
    }
    // The primitive borrows the vectors' memory, so the grid must outlive it and must not grow
    // meanwhile. Stream counts are in scalars, not vertices: positions holds 3 * V.
    GltfPrimitive make(bool extras, bool skinned) {
        GltfPrimitive p = {};
        // Mode 4 is a triangle list in glTF, matching the six indices pushed per cell.
        p.mode = 4;
        p.vertex_count = V;
        p.positions = {(u32)positions.size(), positions.data()};
        p.normals = {(u32)normals.size(), normals.data()};
        p.tangents = {(u32)tangents.size(), tangents.data()};
        p.texcoord0 = {(u32)uv0.size(), uv0.data()};
        // Streams left out keep the zero count and null pointer from the initializer, which is how
        // the encoder is told they are absent.
        if (extras) {
            p.texcoord1 = {(u32)uv1.size(), uv1.data()};
            p.colors = {(u32)colors.size(), colors.data()};
        }
        if (skinned) {
            p.joint_count = (u32)joints.size();
            p.joints = joints.data();
            p.weights = {(u32)weights.size(), weights.data()};
        }
        p.index_count = (u32)indices.size();
        p.index_data = indices.data();
        // This size is in bytes, two per u16 index, unlike index_count above.
        p.index_data_size = (u32)indices.size() * 2;
        return p;
    }
};

// Owns the encoded bytes, plus the map from source vertex to encoded vertex. The pointers from
// rec() and source() lead into bytes and go stale if that vector is resized or destroyed.
struct DecodeBlob {
    std::vector<u8> bytes;
    std::vector<u32> remap;
    const SubMeshBlobAsset* rec() const { return (const SubMeshBlobAsset*)bytes.data(); }
    SubMeshBlobSource source() const { return {bytes.data(), bytes.size(), rec()}; }
};

DecodeBlob decode_blob_build(const GltfPrimitive& p) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    // The record must be the first allocation: rec() reads it at byte 0 of the finished blob.
    SubMeshBlobAsset* rec = (SubMeshBlobAsset*)blob_builder_alloc(&b, sizeof(SubMeshBlobAsset), 8);
    DecodeBlob out;
    // Sized before encoding because submesh_encode gets only a raw pointer and fills one entry per
    // source vertex.
    out.remap.resize(p.vertex_count);
    EXPECT_EQ(submesh_encode(&b, rec, &p, "/m", "sub", out.remap.data(), nullptr, 0, nullptr, 0), 1);
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    // Copied out so the result does not depend on the arena, which is local to this function.
    out.bytes.assign((u8*)data, (u8*)data + size);
    return out;
}

}  // namespace

TEST(SubmeshDecode, encoded_streams_decode_to_the_source_within_their_bits) {
    struct Case {
        const char* name;
        bool extras, skinned;
        u16 top_joint;
        // Stride is in u32 words per vertex. The base is 4; the extras add 2, an 8-bit skin 2 and
        // a 16-bit skin 3, so the last case is 4 + 2 + 3 = 9.
        u32 stride;
    } cases[] = {
        {"plain", false, false, 0, 4},
        {"second UVs and colours", true, false, 0, 6},
        {"8-bit joints", false, true, 200, 6},
        {"16-bit joints survive above 255", true, true, 700, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeGrid g(23, 17, c.top_joint);
        DecodeBlob blob = decode_blob_build(g.make(c.extras, c.skinned));
        TestArena arena;
        SubMeshBlobSource src = blob.source();
        SubMeshDesc d;
        const char* error = nullptr;
        // The unpacked streams come first: they are checked against the grid, then serve as input
        // for the expected packed words further down.
        ASSERT_EQ(submesh_blob_decode_streams(&src, &d, arena.get(), &error), 1) << error;
        ASSERT_EQ(d.vertex_count, g.V);
        ASSERT_EQ(d.index_count, (u32)g.indices.size());
        const SubMeshBlobAsset* r = blob.rec();
        for (u32 v = 0; v < g.V; ++v) {
            // Encoding may reorder vertices, so source vertex v is looked up at n in the decoded
            // streams. Comparing v with v would fail on a correct blob.
            u32 n = blob.remap[v];
            ASSERT_LT(n, g.V);
            for (u32 k = 0; k < 3; ++k) {
                // The position tolerance scales with the box on each axis. In x the grid runs from
                // -3 to 8, an extent of 11, so the error allowed is about 0.0054.
                f32 extent = r->aabb_max[k] - r->aabb_min[k];
                ASSERT_NEAR(d.positions[3 * n + k], g.positions[3 * v + k], extent / 2047.0f) << v;
                ASSERT_NEAR(d.normals[3 * n + k], g.normals[3 * v + k], 1.0f / 255.0f + 1e-6f) << v;
            }
            for (u32 k = 0; k < 4; ++k)
                ASSERT_NEAR(d.tangents[4 * n + k], g.tangents[4 * v + k], 1.0f / 255.0f + 1e-6f);
            // The 4 is a bound above both UV spans, 2.87 in u and 0.94 in v, so the tolerance is
            // looser than one step of the actual range.
            for (u32 k = 0; k < 2; ++k) ASSERT_NEAR(d.uvs[2 * n + k], g.uv0[2 * v + k], 4.0f / 4095.0f);
            if (c.extras) {
                // These values already span 0..1, so the bound is half a 12-bit step, with a
                // little added for float rounding.
                for (u32 k = 0; k < 2; ++k) ASSERT_NEAR(d.uvs1[2 * n + k], g.uv1[2 * v + k], 0.5f / 4095.0f + 1e-6f);
                for (u32 k = 0; k < 4; ++k)
                    ASSERT_NEAR(d.colors[4 * n + k], g.colors[4 * v + k], 0.5f / 255.0f + 1e-6f);
            } else {
                // Absent streams must come back as null pointers, not as zero-filled arrays.
                ASSERT_EQ(d.uvs1, nullptr);
                ASSERT_EQ(d.colors, nullptr);
            }
            if (c.skinned) {
                // Joints are identifiers, so no tolerance applies. Cut to 8 bits, 700 would come
                // back as 188.
                for (u32 k = 0; k < 4; ++k) ASSERT_EQ(d.joint_indices[4 * n + k], g.joints[4 * v + k]) << v;
                for (u32 k = 0; k < 4; ++k)
                    ASSERT_NEAR(d.joint_weights[4 * n + k], g.weights[4 * v + k], 0.5f / 255.0f + 1e-6f);
            }
        }
        // Packing: the decoded streams through the shared packer, bit for bit, whether the words
        // are allocated or written into caller memory.
        SubMeshPacked p;
        ASSERT_EQ(submesh_blob_decode(&src, &p, arena.get(), &error), 1);
        EXPECT_EQ(p.stride, c.stride);
        EXPECT_EQ(p.stride, submesh_blob_stride(r->flags));
        EXPECT_EQ(p.joint_index_bits, c.skinned ? (c.top_joint > 255 ? 16u : 8u) : 0u);
        // The joint width and the position and UV ranges are set explicitly so the packer
        // quantizes against the same bounds as the decoder. Ranges that differ even slightly would
        // change the words and fail the memcmp.
        MeshPackVerticesDesc pd = mesh_pack_desc_from(&d);
        pd.joint_index_bits = p.joint_index_bits;
        for (u32 k = 0; k < 3; ++k) {
            pd.pos_min[k] = r->aabb_min[k];
            pd.pos_extent[k] = r->aabb_max[k] - r->aabb_min[k];
        }
        memcpy(pd.uv_min, r->uv_min, 8);
        memcpy(pd.uv_extent, r->uv_extent, 8);
        // The fill pattern makes a word the decoder leaves unwritten show up as a mismatch against
        // expect.
        std::vector<u32> expect((size_t)g.V * p.stride), into((size_t)g.V * p.stride, 0xDEADBEEFu);
        mesh_pack_vertices(expect.data(), &pd);
        EXPECT_EQ(memcmp(expect.data(), p.vertices, expect.size() * 4), 0);
        SubMeshPacked q;
        ASSERT_EQ(submesh_blob_decode_vertices(&src, into.data(), &q, arena.get(), &error), 1);
        // The result must point at the caller's buffer, not at a copy in the arena.
        EXPECT_EQ(q.vertices, into.data());
        EXPECT_EQ(into, expect);
        // Both into caller memory: the same words and the blob's indices.
        std::vector<u32> words((size_t)g.V * p.stride, 0xDEADBEEFu);
        // One extra element serves as a guard: it must still hold 0xBEEF after decoding.
        std::vector<u16> indices((size_t)p.index_count + 1, 0xBEEF);
        SubMeshPacked w;
        ASSERT_EQ(submesh_blob_decode_with_indices(&src, words.data(), indices.data(), &w, arena.get(), &error), 1);
        EXPECT_EQ(words, expect);
        EXPECT_EQ(w.indices, indices.data());
        EXPECT_EQ(w.index_count, p.index_count);
        EXPECT_EQ(memcmp(indices.data(), p.indices, (size_t)p.index_count * 2), 0);
        EXPECT_EQ(indices.back(), 0xBEEF) << "nothing past the index count";

        // The packed record round-trips the words and indices untouched.
        BlobBuilder b;
        blob_builder_init(&b, arena.arena, 0);
        // Allocated first so that the start of the finished data is the record, which the cast in
        // the read-back below relies on.
        SubMeshPackedBlob* rec = (SubMeshPackedBlob*)blob_builder_alloc(&b, sizeof(SubMeshPackedBlob), 8);
        submesh_packed_blob_write(&b, rec, &p);
        void* data;
        u32 size;
        blob_builder_finish(&b, arena.get(), &data, &size);
        SubMeshPacked back;
        ASSERT_EQ(submesh_packed_from_blob(data, size, (const SubMeshPackedBlob*)data, &back, &error), 1) << error;
        EXPECT_EQ(back.stride, p.stride);
        EXPECT_EQ(back.index_count, p.index_count);
        EXPECT_EQ(back.has_uv1, p.has_uv1);
        EXPECT_EQ(back.has_colors, p.has_colors);
        EXPECT_EQ(memcmp(back.vertices, p.vertices, expect.size() * 4), 0);
        EXPECT_EQ(memcmp(back.indices, p.indices, (size_t)p.index_count * 2), 0);
        // Compares 40 bytes from bounds_min onward, so the check depends on how the struct lays
        // out its fields from there.
        EXPECT_EQ(memcmp(back.bounds_min, p.bounds_min, 40), 0);
    }
}

TEST(SubmeshDecode, blob_without_streams_decodes_zero_indices_and_zero_attributes) {
    DecodeGrid g(4, 3, 0);
    DecodeBlob blob = decode_blob_build(g.make(false, false));
    TestArena arena;
    SubMeshBlobAsset* r = (SubMeshBlobAsset*)blob.bytes.data();
    // Only the sizes are cleared; the record still claims 12 vertices and 36 indices. Decoding
    // must succeed and hand back that many zeros instead of leftover arena memory.
    r->compressed_indices.size = 0;
    r->compressed_vertices.size = 0;
    SubMeshBlobSource src = blob.source();
    SubMeshDesc d;
    const char* error = nullptr;
    ASSERT_EQ(submesh_blob_decode_streams(&src, &d, arena.get(), &error), 1);
    for (u32 i = 0; i < d.index_count; ++i) ASSERT_EQ(((const u16*)d.indices)[i], 0);
    for (u32 i = 0; i < d.vertex_count * 3; ++i) ASSERT_EQ(d.positions[i], 0.0f);
}

TEST(SubmeshDecode, corrupt_records_are_refused_with_a_reason) {
    struct Case {
        const char* name;
        // Damages one aspect of a valid record. The blob size is passed for cases that need an
        // offset just past the end.
        void (*spoil)(SubMeshBlobAsset* r, u64 size);
        const char* error;
    } cases[] = {
        {"index stream points past the blob",
         [](SubMeshBlobAsset* r, u64 size) { r->compressed_indices.offset = (i32)size; },
         "compressed indices lie outside the blob or are not bytes"},
        {"vertex stream typed u32",
         [](SubMeshBlobAsset* r, u64) { r->compressed_vertices.typehash = blob_type_hash("u32"); },
         "compressed vertices lie outside the blob or are not bytes"},
        {"index count the stream cannot hold", [](SubMeshBlobAsset* r, u64) { r->index_count = 0xFFFFFFF0u; },
         "index count larger than its stream can hold"},
        {"index count without a stream larger than the blob",
         [](SubMeshBlobAsset* r, u64) {
             // With no stream to measure against, the count is checked against the blob size
             // instead, hence a different message from the case above.
             r->compressed_indices.size = 0;
             r->index_count = 0x7FFFFFFFu;
         },
         "index count larger than the blob"},
        {"too many vertices", [](SubMeshBlobAsset* r, u64) { r->vertex_count = 70000; },
         "more vertices than 16-bit indices reach"},
        {"vertex count below the indices", [](SubMeshBlobAsset* r, u64) { r->vertex_count = 5; },
         "index not below the vertex count"},
        {"flags naming streams the block lacks", [](SubMeshBlobAsset* r, u64) { r->flags |= SUBMESH_FLAG_SKINNED; },
         "vertex block has fewer streams than its flags name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid blob has 30 vertices and 120 indices, so a vertex count of 5 leaves indices out
        // of range, while 70000 exceeds what 16 bits can address.
        DecodeGrid g(6, 5, 0);
        DecodeBlob blob = decode_blob_build(g.make(false, false));
        c.spoil((SubMeshBlobAsset*)blob.bytes.data(), blob.bytes.size());
        TestArena arena;
        SubMeshBlobSource src = blob.source();
        SubMeshPacked p;
        const char* error = nullptr;
        // Created after the blob is built, so the line count below covers the decode alone.
        TestLogCapture log;
        EXPECT_EQ(submesh_blob_decode(&src, &p, arena.get(), &error), 0);
        EXPECT_STREQ(error, c.error);
        // A refusal must leave no vertex pointer behind for a caller to draw from.
        EXPECT_EQ(p.vertices, nullptr);
        // Only the bad index (a GPU out-of-bounds read had it been drawn) is logged, as ERROR.
        bool index_error = strcmp(c.error, "index not below the vertex count") == 0;
        ASSERT_EQ(log.lines.size(), index_error ? 1u : 0u);
        if (index_error) {
            EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
            EXPECT_EQ(log.lines[0].tag, "rendering");
            EXPECT_NE(log.lines[0].message.find("is not below the vertex count 5, submesh refused"), std::string::npos);
        }
    }
}

// Seeded mutations of real encoded blobs: every decode either refuses or yields indices below the
// vertex count; ASan and UBSan watch the reads.
TEST(SubmeshDecode, mutated_blobs_never_read_outside_or_yield_a_bad_index) {
    // Extras, skin and a joint index above 255 together put all the optional streams and the wide
    // joint format in reach of the mutations.
    DecodeGrid g(19, 13, 300);
    DecodeBlob base = decode_blob_build(g.make(true, true));
    // The fixed seed makes a run repeatable, so the round number printed on failure is enough to
    // find the same blob again.
    TestXorshift next = {0x9E3779B97F4A7C15ull};
    u32 accepted = 0, refused = 0;
    TestLogCapture log;
    for (u32 round = 0; round < 3000; ++round) {
        // Starts from the intact blob each round, so damage never builds up beyond that round's 1
        // to 8 edits.
        std::vector<u8> bytes = base.bytes;
        u32 edits = 1 + (u32)(next() % 8);
        for (u32 e = 0; e < edits; ++e) {
            u64 at = next() % bytes.size();
            switch (next() % 3) {
                case 0:
                    // Flipping one bit is certain to change the byte, while the random byte in the
                    // next case may happen to equal the old one.
                    bytes[at] ^= (u8)(1u << (next() % 8));
                    break;
                case 1:
                    bytes[at] = (u8)next();
                    break;
                default:
                    // Folds the position into the first 120 bytes, for example 1000 to 40, because
                    // uniform picks over the whole blob would seldom land there.
                    bytes[at % 120] = (u8)next();
                    break;  // the record's own fields
            }
        }
        // Cut the tail now and then: streams that ran to the end now run past it.
        u64 size = next() % 4 == 0 ? bytes.size() - next() % (bytes.size() / 2) : bytes.size();
        TestArena arena;
        // A cut shortens only the size given to the decoder; the vector keeps its length. More
        // than half always remains: 1000 bytes leave at least 501.
        SubMeshBlobSource src = {bytes.data(), size, (const SubMeshBlobAsset*)bytes.data()};
        SubMeshPacked p;
        const char* error = nullptr;
        if (submesh_blob_decode(&src, &p, arena.get(), &error)) {
            accepted++;
            // Damaged content may still decode, and wrong attribute values are accepted. The
            // guarantee tested is that indices stay below the vertex count the decoder reports.
            for (u32 i = 0; i < p.index_count; ++i) ASSERT_LT(p.indices[i], p.vertex_count) << round;
        } else {
            refused++;
            ASSERT_NE(error, nullptr);
        }
    }
    // Both outcomes must occur, otherwise the loop would prove nothing about one of its branches.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}
