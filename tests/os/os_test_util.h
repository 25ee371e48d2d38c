// Helpers shared by the platform layer's tests: a fresh temporary folder per test and an
// arena allocator that the test owns.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/memory.h"
#include "os/os_folder.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "support/test_arena.h"
#include "support/test_temp_dir.h"

// A folder made for one test and removed with everything in it after.
struct TempDir : TestTempDir {
    TempDir() : TestTempDir("qv-os-test") { EXPECT_FALSE(path.empty()); }
};

// Runs body() in a forked child that, when started as root (as CI is), first drops to the ids of
// "nobody", so permission checks apply as they do to an ordinary user. Returns body's result as
// the child's exit code, 99 when the ids could not be dropped, -1 when the child did not exit.
template <typename Body>
static inline int run_unprivileged(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body() in a forked child that an alarm ends after 20 s, so that a call that hangs fails
// the test instead of stopping the suite. Returns body's result, -1 when the child did not exit.
template <typename Body>
static inline int run_with_hang_guard(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that holds a write lease on a file while it lives and lets it go when another
// open asks it to be broken, as a program keeping a file open for writing would.
struct LeaseHolder {
    pid_t pid = -1;
    bool holding = false;
    static inline int fd = -1;
    static void release(int) { fcntl(fd, F_SETLEASE, F_UNLCK); }
    explicit LeaseHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            fd = open(path.c_str(), O_RDONLY);
            signal(SIGUSR1, release);
            bool ok = fcntl(fd, F_SETSIG, SIGUSR1) == 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
            (void)!write(ready[1], ok ? "y" : "n", 1);
            for (;;) pause();
        }
        char answer = 0;
        holding = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~LeaseHolder() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Collects the messages logged at ERROR while it lives (the log hook is process-wide).
struct LogCapture {
    std::string text;
    u32 errors = 0;
    static void hook(const OsLogRecord* r, void* user) {
        LogCapture* self = (LogCapture*)user;
        if (r->level < OS_LOG_ERROR) return;
        self->errors++;
        self->text.append(r->message, r->length);
        self->text += "\n";
    }
    LogCapture() { EXPECT_EQ(os_log_hook_set(&LogCapture::hook, this), 1); }
    ~LogCapture() { os_log_hook_set(nullptr, nullptr); }
};

// The whole file at path; "" when it cannot be read.
static inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The helper program built with the tests, and a command line that runs it.
static const char* const CHILD = QV_TEST_CHILD;
static inline std::string child_cmd(const std::string& args) {
    return std::string(CHILD) + " " + args;
}

// The helper program started with its standard streams on pipes (error merged into output).
static inline OsProcess start_captured(const std::string& args) {
    std::string cmd = child_cmd(args);
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.capture = 1;
    return os_process_start_ex(&d);
}

// Everything a pipe gives until its writer is gone.
static inline std::string pipe_drain(OsHandle h) {
    std::string out;
    char buf[4096];
    for (;;) {
        u32 ended = 0;
        u32 n = os_pipe_read_ex(h, buf, sizeof buf, &ended);
        out.append(buf, n);
        if (ended) return out;
        if (n == 0) usleep(500);
    }
}

// One line from a pipe (without its line feed), waiting for it.
static inline std::string pipe_line(OsHandle h) {
    std::string out;
    char c;
    for (;;) {
        u32 ended = 0;
        u32 n = os_pipe_read_ex(h, &c, 1, &ended);
        if (n == 1 && c == '\n') return out;
        if (n == 1) out += c;
        if (ended) return out;
        if (n == 0) usleep(500);
    }
}
