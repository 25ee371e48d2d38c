// Models on a whole renderer (lavapipe, validation on): bounds over every submesh, default
// materials changed or kept, owned and shared submeshes on destruction, the refusals, and whole
// meshes past the u16 index limit uploaded as one model of parts.
#include "engine/rendering/renderer_models.h"

#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_model_asset.h"
#include "lib/thread_context.h"

#include "instances_test_util.h"

namespace {

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the refusals get an
// alias of the same fixture under such a name.
struct RendererModelsTest : InstancesFixture {};
using RendererModelsDeathTest = RendererModelsTest;

TEST_F(RendererModelsTest, bounds_cover_every_submesh_and_a_material_becomes_the_default) {
    MaterialHandle rock = material("model_rock", 0), moss = material("model_moss", 0);
    u64 a = box(-1, 1), b = box(2, 5);
    ASSERT_TRUE(renderer_get_submesh(r, a) && renderer_get_submesh(r, b));
    // Both submeshes start on rock, so the checks below can tell a kept default (a stays rock)
    // from a replaced one (b turns to moss).
    renderer_get_submesh(r, a)->material = rock;
    renderer_get_submesh(r, b)->material = rock;
    // Entry b names a material; entry a's handle has generation 0 and keeps the submesh's own.
    const RendererModelEntry entries[2] = {{a, (u64)handle_slot(moss)}, {b, moss}};
    u64 m = create_model(r, entries, 2, 0);
    const RendererModel* model = renderer_get_model(r, m);
    ASSERT_NE(model, nullptr);
    // Minimum corner, then maximum. The boxes span -1 to 1 and 2 to 5 on each axis, so the union
    // runs from -1 to 5; bounds taken from the first entry alone would end at 1, and from the last
    // alone would start at 2.
    const f32 expect[6] = {-1, -1, -1, 5, 5, 5};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(model->bounds[i], expect[i]) << i;
    ASSERT_EQ(model->mesh_count, 1u);
    EXPECT_EQ(model->meshes[0].count, 2u);
    EXPECT_EQ(model->meshes[0].attach_joint, -1);
    EXPECT_EQ(model->meshes[0].attach[15], 1.0f);
    EXPECT_EQ(renderer_get_submesh(r, a)->material, rock);
    EXPECT_EQ(renderer_get_submesh(r, b)->material, moss);
    // Instances made after it see the new default.
    u64 inst = place(b, 0, 0, 0, -5);
    EXPECT_EQ(renderer_submesh_instance_material(r, inst), moss);
}

TEST_F(RendererModelsTest, destroying_frees_owned_submeshes_and_leaves_shared_ones) {
    MaterialHandle rock = material("model_rock", 0);
    struct Case {
        u32 shared;
        bool submesh_lives;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        // Each case needs its own box, because the unshared case frees the one it was given.
        u64 s = box(-1, 1);
        const RendererModelEntry e = {s, rock};
        u64 m = create_model(r, &e, 1, c.shared);
        u32 before = renderer_model_count(r);
        renderer_destroy_model(r, m);
        EXPECT_EQ(renderer_model_count(r), before - 1);
        EXPECT_EQ(renderer_get_model(r, m), nullptr);
        EXPECT_EQ(renderer_get_submesh(r, s) != nullptr, c.submesh_lives) << "shared " << c.shared;
        renderer_destroy_model(r, m);  // stale: nothing
    }
}

TEST_F(RendererModelsTest, table_grows_past_its_first_sixteen_slots_with_stable_handles) {
    MaterialHandle rock = material("model_rock", 0);
    u64 s = box(-1, 1);
    const RendererModelEntry e = {s, rock};
    std::vector<u64> handles;
    // Created as shared, so that all 40 models can name the one submesh. The lookups wait until
    // every model exists, which puts the earliest handles through the table's growth.
    for (u32 i = 0; i < 40; i++) handles.push_back(create_model(r, &e, 1, 1));
    for (u32 i = 0; i < 40; i++) {
        ASSERT_NE(renderer_get_model(r, handles[i]), nullptr) << i;
        EXPECT_EQ(renderer_get_model(r, handles[i])->meshes[0].submeshes[0], s);
    }
}

// A flat n x n vertex grid on y = 0 from (0, 0) to (n - 1, n - 1), with u32 indices.
struct MeshUploadGrid {
    std::vector<f32> pos, nrm;
    std::vector<u32> idx;
    // Holds raw pointers into the vectors above, so the grid has to outlive the upload and its
    // vectors must not be resized after construction.
    SubMeshDesc desc = {};
    explicit MeshUploadGrid(u32 n) {
        for (u32 y = 0; y < n; y++)
            for (u32 x = 0; x < n; x++) {
                pos.insert(pos.end(), {(f32)x, 0.0f, (f32)y});
                nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
            }
        // Written as y + 1 < n because n - 1 would wrap around for an unsigned n of 0.
        for (u32 y = 0; y + 1 < n; y++)
            for (u32 x = 0; x + 1 < n; x++) {
                // With n = 4, the cell at x = 1, y = 2 has corners a = 9, b = 10, c = 13, d = 14.
                // Both triangles wind so that their cross product points to +y, matching the
                // normals.
                u32 a = y * n + x, b = a + 1, c = a + n, d = c + 1;
                idx.insert(idx.end(), {a, c, b, b, c, d});
            }
        desc.vertex_count = n * n;
        desc.index_count = (u32)idx.size();
        desc.index_format = 1;
        desc.indices = idx.data();
        desc.positions = pos.data();
        desc.normals = nrm.data();
    }
};

// The fixture's thread has a 1 MB temporary arena; the engine's main thread has room for the
// scratch of a whole mesh's split. This one stands in while it lives.
struct MeshUploadRoomyThread {
    ThreadContext ctx;
    // Initialised before the constructor body runs, so it captures the old context before tctx_set
    // replaces it.
    ThreadContext* previous = tctx_current();
    MeshUploadRoomyThread() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
    }
    ~MeshUploadRoomyThread() {
        // The old context goes back first, so the thread is never left on arenas that are already
        // destroyed.
        tctx_set(previous);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
};

TEST_F(RendererModelsTest, a_mesh_past_the_index_limit_becomes_one_model_of_parts_sharing_one_material) {
    MaterialDesc rock = test_lit_material_desc("mesh_rock");
    ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    ASSERT_TRUE(shader_variant_to_pipeline_desc(lit, "mesh_rock", &state, &rock.pipeline));
    struct Case {
        u32 side;
        MaterialDesc* material;
        // A side of 4 gives 16 vertices, which fit one part; 260 gives 67600, more than the 65536
        // a u16 can address, so at least two are needed.
        u32 min_parts;
    } cases[] = {{4, &rock, 1}, {260, &rock, 2}, {260, nullptr, 2}};
    MeshUploadRoomyThread roomy;
    for (const Case& c : cases) {
        MeshUploadGrid grid(c.side);
        grid.desc.material = c.material;
        u64 m = renderer_upload_mesh(r, &grid.desc);
        const RendererModel* model = renderer_get_model(r, m);
        ASSERT_NE(model, nullptr) << c.side;
        ASSERT_EQ(model->mesh_count, 1u);
        const RendererModelMesh& mesh = model->meshes[0];
        EXPECT_GE(mesh.count, c.min_parts) << c.side;
        // The first part's handle is the reference for the rest: comparing handles proves that one
        // material is shared, not copied per part.
        u64 material = renderer_get_submesh(r, mesh.submeshes[0])->material;
        EXPECT_NE(renderer_get_material(r, material), nullptr);
        if (!c.material) {
            EXPECT_EQ(material, renderer_default_material(r, 0));
        }
        u64 indices = 0;
        for (u32 i = 0; i < mesh.count; i++) {
            const RendererSubmesh* sub = renderer_get_submesh(r, mesh.submeshes[i]);
            ASSERT_NE(sub, nullptr);
            EXPECT_LE(sub->range.vertex_count, QV_MESH_MAX_PART_VERTICES);
            EXPECT_EQ(sub->material, material) << "part " << i;
            indices += sub->range.index_count;
        }
        EXPECT_EQ(indices, grid.desc.index_count) << "every triangle in exactly one part";
        // Vertices sit on whole numbers, which f32 holds exactly, so the bounds can be compared
        // without a tolerance: 0 to 259 in x and z for side 260, and flat in y.
        const f32 far = (f32)(c.side - 1);
        const f32 expect[6] = {0, 0, 0, far, 0, far};
        for (u32 i = 0; i < 6; i++) EXPECT_EQ(model->bounds[i], expect[i]) << c.side << " bound " << i;
    }
}

TEST_F(RendererModelsDeathTest, empty_lists_and_dead_submeshes_are_refused) {
    MaterialHandle rock = material("model_rock", 0);
    u64 s = box(-1, 1);
    // The first entry is valid and the second is a handle no upload here returned, so the message
    // has to name index 1.
    const RendererModelEntry e[2] = {{s, rock}, {s + 7, rock}};
    EXPECT_DEATH(create_model(r, e, 0, 0), "create_model: empty submesh list");
    EXPECT_DEATH(create_model(r, e, 2, 0), "create_model: invalid submesh handle \\(1\\)");
}

}  // namespace
