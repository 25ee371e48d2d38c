// trace_event.h: the event writer that the CPU and GPU profile traces share: a JSON serializer
// with the count of events written, the head of one Trace Event Format event, and the UTF-8 form
// of a text that a trace writes.
// Callers: the CPU profile trace, the GPU profiler's trace.
// Threads: the caller's; the writer is the caller's record.
// Never: grows the serializer (its capacity is the caller's choice) or closes an event it opened.
#pragma once

#include "lib/base.h"
#include "lib/data/json_serializer.h"

struct TraceWriter {
    JsonSerializer s;
    u32 events;  // written so far: every later one is preceded by a comma
};

// A comma unless this is the first event, '{' and the members in this order: "ph", "cat" (only
// when cat is not null), "name", "pid" 0, "tid", "ts", and "dur" only when dur is not negative.
// The event stays open for the caller's members.
void trace_event_begin(TraceWriter* w, const char* ph, const char* cat, const char* name, u32 name_len, u32 tid, f64 ts,
                       f64 dur);

// JSON text is UTF-8, and a profile may hold any bytes. 1 when the text is UTF-8 as it is.
bool trace_text_is_utf8(const char* text, u32 length);
// The text into out (room for 3 x length bytes) with each byte that starts no valid sequence
// replaced by U+FFFD; returns the bytes written.
u32 trace_text_to_utf8(const char* text, u32 length, char* out);
