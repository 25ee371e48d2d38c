// A small program the platform layer's tests start as a child process. The first argument
// names what it does; it reports on standard output, one fact per line.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "lib/memory.h"
#include "os/os_audio.h"
#include "os/os_env.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_secret.h"
#include "os/os_time.h"

static Allocator heap_allocator(Arena** arena) {
    *arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, *arena);
    return a;
}

// Writes a pid file whole under its name (through a temporary name), so a reader never sees half.
static void write_pid(const char* path, pid_t pid) {
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    fprintf(f, "%d\n", (int)pid);
    fclose(f);
    rename(tmp.c_str(), path);
}

// Waits (up to 10 s) until the sound output has played `frames` more frames than it had; false
// when it did not.
static bool audio_plays_on(u64 frames) {
    u64 want = os_audio_frames_played() + frames;
    for (int i = 0; i < 10000 && os_audio_frames_played() < want; i++) usleep(1000);
    return os_audio_frames_played() >= want;
}

// The handler runs on the platform layer's console thread, not in the signal handler: the event
// crosses to the main thread through an atomic.
static std::atomic<int> g_event{-1};
static void on_console(u32 event) {
    g_event.store((int)event, std::memory_order_release);
}

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const char* mode = argv[1];
    if (!strcmp(mode, "args")) {
        // Each argument in brackets, so blanks and empty arguments show.
        for (int i = 2; i < argc; i++) printf("[%s]\n", argv[i]);
        return 0;
    }
    if (!strcmp(mode, "exit")) return argc > 2 ? atoi(argv[2]) : 0;
    if (!strcmp(mode, "print")) {
        // print N CODE: N bytes of 'x' on standard output, then exit with CODE.
        long n = argc > 2 ? atol(argv[2]) : 0;
        for (long i = 0; i < n; i++) putchar('x');
        fflush(stdout);
        return argc > 3 ? atoi(argv[3]) : 0;
    }
    if (!strcmp(mode, "streams")) {
        fputs("to-out", stdout);
        fflush(stdout);
        fputs("to-err", stderr);
        return 0;
    }
    if (!strcmp(mode, "cat")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (!strcmp(mode, "env")) {
        for (int i = 2; i < argc; i++) {
            const char* v = getenv(argv[i]);
            printf("%s=%s\n", argv[i], v ? v : "<unset>");
        }
        return 0;
    }
    if (!strcmp(mode, "pwd")) {
        char buf[4096];
        puts(getcwd(buf, sizeof buf) ? buf : "<none>");
        return 0;
    }
    if (!strcmp(mode, "fds")) {
        // Which descriptors above the standard three are open.
        for (int fd = 3; fd < 1024; fd++) {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            if (access(path, F_OK) == 0) printf("%d\n", fd);
        }
        return 0;
    }
    if (!strcmp(mode, "extra")) {
        // extra VAR TEXT: write TEXT into the pipe whose handle value is in VAR.
        const char* v = getenv(argv[2]);
        if (!v) return 2;
        OsHandle h = os_handle_from_value(strtoull(v, nullptr, 10));
        return os_pipe_write(h, argv[3], (u32)strlen(argv[3])) ? 0 : 3;
    }
    if (!strcmp(mode, "sleep")) {
        usleep((useconds_t)atol(argv[2]) * 1000);
        return 0;
    }
    if (!strcmp(mode, "grandchild")) {
        // grandchild PIDFILE [session] [leave]: start a long sleeper (in a session of its own with
        // "session"), write its pid to PIDFILE, then sleep, or end at once with "leave".
        bool session = false, leave = false;
        for (int i = 3; i < argc; i++) {
            session |= !strcmp(argv[i], "session");
            leave |= !strcmp(argv[i], "leave");
        }
        pid_t pid = fork();
        if (pid == 0) {
            if (session) setsid();
            execl(argv[0], argv[0], "sleep", "100000", (char*)nullptr);
            _exit(1);
        }
        write_pid(argv[2], pid);
        if (leave) return 0;
        for (;;) pause();
    }
    if (!strcmp(mode, "job-parent")) {
        // job-parent PIDFILE ARGS...: start "grandchild PIDFILE ARGS..." in a job, write the job
        // child's pid to PIDFILE.child, then sleep until killed.
        char self[4096];
        if (!os_exe_path(self, sizeof self)) return 2;
        std::string cmd = std::string(self) + " grandchild";
        for (int i = 2; i < argc; i++) cmd += std::string(" ") + argv[i];
        OsProcessDesc d = {};
        d.command_line = cmd.c_str();
        d.job = 1;
        OsProcess p = os_process_start_ex(&d);
        if (!p.pid) return 3;
        write_pid((std::string(argv[2]) + ".child").c_str(), p.pid);
        for (;;) pause();
    }
    if (!strcmp(mode, "kill-reused")) {
        // kill-reused: in a pid namespace of our own (so that ids can be handed out on purpose),
        // start a job child that ends at once, wait until its keeper has reaped it, start a
        // sleeper under the very same id, then kill the job. Prints "alive" (exit 0) when the
        // sleeper survived, "killed" (exit 1) when it did not; exit 77 when the id could not be
        // reused here.
        char self[4096];
        if (!os_exe_path(self, sizeof self)) return 2;
        std::string cmd = std::string(self) + " exit 0";
        OsProcessDesc d = {};
        d.command_line = cmd.c_str();
        d.job = 1;
        OsProcess job = os_process_start_ex(&d);
        if (!job.pid) return 3;
        std::string proc = "/proc/" + std::to_string(job.pid);
        for (int i = 0; i < 5000 && access(proc.c_str(), F_OK) == 0; i++) usleep(1000);
        FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!last || fprintf(last, "%d", job.pid - 1) < 0 || fclose(last) != 0) return 77;
        pid_t sleeper = fork();
        if (sleeper == 0) {
            // Exec'd, so that the copy of our end of the keeper's socket closes.
            execl(self, self, "sleep", "100000", (char*)nullptr);
            _exit(1);
        }
        if (sleeper != (pid_t)job.pid) {
            kill(sleeper, SIGKILL);
            return 77;
        }
        os_process_kill(&job);
        usleep(20000);
        int status;
        bool alive = waitpid(sleeper, &status, WNOHANG) == 0;
        kill(sleeper, SIGKILL);
        printf("%s\n", alive ? "alive" : "killed");
        return alive ? 0 : 1;
    }
    if (!strcmp(mode, "secret")) {
        // secret store|read|delete SERVICE ACCOUNT [SECRET]: the status of one blocking operation.
        if (argc < 5) return 2;
        u32 status = 99;
        if (!strcmp(argv[2], "store")) {
            const char* value = argc > 5 ? argv[5] : "";
            status = os_secret_store(argv[3], argv[4], {value, (u32)strlen(value)});
        } else if (!strcmp(argv[2], "read")) {
            Arena* arena;
            Allocator a = heap_allocator(&arena);
            String out;
            status = os_secret_read(argv[3], argv[4], &a, &out);
        } else if (!strcmp(argv[2], "delete")) {
            status = os_secret_delete(argv[3], argv[4]);
        }
        printf("status %u\n", status);
        return 0;
    }
    if (!strcmp(mode, "stdin-probe")) {
        // First read: nothing waits yet; then read until the parent closes the pipe.
        char buf[256];
        u32 ended = 9;
        u32 n = os_stdin_read(buf, sizeof buf, &ended);
        printf("%u %u\n", n, ended);
        fflush(stdout);
        u64 total = 0;
        for (;;) {
            n = os_stdin_read(buf, sizeof buf, &ended);
            total += n;
            if (ended) break;
            usleep(1000);
        }
        printf("ended %llu\n", (unsigned long long)total);
        return 0;
    }
    if (!strcmp(mode, "stdin-all")) {
        Arena* arena;
        Allocator a = heap_allocator(&arena);
        OsFileData d = os_stdin_read_all(&a);
        printf("%u %u %d\n", d.ok, d.size, d.data ? ((char*)d.data)[d.size] : -1);
        return 0;
    }
    if (!strcmp(mode, "console-line")) {
        Arena* arena;
        Allocator a = heap_allocator(&arena);
        String line;
        printf("%u\n", os_read_console_line(&a, 10, &line));
        return 0;
    }
    if (!strcmp(mode, "ctrl-c")) {
        if (!os_set_console_handler(on_console)) return 2;
        puts("ready");
        fflush(stdout);
        for (int i = 0; i < 5000 && g_event.load(std::memory_order_acquire) < 0; i++) usleep(1000);
        printf("event %d\n", g_event.load(std::memory_order_acquire));
        os_set_console_handler(nullptr);
        return 0;
    }
    if (!strcmp(mode, "audio-restart")) {
        // audio-restart: the sound output opened, played and shut down twice in this process. The
        // clock's calibration, which os_init runs, arrives while the first output plays, as in a
        // program that opens the output before os_init. After each shutdown returned:
        // "round R device D" (D: whether it played to a device). Exit codes: 2 not valid, 3 played
        // nothing, 4 stopped playing, 5 played faster than the clock.
        for (u32 round = 1; round <= 2; round++) {
            os_audio_init(nullptr);
            if (!os_audio_valid()) return 2;
            if (!audio_plays_on(4410)) return 3;
            if (round == 1) os_time_calibrate();
            // Played frames never run ahead of the monotonic clock, save what a device buffers.
            u64 t0 = os_perf_counter(), p0 = os_audio_frames_played();
            if (!audio_plays_on(4410)) return 4;
            u64 ns = os_perf_counter() - t0;
            if (os_audio_frames_played() - p0 > ns * 44100 / 1000000000u + 44100) return 5;
            u32 device = os_audio_device_open();
            os_audio_shutdown();
            printf("round %u device %u\n", round, device);
            fflush(stdout);
        }
        return 0;
    }
    return 100;
}
