// os_shell.h: hand-offs to the desktop: shortcuts (freedesktop `.desktop` entries), the known
// folders, moving to the trash, start-at-login entries, the error box, the clipboard, and opening
// an editor, a terminal, a path or a web address with the user's programs.
// Any thread may call these; nothing is kept between calls. Exception: while the program's window
// is open, the clipboard pair speaks X selections on the window's connection and belongs to the
// window's thread (the main thread), and the window keeps the text it offers.
// Never passes text through a shell: helper programs (xdg-open, the terminal, the clipboard
// tools, the dialog) are started with an argument vector, and only http and https addresses are
// opened.
#pragma once

#include "lib/base.h"

enum OsKnownDir {
    OS_KNOWN_DIR_PROGRAMS = 0,        // where application entries go: $XDG_DATA_HOME/applications
    OS_KNOWN_DIR_DESKTOP = 1,         // XDG_DESKTOP_DIR of the user's folders
    OS_KNOWN_DIR_LOCAL_APP_DATA = 2,  // $XDG_DATA_HOME, else ~/.local/share
};

enum {
    OS_SHORTCUT_PATH_UNITS = 1024,  // target, arguments, folder and icon, in UTF-16 units
    OS_SHORTCUT_DESCRIPTION_UNITS = 256,
};

// Writes a `.desktop` entry (a path ending in ".lnk" is written as ".desktop" instead) that starts
// target with the arguments (one command line, split by the Windows rules) in the working
// folder. The icon is a PNG: the icon path itself when it ends in ".png", else the PNG of the same
// name beside it when one is there. The entry is written whole or not at all.
bool os_create_shortcut(const char* shortcut_path, const char* target, const char* arguments,
                        const char* working_folder, const char* description, const char* icon_source);
u32 os_known_dir(i32 kind, char* buffer, u32 capacity);
// Moves a file or folder into the user's trash with its `.trashinfo` record.
bool os_trash(const char* path);
// Login entries are `<name>.desktop` files in $XDG_CONFIG_HOME/autostart; names holding '/' are
// refused.
bool os_autostart_enabled(const char* name);
bool os_autostart_set(const char* name, const char* command_line, bool enable);
// A modal error dialog when a desktop is there, else the text on standard error; returns once
// the user closed the dialog.
void os_error_box(const char* title, const char* message);
// The clipboard as UTF-8: the CLIPBOARD selection through the window when one is open, else the
// desktop's clipboard tools. get cuts at a character boundary to fit the capacity.
u32 os_clipboard_get(char* buffer, u32 capacity);
bool os_clipboard_set(const char* text, u32 length);
bool os_open_editor(const char* editor, const char* folder);
bool os_open_terminal(const char* folder, const char* command);
bool os_open_path(const char* path);
// Only http:// and https:// addresses are opened.
bool os_open_url(const char* url);

// The text of one Exec= key: each argument quoted by the desktop-entry rules where it needs it,
// then escaped as a desktop-entry string value. Returns false when it does not fit.
bool os_desktop_exec_quote(const char* const* argv, u32 argc, char* buffer, u32 capacity);
