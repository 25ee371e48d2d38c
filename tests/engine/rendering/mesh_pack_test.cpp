// mesh_pack_test.cpp: splitting application meshes into u16 parts and the packed vertex words.
#include "engine/rendering/mesh_pack.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "lib/memory.h"
#include "mesh_pack_test_util.h"

namespace {

// Small meshes are built in vectors, passed through mesh_desc_split or submesh_desc_pack, and the
// results checked against the source streams or against literal words. PackArena supplies the
// allocator for one test or case; what the calls allocate lives there, so results have to be read
// before it goes out of scope. PackMesh keeps the source arrays alive while its desc points into
// them, and use16 or use32 must follow the filling of the index vector. Tests that call
// submesh_desc_pack without splitting first rely on the bounds already in the desc, while the
// split works out its own.
struct PackArena {
    Arena* arena;
    Allocator a;
    PackArena() {
        arena = arena_create(QV_MB(256), QV_KB(256), __FILE__, __LINE__);
        arena_allocator(&a, arena);
    }
    ~PackArena() { arena_destroy(arena); }
};

// A mesh of n vertices on a line with fixed normals, indexed by the caller.
struct PackMesh {
    // These vectors own the memory and desc only borrows it, so a resize after the pointers are
    // taken would leave desc pointing at freed storage.
    std::vector<f32> positions, normals;
    std::vector<u32> indices32;
    std::vector<u16> indices16;
    SubMeshDesc desc;
    explicit PackMesh(u32 n) {
        positions.resize((size_t)n * 3);
        normals.resize((size_t)n * 3);
        for (u32 v = 0; v < n; ++v) {
            // x is the vertex number, exact in f32 for the sizes used here, so a position alone
            // tells which source vertex it came from. y cycles through 0 to 6 and z through 0 to
            // -4, which fixes the box of any mesh of 7 or more vertices.
            positions[(size_t)v * 3] = (f32)v;
            positions[(size_t)v * 3 + 1] = (f32)(v % 7);
            positions[(size_t)v * 3 + 2] = -(f32)(v % 5);
            normals[(size_t)v * 3 + 2] = 1.0f;
        }
        // Zeroing leaves every optional stream null and the bounds at 0; tests then switch on just
        // what they need.
        memset(&desc, 0, sizeof(desc));
        desc.vertex_count = n;
        desc.positions = positions.data();
        desc.normals = normals.data();
    }
    // Call after indices32 is complete: it captures both the data pointer and the count. It also
    // resets index_count and index_format, so a test that wants odd values sets them afterwards.
    void use32() {
        desc.index_format = 1;
        desc.indices = indices32.data();
        desc.index_count = (u32)indices32.size();
    }
    void use16() {
        desc.index_format = 0;
        desc.indices = indices16.data();
        desc.index_count = (u32)indices16.size();
    }
};

// Indices at or beyond vertex_count are left out of the count instead of read out of range. The
// result equals vertex_count only if every vertex of the part is used by some corner. Indices are
// read as u16, the format the split produces.
u32 pack_part_distinct_vertices(const SubMeshDesc& p) {
    std::vector<u8> seen(p.vertex_count, 0);
    u32 n = 0;
    for (u32 i = 0; i < p.index_count; ++i) {
        u16 x = ((const u16*)p.indices)[i];
        if (x < p.vertex_count && !seen[x]) {
            seen[x] = 1;
            n++;
        }
    }
    return n;
}

}  // namespace

TEST(MeshPack, split_cuts_at_65535_vertices_and_keeps_triangles_whole) {
    struct Case {
        const char* name;
        // At 65536 the last triangle is (65535, 0, 1). Its first corner would be the 65536th
        // vertex of the first part, so the triangle goes whole into a second part, which needs its
        // own copies of vertices 0 and 1.
        u32 distinct;  // vertices the triangles reach, each used once in order
        u32 parts;
    } cases[] = {
        {"65535 stays one part", 65535, 1},
        {"65536 makes two", 65536, 2},
        {"three parts", 140000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackArena arena;
        PackMesh m(c.distinct);
        // Triangles (i, i+1, i+2) stepping by 3, the last ones wrapping onto vertex 0 and 1 so all
        // distinct vertices are reached.
        for (u32 i = 0; i < c.distinct; i += 3) {
            for (u32 k = 0; k < 3; ++k) m.indices32.push_back((i + k) % c.distinct);
        }
        m.use32();
        MeshDesc out = mesh_desc_split(&m.desc, &arena.a);
        ASSERT_EQ(out.submesh_count, c.parts);
        // Corners consumed by earlier parts. Adding it to a part's own index position finds the
        // source corner, which works only while parts keep the source triangle order.
        u32 indices = 0;
        for (u32 p = 0; p < out.submesh_count; ++p) {
            const SubMeshDesc& part = out.submeshes[p];
            EXPECT_EQ(part.index_format, 0u);
            EXPECT_LE(part.vertex_count, 65535u);
            EXPECT_EQ(pack_part_distinct_vertices(part), part.vertex_count);
            EXPECT_EQ(part.index_count % 3, 0u);
            // Every corner maps back to its source position.
            for (u32 i = 0; i < part.index_count; ++i) {
                u16 local = ((const u16*)part.indices)[i];
                u32 src = m.indices32[indices + i];
                // Comparing x is enough, as no two source vertices share it.
                ASSERT_EQ(part.positions[(size_t)local * 3], m.positions[(size_t)src * 3]);
            }
            indices += part.index_count;
            // All parts share one box: the union over the whole mesh.
            EXPECT_EQ(part.bounds_min[0], 0.0f);
            EXPECT_EQ(part.bounds_max[0], (f32)(c.distinct - 1));
            EXPECT_EQ(part.bounds_min[2], -4.0f);
            EXPECT_EQ(part.bounds_max[1], 6.0f);
        }
        EXPECT_EQ(indices, m.desc.index_count);
    }
}

TEST(MeshPack, split_counts_a_repeated_corner_once_and_renumbers_from_zero) {
    PackArena arena;
    PackMesh m(70001);
    // Only four of the 70001 vertices are reached, so one part suffices: the limit applies to
    // vertices used, not to vertex_count. Numbers go out in order of first use: 69998 becomes 0,
    // 69999 becomes 1, 70000 becomes 2 and 5 becomes 3.
    m.indices32 = {69998, 69999, 70000, 5, 5, 5};
    m.use32();
    MeshDesc out = mesh_desc_split(&m.desc, &arena.a);
    ASSERT_EQ(out.submesh_count, 1u);
    const SubMeshDesc& p = out.submeshes[0];
    EXPECT_EQ(p.vertex_count, 4u);
    const u16* ix = (const u16*)p.indices;
    const u16 expect[6] = {0, 1, 2, 3, 3, 3};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(ix[i], expect[i]);
    EXPECT_EQ(p.positions[0], 69998.0f);
    EXPECT_EQ(p.positions[9], 5.0f);
    // The minimum is 5 although vertex 0 lies at x = 0: vertices no triangle uses don't widen the
    // box.
    EXPECT_EQ(p.bounds_min[0], 5.0f);
    EXPECT_EQ(p.bounds_max[0], 70000.0f);
}

// A NaN or infinite coordinate or UV is skipped by the boxes wherever it stands, so that the
// other vertices still quantise against the box of their own values.
TEST(MeshPack, a_nan_or_infinity_leaves_the_boxes_to_the_other_vertices) {
    const u32 n = 4;
    for (f32 value : {NAN, INFINITY, -INFINITY})
        for (u32 bad : {0u, 2u}) {
            SCOPED_TRACE(bad);
            SCOPED_TRACE(value);
            PackArena arena;
            PackMesh m(n);
            std::vector<f32> uv(n * 2);
            for (u32 v = 0; v < n; ++v) uv[v * 2] = 0.25f * (f32)v, uv[v * 2 + 1] = 1.0f - 0.25f * (f32)v;
            m.positions[bad * 3 + 1] = value;
            uv[bad * 2] = value;
            // The expected ranges leave the bad vertex out. With bad = 2, y spans 0 to 3 and u
            // spans 0 to 0.75; with bad = 0, y spans 1 to 3 and u spans 0.25 to 0.75.
            f32 y_lo = INFINITY, y_hi = -INFINITY, u_lo = INFINITY, u_hi = -INFINITY;
            for (u32 v = 0; v < n; ++v) {
                if (v == bad) continue;
                y_lo = fminf(y_lo, m.positions[v * 3 + 1]), y_hi = fmaxf(y_hi, m.positions[v * 3 + 1]);
                u_lo = fminf(u_lo, uv[v * 2]), u_hi = fmaxf(u_hi, uv[v * 2]);
            }
            // The corners first meet the vertices in the order 0, 1, 2, 3, so the split keeps
            // their numbers and the unpacked vertex v can be compared with source vertex v below.
            m.indices16 = {0, 1, 2, 1, 3, 2};
            m.use16();
            m.desc.uvs = uv.data();
            MeshDesc out = mesh_desc_split(&m.desc, &arena.a);
            ASSERT_EQ(out.submesh_count, 1u);
            const SubMeshDesc& part = out.submeshes[0];
            EXPECT_EQ(part.bounds_min[1], y_lo);
            EXPECT_EQ(part.bounds_max[1], y_hi);
            SubMeshPacked p = submesh_desc_pack(&part, &arena.a);
            EXPECT_EQ(p.uv_min[0], u_lo);
            EXPECT_EQ(p.uv_extent[0], u_hi - u_lo);
            std::vector<f32> back_pos(n * 3), back_uv(n * 2);
            MeshUnpacked unpacked = {};
            unpacked.positions = back_pos.data();
            unpacked.uvs = back_uv.data();
            mesh_unpack_vertices(p.vertices, n, p.stride, 0, 0, 0, p.bounds_min, p.bounds_max, p.uv_min, p.uv_extent,
                                 &unpacked);
            for (u32 v = 0; v < n; ++v) {
                if (v == bad) continue;
                EXPECT_NEAR(back_pos[v * 3 + 1], m.positions[v * 3 + 1], 1e-3f) << v;
                EXPECT_NEAR(back_uv[v * 2], uv[v * 2], 1e-4f) << v;
            }
        }
}

TEST(MeshPackDeathTest, split_refuses_what_is_not_a_triangle_list_over_its_vertices) {
    struct Case {
        const char* name;
        u32 vertex_count;
        u32 index_count;
        u32 format;
        u32 bad_index;  // written at index 1 when not 0
        // EXPECT_DEATH matches this as a regular expression, hence the escaped parentheses in the
        // first case.
        const char* message;
    } cases[] = {
        {"no vertices", 0, 3, 0, 0, "a mesh needs vertices, positions and normals \\(0 vertices\\)"},
        {"not a multiple of 3", 4, 4, 0, 0, "4 indices is not a triangle list"},
        {"no indices", 4, 0, 0, 0, "0 indices is not a triangle list"},
        {"bad format", 4, 3, 2, 0, "indices must be u16 or u32"},
        {"index past the vertices", 4, 6, 1, 9, "triangle 0 indexes vertex 9 of 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackMesh m(c.vertex_count);
        // All six indices start as 0, valid for any non-empty mesh, and stay 0 when read as u16,
        // so each case fails for its own reason alone.
        m.indices32.assign(6, 0);
        if (c.bad_index) m.indices32[1] = c.bad_index;
        m.use32();
        // Set after use32, which would otherwise overwrite both the count and the format.
        m.desc.index_count = c.index_count;
        m.desc.index_format = c.format;
        // data() on an empty vector may or may not be null, so the null is made explicit.
        if (c.vertex_count == 0) m.desc.positions = nullptr;
        // The statement runs in a child process, so the arena is created there and the parent has
        // nothing to release.
        EXPECT_DEATH(
            {
                PackArena arena;
                mesh_desc_split(&m.desc, &arena.a);
            },
            c.message);
    }
}

TEST(MeshPack, stride_and_joint_width_follow_the_streams) {
    struct Case {
        const char* name;
        bool uv1, colors, f16, aux, outline;
        u16 top_joint;  // 0: no joints
        // Stride is in u32 words: 4 base words, 1 for uv1, 1 for rgba8 or 2 for half colours, 1
        // each for aux and outline, and 2 or 3 for 8-bit or 16-bit joints with weights.
        // "everything" is 4 + 1 + 2 + 1 + 1 + 3 = 12.
        u32 stride, joint_bits;
    } cases[] = {
        {"bare", false, false, false, false, false, 0, 4, 0},
        {"8-bit joints", false, false, false, false, false, 255, 6, 8},
        {"one joint above 255 widens all", false, false, false, false, false, 256, 7, 16},
        {"half colours", false, true, true, false, false, 0, 6, 0},
        {"everything", true, true, true, true, true, 300, 12, 16},
        {"rgba8 colours and uv1", true, true, false, false, false, 0, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackArena arena;
        PackMesh m(3);
        std::vector<f32> uv1(6, 0.5f), colors(12, 0.25f), weights(12, 0.25f), outline(9, 0.0f);
        std::vector<u32> aux = {1, 2, 3};
        std::vector<u16> joints(12, 1);
        // Entry 7 is the last influence of vertex 1. Every other index is 1, so this single value
        // decides the width for the whole mesh.
        joints[7] = c.top_joint;
        m.indices16 = {0, 1, 2};
        m.use16();
        m.desc.bounds_max[0] = 2.0f;
        if (c.uv1) m.desc.uvs1 = uv1.data();
        if (c.colors) m.desc.colors = colors.data();
        m.desc.colors_f16 = c.f16;
        if (c.aux) m.desc.aux = aux.data();
        if (c.outline) m.desc.outline_normals = outline.data();
        if (c.top_joint) {
            m.desc.joint_indices = joints.data();
            m.desc.joint_weights = weights.data();
        }
        SubMeshPacked p = submesh_desc_pack(&m.desc, &arena.a);
        EXPECT_EQ(p.stride, c.stride);
        EXPECT_EQ(p.joint_index_bits, c.joint_bits);
        // Pointer equality: packing passes the caller's index array through, so that array has to
        // outlive the packed result.
        EXPECT_EQ(p.indices, m.indices16.data());
        if (c.top_joint) {
            std::vector<u16> back(12);
            std::vector<f32> w(12);
            MeshUnpacked out = {};
            out.joints = back.data();
            out.weights = w.data();
            mesh_unpack_vertices(p.vertices, 3, p.stride, p.has_uv1, 1, c.joint_bits == 16, p.bounds_min, p.bounds_max,
                                 p.uv_min, p.uv_extent, &out);
            EXPECT_EQ(back[7], c.top_joint);
            EXPECT_NEAR(w[4], 63.0f / 255.0f, 1e-6f);  // 4 x 64 = 256: the first of the equal largest gives 1
            EXPECT_NEAR(w[5], 64.0f / 255.0f, 1e-6f);
        }
    }
}

// An imported skin may carry negative weights: they weigh nothing, and the other bytes still sum
// to 255 instead of the largest one wrapping below zero.
TEST(MeshPack, negative_weights_count_as_zero) {
    const struct {
        const char* name;
        f32 w[4];
        u8 bytes[4];
    } cases[] = {
        {"one negative among three halves", {0.5f, -0.5f, 0.5f, 0.5f}, {85, 0, 85, 85}},
        {"a negative largest in magnitude", {-0.5f, 0.2f, 0.2f, 0.2f}, {0, 85, 85, 85}},
        {"a negative cancelling a positive", {1.0f, -1.0f, 0.0f, 1.0f}, {127, 0, 0, 128}},
        {"all negative", {-1.0f, -1.0f, -1.0f, -1.0f}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Weights go in lowest byte first. For {1, -1, 0, 1} the clamped sum is 2, each 1 becomes
        // 127.5 and rounds to 128, and the first of the two gives up the extra 1, hence 127 and
        // 128.
        u32 word = mesh_weights_pack(c.w);
        for (u32 i = 0; i < 4; i++) EXPECT_EQ((word >> (8 * i)) & 0xFFu, c.bytes[i]) << c.name << ", byte " << i;
    }
}

TEST(MeshPack, scalar_encodings_pin_their_rounding_and_saturation) {
    const f32 half_weights[4] = {0.5f, 0.5f, 0.0f, 0.0f}, zero_weights[4] = {0, 0, 0, 0};
    const f32 nan_weights[4] = {NAN, 1.0f, 0.0f, 0.0f};
    EXPECT_EQ(mesh_weights_pack(half_weights), 127u | (128u << 8));
    EXPECT_EQ(mesh_weights_pack(zero_weights), 0u);
    // A single NaN clears the whole word, including the byte of the valid weight 1.
    EXPECT_EQ(mesh_weights_pack(nan_weights), 0u);
    struct Case {
        const char* name;
        f32 v;
        u8 unorm8;
        u16 snorm16;
        // Half-float bits. 1e-5 is below the smallest normal half, about 6.1e-5, and becomes zero
        // instead of a subnormal. 1e30 is beyond the largest half, 65504, and becomes infinity;
        // NaN gives that same pattern here, unlike the zero of the two integer encodings.
        u16 half;
    } cases[] = {
        {"two saturates", 2.0f, 255, 32767, 0x4000},
        {"tiny flushes the half to zero", 1e-5f, 0, 0, 0x0000},
        {"one", 1.0f, 255, 32767, 0x3C00},
        {"minus one", -1.0f, 0, (u16)-32767, 0xBC00},
        {"half rounds away from zero", 0.5f, 128, 16384, 0x3800},
        {"NaN gives zero", NAN, 0, 0, 0x7C00},
        {"huge stays in range", 1e30f, 255, 32767, 0x7C00},
        {"minus huge", -1e30f, 0, (u16)-32767, 0xFC00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(float_to_unorm8(c.v), c.unorm8);
        EXPECT_EQ(float_to_snorm16(c.v), c.snorm16);
        EXPECT_EQ(mesh_half_from_float(c.v), c.half);
    }
    EXPECT_EQ(mesh_quant_saturate(NAN, 0, 1, 255, 0.5f), 0);
}

TEST(MeshPack, colours_pack_as_rgba8_or_halves) {
    PackArena arena;
    PackMesh m(1);
    // 2 and 1e-5 tell the formats apart: rgba8 saturates the first to 255, while halves keep it
    // exactly as 0x4000. Both formats turn the second into 0.
    f32 color[4] = {2.0f, 1e-5f, 0.5f, 1.0f};
    m.indices16 = {0, 0, 0};
    m.use16();
    m.desc.colors = color;
    SubMeshPacked rgba = submesh_desc_pack(&m.desc, &arena.a);
    // Colours start at word 4, right after the base words, as this mesh has no second uvs. Red is
    // the lowest byte.
    EXPECT_EQ(rgba.vertices[4], 255u | (0u << 8) | (128u << 16) | (255u << 24));
    m.desc.colors_f16 = 1;
    SubMeshPacked half = submesh_desc_pack(&m.desc, &arena.a);
    // Two halves share a word with the first in the low bits: red 0x4000 with green 0, then blue
    // 0x3800 with alpha 0x3C00.
    EXPECT_EQ(half.vertices[4], 0x4000u);
    EXPECT_EQ(half.vertices[5], 0x3800u | (0x3C00u << 16));
    f32 back[4];
    mesh_unpack_extras(half.vertices, 1, &half, back, nullptr, nullptr);
    EXPECT_EQ(back[0], 2.0f);
    EXPECT_EQ(back[2], 0.5f);
}

TEST(MeshPack, unpack_inverts_pack_within_quantisation) {
    PackArena arena;
    const u32 n = 200;
    PackStreams streams(n);
    SubMeshDesc d = streams.desc;
    d.joint_indices = nullptr;
    d.joint_weights = nullptr;
    const std::vector<f32>&pos = streams.pos, &nrm = streams.nrm, &tan = streams.tan, &uv = streams.uv,
          &uv1 = streams.uv1, &outline = streams.outline, &colors = streams.colors;
    const std::vector<u32>& aux = streams.aux;
    SubMeshPacked p = submesh_desc_pack(&d, &arena.a);
    // 4 base words plus one each for uv1, rgba8 colour, aux and outline; the joints were dropped
    // above.
    ASSERT_EQ(p.stride, 8u);
    std::vector<f32> bp(n * 3), bn(n * 3), bt(n * 4), bu(n * 2), bu1(n * 2), bc(n * 4), ba(n), bo(n * 3);
    MeshUnpacked out = {bp.data(), bn.data(), bt.data(), bu.data(), bu1.data(), nullptr, nullptr};
    mesh_unpack_vertices(p.vertices, n, p.stride, 1, 0, 0, p.bounds_min, p.bounds_max, p.uv_min, p.uv_extent, &out);
    mesh_unpack_extras(p.vertices, n, &p, bc.data(), ba.data(), bo.data());
    for (u32 v = 0; v < n; ++v) {
        for (u32 k = 0; k < 3; ++k) {
            // The box runs from -3 to 7, so one 16-bit step is 10 / 65535, about 0.00015. The
            // first uvs get 4 / 65535 below for the same reason, since u spans at most 4.
            ASSERT_NEAR(bp[v * 3 + k], pos[v * 3 + k], 10.0f / 65535.0f) << v;
            ASSERT_NEAR(bn[v * 3 + k], nrm[v * 3 + k], 0.01f) << v;
            ASSERT_NEAR(bo[v * 3 + k], outline[v * 3 + k], 0.001f) << v;
        }
        for (u32 k = 0; k < 2; ++k) {
            ASSERT_NEAR(bt[v * 4 + k], tan[v * 4 + k], 0.002f) << v;
            ASSERT_NEAR(bu[v * 2 + k], uv[v * 2 + k], 4.0f / 65535.0f) << v;
            ASSERT_NEAR(bu1[v * 2 + k], uv1[v * 2 + k], 1.0f / 65535.0f) << v;
        }
        // Handedness is a sign, -1 or 1, so it must return exactly.
        ASSERT_EQ(bt[v * 4 + 3], tan[v * 4 + 3]);
        for (u32 k = 0; k < 4; ++k) ASSERT_NEAR(bc[v * 4 + k], colors[v * 4 + k], 0.5f / 255.0f + 1e-6f);
        // aux is opaque 32-bit data that the unpack hands back in f32 storage, so the bits are
        // compared instead of the values.
        ASSERT_EQ(memcmp(&ba[v], &aux[v], 4), 0);
    }
}
