// The scripted-run watchdog: a thread that turns a frame loop which stopped completing frames into a crash record.
#include <string.h>

#include "entrypoint/qv_engine.h"
#include "lib/fmt.h"
#include "lib/lane_watchdog.h"
#include "lib/thread_context.h"
#include "os/os_crash.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

#define QV_SCRIPT_WATCHDOG_JOIN_US 5000000ull

struct ScriptWatchdog {
    OsThread thread;
    u32 stop;  // atomic: set by the stop, waited on by the thread
    const u32* counter;
    u32 interval_ms;
    u32 limit_s;
};

static ScriptWatchdog g_watchdog;

static u32 stop_requested(void) {
    return __atomic_load_n(&g_watchdog.stop, __ATOMIC_ACQUIRE);
}

[[noreturn]] static void report_hang(u32 limit_s) {
    QV_LOG_ERROR("entrypoint",
                 "scripted run: no frame completed for % s -- the app is hung in lane 0 (the frame loop); its stack "
                 "is in the crash record",
                 limit_s);
    char text[160];
    fmt_buf(text, sizeof text, "no frame completed for % s: the app is hung (the crash report has the stuck stack)",
            FMT_ARGS(limit_s));
    qv_report_failure(16, text);
    os_crash_hung_thread((u32)lane_native_thread_id(0));
}

static void watchdog_thread(void*) {
    os_thread_set_name_current("qv watchdog");
    const u32 interval_ms = g_watchdog.interval_ms;
    const f64 limit_ms = (f64)g_watchdog.limit_s * 1000.0;
    u32 seen = __atomic_load_n(g_watchdog.counter, __ATOMIC_ACQUIRE);
    u64 last = os_now_ns();
    u64 since = last;  // when the counter last moved
    f64 suspended_ms = 0;
    while (!stop_requested()) {
        os_wait_on_address_timeout(&g_watchdog.stop, 0, (u64)interval_ms * 1000u);
        if (stop_requested()) break;
        // A wait far longer than asked means the machine slept or the process was stopped: that
        // time is no frame loop's fault.
        suspended_ms += lane_watchdog_gap_ms(&last, (f64)interval_ms);
        u32 count = __atomic_load_n(g_watchdog.counter, __ATOMIC_ACQUIRE);
        if (count != seen) {
            seen = count;
            since = last;
            suspended_ms = 0;
            continue;
        }
        if ((f64)os_ns_elapsed(last, since) / 1e6 - suspended_ms >= limit_ms) report_hang(g_watchdog.limit_s);
    }
}

u32 qv_script_watchdog_start(const u32* counter, u32 interval_ms, u32 limit_s) {
    if (g_watchdog.thread) return 1;
    g_watchdog.counter = counter;
    g_watchdog.interval_ms = interval_ms ? interval_ms : 1;
    g_watchdog.limit_s = limit_s;
    __atomic_store_n(&g_watchdog.stop, 0u, __ATOMIC_RELEASE);
    g_watchdog.thread = os_thread_create(watchdog_thread, nullptr);
    if (!g_watchdog.thread) QV_LOG_WARN("entrypoint", "scripted run: the watchdog thread did not start");
    return g_watchdog.thread != nullptr;
}

u32 qv_script_watchdog_running(void) {
    return g_watchdog.thread != nullptr;
}

void qv_script_watchdog_stop(void) {
    if (!g_watchdog.thread) return;
    __atomic_exchange_n(&g_watchdog.stop, 1u, __ATOMIC_ACQ_REL);
    os_wake_by_address_all(&g_watchdog.stop);
    // A thread that does not end in time is left behind: shutdown goes on.
    if (!os_thread_join(g_watchdog.thread, QV_SCRIPT_WATCHDOG_JOIN_US)) os_thread_detach(g_watchdog.thread);
    g_watchdog.thread = nullptr;
}
