// The head of one trace event, shared by the profile traces.
#include "lib/profiler/trace_event.h"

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
