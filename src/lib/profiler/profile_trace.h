// profile_trace.h: the processed CPU profile as a trace for a timeline viewer (the object form of
// the Trace Event Format): one process, one track per thread, a global marker at each frame start
// and, per thread and frame, nested complete events rebuilt from the sampled call stacks. Each
// frame's duration is shared evenly among the thread's samples in it; a stack that stays the same
// over consecutive samples becomes one event across their slices. Names are written as UTF-8: in a
// text that is not (a profile read from a file may hold any bytes), each byte that starts no valid
// sequence becomes U+FFFD.
// Callers: applications that profile themselves, with the result of profile_process.
// Threads: the calling thread, on its second temporary arena.
// Never: writes a truncated file: a trace that does not fit its 16 MiB text is logged and not written.
#pragma once

#include "lib/base.h"
#include "lib/profiler/profile_process.h"

// Bytes of trace text at most.
#define QV_PROFILE_TRACE_CAPACITY 16777216u

// Writes the trace to path (replacing the file): the file write's result, 1 on success; 0 for a
// null blob or path, a profile of another layout, or a trace too large (logged).
u32 profile_write_trace(const ProfileProcessedBlob* blob, const char* path);
