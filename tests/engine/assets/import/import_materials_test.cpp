// Material variants and shader choice: one blob per variant the primitives need, the shader by
// settings, pack or default (and the refusals naming them), the pack's cutout shadow bias, and a
// test-written VRM GLB whose materials come out as toon materials.
#include "engine/assets/import/import_materials.h"

#include <map>
#include <string>
#include <vector>

#include "engine/assets/import/asset_importer_settings.h"
#include "engine/assets/import/import_assemble.h"
#include "engine/assets/import/import_vrm_toon.h"
#include "import_fixture.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Cooked shaders by source path, for the import's find_shader.
struct MatShaders {
    // Holds pointers only; the blobs belong to the arena they were cooked into, which must outlive
    // the lookups.
    std::map<std::string, MaterialShaderBlobAsset*> by_path;
    // Returns null for a path that was not registered, which is how these tests present an
    // uncooked shader to the import.
    static MaterialShaderBlobAsset* find(void* user, const char* path, Allocator*) {
        auto& m = ((MatShaders*)user)->by_path;
        auto it = m.find(path);
        return it == m.end() ? nullptr : it->second;
    }
};

// Builds a document in memory with one mesh, without going through a glTF file. The vectors own
// the storage and get() points the import at it, so a MatDoc has to outlive every use of the
// import it hands out.
struct MatDoc {
    TestArena arena;
    std::vector<GltfMesh> meshes;
    std::vector<GltfPrimitive> prims;
    std::vector<GltfMaterial> materials;
    // Four joint indices for each of three vertices, shared by all skinned primitives.
    std::vector<u16> joints = std::vector<u16>(12, 0);
    GltfMorphTarget target = {};
    MatShaders shaders;
    GltfImport import;
    // Each pair is a material index and a set of flags: 1 gives the primitive joints (skinned), 2
    // gives it a morph target, and 3 gives it both.
    MatDoc(std::vector<std::pair<i32, u32>> primitives, u32 material_count) {
        GltfImportDesc desc = {};
        desc.find_shader = MatShaders::find;
        desc.find_shader_user = &shaders;
        import_context_init(&desc, &import);
        import.shader_path = "/shaders/renderer/standard.glsl";
        // The default shader is registered under the path the import carries, so a build succeeds
        // unless a test removes it.
        shaders.by_path[import.shader_path] = import_fixture_shader({{"albedo", MAT_PROP_COLOR4}}, arena.get());
        for (auto [material, flags] : primitives) {
            GltfPrimitive p = {};
            p.mode = 4;
            p.material = material;
            if (flags & 1) p.joints = joints.data(), p.joint_count = 12;
            if (flags & 2) p.target_count = 1, p.targets = &target;
            prims.push_back(p);
        }
        GltfMesh mesh = {};
        meshes.push_back(mesh);
        for (u32 i = 0; i < material_count; i++) {
            GltfMaterial m = {};
            // Names go by index, and every index past 1 is "Bark", so use at most three materials
            // where names must differ.
            m.name = (char*)(i == 0 ? "Skin" : i == 1 ? "Leaf" : "Bark");
            m.base_color_factor[0] = m.base_color_factor[1] = m.base_color_factor[2] = m.base_color_factor[3] = 1;
            // -1 means no texture. The zero from the initialiser would refer to texture 0, which
            // this document does not have.
            m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
                m.emissive_texture = -1;
            materials.push_back(m);
        }
    }
    // Links the vectors into the document only now, when they are filled, because growing a vector
    // can move its storage. Call it again after adding elements; changing an existing element
    // needs no new call.
    GltfImport* get() {
        meshes[0].primitives = prims.data();
        meshes[0].primitive_count = (u32)prims.size();
        import.doc.meshes = meshes.data();
        import.doc.mesh_count = 1;
        import.doc.materials = materials.data();
        import.doc.material_count = (u32)materials.size();
        return &import;
    }
    std::vector<std::string> stems(const ImportedMaterialList& list) {
        std::vector<std::string> out;
        for (u32 i = 0; i < list.count; i++) out.push_back(list.items[i].stem);
        return out;
    }
};

// Cooks a text asset into a blob of type T. The cast is unchecked, so T must be the struct that
// the type descriptor describes; compare the result with null before relying on it.
template <typename T>
T* mat_cook(const char* text, const TypeDesc* type, Allocator* alloc) {
    u32 size = 0;
    return (T*)qvtext_cook_blob(String{text, (u32)strlen(text)}, type, &size, alloc);
}

}  // namespace

TEST(ImportMaterials, one_blob_per_variant_the_primitives_need) {
    // Skin is used by one skinned and one morphed primitive and so needs two blobs, while Leaf's
    // single primitive is both at once and needs one combined blob.
    MatDoc d({{0, 1}, {0, 2}, {1, 3}}, 3);
    ImportedMaterialList list = {};
    ASSERT_TRUE(import_build_materials(d.get(), "m/", d.arena.get(), &list)) << d.import.error;
    // Bark is used by nothing: in a skinned document it gets the skinned variant.
    EXPECT_EQ(d.stems(list),
              (std::vector<std::string>{"Skin_skinned", "Skin_morph", "Leaf_skinned_morph", "Bark_skinned"}));
    for (u32 i = 0; i < list.count; i++) {
        EXPECT_EQ(list.items[i].blob->header.asset_type_hash, blob_type_hash("MaterialBlobAsset"));
        EXPECT_STREQ(blob_string_text(&list.items[i].blob->shader_source.path), "/shaders/renderer/standard.glsl");
    }
    // Nothing is skinned here, so the unused Leaf gets the plain variant, without a suffix.
    MatDoc plain({{0, 0}}, 2);
    ASSERT_TRUE(import_build_materials(plain.get(), "m/", plain.arena.get(), &list));
    EXPECT_EQ(plain.stems(list), (std::vector<std::string>{"Skin", "Leaf"}));
}

TEST(ImportMaterials, shader_by_settings_then_pack_then_default) {
    MatDoc d({{0, 0}, {1, 0}, {2, 0}}, 3);
    // Only the pack's and Bark's shaders are registered, not never.glsl. If Leaf's second override
    // were consulted, the build would fail on an uncooked shader, so its success shows that the
    // first matching override ends the search.
    d.shaders.by_path["/shaders/pack_leaf.glsl"] = import_fixture_shader({{"albedo", MAT_PROP_COLOR4}}, d.arena.get());
    d.shaders.by_path["/shaders/bark.glsl"] = import_fixture_shader({{"albedo", MAT_PROP_COLOR4}}, d.arena.get());
    GltfImport* import = d.get();
    import->settings = mat_cook<ModelImportSettings>(
        "type ModelImportSettings\nversion 23\n---\nshader_override 3\n  material Leaf\n  shader\n"
        "  material Leaf\n  shader /shaders/never.glsl\n  material Bark\n  shader /shaders/bark.glsl\n",
        &model_import_settings_type, d.arena.get());
    import->pack = mat_cook<AssetPackBlobAsset>(
        "type AssetPackBlobAsset\nversion 23\n---\nmaterial_shaders 1\n  match Le*\n  shader /shaders/pack_leaf.glsl\n"
        "cutout_shadow_bias 0.5\n",
        &asset_pack_blob_asset_type, d.arena.get());
    ASSERT_NE(import->settings, nullptr);
    ASSERT_NE(import->pack, nullptr);
    // Set after get() and still seen by the import, since the document points at this same vector.
    d.materials[2].alpha_mode = GLTF_ALPHA_MASK;
    ImportedMaterialList list = {};
    ASSERT_TRUE(import_build_materials(import, "m/", d.arena.get(), &list)) << import->error;
    ASSERT_EQ(list.count, 3u);
    EXPECT_STREQ(blob_string_text(&list.items[0].blob->shader_source.path), "/shaders/renderer/standard.glsl");
    // An empty first override chooses nothing; the pack's rule then applies.
    EXPECT_STREQ(blob_string_text(&list.items[1].blob->shader_source.path), "/shaders/pack_leaf.glsl");
    EXPECT_STREQ(blob_string_text(&list.items[2].blob->shader_source.path), "/shaders/bark.glsl");
    EXPECT_EQ(list.items[0].blob->depth_bias, 0.0f);
    EXPECT_EQ(list.items[2].blob->depth_bias, 0.5f) << "cut-out materials take the pack's shadow bias";

    d.shaders.by_path.erase("/shaders/bark.glsl");
    // The copy shares the document, settings and pack with the original but has its own error
    // text, cleared so that only this build's message is compared.
    GltfImport again = *import;
    again.error[0] = 0;
    EXPECT_FALSE(import_build_materials(&again, "m/", d.arena.get(), &list));
    EXPECT_STREQ(again.error, "shader_override for material 'Bark' names an uncooked shader /shaders/bark.glsl");
    d.shaders.by_path.clear();
    GltfImport none = *import;
    none.error[0] = 0;
    // The copy may still hold a shader found by the earlier build. Clearing it forces a new
    // lookup, which now fails because the map is empty. The message names the default shader,
    // although Bark's override is uncooked by now as well.
    none.shader = nullptr;
    EXPECT_FALSE(import_build_materials(&none, "m/", d.arena.get(), &list));
    EXPECT_STREQ(none.error, "material shader /shaders/renderer/standard.glsl is not cooked");
}

// Follows one toon material from GLB bytes to a finished blob. The document has no mesh, so this
// also shows that a material no primitive uses still gets its one blob.
TEST(ImportMaterials, vrm_glb_materials_get_toon_properties) {
    TestArena arena;
    std::string json =
        "{\"asset\":{\"version\":\"2.0\"},\"materials\":[{\"name\":\"Face\",\"extensions\":{\"VRMC_materials_mtoon\":"
        "{\"shadingToonyFactor\":0.5,\"outlineWidthMode\":\"worldCoordinates\"}}}]}";
    std::string glb = import_fixture_glb(json);
    MatShaders shaders;
    // Only the toon shader is registered, so the build can succeed only if the import picked that
    // path for the GLB.
    shaders.by_path[QV_VRM_TOON_SHADER] =
        import_fixture_shader({{"toon", MAT_PROP_VEC4}, {"outline_params", MAT_PROP_VEC4}}, arena.get());
    GltfImportDesc desc = {};
    desc.data = glb.data();
    desc.size = (u32)glb.size();
    desc.find_shader = MatShaders::find;
    desc.find_shader_user = &shaders;
    GltfImport import;
    ASSERT_TRUE(import_parse_gltf(&desc, &import, arena.get())) << import.error;
    ImportedMaterialList list = {};
    ASSERT_TRUE(import_build_materials(&import, "avatar/", arena.get(), &list)) << import.error;
    ASSERT_EQ(list.count, 1u);
    const MaterialBlobAsset* m = list.items[0].blob;
    EXPECT_STREQ(blob_string_text(&m->shader_source.path), QV_VRM_TOON_SHADER);
    u32 n = 0;
    const MaterialPropertyBlob* p = material_property_items(&m->properties, &n);
    ASSERT_EQ(n, 2u);
    // The properties are read in the order the shader declares them: p[0] is toon and p[1] is
    // outline_params. The 0.5 is the shadingToonyFactor from the JSON, in the second component,
    // and the 1 in the third component of outline_params goes with the worldCoordinates outline
    // mode.
    EXPECT_FLOAT_EQ(p[0].v4[1], 0.5f);
    EXPECT_FLOAT_EQ(p[1].v4[2], 1.0f);
    u32 length = 0;
    char* text = import_custom_material_to_text(&import, 0, "avatar/", arena.get(), &length);
    ASSERT_NE(text, nullptr);
    // Compares just the first 22 characters, the length of the opening type line, and leaves the
    // rest of the text unchecked.
    EXPECT_EQ(strncmp(text, "type MaterialBlobAsset", 22), 0);
}
