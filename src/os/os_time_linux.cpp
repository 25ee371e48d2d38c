// Clocks and sleep over clock_gettime, clock_nanosleep and the time-stamp counter.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>

#include "os/os_cpu_level.h"
#include "os/os_time.h"

// Written once by os_time_calibrate, read freely afterwards. A thread started before it (a sound
// output opened before os_init) reads the clock as it calibrates: the origin of the monotonic
// reading is an atomic of its own, and g_use_tsc is stored last with release, so a reader that
// sees it set (with acquire) sees the counter's origin and rate written before it.
static u64 g_perf_origin;
static f64 g_perf_ns_per_tick;
static u64 g_tsc_origin;
static f64 g_ns_per_tsc;
static std::atomic<u64> g_mono_origin;
static std::atomic<i32> g_use_tsc;
static u64 g_process_start;
static std::atomic<u32> g_calibrated;

static u64 clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

u64 os_perf_counter(void) {
    return clock_ns(CLOCK_MONOTONIC);
}
u64 os_perf_origin(void) {
    return g_perf_origin;
}
f64 os_perf_ns_per_tick(void) {
    return g_perf_ns_per_tick;
}
u64 os_process_start_counter(void) {
    return g_process_start;
}
void os_process_start_mark(void) {
    g_process_start = os_perf_counter();
}
i32 os_now_uses_tsc(void) {
    return g_use_tsc.load(std::memory_order_acquire);
}

// CPUID 0x80000007 EDX bit 8: the counter runs at a constant rate in every power state. The kernel
// also checks that the processors' counters agree before it makes "tsc" its clock source; under a
// hypervisor they often do not (counters of virtual processors skewed by microseconds), and then
// the kernel's monotonic clock is the one all threads agree on.
static bool tsc_usable(void) {
    if (os_cpuid(0x80000000u, 0).eax < 0x80000007u) return false;
    if (!((os_cpuid(0x80000007u, 0).edx >> 8) & 1u)) return false;
    int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[32] = {};
    ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    return n >= 3 && memcmp(name, "tsc", 3) == 0 && (n == 3 || name[3] == '\n');
}

void os_time_calibrate(void) {
    if (g_calibrated.load(std::memory_order_acquire)) return;
    g_perf_ns_per_tick = 1.0;
    g_perf_origin = os_perf_counter();
    g_mono_origin.store(g_perf_origin, std::memory_order_relaxed);
    if (tsc_usable()) {
        u64 p0 = os_perf_counter();
        u64 t0 = __rdtsc();
        u64 p1 = p0;
        while (p1 - p0 < 1000000ull) p1 = os_perf_counter();
        u64 t1 = __rdtsc();
        f64 ticks_per_s = (f64)(t1 - t0) * 1e9 / (f64)(p1 - p0);
        if (t1 > t0 && ticks_per_s > 0.0) {
            g_ns_per_tsc = 1e9 / ticks_per_s;
            g_tsc_origin = __rdtsc();
            g_use_tsc.store(1, std::memory_order_release);
        }
    }
    g_calibrated.store(1, std::memory_order_release);
}

u64 os_now_ns(void) {
    if (g_use_tsc.load(std::memory_order_acquire)) {
        u64 t = __rdtsc();
        // Another core's counter may lag the origin by a few ticks; clamp rather than wrap.
        if (t < g_tsc_origin) return 0;
        return (u64)((f64)(t - g_tsc_origin) * g_ns_per_tsc);
    }
    u64 now = os_perf_counter();
    u64 origin = g_mono_origin.load(std::memory_order_relaxed);
    return now > origin ? now - origin : 0;
}

u64 os_unix_time_ms(void) {
    return clock_ns(CLOCK_REALTIME) / 1000000ull;
}

u64 os_ns_elapsed(u64 now, u64 then) {
    return then < now ? now - then : 1;
}
f64 os_ns_to_ms(u64 ns) {
    return (f64)ns * 0.000001;
}
f64 os_ns_to_us(u64 ns) {
    return (f64)ns * 0.001;
}
f64 os_ns_to_f64(u64 ns) {
    return (f64)ns;
}

void os_local_time(OsLocalTime* out) {
    time_t now = time(nullptr);
    struct tm tm_local = {};
    localtime_r(&now, &tm_local);
    out->year = tm_local.tm_year + 1900;
    out->month = tm_local.tm_mon + 1;
    out->day = tm_local.tm_mday;
    out->hour = tm_local.tm_hour;
    out->minute = tm_local.tm_min;
    out->second = tm_local.tm_sec;
}

static void put_digits(char* out, u32 value, u32 digits) {
    for (u32 i = digits; i > 0; i--) {
        out[i - 1] = (char)('0' + value % 10);
        value /= 10;
    }
}

void os_utc_date_text(char* out) {
    time_t now = time(nullptr);
    struct tm tm_utc = {};
    gmtime_r(&now, &tm_utc);
    put_digits(out, (u32)(tm_utc.tm_year + 1900), 4);
    out[4] = '-';
    put_digits(out + 5, (u32)(tm_utc.tm_mon + 1), 2);
    out[7] = '-';
    put_digits(out + 8, (u32)tm_utc.tm_mday, 2);
    out[10] = 0;
}

void os_sleep_us(u64 us) {
    // An absolute deadline, so a signal that interrupts the sleep does not restart the full time.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    u64 ns = (u64)deadline.tv_nsec + (us % 1000000ull) * 1000ull;
    deadline.tv_sec += (time_t)(us / 1000000ull + ns / 1000000000ull);
    deadline.tv_nsec = (long)(ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
