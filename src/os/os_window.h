// os_window.h: the program's one top-level window on the X server, and the raw input that reaches
// it: keys as evdev scan codes (the X key code minus 8), typed text through the keyboard layout
// with compose sequences, mouse buttons, the wheel, the pointer position, raw pointer motion from
// XInput2, size, position, focus and the close button (WM_DELETE_WINDOW).
// Callers: the engine's window layer (start-up, the message pump once per loop pass), tests.
// Threads: the thread that opened the window, only.
// Never: blocks in os_window_poll (it drains what the connection already holds); keeps events
// past its queue (the oldest stay, the newest are dropped and counted).
#pragma once

#include "lib/base.h"

struct Allocator;

#define OS_WINDOW_QUEUE 256u
#define QV_HIT_REGION_MAX 32u

// Hit codes of the title bar's regions.
enum QvHitCode {
    QV_HIT_CLIENT = 0,
    QV_HIT_CAPTION = 1,
    QV_HIT_MINIMIZE = 2,
    QV_HIT_MAXIMIZE = 3,
    QV_HIT_CLOSE = 4,
    QV_HIT_TOP = 5,
    QV_HIT_BOTTOM = 6,
    QV_HIT_RIGHT = 7,
    QV_HIT_LEFT = 8,
    QV_HIT_TOP_RIGHT = 9,
    QV_HIT_TOP_LEFT = 10,
    QV_HIT_BOTTOM_RIGHT = 11,
    QV_HIT_BOTTOM_LEFT = 12,
};

// One region of a custom title bar, in client points.
struct QvHitRegion {
    f32 x, y, width, height;
    u32 hit;  // QvHitCode
};

// What the UI reads each frame to draw the title bar.
struct QvTitleBarState {
    u32 mode;    // 0 the window manager's frame, 1 a custom title bar drawn by the UI
    u32 active;  // the custom title bar is shown (mode 1 and not full screen)
    f32 height;  // points
    u32 minimize_shown, maximize_shown;
    u32 maximized, fullscreen, focused;
    const char* title;  // null: an empty title
    // A rectangle at the leading edge the platform keeps for its own controls (points; none on
    // Linux), and whether the bar shows no buttons at all.
    f32 lead_x, lead_y, lead_w, lead_h;
    u32 hide_buttons;
};

// Edge flags of the region hit test.
enum QvHitEdge {
    QV_HIT_EDGE_TOP = 1,
    QV_HIT_EDGE_BOTTOM = 2,
    QV_HIT_EDGE_RIGHT = 4,
    QV_HIT_EDGE_LEFT = 8,
};

enum OsWindowEventKind {
    OS_WINDOW_EVENT_KEY = 0,      // code: evdev scan code; down
    OS_WINDOW_EVENT_BUTTON = 1,   // code: 1 left, 2 middle, 3 right; down
    OS_WINDOW_EVENT_WHEEL = 2,    // x, y: notches (y up positive)
    OS_WINDOW_EVENT_POINTER = 3,  // x, y: pointer position in pixels, client coordinates
    OS_WINDOW_EVENT_MOTION = 4,   // x, y: raw relative motion in device units
    OS_WINDOW_EVENT_CHAR = 5,     // code: a Unicode code point typed
    OS_WINDOW_EVENT_SIZE = 6,     // code: width, down: height (pixels)
    OS_WINDOW_EVENT_MOVE = 7,     // x, y: position of the window on the screen
    OS_WINDOW_EVENT_CLOSE = 8,    // the close button or the window manager asked to close
    OS_WINDOW_EVENT_FOCUS = 9,    // down: 1 focused, 0 not
    OS_WINDOW_EVENT_SHOWN = 10,   // down: 1 mapped, 0 unmapped (iconified)
    OS_WINDOW_EVENT_LAYOUT = 11,  // the keyboard mapping changed (labels and text follow the new one)
    OS_WINDOW_EVENT_DPI = 12,     // x: the screen's new dots per inch (Xft.dpi or the RandR output changed)
    OS_WINDOW_EVENT_EXPOSE = 13,  // part of the window's picture was lost (uncovered) and must be drawn again
};

struct OsWindowEvent {
    u32 kind;
    u32 code;
    u32 down;
    f32 x, y;
};

struct OsWindowDesc {
    const char* title;  // UTF-8
    u32 width, height;  // client pixels, or points when `points` is 1
    u32 points;         // 1: the size is in points, made width x DPI / 96 pixels (truncated)
    // Non-zero: the window is made inside this X window of another program (an editor's view), at
    // its top-left corner, and selects no input: the parent's window gets it. 0: a top-level window.
    u32 parent = 0;
    // With a parent: pointer lock and full screen are that program's to carry out. The window keeps
    // their state (os_pointer_locked, os_window_fullscreen) and hands each change to this function
    // instead of grabbing the pointer or covering the screen. what: OS_WINDOW_HOST_*.
    void (*host_request)(u32 what, u32 on) = nullptr;
};

enum {
    OS_WINDOW_HOST_POINTER_LOCK = 0,
    OS_WINDOW_HOST_FULLSCREEN = 1,
};

// 1 when the window is open and mapped; 0 with an ERROR line (no display, no X server).
u32 os_window_open(const OsWindowDesc* desc);
void os_window_close(void);
u32 os_window_is_open(void);
// The X connection's descriptor, for the main loop's wait; -1 without a window.
i32 os_window_fd(void);
// Reads what the connection holds into the queue and hands out up to `capacity` events in order.
u32 os_window_poll(OsWindowEvent* out, u32 capacity);
// Events dropped because the queue was full since the window opened.
u32 os_window_dropped(void);
// Moves what the connection holds into the queue and hands nothing out: the main loop's wait calls
// it when the descriptor turns readable, so the server never waits on a full connection.
void os_window_read_pending(void);
// The character the current keyboard layout puts on the key with this scan code when no modifier
// is held (the key's label), upper-cased when `upper` is 1; 0 when it types none.
u32 os_window_key_char(u32 scan_code, u32 upper);

void os_window_set_title(const char* title);
// The smallest client size the window may take, in pixels (0 x 0: none): the window manager is
// told (WM_NORMAL_HINTS), the window's own resizes and placements keep to it, and a window that
// is smaller grows to it at once.
void os_window_set_min_size(u32 width, u32 height);
void os_window_resize(u32 width, u32 height);
void os_window_move(i32 x, i32 y);
void os_window_size(u32* width, u32* height);
// The window's position on the screen (its outer top-left corner as last configured).
void os_window_position(i32* x, i32* y);
u32 os_window_id(void);
// The window's X connection (an xcb_connection_t*) for the GPU backend's surface; null without a
// window. The connection stays the window's: callers never close it.
void* os_window_native_connection(void);
// Dots per inch of the screen: Xft.dpi from the resource database when set, else the RandR
// output's physical size, else 96. Read when the window opens and again whenever the resource
// database or the screen's outputs change (an OS_WINDOW_EVENT_DPI tells of a new value).
f32 os_window_dpi(void);
// The pointer in client points (pixels over DPI / 96); 0 and the outputs untouched without a
// window, while the pointer is locked or when it is on another screen.
u32 os_pointer_position(f32* x, f32* y);
// A point on the screen, packed as x in the low and y in the high 16 bits (both signed), in
// client points; 1 on success, 0 without a window.
u32 os_screen_to_points(u32 packed, f32* x, f32* y);
// An embedded window's unmapped input-only window of that WM_CLASS (instance and class), made once
// on the window's connection; it holds the run's XInput2 raw-event selection, which the window
// inside the editor's view does not make. Its id; 0 without an embedded window.
u32 os_window_input_window(const char* class_name);
// Fits an embedded window (and so its swap chain) to the client size in pixels; nothing for a
// top-level window or a zero size. There is no composition swap chain or matrix transform on X.
void os_composition_fit(u32 width, u32 height);
// Flushes requests and waits until the server has handled them (tests, start-up).
void os_window_sync(void);
// Moves and sizes a child window inside its parent (x, y relative to the parent, pixels) through
// the given X connection (an xcb_connection_t*), and waits until the server has handled it. The
// GPU backend places an embedded run's window with it; nothing for a null connection or window.
void os_window_place_child(void* connection, u32 window, i32 x, i32 y, u32 width, u32 height);

// ---- Title bar, full screen, pointer lock and cursor (os_window_shell_linux.cpp) ----

// The hit code of a point (x, y) in a client area of w x h points: edges within 6 points (corners
// within 16) for the edges flagged, then the regions from last to first, else client.
u32 os_window_region_hit(f32 x, f32 y, f32 w, f32 h, u32 edge_flags, const QvHitRegion* regions, u32 count);
// Main thread only. Mode 1 drops the window manager's decorations and lets the UI's regions move,
// resize, minimize, maximize and close the window; a change makes the engine recompute its insets.
void os_window_set_title_bar_mode(u32 mode);
void os_window_title_bar_state(QvTitleBarState* out);
void os_window_set_hit_regions(const QvHitRegion* regions, u32 count);
// The regions registered last, up to `capacity` of them copied out; their count.
u32 os_window_hit_regions(QvHitRegion* out, u32 capacity);
u32 os_window_custom_title(void);
// The custom title bar's height in points, and the frame thickness in pixels.
f32 os_window_title_bar_height(void);
i32 os_window_frame_thickness(void);
// 1 when the custom title bar is active and the pointer is over anything but the client area.
u32 os_window_over_title(void);

void os_window_set_fullscreen(u32 on);
u32 os_window_fullscreen(void);
void os_window_minimize(void);
void os_window_toggle_maximize(void);
u32 os_window_maximized(void);
// The rectangle the window goes back to from full screen or maximized (else its current one):
// x, y of the client's top-left on the screen, width, height in pixels.
void os_window_normal_rect(i32 out[4]);
// Moves and sizes the client area (pixels, screen coordinates).
void os_window_place(const i32 rect[4]);
// The primary monitor's work area: x, y, width, height (the window manager's _NET_WORKAREA, else
// the primary output, else the screen).
void os_window_work_area(i32 out[4]);
// 1 when some of the rectangle (x, y, width, height in screen pixels) shows on a monitor (a RandR
// output's area, else the screen); 0 when it lies off every one or without a display.
u32 os_window_rect_on_monitor(const i32 rect[4]);
// The window manager's frame around the client: left, right, top, bottom (zeros without one).
void os_window_frame_extents(i32 out[4]);

// Pointer lock: the cursor is hidden and held at the centre of the client area; raw motion goes on.
void os_pointer_lock(u32 on);
u32 os_pointer_locked(void);
// Holds a locked cursor at the centre (each loop pass; nothing when unlocked).
void os_pointer_hold(void);
// The shape of the window's cursor (QvCursorShape numbering: arrow, I-beam, hand, the four resize
// arrows, move, not allowed, cross).
void os_window_set_cursor(i32 shape);

// ---- The CLIPBOARD selection on the window's connection (os_window_clipboard_linux.cpp) ----

// Takes the selection with a copy of the text (UTF-8); 1 when this window owns it afterwards.
u32 os_window_clipboard_set(const char* text, u32 length);
// The selection's text as UTF-8 (terminated, from the allocator) and its length; 0 with *out null
// when nobody owns it, the owner offers no UTF8_STRING, or it did not answer within a second.
u32 os_window_clipboard_read(Allocator* allocator, char** out);

// ---- Files dropped on the window (os_window_drop_linux.cpp) ----
// The drop target: the window takes XDND drops of file lists once drop_target_start marked it
// XdndAware; the hover goes to os_drag_hover_set, a drop into the user-file batches
// (os_user_files.h), both at the pointer in client points. A drag source of our own, the "Drop
// Target" thread with its own X connection, plays whole XDND exchanges with the window for the
// "drop_files_ole" command, so scripted runs drop through the same code as a file manager.
// A file list is another program's data: only file URIs of this host are taken, their escapes
// checked, control bytes refused, paths bounded; a refused entry is logged and the rest delivered.

#define QV_DROP_PATH_MAX 1024u     // bytes of a decoded path
#define QV_DROP_FILES_MAX 4096u    // entries of one list
#define QV_DROP_LIST_MAX QV_MB(4)  // bytes of one list

// One file of a drop: its path (terminated), 1 for a directory, its size in bytes (0 for a directory).
struct OsDropFile {
    const char* path;
    u32 directory;
    u64 size;
};

// The decoded paths of a text/uri-list of `length` bytes (no terminator needed), copied into the
// allocator; their count (at most QV_DROP_FILES_MAX). Comments and empty lines are skipped quietly;
// other schemes, other hosts, bad escapes, control bytes and paths over QV_DROP_PATH_MAX bytes are
// logged and skipped.
u32 os_uri_list_paths(const char* list, u32 length, Allocator* allocator, const char*** out);
// The files of a text/uri-list: its paths (above) that can be looked up, with their directory flag
// and size; paths that cannot are left out. Their count.
u32 os_drop_files_of(const char* list, u32 length, Allocator* allocator, OsDropFile** out);

// Marks the window XdndAware (status 1, or -1 when the server refused) and starts the drag-source
// thread; nothing without a window. Main thread.
void drop_target_start(void);
// Wakes the thread and waits for it at most 1000 ms (a drop it is playing is abandoned).
void drop_target_stop(void);
// Logs the status once after it became known: INFO when registered, else the ERROR line.
void drop_target_report(void);
// 0 not known yet, 1 registered, -1 failed.
i32 drop_target_status(void);
// Hands the thread a list of paths separated by '|' (copied; a command still pending is replaced):
// 1 when queued, 0 when the target is not registered. Paths that cannot be found are left out; the
// thread logs when none is left.
u32 drop_target_post(const char* paths);
