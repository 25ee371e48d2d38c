// Pipes, standard streams and the console handler over POSIX. See os_pipe.h.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/memory.h"
#include "os/internal/os_posix.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_thread.h"

// A write into a pipe whose reader has gone fails with EPIPE and must not end the process with
// SIGPIPE: the signal is held back on this thread around the write and a pending one taken away.
struct SigpipeGuard {
    sigset_t old_mask;
    bool was_pending;
};

static void sigpipe_hold(SigpipeGuard* g) {
    sigset_t pipe_only, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    g->was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &g->old_mask);
}

static void sigpipe_release(SigpipeGuard* g, bool broke) {
    if (broke && !g->was_pending) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &g->old_mask, nullptr);
}

u32 os_pipe_create(OsHandle* read_end, OsHandle* write_end, u64* child_value) {
    if (read_end) *read_end = nullptr;
    if (write_end) *write_end = nullptr;
    if (child_value) *child_value = 0;
    if (!read_end || !write_end) return 0;
    int fds[2];
    // Both ends close on exec: a child receives its end only when a start passes it on.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QV_LOG_ERROR("os", "os_pipe_create: CreatePipe failed (error %)", (i64)errno);
        return 0;
    }
    fcntl(fds[1], F_SETPIPE_SZ, OS_PIPE_BUFFER_SIZE);
    *read_end = os_handle_from_fd(fds[0]);
    *write_end = os_handle_from_fd(fds[1]);
    if (child_value) *child_value = (u64)(uintptr_t)*write_end;
    return 1;
}

void os_pipe_close(OsHandle* handle) {
    if (!handle || !*handle) return;
    os_fd_close(os_handle_fd(*handle));
    *handle = nullptr;
}

// Bytes waiting in a pipe or socket; -1 when the question fails. *closed is set when nothing
// waits and the writing side has gone.
static i64 fd_waiting(int fd, bool* closed) {
    *closed = false;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return -1;
    if (waiting == 0) {
        // Nothing waiting and a hang-up: the writing side has gone. A socket whose writer closed
        // or shut down its sending side shows that as a read hang-up only (a hang-up proper needs
        // both directions shut). The writer may have written its last bytes and closed between
        // the two questions, so after a hang-up ask once more: with the writer gone nothing new
        // can arrive, so that answer is final.
        struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP))) {
            if (ioctl(fd, FIONREAD, &waiting) != 0) return -1;
            *closed = waiting == 0;
        }
    }
    return waiting;
}

static u32 fd_read_once(int fd, void* buffer, u32 size) {
    ssize_t n;
    do n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n > 0 ? (u32)n : 0;
}

u32 os_pipe_read_ex(OsHandle handle, void* buffer, u32 capacity, u32* ended) {
    if (ended) *ended = 0;
    if (!handle) {
        if (ended) *ended = 1;
        return 0;
    }
    if (!buffer || capacity == 0) return 0;
    int fd = os_handle_fd(handle);
    bool closed = false;
    i64 waiting = fd_waiting(fd, &closed);
    if (waiting < 0) return 0;
    if (waiting == 0) {
        if (closed && ended) *ended = 1;
        return 0;
    }
    return fd_read_once(fd, buffer, waiting < capacity ? (u32)waiting : capacity);
}

u32 os_pipe_read(OsHandle handle, void* buffer, u32 capacity) {
    return os_pipe_read_ex(handle, buffer, capacity, nullptr);
}

u32 os_pipe_write(OsHandle handle, const void* bytes, u32 size) {
    if (!handle) return 0;
    if (size == 0) return 1;
    int fd = os_handle_fd(handle);
    const u8* p = (const u8*)bytes;
    SigpipeGuard guard;
    sigpipe_hold(&guard);
    u32 ok = 1;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The pipe was switched to non-blocking writes: wait for room as a blocking write would.
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, -1);
            continue;
        }
        if (n <= 0) {
            ok = 0;
            break;
        }
        p += n;
        size -= (u32)n;
    }
    sigpipe_release(&guard, !ok && errno == EPIPE);
    return ok;
}

u32 os_pipe_write_nowait(OsHandle handle, const void* bytes, u32 size, u32* written) {
    if (written) *written = 0;
    if (!handle) return 0;
    int fd = os_handle_fd(handle);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    if (size == 0) return 1;
    SigpipeGuard guard;
    sigpipe_hold(&guard);
    ssize_t n;
    do n = write(fd, bytes, size);
    while (n < 0 && errno == EINTR);
    int error = n < 0 ? errno : 0;
    sigpipe_release(&guard, error == EPIPE);
    if (n < 0) return error == EAGAIN ? 1 : 0;  // a full pipe takes nothing now
    if (written) *written = (u32)n;
    return 1;
}

OsHandle os_handle_from_value(u64 value) {
    return (OsHandle)(uintptr_t)value;
}

// ---- Standard streams ----

u32 os_stdin_read(void* buffer, u32 capacity, u32* ended) {
    if (ended) *ended = 0;
    if (!buffer || capacity == 0) return 0;
    struct stat st;
    if (fstat(0, &st) != 0) {
        if (ended) *ended = 1;
        return 0;
    }
    u32 n = 0;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        bool closed = false;
        i64 waiting = fd_waiting(0, &closed);
        if (waiting < 0 || closed) {
            if (ended) *ended = 1;
            return 0;
        }
        if (waiting == 0) return 0;
        n = fd_read_once(0, buffer, waiting < capacity ? (u32)waiting : capacity);
    } else if (S_ISREG(st.st_mode)) {
        n = fd_read_once(0, buffer, capacity);
    } else {
        return 0;  // a terminal or another device: nothing without blocking
    }
    if (n == 0 && ended) *ended = 1;
    return n;
}

u32 os_stdin_is_stream(void) {
    struct stat st;
    return fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

OsFileData os_stdin_read_all(Allocator* allocator) {
    OsFileData result = {};
    struct stat st;
    if (!allocator || fstat(0, &st) != 0) return result;
    u64 capacity = 65536;
    u8* buffer = (u8*)allocator->alloc(allocator->user, capacity + 1, 16, 0);
    if (!buffer) return result;
    u64 size = 0;
    for (;;) {
        if (size == capacity) {
            if (capacity * 2 > 0xFFFFFFFFull) return result;
            u8* grown = (u8*)allocator->alloc(allocator->user, capacity * 2 + 1, 16, 0);
            if (!grown) return result;
            memcpy(grown, buffer, size);
            allocator->free(allocator->user, buffer);
            buffer = grown;
            capacity *= 2;
        }
        ssize_t n = read(0, buffer + size, capacity - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EPIPE) break;
            return result;
        }
        if (n == 0) break;
        size += (u64)n;
    }
    buffer[size] = 0;
    result.data = buffer;
    result.size = (u32)size;
    result.ok = 1;
    return result;
}

u32 os_read_console_line(Allocator* allocator, u32 milliseconds, String* line) {
    if (line) *line = String{nullptr, 0};
    if (!line || !allocator || !isatty(0)) return OS_CONSOLE_LINE_NOT_CONSOLE;
    struct pollfd p = {0, POLLIN, 0};
    int r = os_fd_poll(&p, 1, milliseconds);
    if (r == 0) return OS_CONSOLE_LINE_TIMEOUT;
    if (r < 0) return OS_CONSOLE_LINE_FAILED;
    // On the stack rather than in the temporary arena: a thread without a context has less
    // scratch than one line may take.
    char scratch[OS_CONSOLE_LINE_SCRATCH];
    u32 n = fd_read_once(0, scratch, OS_CONSOLE_LINE_SCRATCH - 1);
    while (n > 0 && (scratch[n - 1] == '\n' || scratch[n - 1] == '\r')) n--;
    u32 result = OS_CONSOLE_LINE_FAILED;
    if (n > 0) {
        char* copy = cstr_dup_n(allocator, scratch, n);
        if (copy) {
            *line = String{copy, n};
            result = OS_CONSOLE_LINE_OK;
        }
    }
    // Typed text (passwords among it) must not linger in scratch memory.
    explicit_bzero(scratch, OS_CONSOLE_LINE_SCRATCH);
    return result;
}

static void std_write(int fd, const void* bytes, u32 size) {
    if (!bytes || !size) return;
    SigpipeGuard guard;
    sigpipe_hold(&guard);
    u32 ok = os_fd_write_all(fd, bytes, size);
    sigpipe_release(&guard, !ok && errno == EPIPE);
}

void os_stdout_write(const void* bytes, u32 size) {
    std_write(1, bytes, size);
}

void os_stderr_write(const void* bytes, u32 size) {
    std_write(2, bytes, size);
}

// ---- Console handler ----
//
// The signal handler only writes the event number into a pipe (all it may safely do); a thread
// of ours reads it and calls the callback, as the system would on a thread of its own.

static OsConsoleHandler* volatile g_console_handler;
static int g_console_pipe[2] = {-1, -1};
static pthread_mutex_t g_console_lock = PTHREAD_MUTEX_INITIALIZER;

static void console_signal(int sig) {
    int saved = errno;
    u8 event = sig == SIGINT ? OS_CONSOLE_CTRL_C : OS_CONSOLE_CTRL_BREAK;
    (void)!write(g_console_pipe[1], &event, 1);
    errno = saved;
}

static void* console_thread(void*) {
    // The handler is the caller's code: give it the crash handler's stack like every thread of ours.
    os_thread_stack_guarantee();
    for (;;) {
        u8 event;
        ssize_t n = read(g_console_pipe[0], &event, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            os_thread_stack_release();
            return nullptr;
        }
        OsConsoleHandler* handler = __atomic_load_n(&g_console_handler, __ATOMIC_ACQUIRE);
        if (handler) handler(event);
    }
}

u32 os_set_console_handler(OsConsoleHandler* handler) {
    pthread_mutex_lock(&g_console_lock);
    u32 ok = 1;
    if (handler && g_console_pipe[0] < 0) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pipe2(g_console_pipe, O_CLOEXEC) != 0) {
            ok = 0;
        } else if (pthread_create(&thread, &attr, console_thread, nullptr) != 0) {
            os_fd_close(g_console_pipe[0]);
            os_fd_close(g_console_pipe[1]);
            g_console_pipe[0] = g_console_pipe[1] = -1;
            ok = 0;
        } else {
            pthread_setname_np(thread, "qv-console");
        }
        pthread_attr_destroy(&attr);
    }
    if (ok) {
        __atomic_store_n(&g_console_handler, handler, __ATOMIC_RELEASE);
        struct sigaction sa = {};
        sa.sa_handler = handler ? console_signal : SIG_DFL;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ok = sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGQUIT, &sa, nullptr) == 0;
    }
    pthread_mutex_unlock(&g_console_lock);
    return ok;
}
