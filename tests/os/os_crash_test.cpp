// Tests of crash records and crash texts, written from real crashing children.
#include "os/os_crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/os_assert.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "os_test_util.h"

namespace fs = std::filesystem;

// The linker's mark of this program's first byte: its load address.
extern "C" char __executable_start;

// Functions the crash texts and records must name; kept out of line and apart.
static volatile uintptr_t g_bad_address = 0x10;

extern "C" __attribute__((noinline)) void crash_test_segv_here(void) {
    *(volatile int*)g_bad_address = 1;
    __asm__ volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void crash_test_assert_here(int x) {
    QV_ASSERTF(x < 3, "crash_test_assert_here: % is too large", x);
    __asm__ volatile("" ::: "memory");
}

static volatile u64 g_recurse_limit = ~0ull;

extern "C" __attribute__((noinline)) u64 crash_test_recurse_here(u64 depth) {
    volatile u8 pad[512];
    pad[depth & 511] = (u8)depth;
    if (depth == g_recurse_limit) return 0;
    return crash_test_recurse_here(depth + 1) + pad[(depth * 7) & 511];
}

static std::atomic<u32> g_spin_stop;
static std::atomic<u32> g_spin_tid;

extern "C" __attribute__((noinline)) void crash_test_spin_here(void) {
    g_spin_tid = os_thread_id();
    while (!g_spin_stop.load()) __asm__ volatile("pause" ::: "memory");
}

namespace {

void spin_thread(void*) {
    crash_test_spin_here();
}

// A new empty folder per test. A death-test child runs the test again from its start: it finds
// its parent's folder through the environment instead of making another one.
fs::path fresh_dir(const char* name) {
    std::string var = std::string("QV_TEST_CRASH_DIR_") + name;
    if (const char* inherited = getenv(var.c_str())) return inherited;
    fs::path d = fs::temp_directory_path() /
                 ("qv_crash_" + std::to_string(os_unix_time_ms()) + "_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    setenv(var.c_str(), d.c_str(), 1);
    return d;
}

// Run in the death-test child: work in dir, keep the session log there, start the platform and
// arm the writer with dir/pending.
void child_start(const fs::path& dir) {
    fs::current_path(dir);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    unsetenv("LOCALAPPDATA");
    os_init();
    if (!os_crash_arm((dir / "pending").c_str())) abort();
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path());
    }
    return out;
}

struct Record {
    std::vector<std::pair<std::string, std::string>> lines;  // key, value; log tail excluded
    std::string tail;
    std::string value(const std::string& key) const {
        for (const auto& l : lines)
            if (l.first == key) return l.second;
        return "<missing>";
    }
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> v;
        for (const auto& l : lines)
            if (l.first == key) v.push_back(l.second);
        return v;
    }
    size_t index(const std::string& key) const {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].first == key) return i;
        return ~(size_t)0;
    }
};

Record parse_record(const std::string& text) {
    Record r;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        size_t sp = line.find(' ');
        std::string key = sp == std::string::npos ? line : line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "log_tail") {
            size_t n = std::stoul(value);
            r.tail = text.substr(at, n);
            at += n + 1;
        }
        r.lines.push_back({key, value});
    }
    return r;
}

Record only_record(const fs::path& dir) {
    auto files = files_in(dir / "pending", ".qvcrash");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? Record{} : parse_record(read_file(files[0]));
}

// The stack report of a child's frames, moved to this process's load address of the test
// program so that its symbols can be looked up here.
std::string frames_as_text(const Record& r) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    u64 child_base = 0;
    for (const std::string& m : r.all("module")) {
        std::istringstream s(m);
        std::string base, size, id, path;
        s >> base >> size >> id >> path;
        if (path == exe) child_base = std::stoull(base, nullptr, 16);
    }
    u64 own_base = (u64)(uintptr_t)&__executable_start;
    std::vector<u64> frames;
    for (const std::string& f : r.all("frame")) frames.push_back(std::stoull(f, nullptr, 16) - child_base + own_base);
    static char text[65536];
    u64 n = os_stack_trace_text(text, sizeof text, frames.data(), (i32)frames.size(), 0);
    return std::string(text, n);
}

void expect_common_lines(const Record& r) {
    const char* order[] = {"qvcrash", "id",         "time_ms",  "uptime_ms", "platform", "arch",   "cpu_level",
                           "pid",     "exe",        "log_file", "thread",    "lane",     "signal", "signal_name",
                           "code",    "fault_addr", "frame",    "module",    "log_tail", "end"};
    size_t last = 0;
    for (const char* key : order) {
        size_t i = r.index(key);
        ASSERT_NE(i, ~(size_t)0) << key;
        EXPECT_GE(i, last) << key;
        last = i;
    }
    EXPECT_EQ(r.value("qvcrash"), "1");
    EXPECT_EQ(r.value("id").size(), 32u);
    EXPECT_EQ(r.value("platform"), "linux");
    EXPECT_EQ(r.value("arch"), "x86_64");
    EXPECT_EQ(r.value("code"), "0");
    EXPECT_EQ(r.value("exe"), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(r.lines.back().first, "end");
    EXPECT_EQ(r.value("thread").rfind("0x", 0), 0u);
    // The test program carries a 20-byte GNU build id.
    bool exe_module = false;
    for (const std::string& m : r.all("module")) {
        std::istringstream s(m);
        std::string base, size, id, path;
        s >> base >> size >> id >> path;
        EXPECT_EQ(base.rfind("0x", 0), 0u) << m;
        if (path == r.value("exe")) {
            exe_module = true;
            EXPECT_EQ(id.size(), 40u) << m;
        }
    }
    EXPECT_TRUE(exe_module);
}

TEST(OsCrashDeathTest, segfault_record_and_crash_text_name_the_faulting_function) {
    fs::path dir = fresh_dir("segv");
    EXPECT_DEATH(
        {
            child_start(dir);
            os_crash_set_context("build 7\nchannel beta", 20);
            QV_LOG_INFO("test", "about to fault");
            crash_test_segv_here();
        },
        "Exception: SIGSEGV \\(0xb\\).*Access violation writing address: 0x10.*STACK TRACE.*!crash_test_segv_here");
    Record r = only_record(dir);
    expect_common_lines(r);
    EXPECT_EQ(r.value("signal"), "11");
    EXPECT_EQ(r.value("signal_name"), "SIGSEGV");
    EXPECT_EQ(r.value("fault_addr"), "0x10");
    EXPECT_EQ(r.value("lane"), "-1");
    EXPECT_EQ(r.value("error"), "<missing>");
    // The context block sits between log_file and thread, exactly as supplied.
    EXPECT_EQ(r.index("build"), r.index("log_file") + 1);
    EXPECT_EQ(r.value("channel"), "beta");
    EXPECT_EQ(r.all("reg").size(), 18u);
    EXPECT_EQ(r.all("reg")[0].rfind("rax 0x", 0), 0u);
    EXPECT_EQ(r.all("reg")[17].rfind("rflags 0x", 0), 0u);
    EXPECT_NE(r.tail.find("about to fault"), std::string::npos);
    EXPECT_NE(frames_as_text(r).find("crash_test_segv_here"), std::string::npos) << frames_as_text(r);
    EXPECT_TRUE(fs::exists(dir / "last.qvcrash"));
    auto texts = files_in(dir / "crashes", ".txt");
    ASSERT_EQ(texts.size(), 1u);
    std::string text = read_file(texts[0]);
    EXPECT_NE(text.find("Crash dump generated at "), std::string::npos);
    EXPECT_NE(text.find("!crash_test_segv_here+0x"), std::string::npos);
    EXPECT_NE(text.find("(os_crash_test.cpp:"), std::string::npos);  // source lines from debug information
    EXPECT_NE(text.find("\nRegisters:\nRAX="), std::string::npos);
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, assertion_logs_then_records_a_breakpoint) {
    fs::path dir = fresh_dir("assert");
    EXPECT_DEATH(
        {
            child_start(dir);
            crash_test_assert_here(9);
        },
        "assert triggered: crash_test_assert_here: 9 is too large.*Exception: SIGTRAP.*STACK "
        "TRACE.*!crash_test_assert_here");
    Record r = only_record(dir);
    expect_common_lines(r);
    EXPECT_EQ(r.value("signal_name"), "SIGTRAP");
    EXPECT_EQ(r.index("thread"), r.index("log_file") + 1);  // no context, no error
    EXPECT_NE(r.tail.find("assert triggered: crash_test_assert_here: 9 is too large"), std::string::npos);
    EXPECT_NE(frames_as_text(r).find("crash_test_assert_here"), std::string::npos);
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, explicit_record_survives_a_later_crash) {
    fs::path dir = fresh_dir("explicit");
    EXPECT_DEATH(
        {
            child_start(dir);
            std::string first_id = os_crash_id();
            if (!os_crash_record_current("GPU_DEVICE_LOST", "device removed")) abort();
            if (first_id == os_crash_id()) abort();
            os_crash_set_error("");
            crash_test_segv_here();
        },
        "SIGSEGV");
    auto files = files_in(dir / "pending", ".qvcrash");
    ASSERT_EQ(files.size(), 2u);
    Record a = parse_record(read_file(files[0])), b = parse_record(read_file(files[1]));
    if (a.value("signal") != "0") std::swap(a, b);
    EXPECT_EQ(a.value("signal"), "0");
    EXPECT_EQ(a.value("signal_name"), "GPU_DEVICE_LOST");
    EXPECT_EQ(a.value("error"), "device removed");
    EXPECT_EQ(b.value("signal_name"), "SIGSEGV");
    EXPECT_NE(a.value("id"), b.value("id"));
    EXPECT_EQ(read_file(dir / "last.qvcrash"), read_file(dir / "pending" / (b.value("id") + ".qvcrash")));
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, hung_thread_record_holds_that_threads_stack) {
    fs::path dir = fresh_dir("hung");
    EXPECT_DEATH(
        {
            child_start(dir);
            OsThread t = os_thread_create(spin_thread, nullptr);
            while (!g_spin_tid.load()) os_sleep_us(100);
            os_crash_hung_thread(g_spin_tid);
            (void)t;
        },
        "");
    Record r = only_record(dir);
    expect_common_lines(r);
    EXPECT_EQ(r.value("signal_name"), "LANE_WATCHDOG");
    EXPECT_EQ(r.value("fault_addr"), "0x0");
    EXPECT_NE(frames_as_text(r).find("crash_test_spin_here"), std::string::npos) << frames_as_text(r);
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, stack_overflow_still_leaves_a_record) {
    fs::path dir = fresh_dir("overflow");
    EXPECT_DEATH(
        {
            child_start(dir);
            crash_test_recurse_here(0);
        },
        "Exception: SIGSEGV");
    Record r = only_record(dir);
    expect_common_lines(r);
    EXPECT_EQ(r.value("signal_name"), "SIGSEGV");
    // The record keeps up to 256 frames; the crash text prints the 50 innermost.
    EXPECT_EQ(r.all("frame").size(), 256u);
    auto texts = files_in(dir / "crashes", ".txt");
    ASSERT_EQ(texts.size(), 1u);
    std::string text = read_file(texts[0]);
    EXPECT_NE(text.find("\n  [49] "), std::string::npos);
    EXPECT_EQ(text.find("\n  [50] "), std::string::npos);
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, crash_text_goes_to_stderr_when_its_folder_cannot_be_made) {
    fs::path dir = fresh_dir("nofolder");
    EXPECT_DEATH(
        {
            child_start(dir);
            // A plain file where the "crashes" folder would go; standard error goes to a file the
            // parent reads.
            std::ofstream(dir / "crashes") << "not a folder";
            int fd = open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 2) < 0) abort();
            crash_test_segv_here();
        },
        "");
    std::string err = read_file(dir / "stderr.txt");
    EXPECT_NE(err.find("===== FATAL EXCEPTION =====\nException: SIGSEGV (0xb)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("!crash_test_segv_here+0x"), std::string::npos) << err;
    EXPECT_NE(err.find("===========================\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Crash dump saved to"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(dir / "crashes"));
    Record r = only_record(dir);  // the record does not depend on the text's folder
    EXPECT_EQ(r.value("signal_name"), "SIGSEGV");
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, crash_texts_of_one_second_are_all_kept) {
    // Texts under the names of this minute's coming seconds, as crashes of a program run again
    // and again would leave them: the new crash lands in one of those seconds and must keep it.
    fs::path dir = fresh_dir("same_second");
    fs::create_directories(dir / "crashes");
    std::vector<fs::path> earlier;
    time_t now = time(nullptr);
    for (int s = 0; s < 60; s++) {
        time_t at = now + s;
        struct tm local = {};
        localtime_r(&at, &local);
        char name[64];
        strftime(name, sizeof name, "crash_%Y%m%d_%H%M%S.txt", &local);
        earlier.push_back(dir / "crashes" / name);
        if (!fs::exists(earlier.back())) std::ofstream(earlier.back()) << "an earlier crash";
    }
    EXPECT_DEATH(
        {
            child_start(dir);
            crash_test_segv_here();
        },
        "Crash dump saved to: crashes/crash_[0-9_]*_2.txt");
    for (const fs::path& p : earlier) EXPECT_EQ(read_file(p), "an earlier crash") << p;
    u32 new_texts = 0;
    for (const fs::path& p : files_in(dir / "crashes", ".txt"))
        new_texts += read_file(p).find("!crash_test_segv_here+0x") != std::string::npos;
    EXPECT_EQ(new_texts, 1u);
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

void fault_thread(void*) {
    while (!g_spin_stop.load()) __asm__ volatile("pause" ::: "memory");
    crash_test_segv_here();
}

TEST(OsCrashDeathTest, threads_faulting_together_leave_one_record) {
    fs::path dir = fresh_dir("together");
    EXPECT_DEATH(
        {
            child_start(dir);
            for (int i = 0; i < 4; i++) os_thread_create(fault_thread, nullptr);
            os_sleep_us(20000);
            g_spin_stop = 1;
            fault_thread(nullptr);
        },
        "SIGSEGV");
    Record r = only_record(dir);
    EXPECT_EQ(r.value("signal_name"), "SIGSEGV");
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

// An explicit record held half-written: its temporary file is a pipe of one page that nobody reads
// until the crash waits for the owner word. (A pipe cannot be synced, so that record itself is
// dropped; what matters is that its writer hands the word back.)
static int g_pipe_fd = -1;
static u32 g_main_tid;

void explicit_record_thread(void*) {
    os_crash_record_current("GPU_DEVICE_LOST", "device removed");
}

// True while the thread is asleep inside its SIGSEGV handler (the signal is blocked there).
bool asleep_in_segv_handler(u32 tid) {
    std::string status = read_file("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("SigBlk:\t");
    if (status.find("State:\tS") == std::string::npos || at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGSEGV - 1)) & 1;
}

void drain_after_fault_thread(void*) {
    while (!asleep_in_segv_handler(g_main_tid)) os_sleep_us(1000);
    char buf[4096];
    while (read(g_pipe_fd, buf, sizeof buf) != 0) os_sleep_us(100);
    // The explicit record's writer has let go of the owner word. A crash still waiting long after
    // that waits for ever: end the child so the missing record fails the test instead of a hang.
    os_sleep_us(20000000);
    _exit(3);
}

TEST(OsCrashDeathTest, crash_during_an_explicit_record_is_recorded_after_it) {
    fs::path dir = fresh_dir("during");
    EXPECT_DEATH(
        {
            child_start(dir);
            std::string context(4096, 'x');
            os_crash_set_context(context.data(), (u32)context.size());
            fs::path temp = dir / "pending" / (std::string(os_crash_id()) + ".qvcrash.tmp");
            if (mkfifo(temp.c_str(), 0600) != 0) abort();
            g_pipe_fd = open(temp.c_str(), O_RDONLY | O_NONBLOCK);
            if (g_pipe_fd < 0 || fcntl(g_pipe_fd, F_SETPIPE_SZ, 4096) < 0) abort();
            os_thread_create(explicit_record_thread, nullptr);
            int queued = 0;
            while (queued == 0 && ioctl(g_pipe_fd, FIONREAD, &queued) == 0) os_sleep_us(1000);
            // The writer holds the pipe open; the crash's record gets a plain file of its own.
            unlink(temp.c_str());
            g_main_tid = os_thread_id();
            os_thread_create(drain_after_fault_thread, nullptr);
            crash_test_segv_here();
        },
        "Exception: SIGSEGV");
    std::vector<Record> records;
    for (const fs::path& f : files_in(dir / "pending", ".qvcrash"))
        if (fs::is_regular_file(f)) records.push_back(parse_record(read_file(f)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("signal_name"), "SIGSEGV");
    EXPECT_EQ(records[0].lines.back().first, "end");
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrashDeathTest, failed_write_leaves_only_the_temporary_file) {
    fs::path dir = fresh_dir("full");
    EXPECT_DEATH(
        {
            child_start(dir);
            // Every write to the record's temporary file fails as on a full disk.
            fs::path temp = dir / "pending" / (std::string(os_crash_id()) + ".qvcrash.tmp");
            fs::create_symlink("/dev/full", temp);
            if (os_crash_record_current("TEST_CAUSE", "disk full")) abort();
            crash_test_segv_here();
        },
        "SIGSEGV");
    EXPECT_TRUE(files_in(dir / "pending", ".qvcrash").empty());
    EXPECT_EQ(files_in(dir / "pending", ".qvcrash.tmp").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "last.qvcrash"));
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

// A handler of the application's own, chained after the record, that faults in turn.
void crash_test_faulting_abort_handler(int) {
    crash_test_segv_here();
}

// Standard error is a full pipe that nobody reads, so the crash text blocks on its first write
// until the alarm ends the process; the alarm's signal is blocked on every thread, as a program
// that waits for its timer signals has it.
void crash_test_block_stderr_and_alarm(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    int p[2];
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0 || pipe(p) != 0 || fcntl(p[1], F_SETFL, O_NONBLOCK) != 0)
        abort();
    while (write(p[1], "........", 8) > 0) {
    }
    if (fcntl(p[1], F_SETFL, 0) != 0 || dup2(p[1], 2) < 0) abort();
}

// A process still alive long after the alarm was due waits for ever: end it so that the test
// fails instead of hanging.
void crash_test_end_if_hung(void*) {
    os_sleep_us(15000000);
    _exit(3);
}

TEST(OsCrashDeathTest, process_ends_with_the_first_signal_when_the_handler_is_cut_short) {
    struct Case {
        const char* name;
        void (*before)(void);
        void (*crash)(void);
        int signal;
    } cases[] = {
        // a second, different signal on the reporting thread (here from the chained handler)
        {"second_signal", [] { signal(SIGABRT, crash_test_faulting_abort_handler); }, [] { abort(); }, SIGABRT},
        // the crash text blocked: the alarm ends the process, even where the program blocks it
        {"text_blocked", crash_test_block_stderr_and_alarm,
         [] {
             os_thread_create(crash_test_end_if_hung, nullptr);
             crash_test_segv_here();
         },
         SIGSEGV},
    };
    // A death-test child runs the test again from its start, through the cases before its own:
    // their folders stay until the end.
    std::vector<fs::path> dirs;
    for (const Case& c : cases) {
        fs::path dir = fresh_dir(c.name);
        dirs.push_back(dir);
        EXPECT_EXIT(
            {
                c.before();
                child_start(dir);
                c.crash();
            },
            testing::KilledBySignal(c.signal), "")
            << c.name;
        Record r = only_record(dir);
        EXPECT_EQ(r.value("signal_name"), os_crash_signal_name(c.signal)) << c.name;
        EXPECT_EQ(r.index("end"), r.lines.size() - 1) << c.name;
    }
    for (const fs::path& dir : dirs)
        if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrash, arming_fails_quietly_for_unusable_folders) {
    EXPECT_EQ(os_crash_arm(nullptr), 0);
    EXPECT_EQ(os_crash_arm(""), 0);
    EXPECT_EQ(os_crash_arm("/proc/qv-no-such-folder/pending"), 0);
    std::string long_name(1100, 'a');
    EXPECT_EQ(os_crash_arm(long_name.c_str()), 0);
    EXPECT_STREQ(os_crash_id(), "");
}

TEST(OsCrash, context_is_cut_to_4096_bytes_and_ends_in_a_newline) {
    fs::path dir = fresh_dir("context");
    ASSERT_EQ(os_crash_arm((dir / "pending").c_str()), 1);
    std::string context(5000, 'c');
    EXPECT_EQ(os_crash_set_context(context.data(), (u32)context.size()), 4096u);
    ASSERT_EQ(os_crash_record_current("TEST_CAUSE", "line one\nline two"), 1);
    Record r = only_record(dir);
    EXPECT_EQ(r.value("error"), "line one line two");
    EXPECT_EQ(r.index(std::string(4096, 'c')), r.index("log_file") + 1);
    EXPECT_EQ(r.value("signal"), "0");
    // The current thread's registers come from getcontext, which leaves rax, r10, r11 and the flags
    // out: they read 0, not what the stack held.
    const std::vector<std::string> regs = r.all("reg");
    for (const char* unsaved : {"rax 0x0", "r10 0x0", "r11 0x0", "rflags 0x0"})
        EXPECT_NE(std::find(regs.begin(), regs.end(), unsaved), regs.end()) << unsaved;
    EXPECT_EQ(os_crash_set_context(nullptr, 10), 0u);
    if (!getenv("QV_TEST_KEEP")) fs::remove_all(dir);
}

TEST(OsCrash, capture_of_another_thread_names_its_function) {
    g_spin_stop = 0;
    g_spin_tid = 0;
    os_crash_signal_install();
    OsThread t = os_thread_create(spin_thread, nullptr);
    while (!g_spin_tid.load()) os_sleep_us(100);
    u64 frames[64];
    i32 n = os_thread_stack_capture(g_spin_tid, frames, 64);
    ASSERT_GT(n, 0);
    static char text[16384];
    u64 len = os_stack_trace_text(text, sizeof text, frames, n, 0);
    EXPECT_NE(std::string(text, len).find("crash_test_spin_here"), std::string::npos) << text;
    EXPECT_EQ(os_thread_stack_capture(os_thread_id(), frames, 64), 0);
    EXPECT_EQ(os_thread_stack_capture(0, frames, 64), 0);
    g_spin_stop = 1;
    EXPECT_EQ(os_thread_join(t, 0), 1);
}

TEST(OsCrash, stack_text_formats_unknown_addresses_and_the_first_index) {
    u64 addrs[2] = {0x10, 0x20};
    char text[512];
    u64 n = os_stack_trace_text(text, sizeof text, addrs, 2, 1);
    EXPECT_EQ(std::string(text, n), "\n===== STACK TRACE =====\n  [0] 0x20\n=======================\n");
    EXPECT_STREQ(os_crash_signal_name(11), "SIGSEGV");
    EXPECT_STREQ(os_crash_signal_name(64), "SIGNAL");
}

}  // namespace
