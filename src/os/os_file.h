// os_file.h: synchronous file operations of the platform layer: whole-file reads and writes, append
// slots, ranged reads, rename (the atomic replace), copy, delete, queries, lock files and the
// opaque `OsHandle` that files, pipes and child processes hand out.
// Called from any thread by every subsystem that touches files. Paths are UTF-8, '/' separated,
// relative to the current folder when not absolute; '\' is an ordinary name byte here.
// Never retries, never follows a failure with a second attempt, never writes a file half-way
// on purpose: callers that need all-or-nothing write "%.tmp" and move it with os_rename_file.
#pragma once

#include "lib/base.h"

struct Allocator;

// A descriptor of the platform layer (file, pipe end, lock file) as a pointer-sized value.
// Null means "no handle"; otherwise the value is the descriptor number plus one, so that
// descriptor 0 (standard input) is still a valid handle. The decimal value is what a parent
// passes to a child, which turns it back with os_handle_from_value.
typedef struct OsHandleOpaque* OsHandle;

static inline OsHandle os_handle_from_fd(int fd) {
    return fd < 0 ? (OsHandle)0 : (OsHandle)(uintptr_t)(fd + 1);
}
static inline int os_handle_fd(OsHandle h) {
    return h ? (int)((uintptr_t)h - 1) : -1;
}

// Result of whole-file reads. A failed read leaves size 0 and ok 0.
struct OsFileData {
    u32 size;
    void* data;
    u32 ok;  // 1 when the whole file was read
};

struct OsFileInfo {
    u64 last_write_us;  // microseconds since 1970-01-01 UTC
    u32 exists;
    u64 size;
};

// One of four process-wide append slots; the caller holds the pointer from open to close.
struct OsAppendFile {
    OsHandle handle;
    u32 in_use;  // accessed atomically
};

enum {
    OS_APPEND_SLOTS = 4,
    OS_FILE_HASH_CHUNK = 65536,
};

// Attribute bits of os_file_attributes (the values other tools of the engine know them by).
enum {
    OS_FILE_ATTRIBUTE_READONLY = 0x1,
    OS_FILE_ATTRIBUTE_HIDDEN = 0x2,  // names that begin with '.'
    OS_FILE_ATTRIBUTE_DIRECTORY = 0x10,
    OS_FILE_ATTRIBUTE_NORMAL = 0x80,          // only when no other bit is set
    OS_FILE_ATTRIBUTE_REPARSE_POINT = 0x400,  // a symbolic link
};
#define OS_FILE_ATTRIBUTES_INVALID 0xFFFFFFFFu

// os_lock_file results.
enum {
    OS_LOCK_OK = 0,
    OS_LOCK_HELD = 1,
    OS_LOCK_ERROR = 2,
};

// Whole files.
OsFileData os_read_file(const char* path, Allocator* allocator);
u32 os_read_file_range(const char* path, u64 offset, u32 size, void* dst);
u32 os_write_file(const char* path, const void* bytes, u64 size);

// Files kept open for ranged reads, one open for many reads. os_file_read_at returns the bytes
// read (fewer at the end of the file), 0 on an error; os_file_close takes null and clears the
// handle.
OsHandle os_file_open_read(const char* path);
u32 os_file_read_at(OsHandle file, u64 offset, u32 size, void* dst);
void os_file_close(OsHandle* file);

// Append slots. os_append_open creates or truncates the file; os_append_create only makes a new
// one: a name already taken (any file or link there) is left alone, null with *exists 1 and
// nothing logged.
OsAppendFile* os_append_open(const char* path);
OsAppendFile* os_append_create(const char* path, u32* exists);
u32 os_append_write(OsAppendFile* file, const void* bytes, u32 size);
void os_append_close(OsAppendFile* file);

// Moving, copying, deleting. os_rename_file returns once the move and the moved file's data
// are on disk (the atomic replace of the engine). os_copy_file writes a new file beside the
// destination (".qv-copy-<pid>-<n>", the source's mode) that replaces it by name once whole: a
// failed copy leaves the destination as it was, and a replaced one is a new file (a link there
// is replaced, not followed). Onto the source itself or a folder, or from anything but a regular
// file (a folder, a pipe, a device): refused.
u32 os_rename_file(const char* from, const char* to);
// Swaps the names of two existing files or folders in one step, so that each name holds one of
// the two whole at every moment; 1 once the swap is on disk. 0 and nothing changed when either is
// missing or the file system cannot swap (the caller then moves them one after the other).
u32 os_exchange_paths(const char* a, const char* b);
// Writes the data of every file on the file system holding `path` to disk: what a job wrote before
// one rename makes it what is kept. 1 once on disk, 0 when the path cannot be opened or the system
// reports a write error.
u32 os_sync_file_system(const char* path);
u32 os_copy_file(const char* from, const char* to);
u32 os_file_copy(const char* from, const char* to);
u32 os_delete_file(const char* path);
u32 os_file_hard_link(const char* existing, const char* new_path);

// Queries. exists/is_directory/info/size describe what a link points to; attributes and
// is_symlink describe the link itself.
u32 os_file_exists(const char* path);
u32 os_is_directory(const char* path);
OsFileInfo os_file_info(const char* path);
u64 os_file_size(const char* path);
u32 os_file_attributes(const char* path);
u32 os_is_symlink(const char* path);
u32 os_file_in_use(const char* path);
u32 os_set_file_time(const char* path, u64 unix_us);
u32 os_set_executable(const char* path);
u64 os_file_hash(const char* path, u32* ok);

// Lock files: the byte at 2^30, beyond any content, is locked, so the file's content stays usable.
// A lock belongs to its handle: a second handle in the same process is refused too.
u32 os_lock_file(const char* path, OsHandle* out_handle, u32 wait);
u32 os_lock_file_exclusive(const char* path, OsHandle* out_handle);
u32 os_lock_file_wait(const char* path, OsHandle* out_handle);
void os_unlock_file(OsHandle* handle);

u32 os_max_open_files(void);
// Raises the process's soft limit on open descriptors to its hard limit; the soft limit now in
// force (all ones when unlimited).
u32 os_open_files_raise(void);
// Descriptors the process has open now (0 when that cannot be read).
u32 os_open_files_count(void);

// The path as UTF-16 from the allocator (invalid UTF-8 becomes U+FFFD), NUL-terminated.
// Nothing on this platform needs it for file calls; it serves code that stores UTF-16 names.
u16* os_path_to_utf16(const char* path, Allocator* allocator);
