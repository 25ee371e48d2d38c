// Tests of the trash and removals in a temporary install root: moves into the trash, the budgeted
// deletion and measuring walk (links never followed, over-deep trees left in place), stale staging
// cleanup by modification time, and version and component removal, with a child process holding
// the build tool open.
#include <string.h>
#include <unistd.h>

#include "engine/store/engine_store.h"
#include "engine_store_test_util.h"
#include "os/os_process.h"
#include "os/os_time.h"

namespace {

// A child process that keeps the file open until it is ended.
struct HeldOpen {
    OsProcess process = {};
    // Tests assert this first; without a child known to hold the file, a refused removal would
    // prove nothing.
    bool ok = false;
    // The shell opens the file as descriptor 3 before it prints "held", so once that line is read
    // the file is known to be open. The exec makes sleep take over the shell's process and inherit
    // the descriptor; without it, killing the shell could leave a sleep behind that still holds
    // the file. The path stands in single quotes and must not contain one.
    explicit HeldOpen(const std::string& path) {
        std::string line;
        ok = test_child_first_line("/bin/sh -c \"exec 3<'" + path + "'; echo held; exec sleep 60\"", &process, &line) &&
             line.find("held") != std::string::npos;
    }
    // Ending the child releases the file, so leaving the scope is what lets a later removal go
    // through.
    ~HeldOpen() {
        os_process_kill(&process);
        os_process_close(&process);
    }
};

// A version folder with its manifest and build tool.
void store_install_version(const StoreRoot& root, const std::string& dir) {
    // The folder name is also written as the manifest's version, so dir must be the bare version,
    // such as 1.2, and not a longer path.
    store_write(root.at(dir + "/qvsdk.qvt"), store_manifest_text(dir));
    store_write(root.at(dir + "/" QV_ENGINE_STORE_BUILD_TOOL), "#!/bin/sh\n");
}

TEST(EngineStoreTrash, moves_into_the_trash_never_collide) {
    StoreRoot root;
    // A source that does not exist counts as moved: there is nothing left to do.
    EXPECT_EQ(engine_store_move_to_trash(root.path.c_str(), root.at("absent").c_str()), 1);
    EXPECT_FALSE(store_exists(root.at(".trash"))) << "nothing moved, no trash made";
    store_write(root.at("1.2/a"), "a");
    ASSERT_EQ(engine_store_move_to_trash(root.path.c_str(), root.at("1.2").c_str()), 1);
    // The folder is made again under the same name, so the second move would collide if the trash
    // kept plain names.
    store_write(root.at("1.2/b"), "b");
    ASSERT_EQ(engine_store_move_to_trash(root.path.c_str(), root.at("1.2").c_str()), 1);
    EXPECT_FALSE(store_exists(root.at("1.2")));
    std::vector<std::string> items = root.trash();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0], items[1]);
    // Items are named after the folder, the process id and a further part, as in 1.2.<pid>.<more>.
    // The two moves share the first parts and differ in the last. Calling rfind with position 0
    // tests for a prefix.
    std::string prefix = root.at(".trash/1.2." + std::to_string(getpid()) + ".");
    for (const std::string& item : items) EXPECT_EQ(item.rfind(prefix, 0), 0u) << item;
    // A link in the trash's place: nothing leaves the root through it.
    StoreRoot linked;
    // The target lies in the other temporary root, where a folder moved through the link would
    // show up in the listing below.
    os_directory_create(root.at("elsewhere").c_str());
    ASSERT_EQ(os_symlink_create(root.at("elsewhere").c_str(), linked.at(".trash").c_str()), 1u);
    store_write(linked.at("1.2/a"), "a");
    // Result 0 is a failed move, and the source must then still be in its place.
    EXPECT_EQ(engine_store_move_to_trash(linked.path.c_str(), linked.at("1.2").c_str()), 0);
    EXPECT_EQ(store_read(linked.at("1.2/a")), "a");
    TestArena listing;
    EXPECT_EQ(os_list_dirs(root.at("elsewhere").c_str(), listing.get()).count, 0u);
}

TEST(EngineStoreTrash, emptying_deletes_trees_and_links_but_never_what_links_point_at) {
    StoreRoot root;
    store_write(root.at("outside/keep"), "keep");
    store_write(root.at(".trash/t1/a/b/c"), "x");
    store_write(root.at(".trash/t1/d"), "y");
    // Links are placed at three spots: to a folder deep in a tree, to a file, and directly in the
    // trash. The links have to go while outside/keep stays.
    os_symlink_create(root.at("outside").c_str(), root.at(".trash/t1/a/to-outside").c_str());
    os_symlink_create(root.at("outside/keep").c_str(), root.at(".trash/t1/file-link").c_str());
    os_symlink_create(root.at("outside").c_str(), root.at(".trash/junction").c_str());
    store_write(root.at(".trash/loose"), "z");
    EngineStoreTreeWalk* w = engine_store_tree_walk_create();
    ASSERT_NE(w, nullptr);
    // A result of 1 means something is left in the trash, 0 that it is empty. The same walk object
    // serves all the calls, including the one for the second root.
    EXPECT_EQ(engine_store_trash_empty(w, root.path.c_str(), 0.0), 1) << "a budget of 0 touches nothing";
    EXPECT_TRUE(store_exists(root.at(".trash/t1/d")));
    // The budget is in milliseconds and far more than this small tree needs, so a single call is
    // expected to finish.
    EXPECT_EQ(engine_store_trash_empty(w, root.path.c_str(), 10000.0), 0);
    EXPECT_TRUE(root.trash().empty());
    EXPECT_EQ(store_read(root.at("outside/keep")), "keep");
    // The trash itself a link: what it points at is not the store's.
    StoreRoot linked;
    store_write(root.at("outside/tree/deep"), "deep");
    ASSERT_EQ(os_symlink_create(root.at("outside").c_str(), linked.at(".trash").c_str()), 1u);
    // A trash folder that is itself a link is reported as empty, 0, so a caller looping until the
    // trash is empty still comes to an end.
    EXPECT_EQ(engine_store_trash_empty(w, linked.path.c_str(), 10000.0), 0);
    EXPECT_EQ(store_read(root.at("outside/keep")), "keep");
    EXPECT_EQ(store_read(root.at("outside/tree/deep")), "deep");
    engine_store_tree_walk_destroy(w);
}

TEST(EngineStoreTrash, a_tree_too_deep_stays_and_keeps_the_trash_busy) {
    StoreRoot root;
    std::string deep = root.at(".trash/deep");
    // The 300 nested folders go past the depth at which the walk gives up, as the logged line
    // shows.
    for (int i = 0; i < 300; i++) deep += "/d";
    store_write(deep + "/f", "f");
    TestLogCapture log;
    EngineStoreTreeWalk* w = engine_store_tree_walk_create();
    // Budgeted passes, each of which must report the trash busy, until one meets the depth limit.
    // A pass may end inside a walk and the next one go on with it: under load reaching the limit
    // can take several.
    auto passes_until_logged = [&](size_t from, f64 budget_ms) {
        // Looks just at lines from index `from` on and stops at the first match. The cap of 40
        // passes keeps a walk that never logs from looping for ever: at 200 ms each that is about
        // 8 seconds of budget.
        for (int pass = 0; pass < 40 && !store_logged_after(log, from, "directories; left in place"); pass++)
            EXPECT_EQ(engine_store_trash_empty(w, root.path.c_str(), budget_ms), 1) << "pass " << pass;
        // Searched again because the loop may also have ended by running out of passes.
        return store_logged_after(log, from, "directories; left in place");
    };
    EXPECT_TRUE(passes_until_logged(0, 200.0));
    EXPECT_TRUE(store_exists(deep + "/f")) << "the deepest levels stay";
    // The current line count is passed as the start, so the message from the first round cannot
    // satisfy this one.
    EXPECT_TRUE(passes_until_logged(log.lines.size(), 50.0)) << "logged again on later passes";
    EXPECT_TRUE(store_exists(deep + "/f"));
    engine_store_tree_walk_destroy(w);
    store_sh("rm -rf " + root.at(".trash/deep"));  // deeper than the platform's own removal goes
}

TEST(EngineStoreTrash, an_entry_that_stays_is_walked_once_a_call_and_the_others_still_go) {
    StoreRoot root;
    std::string deep = root.at(".trash/deep");
    for (int i = 0; i < 300; i++) deep += "/d";
    store_write(deep + "/f", "f");
    // Three shallow trees of different depth share the trash with the deep one, to show that a
    // tree that cannot go does not hold up its neighbours.
    for (const char* entry : {"a/f", "b/sub/f", "c/x/y/f"}) store_write(root.at(std::string(".trash/") + entry), "x");
    TestLogCapture log;
    EngineStoreTreeWalk* w = engine_store_tree_walk_create();
    // The budget is large on purpose: a walk that kept returning to the stuck tree would have time
    // to log it many times within this one call.
    EXPECT_EQ(engine_store_trash_empty(w, root.path.c_str(), 10000.0), 1) << "the deep tree keeps the trash busy";
    engine_store_tree_walk_destroy(w);
    // Entries are listed with their full paths, so the expected value is the full path too.
    EXPECT_EQ(root.trash(), std::vector<std::string>{root.at(".trash/deep")});
    size_t logged = 0, undeleted = 0;
    // Each comparison adds 0 or 1, which counts the matching lines.
    for (const TestLogCapture::Line& line : log.lines) {
        logged += line.message.find("directories; left in place") != std::string::npos;
        undeleted += line.message.find("could not delete") != std::string::npos;
    }
    // One line for one call shows that the deep tree was tried once and then skipped.
    EXPECT_EQ(logged, 1u);
    EXPECT_EQ(undeleted, 0u) << "the folders above the deep end stay without a line each";
    store_sh("rm -rf " + root.at(".trash/deep"));
}

TEST(EngineStoreTrash, measuring_counts_files_and_skips_links) {
    StoreRoot root;
    // The two real files hold 100 and 23 bytes, which makes the expected total of 123.
    store_write(root.at("m/a"), std::string(100, 'a'));
    store_write(root.at("m/s/b"), std::string(23, 'b'));
    store_write(root.at("big"), std::string(5000, 'c'));
    // Following this link would add 5000 bytes to the total. The next one leads back to the root
    // that contains it, so following it would go round in a circle.
    os_symlink_create(root.at("big").c_str(), root.at("m/link").c_str());
    os_symlink_create(root.path.c_str(), root.at("m/s/up").c_str());
    EngineStoreTreeWalk* w = engine_store_tree_walk_create();
    // A value that is no possible result, so the next check can tell that an unfinished
    // measurement leaves it untouched.
    u64 bytes = 7;
    EXPECT_EQ(engine_store_tree_measure(w, root.at("m").c_str(), 0.0, &bytes), 0);
    EXPECT_EQ(bytes, 7u);
    // The walk is the one the call without a budget was given. The result 1 means the measurement
    // is complete and bytes has been set.
    ASSERT_EQ(engine_store_tree_measure(w, root.at("m").c_str(), 10000.0, &bytes), 1);
    EXPECT_EQ(bytes, 123u);
    engine_store_tree_walk_destroy(w);
}

TEST(EngineStoreTrash, stale_staging_folders_move_to_the_trash) {
    StoreRoot root;
    // File times are set in microseconds, so the clock's milliseconds are multiplied by 1000.
    u64 now_us = os_unix_time_ms() * 1000;
    // An hour is 3,600,000,000 microseconds, which is beyond 32 signed bits, hence the ull suffix.
    u64 hour_us = 3600ull * 1000000;
    struct Case {
        const char* name;
        // The ages of 23 and 25 hours lie on either side of one day, so the limit between fresh
        // and stale must fall between them.
        u64 newest_age_hours;
        bool moved;
    } cases[] = {{"fresh", 23, false}, {"stale", 25, true}};
    for (const Case& c : cases) {
        std::string dir = root.at(std::string(".staging/") + c.name);
        store_write(dir + "/sub/f", "x");
        // Times are set after the file is written, because creating an entry refreshes the time of
        // its folder. All three levels get the old time, as one recent entry is enough to keep the
        // whole tree.
        for (const std::string& p : {dir + "/sub/f", dir + "/sub", dir})
            os_set_file_time(p.c_str(), now_us - c.newest_age_hours * hour_us);
    }
    // An old folder holding one recent file is recent.
    store_write(root.at(".staging/old-with-new/f"), "x");
    // Just the folder is set back 48 hours; the file inside keeps the present time. Judging by the
    // folder's own time alone would move it.
    os_set_file_time(root.at(".staging/old-with-new").c_str(), now_us - 48 * hour_us);
    TestLogCapture log;
    engine_store_staging_cleanup(root.path.c_str());
    EXPECT_TRUE(store_exists(root.at(".staging/fresh")));
    EXPECT_TRUE(store_exists(root.at(".staging/old-with-new")));
    EXPECT_FALSE(store_exists(root.at(".staging/stale")));
    EXPECT_TRUE(store_logged(log, "engine_store: removing stale staging folder " + root.at(".staging/stale")));
    // Exactly one item shows that neither of the two recent folders was moved along with the stale
    // one.
    EXPECT_EQ(root.trash().size(), 1u);
    // The staging folder itself a link: the old folders it leads to are not the store's.
    StoreRoot linked;
    // Seen through the link below, outside/old looks just like a staging folder 48 hours old, so
    // only the check on the link itself protects it.
    std::string outside = root.at("outside/old");
    store_write(outside + "/f", "keep");
    for (const std::string& p : {outside + "/f", outside}) os_set_file_time(p.c_str(), now_us - 48 * hour_us);
    ASSERT_EQ(os_symlink_create(root.at("outside").c_str(), linked.at(QV_ENGINE_STORE_STAGING).c_str()), 1u);
    engine_store_staging_cleanup(linked.path.c_str());
    EXPECT_EQ(store_read(outside + "/f"), "keep");
    EXPECT_TRUE(linked.trash().empty());
}

TEST(EngineStoreTrash, removing_versions) {
    StoreRoot root;
    store_install_version(root, "1.2");
    store_install_version(root, "1.3");
    // The third argument is the version in use, which is refused with 1. The other results are 0
    // for removed, 2 for a build tool held open and 3 for no such version.
    EXPECT_EQ(engine_store_remove_version(root.path.c_str(), "1.2", "1.2"), 1u) << "the version in use";
    EXPECT_EQ(engine_store_remove_version(root.path.c_str(), "9.9", ""), 3u);
    {
        // The block limits how long the tool is held. At its end the child is killed, and the same
        // removal then succeeds.
        HeldOpen held(root.at("1.3/" QV_ENGINE_STORE_BUILD_TOOL));
        ASSERT_TRUE(held.ok);
        EXPECT_EQ(engine_store_remove_version(root.path.c_str(), "1.3", "1.2"), 2u) << "its build tool is running";
        EXPECT_TRUE(store_exists(root.at("1.3/qvsdk.qvt")));
    }
    EXPECT_EQ(engine_store_remove_version(root.path.c_str(), "1.3", "1.2"), 0u);
    EXPECT_FALSE(store_exists(root.at("1.3")));
    // The whole version went as one item, and the refused attempts before it left nothing in the
    // trash.
    EXPECT_EQ(root.trash().size(), 1u);
}

// Versions and components are named by the caller: a name that is not a plain folder or file
// name (another spelling of the version in use or of "core", a way out of the install root) is
// refused with nothing moved.
TEST(EngineStoreTrash, removals_take_plain_names_only) {
    StoreRoot root;
    // The store lies one level down, so ../outside names a real folder that the test can check for
    // damage.
    const std::string store = root.at("store");
    // Written by hand because store_install_version would put store/1.2 in the manifest as the
    // version, not 1.2.
    store_write(root.at("store/1.2/qvsdk.qvt"), store_manifest_text("1.2"));
    store_write(root.at("store/1.2/" QV_ENGINE_STORE_BUILD_TOOL), "#!/bin/sh\n");
    store_write(root.at("store/1.2/components/core.qvt"), store_receipt_text("core", {QV_ENGINE_STORE_BUILD_TOOL}));
    // A version folder beside the root whose manifest names it by the climbing path.
    store_write(root.at("outside/qvsdk.qvt"), store_manifest_text("../outside"));
    // The outside folder also has a component with a receipt and a file, so a removal that
    // accepted the path would have something to delete.
    store_write(root.at("outside/t"), "t");
    store_write(root.at("outside/components/tools.qvt"), store_receipt_text("tools", {"t"}));
    // The folder of a job that is running.
    store_write(root.at("store/" QV_ENGINE_STORE_STAGING "/1.3-install-sdk-0/qvsdk.qvt"), store_manifest_text("1.3"));
    // Refused names give the same results as things that are not installed: 3 for a version and 1
    // for a component.
    struct Case {
        const char* version;
        const char* component;  // null: the version is removed
        u32 result;
        const char* pins;
    } cases[] = {
        {"1.2/", nullptr, 3, "the version in use, spelt with a slash"},
        {"./1.2", nullptr, 3, "the version in use, spelt through '.'"},
        {"../outside", nullptr, 3, "a folder beside the install root"},
        {"1.2", "../components/core", 1, "core by another spelling"},
        {"1.2", "./core", 1, "core through '.'"},
        {"../outside", "tools", 1, "a version beside the install root"},
        {QV_ENGINE_STORE_STAGING, nullptr, 3, "the staging folder, which is no version"},
        {QV_ENGINE_STORE_TRASH, nullptr, 3, "the trash, which is no version"},
    };
    for (const Case& c : cases) {
        // The version in use is passed as plain "1.2". As text, "1.2/" and "./1.2" differ from it
        // although they lead to the same folder, so comparing the strings alone would let them
        // through. In the same way "./core" leads to core's receipt without being equal to "core".
        u32 result = c.component ? engine_store_remove_component(store.c_str(), c.version, c.component)
                                 : engine_store_remove_version(store.c_str(), c.version, "1.2");
        EXPECT_EQ(result, c.result) << c.pins;
        // Everything is checked again after each case, so a loss is reported with the case that
        // caused it and not at the end.
        EXPECT_TRUE(store_exists(root.at("store/1.2/components/core.qvt"))) << c.pins;
        EXPECT_TRUE(store_exists(root.at("store/1.2/" QV_ENGINE_STORE_BUILD_TOOL))) << c.pins;
        EXPECT_TRUE(store_exists(root.at("outside/qvsdk.qvt"))) << c.pins;
        EXPECT_TRUE(store_exists(root.at("outside/t"))) << c.pins;
        EXPECT_TRUE(store_exists(root.at("store/" QV_ENGINE_STORE_STAGING "/1.3-install-sdk-0/qvsdk.qvt"))) << c.pins;
    }
}

TEST(EngineStoreTrash, removing_a_component_by_its_receipt) {
    StoreRoot root;
    store_install_version(root, "1.2");
    store_write(root.at("1.2/tools/x/bin/t1"), "t1");
    store_write(root.at("1.2/tools/x/bin/t2"), "t2");
    // This file is not in the receipt and must survive; it is also what keeps the tools folder
    // from being empty.
    store_write(root.at("1.2/tools/keep"), "k");
    store_write(root.at("1.2/share/tools/data"), "d");
    // The receipt lists two real files and one that is not on disk, which must not stop the
    // removal. The prune folder goes with its contents, although share/tools/data is not listed as
    // a file.
    store_write(root.at("1.2/components/tools.qvt"),
                store_receipt_text("tools", {"tools/x/bin/t1", "tools/x/bin/t2", "absent"}, {"share/tools"}));
    {
        HeldOpen held(root.at("1.2/" QV_ENGINE_STORE_BUILD_TOOL));
        ASSERT_TRUE(held.ok);
        // A held build tool blocks removal of a component as well, here with 4, and its files
        // stay.
        EXPECT_EQ(engine_store_remove_component(root.path.c_str(), "1.2", "tools"), 4u);
        EXPECT_TRUE(store_exists(root.at("1.2/tools/x/bin/t1")));
    }
    EXPECT_EQ(engine_store_remove_component(root.path.c_str(), "1.2", "tools"), 0u);
    // With t1 and t2 gone, bin is empty and is removed, then x for the same reason. The climb ends
    // at tools, which still holds keep.
    EXPECT_FALSE(store_exists(root.at("1.2/tools/x"))) << "folders left empty go";
    EXPECT_TRUE(store_exists(root.at("1.2/tools/keep")));
    EXPECT_FALSE(store_exists(root.at("1.2/share/tools")));
    EXPECT_FALSE(store_exists(root.at("1.2/share"))) << "a prune folder's parent left empty goes too";
    EXPECT_FALSE(store_exists(root.at("1.2/components/tools.qvt")));
    // The receipt is what marks a component as installed, so once it is gone a second removal
    // finds nothing and gives 1.
    EXPECT_EQ(engine_store_remove_component(root.path.c_str(), "1.2", "tools"), 1u) << "removed already";
}

TEST(EngineStoreTrash, component_removals_refused_before_anything_is_removed) {
    StoreRoot root;
    store_install_version(root, "1.2");
    store_write(root.at("1.2/f"), "f");
    // Seen from the version folder 1.2, ../outside is this file.
    store_write(root.at("outside"), "o");
    struct Case {
        const char* component;
        // The receipts with a bad path name the good file f first. Deleting while reading the list
        // would lose f before the bad path is reached, so the whole receipt has to be checked
        // before the first deletion.
        std::string receipt;
        // The codes are 1 for no usable receipt, 2 for core, 3 for a receipt that lists no files
        // and 5 for a path that is refused.
        u32 result;
        const char* pins;
    } cases[] = {
        {"core", store_receipt_text("core", {"f"}), 2, "core is never removed alone"},
        {"up", store_receipt_text("up", {"f", "../outside"}), 5, "a path that climbs out"},
        {"back", store_receipt_text("back", {"f", "a\\\\b"}), 5, "a path with a backslash"},
        {"prune", store_receipt_text("prune", {"f"}, {"/etc"}), 5, "an absolute prune folder"},
        {"none", store_receipt_text("none", {}), 3, "a receipt without files"},
        {"bad", "type QvComponentReceipt\nfiles x\n", 1, "a corrupt receipt"},
        {"missing", "", 1, "no receipt"},
    };
    for (const Case& c : cases) {
        // An empty text stands for having no receipt at all, so no file is written for that case.
        if (!c.receipt.empty()) store_write(root.at(std::string("1.2/components/") + c.component + ".qvt"), c.receipt);
        EXPECT_EQ(engine_store_remove_component(root.path.c_str(), "1.2", c.component), c.result) << c.pins;
        EXPECT_TRUE(store_exists(root.at("1.2/f"))) << c.pins;
        EXPECT_TRUE(store_exists(root.at("outside"))) << c.pins;
    }
    // A version that is not there gives the same 1 as a missing receipt.
    EXPECT_EQ(engine_store_remove_component(root.path.c_str(), "9.9", "tools"), 1u) << "no such version";
}

TEST(EngineStoreTrash, a_link_on_the_way_is_not_followed_by_a_removal) {
    StoreRoot root;
    store_install_version(root, "1.2");
    store_write(root.at("elsewhere/victim"), "v");
    // The path lib/victim has no dots and is not absolute, so nothing in its text gives it away.
    // The link shows up only when the folders on the way are looked at on disk.
    os_symlink_create(root.at("elsewhere").c_str(), root.at("1.2/lib").c_str());
    store_write(root.at("1.2/components/evil.qvt"), store_receipt_text("evil", {"lib/victim"}));
    // The result is the same 5 as for a path that climbs out, and the receipt stays, so the
    // component still counts as installed.
    EXPECT_EQ(engine_store_remove_component(root.path.c_str(), "1.2", "evil"), 5u);
    EXPECT_EQ(store_read(root.at("elsewhere/victim")), "v");
    EXPECT_TRUE(store_exists(root.at("1.2/components/evil.qvt"))) << "still marked installed";
}

}  // namespace
