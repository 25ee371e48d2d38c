// The byte cursor and QUIC varints.
#include "lib/quic/quic_cursor.h"

#include <string.h>

// Reading and writing share one bounds-checked step, quic_cursor_take, which moves the pointer or,
// in counting mode, only the count. The big-endian integers, varints and length-prefixed vectors
// are built on it, so the same writing calls can first measure a message and then store it. A
// failed take sets the sticky error and leaves the position alone, which lets callers chain many
// calls and test once.
static u32 quic_cursor_left(const QuicCursor* c) {
    if (c->error) return 0;
    if (!c->cur) return c->room - c->counted;
    return (u32)(c->end - c->cur);
}

// Moves past n bytes: 1 with *at the old position (null in counting mode), 0 with the error set.
static int quic_cursor_take(QuicCursor* c, u32 n, u8** at) {
    *at = nullptr;
    // The explicit error test matters for n == 0: a failed cursor has 0 bytes left, and 0 < 0
    // would let the take succeed.
    if (c->error || quic_cursor_left(c) < n) {
        c->error = 1;
        return 0;
    }
    if (!c->cur) {
        c->counted += n;
        return 1;
    }
    *at = c->cur;
    c->cur += n;
    return 1;
}

static u64 quic_cursor_read_be(QuicCursor* c, u32 n) {
    u8* p;
    // A null p without an error is counting mode: the bytes are counted and the value reads as 0.
    if (!quic_cursor_take(c, n, &p) || !p) return 0;
    u64 v = 0;
    for (u32 i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

static void quic_cursor_write_be(QuicCursor* c, u64 value, u32 n) {
    u8* p;
    if (!quic_cursor_take(c, n, &p) || !p) return;
    for (u32 i = 0; i < n; i++) p[i] = (u8)(value >> (8 * (n - 1 - i)));
}

QuicReader quic_rd_init(const void* data, u32 length) {
    QuicReader r = {};
    r.cur = (u8*)data;
    r.end = r.cur ? r.cur + length : nullptr;
    // Null data with length 0 becomes a counting cursor with no room, so reading even one byte
    // from it fails.
    r.error = !data && length;
    return r;
}

const u8* quic_rd_bytes(QuicReader* r, u32 n) {
    u8* p;
    quic_cursor_take(r, n, &p);
    return p;
}

u8 quic_rd_u8(QuicReader* r) {
    return (u8)quic_cursor_read_be(r, 1);
}
u16 quic_rd_u16(QuicReader* r) {
    return (u16)quic_cursor_read_be(r, 2);
}
u32 quic_rd_u24(QuicReader* r) {
    return (u32)quic_cursor_read_be(r, 3);
}
u32 quic_rd_u32(QuicReader* r) {
    return (u32)quic_cursor_read_be(r, 4);
}

u64 quic_rd_varint(QuicReader* r) {
    if (r->error || quic_cursor_left(r) < 1) {
        r->error = 1;
        return 0;
    }
    if (!r->cur) {  // counting mode has no first byte to read the length from: one byte is all it knows
        r->counted += 1;
        return 0;
    }
    // The top two bits of the first byte give the size: 0x41 >> 6 is 1, so the varint takes 2
    // bytes.
    u32 n = 1u << (r->cur[0] >> 6);
    u64 v = quic_cursor_read_be(r, n);
    // The mask drops the two length bits: for n = 2 it keeps 14 bits, so 0x41 0x02 gives 0x4102 &
    // 0x3FFF = 258.
    return r->error ? 0 : v & (~0ull >> (64 - 8 * n + 2));
}

int quic_rd_skip(QuicReader* r, u32 n) {
    u8* p;
    return quic_cursor_take(r, n, &p);
}

QuicReader quic_rd_vec(QuicReader* r, u32 kind) {
    QuicReader failed = {};
    failed.error = 1;
    if (r->error || kind > QUIC_VEC_U24) {
        r->error = 1;
        return failed;
    }
    QuicCursor saved = *r;
    // The fixed-width kinds equal their prefix size in bytes, so kind doubles as the read count.
    u64 len = kind == QUIC_VEC_VARINT ? quic_rd_varint(r) : quic_cursor_read_be(r, kind);
    u8* body;
    // A varint can exceed 32 bits; without the range test, a length of 2^32 + 5 would be cast to 5
    // and accepted.
    if (r->error || len > 0xFFFFFFFFu || !quic_cursor_take(r, (u32)len, &body)) {
        *r = saved;  // nothing consumed on failure
        r->error = 1;
        return failed;
    }
    if (!r->cur) return failed;  // counting mode: nothing to read the body from
    QuicReader sub = {};
    sub.cur = body;
    sub.end = body + len;
    return sub;
}

u32 quic_rd_remaining(const QuicReader* r) {
    return quic_cursor_left(r);
}

QuicWriter* quic_wr_init(QuicWriter* w, void* buffer, u32 length) {
    *w = {};
    w->cur = (u8*)buffer;
    if (buffer)
        w->end = w->cur + length;
    else
        w->room = length;
    return w;
}

void quic_wr_bytes(QuicWriter* w, const void* src, u32 n) {
    u8* p;
    if (quic_cursor_take(w, n, &p) && p && n) memcpy(p, src, n);
}

void quic_wr_u8(QuicWriter* w, u32 value) {
    quic_cursor_write_be(w, value, 1);
}
void quic_wr_u16(QuicWriter* w, u32 value) {
    quic_cursor_write_be(w, value, 2);
}
void quic_wr_u24(QuicWriter* w, u32 value) {
    quic_cursor_write_be(w, value, 3);
}
void quic_wr_u32(QuicWriter* w, u32 value) {
    quic_cursor_write_be(w, value, 4);
}

u8* quic_wr_reserve(QuicWriter* w, u32 n) {
    u8* p;
    quic_cursor_take(w, n, &p);
    return p;
}

void quic_wr_varint_n(QuicWriter* w, u64 value, u32 n) {
    // A value too wide for n bytes would run into the two length bits, so it fails before any byte
    // is stored.
    if (value > QUIC_VARINT_MAX || (n != 1 && n != 2 && n != 4 && n != 8) || n < quic_varint_len(value)) {
        w->error = 1;
        return;
    }
    u8* p;
    if (quic_cursor_take(w, n, &p) && p) quic_varint_put(p, value, n);
}

void quic_wr_varint(QuicWriter* w, u64 value) {
    quic_wr_varint_n(w, value, quic_varint_len(value));
}

u32 quic_wr_remaining(const QuicWriter* w) {
    return quic_cursor_left(w);
}

u32 quic_wr_offset(const QuicWriter* w, const void* start) {
    return w->cur ? (u32)(w->cur - (const u8*)start) : w->counted;
}

u32 quic_varint_len(u64 value) {
    if (value < 64) return 1;
    if (value < 16384) return 2;
    if (value < (1ull << 30)) return 4;
    return 8;
}

// The value must fit in 8 * length - 2 bits, since the code overwrites the top two. For example,
// 300 in 2 bytes is 0x01 0x2C, stored as 0x41 0x2C.
void quic_varint_put(u8* buffer, u64 value, u32 length) {
    for (u32 i = 0; i < length; i++) buffer[i] = (u8)(value >> (8 * (length - 1 - i)));
    u8 code = length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3;
    buffer[0] = (u8)((buffer[0] & 0x3F) | code << 6);
}
