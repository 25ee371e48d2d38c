// Import settings and asset packs over real files in a temporary folder: where they are looked
// for, the default text read back, overrides, refusals with their messages, and the pack's rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/assets/import/asset_importer_settings.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// Writes real settings and pack texts into a temporary folder and reads them back through the path
// of a model. SettingsFolder supplies that folder with a models subfolder; robot.glb itself is
// never written, because the tests need only its path, which leads to models/robot.import.qvt and,
// one level up, to models.qvt. A test typically writes a text, reads it and checks the record, the
// failed flag or the last captured log line. Writing a name again replaces its text, so the order
// of writes and reads matters.
struct SettingsFolder {
    TestTempDir folder{"qv_import_settings"};
    // Members are initialised in the order they are declared, so folder must stay above dir, which
    // takes its path.
    std::string dir = folder.path;
    SettingsFolder() {
        EXPECT_FALSE(dir.empty());
        os_directory_create((dir + "/models").c_str());
    }
    void write(const std::string& name, const std::string& text) {
        // ASSERT_TRUE requires a function that returns void, and on failure it leaves only write;
        // the calling test carries on.
        ASSERT_TRUE(os_write_file((dir + "/" + name).c_str(), text.data(), text.size()));
    }
    std::string model() { return dir + "/models/robot.glb"; }
};

// The order of the fields matters, as a text with import_scale before rig_mode is refused. The
// wildcard and Body overrides give the same keyword different values, so the entries can be told
// apart.
const char* const k_settings_text =
    "type ModelImportSettings\nversion 23\n---\n"
    "rig_mode none\nimport_scale 2\n"
    "shader_override 1\n  material Body\n  shader /shaders/toon.glsl\n"
    "material_override 2\n"
    "  material *\n  keywords 1\n    name A\n    value 1\n  quality_drops 0\n"
    "  material Body\n  keywords 1\n    name A\n    value 2\n  quality_drops 1\n    keyword A\n"
    "    below RENDERER_QUALITY_HIGH\n";

TEST(AssetImporterSettings, paths_follow_the_model_path) {
    TestArena arena;
    // Only an extension in the last path part is replaced. The dot in a.b/robot belongs to the
    // folder, so the name just gains the suffix, while robot.x.gltf loses .gltf and keeps .x.
    struct Case {
        const char* model;
        const char* settings;
    } cases[] = {
        {"models/robot.glb", "models/robot.import.qvt"},
        {"robot", "robot.import.qvt"},
        {"a.b/robot", "a.b/robot.import.qvt"},
        {"a\\robot.x.gltf", "a\\robot.x.import.qvt"},
    };
    for (const Case& c : cases) EXPECT_STREQ(import_settings_path(c.model, arena.get()), c.settings) << c.model;
    // A pack is named after the folder that holds the model. A bare file name has no such folder,
    // and in /robot.glb the name before the separator would be empty.
    EXPECT_EQ(import_pack_path("robot", arena.get()), nullptr);
    EXPECT_EQ(import_pack_path("/robot.glb", arena.get()), nullptr) << "a first-character separator has no pack";
    EXPECT_EQ(import_pack_path("nowhere/robot.glb", arena.get()), nullptr) << "no file, no pack";
}

TEST(AssetImporterSettings, default_text_reads_back_as_default_settings) {
    SettingsFolder folder;
    TestArena arena;
    u32 length = 0;
    char* text = import_settings_default_text(arena.get(), &length);
    ASSERT_NE(text, nullptr);
    // length leaves out the terminating zero, and the text must be terminated for strlen and
    // strstr to work on it.
    EXPECT_EQ(strlen(text), length);
    EXPECT_NE(strstr(text, "type ModelImportSettings"), nullptr) << text;
    EXPECT_NE(strstr(text, "version 23"), nullptr) << text;
    folder.write("models/robot.import.qvt", text);
    // Starts at 1, so the 0 expected after the read must come from the reader.
    u32 failed = 1;
    ModelImportSettings* s = import_settings_read(folder.model().c_str(), arena.get(), &failed);
    ASSERT_NE(s, nullptr) << text;
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(s->import_scale, 1.0f);
    // Defaults are a scale of 1 and an empty rig_mode, which leaves the choice of rig to the pack.
    EXPECT_EQ(s->rig_mode.len, 0u);
    EXPECT_EQ(s->material_override.size, 0u);
    EXPECT_EQ(s->header.version, 23u);
}

TEST(AssetImporterSettings, overrides_are_read_in_order) {
    SettingsFolder folder;
    TestArena arena;
    folder.write("models/robot.import.qvt", k_settings_text);
    u32 failed = 1;
    ModelImportSettings* s = import_settings_read(folder.model().c_str(), arena.get(), &failed);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(failed, 0u);
    EXPECT_STREQ(blob_string_text(&s->rig_mode), "none");
    EXPECT_EQ(s->import_scale, 2.0f);
    // Stops the test before o[1] is read if fewer than two entries came back.
    ASSERT_EQ(blob_ptr_count(&s->material_override), 2u);
    const MaterialOverride* o = (const MaterialOverride*)blob_ptr_get(&s->material_override, sizeof(MaterialOverride),
                                                                      blob_type_hash("MaterialOverride"), "MaterialOverride");
    EXPECT_STREQ(blob_string_text(&o[1].material), "Body");
    u32 n = 0;
    const MaterialQualityDropBlob* d = material_quality_drop_items(&o[1].quality_drops, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(d[0].below, (u32)RENDERER_QUALITY_HIGH);
}

TEST(AssetImporterSettings, missing_wrong_and_malformed_files) {
    SettingsFolder folder;
    TestArena arena;
    u32 failed = 1;
    // Null alone does not tell a missing file from a broken one; failed does, with 0 here and 1
    // for each case below.
    EXPECT_EQ(import_settings_read(folder.model().c_str(), arena.get(), &failed), nullptr);
    EXPECT_EQ(failed, 0u) << "a missing settings file is normal";
    // The first two texts are refused for their type; the last two have the right header and fail
    // in the fields, where a null message selects the general parse error. 4000000000 still fits
    // in a u32, so that case is about a count with no elements behind it, not about a number out
    // of range.
    struct Case {
        const char* what;
        const char* text;
        const char* message;  // after the settings path
    } cases[] = {
        {"another type", "type AssetPackBlobAsset\nversion 23\n---\n", " is not a ModelImportSettings"},
        {"no header", "rig_mode none\n", " is not a ModelImportSettings"},
        {"fields out of order", "type ModelImportSettings\nversion 23\n---\nimport_scale 2\nrig_mode none\n",
         nullptr},
        {"count beyond the text", "type ModelImportSettings\nversion 23\n---\nmaterial_override 4000000000\n",
         nullptr},
    };
    std::string path = folder.dir + "/models/robot.import.qvt";
    for (const Case& c : cases) {
        folder.write("models/robot.import.qvt", c.text);
        // A fresh capture for each case, so last() cannot return a line from the case before.
        TestLogCapture log;
        failed = 0;
        EXPECT_EQ(import_settings_read(folder.model().c_str(), arena.get(), &failed), nullptr) << c.what;
        EXPECT_EQ(failed, 1u) << c.what;
        std::string want = c.message ? "import settings: " + path + c.message : "import settings: failed to parse " + path;
        EXPECT_EQ(log.last(), want) << c.what;
    }
}

// The typed text reads "inf", "-inf" and "nan" as numbers; a scale or bias must be finite. Settings
// that give one are refused like a file that does not parse; a pack that gives one is ignored, each
// with an ERROR line naming the file, the field and the value.
TEST(AssetImporterSettings, non_finite_scales_and_biases_are_refused) {
    SettingsFolder folder;
    TestArena arena;
    const char* values[] = {"inf", "-inf", "nan"};
    std::string settings_path = folder.dir + "/models/robot.import.qvt";
    std::string pack_path = folder.dir + "/models.qvt";
    for (const char* v : values) {
        SCOPED_TRACE(v);
        folder.write("models/robot.import.qvt",
                     std::string("type ModelImportSettings\nversion 23\n---\nimport_scale ") + v + "\n");
        u32 failed = 0;
        {
            // The inner block ends this capture before the pack cases below open their own.
            TestLogCapture log;
            EXPECT_EQ(import_settings_read(folder.model().c_str(), arena.get(), &failed), nullptr);
            EXPECT_EQ(failed, 1u);
            EXPECT_EQ(log.last(), "import settings: " + settings_path + " gives import_scale " + v +
                                      ", which is not a finite number");
        }
        // The second text gives a finite import_scale first, so the scale passes and the bias is
        // what gets refused.
        struct Case {
            const char* field;
            std::string text;
        } cases[] = {
            {"import_scale", std::string("import_scale ") + v + "\n"},
            {"cutout_shadow_bias", std::string("import_scale 2\ncutout_shadow_bias ") + v + "\n"},
        };
        for (const Case& c : cases) {
            folder.write("models.qvt", "type AssetPackBlobAsset\nversion 23\n---\n" + c.text);
            TestLogCapture log;
            // The pack reader has no failed flag, so a refused pack shows only as null and a log
            // line.
            EXPECT_EQ(import_pack_read(folder.model().c_str(), arena.get()), nullptr) << c.field;
            EXPECT_EQ(log.last(),
                      "import pack: " + pack_path + " gives " + c.field + " " + v + ", which is not a finite number");
        }
    }
    // 1e38 is below the largest float, about 3.4e38, so it stays finite when parsed.
    folder.write("models/robot.import.qvt", "type ModelImportSettings\nversion 23\n---\nimport_scale 1e38\n");
    u32 failed = 1;
    ModelImportSettings* s = import_settings_read(folder.model().c_str(), arena.get(), &failed);
    ASSERT_NE(s, nullptr) << "a large finite scale is a scale";
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(s->import_scale, 1e38f);
}

TEST(AssetImporterSettings, an_unknown_key_ends_the_record_without_an_error) {
    SettingsFolder folder;
    TestArena arena;
    // colour names no field at all, so the record ends there and keeps scale 3. A known field in
    // the wrong place is different: that is a parse error.
    folder.write("models/robot.import.qvt", "type ModelImportSettings\nversion 23\n---\nimport_scale 3\ncolour red\n");
    u32 failed = 0;
    TestLogCapture log;
    ModelImportSettings* s = import_settings_read(folder.model().c_str(), arena.get(), &failed);
    ASSERT_NE(s, nullptr) << "the typed-text reader ends the record at a line that names no field";
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(s->import_scale, 3.0f) << "what came before the unknown line is kept";
}

TEST(AssetImporterSettings, pack_is_found_by_the_folder_name) {
    SettingsFolder folder;
    TestArena arena;
    // models.qvt lies beside the models folder, not inside it.
    folder.write("models.qvt",
                 "type AssetPackBlobAsset\nversion 23\n---\nid kit\nimport_scale 0.01\nrig_mode none\n"
                 "material_shaders 2\n  match Body*\n  shader \"\"\n\n  match *\n  shader /shaders/s.glsl\n"
                 "cutout_shadow_bias -2\n");
    AssetPackBlobAsset* pack = import_pack_read(folder.model().c_str(), arena.get());
    ASSERT_NE(pack, nullptr);
    EXPECT_STREQ(blob_string_text(&pack->id), "kit");
    EXPECT_EQ(pack->cutout_shadow_bias, -2.0f);
    // BodyMain matches both Body* and *, while Hair matches only the second. The empty shader of
    // the first match comes back as null rather than as an empty string, and the search does not
    // go on to *.
    EXPECT_EQ(import_pack_material_shader(pack, "BodyMain"), nullptr) << "the first match decides, even without a shader";
    EXPECT_STREQ(import_pack_material_shader(pack, "Hair"), "/shaders/s.glsl");
    EXPECT_EQ(import_pack_material_shader(pack, nullptr), nullptr);
    EXPECT_EQ(import_pack_material_shader(nullptr, "Hair"), nullptr);

    folder.write("models/robot.import.qvt", k_settings_text);
    u32 failed = 0;
    ModelImportSettings* s = import_settings_read(folder.model().c_str(), arena.get(), &failed);
    ASSERT_NE(s, nullptr);
    // The two scales multiply: 2 from the settings times 0.01 from the pack gives 0.02.
    EXPECT_FLOAT_EQ(import_settings_scale(s, pack), 0.02f);
    // A scale of 0 counts as not given, so the pack's 0.01 stands alone instead of the product
    // becoming 0.
    s->import_scale = 0.0f;
    EXPECT_FLOAT_EQ(import_settings_scale(s, pack), 0.01f);
    EXPECT_EQ(import_settings_no_rig(s, pack), 1u);
    // Clearing the length is enough to make the field read as empty. With the settings silent, the
    // pack's rig_mode decides.
    s->rig_mode.len = 0;
    EXPECT_EQ(import_settings_no_rig(s, pack), 1u) << "empty settings keep the pack's none";
    // Both records are optional, and without either one the rig is kept.
    EXPECT_EQ(import_settings_no_rig(nullptr, nullptr), 0u);

    folder.write("models.qvt", "type ModelImportSettings\nversion 23\n---\n");
    EXPECT_EQ(import_pack_read(folder.model().c_str(), arena.get()), nullptr) << "a pack of another type is ignored";
}

}  // namespace
