// ws_frame: the byte-level pieces of WebSocket (RFC 6455): the Sec-WebSocket-Accept value and the
// frame header writer and parser.
// Callers: the platform layer's WebSocket client and the network layer's WebSocket server.
// Pure functions over caller buffers: any thread, no allocation, no I/O. The parser neither
// requires nor forbids masking; the caller decides what its side accepts.
#pragma once

#include "lib/base.h"

enum {
    WS_OPCODE_CONTINUATION = 0,
    WS_OPCODE_TEXT = 1,
    WS_OPCODE_BINARY = 2,
    WS_OPCODE_CLOSE = 8,
    WS_OPCODE_PING = 9,
    WS_OPCODE_PONG = 10,
};

#define WS_FRAME_MAX_HEADER 14u
#define WS_FRAME_ERROR (~(u64)0)

struct WsFrame {
    u32 fin;
    u32 opcode;
    u32 masked;
    u8 mask[4];
    u64 length;         // payload bytes
    const u8* payload;  // inside the parsed buffer, already unmasked
};

// SHA-1 of the key and the protocol GUID, in base64. out needs 29 bytes; returns 28.
u32 ws_accept_key(const char* key, i32 length, char out[29]);
// Writes one frame; out needs length + 14 bytes. mask_key null sends unmasked. Returns the bytes.
u64 ws_frame_write(u8* out, u32 fin, i32 opcode, const u8* mask_key, const void* payload, u64 length);
// The header alone, whether or not its payload has arrived: its size once complete, 0 when more
// bytes are needed, WS_FRAME_ERROR on a protocol error. out gets everything but the payload (null),
// so a reader can judge the declared length before waiting for it.
u64 ws_frame_parse_header(const u8* buffer, u64 available, WsFrame* out);
// A close frame's body as a peer may send it: empty, or a code that goes on the wire (1000-1014
// but 1004, 1005 and 1006; 3000-4999) and a UTF-8 reason. One byte alone is never valid.
bool ws_close_body_valid(const u8* body, u64 length);
// The whole frame's size when complete, 0 when more bytes are needed, WS_FRAME_ERROR on a protocol
// error. A masked payload is unmasked in place: never parse the same bytes twice.
u64 ws_frame_parse(u8* buffer, u64 available, WsFrame* out);
