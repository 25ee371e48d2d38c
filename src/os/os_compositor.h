// os_compositor.h: presenting the engine's window through a compositor, and game slots: places in
// the window where surfaces that a child process renders would show, with a pair of events for
// pacing host and child.
// On X there is no compositor object for a program to join: attaching is bookkeeping over the
// window (its monitor, the pending-change flag that the frame's commit clears), and a slot keeps
// its rectangle, its generation and its two events. Handing a slot's surface or events to a child
// needs memory and handles shared across processes, which the GPU backend does not offer: the
// three share operations answer "not supported".
// Callers: process entry (attach when embedded, commit once per frame), engine services (slots).
// Threads: the main thread only; the compositor is one per process.
// Never: asserts; moves a slot's surface (the clip alone selects what shows).
#pragma once

#include "lib/base.h"

struct OsProcess;

enum {
    OS_GAME_SLOT_COUNT = 8,
};

// window: the X window id (0 is none); swap_chain: the GPU backend's, may be null.
bool os_compositor_attach(u32 window, void* swap_chain);
u32 os_compositor_attached(void);
// True when nothing was pending or the commit succeeded; clears the pending-change flag.
bool os_compositor_commit(void);
// 1 while a change waits for the next commit (tests and the frame's own bookkeeping).
u32 os_compositor_dirty(void);
void os_compositor_detach(void);
// The full rectangle of the monitor nearest the attached window (not its work area); both 0 and
// false when not attached or unknown.
bool os_compositor_monitor_size(i32* width, i32* height);

// A slot handle is the slot number 1 to 8 in the low 16 bits and its generation in the high 16
// bits; 0 is never valid. Created slots show nothing until a rectangle is set.
u32 os_game_slot_create(void);
void os_game_slot_destroy(u32 slot);
void os_game_slot_set_rect(u32 slot, i32 x, i32 y, u32 width, u32 height, i32 visible);
// The last rectangle set and the effective visibility; false for no such slot.
bool os_game_slot_rect(u32 slot, i32* x, i32* y, u32* width, u32* height, i32* visible);
// The handle values a child would use: 0 here, logged as not supported (or as no such slot, or no
// child process).
u64 os_game_slot_share(u32 slot, const OsProcess* child);
u64 os_game_slot_share_notify(u32 slot, const OsProcess* child);
u64 os_game_slot_share_wake(u32 slot, const OsProcess* child);
// Waits up to the timeout (rounded up to whole milliseconds; 0 or less polls) for the notify
// event, consuming it; true when it was signalled.
bool os_game_slot_wait_notify(u32 slot, f64 timeout_ms);
// Signals the wake event.
void os_game_slot_wake(u32 slot);
