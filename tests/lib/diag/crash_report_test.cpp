// Tests of the crash facts text, the kind names and the diagnostics data folder.
#include "lib/diag/crash_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/diag/telemetry_id.h"
#include "os/os_cpu_topology.h"
#include "os/os_init.h"
#include "support/test_arena.h"
#include "support/test_env.h"

namespace {

// The text is copied out by its length, so the result outlives the local arena and needs no
// terminator.
std::string facts(const ReportBuildInfo& build, const ReportAppInfo& app) {
    TestArena arena;
    String s = crash_report_build_facts(&build, &app, arena.get());
    return std::string(s.value, s.len);
}

// The key is what stands before the first space; a line without a space counts whole. Keys keep
// their order and their duplicates, so comparing the list also checks the order of the lines.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) keys.push_back(line.substr(0, line.find(' ')));
    return keys;
}

std::string value_of(const std::string& text, const std::string& key) {
    // The space after the key keeps it from matching a longer key that it begins: "cpu " does not
    // match "cpu_cores 8".
    size_t at = text.find(key + " ");
    if (at != 0 && at != std::string::npos) at = text.find("\n" + key + " ") + 1;
    if (at == std::string::npos) return "<missing>";
    size_t start = at + key.size() + 1;
    // On a last line without a newline, find gives npos and substr stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

TEST(CrashFacts, unset_texts_leave_only_the_fixed_lines) {
    os_init();
    ReportBuildInfo build = {};
    ReportAppInfo app = {};
    // These lines appear even when build and app are all zero.
    std::vector<std::string> expected = {"app_kind", "build_kind", "engine_sha", "session", "machine", "project_hash"};
    // These texts depend on the machine running the test; an empty one has no line at all, so the
    // expectation follows the same system calls.
    if (os_system_info()->name[0]) expected.push_back("os_name");
    if (os_system_info()->version[0]) expected.push_back("os_version");
    if (os_cpu_info()->name[0]) expected.push_back("cpu");
    expected.push_back("cpu_cores");
    expected.push_back("ram_mb");
    std::string text = facts(build, app);
    EXPECT_EQ(keys_of(text), expected) << text;
    EXPECT_EQ(value_of(text, "app_kind"), "cli");
    EXPECT_EQ(value_of(text, "build_kind"), "dev");
    EXPECT_EQ(value_of(text, "engine_sha"), "0000000000000000");
    EXPECT_EQ(value_of(text, "cpu_cores"), std::to_string(os_cpu_info()->logical_count));
    // The shift turns bytes into whole MiB: 8589934592 >> 20 is 8192.
    EXPECT_EQ(value_of(text, "ram_mb"), std::to_string(os_system_info()->total_memory >> 20));
}

TEST(CrashFacts, values_kinds_and_hashes) {
    os_init();
    // In order: build kind, engine hash, session, machine. The three wide values must print as 16
    // hex digits with leading zeros.
    ReportBuildInfo build = {2, 0xabcull, 0x0123456789abcdefull, 7};
    ReportAppInfo app = {};
    app.kind = 4;
    // Newline, tab and 0x7f each become one space, and the trailing one is kept. A raw newline
    // would start a false line in the text.
    app.app_version = "1.2\n3\t4\x7f";
    app.engine_version = qv_engine_version();
    // An empty text is treated like an unset one: its line is left out.
    app.command = "";
    app.game_title = "Orvel";
    app.gpu_name = "llvmpipe";
    app.project_hash = 0x42;
    std::string text = facts(build, app);
    EXPECT_EQ(value_of(text, "app_kind"), "hook");
    EXPECT_EQ(value_of(text, "build_kind"), "publish");
    EXPECT_EQ(value_of(text, "app_version"), "1.2 3 4 ");  // one line, control bytes as spaces
    EXPECT_EQ(value_of(text, "engine_version"), "0.7.0.002");
    EXPECT_EQ(value_of(text, "command"), "<missing>");
    EXPECT_EQ(value_of(text, "engine_sha"), "0000000000000abc");
    EXPECT_EQ(value_of(text, "session"), "0123456789abcdef");
    EXPECT_EQ(value_of(text, "machine"), "0000000000000007");
    EXPECT_EQ(value_of(text, "project_hash"), "0000000000000042");
    EXPECT_EQ(value_of(text, "game_title"), "Orvel");
    EXPECT_EQ(value_of(text, "gpu_name"), "llvmpipe");
    EXPECT_EQ(keys_of(text).back(), "gpu_name");

    // 5 and 3 are the first numbers past the named app and build kinds; they must print as
    // "unknown".
    app.kind = 5;
    build.build_kind = 3;
    // A project hash of 0 means not given, and the one from build_project_hash() is printed
    // instead.
    app.project_hash = 0;
    text = facts(build, app);
    EXPECT_EQ(value_of(text, "app_kind"), "unknown");
    EXPECT_EQ(value_of(text, "build_kind"), "unknown");
    // 16 hex digits and the terminator.
    char stamped[17];
    snprintf(stamped, sizeof stamped, "%016llx", (unsigned long long)build_project_hash());
    EXPECT_EQ(value_of(text, "project_hash"), stamped);
}

TEST(CrashFacts, kind_names_read_back_exactly) {
    const char* names[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
    // The position in the list is the kind's number, so reordering the names breaks this.
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(app_kind_from_name(names[i], (u32)strlen(names[i])), i);
    // "unknown" is printed for bad kinds but is no kind itself; 255 is the answer for no match.
    EXPECT_EQ(app_kind_from_name("unknown", 7), 255);
    EXPECT_EQ(app_kind_from_name("Studio", 6), 255);
    EXPECT_EQ(app_kind_from_name("studio", 3), 255);  // the whole length counts
    EXPECT_EQ(app_kind_from_name(nullptr, 0), 255);
}

TEST(CrashFacts, data_folder_follows_the_local_data_folder) {
    TestEnv env;
    char out[1024];
    env.set("LOCALAPPDATA", "C:\\Users\\acct\\AppData\\Local");
    ASSERT_EQ(diag_data_dir(out, sizeof out), 1);
    EXPECT_STREQ(out, "C:/Users/acct/AppData/Local/qv");
    // With LOCALAPPDATA cleared, XDG_DATA_HOME decides; it is cleared in turn so that HOME does.
    env.set("LOCALAPPDATA", nullptr);
    env.set("XDG_DATA_HOME", "/tmp/xdg data");
    ASSERT_EQ(diag_data_dir(out, sizeof out), 1);
    EXPECT_STREQ(out, "/tmp/xdg data/qv");
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", "/home/acct");
    ASSERT_EQ(diag_data_dir(out, sizeof out), 1);
    EXPECT_STREQ(out, "/home/acct/.local/share/qv");
    // "/qv" and the terminator need four bytes after the folder.
    std::string fits(1020, 'a'), too_long(1021, 'a');
    // The leading slash makes both paths absolute. 1020 + 3 + 1 fills the 1024 bytes of out
    // exactly, while 1021 needs 1025 and must give 0, not a cut path.
    fits[0] = too_long[0] = '/';
    env.set("LOCALAPPDATA", fits.c_str());
    EXPECT_EQ(diag_data_dir(out, sizeof out), 1);
    env.set("LOCALAPPDATA", too_long.c_str());
    EXPECT_EQ(diag_data_dir(out, sizeof out), 0);
    EXPECT_EQ(diag_data_dir(out, 0), 0);
    EXPECT_EQ(diag_data_dir(nullptr, 10), 0);
}
