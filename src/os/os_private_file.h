// os_private_file.h: files and folders only their owner may read (whole-file writes created with
// owner-only access, owner-only folders, the same mode for an existing path) and file identity.
// Callers: the launcher (its home folder, device file, invite file).
// Threads: any thread. Never: widens the access of an existing file; follows a link at the last
// name when creating.
#pragma once

#include "lib/base.h"

// Creates or truncates the file with owner-only access (an existing file is narrowed to it) and
// writes all bytes; 1 on success.
u32 os_write_file_private(const char* path, const void* bytes, u64 size);
// A new folder (its parents must exist) with owner-only access; 1 when made.
u32 os_directory_create_private(const char* path);
// Narrows an existing file or folder to its owner; 1 on success.
u32 os_set_private(const char* path);
// 1 when both paths name the same file (device and inode).
u32 os_same_file(const char* a, const char* b);
