// os_pipe.h: byte transport between processes and the process's own standard streams: pipes a
// parent makes for a child, reads that never block (for frame loops), standard input polled,
// read to its end or read as one terminal line, writes to standard output and error, and the
// Ctrl+C / Ctrl+Break handler.
// A pipe end is used by one thread at a time. The console callback runs on a thread of the
// platform layer's own, concurrently with the rest of the process.
// Never leaves a descriptor open across exec: a child gets only what a start hands it.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"
#include "os/os_file.h"

struct Allocator;

enum {
    OS_PIPE_BUFFER_SIZE = 65536,
    OS_CONSOLE_LINE_SCRATCH = 8192,
};

// os_read_console_line results.
enum {
    OS_CONSOLE_LINE_OK = 0,
    OS_CONSOLE_LINE_TIMEOUT = 1,
    OS_CONSOLE_LINE_FAILED = 2,  // read failed or the line was empty
    OS_CONSOLE_LINE_NOT_CONSOLE = 3,
};

// Events passed to the console callback.
enum {
    OS_CONSOLE_CTRL_C = 0,
    OS_CONSOLE_CTRL_BREAK = 1,  // Ctrl+\ on a terminal
};

typedef void OsConsoleHandler(u32 event);

// ---- Pipes ----

// The read end is the caller's; child_value is the write end's value, for a child started with
// it as its extra pipe (os_process_start_ex).
u32 os_pipe_create(OsHandle* read_end, OsHandle* write_end, u64* child_value);
void os_pipe_close(OsHandle* handle);
// Never blocks: only what is already waiting is read.
u32 os_pipe_read(OsHandle handle, void* buffer, u32 capacity);
// ended is 1 when the handle is null or the writing end is closed and nothing is left.
u32 os_pipe_read_ex(OsHandle handle, void* buffer, u32 capacity, u32* ended);
// One blocking write; 1 only when all bytes went.
u32 os_pipe_write(OsHandle handle, const void* bytes, u32 size);
// Switches the pipe to non-blocking writes, then writes what the pipe takes now.
u32 os_pipe_write_nowait(OsHandle handle, const void* bytes, u32 size, u32* written);
OsHandle os_handle_from_value(u64 value);

// ---- Standard streams and the console ----

u32 os_stdin_read(void* buffer, u32 capacity, u32* ended);
// 1 when standard input is a pipe or a socket: a stream another process writes and closes (a
// terminal, a device or a file is not).
u32 os_stdin_is_stream(void);
// The whole of standard input, NUL-terminated (not counted in size).
OsFileData os_stdin_read_all(Allocator* allocator);
// One line typed at the terminal, without its line end, NUL-terminated in the allocator. The
// scratch that held the typed bytes is zeroed before it is released.
u32 os_read_console_line(Allocator* allocator, u32 milliseconds, String* line);
void os_stdout_write(const void* bytes, u32 size);
void os_stderr_write(const void* bytes, u32 size);
// Installs (non-null) or removes (null) the process's one Ctrl+C / Ctrl+Break callback. While
// none is installed those keys have their default effect.
u32 os_set_console_handler(OsConsoleHandler* handler);
