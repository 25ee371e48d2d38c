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

#define OS_WINDOW_QUEUE 256u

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
};

struct OsWindowEvent {
    u32 kind;
    u32 code;
    u32 down;
    f32 x, y;
};

struct OsWindowDesc {
    const char* title;  // UTF-8
    u32 width, height;  // client pixels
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

void os_window_set_title(const char* title);
void os_window_resize(u32 width, u32 height);
void os_window_move(i32 x, i32 y);
void os_window_size(u32* width, u32* height);
u32 os_window_id(void);
// The window's X connection (an xcb_connection_t*) for the GPU backend's surface; null without a
// window. The connection stays the window's: callers never close it.
void* os_window_native_connection(void);
// Dots per inch of the screen: Xft.dpi from the resource database when set, else the RandR
// output's physical size, else 96.
f32 os_window_dpi(void);
// Flushes requests and waits until the server has handled them (tests, start-up).
void os_window_sync(void);
