// os_user_files.h: files the user handed the program (dropped on the window, picked in a file
// dialog, or dropped by a scripted command) as batches in 16 slots until the application reads
// them, and the drag-hover state (files dragged over the window: where and how many), real or
// injected by a command.
// Callers: the window's drop target and the engine's drop commands (push, hover), pickers (push),
// the application and its readers (next, done, hover get).
// Threads: any; one lock guards the slots, counters and the real hover state. The injected hover
// state belongs to the main thread.
// Never: keeps more than 16 unread batches (a further push is refused with a WARN); hands out id 0.
#pragma once

#include "lib/base.h"

struct OsUserFile {
    const char* name;  // the file-name part inside path
    const char* path;  // terminated UTF-8 with '/' separators (a scripted drop's '\\' become '/')
    u64 size;          // bytes
    u32 reserved;      // 0 when the batch is pushed
    i32 folder;        // non-zero when the entry is a folder
};

#define OS_USER_FILES_SLOTS 16u

enum OsUserFilesKind {
    OS_USER_FILES_DROP = 0,     // dropped on the window
    OS_USER_FILES_PICKER = 1,   // chosen in a file dialog
    OS_USER_FILES_COMMAND = 2,  // dropped by a scripted command
};

struct OsUserFileBatch {
    u32 id;  // never 0
    i32 kind;
    f32 x, y;  // points in the client area (0, 0 for a picker)
    OsUserFile* entries;
    u32 count;
};

struct OsDragHover {
    i32 active;
    f32 x, y;  // points in the client area
    i32 file_count;
};

void os_user_files_init(void);
// Queues the paths as one batch; folders and sizes may be null (then each path is looked up and
// one that does not exist is skipped). The batch id, or 0 when nothing was kept or all slots hold
// unread batches.
u32 os_user_files_push(i32 kind, f32 x, f32 y, const char* const* paths, const i32* folders, const u64* sizes,
                       u32 count);
bool os_user_files_drop(i32 kind, f32 x, f32 y, const char* const* paths, u32 count);
// Takes the oldest ready batch; false when none.
bool os_user_files_next(OsUserFileBatch* out);
// Frees the batch's slot (id 0 and unknown ids are ignored).
void os_user_files_done(u32 id);

void os_drag_hover_set(i32 active, f32 x, f32 y, i32 file_count);
void os_drag_hover_get(OsDragHover* out);
void os_drag_hover_inject(i32 active, f32 x, f32 y, i32 file_count);
bool os_drag_hover_injected(OsDragHover* out);
