// Pass overrides from import settings texts installed into materials being built: copies that
// stand on their own in the new blob, exact names, the first entry only, and the two refusals.
#include "engine/assets/import/asset_importer_material_pass.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/checksum.h"
#include "lib/data/qvtext.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Settings with one pass_override entry per (material, pass count) pair, passes numbered in order.
std::string pass_settings_text(std::initializer_list<std::pair<const char*, u32>> entries) {
    // Arrays in this text format state their length before their records, so the count written
    // here must equal the number of loop rounds below.
    std::string t = "type ModelImportSettings\nversion 23\n---\nimport_scale 1\npass_override " +
                    std::to_string(entries.size()) + "\n";
    // An entry with 0 passes writes its material line and "passes 0" with no records after it.
    // With 3 passes the sources run from /shaders/p0.glsl to /shaders/p2.glsl and the orders from
    // 0 to 2, which lets a test tell the copies apart.
    for (const auto& e : entries) {
        t += std::string("  material ") + e.first + "\n  passes " + std::to_string(e.second) + "\n";
        for (u32 i = 0; i < e.second; i++)
            t += "    source /shaders/p" + std::to_string(i) + ".glsl\n    phase RENDERER_PHASE_SHADOW\n    order " +
                 std::to_string(i) + "\n    depth_bias 2.5\n    keywords 1\n      name K" + std::to_string(i) +
                 "\n      value v\n";
    }
    return t;
}

// Holds a material under construction together with the arena its settings live in. The builder is
// open from the constructor until finish() or the destructor, and a non-null m means it is still
// open. After finish(), use the returned blob, which lives in the arena and goes away with this
// object.
struct PassCase {
    TestArena arena;
    ModelImportSettings* settings = nullptr;
    BlobBuilder b;
    MaterialBlobAsset* m = nullptr;
    explicit PassCase(const std::string& text, u32 existing_passes = 0) {
        u32 size = 0;
        settings = (ModelImportSettings*)qvtext_cook_blob(String{text.data(), (u32)text.size()},
                                                          &model_import_settings_type, &size, arena.get());
        // EXPECT is used because an ASSERT macro returns from the function, which a constructor
        // does not allow. The settings text is printed so a parse failure can be read directly.
        EXPECT_NE(settings, nullptr) << text;
        blob_builder_begin(&b);
        m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof *m, 8);
        // Gives the material passes of its own before the override is applied. Just the first one
        // gets a source, as the tests look at the number of passes.
        if (existing_passes) {
            MaterialPassBlob* p = (MaterialPassBlob*)blob_builder_alloc_array(
                &b, &m->passes, sizeof(MaterialPassBlob), 4, blob_type_hash("MaterialPassBlob"), existing_passes);
            blob_builder_string(&b, &p->source, "/own.glsl", 9);
        }
    }
    // The finished blob (the builder ends here).
    const MaterialBlobAsset* finish() {
        // The header has to be written while m still points into the open builder, before
        // finishing produces the output.
        blob_write_header(&m->header, &b, "MaterialBlobAsset");
        void* data = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, arena.get(), &data, &size);
        // Clearing m keeps the destructor from ending the builder a second time.
        m = nullptr;
        return (const MaterialBlobAsset*)data;
    }
    ~PassCase() {
        if (m) blob_builder_end(&b);
    }
};

TEST(AssetImporterMaterialPass, passes_copied_into_the_material) {
    // The three entries have different pass counts to show which one was chosen: 1 would mean the
    // lower-case body or the later Body, and 4 would mean both Body entries were joined.
    PassCase c(pass_settings_text({{"body", 1}, {"Body", 3}, {"Body", 1}}));
    EXPECT_EQ(material_apply_pass_override(&c.b, c.m, c.settings, "Body"), 1u);
    const MaterialBlobAsset* m = c.finish();
    u32 n = 0;
    const MaterialPassBlob* p = material_pass_items(&m->passes, &n);
    // ASSERT stops the test here, because the loop below indexes three passes.
    ASSERT_EQ(n, 3u) << "the first entry naming Body exactly";
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(std::string(blob_string_text(&p[i].source)), "/shaders/p" + std::to_string(i) + ".glsl");
        EXPECT_EQ(p[i].order, (i32)i);
        EXPECT_EQ(p[i].depth_bias, 2.5f);
        EXPECT_EQ(p[i].phase, (u32)RENDERER_PHASE_SHADOW);
        u32 k = 0;
        const MaterialKeywordBlob* kw = material_keyword_items(&p[i].keywords, &k);
        ASSERT_EQ(k, 1u);
        EXPECT_EQ(std::string(blob_string_text(&kw->name)), "K" + std::to_string(i));
        EXPECT_STREQ(blob_string_text(&kw->value), "v");
        // The copies live in the material's blob, not in the settings.
        EXPECT_TRUE((const u8*)kw > (const u8*)m && (const u8*)kw < (const u8*)m + m->header.asset_size);
    }
}

TEST(AssetImporterMaterialPass, nothing_applies) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"no entry", "type ModelImportSettings\nversion 23\n---\nimport_scale 1\n"},
        {"names compare exactly", pass_settings_text({{"body", 2}})},
        {"entry without passes", pass_settings_text({{"Body", 0}})},
    };
    for (const Case& k : cases) {
        // The material starts with one pass of its own. An entry that has passes would be refused
        // for such a material, so success with no log line shows that the empty Body entry counts
        // as no override at all.
        PassCase c(k.text, 1);
        TestLogCapture log;
        EXPECT_EQ(material_apply_pass_override(&c.b, c.m, c.settings, "Body"), 1u) << k.what;
        EXPECT_EQ(log.lines.size(), 0u) << k.what;
        u32 n = 0;
        material_pass_items(&c.finish()->passes, &n);
        EXPECT_EQ(n, 1u) << k.what;
    }
}

TEST(AssetImporterMaterialPass, refusals_leave_the_passes_alone) {
    {
        // Eight is the limit itself. finish() is not called, so the destructor ends the builder
        // when this block closes.
        PassCase c(pass_settings_text({{"Body", 8}}));
        EXPECT_EQ(material_apply_pass_override(&c.b, c.m, c.settings, "Body"), 1u) << "exactly 8 is accepted";
    }
    struct Case {
        const char* what;
        u32 passes, existing;
        const char* line;
    } cases[] = {
        {"nine passes", 9, 0, "pass_override for 'Body': 9 passes exceeds MATERIAL_MAX_PASSES (8)"},
        {"material with its own passes", 1, 2,
         "pass_override for 'Body': material already declares 2 pass(es); author them in one place"},
    };
    for (const Case& k : cases) {
        PassCase c(pass_settings_text({{"Body", k.passes}}), k.existing);
        TestLogCapture log;
        // This goes through the outer function, which turns the refusal into false and adds its
        // own error line after the specific reason; hence two lines, in that order.
        EXPECT_FALSE(import_apply_pass_overrides(&c.b, c.m, c.settings, "Body")) << k.what;
        // Both lines are indexed next, so a wrong count has to stop the test first.
        ASSERT_EQ(log.lines.size(), 2u) << k.what;
        EXPECT_EQ(log.lines[0].message, k.line);
        EXPECT_EQ(log.lines[1].message, "pass_override for material 'Body' failed");
        EXPECT_EQ(log.lines[1].level, OS_LOG_ERROR);
        // The count must be what the material started with, 0 or 2, so a refusal may not leave
        // part of the override behind.
        u32 n = 0;
        material_pass_items(&c.finish()->passes, &n);
        EXPECT_EQ(n, k.existing) << k.what;
    }
}

}  // namespace
