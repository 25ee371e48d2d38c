// os_crash.h: what the engine leaves behind when it fails. Fatal signals (a fault, an assertion's
// breakpoint, abort), a lane thread the watchdog finds hung, and explicit records (a lost GPU
// device) each produce one ".qvcrash" record: a line-oriented text file with the identity of the
// run, the registers, the stack, the loaded modules and the last 64 KiB of log output. After the
// record, the crash text (a readable report on standard error and in "crashes/crash_*.txt") is
// written, the previous handler is chained, and the signal is raised again with its default
// action. A second fatal signal on the reporting thread (a fault in the crash text or in a chained
// handler) ends the process with the first signal at once, and so does the alarm that cuts short
// a crash text blocked for ten seconds.
// Callers: os_init installs the handlers; the crash reporter arms the writer and supplies the
// context text; the lane watchdog reports hung lanes; the GPU backend makes explicit records.
// Threads: any thread may raise an event; one owner word lets exactly one thread write at a time.
// Never: allocates, formats or logs while writing a record (static buffers, hand-made numbers,
// system calls limited to file writes, reads of the process's own memory and thread signals).
#pragma once

#include "lib/base.h"

#define QV_CRASH_MAX_FRAMES 256
#define QV_CRASH_CONTEXT_SIZE 4096u
#define QV_CRASH_PATH_SIZE 4096u
// Frames the crash text prints, innermost first.
#define QV_CRASH_TEXT_FRAMES 50

// The register context of an event, in the record's order.
struct OsRegisters {
    u64 rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    u64 r8, r9, r10, r11, r12, r13, r14, r15;
    u64 rip;
    u64 rflags;
    u64 fault_error;  // the page-fault error code the kernel reports (bit 1 write, bit 4 fetch)
};

// Arms the record writer with a folder (created with its parents): 1 when armed (also when it
// already was), 0 for a missing or unusable folder, a name of 0 or more than 1023 bytes, a failed
// random draw or paths that do not fit.
i32 os_crash_arm(const char* folder);
// The 32 lowercase hex digits naming the next record; "" before arming.
const char* os_crash_id(void);
// Keeps at most the first 4096 bytes as the context block of later records (a null text or a
// length of 0 empties it); returns the bytes kept. Safe while another thread writes a record.
u32 os_crash_set_context(const char* text, u32 length);
// Keeps the error text (at most 1023 bytes, bytes below 32 as blanks; empty clears it).
void os_crash_set_error(const char* text);
// Nothing on this platform: the crash reporter uploads.
void os_crash_set_upload(const char* endpoint, const char* token);
// Sets the error text from message and writes a record of the calling thread with signal 0 and
// the cause word as its name ("GPU_DEVICE_LOST"). Nonzero when written or when this thread was
// already writing one. A later record of the same process goes to a new file, so an explicit
// record is never replaced by a crash that follows it.
i32 os_crash_record_current(const char* cause, const char* message);
// Writes a "LANE_WATCHDOG" record of another thread of this process, captured while it is held
// in a signal handler; the reporting thread's own context when that fails.
void os_crash_record_thread(u32 thread_id);
// os_crash_record_thread, then abort (which adds no second record).
[[noreturn]] void os_crash_hung_thread(u32 thread_id);
// Unwinds a copy of regs (when given) into the frame array and writes one record when armed.
i32 os_crash_record_write(u32 signal, const char* name, u64 fault_addr, const OsRegisters* regs, u32 thread_id,
                          i32 lane, u32* out_frame_count);
// Installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) on the
// alternate stack, keeping the previous handlers, gives the calling thread its alternate stack
// and marks the process-start time.
void os_crash_signal_install(void);
// Holds another thread of this process in a signal handler, walks its stack into out and lets it
// go; the number of addresses, 0 for the calling thread, thread 0 or a thread that does not answer.
i32 os_thread_stack_capture(u32 thread_id, u64* out, i32 capacity);
// The registers of a signal handler's context (its ucontext_t).
void os_regs_from_ucontext(const void* context, OsRegisters* out);
// Return addresses of the stack that regs describe, innermost first, by the frame-pointer chain
// with checked reads of the process's own memory.
i32 os_stack_unwind(const OsRegisters* regs, u64* out, i32 capacity);
// The lane slot whose thread id is thread_id, -1 when it is not a lane thread.
i32 os_crash_lane_of_thread(u32 thread_id);
// Stable signal names the diagnostics subsystem reads: "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE",
// "SIGABRT", "SIGTRAP", else "SIGNAL".
const char* os_crash_signal_name(i32 signal);

// ---- Crash text (os_crash_text_linux.cpp) ----

struct OsFaultInfo {
    i32 signal;
    i32 code;        // the signal's si_code
    u64 fault_addr;  // the address the fault touched, 0 when none
    const OsRegisters* regs;
    const u64* frames;
    i32 frame_count;
};

// Installs nothing by itself on this platform: the fatal-signal handler calls os_exception_filter
// after the record. Kept so os_init's order reads as the handlers it sets up.
void os_exception_filter_install(void);
// Writes the readable report to standard error and to "crashes/crash_<yyyyMMdd_HHmmss>.txt", or
// when that second's name is taken to "crashes/crash_<yyyyMMdd_HHmmss>_<n>.txt" (n from 2 to 99).
void os_exception_filter(const OsFaultInfo* fault);
// The name the report gives the signal: the same stable names as the record.
const char* os_exception_name(i32 signal);
// Creates the relative folder "crashes"; 1 when it exists afterwards.
i32 os_crash_text_dir_create(void);
// Symbol lookup needs nothing set up here (names come from dladdr and the modules' own symbol
// tables; source lines from their debug information, read when first needed); returns 1.
i32 os_symbols_init(void);
// The stack report for addrs[first .. count-1], cut at capacity; its length.
u64 os_stack_trace_text(char* out, u64 capacity, const u64* addrs, i32 count, i32 first);
