// os_handle_kind: what kind of object a handle names, for code that receives a handle number
// from outside (an environment variable, a command line) and must not write into anything else.
// Any thread; one system call, no allocation, no logging.
#pragma once

#include "lib/base.h"
#include "os/os_file.h"

// 1 when the handle is open and names a pipe (or FIFO), else 0 (also for a null handle).
u32 os_handle_is_pipe(OsHandle handle);
