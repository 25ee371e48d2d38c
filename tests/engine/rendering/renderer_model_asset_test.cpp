// Cooked model uploads on a whole renderer (lavapipe, validation on): meshes, joints and attach
// joints read into the model, the asset cache, every bad blob refused with one ERROR and nothing
// kept, and a seeded mutation loop over the reads under ASan/UBSan.
#include "engine/rendering/renderer_model_asset.h"

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/renderer_models.h"
#include "instances_test_util.h"
#include "lib/blob_asset.h"
#include "lib/thread_context.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// What the cooked model holds: per mesh its boxes (lo, hi), the attach joint + 1, morph targets
// naming (submesh, affected vertices).
struct CookMesh {
    std::vector<std::pair<f32, f32>> boxes;
    u32 attach_plus_one;
    std::vector<std::pair<u32, u32>> targets;
};

// A cooked model kept 8-byte aligned as the asset system keeps blobs.
struct CookedModel {
    std::vector<u64> words;
    u64 size = 0;
    const void* data() const { return words.data(); }
    u8* bytes() { return (u8*)words.data(); }
};

void cook_box(BlobBuilder* b, SubMeshBlobAsset* rec, f32 lo, f32 hi) {
    std::vector<f32> pos, nrm;
    for (u32 i = 0; i < 8; i++) {
        pos.insert(pos.end(), {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo});
        nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
    }
    std::vector<u16> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4};
    GltfPrimitive p = {};
    p.mode = 4;
    p.vertex_count = 8;
    p.positions = {(u32)pos.size(), pos.data()};
    p.normals = {(u32)nrm.size(), nrm.data()};
    p.index_count = (u32)idx.size();
    p.index_data = idx.data();
    p.index_data_size = (u32)idx.size() * 2;
    u32 remap[8];
    EXPECT_EQ(submesh_encode(b, rec, &p, "/m", "box", remap, nullptr, 0, nullptr, 0), 1);
}

CookedModel cook_model(const std::vector<CookMesh>& meshes, u32 joints, u32 binds) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    auto* root = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
    auto* mesh = (MeshBlobAsset*)blob_builder_alloc_array(&b, &root->meshes, sizeof(MeshBlobAsset), 4,
                                                          blob_type_hash("MeshBlobAsset"), (u32)meshes.size());
    if (joints) {
        blob_builder_alloc_array(&b, &root->joints, sizeof(JointBlobAsset), 4, blob_type_hash("JointBlobAsset"),
                                 joints);
    }
    if (binds) {
        blob_builder_alloc_array(&b, &root->skin_binds, sizeof(SkinBindBlobAsset), 4,
                                 blob_type_hash("SkinBindBlobAsset"), binds);
    }
    for (size_t i = 0; i < meshes.size(); i++) {
        const CookMesh& c = meshes[i];
        mesh[i].attach_joint_plus_one = c.attach_plus_one;
        mesh[i].attach_local[0] = mesh[i].attach_local[5] = mesh[i].attach_local[10] = mesh[i].attach_local[15] = 1;
        mesh[i].attach_local[12] = 2.0f;
        auto* subs =
            (SubMeshBlobAsset*)blob_builder_alloc_array(&b, &mesh[i].submeshes, sizeof(SubMeshBlobAsset), 8,
                                                        blob_type_hash("SubMeshBlobAsset"), (u32)c.boxes.size());
        for (size_t k = 0; k < c.boxes.size(); k++) cook_box(&b, &subs[k], c.boxes[k].first, c.boxes[k].second);
        if (c.targets.empty()) continue;
        auto* targets = (BlendshapeTarget*)blob_builder_alloc_array(
            &b, &mesh[i].blendshape_targets, sizeof(BlendshapeTarget), 4, blob_type_hash("BlendshapeTarget"), 1);
        auto* parts = (BlendshapeTargetSubmesh*)blob_builder_alloc_array(
            &b, &targets->submeshes, sizeof(BlendshapeTargetSubmesh), 4, blob_type_hash("BlendshapeTargetSubmesh"),
            (u32)c.targets.size());
        for (size_t t = 0; t < c.targets.size(); t++) {
            parts[t].submesh_index = c.targets[t].first;
            parts[t].affected_vertex_count = c.targets[t].second;
        }
    }
    blob_builder_resolve(&b);
    blob_write_header(&root->header, &b, "ModelBlobAsset");
    void* data;
    u32 size;
    blob_builder_finish(&b, arena.get(), &data, &size);
    CookedModel out;
    out.words.resize((size + 7) / 8);
    memcpy(out.words.data(), data, size);
    out.size = size;
    return out;
}

MeshBlobAsset* first_mesh(CookedModel* c) {
    u32 n = 0;
    const char* error = nullptr;
    return (MeshBlobAsset*)blob_array_checked(c->data(), c->size, &((ModelBlobAsset*)c->bytes())->meshes,
                                              sizeof(MeshBlobAsset), "MeshBlobAsset", &n, &error);
}

struct RendererModelAssetTest : InstancesFixture {
    u32 errors(const TestLogCapture& log) {
        u32 n = 0;
        for (const auto& l : log.lines) n += l.level == OS_LOG_ERROR;
        return n;
    }
};

TEST_F(RendererModelAssetTest, meshes_joints_and_attachments_become_the_model) {
    CookedModel cooked = cook_model({{{{-1, 1}, {2, 3}}, 0, {{1, 8}}}, {{{-4, -2}}, 3, {}}}, /*joints*/ 3, /*binds*/ 2);
    u64 h = renderer_upload_model_blob(r, cooked.data(), cooked.size, 0);
    const RendererModel* m = renderer_get_model(r, h);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->mesh_count, 2u);
    EXPECT_EQ(m->meshes[0].count, 2u);
    EXPECT_EQ(m->meshes[1].count, 1u);
    EXPECT_EQ(m->meshes[0].morph_targets, 1u);
    EXPECT_EQ(m->meshes[0].attach_joint, -1);
    EXPECT_EQ(m->meshes[1].attach_joint, 2);
    EXPECT_EQ(m->meshes[1].attach[12], 2.0f);
    EXPECT_EQ(m->joint_attached_meshes, 1u);
    EXPECT_EQ(m->has_skeleton, 1u);
    EXPECT_EQ(m->palette_size, 5u);
    EXPECT_EQ(m->shared_submeshes, 0u);
    const f32 bounds[6] = {-4, -4, -4, 3, 3, 3};
    for (u32 i = 0; i < 6; i++) EXPECT_NEAR(m->bounds[i], bounds[i], 1e-3f) << i;
    EXPECT_EQ(renderer_submesh_count(r), 3u);
    renderer_destroy_model(r, h);
    EXPECT_EQ(renderer_submesh_count(r), 0u);  // the model owned them
}

TEST_F(RendererModelAssetTest, a_bad_cooked_model_is_refused_with_one_error_and_nothing_kept) {
    struct Case {
        const char* what;
        std::vector<CookMesh> meshes;
        u32 joints;
        void (*spoil)(CookedModel*);
    } cases[] = {
        {"attach joint one past the joints", {{{{-1, 1}}, 3, {}}}, 2, nullptr},
        {"morph target names a submesh the mesh lacks", {{{{-1, 1}}, 0, {{1, 4}}}}, 0, nullptr},
        {"morph target moves more vertices than the submesh has", {{{{-1, 1}}, 0, {{0, 9}}}}, 0, nullptr},
        {"mesh array typed as something else",
         {{{{-1, 1}}, 0, {}}},
         0,
         [](CookedModel* c) { ((ModelBlobAsset*)c->bytes())->meshes.typehash ^= 1; }},
        {"mesh array reaching past the blob",
         {{{{-1, 1}}, 0, {}}},
         0,
         [](CookedModel* c) { ((ModelBlobAsset*)c->bytes())->meshes.size += 108 * 1000; }},
        {"mesh array offset negative past the start",
         {{{{-1, 1}}, 0, {}}},
         0,
         [](CookedModel* c) { ((ModelBlobAsset*)c->bytes())->meshes.offset = -4096; }},
        {"joint array of a broken element size",
         {{{{-1, 1}}, 0, {}}},
         2,
         [](CookedModel* c) { ((ModelBlobAsset*)c->bytes())->joints.size -= 4; }},
        {"submesh array 4 bytes off its 8-byte alignment",
         {{{{-1, 1}}, 0, {}}},
         0,
         [](CookedModel* c) { first_mesh(c)->submeshes.offset += 4; }},
        {"no meshes", {}, 0, nullptr},
    };
    for (Case& c : cases) {
        CookedModel cooked = cook_model(c.meshes, c.joints, 0);
        if (c.spoil) c.spoil(&cooked);
        u32 submeshes = renderer_submesh_count(r), models = renderer_model_count(r);
        TestLogCapture log;
        EXPECT_EQ(renderer_upload_model_blob(r, cooked.data(), cooked.size, 0), 0u) << c.what;
        EXPECT_EQ(errors(log), 1u) << c.what;
        EXPECT_EQ(renderer_submesh_count(r), submeshes) << c.what;
        EXPECT_EQ(renderer_model_count(r), models) << c.what;
    }
    // The last joint is a valid attachment.
    CookedModel ok = cook_model({{{{-1, 1}}, 2, {}}}, 2, 0);
    EXPECT_NE(renderer_upload_model_blob(r, ok.data(), ok.size, 0), 0u);
}

TEST_F(RendererModelAssetTest, mixed_skinned_and_static_submeshes_are_refused) {
    CookedModel cooked = cook_model({{{{-1, 1}, {2, 3}}, 0, {}}}, 1, 0);
    const MeshBlobAsset* mesh = first_mesh(&cooked);
    ASSERT_NE(mesh, nullptr);
    u32 n = 0;
    const char* error = nullptr;
    auto* subs = (SubMeshBlobAsset*)blob_array_checked(cooked.data(), cooked.size, &mesh->submeshes,
                                                       sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", &n, &error);
    ASSERT_EQ(n, 2u);
    subs[1].flags |= SUBMESH_FLAG_SKINNED;
    TestLogCapture log;
    EXPECT_EQ(renderer_upload_model_blob(r, cooked.data(), cooked.size, 0), 0u);
    EXPECT_EQ(errors(log), 1u);
    EXPECT_EQ(renderer_submesh_count(r), 0u);
}

TEST_F(RendererModelAssetTest, one_model_per_asset_until_it_is_destroyed) {
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    AssetSystem* assets = asset_system_create(&d);
    CookedModel cooked = cook_model({{{{-1, 1}}, 0, {}}}, 0, 0);
    void* data = asset_heap_alloc(assets, (u32)cooked.size);
    memcpy(data, cooked.data(), cooked.size);
    AssetHandle asset = asset_set_blob(assets, "cooked/tree.qva", data, (u32)cooked.size, nullptr);
    ASSERT_NE(asset_get_blob(assets, asset), nullptr);
    u64 first = renderer_upload_model_asset(r, assets, asset, 0);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(renderer_upload_model_asset(r, assets, asset, 0), first);
    EXPECT_EQ(renderer_model_count(r), 1u);
    EXPECT_EQ(renderer_model_asset_model(r, asset), first);
    EXPECT_EQ(renderer_model_asset_model(r, asset + (1ull << 32)), 0u);  // another generation
    renderer_destroy_model(r, first);
    EXPECT_EQ(renderer_model_asset_model(r, asset), 0u);
    u64 again = renderer_upload_model_asset(r, assets, asset, 0);
    EXPECT_NE(again, first);
    EXPECT_NE(renderer_get_model(r, again), nullptr);
    renderer_destroy_model(r, again);
    asset_system_destroy(assets);
}

// Seeded mutations of a real cooked model: every upload is accepted or refused with one ERROR,
// and ASan and UBSan watch every read.
TEST_F(RendererModelAssetTest, mutated_models_are_refused_or_uploaded_never_read_outside) {
    CookedModel base = cook_model({{{{-1, 1}, {2, 3}}, 0, {{1, 8}}}, {{{-4, -2}}, 1, {}}}, 1, 1);
    u64 state = 0x2545F4914F6CDD1Dull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // A mutated vertex count up to 65535 is valid input whose decode needs more scratch than the
    // fixture's thread has; the engine's main thread has room for it.
    ThreadContext* before = tctx_current();
    ThreadContext wide;
    tctx_create(&wide, 0, 1, nullptr, nullptr, QV_MB(64), 0);
    tctx_set(&wide);
    u32 accepted = 0, refused = 0;
    for (u32 round = 0; round < 1500; ++round) {
        CookedModel c = base;
        u32 edits = 1 + (u32)(next() % 6);
        for (u32 e = 0; e < edits; ++e) {
            u64 at = next() % c.size;
            // Half the edits land in the root and mesh records, where the array fields are.
            if (next() % 2) at %= sizeof(ModelBlobAsset) + 2 * sizeof(MeshBlobAsset);
            c.bytes()[at] = next() % 2 ? (u8)next() : (u8)(c.bytes()[at] ^ (1u << (next() % 8)));
        }
        u64 size = next() % 4 == 0 ? c.size - next() % (c.size / 2) : c.size;
        TestLogCapture log;
        u64 h = renderer_upload_model_blob(r, c.data(), size, 0);
        if (h) {
            accepted++;
            EXPECT_EQ(errors(log), 0u) << round;
            renderer_destroy_model(r, h);
        } else {
            refused++;
            if (errors(log) != 1u) tctx_set(before);
            ASSERT_EQ(errors(log), 1u) << round;
        }
        ASSERT_EQ(renderer_submesh_count(r), 0u) << round;
        // Freed geometry is reused after three frames: let the pool retire it.
        if (round % 64 == 63) {
            for (u32 f = 0; f < 4; f++) {
                r->frame_counter++;
                renderer_geometry_update(r);
            }
        }
    }
    tctx_set(before);
    arena_destroy(wide.temp[0]);
    arena_destroy(wide.temp[1]);
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
