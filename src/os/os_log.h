// os_log.h: the one log of the process. A line goes to the console (stdout or stderr by level,
// coloured on a terminal), to the session log file, into a 64 KiB in-memory tail that crash
// records quote, and to one optional hook that receives the structured record.
// Any thread may log; lines never interleave because everything after the level check runs under
// one recursive log lock (the hook runs under it too and must return quickly, and may log).
// Never allocates on the log path and never reports failure: write errors are ignored.
//
// Usage: QV_LOG_INFO("os", "opened % (% bytes)", path, size);
#pragma once

#include "lib/base.h"
#include "lib/fmt.h"

enum OsLogLevel {
    OS_LOG_VERBOSE = 0,
    OS_LOG_INFO = 1,
    OS_LOG_WARN = 2,
    OS_LOG_ERROR = 3,
};

#define QV_LOG_TAIL_SIZE 65536u
#define QV_LOG_MESSAGE_SIZE 32768u
#define QV_LOG_LINE_SIZE 32896u
#define QV_LOG_PATH_SIZE 1024u

// What a hook receives. The pointers are valid only during the hook call.
struct OsLogRecord {
    i32 level;
    const char* tag;   // "main" when the caller gave none
    const char* file;  // shortened source path as printed in the line; "" when none
    i32 line;
    const char* message;  // formatted message without prefix or newline
    u32 length;
};

typedef void (*OsLogHook)(const OsLogRecord* record, void* user);

// ---- Writing ----

// Drops the call before formatting when level is below the minimum level. `tag` (may be null) is
// seen by the hook only; `file` may be null.
void os_log(i32 level, const char* tag, const char* pattern, const FmtArgs* args, const char* file, u32 line);
void os_log_untagged(i32 level, const char* pattern, const FmtArgs* args, const char* file, u32 line);

#define QV_LOG(level, tag, pattern, ...) os_log((level), (tag), (pattern), FMT_ARGS(__VA_ARGS__), __FILE__, __LINE__)
#define QV_LOG_VERBOSE(tag, pattern, ...) QV_LOG(OS_LOG_VERBOSE, tag, pattern, __VA_ARGS__)
#define QV_LOG_INFO(tag, pattern, ...) QV_LOG(OS_LOG_INFO, tag, pattern, __VA_ARGS__)
#define QV_LOG_WARN(tag, pattern, ...) QV_LOG(OS_LOG_WARN, tag, pattern, __VA_ARGS__)
#define QV_LOG_ERROR(tag, pattern, ...) QV_LOG(OS_LOG_ERROR, tag, pattern, __VA_ARGS__)

// ---- Settings ----

i32 os_log_get_level(void);
void os_log_set_level(i32 level);
// 0: VERBOSE and INFO on standard output; any other value: on standard error.
void os_log_use_stdout(i32 use_stderr);

// ---- Hook ----

// Installing returns 1, or 0 when a hook is already installed (nothing changes). Removing (null)
// always returns 1 and waits until no call of the old hook is under way.
i32 os_log_hook_set(OsLogHook hook, void* user);
// Hands an already formatted record to the hook alone (no console, file or tail).
void os_log_hook_emit(i32 level, const char* tag, const char* file, i32 line, const char* message, u32 length);

// ---- Tail ring (read without the lock by the crash writer) ----

void os_log_tail_append(const void* bytes, u32 length);
// Copies the tail in write order (oldest first) into out; returns the bytes copied (at most
// QV_LOG_TAIL_SIZE and at most capacity, keeping the newest bytes).
u32 os_log_tail_copy(void* out, u32 capacity);

// ---- Session file ----

// Opens "<per-user folder>/logs/session_<yyyy-MM-dd_HH-mm-ss>.log" (the relative folder "logs"
// when the per-user folder cannot be made), write-through, replacing a file of the same name.
// Called once by platform start-up; returns 1 when a file is open afterwards.
i32 os_log_session_open(void);
// The open session file's path, "" when there is none.
const char* os_log_session_path(void);

// ---- Console ----

// Writes UTF-8 text to a console or file handle. On Linux the handle's integer value is a file
// descriptor; null (0) and -1 are no handle and write nothing.
void os_console_write(void* handle, const void* bytes, u32 length);
void os_console_write_cstr(void* handle, const char* text);

// ---- Expected-error windows (per thread) ----
// Each thread has its own counter: armed by begin, disarmed by end or take. Notes on a thread whose
// counter is not armed count nothing, whatever other threads have armed.

void log_expect_errors_begin(void);
u32 log_expect_errors_end(void);
i32 log_expect_errors_take(void);
i32 log_expect_errors_note(void);
// The counter behind the notes: on the calling thread, when its counter is armed, adds 1 and
// returns 1; otherwise returns 0 and leaves the count as it is.
i32 log_expect_count(void);
