// os_main_wait.h: how the main loop sleeps and is woken, and how the process ends. The main thread waits on one wake
// object (an eventfd here; the window connection joins the wait when there is a window) until a deadline or a wake; a
// quit from another thread or from a console signal wakes it at once. Also the console control handler: SIGINT and
// SIGTERM call the engine's handler (which sets the quit word) and wake the main loop. Callers: the process entry
// (opens the wake object, installs the handler), frame pacing (waits), os_post_quit and the handler (wake). Threads:
// os_main_wait_until on the main thread; os_main_wake from any thread and from a signal handler (it only writes to the
// eventfd). Never: blocks in os_main_wake; runs anything but the installed function inside the signal handler, which
// must itself be async-signal-safe (an atomic store).
#pragma once

#include "lib/base.h"

typedef void OsTerminateHandler(void);

// Makes the wake object once; 1 when it exists afterwards.
i32 os_main_wait_open(void);
// Wakes a wait in progress, or makes the next wait return at once. Harmless before open.
void os_main_wake(void);
// Waits until the clock (os_now_ns) reaches deadline_ns or a wake arrives; 1 when woken, 0 at the
// deadline. Without a wake object it sleeps to the deadline.
i32 os_main_wait_until(u64 deadline_ns);
// SIGTERM calls handler inside the signal handler and then wakes the main loop; null restores the
// default action. The handler must be async-signal-safe.
void os_set_terminate_handler(OsTerminateHandler* handler);
// Ends the process with the code after flushing what the C run-time library buffers; static
// destructors and exit handlers do not run (other threads of the engine may still be running).
// A code past 255, which the parent would see cut to its low byte, ends the process with 255.
[[noreturn]] void os_exit_process(u32 code);
