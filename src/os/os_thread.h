// os_thread.h: the engine's threads (entities of kind 1), the placement, priority and scheduler
// turn of the calling thread, per-thread CPU times and the alternate signal stack every thread of
// the engine keeps for handling a stack overflow.
// Callers: the core runtime's thread_* forwarders (lanes, the task runner, the profiler), the
// platform layer's own workers, the video recorder, the GPU backend and the resolver.
// Threads: create/join/detach/set_name from any thread; placement, priority, stack and time
// queries act on the calling thread unless they take a thread id.
// Never: logs; chooses a stack size (the system default applies).
#pragma once

#include "lib/base.h"

struct OsEntity;
typedef OsEntity* OsThread;
typedef void OsThreadProc(void* arg);

// Saved placement of the calling thread (os_thread_affinity_save/restore).
struct OsThreadAffinity {
    u32 cpu_set_count;  // processors selected for the thread; 0 when it runs where the process may
    u32 ideal;          // ideal processor (group * 64 + number)
    u32 ideal_known;    // 1 when ideal is known
    u32 throttle_opted_out;
};

// Bytes of alternate signal stack each thread gets for its crash handler.
#define QV_OS_SIGNAL_STACK_SIZE QV_KB(64)

// Starts a thread at once running proc(arg); null when no entity is free or the thread could not
// start. The thread and its creator each hold one reference; the entity goes back to the pool
// when both are gone (the creator's through join or detach).
OsThread os_thread_create(OsThreadProc* proc, void* arg);
// 1 when the thread has ended (the creator's reference is dropped); 0 for a null thread, a
// timeout or a failure, after which the join may be repeated. timeout_us 0 waits for ever; the
// wait is in whole milliseconds (the remainder is dropped, so below 1000 us only polls).
i32 os_thread_join(OsThread thread, u64 timeout_us);
// Drops the creator's reference without waiting; the thread releases the entity when it ends.
void os_thread_detach(OsThread thread);
// Names the thread for debuggers and /proc. Linux keeps 15 bytes: longer names are cut at a UTF-8
// character boundary. Invalid UTF-8 leaves the name unchanged.
void os_thread_set_name(OsThread thread, const char* name);
// Names the calling thread (same rules).
void os_thread_set_name_current(const char* name);
// Calling thread: 1 asks for above-normal priority (a nice value of -1, which needs the right to
// raise priority), any other value normal priority. 1 when the system applied it.
i32 os_thread_set_priority(i32 priority);
// Calling thread: asks the scheduler for turns of at most slice_ns (the system keeps it within
// its own bounds), so that when the thread's wait ends while every processor is busy it runs at
// once instead of after the running thread's turn; its share of processor time is unchanged. The
// nice value stays. 1 when the system applied it (schedulers without per-thread turns: 0).
i32 os_thread_set_turn(u64 slice_ns);
// The calling thread's turn in ns; 0 where the scheduler keeps none per thread.
u64 os_thread_turn_ns(void);
// Pins the calling thread to the listed entries of the processor table (os_cpu_info). Entries
// without a known CPU set are skipped; an empty result leaves the placement alone. The ideal
// processor and power-throttling hints have no meaning here and succeed. 1 when every step worked.
i32 os_thread_set_affinity(const u32* indexes, u32 count, u32 ideal);
void os_thread_affinity_save(OsThreadAffinity* out);
// Undoes os_thread_set_affinity: the thread may again run on every processor the process may use.
void os_thread_affinity_restore(const OsThreadAffinity* saved);
// User and kernel time of a thread of this process in nanoseconds (from /proc/self/task/TID/stat,
// in clock ticks); 1, or 0 when the thread cannot be read.
i32 os_thread_times(u32 thread_id, u64* user_ns, u64* kernel_ns);
// Writes the system ids of the process's threads (at most capacity of them) and returns how many
// threads there are, which may exceed capacity; -1 when the list cannot be read. A thread may
// start or end while the list is read.
i32 os_thread_list(u32* ids, u32 capacity);
// User plus kernel time of the calling thread in nanoseconds, 0 on failure.
u64 os_thread_cpu_time_ns(void);
// Gives the calling thread a 64 KiB alternate signal stack so the crash handler can run after a
// stack overflow. 1 when the thread has one afterwards.
i32 os_thread_stack_guarantee(void);
// Releases the calling thread's alternate signal stack (thread end), putting back the one it
// replaced, if any.
void os_thread_stack_release(void);
// Length of the longest prefix of a terminated text, at most max bytes, that ends on a UTF-8
// character boundary; -1 when the text is not valid UTF-8 up to that point (overlong forms,
// surrogates and stray continuation bytes are invalid).
i32 os_utf8_prefix_len(const char* text, u32 max);
// The calling thread's system id.
u32 os_thread_id(void);
// Gives up the rest of the time slice. Linux does not tell whether another thread ran: 1 when the
// yield was made.
i32 os_yield(void);
// Threads of the whole system that are runnable right now (running or waiting for a processor,
// the caller included), from the scheduler's own count in /proc/loadavg; 0 when it cannot be
// read. One small file read: callers space their calls out.
u32 os_runnable_threads(void);
