// os_notify.h: desktop notifications (a title and an optional line of text) through the
// freedesktop notification service on the session bus (org.freedesktop.Notifications), delivered
// on a thread of their own and polled for the outcome.
// Callers: engine services; tests.
// Threads: os_notify_begin and os_notify are meant for one thread; the delivery thread reads the
// texts prepared by os_notify_begin and writes its outcome, which is read only after the thread
// has ended, so nothing is locked.
// Never: begins a second notification before the first one's outcome was taken; sends markup the
// server would read (the body is escaped when the server reads markup; the title never is).
#pragma once

#include "lib/base.h"

// What os_notify_begin takes; all UTF-8.
struct OsNotifyDesc {
    const char* app_id;    // required: names the program's desktop entry (the "desktop-entry" hint)
    const char* app_name;  // required: the name the notification is shown under
    const char* icon;      // optional: an icon name or a file:// address
    const char* title;     // required: the first line
    const char* body;      // optional: the second line
};

// os_notify results.
enum {
    OS_NOTIFY_NONE = 0,        // nothing was started, or its outcome was already taken
    OS_NOTIFY_DELIVERING = 1,  // still being delivered
    OS_NOTIFY_DELIVERED = 2,
    OS_NOTIFY_FAILED = 3,  // logged
};

// True when the delivery thread was started; false (logged) while a notification's outcome is
// still to be taken, without a required text, with text that is not UTF-8, or with texts longer
// than 512 KiB together (the body counted once as given and once escaped).
bool os_notify_begin(const OsNotifyDesc* desc);
// An OS_NOTIFY_ value; 2 and 3 are returned once, after which a new notification may begin.
i32 os_notify(void);

// Escapes '&', '<', '>' and '"' as the notification markup and XML read them; everything else is
// copied. The result's length, or 0 when out (terminated) cannot take it; 6 bytes per input byte
// always suffice.
u32 os_notify_escape(const char* text, char* out, u32 capacity);
