#include "os/os_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/os_file.h"
#include "os_test_util.h"
#include "support/test_env.h"

namespace {

// A per-user folder of the test's own: the store lands in "<temp>/test_os/store".
struct OsStore : testing::Test {
    TempDir dir;
    TestEnv env;
    std::string folder;
    void SetUp() override {
        env.set("XDG_DATA_HOME", dir.path.c_str());
        env.set("LOCALAPPDATA", nullptr);
        folder = dir / "test_os/store";
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        DIR* d = opendir(folder.c_str());
        if (!d) return out;
        for (dirent* e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
        return out;
    }
};

std::string value_of(OsStoreResult* r) {
    const void* p = nullptr;
    u32 n = os_store_value(r, &p);
    return std::string((const char*)p, n);
}

TEST_F(OsStore, values_round_trip_whole_and_leave_no_temporary_file) {
    std::string largest(OS_STORE_VALUE_MAX, '\0');
    for (size_t i = 0; i < largest.size(); i++) largest[i] = (char)(i * 31);
    const std::string values[] = {"v", std::string("a\0b", 3), "", largest};
    for (const std::string& v : values) {
        OsStoreResult* put = os_store_put("k.1_-", v.data(), (u32)v.size());
        ASSERT_EQ(os_store_status(put), (u32)OS_STORE_DONE);
        os_store_free(put);
        OsStoreResult* got = os_store_get("k.1_-");
        EXPECT_EQ(os_store_status(got), (u32)OS_STORE_DONE);
        EXPECT_EQ(value_of(got), v);
        os_store_free(got);
        EXPECT_EQ(names(), std::vector<std::string>{"k.1_-"});
    }
    // Only its owner may enter the folder.
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    OsStoreResult* gone = os_store_delete("k.1_-");
    EXPECT_EQ(os_store_status(gone), (u32)OS_STORE_DONE);
    os_store_free(gone);
    OsStoreResult* missing = os_store_get("k.1_-");
    EXPECT_EQ(os_store_status(missing), (u32)OS_STORE_NOT_FOUND);
    const void* p = (const void*)1;
    EXPECT_EQ(os_store_value(missing, &p), 0u);
    EXPECT_EQ(p, nullptr);
    os_store_free(missing);
    OsStoreResult* again = os_store_delete("k.1_-");
    EXPECT_EQ(os_store_status(again), (u32)OS_STORE_DONE);  // nothing to delete is done too
    os_store_free(again);
}

// A folder made by someone else with wider rights is closed to others before a value goes in.
TEST_F(OsStore, the_store_folder_is_made_private) {
    ASSERT_EQ(os_directory_create(folder.c_str()), 1u);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    OsStoreResult* put = os_store_put("key", "x", 1);
    EXPECT_EQ(os_store_status(put), (u32)OS_STORE_DONE);
    os_store_free(put);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(OsStore, refused_keys_and_sizes_give_no_result_and_one_line) {
    std::string longest(OS_STORE_KEY_MAX, 'k'), too_long(OS_STORE_KEY_MAX + 1, 'k');
    const char* refused[] = {"", too_long.c_str(), ".hidden", "Upper", "a/b", "a b", "..", "a\\b", nullptr};
    for (const char* key : refused) {
        LogCapture log;
        EXPECT_EQ(os_store_put(key, "x", 1), nullptr) << (key ? key : "(null)");
        EXPECT_EQ(os_store_get(key), nullptr);
        EXPECT_EQ(os_store_delete(key), nullptr);
        EXPECT_EQ(log.errors, 3u);
        EXPECT_NE(log.text.find("os_store: invalid key '" + std::string(key ? key : "") +
                                "' (1..64 of [a-z0-9._-], not starting with '.')"),
                  std::string::npos)
            << log.text;
        EXPECT_EQ(os_store_key_valid(key), 0u);
    }
    const char* accepted[] = {"a", longest.c_str(), "a.b_c-9"};
    for (const char* key : accepted) EXPECT_EQ(os_store_key_valid(key), 1u) << key;

    std::string big(OS_STORE_VALUE_MAX + 1, 'x');
    LogCapture log;
    EXPECT_EQ(os_store_put("big", big.data(), (u32)big.size()), nullptr);
    EXPECT_EQ(log.text, "os_store: big is 16385 bytes, more than 16384\n");
    EXPECT_EQ(os_store_status(nullptr), (u32)OS_STORE_FAILED);
    os_store_free(nullptr);
}

// A file placed by hand that is larger than any value fails the read; a failed write keeps the
// old value.
TEST_F(OsStore, oversized_files_fail_and_failed_writes_keep_the_old_value) {
    OsStoreResult* put = os_store_put("big", "old", 3);
    os_store_free(put);
    // Just past the largest value, and larger than the scratch any read goes into.
    for (u32 size : {(u32)OS_STORE_VALUE_MAX + 1, 3u << 20}) {
        std::string big(size, 'x');
        ASSERT_EQ(os_write_file((folder + "/big").c_str(), big.data(), big.size()), 1u);
        LogCapture log;
        OsStoreResult* got = os_store_get("big");
        EXPECT_EQ(os_store_status(got), (u32)OS_STORE_FAILED);
        os_store_free(got);
        EXPECT_EQ(log.text, "os_store: cannot read " + folder + "/big (" + std::to_string(size) + " bytes)\n");
    }
    put = os_store_put("kept", "old", 3);
    os_store_free(put);
    // The final name is taken by a folder: the move fails, the temporary file goes.
    ASSERT_EQ(os_directory_create((folder + "/blocked/inner").c_str()), 1u);
    LogCapture log;
    put = os_store_put("blocked", "new", 3);
    EXPECT_EQ(os_store_status(put), (u32)OS_STORE_FAILED);
    os_store_free(put);
    EXPECT_EQ(log.text, "os_store: cannot write " + folder + "/blocked\n");
    OsStoreResult* kept = os_store_get("kept");
    EXPECT_EQ(value_of(kept), "old");
    os_store_free(kept);
    for (const std::string& n : names()) EXPECT_EQ(n.find(".part-"), std::string::npos) << n;
}

// Two threads putting one key at once: every put is done and the value read back is one of the
// two whole. With one temporary name per process the threads wrote into each other's file.
TEST_F(OsStore, concurrent_puts_from_two_threads_each_land_whole) {
    struct Writer {
        std::string value;
        u32 failed = 0;
        std::thread thread;
    } writers[2];
    for (u32 w = 0; w < 2; w++) {
        writers[w].value.assign(OS_STORE_VALUE_MAX, (char)('a' + w));
        writers[w].thread = std::thread([&writer = writers[w]] {
            for (u32 i = 0; i < 300; i++) {
                OsStoreResult* put = os_store_put("shared", writer.value.data(), (u32)writer.value.size());
                writer.failed += os_store_status(put) != OS_STORE_DONE;
                os_store_free(put);
            }
        });
    }
    for (Writer& w : writers) w.thread.join();
    for (Writer& w : writers) EXPECT_EQ(w.failed, 0u) << w.value[0];
    OsStoreResult* got = os_store_get("shared");
    std::string v = value_of(got);
    os_store_free(got);
    EXPECT_TRUE(v == writers[0].value || v == writers[1].value) << v.size();
    EXPECT_EQ(names(), std::vector<std::string>{"shared"});
}

// A get that runs while another thread deletes the key finds the value or nothing, never a
// failure: the file going between the look and the read is a value that is gone.
TEST_F(OsStore, get_beside_a_delete_finds_the_value_or_nothing) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (u32 i = 0; i < 2000; i++) {
            os_store_free(os_store_put("racy", "v", 1));
            os_store_free(os_store_delete("racy"));
        }
        done = true;
    });
    u32 odd = 0;
    while (!done) {
        OsStoreResult* r = os_store_get("racy");
        u32 status = os_store_status(r);
        odd += !(status == OS_STORE_NOT_FOUND || (status == OS_STORE_DONE && value_of(r) == "v"));
        os_store_free(r);
    }
    writer.join();
    EXPECT_EQ(odd, 0u);
}

}  // namespace
