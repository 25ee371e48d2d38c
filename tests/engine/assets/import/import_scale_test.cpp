// Import scale, baked static meshes and the animated node sets.
#include "engine/assets/import/import_scale.h"

#include "engine/assets/import/import_fixture.h"
#include "engine/assets/import/import_skins.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

#define SCALE_SIMPLE_SKIN QV_GLTF_SAMPLES "/simple_skin/simple_skin.gltf"

// The import and its document live in the given arena, so the pointer is good only as long as that
// arena. A failed load is recorded as a test failure, but the import is returned all the same.
GltfImport* scale_load(TestArena* arena, const char* path, const char* name) {
    GltfImport* import = arena_push_type(arena->arena, GltfImport);
    GltfImportDesc desc = {};
    desc.name = name;
    import_context_init(&desc, import);
    EXPECT_EQ(import_fixture_load(path, &import->doc, arena->get()), 1);
    return import;
}

TEST(ImportScale, lengths_scale_and_nothing_else) {
    // Zero and negative scales must act like 1, so 0.01 is the only entry that changes anything.
    const f32 scales[] = {1.0f, 0.0f, -2.0f, 0.01f};
    for (f32 scale : scales) {
        TestArena arena;
        // Scaling works in place, so each scale gets a freshly loaded document.
        GltfImport* import = scale_load(&arena, SCALE_SIMPLE_SKIN, "simple_skin.gltf");
        GltfDocument* d = &import->doc;
        // Position element 4 is the y of vertex 1. Matrix element 13 is the y translation of a
        // column-major matrix. Both are read before the call overwrites them.
        f32 before_y = d->meshes[0].primitives[0].positions.data[4], before_ibm = d->skins[0].inverse_bind_matrices[13];
        f32 rotation_w = d->nodes[2].rotation[3];
        import_apply_scale(import, scale);
        f32 k = scale == 0.01f ? 0.01f : 1.0f;
        EXPECT_FLOAT_EQ(d->meshes[0].primitives[0].positions.data[4], before_y * k) << scale;
        EXPECT_FLOAT_EQ(d->nodes[1].translation[1], 1.0f * k) << scale;
        EXPECT_FLOAT_EQ(d->skins[0].inverse_bind_matrices[13], before_ibm * k) << scale;
        EXPECT_EQ(d->skins[0].inverse_bind_matrices[0], 1.0f) << "rotation part untouched";
        EXPECT_EQ(d->nodes[2].rotation[3], rotation_w);
        // Node scales must stay as they are: lengths below the node have already been scaled, and
        // changing both would apply the factor twice.
        EXPECT_EQ(d->nodes[1].scale[0], 1.0f);
    }
}

// One node holding one triangle mesh.
struct BakeDoc {
    // The primitive points into src and tangents, and the document points at the members of this
    // struct. A copy would still point into the object it came from, so a BakeDoc is built in
    // place and used there.
    ImportFixturePrimitive src;
    f32 tangents[12] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    GltfPrimitive prim;
    GltfMesh mesh = {};
    GltfNode node = {};
    GltfImport import;
    BakeDoc(const f32 translation[3], const f32 scale[3]) {
        src.positions = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        src.normals = {1, 0, 0, 1, 0, 0, 1, 0, 0};
        src.indices = {0, 1, 2};
        prim = src.make();
        // Assigned after make, which replaces the whole primitive.
        prim.tangents = {12, tangents};
        mesh.primitives = &prim;
        mesh.primitive_count = 1;
        node.mesh = 0;
        // Zero would name the first skin and the first node, so having none must be written as -1.
        node.skin = -1;
        node.parent = -1;
        // A zeroed quaternion is no rotation; w = 1 makes it the identity.
        node.rotation[3] = 1;
        memcpy(node.translation, translation, 12);
        memcpy(node.scale, scale, 12);
        GltfImportDesc desc = {};
        import_context_init(&desc, &import);
        import.doc.meshes = &mesh;
        import.doc.mesh_count = 1;
        import.doc.nodes = &node;
        import.doc.node_count = 1;
    }
};

TEST(ImportScale, static_meshes_move_into_model_space_and_mirrors_flip_the_winding) {
    // first is the expected position of vertex 0, which starts at (1, 0, 0). second_index shows
    // the winding: a flip turns 0, 1, 2 into 0, 2, 1. For tangent_w, take the mirror in x: the
    // normal becomes -x, the tangent stays y, and their cross product is -z. The bitangent itself
    // is still +z, so w must become -1.
    struct Case {
        f32 t[3], s[3];
        f32 first[3];
        u16 second_index;
        f32 normal_x;
        f32 tangent_w;  // the bitangent cross(N, T) * w must follow the mirror too
        const char* what;
    };
    const Case cases[] = {
        {{0, 0, 5}, {1, 1, 1}, {1, 0, 5}, 1, 1.0f, 1.0f, "a translation moves it and keeps the winding"},
        {{0, 0, 0}, {-1, 1, 1}, {-1, 0, 0}, 2, -1.0f, -1.0f, "a mirror flips the winding and the handedness"},
        {{0, 0, 0}, {1, -1, -1}, {1, 0, 0}, 1, 1.0f, 1.0f, "two mirrors are a turn: nothing flips"},
        {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, 1, 1.0f, 1.0f, "the identity changes nothing"},
    };
    for (const Case& c : cases) {
        BakeDoc doc(c.t, c.s);
        import_bake_mesh_transforms(&doc.import);
        // The results are read from src, because baking writes through the borrowed pointers
        // instead of allocating new streams.
        for (u32 i = 0; i < 3; i++) EXPECT_FLOAT_EQ(doc.src.positions[i], c.first[i]) << c.what;
        EXPECT_EQ(doc.src.indices[1], c.second_index) << c.what;
        EXPECT_FLOAT_EQ(doc.src.normals[0], c.normal_x) << c.what;
        for (u32 v = 0; v < 3; v++) EXPECT_EQ(doc.tangents[4 * v + 3], c.tangent_w) << c.what << " " << v;
    }
    // The translation would move vertex 0 to z = 5 if this mesh were baked.
    const f32 t[3] = {0, 0, 5}, s[3] = {1, 1, 1};
    BakeDoc skinned(t, s);
    u16 joints[12] = {};
    // The node's skin stays -1, so joints on the primitive are enough to stop the bake.
    skinned.prim.joints = joints;
    skinned.prim.joint_count = 12;
    import_bake_mesh_transforms(&skinned.import);
    EXPECT_EQ(skinned.src.positions[2], 0.0f) << "a skinned mesh is never baked";
}

// 0 -> 1 -> 2 -> 3 (animated leaf), 4 unanimated, 5 <-> 6 a parent cycle with a channel on 5.
struct NodeSetDoc {
    // The document points at these member arrays, so this struct must not be copied either.
    GltfNode nodes[7] = {};
    GltfChannel channels[2] = {};
    GltfAnimation anim = {};
    GltfImport import;
    NodeSetDoc() {
        GltfImportDesc desc = {};
        desc.name = "rig.glb";
        import_context_init(&desc, &import);
        const i32 parents[7] = {-1, 0, 1, 2, 0, 6, 5};
        for (u32 i = 0; i < 7; i++) {
            nodes[i].parent = parents[i];
            nodes[i].mesh = nodes[i].skin = -1;
            nodes[i].rotation[3] = 1;
            nodes[i].scale[0] = nodes[i].scale[1] = nodes[i].scale[2] = 1;
            // The x translation equals the node number, which lets a rest pose be traced back to
            // its node.
            nodes[i].translation[0] = (f32)i;
        }
        channels[0].node = 3;
        // A channel without a target node must add nothing to the set.
        channels[1].node = -1;
        anim.channels = channels;
        anim.channel_count = 2;
        import.doc.nodes = nodes;
        import.doc.node_count = 7;
        import.doc.animations = &anim;
        import.doc.animation_count = 1;
    }
};

TEST(ImportScale, a_deep_animated_leaf_brings_its_ancestors_root_first) {
    TestArena arena;
    NodeSetDoc doc;
    AnimatedNodeSet set;
    ASSERT_TRUE(import_animated_nodes(&doc.import, arena.get(), &set));
    ASSERT_EQ(set.count, 4u);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(set.nodes[i], i);
        // Parents are positions within the set, not node numbers; the two agree here because the
        // set is nodes 0 to 3 in order.
        EXPECT_EQ(set.parent[i], (i32)i - 1);
        EXPECT_EQ(set.rest[i].translation[0], (f32)i);
        // A rest pose has a single scale, which is why non-uniform node scales need the warning
        // tested below.
        EXPECT_EQ(set.rest[i].scale, 1.0f);
    }
}

TEST(ImportScale, node_sets_end_on_a_parent_cycle_and_warn_of_non_uniform_scale) {
    TestArena arena;
    NodeSetDoc doc;
    // The walk up from 5 reaches 6 and then 5 again, so it has to stop at a node it has already
    // met.
    doc.channels[1].node = 5;
    // Node 2 has no channel of its own and is in the set as an ancestor of 3; it is checked all
    // the same.
    doc.nodes[2].scale[0] = 2.0f;
    TestLogCapture log;
    AnimatedNodeSet set;
    ASSERT_TRUE(import_animated_nodes(&doc.import, arena.get(), &set));
    EXPECT_EQ(set.count, 6u) << "0 to 3 and the two cycle nodes";
    u32 warnings = 0;
    // Only the exact text is counted, so other log lines do not matter. The '?' stands in for the
    // missing node name.
    for (const auto& l : log.lines)
        warnings += l.message == "glb: rig node '?' has non-uniform scale; clips keep its x scale";
    EXPECT_EQ(warnings, 1u);
}

TEST(ImportScale, skinned_documents_use_the_palette_joints_with_poses_relative_to_their_parents) {
    TestArena arena;
    GltfImport* import = scale_load(&arena, SCALE_SIMPLE_SKIN, "simple_skin.gltf");
    // The skins are unified first, since the node set of a skinned document is built from the
    // resulting palette.
    ASSERT_TRUE(import_unify_skins(import, arena.get()));
    AnimatedNodeSet set;
    ASSERT_TRUE(import_animated_nodes(import, arena.get(), &set));
    ASSERT_EQ(set.count, 2u);
    EXPECT_EQ(set.nodes[0], 1u);
    // Node 0 is above this joint but is no joint, so it is left out of the set and the joint has
    // no parent there.
    EXPECT_EQ(set.parent[0], -1);
    EXPECT_EQ(set.parent[1], 0);
    EXPECT_NEAR(set.rest[0].translation[1], 1.0f, 1e-5f) << "below a root node that is no joint";
    EXPECT_NEAR(set.rest[1].translation[1], 0.0f, 1e-5f) << "joint 1 sits on joint 0";
}

}  // namespace
