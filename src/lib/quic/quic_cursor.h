// quic_cursor.h: the bounds-checked byte cursor every QUIC, TLS, DER and transport wire format is
// read and built through, and the QUIC variable-length integers (varints).
// Callers: the TLS handshake, the DER and certificate code, the QUIC packet and frame code, the
// real-time transports' DTLS and control frames.
// Threads: a cursor belongs to the thread that made it; the bytes it walks are the caller's.
// Errors: the first failing operation sets the sticky `error` flag, returns 0 or null and leaves
// the cursor where it was; every later operation on that cursor fails at once. A parser reads a
// whole structure and tests `error` once at the end.
// Never: allocates, logs, asserts on its input, or clears `error`.
#pragma once

#include "lib/base.h"

// One cursor type for reading and writing. In counting mode (`cur` null) no byte is read or
// stored: the cursor only counts how far it would have moved, in integers, within `room` bytes.
struct QuicCursor {
    u8* cur;      // next byte to read or write; null in counting mode
    u8* end;      // one past the last byte that may be touched; null in counting mode
    u32 error;    // 0 or 1, sticky
    u32 counted;  // counting mode: bytes passed so far
    u32 room;     // counting mode: bytes that may be passed in all
};
using QuicReader = QuicCursor;
using QuicWriter = QuicCursor;

enum QuicVecKind { QUIC_VEC_VARINT = 0, QUIC_VEC_U8 = 1, QUIC_VEC_U16 = 2, QUIC_VEC_U24 = 3 };

constexpr u64 QUIC_VARINT_MAX = (1ull << 62) - 1;

// ---- reading ----

// A reader over caller bytes (data may be null only with length 0).
QuicReader quic_rd_init(const void* data, u32 length);
const u8* quic_rd_bytes(QuicReader* r, u32 n);
u8 quic_rd_u8(QuicReader* r);
u16 quic_rd_u16(QuicReader* r);
u32 quic_rd_u24(QuicReader* r);
u32 quic_rd_u32(QuicReader* r);
u64 quic_rd_varint(QuicReader* r);
// Reads a length of the given prefix kind and returns a reader over that many following bytes,
// moving the parent past them. On any failure the parent's `error` is set and the result is a
// failed reader (null pointers, `error` 1); in counting mode the parent advances but the result
// is the failed reader too.
QuicReader quic_rd_vec(QuicReader* r, u32 kind);
// Moves past n bytes (1 on success).
int quic_rd_skip(QuicReader* r, u32 n);
// Bytes left; 0 once `error` is set.
u32 quic_rd_remaining(const QuicReader* r);

// ---- writing ----

// A writer over buffer[0, length); a null buffer starts counting mode with `length` bytes of room.
QuicWriter* quic_wr_init(QuicWriter* w, void* buffer, u32 length);
void quic_wr_bytes(QuicWriter* w, const void* src, u32 n);
void quic_wr_u8(QuicWriter* w, u32 value);
void quic_wr_u16(QuicWriter* w, u32 value);
void quic_wr_u24(QuicWriter* w, u32 value);
void quic_wr_u32(QuicWriter* w, u32 value);
// Where n bytes start (to be filled later), the writer moved past them; null on failure and in
// counting mode (tell the two apart by `error`).
u8* quic_wr_reserve(QuicWriter* w, u32 n);
void quic_wr_varint(QuicWriter* w, u64 value);
// The value in a varint of exactly n bytes (1, 2, 4 or 8, at least quic_varint_len(value)).
void quic_wr_varint_n(QuicWriter* w, u64 value, u32 n);
u32 quic_wr_remaining(const QuicWriter* w);
// Bytes written (or counted) since the writer was set up over `start` (the buffer given to
// quic_wr_init; ignored in counting mode).
u32 quic_wr_offset(const QuicWriter* w, const void* start);

// ---- varints without a cursor ----

// 1, 2, 4 or 8 (8 also for values above QUIC_VARINT_MAX).
u32 quic_varint_len(u64 value);
// Stores the low `length` bytes big-endian and the length code in the top two bits of the first.
void quic_varint_put(u8* buffer, u64 value, u32 length);
