// Owner-only files read whole: which files the check takes and refuses, on real files of each mode.
#include "os/os_private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/os_file.h"
#include "os_test_util.h"

namespace {

TEST(OsPrivateFile, a_write_narrows_an_existing_file_and_never_widens_it) {
    TempDir dir;
    struct Case {
        int before;  // -1: no file yet
        int after;
    } cases[] = {{-1, 0600}, {0644, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}, {0200, 0200}};
    for (const Case& c : cases) {
        const std::string path = dir / ("mode" + std::to_string(c.before));
        if (c.before >= 0) {
            ASSERT_EQ(os_write_file(path.c_str(), "old", 3), 1u);
            ASSERT_EQ(chmod(path.c_str(), (mode_t)c.before), 0);
        }
        // Whether it may be written at all depends on who runs the test; the mode never widens.
        os_write_file_private(path.c_str(), "new", 3);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ((int)(st.st_mode & 0777), c.after) << std::oct << c.before;
    }
}

TEST(OsPrivateFile, only_a_regular_file_of_this_user_that_nobody_else_may_access_is_read) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        int mode;  // -1: not made as a file
        u32 capacity;
        u32 result;
    };
    const std::string key(64, 'f');
    const Case cases[] = {
        {"owner_rw", key, 0600, 256, OS_PRIVATE_READ_OK},       {"owner_r", key, 0400, 256, OS_PRIVATE_READ_OK},
        {"exact_fit", key, 0600, 64, OS_PRIVATE_READ_OK},       {"group_read", key, 0640, 256, OS_PRIVATE_READ_SHARED},
        {"other_read", key, 0604, 256, OS_PRIVATE_READ_SHARED}, {"group_write", key, 0620, 256, OS_PRIVATE_READ_SHARED},
        {"too_big", key, 0600, 63, OS_PRIVATE_READ_TOO_BIG},    {"missing", "", -1, 256, OS_PRIVATE_READ_FAILED},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        if (c.mode >= 0) {
            ASSERT_EQ(os_write_file(path.c_str(), c.text.data(), c.text.size()), 1u);
            ASSERT_EQ(chmod(path.c_str(), (mode_t)c.mode), 0);
        }
        char buffer[256];
        memset(buffer, '#', sizeof buffer);
        u32 length = 99;
        EXPECT_EQ(os_read_file_private(path.c_str(), buffer, c.capacity, &length), c.result) << c.name;
        if (c.result == OS_PRIVATE_READ_OK) {
            EXPECT_EQ(std::string(buffer, length), c.text) << c.name;
        } else {
            EXPECT_EQ(length, 0u) << c.name;
            EXPECT_EQ(buffer[0], '#') << c.name << ": nothing is read from a refused file";
        }
    }
    // A link to a private file and a folder are not files to take a secret from.
    const std::string target = dir / "owner_rw";
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char buffer[256];
    u32 length = 0;
    EXPECT_EQ(os_read_file_private(link.c_str(), buffer, sizeof buffer, &length), (u32)OS_PRIVATE_READ_FAILED);
    EXPECT_EQ(os_read_file_private(dir.path.c_str(), buffer, sizeof buffer, &length), (u32)OS_PRIVATE_READ_FAILED);
    EXPECT_EQ(os_read_file_private(nullptr, buffer, sizeof buffer, &length), (u32)OS_PRIVATE_READ_FAILED);
    // Nor is a named pipe planted at the path, and nobody ever writes to it: refused at once.
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(run_with_hang_guard([&] {
                  u32 got = 0;
                  return (int)os_read_file_private(fifo.c_str(), buffer, sizeof buffer, &got);
              }),
              (int)OS_PRIVATE_READ_FAILED);
}

TEST(OsPrivateFile, a_write_puts_no_secret_into_what_is_not_a_regular_file) {
    TempDir dir;
    const char secret[] = "key-bytes";
    // A named pipe planted at the path, with a reader waiting on its other end.
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(run_with_hang_guard([&] { return (int)os_write_file_private(fifo.c_str(), secret, sizeof secret); }), 0);
    char got[64];
    EXPECT_LE(read(reader, got, sizeof got), 0) << "the reader got the secret";
    close(reader);
    // Without a reader the write neither waits for one nor succeeds.
    EXPECT_EQ(run_with_hang_guard([&] { return (int)os_write_file_private(fifo.c_str(), secret, sizeof secret); }), 0);
    // A link at the path is not followed: its target keeps what it had.
    const std::string target = dir / "target", link = dir / "link";
    ASSERT_EQ(os_write_file(target.c_str(), "old", 3), 1u);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(os_write_file_private(link.c_str(), secret, sizeof secret), 0u);
    char text[8] = {};
    EXPECT_EQ(os_read_file_range(target.c_str(), 0, sizeof text - 1, text), 3u);
    EXPECT_STREQ(text, "old");
    // A regular file another program holds a lease on is still written, once the lease is let go.
    const std::string leased = dir / "leased";
    ASSERT_EQ(os_write_file(leased.c_str(), "old", 3), 1u);
    LeaseHolder holder(leased);
    ASSERT_TRUE(holder.holding) << "no write lease could be taken here";
    EXPECT_EQ(os_write_file_private(leased.c_str(), secret, sizeof secret), 1u);
    EXPECT_EQ(os_read_file_range(leased.c_str(), 0, sizeof text, text), 8u);
}

}  // namespace
