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
    if (pthread_create(&thread, &attr, reaper_thread, (void*)(intptr_t)pid) != 0) {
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

// ---- Jobs: a process-wide list of live groups, ended when the parent exits normally ----

static pthread_mutex_t g_job_lock = PTHREAD_MUTEX_INITIALIZER;
static i32 g_jobs[256];
static u32 g_job_count;

static void jobs_end_all(void) {
    pthread_mutex_lock(&g_job_lock);
    for (u32 i = 0; i < g_job_count; i++) killpg(g_jobs[i], SIGKILL);
    g_job_count = 0;
    pthread_mutex_unlock(&g_job_lock);
}

static bool job_add(i32 group) {
    static bool registered = false;
    pthread_mutex_lock(&g_job_lock);
    if (!registered) registered = atexit(jobs_end_all) == 0;
    bool ok = g_job_count < QV_ARRAY_COUNT(g_jobs);
    if (ok) g_jobs[g_job_count++] = group;
    pthread_mutex_unlock(&g_job_lock);
    return ok;
}

static void job_end(i32 group) {
    if (group <= 0) return;
    killpg(group, SIGKILL);
    pthread_mutex_lock(&g_job_lock);
    for (u32 i = 0; i < g_job_count; i++)
        if (g_jobs[i] == group) g_jobs[i] = g_jobs[--g_job_count];
    pthread_mutex_unlock(&g_job_lock);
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

static bool spawn_child(const char* const* argv, const char* program, char** envp, const char* working_folder,
                        const ChildFds* fds, u32 new_group, u32 detached, pid_t* out_pid, int* out_error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int lifted[4] = {lift_fd(fds->in), lift_fd(fds->out), lift_fd(fds->err), lift_fd(fds->extra)};
    for (int i = 0; i < 4; i++)
        if (lifted[i] >= 0) posix_spawn_file_actions_adddup2(&actions, lifted[i], i);
    if (detached && lifted[3] < 0) {
        // A detached child without an extra pipe gets none of our streams: the ones nobody gave
        // it go to /dev/null rather than stay closed (a child with an extra pipe keeps ours).
        for (int i = 0; i < 3; i++)
            if (lifted[i] < 0)
                posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, lifted[3] >= 0 ? 4 : 3);
    if (working_folder) posix_spawn_file_actions_addchdir_np(&actions, working_folder);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached)
        flags |= POSIX_SPAWN_SETSID;
    else if (new_group)
        flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    int error = posix_spawn(out_pid, program, &actions, &attr, (char* const*)argv, envp);
    for (int i = 0; i < 4; i++) os_fd_close(lifted[i]);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    *out_error = error;
    return error == 0;
}

OsProcess os_process_start_ex(const OsProcessDesc* desc) {
    OsProcess result = {};
    if (!desc || !desc->command_line) return result;
    const char* cmd = desc->command_line;
    OsScratchArena arena;
    if (!os_scratch_arena_begin(&arena, QV_MB(64))) return result;
    Allocator& scratch = arena.allocator;

    u32 argc = 0;
    char** argv = nullptr;
    if (!os_utf8_valid(cmd, cstr_len(cmd)) ||
        (desc->working_folder && !os_utf8_valid(desc->working_folder, cstr_len(desc->working_folder))) ||
        !(argv = os_command_line_split(cmd, &scratch, &argc)) || argc == 0) {
        QV_LOG_ERROR("os", "os_process_start_ex: command or cwd is not valid UTF-8: '%'", cmd);
        os_scratch_arena_end(&arena);
        return result;
    }

    // Pipes: the parent's ends close on exec; the child's ends are placed by the file actions.
    OsHandle extra_read = nullptr, extra_write = nullptr;
    if (desc->extra_pipe_var && !os_pipe_create(&extra_read, &extra_write, nullptr)) extra_read = extra_write = nullptr;

    OsHandle out_r = nullptr, out_w = nullptr, in_r = nullptr, in_w = nullptr, err_r = nullptr, err_w = nullptr;
    int null_fd = -1;
    bool capture = desc->capture != 0;
    if (capture) {
        bool ok = true;
        if (desc->output_to_null) ok = (null_fd = os_fd_open("/dev/null", O_WRONLY, 0)) >= 0;
        ok = ok && os_pipe_create(&out_r, &out_w, nullptr) && os_pipe_create(&in_r, &in_w, nullptr);
        if (ok && desc->separate_error) ok = os_pipe_create(&err_r, &err_w, nullptr);
        if (!ok) {
            QV_LOG_ERROR("os", "os_process_start_ex: stdio CreatePipe failed for '%' (error %)", cmd, (i64)errno);
            OsHandle* all[] = {&out_r, &out_w, &in_r, &in_w, &err_r, &err_w};
            for (OsHandle* h : all) os_pipe_close(h);
            os_fd_close(null_fd);
            null_fd = -1;
            capture = false;
        }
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
    } else {
        int error = 0;
        u32 group = desc->new_group || desc->job;
        started = spawn_child(argv, program, envp, desc->working_folder, &fds, group, desc->detached, &pid, &error);
        if (!started)
            QV_LOG_ERROR("os", "os_process_start_ex: CreateProcessW failed for '%' (error %)", cmd, (i64)error);
    }
    if (started && desc->job) {
        // The child leads its own group (a detached child its own session): the group is the job.
        if (!job_add(pid)) {
            QV_LOG_ERROR("os", "os_process_start_ex: job object failed for '%' (error %)", cmd, (i64)ENOSPC);
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            started = false;
        } else {
            result.group = pid;
        }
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
        pid_t r;
        do r = waitpid(process->pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return 1;
        process->reaped = 1;
        process->exit_code = r == process->pid ? exit_code_of(status) : -1;
    }
    if (exit_code) *exit_code = process->exit_code;
    return 0;
}

u32 os_process_status(OsProcess* process, i32 out_pair[2]) {
    i32 code = -1;
    u32 running = os_process_poll(process, &code);
    if (!running && out_pair) {
        out_pair[0] = code;
        out_pair[1] = 0;
    }
    return running;
}

static void wait_reaped(OsProcess* process) {
    if (process->pid <= 0 || process->reaped) return;
    int status = 0;
    while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->reaped = 1;
    process->exit_code = exit_code_of(status);
}

void os_process_kill(OsProcess* process) {
    if (!process) return;
    if (process->pid > 0 && !process->reaped) {
        kill(process->pid, SIGKILL);
        wait_reaped(process);
    }
    os_process_close(process);
}

void os_process_kill_tree(OsProcess* process) {
    if (!process) return;
    if (process->pid > 0 && !process->reaped) {
        if (process->group > 0) {
            job_end(process->group);
            process->group = 0;
        } else {
            // Without a job the descendants are found through the parent links in /proc.
            pid_t pending[1024];
            u32 count = 0;
            pending[count++] = process->pid;
            for (u32 at = 0; at < count; at++) {
                kill(pending[at], SIGSTOP);  // no new children while we look
                DIR* proc = opendir("/proc");
                if (!proc) break;
                for (struct dirent* e; (e = readdir(proc)) != nullptr && count < QV_ARRAY_COUNT(pending);) {
                    pid_t child = (pid_t)atoi(e->d_name);
                    if (child <= 0) continue;
                    char path[64], stat[512];
                    fmt_buf(path, sizeof path, "/proc/%/stat", FMT_ARGS((i64)child));
                    int fd = os_fd_open(path, O_RDONLY, 0);
                    if (fd < 0) continue;
                    int error = 0;
                    u64 n = os_fd_pread_all(fd, stat, sizeof stat - 1, 0, &error);
                    os_fd_close(fd);
                    stat[n] = 0;
                    const char* close_paren = strrchr(stat, ')');
                    int ppid = 0;
                    if (close_paren && close_paren[1] && close_paren[2] && close_paren[3])
                        ppid = atoi(close_paren + 4);  // ") S ppid"
                    if (ppid == pending[at]) pending[count++] = child;
                }
                closedir(proc);
            }
            for (u32 i = 0; i < count; i++) kill(pending[i], SIGKILL);
        }
        kill(process->pid, SIGKILL);
        wait_reaped(process);
    }
    os_process_close(process);
}

void os_process_close(OsProcess* process) {
    if (!process) return;
    if (process->group > 0) job_end(process->group);
    if (process->pid > 0 && !process->reaped) {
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
    int r;
    do r = poll(&p, 1, milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : (int)milliseconds);
    while (r < 0 && errno == EINTR);
    os_fd_close(fd);
    return r == 1;
}

OsCmdResult os_cmd_run(const char* command_line, u32 pass_through, Allocator* allocator) {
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
    if (os_utf8_valid(command_line, cstr_len(command_line)))
        argv = os_command_line_split(command_line, &scratch, &argc);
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
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = exit_code_of(status);
    result.ok = result.exit_code == 0;
    os_scratch_arena_end(&arena);
    return result;
}
