// qv_window.h: the engine's main window on the platform layer's window: making it at the screen's
// pixel ratio, the message pump that turns window events into the pending frame's input (keys,
// buttons, wheel, raw motion, typed text), size, focus, minimize and close handling, and the
// pointer position the main loop copies each pass. Also the frame-push helpers that the pump and
// any other input source (an embedding editor) use to append events to the pending frame.
// Callers: the process entry (create, pump and pointer update once per loop pass, destroy), the
// engine's commands (resize), tests.
// Threads: main thread only.
// Never: blocks in the pump; lets a pending frame hold more than 20 events (later ones wait for
// the next frame in their order, up to 64 of them, so a release that came late still ends its
// press; past those they are dropped); moves the pointer of a scripted run (the script drives it).
#pragma once

#include "lib/base.h"

// Makes and shows the window with a client area of width x height points at the screen's DPI.
// 1 on success; 0 after the ERROR "Failed to create window".
u32 qv_window_create(u32 width, u32 height);
// The window of an embedded run: width x height pixels inside the editor's X window, at the
// editor's scale as its pixel ratio (the screen's DPI is not followed). It takes no input itself;
// pointer lock and full screen go to host_request (os_window.h).
u32 qv_window_create_embedded(u32 parent, u32 width, u32 height, f32 ratio, void (*host_request)(u32 what, u32 on));
// An embedded window's new pixel ratio (the editor's scale).
void qv_window_set_embedded_ratio(f32 ratio);
u32 qv_window_exists(void);
// Window DPI / 96.
f32 qv_window_device_ratio(void);
// The client size in points (pixels x 96 / DPI, truncated).
void qv_window_points(u32* width, u32* height);
// The window procedure: one window event into the pending input frame and the engine's window
// state. The platform layer has turned the X events into these: ConfigureNotify into size and
// position, Map/UnmapNotify into shown, FocusIn/Out into focus, WM_DELETE_WINDOW into close, the
// XInput2 raw events into motion, keyboard-extension and RandR notifications into layout and DPI.
// XDND messages never reach it: the platform layer's drop target answers them on the connection
// and hands hover and drops to the user-file batches.
struct OsWindowEvent;
void qv_window_proc(const OsWindowEvent* event);
// Drains the window's events through qv_window_proc. A new
// screen DPI changes the device ratio; the window keeps its size in points (a tiled one is placed
// in its cell again) and the engine gets the new size and ratio.
void qv_pump_messages(void);
// After the frame step took the pending frame's events (and emptied it): the events held over
// while it was full open the new pending frame.
void qv_frame_pending_taken(void);
// The main loop's pointer step after the pump: when focused, the cursor position in points
// becomes the pending pointer (unless a script drives it).
void qv_window_pointer_update(void);
// Recomputes the size in points and insets and hands them to the engine (only while running).
void qv_window_size_changed(void);
// Resizes the window to a size in points at the current ratio.
void qv_window_resize_points(u32 width, u32 height);
// Closes the window (the end of the process; tests).
void qv_window_destroy(void);

// "window.dat": the saved placement (64 bytes), in the per-user folder or else the working folder.
// Restore: 1 when a valid record was applied. Save: nothing for a tiled window.
u32 qv_window_placement_restore(void);
void qv_window_placement_save(void);
// "--window-tile <col>,<row>,<cols>,<rows>": 1 and the cell when the option gives a valid one;
// an invalid value logs the ERROR and gives 0.
struct QvTileCell {
    u32 col, row, cols, rows;
};
u32 qv_window_tile_option(QvTileCell* out);
u32 qv_window_tile_parse(const char* text, QvTileCell* out);
// Keeps the cell that qv_window_tile_apply places the window in.
void qv_window_tile_set(const QvTileCell* cell);
// Places the window in its cell of the primary monitor's work area and marks it tiled.
void qv_window_tile_apply(void);
u32 qv_window_tiled(void);
// The cell's rectangle in a work area (left, top, width, height): out = left, top, right, bottom.
void qv_window_tile_rect(const QvTileCell* cell, i32 left, i32 top, i32 width, i32 height, i32 out[4]);
// Main thread only: a valid cell leaves full screen, is kept and placed; else an ERROR.
void os_window_tile(u32 col, u32 row, u32 cols, u32 rows);

// Appending to the pending frame; each is dropped when the frame already holds 20 events.
void qv_frame_push_char(u32 codepoint);
void qv_frame_push_key(u32 key, u32 down);  // key 83 (none) is ignored
void qv_frame_push_wheel(f32 horizontal, f32 vertical);
void qv_frame_push_event(u32 kind, u32 value, f32 a, f32 b);
// Adds to the pending frame's pointer motion (points).
void qv_add_pointer_motion(f32 dx, f32 dy);
