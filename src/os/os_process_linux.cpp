// Child processes over posix_spawn. See os_process.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/internal/os_posix.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_thread.h"

// Descriptors a parent hands to a child are first moved at or above this number, so that the
// file actions that place them at 0 to 3 never meet one another.
static const int CHILD_FD_FLOOR = 10;

// ---- Command line splitting ----

char** os_command_line_split(const char* command_line, Allocator* allocator, u32* out_count) {
    if (out_count) *out_count = 0;
    if (!command_line || !allocator) return nullptr;
    u32 length = cstr_len(command_line);
    // At most one argument per two bytes, plus the terminating null.
    u32 max_args = length / 2 + 2;
    char** argv = (char**)allocator->alloc(allocator->user, (u64)max_args * sizeof(char*), 16, 1);
    char* out = (char*)allocator->alloc(allocator->user, (u64)length + max_args, 16, 0);
    if (!argv || !out) return nullptr;
    const char* p = command_line;
    u32 count = 0;
    while (*p == ' ' || *p == '\t') p++;
    if (*p) {
        // The program: no escapes; quotes only group.
        argv[count++] = out;
        bool quoted = false;
        for (; *p && (quoted || (*p != ' ' && *p != '\t')); p++) {
            if (*p == '"')
                quoted = !quoted;
            else
                *out++ = *p;
        }
        *out++ = 0;
    }
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        argv[count++] = out;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            if (*p == '\\') {
                u32 n = 0;
                while (*p == '\\') n++, p++;
                if (*p == '"') {
                    for (u32 i = 0; i < n / 2; i++) *out++ = '\\';
                    if (n & 1) {
                        *out++ = '"';
                        p++;
                    }
                } else {
                    for (u32 i = 0; i < n; i++) *out++ = '\\';
                }
            } else if (*p == '"') {
                if (quoted && p[1] == '"') {
                    *out++ = '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    p++;
                }
            } else {
                *out++ = *p++;
            }
        }
        *out++ = 0;
    }
    argv[count] = nullptr;
    if (out_count) *out_count = count;
    return argv;
}

// ---- Background reaping ----

static void* reaper_thread(void* arg) {
    pid_t pid = (pid_t)(intptr_t)arg;
    os_thread_stack_guarantee();
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    os_thread_stack_release();
    return nullptr;
}

// Collects the exit status of a child nobody waits for any more, so it does not stay a zombie.
static void reap_later(pid_t pid) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    // The small stack also holds the program's static thread-local data, which a library can make
    // larger than it: then the thread takes the default stack.
    bool started = pthread_create(&thread, &attr, reaper_thread, (void*)(intptr_t)pid) == 0;
    if (!started) {
        pthread_attr_destroy(&attr);
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attr, reaper_thread, (void*)(intptr_t)pid) == 0;
    }
    if (!started) {
        // No thread to spare: reap it now if it has ended; a running child stays a zombie later.
        waitpid(pid, nullptr, WNOHANG);
    }
    pthread_attr_destroy(&attr);
}

static i32 exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// ---- Process trees ----
// Plain system calls only from here to the end of the keeper: the keeper runs them in a child
// forked from a process with other threads, where locks and the heap may be in any state.

struct ProcLink {
    i32 pid, parent;
};
enum { PROC_TREE_MAX = 4096 };
// The working memory of one tree walk (64 KiB), made before any fork that needs it.
struct ProcTree {
    ProcLink links[PROC_TREE_MAX];
    i32 members[PROC_TREE_MAX];
};

// A decimal process id, 0 for anything else.
static i32 parse_pid(const char* text, const char* end) {
    i32 value = 0;
    if (text == end) return 0;
    for (; text < end; text++) {
        if (*text < '0' || *text > '9' || value > 0x0CCCCCCC) return 0;
        value = value * 10 + (*text - '0');
    }
    return value;
}

// Every process with its parent, from /proc. Returns the count (at most the capacity).
static u32 proc_links(ProcLink* links, u32 capacity) {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    u32 count = 0;
    alignas(8) char entries[4096];
    for (;;) {
        ssize_t n = getdents64(proc, entries, sizeof entries);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n && count < capacity;) {
            const struct dirent64* e = (const struct dirent64*)(entries + at);
            at += e->d_reclen;
            i32 pid = parse_pid(e->d_name, e->d_name + strlen(e->d_name));
            if (pid <= 0) continue;
            char path[32], stat[512];
            memcpy(path, e->d_name, strlen(e->d_name));
            memcpy(path + strlen(e->d_name), "/stat", 6);
            int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // ended meanwhile
            ssize_t got = read(fd, stat, sizeof stat - 1);
            close(fd);
            if (got <= 0) continue;
            // "pid (name) S ppid ...": the name may hold anything, so look from the last ')'.
            const char* p = stat + got;
            while (p > stat && p[-1] != ')') p--;
            if (p == stat || stat + got - p < 4) continue;
            const char* parent = p + 3;
            const char* parent_end = parent;
            while (parent_end < stat + got && *parent_end != ' ') parent_end++;
            links[count++] = {pid, parse_pid(parent, parent_end)};
        }
    }
    close(proc);
    return count;
}

static bool tree_has(const i32* members, u32 count, i32 pid) {
    for (u32 i = 0; i < count; i++)
        if (members[i] == pid) return true;
    return false;
}

// Ends root's descendants, and root itself when asked. Each member is stopped as it is found, and
// /proc is read again until a reading finds no new member: stopped processes start no others, so
// nothing is born between the last look and the kill.
static void tree_kill(i32 root, bool with_root, ProcTree* tree) {
    u32 members = 0;
    tree->members[members++] = root;
    if (with_root) kill(root, SIGSTOP);
    for (bool grew = true; grew;) {
        grew = false;
        u32 links = proc_links(tree->links, PROC_TREE_MAX);
        // Parents may be listed after their children: pass over the reading until it adds nothing.
        for (bool added = true; added && members < PROC_TREE_MAX;) {
            added = false;
            for (u32 i = 0; i < links && members < PROC_TREE_MAX; i++) {
                const ProcLink* l = &tree->links[i];
                if (!tree_has(tree->members, members, l->parent) || tree_has(tree->members, members, l->pid)) continue;
                kill(l->pid, SIGSTOP);
                tree->members[members++] = l->pid;
                added = grew = true;
            }
        }
    }
    for (u32 i = with_root ? 0 : 1; i < members; i++) kill(tree->members[i], SIGKILL);
}

// ---- Jobs ----
// The keeper is forked from us and starts the job's child itself, so that as child subreaper it is
// an ancestor of everything the job ever starts. We hold the only other end of a socket pair to
// it (close-on-exec, and closed in every other keeper): when that end closes, the keeper ends the
// tree under it, reaps it and exits. Over the same socket it reports the child's id once started
// (or the negated start error) and the child's wait status when it ends, as only it can wait for it.

// Where the keeper holds the child's standard streams and extra pipe (4 to 7) and its socket (8)
// before the start moves the streams to 0 to 3.
static const int KEEPER_SLOT_FIRST = 4;
static const int KEEPER_SOCKET = 8;

static void keeper_send(int socket, i32 value) {
    while (send(socket, &value, sizeof value, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

[[noreturn]] static void keeper_run(int socket, const int lifted[4], const char* program, const char* const* argv,
                                    char** envp, const posix_spawn_file_actions_t* actions,
                                    const posix_spawnattr_t* attr, ProcTree* tree) {
    // Only what the child gets and the socket stay open here; other children's pipe ends and
    // other jobs' sockets held in this copy would keep them from ever seeing an end.
    for (int i = 0; i < 4; i++)
        if (lifted[i] >= 0) dup2(lifted[i], KEEPER_SLOT_FIRST + i);
    dup2(socket, KEEPER_SOCKET);
    close_range(3, 3, 0);
    for (int i = 0; i < 4; i++)
        if (lifted[i] < 0) close_range(KEEPER_SLOT_FIRST + i, KEEPER_SLOT_FIRST + i, 0);
    close_range(KEEPER_SOCKET + 1, ~0u, 0);
    prctl(PR_SET_NAME, "qv-job-keeper");
    // Out of our process group, so that signals for the terminal's foreground group (Ctrl+C) end
    // the parent but leave the keeper to end the job.
    setpgid(0, 0);
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended, nullptr);
    int ended = signalfd(-1, &child_ended, SFD_CLOEXEC);
    pid_t child = 0;
    int error = ended < 0 ? errno : 0;
    if (error == 0 && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) error = errno;
    if (error == 0) error = posix_spawn(&child, program, actions, attr, (char* const*)argv, envp);
    // The child has its streams now; ours would keep their other ends from seeing an end.
    close_range(KEEPER_SLOT_FIRST, KEEPER_SLOT_FIRST + 3, 0);
    keeper_send(KEEPER_SOCKET, error == 0 ? (i32)child : -(i32)(error ? error : EINVAL));
    for (bool open = error == 0; open;) {
        struct pollfd p[2] = {{KEEPER_SOCKET, POLLIN, 0}, {ended, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) {
            struct signalfd_siginfo info;
            while (read(ended, &info, sizeof info) < 0 && errno == EINTR) {
            }
            int status;
            for (pid_t r; (r = waitpid(-1, &status, WNOHANG)) > 0;)
                if (r == child) keeper_send(KEEPER_SOCKET, (i32)status);
        }
        // The parent never writes: readable means its end has closed.
        if (p[0].revents) open = false;
    }
    // End the tree; each reaped process may have left orphans that came to us, so look again.
    for (;;) {
        tree_kill(getpid(), false, tree);
        pid_t r = waitpid(-1, nullptr, 0);
        if (r < 0 && errno == ECHILD) break;
    }
    _exit(0);
}

// Waits for the keeper's next report: the child's id, a negated error or a wait status. False when
// the keeper is gone without one.
static bool keeper_receive(OsHandle job, bool wait, i32* value, bool* pending) {
    *pending = false;
    for (;;) {
        ssize_t n = recv(os_handle_fd(job), value, sizeof *value, wait ? MSG_WAITALL : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) *pending = true;
        return n == (ssize_t)sizeof *value;
    }
}

// Ends the job: the keeper sees its socket close, ends the tree and exits, and we wait for that,
// so nothing of the job is left when this returns.
static void job_end(OsProcess* process) {
    if (!process->job) return;
    os_fd_close(os_handle_fd(process->job));
    process->job = nullptr;
    while (waitpid(process->keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    process->keeper = 0;
}

// ---- Starting ----

// Resolves the program to a path usable after the child changes folder: a bare name is looked
// up on PATH, a relative path is taken from the parent's current folder.
static const char* resolve_program(const char* program, Allocator* scratch) {
    if (!program || !program[0]) return nullptr;
    if (!strchr(program, '/')) {
        char* found = (char*)scratch->alloc(scratch->user, 4096, 1, 0);
        return os_find_program(program, found, 4096) ? found : nullptr;
    }
    if (program[0] == '/') return program;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return nullptr;
    StringBuilder sb = sb_create(cstr_len(cwd) + cstr_len(program) + 2, scratch);
    sb_append_cstr(&sb, cwd);
    sb_append_char(&sb, '/');
    sb_append_cstr(&sb, program);
    return sb_cstr(&sb);
}

// A copy of fd at or above the floor, close-on-exec, for a child's file actions.
static int lift_fd(int fd) {
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, CHILD_FD_FLOOR);
}

struct ChildFds {
    int in, out, err, extra;  // what the child gets at 0, 1, 2 and 3 (-1: inherit / none)
};

// The file actions and attributes of a start. sources[i] is the descriptor that becomes the
// child's i (-1: inherit, or /dev/null for a detached child), all at or above 4.
struct SpawnPlan {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

static void spawn_plan_init(SpawnPlan* plan, const int sources[4], const char* working_folder, u32 new_group,
                            u32 detached) {
    posix_spawn_file_actions_init(&plan->actions);
    posix_spawnattr_init(&plan->attr);
    for (int i = 0; i < 4; i++)
        if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&plan->actions, sources[i], i);
    if (detached && sources[3] < 0) {
        // A detached child without an extra pipe gets none of our streams: the ones nobody gave
        // it go to /dev/null rather than stay closed (a child with an extra pipe keeps ours).
        for (int i = 0; i < 3; i++)
            if (sources[i] < 0)
                posix_spawn_file_actions_addopen(&plan->actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&plan->actions, sources[3] >= 0 ? 4 : 3);
    if (working_folder) posix_spawn_file_actions_addchdir_np(&plan->actions, working_folder);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached)
        flags |= POSIX_SPAWN_SETSID;
    else if (new_group)
        flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&plan->attr, flags);
    posix_spawnattr_setpgroup(&plan->attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&plan->attr, &none);
    posix_spawnattr_setsigdefault(&plan->attr, &all);
}

static void spawn_plan_destroy(SpawnPlan* plan) {
    posix_spawn_file_actions_destroy(&plan->actions);
    posix_spawnattr_destroy(&plan->attr);
}

static bool spawn_child(const char* const* argv, const char* program, char** envp, const char* working_folder,
                        const ChildFds* fds, u32 new_group, u32 detached, pid_t* out_pid, int* out_error) {
    int lifted[4] = {lift_fd(fds->in), lift_fd(fds->out), lift_fd(fds->err), lift_fd(fds->extra)};
    SpawnPlan plan;
    spawn_plan_init(&plan, lifted, working_folder, new_group, detached);
    int error = posix_spawn(out_pid, program, &plan.actions, &plan.attr, (char* const*)argv, envp);
    for (int i = 0; i < 4; i++) os_fd_close(lifted[i]);
    spawn_plan_destroy(&plan);
    *out_error = error;
    return error == 0;
}

// Starts a keeper that starts the child in a job. Fills the child's id, the keeper's and our end
// of the socket to it; false with the error when either could not be started (*out_keeper_failed
// tells which).
static bool spawn_job(const char* const* argv, const char* program, char** envp, const char* working_folder,
                      const ChildFds* fds, u32 detached, OsProcess* out, int* out_error, bool* out_keeper_failed) {
    *out_keeper_failed = true;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *out_error = errno;
        return false;
    }
    int lifted[4] = {lift_fd(fds->in), lift_fd(fds->out), lift_fd(fds->err), lift_fd(fds->extra)};
    int keeper_end = lift_fd(pair[1]);
    os_fd_close(pair[1]);
    int slots[4];
    for (int i = 0; i < 4; i++) slots[i] = lifted[i] >= 0 ? KEEPER_SLOT_FIRST + i : -1;
    SpawnPlan plan;
    spawn_plan_init(&plan, slots, working_folder, 1, detached);
    ProcTree* tree = (ProcTree*)os_alloc(sizeof(ProcTree));
    pid_t keeper = tree && keeper_end >= 0 ? fork() : -1;
    if (keeper == 0) keeper_run(keeper_end, lifted, program, argv, envp, &plan.actions, &plan.attr, tree);
    int error = keeper < 0 ? (errno ? errno : ENOMEM) : 0;
    os_free(tree, sizeof(ProcTree));
    for (int i = 0; i < 4; i++) os_fd_close(lifted[i]);
    os_fd_close(keeper_end);
    spawn_plan_destroy(&plan);
    OsHandle job = os_handle_from_fd(pair[0]);
    i32 child = 0;
    bool pending;
    if (keeper > 0 && !keeper_receive(job, true, &child, &pending)) child = -EIO;
    if (keeper > 0 && child > 0) {
        out->pid = child;
        out->keeper = keeper;
        out->job = job;
        return true;
    }
    if (keeper > 0) error = -child;
    *out_keeper_failed = keeper <= 0 || child == -EIO;
    os_fd_close(pair[0]);
    if (keeper > 0)
        while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
    *out_error = error;
    return false;
}

OsProcess os_process_start_ex(const OsProcessDesc* desc) {
    OsProcess result = {};
    if (!desc || (!desc->command_line && !(desc->argv && desc->argv[0]))) return result;
    const char* cmd = desc->command_line ? desc->command_line : desc->argv[0];
    OsScratchArena arena;
    if (!os_scratch_arena_begin(&arena, QV_MB(64))) return result;
    Allocator& scratch = arena.allocator;

    u32 argc = 0;
    char** argv = nullptr;
    if (desc->argv) {
        // Taken as they stand: no splitting, no quoting rules.
        while (desc->argv[argc]) argc++;
        argv = (char**)scratch.alloc(scratch.user, sizeof(char*) * (argc + 1), 8, 1);
        for (u32 i = 0; argv && i < argc; i++) {
            if (!os_utf8_valid(desc->argv[i], cstr_len(desc->argv[i])))
                argv = nullptr;
            else
                argv[i] = (char*)desc->argv[i];
        }
    }
    if (!os_utf8_valid(cmd, cstr_len(cmd)) ||
        (desc->working_folder && !os_utf8_valid(desc->working_folder, cstr_len(desc->working_folder))) ||
        (!desc->argv && !(argv = os_command_line_split(cmd, &scratch, &argc))) || !argv || argc == 0) {
        QV_LOG_ERROR("os", "os_process_start_ex: command or cwd is not valid UTF-8: '%'", cmd);
        os_scratch_arena_end(&arena);
        return result;
    }

    // Pipes: the parent's ends close on exec; the child's ends are placed by the file actions.
    // Without its pipes the child would read and write this process's own streams, or report to
    // nobody, and the caller would take that for the capture or the extra pipe it asked for:
    // nothing is started.
    OsHandle extra_read = nullptr, extra_write = nullptr;
    OsHandle out_r = nullptr, out_w = nullptr, in_r = nullptr, in_w = nullptr, err_r = nullptr, err_w = nullptr;
    int null_fd = -1;
    bool capture = desc->capture != 0;
    const char* failed = nullptr;
    if (desc->extra_pipe_var && !os_pipe_create(&extra_read, &extra_write, nullptr)) failed = "extra";
    if (!failed && capture) {
        bool ok = true;
        if (desc->output_to_null) ok = (null_fd = os_fd_open("/dev/null", O_WRONLY, 0)) >= 0;
        ok = ok && os_pipe_create(&out_r, &out_w, nullptr) && os_pipe_create(&in_r, &in_w, nullptr);
        if (ok && desc->separate_error) ok = os_pipe_create(&err_r, &err_w, nullptr);
        if (!ok) failed = "stdio";
    }
    if (failed) {
        QV_LOG_ERROR("os", "os_process_start_ex: % CreatePipe failed for '%' (error %)", failed, cmd, (i64)errno);
        OsHandle* all[] = {&out_r, &out_w, &in_r, &in_w, &err_r, &err_w, &extra_read, &extra_write};
        for (OsHandle* h : all) os_pipe_close(h);
        os_fd_close(null_fd);
        os_scratch_arena_end(&arena);
        return result;
    }

    ChildFds fds = {-1, -1, -1, -1};
    if (capture) {
        fds.in = os_handle_fd(in_r);
        fds.out = null_fd >= 0 ? null_fd : os_handle_fd(out_w);
        fds.err = err_w ? os_handle_fd(err_w) : os_handle_fd(out_w);
    }
    fds.extra = os_handle_fd(extra_write);

    // Environment: always built, so the engine's own settings reach the child.
    char extra_value[32];
    fmt_buf(extra_value, sizeof extra_value, "%",
            FMT_ARGS((u64)(uintptr_t)os_handle_from_fd(OS_PROCESS_EXTRA_PIPE_FD)));
    // Names and values reach the child only as whole, valid text.
    u32 pair_count = desc->env_pairs ? desc->env_count : 0;
    bool pairs_ok = true;
    for (u32 i = 0; i < pair_count && pairs_ok; i++) {
        const OsEnvPair* pair = &desc->env_pairs[i];
        pairs_ok = pair->name && os_utf8_valid(pair->name, cstr_len(pair->name)) &&
                   (!pair->value || os_utf8_valid(pair->value, cstr_len(pair->value)));
        if (!pairs_ok)
            QV_LOG_ERROR("os", "os_process_start_ex: env pair '%' is not valid UTF-8",
                         pair->name ? pair->name : "(null)");
    }
    char** envp = pairs_ok ? os_env_block(&scratch, desc->env_pairs, pair_count,
                                          extra_write ? desc->extra_pipe_var : nullptr, extra_value)
                           : nullptr;
    bool started = false;
    pid_t pid = 0;
    const char* program = resolve_program(argv[0], &scratch);
    if (!envp) {
        QV_LOG_ERROR("os", "os_process_start_ex: environment block failed for '%'", cmd);
    } else if (!program) {
        QV_LOG_ERROR("os", "os_process_start_ex: CreateProcessW failed for '%' (error %)", cmd, (i64)ENOENT);
    } else if (desc->job) {
        int error = 0;
        bool keeper_failed = false;
        started =
            spawn_job(argv, program, envp, desc->working_folder, &fds, desc->detached, &result, &error, &keeper_failed);
        if (!started && keeper_failed)
            QV_LOG_ERROR("os", "os_process_start_ex: job object failed for '%' (error %)", cmd, (i64)error);
        else if (!started)
            QV_LOG_ERROR("os", "os_process_start_ex: CreateProcessW failed for '%' (error %)", cmd, (i64)error);
        pid = result.pid;
    } else {
        int error = 0;
        started =
            spawn_child(argv, program, envp, desc->working_folder, &fds, desc->new_group, desc->detached, &pid, &error);
        if (!started)
            QV_LOG_ERROR("os", "os_process_start_ex: CreateProcessW failed for '%' (error %)", cmd, (i64)error);
    }

    // The child's ends are closed in the parent so that end-of-stream works.
    os_pipe_close(&out_w);
    os_pipe_close(&in_r);
    os_pipe_close(&err_w);
    os_pipe_close(&extra_write);
    os_fd_close(null_fd);
    if (started) {
        result.pid = pid;
        result.extra_pipe = extra_read;
        result.stdout_read = out_r;
        result.stdin_write = in_w;
        result.stderr_read = err_r;
    } else {
        os_pipe_close(&extra_read);
        os_pipe_close(&out_r);
        os_pipe_close(&in_w);
        os_pipe_close(&err_r);
        result = {};
    }
    os_scratch_arena_end(&arena);
    return result;
}

OsProcess os_process_start(const char* command_line, const char* working_folder) {
    OsProcessDesc desc = {};
    desc.command_line = command_line;
    desc.working_folder = working_folder;
    return os_process_start_ex(&desc);
}

u32 os_process_poll(OsProcess* process, i32* exit_code) {
    if (!process || process->pid <= 0) {
        if (exit_code) *exit_code = -1;
        return 0;
    }
    if (!process->reaped) {
        int status = 0;
        bool ended;
        if (process->job) {
            // Only the keeper can wait for a child in a job; it reports the status when it has one.
            bool pending = false;
            bool reported = keeper_receive(process->job, false, &status, &pending);
            ended = reported || !pending;
            if (!reported) status = -1;  // the keeper is gone without a report
        } else {
            pid_t r;
            do r = waitpid(process->pid, &status, WNOHANG);
            while (r < 0 && errno == EINTR);
            ended = r != 0;
            if (r != process->pid) status = -1;
        }
        if (!ended) return 1;
        process->reaped = 1;
        process->exit_code = status == -1 ? -1 : exit_code_of(status);
        process->exit_signal = status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    if (exit_code) *exit_code = process->exit_code;
    return 0;
}

u32 os_process_status(OsProcess* process, i32 out_pair[2]) {
    i32 code = -1;
    u32 running = os_process_poll(process, &code);
    if (!running && out_pair) {
        out_pair[0] = code;
        out_pair[1] = process ? process->exit_signal : 0;
    }
    return running;
}

static void wait_reaped(OsProcess* process) {
    if (process->pid <= 0 || process->reaped) return;
    int status = 0;
    bool known = true;
    if (process->job) {
        bool pending;
        known = keeper_receive(process->job, true, &status, &pending);
    } else {
        while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    process->reaped = 1;
    process->exit_code = known ? exit_code_of(status) : -1;
    process->exit_signal = known && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void os_process_kill(OsProcess* process) {
    if (!process) return;
    if (process->job) {
        // The keeper reaps the child, possibly before its report reaches us, and its id is free
        // for another process from then on: only the keeper may signal it. Ending the job has it
        // end the child (and its tree, which the close below would end anyway).
        job_end(process);
    } else if (process->pid > 0 && !process->reaped) {
        kill(process->pid, SIGKILL);
        wait_reaped(process);
    }
    os_process_close(process);
}

void os_process_kill_tree(OsProcess* process) {
    if (!process) return;
    if (process->job) {
        // Ending the job ends the whole tree, and its end is waited for.
        job_end(process);
    } else if (process->pid > 0 && !process->reaped) {
        ProcTree* tree = (ProcTree*)os_alloc(sizeof(ProcTree));
        if (tree) tree_kill(process->pid, true, tree);
        os_free(tree, sizeof(ProcTree));
        kill(process->pid, SIGKILL);
        wait_reaped(process);
    }
    os_process_close(process);
}

void os_process_close(OsProcess* process) {
    if (!process) return;
    if (process->job) {
        job_end(process);
    } else if (process->pid > 0 && !process->reaped) {
        int status;
        pid_t r = waitpid(process->pid, &status, WNOHANG);
        if (r == 0) reap_later(process->pid);
    }
    os_pipe_close(&process->extra_pipe);
    os_pipe_close(&process->stdout_read);
    os_pipe_close(&process->stdin_write);
    os_pipe_close(&process->stderr_read);
    *process = {};
}

void os_process_close_stdin(OsProcess* process) {
    if (process) os_pipe_close(&process->stdin_write);
}

OsHandle os_process_stdin(const OsProcess* process) {
    return process ? process->stdin_write : nullptr;
}
OsHandle os_process_stdout(const OsProcess* process) {
    return process ? process->stdout_read : nullptr;
}
OsHandle os_process_stderr(const OsProcess* process) {
    return process ? process->stderr_read : nullptr;
}
OsHandle os_process_extra_pipe(const OsProcess* process) {
    return process ? process->extra_pipe : nullptr;
}

u32 os_process_id(void) {
    return (u32)getpid();
}

u32 os_process_find(const char* executable_path) {
    if (!executable_path) return 0;
    char want[4096];
    if (!realpath(executable_path, want)) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    u32 found = 0;
    for (struct dirent* e; !found && (e = readdir(proc)) != nullptr;) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char link[64], image[4096];
        fmt_buf(link, sizeof link, "/proc/%/exe", FMT_ARGS(pid));
        ssize_t n = readlink(link, image, sizeof image - 1);
        if (n <= 0) continue;
        image[n] = 0;
        if (cstr_eq(image, want)) found = (u32)pid;
    }
    closedir(proc);
    return found;
}

u32 os_process_wait_pid(u32 pid, u32 milliseconds) {
    if (pid == 0) return 0;
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd < 0) return errno == ESRCH ? 1 : 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = os_fd_poll(&p, 1, milliseconds);
    os_fd_close(fd);
    return r == 1;
}

// os_cmd_run of a command line already split (argv null-terminated), or of the line itself.
static OsCmdResult cmd_run(const char* command_line, const char* const* args, u32 pass_through, Allocator* allocator) {
    OsCmdResult result = {};
    result.exit_code = -1;
    if (!command_line || !allocator) return result;
    OsHandle out_r = nullptr, out_w = nullptr;
    if (!pass_through && !os_pipe_create(&out_r, &out_w, nullptr)) return result;
    OsScratchArena arena;
    if (!os_scratch_arena_begin(&arena, QV_MB(64))) {
        os_pipe_close(&out_r);
        os_pipe_close(&out_w);
        return result;
    }
    Allocator& scratch = arena.allocator;
    u32 argc = 0;
    char** argv = nullptr;
    const char* program = nullptr;
    char** envp = os_env_block(&scratch, nullptr, 0, nullptr, nullptr);
    if (args) {
        // Taken as they stand, as os_process_start_ex takes its argv.
        bool valid = true;
        for (; args[argc]; argc++) valid = valid && os_utf8_valid(args[argc], cstr_len(args[argc]));
        argv = valid ? (char**)args : nullptr;
    } else if (os_utf8_valid(command_line, cstr_len(command_line))) {
        argv = os_command_line_split(command_line, &scratch, &argc);
    }
    if (argv && argc) program = resolve_program(argv[0], &scratch);
    pid_t pid = 0;
    int error = ENOENT;
    ChildFds fds = {-1, os_handle_fd(out_w), os_handle_fd(out_w), -1};
    bool started = program && envp && spawn_child(argv, program, envp, nullptr, &fds, 0, 0, &pid, &error);
    os_pipe_close(&out_w);
    if (!started) {
        QV_LOG_ERROR("os", "os_cmd_run: CreateProcessW failed for '%' (error %)", command_line, (i64)error);
        os_pipe_close(&out_r);
        os_scratch_arena_end(&arena);
        return result;
    }
    if (out_r) {
        StringBuilder sb = sb_create(16384, allocator);
        char buf[4096];
        for (;;) {
            ssize_t n = read(os_handle_fd(out_r), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sb_append(&sb, buf, (u32)n);
        }
        os_pipe_close(&out_r);
        result.output = sb.data;
        result.length = (u32)sb_len(&sb);
    }
    int status = 0;
    pid_t waited;
    do waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    // A child reaped elsewhere (SIGCHLD ignored, another waiter) leaves no status: that is no
    // exit code of 0.
    result.exit_code = waited == pid ? exit_code_of(status) : -1;
    result.ok = result.exit_code == 0;
    os_scratch_arena_end(&arena);
    return result;
}

OsCmdResult os_cmd_run(const char* command_line, u32 pass_through, Allocator* allocator) {
    return cmd_run(command_line, nullptr, pass_through, allocator);
}

OsCmdResult os_cmd_run_args(const char* const* argv, u32 pass_through, Allocator* allocator) {
    return cmd_run(argv ? argv[0] : nullptr, argv, pass_through, allocator);
}
