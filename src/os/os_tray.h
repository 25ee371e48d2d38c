// os_tray.h: an icon in the desktop's notification area with a tooltip, a left-click event and a
// right-click menu of up to eight entries, through the StatusNotifierItem protocol on the session
// bus (the item at /StatusNotifierItem, its menu as com.canonical.dbusmenu at /MenuBar, both
// registered with the desktop's org.kde.StatusNotifierWatcher).
// Callers: engine services; tests.
// Threads: a tray belongs to the thread that made it: the host's calls reach it only inside
// os_tray_poll on that thread, which turns them into events in a small ring.
// Never: blocks in os_tray_poll; keeps more than 15 unread events (later ones are dropped).
#pragma once

#include "lib/base.h"

struct OsTray;

enum {
    OS_TRAY_MAX_ENTRIES = 8,
    OS_TRAY_RING = 16,            // slots; one stays free, so 15 events wait at most
    OS_TRAY_TOOLTIP_UNITS = 127,  // tooltip length in UTF-16 units; no character is split
    OS_TRAY_MENU_ID_BASE = 1000,  // menu entry i has the id 1000 + i
};

enum OsTrayEventKind {
    OS_TRAY_EVENT_CLICK = 1,  // the icon was activated (left click); value 0
    OS_TRAY_EVENT_MENU = 2,   // a menu entry was chosen; value: its index, 0 to 7
};

struct OsTrayEvent {
    i32 kind;
    i32 value;
};

// Tooltip and entry texts are UTF-8 and may be null; entries past the eighth are ignored and an
// entry that is not UTF-8 shows as "?". Null, with one warning, when no session bus is there or
// no status notifier host is registered on it.
OsTray* os_tray_create(const char* tooltip, const char* const* entries, u32 count);
void os_tray_set_tooltip(OsTray* tray, const char* tooltip);
// Answers the host's waiting calls, then takes the oldest event; false when none (or a null tray
// or output).
bool os_tray_poll(OsTray* tray, OsTrayEvent* out);
void os_tray_destroy(OsTray* tray);
// The tooltip as kept: the text cut to at most 127 UTF-16 units without splitting a character;
// empty for a null or invalid text. Returns the bytes written (out holds at least 4 * 127 + 1).
u32 os_tray_tooltip_cut(const char* text, char* out, u32 capacity);
