// os_window_clipboard_linux.cpp: the CLIPBOARD selection of the window's own X connection: owning it (answering other
// clients' requests for UTF8_STRING and TARGETS) and reading it from another owner.
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#include "lib/memory.h"
#include "os/internal/os_window_x11.h"
#include "os/os_log.h"
#include "os/os_time.h"
#include "os/os_window.h"

// How long a read waits for a selection owner's answer.
#define QV_CLIPBOARD_WAIT_MS 1000u
#define QV_CLIPBOARD_MAX 0x10000000u  // bytes of text read from another owner

static xcb_atom_t clipboard_atom(void) {
    return os_window_atom("CLIPBOARD");
}

u32 os_window_clipboard_set(const char* text, u32 length) {
    if (!g_xwin.conn || g_xwin.lost) return 0;
    char* copy = (char*)malloc(length + 1);
    if (!copy) return 0;
    memcpy(copy, text, length);
    copy[length] = 0;
    free(g_xwin.clip_text);
    g_xwin.clip_text = copy;
    g_xwin.clip_length = length;
    xcb_set_selection_owner(g_xwin.conn, g_xwin.window, clipboard_atom(), XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(g_xwin.conn, xcb_get_selection_owner(g_xwin.conn, clipboard_atom()), nullptr);
    u32 owned = r && r->owner == g_xwin.window;
    free(r);
    if (!owned) {
        free(g_xwin.clip_text);
        g_xwin.clip_text = nullptr;
        g_xwin.clip_length = 0;
    }
    return owned;
}

// Answers another client's request for our selection: the text as UTF8_STRING (TEXT too), or the
// list of targets; anything else, or a text past one request's size, is refused.
void os_window_selection_request(const xcb_selection_request_event_t* req) {
    xcb_atom_t answer = XCB_NONE;
    xcb_atom_t property = req->property ? req->property : req->target;  // an obsolete client names none
    xcb_atom_t utf8 = g_xwin.utf8_string, targets = os_window_atom("TARGETS"), text = os_window_atom("TEXT");
    if (req->selection == clipboard_atom() && g_xwin.clip_text) {
        if (req->target == targets) {
            xcb_atom_t list[3] = {targets, utf8, text};
            xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, 3,
                                list);
            answer = property;
        } else if (req->target == utf8 || req->target == text) {
            // One request carries at most the server's maximum request length (in 4-byte units).
            u64 limit = (u64)xcb_get_maximum_request_length(g_xwin.conn) * 4 - 64;
            if (g_xwin.clip_length <= limit) {
                xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, req->requestor, property, utf8, 8,
                                    g_xwin.clip_length, g_xwin.clip_text);
                answer = property;
            } else {
                QV_LOG_WARN("os", "clipboard: % bytes do not fit one transfer; the request was refused",
                            g_xwin.clip_length);
            }
        }
    }
    os_x_selection_notify(g_xwin.conn, req, answer);
}

void os_window_selection_clear(const xcb_selection_clear_event_t* ev) {
    if (ev->selection != clipboard_atom()) return;
    free(g_xwin.clip_text);
    g_xwin.clip_text = nullptr;
    g_xwin.clip_length = 0;
}

xcb_atom_t os_window_wait_selection(xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property) {
    u64 deadline = os_now_ns() + (u64)QV_CLIPBOARD_WAIT_MS * 1000000ull;
    while (os_now_ns() < deadline) {
        xcb_generic_event_t* ev = xcb_poll_for_event(g_xwin.conn);
        if (!ev) {
            if (xcb_connection_has_error(g_xwin.conn)) return XCB_NONE;
            os_sleep_us(1000);
            continue;
        }
        // Any client may send us a notify: only the answer to this conversion (our property, or
        // none for a refusal) ends the wait; a stray one is dropped.
        if ((ev->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
            const xcb_selection_notify_event_t* n = (const xcb_selection_notify_event_t*)ev;
            bool answer = n->requestor == g_xwin.window && n->selection == selection && n->target == target &&
                          (n->property == property || n->property == XCB_NONE);
            xcb_atom_t got = n->property;
            free(ev);
            if (answer) return got;
            continue;
        }
        os_window_handle(ev);
        free(ev);
    }
    QV_LOG_WARN("os", "window: a selection owner did not answer within % ms", QV_CLIPBOARD_WAIT_MS);
    return XCB_NONE;
}

// A terminated copy of n bytes from the allocator; null when it has no room for them (an arena
// would stop the program rather than fail).
static char* clipboard_copy_in(Allocator* allocator, const void* bytes, u32 n) {
    if (allocator->remaining && (u64)n + 1 > allocator->remaining(allocator->user)) return nullptr;
    char* copy = (char*)allocator->alloc(allocator->user, (u64)n + 1, 1, 0);
    if (!copy) return nullptr;
    memcpy(copy, bytes, n);
    copy[n] = 0;
    return copy;
}

u32 os_window_take_property(xcb_atom_t property, xcb_atom_t type, u32 max_bytes, Allocator* allocator, char** out) {
    *out = nullptr;
    // The request counts in 32-bit units; one more than the limit shows a longer property.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        g_xwin.conn, xcb_get_property(g_xwin.conn, 1, g_xwin.window, property, XCB_ATOM_ANY, 0, max_bytes / 4 + 1),
        nullptr);
    u32 n = 0;
    if (r && r->type == os_window_atom("INCR")) {
        QV_LOG_WARN("os", "window: a selection owner sends its data in pieces (INCR), which is not read");
    } else if (r && r->type == type && r->format == 8) {
        n = (u32)xcb_get_property_value_length(r);
        if (n > max_bytes) {
            QV_LOG_WARN("os", "window: a selection owner offers more than % bytes, which are not read", max_bytes);
            n = 0;
        } else if (!(*out = clipboard_copy_in(allocator, xcb_get_property_value(r), n))) {
            QV_LOG_WARN("os", "window: the % bytes of a selection owner do not fit the read; they are not read", n);
            n = 0;
        }
    }
    free(r);
    return n;
}

u32 os_window_clipboard_read(Allocator* allocator, char** out) {
    *out = nullptr;
    if (!g_xwin.conn || g_xwin.lost) return 0;
    os_window_read_pending();  // a loss of the selection that already arrived counts
    if (g_xwin.clip_text) {
        *out = clipboard_copy_in(allocator, g_xwin.clip_text, g_xwin.clip_length);
        if (*out) return g_xwin.clip_length;
        QV_LOG_WARN("os", "clipboard: our own % bytes do not fit the read; they are not read", g_xwin.clip_length);
        return 0;
    }
    xcb_atom_t property = os_window_atom("QV_SELECTION");
    xcb_convert_selection(g_xwin.conn, g_xwin.window, clipboard_atom(), g_xwin.utf8_string, property, XCB_CURRENT_TIME);
    xcb_flush(g_xwin.conn);
    if (os_window_wait_selection(clipboard_atom(), g_xwin.utf8_string, property) != property) return 0;
    return os_window_take_property(property, g_xwin.utf8_string, QV_CLIPBOARD_MAX, allocator, out);
}

void os_window_clipboard_close(void) {
    free(g_xwin.clip_text);
    g_xwin.clip_text = nullptr;
    g_xwin.clip_length = 0;
}
