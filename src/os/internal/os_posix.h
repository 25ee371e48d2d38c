// os_posix.h: descriptor and environment helpers shared by the platform layer's file,
// folder, pipe, process and read modules on POSIX systems. Only sources under src/os/ include it.
// Every descriptor helper retries EINTR itself and never logs; callers decide what a failure means.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

struct OsEnvPair;
struct pollfd;

// open() with O_CLOEXEC always added: no descriptor of ours leaks into a child by accident.
int os_fd_open(const char* path, int flags, int mode);
void os_fd_close(int fd);
// Opens path for reading (with the extra flags) without waiting for a writer, as a named pipe
// would make a plain open wait for ever; the descriptor may be non-blocking. A regular file under
// another process's lease is waited for, as any reader's open waits.
int os_fd_open_read_no_wait(const char* path, int flags);
// 1 only when every byte went out.
u32 os_fd_write_all(int fd, const void* bytes, u64 size);
// poll() whose timeout holds across signals: after a handled signal it waits again for what is left
// of timeout_ms (< 0: no timeout). Restarting with the whole timeout would let a thread that takes
// signals often, as the CPU profiler's samples come, wait on and on. poll's result otherwise.
int os_fd_poll(struct pollfd* fds, u32 count, i64 timeout_ms);
// Reads up to size bytes at offset until end of file; error receives errno of a failed read.
u64 os_fd_pread_all(int fd, void* dst, u64 size, u64 offset, int* error);
// Flushes the folder entry that names path, so a rename or creation there survives a crash.
u32 os_fsync_folder_of(const char* path);

// A child's environment as a null-terminated "NAME=VALUE" array from the allocator: the process's
// environment (with the engine's own settings), then the pairs in order and the extra variable,
// each replacing an inherited variable of the same name; pairs with a null value only remove.
// Null (logged) when a name is empty, holds '=', is not valid UTF-8 or is given twice; null when
// the allocator fails.
char** os_env_block(Allocator* allocator, const OsEnvPair* pairs, u32 pair_count, const char* extra_name,
                    const char* extra_value);

// Scratch memory of its own for one call: a reserved arena and an allocator over it. Used where
// the caller's thread may have no context (and so only a small temporary arena) and the text
// handled (command lines, environments, tool output) may be large.
struct OsScratchArena {
    Arena* arena;
    Allocator allocator;
};
bool os_scratch_arena_begin(OsScratchArena* scratch, u64 reserve);
void os_scratch_arena_end(OsScratchArena* scratch);
