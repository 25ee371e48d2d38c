// os_window_drop_linux.cpp: files dropped on the window through XDND: the file list's parsing, the drop target
// (hover and drop into the user-file batches) and the "Drop Target" thread, a drag source on a connection of its
// own that drops given paths on the window.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/internal/os_posix.h"
#include "os/internal/os_window_x11.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "os/os_user_files.h"
#include "os/os_window.h"

#define QV_XDND_VERSION 5u

static xcb_atom_t atom(const char* name) {
    return os_window_atom(name);
}

void os_window_drop_open(void) {
    g_xwin.drag_files = -1;
}

static void send_to(xcb_window_t to, xcb_atom_t type, u32 a, u32 b, u32 c, u32 d, u32 e) {
    const u32 data[5] = {a, b, c, d, e};
    os_x_client_message(g_xwin.conn, to, to, type, data, XCB_EVENT_MASK_NO_EVENT);
}

// The source offers a file list: text/uri-list among its first three types or in XdndTypeList.
static u32 offers_uri_list(const xcb_client_message_event_t* m) {
    xcb_atom_t uri_list = atom("text/uri-list");
    for (u32 i = 2; i < 5; i++)
        if (m->data.data32[i] == uri_list) return 1;
    if (!(m->data.data32[1] & 1)) return 0;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        g_xwin.conn, xcb_get_property(g_xwin.conn, 0, m->data.data32[0], atom("XdndTypeList"), XCB_ATOM_ATOM, 0, 256),
        nullptr);
    u32 found = 0;
    if (r && r->format == 32) {
        const xcb_atom_t* types = (const xcb_atom_t*)xcb_get_property_value(r);
        for (int i = 0; i < xcb_get_property_value_length(r) / 4; i++) found |= types[i] == uri_list;
    }
    free(r);
    return found;
}

static u32 is_control(u8 c) {
    return c < 0x20 || c == 0x7F;
}

static u32 starts_with_nocase(const char* p, const char* end, const char* prefix) {
    for (; *prefix; p++, prefix++) {
        if (p == end) return 0;
        char c = *p >= 'A' && *p <= 'Z' ? (char)(*p - 'A' + 'a') : *p;
        if (c != *prefix) return 0;
    }
    return 1;
}

// The host part of a file URI names this machine: empty, "localhost" or the host's own name.
static u32 host_is_local(const char* host, u32 length) {
    if (length == 0) return 1;
    if (length == 9 && starts_with_nocase(host, host + length, "localhost")) return 1;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return 0;
    name[sizeof name - 1] = 0;
    return strlen(name) == length && memcmp(name, host, length) == 0;
}

// One line of the list into a decoded path; the reason it is refused, or null.
static const char* uri_line_path(const char* line, const char* end, char* out, u32* out_length) {
    if (!starts_with_nocase(line, end, "file://")) return "not a file URI";
    const char* host = line + 7;
    const char* p = host;
    while (p < end && *p != '/') p++;
    if (p == end) return "no path";
    if (!host_is_local(host, (u32)(p - host))) return "a file on another host";
    u32 n = 0;
    for (; p < end; p++) {
        u8 c = (u8)*p;
        if (c == '%') {
            i32 hi = end - p > 2 ? char_hex_value(p[1]) : -1, lo = hi >= 0 ? char_hex_value(p[2]) : -1;
            if (lo < 0) return "a bad percent escape";
            c = (u8)(hi * 16 + lo);
            p += 2;
            // An escaped '/' is a byte of a name, which no file name here can hold: taken as a
            // separator it would name another file.
            if (c == '/') return "an escaped '/'";
        }
        if (is_control(c)) return "a control byte";
        if (n == QV_DROP_PATH_MAX) return "a path longer than 1024 bytes";
        out[n++] = (char)c;
    }
    out[n] = 0;
    *out_length = n;
    return nullptr;
}

u32 os_uri_list_paths(const char* list, u32 length, Allocator* allocator, const char*** out) {
    *out = nullptr;
    u32 lines = 1;
    for (u32 i = 0; i < length; i++) lines += list[i] == '\n' || list[i] == '\r';
    u32 capacity = lines < QV_DROP_FILES_MAX ? lines : QV_DROP_FILES_MAX;
    const char** paths = (const char**)allocator->alloc(allocator->user, (u64)capacity * sizeof(char*), 8, 0);
    if (!paths) return 0;
    char decoded[QV_DROP_PATH_MAX + 1];
    u32 count = 0, entry = 0, over = 0;
    const char* end = list + length;
    for (const char* line = list; line < end;) {
        const char* stop = line;
        while (stop < end && *stop != '\n' && *stop != '\r') stop++;
        const char* next = stop;
        while (next < end && (*next == '\n' || *next == '\r')) next++;
        if (stop > line && *line != '#') {
            entry++;
            u32 n = 0;
            const char* refused = uri_line_path(line, stop, decoded, &n);
            if (refused) {
                QV_LOG_WARN("os", "drop: entry % of the file list is refused: %", entry, refused);
            } else if (count == capacity) {
                over++;
            } else if (char* copy = (char*)allocator->alloc(allocator->user, (u64)n + 1, 1, 0)) {
                memcpy(copy, decoded, (u64)n + 1);
                paths[count++] = copy;
            }
        }
        line = next;
    }
    if (over) QV_LOG_WARN("os", "drop: % more files than % in the list are left out", over, QV_DROP_FILES_MAX);
    *out = paths;
    return count;
}

u32 os_drop_files_of(const char* list, u32 length, Allocator* allocator, OsDropFile** out) {
    *out = nullptr;
    const char** paths = nullptr;
    u32 n = os_uri_list_paths(list, length, allocator, &paths);
    OsDropFile* files = (OsDropFile*)allocator->alloc(allocator->user, (u64)(n ? n : 1) * sizeof(OsDropFile), 8, 0);
    if (!files) return 0;
    u32 kept = 0;
    for (u32 i = 0; i < n; i++) {
        // A path that cannot be looked up is left out of the batch.
        struct stat st;
        if (stat(paths[i], &st) != 0) continue;
        u32 directory = S_ISDIR(st.st_mode) ? 1u : 0u;
        files[kept++] = OsDropFile{paths[i], directory, directory ? 0 : (u64)st.st_size};
    }
    *out = files;
    return kept;
}

// Asks the source for its list and reads it (at most QV_DROP_LIST_MAX bytes) into the allocator;
// null when it gave none or a longer one.
static char* fetch_uri_list(u32 time, Allocator* allocator, u32* length) {
    *length = 0;
    xcb_atom_t property = atom("QV_XDND"), selection = atom("XdndSelection"), target = atom("text/uri-list");
    xcb_convert_selection(g_xwin.conn, g_xwin.window, selection, target, property, time);
    xcb_flush(g_xwin.conn);
    if (os_window_wait_selection(selection, target, property) != property) return nullptr;
    char* list = nullptr;
    *length = os_window_take_property(property, target, (u32)QV_DROP_LIST_MAX, allocator, &list);
    return list;
}

// XDND packs the root position as x in the high and y in the low 16 bits.
static void to_points(u32 packed_root, f32* x, f32* y) {
    if (!os_screen_to_points((packed_root >> 16) | (packed_root << 16), x, y)) *x = *y = 0;
}

// Ends the drag over the window.
static void drag_end(void) {
    os_drag_hover_set(0, 0, 0, 0);
    g_xwin.drag_source = 0;
    g_xwin.drag_accepting = 0;
    g_xwin.drag_files = -1;
}

static void drop(const xcb_client_message_event_t* m) {
    xcb_window_t source = m->data.data32[0];
    if (!source || source != g_xwin.drag_source) {
        // A window that is not dragging over us has nothing to drop; the drag goes on.
        if (source) send_to(source, atom("XdndFinished"), g_xwin.window, 0, XCB_NONE, 0, 0);
        return;
    }
    u32 accepted = 0;
    os_drag_hover_set(0, 0, 0, 0);
    if (g_xwin.drag_accepting) {
        OsScratchArena scratch;
        if (os_scratch_arena_begin(&scratch, QV_DROP_LIST_MAX * 4)) {
            u32 length = 0;
            char* list = fetch_uri_list(m->data.data32[2], &scratch.allocator, &length);
            OsDropFile* files = nullptr;
            u32 n = list ? os_drop_files_of(list, length, &scratch.allocator, &files) : 0;
            const char** paths =
                (const char**)scratch.allocator.alloc(scratch.allocator.user, (n + 1) * sizeof(char*), 8, 0);
            i32* folders = (i32*)scratch.allocator.alloc(scratch.allocator.user, (n + 1) * sizeof(i32), 4, 0);
            u64* sizes = (u64*)scratch.allocator.alloc(scratch.allocator.user, (n + 1) * sizeof(u64), 8, 0);
            if (paths && folders && sizes) {
                for (u32 i = 0; i < n; i++) {
                    paths[i] = files[i].path;
                    folders[i] = (i32)files[i].directory;
                    sizes[i] = files[i].size;
                }
                accepted = n && os_user_files_push(OS_USER_FILES_DROP, g_xwin.drag_x, g_xwin.drag_y, paths, folders,
                                                   sizes, n) != 0;
            }
            os_scratch_arena_end(&scratch);
        }
    }
    send_to(source, atom("XdndFinished"), g_xwin.window, accepted, accepted ? atom("XdndActionCopy") : XCB_NONE, 0, 0);
    drag_end();
}

u32 os_window_drop_message(const xcb_client_message_event_t* m) {
    if (m->type == atom("XdndEnter")) {
        g_xwin.drag_source = m->data.data32[0];
        g_xwin.drag_accepting = offers_uri_list(m);
        g_xwin.drag_files = -1;
        return 1;
    }
    if (m->type == atom("XdndPosition")) {
        if (m->data.data32[0] != g_xwin.drag_source) return 1;
        to_points(m->data.data32[2], &g_xwin.drag_x, &g_xwin.drag_y);
        if (g_xwin.drag_accepting && g_xwin.drag_files < 0) {
            // The number of files comes with the list itself: read it once per drag.
            OsScratchArena scratch;
            if (os_scratch_arena_begin(&scratch, QV_DROP_LIST_MAX * 4)) {
                u32 length = 0;
                char* list = fetch_uri_list(m->data.data32[3], &scratch.allocator, &length);
                const char** paths = nullptr;
                g_xwin.drag_files = list ? (i32)os_uri_list_paths(list, length, &scratch.allocator, &paths) : 0;
                os_scratch_arena_end(&scratch);
            }
            if (g_xwin.drag_files == 0) g_xwin.drag_accepting = 0;
        }
        os_drag_hover_set((i32)g_xwin.drag_accepting, g_xwin.drag_x, g_xwin.drag_y,
                          g_xwin.drag_accepting ? g_xwin.drag_files : 0);
        // Accept (bit 0) and ask for every position (bit 1, no rectangle to spare them).
        send_to(g_xwin.drag_source, atom("XdndStatus"), g_xwin.window, g_xwin.drag_accepting ? 3u : 2u, 0, 0,
                g_xwin.drag_accepting ? atom("XdndActionCopy") : XCB_NONE);
        return 1;
    }
    if (m->type == atom("XdndLeave")) {
        if (m->data.data32[0] == g_xwin.drag_source) drag_end();
        return 1;
    }
    if (m->type == atom("XdndDrop")) {
        drop(m);
        return 1;
    }
    return 0;
}

// ---- The drop target's registration and our own drag source ----

struct DropTarget {
    OsThread thread;
    i32 status;     // atomic: 0 not known, 1 registered, -1 refused
    u32 error;      // the X error code of a refusal
    u32 reported;   // the status was logged
    char* pending;  // atomic: the command's '|'-separated paths (malloc'd), or null
    u32 wake;       // atomic: bumped for every post and for the stop
    u32 stop;       // atomic
    xcb_window_t target;
};

static DropTarget g_drop;

static xcb_atom_t source_atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (u16)strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_NONE;
    free(r);
    return a;
}

static u32 drop_stopping(void) {
    return __atomic_load_n(&g_drop.stop, __ATOMIC_ACQUIRE);
}

// Plays the source side of one drag on the window's centre: enter, position, then drop when the
// target accepts (leave when it refuses), serving the list while the target asks for it; gives up
// after five seconds or when the thread is stopped.
static void play_drag(xcb_connection_t* c, xcb_window_t source, const char* list, u32 length) {
    xcb_window_t target = g_drop.target;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, target), nullptr);
    if (!g) {
        QV_LOG_ERROR("entrypoint", "drop_files_ole: the window is gone");
        return;
    }
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, target, screen->root, (i16)(g->width / 2), (i16)(g->height / 2)), nullptr);
    free(g);
    i16 x = t ? t->dst_x : 0, y = t ? t->dst_y : 0;
    free(t);
    xcb_atom_t uri_list = source_atom(c, "text/uri-list"), copy = source_atom(c, "XdndActionCopy");
    xcb_atom_t status = source_atom(c, "XdndStatus"), finished = source_atom(c, "XdndFinished");
    xcb_set_selection_owner(c, source, source_atom(c, "XdndSelection"), XCB_CURRENT_TIME);
    const u32 enter[5] = {source, QV_XDND_VERSION << 24, uri_list, 0, 0};
    os_x_client_message(c, target, target, source_atom(c, "XdndEnter"), enter, XCB_EVENT_MASK_NO_EVENT);
    const u32 position[5] = {source, 0, ((u32)(u16)x << 16) | (u16)y, XCB_CURRENT_TIME, copy};
    os_x_client_message(c, target, target, source_atom(c, "XdndPosition"), position, XCB_EVENT_MASK_NO_EVENT);
    u32 answered = 0, done = 0;
    u64 deadline = os_now_ns() + 5000000000ull;
    while (!done && !drop_stopping() && os_now_ns() < deadline) {
        xcb_generic_event_t* ev = xcb_poll_for_event(c);
        if (!ev) {
            if (xcb_connection_has_error(c)) break;
            os_sleep_us(1000);
            continue;
        }
        u32 type = ev->response_type & 0x7F;
        if (type == XCB_SELECTION_REQUEST) {
            xcb_selection_request_event_t* req = (xcb_selection_request_event_t*)ev;
            xcb_atom_t property = XCB_NONE;
            if (req->target == uri_list) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, uri_list, 8, length, list);
                property = req->property;
            }
            os_x_selection_notify(c, req, property);
        } else if (type == XCB_CLIENT_MESSAGE) {
            xcb_client_message_event_t* m = (xcb_client_message_event_t*)ev;
            if (m->type == status && !answered) {
                answered = 1;
                const u32 end[5] = {source, 0, XCB_CURRENT_TIME, 0, 0};
                if (m->data.data32[1] & 1) {
                    os_x_client_message(c, target, target, source_atom(c, "XdndDrop"), end, XCB_EVENT_MASK_NO_EVENT);
                } else {
                    QV_LOG_ERROR("entrypoint", "drop_files_ole: the window refused the dragged files");
                    os_x_client_message(c, target, target, source_atom(c, "XdndLeave"), end, XCB_EVENT_MASK_NO_EVENT);
                    done = 1;
                }
            } else if (m->type == finished) {
                done = 1;
            }
        }
        free(ev);
    }
    if (!done && !drop_stopping())
        QV_LOG_ERROR("entrypoint", "drop_files_ole: the window did not finish the drop within 5 s");
}

// Appends one path as a file URI: bytes outside the unreserved set are escaped.
static char* append_file_uri(char* out, const char* path) {
    memcpy(out, "file://", 7);
    out += 7;
    for (const u8* p = (const u8*)path; *p; p++) {
        u8 ch = *p;
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/' ||
                     ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (plain) {
            *out++ = (char)ch;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            *out++ = '%';
            *out++ = hex[ch >> 4];
            *out++ = hex[ch & 15];
        }
    }
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

// Takes the pending command, if any, and drops its paths that can be found (made absolute) on the
// window as one list.
static void drop_target_run_pending(xcb_connection_t* c, xcb_window_t source) {
    char* text = __atomic_exchange_n(&g_drop.pending, (char*)nullptr, __ATOMIC_ACQ_REL);
    if (!text) return;
    u64 paths = 1;
    for (const char* p = text; *p; p++) paths += *p == '|';
    u64 capacity = paths * ((u64)PATH_MAX * 3 + 16) + 1;
    char* list = (char*)malloc(capacity);
    char* out = list;
    u32 used = 0;
    for (char* p = text; list && p;) {
        char* bar = strchr(p, '|');
        if (bar) *bar = 0;
        char full[PATH_MAX];
        if (!*p) {
            // An empty entry names nothing.
        } else if (realpath(p, full)) {
            out = append_file_uri(out, full);
            used++;
        } else {
            QV_LOG_WARN("entrypoint", "drop_files_ole: % cannot be found, left out", p);
        }
        p = bar ? bar + 1 : nullptr;
    }
    if (used) {
        play_drag(c, source, list, (u32)(out - list));
    } else {
        QV_LOG_ERROR("entrypoint", "drop_files_ole: no usable path for the drop");
    }
    free(list);
    free(text);
}

// The "Drop Target" thread: our own drag source on a connection of its own, playing each command
// posted to it until it is stopped.
static void drop_target_thread(void*) {
    os_thread_set_name_current("Drop Target");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t source = 0;
    if (xcb_connection_has_error(c)) {
        QV_LOG_ERROR("entrypoint", "drop target: the drag source cannot reach the X display");
    } else {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        source = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, source, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(c);
    }
    for (;;) {
        u32 seen = __atomic_load_n(&g_drop.wake, __ATOMIC_ACQUIRE);
        if (drop_stopping()) break;
        if (source) {
            drop_target_run_pending(c, source);
        } else {
            free(__atomic_exchange_n(&g_drop.pending, (char*)nullptr, __ATOMIC_ACQ_REL));
        }
        os_wait_on_address_timeout(&g_drop.wake, (i32)seen, 250000);
    }
    xcb_disconnect(c);
}

void drop_target_start(void) {
    if (!g_xwin.conn || g_drop.thread) return;
    __atomic_store_n(&g_drop.stop, 0u, __ATOMIC_RELEASE);
    g_drop.target = g_xwin.window;
    g_drop.reported = 0;
    g_drop.thread = os_thread_create(drop_target_thread, nullptr);
    if (!g_drop.thread) {
        QV_LOG_ERROR("entrypoint", "drop target: failed to create its thread");
        return;
    }
    u32 version = QV_XDND_VERSION;
    xcb_generic_error_t* e =
        xcb_request_check(g_xwin.conn, xcb_change_property_checked(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window,
                                                                   atom("XdndAware"), XCB_ATOM_ATOM, 32, 1, &version));
    g_drop.error = e ? e->error_code : 0;
    free(e);
    __atomic_store_n(&g_drop.status, g_drop.error ? -1 : 1, __ATOMIC_RELEASE);
}

i32 drop_target_status(void) {
    return __atomic_load_n(&g_drop.status, __ATOMIC_ACQUIRE);
}

void drop_target_report(void) {
    i32 status = drop_target_status();
    if (!status || g_drop.reported) return;
    g_drop.reported = 1;
    if (status == 1)
        QV_LOG_INFO("entrypoint", "drop target: the window takes XDND drops of file lists");
    else
        QV_LOG_ERROR("entrypoint", "drop target: XdndAware could not be set (%): files cannot be dropped",
                     g_drop.error);
}

u32 drop_target_post(const char* paths) {
    if (drop_target_status() != 1) return 0;
    char* copy = strdup(paths);
    if (!copy) return 0;
    free(__atomic_exchange_n(&g_drop.pending, copy, __ATOMIC_ACQ_REL));
    __atomic_add_fetch(&g_drop.wake, 1u, __ATOMIC_RELEASE);
    os_wake_by_address_all(&g_drop.wake);
    return 1;
}

void drop_target_stop(void) {
    if (!g_drop.thread) return;
    __atomic_store_n(&g_drop.stop, 1u, __ATOMIC_RELEASE);
    __atomic_add_fetch(&g_drop.wake, 1u, __ATOMIC_RELEASE);
    os_wake_by_address_all(&g_drop.wake);
    if (!os_thread_join(g_drop.thread, 1000000)) {
        QV_LOG_WARN("entrypoint", "drop target: its thread did not end within 1000 ms");
        os_thread_detach(g_drop.thread);
    }
    g_drop.thread = nullptr;
    __atomic_store_n(&g_drop.status, 0, __ATOMIC_RELEASE);
}
