// h3.h: the HTTP/3 layer on a QuicConn whose ALPN is "h3": QPACK field sections with the static
// table and Huffman strings only, the session with its control stream, SETTINGS and frame rules,
// the request and response handling, and the one WebTransport session a connection carries.
// Callers: the real-time transports (WebTransport carrier), a plain HTTP/3 file server, tests.
// Threads: a session belongs to the thread that polls its connection; QPACK functions are pure
// and may run anywhere.
// Errors: peer misbehaviour becomes a recorded connection error (code and text, first one wins)
// that the caller sends with quic_conn_close, or the abort of one stream; QPACK decoding returns
// its result codes.
// Never: uses a dynamic QPACK table, opens QPACK encoder or decoder streams, pushes, sends GOAWAY,
// or allocates before a peer-given length has been checked against the bytes that carry it.
#pragma once

#include "lib/base.h"
#include "lib/quic/quic_cursor.h"

// One field line. Decoded fields point into the section, the static table or the Huffman
// buffer: they live as long as those and are not NUL-terminated.
struct H3Field {
    const u8* name;
    const u8* value;
    u32 name_len;
    u32 value_len;
};

// ---- QPACK ----

constexpr u32 QPACK_STATIC_COUNT = 99;

enum QpackResult { QPACK_OK = 0, QPACK_MALFORMED = 1, QPACK_TOO_LARGE = 2 };

// A field section with static references and literals only; failures set the writer's error.
void qpack_encode(QuicWriter* w, const H3Field* fields, u32 count);
// Decodes a whole field section into at most `capacity` fields, Huffman strings into `huff`.
// QPACK_MALFORMED also covers sections that refer to a dynamic table; QPACK_TOO_LARGE is more
// lines than `capacity` or a size (name + value + 32 per line) above `size_limit`.
u32 qpack_decode(const u8* data, u32 length, H3Field* fields, u32 capacity, u32* count, u8* huff, u32 huff_size,
                 u64 size_limit);

// Prefix integers with an n-bit prefix (1..8): 1 on success with *pos moved past the integer.
int qpack_int_read(const u8* data, u32 length, u32* pos, u32 n, u64* value);
void qpack_int_write(QuicWriter* w, u32 pattern, u32 n, u64 value);
// String literal whose H flag is bit n of the first byte and length an n-bit prefix integer.
// Plain strings come back as slices of `data`; Huffman strings are decoded into huff[*used..].
int qpack_string_read(const u8* data, u32 length, u32* pos, u32 n, u8* huff, u32 huff_size, u32* used,
                      const u8** out, u32* out_len);
// Huffman-coded when that is strictly shorter.
void qpack_string_write(QuicWriter* w, u32 n, u32 pattern, const u8* s, u32 length);

u32 qpack_huffman_encoded_len(const u8* s, u32 length);
// Returns the number of code bits in the last byte (0 when the codes end on a byte boundary);
// the last byte's free bits are ones.
u32 qpack_huffman_encode(const u8* s, u32 length, u8* dst);
// 1 with *count decoded bytes; 0 on a bad code, EOS, bad padding or a full destination.
int qpack_huffman_decode(const u8* src, u32 length, u8* dst, u32 dst_size, u32* count);
// Room decoding n coded bytes may need (no code is shorter than 5 bits).
static inline u32 qpack_huffman_decoded_max(u32 n) { return n * 8 / 5 + 1; }

// The static table entry at index (< QPACK_STATIC_COUNT).
H3Field qpack_static_entry(u32 index);
// The code table kept as data: code (right-aligned) and length in bits of symbol 0..256.
void qpack_huffman_code(u32 symbol, u32* code, u32* bits);
