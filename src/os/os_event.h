// os_event.h: descriptors that the parent process hands this one by number (a pipe to write to,
// event descriptors), and waiting on an event together with the process's input.
// At start (os_init) the layer notes which descriptors the process inherited: those open without
// close-on-exec before the layer opened anything of its own. Only those can be taken, each once, and
// only as what they are (a pipe open for writing, an eventfd); a number the other side names that
// the process opened itself, or that is of another kind, is refused.
// Callers: the embedding channel (process entry, the main loop). Threads: the main thread.
// Never: takes a descriptor the process opened itself; takes one twice (the second owner would
// close it under the first); blocks a write.
#pragma once

#include "lib/base.h"
#include "os/os_file.h"

enum OsInheritedKind {
    OS_INHERITED_PIPE_WRITE = 1,  // a pipe or FIFO open for writing
    OS_INHERITED_EVENT = 2,       // an eventfd
};

// The descriptor numbered value when it was inherited, not taken yet and of this kind; else null.
// A taken descriptor stays close-on-exec: it never reaches the children this process starts.
OsHandle os_inherited_take(u64 value, u32 kind);
// Signals an event; 1, or 0 with the system's error number in *error.
u32 os_event_signal(OsHandle event, i32* error);
void os_event_close(OsHandle* event);
// Waits up to timeout_ms for the event (consumed: 2), input on standard input or the window's
// connection, or a wake of the main loop (1); 0 when the time ran out; -1 with the system's error
// number in *error when the wait failed.
i32 os_event_wait_input(OsHandle event, u64 timeout_ms, i32* error);
