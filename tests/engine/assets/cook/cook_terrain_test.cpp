// The terrain prepass in a temporary project: child formats by role with the small-texture rule,
// untouched children already at their format, group size checks that end the terrain with one
// line, and the group check's own rules.
#include "engine/assets/cook/cook_terrain.h"

#include <gtest/gtest.h>

#include <string>

#include "cook_test_support.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/data/qvtext.h"
#include "support/test_log_capture.h"

namespace {

// Runs the terrain prepass on small projects and checks which format it writes into each child
// texture's text, what it logs and whether it returns 1 or 0. terrain_text builds the terrain from
// splatmap names and Layer entries, child writes a texture text with its PNG source, and
// TerrainCook stores the terrain and runs the prepass. child_format then reads the child's text
// back from disk, so the tests see what was saved. Children have to exist before run, except where
// a missing one is the point.
struct Layer {
    const char* albedo;
    const char* normal;
    const char* mask;
};

std::string terrain_text(std::initializer_list<const char*> splats, std::initializer_list<Layer> layers) {
    // An empty name is written as a pair of quotes so that the line still has a value in the
    // path's place before the type name.
    auto ref = [](const char* p) { return std::string(*p ? p : "\"\"") + " TextureBlobAsset\n"; };
    std::string t = "type TerrainBlobAsset\nversion 23\n---\nworld_width 64\nworld_depth 64\nsplatmaps " +
                    std::to_string(splats.size()) + "\n";
    for (const char* s : splats) t += "  texture " + ref(s);
    t += "layers " + std::to_string(layers.size()) + "\n";
    for (const Layer& l : layers)
        t += "  albedo " + ref(l.albedo) + "  normal " + ref(l.normal) + "  mask " + ref(l.mask) + "  uv_scale 4\n";
    return t;
}

// A child texture text tex/<name>.qvt at BC1 naming a w x h PNG source.
void child(const std::string& name, u32 w, u32 h, const char* format = "TEX_FORMAT_BC1") {
    cook_test_write("assets/tex/" + name + ".qvt", cook_test_texture_text("/tex/" + name, format));
    // The PNG matters for its dimensions: they decide the small-texture rule and the group check.
    cook_test_write("assets/tex/" + name + ".png", cook_test_png(w, h));
}

// Parses the saved text again instead of searching it for a format name. An unreadable child gives
// 0xFF, which is meant to match none of the expected formats.
u32 child_format(const std::string& name) {
    TestArena a;
    std::string text = cook_test_read("assets/tex/" + name + ".qvt");
    u32 size = 0;
    const TextureBlobAsset* t = (const TextureBlobAsset*)qvtext_cook_blob(String{text.data(), (u32)text.size()},
                                                                          &texture_blob_asset_type, &size, a.get());
    return t ? t->format : 0xFFu;
}

struct TerrainCook {
    CookTempProject project;
    TestArena arena;
    CookLayout layout;
    // The default layout uses relative trees, which resolve inside the temporary folder because
    // project, declared first, has already entered it.
    TerrainCook() { cook_layout_default(&layout); }
    u32 run(const std::string& text) {
        cook_test_write("assets/world.qvt", text);
        return cook_terrain_prepass(&layout, "assets/world.qvt", arena.get());
    }
};

// Splatmaps, albedos and masks get BC3 and normals BC5; a small BC3 child goes to BC7 instead. So
// a1 at 64 x 64 ends as BC7, while s_big at 256 x 256 and m1 at 256 x 128 stay BC3. The second
// layer's empty mask is skipped, which leaves m1 alone in its group with nothing to mismatch.
TEST(CookTerrain, child_formats_by_role_with_small_ones_promoted) {
    TerrainCook t;
    child("s_big", 256, 256);
    child("s_small", 64, 64);
    child("a1", 64, 64);
    child("n1", 64, 64);
    child("m1", 256, 128, "TEX_FORMAT_BC3");
    child("a2", 64, 64);
    child("n2", 64, 64);
    // Set before the run as a marker: m1 already has its final format, so a rewrite would show as
    // a newer time.
    ASSERT_EQ(os_set_file_time("assets/tex/m1.qvt", 1000000), 1u);
    TestLogCapture log;
    EXPECT_EQ(t.run(terrain_text({"tex/s_big.qvt"},
                                 {{"tex/a1.qvt", "tex/n1.qvt", "tex/m1.qvt"}, {"tex/a2.qvt", "tex/n2.qvt", ""}})),
              1u);
    EXPECT_EQ(log.lines.size(), 0u) << log.last();
    EXPECT_EQ(child_format("s_big"), (u32)TEX_FORMAT_BC3);
    EXPECT_EQ(child_format("a1"), (u32)TEX_FORMAT_BC7) << "64 x 64 BC3 becomes BC7";
    EXPECT_EQ(child_format("n1"), (u32)TEX_FORMAT_BC5) << "a normal stays BC5";
    EXPECT_EQ(child_format("m1"), (u32)TEX_FORMAT_BC3);
    EXPECT_EQ(cook_test_mtime("assets/tex/m1.qvt"), 1000000u) << "already at its format: not rewritten";
    // The other fields are written back as they were read.
    std::string text = cook_test_read("assets/tex/a1.qvt");
    EXPECT_NE(text.find("image \"/tex/a1\" u8"), std::string::npos) << text;
    EXPECT_NE(text.find("is_srgb true"), std::string::npos) << text;

    // One splatmap and no layers: one child, no size check.
    EXPECT_EQ(t.run(terrain_text({"tex/s_small.qvt"}, {})), 1u);
    EXPECT_EQ(child_format("s_small"), (u32)TEX_FORMAT_BC7);
}

// Both the albedo and the normal group mix 256 and 128, yet only the albedo group is reported,
// because the first mismatch ends the terrain. The formats are written before that check, so a
// failed terrain still leaves its children changed.
TEST(CookTerrain, mismatched_group_ends_the_terrain_with_one_line_after_every_format) {
    TerrainCook t;
    child("s", 256, 256);
    child("a1", 256, 256);
    child("a2", 128, 128);
    child("n1", 256, 256);
    child("n2", 128, 128);
    TestLogCapture log;
    EXPECT_EQ(t.run(terrain_text({"tex/s.qvt"}, {{"tex/a1.qvt", "tex/n1.qvt", ""}, {"tex/a2.qvt", "tex/n2.qvt", ""}})),
              0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.lines[0].tag, "assets");
    EXPECT_EQ(log.last(),
              "terrain 'assets/world.qvt': layer albedos group has mismatched dimensions. 'tex/a1.qvt' is 256x256, "
              "'tex/a2.qvt' is 128x128. all textures in a terrain group must share dimensions for texture_2d_array "
              "packing. resize them in the source pngs (or add a cooker resize pass — todo).");
    EXPECT_EQ(child_format("n2"), (u32)TEX_FORMAT_BC5) << "every child got its format first";
    EXPECT_EQ(child_format("a2"), (u32)TEX_FORMAT_BC7);
}

TEST(CookTerrain, unreadable_sources_and_children_are_warnings) {
    TerrainCook t;
    TestLogCapture log;
    // A terrain that cannot be read or parsed returns 0, whereas bad children further down are
    // only logged and the run still returns 1.
    EXPECT_EQ(cook_terrain_prepass(&t.layout, "assets/none.qvt", t.arena.get()), 0u);
    EXPECT_EQ(log.last(), "terrain prepass: failed to read assets/none.qvt");
    EXPECT_EQ(t.run("type TerrainBlobAsset\nno separator"), 0u);
    EXPECT_EQ(log.last(), "terrain prepass: failed to parse assets/world.qvt");
    child("s", 64, 64);
    cook_test_write("assets/tex/bad.qvt", "type TextureBlobAsset\nbroken");
    EXPECT_EQ(t.run(terrain_text({"tex/gone.qvt", "tex/bad.qvt", "tex/s.qvt"}, {})), 1u);
    ASSERT_GE(log.lines.size(), 4u);
    // The first two lines came from the failed terrains above, so this run's messages start at
    // index 2. A missing child is named as the terrain wrote it, an unparsable one by its full
    // path.
    EXPECT_EQ(log.lines[2].message, "terrain prepass: missing child texture .qvt: tex/gone.qvt");
    EXPECT_EQ(log.lines[3].message, "terrain prepass: failed to parse assets/tex/bad.qvt");
    EXPECT_EQ(child_format("s"), (u32)TEX_FORMAT_BC7) << "the others are still processed";
}

TEST(CookTerrain, a_child_that_cannot_be_rewritten_ends_the_terrain_after_the_others) {
    TerrainCook t;
    child("s", 64, 64);
    child("a1", 64, 64);
    // A folder under the temporary's name makes the rewrite of s fail. It is the first child
    // processed, so a1 reaching BC7 shows that the loop goes on and the failure only decides the
    // final result.
    ASSERT_TRUE(os_directory_create(
        cook_test_temporary("assets/tex/s.qvt").c_str()));  // the rewrite's temporary file cannot be made
    TestLogCapture log;
    EXPECT_EQ(t.run(terrain_text({"tex/s.qvt"}, {{"tex/a1.qvt", "", ""}})), 0u);
    u32 errors = 0;
    for (const auto& l : log.lines) errors += l.level == OS_LOG_ERROR && l.tag == "assets";
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(log.last(), "terrain prepass: failed to write assets/tex/s.qvt");
    EXPECT_EQ(child_format("s"), (u32)TEX_FORMAT_BC1);
    EXPECT_EQ(child_format("a1"), (u32)TEX_FORMAT_BC7) << "the other children still get their formats";
}

// The target does exist in the project root and is BC1, a format the prepass would change for a
// splatmap. Identical bytes afterwards therefore show that it was not touched. Such a name costs
// one warning and does not fail the terrain.
TEST(CookTerrain, children_named_outside_the_asset_roots_are_left_alone) {
    TerrainCook t;
    std::string outside = cook_test_texture_text("/outside", "TEX_FORMAT_BC1");
    cook_test_write("outside.qvt", outside);
    const char* names[] = {"../outside.qvt", "/../outside.qvt", "tex/../../outside.qvt"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Made anew for each name, so the count of one line belongs to that name alone.
        TestLogCapture log;
        EXPECT_EQ(t.run(terrain_text({name}, {})), 1u);
        EXPECT_EQ(cook_test_read("outside.qvt"), outside);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
        EXPECT_EQ(log.last(),
                  std::string("terrain prepass: child texture '") + name + "' is not a path below the asset roots");
    }
}

// Only names whose size can be read take part in the comparison. In the last case nosrc is passed
// over, x sets 32 x 16, y agrees, and z at 16 x 32 fails although its area is the same, so width
// and height are compared separately.
TEST(CookTerrain, group_check_rules) {
    TerrainCook t;
    child("x", 32, 16);
    child("y", 32, 16);
    child("z", 16, 32);
    // Has a texture text but no PNG behind it, so its size is unknown.
    cook_test_write("assets/tex/nosrc.qvt", cook_test_texture_text("/tex/nosrc"));
    struct Case {
        const char* what;
        std::vector<const char*> names;
        u32 ok;
    } cases[] = {
        {"one name", {"tex/z.qvt"}, 1},
        {"one readable among empty and unreadable", {"", "tex/nosrc.qvt", "tex/x.qvt", nullptr}, 1},
        {"same sizes", {"tex/x.qvt", "tex/y.qvt"}, 1},
        {"swapped sides differ", {"tex/nosrc.qvt", "tex/x.qvt", "tex/y.qvt", "tex/z.qvt"}, 0},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(terrain_check_group_dimensions(&t.layout, "w", "splatmaps", c.names.data(), (u32)c.names.size(),
                                                 t.arena.get()),
                  c.ok)
            << c.what;
        // A passing group logs nothing, even with empty, null or sourceless names in it; a failing
        // one logs exactly one line.
        EXPECT_EQ(log.lines.size(), c.ok ? 0u : 1u) << c.what;
        if (!c.ok) {
            EXPECT_EQ(log.last().find("assert triggered"), std::string::npos);
        }
    }
}

}  // namespace
