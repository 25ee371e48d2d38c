// os_window_drop_linux.cpp: files dropped on the window through XDND: the drop target (hover and drop into the
// user-file batches) and a drag source on a connection of its own that drops given paths on the window.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/internal/os_posix.h"
#include "os/internal/os_window_x11.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "os/os_user_files.h"
#include "os/os_window.h"

#define QV_XDND_VERSION 5u

static xcb_atom_t atom(const char* name) {
    return os_window_atom(name);
}

void os_window_drop_open(void) {
    u32 version = QV_XDND_VERSION;
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window, atom("XdndAware"), XCB_ATOM_ATOM, 32, 1,
                        &version);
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

static i32 hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

u32 os_uri_list_paths(char* list, const char** paths, u32 capacity) {
    u32 count = 0;
    char* line = list;
    while (*line) {
        char* end = line;
        while (*end && *end != '\n' && *end != '\r') end++;
        char* next = end;
        while (*next == '\n' || *next == '\r') next++;
        *end = 0;
        // file://host/path with an empty host or localhost; comments and other schemes are left out.
        const char* p = nullptr;
        if (strncmp(line, "file:///", 8) == 0) p = line + 7;
        if (strncmp(line, "file://localhost/", 17) == 0) p = line + 16;
        if (p && count < capacity) {
            char* out = line;
            u32 ok = 1;
            for (const char* q = p; *q; q++) {
                if (*q == '%') {
                    i32 hi = hex_digit(q[1]), lo = hi >= 0 ? hex_digit(q[2]) : -1;
                    if (lo < 0 || (hi == 0 && lo == 0)) {
                        ok = 0;
                        break;
                    }
                    *out++ = (char)(hi * 16 + lo);
                    q += 2;
                } else {
                    *out++ = *q;
                }
            }
            *out = 0;
            if (ok) paths[count++] = line;
        }
        line = next;
    }
    return count;
}

// Asks the source for its list and reads it into the allocator; null when it gave none.
static char* fetch_uri_list(u32 time, Allocator* allocator) {
    xcb_atom_t property = atom("QV_XDND");
    xcb_convert_selection(g_xwin.conn, g_xwin.window, atom("XdndSelection"), atom("text/uri-list"), property, time);
    xcb_flush(g_xwin.conn);
    if (os_window_wait_selection() != property) return nullptr;
    char* list = nullptr;
    os_window_take_property(property, atom("text/uri-list"), allocator, &list);
    return list;
}

// XDND packs the root position as x in the high and y in the low 16 bits.
static void to_points(u32 packed_root, f32* x, f32* y) {
    if (!os_screen_to_points((packed_root >> 16) | (packed_root << 16), x, y)) *x = *y = 0;
}

static void drop(const xcb_client_message_event_t* m) {
    xcb_window_t source = m->data.data32[0];
    u32 accepted = 0;
    os_drag_hover_set(0, 0, 0, 0);
    if (g_xwin.drag_accepting && source == g_xwin.drag_source) {
        OsScratchArena scratch;
        if (os_scratch_arena_begin(&scratch, QV_MB(64))) {
            char* list = fetch_uri_list(m->data.data32[2], &scratch.allocator);
            u32 capacity = 4096;
            const char** paths =
                (const char**)scratch.allocator.alloc(scratch.allocator.user, capacity * sizeof(char*), 8, 0);
            i32* folders = (i32*)scratch.allocator.alloc(scratch.allocator.user, capacity * sizeof(i32), 4, 0);
            u64* sizes = (u64*)scratch.allocator.alloc(scratch.allocator.user, capacity * sizeof(u64), 8, 0);
            u32 n = list ? os_uri_list_paths(list, paths, capacity) : 0, kept = 0;
            for (u32 i = 0; i < n; i++) {
                // A path that cannot be looked up is left out of the batch.
                OsFileInfo info = os_file_info(paths[i]);
                if (!info.exists) continue;
                paths[kept] = paths[i];
                folders[kept] = os_is_directory(paths[i]) ? 1 : 0;
                sizes[kept] = folders[kept] ? 0 : info.size;
                kept++;
            }
            accepted = kept && os_user_files_push(OS_USER_FILES_DROP, g_xwin.drag_x, g_xwin.drag_y, paths, folders,
                                                  sizes, kept) != 0;
            os_scratch_arena_end(&scratch);
        }
    }
    send_to(source, atom("XdndFinished"), g_xwin.window, accepted, accepted ? atom("XdndActionCopy") : XCB_NONE, 0, 0);
    g_xwin.drag_source = 0;
    g_xwin.drag_accepting = 0;
    g_xwin.drag_files = -1;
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
            if (os_scratch_arena_begin(&scratch, QV_MB(64))) {
                char* list = fetch_uri_list(m->data.data32[3], &scratch.allocator);
                const char* paths[4096];
                g_xwin.drag_files = list ? (i32)os_uri_list_paths(list, paths, 4096) : 0;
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
        os_drag_hover_set(0, 0, 0, 0);
        g_xwin.drag_source = 0;
        g_xwin.drag_accepting = 0;
        g_xwin.drag_files = -1;
        return 1;
    }
    if (m->type == atom("XdndDrop")) {
        drop(m);
        return 1;
    }
    return 0;
}

// ---- A drag source of our own ----

struct DragSourceJob {
    xcb_window_t target;
    i16 x, y;  // the drop point on the screen
    u32 length;
    char list[1];  // text/uri-list, terminated
};

static xcb_atom_t source_atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (u16)strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_NONE;
    free(r);
    return a;
}

static void source_send(xcb_connection_t* c, xcb_window_t to, xcb_atom_t type, u32 a, u32 b, u32 d2, u32 d3, u32 d4) {
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = to;
    m.type = type;
    m.data.data32[0] = a;
    m.data.data32[1] = b;
    m.data.data32[2] = d2;
    m.data.data32[3] = d3;
    m.data.data32[4] = d4;
    xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, (const char*)&m);
    xcb_flush(c);
}

// Plays the source side of one drag: enter, position, then drop when the target accepts (leave when
// it refuses), serving the list while the target asks for it; gives up after five seconds.
static void drag_source_thread(void* arg) {
    DragSourceJob* job = (DragSourceJob*)arg;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        QV_LOG_ERROR("os", "drop: the drag source cannot reach the X display");
        xcb_disconnect(c);
        free(job);
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t source = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, source, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_atom_t uri_list = source_atom(c, "text/uri-list"), copy = source_atom(c, "XdndActionCopy");
    xcb_atom_t status = source_atom(c, "XdndStatus"), finished = source_atom(c, "XdndFinished");
    xcb_set_selection_owner(c, source, source_atom(c, "XdndSelection"), XCB_CURRENT_TIME);
    source_send(c, job->target, source_atom(c, "XdndEnter"), source, QV_XDND_VERSION << 24, uri_list, 0, 0);
    source_send(c, job->target, source_atom(c, "XdndPosition"), source, 0, ((u32)(u16)job->x << 16) | (u16)job->y,
                XCB_CURRENT_TIME, copy);
    u32 dropped = 0, done = 0;
    u64 deadline = os_now_ns() + 5000000000ull;
    while (!done && os_now_ns() < deadline) {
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
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, uri_list, 8, job->length,
                                    job->list);
                property = req->property;
            }
            os_x_selection_notify(c, req, property);
        } else if (type == XCB_CLIENT_MESSAGE) {
            xcb_client_message_event_t* m = (xcb_client_message_event_t*)ev;
            if (m->type == status && !dropped) {
                dropped = 1;
                if (m->data.data32[1] & 1) {
                    source_send(c, job->target, source_atom(c, "XdndDrop"), source, 0, XCB_CURRENT_TIME, 0, 0);
                } else {
                    QV_LOG_ERROR("os", "drop: the window refused the dragged files");
                    source_send(c, job->target, source_atom(c, "XdndLeave"), source, 0, 0, 0, 0);
                    done = 1;
                }
            } else if (m->type == finished) {
                done = 1;
            }
        }
        free(ev);
    }
    if (!done) QV_LOG_ERROR("os", "drop: the window did not finish the drop within 5 s");
    xcb_disconnect(c);
    free(job);
}

u32 os_window_drop_paths(const char* const* paths, u32 count) {
    if (!g_xwin.conn || g_xwin.lost) return 0;
    // The list: one file URI per path made absolute, bytes outside the unreserved set escaped.
    u64 capacity = 64;
    for (u32 i = 0; i < count; i++) capacity += (strlen(paths[i]) + PATH_MAX) * 3 + 16;
    DragSourceJob* job = (DragSourceJob*)malloc(sizeof(DragSourceJob) + capacity);
    if (!job) return 0;
    char* out = job->list;
    u32 used = 0;
    for (u32 i = 0; i < count; i++) {
        char full[PATH_MAX];
        if (!realpath(paths[i], full)) {
            QV_LOG_WARN("os", "drop: % cannot be found, left out", paths[i]);
            continue;
        }
        memcpy(out, "file://", 7);
        out += 7;
        for (const u8* p = (const u8*)full; *p; p++) {
            u8 ch = *p;
            bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~';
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
        used++;
    }
    *out = 0;
    if (!used) {
        free(job);
        return 0;
    }
    job->length = (u32)(out - job->list);
    job->target = g_xwin.window;
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(g_xwin.conn,
                                        xcb_translate_coordinates(g_xwin.conn, g_xwin.window, g_xwin.screen->root,
                                                                  (i16)(g_xwin.width / 2), (i16)(g_xwin.height / 2)),
                                        nullptr);
    job->x = t ? t->dst_x : 0;
    job->y = t ? t->dst_y : 0;
    free(t);
    OsThread thread = os_thread_create(drag_source_thread, job);
    if (!thread) {
        free(job);
        return 0;
    }
    os_thread_detach(thread);
    return 1;
}
