// Node animation made into a synthesized skin: the merged primitive, mirrored nodes, constant and
// animated non-uniform scales, optional streams, files of clips alone, and walks over cycles.
#include "engine/assets/import/import_node_skin.h"

#include <string>
#include <vector>

#include "engine/assets/import/import_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Reports success without touching the document, because the tests place the channel data there
// themselves.
i32 nskin_loaded(void*, GltfDocument*, u32, Allocator*) {
    return 1;
}

// Node 0 (root, no mesh) and under it nodes 1 and 2 holding meshes 0 and 1 (one triangle each);
// one animation with the given channels.
struct NodeAnimDoc {
    // The import document points into this object's own arrays, so an instance must stay where it
    // was built and not be copied or moved. Tests may edit nodes and prims directly after
    // construction and the document sees the change.
    std::vector<f32> pos[2], nrm[2], uv;
    std::vector<u16> idx[2];
    GltfPrimitive prims[2] = {};
    GltfMesh meshes[2] = {};
    GltfNode nodes[3] = {};
    std::vector<GltfChannel> channels;
    std::vector<std::vector<f32>> data;
    GltfAnimation anim = {};
    GltfImport import;
    NodeAnimDoc() {
        GltfImportDesc desc = {};
        desc.name = "door.glb";
        import_context_init(&desc, &import);
        for (u32 m = 0; m < 2; m++) {
            pos[m] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
            nrm[m] = {0, 0, 1, 0, 0, 1, 0, 0, 1};
            idx[m] = {0, 1, 2};
            GltfPrimitive* p = &prims[m];
            p->mode = 4;
            p->vertex_count = 3;
            p->index_count = 3;
            p->index_data = idx[m].data();
            p->index_data_size = 6;
            p->positions = {9, pos[m].data()};
            p->normals = {9, nrm[m].data()};
            // The two meshes differ on purpose: the first has UVs and no material, the second has
            // material 3 and no UVs, so a merge has to fill in both.
            p->material = m == 1 ? 3 : -1;
            meshes[m].primitives = p;
            meshes[m].primitive_count = 1;
        }
        uv = {0.5f, 0.5f, 1, 0, 0, 1};
        prims[0].texcoord0 = {6, uv.data()};
        meshes[0].name = (char*)"door";
        for (u32 i = 0; i < 3; i++) {
            nodes[i].parent = i ? 0 : -1;
            // Node 0 gets -1 and holds no mesh; nodes 1 and 2 get meshes 0 and 1.
            nodes[i].mesh = (i32)i - 1;
            nodes[i].skin = -1;
            nodes[i].rotation[3] = 1;
            nodes[i].scale[0] = nodes[i].scale[1] = nodes[i].scale[2] = 1;
        }
        nodes[1].name = (char*)"leaf";
        nodes[2].translation[0] = 3;
        import.doc.meshes = meshes;
        import.doc.mesh_count = 2;
        import.doc.nodes = nodes;
        import.doc.node_count = 3;
        import.doc.animations = &anim;
        import.doc.animation_count = 1;
        import.doc.animation_loader = nskin_loaded;
    }
    // Stores key times 0 and 1 and then the values, so channel c owns data[2 * c] and data[2 * c +
    // 1]. With two keys, the values must hold two full entries: 8 floats for a rotation, 6 for a
    // translation or scale.
    void channel(i32 node, u32 path, std::vector<f32> values) {
        data.push_back({0, 1});
        data.push_back(values);
        GltfChannel ch = {};
        ch.node = node;
        ch.path = path;
        channels.push_back(ch);
    }
    // Connects the channels to their data and the animation to the channels. It has to run after
    // the last channel() call, because growing the lists can move what the animation points at.
    void finish() {
        for (u32 c = 0; c < channels.size(); c++) {
            channels[c].keys = {2, data[2 * c].data()};
            channels[c].values = {(u32)data[2 * c + 1].size(), data[2 * c + 1].data()};
        }
        anim.channels = channels.data();
        anim.channel_count = (u32)channels.size();
    }
};

TEST(ImportNodeSkin, node_animated_meshes_merge_into_one_rigidly_skinned_primitive) {
    TestArena arena;
    NodeAnimDoc doc;
    // Turns node 1 from rest to 90 degrees about y. Node 2 has no channel, yet it is merged and
    // gets a joint as well.
    doc.channel(1, GLTF_PATH_ROTATION, {0, 0, 0, 1, 0, 0.7071f, 0, 0.7071f});
    doc.finish();
    TestLogCapture log;
    ASSERT_TRUE(import_skin_node_animation(&doc.import, arena.get()));
    const GltfDocument* d = &doc.import.doc;
    ASSERT_EQ(d->skin_count, 1u);
    EXPECT_STREQ(d->skins[0].name, "synthesized");
    ASSERT_EQ(d->skins[0].joint_count, 3u);
    EXPECT_EQ(d->skins[0].joints[0], 0u) << "parents first";
    EXPECT_EQ(d->skins[0].skeleton, -1);
    ASSERT_EQ(d->mesh_count, 1u);
    EXPECT_STREQ(d->meshes[0].name, "door");
    const GltfPrimitive* p = &d->meshes[0].primitives[0];
    EXPECT_EQ(p->vertex_count, 6u);
    EXPECT_EQ(p->index_count, 6u);
    EXPECT_EQ(p->index32, 1u);
    EXPECT_EQ(p->material, 3) << "the first material named anywhere";
    for (u32 v = 0; v < 6; v++) {
        // Each vertex follows only the joint of its own node, with the whole weight in the first
        // of its four slots, so the triangles stay rigid.
        EXPECT_EQ(p->joints[4 * v], v < 3 ? 1u : 2u) << v;
        EXPECT_EQ(p->weights.data[4 * v], 1.0f);
    }
    // Element 9 is the x of vertex 3, the first corner of the second triangle: 0 in the mesh plus
    // 3 from the node.
    EXPECT_FLOAT_EQ(p->positions.data[9], 3.0f) << "node 2's translation is in its vertices";
    ASSERT_EQ(p->texcoord0.count, 12u);
    EXPECT_EQ(p->texcoord0.data[0], 0.5f);
    EXPECT_EQ(p->texcoord0.data[6], 0.0f) << "the mesh without UVs gets (0, 0)";
    EXPECT_EQ(p->texcoord0.data[7], 0.0f);
    // The merged mesh hangs on a new node after the original three, which give up their own meshes
    // but remain as joints.
    ASSERT_EQ(d->node_count, 4u);
    EXPECT_STREQ(d->nodes[3].name, "skinned_mesh");
    EXPECT_EQ(d->nodes[3].mesh, 0);
    EXPECT_EQ(d->nodes[3].skin, 0);
    EXPECT_EQ(d->nodes[1].mesh, -1);
    EXPECT_EQ(log.last(), "glb: door -> synthesized skin (3 joints, 6 verts, 2 tris)");
}

TEST(ImportNodeSkin, a_mirrored_node_reverses_the_winding_and_keeps_normals_outside) {
    TestArena arena;
    NodeAnimDoc doc;
    // A negative determinant turns the triangle inside out, so two of its corners must be swapped
    // to keep the front face in front.
    doc.nodes[1].scale[0] = -1;
    f32 tangents[12] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
    doc.prims[0].tangents = {12, tangents};
    doc.channel(1, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
    doc.finish();
    ASSERT_TRUE(import_skin_node_animation(&doc.import, arena.get()));
    const GltfPrimitive* p = &doc.import.doc.meshes[0].primitives[0];
    const u32* idx = (const u32*)p->index_data;
    EXPECT_EQ(idx[0], 0u);
    EXPECT_EQ(idx[1], 2u);
    EXPECT_EQ(idx[2], 1u);
    EXPECT_EQ(idx[4], 4u) << "the other node keeps its order";
    EXPECT_FLOAT_EQ(p->positions.data[3], -1.0f);
    EXPECT_FLOAT_EQ(p->normals.data[2], 1.0f) << "a normal along z is not mirrored by x";
    // The bitangent cross(N, T) * w follows the mirror only when w flips with it.
    for (u32 v = 0; v < 3; v++) EXPECT_EQ(p->tangents.data[4 * v + 3], -1.0f) << v;
    // The second mesh has no tangents of its own; its filled-in ones carry w = 1.
    EXPECT_EQ(p->tangents.data[4 * 3 + 3], 1.0f) << "the other node keeps its handedness";
}

TEST(ImportNodeSkin, a_constant_non_uniform_scale_moves_into_the_bind_pose) {
    // The channel's scale is what every frame shows, whatever the node's own scale says.
    struct Case {
        const char* what;
        f32 rest_x;
    };
    const Case cases[] = {{"the node's scale is the channel's", 2}, {"the node's scale differs", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        NodeAnimDoc doc;
        doc.nodes[1].scale[0] = c.rest_x;
        // Both keys hold the same scale, which is what makes it constant. In the second case the
        // node's own scale is 1, and the vertex must still land at 2.
        doc.channel(1, GLTF_PATH_SCALE, {2, 1, 1, 2, 1, 1});
        doc.channel(1, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
        doc.finish();
        TestLogCapture log;
        ASSERT_TRUE(import_skin_node_animation(&doc.import, arena.get()));
        EXPECT_FLOAT_EQ(doc.import.doc.meshes[0].primitives[0].positions.data[3], 2.0f);
        // The vertices already carry the factor 2, so leaving it on the node would apply it a
        // second time.
        EXPECT_EQ(doc.import.doc.nodes[1].scale[0], 1.0f);
        // The channel is disabled in place by its node number; the entry stays in the array.
        EXPECT_EQ(doc.channels[0].node, -1) << "the scale channel is dropped";
        ASSERT_FALSE(log.lines.empty());
        // The first line is checked, not the last, as a successful merge ends with its own summary
        // line.
        EXPECT_EQ(log.lines[0].message,
                  "glb: door node 'leaf' has constant non-uniform scale (2, 1, 1); baked into the bind pose");
    }
}

TEST(ImportNodeSkin, an_animated_non_uniform_scale_keeps_the_meshes_static) {
    TestArena arena;
    NodeAnimDoc doc;
    // The x scale goes from 1 to 2 while y and z stay at 1, so no single baked value fits every
    // frame. The refusal leaves both meshes in place and adds no skin.
    doc.channel(1, GLTF_PATH_SCALE, {1, 1, 1, 2, 1, 1});
    doc.finish();
    TestLogCapture log;
    EXPECT_FALSE(import_skin_node_animation(&doc.import, arena.get()));
    EXPECT_EQ(doc.import.doc.mesh_count, 2u);
    EXPECT_EQ(doc.import.doc.skin_count, 0u);
    EXPECT_EQ(log.last(),
              "glb: door animates non-uniform scale on node 'leaf'; imported as static (joint poses carry "
              "uniform scale only)");
}

TEST(ImportNodeSkin, morph_targets_on_a_node_animated_mesh_stop_the_merge) {
    TestArena arena;
    NodeAnimDoc doc;
    GltfMorphTarget target = {};
    // The targets sit on the mesh of node 2 while the channel moves node 1: one such primitive
    // among those to be merged is enough to stop the whole merge.
    doc.prims[1].targets = &target;
    doc.prims[1].target_count = 1;
    doc.channel(1, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
    doc.finish();
    TestLogCapture log;
    EXPECT_FALSE(import_skin_node_animation(&doc.import, arena.get()));
    EXPECT_EQ(log.last(), "glb: door has morph targets on a node-animated mesh; cannot merge for skinning");
    EXPECT_EQ(doc.import.doc.mesh_count, 2u);
}

TEST(ImportNodeSkin, a_file_of_clips_gets_a_skin_over_its_animated_subtree) {
    TestArena arena;
    NodeAnimDoc doc;
    doc.import.doc.mesh_count = 0;
    // Clearing mesh_count alone would leave nodes naming meshes that are not there.
    for (GltfNode& n : doc.nodes) n.mesh = -1;
    doc.channel(1, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
    doc.channel(2, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
    doc.finish();
    ASSERT_TRUE(import_synthesize_skin_for_clips(&doc.import, arena.get()));
    ASSERT_EQ(doc.import.doc.skin_count, 1u);
    // Node 0 has no channel, but it is the nearest node above both animated ones, so it becomes a
    // joint too.
    EXPECT_EQ(doc.import.doc.skins[0].joint_count, 3u) << "the common ancestor and everything under it";
}

TEST(ImportNodeSkin, joint_walks_end_on_a_parent_cycle) {
    TestArena arena;
    NodeAnimDoc doc;
    doc.import.doc.mesh_count = 0;
    for (GltfNode& n : doc.nodes) n.mesh = -1;
    // Nodes 1 and 2 are now each other's parent. Neither can be placed before the other, so the
    // result is null, and a walk without a step limit would not return.
    doc.nodes[1].parent = 2;
    doc.nodes[2].parent = 1;  // the reader refuses this; the walks must still end
    doc.channel(1, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
    doc.channel(2, GLTF_PATH_TRANSLATION, {0, 0, 0, 0, 1, 0});
    doc.finish();
    u32 count = 0;
    i32* map = nullptr;
    u32* joints = import_synthesize_joints(&doc.import, "door", true, arena.get(), &count, &map);
    EXPECT_EQ(joints, nullptr) << "no parent-first order exists";
}

TEST(ImportNodeSkin, too_many_joints_are_refused) {
    TestArena arena;
    NodeAnimDoc doc;
    std::vector<GltfNode> nodes(300);
    for (u32 i = 0; i < 300; i++) {
        // A single chain in which only the last node holds a mesh. Its joint needs every ancestor
        // up to the root, so all 300 nodes count against the limit of 255.
        nodes[i].parent = (i32)i - 1;
        nodes[i].mesh = i == 299 ? 0 : -1;
    }
    doc.import.doc.nodes = nodes.data();
    doc.import.doc.node_count = 300;
    TestLogCapture log;
    u32 count = 0;
    i32* map = nullptr;
    EXPECT_EQ(import_synthesize_joints(&doc.import, "door", false, arena.get(), &count, &map), nullptr);
    // The message gives the full number needed, so counting does not stop at the limit.
    EXPECT_EQ(log.last(), "glb: door would synthesize 300 joints (max 255)");
}

}  // namespace
