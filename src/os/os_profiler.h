// os_profiler.h: what the CPU profiler needs of the system besides clocks and memory: a stack
// sample of another thread of this process, taken by that thread itself in the handler of a
// real-time signal of the profiler's own (not the crash path's); stack walks from a register set
// or from the calling point (the unwinder's tables through libunwind's local unwinder when the
// library is present, else the frame-pointer chain with checked reads); the loaded modules; and
// real-time priority for the sampler thread.
// Callers: the profiler's sampler thread (one at a time), its capture writer and its stack capture.
// Threads: os_threads_sample serves one caller at a time (a second one gets no answers); the walks and the
// module list may be called from any thread, the walks also from a signal handler.
// Never: allocates or takes a lock in the signal handler; lets a handler that runs after its
// caller gave up write into the caller's memory.
#pragma once

#include "lib/base.h"
#include "os/os_crash.h"

// Return addresses one sample holds at most.
#define QV_OS_SAMPLE_MAX_DEPTH 128u
// Threads one call samples at most.
#define QV_OS_SAMPLE_BATCH 256u
// Bytes of a module name kept (file name without folder, NUL included).
#define QV_OS_MODULE_NAME_SIZE 256u
// Bytes of a module's build id kept at most.
#define QV_OS_BUILD_ID_MAX 32u

struct OsThreadSample {
    u64 time_ns;                            // os_now_ns right after the thread's registers were read
    u32 depth;                              // valid entries of addresses
    u64 addresses[QV_OS_SAMPLE_MAX_DEPTH];  // interrupted instruction first, then one return address per caller
};

struct OsModule {
    u64 base;                           // load address (lowest loaded segment)
    u64 end;                            // end of the highest loaded segment
    u32 build_id_length;                // bytes of build_id; 0 when the module has no build-id note
    u8 build_id[QV_OS_BUILD_ID_MAX];    // the GNU build-id note of the loaded image, zero after its length
    char name[QV_OS_MODULE_NAME_SIZE];  // file name without folder, UTF-8, cut at 255 bytes
};

// Installs the handler of the sampling signal (once; later calls answer the same). 1 when the
// handler is in place.
i32 os_sampling_install(void);
// Interrupts threads of this process with the sampling signal, in the order given, and waits at
// most timeout_us for their handlers to note the time, read the registers and walk the stack into
// buffers prepared in advance; each walk is copied to out[i] (at most max addresses) and
// answered[i] set to 1. No answer (answered[i] 0) for the calling thread, thread 0, a thread that
// is gone, one whose earlier signal is still pending (it blocks the signal) or one that did not
// answer in time (its handler, when it runs later, writes nothing). At most QV_OS_SAMPLE_BATCH
// threads; returns the number of answers.
u32 os_threads_sample(const u32* thread_ids, u32 count, OsThreadSample* out, u8* answered, u32 max, u64 timeout_us);
// The same for one thread: 1 with out filled.
i32 os_thread_sample(u32 thread_id, OsThreadSample* out, u32 max, u64 timeout_us);
// Return addresses of the stack a register set of this process describes, innermost first (the
// instruction pointer first); 0 when rip is 0. Safe in a signal handler.
u32 os_stack_walk_regs(const OsRegisters* regs, u64* out, u32 max);
// The calling thread's own stack: the first address is the return address into the caller of
// this function, then its callers; 0 when max is 0.
u32 os_stack_walk_here(u64* out, u32 max);
// 1 when stack walks use the unwinder's tables (libunwind was found), 0 for frame pointers only.
i32 os_stack_walk_uses_tables(void);
// Moves the calling thread to the real-time scheduling class (first-in first-out, at the lowest
// real-time priority, above every normal thread). 0 on success, else the system's error number (EPERM without the
// capability).
i32 os_thread_set_realtime(void);
// Writes at most capacity loaded modules in the dynamic linker's order (the executable first) and
// returns how many modules there are, which may exceed capacity. A build id is read from the
// image in memory (its note segments), not from its file, which may have been replaced since.
u32 os_module_list(OsModule* out, u32 capacity);
