// The lane watchdog: its limit, the CPU snapshot, the hang report and the wait-gap measure.
#include "lib/lane_watchdog.h"

#include <string.h>

#include "lib/internal/thread_context_internal.h"
#include "os/os_crash.h"
#include "os/os_log.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static u32 watchdog_seconds = 600;
static u32 watchdog_fatal = 0;
// Time of the last report in os_now_ns units; 0 means that none has been made yet.
static u64 watchdog_last_report;

void lane_watchdog_configure(u32 seconds, u32 fatal) {
    // The caller's limit goes in first, so it stands when QV_WATCHDOG_S is unset or unreadable.
    // The variable changes only the limit, never the fatal flag.
    __atomic_store_n(&watchdog_seconds, seconds, __ATOMIC_RELAXED);
    watchdog_fatal = fatal;
    char value[32];
    if (!lane_env_read("QV_WATCHDOG_S", value, sizeof value)) return;
    if (strcmp(value, "off") == 0) {
        __atomic_store_n(&watchdog_seconds, 0u, __ATOMIC_RELAXED);
        return;
    }
    const char* p = value;
    while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
    // Parsing stops at the first character that is not a digit, so "90 s" gives 90. A value of 0
    // has the same effect as "off".
    if (*p >= '0' && *p <= '9') {
        u32 v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + (u32)(*p++ - '0');
        __atomic_store_n(&watchdog_seconds, v, __ATOMIC_RELAXED);
        return;
    }
    QV_LOG_WARN("lib", "QV_WATCHDOG_S=\"%\" is neither seconds nor \"off\"; keeping % s", value, seconds);
}

u32 lane_watchdog_seconds(void) {
    return __atomic_load_n(&watchdog_seconds, __ATOMIC_RELAXED);
}

u64 lane_watchdog_snapshot(void) {
    LaneWaitTable* t = lane_wait_table();
    u64 previous = __atomic_load_n(&t->snapshot_time, __ATOMIC_ACQUIRE);
    u32 expected = 0;
    // The loser of this exchange does not wait: it returns the time read above and leaves the rows
    // to the lane that holds the lock.
    if (!__atomic_compare_exchange_n(&t->snapshot_lock, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return previous;
    for (u32 slot = 0; slot < QV_MAX_LANES; slot++) {
        LaneWaitInfo* row = &t->rows[slot];
        u64 id = __atomic_load_n(&row->thread_id, __ATOMIC_ACQUIRE);
        u64 user = 0, kernel = 0;
        // A slot without a thread, or one whose times cannot be read, is stored as zeros, so that
        // no figures from an earlier thread stay in the row.
        if (id == 0 || !os_thread_times((u32)id, &user, &kernel)) user = kernel = 0;
        // A report on another lane reads these under its own lock, not this one.
        __atomic_store_n(&row->user_ns, user, __ATOMIC_RELAXED);
        __atomic_store_n(&row->kernel_ns, kernel, __ATOMIC_RELAXED);
    }
    // The time is published after the rows, so a reader that acquires it also sees the figures
    // that belong to it or newer ones.
    previous = __atomic_exchange_n(&t->snapshot_time, os_now_ns(), __ATOMIC_ACQ_REL);
    __atomic_store_n(&t->snapshot_lock, 0u, __ATOMIC_RELEASE);
    return previous;
}

static i32 watchdog_level(void) {
    return watchdog_fatal ? OS_LOG_ERROR : OS_LOG_WARN;
}

void lane_watchdog_log_cpu(u32 slot, u64 now) {
    LaneWaitTable* t = lane_wait_table();
    u64 taken = __atomic_load_n(&t->snapshot_time, __ATOMIC_ACQUIRE);
    LaneWaitInfo* row = &t->rows[slot];
    u64 id = __atomic_load_n(&row->thread_id, __ATOMIC_ACQUIRE);
    u64 user = 0, kernel = 0;
    // A zero snapshot time means that no snapshot was ever taken, so there is no start to measure
    // from.
    if (taken && id && os_thread_times((u32)id, &user, &kernel)) {
        u64 user_then = __atomic_load_n(&row->user_ns, __ATOMIC_RELAXED);
        u64 kernel_then = __atomic_load_n(&row->kernel_ns, __ATOMIC_RELAXED);
        // A counter below its snapshot value gives 0 rather than a huge unsigned difference. For
        // example, 5,000,000 ns then and 12,500,000 ns now is logged as 7 ms.
        u64 du = user > user_then ? user - user_then : 0;
        u64 dk = kernel > kernel_then ? kernel - kernel_then : 0;
        QV_LOG(watchdog_level(), "lib", "lane watchdog: lane % cpu over the last % ms: user % ms, kernel % ms", slot,
               os_ns_elapsed(now, taken) / 1000000u, du / 1000000u, dk / 1000000u);
    } else {
        QV_LOG(watchdog_level(), "lib", "lane watchdog: lane % cpu: not measured", slot);
    }
}

void lane_watchdog_report(const char* label, u32 waited, volatile const u32* word, u32 expected) {
    LaneWaitTable* t = lane_wait_table();
    u32 unlocked = 0;
    if (!__atomic_compare_exchange_n(&t->report_lock, &unlocked, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    u64 now = os_now_ns();
    u64 last = __atomic_load_n(&watchdog_last_report, __ATOMIC_ACQUIRE);
    // The test sits inside the lock: when several lanes time out together, one logs and stores its
    // time, and those after it find a fresh report and leave. With a limit of 600 s, a call 5 s
    // later compares 5000 with 600000 and returns.
    if (last != 0 && os_ns_elapsed(now, last) / 1000000u < (u64)lane_watchdog_seconds() * 1000u) {
        __atomic_store_n(&t->report_lock, 0u, __ATOMIC_RELEASE);
        return;
    }
    __atomic_store_n(&watchdog_last_report, now, __ATOMIC_RELEASE);

    u64 first_missing = 0;
    bool found = false;
    ThreadContext* ctx = tctx_current();
    if (ctx) {
        LaneWaitInfo* own = &t->rows[ctx->slot];
        // Only a wait published in this lane's own row can be compared with the others. If the row
        // holds some other word or value, the scan is skipped and the general message below is
        // logged.
        if ((const volatile void*)__atomic_load_n(&own->word, __ATOMIC_ACQUIRE) == (const volatile void*)word &&
            __atomic_load_n(&own->value, __ATOMIC_ACQUIRE) == expected) {
            for (u32 slot = 0; slot < ctx->lanes; slot++) {
                LaneWaitInfo* row = &t->rows[slot];
                // Both word and value must match, because a word that is waited on again later
                // holds a different value. A lane that matches has arrived; the reporting lane
                // matches itself and is never listed.
                if ((const volatile void*)__atomic_load_n(&row->word, __ATOMIC_ACQUIRE) == (const volatile void*)word &&
                    __atomic_load_n(&row->value, __ATOMIC_ACQUIRE) == expected)
                    continue;
                QV_LOG(watchdog_level(), "lib",
                       "lane watchdog: lane % has not arrived after % s waiting on % -- the frame is stuck in that "
                       "lane's code",
                       slot, waited, label);
                lane_watchdog_log_cpu(slot, now);
                // Only the first missing lane's thread is kept, for the crash record; the log
                // still names each missing lane.
                if (!found) first_missing = __atomic_load_n(&row->thread_id, __ATOMIC_ACQUIRE);
                found = true;
            }
        }
    }
    if (!found)
        QV_LOG(watchdog_level(), "lib",
               "lane watchdog: % s waiting on % with no lane missing from it -- whatever is running has not finished",
               waited, label);
    // This comes after the log lines, so that they are written before the process ends. The id is
    // 0 when no lane was found missing.
    if (watchdog_fatal) os_crash_hung_thread((u32)first_missing);
    __atomic_store_n(&t->report_lock, 0u, __ATOMIC_RELEASE);
}

f64 lane_watchdog_gap_ms(u64* last, f64 slice_ms) {
    u64 now = os_now_ns();
    f64 gap = (f64)os_ns_elapsed(now, *last) / 1e6;
    *last = now;
    // With a slice of 10 ms, a gap of 18 ms gives 0 and a gap of 35 ms gives 25. The factor of two
    // lets ordinary lateness pass.
    return gap > 2.0 * slice_ms ? gap - slice_ms : 0.0;
}
