// os_window_linux.cpp: the window on X through xcb, raw motion through XInput2, text through xkbcommon with compose.
#include <stdlib.h>
#include <string.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The keyboard extension's header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "lib/utf8.h"
#include "os/internal/os_window_x11.h"
#include "os/os_log.h"
#include "os/os_window.h"

// Runs one X window over a single xcb connection and turns what the server sends into a ring queue
// of window events. The state sits in g_xwin, where a null conn means that no window is open.
// os_window_open sets up the window, the keyboard, raw motion and the DPI watch. After that
// os_window_poll drains the connection through os_window_handle, which sorts each X event and
// queues the result with os_window_push, and then copies queued events out. The DPI is cached and
// read again when the server reports a change. os_window_close zeroes g_xwin, so a later open
// starts afresh.
OsWindowX g_xwin;

static f32 dpi_read(void);

// Appends at the tail of the ring. A full queue keeps its older events and loses the new one,
// which is counted in dropped.
void os_window_push(u32 kind, u32 code, u32 down, f32 x, f32 y) {
    if (g_xwin.count == OS_WINDOW_QUEUE) {
        g_xwin.dropped++;
        return;
    }
    // The tail is derived from head and count, so no second index is kept. In a ring of 8 slots
    // with head 6 and count 3 the event goes to slot (6 + 3) % 8 = 1, and count becomes 4.
    OsWindowEvent* e = &g_xwin.queue[(g_xwin.head + g_xwin.count++) % OS_WINDOW_QUEUE];
    *e = OsWindowEvent{kind, code, down, x, y};
}

// The destination and the window the message speaks of are separate: a request to the window
// manager goes to the root window but names the program's own window in the event.
void os_x_client_message(xcb_connection_t* c, xcb_window_t to, xcb_window_t about, xcb_atom_t type, const u32 data[5],
                         u32 event_mask) {
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = about;
    m.type = type;
    memcpy(m.data.data32, data, 5 * sizeof(u32));
    // With an event mask of 0 the server hands the event to the client that created the
    // destination window; otherwise it goes to the clients that selected one of the masked events
    // there.
    xcb_send_event(c, 0, to, event_mask, (const char*)&m);
    xcb_flush(c);
}

// Answers a selection request. Time, requestor, selection and target are echoed from the request
// so that the requestor can match the answer to it; by the ICCCM a property of None says that the
// conversion was refused.
void os_x_selection_notify(xcb_connection_t* c, const xcb_selection_request_event_t* req, xcb_atom_t property) {
    xcb_selection_notify_event_t n = {};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    // xcb_send_event sends 32 bytes whatever the event; the notify's fields are 24 of them.
    char event[32] = {};
    memcpy(event, &n, sizeof n);
    xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(c);
}

// Makes a round trip to the server on each call and creates the atom if it does not exist yet. A
// failed request gives XCB_ATOM_NONE.
xcb_atom_t os_window_atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(g_xwin.conn, xcb_intern_atom(g_xwin.conn, 0, (u16)strlen(name), name), nullptr);
    xcb_atom_t atom = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(r);
    return atom;
}

// The keymap and its state from the server's core keyboard; again after a mapping change.
static void keymap_read(void) {
    if (g_xwin.state) xkb_state_unref(g_xwin.state);
    if (g_xwin.keymap) xkb_keymap_unref(g_xwin.keymap);
    // The state is cleared before the keymap is read again: if that fails, key_text and the key
    // handling find null and skip their work instead of using a released state.
    g_xwin.state = nullptr;
    i32 device = xkb_x11_get_core_keyboard_device_id(g_xwin.conn);
    g_xwin.keymap = xkb_x11_keymap_new_from_device(g_xwin.xkb, g_xwin.conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // The state comes from the server rather than starting empty, so modifiers and the layout that
    // are active at this moment are carried into the new keymap.
    if (g_xwin.keymap) g_xwin.state = xkb_x11_state_new_from_device(g_xwin.keymap, g_xwin.conn, device);
}

// Each failure here leaves the window usable with key events alone: without g_xwin.state, key_text
// produces no characters.
static void keyboard_open(void) {
    g_xwin.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!g_xwin.xkb) return;
    // The extension's event code is assigned by the server at run time. It is stored in xkb_event,
    // which os_window_handle compares with incoming events.
    if (!xkb_x11_setup_xkb_extension(g_xwin.conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &g_xwin.xkb_event,
                                     nullptr)) {
        QV_LOG_ERROR("os", "window: the X server has no keyboard extension; typed text is not available");
        return;
    }
    // Set once the extension is ready, even if keymap_read then finds no keymap; a later mapping
    // change can still bring one.
    g_xwin.has_xkb = 1;
    keymap_read();
    // A changed keymap (another layout, a remapped key) arrives as keyboard-extension events, not
    // as the core MappingNotify.
    u16 events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    // The same set is passed below both as the map parts to change and as their new values, so
    // each listed part is switched on.
    u16 parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_device_spec_t keyboard = (xcb_xkb_device_spec_t)xkb_x11_get_core_keyboard_device_id(g_xwin.conn);
    xcb_xkb_select_events(g_xwin.conn, keyboard, events, 0, events, parts, parts, nullptr);
    // Without this the server sends a held key's auto-repeat as a release and a press each time,
    // and a held key would read as a stream of taps; with it a repeat is a press alone.
    u32 detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    // Waiting for the reply makes sure the server has dealt with the flag before setup goes on;
    // the reply's contents are not used.
    free(xcb_xkb_per_client_flags_reply(
        g_xwin.conn, xcb_xkb_per_client_flags(g_xwin.conn, keyboard, detectable, detectable, 0, 0, 0), nullptr));
    // The usual POSIX order for the character type: LC_ALL, then LC_CTYPE, then LANG. A variable
    // that is set but empty counts as unset, so LC_ALL="" with LANG=de_DE.UTF-8 gives de_DE.UTF-8.
    const char* locale = getenv("LC_ALL");
    if (!locale || !*locale) locale = getenv("LC_CTYPE");
    if (!locale || !*locale) locale = getenv("LANG");
    if (!locale || !*locale) locale = "C";
    g_xwin.compose_table = xkb_compose_table_new_from_locale(g_xwin.xkb, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
    // A locale without a compose table falls back to the one for "C". If that fails too, compose
    // stays null and key_text takes each key's character directly.
    if (!g_xwin.compose_table)
        g_xwin.compose_table = xkb_compose_table_new_from_locale(g_xwin.xkb, "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (g_xwin.compose_table) g_xwin.compose = xkb_compose_state_new(g_xwin.compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
}

// Selects relative pointer motion from XInput2. When the extension or version 2 is absent,
// xi_opcode stays 0 and os_window_handle passes over generic events.
static void raw_motion_open(void) {
    // This reply belongs to xcb's cache and must not be freed, unlike the version reply below.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(g_xwin.conn, &xcb_input_id);
    if (!ext || !ext->present) return;
    // XInput2 expects a client to announce its version before it uses other XInput2 requests, so
    // this comes before the event selection.
    xcb_input_xi_query_version_reply_t* v =
        xcb_input_xi_query_version_reply(g_xwin.conn, xcb_input_xi_query_version(g_xwin.conn, 2, 2), nullptr);
    u32 ok = v && v->major_version >= 2;
    free(v);
    if (!ok) return;
    g_xwin.xi_opcode = ext->major_opcode;
    // The request wants the mask words directly behind the header. Keeping both in one struct lays
    // them out that way, and the address of head then covers the two.
    struct {
        xcb_input_event_mask_t head;
        u32 mask;
    } m;
    m.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    // Counted in 32-bit words, so 1 stands for the single mask word that follows.
    m.head.mask_len = 1;
    m.mask = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    // Raw events are delivered to root windows, so the selection is made there and not on the
    // program's window.
    xcb_input_xi_select_events(g_xwin.conn, g_xwin.screen->root, 1, &m.head);
}

// Xft.dpi lives in the root window's RESOURCE_MANAGER property; the outputs' sizes come with
// RandR's screen and output notifications.
static void dpi_watch_open(void) {
    u32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Event masks are kept per client: this sets what this connection hears from the root window
    // and leaves other clients' selections alone.
    xcb_change_window_attributes(g_xwin.conn, g_xwin.screen->root, XCB_CW_EVENT_MASK, &mask);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(g_xwin.conn, &xcb_randr_id);
    if (!ext || !ext->present) return;
    // Tells the server which RandR version this client speaks before the selection below; the
    // reply is awaited and dropped.
    free(xcb_randr_query_version_reply(g_xwin.conn, xcb_randr_query_version(g_xwin.conn, 1, 5), nullptr));
    // Base of RandR's event codes, to which os_window_handle adds the kind. While it is 0 the
    // RandR branch there is off.
    g_xwin.randr_event = ext->first_event;
    xcb_randr_select_input(
        g_xwin.conn, g_xwin.screen->root,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
}

// Reads the DPI again and tells of a change.
static void dpi_check(void) {
    f32 dpi = dpi_read();
    // One change on the server can bring several notifications. Comparing with the cached value
    // turns them into a single event, and into none if the DPI came out the same.
    if (dpi == g_xwin.dpi) return;
    g_xwin.dpi = dpi;
    // The new DPI travels in the event's x field.
    os_window_push(OS_WINDOW_EVENT_DPI, 0, 0, dpi, 0);
}

// Does nothing without a connection; os_window_open calls it with the description's title once the
// window and the atoms exist.
void os_window_set_title(const char* title) {
    if (!g_xwin.conn) return;
    u32 n = (u32)strlen(title);
    // Cut at a character boundary: never half a UTF-8 sequence.
    n = utf8_cut(title, n, sizeof g_xwin.title - 1);
    // The copy in g_xwin is what os_window_title_bar_state hands out. The cut above leaves one
    // byte for the terminator.
    memcpy(g_xwin.title, title, n);
    g_xwin.title[n] = 0;
    // The title is stored twice: as WM_NAME of type STRING, the older ICCCM property, and below as
    // _NET_WM_NAME in UTF-8, which EWMH window managers prefer.
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, n,
                        title);
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window, g_xwin.net_wm_name, g_xwin.utf8_string, 8, n,
                        title);
    xcb_flush(g_xwin.conn);
}

// Returns 1 when a window is open, including one opened earlier, in which case desc is ignored.
// Returns 0 with conn null if the display or the given parent cannot be reached.
u32 os_window_open(const OsWindowDesc* desc) {
    if (g_xwin.conn) return 1;
    const char* display = getenv("DISPLAY");
    i32 screen_number = 0;
    g_xwin.conn = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
    // object still has to be released with xcb_disconnect.
    if (xcb_connection_has_error(g_xwin.conn)) {
        QV_LOG_ERROR("os", "Failed to create window: cannot reach the X display '%'", display ? display : "");
        xcb_disconnect(g_xwin.conn);
        g_xwin.conn = nullptr;
        return 0;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(g_xwin.conn));
    // Steps to the screen that the display string names, for instance 1 in ":0.1"; it.rem stops
    // the walk when the screens run out.
    for (i32 i = 0; i < screen_number && it.rem; i++) xcb_screen_next(&it);
    g_xwin.screen = it.data;
    // Cached before the window is created, because sizes given in points need it and dpi_check
    // later compares against it.
    g_xwin.dpi = dpi_read();
    g_xwin.width = desc->width ? desc->width : 1280;
    g_xwin.height = desc->height ? desc->height : 720;
    if (desc->points) {
        f32 dpi = os_window_dpi();
        // Points are 1/96 inch. A width of 1280 points at 144 DPI becomes 1280 * 144 / 96 = 1920
        // pixels.
        g_xwin.width = (u32)((f32)g_xwin.width * dpi / 96.0f);
        g_xwin.height = (u32)((f32)g_xwin.height * dpi / 96.0f);
        // The conversion truncates, and X refuses a window with a zero side, so each side is at
        // least 1.
        if (!g_xwin.width) g_xwin.width = 1;
        if (!g_xwin.height) g_xwin.height = 1;
    }
    xcb_window_t parent = g_xwin.screen->root;
    if (desc->parent) {
        // Asking for the geometry is a test that the foreign window exists; the size in the reply
        // is not used.
        xcb_get_geometry_reply_t* g =
            xcb_get_geometry_reply(g_xwin.conn, xcb_get_geometry(g_xwin.conn, desc->parent), nullptr);
        if (!g) {
            QV_LOG_ERROR("os", "Failed to create window: the window % to present in does not exist", desc->parent);
            xcb_disconnect(g_xwin.conn);
            g_xwin.conn = nullptr;
            return 0;
        }
        free(g);
        parent = desc->parent;
        // From here on the window counts as embedded: full screen and pointer lock are passed to
        // host_request instead of being carried out on this window.
        g_xwin.embedded = 1;
        g_xwin.host_request = desc->host_request;
    }
    // The id is chosen on the client side, so requests can name the window without waiting for the
    // server.
    g_xwin.window = xcb_generate_id(g_xwin.conn);
    u32 mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
    u32 values[2] = {g_xwin.screen->black_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                     XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                     XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_EXPOSURE};
    // Inside another program's window, input is left to that window (X passes it up to the first
    // window that selects it).
    if (desc->parent) values[1] = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE;
    xcb_create_window(g_xwin.conn, XCB_COPY_FROM_PARENT, g_xwin.window, parent, 0, 0, (u16)g_xwin.width,
                      (u16)g_xwin.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, g_xwin.screen->root_visual, mask, values);
    // The atoms must be known before the property change below and before os_window_set_title,
    // which writes through net_wm_name and utf8_string.
    g_xwin.wm_protocols = os_window_atom("WM_PROTOCOLS");
    g_xwin.wm_delete = os_window_atom("WM_DELETE_WINDOW");
    g_xwin.net_wm_name = os_window_atom("_NET_WM_NAME");
    g_xwin.utf8_string = os_window_atom("UTF8_STRING");
    // Announces that the program handles WM_DELETE_WINDOW. The window manager's close button then
    // sends a client message, which becomes a close event, instead of cutting the connection.
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window, g_xwin.wm_protocols, XCB_ATOM_ATOM, 32, 1,
                        &g_xwin.wm_delete);
    os_window_set_title(desc->title ? desc->title : "");
    keyboard_open();
    // Inside another program's window the raw-event selection belongs to the input-only window
    // (os_window_input_window).
    if (!desc->parent) raw_motion_open();
    // Runs after the first DPI read, so later notifications are compared with a value that is
    // already there.
    dpi_watch_open();
    os_window_drop_open();
    xcb_map_window(g_xwin.conn, g_xwin.window);
    xcb_flush(g_xwin.conn);
    // Wait until the window is viewable, keeping what arrives meanwhile, then take the keyboard
    // focus as a newly started program does.
    for (;;) {
        xcb_generic_event_t* ev = xcb_wait_for_event(g_xwin.conn);
        // Null means that the connection broke; leaving the loop keeps the program from waiting
        // for a map event that cannot come.
        if (!ev) break;
        // Taken before the event is freed, since the loop's end is decided afterwards.
        u32 type = ev->response_type & 0x7F;
        os_window_handle(ev);
        free(ev);
        if (type == XCB_MAP_NOTIFY) break;
    }
    if (!desc->parent) {
        // The X server answers with a Match error if the window is not viewable yet, which is why
        // this stands behind the wait. An embedded window leaves the focus where it is.
        xcb_set_input_focus(g_xwin.conn, XCB_INPUT_FOCUS_POINTER_ROOT, g_xwin.window, XCB_CURRENT_TIME);
        g_xwin.focused = 1;
    }
    // Makes sure the server has worked through the setup requests before the caller goes on to use
    // the window.
    os_window_sync();
    return 1;
}

// Calling it without a window does nothing. The parts that own server objects are closed while the
// connection still stands, and the connection goes last.
void os_window_close(void) {
    if (!g_xwin.conn) return;
    if (g_xwin.compose) xkb_compose_state_unref(g_xwin.compose);
    if (g_xwin.compose_table) xkb_compose_table_unref(g_xwin.compose_table);
    if (g_xwin.state) xkb_state_unref(g_xwin.state);
    if (g_xwin.keymap) xkb_keymap_unref(g_xwin.keymap);
    if (g_xwin.xkb) xkb_context_unref(g_xwin.xkb);
    drop_target_stop();
    os_window_shell_close();
    os_window_clipboard_close();
    if (g_xwin.input_window) xcb_destroy_window(g_xwin.conn, g_xwin.input_window);
    xcb_destroy_window(g_xwin.conn, g_xwin.window);
    xcb_flush(g_xwin.conn);
    xcb_disconnect(g_xwin.conn);
    // Zeroing sets conn to null, empties the event queue and resets the dropped counter and the
    // modes. Events not yet polled are lost, and os_window_open can run again.
    memset(&g_xwin, 0, sizeof(g_xwin));
}

// Gives an embedded window a separate 1 by 1 input-only window under the root and creates it once;
// later calls return the same id and ignore class_name. Returns 0 for a window that is not
// embedded.
u32 os_window_input_window(const char* class_name) {
    if (!g_xwin.conn || !g_xwin.embedded) return 0;
    if (g_xwin.input_window) return g_xwin.input_window;
    g_xwin.input_window = xcb_generate_id(g_xwin.conn);
    xcb_create_window(g_xwin.conn, XCB_COPY_FROM_PARENT, g_xwin.input_window, g_xwin.screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // WM_CLASS: the instance and the class, each terminated.
    char wm_class[128];
    u32 n = (u32)strlen(class_name);
    // Two names of at most 63 bytes with their terminators take 2 * 63 + 2 = 128 bytes, which is
    // exactly wm_class. The name "abc" gives "abc", 0, "abc", 0: 8 bytes.
    if (n > 63) n = 63;
    memcpy(wm_class, class_name, n);
    wm_class[n] = 0;
    memcpy(wm_class + n + 1, class_name, n);
    wm_class[2 * n + 1] = 0;
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.input_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        2 * n + 2, wm_class);
    // os_window_open skips this for an embedded window, so this is where raw motion starts for
    // one.
    raw_motion_open();
    xcb_flush(g_xwin.conn);
    return g_xwin.input_window;
}

void os_composition_fit(u32 width, u32 height) {
    // No composition swap chain on X: an embedded window is a child of the editor's view, and its
    // swap chain follows its size (the size event that the resize brings).
    if (!g_xwin.conn || !g_xwin.embedded || !width || !height) return;
    // An unchanged size ends here, so repeated calls with the same size cost no request to the
    // server.
    if (width == g_xwin.width && height == g_xwin.height) return;
    os_window_resize(width, height);
}

u32 os_window_is_open(void) {
    return g_xwin.conn != nullptr;
}

i32 os_window_fd(void) {
    // Gives -1 without a window and also after the connection broke, so that a caller waiting on
    // descriptors does not wait on a dead one.
    return g_xwin.conn && !g_xwin.lost ? xcb_get_file_descriptor(g_xwin.conn) : -1;
}

u32 os_window_id(void) {
    return g_xwin.window;
}

u32 os_window_key_char(u32 scan_code, u32 upper) {
    // Scan codes here are X keycodes minus 8. The highest keycode is 255, so 247 is the last code
    // that maps back to one.
    if (!g_xwin.keymap || scan_code > 247) return 0;
    // A fresh state in the current layout with no modifier held, whatever the user holds now.
    xkb_state* clean = xkb_state_new(g_xwin.keymap);
    if (!clean) return 0;
    // Only the layout group is carried over; the zeroes leave the modifiers released. A user who
    // holds Shift still gets the plain character of the current layout.
    if (g_xwin.state)
        xkb_state_update_mask(clean, 0, 0, 0, 0, 0,
                              xkb_state_serialize_layout(g_xwin.state, XKB_STATE_LAYOUT_EFFECTIVE));
    xkb_keysym_t sym = xkb_state_key_get_one_sym(clean, scan_code + 8);
    xkb_state_unref(clean);
    // Upper case is derived from the symbol itself and not from the Shift level: a letter is
    // raised, while a digit stays a digit.
    if (upper) sym = xkb_keysym_to_upper(sym);
    // Gives 0 for a key that has no character, such as an arrow key.
    return xkb_keysym_to_utf32(sym);
}

void* os_window_native_connection(void) {
    return g_xwin.conn;
}

// Asks a question whose answer is unimportant. The server handles a connection's requests in
// order, so when the reply arrives the earlier ones have been processed.
void os_window_sync(void) {
    if (!g_xwin.conn) return;
    free(xcb_get_input_focus_reply(g_xwin.conn, xcb_get_input_focus(g_xwin.conn), nullptr));
}

// A typed character: a printable code point. A keysym may name a UTF-16 surrogate, which is none.
static void push_char(u32 cp) {
    // Control codes are left out, so Enter, Tab, Backspace and Delete reach the program as key
    // events alone. The 0 that xkbcommon gives for a key without text is dropped here too.
    if (cp >= 32 && cp != 127 && !(cp >= 0xD800 && cp <= 0xDFFF)) os_window_push(OS_WINDOW_EVENT_CHAR, cp, 1, 0, 0);
}

// Turns composed text into one character event for each code point. The loop moves on by what
// utf8_decode returns, and negative code points are skipped.
static void push_text(const char* utf8) {
    u32 n = (u32)strlen(utf8);
    for (u32 pos = 0; pos < n;) {
        i32 cp = 0;
        pos += utf8_decode(utf8, n, pos, &cp);
        if (cp >= 0) push_char((u32)cp);
    }
}

// Finds the text of a key press. The symbol goes through the compose state first; a key that takes
// no part in a sequence gives its character directly.
static void key_text(xcb_keycode_t keycode) {
    if (!g_xwin.state) return;
    xkb_keysym_t sym = xkb_state_key_get_one_sym(g_xwin.state, keycode);
    // Modifier symbols are not accepted by the compose state, so pressing Shift in the middle of a
    // sequence does not end it.
    if (g_xwin.compose && xkb_compose_state_feed(g_xwin.compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
        switch (xkb_compose_state_get_status(g_xwin.compose)) {
            case XKB_COMPOSE_COMPOSING:
                // In the middle of a sequence nothing is pushed. A dead acute gives no character
                // here, and the e that follows completes the sequence as é.
                return;
            case XKB_COMPOSE_COMPOSED: {
                char text[64];
                xkb_compose_state_get_utf8(g_xwin.compose, text, sizeof(text));
                // A finished sequence must be reset before the next key, and the text has to be
                // taken out before that.
                xkb_compose_state_reset(g_xwin.compose);
                push_text(text);
                return;
            }
            case XKB_COMPOSE_CANCELLED:
                // The key that breaks a sequence is swallowed with it; the next key starts clean.
                xkb_compose_state_reset(g_xwin.compose);
                return;
            case XKB_COMPOSE_NOTHING:
                break;
        }
    }
    push_char(xkb_state_key_get_utf32(g_xwin.state, keycode));
}

// Whole part plus fraction in units of 1/2^32. The fraction is unsigned and adds upwards even for
// negative values: -1.25 arrives as integral -2 with a fraction of 0.75. The division is done in
// f64 because f32 cannot hold all 32 bits.
static f32 fp3232(xcb_input_fp3232_t v) {
    return (f32)v.integral + (f32)((f64)v.frac / 4294967296.0);
}

static void raw_motion(xcb_input_raw_motion_event_t* ev) {
    // Raw motion shares its layout with the raw button press event, so that event's accessors
    // serve here.
    const u32* mask = xcb_input_raw_button_press_valuator_mask(ev);
    const xcb_input_fp3232_t* raw = xcb_input_raw_button_press_axisvalues_raw(ev);
    u32 bits = ev->valuators_len * 32u;
    f32 dx = 0, dy = 0;
    u32 at = 0;
    for (u32 bit = 0; bit < bits; bit++) {
        // The values are packed: an axis whose bit is clear has no entry, so at counts set bits
        // and not axes. With bits 1 and 3 set, raw[0] belongs to axis 1 and becomes dy, while dx
        // stays 0.
        if (!((mask[bit / 32] >> (bit % 32)) & 1)) continue;
        if (bit == 0) dx = fp3232(raw[at]);
        if (bit == 1) dy = fp3232(raw[at]);
        at++;
    }
    // Motion on other axes alone, such as scrolling, leaves both at 0 and gives no event.
    if (dx != 0 || dy != 0) os_window_push(OS_WINDOW_EVENT_MOTION, 0, 0, dx, dy);
}

// Handles one event and leaves freeing it to the caller. Extension events are tested first because
// their codes are known only at run time and cannot be case labels. The mask 0x7F removes the bit
// that marks events sent by other clients.
void os_window_handle(xcb_generic_event_t* ev) {
    if (g_xwin.has_xkb && (ev->response_type & 0x7F) == g_xwin.xkb_event) {
        // The keyboard extension's events share one code; the second byte names the kind.
        u8 kind = ((const u8*)ev)[1];
        if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) {
            keymap_read();
            os_window_push(OS_WINDOW_EVENT_LAYOUT, 0, 0, 0, 0);
        }
        return;
    }
    u32 type = ev->response_type & 0x7F;
    if (g_xwin.randr_event && (type == g_xwin.randr_event + (u32)XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                               type == g_xwin.randr_event + (u32)XCB_RANDR_NOTIFY)) {
        dpi_check();
        return;
    }
    switch (type) {
        case XCB_PROPERTY_NOTIFY: {
            xcb_property_notify_event_t* p = (xcb_property_notify_event_t*)ev;
            // Root properties change for many reasons; the resource database is the one that can
            // hold Xft.dpi.
            if (p->window == g_xwin.screen->root && p->atom == XCB_ATOM_RESOURCE_MANAGER) dpi_check();
            break;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            xcb_key_press_event_t* k = (xcb_key_press_event_t*)ev;
            u32 down = (ev->response_type & 0x7F) == XCB_KEY_PRESS;
            // X keycodes start at 8, so keycode 38 is reported as scan code 30. A held key repeats
            // as further presses without a release between them.
            os_window_push(OS_WINDOW_EVENT_KEY, (u32)k->detail - 8, down, 0, 0);
            if (down) key_text(k->detail);
            // Comes after key_text, so a press is read with the modifiers that were down before
            // it. Releases are fed in too, or a modifier would stay held in the state.
            if (g_xwin.state) xkb_state_update_key(g_xwin.state, k->detail, down ? XKB_KEY_DOWN : XKB_KEY_UP);
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            xcb_button_press_event_t* b = (xcb_button_press_event_t*)ev;
            u32 down = (ev->response_type & 0x7F) == XCB_BUTTON_PRESS;
            // The custom title bar sees the button first; what it takes is not reported to the
            // program.
            if (os_window_title_button(b, down)) break;
            if (b->detail >= 1 && b->detail <= 3) {
                os_window_push(OS_WINDOW_EVENT_BUTTON, b->detail, down, b->event_x, b->event_y);
            } else if (down && b->detail >= 4 && b->detail <= 7) {
                // Buttons 4 and 5 are one notch up and down, 6 and 7 one notch left and right.
                f32 x = b->detail == 6 ? -1.0f : (b->detail == 7 ? 1.0f : 0.0f);
                // A notch arrives as a press and a release. Counting the press alone gives one
                // wheel event for each notch.
                f32 y = b->detail == 4 ? 1.0f : (b->detail == 5 ? -1.0f : 0.0f);
                os_window_push(OS_WINDOW_EVENT_WHEEL, 0, 0, x, y);
            }
            break;
        }
        case XCB_MOTION_NOTIFY: {
            xcb_motion_notify_event_t* m = (xcb_motion_notify_event_t*)ev;
            os_window_push(OS_WINDOW_EVENT_POINTER, 0, 0, m->event_x, m->event_y);
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            xcb_configure_notify_event_t* c = (xcb_configure_notify_event_t*)ev;
            if (c->window != g_xwin.window) break;
            // The server reports moves and size changes with the same event, so each half is
            // compared with the stored value and pushed when it differs.
            if (c->width != g_xwin.width || c->height != g_xwin.height) {
                g_xwin.width = c->width;
                g_xwin.height = c->height;
                os_window_push(OS_WINDOW_EVENT_SIZE, c->width, c->height, 0, 0);
            }
            if (c->x != g_xwin.x || c->y != g_xwin.y) {
                g_xwin.x = c->x;
                g_xwin.y = c->y;
                os_window_push(OS_WINDOW_EVENT_MOVE, 0, 0, c->x, c->y);
            }
            break;
        }
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
            // Map and unmap events have the window field at the same place, so one cast reads
            // both.
            if (((xcb_map_notify_event_t*)ev)->window == g_xwin.window)
                os_window_push(OS_WINDOW_EVENT_SHOWN, 0, (ev->response_type & 0x7F) == XCB_MAP_NOTIFY, 0, 0);
            break;
        case XCB_EXPOSE:
            // The last of a series (count 0) is enough: one frame draws the whole window.
            if (((xcb_expose_event_t*)ev)->window == g_xwin.window && ((xcb_expose_event_t*)ev)->count == 0)
                os_window_push(OS_WINDOW_EVENT_EXPOSE, 0, 0, 0, 0);
            break;
        case XCB_MAPPING_NOTIFY:
            // A change of the pointer's button order leaves the keys as they are.
            if (((xcb_mapping_notify_event_t*)ev)->request == XCB_MAPPING_POINTER) break;
            if (g_xwin.has_xkb) keymap_read();
            os_window_push(OS_WINDOW_EVENT_LAYOUT, 0, 0, 0, 0);
            break;
        case XCB_SELECTION_REQUEST:
            os_window_selection_request((xcb_selection_request_event_t*)ev);
            break;
        case XCB_SELECTION_CLEAR:
            os_window_selection_clear((xcb_selection_clear_event_t*)ev);
            break;
        case XCB_CLIENT_MESSAGE: {
            xcb_client_message_event_t* c = (xcb_client_message_event_t*)ev;
            if (os_window_drop_message(c)) break;
            // Closing is a request: the event is queued and the window stays until os_window_close
            // is called.
            if (c->type == g_xwin.wm_protocols && c->data.data32[0] == g_xwin.wm_delete)
                os_window_push(OS_WINDOW_EVENT_CLOSE, 0, 0, 0, 0);
            break;
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
            g_xwin.focused = type == XCB_FOCUS_IN;
            os_window_push(OS_WINDOW_EVENT_FOCUS, 0, g_xwin.focused, 0, 0);
            break;
        case XCB_GE_GENERIC: {
            xcb_ge_generic_event_t* g = (xcb_ge_generic_event_t*)ev;
            // Several extensions share the generic event code. The opcode tells whose event it is
            // before the cast to XInput2's type.
            if (g_xwin.xi_opcode && g->extension == g_xwin.xi_opcode && g->event_type == XCB_INPUT_RAW_MOTION)
                raw_motion((xcb_input_raw_motion_event_t*)ev);
            break;
        }
        default:
            break;
    }
}

// Takes in what has already arrived without blocking. Once the connection is lost it does nothing.
void os_window_read_pending(void) {
    if (!g_xwin.conn || g_xwin.lost) return;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(g_xwin.conn)) {
        os_window_handle(ev);
        free(ev);
    }
    if (xcb_connection_has_error(g_xwin.conn)) {
        // Stops further reading, so the error is logged once. conn stays set, which lets
        // os_window_poll still deliver the close event queued below.
        g_xwin.lost = 1;
        QV_LOG_ERROR("os", "window: the connection to the X server broke; the window is gone");
        os_window_push(OS_WINDOW_EVENT_CLOSE, 0, 0, 0, 0);
    }
}

// Reads the connection even when capacity is 0. Events that do not fit in out stay queued, in
// order, for the next call.
u32 os_window_poll(OsWindowEvent* out, u32 capacity) {
    if (!g_xwin.conn) return 0;
    os_window_read_pending();
    u32 n = 0;
    while (n < capacity && g_xwin.count > 0) {
        out[n++] = g_xwin.queue[g_xwin.head];
        g_xwin.head = (g_xwin.head + 1) % OS_WINDOW_QUEUE;
        g_xwin.count--;
    }
    return n;
}

// Counts since the window was opened; reading it does not reset it.
u32 os_window_dropped(void) {
    return g_xwin.dropped;
}

void os_window_set_min_size(u32 width, u32 height) {
    if (!g_xwin.conn) return;
    g_xwin.min_width = width;
    g_xwin.min_height = height;
    // ICCCM WM_SIZE_HINTS: 18 words, the flags first (PMinSize, 1 << 4), the minimum at words 5
    // and 6.
    u32 hints[18] = {};
    // With both sides 0 the flag is left out, which withdraws an earlier minimum.
    hints[0] = width || height ? 1u << 4 : 0;
    hints[5] = width;
    hints[6] = height;
    xcb_change_property(g_xwin.conn, XCB_PROP_MODE_REPLACE, g_xwin.window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    // A window already below the new minimum is grown at once. At 800 by 600 with a minimum of
    // 1000 by 500 it becomes 1000 by 600, as os_window_resize raises the short side.
    if (g_xwin.width < width || g_xwin.height < height) {
        os_window_resize(g_xwin.width, g_xwin.height);
    } else {
        xcb_flush(g_xwin.conn);
    }
}

// Enforces the minimum on the program's own size requests, since the hint is advice to a window
// manager and none may be running.
void os_window_keep_min_size(u32* width, u32* height) {
    if (*width < g_xwin.min_width) *width = g_xwin.min_width;
    if (*height < g_xwin.min_height) *height = g_xwin.min_height;
}

// Sends the request and leaves the stored size alone; g_xwin.width and height change when the
// configure event comes back.
void os_window_resize(u32 width, u32 height) {
    if (!g_xwin.conn) return;
    os_window_keep_min_size(&width, &height);
    u32 values[2] = {width, height};
    xcb_configure_window(g_xwin.conn, g_xwin.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(g_xwin.conn);
}

void os_window_move(i32 x, i32 y) {
    if (!g_xwin.conn) return;
    // The cast keeps negative positions intact, because the server reads the low 16 bits as a
    // signed number.
    u32 values[2] = {(u32)x, (u32)y};
    xcb_configure_window(g_xwin.conn, g_xwin.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(g_xwin.conn);
}

// Works on the connection passed in and not on g_xwin.conn. Zero sides become 1, since X refuses
// them.
void os_window_place_child(void* connection, u32 window, i32 x, i32 y, u32 width, u32 height) {
    xcb_connection_t* conn = (xcb_connection_t*)connection;
    if (!conn || !window) return;
    u32 values[4] = {(u32)x, (u32)y, width ? width : 1, height ? height : 1};
    xcb_configure_window(conn, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    // A round trip, so the child has its new place on the server when this returns.
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

void os_window_size(u32* width, u32* height) {
    *width = g_xwin.width;
    *height = g_xwin.height;
}

void os_window_position(i32* x, i32* y) {
    *x = g_xwin.x;
    *y = g_xwin.y;
    if (!g_xwin.conn) return;
    // Under a reparenting window manager the configured position is relative to its frame.
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        g_xwin.conn, xcb_translate_coordinates(g_xwin.conn, g_xwin.window, g_xwin.screen->root, 0, 0), nullptr);
    // Without a reply the position from the last configure event, set above, stays in out.
    if (t) {
        *x = t->dst_x;
        *y = t->dst_y;
        free(t);
    }
}

// "Xft.dpi:\t<n>" in the root window's resource database.
static f32 xft_dpi(void) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        g_xwin.conn,
        xcb_get_property(g_xwin.conn, 0, g_xwin.screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16),
        nullptr);
    f32 dpi = 0;
    if (r) {
        u32 n = (u32)xcb_get_property_value_length(r);
        const char* text = (const char*)xcb_get_property_value(r);
        // The bound keeps the 8-byte comparison inside the property, which carries no terminator.
        // A match must stand at the start of a line, so a longer name that ends in "Xft.dpi:" is
        // passed over.
        for (u32 i = 0; i + 8 <= n; i++) {
            if ((i == 0 || text[i - 1] == '\n') && memcmp(text + i, "Xft.dpi:", 8) == 0) {
                const char* p = text + i + 8;
                while (p < text + n && (*p == ' ' || *p == '\t')) p++;
                // Takes whole digits: "120" gives 120. An entry without digits gives 0, which
                // dpi_read treats as absent.
                f32 v = 0;
                while (p < text + n && *p >= '0' && *p <= '9') v = v * 10 + (f32)(*p++ - '0');
                dpi = v;
                break;
            }
        }
        free(r);
    }
    return dpi;
}

// The primary output's pixels over its physical width.
static f32 randr_dpi(void) {
    xcb_randr_get_output_primary_reply_t* p = xcb_randr_get_output_primary_reply(
        g_xwin.conn, xcb_randr_get_output_primary(g_xwin.conn, g_xwin.screen->root), nullptr);
    if (!p) return 0;
    xcb_randr_output_t output = p->output;
    free(p);
    if (!output) return 0;
    xcb_randr_get_output_info_reply_t* info = xcb_randr_get_output_info_reply(
        g_xwin.conn, xcb_randr_get_output_info(g_xwin.conn, output, XCB_CURRENT_TIME), nullptr);
    if (!info) return 0;
    f32 dpi = 0;
    // An output without a crtc is switched off, and some displays report no physical width; both
    // leave 0, which means unknown.
    if (info->crtc && info->mm_width > 0) {
        xcb_randr_get_crtc_info_reply_t* crtc = xcb_randr_get_crtc_info_reply(
            g_xwin.conn, xcb_randr_get_crtc_info(g_xwin.conn, info->crtc, XCB_CURRENT_TIME), nullptr);
        if (crtc) {
            // 25.4 millimetres are an inch: 2560 pixels over 597 mm give 2560 * 25.4 / 597, about
            // 109 DPI.
            dpi = (f32)crtc->width * 25.4f / (f32)info->mm_width;
            free(crtc);
        }
    }
    free(info);
    return dpi;
}

// The Xft.dpi setting wins over the measured density, and 96 stands in when neither is known, so
// the result is above 0.
static f32 dpi_read(void) {
    f32 dpi = xft_dpi();
    if (dpi <= 0) dpi = randr_dpi();
    return dpi > 0 ? dpi : 96.0f;
}

// Answers from the cache, which spares a round trip. Without a window it gives 96, at which a
// point is one pixel.
f32 os_window_dpi(void) {
    if (!g_xwin.conn) return 96.0f;
    return g_xwin.dpi > 0 ? g_xwin.dpi : dpi_read();
}
