// Tests of path mapping, the source-extension mappers, the catalog and its index, redirects and
// the source roots, over real folders in a temporary working directory.
#include "engine/assets/asset_test_support.h"
#include "support/test_log_capture.h"

namespace {

// The mapped path is built in an arena that ends with this call, so returning a std::string copies
// the text out first. With `deferred` set, the result is the guess and the flag tells whether it
// was one.
std::string mapped(AssetSystem* sys, const char* path, u32* deferred = nullptr) {
    TestArena arena;
    Allocator a;
    arena_allocator(&a, arena.arena);
    return asset_map_path(sys, path, deferred, &a);
}

std::string extension(AssetSystem* sys, const char* path) {
    TestArena arena;
    Allocator a;
    arena_allocator(&a, arena.arena);
    return asset_apply_source_extension(sys, path, &a);
}

TEST_F(AssetsTest, paths_map_to_the_cooked_or_source_folder) {
    write("cooked/ui/baked.qva", "x");
    write("assets/ui/icon.png", "x");
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    make_with(d);
    struct Case {
        const char* path;
        const char* local;
        const char* deferred;  // the guess, and whether it was one
        u32 guessed;
    } cases[] = {
        {"ui/baked.qva", "cooked/ui/baked.qva", "cooked/ui/baked.qva", 1},
        {"/ui/baked.qva", "cooked/ui/baked.qva", "cooked/ui/baked.qva", 1},
        {"\\ui/icon.png", "assets/ui/icon.png", "cooked/ui/icon.png", 1},
        {"nowhere.qva", "cooked/nowhere.qva", "cooked/nowhere.qva", 1},
        {"assets/ui/icon.png", "assets/ui/icon.png", "assets/ui/icon.png", 0},
        {"cooked/x.qva", "cooked/x.qva", "cooked/x.qva", 0},
        {"shaders/sky.glsl", "shaders/sky.glsl", "shaders/sky.glsl", 0},
        {"shaders/sky.txt", "cooked/shaders/sky.txt", "cooked/shaders/sky.txt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mapped(sys, c.path), c.local);
        // 7 is neither expected value, so a call that leaves the flag unwritten fails the check
        // below.
        u32 guessed = 7;
        EXPECT_EQ(mapped(sys, c.path, &guessed), c.deferred);
        EXPECT_EQ(guessed, c.guessed);
    }
    // A request for the source image ends at its cooked file through the image mapper.
    AssetHandle icon = load("ui/icon.png");
    // No cooked/ui/icon.qva was written and no tick has run, so the handle's path is settled by
    // the load call itself.
    EXPECT_STREQ(asset_get_path(sys, icon), "cooked/ui/icon.qva");
    EXPECT_STREQ(asset_get_path(sys, load("ui/icon.png", true)), "assets/ui/icon.png") << "raw: no mapper";
    // TearDown destroys only the system `sys` points at last, so the first one has to go before
    // make() overwrites the pointer.
    asset_system_destroy(sys);

    // On a remote system nothing is asked of the disk and the source folder moves under cooked/.
    make("http://127.0.0.1:9/");
    // assets/ui/icon.png exists from the first half of the test, so a lookup on disk would show up
    // here as an unchanged path.
    EXPECT_EQ(mapped(sys, "assets/ui/icon.png"), "cooked/ui/icon.png");
    EXPECT_EQ(mapped(sys, "ui/icon.png"), "cooked/ui/icon.png");
}

TEST_F(AssetsTest, source_extensions_map_to_cooked_files_by_exact_extension) {
    make();
    struct Case {
        const char* path;
        const char* out;
    } cases[] = {
        {"ui/icon.png", "cooked/ui/icon.qva"},
        {"assets/ui/icon.jpeg", "cooked/ui/icon.qva"},
        {"cooked/sfx/hit.wav", "cooked/sfx/hit.qva"},
        {"icon.webp", "cooked/icon.qva"},
        {"fonts/ui.ttf", "cooked/fonts/ui.qva"},
        {"sky.hdr", "cooked/sky.qva"},
        {"models/hero.glb", "cooked/models/hero/hero.qva"},
        {"assets/hero.vrm", "cooked/hero/hero.qva"},
        {"data/menu.qvt", "cooked/data/menu.qva"},
        {"assets/a.qvt.qvt", "cooked/a.qva.qva"},
        {"shaders/sky.glsl", "cooked/shaders/sky_vulkan.qva"},  // the Vulkan backend cooks it
        {"ui/ICON.PNG", "ui/ICON.PNG"},
        {"noext", "noext"},
        {"dir.png/file", "dir.png/file"},
    };
    // A match adds the cooked/ folder and swaps the extension; a model also gets a folder of its
    // own name, so hero.glb ends at hero/hero.qva. Without a match the path comes back untouched,
    // without even the cooked/ prefix: matching is case-sensitive, and the dot in "dir.png/file"
    // belongs to a folder.
    for (const Case& c : cases) EXPECT_EQ(extension(sys, c.path), c.out) << c.path;
    asset_system_destroy(sys);
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    // With the mappers off, the same icon path that was rewritten above must come back as it went
    // in.
    d.no_source_extensions = 1;
    make_with(d);
    EXPECT_EQ(extension(sys, "ui/icon.png"), "ui/icon.png");
    EXPECT_EQ(asset_find_source_extension(sys, "ui/icon.png"), nullptr);
}

// Serialises (cooked path, source path) rows into catalog bytes. `type` only feeds the element
// hash of the entry array, so passing another name gives a blob whose header is right but whose
// entries have the wrong layout.
std::string make_catalog(const std::vector<std::pair<std::string, std::string>>& rows,
                         const char* type = "AssetCatalogEntryBlob") {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    AssetCatalogBlob* root = (AssetCatalogBlob*)blob_builder_alloc(&b, sizeof(AssetCatalogBlob), 8);
    // `items` is written to while strings are still being added to the builder, so this relies on
    // the array staying in place as the blob grows.
    AssetCatalogEntryBlob* items = (AssetCatalogEntryBlob*)blob_builder_alloc_array(
        &b, &root->entries, sizeof(AssetCatalogEntryBlob), 8, blob_type_hash(type), (u32)rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        items[i].type_id = 100 + i;
        blob_builder_string(&b, &items[i].path, rows[i].first.c_str(), (u32)rows[i].first.size());
        blob_builder_string(&b, &items[i].source_path, rows[i].second.c_str(), (u32)rows[i].second.size());
    }
    // The header is written once the last string is in, and the bytes are copied to `out` before
    // the arena goes away.
    blob_write_header(&root->header, &b, "AssetCatalogBlob");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

TEST_F(AssetsTest, the_catalog_is_indexed_once_ready_and_names_the_sources) {
    std::vector<std::pair<std::string, std::string>> rows;
    // Twenty cooked paths share one source, so rows can only be told apart by cooked path. The
    // last is c19, which makes c20 the nearest name that must be missing.
    for (int i = 0; i < 20; i++) rows.push_back({"cooked/c" + std::to_string(i) + ".qva", "src/c.qvt"});
    rows.push_back({"cooked/ui/menu.qva", "@engine/ui/menu.qvt"});
    rows.push_back({"cooked/mod.qva", "@module:x/mod.qvt"});
    rows.push_back({"cooked/bare.qva", "@engine"});
    write("cooked/catalog.qva", make_catalog(rows));
    // There is no project file here, so the folder holding qvsdk.qvt becomes the @engine root.
    write("engine_sdk/qvsdk.qvt", "sdk");
    AssetSystemCreateDesc d = {};
    make_with(d);
    // No tick has run yet, so even a listed path is reported as not contained.
    EXPECT_FALSE(asset_catalog_indexed(sys));
    EXPECT_FALSE(asset_catalog_contains(sys, "cooked/c3.qva"));
    settle();
    ASSERT_TRUE(asset_catalog_indexed(sys));
    for (auto& row : rows) EXPECT_TRUE(asset_catalog_contains(sys, row.first.c_str())) << row.first;
    EXPECT_FALSE(asset_catalog_contains(sys, "cooked/c20.qva"));
    EXPECT_EQ(mapped(sys, "c7.qva"), "cooked/c7.qva") << "listed: no disk needed";

    TestArena arena;
    Allocator a;
    arena_allocator(&a, arena.arena);
    struct Case {
        const char* path;
        const char* source;  // null: none
    } cases[] = {
        {"c3.qvt", "src/c.qvt"}, {"ui/menu.qvt", "engine_sdk/ui/menu.qvt"},
        {"mod.qvt", nullptr},   // no such module root
        {"bare.qvt", nullptr},  // a root name without '/'
        {"absent.qvt", nullptr}, {"", nullptr},
    };
    // A lookup goes from the request to its cooked row and then through the roots: "ui/menu.qvt"
    // finds cooked/ui/menu.qva, whose source "@engine/ui/menu.qvt" resolves to
    // engine_sdk/ui/menu.qvt.
    for (const Case& c : cases) {
        const char* got = asset_catalog_source_path(sys, c.path, &a);
        if (c.source)
            EXPECT_STREQ(got, c.source) << c.path;
        else
            EXPECT_EQ(got, nullptr) << c.path;
    }
    // The result is 1 only for a cooked path not yet known. The catalog already lists c3, hence 0,
    // yet this first redirect still takes the place of src/c.qvt; the second one does not displace
    // it.
    EXPECT_EQ(asset_add_redirect(sys, "cooked/c3.qva", 9, "elsewhere/c3.qvt"), 0u);
    EXPECT_EQ(asset_add_redirect(sys, "cooked/c3.qva", 10, "ignored.qvt"), 0u) << "one row per cooked path";
    EXPECT_EQ(asset_add_redirect(sys, "cooked/other.qva", 0, ""), 1u);
    EXPECT_STREQ(asset_catalog_source_path(sys, "c3.qvt", &a), "elsewhere/c3.qvt");
    // A redirect with an empty source counts as having none: the comparison passes only for a null
    // result, not for "".
    EXPECT_STREQ(asset_catalog_source_path(sys, "other.qvt", &a), nullptr);
}

// The index is built once and read for the system's life, while the catalog's own entry may get
// new data and its old bytes go back to the heap, where the next read of that size lands.
TEST_F(AssetsTest, the_catalog_index_outlives_new_data_for_the_catalog) {
    // The two catalogs differ only in letters, which keeps their sizes equal. The zero-filled file
    // gets that size too, so its read can reuse the block the first catalog gave back.
    std::string first = make_catalog({{"cooked/aa.qva", "src/aa.qvt"}});
    std::string second = make_catalog({{"cooked/bb.qva", "src/bb.qvt"}});
    ASSERT_EQ(first.size(), second.size());
    write("cooked/catalog.qva", first);
    write("cooked/same_size.bin", std::string(first.size(), '\0'));
    AssetSystemCreateDesc d = {};
    make_with(d);
    settle();
    ASSERT_TRUE(asset_catalog_indexed(sys));

    // The system keeps this very pointer, as the asset_get_blob check shows, so the bytes come
    // from its own heap and the test does not free them.
    void* data = asset_heap_alloc(sys, second.size());
    memcpy(data, second.data(), second.size());
    AssetHandle catalog = asset_set_blob(sys, "catalog.qva", data, (u32)second.size(), "AssetCatalogBlob");
    EXPECT_EQ(asset_get_blob(sys, catalog), data);
    // If the index still pointed into the old catalog bytes, this read could turn its paths into
    // zeros and the lookups below would fail.
    AssetHandle zeros = load("same_size.bin", true);
    settle();
    ASSERT_TRUE(asset_is_ready(sys, zeros));

    EXPECT_TRUE(asset_catalog_contains(sys, "cooked/aa.qva")) << "the index is never rebuilt";
    EXPECT_FALSE(asset_catalog_contains(sys, "cooked/bb.qva"));
    TestArena arena;
    Allocator a;
    arena_allocator(&a, arena.arena);
    EXPECT_STREQ(asset_catalog_source_path(sys, "aa.qvt", &a), "src/aa.qvt");
    asset_release(sys, zeros);
    asset_release(sys, catalog);
}

TEST_F(AssetsTest, a_catalog_of_the_wrong_layout_is_refused_without_stopping) {
    write("cooked/catalog.qva", make_catalog({{"cooked/a.qva", "a.qvt"}}, "SomethingElse"));
    AssetSystemCreateDesc d = {};
    make_with(d);
    // The capture starts before the first tick, since the catalog is refused during settle().
    TestLogCapture log;
    settle();
    // One more step after the system is idle gives a repeated complaint the chance to appear.
    asset_system_tick(sys);
    EXPECT_FALSE(asset_catalog_indexed(sys));
    u32 lines = 0;
    for (const auto& l : log.lines) lines += l.message.find("catalog.qva") != std::string::npos;
    EXPECT_EQ(lines, 1u) << "said once, not every step";
}

TEST_F(AssetsTest, source_roots_come_from_the_project_and_module_files) {
    TestArena arena;
    Allocator a;
    arena_allocator(&a, arena.arena);
    // Flattens the roots to "name=path;" in list order, so each case checks names, paths, order
    // and count with one string.
    auto roots_text = [&](const char* file) {
        AssetSourceRoots roots = asset_source_roots_load(file, &a);
        std::string out;
        for (u32 i = 0; i < roots.count; i++) out += std::string(roots.items[i].name) + "=" + roots.items[i].path + ";";
        return out;
    };
    // Only this module names itself. The folder without a module file and the one whose file does
    // not parse fall back to their folder names, and the empty entry in the project's list is
    // skipped.
    write("mods/ui/module.qvt", "---\nname \"widgets\"\n");
    write("mods/plain/readme.txt", "no module file");
    write("mods/broken/module.qvt", "not typed text\n");
    write("sdk/qvsdk.qvt", "sdk");
    struct Case {
        const char* name;
        const char* project;  // null: no project file
        const char* roots;
    } cases[] = {
        {"engine_and_modules",
         "---\nengine \"../engine//\"\nmodules 4 \"mods/ui\" \"mods/plain/\" \"\" \"mods/broken\"\n",
         "@engine=../engine;@module:widgets=mods/ui;@module:plain=mods/plain;@module:broken=mods/broken;"},
        {"engine_is_here", "---\nengine \".\"\n", ""},
        {"no_engine_field", "---\nmodules 1 \"mods/ui\"\n", "@engine=sdk;@module:widgets=mods/ui;"},
        {"no_project", nullptr, "@engine=sdk;"},
        {"unparsable", "engine \"x\" but no header\n", "@engine=sdk;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own file name, so "no_project" cannot pick up a project written by an
        // earlier case.
        std::string file = std::string(c.name) + ".qvt";
        if (c.project) write(file, c.project);
        TestLogCapture log;
        EXPECT_EQ(roots_text(file.c_str()), c.roots);
        // The whole message is compared, project file name included, so a line about mods/broken
        // does not count. A missing project file stays silent; only one that fails to parse is
        // reported.
        bool complained = false;
        for (const auto& l : log.lines)
            complained |=
                l.message ==
                "assets: " + file + " does not parse; catalog sources under the engine and modules will not resolve";
        EXPECT_EQ(complained, std::string(c.name) == "unparsable");
    }
    // This comes last because the folder turns off the fallback to sdk/, which the cases above
    // depend on; sdk/qvsdk.qvt is still there.
    os_directory_create("src/engine");
    EXPECT_EQ(roots_text("none.qvt"), "") << "the engine's own tree needs no engine root";
}

TEST_F(AssetsTest, a_fetched_file_with_a_long_path_is_written_under_its_own_name_only) {
    // Five folders of 200 bytes: a neighbour whose path is the first 1099 bytes of the written one.
    std::string dir = "cooked/";
    // With "cooked/" this gives 7 + 5 * 201 = 1012 bytes, so 87 letters fill the neighbour up to
    // 1099 and the target is 1108 bytes long. Each single name stays under 255 bytes.
    for (int i = 0; i < 5; i++) dir += std::string(200, (char)('a' + i)) + "/";
    std::string neighbour = dir + std::string(1099 - dir.size(), 'm');
    std::string target = neighbour + "_lod1.qva";
    // The neighbour exists before the write, so a path cut off at 1099 bytes would visibly replace
    // its content.
    write(neighbour, "neighbour");
    ASSERT_EQ(asset_write_file_atomic(target.c_str(), "fetched", 7), 1u);
    TestArena arena;
    OsFileData got = os_read_file(target.c_str(), arena.get());
    EXPECT_EQ(std::string((const char*)got.data, got.size), "fetched");
    OsFileData kept = os_read_file(neighbour.c_str(), arena.get());
    EXPECT_EQ(std::string((const char*)kept.data, kept.size), "neighbour") << "the neighbour is left alone";
    // The folder is passed without its trailing slash. Neighbour and target make two files; a
    // leftover temporary would be a third.
    OsPathList left = os_list_files(dir.substr(0, dir.size() - 1).c_str(), nullptr, arena.get());
    EXPECT_EQ(left.count, 2u) << "no temporary file stays behind";
}

TEST(AssetSourceRoots, resolve_relative_and_trim) {
    TestArena arena;
    Allocator a;
    arena_allocator(&a, arena.arena);
    // The module folder lies inside the engine folder, so a path below it matches both roots.
    char engine_name[] = "@engine", engine_path[] = "../sdk", mod_name[] = "@module:ui", mod_path[] = "../sdk/mods/ui";
    AssetSourceRoot items[] = {{engine_name, engine_path}, {mod_name, mod_path}};
    AssetSourceRoots roots = {items, 2};
    struct {
        const char* path;
        const char* out;
    } resolve[] = {
        {"@engine/a/b.qvt", "../sdk/a/b.qvt"},
        {"@module:ui/w.qvt", "../sdk/mods/ui/w.qvt"},
        {"plain/x.qvt", "plain/x.qvt"},
        {"@engine", nullptr},
        {"@nothing/x", nullptr},
    };
    // A root name needs a '/' and a known root, otherwise the result is null; a path without '@'
    // passes through unchanged.
    for (auto& c : resolve) {
        const char* got = asset_source_root_resolve(&roots, c.path, &a);
        if (c.out)
            EXPECT_STREQ(got, c.out) << c.path;
        else
            EXPECT_EQ(got, nullptr) << c.path;
    }
    struct {
        const char* path;
        const char* out;
    } relative[] = {
        {"../sdk/a/b.qvt", "@engine/a/b.qvt"},
        {"..\\sdk\\mods\\ui\\w.qvt", "@module:ui/w.qvt"},  // the longest folder wins
        {"../sdkx/a.qvt", "../sdkx/a.qvt"},
        {"other\\y.qvt", "other/y.qvt"},
    };
    // A root matches whole folder names only, so "../sdkx" is not under "../sdk". Backslashes
    // become slashes even when no root matches.
    for (auto& c : relative) EXPECT_STREQ(asset_source_root_relative(&roots, c.path, &a), c.out) << c.path;
    EXPECT_STREQ(asset_path_trim("a/b//\\", &a), "a/b");
    // A path made only of separators trims to null, not to an empty string.
    EXPECT_EQ(asset_path_trim("//", &a), nullptr);
}

}  // namespace
