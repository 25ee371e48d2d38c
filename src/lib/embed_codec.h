// embed_codec: framing of the small binary messages between a game started in embedded mode and
// the editor hosting it: fixed 24-byte bodies, two kinds with a short text.
// Callers: the engine's embedding channel (reads the editor's frames from standard input, writes
// its own to a pipe) and the editor side. Pure code over caller-owned buffers: no allocation, no
// I/O; one thread per reader or writer.
//
// Frame (little-endian, unpadded): u16 kind, u16 size (bytes after this 4-byte header: 24 + text),
// u32 a, u32 b, u64 c, u32 d, u32 e, then the text for kinds 10 and 37 (at most 1024 bytes, not
// terminated). Kinds 1..17 travel from the editor to the game, 32..38 from the game to the editor.
#pragma once

#include "lib/base.h"

#define EMBED_HEADER_SIZE 4u
#define EMBED_BODY_SIZE 24u
#define EMBED_MAX_TEXT 1024u
#define EMBED_MAX_FRAME (EMBED_HEADER_SIZE + EMBED_BODY_SIZE + EMBED_MAX_TEXT)

enum {
    EMBED_KIND_HELLO = 1,          // a = protocol version (3), c = nonzero host value
    EMBED_KIND_VIEW_SIZE = 2,      // a = width, b = height, d = f32 scale
    EMBED_KIND_KEY = 3,            // a = key code, b = down
    EMBED_KIND_CHAR = 4,           // a = code point
    EMBED_KIND_WHEEL = 5,          // d, e = f32 horizontal, vertical
    EMBED_KIND_POINTER = 6,        // d, e = f32 position
    EMBED_KIND_MOTION = 7,         // d, e = f32 delta
    EMBED_KIND_FOCUS = 8,          // a = focused
    EMBED_KIND_MUTE = 9,           // a = on/off
    EMBED_KIND_TEXT_REQUEST = 10,  // carries a text
    EMBED_KIND_STOP = 11,
    EMBED_KIND_WAKE_EVENT = 12,    // c = descriptor
    EMBED_KIND_VISIBLE = 13,       // a = shown
    EMBED_KIND_VIEW_OFFSET = 14,   // d, e = f32 offset in pixels
    EMBED_KIND_VIEW_MAX = 15,      // a = width, b = height
    EMBED_KIND_NOTIFY_EVENT = 16,  // c = descriptor
    EMBED_KIND_PAUSE = 17,         // a nonzero pauses, zero resumes
    EMBED_KIND_READY = 32,         // a = protocol version (3)
    EMBED_KIND_PRESENTED = 33,     // c = the first non-zero present count
    EMBED_KIND_CURSOR = 34,
    EMBED_KIND_CAPTURE = 35,
    EMBED_KIND_FULLSCREEN = 36,
    EMBED_KIND_TEXT_REPLY = 37,  // carries the text of a kind 10 request
    EMBED_KIND_WINDOW = 38,
};

// The frame as laid out on the wire; the reader and writer go through bytes, this pins the layout.
#pragma pack(push, 1)
struct EmbedFrameHeader {
    u16 kind;
    u16 size;
    u32 a;
    u32 b;
    u64 c;
    u32 d;
    u32 e;
};
#pragma pack(pop)
static_assert(sizeof(EmbedFrameHeader) == EMBED_HEADER_SIZE + EMBED_BODY_SIZE, "embed frame header is 28 bytes");
static_assert(offsetof(EmbedFrameHeader, size) == 2 && offsetof(EmbedFrameHeader, a) == 4, "embed frame layout");
static_assert(offsetof(EmbedFrameHeader, c) == 12 && offsetof(EmbedFrameHeader, d) == 20, "embed frame layout");
static_assert(offsetof(EmbedFrameHeader, e) == 24, "embed frame layout");

struct EmbedMessage {
    u32 kind;
    u32 a;
    u32 b;
    u64 c;
    u32 d;
    u32 e;
    const u8* text;  // from the reader: inside its buffer, valid until the next embed_reader_space
    u32 text_length;
};

struct EmbedReader {
    u8* buffer;
    u32 length;  // bytes held
    u32 capacity;
    u32 read;               // bytes of the held ones already consumed
    u32 accept_game_kinds;  // 0: kinds 1..17; 1: kinds 32..38
    u32 error;              // sticky after the first malformed frame
    u32 skip_unknown;       // set by the owner: a kind of neither direction is skipped by its size
    u32 skipped;            // frames skipped so far
};

struct EmbedWriter {
    u8* buffer;
    u32 length;  // bytes waiting to be sent
    u32 capacity;
};

void embed_reader_init(EmbedReader* r, void* buffer, u32 capacity, u32 accept_game_kinds);
// Moves the unread bytes to the front; returns where the next receive may write and how much
// (0 bytes after an error).
u8* embed_reader_space(EmbedReader* r, u32* free_bytes);
void embed_reader_commit(EmbedReader* r, u32 n);
// 1 and the next message; 0 when more bytes are needed; -1 on a malformed frame and ever after.
// With skip_unknown, a frame of a kind outside both ranges whose size lies within 24 and the
// largest frame's is passed over (and counted) instead; any other kind or size still breaks.
i32 embed_reader_next(EmbedReader* r, EmbedMessage* out);

void embed_writer_init(EmbedWriter* w, void* buffer, u32 capacity);
// 1 when the whole frame was appended; 0 (nothing appended) for an unknown kind, a text over
// 1024 bytes or too little room. Kinds without text are written without it.
u32 embed_writer_put(EmbedWriter* w, const EmbedMessage* m);
void embed_writer_consume(EmbedWriter* w, u32 n);

static inline u32 embed_kind_is_host(u32 kind) {
    return kind >= 1 && kind <= 17;
}
static inline u32 embed_kind_is_game(u32 kind) {
    return kind >= 32 && kind <= 38;
}
