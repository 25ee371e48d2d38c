// os_hw_counters.h: hardware performance counters of the calling thread, counted by the kernel
// for that thread alone (its time on every processor, nothing of other threads), user space only.
// A group of counters is opened by and for one thread and read as a whole in one system call,
// with the time the group was enabled and the time it was really counting (shorter when the
// processor's counters were shared with other users and the group took turns).
// Callers: the CPU profiler's hardware-counter session.
// Threads: a group is opened, read and closed by the thread it counts (closing from another
// thread is allowed once that thread no longer reads it).
// Never: falls back to a software event in place of a hardware one.
#pragma once

#include "lib/base.h"

enum OsHwCounterKind {
    OS_HW_COUNTER_CYCLES = 0,
    OS_HW_COUNTER_INSTRUCTIONS = 1,
    OS_HW_COUNTER_BRANCHES = 2,
    OS_HW_COUNTER_BRANCH_MISSES = 3,
    OS_HW_COUNTER_L1D_READ_MISSES = 4,
};
#define QV_OS_HW_COUNTER_KINDS 5u

struct OsHwCounterGroup {
    i32 fds[QV_OS_HW_COUNTER_KINDS];  // the first is the group leader; -1 when closed
    u32 count;
};

// The event's name as the system's tools print it ("cpu-cycles", "instructions", "branches",
// "branch-misses", "L1-dcache-load-misses").
const char* os_hw_counter_name(u32 kind);
// Opens one counter of the calling thread and closes it again: 0 when the machine counts it for
// this process, else the system's error number (ENOENT or EOPNOTSUPP: no such hardware counter,
// often no performance-monitoring unit at all in a virtual machine; EACCES or EPERM: the
// system's perf_event_paranoid setting or a missing capability forbids it).
i32 os_hw_counter_probe(u32 kind);
// Opens a group counting the listed kinds for the calling thread, started at once. 0 on success,
// else the error number of the first counter that failed (the group is then closed).
i32 os_hw_counter_group_open(OsHwCounterGroup* group, const u32* kinds, u32 count);
// One read of the whole group: values in the order the kinds were given. 1 on success.
i32 os_hw_counter_group_read(const OsHwCounterGroup* group, u64* values, u64* enabled_ns, u64* running_ns);
void os_hw_counter_group_close(OsHwCounterGroup* group);
// The system's text for an error number of these calls, for messages.
const char* os_hw_counter_error_text(i32 error);
