// The launcher's state record, folders, lock, log, status line and stage machine.
#include "launcher/la_base.h"

#include <string.h>

#include "engine/netcode/netcode_hex.h"
#include "launcher/la_patch.h"
#include "lib/crypto/crypto_util.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_private_file.h"
#include "os/os_secret.h"
#include "os/os_shell.h"
#include "os/os_tcp.h"
#include "os/os_time.h"
#include "os/os_window.h"

const char* const LAUNCHER_DEFAULT_SITE = "https://casmir.orvel.games";

static char* take(LauncherState* ls, u64 size) {
    return (char*)ls->alloc.alloc(ls->alloc.user, size, 16, 1);
}

u32 launcher_state_init(LauncherState* ls) {
    ls->arena = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    if (!ls->arena) return 0;
    arena_set_name(ls->arena, "launcher");
    arena_allocator(&ls->alloc, ls->arena);
    ls->home = take(ls, LAUNCHER_MAX_PATH);
    ls->game_dir = take(ls, LAUNCHER_MAX_PATH);
    ls->site = take(ls, 2048);
    ls->status_text = take(ls, 320);
    ls->stop_message = take(ls, 320);
    ls->build_version = take(ls, 128);
    ls->download_address = take(ls, 2048);
    ls->access_query = take(ls, 2048);
    ls->host = take(ls, LAUNCHER_HOST_MAX + 1);
    ls->exchange.request = (u8*)take(ls, EXCHANGE_REQUEST_SIZE);
    ls->exchange.answer = (u8*)take(ls, EXCHANGE_ANSWER_SIZE);
    ls->exchange.answer_text = take(ls, EXCHANGE_TEXT_MAX + 1);
    ls->exe_name = take(ls, 128);
    ls->installed_version = take(ls, 128);
    for (HashSlot& slot : ls->hash_slots) {
        slot.buffer = (u8*)take(ls, LAUNCHER_HASH_CHUNK);
        slot.file_path = take(ls, LAUNCHER_MAX_PATH);
    }
    ls->build_arena = arena_create(QV_MB(256), QV_MB(1), __FILE__, __LINE__);
    if (!ls->build_arena) return 0;
    arena_set_name(ls->build_arena, "launcher build");
    arena_allocator(&ls->build_alloc, ls->build_arena);
    ui_text_buffer_init(&ls->invite_field, &ls->alloc, 512);
    ui_text_buffer_init(&ls->name_field, &ls->alloc, 64);
    return 1;
}

// Folders the launcher makes are its own: owner-only.
void make_parent_folders(const char* path, Allocator* allocator) {
    char* copy = cstr_dup_n(allocator, path, cstr_len(path));
    if (!copy) return;
    for (char* p = copy + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        if (!os_is_directory(copy)) {
            if (os_directory_create_private(copy)) {
                os_set_private(copy);
            } else {
                os_directory_create(copy);
            }
        }
        *p = '/';
    }
}

char* launcher_game_path(LauncherState* ls, const char* path, Allocator* allocator) {
    String s = string_fmt(allocator, "%/%", FMT_ARGS(ls->game_dir, path));
    return (char*)s.value;
}

u32 launcher_home_init(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    char value[LAUNCHER_MAX_PATH];
    const char* candidate = nullptr;
    if (ls->options.home) {
        candidate = ls->options.home;
    } else if (os_local_data_dir(value, sizeof value) > 0) {
        candidate = string_fmt(&t.allocator, "%/ORVEL", FMT_ARGS((const char*)value)).value;
    }
    // A relative folder is taken from the current one once, here: the game is started in its own
    // folder and must be handed paths that still name the same files there.
    char current[LAUNCHER_MAX_PATH];
    if (candidate && candidate[0] && candidate[0] != '/' && os_current_dir(current, sizeof current)) {
        candidate = string_fmt(&t.allocator, "%/%", FMT_ARGS((const char*)current, candidate)).value;
    }
    u32 ok = 0;
    u32 len = candidate ? cstr_len(candidate) : 0;
    // The longest name the launcher makes beneath its home is a download's,
    // "<home>/downloads/<entry>" with an entry of up to 10 digits, which the download takes only
    // when it has at most 1,018 bytes (room for ".part"): a longer home could sign up, and so
    // spend the invite, but never download a file.
    const u32 home_max = 1018 - (u32)(sizeof("/downloads/4294967295") - 1);
    if (len >= 1 && len <= home_max) {
        // Taken as it stands: on Linux a backslash is a character of a folder's name, not a
        // separator, and turning it into a slash would name another folder.
        cstr_copy(ls->home, candidate, LAUNCHER_MAX_PATH);
        fmt_buf(ls->game_dir, LAUNCHER_MAX_PATH, "%/game", FMT_ARGS((const char*)ls->home));
        make_parent_folders(string_fmt(&t.allocator, "%/x", FMT_ARGS((const char*)ls->game_dir)).value, &t.allocator);
        ok = os_is_directory(ls->game_dir);
    }
    temp_alloc_scope_end(&t);
    return ok;
}

// ---- Log and status ----

void launcher_log_open(LauncherState* ls) {
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* log = string_fmt(&t.allocator, "%/launcher.log", FMT_ARGS((const char*)ls->home)).value;
    const char* before = string_fmt(&t.allocator, "%/launcher.before.log", FMT_ARGS((const char*)ls->home)).value;
    if (os_file_exists(log)) {
        os_delete_file(before);
        os_rename_file(log, before);
    }
    ls->log_file = os_append_open(log);
    temp_alloc_scope_end(&t);
}

void launcher_log(LauncherState* ls, String message) {
    os_log(OS_LOG_INFO, "launcher", "launcher: %", FMT_ARGS(message), __FILE__, __LINE__);
    if (!ls->log_file) return;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    OsLocalTime now;
    os_local_time(&now);
    String line = string_fmt(&t.allocator, "%-%-% %:%:% %\n",
                             FMT_ARGS(now.year, fmt_arg_u64_width(now.month, 2), fmt_arg_u64_width(now.day, 2),
                                      fmt_arg_u64_width(now.hour, 2), fmt_arg_u64_width(now.minute, 2),
                                      fmt_arg_u64_width(now.second, 2), message));
    os_append_write(ls->log_file, line.value, line.len);
    temp_alloc_scope_end(&t);
}

// A line into a 320-byte text buffer, cut where a character ends when it does not fit.
static void line_copy(char* buffer, String message) {
    cstr_copy_n(buffer, 320, message.value, utf8_cut(message.value, message.len, 319));
}

void launcher_set_status(LauncherState* ls, String message) {
    line_copy(ls->status_text, message);
    launcher_log(ls, message);
}

void launcher_tell(LauncherState* ls, const char* message) {
    launcher_log(ls, String{message, cstr_len(message)});
    if (ls->options.headless) {
        os_console_write((void*)(uintptr_t)2, message, cstr_len(message));
        os_console_write((void*)(uintptr_t)2, "\n", 1);
        return;
    }
    // The window has nothing to show yet: it is put away so that the box stands alone, and the
    // call returns once the player closed the box (without a desktop the text goes to standard
    // error).
    os_window_minimize();
    os_error_box("ORVEL", message);
}

// ---- Stage machine ----

void launcher_stop(LauncherState* ls, String message) {
    line_copy(ls->stop_message, message);
    ls->state = LAUNCHER_STOPPED;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    launcher_log(ls, string_fmt(&t.allocator, "stopped: %", FMT_ARGS(message)));
    temp_alloc_scope_end(&t);
    if (ls->options.headless) {
        // Nobody can press "Try again": the stop ends the run.
        os_console_write((void*)(uintptr_t)2, message.value, message.len);
        os_console_write((void*)(uintptr_t)2, "\n", 1);
        ls->exit_code = 1;
        ls->quit_requested = 1;
    }
}

static void status_cstr(LauncherState* ls, const char* text) {
    launcher_set_status(ls, String{text, cstr_len(text)});
}

void launcher_key_wait(LauncherState* ls) {
    ls->state = LAUNCHER_OPEN_KEY;
    cstr_copy(ls->status_text, "Opening this PC's device key", 320);
}

void launcher_find_server(LauncherState* ls) {
    ls->stop_message[0] = 0;
    ls->state = LAUNCHER_FIND_SERVER;
    status_cstr(ls, "Looking for the server");
    if (!launcher_address_start(ls)) launcher_sign_up(ls);
}

static void enter_sign_up(LauncherState* ls) {
    ls->state = LAUNCHER_SIGN_UP;
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    launcher_set_status(ls, string_fmt(&t.allocator, "Signing this PC up as %", FMT_ARGS((const char*)ls->name)));
    temp_alloc_scope_end(&t);
    launcher_exchange_start(ls, EXCHANGE_SIGN_UP);
}

void launcher_sign_up(LauncherState* ls) {
    if (ls->signed_up) {
        launcher_ask_build(ls);
        return;
    }
    enter_sign_up(ls);
}

void launcher_ask_build(LauncherState* ls) {
    ls->state = LAUNCHER_ASK_BUILD;
    status_cstr(ls, "Asking the server for its build");
    launcher_exchange_start(ls, EXCHANGE_LINKS);
}

void launcher_try_again(LauncherState* ls) {
    if (ls->state != LAUNCHER_STOPPED) return;
    ls->stop_message[0] = 0;
    if (ls->signed_up) {
        launcher_find_server(ls);
    } else {
        ls->state = LAUNCHER_WELCOME;
        ls->invite_from_download = 0;
    }
}

static void stop_cstr(LauncherState* ls, const char* text) {
    launcher_stop(ls, String{text, cstr_len(text)});
}

static const char* const LINKS_MESSAGE = "The server's download links could not be read: this launcher may be too old.";

// Links that could not be taken: a download address that is not https is the host's to mend,
// not a sign of an old launcher.
static void stop_links(LauncherState* ls) {
    String url = launcher_answer_line(String{ls->exchange.answer_text, ls->exchange.answer_len}, "url");
    if (string_starts_with(url, String{"http://", 7})) {
        stop_cstr(ls,
                  "The server's download link is not https, and this launcher downloads only over https. Ask "
                  "the host to serve the build over https.");
    } else {
        stop_cstr(ls, LINKS_MESSAGE);
    }
}

u32 launcher_busy(const LauncherState* ls) {
    return ls->state == LAUNCHER_CHECK_FILES || ls->state == LAUNCHER_DOWNLOAD;
}

u32 launcher_waits_for_player(const LauncherState* ls) {
    if (ls->quit_requested) return 0;
    return ls->state == LAUNCHER_WELCOME || ls->state == LAUNCHER_STOPPED ||
           (ls->state == LAUNCHER_READY && !ls->play_when_ready);
}

// Start-up's device identity, then its invite; while the credential store has not answered about
// the key, the stage that opens the key calls again in the next frames.
static void identity_startup(LauncherState* ls) {
    u32 r = launcher_device_read_step(ls);
    if (r == 2) {
        launcher_key_wait(ls);
        return;
    }
    ls->signed_up = r;
    ls->state = LAUNCHER_WELCOME;
    launcher_invite_startup(ls);
}

void launcher_step(LauncherState* ls) {
    switch (ls->state) {
        case LAUNCHER_FIND_SERVER: {
            u32 r = launcher_address_poll(ls);
            if (r == 2) {
                stop_cstr(
                    ls,
                    "Casmir is closed right now: the server is not up. Ask the host when it will be, then try again.");
            } else if (r == 1) {
                if (ls->signed_up) {
                    launcher_ask_build(ls);
                } else {
                    enter_sign_up(ls);
                }
            }
            break;
        }
        case LAUNCHER_OPEN_KEY:
            if (ls->key_job->operation == OS_SECRET_OP_READ) {
                identity_startup(ls);
            } else if (launcher_device_write_step(ls) != 2) {
                launcher_find_server(ls);
            }
            break;
        case LAUNCHER_SIGN_UP:
            launcher_exchange_poll(ls);
            if (ls->exchange.state == EXCHANGE_DONE) {
                ls->signed_up = 1;
                // The device file comes first: when it cannot be written the invite is still there
                // for the next try, so a failed write never locks the player out.
                u32 written = launcher_device_write_step(ls);
                if (written == 2) break;
                if (!written) {
                    TempAllocScope t;
                    temp_alloc_scope_begin(&t, nullptr);
                    launcher_stop(ls, string_fmt(&t.allocator, "This PC's device key could not be written to %.",
                                                 FMT_ARGS((const char*)ls->home)));
                    temp_alloc_scope_end(&t);
                    break;
                }
                launcher_pending_forget(ls);
                launcher_invite_forget(ls);
                crypto_wipe(ls->invite_token, sizeof ls->invite_token);
                TempAllocScope t;
                temp_alloc_scope_begin(&t, nullptr);
                launcher_log(ls,
                             string_fmt(&t.allocator, "this PC is signed up as %", FMT_ARGS((const char*)ls->name)));
                temp_alloc_scope_end(&t);
                launcher_ask_build(ls);
            }
            break;
        case LAUNCHER_ASK_BUILD:
            launcher_exchange_poll(ls);
            if (ls->exchange.state == EXCHANGE_DONE) {
                if (launcher_device_write_step(ls) == 2) break;
                if (launcher_links_parse(ls)) {
                    launcher_read_build(ls);
                } else {
                    stop_links(ls);
                }
            }
            break;
        case LAUNCHER_READ_BUILD:
            launcher_poll_manifest(ls);
            break;
        case LAUNCHER_CHECK_FILES:
        case LAUNCHER_DOWNLOAD:
            if (ls->link_lapsed) {
                launcher_exchange_poll(ls);
                if (ls->exchange.state == EXCHANGE_IDLE) {
                    ls->link_renewals++;
                    launcher_log(ls, String{"the download link lapsed: asking for a new one", 46});
                    launcher_exchange_start(ls, EXCHANGE_LINKS);
                } else if (ls->exchange.state == EXCHANGE_DONE) {
                    ls->exchange.state = EXCHANGE_IDLE;
                    ls->link_lapsed = 0;
                    char version[128];
                    cstr_copy(version, ls->build_version, sizeof version);
                    if (!launcher_links_parse(ls)) {
                        stop_links(ls);
                    } else if (!cstr_eq(version, ls->build_version)) {
                        // The server moved to another build meanwhile: the files being fetched
                        // belong to the old one, so the build is read again from the start.
                        launcher_read_build(ls);
                        break;
                    }
                }
            }
            if (ls->state != LAUNCHER_STOPPED) launcher_patch_step(ls);
            break;
        case LAUNCHER_READY:
            if (ls->play_when_ready) launcher_start_game(ls);
            break;
        default:
            break;
    }
    if (ls->state == LAUNCHER_STOPPED) launcher_cancel_transfers(ls);
    if (ls->state != LAUNCHER_SIGN_UP && ls->state != LAUNCHER_ASK_BUILD && !ls->link_lapsed) {
        ls->exchange.state = EXCHANGE_IDLE;
    }
}

// ---- Start-up ----

u32 launcher_startup(LauncherState* ls) {
    if (!launcher_home_init(ls)) {
        launcher_tell(
            ls,
            "The launcher could not make its folder in your user folder. Run it with --home <folder> to pick another.");
        return 0;
    }
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    const char* lock = string_fmt(&t.allocator, "%/launcher.lock", FMT_ARGS((const char*)ls->home)).value;
    u32 locked = os_lock_file_exclusive(lock, &ls->lock_file);
    temp_alloc_scope_end(&t);
    if (locked == OS_LOCK_HELD) {
        launcher_tell(ls, "The launcher is already open.");
        return 0;
    }
    launcher_log_open(ls);
    cstr_copy(ls->site, ls->options.site ? ls->options.site : LAUNCHER_DEFAULT_SITE, 2048);
    ls->play_when_ready = ls->options.play;
    temp_alloc_scope_begin(&t, nullptr);
    launcher_log(ls, string_fmt(&t.allocator, "launcher started in % (site %)",
                                FMT_ARGS((const char*)ls->home, ls->site[0] ? (const char*)ls->site : "none")));
    temp_alloc_scope_end(&t);
    launcher_keep_copy_and_shortcuts(ls);
    identity_startup(ls);
    return 1;
}
