// Materials and particle materials while no renderer has handed down its hooks: they wait for
// their textures only, whatever shader they name, and a damaged property array fails them.
#include "engine/assets/asset_material_deps.h"

#include "engine/assets/asset_test_support.h"
#include "engine/assets/import/asset_importer_material_records.h"

namespace {

// A material or particle material (by `particle`) naming `source` and the texture paths ("" for
// an unset texture).
std::string amd_blob(bool particle, const char* source, const std::vector<std::string>& textures) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    u32 root_size = particle ? sizeof(ParticleMaterialBlobAsset) : sizeof(MaterialBlobAsset);
    u8* root = (u8*)blob_builder_alloc(&b, root_size, 8);
    BlobPtr* props_field =
        particle ? &((ParticleMaterialBlobAsset*)root)->properties : &((MaterialBlobAsset*)root)->properties;
    StringBlob* source_field =
        particle ? &((ParticleMaterialBlobAsset*)root)->source.path : &((MaterialBlobAsset*)root)->shader_source.path;
    blob_builder_string(&b, source_field, source, (u32)strlen(source));
    if (particle) ((ParticleMaterialBlobAsset*)root)->fog = 1;
    auto* props = (MaterialPropertyBlob*)blob_builder_alloc_array(&b, props_field, sizeof(MaterialPropertyBlob), 4,
                                                                  blob_type_hash("MaterialPropertyBlob"),
                                                                  (u32)textures.size() + 1);
    props[0].type = MAT_PROP_FLOAT;
    for (size_t i = 0; i < textures.size(); i++) {
        props[i + 1].type = MAT_PROP_TEXTURE;
        blob_builder_string(&b, &props[i + 1].texture.path, textures[i].c_str(), (u32)textures[i].size());
    }
    blob_write_header((BlobAssetHeader*)root, &b, particle ? "ParticleMaterialBlobAsset" : "MaterialBlobAsset");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

u64 amd_texture_handle(const std::string& blob, bool particle, u32 index) {
    const u8* root = (const u8*)blob.data();
    const BlobPtr* field = particle ? &((const ParticleMaterialBlobAsset*)root)->properties
                                    : &((const MaterialBlobAsset*)root)->properties;
    const auto* props = (const MaterialPropertyBlob*)blob_rel_resolve(field);
    u64 h;
    memcpy(&h, (const u8*)&props[index].texture + offsetof(BlobAssetRef, handle), sizeof h);
    return h;
}

}  // namespace

TEST(AssetMaterialDeps, without_a_renderer_both_kinds_wait_for_their_textures_only) {
    ASSERT_EQ(asset_material_hooks_get(), nullptr);
    struct Case {
        const char* what;
        bool particle;
        const char* source;
        std::vector<std::string> textures;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"material without textures", false, "shaders/lit.glsl", {}, {}},
        {"material: shader ignored, empty skipped",
         false,
         "shaders/lit.glsl",
         {"/t/a.qvt", "", "/t/b.qvt"},
         {"t/a.qvt", "t/b.qvt"}},
        {"particle material with fog: textures only", true, "shaders/smoke.glsl", {"/t/p.qvt"}, {"t/p.qvt"}},
        {"particle material without source", true, "", {"/t/p.qvt", "/t/q.qvt"}, {"t/p.qvt", "t/q.qvt"}},
    };
    for (const Case& c : cases) {
        std::string blob = amd_blob(c.particle, c.source, c.textures);
        TestArena arena;
        AssetDepList list = {};
        (c.particle ? particle_material_deps : material_deps)(&list, blob.data(), (u32)blob.size(), 0, arena.get());
        EXPECT_EQ(list.error, nullptr) << c.what;
        std::vector<std::string> got;
        for (u32 i = 0; i < list.count; i++) got.push_back(list.items[i].path);
        EXPECT_EQ(got, c.want) << c.what;

        // Handles land in walk order; a shorter list leaves the last texture as cooked.
        if (c.want.size() < 2) continue;
        AssetHandle handles[] = {11, 12};
        AssetFinalizeCtx ctx = {blob.data(), (u32)blob.size(), blob.data(), "m",     0,
                                0,           handles,          1,           nullptr, arena.get()};
        (c.particle ? particle_material_finalize : material_finalize)(&ctx);
        u32 last = (u32)c.textures.size();
        EXPECT_EQ(amd_texture_handle(blob, c.particle, 1), 11u) << c.what;
        EXPECT_EQ(amd_texture_handle(blob, c.particle, last), 0u) << c.what;
    }
}

TEST(AssetMaterialDeps, a_property_array_past_the_blob_fails_the_material) {
    for (bool particle : {false, true}) {
        std::string blob = amd_blob(particle, "", {"/t/a.qvt"});
        BlobPtr* field = particle ? &((ParticleMaterialBlobAsset*)blob.data())->properties
                                  : &((MaterialBlobAsset*)blob.data())->properties;
        field->size = 36u * 1000000u;  // a count whose bytes pass the end
        TestArena arena;
        AssetDepList list = {};
        (particle ? particle_material_deps : material_deps)(&list, blob.data(), (u32)blob.size(), 0, arena.get());
        EXPECT_NE(list.error, nullptr) << particle;
        EXPECT_EQ(list.count, 0u);
        // Too short for its record.
        list = {};
        (particle ? particle_material_deps : material_deps)(&list, blob.data(), 100, 0, arena.get());
        EXPECT_NE(list.error, nullptr) << particle;
    }
}
