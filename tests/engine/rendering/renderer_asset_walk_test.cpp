// The asset upload walk on a whole renderer (lavapipe, validation on): a bundle asset whose
// dependencies are textures and cooked models, walked as the upload driver would: the texture
// pass queues each texture once and stays pending until it is uploaded, the model pass uploads
// models within a byte budget (the first of a call however large), assets not yet loaded keep
// the walk pending and failed ones do not. The upload driver runs both passes over a tree, the
// models only once no texture is pending; the two model-asset upload forms decode at once or in
// the frame. Also the counts read from cooked and uploaded models.
#include "engine/rendering/renderer_asset_walk.h"

#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_model_asset.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/renderer_texture_asset.h"
#include "geometry_test_util.h"
#include "texture_asset_test_util.h"

namespace {

// A test asset type whose blob is its dependencies' paths, each ending in a zero byte.
AssetDepList* walk_bundle_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    const char* text = (const char*)blob;
    u32 count = 0;
    for (u32 i = 0; i < size; ++i) count += text[i] == 0;
    out->items = (AssetDep*)scratch->alloc(scratch->user, sizeof(AssetDep) * (count + 1), 8, 1);
    for (u32 i = 0, at = 0; i < size; at = i + 1) {
        out->items[out->count++] = {text + at, 0};
        while (text[i]) ++i;
        ++i;
    }
    return out;
}

// A cooked model of one mesh holding one w x w grid submesh, in the asset heap.
AssetHandle walk_put_model(AssetSystem* assets, const char* path, u32 w, u64* geometry_bytes) {
    PoolGrid grid(w, w, 0.0f, 0);
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    auto* root = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
    auto* mesh = (MeshBlobAsset*)blob_builder_alloc_array(&b, &root->meshes, sizeof(MeshBlobAsset), 4,
                                                          blob_type_hash("MeshBlobAsset"), 1);
    auto* sub = (SubMeshBlobAsset*)blob_builder_alloc_array(&b, &mesh->submeshes, sizeof(SubMeshBlobAsset), 8,
                                                            blob_type_hash("SubMeshBlobAsset"), 1);
    std::vector<u32> remap(w * w);
    EXPECT_EQ(submesh_encode(&b, sub, &grid.p, "", "grid", remap.data(), nullptr, 0, nullptr, 0), 1);
    *geometry_bytes = ((u64)sub->vertex_count * 4 * 4 + sub->index_count * 2);  // static, stride 4
    blob_builder_resolve(&b);
    blob_write_header(&root->header, &b, "ModelBlobAsset");
    u32 size = b.size;
    void* data = asset_heap_alloc(assets, size);
    blob_builder_finish_into(&b, data);
    return asset_set_blob(assets, path, data, size, "ModelBlobAsset");
}

struct RendererAssetWalkTest : RendererAssetsFixture {
    std::vector<u8> visited = std::vector<u8>(4096);
    u64 bytes = 0;
    u32 models = 0;
    void SetUp() override {
        RendererAssetsFixture::SetUp();
        asset_type_register(assets, blob_type_hash("WalkBundle"), asset_finalize_identity, walk_bundle_deps);
    }
    AssetHandle put_bundle(const char* path, std::initializer_list<const char*> deps) {
        std::string text;
        for (const char* d : deps) text.append(d).push_back('\0');
        void* data = asset_heap_alloc(assets, text.size());
        memcpy(data, text.data(), text.size());
        return asset_set_blob(assets, path, data, (u32)text.size(), "WalkBundle");
    }
    // One pass over `root` as the driver runs it; returns the pending flag.
    u32 walk(AssetHandle root, u32 pass, u64 budget) {
        std::fill(visited.begin(), visited.end(), 0);
        RendererAssetWalk w = {r, assets, visited.data(), (u32)visited.size(), pass, 0, budget, &bytes, &models};
        renderer_asset_upload_walk(&w, root);
        return w.pending;
    }
};

}  // namespace

TEST_F(RendererAssetWalkTest, textures_queue_once_then_models_upload_within_the_budget) {
    std::vector<u8> texels;
    AssetHandle tex = texture_asset_put(assets, "/walk/rock", texture_ktx(8, 4, 3, &texels), 8, 8, 4);
    u64 big_bytes = 0, small_bytes = 0;
    AssetHandle big = walk_put_model(assets, "/walk/big.qva", 12, &big_bytes);
    AssetHandle small = walk_put_model(assets, "/walk/small.qva", 3, &small_bytes);
    const void* big_blob = asset_get_blob(assets, big);
    EXPECT_EQ(model_blob_geometry_bytes(big_blob, ((const BlobAssetHeader*)big_blob)->asset_size), big_bytes);
    // The texture twice (once directly, once under a nested bundle): one queue entry.
    put_bundle("/walk/inner.bundle", {"/walk/rock.qvt", "/walk/small.qva"});
    AssetHandle root = put_bundle("/walk/root.bundle", {"/walk/rock.qvt", "/walk/big.qva", "/walk/inner.bundle"});

    EXPECT_EQ(walk(root, RENDERER_ASSET_WALK_TEXTURES, 0), 1u);
    EXPECT_EQ(renderer_texture_uploads_pending(r), 1u);
    EXPECT_EQ(renderer_model_count(r), 0u);  // the texture pass uploads no geometry
    // Queued into an empty queue: the next frame sees it queued, the one after uploads it.
    renderer_test_gpu_frame(r);
    EXPECT_FALSE(renderer_texture_cached(r, tex));
    renderer_test_gpu_frame(r);
    EXPECT_TRUE(renderer_texture_cached(r, tex));
    EXPECT_EQ(walk(root, RENDERER_ASSET_WALK_TEXTURES, 0), 0u);

    // A budget below the first model: it goes anyway, the second waits for the next call.
    const u64 budget = big_bytes - 1;
    EXPECT_EQ(walk(root, RENDERER_ASSET_WALK_MODELS, budget), 1u);
    EXPECT_NE(renderer_model_asset_model(r, big), 0u);
    EXPECT_EQ(renderer_model_asset_model(r, small), 0u);
    EXPECT_EQ(bytes, big_bytes);
    EXPECT_EQ(models, 1u);
    bytes = 0;  // the next call
    EXPECT_EQ(walk(root, RENDERER_ASSET_WALK_MODELS, budget), 0u);
    EXPECT_NE(renderer_model_asset_model(r, small), 0u);
    EXPECT_EQ(bytes, small_bytes);
    EXPECT_EQ(models, 2u);
    EXPECT_EQ(renderer_model_count(r), 2u);
    // The deferred decodes run in the frame.
    renderer_test_gpu_frame(r);
    EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes, 0u);
}

TEST_F(RendererAssetWalkTest, loading_assets_keep_the_walk_pending_failed_unknown_and_refused_ones_do_not) {
    // Requested but never loaded: the walk waits for it.
    AssetLoadDesc d = {};
    d.path = "/walk/not_yet.qvt";
    AssetHandle loading = asset_load(assets, &d);
    EXPECT_EQ(walk(loading, RENDERER_ASSET_WALK_TEXTURES, 0), 1u);
    EXPECT_EQ(walk(0, RENDERER_ASSET_WALK_TEXTURES, 0), 0u);
    EXPECT_EQ(walk(loading + (1ull << 32), RENDERER_ASSET_WALK_TEXTURES, 0), 0u);  // stale generation
    // No such file: once the load has failed nothing is left to wait for.
    for (u32 i = 0; i < 1000 && asset_get_state(assets, loading) != ASSET_STATE_FAILED; ++i) asset_system_tick(assets);
    ASSERT_EQ(asset_get_state(assets, loading), (u32)ASSET_STATE_FAILED);
    EXPECT_EQ(walk(loading, RENDERER_ASSET_WALK_TEXTURES, 0), 0u);
    // A model the upload refuses is not counted and does not keep the walk waiting.
    const char junk[300] = {};
    void* data = asset_heap_alloc(assets, sizeof junk);
    memcpy(data, junk, sizeof junk);
    AssetHandle bad = asset_set_blob(assets, "/walk/bad.qva", data, sizeof junk, "ModelBlobAsset");
    EXPECT_EQ(walk(bad, RENDERER_ASSET_WALK_MODELS, 0), 0u);
    EXPECT_EQ(models, 0u);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(RendererAssetWalkTest, the_tree_upload_holds_models_back_until_its_textures_are_resident) {
    std::vector<u8> texels;
    AssetHandle tex = texture_asset_put(assets, "/tree/rock", texture_ktx(8, 4, 3, &texels), 8, 8, 4);
    u64 model_bytes = 0;
    AssetHandle model = walk_put_model(assets, "/tree/hill.qva", 5, &model_bytes);
    AssetHandle root = put_bundle("/tree/root.bundle", {"/tree/rock.qvt", "/tree/hill.qva"});

    EXPECT_EQ(renderer_upload_asset_tree(r, assets, root, 0, &bytes, &models), 0u);
    EXPECT_EQ(renderer_model_asset_model(r, model), 0u) << "the model pass waits for the texture";
    EXPECT_EQ(renderer_texture_uploads_pending(r), 1u);
    EXPECT_EQ(models, 0u);
    renderer_test_gpu_frame(r);  // sees the texture queued; the next frame uploads it
    EXPECT_EQ(renderer_upload_asset_tree(r, assets, root, 0, &bytes, &models), 0u);
    renderer_test_gpu_frame(r);
    ASSERT_TRUE(renderer_texture_cached(r, tex));
    EXPECT_EQ(renderer_upload_asset_tree(r, assets, root, 0, &bytes, &models), 1u);
    EXPECT_NE(renderer_model_asset_model(r, model), 0u);
    EXPECT_EQ(bytes, model_bytes);
    EXPECT_EQ(models, 1u);
    // Done: a further call finds everything in place and counts nothing again.
    EXPECT_EQ(renderer_upload_asset_tree(r, assets, root, 0, &bytes, &models), 1u);
    EXPECT_EQ(models, 1u);
    renderer_test_gpu_frame(r);
    EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes, 0u);
}

TEST_F(RendererAssetWalkTest, model_assets_decode_before_returning_or_in_the_frame) {
    struct Case {
        const char* path;
        u64 (*upload)(RendererState*, AssetSystem*, u64);
        bool decoded_at_once;
    } cases[] = {{"/forms/now.qva", renderer_upload_model_asset_now, true},
                 {"/forms/deferred.qva", renderer_upload_model_asset_deferred, false}};
    for (const Case& c : cases) {
        u64 geometry = 0;
        AssetHandle asset = walk_put_model(assets, c.path, 4, &geometry);
        u64 model = c.upload(r, assets, asset);
        ASSERT_NE(model, 0u) << c.path;
        EXPECT_EQ(renderer_model_asset_model(r, asset), model);
        EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes == 0, c.decoded_at_once) << c.path;
        renderer_test_gpu_frame(r);
        EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes, 0u) << c.path;
    }
}

TEST(RendererAssetWalkCounts, bones_are_joints_plus_skin_binds_and_morph_targets_add_over_meshes) {
    ModelBlobAsset m = {};
    m.joints = {0, 3 * 80, 80, 0};
    m.skin_binds = {0, 2 * 64, 64, 0};
    EXPECT_EQ(model_blob_bone_count(&m), 5u);
    m.skin_binds = {};
    EXPECT_EQ(model_blob_bone_count(&m), 3u);
    RendererModelMesh meshes[3] = {};
    meshes[0].morph_targets = 4;
    meshes[2].morph_targets = 7;
    RendererModel model = {};
    model.meshes = meshes;
    model.mesh_count = 3;
    EXPECT_EQ(model_morph_target_count(&model), 11u);
}

// A model asset released, or given new bytes (a hot reload), while its deferred decode still
// waits for the frame: the decode reads the bytes the model was built from before the asset system
// frees them, so the model draws the words an upload at once gives (nothing reads the freed blob,
// and the new bytes are not mixed into ranges sized for the old ones).
TEST_F(RendererAssetWalkTest, a_model_asset_released_or_reloaded_before_its_deferred_decode_keeps_its_geometry) {
    renderer_register_asset_unloaders(r, assets);
    for (bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reloaded" : "released");
        u64 geometry = 0;
        AssetHandle now_asset = walk_put_model(assets, reload ? "/reload/now.qva" : "/release/now.qva", 5, &geometry);
        const char* later_path = reload ? "/reload/later.qva" : "/release/later.qva";
        AssetHandle later_asset = walk_put_model(assets, later_path, 5, &geometry);
        u64 now = renderer_upload_model_asset_now(r, assets, now_asset);
        u64 later = renderer_upload_model_asset_deferred(r, assets, later_asset);
        ASSERT_NE(now, 0u);
        ASSERT_NE(later, 0u);
        EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes, 1u);
        std::vector<void*> filler;
        if (reload) {
            // New bytes under the same path (a larger grid); then whatever the heap hands out next
            // overwrites the freed old bytes.
            EXPECT_EQ(walk_put_model(assets, later_path, 7, &geometry), later_asset);
            EXPECT_EQ(asset_get_version(assets, later_asset), 1u);
            while (u64 n = asset_heap_largest_free(assets)) {
                void* p = n >= 16 ? asset_heap_alloc(assets, n) : nullptr;
                if (!p) break;
                memset(p, 0x5A, n);
                filler.push_back(p);
            }
        } else {
            asset_release(assets, later_asset);
            EXPECT_EQ(geometry_pool_stats(r->geometry->pool).pending_decodes, 0u);
        }
        renderer_test_gpu_frame(r);
        for (void* p : filler) asset_heap_free(assets, p);
        ASSERT_NE(renderer_get_model(r, later), nullptr);
        if (reload) {
            EXPECT_EQ(renderer_model_asset_model(r, later_asset), later);
        }
        const RendererSubmesh* a = renderer_get_submesh(r, renderer_get_model(r, now)->meshes[0].submeshes[0]);
        const RendererSubmesh* b = renderer_get_submesh(r, renderer_get_model(r, later)->meshes[0].submeshes[0]);
        ASSERT_EQ(a->range.vertices.count, b->range.vertices.count);
        ASSERT_EQ(a->range.index_count, b->range.index_count);
        ASSERT_GT(a->range.vertices.count, 0u);
        const u32* words = (const u32*)gpu_staged_buffer_ptr(&r->geometry->pool->vertices);
        const u16* indices = (const u16*)gpu_staged_buffer_ptr(&r->geometry->pool->indices);
        EXPECT_EQ(memcmp(words + a->range.vertices.first, words + b->range.vertices.first, a->range.vertices.count * 4),
                  0);
        EXPECT_EQ(memcmp(indices + a->range.indices.first, indices + b->range.indices.first, a->range.index_count * 2),
                  0);
    }
    renderer_unregister_asset_unloaders(r);
}
