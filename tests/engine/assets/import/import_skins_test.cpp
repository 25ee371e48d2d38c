// Skin palette unification on Debian's simple_skin sample (alone, and beside a second skin bound
// with an offset), the unification check, rig node promotion and the bounded parent walks.
#include "engine/assets/import/import_skins.h"

#include <string>

#include "engine/assets/import/import_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

#define SKINS_SIMPLE QV_GLTF_SAMPLES "/simple_skin/simple_skin.gltf"

// The document's arrays come from the arena, so the tests that use this fixture call load() before
// touching import.doc. The helper below replaces arrays with larger copies from the same arena.
struct SkinsFixture : ::testing::Test {
    TestArena arena;
    GltfImport import;
    void load() {
        GltfImportDesc desc = {};
        // The expected log lines print this name without its extension, as "glb: simple_skin ...".
        desc.name = "simple_skin.gltf";
        import_context_init(&desc, &import);
        ASSERT_EQ(import_fixture_load(SKINS_SIMPLE, &import.doc, arena.get()), 1);
    }
    // A second node with a copy of mesh 0, skinned by a copy of skin 0 whose inverse binds carry `offset`.
    void add_offset_skin(const mat4& offset) {
        // The arrays are rebuilt one entry longer, so the new node takes index node_count (3 in
        // this sample) and the old indices stay valid. Node 0 must be the skinned mesh node, since
        // it is the one copied.
        GltfDocument* d = &import.doc;
        GltfNode* nodes = arena_push_array(arena.arena, GltfNode, d->node_count + 1);
        memcpy(nodes, d->nodes, sizeof(GltfNode) * d->node_count);
        GltfNode* extra = &nodes[d->node_count];
        *extra = nodes[0];
        // The copy must not claim node 0's children: a node has a single parent.
        extra->child_count = 0;
        extra->mesh = 1;
        extra->skin = 1;
        d->nodes = nodes;
        d->node_count++;
        GltfMesh* meshes = arena_push_array(arena.arena, GltfMesh, 2);
        meshes[0] = d->meshes[0];
        meshes[1] = d->meshes[0];
        // The primitive is copied shallowly, then positions and joint indices get arrays of their
        // own. Baking edits vertex data, so with shared arrays the shape of one skin would also
        // move the other mesh. One primitive is allocated while the primitive count comes with
        // mesh 0, so the sample's mesh has to hold exactly one.
        GltfPrimitive* prim = arena_push_array(arena.arena, GltfPrimitive, 1);
        *prim = d->meshes[0].primitives[0];
        prim->positions.data = arena_push_array(arena.arena, f32, prim->positions.count);
        // positions.count counts floats, not vertices: 10 vertices give 30 floats, 120 bytes.
        // joint_count likewise counts single u16 indices, four to a vertex.
        memcpy(prim->positions.data, d->meshes[0].primitives[0].positions.data, 4ull * prim->positions.count);
        prim->joints = arena_push_array(arena.arena, u16, prim->joint_count);
        memcpy(prim->joints, d->meshes[0].primitives[0].joints, 2ull * prim->joint_count);
        meshes[1].primitives = prim;
        d->meshes = meshes;
        d->mesh_count = 2;
        GltfSkin* skins = arena_push_array(arena.arena, GltfSkin, 2);
        // Both skins keep pointing at the same joint list; the inverse binds are the one array
        // that differs between them.
        skins[0] = skins[1] = d->skins[0];
        skins[1].inverse_bind_matrices = arena_push_array(arena.arena, f32, 16 * skins[0].joint_count);
        for (u32 k = 0; k < skins[0].joint_count; k++) {
            mat4 ibm;
            memcpy(ibm.m, skins[0].inverse_bind_matrices + 16 * k, 64);
            // Every joint gets the same offset, so world x IBM stays equal across the joints of
            // the second skin and still counts as one bind shape.
            mat4 shifted = mat4_mul(&ibm, &offset);
            memcpy(skins[1].inverse_bind_matrices + 16 * k, shifted.m, 64);
        }
        d->skins = skins;
        d->skin_count = 2;
    }
};

// simple_skin binds both joints half a unit to the side of their rest pose (world x IBM is the
// same translation for each): that bind shape moves into the vertices.
TEST_F(SkinsFixture, a_uniform_bind_offset_is_baked_into_the_vertices) {
    load();
    // A copy of the 10 x 3 floats, because the call below changes the positions in the document.
    std::vector<f32> before(import.doc.meshes[0].primitives[0].positions.data,
                            import.doc.meshes[0].primitives[0].positions.data + 30);
    TestLogCapture log;
    ASSERT_TRUE(import_unify_skins(&import, arena.get()));
    ASSERT_EQ(import.doc.skin_count, 1u);
    EXPECT_EQ(import.doc.skins[0].joint_count, 2u);
    // Joints are node indices: node 0 carries the mesh, nodes 1 and 2 are the joints.
    EXPECT_EQ(import.doc.skins[0].joints[0], 1u);
    EXPECT_EQ(import.doc.skins[0].joints[1], 2u);
    // Once the shared shape has moved into the vertices, world x IBM must be the identity, so each
    // bind equals the inverse of its joint's world matrix.
    for (u32 k = 0; k < 2; k++) {
        mat4 w = import_node_world_matrix(&import.doc, import.doc.skins[0].joints[k]), inv = mat4_inverse(&w), ibm;
        memcpy(ibm.m, import.doc.skins[0].inverse_bind_matrices + 16 * k, 64);
        EXPECT_TRUE(mat4_nearly_equal(&ibm, &inv)) << "the binds are the joints' rest pose now: " << k;
    }
    const f32* after = import.doc.meshes[0].primitives[0].positions.data;
    // The shared translation is -0.5 along x, so a vertex at x = 0.5 ends at x = 0.
    for (u32 v = 0; v < 10; v++) EXPECT_NEAR(after[3 * v], before[3 * v] - 0.5f, 1e-5f) << v;
    EXPECT_EQ(log.last(), "glb: simple_skin 1 skin(s) -> one palette: 2 joints, 0 skin binds, 1 bind shape(s) baked");
    u32 joints = 0;
    EXPECT_TRUE(import_skins_unified(&import.doc, &joints));
    EXPECT_EQ(joints, 2u);
}

TEST_F(SkinsFixture, a_second_skin_becomes_part_of_one_palette_with_its_own_bind_shape) {
    load();
    // A translation of 2 along y with no rotation and unit scale. Combined with the sample's own
    // -0.5 along x, the second skin's bind shape becomes (-0.5, 2, 0).
    f32 t[3] = {0, 2, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    mat4 offset = mat4_from_trs(t, q, s);
    add_offset_skin(offset);
    std::vector<f32> before(import.doc.meshes[1].primitives[0].positions.data,
                            import.doc.meshes[1].primitives[0].positions.data + 30);
    TestLogCapture log;
    ASSERT_TRUE(import_unify_skins(&import, arena.get()));
    // Each skin has its own shape taken out, which leaves both with the same rest-pose binds.
    // Their joints then coincide and the palette stays at 2 entries instead of 4.
    ASSERT_EQ(import.doc.skin_count, 1u);
    EXPECT_EQ(import.doc.skins[0].joint_count, 2u) << "the same joints with the same binds once the shape is out";
    // The added node referred to skin 1, which no longer exists after the merge, so it must be
    // redirected to skin 0.
    EXPECT_EQ(import.doc.nodes[3].skin, 0);
    const f32* after = import.doc.meshes[1].primitives[0].positions.data;
    // Mesh 1 receives its own shape once: a vertex at (0.5, 1) ends at (0, 3). Had it shared its
    // positions with mesh 0, the first skin's shape would show up here too.
    for (u32 v = 0; v < 10; v++) {
        EXPECT_NEAR(after[3 * v + 0], before[3 * v + 0] - 0.5f, 1e-5f) << v;
        EXPECT_NEAR(after[3 * v + 1], before[3 * v + 1] + 2.0f, 1e-5f) << v;
    }
    EXPECT_EQ(log.last(), "glb: simple_skin 2 skin(s) -> one palette: 2 joints, 0 skin binds, 2 bind shape(s) baked");
}

TEST_F(SkinsFixture, joint_indices_past_the_skin_become_zero_and_missing_binds_are_identities) {
    load();
    GltfPrimitive* prim = &import.doc.meshes[0].primitives[0];
    // The skin has 2 joints, so 9 is out of range and must not index the palette.
    prim->joints[4] = 9;                         // vertex 1, first influence
    import.doc.skins[0].inverse_bind_count = 1;  // joint 1 binds at the identity: no shared shape
    // With joint 1 at the identity, world x IBM differs between the two joints, so no single shape
    // can be baked and the first bind has to come through unchanged. It is copied here because the
    // skin is rewritten by the call.
    std::vector<f32> first(import.doc.skins[0].inverse_bind_matrices, import.doc.skins[0].inverse_bind_matrices + 16);
    ASSERT_TRUE(import_unify_skins(&import, arena.get()));
    // prim was taken before the call and still shows the result, so the primitive is updated in
    // place.
    EXPECT_EQ(prim->joints[4], 0u);
    mat4 id = mat4_identity();
    EXPECT_EQ(
        std::vector<f32>(import.doc.skins[0].inverse_bind_matrices, import.doc.skins[0].inverse_bind_matrices + 16),
        first);
    // Compared byte by byte: the missing bind must be an exact identity, although the sample's
    // array still holds the old matrix at this position.
    EXPECT_EQ(memcmp(import.doc.skins[0].inverse_bind_matrices + 16, id.m, 64), 0);
}

TEST(ImportSkins, unification_check_reads_distinct_joints_then_repeats) {
    GltfNode nodes[4] = {};
    GltfSkin skins[2] = {};
    GltfDocument doc = {};
    doc.nodes = nodes;
    doc.node_count = 4;
    doc.skins = skins;
    struct Case {
        std::vector<u32> joints;
        u32 skin_count;
        bool ok;
        u32 n;
    };
    // The list must open with distinct joints, whose number is returned; from the first repeat on,
    // only joints already seen may follow. In {1, 2, 1, 3} the repeat of 1 closes the distinct run
    // at 2, so the new joint 3 fails the check while the count stays 2. Two skins fail at once
    // with a count of 0.
    const Case cases[] = {
        {{}, 0, true, 0},      {{1, 2}, 1, true, 2}, {{1, 2, 1, 2}, 1, true, 2}, {{1, 2, 1, 3}, 1, false, 2},
        {{1, 2}, 2, false, 0},
    };
    TestLogCapture log;
    for (const Case& c : cases) {
        std::vector<u32> joints = c.joints;
        // Both skins get the same valid list, so the last case is refused for the number of skins
        // and not for its joints.
        skins[0].joints = skins[1].joints = joints.data();
        skins[0].joint_count = skins[1].joint_count = (u32)joints.size();
        doc.skin_count = c.skin_count;
        // 99 shows that the count is written in every case, on refusal too.
        u32 n = 99;
        EXPECT_EQ(import_skins_unified(&doc, &n), c.ok) << joints.size();
        EXPECT_EQ(n, c.n) << joints.size();
    }
    EXPECT_EQ(log.last(), "glb: the skins are not unified; import through gltf_import_parse");
}

// Nodes: 0 root joint, 1 joint under 0, 2 animated socket under 1, 3 animated mesh node under 1,
// 4 and 5 each other's parent (a cycle the reader would refuse, built here directly).
struct RigDoc {
    // The document points into the members of this struct, so a RigDoc must stay where it was
    // built; a copy would still refer to the arrays of the first one.
    GltfNode nodes[6] = {};
    u32 joints[2] = {0, 1};
    f32 ibm[32];
    GltfSkin skin = {};
    GltfChannel channels[2] = {};
    GltfAnimation anim = {};
    GltfImport import;
    RigDoc() {
        GltfImportDesc desc = {};
        desc.name = "rig.glb";
        import_context_init(&desc, &import);
        // The hierarchy is given through parent alone; child lists stay empty.
        const i32 parents[6] = {-1, 0, 1, 1, 5, 4};
        for (u32 i = 0; i < 6; i++) {
            nodes[i].parent = parents[i];
            nodes[i].mesh = i == 3 ? 0 : -1;
            nodes[i].skin = -1;
            // Zeroed nodes would have a zero scale and no valid rotation, and their world matrices
            // could not be inverted for the binds below.
            nodes[i].rotation[3] = 1;
            nodes[i].scale[0] = nodes[i].scale[1] = nodes[i].scale[2] = 1;
            // One unit up per node puts nodes 0, 1 and 2 at world heights 1, 2 and 3.
            nodes[i].translation[1] = 1;
        }
        nodes[3].name = (char*)"prop";
        for (u32 k = 0; k < 2; k++) {
            mat4 w = import_node_world_matrix(&import.doc, k);
            (void)w;
        }
        import.doc.nodes = nodes;
        import.doc.node_count = 6;
        // The nodes must be in the document by now, since the world matrices are read through it.
        // The binds are exact rest poses (heights -1 and -2), which leaves no bind shape to bake.
        for (u32 k = 0; k < 2; k++) {
            mat4 w = import_node_world_matrix(&import.doc, k), inv = mat4_inverse(&w);
            memcpy(ibm + 16 * k, inv.m, 64);
        }
        skin.joints = joints;
        skin.joint_count = 2;
        skin.inverse_bind_matrices = ibm;
        skin.inverse_bind_count = 2;
        skin.skeleton = -1;
        import.doc.skins = &skin;
        import.doc.skin_count = 1;
        // The first channel animates the socket, the second the node with a mesh; one is to be
        // promoted, the other dropped.
        channels[0].node = 2;
        channels[1].node = 3;
        anim.channels = channels;
        anim.channel_count = 2;
        import.doc.animations = &anim;
        import.doc.animation_count = 1;
    }
};

TEST(ImportSkins, an_animated_socket_becomes_a_joint_and_an_animated_mesh_node_is_reported) {
    TestArena arena;
    RigDoc rig;
    TestLogCapture log;
    ASSERT_TRUE(import_unify_skins(&rig.import, arena.get()));
    const GltfSkin* s = &rig.import.doc.skins[0];
    // The two joints of the skin keep places 0 and 1 and the socket is appended as 2, so existing
    // vertex indices stay right.
    ASSERT_EQ(s->joint_count, 3u);
    EXPECT_EQ(s->joints[2], 2u);
    mat4 w = import_node_world_matrix(&rig.import.doc, 2), inv = mat4_inverse(&w);
    // Floats 32 to 47 are the third matrix. The socket rests at height 3, so its bind moves down
    // by 3.
    for (u32 i = 0; i < 16; i++) EXPECT_FLOAT_EQ(s->inverse_bind_matrices[32 + i], inv.m[i]) << i;
    bool promoted = false, dropped = false;
    // All captured lines are searched, so the test does not depend on the order of the messages.
    for (const auto& l : log.lines) {
        promoted |= l.message == "glb: rig 1 rig node(s) become joints (animated sockets, nodes between joints)";
        dropped |=
            l.message == "glb: rig drops 1 channel(s) on nodes outside the rig or carrying a mesh (first: 'prop')";
    }
    EXPECT_TRUE(promoted);
    EXPECT_TRUE(dropped);
}

TEST(ImportSkins, parent_walks_end_on_a_cycle) {
    RigDoc rig;
    // Palette index by node, -1 for a node that is not a joint: nodes 0 and 1 are joints 0 and 1.
    i32 n2p[6] = {0, 1, -1, -1, -1, -1};
    u8 marks[6] = {};
    // From 4 the walk goes to 5 and back to 4 without meeting a joint, so it needs a bound to end.
    // A failed walk must leave no marks, or the nodes of the cycle would look like part of the
    // rig.
    EXPECT_FALSE(import_chain_reaches_rig(&rig.import.doc, n2p, -1, 4, marks));
    EXPECT_EQ(marks[4] + marks[5], 0);
    // Node 2 is no joint, but its parent, node 1, is; the nodes passed on the way up get marked.
    EXPECT_TRUE(import_chain_reaches_rig(&rig.import.doc, n2p, -1, 2, marks));
    EXPECT_EQ(marks[2], 1);
    EXPECT_FALSE(import_node_is_ancestor(&rig.import, 0, 4));
    EXPECT_EQ(import_rig_root(&rig.import.doc), -1);
}

TEST(ImportSkins, a_mesh_under_a_joint_is_attached_with_its_relative_transform) {
    RigDoc rig;
    rig.nodes[3].parent = 2;  // mesh node -> socket -> joint 1
    u32 joint = 99;
    mat4 local;
    ASSERT_TRUE(import_mesh_joint_attachment(&rig.import, 0, &joint, &local));
    // The walk stops at the first joint above the mesh node. The joint's own translation is not
    // part of the local matrix: 1 + 1 = 2, where the full chain from the root would give 4.
    EXPECT_EQ(joint, 1u);
    EXPECT_FLOAT_EQ(local.m[13], 2.0f) << "socket and mesh node, one unit each";
    rig.nodes[3].parent = 5;  // under the cycle: no joint, and the walk ends
    EXPECT_FALSE(import_mesh_joint_attachment(&rig.import, 0, &joint, &local));
}

TEST(ImportSkins, primitive_transform_moves_points_and_turns_directions) {
    f32 pos[3] = {1, 0, 0}, nrm[3] = {1, 0, 0}, tan[4] = {0, 1, 0, -1}, delta[3] = {1, 0, 0};
    GltfMorphTarget target = {};
    target.positions = {3, delta};
    GltfPrimitive p = {};
    p.positions = {3, pos};
    p.normals = {3, nrm};
    p.tangents = {4, tan};
    p.targets = &target;
    p.target_count = 1;
    // A quarter turn about z (sine and cosine of 45 degrees), scale 2 and a move of 5 along z. The
    // point (1, 0, 0) is scaled to (2, 0, 0), turned to (0, 2, 0) and moved to (0, 2, 5).
    f32 t[3] = {0, 0, 5}, q[4] = {0, 0, 0.70710678f, 0.70710678f}, s[3] = {2, 2, 2};
    mat4 m = mat4_from_trs(t, q, s);
    import_primitive_transform(&p, &m);
    EXPECT_NEAR(pos[1], 2.0f, 1e-5f);
    EXPECT_NEAR(pos[2], 5.0f, 1e-5f);
    EXPECT_NEAR(nrm[1], 1.0f, 1e-5f) << "unit again";
    // The tangent (0, 1, 0) turns to (-1, 0, 0) and is unit length again; its w is a handedness
    // sign, not a coordinate, and must pass through unchanged.
    EXPECT_NEAR(tan[0], -1.0f, 1e-5f);
    EXPECT_EQ(tan[3], -1.0f);
    // A morph delta is a difference between points: it takes the turn and the scale to reach (0,
    // 2, 0), but not the translation.
    EXPECT_NEAR(delta[1], 2.0f, 1e-5f) << "deltas keep the scale";
}

}  // namespace
