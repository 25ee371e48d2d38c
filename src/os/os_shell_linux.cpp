// Desktop integration over the freedesktop conventions. See os_shell.h.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/utf8.h"
#include "os/internal/os_posix.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_shell.h"
#include "os/os_time.h"
#include "os/os_window.h"

static const u32 PATH_CAP = 4096;

// ---- Small helpers ----

// UTF-16 units of a UTF-8 text (invalid bytes count as one unit each, as U+FFFD would).
static u32 utf16_length(const char* text) {
    return utf8_to_utf16(text, cstr_len(text), nullptr, 0);
}

// The user's home folder: $HOME, else the password database.
static bool home_dir(char* buffer, u32 capacity) {
    if (os_env_get("HOME", buffer, capacity) > 0) return true;
    return os_account_home(buffer, capacity) > 0;
}

// $VAR when set and absolute, else home + "/" + fallback.
static bool xdg_dir(const char* var, const char* fallback, char* buffer, u32 capacity) {
    if (os_env_get(var, buffer, capacity) > 0 && buffer[0] == '/') return true;
    char home[PATH_CAP];
    if (!home_dir(home, sizeof home)) return false;
    StringBuilder sb;
    sb_init(&sb, buffer, capacity);
    return sb_fmt(&sb, "%/%", FMT_ARGS(home, fallback)) == 0;
}

// Writes text to path whole or not at all: a temporary file moved over the target. Each call
// claims a temporary name of its own, so callers writing the same entry at once each replace it
// whole instead of writing into one another's file.
static bool write_replace(const char* path, const char* text, u32 length, bool executable) {
    static std::atomic<u32> counter{0};
    char tmp[PATH_CAP];
    StringBuilder sb;
    sb_init(&sb, tmp, sizeof tmp);
    if (sb_fmt(&sb, "%.%-%.tmp", FMT_ARGS(path, os_process_id(), counter.fetch_add(1))) != 0) return false;
    int fd = os_fd_open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    bool written = os_fd_write_all(fd, text, length);
    os_fd_close(fd);
    if (!written) {
        os_delete_file(tmp);
        return false;
    }
    if (executable) os_set_executable(tmp);
    if (!os_rename_file(tmp, path)) {
        os_delete_file(tmp);
        return false;
    }
    return true;
}

// Appends text escaped as a desktop-entry string value. Readers drop the blanks after '=', so a
// leading space is written as "\s".
static i32 append_entry_string(StringBuilder* sb, const char* text) {
    i32 r = 0;
    for (const char* p = text; *p; p++) {
        switch (*p) {
            case ' ':
                r |= sb_append_cstr(sb, p == text ? "\\s" : " ");
                break;
            case '\\':
                r |= sb_append_cstr(sb, "\\\\");
                break;
            case '\n':
                r |= sb_append_cstr(sb, "\\n");
                break;
            case '\t':
                r |= sb_append_cstr(sb, "\\t");
                break;
            case '\r':
                r |= sb_append_cstr(sb, "\\r");
                break;
            default:
                r |= sb_append_char(sb, *p);
        }
    }
    return r;
}

bool os_desktop_exec_quote(const char* const* argv, u32 argc, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return false;
    buffer[0] = 0;
    // Built in two steps: the quoted command line, then its escaping as a string value.
    char quoted[8192];
    StringBuilder q;
    sb_init(&q, quoted, sizeof quoted);
    i32 r = 0;
    for (u32 i = 0; i < argc; i++) {
        const char* arg = argv[i];
        if (i) r |= sb_append_char(&q, ' ');
        bool needs = arg[0] == 0 || strpbrk(arg, " \t\n\"'\\><~|&;$*?#`()") != nullptr;
        if (needs) r |= sb_append_char(&q, '"');
        for (const char* p = arg; *p; p++) {
            if (*p == '%') r |= sb_append_char(&q, '%');  // "%%" is a literal percent sign
            if (needs && (*p == '"' || *p == '`' || *p == '$' || *p == '\\')) r |= sb_append_char(&q, '\\');
            r |= sb_append_char(&q, *p);
        }
        if (needs) r |= sb_append_char(&q, '"');
    }
    if (r != 0) return false;
    StringBuilder out;
    sb_init(&out, buffer, capacity);
    if (append_entry_string(&out, quoted) != 0) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

// The Exec= value of a program and its arguments given as one Windows-style command line.
static bool exec_value(const char* program, const char* arguments, char* buffer, u32 capacity) {
    OsScratchArena scratch;
    if (!os_scratch_arena_begin(&scratch, QV_MB(16))) return false;
    Allocator& a = scratch.allocator;
    u32 argc = 0;
    char** args = nullptr;
    // The arguments text holds no program name: split it behind a placeholder one.
    if (arguments) {
        StringBuilder sb = sb_create(cstr_len(arguments) + 4, &a);
        sb_append_cstr(&sb, "x ");
        sb_append_cstr(&sb, arguments);
        args = os_command_line_split(sb_cstr(&sb), &a, &argc);
    }
    const char** argv = (const char**)a.alloc(a.user, (u64)(argc + 1) * sizeof(char*), 16, 1);
    argv[0] = program;
    for (u32 i = 1; i < argc; i++) argv[i] = args[i];
    bool ok = os_desktop_exec_quote(argv, argc ? argc : 1, buffer, capacity);
    os_scratch_arena_end(&scratch);
    return ok;
}

// ---- Shortcuts ----

bool os_create_shortcut(const char* shortcut_path, const char* target, const char* arguments,
                        const char* working_folder, const char* description, const char* icon_source) {
    if (!shortcut_path || !target) return false;
    if (utf16_length(target) + 1 > OS_SHORTCUT_PATH_UNITS) {
        QV_LOG_ERROR("os", "os_create_shortcut: target path too long");
        return false;
    }
    // Desktops read no value that is not UTF-8: with such a target, arguments or folder the entry
    // would not start, or start in another folder.
    auto utf8 = [](const char* text) { return !text || os_utf8_valid(text, cstr_len(text)); };
    if (!utf8(target) || !utf8(arguments) || !utf8(working_folder)) {
        QV_LOG_ERROR("os", "os_create_shortcut: target, arguments or folder not UTF-8");
        return false;
    }
    // Optional fields that do not fit are left out, as a shortcut still works without them.
    auto fits = [&](const char* text, u32 units) { return text && utf8(text) && utf16_length(text) + 1 <= units; };
    if (!fits(arguments, OS_SHORTCUT_PATH_UNITS)) arguments = nullptr;
    if (!fits(working_folder, OS_SHORTCUT_PATH_UNITS)) working_folder = nullptr;
    if (!fits(description, OS_SHORTCUT_DESCRIPTION_UNITS)) description = nullptr;
    if (!fits(icon_source, OS_SHORTCUT_PATH_UNITS)) icon_source = nullptr;
    if (utf16_length(shortcut_path) + 1 > OS_SHORTCUT_PATH_UNITS) {
        QV_LOG_ERROR("os", "os_create_shortcut: lnk path too long");
        return false;
    }
    char path[PATH_CAP];
    StringBuilder ps;
    sb_init(&ps, path, sizeof path);
    u32 len = cstr_len(shortcut_path);
    if (len >= 4 && cstr_ends_with_nocase(shortcut_path, ".lnk")) {
        sb_append(&ps, shortcut_path, len - 4);
        sb_append_cstr(&ps, ".desktop");
    } else {
        sb_append_cstr(&ps, shortcut_path);
    }
    // The entry's name is the shortcut file's name without its extension.
    const char* base = cstr_find_last_char(path, '/');
    base = base ? base + 1 : path;
    char name[256];
    u32 name_len = cstr_copy(name, base, sizeof name);
    const char* dot = cstr_find_last_char(name, '.');
    if (dot && dot != name) name[dot - name] = 0;
    (void)name_len;

    char icon[PATH_CAP];
    icon[0] = 0;
    if (icon_source) {
        if (cstr_ends_with_nocase(icon_source, ".png")) {
            cstr_copy(icon, icon_source, sizeof icon);
        } else {
            StringBuilder is;
            sb_init(&is, icon, sizeof icon);
            const char* slash = cstr_find_last_char(icon_source, '/');
            const char* idot = cstr_find_last_char(icon_source, '.');
            u32 stem = idot && (!slash || idot > slash) ? (u32)(idot - icon_source) : cstr_len(icon_source);
            sb_append(&is, icon_source, stem);
            if (sb_append_cstr(&is, ".png") != 0 || !os_file_exists(icon)) icon[0] = 0;
        }
    }

    char exec[8192];
    if (!exec_value(target, arguments, exec, sizeof exec)) {
        QV_LOG_ERROR("os", "os_create_shortcut: target path too long");
        return false;
    }
    char text[16384];
    StringBuilder sb;
    sb_init(&sb, text, sizeof text);
    i32 r = sb_append_cstr(&sb, "[Desktop Entry]\nType=Application\nVersion=1.5\nName=");
    r |= append_entry_string(&sb, name);
    if (description) {
        r |= sb_append_cstr(&sb, "\nComment=");
        r |= append_entry_string(&sb, description);
    }
    r |= sb_fmt(&sb, "\nExec=%\n", FMT_ARGS(exec));
    if (working_folder && working_folder[0]) {
        r |= sb_append_cstr(&sb, "Path=");
        r |= append_entry_string(&sb, working_folder);
        r |= sb_append_char(&sb, '\n');
    }
    if (icon[0]) {
        r |= sb_append_cstr(&sb, "Icon=");
        r |= append_entry_string(&sb, icon);
        r |= sb_append_char(&sb, '\n');
    }
    r |= sb_append_cstr(&sb, "Terminal=false\n");
    // Desktops start entries placed on the desktop only when they are executable.
    if (r != 0 || !write_replace(path, sb_cstr(&sb), (u32)sb_len(&sb), true)) {
        QV_LOG_ERROR("os", "os_create_shortcut: IPersistFile_Save failed (hr %)", fmt_arg_hex((u64)errno));
        return false;
    }
    return true;
}

// ---- Known folders ----

// XDG_DESKTOP_DIR from the user's folder list: a line XDG_DESKTOP_DIR="$HOME/Desktop" or an
// absolute path; $HOME/Desktop when the list does not say.
static bool desktop_dir(char* buffer, u32 capacity) {
    char home[PATH_CAP], config[PATH_CAP], list_path[PATH_CAP];
    if (!home_dir(home, sizeof home) || !xdg_dir("XDG_CONFIG_HOME", ".config", config, sizeof config)) return false;
    fmt_buf(list_path, sizeof list_path, "%/user-dirs.dirs", FMT_ARGS(config));
    char text[8192];
    u32 n = os_read_file_range(list_path, 0, sizeof text - 1, text);
    text[n] = 0;
    StringBuilder sb;
    sb_init(&sb, buffer, capacity);
    LineIterator it;
    TextLine line;
    line_iter_init(&it, text, n);
    static const char KEY[] = "XDG_DESKTOP_DIR=\"";
    while (line_iter_next(&it, &line)) {
        if (line.len < sizeof KEY || memcmp(line.value, KEY, sizeof KEY - 1) != 0) continue;
        const char* v = line.value + sizeof KEY - 1;
        u32 vlen = line.len - (sizeof KEY - 1);
        if (vlen == 0 || v[vlen - 1] != '"') continue;
        vlen--;
        u32 from = 0;
        if (vlen >= 5 && memcmp(v, "$HOME", 5) == 0) {
            if (sb_append_cstr(&sb, home) != 0) return false;
            from = 5;
        } else if (v[0] != '/') {
            continue;
        }
        // The path is shell-escaped: a backslash stands before '$', '\\', '"' or '`' of the name.
        i32 r = 0;
        for (u32 i = from; i < vlen; i++) r |= sb_append_char(&sb, v[i] == '\\' && i + 1 < vlen ? v[++i] : v[i]);
        return r == 0;
    }
    return sb_fmt(&sb, "%/Desktop", FMT_ARGS(home)) == 0;
}

u32 os_known_dir(i32 kind, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    char path[PATH_CAP];
    bool ok;
    if (kind == OS_KNOWN_DIR_DESKTOP) {
        ok = desktop_dir(path, sizeof path);
    } else if (kind == OS_KNOWN_DIR_LOCAL_APP_DATA) {
        ok = xdg_dir("XDG_DATA_HOME", ".local/share", path, sizeof path);
    } else {
        char data[PATH_CAP];
        ok = xdg_dir("XDG_DATA_HOME", ".local/share", data, sizeof data) &&
             fmt_buf(path, sizeof path, "%/applications", FMT_ARGS(data)) + 1 < sizeof path;
    }
    if (!ok) {
        QV_LOG_ERROR("os", "os_known_dir: no home folder for kind %", kind);
        return 0;
    }
    u32 n = cstr_len(path);
    if (n + 1 > capacity) {
        QV_LOG_ERROR("os", "os_known_dir: path too long for buffer");
        return 0;
    }
    memcpy(buffer, path, n + 1);
    return n;
}

// ---- Trash ----

// Percent-encodes a path for a .trashinfo Path= key: unreserved bytes and '/' stay.
static i32 append_uri_path(StringBuilder* sb, const char* path) {
    static const char HEX[] = "0123456789ABCDEF";
    i32 r = 0;
    for (const u8* p = (const u8*)path; *p; p++) {
        u8 c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            r |= sb_append_char(sb, (char)c);
        } else {
            char esc[3] = {'%', HEX[c >> 4], HEX[c & 15]};
            r |= sb_append(sb, esc, 3);
        }
    }
    return r;
}

// Moves without ever replacing what is at the target.
static bool move_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a claimed, still free name is the best we can check.
    return os_file_attributes(to) == OS_FILE_ATTRIBUTES_INVALID && rename(from, to) == 0;
}

bool os_trash(const char* path) {
    bool ok = false;
    char full[PATH_CAP], data[PATH_CAP], files[PATH_CAP], info[PATH_CAP];
    if (path && path[0] && xdg_dir("XDG_DATA_HOME", ".local/share", data, sizeof data)) {
        // The absolute path of the item itself (a link is trashed as the link).
        // A path that cannot be named whole is refused: cut short, it would name another item.
        StringBuilder fs;
        sb_init(&fs, full, sizeof full);
        i32 named = 0;
        if (path[0] != '/') {
            char cwd[PATH_CAP];
            named = getcwd(cwd, sizeof cwd) ? sb_fmt(&fs, "%/", FMT_ARGS(cwd)) : -1;
        }
        named |= sb_append_cstr(&fs, path);
        u32 flen = (u32)sb_len(&fs);
        while (flen > 1 && full[flen - 1] == '/') full[--flen] = 0;
        const char* base = cstr_find_last_char(full, '/');
        base = base ? base + 1 : full;
        struct stat st;
        fmt_buf(files, sizeof files, "%/Trash/files", FMT_ARGS(data));
        fmt_buf(info, sizeof info, "%/Trash/info", FMT_ARGS(data));
        if (named == 0 && base[0] && lstat(full, &st) == 0 && os_directory_create(files) && os_directory_create(info)) {
            // Claim a free name by creating its info file exclusively, then move the item.
            for (u32 i = 1; i < 10000 && !ok; i++) {
                char name[512], info_path[PATH_CAP], target[PATH_CAP];
                if (i == 1)
                    fmt_buf(name, sizeof name, "%", FMT_ARGS(base));
                else
                    fmt_buf(name, sizeof name, "%.%", FMT_ARGS(base, i));
                // A record or item name cut to fit would part the two: the item then lies in the
                // trash without a record that leads back to it.
                i32 cut_info = 0, cut_target = 0;
                fmt_write(info_path, sizeof info_path, "%/%.trashinfo", FMT_ARGS(info, name), &cut_info);
                fmt_write(target, sizeof target, "%/%", FMT_ARGS(files, name), &cut_target);
                if (cut_info || cut_target) break;
                int fd = os_fd_open(info_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (fd < 0) {
                    if (errno == EEXIST) continue;
                    break;
                }
                char text[PATH_CAP * 3 + 128];
                StringBuilder sb;
                sb_init(&sb, text, sizeof text);
                time_t now = time(nullptr);
                struct tm local;
                localtime_r(&now, &local);
                FmtDateTime dt = {(u32)local.tm_year + 1900, (u32)local.tm_mon + 1, (u32)local.tm_mday,
                                  (u32)local.tm_hour,        (u32)local.tm_min,     (u32)local.tm_sec};
                i32 r = sb_append_cstr(&sb, "[Trash Info]\nPath=");
                r |= append_uri_path(&sb, full);
                r |= sb_fmt(&sb, "\nDeletionDate=%\n", FMT_ARGS(fmt_arg_date(dt, "yyyy-MM-ddTHH:mm:ss")));
                bool written = r == 0 && os_fd_write_all(fd, text, sb_len(&sb));
                os_fd_close(fd);
                if (written && move_no_replace(full, target)) {
                    ok = true;
                } else {
                    os_delete_file(info_path);
                    if (!written) break;
                    if (errno == EXDEV) break;  // another file system: no home trash for it
                }
            }
        }
    }
    if (!ok) QV_LOG_ERROR("os", "os_trash: could not move % to the recycle bin", path);
    return ok;
}

// ---- Login entries ----

static bool autostart_path(const char* name, char* buffer, u32 capacity) {
    // The name becomes a file name: separators or dot names could reach other folders.
    if (!name || !name[0] || strchr(name, '/') || cstr_eq(name, ".") || cstr_eq(name, "..") ||
        !os_utf8_valid(name, cstr_len(name)))
        return false;
    char config[PATH_CAP];
    if (!xdg_dir("XDG_CONFIG_HOME", ".config", config, sizeof config)) return false;
    StringBuilder sb;
    sb_init(&sb, buffer, capacity);
    return sb_fmt(&sb, "%/autostart/%.desktop", FMT_ARGS(config, name)) == 0;
}

bool os_autostart_enabled(const char* name) {
    char path[PATH_CAP];
    return autostart_path(name, path, sizeof path) && os_file_exists(path);
}

bool os_autostart_set(const char* name, const char* command_line, bool enable) {
    char path[PATH_CAP];
    if (!autostart_path(name, path, sizeof path)) return false;
    if (!enable) return os_delete_file(path) || !os_file_exists(path);
    if (!command_line || !command_line[0] || !os_utf8_valid(command_line, cstr_len(command_line))) return false;
    OsScratchArena scratch;
    if (!os_scratch_arena_begin(&scratch, QV_MB(16))) return false;
    Allocator& a = scratch.allocator;
    u32 argc = 0;
    char** argv = os_command_line_split(command_line, &a, &argc);
    char exec[8192];
    bool ok = argv && argc && os_desktop_exec_quote(argv, argc, exec, sizeof exec);
    os_scratch_arena_end(&scratch);
    if (!ok) return false;
    char folder[PATH_CAP];
    fmt_buf(folder, sizeof folder, "%", FMT_ARGS(path));
    *(char*)cstr_find_last_char(folder, '/') = 0;
    char text[16384];
    StringBuilder sb;
    sb_init(&sb, text, sizeof text);
    i32 r = sb_append_cstr(&sb, "[Desktop Entry]\nType=Application\nVersion=1.5\nName=");
    r |= append_entry_string(&sb, name);
    r |= sb_fmt(&sb, "\nExec=%\nX-GNOME-Autostart-enabled=true\n", FMT_ARGS(exec));
    return r == 0 && os_directory_create(folder) && write_replace(path, sb_cstr(&sb), (u32)sb_len(&sb), false);
}

// ---- Helper programs ----

static bool is_wayland(void) {
    char v[256];
    return os_env_get("WAYLAND_DISPLAY", v, sizeof v) > 0;
}

static bool has_desktop(void) {
    char v[256];
    return is_wayland() || os_env_get("DISPLAY", v, sizeof v) > 0;
}

// Starts a program with arguments, without a shell. With wait_ms, waits that long for it to end:
// the result is then whether it ended with 0, or true when it still runs (it took the work).
static bool run_program(const char* const* argv, u32 argc, const char* folder, u32 wait_ms, i32* out_error) {
    *out_error = 0;
    // A program named by a path is started as named; a bare name is looked up on PATH.
    char program[PATH_CAP];
    bool named_by_path = strchr(argv[0], '/') != nullptr;
    if (named_by_path ? cstr_len(argv[0]) + 1 > sizeof program || !cstr_copy(program, argv[0], sizeof program)
                      : !os_find_program(argv[0], program, sizeof program)) {
        *out_error = ENOENT;
        return false;
    }
    // The arguments go as they stand: a command line would give a program whose path holds a
    // double quote back as another path.
    const char* args[8];
    if (argc + 1 > QV_ARRAY_COUNT(args)) {
        *out_error = E2BIG;
        return false;
    }
    args[0] = program;
    for (u32 i = 1; i < argc; i++) args[i] = argv[i];
    args[argc] = nullptr;
    OsProcessDesc d = {};
    d.argv = args;
    d.working_folder = folder;
    d.detached = 1;
    OsProcess p = os_process_start_ex(&d);
    if (!p.pid) {
        *out_error = ENOENT;
        return false;
    }
    bool ok = true;
    i32 code = 0;
    for (u32 waited = 0; waited < wait_ms; waited += 10) {
        if (!os_process_poll(&p, &code)) {
            ok = code == 0;
            *out_error = code;
            break;
        }
        os_sleep_us(10000);  // whole 10 ms steps: a signal that wakes the sleep does not shorten the wait
    }
    os_process_close(&p);
    return ok;
}

void os_error_box(const char* title, const char* message) {
    const char* t = title ? title : "";
    const char* m = message ? message : "";
    QV_LOG_ERROR("os", "%: %", t, m);
    if (has_desktop()) {
        char title_arg[1024], text_arg[8192];
        fmt_buf(title_arg, sizeof title_arg, "--title=%", FMT_ARGS(t));
        fmt_buf(text_arg, sizeof text_arg, "--text=%", FMT_ARGS(m));
        // --no-markup: the message is shown as it is, never read as markup.
        const char* argv[] = {"zenity", "--error", "--no-markup", title_arg, text_arg, nullptr};
        char program[PATH_CAP];
        OsScratchArena scratch;
        if (os_find_program("zenity", program, sizeof program) && os_scratch_arena_begin(&scratch, QV_MB(1))) {
            argv[0] = program;
            // The dialog's own output passes through; the call returns when the user closed it.
            OsCmdResult r = os_cmd_run_args(argv, 1, &scratch.allocator);
            os_scratch_arena_end(&scratch);
            if (r.exit_code >= 0) return;
        }
    }
    // No desktop: the text goes to standard error.
    char line[8192];
    u32 n = (u32)fmt_buf(line, sizeof line, "%: %\n", FMT_ARGS(t, m));
    os_stderr_write(line, n);
}

// Copies a text into the buffer, cut at a character boundary to fit with its terminator.
static u32 clipboard_copy_out(const char* text, u32 length, char* buffer, u32 capacity) {
    // Cut at a character boundary: never half a UTF-8 sequence.
    u32 n = utf8_cut(text, length, capacity - 1);
    memcpy(buffer, text, n);
    buffer[n] = 0;
    return n;
}

u32 os_clipboard_get(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    if (os_window_is_open()) {
        // The program's own window speaks to the selection owner itself.
        OsScratchArena scratch;
        if (!os_scratch_arena_begin(&scratch, QV_MB(256))) return 0;
        char* text = nullptr;
        u32 length = os_window_clipboard_read(&scratch.allocator, &text);
        u32 n = text ? clipboard_copy_out(text, length, buffer, capacity) : 0;
        os_scratch_arena_end(&scratch);
        return n;
    }
    if (!has_desktop()) return 0;
    const char* wl[] = {"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8", nullptr};
    const char* x[] = {"xclip", "-selection", "clipboard", "-out", nullptr};
    const char** argv = is_wayland() ? wl : x;
    char program[PATH_CAP];
    if (!os_find_program(argv[0], program, sizeof program)) return 0;
    argv[0] = program;
    OsScratchArena scratch;
    if (!os_scratch_arena_begin(&scratch, QV_MB(256))) return 0;
    Allocator& a = scratch.allocator;
    OsCmdResult r = os_cmd_run_args(argv, 0, &a);
    u32 n = r.ok && r.output ? clipboard_copy_out(r.output, r.length, buffer, capacity) : 0;
    os_scratch_arena_end(&scratch);
    return n;
}

bool os_clipboard_set(const char* text, u32 length) {
    if (!text) return false;
    if (os_window_is_open()) return os_window_clipboard_set(text, length) == 1;
    if (!has_desktop()) return false;
    const char* wl[] = {"wl-copy", "--type", "text/plain;charset=utf-8", nullptr};
    const char* x[] = {"xclip", "-selection", "clipboard", "-in", nullptr};
    const char** argv = is_wayland() ? wl : x;
    char program[PATH_CAP];
    if (!os_find_program(argv[0], program, sizeof program)) return false;
    argv[0] = program;
    OsProcessDesc d = {};
    d.argv = argv;
    d.capture = 1;
    d.output_to_null = 1;
    OsProcess p = os_process_start_ex(&d);
    if (!p.pid) return false;
    bool ok = os_pipe_write(os_process_stdin(&p), text, length);
    os_process_close_stdin(&p);
    // The tool keeps serving the clipboard in the background; a quick exit with an error is a failure.
    i32 code = 0;
    for (u32 waited = 0; waited < 200 && os_process_poll(&p, &code); waited += 10) os_sleep_us(10000);
    if (!os_process_poll(&p, &code) && code != 0) ok = false;
    os_process_close(&p);
    return ok;
}

// The path as a program's operand: as it stands, or as "./path" when it must not be read as
// anything else (an option, an address); null when "./path" does not fit, never a shortened path.
static const char* path_operand(const char* path, bool prefix, char (&safe)[PATH_CAP]) {
    if (!prefix) return path;
    StringBuilder sb;
    sb_init(&sb, safe, sizeof safe);
    return sb_fmt(&sb, "./%", FMT_ARGS(path)) == 0 ? safe : nullptr;
}

bool os_open_editor(const char* editor, const char* folder) {
    if (!editor || !folder) return false;
    // The editor starts in the folder, where a relative name would name a folder inside it: it
    // gets the full path, which never begins with '-' (one of its options).
    char full[PATH_CAP], cwd[PATH_CAP];
    const char* operand = folder;
    if (folder[0] != '/') {
        StringBuilder sb;
        sb_init(&sb, full, sizeof full);
        if (!getcwd(cwd, sizeof cwd) || sb_fmt(&sb, "%/%", FMT_ARGS(cwd, folder)) != 0) return false;
        operand = full;
    }
    const char* argv[] = {editor, operand};
    i32 error = 0;
    if (run_program(argv, 2, folder, 0, &error)) return true;
    QV_LOG_ERROR("os", "os_open_editor: failed to launch '%' (error %)", editor, error);
    return false;
}

bool os_open_terminal(const char* folder, const char* command) {
    if (!folder) return false;
    // The command is what the user asked the terminal to run: a shell runs it, then stays.
    char script[8192];
    StringBuilder sb;
    sb_init(&sb, script, sizeof script);
    // A command cut short would be another command: one that does not fit is refused.
    if (sb_fmt(&sb, "%; exec \"${SHELL:-sh}\"", FMT_ARGS(command && command[0] ? command : ":")) != 0) {
        QV_LOG_ERROR("os", "os_open_terminal: command too long");
        return false;
    }
    const char* terminals[] = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};
    i32 error = ENOENT;
    for (const char* term : terminals) {
        // The option after which the rest of the line is the command: xfce4-terminal's -e takes
        // one text that it splits itself, so only the shell would start.
        const char* rest = cstr_eq(term, "gnome-terminal") ? "--" : cstr_eq(term, "xfce4-terminal") ? "-x" : "-e";
        const char* argv[] = {term, rest, "sh", "-c", script};
        if (run_program(argv, 5, folder, 0, &error)) return true;
    }
    QV_LOG_ERROR("os", "os_open_terminal: failed to open a terminal in '%' (error %)", folder, error);
    return false;
}

static bool xdg_open(const char* target) {
    const char* argv[] = {"xdg-open", target};
    i32 error = 0;
    return run_program(argv, 2, nullptr, 3000, &error);
}

bool os_open_path(const char* path) {
    if (!path || !path[0] || !os_utf8_valid(path, cstr_len(path))) return false;
    // A name that begins with '-' would be read as an option, and one with a ':' before its first
    // '/' ("mailto:x", "file:///etc") as an address the opener hands to that scheme's program.
    const char* colon = strchr(path, ':');
    const char* slash = strchr(path, '/');
    bool prefix = path[0] == '-' || (colon && (!slash || colon < slash));
    char safe[PATH_CAP];
    const char* operand = path_operand(path, prefix, safe);
    return operand && xdg_open(operand);
}

bool os_open_url(const char* url) {
    if (!url || !os_utf8_valid(url, cstr_len(url))) return false;
    // Only web addresses: a file:, javascript: or handler scheme from outside text could start
    // programs or open local files.
    bool web = (strncasecmp(url, "http://", 7) == 0 && url[7]) || (strncasecmp(url, "https://", 8) == 0 && url[8]);
    for (const char* p = url; web && *p; p++)
        if ((u8)*p <= 0x20 || *p == 0x7F) web = false;
    if (!web) return false;
    return xdg_open(url);
}
