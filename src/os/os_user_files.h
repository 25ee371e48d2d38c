// os_user_files.h: the record of one file the user handed the program (dropped on the window or
// picked in a file dialog). Batches of them, and the drag-hover state, come with the drop-target
// and picker modules; the record lives here so readers such as the asynchronous reads can take one.
// Holds no state and calls nothing.
#pragma once

#include "lib/base.h"

struct OsUserFile {
    const char* name;  // the file-name part inside path
    const char* path;  // terminated UTF-8 with '/' separators
    u64 size;          // bytes
    u32 reserved;      // 0 when the batch is pushed
    i32 folder;        // non-zero when the entry is a folder
};
