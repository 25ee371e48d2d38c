// VRM toon materials: the scan of test-written GLBs (defaults, width modes, the 1024-record cap, a
// JSON chunk length that would wrap in 32 bits, text documents ignored) and the material writer's
// mapping onto a toon shader's properties.
#include "engine/assets/import/import_vrm_toon.h"

#include <string>
#include <vector>

#include "import_fixture.h"
#include "support/test_arena.h"

namespace {

// A json_length of 0 keeps the real size of the JSON; another value is written as the chunk length
// instead, so a test can make the header disagree with the data.
std::vector<u8> vrm_glb(const std::string& json, u32 json_length = 0) {
    std::string glb = import_fixture_glb(json, "", json_length);
    return std::vector<u8>(glb.begin(), glb.end());
}

// Material 0 alone carries the toon extension, with the given object as its content. The others
// have just a name, which shows what the scan does with materials that lack it.
std::string vrm_materials(u32 count, const std::string& first_extension) {
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"materials\":[";
    for (u32 i = 0; i < count; i++) {
        if (i) json += ",";
        json += i == 0 ? "{\"name\":\"face\",\"extensions\":{\"VRMC_materials_mtoon\":" + first_extension + "}}"
                       : "{\"name\":\"m\"}";
    }
    return json + "]}";
}

}  // namespace

TEST(ImportVrmToon, scan_reads_toon_records_with_defaults) {
    TestArena arena;
    // Besides plain values, the record has a number given as a string and an unknown key with
    // nested content, which the scan must pass over as a whole to reach material 1.
    std::vector<u8> glb = vrm_glb(vrm_materials(
        2,
        "{\"outlineWidthMode\":\"screenCoordinates\",\"shadeColorFactor\":[0.5,0.25,0.125],\"matcapTexture\":"
        "{\"index\":3},\"shadingShiftTexture\":{\"index\":2,\"scale\":0.5},\"shadingToonyFactor\":\"x\","
        "\"unknownKey\":{\"a\":[1,2]}}"));
    VrmToonTable* table = vrm_toon_scan(glb.data(), glb.size(), arena.get());
    ASSERT_NE(table, nullptr);
    // The table has one entry per material, with or without the extension, so a material's index
    // in the document is also its index here.
    ASSERT_EQ(table->count, 2u);
    const VrmToonMaterial& a = table->materials[0];
    EXPECT_EQ(a.present, 1u);
    EXPECT_EQ(a.outline_width_mode, (u32)VRM_OUTLINE_SCREEN);
    EXPECT_FLOAT_EQ(a.shade_color_factor[1], 0.25f);
    EXPECT_EQ(a.matcap_texture, 3);
    EXPECT_EQ(a.shading_shift_texture, 2);
    EXPECT_FLOAT_EQ(a.shading_shift_scale, 0.5f);
    EXPECT_EQ(a.shading_toony, 0.0f) << "a value that is not a number reads as 0";
    const VrmToonMaterial& b = table->materials[1];
    // present is 0, yet the record is filled with the defaults, so a reader gets usable values
    // either way. Note the contrast with material 0, where the bad toony value became 0 and not
    // the default 0.9.
    EXPECT_EQ(b.present, 0u);
    EXPECT_FLOAT_EQ(b.shading_toony, 0.9f);
    EXPECT_FLOAT_EQ(b.teary_amplitude, 0.008f);
    EXPECT_EQ(b.rim_texture, -1);
}

TEST(ImportVrmToon, scan_refuses_text_missing_extension_and_wrapping_lengths) {
    TestArena arena;
    // The text does contain the extension, so this refusal comes from the container and not from
    // the content.
    std::string json = vrm_materials(1, "{}");
    EXPECT_EQ(vrm_toon_scan(json.data(), json.size(), arena.get()), nullptr) << ".gltf text gets no table";
    std::vector<u8> plain = vrm_glb("{\"materials\":[{\"name\":\"m\"}]}");
    EXPECT_EQ(vrm_toon_scan(plain.data(), plain.size(), arena.get()), nullptr);
    // A chunk length whose sum with the 20-byte header wraps in 32 bits must not pass the check.
    std::vector<u8> wrapping = vrm_glb(json, 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 20 is 0x100000004, which leaves 4 in 32 bits and would look smaller than the
    // file; the sum has to be made in 64 bits.
    EXPECT_EQ(vrm_toon_scan(wrapping.data(), wrapping.size(), arena.get()), nullptr);
    // Valid JSON in a valid container, but the root is an array and has no materials to look up.
    std::vector<u8> array = vrm_glb("[1,2]");
    EXPECT_EQ(vrm_toon_scan(array.data(), array.size(), arena.get()), nullptr);
}

TEST(ImportVrmToon, more_than_1024_materials_keep_the_first_records) {
    TestArena arena;
    std::vector<u8> glb = vrm_glb(vrm_materials(1500, "{\"shadingToonyFactor\":0.25}"));
    VrmToonTable* table = vrm_toon_scan(glb.data(), glb.size(), arena.get());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, QV_VRM_TOON_MAX);
    // 0.25 differs from the default 0.9, so it proves that the record was read and kept although
    // the list was cut.
    EXPECT_FLOAT_EQ(table->materials[0].shading_toony, 0.25f);
}

TEST(ImportVrmToon, material_maps_shader_properties) {
    TestArena arena;
    // The order of this list matters: the properties are written in shader order, and the checks
    // below address them by position. Leaving out face_mask_map and uv_offset, 8 of the 10 remain,
    // with map at index 7.
    MaterialShaderBlobAsset* shader = import_fixture_shader({{"lit_color", MAT_PROP_COLOR4},
                                                             {"toon", MAT_PROP_VEC4},
                                                             {"gi_params", MAT_PROP_VEC4},
                                                             {"outline_params", MAT_PROP_VEC4},
                                                             {"emissive", MAT_PROP_VEC4},
                                                             {"mystery", MAT_PROP_VEC4},
                                                             {"alpha_cutoff", MAT_PROP_FLOAT},
                                                             {"map", MAT_PROP_TEXTURE},
                                                             {"face_mask_map", MAT_PROP_TEXTURE},
                                                             {"uv_offset", MAT_PROP_VEC2}},
                                                            arena.get());
    ASSERT_NE(shader, nullptr);
    GltfImport import = {};
    ASSERT_EQ(import_fixture_load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf", &import.doc, arena.get()), 1);
    import.doc.images[0].name = (char*)"skin";
    GltfMaterial& g = import.doc.materials[0];
    g.emissive_factor[0] = 1, g.emissive_factor[1] = 0.5f, g.emissive_factor[2] = 0;
    g.emissive_strength = 1;
    g.alpha_mode = GLTF_ALPHA_MASK;
    g.alpha_cutoff = 0.3f;
    g.base_color_texture = 0;
    // The count is 0, so index 0 already lies past the end.
    VrmToonTable table = {};  // material 0 beyond the table: defaults
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, arena.arena, 0);
    MaterialBlobAsset* root =
        vrm_toon_build_material(&table, &import, 0, shader, QV_VRM_TOON_SHADER, "av/", nullptr, &b);
    // The finished blob m is what gets checked, not root, which belongs to the builder.
    const MaterialBlobAsset* m = import_fixture_finish(&b, root, arena.get());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(blob_string_text(&m->shader_source.path), QV_VRM_TOON_SHADER);
    EXPECT_EQ(m->alpha_cutoff, 1u);
    EXPECT_EQ(m->depth_write, 1u);
    u32 n = 0;
    const MaterialPropertyBlob* p = material_property_items(&m->properties, &n);
    ASSERT_EQ(n, 8u) << "face_mask_map never gets a texture and VEC2 is not written";
    auto vec = [&](u32 i, f32 x, f32 y, f32 z, f32 w) {
        SCOPED_TRACE(blob_string_text(&p[i].name));
        EXPECT_FLOAT_EQ(p[i].v4[0], x);
        EXPECT_FLOAT_EQ(p[i].v4[1], y);
        EXPECT_FLOAT_EQ(p[i].v4[2], z);
        EXPECT_FLOAT_EQ(p[i].v4[3], w);
    };
    EXPECT_EQ(p[0].type, (u32)MAT_PROP_COLOR4);
    // The toony default 0.9 appears as y here and as x in gi_params.
    vec(1, 0, 0.9f, 5, 0);
    vec(2, 0.9f, 1, 1, 0);
    vec(3, 0, 1, 0, 0);
    // The colour is copied from the emissive factor, and w depends on the emissive strength, which
    // is 1 here.
    vec(4, 1, 0.5f, 0, 39321.6f);
    // A name the mapping does not know still gets a value, (0, 0, 0, 1), so the property is not
    // lost.
    vec(5, 0, 0, 0, 1);
    EXPECT_FLOAT_EQ(p[6].f, 0.3f);
    EXPECT_EQ(p[7].type, (u32)MAT_PROP_TEXTURE);
    // The path is built from the prefix "av/" and the image's name, which was set to "skin" above.
    EXPECT_STREQ(blob_string_text(&p[7].texture.path), "/av/skin.qvt");

    VrmToonMaterial screen;
    // Defaults go in first, since the struct starts uninitialised; then the width mode is changed.
    // It moves z of outline_params from 0 to 2.
    vrm_toon_defaults(&screen);
    screen.outline_width_mode = VRM_OUTLINE_SCREEN;
    f32 v[4];
    vrm_toon_vector(&g, &screen, "outline_params", v);
    EXPECT_EQ(v[2], 2.0f);
    // A negative strength must be clamped, so w is 0 rather than negative.
    g.emissive_strength = -2;
    vrm_toon_vector(&g, &screen, "emissive", v);
    EXPECT_EQ(v[3], 0.0f);
}
