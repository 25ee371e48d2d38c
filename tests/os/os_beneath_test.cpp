// Files beneath a root folder: writing, making folders and links never goes through a link or
// above the root, ".." is refused only as a whole component, and a rewritten file keeps no
// execute, set-id or sticky bits.
#include "os/os_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os_folder.h"
#include "os_test_util.h"

namespace {

// Uses lstat, so a link is reported as a link and not as what it points to. A missing entry gives
// 0, which is no file type, so 0 also serves as the sign that nothing is there.
u32 mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (u32)st.st_mode : 0;
}

TEST(OsBeneath, writes_stay_beneath_the_root_and_never_follow_links) {
    TempDir dir;
    std::string root = dir / "root";
    ASSERT_EQ(os_directory_create((dir / "outside").c_str()), 1u);
    ASSERT_EQ(os_directory_create(root.c_str()), 1u);
    ASSERT_EQ(os_symlink_create((dir / "outside").c_str(), (root + "/out").c_str()), 1u);
    // The link's target does not exist. A write that followed the link would create it, which the
    // check on outside/target below would notice.
    ASSERT_EQ(os_symlink_create((dir / "outside/target").c_str(), (root + "/leaf").c_str()), 1u);
    struct Case {
        const char* what;
        const char* rel;
        u32 ok;
    } cases[] = {
        {"nested folders are made", "a/b/c.txt", 1},
        {"a name beginning with two dots", "a/..b", 1},
        {"a dot component", "a/./d.txt", 1},
        {"through a link to a folder", "out/x.txt", 0},
        {"onto a link", "leaf", 0},
        {"a parent component", "a/../x.txt", 0},
        {"absolute", "/tmp/x.txt", 0},
    };
    // The cases share one root and run in order. "a/../x.txt" would still end up inside the root,
    // yet it is refused: the rule looks at the component, not at where the path leads.
    for (const Case& c : cases) EXPECT_EQ(os_beneath_write_file(root.c_str(), c.rel, "hi", 2), c.ok) << c.what;
    EXPECT_EQ(os_file_exists((dir / "outside/x.txt").c_str()), 0u);
    EXPECT_EQ(os_file_exists((dir / "outside/target").c_str()), 0u);
    // The dot component adds no folder: "a/./d.txt" is found as a/d.txt.
    EXPECT_EQ(os_file_exists((root + "/a/d.txt").c_str()), 1u);

    // One call makes both p and q, and the trailing slash is accepted.
    EXPECT_EQ(os_beneath_directory_create(root.c_str(), "p/q/"), 1u);
    EXPECT_TRUE(S_ISDIR(mode_of(root + "/p/q")));
    EXPECT_EQ(os_beneath_directory_create(root.c_str(), "out/made"), 0u);
    EXPECT_EQ(os_beneath_directory_create(root.c_str(), nullptr), 0u);
    EXPECT_EQ(os_is_directory((dir / "outside/made").c_str()), 0u);

    // The path rules apply to where the link is placed, not to the text it holds, so a target with
    // ".." is accepted. An empty target is refused below.
    EXPECT_EQ(os_beneath_symlink_create(root.c_str(), "p/l", "../a"), 1u);
    EXPECT_TRUE(S_ISLNK(mode_of(root + "/p/l")));
    EXPECT_EQ(os_beneath_symlink_create(root.c_str(), "out/l", "x"), 0u);
    EXPECT_EQ(os_beneath_symlink_create(root.c_str(), "p/m", ""), 0u);
}

// An open for ranged reads takes the same path rules as every other call here.
TEST(OsBeneath, opens_for_reading_only_beneath_the_root) {
    TempDir dir;
    std::string root = dir / "root";
    ASSERT_EQ(os_directory_create((dir / "outside").c_str()), 1u);
    ASSERT_EQ(os_write_file((dir / "outside/secret").c_str(), "no", 2), 1u);
    ASSERT_EQ(os_directory_create(root.c_str()), 1u);
    ASSERT_EQ(os_beneath_write_file(root.c_str(), "a/f.bin", "abcdef", 6), 1u);
    ASSERT_EQ(os_symlink_create((dir / "outside").c_str(), (root + "/out").c_str()), 1u);
    ASSERT_EQ(os_symlink_create((dir / "outside/secret").c_str(), (root + "/leaf").c_str()), 1u);
    OsHandle f = os_beneath_open_read(root.c_str(), "a/f.bin");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    // Eight bytes are asked for from offset 2 of a six-byte file, so the read stops at the end
    // with 6 - 2 = 4.
    EXPECT_EQ(os_file_read_at(f, 2, 8, buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    os_file_close(&f);
    // The first two lead to a file that exists, so a null handle there comes from refusing the
    // link and not from a missing file.
    for (const char* rel : {"out/secret", "leaf", "a/../leaf", "/etc/hostname", "a/missing", ""})
        EXPECT_EQ(os_beneath_open_read(root.c_str(), rel), nullptr) << rel;
}

TEST(OsBeneath, only_empty_folders_on_the_way_are_removed) {
    TempDir dir;
    std::string root = dir / "root";
    ASSERT_EQ(os_directory_create((dir / "outside").c_str()), 1u);
    // This folder is empty on purpose: if the link were followed, it would qualify for removal.
    ASSERT_EQ(os_directory_create((dir / "outside/empty").c_str()), 1u);
    ASSERT_EQ(os_directory_create(root.c_str()), 1u);
    ASSERT_EQ(os_beneath_write_file(root.c_str(), "a/keep.txt", "k", 1), 1u);
    ASSERT_EQ(os_beneath_directory_create(root.c_str(), "a/b/c/"), 1u);
    ASSERT_EQ(os_symlink_create((dir / "outside").c_str(), (root + "/out").c_str()), 1u);
    // The last component names a file, which need not exist. Going up from it, c is empty and
    // goes, which leaves b empty and it goes too; a still holds keep.txt, so the climb ends with 2
    // removed.
    EXPECT_EQ(os_beneath_remove_empty_folders(root.c_str(), "a/b/c/gone.txt"), 2u) << "c and b, not a";
    EXPECT_TRUE(S_ISDIR(mode_of(root + "/a")));
    EXPECT_EQ(mode_of(root + "/a/b"), 0u);
    EXPECT_EQ(os_beneath_remove_empty_folders(root.c_str(), "out/empty/x"), 0u);
    EXPECT_TRUE(S_ISDIR(mode_of(dir / "outside/empty"))) << "a link on the way is not followed";
    EXPECT_EQ(os_beneath_remove_empty_folders(root.c_str(), "top.txt"), 0u) << "the root stays";
    EXPECT_EQ(os_beneath_remove_empty_folders(root.c_str(), "a/../x/y"), 0u);
}

TEST(OsBeneath, a_rewritten_file_loses_execute_and_set_id_bits) {
    TempDir dir;
    std::string file = dir / "f";
    ASSERT_EQ(os_write_file(file.c_str(), "old", 3), 1u);
    // 06755 is set-user-id and set-group-id on top of rwxr-xr-x. The mask 07111 below picks out
    // the set-id, sticky and execute bits, so it would give 06111 here and must give 0 after the
    // rewrite.
    ASSERT_EQ(chmod(file.c_str(), 06755), 0);
    ASSERT_EQ(os_beneath_write_file(dir.path.c_str(), "f", "new", 3), 1u);
    EXPECT_EQ(mode_of(file) & 07111, 0u);
    ASSERT_EQ(os_beneath_set_executable(dir.path.c_str(), "f"), 1u);
    EXPECT_EQ(mode_of(file) & 07000, 0u);
    // Making the file executable gives back at least the owner's execute bit, while the set-id and
    // sticky bits stay off.
    EXPECT_NE(mode_of(file) & 0100, 0u);
}

// A named pipe planted at the name holds no call up and takes none of the bytes: what is not a
// regular file is refused at once, whether or not someone waits on the pipe's other end.
TEST(OsBeneath, a_named_pipe_at_the_name_is_refused_at_once) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const char* root = dir.path.c_str();
    // Opening a fifo whose other end is closed can block, hence the guard. The four results are
    // packed into one number: 5, for example, would mean that the write (1) and the read (4) got
    // through.
    int answer = run_with_hang_guard([&] {
        char buf[4];
        OsHandle opened = os_beneath_open_read(root, "pipe");
        return (int)(os_beneath_write_file(root, "pipe", "x", 1) | os_beneath_set_executable(root, "pipe") << 1 |
                     os_beneath_read_range(root, "pipe", 0, 1, buf) << 2 | (opened != nullptr) << 3);
    });
    EXPECT_EQ(answer, 0) << "bit 0 write, 1 set executable, 2 read, 3 open; -1 hung";

    // O_NONBLOCK lets the reading end open without a writer. With a reader present, an open for
    // writing would succeed at once, so now only a check of the file type can refuse the write.
    int reader = open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(run_with_hang_guard([&] { return (int)os_beneath_write_file(root, "pipe", "secret", 6); }), 0);
    char got[16];
    // With no writer left, read returns 0 on an empty pipe, and a nonblocking read with nothing to
    // take returns -1. Only a positive count means that bytes came through.
    EXPECT_LE(read(reader, got, sizeof got), 0) << "the pipe's reader got the bytes";
    close(reader);

    // A regular file under another process's lease is still read and written, once the holder
    // lets the lease go, as any open of it waits for that.
    ASSERT_EQ(os_write_file((dir / "leased").c_str(), "leased", 6), 1u);
    // Round 0 reads and round 1 writes, each against a lease of its own, since the call in round 0
    // makes its holder let go.
    for (int write = 0; write < 2; write++) {
        LeaseHolder holder(dir / "leased");
        ASSERT_TRUE(holder.holding) << "no write lease could be taken here";
        char buf[6] = {};
        if (write)
            EXPECT_EQ(os_beneath_write_file(root, "leased", "LEASED", 6), 1u);
        else
            EXPECT_EQ(os_beneath_read_range(root, "leased", 0, 6, buf), 6u);
    }
    // The new content is as long as the old, so a size of 6 shows that the write neither appended
    // nor left the file cut short.
    EXPECT_EQ(os_file_size((dir / "leased").c_str()), 6u);
}

}  // namespace
