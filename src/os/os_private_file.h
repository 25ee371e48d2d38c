// os_private_file.h: files and folders only their owner may read (whole-file writes created with
// owner-only access, owner-only folders, the same mode for an existing path) and file identity.
// Callers: the launcher (its home folder, device file, invite file); the netcode (a key file).
// Threads: any thread. Never: widens the access of an existing file; follows a link at the last
// name when creating.
#pragma once

#include "lib/base.h"

// Creates or truncates the file with owner-only access (an existing file is narrowed to it) and
// writes all bytes; 1 on success. Anything at the path but a regular file (a named pipe, a
// device) is refused without waiting and gets no byte.
u32 os_write_file_private(const char* path, const void* bytes, u64 size);
// A new folder (its parents must exist) with owner-only access; 1 when made.
u32 os_directory_create_private(const char* path);
// Narrows an existing file or folder to its owner; 1 on success.
u32 os_set_private(const char* path);
// os_read_file_private results.
enum {
    OS_PRIVATE_READ_OK = 0,
    OS_PRIVATE_READ_FAILED = 1,   // missing, not a regular file, or a read error
    OS_PRIVATE_READ_SHARED = 2,   // another user may read or write it, or it is not this user's
    OS_PRIVATE_READ_TOO_BIG = 3,  // more bytes than the buffer holds
};
// A small secret file whole into the caller's buffer, checked on the opened file itself: a regular
// file of this user that nobody else may read or write (mode 0600 or narrower). Nothing is read
// from a shared file; a buffer that was written to is zeroed again on every result but OK.
u32 os_read_file_private(const char* path, void* buffer, u32 capacity, u32* length);
// 1 when both paths name the same file (device and inode).
u32 os_same_file(const char* a, const char* b);
