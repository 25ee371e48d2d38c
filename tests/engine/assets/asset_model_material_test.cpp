// Models and materials loaded through the asset system from files in a temporary folder: the
// materials of a model's submeshes and the textures of a material's properties load first, in
// walk order, and their handles land in the references they came from.
#include "engine/assets/asset_material_deps.h"
#include "engine/assets/asset_model_material.h"

#include "engine/assets/asset_test_support.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_model_records.h"

namespace {

std::string amm_finish(BlobBuilder* b, BlobAssetHeader* header, const char* type) {
    blob_write_header(header, b, type);
    std::string out(b->size, '\0');
    blob_builder_finish_into(b, out.data());
    return out;
}

// Meshes of submeshes, each submesh naming the given material path ("" for none).
std::string amm_model(const std::vector<std::vector<std::string>>& meshes) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    ModelBlobAsset* root = (ModelBlobAsset*)blob_builder_alloc(&b, sizeof(ModelBlobAsset), 8);
    MeshBlobAsset* mesh = (MeshBlobAsset*)blob_builder_alloc_array(&b, &root->meshes, sizeof(MeshBlobAsset), 8,
                                                                   blob_type_hash("MeshBlobAsset"), (u32)meshes.size());
    for (size_t m = 0; m < meshes.size(); m++) {
        SubMeshBlobAsset* sub =
            (SubMeshBlobAsset*)blob_builder_alloc_array(&b, &mesh[m].submeshes, sizeof(SubMeshBlobAsset), 8,
                                                        blob_type_hash("SubMeshBlobAsset"), (u32)meshes[m].size());
        for (size_t s = 0; s < meshes[m].size(); s++)
            if (!meshes[m][s].empty())
                blob_builder_string(&b, &sub[s].material.path, meshes[m][s].c_str(), (u32)meshes[m][s].size());
    }
    return amm_finish(&b, &root->header, "ModelBlobAsset");
}

// Properties: a float, then one texture property per path ("" for an unset texture).
std::string amm_material(const std::vector<std::string>& textures) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    MaterialBlobAsset* root = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 8);
    MaterialPropertyBlob* props = (MaterialPropertyBlob*)blob_builder_alloc_array(
        &b, &root->properties, sizeof(MaterialPropertyBlob), 4, blob_type_hash("MaterialPropertyBlob"),
        (u32)textures.size() + 1);
    props[0].type = MAT_PROP_FLOAT;
    props[0].f = 0.5f;
    for (size_t i = 0; i < textures.size(); i++) {
        props[i + 1].type = MAT_PROP_TEXTURE;
        if (!textures[i].empty())
            blob_builder_string(&b, &props[i + 1].texture.path, textures[i].c_str(), (u32)textures[i].size());
    }
    return amm_finish(&b, &root->header, "MaterialBlobAsset");
}

std::string amm_texture() {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    TextureBlobAsset* root = (TextureBlobAsset*)blob_builder_alloc(&b, sizeof(TextureBlobAsset), 8);
    return amm_finish(&b, &root->header, "TextureBlobAsset");
}

u64 amm_handle(const void* ref) {
    u64 h;
    memcpy(&h, (const u8*)ref + offsetof(BlobAssetRef, handle), sizeof h);
    return h;
}

struct AssetModelMaterialTest : AssetsTest {
    void make_builtin() {
        AssetSystemCreateDesc d = {};
        sys = asset_system_create(&d);
    }
};

}  // namespace

TEST_F(AssetModelMaterialTest, a_model_waits_for_its_materials_and_they_for_their_textures) {
    // Mesh A: a1 with a material, a2 without; mesh B: b1 with one. Written from the asset root.
    write("cooked/model.qva", amm_model({{"/m/a1_mat.qvt", ""}, {"/m/b1_mat.qvt"}}));
    write("cooked/m/a1_mat.qva", amm_material({"/t/a.qvt", "", "/t/shared.qvt"}));
    write("cooked/m/b1_mat.qva", amm_material({"/t/shared.qvt"}));
    write("cooked/t/a.qva", amm_texture());
    write("cooked/t/shared.qva", amm_texture());
    make_builtin();
    AssetHandle model = load("model.qva");
    settle();
    ASSERT_EQ(asset_get_state(sys, model), (u32)ASSET_STATE_READY);

    AssetHandle a1 = asset_find_handle_by_path(sys, "m/a1_mat.qvt");
    AssetHandle b1 = asset_find_handle_by_path(sys, "m/b1_mat.qvt");
    AssetHandle a = asset_find_handle_by_path(sys, "t/a.qvt");
    AssetHandle shared = asset_find_handle_by_path(sys, "t/shared.qvt");
    ASSERT_TRUE(a1 && b1 && a && shared);
    const AssetEntry* entry = asset_get_entry(sys, model);
    ASSERT_EQ(entry->dep_count, 2u);
    EXPECT_EQ(entry->deps[0], a1);
    EXPECT_EQ(entry->deps[1], b1);

    // The finalize wrote each handle into the submesh it came from and left a2 as cooked.
    const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(sys, model);
    const MeshBlobAsset* meshes = (const MeshBlobAsset*)blob_rel_resolve(&blob->meshes);
    const SubMeshBlobAsset* mesh_a = (const SubMeshBlobAsset*)blob_rel_resolve(&meshes[0].submeshes);
    const SubMeshBlobAsset* mesh_b = (const SubMeshBlobAsset*)blob_rel_resolve(&meshes[1].submeshes);
    EXPECT_EQ(amm_handle(&mesh_a[0].material), a1);
    EXPECT_EQ(amm_handle(&mesh_a[1].material), 0u);
    EXPECT_EQ(amm_handle(&mesh_b[0].material), b1);

    // a1 lists its set textures in property order; the float and the unset texture are skipped.
    const AssetEntry* mat = asset_get_entry(sys, a1);
    ASSERT_EQ(mat->dep_count, 2u);
    EXPECT_EQ(mat->deps[0], a);
    EXPECT_EQ(mat->deps[1], shared);
    const MaterialBlobAsset* material = (const MaterialBlobAsset*)asset_get_blob(sys, a1);
    const MaterialPropertyBlob* props = (const MaterialPropertyBlob*)blob_rel_resolve(&material->properties);
    EXPECT_EQ(amm_handle(&props[1].texture), a);
    EXPECT_EQ(amm_handle(&props[2].texture), 0u);
    EXPECT_EQ(amm_handle(&props[3].texture), shared);
    EXPECT_EQ(asset_get_entry(sys, b1)->deps[0], shared) << "one entry serves both materials";
}

TEST_F(AssetModelMaterialTest, a_missing_texture_fails_the_model_and_names_the_texture) {
    write("cooked/model.qva", amm_model({{"/m/mat.qvt"}}));
    write("cooked/m/mat.qva", amm_material({"/t/gone.qvt"}));
    write("cooked/nomat.qva", amm_model({{"", ""}}));
    make_builtin();
    AssetHandle model = load("model.qva");
    AssetHandle bare = load("nomat.qva");
    settle();
    EXPECT_EQ(asset_get_state(sys, model), (u32)ASSET_STATE_FAILED);
    const char* failed = asset_failed_dependency_path(sys, model, 0);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(std::string(failed).find("t/gone"), std::string::npos) << failed;
    // Submeshes without materials: nothing to wait for.
    EXPECT_EQ(asset_get_state(sys, bare), (u32)ASSET_STATE_READY);
    EXPECT_EQ(asset_get_entry(sys, bare)->dep_count, 0u);
}
