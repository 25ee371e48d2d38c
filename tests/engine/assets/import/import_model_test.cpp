// The model blob build: hidden meshes, primitive pieces (count and split agree, also for the
// unindexed and ragged primitives above 65535 vertices), 16-bit narrowing, submesh names, material
// variant paths and dependencies, morph deltas and the per-vertex target limit.
#include "engine/assets/import/import_model.h"

#include <string>
#include <vector>

#include "engine/assets/import/import_primitive.h"
#include "lib/i16_stream.h"
#include "lib/thread_context.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// A document of meshes over caller-owned primitives, one node per mesh.
struct ModelDoc {
    // Entry i of prims holds the primitives of entry i of meshes. The import sees none of these
    // vectors until get() stores their addresses in it.
    std::vector<GltfMesh> meshes;
    std::vector<std::vector<GltfPrimitive>> prims;
    std::vector<GltfNode> nodes;
    std::vector<GltfMaterial> materials;
    GltfImport import;
    ModelDoc() {
        GltfImportDesc desc = {};
        import_context_init(&desc, &import);
    }
    // Adds a mesh together with a root node that holds it, so node i names mesh i as long as nodes
    // come only from here. The name is kept as a pointer and has to outlive the document.
    void add_mesh(const char* name, std::vector<GltfPrimitive> p) {
        prims.push_back(std::move(p));
        GltfMesh m = {};
        m.name = (char*)name;
        meshes.push_back(m);
        GltfNode n = {};
        n.mesh = (i32)meshes.size() - 1;
        n.skin = -1;
        n.parent = -1;
        n.rotation[3] = 1;
        n.scale[0] = n.scale[1] = n.scale[2] = 1;
        nodes.push_back(n);
    }
    void add_material(const char* name) {
        GltfMaterial m = {};
        m.name = (char*)name;
        // Zero would name texture 0, so a material without textures needs -1 in each of these
        // fields.
        m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
            m.emissive_texture = -1;
        materials.push_back(m);
    }
    // Wires the vectors into the import document. The addresses are taken here and not while
    // adding, because growth of meshes, nodes or materials moves their storage. Anything added
    // later needs another get() before the next build; a repeated call just rewrites the addresses
    // and counts. The returned pointer lives as long as this object.
    GltfImport* get() {
        for (u32 i = 0; i < meshes.size(); i++) {
            meshes[i].primitives = prims[i].data();
            meshes[i].primitive_count = (u32)prims[i].size();
        }
        import.doc.meshes = meshes.data();
        import.doc.mesh_count = (u32)meshes.size();
        import.doc.nodes = nodes.data();
        import.doc.node_count = (u32)nodes.size();
        import.doc.materials = materials.data();
        import.doc.material_count = (u32)materials.size();
        return &import;
    }
};

// Streams of a primitive kept alive beside it.
struct Streams {
    // A GltfPrimitive stores raw pointers into these vectors, so a Streams must outlive the
    // primitives made from it, and its vectors must not be resized once a primitive points at
    // them.
    std::vector<f32> positions;
    std::vector<u32> indices32;
    std::vector<u16> indices16;
    std::vector<u16> joints;
    std::vector<f32> weights;
    std::vector<std::vector<f32>> targets;
    std::vector<GltfMorphTarget> target_records;
};

// A strip of quads: vertex count v (positions on a grid); indexed with 32-bit indices when asked.
GltfPrimitive grid_primitive(Streams& s, u32 vertices, bool indexed, u32 index_count = 0) {
    // Column v % 256 and row v / 256 together are unique per vertex, so x and y are enough to tell
    // which source vertex a piece received. Vertex 69998, for example, sits at (110, 273).
    s.positions.resize(3ull * vertices);
    for (u32 v = 0; v < vertices; v++) {
        s.positions[3 * v] = (f32)(v % 256);
        s.positions[3 * v + 1] = (f32)(v / 256);
        s.positions[3 * v + 2] = (f32)(v % 7);
    }
    GltfPrimitive p = {};
    p.mode = 4;
    p.material = -1;
    p.vertex_count = vertices;
    p.positions = {(u32)s.positions.size(), s.positions.data()};
    if (indexed) {
        // Without an explicit count the indices cover whole triangles: 70000 vertices give 69999
        // indices. An explicit count is taken as it is, so a ragged 70001 is possible; the modulo
        // below then wraps its last index back to vertex 69999.
        u32 n = index_count ? index_count : (vertices / 3) * 3;
        s.indices32.resize(n);
        // Reversed order spreads each piece's vertices so that the walk renumbers them.
        for (u32 i = 0; i < n; i++) s.indices32[i] = vertices - 1 - (i % vertices);
        p.index32 = 1;
        p.index_count = n;
        p.index_data = s.indices32.data();
        p.index_data_size = n * 4;
    }
    return p;
}

// Builds the blob and returns its root, whose data is read in place. A fatal ASSERT needs a void
// function, so a failed build is recorded with EXPECT here and callers check the returned pointer
// for null before reading it.
const ModelBlobAsset* build(GltfImport* import, const char* folder, TestArena& arena) {
    ImportModelResult r = {};
    EXPECT_TRUE(import_build_model(import, folder, arena.get(), &r));
    return (const ModelBlobAsset*)r.data;
}

// Views a blob array as T and writes its element count to n. An element size of 0 gives a count of
// 0 instead of a division by zero. The pointer is taken by reference so that blob_rel_resolve gets
// the address of the field inside the blob and not that of a copy.
template <typename T>
const T* items(const BlobPtr& p, u32* n) {
    *n = p.type_size ? p.size / p.type_size : 0;
    return (const T*)blob_rel_resolve(&p);
}

}  // namespace

// Counting and splitting are separate calls, and a caller sizes its storage from the first, so the
// two have to agree for every shape, including those where the corner count is no multiple of
// three.
TEST(ImportModel, piece_count_and_split_agree_on_every_shape) {
    struct Case {
        const char* what;
        u32 vertices;
        bool indexed;
        u32 index_count;  // 0: every whole triangle
        u32 min_pieces;
    };
    const Case cases[] = {
        {"65535 vertices stay whole", 65535, true, 0, 1},
        {"70000 indexed vertices split", 70000, true, 0, 2},
        {"70000 unindexed vertices split by ranges", 70000, false, 0, 2},
        {"70000 vertices, a ragged index count", 70000, true, 70001, 2},
        {"small and ragged stays whole", 10, true, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        Streams s;
        GltfPrimitive p = grid_primitive(s, c.vertices, c.indexed, c.index_count);
        u32 count = import_count_primitive_pieces(&p);
        EXPECT_GE(count, c.min_pieces);
        std::vector<GltfPrimitive> pieces(count + 1);
        // The split is told the counted number and must fill exactly that many entries; a mismatch
        // ends the test before the pieces are read.
        ASSERT_EQ(import_split_primitive(&p, pieces.data(), count, arena.get()), count);
        u32 corners = 0;
        for (u32 k = 0; k < count; k++) {
            EXPECT_LE(pieces[k].vertex_count, QV_PIECE_VERTEX_MAX);
            EXPECT_EQ(pieces[k].index32, 0u);
            // Indices must be local to the piece. An index left in the numbering of the source
            // primitive would reach past the piece's own vertices.
            for (u32 i = 0; i < pieces[k].index_count; i++)
                ASSERT_LT(import_primitive_index(&pieces[k], i), pieces[k].vertex_count);
            corners += pieces[k].index_count;
            EXPECT_EQ(pieces[k].target_count, 0u);
        }
        // Only split primitives are held to whole triangles. All three large cases come to 69999
        // corners: 70000 and 70001 both lose their remainder in the division by three.
        if (count > 1) {
            // Every whole triangle lands in exactly one piece, with its positions.
            EXPECT_EQ(corners, (c.indexed ? (c.index_count ? c.index_count : c.vertices) : c.vertices) / 3 * 3);
            const GltfPrimitive& last = pieces[count - 1];
            u32 i = last.index_count - 1;
            // The last corner of the last piece must be the last whole corner of the source, so
            // triangle order is kept across pieces. Corner 69998 is vertex 70000 - 1 - 69998 = 1
            // in the reversed indices and vertex 69998 in the unindexed case.
            u32 old = c.indexed ? s.indices32[corners - 1] : corners - 1;
            u32 v = import_primitive_index(&last, i);
            EXPECT_EQ(last.positions.data[3 * v], s.positions[3 * old]);
            EXPECT_EQ(last.positions.data[3 * v + 1], s.positions[3 * old + 1]);
        }
    }
}

// With 65535 vertices the highest index is 65534, which still fits 16 bits, so the primitive needs
// no split. Its 32-bit indices are rewritten at two bytes each, and the first one keeps its value
// because the vertices are not renumbered.
TEST(ImportModel, whole_primitive_of_65535_vertices_gets_16_bit_indices) {
    TestArena arena;
    Streams s;
    GltfPrimitive p = grid_primitive(s, 65535, true);
    GltfPrimitive piece = {};
    ASSERT_EQ(import_split_primitive(&p, &piece, 1, arena.get()), 1u);
    EXPECT_EQ(piece.index32, 0u);
    EXPECT_EQ(piece.index_data_size, p.index_count * 2);
    EXPECT_EQ(((const u16*)piece.index_data)[0], 65534);
}

TEST(ImportModel, hidden_mesh_leaves_meshes_and_every_node_naming_it) {
    TestArena arena;
    Streams a, b;
    ModelDoc d;
    d.add_mesh("shown", {grid_primitive(a, 6, true)});
    d.add_mesh("hidden", {grid_primitive(b, 6, true)});
    d.nodes[1].extras = (char*)"{\"visible\":false}";
    // The copy still names mesh 1, and clearing its extras removes the visible flag. One hidden
    // holder is therefore enough to drop the mesh, even though another node shows it.
    d.nodes.push_back(d.nodes[1]);  // a second, visible holder of the hidden mesh
    d.nodes.back().extras = nullptr;
    const ModelBlobAsset* m = build(d.get(), nullptr, arena);
    ASSERT_NE(m, nullptr);
    u32 n = 0;
    const MeshBlobAsset* meshes = items<MeshBlobAsset>(m->meshes, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(blob_string_text(&meshes[0].name), "shown");
    const ModelNodeBlobAsset* nodes = items<ModelNodeBlobAsset>(m->nodes, &n);
    // Nodes stay in place when their mesh is dropped; only the mesh reference is replaced, so
    // positions in the node array remain those of the document.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(nodes[0].mesh, 0u);
    EXPECT_EQ(nodes[1].mesh, MODEL_NODE_NO_MESH);
    EXPECT_EQ(nodes[2].mesh, MODEL_NODE_NO_MESH);
    EXPECT_EQ(m->header.dependencies.size, 0u);
    EXPECT_EQ(m->header.version, QV_BLOB_ASSET_VERSION);
}

// Submesh names depend on how many primitives the mesh has. With two, each takes its material's
// name, and duplicates are allowed; a single one takes the mesh's name. A material without a name
// is called by its index in paths, as in material_1.
TEST(ImportModel, submesh_names_variant_paths_and_dependencies) {
    TestArena arena;
    Streams s[4];
    ModelDoc d;
    d.add_material("Metal");
    d.add_material(nullptr);
    GltfPrimitive p0 = grid_primitive(s[0], 6, true), p1 = grid_primitive(s[1], 6, true);
    p0.material = p1.material = 0;
    d.add_mesh("two", {p0, p1});
    GltfPrimitive single = grid_primitive(s[2], 6, true);
    single.material = 1;
    d.add_mesh("one", {single});
    GltfPrimitive skinned = grid_primitive(s[3], 6, true);
    skinned.material = 0;
    // Four influences for each of 6 vertices make 24 entries, so joint_count counts array elements
    // and not bones. The node has no skin, hence the skinned material path below is chosen from
    // the primitive's joint and weight streams.
    s[3].joints.assign(4 * 6, 0);
    s[3].weights.assign(4 * 6, 0.25f);
    skinned.joints = s[3].joints.data();
    skinned.joint_count = 24;
    skinned.weights = {24, s[3].weights.data()};
    d.add_mesh("skin", {skinned});

    const ModelBlobAsset* m = build(d.get(), "models/box/", arena);
    ASSERT_NE(m, nullptr);
    u32 n = 0;
    const MeshBlobAsset* meshes = items<MeshBlobAsset>(m->meshes, &n);
    ASSERT_EQ(n, 3u);
    const SubMeshBlobAsset* subs = items<SubMeshBlobAsset>(meshes[0].submeshes, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(blob_string_text(&subs[0].name), "Metal");
    EXPECT_STREQ(blob_string_text(&subs[1].name), "Metal");
    // The folder was passed without a leading slash, and the path gains one.
    EXPECT_STREQ(blob_string_text(&subs[0].material.path), "/models/box/Metal_mat.qvt");
    subs = items<SubMeshBlobAsset>(meshes[1].submeshes, &n);
    EXPECT_STREQ(blob_string_text(&subs[0].name), "one");
    EXPECT_STREQ(blob_string_text(&subs[0].material.path), "/models/box/material_1_mat.qvt");
    subs = items<SubMeshBlobAsset>(meshes[2].submeshes, &n);
    EXPECT_STREQ(blob_string_text(&subs[0].material.path), "/models/box/Metal_skinned_mat.qvt");
    const StringBlob* deps = items<StringBlob>(m->header.dependencies, &n);
    // Four submeshes give three dependencies: the path shared by the first two is listed once, and
    // the order is that of first use. The plain and skinned variants of Metal are separate
    // entries.
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(blob_string_text(&deps[0]), "/models/box/Metal_mat.qvt");
    EXPECT_STREQ(blob_string_text(&deps[1]), "/models/box/material_1_mat.qvt");
    EXPECT_STREQ(blob_string_text(&deps[2]), "/models/box/Metal_skinned_mat.qvt");

    // Without a folder: no dependencies and no submesh material.
    const ModelBlobAsset* bare = build(d.get(), nullptr, arena);
    EXPECT_EQ(bare->header.dependencies.size, 0u);
    subs = items<SubMeshBlobAsset>(items<MeshBlobAsset>(bare->meshes, &n)[0].submeshes, &n);
    EXPECT_EQ(subs[0].material.path.len, 0u);
}

// Going over the limit is reported but does not fail the build: with 1025 targets on one vertex
// the blob is still made and still lists all 1025.
TEST(ImportModel, morph_deltas_decode_and_the_target_limit_is_reported) {
    struct Case {
        u32 targets;
        bool error;
    };
    for (const Case c : {Case{1024, false}, Case{1025, true}}) {
        SCOPED_TRACE(c.targets);
        TestArena arena;
        Streams s;
        ModelDoc d;
        GltfPrimitive p = grid_primitive(s, 6, true);
        s.targets.assign(c.targets, std::vector<f32>(18, 0.0f));
        s.target_records.resize(c.targets);
        for (u32 t = 0; t < c.targets; t++) {
            // The y offset is nonzero for every target, so each of them moves vertex 4 and counts
            // towards that vertex's limit. Dividing by 4096 keeps the values exact in f32.
            s.targets[t][3 * 4 + 1] = 0.5f + (f32)t / 4096.0f;  // vertex 4 moves up
            s.target_records[t] = {};
            s.target_records[t].positions = {18, s.targets[t].data()};
        }
        // Vertex 5 moves too but no triangle uses it (indices cover 0..5 reversed: all used).
        p.target_count = c.targets;
        p.targets = s.target_records.data();
        d.add_mesh("morph", {p});
        TestLogCapture log;
        const ModelBlobAsset* m = build(d.get(), nullptr, arena);
        ASSERT_NE(m, nullptr);
        bool reported = false;
        for (const auto& l : log.lines)
            if (l.message.find("moved by " + std::to_string(c.targets) + " morph targets (max 1024)") !=
                std::string::npos)
                reported = true;
        EXPECT_EQ(reported, c.error);
        u32 n = 0;
        const MeshBlobAsset* mesh = items<MeshBlobAsset>(m->meshes, &n);
        const BlendshapeTarget* targets = items<BlendshapeTarget>(mesh->blendshape_targets, &n);
        ASSERT_EQ(n, c.targets);
        const BlendshapeTargetSubmesh* sub = items<BlendshapeTargetSubmesh>(targets[0].submeshes, &n);
        ASSERT_EQ(n, 1u);
        // The other five vertices have a zero delta and are not stored.
        EXPECT_EQ(sub->affected_vertex_count, 1u);
        EXPECT_FLOAT_EQ(sub->delta_min[1], 0.5f);
        // A single delta gives a box of zero size. The extent is kept above zero because
        // quantizing divides by it.
        EXPECT_GE(sub->delta_extent[0], 1e-7f);
        std::vector<i16> index(1), delta(3);
        ASSERT_TRUE(i16_stream_decode((const u8*)blob_rel_resolve(&sub->compressed_indices),
                                      (i32)sub->compressed_indices.size, index.data(), 1, arena.get()));
        ASSERT_TRUE(i16_stream_decode((const u8*)blob_rel_resolve(&sub->compressed_deltas),
                                      (i32)sub->compressed_deltas.size, delta.data(), 3, arena.get()));
        const SubMeshBlobAsset* sm = items<SubMeshBlobAsset>(mesh->submeshes, &n);
        // Stored indices are 16-bit patterns in a signed type. Going through u16 first keeps an
        // index above 32767 from turning into a huge number when it is widened.
        EXPECT_LT((u32)(u16)index[0], sm->vertex_count);
        EXPECT_EQ(delta[1], -2047);  // the one delta sits at the box's minimum: -2048 + 0.5, toward zero
    }
}

TEST(ImportModel, a_thread_without_a_context_keeps_every_submesh_joint_and_node_whole) {
    // Such a thread has one temporary arena: the builder's blocks and every scratch of the build
    // share it, and a block opened while a scratch is in use must outlive that scratch.
    ASSERT_EQ(tctx_current(), nullptr);
    // Each case stresses one way of opening builder blocks: many submeshes with encoded streams,
    // or thousands of short strings.
    struct Case {
        const char* what;
        u32 primitives, joints;
    };
    const Case cases[] = {
        {"submeshes whose streams open blocks", 64, 0},
        {"joint and node names that open blocks", 1, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        Streams s;
        ModelDoc d;
        GltfPrimitive p = grid_primitive(s, 300, true);
        d.add_mesh("many", std::vector<GltfPrimitive>(c.primitives, p));
        // Sized up front, because the nodes keep c_str() pointers: growing the vector would move
        // short strings, whose text lies inside the string object itself.
        std::vector<std::string> names(c.joints);
        std::vector<u32> joints(c.joints);
        for (u32 j = 0; j < c.joints; j++) {
            names[j] = "joint_" + std::to_string(j);
            GltfNode n = {};
            n.name = (char*)names[j].c_str();
            n.mesh = n.skin = n.parent = -1;
            n.rotation[3] = 1;
            n.scale[0] = n.scale[1] = n.scale[2] = 1;
            d.nodes.push_back(n);
            // Node 0 holds the mesh, so joint j is node j + 1.
            joints[j] = j + 1;
        }
        GltfSkin skin = {};
        skin.joints = joints.data();
        skin.joint_count = c.joints;
        skin.skeleton = -1;
        // Taken after the joint nodes are pushed, since pushing may move the node storage. The
        // skin is set on the document afterwards; get() does not touch the skin fields.
        GltfImport* import = d.get();
        if (c.joints) {
            import->doc.skins = &skin;
            import->doc.skin_count = 1;
        }
        TestLogCapture log;
        const ModelBlobAsset* m = build(import, nullptr, arena);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(log.lines.empty()) << log.last();
        u32 n = 0;
        const MeshBlobAsset* mesh = items<MeshBlobAsset>(m->meshes, &n);
        const SubMeshBlobAsset* subs = items<SubMeshBlobAsset>(mesh->submeshes, &n);
        ASSERT_EQ(n, c.primitives);
        // Identical primitives encode to identical bytes.
        for (u32 i = 0; i < n; i++) {
            ASSERT_EQ(subs[i].compressed_vertices.size, subs[0].compressed_vertices.size) << i;
            EXPECT_EQ(memcmp(blob_rel_resolve(&subs[i].compressed_vertices),
                             blob_rel_resolve(&subs[0].compressed_vertices), subs[0].compressed_vertices.size),
                      0)
                << i;
        }
        const StringBlob* joint_names = items<StringBlob>(m->joint_names, &n);
        ASSERT_EQ(n, c.joints);
        // Every name is compared, not a sample, as damage may hit only the strings next to a block
        // boundary.
        for (u32 j = 0; j < n; j++) EXPECT_EQ(blob_string_text(&joint_names[j]), names[j]) << j;
        const ModelNodeBlobAsset* nodes = items<ModelNodeBlobAsset>(m->nodes, &n);
        ASSERT_EQ(n, c.joints + 1);
        for (u32 j = 0; j < c.joints; j++) EXPECT_EQ(blob_string_text(&nodes[j + 1].name), names[j]) << j;
    }
}

TEST(ImportModel, target_names_without_targets_take_no_memory_per_submesh) {
    // A few bytes of text per name: the build must not reserve a morph entry per name and submesh
    // (100 x 100000 of them would not fit the thread's temporary arena).
    TestArena arena;
    Streams s;
    ModelDoc d;
    GltfPrimitive p = grid_primitive(s, 6, true);
    // None of the 100 primitives has morph targets; the names come from the mesh alone. Reserving
    // by names times submeshes would mean 10 million entries.
    d.add_mesh("names", std::vector<GltfPrimitive>(100, p));
    static char name[] = "smile";
    std::vector<char*> names(100000, name);
    d.meshes[0].target_names = names.data();
    d.meshes[0].target_name_count = (u32)names.size();
    const ModelBlobAsset* m = build(d.get(), nullptr, arena);
    ASSERT_NE(m, nullptr);
    u32 n = 0;
    const MeshBlobAsset* mesh = items<MeshBlobAsset>(m->meshes, &n);
    EXPECT_EQ(mesh->submeshes.size / mesh->submeshes.type_size, 100u);
    const BlendshapeTarget* targets = items<BlendshapeTarget>(mesh->blendshape_targets, &n);
    ASSERT_EQ(n, 100000u) << "each name is still written";
    EXPECT_STREQ(blob_string_text(&targets[99999].name), "smile");
    // A name without deltas keeps its target record, with an empty submesh list.
    EXPECT_EQ(targets[99999].submeshes.size, 0u);
}

TEST(ImportModel, morph_vertex_unused_by_any_triangle_is_left_out) {
    TestArena arena;
    Streams s;
    GltfPrimitive p = grid_primitive(s, 6, true, 3);  // one triangle over vertices 5, 4, 3
    std::vector<f32> delta(18, 0.0f);
    delta[0] = 1.0f;  // vertex 0, unused
    GltfMorphTarget t = {};
    t.positions = {18, delta.data()};
    p.target_count = 1;
    p.targets = &t;
    // Maps old vertex numbers to new ones in the order the triangle visits them: 5 becomes 0, 4
    // becomes 1 and 3 becomes 2. 0xFFFFFFFF marks a vertex that no triangle uses.
    std::vector<u32> remap = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, 1, 0};
    ImportMorphDeltaList list = {};
    import_collect_morph_deltas(&p, 0, remap.data(), 6, &list, arena.get());
    // The only moved vertex is unused, so no entry is added at all, not even an empty one.
    EXPECT_EQ(list.count, 0u);
    delta[0] = 0;
    // The target still points at this buffer, so the edit is seen by the next call: now only
    // vertex 4 moves, along x.
    delta[3 * 4] = 2.0f;
    import_collect_morph_deltas(&p, 0, remap.data(), 6, &list, arena.get());
    ASSERT_EQ(list.count, 1u);
    i16 back = 0;
    EXPECT_TRUE(i16_stream_decode(list.items[0].indices, (i32)list.items[0].index_size, &back, 1, arena.get()));
    // The stored index is the new number of vertex 4, read through remap.
    EXPECT_EQ(back, 1);
}
