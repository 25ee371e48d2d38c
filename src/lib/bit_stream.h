// bit_stream: LSB-first bit readers and writers over caller buffers, the smallest-three
// quaternion form, LEB128 variable-length integers, the zero-run encoding of u32 arrays and a
// few bit helpers (bitmap scans, select, majority, zero counts, table sizes).
// Callers: netcode messages, reflected transforms, the model importer, the 16-bit value streams.
// Pure code over caller-owned state: one thread per reader or writer; never allocates, never
// reads or writes outside the buffer it was given (a short buffer sets a sticky flag instead).
#pragma once

#include "lib/base.h"
#include "lib/byte_order.h"

// Bit i of the stream is bit i % 8 of byte i / 8; values are stored least significant bit first.
struct BitReader {
    const u8* data;
    u32 size;      // bytes
    u32 position;  // next byte to load
    u64 buffer;    // loaded, unconsumed bits; the next bit at bit 0; bits above count are zero
    u32 count;     // bits in buffer
    u32 consumed;  // bits consumed since the start
    u32 overrun;   // set once a read needed bytes past the end; every later read gives 0
};

struct BitWriter {
    u8* buffer;
    u32 capacity;  // bytes
    u32 written;   // bytes stored
    u64 pending;   // bits not yet stored, the next free bit at bit `count`
    u32 count;
    u32 overflow;  // set once a byte did not fit; every later write does nothing
};

// Smallest-three quaternion: the index of the largest component (0 x, 1 y, 2 z, 3 w) and the
// other three components, in increasing component order, as b-bit codes (b 1 to 16).
struct QuatSmallest3 {
    u32 index;
    u32 codes[3];
};

void bit_reader_init(BitReader* r, const void* data, u32 size);
void bit_reader_skip(BitReader* r, u32 n);
u64 bit_reader_read(BitReader* r, u32 n);  // n 0 to 64
u32 bit_reader_read_u32(BitReader* r, u32 n);
u32 bit_reader_read_slow(BitReader* r, u32 n);  // byte-by-byte loading
// The next n (<= 32) bits without consuming them; bits past the end read as 0 without overrun.
u32 bit_reader_peek(BitReader* r, u32 n);
// One 8-byte load tops the buffer up to 56 or more bits; the caller made sure 8 bytes remain.
static inline void bit_reader_load_wide(BitReader* r) {
    u32 take = (63 - r->count) >> 3;  // whole bytes that fit, at most 7
    r->buffer |= (load_le64(r->data + r->position) & ((1ull << (take * 8)) - 1)) << r->count;
    r->position += take;
    r->count += take * 8;
}
// The wide load when 8 bytes remain (inline: value readers call it once per value); 0 otherwise.
static inline u32 bit_reader_refill(BitReader* r) {
    if (r->overrun || r->size - r->position < 8) return 0;
    bit_reader_load_wide(r);
    return 1;
}
// A reader of data that starts at bit n: reads as bit_reader_init then bit_reader_skip(n) do, with
// one wide load when 8 bytes remain there (a client opens one per ghost record).
static inline void bit_reader_init_at(BitReader* r, const void* data, u32 size, u32 n) {
    bit_reader_init(r, data, size);
    if (size < 8 || (n >> 3) > size - 8) {
        bit_reader_skip(r, n);
        return;
    }
    r->position = n >> 3;
    bit_reader_load_wide(r);
    r->buffer >>= n & 7;
    r->count -= n & 7;
    r->consumed = n;
}
static inline u32 bit_reader_bits_read(const BitReader* r) {
    return r->consumed;
}
static inline u32 bit_reader_bits_left(const BitReader* r) {
    return r->overrun ? 0 : r->size * 8 - r->consumed;
}
void bit_reader_read_quat(BitReader* r, f32 out[4], u32 b);

void bit_writer_init(BitWriter* w, void* buffer, u32 capacity);
void bit_writer_write_u32(BitWriter* w, u64 value, u32 n);  // n 0 to 32
void bit_writer_write_u32_fast(BitWriter* w, u32 value, u32 n);
void bit_writer_write(BitWriter* w, u64 value, u32 n);  // n 0 to 64
// Pads to a byte boundary, then copies the bytes unchanged.
void bit_writer_write_bytes(BitWriter* w, const void* bytes, u32 n);
void bit_writer_write_quat(BitWriter* w, const f32 q[4], u32 b);
u32 bit_writer_bits(const BitWriter* w);
// Pads with zero bits and stores what is pending; returns the bytes written, 0 after an overflow.
u32 bit_writer_flush(BitWriter* w);

// Zigzag form of a signed value: 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
static inline u32 zigzag32(i32 v) {
    return ((u32)v << 1) ^ (u32)(v >> 31);
}
static inline i32 unzigzag32(u32 z) {
    return (i32)((z >> 1) ^ (0u - (z & 1u)));
}
// Rice code of zigzag(v) with parameter k (0 to 31): q = z >> k below 24 is q one-bits, a zero-bit
// and the low k bits of z; q of 24 or more is 24 one-bits and then all 32 bits of z.
void bit_writer_write_rice(BitWriter* w, i32 v, u32 k);
i32 bit_reader_read_rice(BitReader* r, u32 k);

QuatSmallest3 quat_encode_smallest3(const f32 q[4], u32 b);
void quat_decode_smallest3(const QuatSmallest3* packed, u32 b, f32 out[4]);

// Bit i is bit i % 64 of words[i / 64]. The index of the next set / clear bit at or after start,
// or bit_count when there is none.
u64 bitmap_next_set(const u64* words, u64 bit_count, u64 start);
u64 bitmap_next_clear(const u64* words, u64 bit_count, u64 start);
static inline u64 bits_select(u64 mask, u64 a, u64 b) {
    return (a & mask) | (b & ~mask);
}
static inline u64 bits_majority(u64 a, u64 b, u64 c) {
    return (a & b) | (a & c) | (b & c);
}
static inline u32 bits_ctz32(u32 v) {
    return v ? (u32)__builtin_ctz(v) : 0;
}
static inline u32 bits_clz32(u32 v) {
    return (u32)__builtin_clz(v);
}  // v != 0
// 1.5 x the bit length of count, rounded down, clamped to 12..20: the table log of entropy coders.
u32 table_bits_for_count(u32 count);

// LEB128: 7 bits per byte, least significant group first, 0x80 on every byte but the last.
u32 write_varint(u8* out, u32 value);  // 1 to 5 bytes
// Reads at *position (advanced on success); 0 when the data ends or a fifth byte continues or
// holds bits past the 32 of a u32.
u32 read_varint(const u8* data, u32 length, u32* position, u32* out);

// Zero-run form of a u32 array (values below 2^22): the count as LEB128, then per value 1 to 3
// bytes (low 2 bits of the first: 0, 1, 2 further bytes) or one byte k << 2 | 3 for k + 1 zeros.
// The output needs at most 5 + 3 x count bytes. Returns the bytes written.
u32 u32_runs_encode(const u32* values, u32 count, u8* out);
// Decodes into values (capacity entries) and sets *count; returns the bytes consumed, or 0 on
// truncated or malformed input (a run past the count) or when the values do not fit.
u32 u32_runs_decode(const u8* data, u32 length, u32* values, u32 capacity, u32* count);
