// os_time.h: the engine's clocks and sleep. os_now_ns is the clock of the whole engine (frame
// timing, lane barriers, the watchdog, profiling scopes, network timers): the time-stamp counter
// scaled by a rate measured once at start when the processor's counter is invariant and the
// kernel trusts it as its clock source, else the monotonic system clock. Also the raw performance counter (monotonic
// nanoseconds on this platform), wall-clock milliseconds since 1970, local and UTC dates, and sub-millisecond sleeps.
// Callers: everything; the log reads the performance counter and its origin.
// Threads: any thread; the clocks are lock-free reads after os_time_calibrate.
// Never: makes a system call in os_now_ns on the time-stamp path; logs.
#pragma once

#include "lib/base.h"

struct OsLocalTime {
    i32 year;
    i32 month;  // 1-12
    i32 day;
    i32 hour;
    i32 minute;
    i32 second;
};

// Measures the time-stamp rate against the monotonic clock over one millisecond and sets the
// clock origins. Run once by the platform's early start; later calls do nothing. Before it,
// os_now_ns counts from 0 on the monotonic clock.
void os_time_calibrate(void);

// Nanoseconds since the clock origin; never goes backwards on one machine.
u64 os_now_ns(void);
// The raw performance counter: CLOCK_MONOTONIC in nanoseconds (one tick is one nanosecond).
u64 os_perf_counter(void);
// The performance counter at the platform's early start, and nanoseconds per tick (1.0 here);
// both 0 before os_time_calibrate.
u64 os_perf_origin(void);
f64 os_perf_ns_per_tick(void);
// The performance counter at process start as os_init read it (crash records measure uptime).
u64 os_process_start_counter(void);
void os_process_start_mark(void);
// 1 when os_now_ns reads the time-stamp counter.
i32 os_now_uses_tsc(void);

// Wall-clock milliseconds since 1970-01-01 UTC.
u64 os_unix_time_ms(void);
// now - then when then is below now, else 1: never 0, never wraps.
u64 os_ns_elapsed(u64 now, u64 then);
f64 os_ns_to_ms(u64 ns);
f64 os_ns_to_us(u64 ns);
f64 os_ns_to_f64(u64 ns);
void os_local_time(OsLocalTime* out);
// "yyyy-mm-dd" of the UTC date and a terminator; out holds 11 bytes.
void os_utc_date_text(char* out);
// Sleeps at least us microseconds on the monotonic clock (interruptions resume the same
// deadline). os_init sets the timer slack to 1 us so short sleeps stay short.
void os_sleep_us(u64 us);
