// Material naming (variants, the 127-byte cut, hostile names), renderer keywords, texture slots
// and paths, and the settings overrides merged into materials under construction.
#include "engine/assets/import/asset_importer_material.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/assets/import/import_fixture.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/data/qvtext.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

namespace {

std::string material_name_of(const char* name, u32 index, u32 flags) {
    // The name is built in a local buffer, and returning std::string copies it out before the
    // buffer goes away.
    char out[QV_IMPORT_MATERIAL_NAME_CAPACITY];
    import_material_name(out, sizeof out, name, index, flags);
    return out;
}

TEST(AssetImporterMaterial, variant_names_and_hostile_names) {
    std::string long_name(200, 'x');
    // Two rules meet in this table. Separators and reserved characters each become one underscore,
    // so the seven after q give seven. A name with a ".." part, a leading slash or a control
    // character is dropped whole for material_ and the index. Bytes above 0x7f stay, so UTF-8
    // names survive. The cut to 127 bytes comes before the suffix is added, so the long name ends
    // up with 135 characters, suffix intact.
    struct Case {
        const char* name;
        u32 index, flags;
        std::string want;
    } cases[] = {
        {"Body", 0, 3, "Body_skinned_morph"},
        {"Body", 0, 2, "Body_morph"},
        {nullptr, 3, 0, "material_3"},
        {"", 4, 1, "material_4_skinned"},
        {"a/b:c", 0, 0, "a_b_c"},
        {"q\"*<>?\\|", 0, 0, "q_______"},
        {long_name.c_str(), 0, 1, std::string(127, 'x') + "_skinned"},
        {"..", 5, 0, "material_5"},
        {"a/../b", 6, 0, "material_6"},
        {"/etc/passwd", 7, 0, "material_7"},
        {"bell\a", 8, 0, "material_8"},
        {"tab\tname", 9, 0, "material_9"},
        {"del\x7f", 10, 0, "material_10"},
        {"caf\xc3\xa9 blank", 11, 0, "caf\xc3\xa9 blank"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(material_name_of(c.name, c.index, c.flags), c.want) << (c.name ? c.name : "null");
    // Eight bytes leave room for seven characters and the terminator, even though flags 3 asks for
    // both suffixes.
    char small[8];
    import_material_name(small, sizeof small, "LongerName", 0, 3);
    EXPECT_EQ(strlen(small), 7u) << "the caller's capacity bounds the name";
}

TEST(AssetImporterMaterial, renderer_keywords_slots_and_codecs) {
    const char* names[QV_IMPORT_RENDERER_KEYWORDS_MAX];
    // The order is fixed: two variant keywords, five common ones, the alpha mode, then the
    // emission map, which makes 2 + 5 + 1 + 1 = 9. Without flags the common five move to the
    // front, from SHADOWS at 0 to FOG at 4.
    u32 n = import_renderer_keywords(3, GLTF_ALPHA_BLEND, true, names);
    ASSERT_EQ(n, 9u);
    EXPECT_STREQ(names[0], "QV_RENDERER_SKINNED");
    EXPECT_STREQ(names[7], "QV_RENDERER_TRANSPARENT");
    EXPECT_STREQ(names[8], "QV_RENDERER_EMISSION_MAP");
    n = import_renderer_keywords(0, GLTF_ALPHA_OPAQUE, false, names);
    ASSERT_EQ(n, 5u);
    EXPECT_STREQ(names[0], "QV_RENDERER_SHADOWS");
    EXPECT_STREQ(names[4], "QV_RENDERER_FOG");
    // The call runs before names[5] is read, and a count other than 6 compares an empty string
    // instead, so a stale pointer left by the first call cannot pass.
    EXPECT_STREQ(import_renderer_keywords(0, GLTF_ALPHA_MASK, false, names) == 6 ? names[5] : "",
                 "QV_RENDERER_ALPHA_CUTOUT");
    // Each slot gets a different index so that a mix-up between two of them shows. Property names
    // are case sensitive, and an unknown one gives -1.
    GltfMaterial m = {};
    m.base_color_texture = 1;
    m.normal_texture = 2;
    m.metallic_roughness_texture = 3;
    m.emissive_texture = 4;
    EXPECT_EQ(import_material_texture_slot(&m, "albedo"), 1);
    EXPECT_EQ(import_material_texture_slot(&m, "normal_map"), 2);
    EXPECT_EQ(import_material_texture_slot(&m, "orm_map"), 3);
    EXPECT_EQ(import_material_texture_slot(&m, "emission_map"), 4);
    EXPECT_EQ(import_material_texture_slot(&m, "Albedo"), -1);
    EXPECT_STREQ(tex_codec_name(texture_format_codec(TEX_FORMAT_BC5)), "bc5");
    // 0 and 8 are values without a codec name; both must give a printable word and not read
    // outside a table.
    EXPECT_STREQ(tex_codec_name(0), "unknown");
    EXPECT_STREQ(tex_codec_name(8), "unknown");
}

TEST(AssetImporterMaterial, texture_paths_of_sample_and_hostile_images) {
    TestArena arena;
    GltfImport import = {};
    ASSERT_EQ(import_fixture_load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf", &import.doc, arena.get()), 1);
    char path[256];
    EXPECT_TRUE(import_custom_texture_path(&import, 0, "models/box/", path, sizeof path));
    EXPECT_STREQ(path, "/models/box/texture.qvt") << "an image without a name is called texture";
    EXPECT_TRUE(import_texture_has_source(&import.doc, 0, 0));
    // The sample has a single texture, so index 1 is out of range and simply has no source.
    EXPECT_FALSE(import_texture_has_source(&import.doc, 1, 0));
    import.doc.images[0].name = (char*)"a/b:c d";
    // The slash and colon become underscores while the space is kept, and an empty folder still
    // gives a path starting with a slash.
    EXPECT_TRUE(import_custom_texture_path(&import, 0, "", path, sizeof path));
    EXPECT_STREQ(path, "/a_b_c d.qvt");
    TestLogCapture log;
    import.doc.images[0].name = (char*)"../../etc";
    // Unlike a material name, a texture name containing ".." has no fallback. The call fails and
    // empties the buffer, so the path from the previous call is not left for a caller to pick up.
    EXPECT_FALSE(import_custom_texture_path(&import, 0, "", path, sizeof path));
    EXPECT_STREQ(path, "");
    // A folder and name that do not fit the caller's buffer give no path rather than a cut one.
    const std::string folder = std::string(127, 'f') + "/", long_name(127, 'i');
    import.doc.images[0].name = (char*)long_name.c_str();
    // The full path needs 1 + 128 + 127 + 4 = 260 characters, and the buffer holds 255 plus the
    // terminator. With an empty folder the same name needs 132 and fits, so the next success shows
    // that it is the combination that was refused.
    EXPECT_FALSE(import_custom_texture_path(&import, 0, folder.c_str(), path, sizeof path));
    EXPECT_STREQ(path, "");
    EXPECT_TRUE(import_custom_texture_path(&import, 0, "", path, sizeof path));
    EXPECT_EQ(std::string(path), "/" + long_name + ".qvt");
    EXPECT_FALSE(import_custom_texture_path(&import, 1, "", path, sizeof path));
    EXPECT_EQ(log.last(), "custom material: texture_index 1 out of range (textures.len=1)");
    import.doc.textures[0].source = 4;
    // Here the texture index is valid but the image it refers to is not, so the second range check
    // must catch it before the image's name is read.
    EXPECT_FALSE(import_custom_texture_path(&import, 0, "", path, sizeof path));
    EXPECT_EQ(log.last(), "custom material: texture[0].image=4 out of range (images.len=1)");
}

// The overrides tests share this text. The star entry sets A=1 and drops FOG below MEDIUM; the
// first Body entry sets A=2 and FOG=on and drops FOG below HIGH; the second Body entry has no
// keywords and a drop for MISSING, a keyword that no entry defines.
const char* const k_override_settings =
    "type ModelImportSettings\nversion 23\n---\nmaterial_override 3\n"
    "  material *\n  keywords 1\n    name A\n    value 1\n  quality_drops 1\n    keyword QV_RENDERER_FOG\n"
    "    below RENDERER_QUALITY_MEDIUM\n"
    "  material Body\n  keywords 2\n    name A\n    value 2\n\n    name QV_RENDERER_FOG\n    value on\n"
    "  quality_drops 1\n    keyword QV_RENDERER_FOG\n    below RENDERER_QUALITY_HIGH\n"
    "  material Body\n  keywords 0\n  quality_drops 1\n    keyword MISSING\n    below RENDERER_QUALITY_HIGH\n";

// Cooks a settings text and keeps a builder open with an empty material in it. Merge into m first
// and call keywords() last and once: it finishes the builder, after which m must not be used.
struct OverrideBuild {
    TestArena arena;
    ModelImportSettings* settings = nullptr;
    BlobBuilder b;
    MaterialBlobAsset* m = nullptr;
    OverrideBuild(const char* text) {
        u32 size = 0;
        settings = (ModelImportSettings*)qvtext_cook_blob(String{text, (u32)strlen(text)}, &model_import_settings_type,
                                                          &size, arena.get());
        blob_builder_begin(&b);
        m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof *m, 8);
    }
    // Turned false by keywords(), so the destructor ends the builder just for tests that never
    // finish it.
    bool open = true;
    ~OverrideBuild() {
        if (open) blob_builder_end(&b);
    }
    // The finished material's keywords as "name=value;" each.
    std::string keywords() {
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, arena.get(), &data, &size);
        open = false;
        std::string out;
        u32 n = 0;
        const MaterialKeywordBlob* k = material_keyword_items(&((const MaterialBlobAsset*)data)->keywords, &n);
        for (u32 i = 0; i < n; i++)
            out += std::string(blob_string_text(&k[i].name)) + "=" + blob_string_text(&k[i].value) + ";";
        return out;
    }
};

TEST(AssetImporterMaterial, overrides_select_star_then_named_and_later_values_win) {
    OverrideBuild t(k_override_settings);
    ASSERT_NE(t.settings, nullptr);
    ImportOverrideList list;
    // Head matches nothing but the star entry.
    import_select_material_overrides(&list, t.settings, "Head", t.arena.get());
    EXPECT_EQ(list.count, 1u);
    // The list still holds one entry from the call above, so a count of 0 also shows that
    // selecting starts the list over instead of appending.
    import_select_material_overrides(&list, t.settings, "", t.arena.get());
    EXPECT_EQ(list.count, 0u) << "an unnamed material gets neither";
    // Body gets the star entry and both of its own, in the order of the file; the merge relies on
    // this order for later values to win.
    import_select_material_overrides(&list, t.settings, "Body", t.arena.get());
    ASSERT_EQ(list.count, 3u);
    const char* base[] = {"QV_RENDERER_SHADOWS", "QV_RENDERER_FOG"};
    // Traced: the base gives SHADOWS and FOG with empty values, the star appends A=1, and Body
    // then changes A to 2 and FOG to on where they stand.
    ASSERT_TRUE(import_merge_keywords(&t.b, t.m, base, nullptr, 2, &list, "Body"));
    EXPECT_EQ(t.keywords(), "QV_RENDERER_SHADOWS=;QV_RENDERER_FOG=on;A=2;")
        << "a base keyword keeps its place; Body's A replaces the star's";
}

TEST(AssetImporterMaterial, an_unnamed_override_keyword_fails_the_material_and_names_its_position) {
    OverrideBuild t(
        "type ModelImportSettings\nversion 23\n---\nmaterial_override 1\n  material *\n  keywords 2\n"
        "    name B\n    value 2\n\n    name \"\"\n    value 3\n");
    ASSERT_NE(t.settings, nullptr);
    ImportOverrideList list;
    import_select_material_overrides(&list, t.settings, "Body", t.arena.get());
    TestLogCapture log;
    // The index in the message counts within the entry's keywords: B is 0 and the empty name is 1.
    // B is valid, yet it is not written either, so the names are checked before the array is
    // stored.
    EXPECT_FALSE(import_merge_keywords(&t.b, t.m, nullptr, nullptr, 0, &list, "Body"));
    EXPECT_EQ(log.last(), "material_override for 'Body': keyword[1] has no name");
    EXPECT_EQ(t.m->keywords.size, 0u) << "nothing is written after a failure";
}

TEST(AssetImporterMaterial, quality_drops_merge_then_validate) {
    OverrideBuild t(k_override_settings);
    ImportOverrideList list;
    import_select_material_overrides(&list, t.settings, "Head", t.arena.get());
    const char* base[] = {"QV_RENDERER_FOG"};
    // Keywords have to be merged before the quality drops, because each drop is checked against
    // the keywords the material has by then. FOG passes here because it is in the base list.
    ASSERT_TRUE(import_merge_keywords(&t.b, t.m, base, nullptr, 1, &list, "Head"));
    EXPECT_TRUE(import_merge_quality_drops(&t.b, t.m, &list, "Head"));
    // The size is in bytes: one drop takes 12, so the 24 further down means two.
    EXPECT_EQ(t.m->quality_drops.size, 12u);

    OverrideBuild body(k_override_settings);
    import_select_material_overrides(&list, body.settings, "Body", body.arena.get());
    ASSERT_TRUE(import_merge_keywords(&body.b, body.m, base, nullptr, 1, &list, "Body"));
    TestLogCapture log;
    // The drops are stored first and checked afterwards, so false does not mean the material was
    // left untouched; the caller has to give up the whole material.
    EXPECT_FALSE(import_merge_quality_drops(&body.b, body.m, &list, "Body"));
    EXPECT_EQ(log.last(), "material Body: quality_drops names 'MISSING', which is not one of its keywords");
    EXPECT_EQ(body.m->quality_drops.size, 24u) << "FOG once (below HIGH), then MISSING";

    log.lines.clear();
    // The failed call above left its drops in the material, and that is enough for this second
    // call to be refused with a different message.
    EXPECT_FALSE(import_merge_quality_drops(&body.b, body.m, &list, "Body"));
    EXPECT_EQ(log.last(),
              "material_override for 'Body': the material already declares quality_drops; author them in one place");
}

TEST(AssetImporterMaterial, cooked_shader_path_and_lookups) {
    TestArena arena;
    // The cooked name keeps just the file's stem, with either kind of slash accepted as a
    // separator and a missing extension allowed.
    EXPECT_STREQ(material_shader_cooked_path("shaders/toon.glsl", arena.get()), "cooked/shaders/toon_material.qva");
    EXPECT_STREQ(material_shader_cooked_path("a\\b\\x", arena.get()), "cooked/shaders/x_material.qva");
    // An empty path and a shader that was never cooked both give null, and the lookups below
    // answer 0 for a null shader, so the result can be passed on without a check in between.
    EXPECT_EQ(material_shader_load_cooked(nullptr, "", arena.get()), nullptr);
    EXPECT_EQ(material_shader_load_cooked(nullptr, "/shaders/none.glsl", arena.get()), nullptr);
    EXPECT_EQ(material_shader_property_alpha_is_data(nullptr, "albedo"), 0u);
    EXPECT_EQ(material_shader_property_type(nullptr, "albedo"), 0u);
}

// A damaged cooked shader file counts as not cooked: the loader hands out nothing whose property
// array or property names lie outside the file's bytes.
TEST(AssetImporterMaterial, damaged_cooked_shader_files_do_not_load) {
    TestTempCwd cwd;
    // The loader opens cooked/shaders/ relative to the working directory, so the switch to a
    // temporary one must come before the fixture writes there.
    cwd.enter("qv_material_cooked_shader");
    import_fixture_cooked_shader();
    TestArena arena;
    OsFileData good = os_read_file("cooked/shaders/standard_material.qva", arena.get());
    ASSERT_TRUE(good.ok);
    // The undamaged file has to load first; otherwise the nulls expected below would prove nothing
    // about the damage.
    ASSERT_NE(material_shader_load_cooked(nullptr, "/shaders/renderer/standard.glsl", arena.get()), nullptr);
    const std::string bytes((const char*)good.data, good.size);
    const u32 array_at = offsetof(MaterialShaderBlobAsset, properties);
    BlobPtr properties;
    memcpy(&properties, bytes.data() + array_at, sizeof properties);
    // A blob pointer's offset counts from the position of the pointer field itself, so the array
    // starts at array_at plus that offset. A property record begins with its name, which makes
    // this the place of the first name's own offset too.
    const u32 first_name_at = array_at + properties.offset;
    struct Damage {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut inside the record", bytes.substr(0, 40)},
        {"cut before the properties", bytes.substr(0, sizeof(MaterialShaderBlobAsset))},
        {"cut inside the last name", bytes.substr(0, bytes.size() - 8)},
        {"array offset past the end", bytes},
        {"array of another type", bytes},
        {"name offset past the end", bytes},
    };
    // One value serves all three patches: as an offset it points 1048576 bytes ahead, past the end
    // of the file, and at byte 12 of the array pointer it replaces the type mark. The patches pick
    // their rows by index, so a row added above them means renumbering.
    const u32 far = 1u << 20;
    memcpy(&cases[3].bytes[array_at], &far, 4);
    memcpy(&cases[4].bytes[array_at + 12], &far, 4);
    memcpy(&cases[5].bytes[first_name_at], &far, 4);
    for (const Damage& d : cases) {
        // Each round overwrites the same path that loaded well before, so a loader answering from
        // an earlier result would fail the check.
        cook_test_write("cooked/shaders/standard_material.qva", d.bytes);
        EXPECT_EQ(material_shader_load_cooked(nullptr, "/shaders/renderer/standard.glsl", arena.get()), nullptr)
            << d.what;
    }
}

TEST(AssetImporterMaterial, color_types_stems_mip_counts_and_long_names) {
    TestArena arena;
    // The vec4 has four components like the tint but is no colour, so it must give 0 just as the
    // texture and the missing name do.
    MaterialShaderBlobAsset* shader = import_fixture_shader(
        {{"map", MAT_PROP_TEXTURE}, {"tint", MAT_PROP_COLOR4}, {"rgb", MAT_PROP_COLOR3}, {"v", MAT_PROP_VEC4}},
        arena.get());
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(material_shader_color_type(shader, "map"), 0u);
    EXPECT_EQ(material_shader_color_type(shader, "tint"), 7u);
    EXPECT_EQ(material_shader_color_type(shader, "rgb"), 6u);
    EXPECT_EQ(material_shader_color_type(shader, "v"), 0u);
    EXPECT_EQ(material_shader_color_type(shader, "missing"), 0u);
    EXPECT_EQ(material_shader_color_type(nullptr, "tint"), 0u);
    String stem = {};
    // The last separator of either kind ends the folder, and only the last dot starts the
    // extension, so tree.v2 keeps its inner dot.
    path_stem_cstr(&stem, "assets\\models/tree.v2.glb", arena.get());
    EXPECT_STREQ(stem.value, "tree.v2");
    // The larger side decides: halving 1024 down to 1 gives 11 levels. Halves round down, so 3
    // goes straight to 1 for 2 levels, and a size of 0 still counts as one level.
    EXPECT_EQ(texture_mip_count(1024, 512), 11u);
    EXPECT_EQ(texture_mip_count(1, 1), 1u);
    EXPECT_EQ(texture_mip_count(0, 0), 1u);
    EXPECT_EQ(texture_mip_count(3, 1), 2u);

    GltfImport import = {};
    ASSERT_EQ(import_fixture_load(QV_GLTF_SAMPLES "/BoxTextured-glTF/BoxTextured.gltf", &import.doc, arena.get()), 1);
    // A name that is too long is cut to 127 bytes and accepted. The path then has 132 characters,
    // well inside the buffer, so the cut comes from the name limit and not from the capacity.
    std::string long_name(200, 'n');
    import.doc.images[0].name = (char*)long_name.c_str();
    char path[256];
    EXPECT_TRUE(import_custom_texture_path(&import, 0, "", path, sizeof path));
    EXPECT_EQ(std::string(path), "/" + long_name.substr(0, 127) + ".qvt");
}

}  // namespace
