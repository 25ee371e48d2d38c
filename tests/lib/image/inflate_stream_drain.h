// The test side of the streaming inflater: input handed over in spans of a chosen length, and a
// caller that takes the window's output a fixed number of bytes at a time, as the PNG decoder takes
// rows. Shared by the stream's tests and its fuzz entry (which links it alone, so nothing here
// reaches beyond the image library).
#pragma once

#include <vector>

#include "lib/image/inflate_stream.h"

// Spans of `step` bytes; with `mixed`, every other span is 1 to 7 bytes instead, so that refills
// cross from a short span into a long one.
struct InflateTestSpans {
    const u8* data;
    u64 len, at, step;
    u32 mixed, count;
};

inline u32 inflate_test_next_span(void* user, const u8** out, u64* len) {
    InflateTestSpans* s = (InflateTestSpans*)user;
    if (s->at >= s->len) return 0;
    u64 want = s->mixed && (s->count++ & 1) ? 1 + s->count % 7 : s->step;
    u64 n = want < s->len - s->at ? want : s->len - s->at;
    *out = s->data + s->at;
    *len = n;
    s->at += n;
    return 1;
}

struct InflateTestOutcome {
    i32 result;  // InflateStreamResult
    std::vector<u8> out;
    u64 in_used;  // when done
};

// Decodes raw deflate data in spans of `step` bytes, taking `take` bytes from an exactly sized
// window per run, producing at most `limit` bytes.
inline InflateTestOutcome inflate_test_drain(const u8* in, u64 len, u64 step, u64 take, u64 limit, u32 mixed) {
    static InflateStream s;
    u64 size = inflate_stream_window_size(take);
    std::vector<u8> window(size);
    InflateTestSpans spans = {in, len, 0, step, mixed, 0};
    inflate_stream_begin(&s, window.data(), size, limit, inflate_test_next_span, &spans);
    InflateTestOutcome o = {};
    u64 consumed = 0;
    for (;;) {
        o.result = inflate_stream_run(&s);
        while (s.out_pos - consumed >= take || (o.result != INFLATE_STREAM_MORE && s.out_pos > consumed)) {
            u64 n = s.out_pos - consumed < take ? s.out_pos - consumed : take;
            o.out.insert(o.out.end(), window.data() + consumed, window.data() + consumed + n);
            consumed += n;
        }
        if (o.result != INFLATE_STREAM_MORE) break;
        consumed -= inflate_stream_slide(&s, consumed);
    }
    if (o.result == INFLATE_STREAM_DONE) o.in_used = inflate_stream_in_used(&s);
    return o;
}
