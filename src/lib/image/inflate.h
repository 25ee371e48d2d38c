// inflate.h: the engine's deflate decoding (RFC 1951) from one memory buffer into another in a
// single call, the zlib framing (RFC 1950) around it, and Adler-32. The decoding and the sums are
// libdeflate's; this module gives them the engine's names, takes the decompressor's memory from an
// engine Allocator and reports a zlib checksum mismatch as a result of its own.
// Callers: the zip reader, the PNG writer (adler32), the PNG decoder (the zlib header check and
// adler32; it inflates through inflate_stream.h).
// Threads: a state serves one call at a time; separate states decode concurrently. The process-wide
// allocation hook is installed once, before the first state exists.
// Never: streams, allocates while decoding, logs, or keeps anything between calls but the state.
//
// libdeflate 1.14 differs from a decoder that reports partial progress: after a failure its output
// is undefined and the produced length is not known. So on INFLATE_BAD_DATA `out_len` reads 0 and
// on INFLATE_NO_SPACE it reads out_cap (the stream needs more than the buffer); only on success or
// INFLATE_BAD_CHECKSUM is it the exact count.
#pragma once

#include "lib/base.h"

struct Allocator;
struct InflateState;

enum InflateResult {
    INFLATE_OK = 0,            // the final block was decoded
    INFLATE_BAD_DATA = 1,      // invalid or truncated stream, or a bad zlib header
    INFLATE_SHORT_OUTPUT = 2,  // ended before filling an exact-size output (no out_len given)
    INFLATE_NO_SPACE = 3,      // the output buffer is too small
    INFLATE_BAD_CHECKSUM = 4,  // zlib framing only: the Adler-32 trailer does not match
};

// A decompressor whose memory comes from `allocator` (16-byte aligned); null when it fails.
InflateState* inflate_state_create(Allocator* allocator);
// Returns the state's memory to the allocator it came from (a no-op for arena allocators).
void inflate_state_destroy(InflateState* state);

// Raw deflate. With out_len the output may end anywhere up to out_cap; without it the stream must
// fill exactly out_cap bytes, else INFLATE_SHORT_OUTPUT. in_used (optional) is written on success:
// the input bytes the stream occupied.
i32 inflate_buffer(InflateState* state, const void* in, u64 in_len, void* out, u64 out_cap, u64* in_used, u64* out_len);
// zlib framing around inflate_buffer: header checks (multiple of 31, method 8, window 0..7, no
// preset dictionary), then the big-endian Adler-32 after the deflate data against the output.
// in_used is the deflate bytes used plus 6.
i32 zlib_inflate_buffer(InflateState* state, const void* in, u64 in_len, void* out, u64 out_cap, u64* in_used,
                        u64* out_len);
// 1 when the two zlib header bytes pass the checks above.
u32 zlib_header_ok(const u8* header);

// Adler-32 of data continuing `adler` (start with 1).
u32 adler32(u32 adler, const void* data, u64 len);
// 1 when data is null, else adler32.
u32 adler32_or_one(u32 adler, const void* data, u64 len);
// Byte-at-a-time reference form of the same sums.
u32 adler32_scalar(u32 adler, const void* data, u64 len);
// Disagreements between adler32 and adler32_scalar over 400 generated cases; needs about 200 KB.
u32 adler32_self_test(Allocator* allocator);
