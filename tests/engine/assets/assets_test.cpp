// Tests of the asset system over real files in a temporary folder and a loopback HTTP server:
// loads with dependencies, reference counts and release, corrupt blobs, path escapes, many lanes.
#include "engine/assets/assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "engine/assets/asset_material_deps.h"
#include "engine/assets/asset_model_material.h"
#include "engine/assets/asset_test_support.h"
#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_thread.h"
#include "support/test_log_capture.h"

// The asset system enters itself in the engine's registry, which lives with the application
// interface; this binary is its own application.
const QvAppConfig qv_app_config = {.name = "asset tests"};

namespace {
// One blob with two dependencies goes through its whole life: queued, ready, shared, released.
// Requested names carry no folder. A blob is found under cooked/ and the plain file img.bin under
// assets/, so asset_get_path reports where the bytes came from rather than what was asked.
TEST_F(AssetsTest, loads_from_a_folder_with_dependencies_and_frees_on_the_last_release) {
    write("cooked/a.qva", make_blob({"b.qva", "img.bin"}));
    write("cooked/b.qva", make_blob({}));
    write("assets/img.bin", "pixels");
    make();
    Calls calls;
    // Passing &calls as the user pointer lets count_call record how often it ran and with which
    // handle and data. The request itself only queues the work; settle() runs the steps that
    // finish it.
    AssetHandle a = load("a.qva", false, count_call, &calls);
    EXPECT_EQ(asset_get_blob(sys, a), nullptr) << "nothing is usable before a step ran";
    settle();
    ASSERT_EQ(asset_get_state(sys, a), (u32)ASSET_STATE_READY);
    EXPECT_STREQ(asset_get_path(sys, a), "cooked/a.qva");
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.handle, a);
    TestRefBlob* root = (TestRefBlob*)asset_get_blob(sys, a);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(calls.blob, root);
    BlobAssetRef* refs = (BlobAssetRef*)blob_rel_resolve(&root->refs);
    // The refs array keeps the order of the list given to make_blob, so refs[0] is b.qva and
    // refs[1] is img.bin. By the time the holder is ready, loading has written the handles of both
    // into the blob.
    AssetHandle b = refs[0].handle, img = refs[1].handle;
    EXPECT_TRUE(asset_is_ready(sys, b));
    ASSERT_TRUE(asset_is_ready(sys, img));
    EXPECT_EQ(memcmp(asset_get_blob(sys, img), "pixels", 6), 0);
    EXPECT_STREQ(asset_get_path(sys, img), "assets/img.bin");
    EXPECT_EQ(asset_find_handle_by_path(sys, "b.qva"), b);

    // A second request (with a leading slash) shares the entry and is answered at once.
    Calls again;
    AssetHandle a2 = load("/a.qva", false, count_call, &again);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(again.count, 1) << "a ready asset calls back inside the request";
    // Two requests of one path make two references, and each needs its own release.
    EXPECT_EQ(asset_get_refs(sys, a), 2u);
    EXPECT_NE(load("a.qva", true), a) << "raw and blob requests of one path are two entries";
    // The four entries are the blob a.qva, its dependencies b.qva and img.bin, and the raw a.qva.
    // The raw request's handle is dropped without a release, which is why one entry remains at the
    // end.
    EXPECT_EQ(asset_live_count(sys), 4u);

    // This release takes the count from 2 to 1, so the data has to stay usable. The next one takes
    // it to 0 and frees the entry together with its hold on b.qva and img.bin.
    asset_release(sys, a);
    EXPECT_TRUE(asset_is_ready(sys, a));
    asset_release(sys, a);
    EXPECT_EQ(asset_get_state(sys, a), 0u) << "the handle is stale after the last release";
    EXPECT_EQ(asset_get_blob(sys, a), nullptr);
    EXPECT_EQ(asset_get_state(sys, b), 0u) << "dependencies go with their last holder";
    EXPECT_EQ(asset_live_count(sys), 1u) << "only the raw request is left";
}

// Thirteen broken blobs are loaded beside one good blob. Each must end as failed, with a log line
// naming both its file and its reason, while the good one still becomes ready.
TEST_F(AssetsTest, corrupt_blobs_fail_only_their_own_entry) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    std::string good = make_blob({"x.bin"});
    // Returns a copy of the good blob with n bytes overwritten at one offset, so a case differs
    // from a loadable blob in that place alone. The range at to at + n must lie inside the blob,
    // as memcpy does not check it.
    auto patched = [&](size_t at, const void* value, size_t n) {
        std::string b = good;
        memcpy(&b[at], value, n);
        return b;
    };
    // A header size 8 bytes larger than the file really is.
    u64 big = good.size() + 8;
    u32 stale = QV_BLOB_ASSET_VERSION - 1;
    // Offsets count from the field that holds them. 1 << 20 lands about a megabyte behind the
    // field at 56, and -4096 lands at 56 - 4096 = -4040, before the blob begins. Both ends of the
    // bounds check are covered this way.
    i32 far = 1 << 20;
    i32 back = -4096;
    u32 wrong_hash = blob_type_hash("StringBlob");
    u32 odd_size = 20;
    // refs BlobPtr at 56; its first (only) element starts at 56 + offset.
    i32 refs_off;
    // Copied out with memcpy because the string's bytes are not an i32 object. Adding the offset
    // to the field's own position gives the first element, whose leading four bytes are in turn
    // the offset of its path text; the text_far case overwrites those.
    memcpy(&refs_off, &good[56], 4);
    size_t first_ref = 56 + refs_off;
    std::vector<Case> cases = {
        {"magic", patched(0, "NOTABLOB", 8), "magic mismatch. got 4778121577110982478 expected 23720122225086720"},
        {"version", patched(24, &stale, 4), "version mismatch. got 22 expected 23"},
        {"size", patched(8, &big, 8), "size mismatch"},
        {"short", good.substr(0, 40), "buffer len (40)< sizeof(BlobAssetHeader) (56)"},
        {"array_far", patched(56, &far, 4), "array outside the blob"},
        {"array_before", patched(56, &back, 4), "array outside the blob"},
        {"array_type", patched(56 + 12, &wrong_hash, 4), "element type mismatch"},
        {"array_size", patched(56 + 8, &odd_size, 4), "element size mismatch"},
        {"text_far", patched(first_ref, &far, 4), "text outside the blob"},
        {"escape_up", make_blob({"../secret.bin"}), "unsafe dependency path"},
        {"escape_abs", make_blob({"/etc/passwd.bin"}), "unsafe dependency path"},
        {"escape_backslash", make_blob({"a\\..\\b.bin"}), "unsafe dependency path"},
        {"escape_control", make_blob({"a\nb.bin"}), "unsafe dependency path"},
    };
    // The patched cases still name x.bin as their dependency. With the file present they can fail
    // only through their patch, and good.qva can become ready.
    write("assets/x.bin", "x");
    write("cooked/good.qva", good);
    for (const Case& c : cases) write(std::string("cooked/") + c.name + ".qva", c.bytes);
    make();
    // The capture has to exist before the requests and settle(), since the reasons are logged
    // while the entries load.
    TestLogCapture log;
    std::vector<AssetHandle> handles;
    for (const Case& c : cases) handles.push_back(load((std::string(c.name) + ".qva").c_str()));
    // Requested last, behind all the broken ones, so a failure that stopped the queue would show
    // here.
    AssetHandle ok = load("good.qva");
    settle();
    EXPECT_TRUE(asset_is_ready(sys, ok));
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(asset_get_state(sys, handles[i]), (u32)ASSET_STATE_FAILED);
        std::string want = std::string("cooked/") + cases[i].name + ".qva";
        bool logged = false;
        // Path and reason must stand in the same line. Several cases share a reason, such as
        // array_far and array_before, so the reason alone would not show which entry it belongs
        // to.
        for (const auto& l : log.lines)
            if (l.tag == "assets" && l.message.find(want) != std::string::npos &&
                l.message.find(cases[i].reason) != std::string::npos)
                logged = true;
        EXPECT_TRUE(logged) << "a line names the entry and the reason";
    }
    EXPECT_FALSE(os_file_exists("secret.bin"));
}

// A failure travels up from the dependency to the blob that needs it. The file a.qva is itself
// well formed; only gone.qva does not exist.
TEST_F(AssetsTest, a_missing_dependency_fails_its_holder_and_failed_requests_never_call_back) {
    write("cooked/a.qva", make_blob({"gone.qva"}));
    make();
    AssetHandle a = load("a.qva");
    settle();
    EXPECT_EQ(asset_get_state(sys, a), (u32)ASSET_STATE_FAILED);
    Calls calls;
    // The first request still holds the failed entry, so the second gets the same handle. Its
    // callback must run neither inside the request nor in the steps that follow, hence the second
    // settle().
    EXPECT_EQ(load("a.qva", false, count_call, &calls), a);
    settle();
    EXPECT_EQ(calls.count, 0);
}

// Asks for the path while the listener runs, which records whether the handle still resolved at
// that moment. The user pointer is the vector to append to and also the key by which the listener
// is removed later.
void note_release(AssetSystem* s, AssetHandle h, void* user) {
    std::vector<std::string>* seen = (std::vector<std::string>*)user;
    seen->push_back(asset_get_path(s, h) ? "live" : "gone");
}

// Keeps the data pointer and handle of each unloader call in order. The pointers serve for
// comparison only, because the memory behind them is freed after the call.
struct UnloadSeen {
    std::vector<std::pair<const void*, AssetHandle>> calls;
};
void note_unload(void* data, AssetHandle h, void* user) {
    ((UnloadSeen*)user)->calls.push_back({data, h});
}

TEST_F(AssetsTest, unloaders_get_the_data_at_the_last_release_and_leave_by_user) {
    write("cooked/a.qva", make_blob({"x.bin"}));
    write("assets/x.bin", "x");
    make();
    UnloadSeen first, second, model;
    // The order of these three matters. The unloader for &first sits in front of the others, so
    // removing it later leaves a hole that is not at the end, and the model entry in between must
    // not hear releases of another type.
    asset_system_add_unloader(sys, blob_type_hash("TestRefBlob"), note_unload, &first);
    asset_system_add_unloader(sys, blob_type_hash("ModelBlobAsset"), note_unload, &model);
    asset_system_add_unloader(sys, blob_type_hash("TestRefBlob"), note_unload, &second);
    AssetHandle a = load("a.qva");
    // A second reference to the same entry, so that the first release below is not the last and
    // must not reach an unloader.
    AssetHandle again = load("a.qva");
    settle();
    const void* data = asset_get_blob(sys, a);
    ASSERT_NE(data, nullptr);
    asset_release(sys, again);
    EXPECT_TRUE(first.calls.empty());
    asset_release(sys, a);
    // Asserted rather than expected, because the next lines index calls[0].
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(first.calls[0].first, data);  // still readable: the memory goes after the unloaders
    EXPECT_EQ(first.calls[0].second, a);
    EXPECT_EQ(second.calls.size(), 1u);
    EXPECT_TRUE(model.calls.empty());
    asset_system_remove_unloaders(sys, &first);  // the last entry moves into the hole: both others stay
    // The entry was freed, so this loads the blob afresh. Its release reaches the remaining
    // unloader of the type, taking second from 1 to 2, while first stays at 1.
    AssetHandle b = load("a.qva");
    settle();
    asset_release(sys, b);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(second.calls.size(), 2u);
}

// Listeners are picked by the blob's type hash. The raw x.bin is freed in the same release but has
// no such type, so seen grows by one and not by two.
TEST_F(AssetsTest, release_listeners_hear_the_last_release_of_their_type_only) {
    write("cooked/a.qva", make_blob({"x.bin"}));
    write("assets/x.bin", "x");
    make();
    std::vector<std::string> seen, other;
    asset_add_release_listener(sys, blob_type_hash("TestRefBlob"), note_release, &seen);
    asset_add_release_listener(sys, blob_type_hash("ModelBlobAsset"), note_release, &other);
    AssetHandle a = load("a.qva");
    AssetHandle again = load("a.qva");
    settle();
    asset_release(sys, again);
    EXPECT_TRUE(seen.empty());
    asset_release(sys, a);
    EXPECT_EQ(seen.size(), 1u) << "once, for the blob and not for its raw dependency";
    EXPECT_TRUE(other.empty());
    // Removal goes by the user pointer, not by type or function. The load and release after it
    // must leave seen at 1.
    asset_remove_release_listeners(sys, &seen);
    AssetHandle b = load("a.qva");
    settle();
    asset_release(sys, b);
    EXPECT_EQ(seen.size(), 1u);
    void* p = asset_heap_alloc(sys, 1000);
    ASSERT_NE(p, nullptr);
    // One byte more than the largest free block can never fit, so the heap must answer with null.
    // The size is asked for while p is still allocated.
    EXPECT_EQ(asset_heap_alloc(sys, asset_heap_largest_free(sys) + 1), nullptr);
    asset_heap_free(sys, p);
}

// Refusal of ".." works on whole path parts: "a..b/c" is fine because the dots are inside a name,
// while "a/.." is not. Empty paths, empty parts, a leading slash, "./", backslashes, a drive colon
// and control characters are refused as well.
TEST(AssetPaths, only_plain_relative_paths_are_safe) {
    // The literal with \x01 is split in two because a hex escape takes in as many hex digits as
    // follow. Written as one piece, "\x01b" would be the single character 0x1b.
    struct Case {
        const char* path;
        u32 safe;
    } cases[] = {
        {"a.qva", 1},
        {"dir/sub/a.qva", 1},
        {"a..b/c", 1},
        {"", 0},
        {"../a", 0},
        {"a/../../b", 0},
        {"a/..", 0},
        {"./a", 0},
        {"/abs", 0},
        {"a\\b", 0},
        {"a//b", 0},
        {"a\x01"
         "b",
         0},
        {"c:/x", 0},
        {"a/\x7f", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(asset_path_is_safe(c.path), c.safe) << c.path;
}

// Creates the system from a zeroed description instead of through make(), so the table is seen as
// it is without further settings: 27 rows in use out of 32.
TEST_F(AssetsTest, the_type_table_keeps_its_rows_in_order_and_marks_four) {
    AssetSystemCreateDesc d = {};
    sys = asset_system_create(&d);
    EXPECT_EQ(asset_type_count(sys), 27u);
    EXPECT_EQ(asset_type_capacity(sys), 32u);
    u32 marked = 0;
    for (const char* n : {"AnimationBlobAsset", "UIFontPageBlobAsset", "EntityChunkBlobAsset", "PrefabBlobAsset"}) {
        const AssetTypeDesc* row = asset_type_find(sys, blob_type_hash(n));
        ASSERT_NE(row, nullptr) << n;
        // The marks are added up, so four rows with a mark of 1 give the 4 expected below.
        marked += row->marked;
    }
    EXPECT_EQ(marked, 4u);
    EXPECT_EQ(asset_type_find(sys, blob_type_hash("ModelBlobAsset"))->marked, 0u);
    // Models and materials list what they reference.
    EXPECT_EQ(asset_type_find(sys, blob_type_hash("ModelBlobAsset"))->dependencies, model_deps);
    EXPECT_EQ(asset_type_find(sys, blob_type_hash("MaterialBlobAsset"))->dependencies, material_deps);
    // Registers a type hash that is already in the table, with a different dependency function.
    // Lookup must keep returning the earlier row, so a later registration cannot replace a
    // built-in one.
    asset_type_register(sys, blob_type_hash("ModelBlobAsset"), nullptr, test_deps);
    EXPECT_EQ(asset_type_find(sys, blob_type_hash("ModelBlobAsset"))->dependencies, model_deps)
        << "the first row stays in charge";
}

// Enough requests to make the tables grow several times over. No step runs until settle(), so the
// first part is about handles and path lookup alone, not about loading.
TEST_F(AssetsTest, the_tables_grow_and_keep_every_handle) {
    make();
    std::vector<AssetHandle> handles;
    for (int i = 0; i < 2100; i++) handles.push_back(load(("f" + std::to_string(i)).c_str(), true));
    // Freeing the 1050 even entries leaves gaps among the 1050 odd ones. Looking up an odd path
    // afterwards must still find the old entry, with the same handle and a count of 2, and not
    // create a new one.
    for (int i = 0; i < 2100; i += 2) asset_release(sys, handles[i]);
    for (int i = 1; i < 2100; i += 2) {
        ASSERT_EQ(load(("f" + std::to_string(i)).c_str(), true), handles[i]) << i;
        ASSERT_EQ(asset_get_refs(sys, handles[i]), 2u);
    }
    // The released handles must stay stale even after the lookups above.
    for (int i = 0; i < 2100; i += 2) EXPECT_EQ(asset_get_state(sys, handles[i]), 0u);
    settle();
    EXPECT_EQ(asset_get_state(sys, handles[1]), (u32)ASSET_STATE_FAILED) << "no such file";
}

TEST_F(AssetsTest, loads_from_an_http_root_and_keeps_the_files) {
    // The first pass keeps the fetched files on disk and the second must not write them. Each pass
    // has its own server and its own asset system.
    for (u32 remote_only = 0; remote_only < 2; remote_only++) {
        SCOPED_TRACE(remote_only);
        FileServer fs;
        fs.files["/root/cooked/a.qva"] = make_blob({"b.qva", "img.bin"});
        fs.files["/root/cooked/b.qva"] = make_blob({});
        // A remote dependency is asked for under cooked/, even a plain file that would lie in
        // assets/ locally.
        fs.files["/root/cooked/img.bin"] = "remote pixels";
        make(fs.server.url("/root/").c_str(), remote_only);
        AssetHandle a = load("a.qva");
        AssetHandle escape = load("../outside.qva");
        AssetHandle missing = load("missing.qva");
        settle();
        ASSERT_TRUE(asset_is_ready(sys, a));
        EXPECT_EQ(asset_get_state(sys, escape), (u32)ASSET_STATE_FAILED);
        EXPECT_EQ(asset_get_state(sys, missing), (u32)ASSET_STATE_FAILED);
        // The four requests are a.qva, b.qva, img.bin and missing.qva. A fifth would mean that
        // ../outside.qva reached the server or that a file was fetched twice.
        EXPECT_EQ(fs.requests.load(), 4) << "the escaping path is never asked for";
        TestRefBlob* root = (TestRefBlob*)asset_get_blob(sys, a);
        BlobAssetRef* refs = (BlobAssetRef*)blob_rel_resolve(&root->refs);
        EXPECT_EQ(memcmp(asset_get_blob(sys, refs[1].handle), "remote pixels", 13), 0);
        if (remote_only) {
            EXPECT_FALSE(os_file_exists("cooked/a.qva"));
        } else {
            EXPECT_TRUE(os_file_exists("cooked/a.qva"));
            EXPECT_TRUE(os_file_exists("cooked/img.bin"));
        }
        // With remote_only the folders may not exist, so the errors of ls are discarded. grep -c
        // prints a count even when nothing matches, which gives fgets the line "0" to read.
        std::string cmd = "ls -a cooked assets 2>/dev/null | grep -c tmp";
        FILE* p = popen(cmd.c_str(), "r");
        char out[16] = {};
        ASSERT_NE(fgets(out, sizeof out, p), nullptr);
        pclose(p);
        EXPECT_STREQ(out, "0\n") << "no temporary file is left";
        // The system has to go while its server is still alive, as fs ends with this pass, and
        // before the next make() overwrites sys.
        asset_system_destroy(sys);
        sys = nullptr;
        // Without this the second pass would find the first pass's a.qva on disk, and the check
        // that nothing was kept would fail.
        EXPECT_EQ(system("rm -rf cooked assets"), 0);
    }
}

// Four lanes and one outside thread request and release the same 24 blobs while steps run. Nothing
// may be left over at the end, whatever the order in which the threads met.
TEST_F(AssetsTest, many_lanes_load_and_release_together) {
    const int paths = 24;
    // Each blob depends on the next file in a ring, so p0.qva needs p1.bin and p23.qva needs
    // p0.bin.
    for (int i = 0; i < paths; i++) {
        write("cooked/p" + std::to_string(i) + ".qva", make_blob({"p" + std::to_string((i + 1) % paths) + ".bin"}));
        write("assets/p" + std::to_string(i) + ".bin", "data" + std::to_string(i));
    }
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::atomic<AssetSystem*> shared{nullptr};
    // A thread outside the lanes requests and releases while the steps run.
    std::thread outsider([&] {
        while (!shared.load()) os_yield();
        // Goes round the paths until lane 0 sets done. The yield between request and release gives
        // the lanes a chance to work on the entry while this thread holds it.
        for (int round = 0; !done.load(); round++) {
            AssetLoadDesc d = {};
            std::string path = "p" + std::to_string(round % paths) + ".qva";
            d.path = path.c_str();
            AssetHandle h = asset_load(shared.load(), &d);
            os_yield();
            asset_release(shared.load(), h);
        }
    });
    lane_test::run_lanes(4, [&](u32 slot) {
        // Only lane 0 creates the system. The barrier keeps the other lanes from reading shared
        // before it has been stored.
        if (slot == 0) {
            make();
            shared = sys;
        }
        lane_barrier();
        AssetSystem* s = shared.load();
        for (int round = 0; round < 60; round++) {
            // The lanes start 7 paths apart, at p0, p7, p14 and p21. In 60 rounds each passes over
            // all 24 paths at least twice, so the lanes keep meeting on the same entries.
            std::string path = "p" + std::to_string((slot * 7 + round) % paths) + ".qva";
            AssetLoadDesc d = {};
            d.path = path.c_str();
            AssetHandle h = asset_load(s, &d);
            // Called once a round whatever the state of the entry, so the lanes make the same
            // number of calls: 60 here and 20 after the loop.
            asset_system_tick(s);
            if (asset_is_ready(s, h)) {
                TestRefBlob* root = (TestRefBlob*)asset_get_blob(s, h);
                // Reading the header is allowed because h is still held. The counter later proves
                // that some loads really finished, as most checks here would also pass if none
                // did.
                if (root && root->header.magic == QV_BLOB_ASSET_MAGIC) ready++;
            }
            asset_release(s, h);
        }
        if (slot == 0) done = true;
        for (int k = 0; k < 20; k++) asset_system_tick(s);
    });
    // The outside thread must have made its last release before settle(), or its entry could still
    // be counted as live.
    outsider.join();
    settle();
    EXPECT_EQ(asset_live_count(sys), 0u) << "every entry and its dependencies were freed";
    EXPECT_GT(ready.load(), 0);
}

TEST_F(AssetsTest, blob_references_and_path_lookups_reach_the_loaded_data) {
    write("cooked/a.qva", make_blob({"b.qva", "img.bin"}));
    write("cooked/b.qva", make_blob({}));
    write("assets/img.bin", "pixels");
    make();
    AssetHandle a = load("a.qva");
    settle();
    TestRefBlob* root = (TestRefBlob*)asset_get_blob(sys, a);
    ASSERT_NE(root, nullptr);
    BlobAssetRef* refs = (BlobAssetRef*)blob_rel_resolve(&root->refs);
    EXPECT_EQ(asset_ref_data(sys, &refs[0]), asset_get_blob(sys, refs[0].handle));
    u32 size = 0;
    EXPECT_EQ(memcmp(asset_ref_bytes(sys, &refs[1], &size), "pixels", 6), 0);
    EXPECT_EQ(size, 6u);
    // With the handle not yet written the path names the asset.
    AssetHandle img = refs[1].handle;
    // A zero handle makes the lookup fall back to the path in the reference. The handle is put
    // back afterwards because the next comparison reads it.
    refs[1].handle = 0;
    EXPECT_EQ(asset_ref_data(sys, &refs[1]), asset_get_blob(sys, img));
    refs[1].handle = img;
    EXPECT_EQ(asset_get_bytes_by_path(sys, "img.bin", &size), asset_get_blob(sys, refs[1].handle));
    EXPECT_EQ(asset_get_bytes_by_path(sys, "nothing.bin", &size), nullptr);
    // A miss also writes the size, so the 6 from the earlier lookup does not remain.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(asset_find_by_path(sys, "/a.qva"), asset_get_entry(sys, a));
    EXPECT_EQ(asset_find_by_path(sys, "nothing.qva"), nullptr);
    EXPECT_EQ(asset_get_data_by_path(sys, "b.qva"), asset_get_blob(sys, refs[0].handle));

    // A reference whose handle names an entry that went.
    AssetHandle gone = load("gone.bin", true);
    // Leaves a handle that is not zero but names nothing.
    asset_release(sys, gone);
    // Unlike a zero handle, a stale one does not fall back to the path: the call aborts although
    // b.qva is loaded. The message names the path stored in the reference, not gone.bin.
    refs[0].handle = gone;
    EXPECT_DEATH(asset_ref_data(sys, &refs[0]), "blob asset handle pointed to a invalid entry: b.qva");
}

// A path lookup is not told whether the entry was requested raw or as a blob. It must find the
// entry in both cases, though the two ways can place one name in different folders.
TEST_F(AssetsTest, path_lookups_find_raw_entries_whose_extension_has_a_mapper) {
    struct Case {
        const char* path;  // as requested and looked up
        bool raw;
        const char* file;  // where its bytes lie
    } cases[] = {
        {"img.png", true, "assets/img.png"},      // a source extension, read as it stands
        {"font.ttf", true, "assets/font.ttf"},    // another one
        {"notes.qvt", true, "cooked/notes.qvt"},  // mapped to cooked/ for blobs, not for raw data
        {"plain.bin", true, "assets/plain.bin"},  // no mapper
        {"tex.png", false, "cooked/tex.qva"},     // a blob under the mapper's path
    };
    // A raw file holds its own path as its content, so the files differ in bytes and in size.
    for (const Case& c : cases) write(c.file, c.raw ? std::string(c.path) : make_blob({}));
    make();
    std::vector<AssetHandle> handles;
    for (const Case& c : cases) handles.push_back(load(c.path, c.raw));
    settle();
    for (size_t i = 0; i < handles.size(); i++) {
        SCOPED_TRACE(cases[i].path);
        ASSERT_TRUE(asset_is_ready(sys, handles[i]));
        EXPECT_STREQ(asset_get_path(sys, handles[i]), cases[i].file);
        EXPECT_EQ(asset_find_handle_by_path(sys, cases[i].path), handles[i]);
        u32 size = 0;
        EXPECT_EQ(asset_get_bytes_by_path(sys, cases[i].path, &size), asset_get_blob(sys, handles[i]));
        EXPECT_EQ(size, asset_get_entry(sys, handles[i])->size);
    }
}

TEST_F(AssetsTest, the_system_enters_the_engine_registry_and_leaves_it) {
    static QvApp app;
    // The object is static, so it is cleared here in case the test is run more than once in a
    // process.
    app = {};
    // Must come before make(), because the system enters the registry of the current application
    // when it is created. For the same reason the system is destroyed before the application is
    // taken away.
    qv_app_set(&app);
    make();
    EXPECT_EQ(qv_system_get(&app, "AssetSystem"), sys);
    asset_system_destroy(sys);
    sys = nullptr;
    EXPECT_EQ(qv_system_get(&app, "AssetSystem"), nullptr);
    qv_app_set(nullptr);
}

TEST_F(AssetsTest, the_debug_print_lists_every_entry_and_the_totals) {
    write("assets/a.bin", "a");
    make();
    load("a.bin", true);
    settle();
    // No step runs after these two requests, so they are still queued when the list is printed.
    load("b.bin", true);
    load("c.bin", true);
    // Starts after the loads, so that only the printed lines are counted: three entries and the
    // total.
    TestLogCapture log;
    asset_system_debug_print(sys);
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0].message, "  assets/a.bin \xE2\x80\x94 ready");
    // A queued entry still shows the cooked/ path, whereas the loaded a.bin shows the assets/
    // folder where it was found.
    EXPECT_EQ(log.lines[1].message, "  cooked/b.bin \xE2\x80\x94 queued");
    EXPECT_EQ(log.lines.back().message, "assets total: 3 (1 ready)");
}

}  // namespace
