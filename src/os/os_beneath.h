// os_beneath.h: files reached through a relative path that must stay beneath a root folder: every
// name on the way is resolved inside the root and no symbolic link is followed, so a path can
// neither climb out of the root nor be led elsewhere by a link planted in it.
// Callers: the launcher, for every file of an installed game (size checks, hashing, moving a
// verified download into place, removing files a build no longer lists and the folders they
// empty); the zip reader, for every folder, file and link it extracts.
// Threads: any thread; nothing is kept between calls (every call opens and closes what it uses, but
// os_beneath_open_read, whose handle the caller closes).
// Never: follows a symbolic link, accepts an absolute relative path or one with a ".." component, or
// touches anything outside the root. The root folder itself is opened as given.
#pragma once

#include "lib/base.h"
#include "os/os_file.h"

// Bytes read at offset into dst, 0 on any error (a link on the way, a missing file, anything but
// a regular file: a named pipe there never holds the call up).
u32 os_beneath_read_range(const char* root, const char* rel, u64 offset, u32 size, void* dst);
// The file opened for reading with os_file_read_at (close it with os_file_close); null on any
// error, as above.
OsHandle os_beneath_open_read(const char* root, const char* rel);
// exists and size of a regular file beneath root; a link, a folder or a missing file: exists 0.
OsFileInfo os_beneath_info(const char* root, const char* rel);
// Moves the file at `from` (any path) to root/rel, replacing a file there, after making the
// missing folders on the way beneath root; the moved data is on disk when it returns 1.
u32 os_beneath_move_in(const char* from, const char* root, const char* rel);
u32 os_beneath_delete(const char* root, const char* rel);
// Removes the folders on the way to root/rel that are empty, the deepest first, up to the first
// that is not (or is a link, or missing); the root itself stays. The count removed.
u32 os_beneath_remove_empty_folders(const char* root, const char* rel);
u32 os_beneath_set_executable(const char* root, const char* rel);
// Makes root/rel and every missing folder on the way beneath root (a trailing '/' is allowed).
u32 os_beneath_directory_create(const char* root, const char* rel);
// Writes root/rel whole (made, or replaced in place), making the folders on the way beneath
// root. The file gets read and write bits only (0666 less the umask): a file that was there loses
// its execute, set-id and sticky bits. A link at rel is not followed: the write fails.
u32 os_beneath_write_file(const char* root, const char* rel, const void* bytes, u64 size);
// A symbolic link at root/rel to target (which is not looked at), folders made on the way.
u32 os_beneath_symlink_create(const char* root, const char* rel, const char* target);
