// Cooked model uploads on a whole renderer (lavapipe, validation on): meshes, joints and attach
// joints read into the model, the asset cache, every bad blob refused with one ERROR and nothing
// kept, and a seeded mutation loop over the reads under ASan/UBSan.
#include "engine/rendering/renderer_model_asset.h"

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/renderer_blendshapes.h"
#include "engine/rendering/renderer_material_ops.h"
#include "engine/rendering/renderer_model_instances.h"
#include "compute_test_util.h"
#include "instances_test_util.h"
#include "material_blob_test_util.h"
#include "model_cook_test_util.h"
#include "lib/blob_asset.h"
#include "lib/i16_stream.h"
#include "lib/thread_context.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_xorshift.h"

namespace {

MeshBlobAsset* first_mesh(CookedModel* c) {
    u32 n = 0;
    const char* error = nullptr;
    return (MeshBlobAsset*)blob_array_checked(c->data(), c->size, &((ModelBlobAsset*)c->bytes())->meshes,
                                              sizeof(MeshBlobAsset), "MeshBlobAsset", &n, &error);
}

SubMeshBlobAsset* submesh_of(CookedModel* c, u32 k) {
    u32 n = 0;
    const char* error = nullptr;
    return (SubMeshBlobAsset*)blob_array_checked(c->data(), c->size, &first_mesh(c)->submeshes,
                                                 sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", &n, &error) +
           k;
}

struct RendererModelAssetTest : InstancesFixture {
    u32 errors(const TestLogCapture& log) {
        u32 n = 0;
        for (const auto& l : log.lines) n += l.level == OS_LOG_ERROR;
        return n;
    }
    // A one-box cooked model made resident in a fresh asset system under `path`.
    AssetHandle resident_box_model(AssetSystem** assets, const char* path) {
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        *assets = asset_system_create(&d);
        CookedModel cooked = cook_model({{{{-1, 1}}, 0, {}}}, 0, 0);
        void* data = asset_heap_alloc(*assets, (u32)cooked.size);
        memcpy(data, cooked.data(), cooked.size);
        return asset_set_blob(*assets, path, data, (u32)cooked.size, nullptr);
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
    AssetSystem* assets = nullptr;
    AssetHandle asset = resident_box_model(&assets, "cooked/tree.qva");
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

TEST_F(RendererModelAssetTest, model_refs_resolve_their_own_handle_first_then_the_asset_cache) {
    AssetSystem* assets = nullptr;
    AssetHandle asset = resident_box_model(&assets, "cooked/rock.qva");
    u64 model = renderer_upload_model_asset(r, assets, asset, 0);
    ASSERT_NE(model, 0u);
    const u64 stale_asset = asset + (1ull << 32), far_asset = (1ull << 32) | 100000u;
    const u64 other_model = (7ull << 32) | 3u;  // any handle with a generation is taken as it stands
    struct Case {
        const char* what;
        RendererModelRef ref;
        u64 expect;
    } cases[] = {
        {"own handle with a stale asset", {stale_asset, 0, other_model}, other_model},
        {"own handle with no asset", {0, 5, model}, model},
        {"generation 0: the asset's model", {asset, 0, handle_slot(model)}, model},
        {"generation 0 and a stale asset", {stale_asset, 0, 0}, 0},
        {"asset slot past the cache", {far_asset, 0, 0}, 0},
        {"nothing", {0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(renderer_model_ref_resolve(r, &c.ref), c.expect) << c.what;
    // The model handle sits at byte 12 as slot then generation words.
    u32 words[5] = {(u32)asset, (u32)(asset >> 32), 0, 0, 0};
    RendererModelRef raw;
    memcpy(&raw, words, sizeof raw);
    EXPECT_EQ(renderer_model_ref_resolve(r, &raw), model);
    words[3] = 3, words[4] = 7;
    memcpy(&raw, words, sizeof raw);
    EXPECT_EQ(renderer_model_ref_resolve(r, &raw), other_model);
    renderer_destroy_model(r, model);
    asset_system_destroy(assets);
}

// Seeded mutations of a real cooked model: every upload is accepted or refused with one ERROR,
// and ASan and UBSan watch every read.
TEST_F(RendererModelAssetTest, mutated_models_are_refused_or_uploaded_never_read_outside) {
    CookedModel base = cook_model({{{{-1, 1}, {2, 3}}, 0, {{1, 8}}}, {{{-4, -2}}, 1, {}}}, 1, 1);
    TestXorshift next = {0x2545F4914F6CDD1Dull};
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

// An asset system holding one cooked material ("materials/bark.qma" over the lit variant cooked
// at build time) beside the models the tests put in it.
struct RendererModelMaterialTest : RendererModelAssetTest {
    AssetSystem* assets = nullptr;
    std::vector<u64> lit_bytes;
    u64 bark = 0;
    void SetUp() override {
        RendererModelAssetTest::SetUp();
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        assets = asset_system_create(&d);
        ASSERT_NE(test_load_cooked_variant("renderer_variant_lit", &lit_bytes), nullptr);
        TestMaterialBlob m;
        m.variant_handle = put("cooked/shaders/base_vulkan.qva", lit_bytes.data(), (u32)lit_bytes.size() * 8,
                               "ShaderVariantBlobAsset");
        u32 size = 0;
        std::vector<u64> shader = test_material_shader_blob({{"tint", MAT_PROP_COLOR4, 0, 0}}, 4, &size);
        m.shader_handle = put("shaders/lit.mshader", shader.data(), size, "MaterialShaderBlobAsset");
        std::vector<u64> material = test_material_blob(m, &size);
        bark = put("materials/bark.qma", material.data(), size, "MaterialBlobAsset");
    }
    void TearDown() override {
        if (assets) asset_system_destroy(assets);
        RendererModelAssetTest::TearDown();
    }
    u64 put(const char* path, const void* bytes, u32 size, const char* type) {
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes, size);
        return asset_set_blob(assets, path, data, size, type);
    }
    u64 upload(const char* path, const CookedModel& c) {
        return renderer_upload_model_asset(r, assets, put(path, c.data(), (u32)c.size, nullptr), 0);
    }
    u64 material_of(u64 model, u32 mesh, u32 k) {
        return renderer_get_submesh(r, renderer_get_model(r, model)->meshes[mesh].submeshes[k])->material;
    }
};

TEST_F(RendererModelMaterialTest, submeshes_share_their_material_asset_s_material_or_take_their_kind_s_default) {
    CookMesh bark_mesh = {{{-1, 1}, {2, 3}, {4, 5}}, 0, {}, {"materials/bark.qma", "materials/bark.qma"}};
    CookMesh skin = {{{-1, 1}}, 0, {}, {}, true};
    u64 tree = upload("cooked/tree.qva", cook_model({bark_mesh, skin}, 1, 0));
    ASSERT_NE(tree, 0u);
    const u64 made = renderer_asset_material(r, bark);
    ASSERT_NE(renderer_get_material(r, made), nullptr);
    EXPECT_EQ(renderer_material_asset(r, made), bark);  // followed for hot reload
    EXPECT_EQ(material_of(tree, 0, 0), made);
    EXPECT_EQ(material_of(tree, 0, 1), made);
    const u64 plain = renderer_default_material(r, 0), skinned = renderer_default_material(r, 1);
    ASSERT_NE(renderer_get_material(r, plain), nullptr);
    ASSERT_NE(renderer_get_material(r, skinned), nullptr);
    EXPECT_NE(plain, skinned);
    EXPECT_EQ(material_of(tree, 0, 2), plain);
    EXPECT_EQ(material_of(tree, 1, 0), skinned);
    // Another model naming the same asset reuses its material; defaults are made once.
    u64 bush = upload("cooked/bush.qva", cook_model({{{{0, 1}, {1, 2}}, 0, {}, {nullptr, "materials/bark.qma"}}}, 0, 0));
    EXPECT_EQ(material_of(bush, 0, 0), plain);
    EXPECT_EQ(material_of(bush, 0, 1), made);
    EXPECT_EQ(renderer_default_material(r, 0), plain);
    // A submesh that names no material can be placed without naming one (its default stands in).
    RendererSubmeshInstanceDesc d = {};
    d.submesh = renderer_get_model(r, tree)->meshes[0].submeshes[2];
    d.transform.rotation[3] = 1.0f;
    d.transform.scale[0] = d.transform.scale[1] = d.transform.scale[2] = 1.0f;
    u64 inst = renderer_instantiate(r, &d);
    EXPECT_EQ(renderer_submesh_instance_material(r, inst), plain);
    renderer_destroy_submesh_instance(r, inst);
    renderer_destroy_model(r, tree);
    renderer_destroy_model(r, bush);
}

TEST_F(RendererModelMaterialTest, a_bad_material_reference_refuses_the_model_with_one_error) {
    struct Case {
        const char* what;
        const char* path;
        void (*edit)(SubMeshBlobAsset*);
    };
    const Case cases[] = {
        {"a reference naming another type", "materials/bark.qma",
         [](SubMeshBlobAsset* s) { s->material.typehash = blob_type_hash("TextureBlobAsset"); }},
        {"a material that is not loaded", "materials/missing.qma", nullptr},
        {"a path outside the blob", "materials/bark.qma", [](SubMeshBlobAsset* s) { s->material.path.offset = 1u << 30; }},
        {"a path without its zero", "materials/bark.qma", [](SubMeshBlobAsset* s) { s->material.path.len += 64; }},
    };
    u32 i = 0;
    for (const Case& c : cases) {
        CookedModel cooked = cook_model({{{{-1, 1}, {2, 3}}, 0, {}, {nullptr, c.path}}}, 0, 0);
        if (c.edit) c.edit(submesh_of(&cooked, 1));
        char path[32];
        snprintf(path, sizeof path, "cooked/bad%u.qva", i++);
        TestLogCapture log;
        EXPECT_EQ(upload(path, cooked), 0u) << c.what;
        EXPECT_EQ(errors(log), 1u) << c.what;
        EXPECT_EQ(renderer_submesh_count(r), 0u) << c.what;
    }
    EXPECT_EQ(renderer_asset_material(r, bark), 0u);  // nothing was made for a refused model
}

// Morph targets through the whole path: the upload registers them (the first submesh's vertex
// table at word 0 is kept, not taken for "none"), a model instance gets a blend-shape instance per
// mesh with its weight offset in the records, weights land in its run, and the shaders' walk over
// the uploaded layout equals a CPU application of the decoded targets.
TEST_F(RendererModelAssetTest, morph_targets_reach_instances_and_the_shader_walk_equals_a_cpu_application) {
    CookedModel cooked = cook_model({{{{-1, 1}, {2, 3}}, 0, {{0, 8}, {1, 3}, {0, 5}}}}, 0, 0);
    u64 model = renderer_upload_model_blob(r, cooked.data(), cooked.size, 0);
    ASSERT_NE(model, 0u);
    const RendererModelMesh& mesh = renderer_get_model(r, model)->meshes[0];
    ASSERT_NE(mesh.blendshape_mesh, 0u);
    BlendshapeSystem* sys = r->blendshapes;
    ASSERT_NE(sys, nullptr);
    const auto* rec = (const BlendshapeMesh*)handle_array_get(sys->meshes.slots, sys->meshes.items,
                                                               mesh.blendshape_mesh, sys->meshes.slot_count,
                                                               sizeof(BlendshapeMesh));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->table[0], 0u);  // the first range starts the data buffer
    RendererModelInstanceDesc d = {};
    d.model = model;
    u64 inst = model_instantiate(r, &d);
    const RendererLodMesh& row = renderer_model_instance_get(r, inst)->lods[0].meshes[0];
    ASSERT_NE(row.blendshape, 0u);
    for (u32 k = 0; k < 2; k++) {
        const u32* w = renderer_instance_draw_record(r, handle_slot(row.handles[k]));
        EXPECT_EQ(w[12], rec->table[k]) << k;
        EXPECT_EQ(w[13], row.weights_offset) << k;
    }
    const f32 weights[3] = {0.5f, -2.0f, 0.25f};
    renderer_model_instance_set_blendshape_weights(r, inst, 0, weights, 3);
    const u32 base = blendshapes_weights_base(sys) + row.weights_offset;
    const f32* stored = (const f32*)gpu_stream_buffer_ptr(&sys->weights) + base;
    for (u32 t = 0; t < 3; t++) EXPECT_EQ(stored[t], weights[t]) << t;
    {
        TestLogCapture log;
        const f32 other[3] = {9, 9, 9};
        renderer_model_instance_set_blendshape_weights(r, inst, 0, other, 2);  // not the mesh's count
        renderer_model_instance_get(r, inst)->gpu_animated = 1;
        renderer_model_instance_set_blendshape_weights(r, inst, 0, other, 3);
        renderer_model_instance_get(r, inst)->gpu_animated = 0;
        EXPECT_EQ(errors(log), 2u);
        for (u32 t = 0; t < 3; t++) EXPECT_EQ(stored[t], weights[t]) << t;
    }
    // The CPU application: each target's decoded deltas times its weight.
    const u32 V = 8;
    std::vector<f32> want(2 * V * 3, 0.0f);
    const std::pair<u32, u32> parts[3] = {{0, 8}, {1, 3}, {0, 5}};
    const MeshBlobAsset* src = first_mesh(&cooked);
    u32 count = 0;
    const char* error = nullptr;
    const auto* targets = (const BlendshapeTarget*)blob_array_checked(
        cooked.data(), cooked.size, &src->blendshape_targets, sizeof(BlendshapeTarget), "BlendshapeTarget", &count,
        &error);
    ASSERT_EQ(count, 3u);
    for (u32 t = 0; t < 3; t++) {
        const auto* part = (const BlendshapeTargetSubmesh*)blob_array_checked(
            cooked.data(), cooked.size, &targets[t].submeshes, sizeof(BlendshapeTargetSubmesh),
            "BlendshapeTargetSubmesh", &count, &error);
        std::vector<u16> idx(parts[t].second);
        std::vector<f32> delta(3 * parts[t].second);
        ASSERT_EQ(blendshape_target_decode(part, idx.data(), delta.data()), 1u);
        for (u32 i = 0; i < parts[t].second; i++)
            for (u32 k = 0; k < 3; k++) want[(parts[t].first * V + idx[i]) * 3 + k] += weights[t] * delta[i * 3 + k];
    }
    // The shaders' walk, on lavapipe, over copies of the renderer's data words and weights.
    u32 words = 0;
    const u32* data = (const u32*)gpu_staged_buffer_ptr(&sys->data);
    for (u32 k = 0; k < 2; k++) words = std::max(words, data[rec->table[k] + V]);
    GpuBuffer data_copy = test_storage_buffer(data, words * 4, "morph test data");
    GpuBuffer weights_copy =
        test_storage_buffer(gpu_stream_buffer_ptr(&sys->weights), 2 * sys->half_size * 4, "morph weights");
    std::vector<f32> zeros(2 * V * 3, 0.0f), got(2 * V * 3);
    GpuBuffer out = test_storage_buffer(zeros.data(), (u32)zeros.size() * 4, "morph test out");
    ASSERT_TRUE(data_copy && weights_copy && out);
    for (u32 k = 0; k < 2; k++) {
        const u32 push[3] = {rec->table[k], base, V};
        ASSERT_TRUE(test_compute_run("test_morph_apply", {data_copy, weights_copy, out}, push, sizeof push, 1, out,
                                     got.data() + k * V * 3, V * 3 * 4));
    }
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5f) << "value " << i;
    for (GpuBuffer g : {data_copy, weights_copy, out}) gpu_destroy_buffer(g);
    renderer_model_instance_destroy(r, inst);
    EXPECT_EQ(sys->instances.count, 0u);
    renderer_destroy_model(r, model);
    EXPECT_EQ(sys->meshes.count, 0u);
}

// Two models uploaded from one blob share its meshes' blend-shape records: destroying one leaves
// the other's morph targets (records, tables and new instances) in place; the last one frees them.
TEST_F(RendererModelAssetTest, models_sharing_a_blob_keep_their_morph_targets_when_one_is_destroyed) {
    CookedModel cooked = cook_model({{{{-1, 1}, {2, 3}}, 0, {{0, 8}, {1, 3}}}}, 0, 0);
    u64 first = renderer_upload_model_blob(r, cooked.data(), cooked.size, 0);
    u64 second = renderer_upload_model_blob(r, cooked.data(), cooked.size, 0);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    BlendshapeSystem* sys = r->blendshapes;
    const Handle shared = renderer_get_model(r, second)->meshes[0].blendshape_mesh;
    ASSERT_NE(shared, 0u);
    renderer_destroy_model(r, first);
    EXPECT_NE(
        handle_array_get(sys->meshes.slots, sys->meshes.items, shared, sys->meshes.slot_count, sizeof(BlendshapeMesh)),
        nullptr);
    RendererModelInstanceDesc d = {};
    d.model = second;
    u64 inst = model_instantiate(r, &d);
    ASSERT_NE(inst, 0u);
    EXPECT_NE(renderer_model_instance_get(r, inst)->lods[0].meshes[0].blendshape, 0u);
    renderer_model_instance_destroy(r, inst);
    renderer_destroy_model(r, second);
    EXPECT_EQ(sys->meshes.count, 0u);
}

// A caller that reads one model after another into the same buffer: the second model's meshes lie
// where the first one's did, but their morph targets are their own (the first one's deltas were
// once drawn on the second model).
TEST_F(RendererModelAssetTest, a_model_read_into_the_buffer_of_another_keeps_its_own_morph_targets) {
    CookMesh moved = {{{-1, 1}}, 0, {{0, 8}}};
    moved.shifts = {{{0.5f, 0.0f, 0.0f}}};
    CookedModel a = cook_model({moved}, 0, 0);
    moved.shifts = {{{0.25f, 0.0f, 0.0f}}};
    CookedModel b = cook_model({moved}, 0, 0);
    ASSERT_EQ(a.size, b.size);
    std::vector<u64> buffer(a.words.size());
    const CookedModel* reads[] = {&a, &b};
    u64 models[2] = {};
    for (u32 i = 0; i < 2; i++) {
        memcpy(buffer.data(), reads[i]->data(), reads[i]->size);
        models[i] = renderer_upload_model_blob(r, buffer.data(), reads[i]->size, 0);
        ASSERT_NE(models[i], 0u) << i;
    }
    BlendshapeSystem* sys = r->blendshapes;
    EXPECT_EQ(sys->meshes.count, 2u);
    const f32 shifts[2] = {0.5f, 0.25f};
    for (u32 i = 0; i < 2; i++) {
        const RendererModelMesh& mesh = renderer_get_model(r, models[i])->meshes[0];
        u32 table = renderer_get_submesh(r, mesh.submeshes[0])->blendshape_offset - 1;
        const u32* words = (const u32*)gpu_staged_buffer_ptr(&sys->data);
        f32 x;
        memcpy(&x, &words[words[table] + 1], 4);  // vertex 0's first entry: its delta x
        EXPECT_EQ(x, shifts[i]) << "model " << i;
    }
    EXPECT_NE(renderer_get_model(r, models[0])->meshes[0].blendshape_mesh,
              renderer_get_model(r, models[1])->meshes[0].blendshape_mesh);
}

// The blend-shape system's mesh table is fixed: a model whose meshes with morph targets do not fit
// is refused whole at upload, with one error, instead of stopping the engine midway.
struct RendererModelMorphTableTest : RendererModelAssetTest {
    void SetUp() override {
        morph_meshes = 1;
        RendererModelAssetTest::SetUp();
    }
};

TEST_F(RendererModelMorphTableTest, a_model_with_more_morph_meshes_than_the_table_holds_is_refused) {
    const CookMesh morphed = {{{-1, 1}}, 0, {{0, 1}}};
    CookedModel two = cook_model({morphed, morphed}, 0, 0);
    TestLogCapture log;
    EXPECT_EQ(renderer_upload_model_blob(r, two.data(), two.size, 0), 0u);
    EXPECT_EQ(errors(log), 1u);
    EXPECT_EQ(renderer_submesh_count(r), 0u);
    EXPECT_EQ(renderer_model_count(r), 0u);
    CookedModel one = cook_model({morphed}, 0, 0);
    EXPECT_NE(renderer_upload_model_blob(r, one.data(), one.size, 0), 0u);
    // The full table still takes the same blob again: its mesh shares the record it has.
    EXPECT_NE(renderer_upload_model_blob(r, one.data(), one.size, 0), 0u);
    EXPECT_EQ(errors(log), 1u);
}

// gpu_animated instances of a model with morph targets need room for their weights in the GPU
// pool: without it the instance (or the added level) is given up with one ERROR and nothing kept.
struct RendererModelMorphGpuTest : RendererModelAssetTest {
    void SetUp() override {
        gpu_bones = 4096;
        gpu_morph_weights = 2;
        RendererModelAssetTest::SetUp();
    }
};

TEST_F(RendererModelMorphGpuTest, gpu_animated_instances_without_room_for_their_weights_are_given_up) {
    CookMesh face = {{{-1, 1}}, 0, {{0, 8}, {0, 4}, {0, 2}}, {}, true};  // three targets, skinned
    CookedModel morphs = cook_model({face}, 1, 0);
    CookedModel plain = cook_model({{{{-1, 1}}, 0, {}, {}, true}}, 1, 0);
    u64 with_targets = renderer_upload_model_blob(r, morphs.data(), morphs.size, 0);
    u64 without = renderer_upload_model_blob(r, plain.data(), plain.size, 0);
    ASSERT_TRUE(with_targets && without);
    RendererModelInstanceDesc d = {};
    d.model = with_targets;
    d.gpu_animated = 1;
    {
        TestLogCapture log;
        EXPECT_EQ(model_instantiate(r, &d), 0u);
        ASSERT_EQ(errors(log), 1u);
        EXPECT_EQ(log.lines.back().message,
                  "renderer: GPU morph weights full, 3 needed (raise RendererInitDesc.max_gpu_morph_weights)");
    }
    EXPECT_EQ(renderer_model_instance_count(r), 0u);
    EXPECT_EQ(renderer_submesh_instance_count(r), 0u);
    EXPECT_EQ(r->blendshapes->instances.count, 0u);
    d.model = without;
    u64 h = model_instantiate(r, &d);
    ASSERT_NE(h, 0u);
    {
        TestLogCapture log;
        add_lod(r, h, with_targets, 0.5f);
        ASSERT_EQ(errors(log), 1u);
        EXPECT_EQ(log.lines.back().message,
                  "add_lod: GPU morph weights full, 3 needed (raise RendererInitDesc.max_gpu_morph_weights)");
    }
    EXPECT_EQ(renderer_model_instance_get(r, h)->lod_count, 1u);
    EXPECT_EQ(renderer_submesh_instance_count(r), 1u);
    // A CPU-animated instance takes its weights from the CPU pool.
    d.model = with_targets;
    d.gpu_animated = 0;
    u64 cpu = model_instantiate(r, &d);
    ASSERT_NE(cpu, 0u);
    EXPECT_NE(renderer_model_instance_get(r, cpu)->lods[0].meshes[0].blendshape, 0u);
    renderer_model_instance_destroy(r, cpu);
    renderer_model_instance_destroy(r, h);
}

}  // namespace
