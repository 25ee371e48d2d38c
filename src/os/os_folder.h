// os_folder.h: folder-level file system work: creating a folder with its parents, listing,
// copying and removing trees (256 levels at most), symbolic links (a "junction" is an absolute
// symbolic link here), the free space of a volume, and a watcher of up to four folder trees.
// Called from any thread; a watcher is used by one thread at a time.
// Never follows a link while removing a tree: links inside it are removed as links, whatever
// lies behind them stays untouched.
#pragma once

#include "lib/base.h"

struct Allocator;

enum {
    OS_TREE_MAX_DEPTH = 256,  // levels below the starting folder (level 0)
    OS_WATCH_MAX_FOLDERS = 4,
    OS_WATCH_PATH_SIZE = 260,  // bytes of a watched folder's or a change's path, terminator included
    OS_WATCH_BUFFER_SIZE = 65536,
};

// Result of os_list_files and os_list_dirs: "folder/name" texts, array and texts from the caller's
// allocator. A failed listing is {null, 0}.
struct OsPathList {
    char** paths;
    u32 count;
};

enum OsFileChangeKind {
    OS_FILE_CHANGE_MODIFIED = 1,  // also: "something changed, rescan" after lost notifications
    OS_FILE_CHANGE_ADDED = 2,
    OS_FILE_CHANGE_REMOVED = 3,
    OS_FILE_CHANGE_RENAMED = 4,  // both the old and the new name are reported
};

struct OsFileChange {
    u32 kind;
    char path[OS_WATCH_PATH_SIZE];  // "watched folder/relative name", terminated
};

struct OsWatchEntry;

struct OsWatchSlot {
    int fd;  // one notification queue per watched tree
    u32 path_length;
    char path[OS_WATCH_PATH_SIZE];  // the folder as the caller gave it
    OsWatchEntry* watches;          // one per sub-folder, from the watcher's allocator
    u32 watch_count;
    u32 watch_capacity;
    u8 buffer[OS_WATCH_BUFFER_SIZE];
};

struct OsFileWatcher {
    OsWatchSlot slots[OS_WATCH_MAX_FOLDERS];
    u32 count;
    Allocator* allocator;
};

u32 os_directory_create(const char* path);
OsPathList os_list_files(const char* folder, const char* suffix, Allocator* allocator);
OsPathList os_list_dirs(const char* folder, Allocator* allocator);
u32 os_directory_copy(const char* source, const char* destination);
// The follow flag is accepted for callers that pass it; links are never followed out of the tree.
u32 os_directory_remove(const char* folder, u32 follow);
u32 os_directory_delete(const char* folder);
// Removes one empty folder (never its content, never a link); 1 when it was removed.
u32 os_directory_remove_empty(const char* folder);

u32 os_symlink_create(const char* target, const char* link);
u32 os_symlink_remove(const char* path);
u32 os_symlink_read(const char* link, char* buffer, u32 capacity);
u32 os_symlink_probe(const char* folder);
u32 os_junction_create(const char* link, const char* target);
// The absolute path of an existing file or folder with every link, "." and ".." resolved, written
// to buffer (terminated); its length, or 0 (and an empty buffer when capacity is not 0) when the
// path does not exist or the result does not fit below capacity.
u32 os_path_resolve(const char* path, char* buffer, u32 capacity);

u32 os_disk_free(const char* path, u64* out_bytes);

// The allocator must outlive the watcher: sub-folder tables grow through it.
OsFileWatcher* os_file_watcher_create(const char* const* folders, u32 count, Allocator* allocator);
u32 os_file_watcher_wait(OsFileWatcher* watcher, OsFileChange* changes, u32 capacity, u32* out_count);
void os_file_watcher_drain(OsFileWatcher* watcher);
void os_file_watcher_destroy(OsFileWatcher* watcher);
