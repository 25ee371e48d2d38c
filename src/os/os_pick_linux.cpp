// File and folder pickers: the desktop portal's FileChooser over sd-bus, else zenity or kdialog,
// each dialog on a thread of its own. See os_pick.h.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/utf8.h"
#include "os/internal/os_bus.h"
#include "os/os_env.h"
#include "os/os_log.h"
#include "os/os_pick.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "os/os_user_files.h"

static const char PORTAL_NAME[] = "org.freedesktop.portal.Desktop";
static const char PORTAL_PATH[] = "/org/freedesktop/portal/desktop";
static const char NO_DIALOG_STEP[] = "finding a file dialog (no desktop portal, zenity or kdialog)";
static const char TOO_LONG_STEP[] = "WideCharToMultiByte (path too long?)";

// One dialog: filled by the starting call, results written by the dialog thread and read after
// it has ended.
struct PickRequest {
    const char* title;           // null when absent
    const char* initial_folder;  // single picks only; null when absent
    const char* filter_name;     // both filter texts or neither
    const char* filter_pattern;  // "*.png;*.jpg"
    char* out;                   // single picks: the path, terminated
    u32 capacity;
    i32 file_mode;    // single picks: 1 a file, 0 a folder
    i32 multi_files;  // the multi-file form: every path goes to `paths`
    i32 multi_select;
    Arena* arena;  // the dialog's scratch
    i32 picked, cancelled;
    const char* step;  // the failed step, or null
    i32 code;          // its errno value or exit code
    char** paths;
    u32 count, paths_capacity;
};

struct PickForm {
    OsThread thread;  // held from a successful start until the poll took the outcome
    Arena* arena;
    PickRequest request;
};

static PickForm g_single, g_multi;
static u32 g_token_serial;

static void fail(PickRequest* req, const char* step, i32 code) {
    if (!req->step) req->step = step, req->code = code < 0 ? -code : code;
}

// One chosen path: the single pick's output, or one more entry of the multi-file pick.
static void take_path(PickRequest* req, const char* path, u32 length) {
    if (length == 0) return;
    if (!req->multi_files) {
        if (req->picked || req->step) return;
        if (length + 1 > req->capacity) {
            fail(req, TOO_LONG_STEP, ERANGE);
            return;
        }
        memcpy(req->out, path, length);
        req->out[length] = 0;
        req->picked = 1;
        return;
    }
    if (req->count == req->paths_capacity) {
        u32 grown = req->paths_capacity ? req->paths_capacity * 2 : 16;
        char** paths = arena_push_array(req->arena, char*, grown);
        if (req->count) memcpy(paths, req->paths, req->count * sizeof(char*));
        req->paths = paths;
        req->paths_capacity = grown;
    }
    char* copy = (char*)arena_push(req->arena, length + 1, 1, 0);
    memcpy(copy, path, length);
    copy[length] = 0;
    req->paths[req->count++] = copy;
    req->picked = 1;
}

// A copy of text in the arena; null for an absent, empty or invalid text.
static const char* keep(Arena* arena, const char* text) {
    if (!text || !text[0] || !os_utf8_valid(text, cstr_len(text))) return nullptr;
    u32 n = cstr_len(text);
    char* copy = (char*)arena_push(arena, n + 1, 1, 0);
    memcpy(copy, text, n + 1);
    return copy;
}

// Calls take(pattern, length) for each pattern of a list separated by ';' or blanks.
template <typename Take>
static void each_pattern(const char* list, Take take) {
    for (const char* p = list; *p;) {
        while (*p == ';' || char_is_blank(*p)) p++;
        const char* s = p;
        while (*p && *p != ';' && !char_is_blank(*p)) p++;
        if (p > s) take(s, (u32)(p - s));
    }
}

// ---- The desktop portal ----

struct PortalWait {
    PickRequest* req;
    i32 done;
    u32 response;        // 0 chosen, 1 cancelled, 2 ended otherwise
    const char* portal;  // the unique name that answered OpenFile; null until it has
};

// Whether a signal was sent by the connection named. The bus delivers a signal addressed to us
// whether or not it matches our rules, and sd-bus cannot tell a well-known sender's owner: a
// match's sender alone lets any peer speak for the portal or the bus.
static bool sent_by(sd_bus_message* m, const char* sender) {
    const char* from = sd_bus_message_get_sender(m);
    return sender && from && cstr_eq(from, sender);
}

static u32 hex_value(char c) {
    return char_is_digit(c) ? (u32)(c - '0') : (u32)(char_to_lower(c) - 'a' + 10);
}

// A file:// address as a path: the host part dropped, %XX decoded. False for other addresses.
static bool uri_to_path(const char* uri, Arena* arena, const char** path, u32* length) {
    if (strncmp(uri, "file://", 7) != 0) return false;
    const char* p = uri + 7;
    while (*p && *p != '/') p++;  // "localhost" or another name for this machine
    u32 n = cstr_len(p);
    char* out = (char*)arena_push(arena, n + 1, 1, 0);
    u32 o = 0;
    for (u32 i = 0; i < n; i++) {
        bool escape = p[i] == '%' && i + 2 < n && char_in_set(p[i + 1], "0123456789abcdefABCDEF") &&
                      char_in_set(p[i + 2], "0123456789abcdefABCDEF");
        if (escape) {
            out[o++] = (char)(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]));
            i += 2;
        } else {
            out[o++] = p[i];
        }
    }
    out[o] = 0;
    *path = out;
    *length = o;
    return o > 0;
}

static int on_response(sd_bus_message* m, void* user, sd_bus_error*) {
    PortalWait* wait = (PortalWait*)user;
    // The portal answers OpenFile before it sends the outcome, so one that comes earlier is not its.
    if (!sent_by(m, wait->portal)) return 0;
    PickRequest* req = wait->req;
    wait->done = 1;
    int r = sd_bus_message_read(m, "u", &wait->response);
    if (r < 0 || wait->response != 0) return 0;
    // The results: a{sv}, of which "uris" (as) is read.
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key;
        r = sd_bus_message_read(m, "s", &key);
        if (r >= 0 && cstr_eq(key, "uris")) {
            r = sd_bus_message_enter_container(m, 'v', "as");
            if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "s");
            const char* uri;
            while (r >= 0 && (r = sd_bus_message_read(m, "s", &uri)) > 0) {
                const char* path;
                u32 length;
                if (uri_to_path(uri, req->arena, &path, &length)) take_path(req, path, length);
            }
            if (r >= 0) r = sd_bus_message_exit_container(m);
            if (r >= 0) r = sd_bus_message_exit_container(m);
        } else if (r >= 0) {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) fail(req, "reading the portal's response", r);
    return 0;
}

// The portal left the bus while its dialog was open.
static int on_owner_changed(sd_bus_message* m, void* user, sd_bus_error*) {
    const char *name, *old_owner, *new_owner;
    if (sent_by(m, "org.freedesktop.DBus") && sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 &&
        cstr_eq(name, PORTAL_NAME) && !new_owner[0]) {
        PortalWait* wait = (PortalWait*)user;
        fail(wait->req, "waiting for the portal's response", EPIPE);
        wait->done = 1;
    }
    return 0;
}

static bool portal_present(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    sd_bus_message* reply = nullptr;
    int r = os_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", PORTAL_NAME);
    if (r >= 0) sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (owned) return true;
    // Not running yet, but the bus starts it on the first call.
    bool activatable = false;
    r = os_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", &error, &reply, "");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "s");
    const char* name;
    while (r >= 0 && (r = sd_bus_message_read(reply, "s", &name)) > 0) activatable |= cstr_eq(name, PORTAL_NAME) != 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return activatable;
}

// The options of OpenFile: a{sv}.
static int append_options(sd_bus_message* m, const PickRequest* req, const char* token) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "modal", "b", 1);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", req->multi_files && req->multi_select);
    if (r >= 0 && !req->multi_files) r = sd_bus_message_append(m, "{sv}", "directory", "b", !req->file_mode);
    if (r >= 0 && req->initial_folder) {
        // A byte array with its terminator, as the portal takes file names.
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "current_folder");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', req->initial_folder, cstr_len(req->initial_folder) + 1);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0 && req->filter_name && (req->file_mode || req->multi_files)) {
        // filters a(sa(us)): one filter of glob patterns (kind 0).
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "filters");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa(us)");
        if (r >= 0) r = sd_bus_message_append(m, "s", req->filter_name);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(us)");
        each_pattern(req->filter_pattern, [&](const char* p, u32 n) {
            char glob[256];
            if (r >= 0 && n < sizeof glob) {
                memcpy(glob, p, n);
                glob[n] = 0;
                r = sd_bus_message_append(m, "(us)", 0u, glob);
            }
        });
        for (u32 i = 0; i < 5 && r >= 0; i++) r = sd_bus_message_close_container(m);  // a(us), r, a, v, e
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The pick through the portal; false when no portal is there to ask or it cannot be used.
static bool portal_pick(PickRequest* req) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    if (!portal_present(bus)) {
        sd_bus_flush_close_unref(bus);
        return false;
    }
    // The request's object path follows from our unique name and the token, so the answer's
    // match is in place before the call: the answer cannot come before we listen.
    char token[64], handle[256];
    fmt_buf(token, sizeof token, "qv_pick_%_%",
            FMT_ARGS((u32)getpid(), __atomic_add_fetch(&g_token_serial, 1u, __ATOMIC_RELAXED)));
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    StringBuilder sb;
    sb_init(&sb, handle, sizeof handle);
    sb_append_cstr(&sb, "/org/freedesktop/portal/desktop/request/");
    for (const char* p = unique && unique[0] == ':' ? unique + 1 : ""; *p; p++)
        sb_append_char(&sb, *p == '.' ? '_' : *p);
    sb_append_char(&sb, '/');
    sb_append_cstr(&sb, token);

    PortalWait wait = {req, 0, 2, nullptr};
    sd_bus_slot *response_slot = nullptr, *owner_slot = nullptr;
    // The bus handles one connection's messages in order, so matches asked for before the call
    // are in place before it: their answers need no wait (a refused match closes the connection,
    // and the call then fails).
    int r = sd_bus_match_signal_async(bus, &response_slot, PORTAL_NAME, handle, "org.freedesktop.portal.Request",
                                      "Response", on_response, nullptr, &wait);
    if (r >= 0)
        r = sd_bus_match_signal_async(bus, &owner_slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, nullptr, &wait);
    sd_bus_message *call = nullptr, *reply = nullptr;
    if (r >= 0)
        r = sd_bus_message_new_method_call(bus, &call, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.portal.FileChooser",
                                           "OpenFile");
    // OpenFile(parent_window s, title s, options a{sv}) -> handle o; no parent window.
    if (r >= 0) r = sd_bus_message_append(call, "ss", "", req->title ? req->title : "");
    if (r >= 0) r = append_options(call, req, token);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // OpenFile answers at once with the request's path; the dialog's outcome comes as its signal.
    if (r >= 0) r = os_bus_call(bus, call, 0, &error, &reply);
    sd_bus_error_free(&error);
    bool usable = r >= 0;  // a portal that cannot be started or refuses leaves the pick to the helpers
    if (usable) wait.portal = sd_bus_message_get_sender(reply);
    // The wait for the call's answer dispatches what else came meanwhile: the outcome may be in.
    if (!usable) wait.done = 1;
    while (!wait.done) {
        r = sd_bus_process(bus, nullptr);
        if (r > 0) continue;
        if (r >= 0) r = os_bus_wait(bus, UINT64_MAX);
        if (r < 0) {
            fail(req, "waiting for the portal's response", r);
            break;
        }
    }
    if (usable && wait.done && !req->step) {
        if (wait.response == 1) req->cancelled = 1;
        if (wait.response == 2) fail(req, "the portal's dialog", EIO);
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_slot_unref(response_slot);
    sd_bus_slot_unref(owner_slot);
    sd_bus_flush_close_unref(bus);
    return usable;
}

// ---- zenity and kdialog ----

// Runs the program with the arguments; its standard output (terminated, in the arena) and exit
// code. Standard error is read and dropped. False when it did not start.
static bool run_helper(const char* program, const char* const* args, u32 count, Arena* arena, char** out, i32* code) {
    // The arguments go as they stand: a command line would give a program whose path holds a
    // double quote back as another path.
    const char** argv = arena_push_array(arena, const char*, count + 2);
    argv[0] = program;
    for (u32 i = 0; i < count; i++) argv[i + 1] = args[i];
    argv[count + 1] = nullptr;
    OsProcessDesc desc = {};
    desc.argv = argv;
    desc.capture = 1;
    desc.separate_error = 1;
    desc.job = 1;  // the dialog ends with this process
    OsProcess p = os_process_start_ex(&desc);
    if (!p.pid) return false;
    os_process_close_stdin(&p);
    u32 length = 0, capacity = 4096;
    char* text = (char*)arena_push(arena, capacity, 1, 0);
    u32 out_ended = 0, err_ended = 0;
    while (!out_ended || !err_ended) {
        u32 got = 0;
        if (!out_ended) {
            if (capacity - length < 1024) {
                text = (char*)arena_realloc(arena, text, capacity * 2, 0);
                capacity *= 2;
            }
            got += os_pipe_read_ex(os_process_stdout(&p), text + length, capacity - length - 1, &out_ended);
            length += got;
        }
        char drop[1024];
        if (!err_ended) got += os_pipe_read_ex(os_process_stderr(&p), drop, sizeof drop, &err_ended);
        if (!got && (!out_ended || !err_ended)) os_sleep_us(10000);
    }
    text[length] = 0;
    i32 exit_code = -1;
    while (os_process_poll(&p, &exit_code)) os_sleep_us(5000);
    os_process_close(&p);
    *out = text;
    *code = exit_code;
    return true;
}

static const char* concat(Arena* arena, const char* a, const char* b, const char* c = "") {
    u32 na = cstr_len(a), nb = cstr_len(b), nc = cstr_len(c);
    char* s = (char*)arena_push(arena, na + nb + nc + 1, 1, 0);
    memcpy(s, a, na);
    memcpy(s + na, b, nb);
    memcpy(s + na + nb, c, nc + 1);
    return s;
}

// The filter's patterns joined by blanks.
static const char* patterns_text(Arena* arena, const char* list) {
    char* s = (char*)arena_push(arena, cstr_len(list) + 1, 1, 1);
    u32 n = 0;
    each_pattern(list, [&](const char* p, u32 length) {
        if (n) s[n++] = ' ';
        memcpy(s + n, p, length);
        n += length;
    });
    return s;
}

// The pick through zenity or kdialog; false when neither is installed.
static bool helper_pick(PickRequest* req) {
    char program[4096];
    bool zenity = os_find_program("zenity", program, sizeof program);
    if (!zenity && !os_find_program("kdialog", program, sizeof program)) return false;
    Arena* a = req->arena;
    bool folder = !req->multi_files && !req->file_mode;
    bool multiple = req->multi_files && req->multi_select;
    bool filter = req->filter_name && !folder;
    const char* args[12];
    u32 n = 0;
    if (zenity) {
        args[n++] = "--file-selection";
        if (folder) args[n++] = "--directory";
        if (multiple) args[n++] = "--multiple", args[n++] = "--separator=\n";
        if (req->title) args[n++] = concat(a, "--title=", req->title);
        // A trailing '/' opens the folder itself rather than choosing it.
        if (req->initial_folder) args[n++] = concat(a, "--filename=", req->initial_folder, "/");
        if (filter)
            args[n++] =
                concat(a, "--file-filter=", req->filter_name, concat(a, " | ", patterns_text(a, req->filter_pattern)));
    } else {
        if (req->title) args[n++] = "--title", args[n++] = req->title;
        if (multiple) args[n++] = "--multiple", args[n++] = "--separate-output";
        args[n++] = folder ? "--getexistingdirectory" : "--getopenfilename";
        args[n++] = req->initial_folder ? req->initial_folder : ".";
        if (filter)
            args[n++] = concat(a, req->filter_name, " (", concat(a, patterns_text(a, req->filter_pattern), ")"));
    }
    char* output = nullptr;
    i32 code = -1;
    if (!run_helper(program, args, n, a, &output, &code)) {
        fail(req, zenity ? "starting zenity" : "starting kdialog", ENOENT);
        return true;
    }
    if (code == 1) {
        req->cancelled = 1;
    } else if (code != 0) {
        fail(req, zenity ? "zenity" : "kdialog", code);
    } else if (!req->multi_files) {
        // The whole answer is the one path: a line feed is a legal byte of a file name, only the
        // one the helper ends its answer with is not part of it.
        u32 length = cstr_len(output);
        if (length && output[length - 1] == '\n') length--;
        take_path(req, output, length);
    } else {
        // One path a line; the line end after the last one is not part of it.
        u32 length = cstr_len(output);
        for (u32 s = 0; s < length;) {
            u32 e = s;
            while (e < length && output[e] != '\n') e++;
            take_path(req, output + s, e - s);
            s = e + 1;
        }
    }
    return true;
}

static void dialog_thread(void* arg) {
    os_thread_set_name_current("qv-pick");
    PickRequest* req = (PickRequest*)arg;
    if (!portal_pick(req) && !helper_pick(req)) fail(req, NO_DIALOG_STEP, ENOENT);
}

// ---- The blocking forms ----

static bool pick_blocking(const char* name, PickRequest* req, char* out, u32 capacity) {
    if (!out || capacity == 0) return false;
    out[0] = 0;
    req->out = out;
    req->capacity = capacity;
    req->arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    if (!req->arena) return false;
    arena_set_name(req->arena, "os: pick");
    OsThread thread = os_thread_create(dialog_thread, req);
    if (!thread) {
        QV_LOG_ERROR("os", "%: failed to create dialog thread", name);
        arena_destroy(req->arena);
        return false;
    }
    os_thread_join(thread, 0);
    if (!req->picked && !req->cancelled && req->step)
        QV_LOG_ERROR("os", "%: % failed (hr %)", name, req->step, fmt_arg_hex((u64)(u32)req->code));
    if (!req->picked) out[0] = 0;
    arena_destroy(req->arena);
    return req->picked != 0;
}

static void set_filter(PickRequest* req, Arena* arena, const char* name, const char* pattern) {
    req->filter_name = keep(arena, name);
    req->filter_pattern = keep(arena, pattern);
    if (!req->filter_name || !req->filter_pattern) req->filter_name = req->filter_pattern = nullptr;
}

bool pick_file(const char* title, const char* initial_folder, const char* filter_name, const char* filter_pattern,
               char* out, u32 capacity) {
    PickRequest req = {};
    req.file_mode = 1;
    req.title = title && os_utf8_valid(title, cstr_len(title)) ? title : nullptr;
    req.initial_folder = initial_folder && initial_folder[0] ? initial_folder : nullptr;
    bool filter = filter_name && filter_name[0] && filter_pattern && filter_pattern[0] &&
                  os_utf8_valid(filter_name, cstr_len(filter_name)) &&
                  os_utf8_valid(filter_pattern, cstr_len(filter_pattern));
    req.filter_name = filter ? filter_name : nullptr;
    req.filter_pattern = filter ? filter_pattern : nullptr;
    return pick_blocking("pick_file", &req, out, capacity);
}

bool pick_folder(const char* title, const char* initial_folder, char* out, u32 capacity) {
    PickRequest req = {};
    req.title = title && os_utf8_valid(title, cstr_len(title)) ? title : nullptr;
    req.initial_folder = initial_folder && initial_folder[0] ? initial_folder : nullptr;
    return pick_blocking("pick_folder", &req, out, capacity);
}

// ---- The polled forms ----

// Makes or resets the form's arena and clears its request.
static bool form_reset(PickForm* form, u64 reserve, const char* arena_name) {
    if (!form->arena) {
        form->arena = arena_create(reserve, QV_KB(64), __FILE__, __LINE__);
        if (!form->arena) return false;
        arena_set_name(form->arena, arena_name);
    }
    arena_reset(form->arena);
    form->request = {};
    form->request.arena = form->arena;
    return true;
}

bool pick_begin(const char* title, const char* initial_folder, i32 file_mode, const char* filter_name,
                const char* filter_pattern) {
    if (g_single.thread || !form_reset(&g_single, QV_MB(1), "os: pick")) return false;
    PickRequest* req = &g_single.request;
    Arena* a = g_single.arena;
    req->file_mode = file_mode ? 1 : 0;
    if (file_mode) set_filter(req, a, filter_name, filter_pattern);
    req->title = keep(a, title);
    req->initial_folder = keep(a, initial_folder);
    req->out = (char*)arena_push(a, OS_PICK_OUTPUT_BYTES, 1, 1);
    req->capacity = OS_PICK_OUTPUT_BYTES;
    g_single.thread = os_thread_create(dialog_thread, req);
    if (!g_single.thread) {
        QV_LOG_ERROR("os", "pick_begin: failed to create dialog thread");
        return false;
    }
    return true;
}

bool pick_file_begin(const char* title, const char* initial_folder, const char* filter_name,
                     const char* filter_pattern) {
    return pick_begin(title, initial_folder, 1, filter_name, filter_pattern);
}

bool pick_folder_begin(const char* title, const char* initial_folder) {
    return pick_begin(title, initial_folder, 0, nullptr, nullptr);
}

i32 os_pick_poll(char* out, u32 capacity) {
    if (!g_single.thread) return OS_PICK_NONE;
    if (!os_thread_join(g_single.thread, 1)) return OS_PICK_OPEN;  // below a millisecond: a poll
    g_single.thread = nullptr;
    const PickRequest* req = &g_single.request;
    if (req->picked) {
        u32 length = cstr_len(req->out);
        if (out && length < capacity) {
            memcpy(out, req->out, length + 1);
            return OS_PICK_PICKED;
        }
        QV_LOG_ERROR("os", "os_pick_poll: path too long (% bytes)", length);
        return OS_PICK_FAILED;
    }
    if (!req->cancelled && req->step)
        QV_LOG_ERROR("os", "os_pick_poll: % failed (hr %)", req->step, fmt_arg_hex((u64)(u32)req->code));
    return OS_PICK_FAILED;
}

bool pick_files_begin(const OsPickFilesRequest* request) {
    if (g_multi.thread || !form_reset(&g_multi, QV_MB(64), "os: files pick")) return false;
    PickRequest* req = &g_multi.request;
    req->multi_files = 1;
    if (request) {
        req->title = keep(g_multi.arena, request->title);
        set_filter(req, g_multi.arena, request->filter_name, request->filter_pattern);
        req->multi_select = request->multi_select ? 1 : 0;
    }
    g_multi.thread = os_thread_create(dialog_thread, req);
    if (!g_multi.thread) {
        QV_LOG_ERROR("os", "pick_files_begin: failed to create dialog thread");
        return false;
    }
    return true;
}

i32 pick_files(u32* out_batch) {
    if (out_batch) *out_batch = 0;
    if (!g_multi.thread) return OS_PICK_NONE;
    if (!os_thread_join(g_multi.thread, 1)) return OS_PICK_OPEN;
    g_multi.thread = nullptr;
    const PickRequest* req = &g_multi.request;
    if (req->count) {
        u32 id = os_user_files_push(OS_USER_FILES_PICKER, 0, 0, req->paths, nullptr, nullptr, req->count);
        if (out_batch) *out_batch = id;
        return id ? OS_PICK_PICKED : OS_PICK_FAILED;
    }
    if (!req->cancelled && req->step)
        QV_LOG_ERROR("os", "pick_files: % failed (hr %)", req->step, fmt_arg_hex((u64)(u32)req->code));
    return OS_PICK_FAILED;
}
