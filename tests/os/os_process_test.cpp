// Tests of child processes, their pipes, environments and jobs.
#include "os/os_process.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_pipe.h"
#include "os_test_util.h"
#include "support/test_signal_rain.h"

static std::vector<std::string> split(const char* cmd) {
    TestArena arena;
    u32 count = 0;
    char** argv = os_command_line_split(cmd, arena.get(), &count);
    std::vector<std::string> out;
    for (u32 i = 0; argv && i < count; i++) out.push_back(argv[i]);
    return out;
}

TEST(OsProcess, command_lines_split_by_the_windows_rules) {
    struct Case {
        const char* cmd;
        std::vector<std::string> args;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\t a  ", {"prog", "a"}},
        {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\b", {"p", "a\\\\b"}},             // backslashes not before a quote stay
        {"p a\\\"b", {"p", "a\"b"}},               // 2n+1 backslashes: n and a literal quote
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},      // 2n backslashes: n, and the quote closes
        {"p \"\"", {"p", ""}},                     // an empty argument
        {"p \"a\"\"b\"", {"p", "a\"b"}},           // "" inside quotes is a quote
        {"p a\"b c\"d", {"p", "ab cd"}},           // quoting inside a word
        {"p a/b --x=/y", {"p", "a/b", "--x=/y"}},  // slashes reach the child unchanged
        {"\"p\\\"q r", {"p\\q", "r"}},             // the program takes no escapes
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.cmd), c.args) << c.cmd;
}

TEST(OsProcess, quoting_and_splitting_round_trip_through_a_real_child) {
    std::vector<std::string> args = {"plain",
                                     "two words",
                                     "",
                                     "tab\there",
                                     "quote\"inside",
                                     "back\\slash",
                                     "trailing\\",
                                     "trailing two\\\\",
                                     "\\\"",
                                     "\"\"",
                                     "a\\\\\"b",
                                     "x=/y/z",
                                     "\xC3\xA9t\xC3\xA9"};
    TestArena arena;
    StringBuilder sb = sb_create(256, arena.get());
    sb_append_win_arg(&sb, CHILD);
    sb_append_cstr(&sb, " args");
    for (const std::string& a : args) {
        sb_append_char(&sb, ' ');
        sb_append_win_arg(&sb, a.c_str());
    }
    std::vector<std::string> parsed = split(sb_cstr(&sb));
    ASSERT_EQ(parsed.size(), args.size() + 2);
    std::string expect;
    for (size_t i = 0; i < args.size(); i++) {
        EXPECT_EQ(parsed[i + 2], args[i]);
        expect += "[" + args[i] + "]\n";
    }
    OsCmdResult r = os_cmd_run(sb_cstr(&sb), 0, arena.get());
    EXPECT_EQ(r.ok, 1u);
    ASSERT_NE(r.output, nullptr);
    EXPECT_EQ(std::string(r.output, r.length), expect);
}

TEST(OsProcess, an_argument_array_reaches_the_child_as_it_stands) {
    // Texts that a command line would split, unquote or cut reach the child unchanged.
    const char* argv[] = {CHILD, "args", "two words", "", "quote\"inside", "%1 \\\"", "trailing\\", nullptr};
    OsProcessDesc d = {};
    d.argv = argv;
    d.capture = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    os_process_close_stdin(&p);
    std::string expect;
    for (u32 i = 2; argv[i]; i++) expect += std::string("[") + argv[i] + "]\n";
    EXPECT_EQ(pipe_drain(os_process_stdout(&p)), expect);
    i32 code = -1;
    while (os_process_poll(&p, &code)) usleep(1000);
    EXPECT_EQ(code, 0);
    os_process_close(&p);
}

TEST(OsProcess, cmd_run_captures_all_output_and_the_exit_code) {
    TestArena arena;
    OsCmdResult r = os_cmd_run(child_cmd("print 20000 3").c_str(), 0, arena.get());
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.length, 20000u);
    EXPECT_EQ(r.output[20000], 0);
    LogCapture log;
    OsCmdResult missing = os_cmd_run("/no/such/program arg", 0, arena.get());
    EXPECT_EQ(missing.exit_code, -1);
    EXPECT_EQ(missing.ok, 0u);
    EXPECT_EQ(log.errors, 1u);
}

TEST(OsProcess, cmd_run_of_a_child_reaped_elsewhere_is_no_success) {
    // With SIGCHLD ignored the system reaps the child itself: its exit code is unknown, not 0.
    TestArena arena;
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &before);
    OsCmdResult r = os_cmd_run(child_cmd("print 5 3").c_str(), 0, arena.get());
    sigaction(SIGCHLD, &before, nullptr);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.length, 5u);
}

TEST(OsProcess, failed_start_gives_an_empty_record) {
    LogCapture log;
    OsProcess p = os_process_start("/no/such/program", nullptr);
    EXPECT_EQ(p.pid, 0);
    i32 code = 7;
    EXPECT_EQ(os_process_poll(&p, &code), 0u);
    EXPECT_EQ(code, -1);
    i32 pair[2] = {5, 5};
    EXPECT_EQ(os_process_status(&p, pair), 0u);
    EXPECT_EQ(pair[0], -1);
    EXPECT_EQ(pair[1], 0);
    EXPECT_NE(log.text.find("os_process_start_ex: CreateProcessW failed for '/no/such/program'"), std::string::npos);
    OsProcess bad = os_process_start("prog \xC3", nullptr);
    EXPECT_EQ(bad.pid, 0);
}

TEST(OsProcess, captured_streams_separate_joined_or_discarded) {
    struct Case {
        u32 separate, to_null;
        const char* out;
        const char* err;
    } cases[] = {{1, 0, "to-out", "to-err"}, {0, 0, "to-outto-err", ""}, {1, 1, "", "to-err"}};
    for (const Case& c : cases) {
        std::string cmd = child_cmd("streams");
        OsProcessDesc d = {};
        d.command_line = cmd.c_str();
        d.capture = 1;
        d.separate_error = c.separate;
        d.output_to_null = c.to_null;
        OsProcess p = os_process_start_ex(&d);
        ASSERT_NE(p.pid, 0);
        EXPECT_EQ(pipe_drain(os_process_stdout(&p)), c.out);
        if (c.separate)
            EXPECT_EQ(pipe_drain(os_process_stderr(&p)), c.err);
        else
            EXPECT_EQ(os_process_stderr(&p), nullptr);
        os_process_close(&p);
    }
}

// Every descriptor slot of the process taken, so that no pipe can be made: a start that asked for
// its streams through pipes, or for an extra pipe, must fail, not start a child that writes to our
// own streams or reports to nobody; and it leaves no descriptor behind.
TEST(OsProcess, start_without_its_pipes_starts_no_child) {
    struct Case {
        u32 capture;
        const char* extra_var;
        const char* message;
    } cases[] = {
        {1, nullptr, "os_process_start_ex: stdio CreatePipe failed"},
        {0, "QV_TEST_PIPE", "os_process_start_ex: extra CreatePipe failed"},
        {1, "QV_TEST_PIPE", "os_process_start_ex: extra CreatePipe failed"},
    };
    std::string cmd = child_cmd("streams");
    for (const Case& c : cases) {
        u32 open_before = os_open_files_count();
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = saved;
        low.rlim_cur = open_before + 32;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        for (int fd; (fd = dup(2)) >= 0;) held.push_back(fd);
        LogCapture log;
        i32 pids[2];
        for (u32 job = 0; job < 2; job++) {
            OsProcessDesc d = {};
            d.command_line = cmd.c_str();
            d.capture = c.capture;
            d.extra_pipe_var = c.extra_var;
            d.job = job;
            OsProcess p = os_process_start_ex(&d);
            pids[job] = p.pid;
            os_process_close(&p);
        }
        // Checked once the slots are free again: a failure report needs descriptors of its own.
        for (int fd : held) close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(pids[0], 0) << c.message;
        EXPECT_EQ(pids[1], 0) << c.message;
        EXPECT_NE(log.text.find(c.message), std::string::npos) << log.text;
        EXPECT_EQ(os_open_files_count(), open_before) << c.message;
    }
}

TEST(OsProcess, standard_input_reaches_the_child_and_ends_when_closed) {
    OsProcess p = start_captured("cat");
    ASSERT_NE(p.pid, 0);
    std::string text(100000, 'z');
    EXPECT_EQ(os_pipe_write(os_process_stdin(&p), "abc", 3), 1u);
    os_process_close_stdin(&p);
    EXPECT_EQ(os_process_stdin(&p), nullptr);
    EXPECT_EQ(pipe_drain(os_process_stdout(&p)), "abc");
    i32 code = -5;
    while (os_process_poll(&p, &code)) usleep(1000);
    EXPECT_EQ(code, 0);
    os_process_close(&p);
}

TEST(OsProcess, environment_pairs_replace_remove_and_add) {
    ASSERT_TRUE(os_env_set("QV_TEST_INHERITED", "parent"));
    ASSERT_TRUE(os_env_set("QV_TEST_DROPPED", "parent"));
    OsEnvPair pairs[] = {{"QV_TEST_INHERITED", "child"}, {"QV_TEST_DROPPED", nullptr}, {"QV_TEST_NEW", "new"}};
    std::string cmd = child_cmd("env QV_TEST_INHERITED QV_TEST_DROPPED QV_TEST_NEW");
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.capture = 1;
    d.env_pairs = pairs;
    d.env_count = 3;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    EXPECT_EQ(pipe_drain(os_process_stdout(&p)), "QV_TEST_INHERITED=child\nQV_TEST_DROPPED=<unset>\nQV_TEST_NEW=new\n");
    os_process_close(&p);
    os_env_set("QV_TEST_INHERITED", nullptr);
    os_env_set("QV_TEST_DROPPED", nullptr);

    // A pair that is not valid text fails the start; nothing half-converted reaches a child.
    OsEnvPair bad[][1] = {{{"QV_TEST_BAD", "\xff"}}, {{"QV_\xc0X", "v"}}, {{nullptr, "v"}}};
    for (auto& pair : bad) {
        LogCapture log;
        d.env_pairs = pair;
        d.env_count = 1;
        p = os_process_start_ex(&d);
        EXPECT_EQ(p.pid, 0);
        EXPECT_NE(log.text.find("is not valid UTF-8"), std::string::npos);
        EXPECT_NE(log.text.find("os_process_start_ex: environment block failed for"), std::string::npos);
        os_process_close(&p);
    }

    // Names that would give the child another variable than named, or one variable twice.
    struct NameCase {
        OsEnvPair pairs[2];
        u32 count;
        const char* extra_var;
    } names[] = {
        {{{"PATH=/evil", "x"}}, 1, nullptr},
        {{{"", "x"}}, 1, nullptr},
        {{{"QV_TEST_TWICE", "a"}, {"QV_TEST_TWICE", "b"}}, 2, nullptr},
        {{{"QV_TEST_TWICE", "a"}, {"QV_TEST_TWICE", nullptr}}, 2, nullptr},
        {{{"QV_TEST_PIPE", "a"}}, 1, "QV_TEST_PIPE"},
        {{{"QV_TEST_OK", "a"}}, 1, "QV_TEST_PIPE=x"},
    };
    for (const NameCase& c : names) {
        LogCapture log;
        d.env_pairs = c.pairs;
        d.env_count = c.count;
        d.extra_pipe_var = c.extra_var;
        p = os_process_start_ex(&d);
        EXPECT_EQ(p.pid, 0) << c.pairs[0].name;
        EXPECT_NE(log.text.find("is not a valid name or is given twice"), std::string::npos) << c.pairs[0].name;
        EXPECT_NE(log.text.find("os_process_start_ex: environment block failed for"), std::string::npos);
        os_process_close(&p);
    }
}

TEST(OsProcess, extra_pipe_is_the_only_descriptor_a_child_gets) {
    TempDir dir;
    // A stray descriptor of the parent that must not leak.
    OsHandle stray_r = nullptr, stray_w = nullptr;
    ASSERT_EQ(os_pipe_create(&stray_r, &stray_w, nullptr), 1u);
    std::string cmd = child_cmd("extra QV_TEST_PIPE hello");
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.extra_pipe_var = "QV_TEST_PIPE";
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    EXPECT_EQ(pipe_drain(os_process_extra_pipe(&p)), "hello");
    i32 code = -5;
    while (os_process_poll(&p, &code)) usleep(1000);
    EXPECT_EQ(code, 0);
    os_process_close(&p);

    cmd = child_cmd("fds");
    d.command_line = cmd.c_str();
    d.capture = 1;
    p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    EXPECT_EQ(pipe_drain(os_process_stdout(&p)), "3\n");
    os_process_close(&p);
    os_pipe_close(&stray_r);
    os_pipe_close(&stray_w);
}

TEST(OsProcess, working_folder_is_the_childs_current_folder) {
    TempDir dir;
    std::string cmd = child_cmd("pwd");
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.working_folder = dir.path.c_str();
    d.capture = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    char real[4096];
    ASSERT_NE(realpath(dir.path.c_str(), real), nullptr);
    EXPECT_EQ(pipe_drain(os_process_stdout(&p)), std::string(real) + "\n");
    os_process_close(&p);
}

static pid_t read_pid_file(const std::string& path) {
    for (int i = 0; i < 5000; i++) {
        FILE* f = fopen(path.c_str(), "r");
        int pid = 0;
        if (f) {
            if (fscanf(f, "%d", &pid) != 1) pid = 0;
            fclose(f);
        }
        if (pid > 0) return pid;
        usleep(1000);
    }
    return 0;
}

TEST(OsProcess, closing_a_job_ends_the_child_and_its_grandchild) {
    TempDir dir;
    std::string pidfile = dir / "grandchild.pid";
    std::string cmd = child_cmd("grandchild " + pidfile);
    OsProcessDesc d = {};
    d.command_line = cmd.c_str();
    d.job = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    pid_t child = p.pid, grandchild = read_pid_file(pidfile);
    ASSERT_GT(grandchild, 0);
    os_process_close(&p);
    EXPECT_EQ(os_process_wait_pid((u32)child, 5000), 1u);
    EXPECT_EQ(os_process_wait_pid((u32)grandchild, 5000), 1u);
}

// Every way a job's descendant can leave: a grandchild in the job's group, one in a session of its
// own, and one whose parent has already ended. Closing the record ends each of them before it
// returns; so does the parent's own end, however abrupt (SIGKILL here).
struct JobCase {
    const char* args;  // for the child's "grandchild" mode
    bool kill_parent;  // end the parent with SIGKILL instead of closing the record
};

static const JobCase JOB_CASES[] = {
    {"", false}, {"session", false}, {"session leave", false}, {"", true}, {"session", true}, {"session leave", true},
};

TEST(OsProcess, a_job_ends_every_descendant_when_closed_or_when_its_parent_ends) {
    for (const JobCase& c : JOB_CASES) {
        SCOPED_TRACE(std::string(c.args) + (c.kill_parent ? " / parent killed" : " / record closed"));
        TempDir dir;
        std::string pidfile = dir / "grandchild.pid";
        pid_t child = 0, grandchild = 0;
        if (c.kill_parent) {
            OsProcess parent = os_process_start(child_cmd("job-parent " + pidfile + " " + c.args).c_str(), nullptr);
            ASSERT_NE(parent.pid, 0);
            child = read_pid_file(pidfile + ".child");
            grandchild = read_pid_file(pidfile);
            ASSERT_GT(child, 0);
            ASSERT_GT(grandchild, 0);
            os_process_kill(&parent);  // SIGKILL: nothing of the parent runs after it
        } else {
            std::string cmd = child_cmd("grandchild " + pidfile + " " + c.args);
            OsProcessDesc d = {};
            d.command_line = cmd.c_str();
            d.job = 1;
            OsProcess p = os_process_start_ex(&d);
            ASSERT_NE(p.pid, 0);
            child = p.pid;
            grandchild = read_pid_file(pidfile);
            ASSERT_GT(grandchild, 0);
            os_process_close(&p);
            // Gone already when the close returns.
            EXPECT_EQ(os_process_wait_pid((u32)child, 0), 1u);
            EXPECT_EQ(os_process_wait_pid((u32)grandchild, 0), 1u);
        }
        EXPECT_EQ(os_process_wait_pid((u32)child, 20000), 1u);
        EXPECT_EQ(os_process_wait_pid((u32)grandchild, 20000), 1u);
        kill(grandchild, SIGKILL);  // never left behind by a failing case
    }
}

// A child in a job gets its streams as any other child does, and its exit code reaches poll; the
// keeper holds nothing of ours that would keep a stream from ending.
TEST(OsProcess, a_job_child_gets_its_streams_and_reports_its_exit_code) {
    struct Case {
        const char* args;
        const char* input;  // written to its standard input, which is then closed
        const char* output;
        i32 code;
    } cases[] = {
        {"fds", "", "", 0},
        {"cat", "through the job", "through the job", 0},
        {"print 3 7", "", "xxx", 7},
    };
    for (const Case& c : cases) {
        std::string cmd = child_cmd(c.args);
        OsProcessDesc d = {};
        d.command_line = cmd.c_str();
        d.capture = 1;
        d.job = 1;
        OsProcess p = os_process_start_ex(&d);
        ASSERT_NE(p.pid, 0) << c.args;
        EXPECT_EQ(os_pipe_write(os_process_stdin(&p), c.input, (u32)strlen(c.input)), 1u);
        os_process_close_stdin(&p);
        EXPECT_EQ(pipe_drain(os_process_stdout(&p)), c.output) << c.args;
        i32 code = -5;
        while (os_process_poll(&p, &code)) usleep(1000);
        EXPECT_EQ(code, c.code) << c.args;
        os_process_close(&p);
    }
    // Killing a job child reports the signal as any child's.
    OsProcessDesc d = {};
    std::string cmd = child_cmd("sleep 100000");
    d.command_line = cmd.c_str();
    d.job = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    i32 code = -5;
    EXPECT_EQ(os_process_poll(&p, &code), 1u);
    kill(p.pid, SIGKILL);
    while (os_process_poll(&p, &code)) usleep(1000);
    EXPECT_EQ(code, 128 + SIGKILL);
    // The status tells the signal apart from an exit with the same code.
    i32 pair[2] = {0, 0};
    EXPECT_EQ(os_process_status(&p, pair), 0u);
    EXPECT_EQ(pair[0], 128 + SIGKILL);
    EXPECT_EQ(pair[1], SIGKILL);
    os_process_close(&p);
    OsProcess exits = os_process_start(child_cmd("print 0 137").c_str(), nullptr);
    ASSERT_NE(exits.pid, 0);
    while (os_process_status(&exits, pair)) usleep(1000);
    EXPECT_EQ(pair[0], 137);
    EXPECT_EQ(pair[1], 0);
    os_process_close(&exits);
}

// A job child's id is free once its keeper has reaped it, even before we have heard so: killing
// the job must never signal that id, which another process may hold by then. The helper forces the
// reuse in a user and pid namespace of its own.
TEST(OsProcess, killing_a_job_never_signals_a_reused_id_of_its_ended_child) {
    TestArena arena;
    std::string cmd = "timeout 60 unshare --user --map-root-user --pid --fork --mount-proc " + child_cmd("kill-reused");
    OsCmdResult r = os_cmd_run(cmd.c_str(), 0, arena.get());
    std::string out(r.output ? r.output : "", r.length);
    if (r.exit_code != 0 && out.find("killed") == std::string::npos)
        GTEST_SKIP() << "no pid namespace to reuse ids in (exit " << r.exit_code << "): " << out;
    EXPECT_EQ(out, "alive\n");
}

TEST(OsProcess, kill_tree_without_a_job_ends_the_descendants) {
    TempDir dir;
    std::string pidfile = dir / "grandchild.pid";
    OsProcess p = os_process_start(child_cmd("grandchild " + pidfile).c_str(), nullptr);
    ASSERT_NE(p.pid, 0);
    pid_t grandchild = read_pid_file(pidfile);
    ASSERT_GT(grandchild, 0);
    os_process_kill_tree(&p);
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(os_process_wait_pid((u32)grandchild, 5000), 1u);
}

TEST(OsProcess, kill_ends_a_running_child_and_poll_sees_it_run) {
    OsProcess p = os_process_start(child_cmd("sleep 100000").c_str(), nullptr);
    ASSERT_NE(p.pid, 0);
    i32 code = 42;
    EXPECT_EQ(os_process_poll(&p, &code), 1u);
    EXPECT_EQ(code, 42);  // left alone while running
    pid_t pid = p.pid;
    EXPECT_EQ(os_process_wait_pid((u32)pid, 0), 0u);
    os_process_kill(&p);
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(os_process_wait_pid((u32)pid, 1000), 1u);
}

TEST(OsProcess, a_wait_for_a_child_ends_at_its_timeout_while_the_thread_takes_signals) {
    OsProcess p = os_process_start(child_cmd("sleep 4000").c_str(), nullptr);
    ASSERT_NE(p.pid, 0);
    pid_t pid = p.pid;
    {
        TestSignalRain rain;
        EXPECT_EQ(os_process_wait_pid((u32)pid, 200), 0u)
            << "a wait that started over after each signal lasts as long as the child";
    }
    os_process_kill(&p);
    EXPECT_EQ(os_process_wait_pid((u32)pid, 1000), 1u);
}

// Static thread-local data of this binary's every thread: more than the small stack a reaping
// thread is given, which has to hold it too.
thread_local u8 process_test_tls_ballast[65536];

TEST(OsProcess, closed_detached_child_is_reaped_when_it_ends) {
    process_test_tls_ballast[0] = 1;  // kept in the binary
    OsProcessDesc d = {};
    std::string cmd = child_cmd("sleep 50");
    d.command_line = cmd.c_str();
    d.detached = 1;
    d.keep_window = 1;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.pid, 0);
    pid_t pid = p.pid;
    os_process_close(&p);
    // Gone entirely (not a zombie) once it ended: /proc has no entry left.
    std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 5000 && access(proc.c_str(), F_OK) == 0; i++) usleep(1000);
    EXPECT_NE(access(proc.c_str(), F_OK), 0);
}

TEST(OsProcess, find_and_identify_processes) {
    EXPECT_EQ(os_process_id(), (u32)getpid());
    OsProcess p = os_process_start(child_cmd("sleep 100000").c_str(), nullptr);
    ASSERT_NE(p.pid, 0);
    u32 found = 0;
    for (int i = 0; i < 2000 && !found; i++) {
        found = os_process_find(CHILD);
        if (!found) usleep(1000);
    }
    EXPECT_NE(found, 0u);
    EXPECT_EQ(os_process_find("/no/such/program"), 0u);
    os_process_kill(&p);
    EXPECT_EQ(os_process_wait_pid(0x3FFFFFFF, 10), 1u);  // no such process
}
