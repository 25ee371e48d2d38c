// Tests of the log: console, session file, hooks and the tail.
#include "os/os_log.h"

#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread_context.h"
#include "os_test_util.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

namespace {

// Sends lines through the log and checks each place they can reach: the hook, the in-memory tail,
// the standard streams and the session file. HookScope installs capture_hook, which copies each
// record into g_records for checking after the log call returns. The seconds in a line vary from
// run to run, so split_line and is_plain_line check their shape and compare only the text around
// them. Level, hook and stream switch outlast a single test, so tests that change them put them
// back. The last tests cover the per-thread counting of expected errors.
struct Captured {
    i32 level;
    std::string tag, file, message;
    i32 line;
    u32 length;
};

std::vector<Captured> g_records;

// The message is copied by its length and not up to a terminator, so a wrong length shows up in
// the compared text.
void capture_hook(const OsLogRecord* r, void*) {
    g_records.push_back({r->level, r->tag, r->file, std::string(r->message, r->length), r->line, r->length});
}

// Installs the capturing hook for one test and removes it afterwards.
struct HookScope {
    // Clearing first lets each test count records from zero. Installation is exclusive, so the
    // check also fails if an earlier test left its hook in place.
    HookScope() {
        g_records.clear();
        EXPECT_EQ(os_log_hook_set(capture_hook, nullptr), 1);
    }
    ~HookScope() { os_log_hook_set(nullptr, nullptr); }
};

std::string tail_text() {
    // As large as the whole ring, so nothing is cut off; the returned count is smaller while the
    // ring is not yet full.
    std::vector<char> buf(QV_LOG_TAIL_SIZE);
    u32 n = os_log_tail_copy(buf.data(), (u32)buf.size());
    return std::string(buf.data(), n);
}

// Returns the newest line with its newline. The tail must be non-empty and end in a newline,
// because the size minus one would wrap around on an empty string.
std::string last_tail_line() {
    std::string t = tail_text();
    size_t end = t.size() - 1;  // the final newline
    // The search starts before the final newline. For "a\nb\n" end is 3, the search from 2 finds
    // the newline at 1, and the result is "b\n". With a single line nothing is found and the text
    // is taken from 0.
    size_t start = t.rfind('\n', end - 1);
    return t.substr(start == std::string::npos ? 0 : start + 1);
}

// Splits a line "<prefix><pad><seconds>s] <rest>" where seconds has one decimal; false when the
// shape differs.
bool split_line(const std::string& s, const std::string& prefix, size_t* pad, size_t* time_len, std::string* rest) {
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    if (s.rfind(prefix, 0) != 0) return false;
    size_t i = prefix.size();
    size_t p = i;
    while (i < s.size() && s[i] == ' ') i++;
    size_t t = i;
    while (i < s.size() && isdigit((unsigned char)s[i])) i++;
    // At least one digit, a point and one more digit are required. The length check comes before
    // the read of the digit after the point.
    if (i == t || s.compare(i, 1, ".") != 0 || i + 1 >= s.size() || !isdigit((unsigned char)s[i + 1])) return false;
    // Skips the point and exactly one decimal; a second decimal fails the next comparison. After
    // the prefix, "    12.5s] e.cpp" gives pad 4, time_len 4 and rest "e.cpp". The outputs are
    // written only on success.
    i += 2;
    if (s.compare(i, 3, "s] ") != 0) return false;
    *pad = t - p;
    *time_len = i - t;
    *rest = s.substr(i + 3);
    return true;
}

// True when the text is exactly one line with that prefix and rest, and no padding.
bool is_plain_line(const std::string& s, const std::string& prefix, const std::string& rest) {
    size_t pad = 0, time_len = 0;
    std::string got;
    // The rest runs to the end of the text, so a second line makes the comparison fail.
    return split_line(s, prefix, &pad, &time_len, &got) && pad == 0 && got == rest;
}

// Points one standard stream at another descriptor for the life of the scope.
struct StreamRedirect {
    int fd, saved;
    // The original stream is duplicated before dup2 replaces it; the other order would save the
    // target instead.
    StreamRedirect(int fd_, int target) : fd(fd_), saved(dup(fd_)) { dup2(target, fd); }
    ~StreamRedirect() {
        // Puts the original back, then drops the spare copy. The target descriptor still belongs
        // to the caller.
        dup2(saved, fd);
        close(saved);
    }
};

TEST(OsLog, hook_receives_the_structured_record) {
    HookScope hook;
    // Each % takes the next argument whatever its type, giving "3 of five", 9 bytes.
    os_log(OS_LOG_WARN, "netcode", "% of %", FMT_ARGS(3, "five"), "src\\os/os_thing.cpp", 77);
    os_log(OS_LOG_INFO, "", "plain", nullptr, "a/b/c.cpp", 1);
    os_log_untagged(OS_LOG_ERROR, "x", nullptr, "nofolder.cpp", 2);
    os_log(OS_LOG_INFO, "t", "no file", nullptr, nullptr, 3);
    // Stops the test on a wrong count, because the lines below index the vector.
    ASSERT_EQ(g_records.size(), 4u);
    EXPECT_EQ(g_records[0].level, OS_LOG_WARN);
    EXPECT_EQ(g_records[0].tag, "netcode");
    EXPECT_EQ(g_records[0].file, "os/os_thing.cpp") << "the last backslash is looked for first";
    EXPECT_EQ(g_records[0].line, 77);
    EXPECT_EQ(g_records[0].message, "3 of five");
    EXPECT_EQ(g_records[0].length, 9u);
    EXPECT_EQ(g_records[1].tag, "main") << "an empty tag reads as main";
    EXPECT_EQ(g_records[1].file, "c.cpp");
    EXPECT_EQ(g_records[2].tag, "main");
    EXPECT_EQ(g_records[2].file, "nofolder.cpp");
    // A null file name reaches the hook as an empty string, which capture_hook needs to build its
    // std::string.
    EXPECT_EQ(g_records[3].file, "");
}

TEST(OsLog, lines_below_the_minimum_level_go_nowhere) {
    HookScope hook;
    std::string before = tail_text();
    os_log_set_level(OS_LOG_INFO);
    os_log(OS_LOG_VERBOSE, "t", "dropped", nullptr, __FILE__, __LINE__);
    // Restored before the checks, so that later tests see every level again.
    os_log_set_level(OS_LOG_VERBOSE);
    EXPECT_TRUE(g_records.empty());
    EXPECT_EQ(tail_text(), before);
    EXPECT_EQ(os_log_get_level(), OS_LOG_VERBOSE);
}

TEST(OsLog, hook_install_is_exclusive_and_removal_is_idempotent) {
    HookScope hook;
    auto other = [](const OsLogRecord*, void*) {};
    // The second install is refused and changes nothing: the next line still reaches the first
    // hook.
    EXPECT_EQ(os_log_hook_set(other, nullptr), 0);
    os_log(OS_LOG_INFO, "t", "still first", nullptr, __FILE__, __LINE__);
    EXPECT_EQ(g_records.size(), 1u);
    EXPECT_EQ(os_log_hook_set(nullptr, nullptr), 1);
    EXPECT_EQ(os_log_hook_set(nullptr, nullptr), 1);
    os_log(OS_LOG_INFO, "t", "after removal", nullptr, __FILE__, __LINE__);
    EXPECT_EQ(g_records.size(), 1u);
    // Without a hook, emitting does nothing. The last argument is the message length, 12 here.
    os_log_hook_emit(OS_LOG_WARN, "t", "f.cpp", 9, "nobody hears", 12);
    EXPECT_EQ(g_records.size(), 1u);
    EXPECT_EQ(os_log_hook_set(capture_hook, nullptr), 1);
    std::string before = tail_text();
    os_log_hook_emit(OS_LOG_WARN, nullptr, "f.cpp", 9, "hook only", 9);
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[1].message, "hook only");
    EXPECT_EQ(g_records[1].tag, "main");
    EXPECT_EQ(tail_text(), before) << "emit bypasses the tail";
}

// A hook runs under the log lock; logging from inside it must not deadlock, nor change the record
// it is handling.
i32 g_depth;
std::string g_message_after_logging;
void logging_hook(const OsLogRecord* r, void*) {
    if (g_depth++ == 0) {
        os_log(OS_LOG_INFO, "t", "from the hook about %", FMT_ARGS(r->line), "h.cpp", 1);
        // Copied after the nested log call, so a message buffer shared by both calls would show
        // the inner text here.
        g_message_after_logging.assign(r->message, r->length);
    }
    g_depth--;
}

TEST(OsLog, hook_may_log_under_the_recursive_lock) {
    ASSERT_EQ(os_log_hook_set(logging_hook, nullptr), 1);
    os_log(OS_LOG_INFO, "t", "outer", nullptr, "o.cpp", 42);
    os_log_hook_set(nullptr, nullptr);
    // The 42 is the line of the outer record, read inside the hook.
    EXPECT_NE(tail_text().find("h.cpp:1: from the hook about 42\n"), std::string::npos);
    EXPECT_EQ(g_message_after_logging, "outer");
}

TEST(OsLog, tail_line_has_no_padding_and_names_the_lane) {
    os_log(OS_LOG_INFO, "t", "tail check %", FMT_ARGS(1), "dir/file.cpp", 12);
    std::string line = last_tail_line();
    EXPECT_TRUE(is_plain_line(line, "[T0: INFO ", "file.cpp:12: tail check 1\n")) << line;

    std::thread worker([] {
        ThreadContext ctx;
        tctx_create(&ctx, 3, 4, nullptr, nullptr, QV_MB(1), 0);
        // The lane number in the prefix comes from the context set on the calling thread, so this
        // worker logs as T3 while the main thread logs as T0.
        tctx_set(&ctx);
        os_log(OS_LOG_WARN, "t", "from lane three", nullptr, "w.cpp", 5);
        // The context lives on this thread's stack and is detached before it goes away.
        tctx_set(nullptr);
    });
    // Joining first makes sure the worker's line is in the tail before it is read.
    worker.join();
    line = last_tail_line();
    EXPECT_EQ(line.rfind("[T3: WARN ", 0), 0u) << line;
}

TEST(OsLog, tail_ring_keeps_the_last_64k_in_order) {
    std::string data(70000, 0);
    // Since 7 and 26 share no factor, the pattern runs through all 26 letters before it repeats. A
    // result shifted by 1 to 25 bytes would therefore differ.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)('a' + (i * 7) % 26);
    os_log_tail_append(data.data(), (u32)data.size());
    EXPECT_EQ(tail_text(), data.substr(data.size() - QV_LOG_TAIL_SIZE));
    std::vector<char> small(10);
    EXPECT_EQ(os_log_tail_copy(small.data(), 10), 10u);
    EXPECT_EQ(std::string(small.data(), 10), data.substr(data.size() - 10)) << "a short copy keeps the newest bytes";
    // A second oversized append meets a ring that is already full. Capitals make any leftover
    // lower-case byte visible.
    std::string huge(100000, 0);
    for (size_t i = 0; i < huge.size(); i++) huge[i] = (char)('A' + (i * 11) % 26);
    os_log_tail_append(huge.data(), (u32)huge.size());
    EXPECT_EQ(tail_text(), huge.substr(huge.size() - QV_LOG_TAIL_SIZE));
}

TEST(OsLog, redirected_console_gets_padding_but_no_colour) {
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/qv_log_console_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        // Both streams share one descriptor and so one file position, which makes the lines follow
        // each other instead of overwriting. The block ends before the checks, so that test output
        // goes to the real console again.
        StreamRedirect err(2, fd), out(1, fd);
        os_log(OS_LOG_ERROR, "t", "red would be here", nullptr, "e.cpp", 1);
        os_log(OS_LOG_INFO, "t", "to stdout", nullptr, "i.cpp", 2);
    }
    close(fd);
    std::string text = read_file(path);
    unlink(path);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    size_t pad = 0, time_len = 0;
    std::string rest;
    ASSERT_TRUE(split_line(text, "[T0: ERROR ", &pad, &time_len, &rest)) << text;
    EXPECT_EQ(pad + time_len, 8u) << "the seconds are right-aligned in 8 columns";
    // The rest also holds the second line, so only its beginning is compared.
    EXPECT_EQ(rest.rfind("e.cpp:1: red would be here\n", 0), 0u) << rest;
    EXPECT_NE(text.find("i.cpp:2: to stdout\n"), std::string::npos);
}

TEST(OsLog, info_goes_to_stderr_when_switched) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    {
        StreamRedirect err(2, pipes[1]);
        // With 1, info lines go to stderr, which is the pipe here; 0 switches back before later
        // tests run.
        os_log_use_stdout(1);
        os_log(OS_LOG_INFO, "t", "info on stderr", nullptr, "s.cpp", 3);
        os_log_use_stdout(0);
    }
    // The last write end must be closed before reading. If nothing was logged, the read then
    // returns 0 instead of waiting forever.
    close(pipes[1]);
    char buf[256] = {};
    ssize_t n = read(pipes[0], buf, sizeof buf - 1);
    close(pipes[0]);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, n).find("s.cpp:3: info on stderr"), std::string::npos);
}

TEST(OsLog, terminal_gets_colour_unless_term_is_dumb) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    // The log writes to this end, which looks like a real terminal to it, and the test reads the
    // bytes from the master end.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    TestEnv env;
    auto log_and_read = [&](const char* term) {
        // Set before each line. Both calls run in one process, so the second passes only if the
        // log notices the changed TERM.
        env.set("TERM", term);
        {
            StreamRedirect err(2, slave);
            os_log(OS_LOG_ERROR, "t", "on a terminal", nullptr, "t.cpp", 4);
        }
        // The terminal hands bytes to its reader asynchronously: read until the line is complete.
        std::string text;
        pollfd pfd = {master, POLLIN, 0};
        // Gives up after two seconds without data, so a missing line fails the checks and does not
        // hang.
        while (text.find('\n') == std::string::npos && poll(&pfd, 1, 2000) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, n);
        }
        return text;
    };
    std::string coloured = log_and_read("xterm");
    EXPECT_EQ(coloured.rfind("\x1b[31m[T0: ERROR ", 0), 0u) << coloured;
    // The colour is reset directly after the message, before the line ends, so the loop above has
    // read the reset once it sees the newline.
    EXPECT_NE(coloured.find("on a terminal\x1b[0m"), std::string::npos) << coloured;
    std::string dumb = log_and_read("dumb");
    EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
    close(slave);
    close(master);
}

// The per-user folder comes from LOCALAPPDATA, then XDG_DATA_HOME.
TEST(OsLog, session_file_lies_under_the_per_user_folder) {
    TestTempDir root("qv_log_session");
    ASSERT_FALSE(root.path.empty());
    std::string local = root / "local", xdg = root / "xdg";
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it and written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string exe_name = strrchr(exe, '/') + 1;
    char real_root[PATH_MAX];
    // The log reports a resolved path, so the expected one is resolved too, in case the temporary
    // folder lies behind a link.
    ASSERT_NE(realpath(root.c_str(), real_root), nullptr);

    // XDG_DATA_HOME is set in both cases. The first shows that LOCALAPPDATA wins when both exist,
    // the second that the other is used once it is unset.
    struct Case {
        const char* localappdata;  // null: unset
        std::string expected_base;
    } cases[] = {
        {local.c_str(), std::string(real_root) + "/local/" + exe_name + "/logs/session_"},
        {nullptr, std::string(real_root) + "/xdg/" + exe_name + "/logs/session_"},
    };
    TestEnv env;
    env.set("XDG_DATA_HOME", xdg.c_str());
    for (const Case& c : cases) {
        env.set("LOCALAPPDATA", c.localappdata);
        // The second round opens again in the same process and must move to a new file under the
        // other folder.
        ASSERT_EQ(os_log_session_open(), 1);
        std::string path = os_log_session_path();
        EXPECT_EQ(path.rfind(c.expected_base, 0), 0u) << path;
        std::string name = path.substr(path.rfind('/') + 1);
        // A 'd' stands for any digit and all else for itself, which works because the fixed parts
        // contain no 'd'.
        const char* shape = "session_dddd-dd-dd_dd-dd-dd.log";
        // Equal lengths are required before the loop, which indexes the shape by positions in the
        // name.
        ASSERT_EQ(name.size(), strlen(shape)) << name;
        for (size_t i = 0; i < name.size(); i++)
            EXPECT_TRUE(shape[i] == 'd' ? isdigit((unsigned char)name[i]) != 0 : name[i] == shape[i]) << name;
        os_log(OS_LOG_ERROR, "t", "into the file", nullptr, "f.cpp", 8);
        // Read while the session is still open, so the line must already have reached the file
        // when os_log returns.
        std::string text = read_file(path);
        EXPECT_TRUE(is_plain_line(text, "[T0: ERROR ", "f.cpp:8: into the file\n")) << "unpadded, uncoloured: " << text;
        unlink(path.c_str());
    }
}

TEST(OsLog, expected_error_window_counts_notes) {
    // With no window open a note is not counted and returns 0; inside one it returns 1.
    EXPECT_EQ(log_expect_errors_note(), 0);
    log_expect_errors_begin();
    EXPECT_EQ(log_expect_errors_note(), 1);
    EXPECT_EQ(log_expect_errors_note(), 1);
    // Ending returns the number of notes and closes the window, so the take that follows finds
    // nothing.
    EXPECT_EQ(log_expect_errors_end(), 2u);
    EXPECT_EQ(log_expect_errors_take(), 0);
    log_expect_errors_begin();
    log_expect_errors_note();
    EXPECT_EQ(log_expect_errors_take(), 1);
    EXPECT_EQ(log_expect_errors_note(), 0) << "take closed the window";
}

// The counter is the calling thread's own: armed on one thread, it counts nothing on another, and
// a thread that never armed it leaves the armed thread's count alone.
TEST(OsLog, expectation_counter_counts_only_on_the_thread_that_armed_it) {
    log_expect_errors_begin();
    EXPECT_EQ(log_expect_count(), 1);
    // Starts at -1, which no check accepts, so a thread that never ran can't pass.
    i32 other_before = -1, other_after = -1;
    std::thread other([&] {
        other_before = log_expect_count();
        log_expect_errors_begin();
        // Each call returns 1 while armed, so the sum is 2, and the same two calls make up the
        // count that ending returns.
        other_after = log_expect_count() + log_expect_count();
        EXPECT_EQ(log_expect_errors_end(), 2u);
    });
    other.join();
    EXPECT_EQ(other_before, 0) << "not armed on that thread";
    EXPECT_EQ(other_after, 2);
    EXPECT_EQ(log_expect_count(), 1);
    // The two are the calls before and after the other thread ran; a shared counter would have
    // mixed in that thread's notes.
    EXPECT_EQ(log_expect_errors_end(), 2u) << "the other thread's notes are not counted here";
    EXPECT_EQ(log_expect_count(), 0) << "disarmed";
    EXPECT_EQ(log_expect_errors_take(), 0) << "and the count stayed put";
}

TEST(OsLogDeathTest, expected_error_window_misuse_asserts) {
    // Death tests run the statement in a child process, so the window opened by the second one
    // does not stay open in this process.
    EXPECT_DEATH(log_expect_errors_end(), "assert triggered: log_expect_errors_end: no window is open on this lane");
    EXPECT_DEATH(
        {
            log_expect_errors_begin();
            log_expect_errors_begin();
        },
        "assert triggered: log_expect_errors_begin: a window is already open on this lane");
}

}  // namespace
