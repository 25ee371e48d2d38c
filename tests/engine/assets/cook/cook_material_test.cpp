// The material cook in a temporary project: transparency and cut-outs from the cooked textures'
// alpha, alpha-as-data properties, authoritative materials, edited generated texts and unchanged
// rewrites, rewrites that cannot be written, and the texture list.
#include "engine/assets/cook/cook_material.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cook_test_support.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/checksum.h"
#include "lib/data/qvtext.h"
#include "support/test_log_capture.h"

namespace {

// Cooks small materials in a temporary project and checks the returned blob, the rewritten text on
// disk and the recorded inputs. material_text turns a list of MatProp into typed text,
// cooked_texture and cooked_shader place the cooked files that the material cook looks up, and
// MaterialCook writes the text to assets/m/mat.qvt before cooking it. Cooked files must be in
// place before the cook call, because transparency is derived from them. The file on disk matters
// as much as the blob, since a cook may rewrite its own source.
struct MatProp {
    const char* name;
    const char* texture;  // null: a float property
};

// The typed text of a material with the given properties, generated or plain.
std::string material_text(std::vector<MatProp> props, u32 depth_write, u32 authoritative, bool generated,
                          const char* shader = "/shaders/lit.glsl") {
    // The material is built as a blob first and then printed through its type description, so the
    // text follows the record's fields instead of repeating their names here.
    TestArena a;
    BlobBuilder b;
    blob_builder_begin(&b);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof *m, 8);
    blob_builder_string(&b, &m->shader_source.path, shader, (u32)strlen(shader));
    m->shader_source.type_size = QV_SHADER_VARIANT_BLOB_SIZE;
    m->depth_write = depth_write;
    m->alpha_authoritative = authoritative;
    // m and p stay in use while later calls add strings to the same builder, so this depends on
    // the builder not moving memory it has handed out.
    MaterialPropertyBlob* p = (MaterialPropertyBlob*)blob_builder_alloc_array(
        &b, &m->properties, sizeof(MaterialPropertyBlob), 4, blob_type_hash("MaterialPropertyBlob"), (u32)props.size());
    for (size_t i = 0; i < props.size(); i++) {
        blob_builder_string(&b, &p[i].name, props[i].name, (u32)strlen(props[i].name));
        if (!props[i].texture) {
            p[i].type = MAT_PROP_FLOAT;
            p[i].f = 0.5f;
            // Float properties carry no texture path, which lets tests check that the cook and the
            // reference list skip them.
            continue;
        }
        p[i].type = MAT_PROP_TEXTURE;
        blob_builder_string(&b, &p[i].texture.path, props[i].texture, (u32)strlen(props[i].texture));
        p[i].texture.type_size = QV_TEXTURE_BLOB_SIZE;
    }
    blob_write_header(&m->header, &b, "MaterialBlobAsset");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, a.get(), &data, &size);
    StringBuilder sb = sb_create(8192, a.get());
    // The generated form carries a hash of its content, by which qvtext_was_edited can later tell
    // whether somebody changed the text.
    if (generated)
        EXPECT_EQ(qvtext_write_generated(&sb, &material_blob_asset_type, data, 23), 1);
    else
        EXPECT_EQ(qvtext_write(&sb, &material_blob_asset_type, data, 23), 1);
    return std::string(sb_cstr(&sb), sb_len(&sb));
}

// A cooked texture record at cooked/<name>.qva with the given alpha findings.
void cooked_texture(const std::string& name, u32 alpha, u32 cutoff) {
    TestArena a;
    // The shared texture text ends in a newline, so the two alpha fields can be appended as
    // further lines of the same record.
    std::string text = cook_test_texture_text("/tex/img") + "has_alpha " + (alpha ? "true" : "false") +
                       "\nhas_alpha_cutoff " + (cutoff ? "true" : "false") + "\n";
    u32 size = 0;
    void* blob = qvtext_cook_blob(String{text.data(), (u32)text.size()}, &texture_blob_asset_type, &size, a.get());
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on without
    // the cooked file.
    ASSERT_NE(blob, nullptr);
    cook_test_write("cooked/" + name + ".qva", std::string((const char*)blob, size));
}

// The cooked material shader of "/shaders/lit.glsl": albedo, and mask whose alpha holds data.
void cooked_shader() {
    TestArena a;
    // The property count must equal the number of blocks the loop appends. Both blocks are alike
    // except for the name and alpha_is_data, so the tests can blame any difference on that flag.
    std::string text = "type MaterialShaderBlobAsset\nversion 23\n---\nmaterial_data_size 64\nproperties 2\n";
    for (auto [name, data] : {std::pair<const char*, int>{"albedo", 0}, {"mask", 1}})
        text += std::string("  name ") + name +
                "\n  type 5\n  offset 0\n  default_texture 0\n  array_count 0\n  texture_kind 0\n  alpha_is_data " +
                std::to_string(data) + "\n";
    u32 size = 0;
    void* blob =
        qvtext_cook_blob(String{text.data(), (u32)text.size()}, &material_shader_blob_asset_type, &size, a.get());
    ASSERT_NE(blob, nullptr);
    cook_test_write("cooked/shaders/lit_material.qva", std::string((const char*)blob, size));
}

// Member order matters: project enters the temporary folder first and, being destroyed last,
// leaves it after the rest is gone. Returned blobs and recorded paths live in arena, so they are
// valid only as long as this object.
struct MaterialCook {
    CookTempProject project;
    TestArena arena;
    CookPathList inputs = {};
    MaterialCook() { inputs.allocator = arena.get(); }
    const MaterialBlobAsset* cook(const std::string& text) {
        // The file must hold the same text that is passed in, because tests compare the file
        // afterwards to see whether the cook rewrote it.
        cook_test_write("assets/m/mat.qvt", text);
        u32 size = 0;
        // Starts the list again, so input() answers for the latest cook only.
        inputs.count = 0;
        return (const MaterialBlobAsset*)cook_material("assets/m/mat.qvt", text.data(), (u32)text.size(), &size,
                                                       arena.get(), &material_blob_asset_type, &inputs);
    }
    bool input(const char* path) const {
        for (u32 i = 0; i < inputs.count; i++)
            if (strcmp(inputs.paths[i], path) == 0) return true;
        return false;
    }
};

// Alpha without a cut-out makes the material transparent unless it writes depth; a cut-out sets
// alpha_cutoff instead, with or without depth writes. For example, alpha 1, cutoff 1, depth_write
// 1 gives transparent 0 and cut 1. The authoritative case keeps the zero flags of its text, yet
// its texture is still expected among the inputs.
TEST(CookMaterial, transparency_follows_the_cooked_textures_alpha) {
    struct Case {
        const char* what;
        u32 alpha, cutoff, depth_write, authoritative;
        u32 transparent, cut;
    } cases[] = {
        {"alpha, no cut-out", 1, 0, 0, 0, 1, 0},
        {"cut-out", 1, 1, 0, 0, 0, 1},
        {"depth writes keep it opaque", 1, 0, 1, 0, 0, 0},
        {"depth writes still allow a cut-out", 1, 1, 1, 0, 0, 1},
        {"opaque texture", 0, 0, 0, 0, 0, 0},
        {"authoritative keeps its flags", 1, 1, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        MaterialCook k;
        cooked_texture("tex/a", c.alpha, c.cutoff);
        const MaterialBlobAsset* m = k.cook(
            material_text({{"metal", nullptr}, {"albedo", "/tex/a.qvt"}}, c.depth_write, c.authoritative, false));
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->is_transparent, c.transparent) << c.what;
        EXPECT_EQ(m->alpha_cutoff, c.cut) << c.what;
        EXPECT_TRUE(k.input("cooked/tex/a.qva")) << c.what;
        // The text shows the result.
        std::string back = cook_test_read("assets/m/mat.qvt");
        // Cooking the file's text again reads the flag as it was saved, so a blob that is right
        // while its source is stale would fail here.
        u32 size = 0;
        const MaterialBlobAsset* again = (const MaterialBlobAsset*)qvtext_cook_blob(
            String{back.data(), (u32)back.size()}, &material_blob_asset_type, &size, k.arena.get());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->is_transparent, c.transparent) << c.what;
    }
}

// The mask texture has alpha, but the shader marks that alpha as data, so the texture is neither
// used nor listed. The albedo's cooked file does not exist: it adds no transparency but is still
// recorded as an input.
TEST(CookMaterial, alpha_as_data_and_missing_textures_change_nothing) {
    MaterialCook k;
    cooked_shader();
    cooked_texture("tex/mask", 1, 0);
    const MaterialBlobAsset* m =
        k.cook(material_text({{"mask", "/tex/mask.qvt"}, {"albedo", "/tex/none.qvt"}}, 0, 0, false));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->is_transparent, 0u);
    EXPECT_FALSE(k.input("cooked/tex/mask.qva"));
    EXPECT_TRUE(k.input("cooked/shaders/lit_material.qva"));
    EXPECT_TRUE(k.input("cooked/tex/none.qva"));
    // A cooked texture too short for its record counts as not cooked.
    cook_test_write("cooked/tex/none.qva", "short");
    EXPECT_EQ(k.cook(material_text({{"albedo", "/tex/none.qvt"}}, 0, 0, false))->is_transparent, 0u);
}

// A texture path that climbs out of the asset tree is not followed: the cooked file it would name
// outside the cooked tree is neither read for its alpha nor recorded as an input.
TEST(CookMaterial, texture_paths_outside_the_asset_tree_are_not_followed) {
    const char* paths[] = {"/../outside/t.qvt", "/tex/../../outside/t.qvt", "/tex//../outside/t.qvt"};
    for (const char* path : paths) {
        MaterialCook k;
        // Lands in the project's own outside folder, beside cooked. Its alpha is set, so following
        // "/../outside/t.qvt" would turn the material transparent and show up in the check below.
        cooked_texture("../outside/t", 1, 0);
        const MaterialBlobAsset* m = k.cook(material_text({{"albedo", path}}, 0, 0, false));
        ASSERT_NE(m, nullptr) << path;
        EXPECT_EQ(m->is_transparent, 0u) << path;
        for (u32 i = 0; i < k.inputs.count; i++) EXPECT_EQ(strstr(k.inputs.paths[i], ".."), nullptr) << path;
    }
}

TEST(CookMaterial, edited_generated_texts_kept_and_unchanged_texts_not_rewritten) {
    MaterialCook k;
    cooked_texture("tex/a", 1, 0);
    std::string generated = material_text({{"albedo", "/tex/a.qvt"}}, 0, 0, true);
    // One extra newline is enough to make the stored hash disagree with the content, which marks
    // the text as edited by hand.
    std::string edited = generated + "\n";
    const MaterialBlobAsset* m = k.cook(edited);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->is_transparent, 1u) << "the blob carries the derived flags";
    EXPECT_EQ(cook_test_read("assets/m/mat.qvt"), edited);

    // k.cook first puts the unedited generated text back on disk, replacing the edited one, so
    // this cook is allowed to rewrite it.
    k.cook(generated);
    std::string rewritten = cook_test_read("assets/m/mat.qvt");
    EXPECT_NE(rewritten, generated);
    EXPECT_EQ(qvtext_was_edited(rewritten.data(), (u32)rewritten.size()), 0) << "still generated, with a new hash";
    // An old, known time serves as a marker: any write to the file would replace it.
    ASSERT_EQ(os_set_file_time("assets/m/mat.qvt", 1000000), 1u);
    u32 size = 0;
    // Calls the cook directly because k.cook would write the file itself and destroy the marker.
    // It also shows that the input list may be null.
    ASSERT_NE(cook_material("assets/m/mat.qvt", rewritten.data(), (u32)rewritten.size(), &size, k.arena.get(),
                            &material_blob_asset_type, nullptr),
              nullptr);
    EXPECT_EQ(cook_test_mtime("assets/m/mat.qvt"), 1000000u);
    EXPECT_EQ(k.cook("type MaterialBlobAsset\nbroken"), nullptr);
}

// A text the cook must rewrite but cannot (its temporary file is blocked by a folder) fails the
// cook with one ERROR line and stays as it was; a text that needs no rewrite still cooks.
TEST(CookMaterial, a_rewrite_that_cannot_be_written_fails_the_cook) {
    MaterialCook k;
    cooked_texture("tex/a", 1, 0);
    std::string stale = material_text({{"albedo", "/tex/a.qvt"}}, 0, 0, false);
    ASSERT_NE(k.cook(stale), nullptr);
    std::string settled = cook_test_read("assets/m/mat.qvt");
    ASSERT_NE(settled, stale) << "the cook states the transparency it found";
    // The temporary's name contains the process and thread ids, so the folder blocks only writes
    // made from this thread; the cook must run here for the test to work.
    ASSERT_TRUE(os_directory_create(cook_test_temporary("assets/m/mat.qvt").c_str()));
    {
        TestLogCapture log;
        EXPECT_EQ(k.cook(stale), nullptr);
        u32 errors = 0;
        for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR && l.tag == "assets";
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(log.last(), "cook: failed to write assets/m/mat.qvt");
    }
    EXPECT_EQ(cook_test_read("assets/m/mat.qvt"), stale);
    // The folder still blocks the temporary, but the settled text already states its transparency,
    // so no write is attempted and the cook succeeds.
    const MaterialBlobAsset* m = k.cook(settled);
    ASSERT_NE(m, nullptr) << "an unchanged text is not written at all";
    EXPECT_EQ(m->is_transparent, 1u);
}

// The float between the two textures leaves no gap: "normal" is the third property but the second
// reference. A text with no textures and one that does not parse both give null, so a caller
// cannot tell them apart by the pointer.
TEST(CookMaterial, texture_refs_in_property_order) {
    TestArena a;
    std::string text =
        material_text({{"albedo", "/tex/a.qvt"}, {"metal", nullptr}, {"normal", "/tex/n.qvt"}}, 0, 0, false);
    u32 n = 0;
    CookTextureRef* refs = cook_material_texture_refs(text.data(), (u32)text.size(), a.get(), &n);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(refs[0].path, "/tex/a.qvt");
    EXPECT_STREQ(refs[1].path, "/tex/n.qvt");
    // The bytes of _zero must be cleared and not left as the arena had them.
    for (u8 b : refs[1]._zero) EXPECT_EQ(b, 0);
    std::string none = material_text({{"metal", nullptr}}, 0, 0, false);
    EXPECT_EQ(cook_material_texture_refs(none.data(), (u32)none.size(), a.get(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(cook_material_texture_refs("junk", 4, a.get(), &n), nullptr);
}

}  // namespace
