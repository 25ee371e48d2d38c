// Tests of synchronous file operations.
#include "os/os_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/os_log.h"
#include "os_test_util.h"

// The names in a folder, sorted.
static std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

static std::string read_all(const std::string& path) {
    TestArena arena;
    OsFileData d = os_read_file(path.c_str(), arena.get());
    return d.ok ? std::string((const char*)d.data, d.size) : std::string("<missing>");
}

TEST(OsFile, write_then_read_round_trip_and_missing_file_is_quiet) {
    TempDir dir;
    std::string p = dir / "a.bin";
    const std::string bytes("hello\0world", 11);
    ASSERT_EQ(os_write_file(p.c_str(), bytes.data(), bytes.size()), 1u);
    EXPECT_EQ(read_all(p), bytes);
    // Rewriting with less truncates.
    ASSERT_EQ(os_write_file(p.c_str(), "xy", 2), 1u);
    EXPECT_EQ(read_all(p), "xy");

    TestArena arena;
    {
        LogCapture log;
        OsFileData missing = os_read_file((dir / "nope").c_str(), arena.get());
        EXPECT_EQ(log.errors, 0u);
        EXPECT_EQ(missing.ok, 0u);
        EXPECT_EQ(missing.size, 0u);
    }
    OsFileData folder = os_read_file(dir.path.c_str(), arena.get());
    EXPECT_EQ(folder.ok, 0u);

    // An empty file reads as ok with size 0.
    ASSERT_EQ(os_write_file(p.c_str(), nullptr, 0), 1u);
    OsFileData empty = os_read_file(p.c_str(), arena.get());
    EXPECT_EQ(empty.ok, 1u);
    EXPECT_EQ(empty.size, 0u);
}

TEST(OsFile, write_into_missing_folder_fails) {
    TempDir dir;
    EXPECT_EQ(os_write_file((dir / "no/such/file").c_str(), "x", 1), 0u);
    EXPECT_EQ(os_write_file(nullptr, "x", 1), 0u);
}

// Runs body() in a forked child whose files may not grow past 64 KiB (a write past it fails rather
// than raise a signal). Returns body's result as the child's exit code, -1 when it did not exit.
template <typename Body>
static int run_with_file_size_cap(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit cap = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &cap);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write the file system cuts short is a failure, never a success for part of the bytes.
TEST(OsFile, writes_cut_short_report_failure) {
    TempDir dir;
    std::string p = dir / "capped.bin", q = dir / "capped.log";
    int code = run_with_file_size_cap([&] {
        std::string big(131072, 'w');
        int code = 0;
        if (os_write_file(p.c_str(), big.data(), big.size()) != 0) code |= 1;
        if (os_write_file(p.c_str(), big.data(), 1000) != 1) code |= 2;
        OsAppendFile* f = os_append_open(q.c_str());
        if (!f || os_append_write(f, big.data(), 60000) != 1) code |= 4;
        if (os_append_write(f, big.data(), 60000) != 0) code |= 8;
        os_append_close(f);
        return code;
    });
    EXPECT_EQ(code, 0);
}

// A created append file is always new: a name already taken by a file or a link (even one that
// points nowhere) is left as it was and reported as taken, quietly; other failures are logged.
TEST(OsFile, append_create_makes_only_new_files) {
    TempDir dir;
    std::string held = dir / "held.tmp", link = dir / "link.tmp", fresh = dir / "fresh.tmp";
    ASSERT_EQ(os_write_file(held.c_str(), "theirs", 6), 1u);
    ASSERT_EQ(symlink((dir / "absent").c_str(), link.c_str()), 0);
    LogCapture log;
    for (const std::string& taken : {held, link}) {
        u32 exists = 0;
        EXPECT_EQ(os_append_create(taken.c_str(), &exists), nullptr) << taken;
        EXPECT_EQ(exists, 1u) << taken;
    }
    EXPECT_EQ(read_all(held), "theirs");
    EXPECT_EQ(os_file_exists((dir / "absent").c_str()), 0u) << "the link is not followed";
    EXPECT_EQ(log.text, "");
    u32 exists = 1;
    OsAppendFile* f = os_append_create(fresh.c_str(), &exists);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(exists, 0u);
    EXPECT_EQ(os_append_write(f, "mine", 4), 1u);
    os_append_close(f);
    EXPECT_EQ(read_all(fresh), "mine");
    EXPECT_EQ(os_append_create((dir / "no-folder/x.tmp").c_str(), &exists), nullptr);
    EXPECT_EQ(exists, 0u);
    EXPECT_NE(log.text.find("failed to create file for appending"), std::string::npos);
}

// A path that names a pipe or a device takes the bytes like a file does.
TEST(OsFile, write_to_a_device_or_a_pipe_sends_the_bytes) {
    EXPECT_EQ(os_write_file("/dev/null", "discarded", 9), 1u);
    TempDir dir;
    std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(os_write_file(fifo.c_str(), "through", 7), 1u);
    char buf[16] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "through");
    close(reader);
}

TEST(OsFile, read_range_stops_at_end_of_file) {
    TempDir dir;
    std::string p = dir / "r.bin";
    ASSERT_EQ(os_write_file(p.c_str(), "0123456789", 10), 1u);
    struct Case {
        u64 offset;
        u32 size;
        u32 expect;
        const char* bytes;
    } cases[] = {
        {0, 4, 4, "0123"}, {6, 4, 4, "6789"}, {8, 10, 2, "89"}, {10, 4, 0, ""}, {100, 4, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16] = {};
        EXPECT_EQ(os_read_file_range(p.c_str(), c.offset, c.size, buf), c.expect) << c.offset;
        EXPECT_EQ(std::string(buf, c.expect), c.bytes);
    }
    char buf[4];
    EXPECT_EQ(os_read_file_range(p.c_str(), 0, 0, buf), 0u);
    EXPECT_EQ(os_read_file_range(p.c_str(), 0, 4, nullptr), 0u);
    EXPECT_EQ(os_read_file_range((dir / "missing").c_str(), 0, 4, buf), 0u);
}

// One open serves reads at any offset, in any order, until it is closed; the same end-of-file
// rule as the one-shot read.
TEST(OsFile, open_file_reads_ranges_until_closed) {
    TempDir dir;
    std::string p = dir / "r.bin";
    ASSERT_EQ(os_write_file(p.c_str(), "0123456789", 10), 1u);
    OsHandle f = os_file_open_read(p.c_str());
    ASSERT_NE(f, nullptr);
    struct Case {
        u64 offset;
        u32 size;
        const char* bytes;
    } cases[] = {{6, 4, "6789"}, {0, 4, "0123"}, {8, 10, "89"}, {10, 4, ""}, {3, 1, "3"}};
    for (const Case& c : cases) {
        char buf[16] = {};
        u32 got = os_file_read_at(f, c.offset, c.size, buf);
        EXPECT_EQ(std::string(buf, got), c.bytes) << c.offset;
    }
    char buf[4];
    EXPECT_EQ(os_file_read_at(f, 0, 0, buf), 0u);
    EXPECT_EQ(os_file_read_at(f, 0, 4, nullptr), 0u);
    os_file_close(&f);
    EXPECT_EQ(f, nullptr);
    os_file_close(&f);
    EXPECT_EQ(os_file_read_at(nullptr, 0, 4, buf), 0u);
    EXPECT_EQ(os_file_open_read((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(os_file_open_read(nullptr), nullptr);
}

TEST(OsFile, append_slots_truncate_and_run_out_at_five) {
    TempDir dir;
    std::string p0 = dir / "0.txt";
    ASSERT_EQ(os_write_file(p0.c_str(), "old content", 11), 1u);
    OsAppendFile* files[4];
    for (int i = 0; i < 4; i++) {
        files[i] = os_append_open((dir / (std::to_string(i) + ".txt")).c_str());
        ASSERT_NE(files[i], nullptr);
    }
    std::string p5 = dir / "5.txt";
    {
        LogCapture log;
        EXPECT_EQ(os_append_open(p5.c_str()), nullptr);
        EXPECT_EQ(log.text, "os_append_open: all 4 slots in use\n");
    }
    EXPECT_EQ(os_file_exists(p5.c_str()), 1u);
    EXPECT_EQ(os_file_size(p5.c_str()), 0u);

    EXPECT_EQ(os_append_write(files[0], "ab", 2), 1u);
    EXPECT_EQ(os_append_write(files[0], "cd", 2), 1u);
    EXPECT_EQ(read_all(p0), "abcd");
    for (int i = 0; i < 4; i++) os_append_close(files[i]);
    EXPECT_EQ(os_append_write(files[0], "x", 1), 0u);  // closed slot
    os_append_close(files[0]);                         // closing twice does nothing
    OsAppendFile* again = os_append_open(p5.c_str());
    ASSERT_NE(again, nullptr);
    os_append_close(again);
}

TEST(OsFile, rename_replaces_target_and_has_no_short_path_cap) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(os_write_file(a.c_str(), "new", 3), 1u);
    ASSERT_EQ(os_write_file(b.c_str(), "old!", 4), 1u);
    EXPECT_EQ(os_rename_file(a.c_str(), b.c_str()), 1u);
    EXPECT_EQ(read_all(b), "new");
    EXPECT_EQ(os_file_exists(a.c_str()), 0u);
    EXPECT_EQ(os_rename_file(a.c_str(), b.c_str()), 0u);

    // Paths far longer than 260 bytes work for rename, copy and delete alike.
    std::string deep = dir.path;
    for (int i = 0; i < 6; i++) deep += "/" + std::string(60, 'd');
    ASSERT_EQ(os_directory_create(deep.c_str()), 1u);
    std::string long_a = deep + "/file.part", long_b = deep + "/file";
    ASSERT_GT(long_a.size(), 300u);
    ASSERT_EQ(os_write_file(long_a.c_str(), "x", 1), 1u);
    EXPECT_EQ(os_rename_file(long_a.c_str(), long_b.c_str()), 1u);
    EXPECT_EQ(os_copy_file(long_b.c_str(), long_a.c_str()), 1u);
    EXPECT_EQ(os_delete_file(long_a.c_str()), 1u);
    EXPECT_EQ(os_delete_file(long_b.c_str()), 1u);
}

TEST(OsFile, exchange_swaps_two_names_and_changes_nothing_when_one_is_missing) {
    TempDir dir;
    std::string folder = dir / "folder", file = dir / "file", missing = dir / "missing";
    ASSERT_EQ(os_directory_create(folder.c_str()), 1u);
    ASSERT_EQ(os_write_file((folder + "/inside").c_str(), "in", 2), 1u);
    ASSERT_EQ(os_write_file(file.c_str(), "file", 4), 1u);
    EXPECT_EQ(os_exchange_paths(folder.c_str(), file.c_str()), 1u);
    EXPECT_EQ(read_all(folder), "file");
    EXPECT_EQ(read_all(file + "/inside"), "in");
    EXPECT_EQ(os_exchange_paths(file.c_str(), missing.c_str()), 0u);
    EXPECT_EQ(os_exchange_paths(missing.c_str(), file.c_str()), 0u);
    EXPECT_EQ(os_file_exists(missing.c_str()), 0u);
    EXPECT_EQ(read_all(file + "/inside"), "in");
}

// A sync of the file system answers for a folder or a file on it, and refuses a path that is not
// there (that its data reached the disk only a power cut could show).
TEST(OsFile, a_file_system_sync_answers_for_paths_that_exist) {
    TempDir dir;
    std::string folder = dir / "folder", file = folder + "/inside";
    ASSERT_EQ(os_directory_create(folder.c_str()), 1u);
    ASSERT_EQ(os_write_file(file.c_str(), "in", 2), 1u);
    EXPECT_EQ(os_sync_file_system(folder.c_str()), 1u);
    EXPECT_EQ(os_sync_file_system(file.c_str()), 1u);
    EXPECT_EQ(os_sync_file_system((dir / "missing").c_str()), 0u);
    EXPECT_EQ(os_sync_file_system(nullptr), 0u);
}

// The move is what a caller acts on: once the file has its new name, a folder that cannot be
// synced afterwards is logged, not reported as a failed move.
TEST(OsFile, rename_reports_the_move_when_only_the_folder_sync_fails) {
    int code = run_unprivileged([] {
        TempDir dir;
        // Writable and searchable but not readable: the folder cannot be opened to sync it.
        std::string sub = dir / "sub", a = dir / "a", b = sub + "/b";
        if (!os_directory_create(sub.c_str()) || chmod(sub.c_str(), 0300) != 0) return 1;
        if (!os_write_file(a.c_str(), "moved", 5)) return 2;
        LogCapture log;
        u32 moved = os_rename_file(a.c_str(), b.c_str());
        int result = moved != 1                  ? 3
                     : os_file_exists(a.c_str()) ? 4
                     : read_all(b) != "moved"    ? 5
                     : log.errors != 1           ? 6
                                                 : 0;
        chmod(sub.c_str(), 0700);
        return result;
    });
    EXPECT_EQ(code, 0);
}

// A named pipe nobody writes to never holds a call up: a move moves it like any other name, and a
// copy is refused (only regular files are copied). A regular file under another process's lease
// is still read once the holder lets the lease go, as any reader's open waits for that.
TEST(OsFile, a_pipe_source_never_holds_a_move_or_copy_up_and_a_leased_one_is_waited_for) {
    TempDir dir;
    std::string a = dir / "pipe", b = dir / "moved", c = dir / "copy";
    ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
    EXPECT_EQ(run_with_hang_guard([&] { return os_rename_file(a.c_str(), b.c_str()) == 1 ? 0 : 1; }), 0);
    struct stat st;
    ASSERT_EQ(lstat(b.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(os_file_exists(a.c_str()), 0u);
    EXPECT_EQ(run_with_hang_guard([&] { return os_copy_file(b.c_str(), c.c_str()) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(os_file_exists(c.c_str()), 0u);
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"moved"}) << "a copy's temporary file was left";

    std::string leased = dir / "leased", copy = dir / "leased copy";
    ASSERT_EQ(os_write_file(leased.c_str(), "leased bytes", 12), 1u);
    LeaseHolder holder(leased);
    ASSERT_TRUE(holder.holding) << "no write lease could be taken here";
    EXPECT_EQ(os_copy_file(leased.c_str(), copy.c_str()), 1u);
    EXPECT_EQ(read_all(copy), "leased bytes");
}

// A writer that replaces the target over and over through a temporary file is killed at
// arbitrary moments; the target must always hold one whole version.
TEST(OsFile, atomic_replace_survives_a_killed_writer) {
    TempDir dir;
    std::string target = dir / "state.bin", tmp = dir / "state.bin.tmp";
    const size_t size = 256 * 1024;
    std::string va(size, 'a'), vb(size, 'b');
    ASSERT_EQ(os_write_file(target.c_str(), va.data(), va.size()), 1u);
    for (int round = 0; round < 8; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (u32 i = 0;; i++) {
                const std::string& v = (i & 1) ? va : vb;
                if (!os_write_file(tmp.c_str(), v.data(), v.size()) || !os_rename_file(tmp.c_str(), target.c_str()))
                    _exit(3);
            }
        }
        // Read while it writes, then kill it at a varying moment.
        for (int r = 0; r < 5; r++) {
            std::string got = read_all(target);
            ASSERT_TRUE(got == va || got == vb) << "torn read, size " << got.size();
        }
        usleep(1000 + 1700 * round);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own";
        std::string got = read_all(target);
        ASSERT_TRUE(got == va || got == vb) << "torn target, size " << got.size();
    }
}

TEST(OsFile, copy_overwrites_and_refuses_copy_onto_itself) {
    TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    std::string big(300000, 'q');
    ASSERT_EQ(os_write_file(a.c_str(), big.data(), big.size()), 1u);
    ASSERT_EQ(os_write_file(b.c_str(), "old", 3), 1u);
    EXPECT_EQ(os_copy_file(a.c_str(), b.c_str()), 1u);
    EXPECT_EQ(read_all(b), big);
    // Same file under two names: refused, and the content survives.
    EXPECT_EQ(os_file_copy(a.c_str(), a.c_str()), 0u);
    EXPECT_EQ(os_file_hard_link(a.c_str(), (dir / "hl").c_str()), 1u);
    EXPECT_EQ(os_copy_file(a.c_str(), (dir / "hl").c_str()), 0u);
    EXPECT_EQ(read_all(a), big);
    EXPECT_EQ(os_copy_file(nullptr, b.c_str()), 0u);
    EXPECT_EQ(os_copy_file((dir / "missing").c_str(), b.c_str()), 0u);
}

// A source that ends before the size it had when the copy began (as a file shrinking meanwhile
// does; sysfs files always do, reporting a page but holding a line) fails the copy.
TEST(OsFile, copy_fails_when_the_source_ends_before_its_size) {
    const char* source = "/sys/devices/system/cpu/online";
    struct stat st;
    char content[8192];
    int fd = open(source, O_RDONLY);
    ssize_t length = fd < 0 ? -1 : read(fd, content, sizeof content);
    if (fd >= 0) close(fd);
    if (stat(source, &st) != 0 || length < 0 || st.st_size <= length)
        GTEST_SKIP() << "no file here whose content is shorter than its size";
    TempDir dir;
    std::string copy = dir / "copy", kept = dir / "kept";
    ASSERT_EQ(os_write_file(kept.c_str(), "old", 3), 1u);
    EXPECT_EQ(os_copy_file(source, copy.c_str()), 0u);
    EXPECT_EQ(os_file_exists(copy.c_str()), 0u) << "a partial copy was left";
    EXPECT_EQ(os_copy_file(source, kept.c_str()), 0u);
    EXPECT_TRUE(read_all(kept) == "old") << "the destination lost its old content";
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"kept"});
}

// A copy the file system cuts short (here a file-size cap in a child) leaves no partial file under
// the destination's name, and a destination that was there keeps its old content; a copy that
// succeeds leaves nothing else behind in the folder.
TEST(OsFile, copy_cut_short_leaves_no_partial_destination) {
    TempDir dir;
    std::string big = dir / "big", fresh = dir / "fresh", kept = dir / "kept", whole = dir / "whole";
    std::string content(300000, 'c');
    ASSERT_EQ(os_write_file(big.c_str(), content.data(), content.size()), 1u);
    ASSERT_EQ(os_write_file(kept.c_str(), "old", 3), 1u);
    int code = run_with_file_size_cap([&] {
        int code = 0;
        if (os_copy_file(big.c_str(), fresh.c_str()) != 0) code |= 1;
        if (os_copy_file(big.c_str(), kept.c_str()) != 0) code |= 2;
        return code;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(os_file_exists(fresh.c_str()), 0u) << "a partial copy was left";
    EXPECT_TRUE(read_all(kept) == "old") << "the destination lost its old content";
    EXPECT_EQ(os_copy_file(big.c_str(), whole.c_str()), 1u);
    EXPECT_EQ(read_all(whole), content);
    EXPECT_EQ(folder_names(dir.path), (std::vector<std::string>{"big", "kept", "whole"}));
}

// Pseudo-files report a size of 0; their content is read until end of file, however long.
TEST(OsFile, read_of_a_pseudo_file_reads_to_end_of_file) {
    struct stat st;
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    TestArena arena;
    const char* files[] = {"/proc/self/status", "/proc/self/maps"};  // a few hundred bytes; many KiB
    for (const char* f : files) {
        OsFileData d = os_read_file(f, arena.get());
        ASSERT_EQ(d.ok, 1u) << f;
        std::string text((const char*)d.data, d.size);
        EXPECT_GT(d.size, 64u) << f;
        EXPECT_EQ(text.back(), '\n') << f;
    }
    OsFileData status = os_read_file("/proc/self/status", arena.get());
    EXPECT_EQ(std::string((const char*)status.data, 5), "Name:");
}

TEST(OsFile, queries_describe_link_targets_and_attributes_the_link) {
    TempDir dir;
    std::string f = dir / "f.txt", hidden = dir / ".hidden", link = dir / "link", sub = dir / "sub";
    ASSERT_EQ(os_write_file(f.c_str(), "12345", 5), 1u);
    ASSERT_EQ(os_write_file(hidden.c_str(), "", 0), 1u);
    ASSERT_EQ(os_directory_create(sub.c_str()), 1u);
    ASSERT_EQ(symlink("f.txt", link.c_str()), 0);

    OsFileInfo info = os_file_info(link.c_str());
    EXPECT_EQ(info.exists, 1u);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(os_file_size(sub.c_str()), 0u);
    EXPECT_EQ(os_file_info(sub.c_str()).exists, 1u);
    EXPECT_EQ(os_is_directory(sub.c_str()), 1u);
    EXPECT_EQ(os_file_info((dir / "none").c_str()).exists, 0u);

    EXPECT_EQ(os_is_symlink(link.c_str()), 1u);
    EXPECT_EQ(os_is_symlink(f.c_str()), 0u);
    EXPECT_EQ(os_is_symlink(nullptr), 0u);
    EXPECT_EQ(os_file_attributes(link.c_str()), (u32)OS_FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(os_file_attributes(f.c_str()), (u32)OS_FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(os_file_attributes(hidden.c_str()), (u32)OS_FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(os_file_attributes(sub.c_str()), (u32)OS_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(os_file_attributes((dir / "none").c_str()), OS_FILE_ATTRIBUTES_INVALID);
    chmod(f.c_str(), 0444);
    EXPECT_EQ(os_file_attributes(f.c_str()), (u32)OS_FILE_ATTRIBUTE_READONLY);

    // A broken link: the link exists, what it points to does not.
    ASSERT_EQ(symlink("gone", (dir / "broken").c_str()), 0);
    EXPECT_EQ(os_file_exists((dir / "broken").c_str()), 0u);
    EXPECT_EQ(os_is_symlink((dir / "broken").c_str()), 1u);
}

TEST(OsFile, set_file_time_round_trips_microseconds) {
    TempDir dir;
    std::string f = dir / "t";
    ASSERT_EQ(os_write_file(f.c_str(), "x", 1), 1u);
    const u64 us = 1600000000123456ull;
    ASSERT_EQ(os_set_file_time(f.c_str(), us), 1u);
    EXPECT_EQ(os_file_info(f.c_str()).last_write_us, us);
    EXPECT_EQ(os_set_file_time((dir / "none").c_str(), us), 0u);
}

TEST(OsFile, set_executable_sets_execute_bits) {
    TempDir dir;
    std::string f = dir / "run.sh";
    ASSERT_EQ(os_write_file(f.c_str(), "#!/bin/sh\nexit 7\n", 17), 1u);
    chmod(f.c_str(), 0644);
    EXPECT_EQ(os_set_executable(f.c_str()), 1u);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(os_set_executable((dir / "none").c_str()), 0u);
}

TEST(OsFile, hash_is_fnv1a_over_the_bytes) {
    TempDir dir;
    std::string f = dir / "h";
    u32 ok = 0;
    ASSERT_EQ(os_write_file(f.c_str(), nullptr, 0), 1u);
    EXPECT_EQ(os_file_hash(f.c_str(), &ok), 0xcbf29ce484222325ull);
    EXPECT_EQ(ok, 1u);
    ASSERT_EQ(os_write_file(f.c_str(), "a", 1), 1u);
    EXPECT_EQ(os_file_hash(f.c_str(), &ok), 0xaf63dc4c8601ec8cull);
    // Across chunk boundaries the hash equals the one computed in one go.
    std::string big(3 * 65536 + 17, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 31);
    ASSERT_EQ(os_write_file(f.c_str(), big.data(), big.size()), 1u);
    u64 h = 0xcbf29ce484222325ull;
    for (unsigned char c : big) h = (h ^ c) * 0x100000001b3ull;
    EXPECT_EQ(os_file_hash(f.c_str(), &ok), h);
    EXPECT_EQ(os_file_hash((dir / "none").c_str(), &ok), 0u);
    EXPECT_EQ(ok, 0u);
}

TEST(OsFile, lock_is_refused_to_a_second_handle_and_to_another_process) {
    TempDir dir;
    std::string p = dir / "app.lock";
    OsHandle first = nullptr, second = nullptr;
    ASSERT_EQ(os_lock_file_exclusive(p.c_str(), &first), (u32)OS_LOCK_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(os_lock_file_exclusive(p.c_str(), &second), (u32)OS_LOCK_HELD);
    EXPECT_EQ(second, nullptr);
    // The content stays writable and readable while locked.
    EXPECT_EQ(os_write_file(p.c_str(), "pid", 3), 1u);
    EXPECT_EQ(read_all(p), "pid");

    pid_t pid = fork();
    if (pid == 0) {
        OsHandle h = nullptr;
        _exit((int)os_lock_file_exclusive(p.c_str(), &h));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), (int)OS_LOCK_HELD);

    os_unlock_file(&first);
    EXPECT_EQ(first, nullptr);
    os_unlock_file(&first);  // null: nothing
    EXPECT_EQ(os_lock_file_wait(p.c_str(), &second), (u32)OS_LOCK_OK);
    os_unlock_file(&second);
    EXPECT_EQ(os_file_exists(p.c_str()), 1u);
    EXPECT_EQ(os_lock_file_exclusive((dir / "no/dir/x.lock").c_str(), &second), (u32)OS_LOCK_ERROR);
}

TEST(OsFile, lock_held_by_a_process_frees_when_it_ends) {
    TempDir dir;
    std::string p = dir / "app.lock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        OsHandle h = nullptr;
        os_lock_file_exclusive(p.c_str(), &h);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    OsHandle h = nullptr;
    EXPECT_EQ(os_lock_file_exclusive(p.c_str(), &h), (u32)OS_LOCK_HELD);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(os_lock_file_exclusive(p.c_str(), &h), (u32)OS_LOCK_OK);
    os_unlock_file(&h);
    close(ready[0]);
    close(ready[1]);
}

TEST(OsFile, in_use_sees_another_process_holding_the_file_open) {
    TempDir dir;
    std::string p = dir / "busy";
    ASSERT_EQ(os_write_file(p.c_str(), "x", 1), 1u);
    EXPECT_EQ(os_file_in_use(p.c_str()), 0u);
    EXPECT_EQ(os_file_in_use((dir / "missing").c_str()), 0u);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(p.c_str(), O_RDONLY);
        (void)fd;
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(os_file_in_use(p.c_str()), 1u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(os_file_in_use(p.c_str()), 0u);
    close(ready[0]);
    close(ready[1]);
}

TEST(OsFile, path_to_utf16_replaces_invalid_bytes) {
    TestArena arena;
    u16* w = os_path_to_utf16("a/\xC3\xA9\xFF", arena.get());
    ASSERT_NE(w, nullptr);
    const u16 expect[] = {'a', '/', 0xE9, 0xFFFD, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(w[i], expect[i]) << i;
    EXPECT_EQ(os_path_to_utf16(nullptr, arena.get()), nullptr);
}
