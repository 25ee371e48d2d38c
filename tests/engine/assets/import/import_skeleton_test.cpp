// The skeleton and node records: armature decomposition, joint parents, children and order
// (cycles included), skin binds, inverse binds missing from the skin, node records and their
// attachment to the nearest joint.
#include "engine/assets/import/import_skeleton.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "support/test_arena.h"

namespace {

// Nodes in a chain given by parents; skin 0 over `joints` (palette order) with `ibms` matrices.
struct SkelDoc {
    // The document and the skin point into these vectors. Tests may change elements afterwards,
    // but resizing a vector or copying the struct would leave those pointers behind.
    std::vector<GltfNode> nodes;
    std::vector<std::vector<u32>> children;
    std::vector<u32> joints;
    std::vector<f32> ibm;
    GltfSkin skin = {};
    GltfImport import;
    // ibm_count may be smaller than the palette, which is how a test leaves inverse binds missing.
    SkelDoc(std::vector<i32> parents, std::vector<u32> palette, u32 ibm_count)
        : nodes(parents.size()), children(parents.size()), joints(palette) {
        GltfImportDesc desc = {};
        import_context_init(&desc, &import);
        for (u32 i = 0; i < nodes.size(); i++) {
            nodes[i].parent = parents[i];
            nodes[i].mesh = nodes[i].skin = -1;
            nodes[i].rotation[3] = 1;
            nodes[i].scale[0] = nodes[i].scale[1] = nodes[i].scale[2] = 1;
            // Every node sits 1 above its parent, so the model-space y of a node in a chain is its
            // depth plus 1.
            nodes[i].translation[1] = 1.0f;
            // A root and a node that names itself as parent are entered in no child list.
            if (parents[i] >= 0 && parents[i] != (i32)i) children[parents[i]].push_back(i);
        }
        // A second loop, because the child lists must be complete first: a later push_back could
        // move the storage that data() returned.
        for (u32 i = 0; i < nodes.size(); i++) {
            nodes[i].children = children[i].data();
            nodes[i].child_count = (u32)children[i].size();
        }
        for (u32 k = 0; k < ibm_count; k++) {
            // The elements 0, 5, 10 and 15 are the diagonal, so this is an identity matrix.
            for (u32 e = 0; e < 16; e++) ibm.push_back(e % 5 == 0 ? 1.0f : 0.0f);
            // Element 12 is the x translation in column-major order. Matrix 0 therefore stays a
            // plain identity.
            ibm[16 * k + 12] = (f32)k;  // a translation per matrix tells them apart
        }
        skin.joints = joints.data();
        skin.joint_count = (u32)joints.size();
        skin.inverse_bind_matrices = ibm.data();
        skin.inverse_bind_count = ibm_count;
        skin.skeleton = -1;
        import.doc.nodes = nodes.data();
        import.doc.node_count = (u32)nodes.size();
        import.doc.skins = joints.empty() ? nullptr : &skin;
        import.doc.skin_count = joints.empty() ? 0 : 1;
    }
};

// The builder works in arena while the finished copy goes to out, so both must live as long as the
// results are read.
struct SkelBlob {
    TestArena arena, out;
    BlobBuilder b;
    ModelBlobAsset* root;
    const ModelBlobAsset* done = nullptr;
    SkelBlob(const f32* armature = nullptr) {
        blob_builder_init(&b, arena.arena, 0);
        root = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
        mat4 id = mat4_identity();
        // The armature matrix is an input of model_write_skeleton and has to be in place before
        // that call. The 64 bytes are 16 f32.
        memcpy(root->armature_transform, armature ? armature : id.m, 64);
    }
    // Relative fields are resolved when the blob is finished; read them from the finished copy.
    const ModelBlobAsset* finish() {
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, out.get(), &data, &size);
        return done = (const ModelBlobAsset*)data;
    }
    template <typename T>
    std::vector<T> items(const BlobPtr* p) {
        // size counts bytes, and an empty array is not resolved at all. The pointer is relative,
        // so p must be the field inside the finished blob and not a copy of it.
        const T* data = p->size ? (const T*)blob_rel_resolve(p) : nullptr;
        return data ? std::vector<T>(data, data + p->size / sizeof(T)) : std::vector<T>();
    }
};

TEST(ImportSkeleton, a_model_without_skins_has_empty_typed_arrays_and_unattached_nodes) {
    SkelDoc doc({-1, 0}, {}, 0);
    doc.nodes[1].mesh = 0;
    SkelBlob blob;
    model_write_skeleton(&blob.b, blob.root, &doc.import, nullptr, 0);
    // The value -1 marks a source mesh that has no counterpart in the blob.
    i32 mesh_map[1] = {-1};
    doc.import.doc.mesh_count = 1;
    model_write_nodes(&blob.b, blob.root, &doc.import, mesh_map, 0, blob.arena.get());
    const ModelBlobAsset* root = blob.finish();
    struct Case {
        const BlobPtr* p;
        u32 size;
        const char* type;
    };
    // Empty arrays still carry the element size and type hash, so a reader can check the type
    // without any elements.
    const Case cases[] = {{&root->joints, 88, "JointBlobAsset"},
                          {&root->joint_names, 8, "StringBlob"},
                          {&root->joint_order, 4, "u32"},
                          {&root->skin_binds, 72, "SkinBindBlobAsset"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.p->size, 0u) << c.type;
        EXPECT_EQ(c.p->type_size, c.size) << c.type;
        EXPECT_EQ(c.p->typehash, blob_type_hash(c.type)) << c.type;
    }
    EXPECT_EQ(root->armature_scale, 1.0f);
    EXPECT_EQ(root->armature_rotation[3], 1.0f);
    auto nodes = blob.items<ModelNodeBlobAsset>(&root->nodes);
    ASSERT_EQ(nodes.size(), 2u);
    // The joint number is stored plus one, so that zero can mean no attachment.
    EXPECT_EQ(nodes[1].attach_joint_plus_one, 0u);
    EXPECT_EQ(nodes[1].attach_rotation[3], 0.0f) << "attach fields stay zero, quaternion included";
    EXPECT_EQ(nodes[1].mesh, MODEL_NODE_NO_MESH) << "its mesh was left out";
    // The flag records that the source node had a mesh, even though the mesh index says there is
    // none to draw.
    EXPECT_EQ(nodes[1].flags, MODEL_NODE_FLAG_HAS_MESH);
    // Node 1 adds its own offset of 1 to that of its parent, giving 2 in model space and 1
    // locally.
    EXPECT_FLOAT_EQ(nodes[1].model_position[1], 2.0f);
    EXPECT_FLOAT_EQ(nodes[1].local_position[1], 1.0f);
}

TEST(ImportSkeleton, a_mirrored_armature_has_a_negative_scale) {
    // The columns are (-2, 0, 0), (0, 2, 0) and (0, 0, 2), with the translation (1, 2, 3) in
    // elements 12 to 14. The determinant is -8, so the uniform scale is -2. Dividing by it leaves
    // the diagonal 1, -1, -1, a half turn about x.
    f32 m[16] = {-2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
    SkelDoc doc({-1}, {0}, 1);
    SkelBlob blob(m);
    model_write_skeleton(&blob.b, blob.root, &doc.import, nullptr, 1);
    EXPECT_FLOAT_EQ(blob.root->armature_scale, -2.0f);
    EXPECT_FLOAT_EQ(blob.root->armature_translation[2], 3.0f);
    const f32* q = blob.root->armature_rotation;
    // For a unit quaternion the absolute values add up to 1 only if a single component is
    // non-zero. That fits the half turn and leaves the sign open, since q and -q are the same
    // rotation.
    EXPECT_NEAR(fabsf(q[0]) + fabsf(q[1]) + fabsf(q[2]) + fabsf(q[3]), 1.0f, 1e-5f) << "a unit rotation";
}

TEST(ImportSkeleton, joint_order_puts_parents_first_and_breaks_cycles_by_index) {
    // parent_index and order hold palette positions, not node numbers. In the first case the
    // palette is nodes 1, 0: joint 0 is node 1, and its parent node 0 is joint 1, so joint 1 must
    // come first in the order.
    struct Case {
        std::vector<i32> parents;
        std::vector<u32> palette;
        std::vector<i32> parent_index;
        std::vector<u32> order;
        const char* what;
    };
    const Case cases[] = {
        {{-1, 0}, {1, 0}, {1, -1}, {1, 0}, "joint 0's parent is joint 1"},
        {{-1, 0, 1}, {2, 1}, {1, -1}, {1, 0}, "a parent that is no joint gives -1"},
        {{1, 0}, {0, 1}, {1, 0}, {0, 1}, "each other's parent: index order"},
    };
    for (const Case& c : cases) {
        SkelDoc doc(c.parents, c.palette, (u32)c.palette.size());
        SkelBlob blob;
        model_write_skeleton(&blob.b, blob.root, &doc.import, nullptr, (u32)c.palette.size());
        const ModelBlobAsset* root = blob.finish();
        auto joints = blob.items<JointBlobAsset>(&root->joints);
        ASSERT_EQ(joints.size(), c.palette.size()) << c.what;
        for (u32 i = 0; i < joints.size(); i++) EXPECT_EQ(joints[i].parent_index, c.parent_index[i]) << c.what;
        // The order is an array of its own; the joints themselves stay in palette order.
        EXPECT_EQ(blob.items<u32>(&root->joint_order), c.order) << c.what;
    }
}

TEST(ImportSkeleton, children_binds_and_missing_inverse_binds) {
    // Ten joints in a chain, then three binds of joints 2, 5 and 2 again; only 11 matrices.
    std::vector<i32> parents;
    // Node 0 gets -1 and becomes the root.
    for (i32 i = 0; i < 10; i++) parents.push_back(i - 1);
    std::vector<u32> palette = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 5, 2};
    SkelDoc doc(parents, palette, 11);
    doc.nodes[3].name = (char*)"hand";
    std::vector<f32> radii(13);
    // The radii follow the palette, so joint 4 reads 0.4 and the third bind, at palette position
    // 12, reads 1.2.
    for (u32 i = 0; i < 13; i++) radii[i] = (f32)i / 10;
    SkelBlob blob;
    // The first 10 palette entries become joints and the remaining 3 become binds that refer back
    // to them.
    model_write_skeleton(&blob.b, blob.root, &doc.import, radii.data(), 10);
    const ModelBlobAsset* root = blob.finish();
    // Nested relative pointers have to be resolved at their place in the blob. The vector copies
    // below serve for plain values such as sizes, indices and hashes.
    const JointBlobAsset* joint_data = (const JointBlobAsset*)blob_rel_resolve(&root->joints);
    auto joints = blob.items<JointBlobAsset>(&root->joints);
    auto binds = blob.items<SkinBindBlobAsset>(&root->skin_binds);
    ASSERT_EQ(joints.size(), 10u);
    ASSERT_EQ(binds.size(), 3u);
    EXPECT_EQ(binds[0].joint, 2u);
    EXPECT_EQ(binds[1].joint, 5u);
    EXPECT_EQ(binds[2].joint, 2u) << "the first joint with that node";
    // The first bind is palette position 10 and uses matrix 10, the last of the eleven.
    EXPECT_EQ(binds[0].inverse_bind_matrix[12], 10.0f);
    EXPECT_EQ(binds[1].inverse_bind_matrix[12], 0.0f) << "past the skin's matrices: identity";
    EXPECT_EQ(binds[1].inverse_bind_matrix[0], 1.0f);
    EXPECT_FLOAT_EQ(binds[2].bound_radius, 1.2f);
    EXPECT_FLOAT_EQ(joints[4].bound_radius, 0.4f);
    auto kids = blob.items<u32>(&joint_data[3].children);
    EXPECT_EQ(kids, (std::vector<u32>{4}));
    // A leaf has no children, but its empty array is typed like the others.
    EXPECT_EQ(joints[9].children.size, 0u);
    EXPECT_EQ(joints[9].children.typehash, blob_type_hash("u32"));
    auto names = blob.items<StringBlob>(&root->joint_names);
    // The string is read in place for the same reason: its text is found relative to the record.
    EXPECT_STREQ(blob_string_text(&((const StringBlob*)blob_rel_resolve(&root->joint_names))[3]), "hand");
    EXPECT_EQ(names[2].len, 0u);
}

TEST(ImportSkeleton, a_mesh_below_a_socket_attaches_to_the_hand_joint) {
    // 0 root joint, 1 hand joint, 2 socket, 3 mesh node below the socket.
    SkelDoc doc({-1, 0, 1, 2}, {0, 1}, 2);
    doc.nodes[2].translation[0] = 0.5f;
    doc.nodes[3].mesh = 0;
    doc.import.doc.mesh_count = 1;
    SkelBlob blob;
    i32 mesh_map[1] = {0};
    // The node records are written without the skeleton; the joint count of 2 says which palette
    // entries are joints.
    model_write_nodes(&blob.b, blob.root, &doc.import, mesh_map, 2, blob.arena.get());
    auto nodes = blob.items<ModelNodeBlobAsset>(&blob.finish()->nodes);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[1].flags, MODEL_NODE_FLAG_JOINT);
    EXPECT_EQ(nodes[1].attach_joint_plus_one, 0u) << "joints are never attached";
    // Joint 1 is the nearest joint above the socket, stored as 1 + 1.
    EXPECT_EQ(nodes[2].attach_joint_plus_one, 2u);
    EXPECT_EQ(nodes[3].attach_joint_plus_one, 2u);
    // The socket lies at (0.5, 1, 0) from the hand and the mesh node at (0, 1, 0) from the socket,
    // which adds up to (0.5, 2, 0). The hand's own offset is not part of it.
    EXPECT_FLOAT_EQ(nodes[3].attach_position[0], 0.5f) << "L(socket) x L(node)";
    EXPECT_FLOAT_EQ(nodes[3].attach_position[1], 2.0f);
    EXPECT_EQ(nodes[3].mesh, 0u);
    EXPECT_EQ(nodes[3].flags, MODEL_NODE_FLAG_HAS_MESH);
}

}  // namespace
