// os_window_x11.h: the X window's state shared by the platform layer's window files (the window and
// its events, the title bar and window-manager requests, pointer lock, the clipboard, drops).
// Callers: src/os/os_window*_linux.cpp only.
// Threads: the thread that opened the window.
// Never: is seen above the platform layer.
#pragma once

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include "os/os_window.h"

struct OsWindowX {
    xcb_connection_t* conn;
    xcb_screen_t* screen;
    xcb_window_t window;
    xcb_atom_t wm_protocols, wm_delete, net_wm_name, utf8_string;
    u8 xi_opcode;
    u32 has_xkb;
    u8 xkb_event;  // the keyboard extension's first event code
    u32 lost;      // the connection broke: reported once as a close, the descriptor leaves the wait
    u32 width, height;
    u32 min_width, min_height;  // the smallest client size (pixels), 0 for none
    i32 x, y;
    f32 dpi;         // the screen's DPI as last read
    u8 randr_event;  // RandR's first event code, 0 without the extension
    xkb_context* xkb;
    xkb_keymap* keymap;
    xkb_state* state;
    xkb_compose_table* compose_table;
    xkb_compose_state* compose;
    OsWindowEvent queue[OS_WINDOW_QUEUE];
    u32 head, count, dropped;
    char title[256];
    // Pointer lock and the cursor.
    u32 locked;
    xcb_cursor_t blank_cursor;
    xcb_cursor_t shape_cursor;
    i32 cursor_shape;
    // Title bar, full screen and maximize.
    u32 title_mode;
    QvHitRegion regions[QV_HIT_REGION_MAX];
    u32 region_count;
    u32 pressed;          // caption button held: 0 none, 2 minimize, 3 maximize, 4 close
    u32 swallowed;        // buttons (bit per X button 1..3) whose press went to the title bar
    u32 caption_clicked;  // a caption press waits for its double click: its time and root position
    u32 caption_time;
    i16 caption_x, caption_y;
    u32 focused;  // the window has the keyboard focus (the last FocusIn or FocusOut)
    u32 fullscreen;
    u32 maximized;
    // Made inside another program's window: lock and full screen go to its host_request.
    u32 embedded;
    void (*host_request)(u32 what, u32 on);
    xcb_window_t input_window;  // an embedded run's unmapped input-only window (os_window_input_window)
    i32 restore_rect[4];        // x, y, width, height before full screen or maximize (without a window manager)
    u32 restore_mode;           // the title bar mode before full screen
    // The CLIPBOARD text while this window owns the selection (malloc'd, terminated).
    char* clip_text;
    u32 clip_length;
    // The drag over the window (XDND).
    xcb_window_t drag_source;
    u32 drag_accepting;
    i32 drag_files;      // paths in the source's list, -1 before it was read
    f32 drag_x, drag_y;  // the last position in client points
};

extern OsWindowX g_xwin;

// Queues one event for os_window_poll (dropped and counted when the queue is full).
void os_window_push(u32 kind, u32 code, u32 down, f32 x, f32 y);
// Raises a client size (pixels) to the minimum os_window_set_min_size set.
void os_window_keep_min_size(u32* width, u32* height);
xcb_atom_t os_window_atom(const char* name);
// Sends a 32-bit client message (data[5]) to a window, naming `about` as its window; flushes.
void os_x_client_message(xcb_connection_t* c, xcb_window_t to, xcb_window_t about, xcb_atom_t type, const u32 data[5],
                         u32 event_mask);
// Answers a selection request: the property when the data was stored there, XCB_NONE to refuse.
void os_x_selection_notify(xcb_connection_t* c, const xcb_selection_request_event_t* req, xcb_atom_t property);
// The title bar's share of a button event: 1 when the press or release belongs to the title bar
// (the caller then drops it).
u32 os_window_title_button(const xcb_button_press_event_t* ev, u32 down);
// Closes what the title bar, cursor and lock made (the window is closing).
void os_window_shell_close(void);
// One event through the window's usual handling (for loops that wait for a particular reply).
void os_window_handle(xcb_generic_event_t* ev);
// The selection owner's side: a request from another client, and the loss of the selection.
void os_window_selection_request(const xcb_selection_request_event_t* req);
void os_window_selection_clear(const xcb_selection_clear_event_t* ev);
void os_window_clipboard_close(void);
// Waits up to a second for the SelectionNotify of the conversion this window asked for (the same
// selection, target and property), handling every other event as usual and dropping notifies of
// other conversions; the property, XCB_NONE on a refusal or a time-out.
xcb_atom_t os_window_wait_selection(xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property);
struct Allocator;
// Reads and deletes a property of the window holding 8-bit data of the type: the bytes (terminated,
// from the allocator) and their count; 0 and *out null otherwise (INCR transfers and properties
// over max_bytes are not read).
u32 os_window_take_property(xcb_atom_t property, xcb_atom_t type, u32 max_bytes, Allocator* allocator, char** out);
// The drop target: XdndAware on the window, and the XDND messages of a drag source.
void os_window_drop_open(void);
u32 os_window_drop_message(const xcb_client_message_event_t* m);
