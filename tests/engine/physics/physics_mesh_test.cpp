// The cooked triangle mesh of the build under test: tree and slots against the input, edge
// classification, refusals, the depth limit, the scaled copy, the box query against brute force,
// the load check, and the same bytes from every level build.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

TEST(PhysicsMesh, cooked_tree_and_slots_match_the_input) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_cook_structure_cases());
}

TEST(PhysicsMesh, edge_classification_of_folds_cube_and_grid) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_classify_cases());
}

TEST(PhysicsMesh, bad_input_is_refused_with_one_line) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_cook_refusal_cases());
}

// mesh_test_chain builds a tree of count - 7 levels, so depth 256 corresponds to 263 triangles and
// depth 257 to 264, both within its limit of 276.
TEST(PhysicsMesh, depth_256_cooks_and_257_is_refused) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_cook_depth_cases());
}

TEST(PhysicsMesh, scaled_copy_scales_positions_only) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_scaled_cases());
}

TEST(PhysicsMesh, box_query_matches_every_triangle_tested) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(mesh_query_triangles_cases());
}

// Needs no skip at the start, because it does not test one chosen level: it cooks with each build
// up to the detected level and compares the results.
TEST(PhysicsMesh, every_level_cooks_the_same_bytes) {
    const MeshTestData meshes[] = {mesh_test_grid(30, 20, 3, 0.4f), mesh_test_soup(8, 900, 25.0f), mesh_test_cube()};
    for (const MeshTestData& m : meshes)
        for (i32 fast = 0; fast < 2; fast++) {
            // A new arena for each pair of mesh and fast flag. The blobs are copied out of it
            // below, so the comparison does not depend on where they were cooked.
            TestArena arena;
            std::vector<std::vector<u8>> blobs;
            // Stops at the detected level, since a build above it may use instructions that this
            // CPU lacks.
            for (i32 level = 0; level <= os_cpu_level_detect(); level++) {
                auto cook = level == 2   ? &qv_avx2::physics_mesh_cook
                            : level == 1 ? &qv_avx::physics_mesh_cook
                                         : &qv_sse42::physics_mesh_cook;
                PhysicsMeshBlob* blob = cook(m.vertices.data(), (u32)m.vertices.size(), m.indices.data(),
                                             m.triangle_count(), fast, arena.get());
                ASSERT_NE(blob, nullptr);
                const u8* bytes = (const u8*)blob;
                // Copies the whole blob, so the comparison covers padding and unused slots as well
                // as the fields. A byte that the cook left unset could make the levels differ.
                blobs.emplace_back(bytes, bytes + physics_mesh_blob_size(blob->leaf_count));
            }
            // Blob 0 comes from the SSE4.2 build and is the reference. On a CPU of level 0 it is
            // the only one and nothing is compared.
            for (size_t i = 1; i < blobs.size(); i++) EXPECT_EQ(blobs[i], blobs[0]) << "level " << i;
        }
}

namespace {

// A 16-byte aligned copy of a blob that a case may damage.
struct MeshBlobCopy {
    // Owns the memory that bytes points into, so a copy of this struct would still point into the
    // storage of the first one.
    std::vector<u8> storage;
    u8* bytes;
    u64 size;
    MeshBlobCopy(const PhysicsMeshBlob* blob, u64 blob_size) : storage(blob_size + 32), size(blob_size) {
        // Rounds up to the next multiple of 16: an address ending in 0x08 moves to the following
        // one ending in 0x10. This uses at most 15 of the 32 spare bytes and leaves room for the
        // misaligned case to shift the blob by 4 more.
        bytes = (u8*)(((uintptr_t)storage.data() + 15) & ~(uintptr_t)15);
        memcpy(bytes, blob, blob_size);
    }
    PhysicsMeshBlob* header() { return (PhysicsMeshBlob*)bytes; }
    // Finds the nodes through the header of the copy, so a write lands in the copy and not in the
    // cooked blob.
    PhysMeshNode* nodes() { return (PhysMeshNode*)phys_mesh_nodes(header()); }
};

}  // namespace

TEST(PhysicsMesh, load_check_refuses_damaged_blobs) {
    TestArena arena;
    MeshTestData m = mesh_test_soup(31, 200, 20.0f);
    PhysicsMeshBlob* blob = PHYSICS_LEVEL_FN(physics_mesh_cook)(m.vertices.data(), (u32)m.vertices.size(),
                                                                m.indices.data(), m.triangle_count(), 0, arena.get());
    ASSERT_NE(blob, nullptr);
    u64 size = physics_mesh_blob_size(blob->leaf_count);
    // More than two levels guarantee an interior node below the root, which one of the cases
    // damages, and keep the depth within its valid range after it is lowered by one.
    ASSERT_GT(blob->depth, 2u);
    // 0 stands for not found. That works because node 0 is the root, and with 200 triangles and at
    // most 8 in a leaf the root is neither a leaf nor a node below the root.
    u32 first_leaf = 0, first_inner_below_root = 0;
    for (u32 i = 0; i < blob->node_count; i++) {
        // The low two bits of data are 3 in a leaf, and the bits above them hold its triangle
        // count: (9 << 2) | 3 is a leaf of 9. In an interior node the upper bits locate the right
        // child, so adding 4 moves it by one node.
        u32 data = phys_mesh_nodes(blob)[i].data;
        if ((data & 3) == 3 && !first_leaf) first_leaf = i;
        if ((data & 3) != 3 && i > 0 && !first_inner_below_root) first_inner_below_root = i;
    }
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas can capture nothing and receive the node
        // indices as arguments.
        void (*damage)(MeshBlobCopy* c, u32 leaf, u32 inner);
        // Changes only the size told to the check, not the memory behind it. With -size + 100 the
        // check is told 100 bytes; the 2 GiB case has to be refused before anything is read at the
        // claimed size.
        i64 size_change;
        u32 misalign;
        // The exact reason expected, or null when the blob has to be accepted.
        const char* why;
    };
    // Some damage breaks more than one rule, so the reasons also fix the order of the checks. A
    // depth of 0 is also below the real depth, but has to be reported as out of range.
    const Case cases[] = {
        {"whole", [](MeshBlobCopy*, u32, u32) {}, 0, 0, nullptr},
        {"shorter than the header", [](MeshBlobCopy*, u32, u32) {}, -(i64)size + 100, 0,
         "shorter than the mesh header"},
        {"cut short", [](MeshBlobCopy*, u32, u32) {}, -16, 0,
         "an array is missing, mistyped, of the wrong size or outside the blob"},
        {"past 2 GiB", [](MeshBlobCopy*, u32, u32) {}, 0x80000001ll, 0, "larger than 2 GiB"},
        {"misaligned", [](MeshBlobCopy*, u32, u32) {}, 0, 4, "not 16-byte aligned"},
        {"node count", [](MeshBlobCopy* c, u32, u32) { c->header()->node_count++; }, 0, 0,
         "node count is not 2 x leaves - 1"},
        {"triangle count past the leaves",
         [](MeshBlobCopy* c, u32, u32) { c->header()->triangle_count = 8 * c->header()->leaf_count + 1; }, 0, 0,
         "triangle count does not fit the leaves"},
        {"triangle count off by one", [](MeshBlobCopy* c, u32, u32) { c->header()->triangle_count--; }, 0, 0,
         "leaf counts do not sum to the triangle count"},
        {"depth 0", [](MeshBlobCopy* c, u32, u32) { c->header()->depth = 0; }, 0, 0, "depth outside 1 to 256"},
        {"depth 257", [](MeshBlobCopy* c, u32, u32) { c->header()->depth = 257; }, 0, 0, "depth outside 1 to 256"},
        {"depth below the real one", [](MeshBlobCopy* c, u32, u32) { c->header()->depth--; }, 0, 0,
         "the tree is deeper than its stored depth"},
        {"a leaf of 9", [](MeshBlobCopy* c, u32 leaf, u32) { c->nodes()[leaf].data = (9u << 2) | 3; }, 0, 0,
         "a leaf holds no or more than 8 triangles"},
        {"a leaf of 0", [](MeshBlobCopy* c, u32 leaf, u32) { c->nodes()[leaf].data = 3; }, 0, 0,
         "a leaf holds no or more than 8 triangles"},
        {"leaf index out of order", [](MeshBlobCopy* c, u32 leaf, u32) { c->nodes()[leaf].offset += 1; }, 0, 0,
         "leaves are not numbered in order"},
        {"right child moved", [](MeshBlobCopy* c, u32, u32 inner) { c->nodes()[inner].data += 4; }, 0, 0,
         "a right child is not where its subtree starts"},
        {"right child past the nodes",
         [](MeshBlobCopy* c, u32, u32) { c->nodes()[0].data = (c->header()->node_count << 2) | 0; }, 0, 0,
         "an interior node's right child is out of range"},
        {"leaves of another type", [](MeshBlobCopy* c, u32, u32) { c->header()->leaves.typehash ^= 1; }, 0, 0,
         "an array is missing, mistyped, of the wrong size or outside the blob"},
        {"nodes outside the blob", [](MeshBlobCopy* c, u32, u32) { c->header()->nodes.offset = -64; }, 0, 0,
         "an array is missing, mistyped, of the wrong size or outside the blob"},
        {"flags of the wrong size", [](MeshBlobCopy* c, u32, u32) { c->header()->edge_flags.size -= 1; }, 0, 0,
         "an array is missing, mistyped, of the wrong size or outside the blob"},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so no damage carries over to the next.
        MeshBlobCopy copy(blob, size);
        c.damage(&copy, first_leaf, first_inner_below_root);
        const u8* at = copy.bytes;
        if (c.misalign) {
            // Runs after the damage, because header() and nodes() expect the blob at bytes. The
            // two ranges overlap, which memmove allows and memcpy does not.
            memmove(copy.bytes + c.misalign, copy.bytes, size);
            at += c.misalign;
        }
        const char* why = nullptr;
        // The sum is made in signed arithmetic because size_change can be negative.
        i32 ok = physics_mesh_blob_check(at, (u64)((i64)size + c.size_change), &why);
        EXPECT_EQ(ok, c.why ? 0 : 1) << c.what;
        if (c.why) {
            EXPECT_STREQ(why, c.why) << c.what;
        }
    }
}
