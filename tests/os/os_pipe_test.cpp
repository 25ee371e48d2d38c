// Tests of pipes and the console.
#include "os/os_pipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "os/os_process.h"
#include "os_test_util.h"

TEST(OsPipe, reads_never_block_and_report_the_writer_closing) {
    OsHandle r = nullptr, w = nullptr;
    // The value names the write end as a number; turning it back into a handle must give w itself.
    u64 value = 0;
    ASSERT_EQ(os_pipe_create(&r, &w, &value), 1u);
    EXPECT_EQ(os_handle_from_value(value), w);
    char buf[16];
    // The 9 is neither answer the read can give, so finding 0 later proves that the read stored
    // it.
    u32 ended = 9, written_unused = 0;
    EXPECT_EQ(os_pipe_read(r, buf, sizeof buf), 0u);  // empty: at once
    EXPECT_EQ(os_pipe_read_ex(r, buf, sizeof buf, &ended), 0u);
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(os_pipe_write(w, "hello", 5), 1u);
    // Takes three of the five bytes and leaves "lo" in the pipe, which the read after the close
    // then returns as its 2.
    EXPECT_EQ(os_pipe_read(r, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    os_pipe_close(&w);
    EXPECT_EQ(w, nullptr);
    // What was written before the close still arrives, then the end shows.
    EXPECT_EQ(os_pipe_read_ex(r, buf, sizeof buf, &ended), 2u);
    // The read that returns the last bytes does not yet report the end; only the next one, which
    // returns 0, does. A caller must therefore check both the count and the flag.
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(os_pipe_read_ex(r, buf, sizeof buf, &ended), 0u);
    EXPECT_EQ(ended, 1u);
    // Writing into a pipe nobody reads fails instead of ending the process.
    OsHandle r2 = nullptr, w2 = nullptr;
    ASSERT_EQ(os_pipe_create(&r2, &w2, nullptr), 1u);
    os_pipe_close(&r2);
    EXPECT_EQ(os_pipe_write(w2, "x", 1), 0u);
    EXPECT_EQ(os_pipe_write_nowait(w2, "x", 1, &written_unused), 0u);
    os_pipe_close(&w2);
    os_pipe_close(&r);
    // A null handle counts as ended, so a loop that polls until the end stops instead of spinning.
    EXPECT_EQ(os_pipe_read_ex(nullptr, buf, sizeof buf, &ended), 0u);
    EXPECT_EQ(ended, 1u);
    EXPECT_EQ(os_pipe_write(nullptr, "x", 1), 0u);
    os_pipe_close(&r);  // null: nothing
}

TEST(OsPipe, nowait_write_takes_what_fits_and_blocking_write_still_waits) {
    OsHandle r = nullptr, w = nullptr;
    ASSERT_EQ(os_pipe_create(&r, &w, nullptr), 1u);
    // Twice the buffer size, so that a single write cannot fit and the partial count shows.
    std::string big(OS_PIPE_BUFFER_SIZE * 2, 'b');
    u32 written = 0;
    EXPECT_EQ(os_pipe_write_nowait(w, nullptr, 0, &written), 1u);
    EXPECT_EQ(os_pipe_write_nowait(w, big.data(), (u32)big.size(), &written), 1u);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, (u32)big.size());
    // Starts at 7 so that the 0 must come from the call. A full pipe is a success with nothing
    // written, unlike a pipe without a reader, which returns 0.
    u32 more = 7;
    EXPECT_EQ(os_pipe_write_nowait(w, "x", 1, &more), 1u);
    EXPECT_EQ(more, 0u);  // full
    // Drain on another process while a blocking write on the non-blocking pipe completes.
    pid_t pid = fork();
    // The child inherits both ends, so its own copy of w keeps the pipe from ever ending; it has
    // to count bytes rather than wait for the end.
    if (pid == 0) {
        char buf[4096];
        u64 total = 0;
        // The bytes already in the pipe plus the 1000 of the blocking write: the child exits only
        // once both have arrived.
        while (total < written + 1000) {
            u32 n = os_pipe_read(r, buf, sizeof buf);
            total += n;
            if (!n) usleep(100);
        }
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // test process.
        _exit(0);
    }
    EXPECT_EQ(os_pipe_write(w, big.data(), 1000), 1u);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    os_pipe_close(&r);
    os_pipe_close(&w);
}

TEST(OsPipe, stdin_read_polls_a_pipe_until_its_writer_closes) {
    OsProcess p = start_captured("stdin-probe");
    ASSERT_NE(p.pid, 0);
    // Read before anything is written, so the probe has reported on its still empty input by then.
    EXPECT_EQ(pipe_line(os_process_stdout(&p)), "0 0");
    EXPECT_EQ(os_pipe_write(os_process_stdin(&p), "12345", 5), 1u);
    os_process_close_stdin(&p);
    EXPECT_EQ(pipe_line(os_process_stdout(&p)), "ended 5");
    os_process_close(&p);
}

namespace {

// Our end and the writer's end of a connected socket pair: a local pair, or TCP over loopback.
bool socket_ends(bool tcp, int ends[2]) {
    if (!tcp) return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system pick a free one; getsockname stores it in the address that connect
    // uses below.
    bool ok = bind(listener, (sockaddr*)&a, sizeof a) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, (sockaddr*)&a, &len) == 0;
    ends[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listen backlog completes the connection, so one thread can connect first and accept
    // afterwards.
    ok = ok && connect(ends[1], (sockaddr*)&a, sizeof a) == 0;
    ends[0] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    return ends[0] >= 0;
}

}  // namespace

// A socket as standard input ends when its writer is done with it, whether the writer closes
// its end or only shuts down its sending side: neither leaves a hang-up on a TCP socket.
TEST(OsPipe, stdin_read_reports_the_end_of_a_socket) {
    struct Case {
        const char* what;
        bool tcp;
        bool shutdown_only;
    } cases[] = {
        {"local pair, writer closes", false, false},
        {"local pair, writer shuts down sending", false, true},
        {"tcp, writer closes", true, false},
        {"tcp, writer shuts down sending", true, true},
    };
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_TRUE(socket_ends(c.tcp, ends)) << c.what;
        // Descriptor 0 becomes the only holder of our end once the original is closed; the next
        // case's dup2 closes it in turn.
        ASSERT_EQ(dup2(ends[0], 0), 0);
        close(ends[0]);
        EXPECT_EQ(os_stdin_is_stream(), 1u) << c.what;
        ASSERT_EQ(write(ends[1], "12345", 5), 5);
        if (c.shutdown_only)
            shutdown(ends[1], SHUT_WR);
        else
            close(ends[1]);
        std::string got;
        u32 ended = 0;
        char buf[16];
        // Sleeps 1 ms only when nothing came, so a missing end fails after roughly five seconds
        // instead of hanging.
        for (int i = 0; i < 5000 && !ended; i++) {
            u32 n = os_stdin_read(buf, sizeof buf, &ended);
            got.append(buf, n);
            if (!n && !ended) usleep(1000);
        }
        EXPECT_EQ(got, "12345") << c.what;
        EXPECT_EQ(ended, 1u) << c.what;
        // The other cases have closed this end already.
        if (c.shutdown_only) close(ends[1]);
    }
    dup2(saved, 0);
    close(saved);
}

TEST(OsPipe, stdin_read_all_and_console_line_on_piped_input) {
    struct Case {
        const char* mode;
        std::string input;
        const char* expect;
    } cases[] = {
        {"stdin-all", std::string(70000, 'i'), "1 70000 0\n"},  // all of it, NUL after the end
        {"console-line", "typed\n", "3\n"},                     // not a console
    };
    for (const Case& c : cases) {
        OsProcess p = start_captured(c.mode);
        ASSERT_NE(p.pid, 0);
        os_pipe_write(os_process_stdin(&p), c.input.data(), (u32)c.input.size());
        // Ends the child's input, without which reading all of it could not finish.
        os_process_close_stdin(&p);
        EXPECT_EQ(pipe_drain(os_process_stdout(&p)), c.expect) << c.mode;
        os_process_close(&p);
    }
}

TEST(OsPipe, console_handler_runs_for_ctrl_c_and_ctrl_break) {
    struct Case {
        int sig;
        const char* expect;
    } cases[] = {{SIGINT, "event 0"}, {SIGQUIT, "event 1"}};
    for (const Case& c : cases) {
        OsProcess p = start_captured("ctrl-c");
        ASSERT_NE(p.pid, 0);
        // A signal sent before the child has its handler in place would end it by default, so wait
        // for its word.
        ASSERT_EQ(pipe_line(os_process_stdout(&p)), "ready");
        kill(p.pid, c.sig);
        EXPECT_EQ(pipe_line(os_process_stdout(&p)), c.expect);
        i32 code = -1;
        while (os_process_poll(&p, &code)) usleep(1000);
        EXPECT_EQ(code, 0);  // handled, not ended by the signal
        os_process_close(&p);
    }
}

TEST(OsPipe, stdout_write_to_a_file_is_byte_exact) {
    TempDir dir;
    std::string path = dir / "out.txt";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    // Text still buffered for stdout would otherwise be flushed into the file after the
    // redirection.
    fflush(stdout);
    int saved = dup(1);
    dup2(file, 1);
    const char text[] = "caf\xC3\xA9 \xE2\x82\xAC\n";
    // Ten bytes: the array's eleven less the closing NUL.
    os_stdout_write(text, sizeof text - 1);
    // Descriptor 1 is restored before the check, so a failure message reaches the real output.
    dup2(saved, 1);
    close(saved);
    close(file);
    TestArena arena;
    OsFileData d = os_read_file(path.c_str(), arena.get());
    EXPECT_EQ(std::string((char*)d.data, d.size), text);
}
