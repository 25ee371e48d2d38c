// Tests of platform start-up, system information and per-user folders.
#include "os/os_init.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"
#include "os/os_memory.h"
#include "os/os_time.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Runs the start-up and system calls on the real Linux machine and compares their answers with
// values the tests work out for themselves. Folder tests point the environment at a fresh
// directory from temp_folder, whose name joins the clock in milliseconds with a label, and TestEnv
// makes the changes to variables. The pool test hands each job its own PoolJob slot; pool_job
// fills the slot and then raises a shared counter, which the test polls before it reads any
// result.
fs::path temp_folder(const char* name) {
    fs::path d = fs::temp_directory_path() / ("qv_init_" + std::to_string(os_unix_time_ms()) + "_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

TEST(OsInit, starts_once_and_describes_the_system) {
    os_init();
    // A repeated start must be harmless: the flag still reads 1, not 2.
    os_init();
    EXPECT_EQ(os_initialized(), 1);
    const OsSystemInfo* sys = os_system_info();
    EXPECT_STREQ(sys->name, "Linux");
    EXPECT_GT(strlen(sys->version), 0u);
    EXPECT_LT(strlen(sys->version), 64u);
    EXPECT_GT(sys->total_memory, 0u);
    EXPECT_GE(os_cpu_info()->logical_count, 1u);
    EXPECT_GE(os_cpu_count(), 1u);
    EXPECT_EQ(os_max_threads(), -1);
    EXPECT_NE(os_cpu_quota(), 0);
    EXPECT_EQ(os_has_touch(), 0);
    EXPECT_EQ(os_is_mobile(), 0);
    // The buffer starts as "x" so that the empty string below proves the failed read cleared it.
    char buf[8] = "x";
    EXPECT_EQ(os_registry_read_string(nullptr, "SOFTWARE", "Value", 0, buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "");
}

TEST(OsInit, exe_base_name_and_user_dir_fit_exactly_or_fail) {
    char name[64];
    // The expected name is that of the running test binary, so renaming the binary breaks this
    // test.
    ASSERT_EQ(os_exe_base_name(name, sizeof name), 7u);
    EXPECT_STREQ(name, "test_os");
    // Capacity includes the terminator: 7 characters need 8 bytes, so 7 fails with 0 and 8
    // succeeds.
    EXPECT_EQ(os_exe_base_name(name, 7), 0u);
    EXPECT_EQ(os_exe_base_name(name, 8), 7u);

    fs::path root = temp_folder("userdir");
    TestEnv env;
    env.set("XDG_DATA_HOME", root.c_str());
    env.set("LOCALAPPDATA", nullptr);
    std::string expected = (root / "test_os" / "logs").string();
    char out[1024];
    // The same rule holds for folders: a capacity equal to the length leaves no room for the
    // terminator.
    EXPECT_EQ(os_user_dir("logs", out, (u32)expected.size()), 0u);
    ASSERT_EQ(os_user_dir("logs", out, (u32)expected.size() + 1), expected.size());
    EXPECT_EQ(std::string(out), expected);
    // Only root was created by the test, so the call itself must have made both levels below it.
    EXPECT_TRUE(fs::is_directory(expected));
    // A null subfolder asks for the program's own folder.
    EXPECT_EQ(os_user_dir(nullptr, out, sizeof out), (root / "test_os").string().size());
    EXPECT_EQ(os_user_dir("logs", nullptr, 10), 0u);
    fs::remove_all(root);
}

// A deep data folder is as good as a short one: only the caller's capacity bounds the result.
TEST(OsInit, user_dir_under_a_deep_data_folder) {
    fs::path root = temp_folder("deepdata");
    fs::path deep = root;
    // Each round adds a separator and 100 letters, 808 characters in all, so the path passes 800
    // wherever the temporary folder lies. Each single name stays within the usual 255-byte limit.
    for (int i = 0; i < 8; i++) deep /= std::string(100, 'd');
    TestEnv env;
    env.set("XDG_DATA_HOME", deep.c_str());
    env.set("LOCALAPPDATA", nullptr);
    std::string expected = (deep / "test_os" / "logs").string();
    ASSERT_GT(expected.size(), 800u);
    char out[4096];
    ASSERT_EQ(os_user_dir("logs", out, sizeof out), expected.size());
    EXPECT_EQ(std::string(out), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    fs::remove_all(root);
}

TEST(OsInit, arguments_are_copied_into_one_block_and_must_be_utf8) {
    // Zero arguments still give an allocated array that holds just the closing null, so null can
    // stand for failure alone.
    char** none = os_args_utf8(0, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    os_free(none, 0);

    // The two escaped bytes are one UTF-8 letter and must arrive unchanged.
    const char* args[] = {"launcher", "--name", "J\xC3\xBCrgen"};
    char** copy = os_args_utf8(3, args);
    ASSERT_NE(copy, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(copy[i], args[i]);
        EXPECT_NE(copy[i], args[i]);
    }
    EXPECT_EQ(copy[3], nullptr);
    os_free(copy, 0);

    // The byte 0xFF never occurs in UTF-8. One bad argument rejects the whole list, even though
    // the first is valid.
    const char* bad[] = {"ok", "bad\xFF"};
    EXPECT_EQ(os_args_utf8(2, bad), nullptr);
}

TEST(OsInit, machine_id_and_openxr_runtime_come_from_their_files) {
    char id[128];
    std::ifstream f("/etc/machine-id");
    // Stays empty when the file can't be read, and the expected length is then 0.
    std::string expected;
    if (f) std::getline(f, expected);
    EXPECT_EQ(os_machine_id(id, sizeof id), (i32)expected.size());
    if (!expected.empty()) {
        EXPECT_EQ(std::string(id), expected);
    }
    EXPECT_EQ(os_machine_id(id, 4), 0);

    fs::path root = temp_folder("openxr");
    fs::create_directories(root / "openxr" / "1");
    std::ofstream(root / "manifest.json") << "{}";
    // The runtime entry is a link, and the call must return the file it points to. The comparison
    // uses the canonical path because the temporary folder may itself lie behind a link.
    fs::create_symlink(root / "manifest.json", root / "openxr" / "1" / "active_runtime.json");
    TestEnv env("XDG_CONFIG_HOME", root.c_str());
    char path[4096];
    ASSERT_GT(os_openxr_active_runtime(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), fs::canonical(root / "manifest.json").string());
    fs::remove_all(root);
}

struct PoolJob {
    std::atomic<u32>* done;
    char name[64];
    u32 length;
    bool had_context;
};

void pool_job(void* arg) {
    PoolJob* job = (PoolJob*)arg;
    os_threadpool_lower_priority();
    // A platform call that needs scratch for a whole path, on a thread without a context.
    job->had_context = tctx_current() != nullptr;
    job->length = os_exe_base_name(job->name, sizeof job->name);
    // This comes last: a thread that sees the raised count also sees the plain fields written
    // before it.
    job->done->fetch_add(1);
}

TEST(OsInit, pool_runs_every_job_and_platform_calls_find_scratch_there) {
    std::atomic<u32> done{0};
    static PoolJob jobs[64];
    for (PoolJob& j : jobs) {
        // The array is static, so a repeated run would otherwise start with old results. The
        // counter pointer must be set before submitting, as the job may start at once.
        j = PoolJob{};
        j.done = &done;
        ASSERT_EQ(os_threadpool_submit(pool_job, &j), 1);
    }
    // Ten seconds at most, so a lost job fails the test instead of hanging it.
    u64 until = os_now_ns() + 10000000000ull;
    while (done.load() < 64 && os_now_ns() < until) os_sleep_us(1000);
    // Stops here if jobs are still running, since reading their slots would then be a data race.
    ASSERT_EQ(done.load(), 64u);
    for (const PoolJob& j : jobs) {
        EXPECT_FALSE(j.had_context);
        EXPECT_EQ(j.length, 7u);
        EXPECT_STREQ(j.name, "test_os");
    }
    EXPECT_EQ(os_threadpool_submit(nullptr, nullptr), 0);
}

}  // namespace
