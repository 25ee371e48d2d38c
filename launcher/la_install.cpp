// Install of a checked build, the launcher's own copy and shortcuts, and the game start.
#include <string.h>

#include "launcher/la_patch.h"
#include "lib/fmt.h"
#include "lib/image/image_png_write.h"
#include "lib/thread_context.h"
#include "os/os_beneath.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_private_file.h"
#include "os/os_process.h"
#include "os/os_shell.h"

u32 launcher_remove_dropped(LauncherState* ls) {
    u32 removed = 0;
    for (u32 i = 0; i < ls->installed_count; i++) {
        const char* path = ls->installed_entries[i].path;
        if (manifest_index_find(&ls->entry_index, ls->entries, path)) continue;
        if (os_beneath_delete(ls->game_dir, path)) removed++;
        // A file already gone (a run that ended between its removal and its folders', or one
        // deleted by hand) still leaves its empty folders to remove: one of them may stand where
        // a file of the new build goes.
        os_beneath_remove_empty_folders(ls->game_dir, path);
    }
    return removed;
}

void launcher_install(LauncherState* ls) {
    // An install that moved files in removed the dropped ones before the first of them.
    if (!ls->install_begun) ls->removed_count = launcher_remove_dropped(ls);
    os_beneath_set_executable(ls->game_dir, ls->exe_name);
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* manifest = launcher_game_path(ls, "manifest.json", &t.allocator);
    if (!launcher_write_atomic(manifest, ls->manifest_text, ls->manifest_size, 0)) {
        launcher_stop(ls, String{"The game's folder could not be written to.", 42});
    } else {
        launcher_log(ls, string_fmt(&t.allocator, "build % installed: % files fetched (%), % removed",
                                    FMT_ARGS((const char*)ls->build_version, ls->fetched_count,
                                             fmt_arg_size(ls->fetched_bytes), ls->removed_count)));
        ls->state = LAUNCHER_READY;
        launcher_set_status(ls, String{"Ready", 5});
    }
    temp_alloc_scope_end(&t);
}

// The launcher's icon: a gold ring on the window's dark panel, drawn with a pixel's coverage of
// the ring so that its edges are smooth. Desktop entries name a PNG file, so it is written beside
// the home copy, where the shortcuts look for it.
enum { LAUNCHER_ICON_SIZE = 128 };

static u32 write_icon(const char* path, Allocator* a) {
    const u32 n = LAUNCHER_ICON_SIZE;
    u8* pixels = (u8*)a->alloc(a->user, (u64)n * n * 4, 16, 0);
    u64 capacity = image_png_write_bound(n, n);
    u8* png = (u8*)a->alloc(a->user, capacity, 16, 0);
    if (!pixels || !png) return 0;
    const u8 panel[3] = {30, 24, 21}, gold[3] = {201, 152, 62};
    const f32 center = n * 0.5f, outer = n * 0.40f, inner = n * 0.28f;
    for (u32 y = 0; y < n; y++) {
        for (u32 x = 0; x < n; x++) {
            // Coverage over a 4 x 4 grid of samples in the pixel.
            u32 in = 0;
            for (u32 sy = 0; sy < 4; sy++) {
                for (u32 sx = 0; sx < 4; sx++) {
                    f32 dx = (f32)x + (sx + 0.5f) / 4 - center, dy = (f32)y + (sy + 0.5f) / 4 - center;
                    f32 d2 = dx * dx + dy * dy;
                    in += d2 <= outer * outer && d2 >= inner * inner;
                }
            }
            u8* p = pixels + ((u64)y * n + x) * 4;
            for (u32 c = 0; c < 3; c++) p[c] = (u8)((panel[c] * (16 - in) + gold[c] * in) / 16);
            p[3] = 255;
        }
    }
    u64 size = image_png_write(pixels, n, n, (u64)n * 4, 4, png, capacity, a);
    return size && launcher_write_atomic(path, png, size, 0);
}

void launcher_keep_copy_and_shortcuts(LauncherState* ls) {
    if (ls->options.home) return;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    const char* copy = string_fmt(a, "%/ORVEL", FMT_ARGS((const char*)ls->home)).value;
    char exe[LAUNCHER_MAX_PATH];
    if (os_exe_path(exe, sizeof exe) && !os_same_file(exe, copy)) {
        // A running program cannot be written in place: the copy goes to a new file that
        // replaces the old one by name.
        const char* tmp = string_fmt(a, "%.tmp", FMT_ARGS(copy)).value;
        if (os_copy_file(exe, tmp) && os_set_executable(tmp) && os_rename_file(tmp, copy)) {
            launcher_log(ls, string_fmt(a, "the launcher is kept at %", FMT_ARGS(copy)));
        } else {
            os_delete_file(tmp);
        }
    }
    if (os_file_exists(copy)) {
        // The shortcuts take the PNG of the copy's name beside it as their icon.
        write_icon(string_fmt(a, "%.png", FMT_ARGS(copy)).value, a);
        char dir[LAUNCHER_MAX_PATH];
        const char* description = "Every Path Ends in Casmir";
        if (os_known_dir(OS_KNOWN_DIR_PROGRAMS, dir, sizeof dir)) {
            const char* link = string_fmt(a, "%/ORVEL.lnk", FMT_ARGS((const char*)dir)).value;
            make_parent_folders(link, a);
            if (!os_create_shortcut(link, copy, nullptr, ls->home, description, copy)) {
                launcher_log(ls, string_dup_cstr("no Start menu entry could be made", a));
            }
        }
        if (os_known_dir(OS_KNOWN_DIR_DESKTOP, dir, sizeof dir) && os_is_directory(dir)) {
            os_create_shortcut(string_fmt(a, "%/ORVEL.lnk", FMT_ARGS((const char*)dir)).value, copy, nullptr, ls->home,
                               description, copy);
        }
    }
    temp_alloc_scope_end(&t);
}

void launcher_start_game(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    Allocator* a = &t.allocator;
    const char* exe = launcher_game_path(ls, ls->exe_name, a);
    const char* device = launcher_device_path(ls, a);
    // The log shows the command line quoted; the process gets its arguments as they stand, no
    // shell and no splitting: a Linux path may hold a double quote, which no quoting gives back to
    // the program's name.
    StringBuilder sb = sb_create(4096, a);
    const char* fixed[] = {exe, "--device", "--device-file", device};
    for (const char* arg : fixed) {
        if (sb_len(&sb)) sb_append_char(&sb, ' ');
        sb_append_win_arg(&sb, arg);
    }
    launcher_log(ls, string_fmt(a, "starting %", FMT_ARGS(sb_cstr(&sb))));
    // The extra words are the player's own and stay out of the log.
    u32 count = 0;
    char** words = ls->options.game_args && ls->options.game_args[0]
                       ? os_command_line_split(ls->options.game_args, a, &count)
                       : nullptr;
    const char** argv =
        (const char**)a->alloc(a->user, (u64)(QV_ARRAY_COUNT(fixed) + count + 1) * sizeof(char*), 16, 1);
    u32 argc = 0;
    for (const char* arg : fixed) argv[argc++] = arg;
    for (u32 i = 0; i < count; i++) argv[argc++] = words[i];
    argv[argc] = nullptr;
    OsProcessDesc desc = {};
    desc.argv = argv;
    desc.working_folder = ls->game_dir;
    desc.new_group = 1;
    desc.detached = 1;
    desc.keep_window = 1;
    OsProcess process = os_process_start_ex(&desc);
    i32 code = -1;
    if (process.pid && os_process_poll(&process, &code)) {
        os_process_close(&process);
        ls->state = LAUNCHER_STARTED;
        launcher_set_status(ls, String{"Entering Casmir", 15});
        ls->quit_requested = 1;
    } else {
        os_process_close(&process);
        launcher_stop(ls, string_fmt(a, "The game did not start (exit code %). Its log is in %.",
                                     FMT_ARGS(code, (const char*)ls->game_dir)));
    }
    temp_alloc_scope_end(&t);
}
