// The user-file batches and the drag-hover state: pushes with real files in a temporary folder,
// the 16-slot limit, the order of reads, and the injected hover.
#include "os/os_user_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

u32 lines_with(const TestLogCapture& log, const char* text) {
    u32 n = 0;
    for (const auto& l : log.lines) n += l.message.find(text) != std::string::npos;
    return n;
}

struct OsUserFilesTest : ::testing::Test {
    TestTempDir folder;
    std::string dir;
    void SetUp() override {
        ASSERT_TRUE(folder.make("qv_user_files"));
        dir = folder.path;
        drain();
    }
    void TearDown() override { drain(); }
    // Frees every slot: batches of earlier tests stay in the process otherwise.
    static void drain() {
        for (u32 id = 1; id < 4096; id++) os_user_files_done(id);
    }
    std::string file(const char* name, const char* bytes) {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fputs(bytes, f);
        fclose(f);
        return path;
    }
};

TEST_F(OsUserFilesTest, a_push_keeps_existing_paths_with_sizes_names_and_forward_slashes) {
    std::string a = file("a.txt", "12345"), b = file("b.bin", "xy");
    std::string missing = dir + "/gone.txt";
    const char* paths[] = {a.c_str(), missing.c_str(), b.c_str()};
    TestLogCapture log;
    u32 id = os_user_files_push(OS_USER_FILES_DROP, 10, 20, paths, nullptr, nullptr, 3);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(lines_with(log, "does not exist, skipped"), 1u);
    OsUserFileBatch batch;
    ASSERT_TRUE(os_user_files_next(&batch));
    EXPECT_EQ(batch.id, id);
    EXPECT_EQ(batch.kind, OS_USER_FILES_DROP);
    EXPECT_EQ(batch.x, 10.0f);
    ASSERT_EQ(batch.count, 2u);
    EXPECT_EQ(batch.entries[0].size, 5u);
    EXPECT_STREQ(batch.entries[0].name, "a.txt");
    EXPECT_STREQ(batch.entries[1].name, "b.bin");
    EXPECT_FALSE(os_user_files_next(&batch)) << "a taken batch is not handed out twice";
    os_user_files_done(id);

    // Given sizes and flags, nothing is looked up; backslashes become slashes.
    const char* given[] = {"C:\\games\\save", "relative\\x.dat"};
    i32 folders[] = {1, 0};
    u64 sizes[] = {0, 77};
    id = os_user_files_push(OS_USER_FILES_COMMAND, 0, 0, given, folders, sizes, 2);
    ASSERT_TRUE(os_user_files_next(&batch));
    EXPECT_STREQ(batch.entries[0].path, "C:/games/save");
    EXPECT_STREQ(batch.entries[0].name, "save");
    EXPECT_EQ(batch.entries[0].folder, 1);
    EXPECT_EQ(batch.entries[1].size, 77u);
    os_user_files_done(id);

    const char* none[] = {missing.c_str()};
    EXPECT_EQ(os_user_files_push(OS_USER_FILES_DROP, 0, 0, none, nullptr, nullptr, 1), 0u);
    EXPECT_EQ(os_user_files_push(OS_USER_FILES_DROP, 0, 0, none, nullptr, nullptr, 0), 0u);
    EXPECT_FALSE(os_user_files_next(&batch)) << "nothing kept, no batch";
}

// On this system a backslash is a character of a file name: a dropped or picked file keeps it, and
// only a scripted drop, whose paths may be written in the Windows form, turns it into a separator.
TEST_F(OsUserFilesTest, a_backslash_in_a_real_file_name_stays_and_a_scripted_one_separates) {
    std::string odd = file("a\\b.txt", "123");
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
    file("a/b.txt", "decoy");  // what the name would be read as, split at its backslash
    struct Case {
        i32 kind;
        const char* path;
        const char* name;
    } cases[] = {
        {OS_USER_FILES_DROP, odd.c_str(), "a\\b.txt"},
        {OS_USER_FILES_PICKER, odd.c_str(), "a\\b.txt"},
        {OS_USER_FILES_COMMAND, odd.c_str(), "b.txt"},
    };
    for (const Case& c : cases) {
        u32 id = os_user_files_push(c.kind, 0, 0, &c.path, nullptr, nullptr, 1);
        OsUserFileBatch batch;
        ASSERT_TRUE(os_user_files_next(&batch)) << c.kind;
        ASSERT_EQ(batch.count, 1u) << c.kind;
        EXPECT_STREQ(batch.entries[0].name, c.name) << c.kind;
        EXPECT_EQ(batch.entries[0].size, 3u) << c.kind;
        if (c.kind != OS_USER_FILES_COMMAND) {
            EXPECT_STREQ(batch.entries[0].path, odd.c_str()) << c.kind;
        }
        os_user_files_done(id);
    }
}

TEST_F(OsUserFilesTest, sixteen_unread_batches_refuse_the_next_and_reads_follow_push_order) {
    const char* paths[] = {"p"};
    u64 size = 1;
    u32 ids[OS_USER_FILES_SLOTS];
    for (u32 i = 0; i < OS_USER_FILES_SLOTS; i++) {
        ids[i] = os_user_files_push(OS_USER_FILES_PICKER, (f32)i, 0, paths, nullptr, &size, 1);
        ASSERT_NE(ids[i], 0u);
    }
    TestLogCapture log;
    EXPECT_EQ(os_user_files_push(OS_USER_FILES_PICKER, 0, 0, paths, nullptr, &size, 1), 0u);
    EXPECT_EQ(lines_with(log, "user files: 16 batches unread, drop of 1 file(s) refused"), 1u);
    // Free slot 3, push again: the new batch sits in slot 3 but is read after the older ones.
    os_user_files_done(ids[3]);
    u32 late = os_user_files_push(OS_USER_FILES_PICKER, 99, 0, paths, nullptr, &size, 1);
    ASSERT_NE(late, 0u);
    OsUserFileBatch batch;
    u32 reads = 0;
    f32 last_x = -1;
    while (os_user_files_next(&batch)) {
        EXPECT_GT(batch.x, last_x) << "oldest first";
        last_x = batch.x;
        reads++;
    }
    EXPECT_EQ(reads, OS_USER_FILES_SLOTS);
    EXPECT_EQ(batch.id, late);
}

TEST(OsDragHover, an_injected_hover_overrides_the_real_one_until_it_is_inactive) {
    OsDragHover h;
    os_drag_hover_set(1, 5, 6, 3);
    os_drag_hover_get(&h);
    EXPECT_EQ(h.active, 1);
    EXPECT_EQ(h.file_count, 3);
    os_drag_hover_inject(1, 50, 60, 2);
    os_drag_hover_set(1, 7, 8, 3);
    os_drag_hover_get(&h);
    EXPECT_EQ(h.x, 50.0f) << "the injected state wins while the real one moves";
    EXPECT_TRUE(os_drag_hover_injected(&h));
    os_drag_hover_inject(0, 0, 0, 0);
    EXPECT_FALSE(os_drag_hover_injected(&h));
    os_drag_hover_get(&h);
    EXPECT_EQ(h.x, 7.0f);
    os_drag_hover_set(0, 0, 0, 0);
}

}  // namespace
