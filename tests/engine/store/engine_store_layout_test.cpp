// Tests of the install root's layout: versions and components listed from real manifests and
// receipts in a temporary root, the installed test and folder names, the appended installed size,
// the settings file, the natural version order, and the path and file-name rules.
#include <string.h>

#include "engine/store/engine_store.h"
#include "engine/store/internal/engine_store_internal.h"
#include "engine/store/self_update.h"
#include "engine_store_test_util.h"
#include "lib/data/qvtext.h"
#include "lib/string_builder.h"
#include "support/test_small_disk.h"

namespace {

// The tests drive the store's functions with real files: text from the manifest and receipt
// helpers is written below a temporary root, then a store call reads the folder back. Results come
// out of a test arena, so the pointers in them are used while that arena is in scope. Bad input is
// checked twice, by the return value and by the captured log line, since some cases must be
// reported and others must stay silent. Rule tests for names, paths and versions run tables of
// cases and print the failing one.
TEST(EngineStoreLayout, versions_listed_from_manifests_and_bad_folders_skipped) {
    StoreRoot root;
    TestLogCapture log;
    // Folders whose names start with a dot must be passed over without a log line, unlike the
    // folder "empty" below, which is reported.
    os_directory_create(root.at(".staging/1.0").c_str());
    os_directory_create(root.at(".trash/x").c_str());
    TestArena a;
    EngineStoreVersionList list = {};
    ASSERT_EQ(engine_store_list_versions(root.path.c_str(), &list, a.get()), 1);
    EXPECT_EQ(list.count, 0u);
    EXPECT_TRUE(log.lines.empty()) << log.last();

    store_write(root.at("1.2/qvsdk.qvt"), store_manifest_text("1.2"));
    // The two receipts of 1.2 carry sizes 100 and 23, so the version's size must come out as 123.
    store_write(root.at("1.2/components/core.qvt"), store_receipt_text("core", {"bin/qvbuild"}, {}, 100));
    store_write(root.at("1.2/components/docs.qvt"), store_receipt_text("docs", {"docs/a"}, {}, 23));
    store_write(root.at("1.3-source/qvsdk.qvt"), store_manifest_text("1.3", "source"));
    store_write(root.at("1.3-source/components/core.qvt"), store_receipt_text("core", {"x"}, {}, 5));
    // This receipt is written without a size. Adding up the rest would give 5, a figure too low,
    // so the whole version must report 0.
    store_write(root.at("1.3-source/components/tools.qvt"), store_receipt_text("tools", {"y"}));
    os_directory_create(root.at("empty").c_str());
    store_write(root.at("broken/qvsdk.qvt"), "type QvSdkManifest\nversion 1\nno separator\n");
    // Folders that can't be read are skipped one by one; the call still returns 1 and the good
    // versions are kept.
    ASSERT_EQ(engine_store_list_versions(root.path.c_str(), &list, a.get()), 1);
    ASSERT_EQ(list.count, 2u);
    // The listing promises no order, so the entry for 1.2 is looked up by its version and the
    // other one is taken as 1.3.
    const EngineStoreVersionInfo* v12 = strcmp(list.items[0].version, "1.2") == 0 ? &list.items[0] : &list.items[1];
    const EngineStoreVersionInfo* v13 = v12 == &list.items[0] ? &list.items[1] : &list.items[0];
    EXPECT_STREQ(v12->mode, "precompiled");
    EXPECT_STREQ(v12->platform, "linux");
    EXPECT_EQ(v12->installed_bytes, 123u) << "the receipts' sum";
    // The version comes from the manifest, without the "-source" that the folder name carries.
    EXPECT_STREQ(v13->version, "1.3");
    EXPECT_STREQ(v13->mode, "source");
    EXPECT_EQ(v13->installed_bytes, 0u) << "one receipt without a size: unknown";
    EXPECT_TRUE(store_logged(log, "engine_store: " + root.at("empty") + " missing qvsdk.qvt — skipping"));
    EXPECT_TRUE(store_logged(log, "engine_store: " + root.at("broken") + " has a corrupt qvsdk.qvt — skipping"));
}

TEST(EngineStoreLayout, list_grows_from_eight_by_doubling) {
    StoreRoot root;
    // Nine folders are one more than the first capacity of 8, which forces one doubling to 16. All
    // the manifests name version "1", so this also shows that equal versions are not merged.
    for (int i = 0; i < 9; i++) store_write(root.at("1." + std::to_string(i) + "/qvsdk.qvt"), store_manifest_text("1"));
    TestArena a;
    EngineStoreVersionList list = {};
    engine_store_list_versions(root.path.c_str(), &list, a.get());
    EXPECT_EQ(list.count, 9u);
    EXPECT_EQ(list.capacity, 16u);
}

TEST(EngineStoreLayout, installed_test_and_folder_names_of_source_installs) {
    StoreRoot root;
    TestArena a;
    store_write(root.at("1.2-source/qvsdk.qvt"), store_manifest_text("1.2", "source"));
    store_write(root.at("1.2/qvsdk.qvt"), store_manifest_text("1.2", "source"));
    store_write(root.at("2.0/qvsdk.qvt"), store_manifest_text("2.0"));
    store_write(root.at("2.1/qvsdk.qvt"), store_manifest_text("2.0"));
    // A folder counts as installed when its name equals the one its manifest leads to: the
    // version, plus "-source" in source mode. So folder 1.2 with a source manifest of 1.2 leads to
    // "1.2-source" and gives 0.
    struct Case {
        const char* dir;
        i32 installed;
        const char* pins;
    } cases[] = {
        {"1.2-source", 1, "a source install in its suffixed folder"},
        {"1.2", 0, "a source manifest does not name the plain folder"},
        {"2.0", 1, "a precompiled install"},
        {"2.1", 0, "a folder whose manifest names another version"},
        {"3.0", 0, "no folder"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine_store_version_installed(root.path.c_str(), c.dir, nullptr, a.get()), c.installed) << c.pins;

    EXPECT_EQ(store_string(engine_store_source_name(a.get(), "1.2", 1)), "1.2-source");
    // The suffix is not added a second time to a name that already has it.
    EXPECT_EQ(store_string(engine_store_source_name(a.get(), "1.2-source", 1)), "1.2-source");
    EXPECT_EQ(store_string(engine_store_source_name(a.get(), "1.2", 0)), "1.2");
    EXPECT_EQ(store_string(engine_store_install_dir_name(a.get(), root.path.c_str(), "2.0", 0)), "2.0");
    // A version that already ends in "-source", asked as a source install: its own name is taken
    // unless only the doubly suffixed folder exists.
    EXPECT_EQ(store_string(engine_store_install_dir_name(a.get(), root.path.c_str(), "9-source", 1)), "9-source");
    // A bare folder without a manifest is enough to change the answer; the choice of name depends
    // on the folder existing.
    os_directory_create(root.at("9-source-source").c_str());
    EXPECT_EQ(store_string(engine_store_install_dir_name(a.get(), root.path.c_str(), "9-source", 1)),
              "9-source-source");
}

TEST(EngineStoreLayout, components_listed_with_capacity_sizes_and_bad_receipts) {
    StoreRoot root;
    TestLogCapture log;
    TestArena a;
    EngineStoreComponentInfo out[8];
    // Starts at 0 so that the 1 expected below must have been set by the call. It tells a version
    // that is not there from one with no components, as both return 0.
    u32 missing = 0;
    EXPECT_EQ(engine_store_list_components(root.path.c_str(), "1.2", out, 8, &missing), 0u);
    EXPECT_EQ(missing, 1u);
    store_write(root.at("1.2/bin/tool"), std::string(1000, 'x'));
    store_write(root.at("1.2/bin/lib"), std::string(24, 'x'));
    // With no size in the receipt, the files are measured: 1000 + 24 = 1024. The absent "gone"
    // adds no bytes but still counts among the 3 files.
    store_write(root.at("1.2/components/core.qvt"), store_receipt_text("core", {"bin/tool", "bin/lib", "gone"}));
    store_write(root.at("1.2/components/bad.qvt"), "type QvComponentReceipt\nversion 1\nfiles oops\n");
    ASSERT_EQ(engine_store_list_components(root.path.c_str(), "1.2", out, 8, &missing), 1u);
    EXPECT_EQ(missing, 0u);
    EXPECT_STREQ(out[0].name, "core");
    EXPECT_EQ(out[0].file_count, 3u);
    EXPECT_EQ(out[0].installed_bytes, 1024u) << "measured from the files that exist";
    EXPECT_TRUE(
        store_logged(log, "engine_store: " + root.at("1.2/components/bad.qvt") + " has a corrupt component receipt"));

    // Five receipts against room for two: the return value is the number of entries filled in, not
    // the number found. The missing flag may be null.
    for (int i = 0; i < 5; i++)
        store_write(root.at("5/components/c" + std::to_string(i) + ".qvt"), store_receipt_text("c", {"f"}, {}, 1));
    EXPECT_EQ(engine_store_list_components(root.path.c_str(), "5", out, 2, nullptr), 2u);
}

TEST(EngineStoreLayout, receipts_and_manifests_written_by_the_type_table_read_back) {
    // The type table finds types by name, so they have to be registered before the lookups below.
    store_register_types();
    TestArena a;
    std::string text = store_receipt_text("core", {"bin/qvbuild", "a b/c"}, {"share/x"}, 77);
    u32 size = 0;
    // The text is cooked into a blob, written out as text and cooked again; fields that survive
    // both passes show that writer and reader agree.
    const QvComponentReceipt* r = (const QvComponentReceipt*)qvtext_cook_blob(
        String{text.data(), (u32)text.size()}, type_table_get("QvComponentReceipt"), &size, a.get());
    ASSERT_NE(r, nullptr) << text;
    EXPECT_EQ(r->installed_bytes, 77u);
    ASSERT_EQ(blob_ptr_count(&r->files), 2u);
    // The cast binds before the addition, so + 1 steps to the second string of the list. Its space
    // shows that an entry is not split at blanks.
    EXPECT_STREQ(blob_string_text((const StringBlob*)blob_rel_resolve(&r->files.offset) + 1), "a b/c");
    StringBuilder sb = sb_create(4096, a.get());
    ASSERT_EQ(qvtext_write(&sb, type_table_get("QvComponentReceipt"), r, 1), 1);
    std::string again(sb_cstr(&sb), sb_len(&sb));
    const QvComponentReceipt* back = (const QvComponentReceipt*)qvtext_cook_blob(
        String{again.data(), (u32)again.size()}, type_table_get("QvComponentReceipt"), &size, a.get());
    ASSERT_NE(back, nullptr) << again;
    EXPECT_EQ(back->installed_bytes, 77u);
    EXPECT_EQ(blob_ptr_count(&back->prune_dirs), 1u);
}

TEST(EngineStoreLayout, installed_size_appended_with_or_without_a_final_line_feed) {
    StoreRoot root;
    TestArena a;
    const std::string plain = store_receipt_text("core", {"f"});
    struct Case {
        std::string text;
        const char* pins;
    } cases[] = {{plain, "ends with a line feed"}, {plain.substr(0, plain.size() - 1), "ends without one"}};
    // Both starting texts must end up as the same file. Without the final line feed one has to be
    // added first, or the new field would run into the last line.
    for (const Case& c : cases) {
        std::string path = root.at("r.qvt");
        store_write(path, c.text);
        ASSERT_EQ(es_append_installed_bytes(path.c_str(), 4096), 1);
        std::string expected = plain + "installed_bytes 4096\n";
        EXPECT_EQ(store_read(path), expected) << c.pins;
        u32 status = 9;
        // Reading the record back proves that the appended line is parsed as a field and is not
        // just present in the file.
        const QvComponentReceipt* r = (const QvComponentReceipt*)es_read_record(
            path.c_str(), type_table_get("QvComponentReceipt"), a.get(), &status);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->installed_bytes, 4096u);
    }
    EXPECT_EQ(es_append_installed_bytes(root.at("absent.qvt").c_str(), 1), 1) << "no receipt: nothing to record";
}

TEST(EngineStoreLayout, settings_file_written_and_read_back) {
    StoreRoot root;
    TestArena a;
    std::string path = root.at("cfg/hub.qvt");
    // The null field is accepted and reads back as an empty string of length 0.
    EngineStoreHubConfigValues v = {"1.2", nullptr, "precompiled with docs"};
    ASSERT_EQ(engine_store_hub_config_write(path.c_str(), &v), 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // on the header.
    EXPECT_EQ(store_read(path).rfind("type QvHubConfig\nversion 1\n---\n", 0), 0u) << store_read(path);
    const QvHubConfig* c = nullptr;
    ASSERT_EQ(engine_store_hub_config_read(path.c_str(), &c, a.get()), 1);
    EXPECT_STREQ(blob_string_text(&c->default_version), "1.2");
    EXPECT_EQ(c->last_seen_utc.len, 0u);
    EXPECT_STREQ(blob_string_text(&c->install_choice), "precompiled with docs");

    TestLogCapture log;
    // A missing settings file is a normal state and returns 0 without a log line; a file that
    // can't be parsed also returns 0 but is logged.
    EXPECT_EQ(engine_store_hub_config_read(root.at("none.qvt").c_str(), &c, a.get()), 0);
    EXPECT_TRUE(log.lines.empty());
    store_write(root.at("bad.qvt"), "type QvHubConfig\n");
    EXPECT_EQ(engine_store_hub_config_read(root.at("bad.qvt").c_str(), &c, a.get()), 0);
    EXPECT_TRUE(store_logged(log, "engine_store: failed to parse " + root.at("bad.qvt")));
}

// A settings file that cannot be written whole (the disk is full) leaves the one before it as it
// was: the user's default version is not lost to a half-written file.
TEST(EngineStoreLayout, settings_file_kept_whole_when_the_disk_is_full) {
    StoreRoot root;
    // Declared after root, so it is destroyed first, while the folder it lies in still exists.
    TestSmallDisk disk(root.at("small"), 64);
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    std::string path = disk.path + "/hub.qvt";
    EngineStoreHubConfigValues old_values = {"1.2", "2026-12-01", "precompiled"};
    ASSERT_EQ(engine_store_hub_config_write(path.c_str(), &old_values), 1);
    // Fill what is left of the disk.
    {
        int fd = open((disk.path + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        // Short writes keep the loop going; it ends once a write adds nothing or fails, when no
        // more data fits.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    // Eight blocks of 4096 bytes, far too much to slip into space left over in a partly used
    // block.
    const std::string long_choice(32768, 'c');
    EngineStoreHubConfigValues new_values = {"1.3", "2026-12-02", long_choice.c_str()};
    TestLogCapture log;
    EXPECT_EQ(engine_store_hub_config_write(path.c_str(), &new_values), 0);
    TestArena a;
    const QvHubConfig* c = nullptr;
    ASSERT_EQ(engine_store_hub_config_read(path.c_str(), &c, a.get()), 1);
    EXPECT_STREQ(blob_string_text(&c->default_version), "1.2");
    EXPECT_STREQ(blob_string_text(&c->install_choice), "precompiled");
    TestArena listing;
    // The two files are hub.qvt and filler; a third would be a leftover of the failed write.
    EXPECT_EQ(os_list_files(disk.path.c_str(), "", listing.get()).count, 2u) << "no temporary file left";
}

TEST(EngineStoreLayout, versions_compare_in_natural_order) {
    // Runs of 30 and 29 nines exceed a 64-bit integer, which holds at most 20 digits, so digit
    // runs can't be compared by converting them.
    std::string digits30(30, '9'), digits29(29, '9');
    // Digit runs compare by value (10 over 9, 001 equal to 1), and a text that merely continues
    // another sorts after it, which puts 1.2.0-rc1 above 1.2.0. Letters keep their case: "a" is
    // above "B". The byte 0x80 must sort above "a", which fails if bytes are compared as signed
    // chars.
    struct Case {
        const char* a;
        const char* b;
        i32 expected;
    } cases[] = {
        {"1.10", "1.9", 1},        {"1.2", "1.2", 0}, {"001.2", "1.2", 0}, {"1.2", "1.2.1", -1},
        {"1.2.0-rc1", "1.2.0", 1}, {"", "", 0},       {"", "1", -1},       {"a", "B", 1},
        {"1.0", "1", 1},           {"2", "10", -1},   {"\x80", "a", 1},    {digits30.c_str(), digits29.c_str(), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine_store_version_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign exactly, as sorting relies on a consistent
        // order.
        EXPECT_EQ(engine_store_version_compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(EngineStoreLayout, safe_relative_paths) {
    struct Case {
        // Held as a string with a length because two rows contain a zero byte: read as a C string,
        // "a\0b" would pass as plain "a". Two dots are refused as a whole path segment, even in
        // "a/.." which stays inside, while "a..b" and "..." are ordinary names. The 0x01 row is
        // split into two literals because the hex escape would otherwise take in the "b".
        std::string path;
        i32 safe;
    } cases[] = {
        {"a/b", 1},
        {"a..b/c", 1},
        {"...x", 1},
        {"a/.../b", 1},
        {"", 0},
        {"../x", 0},
        {"a/../../x", 0},
        {"a/..", 0},
        {"..", 0},
        {"/etc", 0},
        {"D:x", 0},
        {"a\\b", 0},
        {std::string("..\0x", 4), 0},
        {std::string("a\0b", 3), 0},
        {"a\x01"
         "b",
         0},
        {"tab\tname", 0},
        {"line\nname", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine_store_path_is_safe(c.path.data(), (u32)c.path.size()), c.safe) << c.path;
}

TEST(EngineStoreLayout, file_names_from_outside) {
    // The longest accepted name has 64 characters; these two sit on either side of the limit.
    std::string long_name(65, 'a'), max_name(64, 'a');
    // "." and ".." are refused although a dot is an allowed character, because they name folders.
    struct Case {
        std::string name;
        i32 safe;
    } cases[] = {
        {"a.b-c_D9", 1},
        {max_name, 1},
        {"core.zip", 1},
        {"", 0},
        {long_name, 0},
        {"a/b", 0},
        {"a b", 0},
        {".", 0},
        {"..", 0},
        {"a\\b", 0},
        {std::string("a\0", 2), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(self_update_name_is_safe(c.name.data(), (u32)c.name.size()), c.safe) << c.name;
    // A null pointer is refused even when the length claims 3 characters.
    EXPECT_EQ(self_update_name_is_safe(nullptr, 3), 0);
}

TEST(EngineStoreLayout, text_equal_ignoring_ascii_case_only) {
    EXPECT_EQ(engine_store_text_equal_nocase("AbC", 3, "aBc", 3), 1);
    EXPECT_EQ(engine_store_text_equal_nocase("abc", 3, "abcd", 4), 0);
    // These are the UTF-8 bytes of "À" and "à". Their second bytes differ by 0x20, just as ASCII
    // cases do, so folding by that bit without checking for a letter would wrongly call them
    // equal.
    EXPECT_EQ(engine_store_text_equal_nocase("\xc3\x80", 2, "\xc3\xa0", 2), 0);
}

}  // namespace
