// The cook trees' path rules on real folders: mapping, searches over several roots, extension and
// case order, the path list's growth and the write that keeps unchanged files.
#include "engine/assets/cook/asset_cook_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "cook_test_support.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_log_capture.h"

namespace {

TEST(CookPaths, mapping_table) {
    TestArena a;
    CookLayout layout;
    cook_layout_default(&layout);
    const CookRoots* t = &layout.assets;
    struct Case {
        const char* source;
        const char* output;
        const char* folder;
        const char* deps;
    } cases[] = {
        {"assets/props/crate.png", "cooked/props/crate.qva", "cooked/props/crate/crate.qva",
         "cooked/cook_deps/props/crate.png.d"},
        {"assets/crate.png", "cooked/crate.qva", "cooked/crate/crate.qva", "cooked/cook_deps/crate.png.d"},
        // No '/' after the root: not under it.
        {"assetsfoo/x.png", "cooked/assetsfoo/x.qva", "cooked/assetsfoo/x/x.qva", "cooked/cook_deps/assetsfoo/x.png.d"},
        {"other/crate.png", "cooked/other/crate.qva", "cooked/other/crate/crate.qva",
         "cooked/cook_deps/other/crate.png.d"},
        {"cooked/a/b.wav", "cooked/a/b.qva", "cooked/a/b/b.qva", "cooked/cook_deps/a/b.wav.d"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(cook_output_path(t, c.source, a.get()), c.output) << c.source;
        // The variant without a tree must agree with the default layout.
        EXPECT_STREQ(cook_default_output_path(c.source, a.get()), c.output) << c.source;
        EXPECT_STREQ(cook_output_folder_path(t, c.source, a.get()), c.folder) << c.source;
        EXPECT_STREQ(cook_deps_path(t, c.source, a.get()), c.deps) << c.source;
    }
    // For text sources every .qvt in the name turns into .qva, as the doubled extension in the
    // next line shows. The mirror path below keeps the extension as it is.
    EXPECT_STREQ(cook_text_output_path(t, "assets/materials/wood.qvt", a.get()), "cooked/materials/wood.qva");
    EXPECT_STREQ(cook_default_text_output_path("assets/a.qvt.qvt", a.get()), "cooked/a.qva.qva");
    EXPECT_STREQ(cook_mirror_path(t, "assets/sfx/door.wav", a.get()), "cooked/sfx/door.wav");
    // The root and '/' with nothing after it is not stripped.
    String s = cook_strip_root(t, "assets/");
    // A String is a pointer with a length, so the comparison goes by len and does not rely on a
    // terminator.
    EXPECT_EQ(std::string(s.value, s.len), "assets/");
    String rest;
    // The prefix compares case: "Assets" is not "assets". On a match the slash goes too, leaving 8
    // - 7 = 1 character.
    EXPECT_EQ(cook_strip_prefix(String{"Assets/x", 8}, "assets", &rest), 0u);
    EXPECT_EQ(cook_strip_prefix(String{"assets/x", 8}, "assets", &rest), 1u);
    EXPECT_EQ(std::string(rest.value, rest.len), "x");
}

// One leading slash is optional and is not part of the name. That is why "//etc/passwd" fails, as
// a slash remains after the first, and "/" fails because nothing remains. A null name is refused
// like an empty one.
TEST(CookPaths, source_names_from_records_stay_below_the_root) {
    struct Case {
        const char* name;
        u32 ok;
    } cases[] = {
        {"/sfx/door", 1},     {"sfx/door", 1},   {"/a..b/c", 1}, {"/../escape", 0}, {"/sfx/../../x", 0},
        {"//etc/passwd", 0},  {"/sfx//door", 0}, {"/c:/x", 0},   {"/sfx\\door", 0}, {"/sfx/do\nor", 0},
        {"/sfx/door\x7f", 0}, {"", 0},           {"/sfx/..", 0}, {"/", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(cook_source_name_ok(c.name), c.ok) << c.name;
    EXPECT_EQ(cook_source_name_ok(nullptr), 0u);
}

// The files are added from the weakest match to the strongest and none is removed, so each new
// answer has to beat those found before. Changing the order of the writes would change what is
// tested.
TEST(CookPaths, source_found_by_root_then_extension_then_case) {
    CookTempProject project;
    TestArena a;
    const char* roots[] = {"mods", "assets"};
    // Two source roots, searched in this order, and the output folder.
    CookRoots tree = {2, roots, "cooked"};
    CookRootList list = cook_root_list(&tree);
    cook_test_write("assets/sfx/Door.WAV", "w");
    // Only a case-insensitive match: found in the second pass, as listed.
    EXPECT_STREQ(cook_find_source(&list, "/sfx/door", COOK_KIND_AUDIO, a.get()), "assets/sfx/Door.WAV");
    // An exact name with a later extension beats a case-insensitive one.
    cook_test_write("assets/sfx/door.flac", "f");
    EXPECT_STREQ(cook_find_source(&list, "/sfx/door", COOK_KIND_AUDIO, a.get()), "assets/sfx/door.flac");
    // An earlier root beats a later one.
    cook_test_write("mods/sfx/door.mp3", "m");
    EXPECT_STREQ(cook_find_source(&list, "/sfx/door", COOK_KIND_AUDIO, a.get()), "mods/sfx/door.mp3");
    // Within a root the table's order decides.
    cook_test_write("mods/sfx/door.wav", "w");
    EXPECT_STREQ(cook_find_source(&list, "/sfx/door", COOK_KIND_AUDIO, a.get()), "mods/sfx/door.wav");
    EXPECT_EQ(cook_find_source(&list, "/sfx/window", COOK_KIND_AUDIO, a.get()), nullptr);
    // Case pass within one folder: earlier extension first.
    cook_test_write("assets/ui/Click.MP3", "m");
    cook_test_write("assets/ui/CLICK.Wav", "w");
    // Both names differ from the request in case, so the extension table decides, with .wav before
    // .mp3.
    EXPECT_STREQ(cook_find_source(&list, "/ui/click", COOK_KIND_AUDIO, a.get()), "assets/ui/CLICK.Wav");

    // The second argument places the output folder among the search roots: 0 puts it last and 1
    // first. Two roots and the output make three.
    CookRootList out_last = cook_search_roots(&tree, 0, a.get());
    ASSERT_EQ(out_last.root_count, 3u);
    EXPECT_STREQ(out_last.roots[2], "cooked");
    CookRootList out_first = cook_search_roots(&tree, 1, a.get());
    EXPECT_STREQ(out_first.roots[0], "cooked");
    cook_test_write("cooked/t/raw.r16", "r");
    // The file lies only under cooked/, so the list that includes the output folder finds it and
    // the plain source list does not.
    EXPECT_STREQ(cook_find_with_ext(&out_last, "/t/raw", ".r16", a.get()), "cooked/t/raw.r16");
    EXPECT_EQ(cook_find_with_ext(&list, "/t/raw", ".r16", a.get()), nullptr);

    // Matches without regard to case but returns the table's own lower-case spelling. An extension
    // that is not in the table gives null.
    EXPECT_STREQ(cook_source_ext_of(COOK_KIND_IMAGE, "x/Y.JPEG"), ".jpeg");
    EXPECT_EQ(cook_source_ext_of(COOK_KIND_IMAGE, "x/y.tga"), nullptr);
}

TEST(CookPaths, image_under_cooked_wins_over_the_roots) {
    CookTempProject project;
    TestArena a;
    CookLayout layout;
    cook_layout_default(&layout);
    // Starts at 9, which is neither answer, so the check shows that the call really wrote the
    // flag. It becomes 1 when the image comes from a source root and 0 when it comes from cooked/.
    u32 fallback = 9;
    cook_test_write("assets/tex/wood.png", "a");
    EXPECT_STREQ(cook_find_image_source(&layout.assets, "/tex/wood", &fallback, a.get()), "assets/tex/wood.png");
    EXPECT_EQ(fallback, 1u);
    // The image under cooked/ has another extension, yet it still wins over the .png in assets/.
    cook_test_write("cooked/tex/wood.jpg", "c");
    EXPECT_STREQ(cook_find_image_source(&layout.assets, "/tex/wood", &fallback, a.get()), "cooked/tex/wood.jpg");
    EXPECT_EQ(fallback, 0u);
}

TEST(CookPaths, path_list_grows_by_doubling_up_to_its_limit) {
    TestArena a;
    CookPathList list = {};
    list.allocator = a.get();
    u32 seen[4] = {};
    // Capacity is read right after the 1st, 9th and 17th entries, the adds that no longer fit: 0
    // to 8, 8 to 16, 16 to 32.
    for (u32 i = 0; i < 20; i++) {
        cook_path_list_add(&list, "p");
        if (i == 0) seen[0] = list.capacity;
        if (i == 8) seen[1] = list.capacity;
        if (i == 16) seen[2] = list.capacity;
    }
    EXPECT_EQ(seen[0], 8u);
    EXPECT_EQ(seen[1], 16u);
    EXPECT_EQ(seen[2], 32u);
    EXPECT_EQ(list.count, 20u);
    CookPathList limited = {};
    limited.allocator = a.get();
    // Doubling from 8 would give 16, so growth has to stop at the limit of 12.
    limited.capacity_limit = 12;
    TestLogCapture log;
    // Entries 0 to 11 fit. The other 30 - 12 = 18 are dropped with one log line each, and the kept
    // ones stay untouched.
    for (u32 i = 0; i < 30; i++) cook_path_list_add(&limited, i < 12 ? "kept" : "dropped");
    EXPECT_EQ(limited.capacity, 12u);
    EXPECT_EQ(limited.count, 12u);
    EXPECT_STREQ(limited.paths[11], "kept");
    EXPECT_EQ(log.lines.size(), 18u);
    EXPECT_EQ(log.last(), "cook: path list full at 12 entries; dropped is not listed");
    // A null list is ignored; the test passes here by not crashing.
    cook_path_list_add(nullptr, "p");
}

// A changed output is a new file moved over the old name: a reader holding the old file (here a
// second link to it) keeps the old bytes whole, and no temporary file stays behind.
TEST(CookPaths, write_if_changed_replaces_the_file_rather_than_writing_into_it) {
    CookTempProject project;
    TestArena a;
    cook_test_write("cooked/x.qva", "old bytes");
    // Both names now refer to the same file data. Writing into x.qva would change held.qva as
    // well, while moving a new file over the name leaves the old data to the link.
    ASSERT_EQ(os_file_hard_link("cooked/x.qva", "held.qva"), 1u);
    EXPECT_EQ(cook_write_if_changed("cooked/x.qva", "new", 3, a.get()), 1u);
    EXPECT_EQ(cook_test_read("cooked/x.qva"), "new");
    EXPECT_EQ(cook_test_read("held.qva"), "old bytes");
    EXPECT_EQ(os_list_files("cooked", ".tmp", a.get()).count, 0u);
}

// Two cooks writing one output each go through a temporary of their own: another writer's
// temporary is neither written into nor moved away, and a failed write leaves none of ours.
TEST(CookPaths, write_if_changed_uses_a_temporary_of_its_own) {
    CookTempProject project;
    TestArena a;
    struct Case {
        const char* path;
        u32 ok;
    } cases[] = {
        {"cooked/y.qva", 1}, {"cooked/folder", 0},  // a folder with a file in it: the rename over it fails
    };
    // A folder that is not empty cannot be replaced by renaming a file onto it, which makes the
    // last step of the write fail after the temporary was written.
    cook_test_write("cooked/folder/inside", "kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The path with .tmp added is the most obvious temporary name. It is taken here, so the
        // write has to choose a different one.
        std::string other = std::string(c.path) + ".tmp";
        cook_test_write(other.c_str(), "another writer's bytes");
        EXPECT_EQ(cook_write_if_changed(c.path, "mine", 4, a.get()), c.ok);
        EXPECT_EQ(cook_test_read(other.c_str()), "another writer's bytes");
        if (c.ok) {
            EXPECT_EQ(cook_test_read(c.path), "mine");
        }
        // The other writer's file is deleted first, so that any .tmp still listed can only be one
        // the write left behind.
        ASSERT_EQ(os_delete_file(other.c_str()), 1u);
        EXPECT_EQ(os_list_files("cooked", ".tmp", a.get()).count, 0u);
    }
}

TEST(CookPaths, write_if_changed_keeps_an_unchanged_files_time) {
    CookTempProject project;
    TestArena a;
    cook_write_if_changed("cooked/deep/x.bin", "abc", 3, a.get());
    EXPECT_EQ(cook_test_read("cooked/deep/x.bin"), "abc");
    // An old time serves as a mark. Any rewrite would set the current time, so no waiting between
    // writes is needed to tell them apart.
    ASSERT_EQ(os_set_file_time("cooked/deep/x.bin", 1000000), 1u);
    cook_write_if_changed("cooked/deep/x.bin", "abc", 3, a.get());
    EXPECT_EQ(cook_test_mtime("cooked/deep/x.bin"), 1000000u);
    // Same length but a different last byte, so comparing sizes alone would miss the change. The
    // later "abdd" covers a change in length.
    cook_write_if_changed("cooked/deep/x.bin", "abd", 3, a.get());
    EXPECT_EQ(cook_test_read("cooked/deep/x.bin"), "abd");
    EXPECT_NE(cook_test_mtime("cooked/deep/x.bin"), 1000000u);
    ASSERT_EQ(os_set_file_time("cooked/deep/x.bin", 1000000), 1u);
    cook_write_if_changed("cooked/deep/x.bin", "abdd", 4, a.get());
    EXPECT_EQ(cook_test_read("cooked/deep/x.bin"), "abdd");

    cook_test_write("src.txt", "s");
    // A missing first file is never newer, and an existing file is newer than a missing second
    // one.
    EXPECT_EQ(cook_file_newer("missing", "src.txt"), 0u);
    EXPECT_EQ(cook_file_newer("src.txt", "missing"), 1u);
    // Sets src.txt far into the past, while x.bin was rewritten just above and has a current time.
    // The two calls then check both directions.
    ASSERT_EQ(os_set_file_time("src.txt", 5000000), 1u);
    EXPECT_EQ(cook_file_newer("src.txt", "cooked/deep/x.bin"), 0u);
    EXPECT_EQ(cook_file_newer("cooked/deep/x.bin", "src.txt"), 1u);
}

// The DeathTest ending makes GoogleTest run this suite before the others, as it advises for tests
// that start a child process.
TEST(CookPathsDeathTest, unknown_kind_asserts) {
    u32 n = 0;
    EXPECT_DEATH(cook_source_exts(4, &n), "assert triggered: cook_source_exts: bad kind 4");
}

}  // namespace
