// lane_watchdog.h: the lane watchdog, which turns a lane stuck at a barrier into a report naming
// the lanes that did not arrive, and in fatal mode into a crash record of the first of them.
// Callers: lane_wait_change measures waits and calls the watchdog; the engine configures it at
// start-up; the frame step and the scripted-command runner read the limit and the gap measure.
// Threads: any lane; snapshots and reports are serialised by their own compare-exchange locks;
// losers skip rather than wait.
// Never: has a thread of its own.
#pragma once

#include "lib/base.h"

// Sets the limit in seconds (0 = off) and whether a report ends the process, then applies
// QV_WATCHDOG_S ("off" or whole seconds). Before any call the limit is 600 s, not fatal.
void lane_watchdog_configure(u32 seconds, u32 fatal);
u32 lane_watchdog_seconds(void);
// Records every lane's CPU times; returns the previous snapshot time (skipped, returning it, when
// another snapshot is under way).
u64 lane_watchdog_snapshot(void);
// Logs the hang once per limit period in the whole process; in fatal mode writes a crash record
// of the first missing lane's thread and ends the process.
void lane_watchdog_report(const char* label, u32 waited, volatile const u32* word, u32 expected);
void lane_watchdog_log_cpu(u32 slot, u64 now);
// Milliseconds by which the time since *last exceeded the slice when it exceeded twice the slice,
// else 0; stores now in *last.
f64 lane_watchdog_gap_ms(u64* last, f64 slice_ms);
