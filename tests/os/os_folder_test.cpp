// Tests of folders, listings, copies, removal, links and file watchers.
#include "os/os_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/os_file.h"
#include "os_test_util.h"
#include "support/test_counting_allocator.h"

// The tests run the os_ folder calls on real trees built inside temporary folders, then compare
// return values, the files left on disk and, for refusals, the captured log text. Listings come
// back in no promised order and in arena memory, so this helper copies them to strings and sorts
// them before they are compared. Files are made through touch, and watcher results pass through
// wait_changes, which turns them into strings that can be compared directly. Tests that move the
// process into their temporary folder go back to "/" at the end, because the current folder is
// shared by the whole process.
static std::vector<std::string> sorted(OsPathList list) {
    std::vector<std::string> out;
    for (u32 i = 0; i < list.count; i++) out.push_back(list.paths[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// The text must end in a zero byte, since its length comes from strlen; the default makes a file
// of one byte. A failed ASSERT here leaves only this helper, so the calling test goes on and fails
// at its later checks as well.
static void touch(const std::string& path, const char* text = "x") {
    ASSERT_EQ(os_write_file(path.c_str(), text, strlen(text)), 1u) << path;
}

TEST(OsFolder, create_makes_missing_parents_and_refuses_a_file_in_the_way) {
    TempDir dir;
    std::string deep = dir / "a/b/c";
    EXPECT_EQ(os_directory_create(deep.c_str()), 1u);
    EXPECT_EQ(os_is_directory(deep.c_str()), 1u);
    EXPECT_EQ(os_directory_create(deep.c_str()), 1u);  // exists already
    // Trailing separators, even doubled, add no level with an empty name.
    EXPECT_EQ(os_directory_create((dir / "t1/t2//").c_str()), 1u);
    EXPECT_EQ(os_is_directory((dir / "t1/t2").c_str()), 1u);
    touch(dir / "file");
    // A file blocks creation both as a parent and as the last name: "exists already" counts as
    // success only for a folder.
    EXPECT_EQ(os_directory_create((dir / "file/sub").c_str()), 0u);
    EXPECT_EQ(os_directory_create((dir / "file").c_str()), 0u);
    EXPECT_EQ(os_directory_create(""), 0u);
    EXPECT_EQ(os_directory_create(nullptr), 0u);
}

TEST(OsFolder, list_joins_the_folder_as_given_with_each_name) {
    TempDir dir;
    // The folder's name ends in .txt on purpose. It must be missing from the ".txt" listing, which
    // shows that entries are chosen by type as well as by suffix.
    ASSERT_EQ(os_directory_create((dir / "d/y.txt").c_str()), 1u);
    touch(dir / "d/a.txt");
    // The upper-case suffix shows that matching is case-sensitive: this file is left out for
    // ".txt" but listed for a null or empty suffix.
    touch(dir / "d/x.TXT");
    touch(dir / "d/b.bin");
    // The target is relative to the link's own folder, so it leads to d/y.txt. A link to a folder
    // is listed among the folders and not among the files.
    ASSERT_EQ(symlink("y.txt", (dir / "d/link").c_str()), 0);
    // The cases name the folder as "d", "d/" and "./d", which resolve only from here. The results
    // keep that spelling, so "d/" joined with a.txt gives "d//a.txt".
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct Case {
        std::string folder;
        const char* suffix;
        bool dirs;
        std::vector<std::string> expect;
    } cases[] = {
        {"d", ".txt", false, {"d/a.txt"}},
        {"d/", ".txt", false, {"d//a.txt"}},
        {"./d", nullptr, false, {"./d/a.txt", "./d/b.bin", "./d/x.TXT"}},
        {"d", "", false, {"d/a.txt", "d/b.bin", "d/x.TXT"}},
        {"d", nullptr, true, {"d/link", "d/y.txt"}},
        {dir.path + "/d", ".bin", false, {dir.path + "/d/b.bin"}},
    };
    for (const Case& c : cases) {
        TestArena arena;
        const char* folder = c.folder.c_str();
        // The folder listing takes no suffix, so a case with dirs set ignores that field.
        OsPathList list = c.dirs ? os_list_dirs(folder, arena.get()) : os_list_files(folder, c.suffix, arena.get());
        EXPECT_EQ(sorted(list), c.expect) << c.folder << " " << (c.suffix ? c.suffix : "(null)");
    }
    ASSERT_EQ(chdir("/"), 0);
    TestArena arena;
    OsPathList missing = os_list_files((dir / "none").c_str(), nullptr, arena.get());
    // A folder that can't be listed gives a null array along with the zero count, so callers must
    // go by the count before they read paths.
    EXPECT_EQ(missing.paths, nullptr);
    EXPECT_EQ(missing.count, 0u);
}

TEST(OsFolder, list_grows_past_its_first_array) {
    TempDir dir;
    for (int i = 0; i < 600; i++) touch(dir / ("f" + std::to_string(i)));
    TestArena arena;
    EXPECT_EQ(os_list_files(dir.path.c_str(), nullptr, arena.get()).count, 600u);
}

TEST(OsFolder, copy_tree_copies_files_and_folders) {
    TempDir dir;
    ASSERT_EQ(os_directory_create((dir / "src/a/b").c_str()), 1u);
    // A folder without files has to be made for its own sake; a copy that made folders only as
    // parents of files would lose it.
    ASSERT_EQ(os_directory_create((dir / "src/empty").c_str()), 1u);
    touch(dir / "src/top.txt", "top");
    touch(dir / "src/a/b/deep.txt", "deep");
    EXPECT_EQ(os_directory_copy((dir / "src").c_str(), (dir / "dst").c_str()), 1u);
    TestArena arena;
    OsFileData d = os_read_file((dir / "dst/a/b/deep.txt").c_str(), arena.get());
    EXPECT_EQ(std::string((char*)d.data, d.size), "deep");
    EXPECT_EQ(os_file_size((dir / "dst/top.txt").c_str()), 3u);
    EXPECT_EQ(os_is_directory((dir / "dst/empty").c_str()), 1u);
    EXPECT_EQ(os_directory_copy((dir / "none").c_str(), (dir / "dst2").c_str()), 0u);
}

// Links to folders are copied as folders, but one that leads back to a folder the copy is inside
// (or into the copy being made) is not walked level after level: the copy stops there at once.
TEST(OsFolder, copy_tree_never_copies_a_folder_into_itself) {
    TempDir dir;
    ASSERT_EQ(os_directory_create((dir / "src/a").c_str()), 1u);
    touch(dir / "src/a/f.txt", "f");
    // The link points sideways to src/a, which is not a folder the copy is inside when it gets
    // there, so it is entered like any other folder.
    ASSERT_EQ(symlink("a", (dir / "src/sibling").c_str()), 0);
    EXPECT_EQ(os_directory_copy((dir / "src").c_str(), (dir / "plain").c_str()), 1u);
    EXPECT_EQ(os_file_size((dir / "plain/sibling/f.txt").c_str()), 1u) << "a link to a folder is copied as one";

    // From src/a, ".." is src, the root of the copy, so src/a/up leads to a folder that the copy
    // is still inside.
    ASSERT_EQ(symlink("..", (dir / "src/a/up").c_str()), 0);
    {
        LogCapture log;
        EXPECT_EQ(os_directory_copy((dir / "src").c_str(), (dir / "looped").c_str()), 0u);
        EXPECT_NE(log.text.find("leads back into the copy"), std::string::npos) << log.text;
    }
    // The path looped/a/up/a would exist if the copy had gone through the link for even one level.
    EXPECT_EQ(os_file_exists((dir / "looped/a/up/a").c_str()), 0u) << "the loop was walked";
    // With the loop gone, the next refusal can only come from the destination lying inside the
    // source.
    ASSERT_EQ(unlink((dir / "src/a/up").c_str()), 0);

    {
        LogCapture log;
        // Walking src enters a and there meets inner, the folder this same copy is filling.
        EXPECT_EQ(os_directory_copy((dir / "src").c_str(), (dir / "src/a/inner").c_str()), 0u);
        EXPECT_NE(log.text.find("leads back into the copy"), std::string::npos) << log.text;
    }
    EXPECT_EQ(os_file_exists((dir / "src/a/inner/a/inner").c_str()), 0u) << "the copy was copied into itself";
}

TEST(OsFolder, remove_never_follows_links_out_of_the_tree) {
    TempDir dir;
    ASSERT_EQ(os_directory_create((dir / "outside").c_str()), 1u);
    touch(dir / "outside/keep.txt");
    ASSERT_EQ(os_directory_create((dir / "tree/sub").c_str()), 1u);
    touch(dir / "tree/sub/ro.txt");
    // Removing a file needs write rights on its folder, not on the file, so a read-only file must
    // not stop the removal.
    chmod((dir / "tree/sub/ro.txt").c_str(), 0444);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/keep.txt").c_str(), (dir / "tree/sub/filelink").c_str()), 0);
    // The junction call takes the link first and the target second, the reverse of
    // os_symlink_create.
    ASSERT_EQ(os_junction_create((dir / "tree/junction").c_str(), (dir / "outside").c_str()), 1u);
    // Even when the caller asks to follow, what lies behind links stays.
    EXPECT_EQ(os_directory_remove((dir / "tree").c_str(), 1), 1u);
    EXPECT_EQ(os_file_exists((dir / "tree").c_str()), 0u);
    EXPECT_EQ(os_file_exists((dir / "outside/keep.txt").c_str()), 1u);
    // Deleting a tree that is already gone reports 0, so a result of 1 means that something was
    // there to delete.
    EXPECT_EQ(os_directory_delete((dir / "tree").c_str()), 0u);
    // A link given as the tree itself is not entered, also written with a trailing separator or
    // "." (the kernel follows a link there whatever the open's flags say).
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "toplink").c_str()), 0);
    for (const char* form : {"toplink", "toplink/", "toplink//", "toplink/."}) {
        EXPECT_EQ(os_directory_delete((dir / form).c_str()), 0u) << form;
        EXPECT_EQ(os_file_exists((dir / "outside/keep.txt").c_str()), 1u) << form;
    }
}

// Folders of ours without write (or any) rights are emptied too: the owner gives itself the
// rights back. Run as an ordinary user, for whom permission checks apply.
TEST(OsFolder, remove_empties_owned_folders_without_write_rights) {
    // The modes fail in different ways for the owner: 0555 and 0500 can be listed but not changed,
    // 0300 can be changed but not listed, 0100 can only be passed through, and 0000 allows
    // nothing.
    const mode_t modes[] = {0555, 0500, 0300, 0100, 0000};
    for (mode_t mode : modes) {
        int code = run_unprivileged([mode] {
            TempDir dir;
            std::string tree = dir / "tree";
            if (!os_directory_create((tree + "/locked/inner").c_str())) return 1;
            touch(tree + "/locked/file.txt");
            touch(tree + "/locked/inner/file.txt");
            // The inner folder must change first. Once locked has mode 0000 it can't be passed
            // through, and a chmod of locked/inner would fail.
            if (chmod((tree + "/locked/inner").c_str(), mode) != 0 || chmod((tree + "/locked").c_str(), mode) != 0)
                return 2;
            if (os_directory_remove(tree.c_str(), 0) != 1) return 3;
            return os_file_exists(tree.c_str()) ? 4 : 0;
        });
        // The code tells which step failed: 1 for making the folders, 2 for chmod, 3 for the
        // removal, 4 for a tree that is still there.
        EXPECT_EQ(code, 0) << std::oct << mode;
    }
}

TEST(OsFolder, trees_deeper_than_the_limit_are_refused) {
    TempDir dir;
    std::string path = dir / "t";
    // This puts 257 folders below t, one more than the limit. Creating them is not bound by that
    // limit, so os_directory_create still succeeds.
    for (int i = 0; i < 257; i++) path += "/d";
    ASSERT_EQ(os_directory_create(path.c_str()), 1u);
    touch(path + "/leaf");
    {
        LogCapture log;
        EXPECT_EQ(os_directory_copy((dir / "t").c_str(), (dir / "copy").c_str()), 0u);
        EXPECT_NE(log.text.find("os_directory_copy: deeper than 256 levels: " + (dir / "t")), std::string::npos);
    }
    {
        LogCapture log;
        EXPECT_EQ(os_directory_delete((dir / "t").c_str()), 0u);
        // os_directory_delete logs under the name os_directory_remove, and the message names the
        // tree as the caller gave it, not the level that was too deep.
        EXPECT_NE(log.text.find("os_directory_remove: deeper than 256 levels: " + (dir / "t")), std::string::npos);
    }
    EXPECT_EQ(os_file_exists((path + "/leaf").c_str()), 1u);
    // Once the deepest level is gone the tree is within the limit.
    ASSERT_EQ(unlink((path + "/leaf").c_str()), 0);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    EXPECT_EQ(os_directory_delete((dir / "t").c_str()), 1u);
    // Since a missing tree would give 0, this also shows that the refused copy left its unfinished
    // destination behind, shallow enough to be deleted. Cleaning up after a failed copy is left to
    // the caller.
    EXPECT_EQ(os_directory_delete((dir / "copy").c_str()), 1u);
    // One level less is fine.
    std::string ok = dir / "u";
    for (int i = 0; i < 256; i++) ok += "/d";
    ASSERT_EQ(os_directory_create(ok.c_str()), 1u);
    EXPECT_EQ(os_directory_delete((dir / "u").c_str()), 1u);
}

TEST(OsFolder, symlinks_keep_relative_targets_and_junctions_absolute_ones) {
    TempDir dir;
    ASSERT_EQ(os_directory_create((dir / "x").c_str()), 1u);
    touch(dir / "x/in.txt");
    touch(dir / "occupied");
    // The name is taken by a regular file, which the new link replaces.
    EXPECT_EQ(os_symlink_create("./x", (dir / "occupied").c_str()), 1u);
    char buf[4096];
    EXPECT_EQ(os_symlink_read((dir / "occupied").c_str(), buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "./x");
    EXPECT_EQ(os_file_exists((dir / "occupied/in.txt").c_str()), 1u);
    // Cut to the capacity.
    EXPECT_EQ(os_symlink_read((dir / "occupied").c_str(), buf, 3), 1u);
    // A capacity of 3 holds two characters and the terminator, so "./x" becomes "./" and the call
    // still returns 1. The result alone doesn't tell a caller that the target was cut.
    EXPECT_STREQ(buf, "./");
    EXPECT_EQ(os_symlink_read((dir / "x").c_str(), buf, sizeof buf), 0u);
    EXPECT_EQ(os_symlink_read((dir / "occupied").c_str(), buf, 0), 0u);

    // The relative target is taken from the folder that holds the junction, not from the current
    // folder, and is stored as an absolute path.
    EXPECT_EQ(os_junction_create((dir / "j").c_str(), "x"), 1u);
    EXPECT_EQ(os_symlink_read((dir / "j").c_str(), buf, sizeof buf), 1u);
    EXPECT_EQ(std::string(buf), dir / "x");
    EXPECT_EQ(os_file_exists((dir / "j/in.txt").c_str()), 1u);

    // Resolved: where the links lead, without "." or "..".
    char real[PATH_MAX];
    // The temporary folder's own path may lead through links, so the expected paths are built from
    // its resolved form.
    ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
    std::string x = std::string(real) + "/x";
    // The result is the length without the terminator: "/in.txt" adds 7 to the length of x.
    EXPECT_EQ(os_path_resolve((dir / "occupied/./in.txt").c_str(), buf, sizeof buf), x.size() + 7);
    EXPECT_EQ(std::string(buf), x + "/in.txt");
    // The ".." applies after the link is followed: j leads to x, its parent is the temporary
    // folder, and j from there leads to x again.
    EXPECT_EQ(os_path_resolve((dir / "j/../j").c_str(), buf, sizeof buf), x.size());
    EXPECT_EQ(std::string(buf), x);
    EXPECT_EQ(os_path_resolve((dir / "j").c_str(), buf, (u32)x.size()), 0u);  // no room for the terminator
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(os_path_resolve((dir / "missing").c_str(), buf, sizeof buf), 0u);

    // Only links are removed by this call; a real folder is refused and keeps its contents.
    EXPECT_EQ(os_symlink_remove((dir / "x").c_str()), 0u);
    EXPECT_EQ(os_symlink_remove((dir / "j").c_str()), 1u);
    EXPECT_EQ(os_file_exists((dir / "x/in.txt").c_str()), 1u);
    EXPECT_EQ(os_symlink_probe(dir.path.c_str()), 1u);
    EXPECT_EQ(os_symlink_probe(""), 0u);
    TestArena arena;
    // The probe must leave no file of this name behind in the folder it tried.
    EXPECT_EQ(os_list_files(dir.path.c_str(), ".qv-symlink-probe", arena.get()).count, 0u);
}

TEST(OsFolder, disk_free_asks_the_folder_of_a_missing_file) {
    TempDir dir;
    u64 bytes = 0;
    EXPECT_EQ(os_disk_free(dir.path.c_str(), &bytes), 1u);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(os_disk_free((dir / "not-yet").c_str(), &bytes), 1u);
    // Only the last name may be missing. Here the folder that would hold it is missing too.
    EXPECT_EQ(os_disk_free("/no/such/folder/x", &bytes), 0u);
    // The folder of a name at the root is the root, of a bare name the current folder.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const char* missing : {"/qv-no-such-file", "not-yet"}) {
        // Reset for each name, so that a value left from an earlier call can't satisfy the check
        // below.
        bytes = 0;
        EXPECT_EQ(os_disk_free(missing, &bytes), 1u) << missing;
        EXPECT_GT(bytes, 0u) << missing;
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST(OsFolder, watcher_refuses_bad_folder_sets) {
    TempDir dir;
    TestArena arena;
    const char* five[] = {dir.path.c_str(), dir.path.c_str(), dir.path.c_str(), dir.path.c_str(), dir.path.c_str()};
    EXPECT_EQ(os_file_watcher_create(five, 5, arena.get()), nullptr);
    EXPECT_EQ(os_file_watcher_create(five, 0, arena.get()), nullptr);
    std::string missing = dir / "missing";
    // The missing folder stands between two good ones, so one bad entry refuses the whole set.
    const char* three[] = {dir.path.c_str(), missing.c_str(), dir.path.c_str()};
    LogCapture log;
    EXPECT_EQ(os_file_watcher_create(three, 3, arena.get()), nullptr);
    EXPECT_NE(log.text.find("file watcher: failed to open directory: " + missing), std::string::npos);
}

TEST(OsFolder, a_watcher_returns_all_its_memory_when_destroyed_or_refused) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);  // a sub-folder's watch is a block of its own
    ASSERT_EQ(mkdir((dir / "sub/deeper").c_str(), 0700), 0);
    std::string missing = dir / "missing";
    const char* good[] = {dir.path.c_str()};
    // The good folder comes first, so anything allocated for it before the second one fails has to
    // be given back too.
    const char* bad[] = {dir.path.c_str(), missing.c_str()};
    CountingAllocator counting;
    OsFileWatcher* w = os_file_watcher_create(good, 1, &counting.a);
    ASSERT_NE(w, nullptr);
    os_file_watcher_destroy(w);
    EXPECT_EQ(counting.blocks.size(), 0u) << "destroyed";
    LogCapture log;
    EXPECT_EQ(os_file_watcher_create(bad, 2, &counting.a), nullptr);
    EXPECT_EQ(counting.blocks.size(), 0u) << "refused";
}

// Waits until the watcher reports and returns the changes as "kind path" lines.
static std::vector<std::string> wait_changes(OsFileWatcher* w, u32 capacity = 64) {
    std::vector<OsFileChange> changes(capacity);
    u32 count = 0;
    // The wait is given no time limit, so a change that is never reported leaves the test hanging
    // here instead of failing.
    os_file_watcher_wait(w, changes.data(), capacity, &count);
    std::vector<std::string> out;
    for (u32 i = 0; i < count; i++) out.push_back(std::to_string(changes[i].kind) + " " + changes[i].path);
    return out;
}

TEST(OsFolder, watcher_reports_changes_in_new_sub_folders_too) {
    TempDir dir;
    TestArena arena;
    const char* folders[] = {dir.path.c_str()};
    OsFileWatcher* w = os_file_watcher_create(folders, 1, arena.get());
    ASSERT_NE(w, nullptr);

    touch(dir / "a.txt");
    std::vector<std::string> got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    // Kind 2 is a new entry, 3 a deleted one and 4 one renamed away. Only the first change is
    // checked, since a single touch may be reported as more than one.
    EXPECT_EQ(got[0], "2 " + (dir / "a.txt"));
    // Drops what is left of this change, so that the next wait starts with the next step.
    os_file_watcher_drain(w);

    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
    // This wait also lets the watcher take notice of sub before a file is made in it.
    got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "2 " + (dir / "sub"));
    touch(dir / "sub/inner.txt");
    got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "2 " + (dir / "sub/inner.txt"));
    os_file_watcher_drain(w);

    ASSERT_EQ(unlink((dir / "sub/inner.txt").c_str()), 0);
    got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "3 " + (dir / "sub/inner.txt"));

    // A rename gives two records; with room for one, one change of kind 4 comes back.
    ASSERT_EQ(rename((dir / "a.txt").c_str(), (dir / "b.txt").c_str()), 0);
    got = wait_changes(w, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "4 " + (dir / "a.txt"));

    // A folder moved out of the tree is no longer watched: what happens in it is not reported.
    ASSERT_EQ(mkdir((dir / "leaving").c_str(), 0777), 0);
    // The watcher has to know the folder before it leaves, or there would be no watch to give up.
    wait_changes(w);
    TempDir elsewhere;
    ASSERT_EQ(rename((dir / "leaving").c_str(), (elsewhere / "left").c_str()), 0);
    got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "4 " + (dir / "leaving"));
    // The outside file is written first. If its folder were still watched, its record would come
    // ahead of the one for inside.txt and be got[0].
    touch(elsewhere / "left/outside.txt");
    touch(dir / "inside.txt");
    got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "2 " + (dir / "inside.txt"));
    os_file_watcher_destroy(w);
}

TEST(OsFolder, watcher_reports_what_a_new_folder_already_holds) {
    TempDir dir;
    TestArena arena;
    const char* folders[] = {dir.path.c_str()};
    OsFileWatcher* w = os_file_watcher_create(folders, 1, arena.get());
    ASSERT_NE(w, nullptr);
    // Filled before the watcher has seen the folder appear, so before its watch exists.
    ASSERT_EQ(mkdir((dir / "new").c_str(), 0777), 0);
    // No watch covers these entries when they are made, so the watcher has to find them by looking
    // into the new folder.
    touch(dir / "new/early.txt");
    ASSERT_EQ(mkdir((dir / "new/deep").c_str(), 0777), 0);
    touch(dir / "new/deep/x.txt");
    std::vector<std::string> got = wait_changes(w);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "2 " + (dir / "new"));
    // All of them must come from the same wait. Their order after the folder itself is left open,
    // so each is searched for.
    for (const char* rel : {"new/early.txt", "new/deep", "new/deep/x.txt"})
        EXPECT_NE(std::find(got.begin(), got.end(), "2 " + (dir / rel)), got.end()) << rel;
    os_file_watcher_destroy(w);
}
