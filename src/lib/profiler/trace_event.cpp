// The head of one trace event and the UTF-8 form of a text, shared by the profile traces.
#include "lib/profiler/trace_event.h"

#include <string.h>

#include "lib/utf8.h"

// Writes the leading members of one JSON trace event and leaves its object open: the caller adds
// members and closes it before starting the next. The event counter is tested before it is raised,
// so only the first event goes without a comma. The two text functions step through the input with
// the same decoder, one stopping at the first bad sequence and the other copying good sequences
// and replacing bad ones.
void trace_event_begin(TraceWriter* w, const char* ph, const char* cat, const char* name, u32 name_len, u32 tid, f64 ts,
                       f64 dur) {
    JsonSerializer* s = &w->s;
    if (w->events++) json_write_comma(s);
    json_write_object_begin(s);
    json_write_key(s, "ph");
    json_write_string(s, ph);
    if (cat) {
        json_write_comma(s);
        json_write_key(s, "cat");
        json_write_string(s, cat);
    }
    json_write_comma(s);
    json_write_key(s, "name");
    json_write_string_n(s, name, name_len);
    json_write_comma(s);
    json_write_key(s, "pid");
    json_write_number(s, 0);
    json_write_comma(s);
    json_write_key(s, "tid");
    json_write_number(s, tid);
    json_write_comma(s);
    json_write_key(s, "ts");
    json_write_number(s, ts);
    if (dur >= 0) {
        json_write_comma(s);
        json_write_key(s, "dur");
        json_write_number(s, dur);
    }
}

bool trace_text_is_utf8(const char* text, u32 length) {
    for (u32 pos = 0; pos < length;) {
        i32 cp = 0;
        pos += utf8_decode(text, length, pos, &cp);
        if (cp < 0) return false;
    }
    return true;
}

u32 trace_text_to_utf8(const char* text, u32 length, char* out) {
    u32 n = 0;
    for (u32 pos = 0; pos < length;) {
        i32 cp = 0;
        u32 step = utf8_decode(text, length, pos, &cp);
        if (cp < 0) {
            // These three bytes are U+FFFD in UTF-8. One bad input byte can thus become three,
            // which sets the room out needs.
            memcpy(out + n, "\xEF\xBF\xBD", 3);
            n += 3;
        } else {
            memcpy(out + n, text + pos, step);
            n += step;
        }
        pos += step;
    }
    return n;
}
