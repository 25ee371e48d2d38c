// Tests of the environment, dynamic libraries, resources and text conversions.
#include "os/os_env.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/os_file.h"
#include "os/os_memory.h"
#include "os_test_util.h"

// The resources this test program carries, as the build would link them into an executable.
static const u8 UI_BIN_BYTES[] = {1, 2, 3, 4};
// The array carries no count, so the all-null entry marks its end. Without extern "C" a const
// array at this scope would be local to this file, and code elsewhere could not link to it.
extern "C" const OsResource qv_resources[] = {{"UI_BIN", UI_BIN_BYTES, sizeof UI_BIN_BYTES}, {nullptr, nullptr, 0}};

// The result is the length without the terminator. It is 0 for unset, empty and too long alike, so
// a caller cannot tell these apart.
TEST(OsEnv, get_returns_nothing_for_unset_empty_and_too_long_values) {
    ASSERT_TRUE(os_env_set("QV_TEST_VALUE", "abcd"));
    ASSERT_TRUE(os_env_set("QV_TEST_EMPTY", ""));
    struct Case {
        const char* name;
        u32 capacity;
        u32 expect;
        const char* text;
    } cases[] = {
        {"QV_TEST_VALUE", 5, 4, "abcd"},  // exactly capacity - 1 bytes
        {"QV_TEST_VALUE", 4, 0, ""},
        {"QV_TEST_EMPTY", 16, 0, ""},
        {"QV_TEST_UNSET_X", 16, 0, ""},
        {"", 16, 0, ""},
        {"A=B", 16, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        // The fill proves that the call itself writes the empty string on failure; a zeroed buffer
        // would pass the text check even if nothing were written.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(os_env_get(c.name, buf, c.capacity), c.expect) << c.name << " " << c.capacity;
        EXPECT_STREQ(buf, c.text);
    }
    // Capacity 0 leaves no room even for a terminator, so the byte must stay as it was.
    char untouched = '#';
    EXPECT_EQ(os_env_get("QV_TEST_VALUE", &untouched, 0), 0u);
    EXPECT_EQ(untouched, '#');
    // A null value removes the variable.
    EXPECT_TRUE(os_env_set("QV_TEST_VALUE", nullptr));
    char buf[16];
    EXPECT_EQ(os_env_get("QV_TEST_VALUE", buf, sizeof buf), 0u);
    // 0xC3 opens a two-byte UTF-8 sequence that is never completed, so the value is refused.
    EXPECT_FALSE(os_env_set("QV_TEST_BAD", "\xC3"));
    EXPECT_FALSE(os_env_set(nullptr, "x"));
}

TEST(OsEnv, settings_made_while_threads_run_stay_in_the_engine_table) {
    std::atomic<bool> stop{false};
    // This thread only has to be alive while the variable is set and read, so that the process is
    // not single-threaded at that moment.
    std::thread other([&] {
        while (!stop) usleep(1000);
    });
    ASSERT_TRUE(os_env_set("QV_TEST_THREADED", "yes"));
    char buf[16];
    EXPECT_EQ(os_env_get("QV_TEST_THREADED", buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "yes");
    // The C library's environment is left alone while another thread may read it.
    EXPECT_EQ(getenv("QV_TEST_THREADED"), nullptr);
    TestArena arena;
    // The allocating form takes a zero-terminated UTF-16 name but returns the value as UTF-8.
    u16 name[] = {'Q', 'V', '_', 'T', 'E', 'S', 'T', '_', 'T', 'H', 'R', 'E', 'A', 'D', 'E', 'D', 0};
    char* copy = os_env_get_alloc(name, arena.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "yes");
    ASSERT_TRUE(os_env_set("QV_TEST_THREADED", nullptr));
    EXPECT_EQ(os_env_get_alloc(name, arena.get()), nullptr);
    stop = true;
    other.join();
}

TEST(OsEnv, exe_path_and_current_dir_are_absolute) {
    char buf[4096];
    u32 n = os_exe_path(buf, sizeof buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(buf[0], '/');
    EXPECT_NE(buf[n - 1], '/');
    // The expected name is that of the test binary, so renaming the build target breaks this
    // check.
    EXPECT_EQ(std::string(buf).substr(std::string(buf).rfind('/') + 1), "test_os");
    EXPECT_EQ(os_exe_path(buf, n), 0u);  // no room for the terminator
    EXPECT_STREQ(buf, "");
    char cwd[4096];
    ASSERT_NE(os_current_dir(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(cwd[0], '/');
    // One byte holds only the terminator, while an absolute path needs at least a slash as well.
    EXPECT_EQ(os_current_dir(cwd, 1), nullptr);
}

TEST(OsEnv, dynlib_loads_by_name_and_beside_the_executable) {
    void* m = os_dynlib_load("libm.so.6");
    ASSERT_NE(m, nullptr);
    typedef double CosFn(double);
    CosFn* c = (CosFn*)os_dynlib_symbol(m, "cos");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c(0.0), 1.0);
    EXPECT_EQ(os_dynlib_symbol(m, "no_such_symbol_qv"), nullptr);
    EXPECT_EQ(os_dynlib_symbol(nullptr, "cos"), nullptr);
    os_dynlib_unload(nullptr);
    {
        LogCapture log;
        EXPECT_EQ(os_dynlib_load("libqv-no-such-library.so"), nullptr);
        EXPECT_NE(log.text.find("os_dynlib_load libqv-no-such-library.so: error "), std::string::npos);
    }

    // A library in a folder beside the executable, named relative to it.
    char exe[4096];
    ASSERT_GT(os_exe_path(exe, sizeof exe), 0u);
    std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/qv-test-plugins";
    ASSERT_EQ(os_directory_create(folder.c_str()), 1u);
    // dladdr reports which file the loaded cos came from, so the copy works wherever the system
    // keeps its math library.
    Dl_info info;
    ASSERT_NE(dladdr((void*)c, &info), 0);
    ASSERT_EQ(os_copy_file(info.dli_fname, (folder + "/x.so").c_str()), 1u);
    void* plugin = os_dynlib_load("@executable_path/qv-test-plugins/x.so");
    EXPECT_NE(plugin, nullptr);
    EXPECT_NE(os_dynlib_symbol(plugin, "sin"), nullptr);
    os_dynlib_unload(plugin);
    os_dynlib_unload(m);
    os_directory_delete(folder.c_str());
}

TEST(OsEnv, find_program_searches_folders_in_order) {
    TempDir dir;
    std::string first = dir / "first dir", second = dir / "second";
    ASSERT_EQ(os_directory_create(first.c_str()), 1u);
    ASSERT_EQ(os_directory_create(second.c_str()), 1u);
    // The mode is set by chmod after the write, so the umask cannot change which of these files
    // count as executable.
    auto make_tool = [](const std::string& path, mode_t mode) {
        ASSERT_EQ(os_write_file(path.c_str(), "#!/bin/sh\n", 10), 1u);
        chmod(path.c_str(), mode);
    };
    make_tool(first + "/tool", 0755);
    make_tool(second + "/tool", 0755);
    make_tool(first + "/plain", 0644);  // not executable: skipped
    make_tool(second + "/plain", 0755);
    // A folder normally has execute bits too, so a search that tested only those would wrongly
    // accept this one.
    ASSERT_EQ(os_directory_create((first + "/dirtool").c_str()), 1u);

    // PATH is shared by the whole process, so it is kept here and put back at the end, or removed
    // again if there was none.
    char saved[8192];
    u32 saved_len = os_env_path(saved, sizeof saved);
    // The first entry has blanks around its quotes and a space inside them, and the string ends in
    // empty entries; the search must still reach both folders.
    std::string path = " \"" + first + "\" :" + second + "::";
    ASSERT_TRUE(os_env_set("PATH", path.c_str()));
    char buf[4096];
    EXPECT_TRUE(os_find_program("tool", buf, sizeof buf));
    EXPECT_EQ(std::string(buf), first + "/tool");
    EXPECT_TRUE(os_find_program("plain", buf, sizeof buf));
    EXPECT_EQ(std::string(buf), second + "/plain");
    EXPECT_FALSE(os_find_program("dirtool", buf, sizeof buf));
    EXPECT_FALSE(os_find_program("missing", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    // A result that does not fit counts as not found.
    EXPECT_FALSE(os_find_program("tool", buf, 4));
    // This form searches the list it is given instead of PATH, so it finds the second folder's
    // tool although PATH names the first folder earlier.
    EXPECT_TRUE(os_find_program_in(second.c_str(), "tool", buf, sizeof buf));
    EXPECT_EQ(std::string(buf), second + "/tool");
    ASSERT_TRUE(os_env_set("PATH", saved_len ? saved : nullptr));
}

// A name is what follows the last slash or backslash, with letters in upper case and other
// characters than digits turned into underscores: "dir\x y.PNG" gives "x y.PNG", then "X_Y_PNG".
// "abc" fits a capacity of 4 with its terminator; "abcd" needs 5 and gives an empty name.
TEST(OsEnv, resource_names_and_lookup) {
    struct Case {
        const char* path;
        u32 capacity;
        const char* expect;
    } cases[] = {
        {"shaders/ui.bin", 64, "UI_BIN"},
        {"Data-1.txt", 64, "DATA_1_TXT"},
        {"a/b/", 64, ""},
        {"dir\\x y.PNG", 64, "X_Y_PNG"},
        {"abc", 4, "ABC"},
        {"abcd", 4, ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_EQ(os_resource_name(c.path, buf, c.capacity), (u32)strlen(c.expect)) << c.path;
        EXPECT_STREQ(buf, c.expect) << c.path;
    }
    // The 99 shows that the lookup writes the size in both outcomes: 4 when found, 0 when not. The
    // folder plays no part in the name, so "assets/ui.bin" finds the same UI_BIN entry that
    // "shaders/ui.bin" would.
    u64 size = 99;
    const u8* data = (const u8*)os_resource_data("assets/ui.bin", &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data[3], 4);
    EXPECT_EQ(os_resource_data("other.bin", &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(OsEnv, strict_conversions_refuse_what_lenient_ones_replace) {
    TestArena arena;
    // A lone continuation byte, an overlong form, an encoded surrogate, a cut sequence.
    const char* invalid[] = {"a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"};
    for (const char* text : invalid) {
        EXPECT_EQ(os_utf8_to_utf16(text, arena.get()), nullptr) << text;
        u16 fixed[8];
        // Replacing bad bytes with 0xFFFD still counts as success here; this form returns false
        // when the text does not fit, as the three-unit buffer below shows.
        EXPECT_TRUE(os_utf8_to_utf16_fixed(text, fixed, 8));
        bool replaced = false;
        for (int i = 0; fixed[i]; i++) replaced |= fixed[i] == 0xFFFD;
        EXPECT_TRUE(replaced) << text;
    }
    // Three characters of 1, 2 and 4 bytes. The last, U+1F600, lies above 0xFFFF and becomes a
    // surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD83D and lower ten
    // 0xDE00.
    u16* w = os_utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80", arena.get());
    ASSERT_NE(w, nullptr);
    const u16 expect[] = {'a', 0xE9, 0xD83D, 0xDE00, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(w[i], expect[i]);

    char out[16];
    // The four units become 1 + 2 + 4 = 7 bytes, so the smallest buffer that works is 8.
    EXPECT_EQ(os_utf16_to_utf8_fixed(expect, 4, out, sizeof out), 7u);
    EXPECT_STREQ(out, "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(os_utf16_to_utf8_fixed(expect, 4, out, 7), 0u);  // the terminator does not fit
    EXPECT_STREQ(out, "");
    // 0xD800 must be followed by a low surrogate; 'y' is not one, so the text has no valid UTF-8
    // form and both conversions refuse it.
    const u16 lone[] = {'x', 0xD800, 'y', 0};
    EXPECT_EQ(os_utf16_to_utf8_fixed(lone, 3, out, sizeof out), 0u);
    EXPECT_EQ(os_utf16_to_utf8_alloc(lone, -1, arena.get()), nullptr);
    // A length of -1 reads up to the zero unit.
    char* back = os_utf16_to_utf8_alloc(expect, -1, arena.get());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x98\x80");
    // A length of 0 yields an empty string rather than null, which keeps null as the sign of
    // failure.
    char* empty = os_utf16_to_utf8_alloc(expect, 0, arena.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");

    // Three units hold two characters and the terminator, so "abc" and "a/b" are both one unit too
    // long, while null converts as empty text.
    u16 small[3];
    EXPECT_FALSE(os_utf8_to_utf16_fixed("abc", small, 3));
    EXPECT_TRUE(os_utf8_to_utf16_fixed(nullptr, small, 3));
    EXPECT_EQ(small[0], 0);
    EXPECT_FALSE(os_utf8_to_utf16_path_fixed("a/b", small, 3));

    OsScratch scratch;
    ASSERT_NE(os_scratch_init(&scratch, 4096), nullptr);
    u16* bumped = os_utf8_to_utf16_bump("abc", &scratch);
    ASSERT_NE(bumped, nullptr);
    // Three characters and a terminator are four units of two bytes, hence 8. The failed
    // conversion after it must leave this count unchanged, so it uses up no scratch space.
    EXPECT_EQ(scratch.used, 8u);
    EXPECT_EQ(os_utf8_to_utf16_bump("\x80", &scratch), nullptr);
    EXPECT_EQ(scratch.used, 8u);
    os_scratch_free(&scratch);
}

TEST(OsEnv, machine_queries) {
    char name[256];
    EXPECT_GT(os_computer_name(name, sizeof name), 0u);
    // A single byte has room only for the terminator, so no name can be returned.
    EXPECT_EQ(os_computer_name(name, 1), 0u);
    EXPECT_EQ(os_display_refresh_rate(nullptr), 0.0f);
    EXPECT_STREQ(os_texture_suffix(), "_dxt5");
}
