// inflate_stream.h: deflate decoding (RFC 1951) that hands its output over a piece at a time, for
// decoders that consume rows as they arrive instead of holding the whole inflated data. The input
// is pulled as a sequence of spans (a PNG's IDAT chunks, read in place); the output goes into a
// caller-sized window that keeps the 32 KiB of history back-references need and is slid along as
// the caller takes what it wants.
// Callers: the PNG decoder (one stream per decode, from its working set); tests.
// Threads: a stream serves one thread at a time; separate streams decode concurrently.
// Never: allocates, logs, checks the zlib framing or the Adler-32 (the caller does, over what it
// consumes), or keeps anything between streams.
//
// Acceptance matches zlib's: the same streams decode to the same bytes, and the same ones fail
// (tests/lib/image/inflate_stream_test.cpp holds them against each other and against
// inflate_buffer). inflate_buffer accepts a few streams both refuse: codes RFC 1951 says never
// occur (it decodes literal/length 286 and 287 as a length of 258), a code-length repeat past the
// lengths, and the unused pattern of a distance code of one symbol.
#pragma once

#include "lib/base.h"

// Hands the next span of input: 1 with *data and *len set (len may be 0), 0 when there is no more.
typedef u32 InflateStreamInputFn(void* user, const u8** data, u64* len);

enum InflateStreamResult {
    INFLATE_STREAM_MORE = 0,      // the window is full: take what you need, slide, run again
    INFLATE_STREAM_DONE = 1,      // the final block was decoded
    INFLATE_STREAM_BAD_DATA = 2,  // invalid stream, or one that needs more input than there is
    INFLATE_STREAM_NO_SPACE = 3,  // the stream holds more than the output limit
};

// Table sizes: a 10-bit first level for literal/lengths and 8 bits for distances, with second
// levels for the longer codes; the bounds cover every code Huffman's rules allow.
#define QV_INFLATE_LITLEN_TABLE 2048
#define QV_INFLATE_DIST_TABLE 1024

struct InflateStream {
    // Input: the current span and what came before it.
    const u8* in;
    const u8* in_end;
    u64 in_before;  // bytes of the spans already passed, and of this one before its start
    const u8* in_start;
    InflateStreamInputFn* next_input;
    void* input_user;
    u64 bits;       // unread bits, least significant first
    u32 bit_count;  // how many of `bits` are valid
    u32 overread;   // zero bytes added past the input's end (still inside `bits` when valid)
    // Output window: [0, out_pos) holds history and the caller's unconsumed bytes.
    u8* window;
    u64 window_size;
    u64 out_pos;
    u64 total_out;  // bytes produced since the start
    u64 out_limit;  // the stream may produce at most this many bytes in all
    // Block state.
    u32 state;
    u32 final_block;
    u32 stored_left;
    u32 fixed_tables;  // the tables hold the fixed codes
    u32 litlen[QV_INFLATE_LITLEN_TABLE];
    u32 dist[QV_INFLATE_DIST_TABLE];
    u32 precode[128];
};

// Bytes of window that a caller keeping `row` unconsumed bytes needs at least.
u64 inflate_stream_window_size(u64 row);
// Starts a stream writing into `window` (window_size from inflate_stream_window_size, or more),
// producing at most out_limit bytes.
void inflate_stream_begin(InflateStream* s, u8* window, u64 window_size, u64 out_limit, InflateStreamInputFn* next,
                          void* user);
// Decodes until the window is full, the stream ends or fails. New output is at [old out_pos,
// out_pos) of the window.
i32 inflate_stream_run(InflateStream* s);
// Drops the window's bytes before `keep_from` (a window offset), keeping the history the stream
// still needs, and moves the rest to the front. Returns how far the bytes moved down.
u64 inflate_stream_slide(InflateStream* s, u64 keep_from);
// After INFLATE_STREAM_DONE: the input bytes the deflate data used, counted from the first span.
u64 inflate_stream_in_used(const InflateStream* s);
