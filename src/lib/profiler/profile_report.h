// profile_report.h: the processed CPU profile as a plain-text report for a person: a summary, then
// per thread and per frame in which the thread was sampled, the frame's time and hardware figures,
// the functions of its samples with their self and total shares, the source lines the hottest
// ones spent their time on, and the frame's zones. Time inside a frame is the frame's duration
// shared evenly among the thread's samples in it. Also the three figures made from raw counts.
// Callers: applications that profile themselves, with the result of profile_process.
// Threads: the calling thread, on an arena of its own.
// Never: reads outside the profile's arrays (indexes out of range print as "???"); rounds (every
// figure is computed in single precision and truncated).
#pragma once

#include "lib/base.h"
#include "lib/profiler/profile_process.h"

struct ProfileHWStats {
    f32 ipc;              // instructions per cycle
    f32 branch_miss_pct;  // branch misses per 100 branches
    f32 l1d_miss_pct;     // L1 data-cache misses per 100 instructions
    u64 cycles;
    u64 instructions;
};

ProfileHWStats profile_hw_stats(const ProfileHWCounters* counters);
// Writes the report to path (replacing the file): the file write's result, 1 on success; 0 for a
// null blob or path, a profile of another layout, or an arena that cannot be had (logged).
u32 profile_write_report(const ProfileProcessedBlob* blob, const char* path);
