// The profile trace: metadata, frame markers and call-stack spans as Trace Event Format JSON.
#include "lib/profiler/profile_trace.h"

#include <string.h>

#include "lib/data/json_serializer.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/profiler/trace_event.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

#define QV_TRACE_STACK 128u

// A metadata event whose args hold one member: a string value, or a number when text is null.
static void metadata_event(TraceWriter* w, const char* name, u32 tid, const char* arg, const char* text, u32 text_len,
                           u32 number) {
    trace_event_begin(w, "M", "__metadata", name, (u32)strlen(name), tid, 0, -1);
    JsonSerializer* s = &w->s;
    json_write_comma(s);
    json_write_key(s, "args");
    json_write_object_begin(s);
    json_write_key(s, arg);
    if (text)
        json_write_string_n(s, text, text_len);
    else
        json_write_number(s, number);
    json_write_object_end(s);
    json_write_object_end(s);
}

// Room for the UTF-8 copy of a name that is not UTF-8, reused from one name to the next.
struct TraceTextRoom {
    Arena* arena;
    char* bytes;
    u64 capacity;
};

// String i as the trace writes it, or null when out of range. JSON text is UTF-8, and a profile
// read from a file may hold any bytes: a text that is not UTF-8 is copied into the room with each
// byte that starts no valid sequence replaced by U+FFFD (null when the room cannot hold the copy).
static const char* trace_text(const ProfileView* v, TraceTextRoom* room, i32 i, u32* out_length) {
    u32 length = 0;
    const char* text = profile_view_string(v, i, &length);
    if (!text) return nullptr;
    bool valid = trace_text_is_utf8(text, length);
    *out_length = length;
    // A text longer than the trace's capacity makes the trace too large whatever it holds.
    if (valid || length > QV_PROFILE_TRACE_CAPACITY) return text;
    u64 needed = 3ull * length;
    if (room->capacity < needed) {
        // At least doubled, so that the rooms left behind stay within the largest one.
        u64 capacity = needed > 2 * room->capacity ? needed : 2 * room->capacity;
        if (arena_remaining(room->arena) < capacity + 16) capacity = needed;
        if (arena_remaining(room->arena) < capacity + 16) return nullptr;
        room->bytes = arena_push_array(room->arena, char, capacity);
        room->capacity = capacity;
    }
    *out_length = trace_text_to_utf8(text, length, room->bytes);
    return room->bytes;
}

static void span_event(TraceWriter* w, const ProfileView* v, TraceTextRoom* room, i32 frame, u32 tid, f64 ts, f64 dur) {
    u32 len = 0;
    const char* name = trace_text(v, room, v->frames[frame].name_idx, &len);
    if (!name) name = "???", len = 3;
    trace_event_begin(w, "X", "qv", name, len, tid, ts, dur);
    json_write_object_end(&w->s);
}

// The spans of frame j on one thread: samples[first..last] are the slices, whatever their own
// frame numbers.
static void frame_spans(TraceWriter* w, const ProfileView* v, TraceTextRoom* room, const ProfileProcessedThread* th,
                        const ProfileProcessedSample* samples, u32 first, u32 last, u32 j, i32* stack, i32* open,
                        u32* opened_at) {
    // Frame times read from a file may go back: a frame that ends before it starts has no length.
    f64 start = (f64)v->timestamps[j] * 0.001;
    f64 end = v->timestamps[j + 1] > v->timestamps[j] ? (f64)v->timestamps[j + 1] * 0.001 : start;
    f64 slice = (end - start) / (f64)(last - first + 1);
    for (u32 l = 0; l < QV_TRACE_STACK; l++) open[l] = -1;
    u32 previous = 0;
    for (u32 s = first; s <= last + 1; s++) {
        u32 d = 0;
        if (s <= last) {
            // A sample without a stack leaves the open spans as they are across its slice.
            if (samples[s].stack_idx < 0) continue;
            d = profile_stack_frames(v, samples[s].stack_idx, stack, QV_TRACE_STACK);
        }
        u32 r = s - first, m = previous > d ? previous : d;
        // A span goes on only while its whole path does: below the first level that changed,
        // every span closes, even one whose frame returns under the new caller.
        bool changed = false;
        for (u32 l = 0; l < m; l++) {
            i32 now = l < d ? stack[l] : -1;
            if (!changed && now == open[l]) continue;
            changed = true;
            if (open[l] >= 0) {
                f64 dur = (f64)(r - opened_at[l]) * slice;
                span_event(w, v, room, open[l], th->thread_idx, start + (f64)opened_at[l] * slice,
                           dur > 0 ? dur : slice);
            }
            open[l] = now;
            opened_at[l] = r;
        }
        previous = d;
    }
}

u32 profile_write_trace(const ProfileProcessedBlob* blob, const char* path) {
    if (!blob || !path || !profile_processed_check(blob)) return 0;
    ProfileView v;
    profile_view(blob, &v);
    Arena* scratch = temp_arena_get(temp_arena_get(nullptr));
    TempScope scope = temp_scope_begin(scratch);
    Allocator alloc;
    arena_allocator(&alloc, scratch);
    i32* stack = arena_push_array(scratch, i32, QV_TRACE_STACK);
    i32* open = arena_push_array(scratch, i32, QV_TRACE_STACK);
    u32* opened_at = arena_push_array(scratch, u32, QV_TRACE_STACK);
    TraceTextRoom room = {scratch, nullptr, 0};
    TraceWriter w;
    memset(&w, 0, sizeof w);
    json_serializer_init_bounded(&w.s, &alloc, QV_PROFILE_TRACE_CAPACITY);
    JsonSerializer* s = &w.s;
    json_write_object_begin(s);
    json_write_key(s, "metadata");
    json_write_object_begin(s);
    json_write_key(s, "source");
    json_write_string(s, "qv-profiler");
    json_write_object_end(s);
    json_write_comma(s);
    json_write_key(s, "traceEvents");
    json_write_array_begin(s);
    metadata_event(&w, "process_name", 0, "name", "qv engine", 9, 0);
    for (u32 t = 0; t < v.thread_count; t++) {
        const ProfileProcessedThread* th = &v.threads[t];
        u32 len = 0;
        const char* name = trace_text(&v, &room, th->name_idx, &len);
        if (!name) name = "unknown", len = 7;
        metadata_event(&w, "thread_name", th->thread_idx, "name", name, len, 0);
        metadata_event(&w, "thread_sort_index", th->thread_idx, "sort_index", nullptr, 0, th->thread_idx);
    }
    // Whole frames: one fewer than the frame marks.
    u32 F = v.timestamp_count >= 2 ? v.timestamp_count - 1 : 0;
    // A text that is full takes nothing more: the markers stop there and the spans, whose per-frame
    // tables a profile read from a file could make larger than the temporary arena, are not laid out.
    for (u32 i = 0; i < F && !s->full; i++) {
        char name[32];
        u64 len = fmt_buf(name, sizeof name, "frame %", FMT_ARGS(i));
        trace_event_begin(&w, "I", "frame", name, (u32)len, 0, (f64)v.timestamps[i] * 0.001, -1);
        json_write_comma(s);
        json_write_key(s, "s");
        json_write_string(s, "g");
        json_write_object_end(s);
    }
    u32* order = arena_push_array(scratch, u32, v.thread_count + 1);
    profile_thread_order(&v, order);
    u32 threads = s->full ? 0 : v.thread_count;
    // Per frame the first and the last of the thread's samples that carry its number, found in
    // one pass over the samples.
    u32* first = threads ? arena_push_array(scratch, u32, (u64)F + 1) : nullptr;
    u32* last = threads ? arena_push_array(scratch, u32, (u64)F + 1) : nullptr;
    for (u32 o = 0; o < threads; o++) {
        const ProfileProcessedThread* th = &v.threads[order[o]];
        const ProfileProcessedSample* samples = profile_thread_samples(th);
        memset(first, 0xFF, sizeof(u32) * F);
        for (u32 i = 0; i < th->sample_count; i++) {
            u32 f = samples[i].frame_number;
            if (f >= F) continue;
            if (first[f] == UINT32_MAX) first[f] = i;
            last[f] = i;
        }
        for (u32 j = 0; j < F; j++)
            if (first[j] != UINT32_MAX)
                frame_spans(&w, &v, &room, th, samples, first[j], last[j], j, stack, open, opened_at);
    }
    json_write_array_end(s);
    json_write_object_end(s);
    const char* text = json_serializer_finish(s);
    u32 result = 0;
    if (text)
        result = os_write_file(path, text, s->len);
    else
        QV_LOG_ERROR("profiler", "profiler: the trace needs more than % of text; % not written",
                     fmt_arg_size(QV_PROFILE_TRACE_CAPACITY), path);
    temp_scope_end(scope);
    return result;
}
