// i16_stream: entropy coding of signed 16-bit value arrays (quantised vertex streams, morph
// targets): zig-zag symbols, a normalised frequency table and a byte-wise rANS coder.
// Callers: the model importer encodes; renderers decode when assets load. Any thread. The decoder
// takes scratch from the calling thread's temporary arenas (a thread context is needed for more
// than a few symbols) and never reads outside the stream; the value count travels beside it.
//
// Stream: table log L (1 byte, 12..20); symbol count n (LEB128); n frequencies (tagged bytes,
// zero runs); data length w (LEB128); w bytes: renormalisation bytes in emission order, then the
// final state minus 2^(L+2) in 1 to 4 bytes sized by the top 2 bits of the last byte.
#pragma once

#include "lib/base.h"

struct Allocator;

struct RansEncoder {
    u32 state;      // in [2^(L+2), 2^(L+10))
    u32 table_log;  // L
    u8* out;        // renormalisation bytes, in emission order
    u32 written;
};

struct RansDecoder {
    u32 state;
    u32 table_log;
    const u8* data;
    u32 position;  // renormalisation bytes below this index are still unread
};

u32 i16_stream_encode_bound(u32 count);  // 5 x count + 4096
// Writes the stream for count values into out (at least the bound); scratch comes from
// `scratch` and is not given back. Returns the bytes written; 0 for a count of 0.
u32 i16_stream_encode(const i16* values, u32 count, u8* out, Allocator* scratch);
// 1 and count values; 0 with the whole output zeroed for a malformed stream. `caller` is only
// compared with the thread's temporary arenas (so results in one are not rewound), never used.
u32 i16_stream_decode(const u8* stream, i32 length, i16* out, u32 count, Allocator* caller);
u32 zigzag16(u32 value);  // low 16 bits taken as i16

void rans_encoder_init(RansEncoder* e, u32 table_log, u8* out);
void rans_encode_put(RansEncoder* e, u32 start, u32 freq);
// Appends the final state in its 1-to-4-byte form at out; returns the bytes.
u32 rans_encoder_flush_state(const RansEncoder* e, u8* out);
// Reads the final state from the end of data (w bytes); 0 when it does not fit or is too large.
u32 rans_decoder_init(RansDecoder* d, const u8* data, u32 length, u32 table_log);
