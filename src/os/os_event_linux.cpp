// Inherited descriptors taken by number, eventfd events, and the wait on an event and the process's input.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/internal/os_inherited.h"
#include "os/internal/os_posix.h"
#include "os/os_event.h"
#include "os/os_window.h"

// Keeps one bit per low-numbered descriptor: recording sets it, and a successful take clears it,
// so each recorded number is handed out once. The table is plain memory without locking, so
// recording and taking must not overlap. Signalling writes to an event's counter, and the wait
// reads that counter when it is ready, ahead of any input.
static u64 g_inherited[OS_INHERITED_MAX / 64];

void os_inherited_record(int fd) {
    // Descriptor 70 is bit 6 of word 1; numbers outside the table are dropped and so can never be
    // taken.
    if (fd >= 0 && fd < OS_INHERITED_MAX) g_inherited[fd / 64] |= 1ull << (fd % 64);
}

static bool is_eventfd(int fd) {
    char link[64], target[64];
    int n = snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (n <= 0) return false;
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) return false;
    target[len] = 0;
    return strcmp(target, "anon_inode:[eventfd]") == 0;
}

static bool is_pipe_writer(int fd) {
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

OsHandle os_inherited_take(u64 value, u32 kind) {
    if (value >= OS_INHERITED_MAX) return nullptr;
    int fd = (int)value;
    u64 bit = 1ull << (fd % 64);
    if (!(g_inherited[fd / 64] & bit)) return nullptr;
    bool ok = kind == OS_INHERITED_PIPE_WRITE ? is_pipe_writer(fd)
              : kind == OS_INHERITED_EVENT    ? is_eventfd(fd)
                                              : false;
    // A refusal leaves the bit set, so a later call with the right kind still succeeds.
    if (!ok) return nullptr;
    g_inherited[fd / 64] &= ~bit;
    return os_handle_from_fd(fd);
}

u32 os_event_signal(OsHandle event, i32* error) {
    u64 one = 1;
    ssize_t n;
    do n = write(os_handle_fd(event), &one, sizeof one);
    while (n < 0 && errno == EINTR);
    // A counter at its limit already wakes its waiter.
    if (n == (ssize_t)sizeof one || (n < 0 && errno == EAGAIN)) return 1;
    if (error) *error = n < 0 ? errno : EIO;
    return 0;
}

void os_event_close(OsHandle* event) {
    if (!event || !*event) return;
    close(os_handle_fd(*event));
    *event = nullptr;
}

i32 os_event_wait_input(OsHandle event, u64 timeout_ms, i32* error) {
    struct pollfd p[3] = {{os_handle_fd(event), POLLIN, 0}, {0, POLLIN, 0}, {os_window_fd(), POLLIN, 0}};
    nfds_t count = p[2].fd >= 0 ? 3 : 2;
    // Clamped before the cast: all ones would become -1, which os_fd_poll treats as no time limit.
    int r = os_fd_poll(p, (u32)count, timeout_ms > 0x7fffffffull ? 0x7fffffff : (i64)timeout_ms);
    if (r < 0) {
        if (error) *error = errno;
        return -1;
    }
    if (r == 0) return 0;
    if (p[0].revents & (POLLERR | POLLNVAL)) {
        if (error) *error = EBADF;
        return -1;
    }
    if (p[0].revents & POLLIN) {
        u64 counter;
        ssize_t n = read(p[0].fd, &counter, sizeof counter);
        (void)n;
        return 2;
    }
    if (count == 3 && p[2].revents) os_window_read_pending();
    // Standard input is not read here; until the caller drains it, the next wait returns at once.
    return 1;
}
