// The main loop's wake object (an eventfd polled with ppoll) and the termination signal handler.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "os/os_main_wait.h"
#include "os/os_time.h"
#include "os/os_window.h"

static int g_wake_fd = -1;
static OsTerminateHandler* volatile g_terminate_handler = nullptr;

i32 os_main_wait_open(void) {
    if (__atomic_load_n(&g_wake_fd, __ATOMIC_ACQUIRE) >= 0) return 1;
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return 0;
    __atomic_store_n(&g_wake_fd, fd, __ATOMIC_RELEASE);
    return 1;
}

void os_main_wake(void) {
    int fd = __atomic_load_n(&g_wake_fd, __ATOMIC_ACQUIRE);
    if (fd < 0) return;
    u64 one = 1;
    // A full counter (never in practice) already means "woken"; nothing to retry.
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

i32 os_main_wait_until(u64 deadline_ns) {
    int fd = __atomic_load_n(&g_wake_fd, __ATOMIC_ACQUIRE);
    for (;;) {
        u64 now = os_now_ns();
        if (now >= deadline_ns) return 0;
        u64 left = deadline_ns - now;
        if (fd < 0) {
            os_sleep_us((left + 999) / 1000);
            return 0;
        }
        // The window's connection joins the wait: what arrives is read into the window's queue
        // for the next pump, and the wait goes on to its deadline.
        struct pollfd p[2] = {{fd, POLLIN, 0}, {os_window_fd(), POLLIN, 0}};
        nfds_t count = p[1].fd >= 0 ? 2 : 1;
        struct timespec ts = {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
        int r = ppoll(p, count, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;  // a signal's handler wakes through the eventfd
        if (r > 0 && count == 2 && p[1].revents) {
            if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return 1;  // the server went away: let the loop see it
            os_window_read_pending();
            if (!p[0].revents) continue;
        }
        if (r > 0) {
            u64 count;
            ssize_t n = read(fd, &count, sizeof count);
            (void)n;
            return 1;
        }
        if (r == 0) continue;  // ppoll rounds; loop until the clock agrees
        os_sleep_us((left + 999) / 1000);
        return 0;
    }
}

static void terminate_signal(int) {
    int saved = errno;
    OsTerminateHandler* handler = g_terminate_handler;
    if (handler) handler();
    os_main_wake();
    errno = saved;
}

void os_set_terminate_handler(OsTerminateHandler* handler) {
    g_terminate_handler = handler;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = handler ? terminate_signal : SIG_DFL;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

void os_exit_process(u32 code) {
    fflush(nullptr);
    // The parent sees only the low byte: a larger code (256 would read as success) ends as 255.
    _exit(code > 255 ? 255 : (int)code);
}
