// os_init.h: the one-time start of the platform layer and the small state every other platform
// module leans on: clock origins, processor and system descriptions, signal set-up, crash
// handlers, the session log, the per-user folder, the converted command line and the platform's
// own worker pool.
// Callers: the engine's start-up calls os_init before anything else of the platform layer except
// the log; file reads and other platform modules submit pool work.
// Threads: os_init on the main thread before other engine threads exist; queries from any thread.
// Never: tears anything down; the pool, the descriptions and the session file live until exit.
#pragma once

#include "lib/base.h"

struct OsCpuInfo;

struct OsSystemInfo {
    char name[16];     // "Linux"
    char version[64];  // the distribution's PRETTY_NAME and the kernel release, at most 63 bytes
    u64 total_memory;  // physical memory in bytes, 0 when the system does not tell
};

typedef void OsPoolCallback(void* context);

// One-time start: ignores SIGPIPE, marks inherited descriptors close-on-exec, raises the open-file
// soft limit to the hard limit, sets the timer slack to 1 us, calibrates the clocks, gives the
// main thread its alternate signal stack, installs the crash handlers, describes the processor
// and the system, and opens the session log. Later calls return at once.
void os_init(void);
// 1 once os_init has run.
i32 os_initialized(void);
// Only the crash-handler part of os_init (for processes that skip the rest).
void os_crash_handlers_install(void);

// Length of "<local data folder>/<executable base name>[/<name>]" written to out (terminated),
// every level created; 0 on any failure, including a result that does not fit below capacity.
// The local data folder is the one os_local_data_dir gives.
u32 os_user_dir(const char* name, char* out, u32 capacity);
// The local data folder itself (LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share),
// without a trailing slash and without creating anything; its length, or 0 when there is none or
// it does not fit below capacity.
u32 os_local_data_dir(char* out, u32 capacity);
// The account this process runs as, from the password database: its login name and its home
// folder. Each returns the length written (terminated), 0 when unknown or too long.
u32 os_account_name(char* out, u32 capacity);
u32 os_account_home(char* out, u32 capacity);
// The executable's file name without folder and without its last extension; its length, or 0.
u32 os_exe_base_name(char* out, u32 capacity);
// One page block holding a null-terminated array of argument pointers followed by the texts;
// null when an argument is not valid UTF-8 or memory runs out. Free with os_free.
char** os_args_utf8(i32 count, const char* const* args);

const OsSystemInfo* os_system_info(void);
// Reads a small file of the system (/proc, /sys, /etc) into buf with a terminator; the bytes
// read, -1 when it cannot be opened. Text beyond capacity - 1 bytes is left unread.
i64 os_read_small_file(const char* path, char* buf, u32 capacity);
// The machine's identifier from /etc/machine-id; its length, or 0.
i32 os_machine_id(char* out, i32 capacity);
// The path of the active OpenXR runtime's manifest ($XDG_CONFIG_HOME/openxr/1/active_runtime.json,
// else /etc/xdg/openxr/1/active_runtime.json) when that file exists; its length, or 0.
i32 os_openxr_active_runtime(char* out, i32 capacity);
// There is no registry on this platform: empties the buffer and returns 0.
i32 os_registry_read_string(void* root, const char* sub_key, const char* value_name, u32 flags, char* out, i32 capacity,
                            void* scratch_allocator);

u32 os_cpu_count(void);
// -1: the system sets no thread limit.
i32 os_max_threads(void);
// Processors the cgroup's cpu.max allows, rounded up; -1 when there is no quota.
i32 os_cpu_quota(void);
// Nothing on this platform; the frame step and each lane call it once per frame.
void os_per_frame(void);
i32 os_has_touch(void);
i32 os_is_mobile(void);

// Runs callback(context) on the platform's worker pool (at most one worker per processor, started
// as work arrives). 1 when queued; 0 when the queue is full or no worker can start.
i32 os_threadpool_submit(OsPoolCallback* callback, void* context);
// On a pool worker: lower the calling thread's priority below normal (file reads do this first).
void os_threadpool_lower_priority(void);
