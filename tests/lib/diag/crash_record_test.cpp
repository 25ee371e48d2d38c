// Tests of crash record reading: parsing, scrubbing, stack summaries and the list of sent records.
#include "lib/diag/crash_record.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/diag/crash_report.h"
#include "lib/diag/diag_test_util.h"
#include "lib/diag/path_scrub.h"
#include "os/os_crash.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_main_thread.h"

namespace fs = std::filesystem;

static volatile uintptr_t g_bad_address = 0x10;

// The function a real crash record must name.
extern "C" __attribute__((noinline)) void diag_test_crash_here(void) {
    *(volatile int*)g_bad_address = 1;
    __asm__ volatile("" ::: "memory");
}

namespace {

const char RECORD[] =
    "qvcrash 1\n"
    "id 0123456789abcdef0123456789abcdef\n"
    "time_ms 1700000000123\n"
    "uptime_ms 5000\n"
    "platform linux\n"
    "arch x86_64\n"
    "cpu_level avx2\n"
    "pid 77\n"
    "exe /opt/game/bin/game\n"
    "log_file /home/acct/.local/share/game/logs/session.log\n"
    "app_kind game_dev\n"
    "app_version 1.4\n"
    "project_hash 00000000000000ff\n"
    "thread 0x1f\n"
    "lane -1\n"
    "signal 11\n"
    "signal_name SIGSEGV\n"
    "code 0\n"
    "fault_addr 0x10\n"
    "reg rax 0x1\n"
    "frame 0x7f0000001234\n"  // libc
    "frame 0x555500001010\n"  // the game
    "frame 0x555500002020\n"
    "frame 42\n"
    "module 0x555500000000 0x10000 0123456789abcdef0123456789abcdef01234567 /opt/game/bin/game\n"
    "module 0x7f0000000000 0x200000 - /lib/x86_64-linux-gnu/libc.so.6\n"
    "module 0x7f0000400000 0x1000 - /home/acct/My Mods/mod one.so\n"
    "log_tail 14\n"
    "end\nfake line\n\n"
    "end\n"
    "after end\n";

}  // namespace

TEST(CrashRecord, parse_reads_every_field_as_a_slice) {
    TestArena arena;
    CrashRecordInfo r;
    ASSERT_EQ(crash_record_parse(text_of(RECORD), arena.get(), &r), 1);
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(str(r.id), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(str(r.platform), "linux");
    EXPECT_EQ(str(r.exe), "/opt/game/bin/game");
    EXPECT_EQ(str(r.app_kind), "game_dev");
    EXPECT_EQ(str(r.signal_name), "SIGSEGV");
    EXPECT_EQ(r.error.len, 0u);
    EXPECT_EQ(r.time_ms, 1700000000123ull);
    EXPECT_EQ(r.fault_addr, 0x10u);
    EXPECT_EQ(r.project_hash, 0xffu);
    EXPECT_EQ(r.signal, 11);
    EXPECT_EQ(r.lane, -1);
    ASSERT_EQ(r.frame_count, 4u);
    EXPECT_EQ(r.frames[1], 0x555500001010ull);
    EXPECT_EQ(r.frames[3], 42u);
    ASSERT_EQ(r.module_count, 3u);
    EXPECT_EQ(r.modules[0].debug_id.len, 40u);
    EXPECT_EQ(r.modules[1].debug_id.len, 0u);
    EXPECT_EQ(str(r.modules[2].path), "/home/acct/My Mods/mod one.so");
    EXPECT_EQ(str(r.log_tail), "end\nfake line\n");  // a tail's lines are never read as lines
    EXPECT_EQ(r.complete, 1u);
    EXPECT_GE(r.id.value, RECORD);
    EXPECT_LT(r.id.value, RECORD + sizeof RECORD);
}

TEST(CrashRecord, parse_edge_cases) {
    struct Case {
        const char* text;
        i32 accepted;
        u32 version;
        u64 first_frame;
        const char* tail;
    };
    const Case cases[] = {
        {"qvcrash\nframe 0x10\n", 1, 0, 0x10, ""},
        {"qvcrashx 1\n", 0, 0, 0, ""},
        {" qvcrash 1\n", 0, 0, 0, ""},
        {"", 0, 0, 0, ""},
        {"id x\nqvcrash 1\n", 0, 0, 0, ""},
        {"qvcrash 1\nframe 255\n", 1, 1, 255, ""},
        {"qvcrash 1\nframe 0XfF\n", 1, 1, 255, ""},
        {"qvcrash 1\nframe -1\n", 1, 1, ~0ull, ""},  // wraps as unsigned
        {"qvcrash 1\nframe 12ab\n", 1, 1, 12, ""},
        {"qvcrash 1\nlog_tail 100\nabc", 1, 1, 0, "abc"},  // a long count is clamped
        {"qvcrash 1\nend\nframe 0x5\n", 1, 1, 0, ""},      // lines after end are ignored
        {"qvcrash 2\r\n", 1, 2, 0, ""},                    // a carriage return ends the number
    };
    for (const Case& c : cases) {
        TestArena arena;
        CrashRecordInfo r;
        ASSERT_EQ(crash_record_parse(text_of(c.text), arena.get(), &r), c.accepted) << c.text;
        if (!c.accepted) continue;
        EXPECT_EQ(r.version, c.version) << c.text;
        EXPECT_EQ(r.frames[0], c.first_frame) << c.text;
        EXPECT_EQ(str(r.log_tail), c.tail) << c.text;
    }
    TestArena arena;
    CrashRecordInfo r;
    ASSERT_EQ(crash_record_parse(text_of("qvcrash 1\nmodule 0x10\nlane 3\nlane -2\n"), arena.get(), &r), 1);
    EXPECT_EQ(r.modules[0].base, 0x10u);
    EXPECT_EQ(r.modules[0].size, 0u);
    EXPECT_EQ(r.modules[0].path.len, 0u);
    EXPECT_EQ(r.lane, -2);  // the last value wins
    EXPECT_EQ(r.complete, 0u);
}

TEST(CrashRecord, stack_summary_skips_system_modules) {
    TestMainThread main_thread;
    TestArena arena;
    CrashRecordInfo r;
    ASSERT_EQ(crash_record_parse(text_of(RECORD), arena.get(), &r), 1);
    String top;
    u64 hash = crash_stack_summary(&r, arena.get(), &top);
    EXPECT_EQ(str(top), "game+0x1010");
    EXPECT_EQ(top.value[top.len], 0);
    EXPECT_EQ(hash, test_fnv1a64("game+0x1010\ngame+0x2020"));

    // Every frame in a system module: the first address stands in.
    const char* system_only = "qvcrash 1\nframe 0x7f0000000010\nmodule 0x7f0000000000 0x1000 - /usr/lib/x.so\n";
    ASSERT_EQ(crash_record_parse(text_of(system_only), arena.get(), &r), 1);
    hash = crash_stack_summary(&r, arena.get(), &top);
    EXPECT_EQ(str(top), "0x7f0000000010");
    EXPECT_EQ(hash, 0xcbf29ce484222325ull);
    ASSERT_EQ(crash_record_parse(text_of("qvcrash 1\n"), arena.get(), &r), 1);
    EXPECT_EQ(crash_stack_summary(&r, arena.get(), &top), 0xcbf29ce484222325ull);
    EXPECT_EQ(top.len, 0u);

    // At most five entries.
    std::string many = "qvcrash 1\nmodule 0x1000 0x1000 - C:\\game\\game.exe\n";
    for (int i = 0; i < 7; i++) many += "frame 0x" + std::to_string(1100 + i) + "\n";
    ASSERT_EQ(crash_record_parse(string_make(many.data(), (u32)many.size()), arena.get(), &r), 1);
    hash = crash_stack_summary(&r, arena.get(), &top);
    EXPECT_EQ(str(top), "game.exe+0x100");
    EXPECT_EQ(hash, test_fnv1a64("game.exe+0x100\ngame.exe+0x101\ngame.exe+0x102\ngame.exe+0x103\ngame.exe+0x104"));
}

// A record from disk may list far more frames and modules than the crash writer ever writes, and
// each frame's module search runs over every module: the summary reads no more frames than the
// writer writes, so a huge record cannot hold the uploader's frame for minutes.
TEST(CrashRecord, stack_summary_reads_only_the_frames_a_writer_writes) {
    TestMainThread main_thread;
    TestArena arena;
    std::string text = "qvcrash 1\n";
    for (int i = 0; i < 100000; i++) text += "module\n";  // holding nothing
    text += "module 0x1000 0x1000 - /opt/game/game\n";
    for (int i = 0; i < QV_CRASH_MAX_FRAMES; i++) text += "frame 0x10\n";
    text += "frame 0x1010\n";  // in the game, one past what a writer writes
    CrashRecordInfo r;
    ASSERT_EQ(crash_record_parse(text_of(text), arena.get(), &r), 1);
    String top;
    EXPECT_EQ(crash_stack_summary(&r, arena.get(), &top), 0xcbf29ce484222325ull);
    EXPECT_EQ(str(top), "0x10");
}

TEST(CrashRecord, system_modules) {
    struct Case {
        const char* path;
        i32 system;
    };
    const Case cases[] = {
        {"", 1},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", 1},
        {"/lib/x86_64-linux-gnu/libm.so.6", 1},
        {"/lib64/ld-linux-x86-64.so.2", 1},
        {"/usr/lib64/x.so", 1},
        {"/System/Library/x", 1},
        {"C:\\Windows\\System32\\ntdll.dll", 1},
        {"d:/WINDOWS/x.dll", 1},
        {"\\\\?\\C:\\Windows\\System32\\kernel32.dll", 1},
        {"[vdso]", 1},
        {"C:\\Games\\Windows\\x.dll", 0},
        {"/opt/game/lib/libqv.so", 0},
        {"/usr/local/lib/x.so", 0},
        {"[vdso] ", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(crash_module_is_system(text_of(c.path)), c.system) << c.path;
}

TEST(CrashRecord, scrub_rewrites_lines_and_recounts_the_tail) {
    TestMainThread main_thread;
    std::string record = "qvcrash 1\nlog_file /home/acct/logs/s.log\nlog_tail 27\nopened /home/acct/save.dat\nend\n";
    u32 n = crash_record_scrub(record.data(), (u32)record.size());
    EXPECT_EQ(record.substr(0, n), "qvcrash 1\nlog_file ~/logs/s.log\nlog_tail 18\nopened ~/save.dat\nend\n");

    // A tail of 65536 bytes may begin inside a line: its first line goes. One byte less stays whole.
    for (u32 size : {65535u, 65536u}) {
        std::string tail = "partial /home/acct/a\n";
        while (tail.size() < size) tail += "x";
        std::string r = "qvcrash 1\nlog_tail " + std::to_string(size) + "\n" + tail + "\nend\n";
        n = crash_record_scrub(r.data(), (u32)r.size());
        std::string out = r.substr(0, n);
        u32 kept = size == 65535u ? size - 9 : size - 21;  // "/home/acct" became "~", or the line went
        EXPECT_EQ(out.substr(0, 10 + 9 + std::to_string(kept).size() + 1),
                  "qvcrash 1\nlog_tail " + std::to_string(kept) + "\n")
            << size;
        EXPECT_EQ(out.substr(out.size() - 5), "\nend\n");
        TestArena arena;
        CrashRecordInfo info;
        ASSERT_EQ(crash_record_parse(string_make(out.data(), (u32)out.size()), arena.get(), &info), 1);
        EXPECT_EQ(info.log_tail.len, kept);
        EXPECT_EQ(info.complete, 1u);
    }

    // A count written longer than its digits need still fits; one written shorter gives up bytes
    // from the tail's start instead of overrunning the record.
    std::string digits;
    for (int i = 0; i < 100; i++) digits += (char)('0' + i % 10);
    std::string odd = "qvcrash 1\nlog_tail -1\n" + digits;
    n = crash_record_scrub(odd.data(), (u32)odd.size());
    EXPECT_EQ(odd.substr(0, n), "qvcrash 1\nlog_tail 99\n" + digits.substr(1));
    EXPECT_LE(n, odd.size());
}

namespace {

std::string scrubbed(std::string record) {
    record.resize(crash_record_scrub(record.data(), (u32)record.size()));
    return record;
}

// Log tail lines too short to hold even an empty tail's recount ("log_tail 0\n" is 11 bytes):
// the line stays as a bare "log_tail", since scrubbing never lengthens a record, and what follows
// it stays.
struct ShortTailCase {
    const char* record;
    const char* scrubbed;
};
const ShortTailCase SHORT_TAIL_CASES[] = {
    {"log_tail\n", "log_tail\n"},
    {"log_tail", "log_tail"},
    {"log_tail \n", "log_tail\n"},
    {"log_tail 5", "log_tail"},  // a count with no line feed and no bytes after it
    {"qvcrash 1\nlog_tail\nend\n", "qvcrash 1\nlog_tail\nend\n"},
    {"log_tail\nopened /home/acct/a\n", "log_tail\nopened ~/a\n"},
    {"log_tail 0\n", "log_tail 0\n"},  // just long enough: kept as it is
    {"log_tail\nlog_tail 3\nabc", "log_tail\nlog_tail 3\nabc"},
    // The last log_tail line is the record's tail: without it the earlier "ab" would read as one.
    {"qvcrash 1\nlog_tail 2\nablog_tail", "qvcrash 1\nlog_tail 2\nablog_tail"},
    {"qvcrash 1\nlog_tail 2\nab\nlog_tail\nend\n", "qvcrash 1\nlog_tail 2\nab\nlog_tail\nend\n"},
};

void scrub_short_tails_with_cpu_cap() {
    struct rlimit cpu = {10, 10};
    setrlimit(RLIMIT_CPU, &cpu);
    for (const ShortTailCase& c : SHORT_TAIL_CASES) scrubbed(c.record);
    _exit(0);
}

}  // namespace

// The cases run first in a child held to a few CPU seconds, so a scrub that cannot finish fails
// the test instead of hanging the run.
TEST(CrashRecordDeathTest, scrub_leaves_a_bare_key_for_a_tail_line_too_short_for_its_count) {
    TestMainThread main_thread;
    ASSERT_EXIT(scrub_short_tails_with_cpu_cap(), testing::ExitedWithCode(0), "");
    for (const ShortTailCase& c : SHORT_TAIL_CASES) {
        std::string out = scrubbed(c.record);
        EXPECT_EQ(out, c.scrubbed) << c.record;
        TestArena arena;
        CrashRecordInfo before, after;
        std::string in = c.record;
        crash_record_parse(string_make(in.data(), (u32)in.size()), arena.get(), &before);
        crash_record_parse(string_make(out.data(), (u32)out.size()), arena.get(), &after);
        EXPECT_EQ(after.log_tail.len, before.log_tail.len) << c.record;
        EXPECT_EQ(after.complete, before.complete) << c.record;
    }
}

TEST(CrashRecord, list_sent_orders_newest_first) {
    TestMainThread main_thread;
    fs::path dir =
        fs::temp_directory_path() / ("qv_sent_" + std::to_string(os_unix_time_ms()) + "_" + std::to_string(getpid()));
    fs::create_directories(dir / "crashes" / "sent");
    struct File {
        const char* name;
        const char* text;
        u64 time_ms;
    };
    const File files[] = {
        {"a.qvcrash", "qvcrash 1\nid a\nsignal_name SIGSEGV\n", 1700000003000ull},
        {"b.qvcrash", "qvcrash 1\nid b\nerror device lost\n", 1700000005000ull},
        {"c.qvcrash", "qvcrash 1\nid c\n", 1700000001000ull},  // not newer than the cut-off
        {"d.qvcrash", "not a record\n", 1700000009000ull},
        {"e.rejected", "qvcrash 1\nid e\n", 1700000009000ull},
        {"f.qvcrash", "qvcrash 1\nid f\n", 1700000003000ull},  // equal times keep listing order
    };
    for (const File& f : files) {
        std::string path = (dir / "crashes" / "sent" / f.name).string();
        ASSERT_TRUE(os_write_file(path.c_str(), f.text, strlen(f.text)));
        ASSERT_TRUE(os_set_file_time(path.c_str(), f.time_ms * 1000));
    }
    TestArena arena;
    u32 count = 0;
    CrashSummary* list = crash_report_list_sent(1700000002000ull, dir.c_str(), arena.get(), &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(str(list[0].id), "b");
    EXPECT_EQ(str(list[0].reason), "device lost");
    EXPECT_EQ(list[0].file_time_ms, 1700000005000ull);
    EXPECT_EQ(str(list[1].reason), list[1].id.value[0] == 'a' ? "SIGSEGV" : "");
    EXPECT_EQ(list[1].file_time_ms, 1700000003000ull);
    EXPECT_EQ(list[2].file_time_ms, 1700000003000ull);
    list = crash_report_list_sent(0, (dir / "missing").c_str(), arena.get(), &count);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(list, nullptr);
    // A folder longer than any fixed buffer is read whole, not by its first thousand bytes.
    fs::path deep = dir;
    for (int i = 0; i < 6; i++) deep /= std::string(200, (char)('a' + i));
    fs::create_directories(deep / "crashes" / "sent");
    fs::copy_file(dir / "crashes" / "sent" / "b.qvcrash", deep / "crashes" / "sent" / "b.qvcrash");
    list = crash_report_list_sent(0, deep.c_str(), arena.get(), &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(str(list[0].id), "b");
    fs::remove_all(dir);
}

TEST(CrashRecord, text_helpers) {
    String key, value;
    text_split_key(text_of("module 0x1 0x2 - /a b"), &key, &value);
    EXPECT_EQ(str(key), "module");
    EXPECT_EQ(str(value), "0x1 0x2 - /a b");
    text_split_key(text_of("end"), &key, &value);
    EXPECT_EQ(str(key), "end");
    EXPECT_EQ(value.len, 0u);
    EXPECT_EQ(parse_hex_text(text_of("00ffG")), 0xffu);
    EXPECT_EQ(parse_hex_text(text_of("FF")), 0u);  // lower-case only
    EXPECT_EQ(parse_int_text(text_of("-")), 0u);
    EXPECT_EQ(parse_int_text(text_of("-3")), (u64)-3);
    EXPECT_TRUE(path_prefix_match(text_of("X:\\WINDOWS\\a"), 0, "#:/windows/"));
    EXPECT_FALSE(path_prefix_match(text_of("1:/windows/"), 0, "#:/windows/"));
    EXPECT_TRUE(text_equals_cstr(text_of("abc"), "abc"));
    EXPECT_FALSE(text_equals_cstr(text_of("abc"), "ab"));
}

namespace {

// Run in the death-test child: arm crash records under dir as the data folder (and work in it), set
// the facts, log a line naming a file in the home folder, and crash.
void crash_child(const fs::path& dir, const char* home) {
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    // The crash text goes to "crashes/" under the working folder: the test's own folder here.
    if (chdir(dir.c_str()) != 0) abort();
    os_init();
    if (!crash_report_pending()) abort();
    ReportBuildInfo build = {0, 0x1234, 0, 0x99};
    ReportAppInfo app = {};
    app.kind = REPORT_APP_GAME_DEV;
    app.game_title = "Orvel";
    crash_report_set_facts(&build, &app);
    QV_LOG_INFO("test", "opened %/save.dat", home);
    diag_test_crash_here();
}

}  // namespace

// A child that really crashes after arming crash records under its data folder; its record is read
// back, scrubbed and summarised, and the summary's top frame names the crashing function.
TEST(CrashRecordDeathTest, real_crash_reads_back_scrubbed_and_signed) {
    const char* var = "QV_TEST_DIAG_CRASH_DIR";
    fs::path dir = getenv(var) ? fs::path(getenv(var))
                               : fs::temp_directory_path() / ("qv_diag_crash_" + std::to_string(os_unix_time_ms()) +
                                                              "_" + std::to_string(getpid()));
    setenv(var, dir.c_str(), 1);
    fs::create_directories(dir);
    char home[512] = "";
    os_account_home(home, sizeof home);
    EXPECT_DEATH(crash_child(dir, home), "SIGSEGV");
    unsetenv(var);
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(dir / "qv" / "crashes" / "pending")) {
        if (e.path().extension() == ".qvcrash") records.push_back(e.path());
    }
    ASSERT_EQ(records.size(), 1u);
    std::ifstream f(records[0], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    TestMainThread main_thread;
    TestArena arena;
    CrashRecordInfo r;
    ASSERT_EQ(crash_record_parse(string_make(text.data(), (u32)text.size()), arena.get(), &r), 1);
    EXPECT_EQ(r.id.len, 32u);
    EXPECT_EQ(str(r.app_kind), "game_dev");
    EXPECT_EQ(str(r.signal_name), "SIGSEGV");
    EXPECT_EQ(r.complete, 1u);
    EXPECT_EQ(str(r.exe), fs::read_symlink("/proc/self/exe").string());
    EXPECT_NE(text.find("\ngame_title Orvel\n"), std::string::npos);
    EXPECT_NE(text.find("\nmachine 0000000000000099\n"), std::string::npos);
    ASSERT_GT(r.frame_count, 0u);

    String top;
    u64 hash = crash_stack_summary(&r, arena.get(), &top);
    EXPECT_NE(hash, 0xcbf29ce484222325ull);
    std::string exe_name = fs::path(str(r.exe)).filename().string();
    std::string top_frame = str(top);
    ASSERT_EQ(top_frame.rfind(exe_name + "+0x", 0), 0u) << top_frame;
    std::string offset = top_frame.substr(exe_name.size() + 1);
    std::string where = test_command_output("addr2line -f -e '" + str(r.exe) + "' " + offset);
    if (where.empty()) GTEST_SKIP() << "addr2line is not installed";
    EXPECT_EQ(where.substr(0, where.find('\n')), "diag_test_crash_here") << where;

    // Scrubbed for sending: no home path is left and the record still reads the same.
    std::string scrubbed = text;
    scrubbed.resize(crash_record_scrub(scrubbed.data(), (u32)scrubbed.size()));
    CrashRecordInfo s;
    ASSERT_EQ(crash_record_parse(string_make(scrubbed.data(), (u32)scrubbed.size()), arena.get(), &s), 1);
    EXPECT_EQ(str(s.id), str(r.id));
    EXPECT_EQ(s.frame_count, r.frame_count);
    EXPECT_EQ(s.complete, 1u);
    if (home[0] && strcmp(home, "/") != 0) {
        EXPECT_EQ(scrubbed.find(std::string(home) + "/save.dat"), std::string::npos);
        EXPECT_NE(str(s.log_tail).find("opened ~/save.dat"), std::string::npos) << str(s.log_tail);
    }
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}
