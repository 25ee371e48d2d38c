// os_pick.h: the desktop's open-file and choose-folder dialogs: blocking single picks, a polled
// single pick and a polled multi-file pick whose files arrive as a user-files batch
// (os_user_files.h). The dialog is the desktop portal's FileChooser (org.freedesktop.portal.Desktop
// on the session bus) where one runs, else `zenity`, else `kdialog`; with none of them a pick
// fails with the step "finding a file dialog" (logged like any failed step).
// Every dialog runs on a thread made for it; the polled forms leave the caller free meanwhile.
// Callers: engine services; tests.
// Threads: the blocking forms from any thread; each polled form is meant for one thread. One
// single pick and one multi-file pick may be open at once; starting a second of the same form
// fails silently.
// Never: runs a shell (zenity and kdialog get an argument vector); logs a cancelled dialog.
#pragma once

#include "lib/base.h"

enum {
    OS_PICK_OUTPUT_BYTES = 98302,  // the polled single pick's path buffer, terminator included
};

// os_pick_poll and pick_files results.
enum {
    OS_PICK_NONE = 0,    // nothing started, or its outcome was already taken
    OS_PICK_OPEN = 1,    // the dialog is still open
    OS_PICK_PICKED = 2,  // a pick was made and delivered
    OS_PICK_FAILED = 3,  // cancelled, failed or not deliverable (failures and overlong paths are logged)
};

// Filters are a display name and a pattern list ("*.png;*.jpg"); both must be given to apply.
// Paths come back as UTF-8.
bool pick_file(const char* title, const char* initial_folder, const char* filter_name, const char* filter_pattern,
               char* out, u32 capacity);
bool pick_folder(const char* title, const char* initial_folder, char* out, u32 capacity);

bool pick_begin(const char* title, const char* initial_folder, i32 file_mode, const char* filter_name,
                const char* filter_pattern);
bool pick_file_begin(const char* title, const char* initial_folder, const char* filter_name,
                     const char* filter_pattern);
bool pick_folder_begin(const char* title, const char* initial_folder);
// On OS_PICK_PICKED the path is in out (it must be shorter than capacity).
i32 os_pick_poll(char* out, u32 capacity);

struct OsPickFilesRequest {
    const char* title;
    const char* filter_name;
    const char* filter_pattern;
    i32 multi_select;  // non-zero: several files may be chosen
};

bool pick_files_begin(const OsPickFilesRequest* request);
// *out_batch is 0 unless the result is OS_PICK_PICKED, when it names the user-files batch (kind
// OS_USER_FILES_PICKER) holding the chosen files.
i32 pick_files(u32* out_batch);
