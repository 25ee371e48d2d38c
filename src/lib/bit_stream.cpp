// Bit readers and writers, the smallest-three quaternion form, LEB128, u32 zero runs and bit helpers.
#include "lib/bit_stream.h"

#include <math.h>
#include <string.h>

#include "lib/byte_order.h"

// Packs values of any bit width into bytes and reads them back, with compact forms for
// quaternions, integers and u32 arrays built on top. Writes collect in a 64-bit pending word that
// is stored once 32 bits are waiting; reads refill a 64-bit buffer from the data and take bits
// from its low end. Both sides keep a sticky failure flag, so a caller can run a whole sequence
// and check once at the end. A writer has to be flushed before its bytes are complete, and a
// reader has to ask for the same widths in the same order.
static inline u64 bits_mask64(u32 n) {
    return n >= 64 ? ~0ull : (1ull << n) - 1;
}

// ---------------------------------------------------------------------------------------------
// Reader

void bit_reader_init(BitReader* r, const void* data, u32 size) {
    r->data = (const u8*)data;
    r->size = size;
    r->position = 0;
    r->buffer = 0;
    r->count = 0;
    r->consumed = 0;
    r->overrun = 0;
}

// Loads single bytes until n bits are buffered; 0 (and the overrun flag) when the data ends.
static u32 bit_reader_load_bytes(BitReader* r, u32 n) {
    while (r->count < n) {
        if (r->position >= r->size) {
            r->overrun = 1;
            return 0;
        }
        r->buffer |= (u64)r->data[r->position++] << r->count;
        r->count += 8;
    }
    return 1;
}

// The caller has made sure that n bits are buffered; otherwise count would wrap. Shifting brings
// in zeros at the top, which keeps the bits above count zero, as the loaders need when they OR new
// bytes in.
static inline u32 bit_reader_take(BitReader* r, u32 n) {
    u32 v = (u32)(r->buffer & bits_mask64(n));
    r->buffer = n >= 64 ? 0 : r->buffer >> n;
    r->count -= n;
    r->consumed += n;
    return v;
}

// Takes n of 0 to 32. Far from the end one wide load covers the request; in the last 7 bytes
// single bytes are loaded, so nothing past the data is touched.
u32 bit_reader_read_u32(BitReader* r, u32 n) {
    if (r->overrun || n == 0) return 0;
    if (r->count < n) {
        if (r->size - r->position >= 8) {
            bit_reader_load_wide(r);
        } else if (!bit_reader_load_bytes(r, n)) {
            return 0;
        }
    }
    return bit_reader_take(r, n);
}

// Above 32 bits the low half comes first, the order in which bit_writer_write stores it. An
// overrun in either half makes the whole value 0.
u64 bit_reader_read(BitReader* r, u32 n) {
    if (n <= 32) return bit_reader_read_u32(r, n);
    u64 lo = bit_reader_read_u32(r, 32);
    u64 hi = bit_reader_read_u32(r, n - 32);
    return r->overrun ? 0 : lo | hi << 32;
}

u32 bit_reader_read_slow(BitReader* r, u32 n) {
    if (r->overrun || n == 0) return 0;
    if (!bit_reader_load_bytes(r, n)) return 0;
    return bit_reader_take(r, n);
}

// Loading ahead moves position but not consumed, so bit_reader_bits_read is unaffected. When the
// data ends early the missing high bits are the zeros above count.
u32 bit_reader_peek(BitReader* r, u32 n) {
    if (r->overrun) return 0;
    while (r->count < n && r->position < r->size) {
        r->buffer |= (u64)r->data[r->position++] << r->count;
        r->count += 8;
    }
    return (u32)(r->buffer & bits_mask64(n));
}

// Jumps over whole bytes without loading them. With 3 bits buffered, skipping 20 leaves 17: two
// bytes are passed, then one bit of the next byte is dropped and its other 7 stay buffered. A skip
// past the end sets overrun and leaves consumed as it was.
void bit_reader_skip(BitReader* r, u32 n) {
    if (n == 0 || r->overrun) return;
    if (r->count >= n) {
        bit_reader_take(r, n);
        return;
    }
    u32 rest = n - r->count;
    r->buffer = 0;
    r->count = 0;
    u32 bytes = rest >> 3;
    if (r->size - r->position < bytes) {
        r->overrun = 1;
        return;
    }
    r->position += bytes;
    u32 bits = rest & 7;
    if (bits) {
        if (r->position >= r->size) {
            r->overrun = 1;
            return;
        }
        r->buffer = (u64)r->data[r->position++] >> bits;
        r->count = 8 - bits;
    }
    r->consumed += n;
}

// ---------------------------------------------------------------------------------------------
// Writer

void bit_writer_init(BitWriter* w, void* buffer, u32 capacity) {
    w->buffer = (u8*)buffer;
    w->capacity = capacity;
    w->written = 0;
    w->pending = 0;
    w->count = 0;
    w->overflow = 0;
}

// Stores whole bytes, lowest first, and keeps the last 0 to 7 bits pending. When the buffer is
// full the pending bits are dropped, so bit_writer_bits then counts just the stored bytes.
static void bit_writer_store_bytes(BitWriter* w) {
    while (w->count >= 8) {
        if (w->written >= w->capacity) {
            w->overflow = 1;
            w->pending = 0;
            w->count = 0;
            return;
        }
        w->buffer[w->written++] = (u8)w->pending;
        w->pending >>= 8;
        w->count -= 8;
    }
}

// One 8-byte store; the bytes past the whole ones are scratch that the next store overwrites.
static void bit_writer_store_wide(BitWriter* w) {
    if (w->capacity - w->written < 8) {
        bit_writer_store_bytes(w);
        return;
    }
    // All 8 bytes are written although fewer may count, which is why the check above asks for 8
    // bytes of room and not for the whole bytes alone.
    memcpy(w->buffer + w->written, &w->pending, 8);
    u32 whole = w->count >> 3;
    w->written += whole;
    w->pending = whole == 8 ? 0 : w->pending >> (whole * 8);
    w->count &= 7;
}

// Returns 1 once 32 or more bits are pending, and the caller must then store. That keeps count
// below 32 between writes, so another 32 bits fit the 64-bit word. Masking the value keeps stray
// high bits out of later fields.
static inline u32 bit_writer_append(BitWriter* w, u64 value, u32 n) {
    if (w->overflow || n == 0) return 0;
    w->pending |= (value & bits_mask64(n)) << w->count;
    w->count += n;
    return w->count >= 32;
}

void bit_writer_write_u32(BitWriter* w, u64 value, u32 n) {
    if (bit_writer_append(w, value, n)) bit_writer_store_bytes(w);
}

void bit_writer_write_u32_fast(BitWriter* w, u32 value, u32 n) {
    if (bit_writer_append(w, value, n)) bit_writer_store_wide(w);
}

void bit_writer_write(BitWriter* w, u64 value, u32 n) {
    if (n <= 32) {
        bit_writer_write_u32_fast(w, (u32)value, n);
        return;
    }
    bit_writer_write_u32_fast(w, (u32)value, 32);
    bit_writer_write_u32_fast(w, (u32)(value >> 32), n - 32);
}

// Rounds count up to whole bytes. The bits above count are zero already, so the padding is zero
// without being written.
static void bit_writer_pad(BitWriter* w) {
    if (w->overflow) return;
    w->count = (w->count + 7) & ~7u;
    bit_writer_store_bytes(w);
}

// After the padding nothing is pending, so the copy can go straight to the next byte. When the n
// bytes do not fit, none are copied and the writer overflows.
void bit_writer_write_bytes(BitWriter* w, const void* bytes, u32 n) {
    bit_writer_pad(w);
    if (w->overflow) return;
    if (w->capacity - w->written < n) {
        w->overflow = 1;
        return;
    }
    memcpy(w->buffer + w->written, bytes, n);
    w->written += n;
}

// Pending bits are included: after a single 3-bit write the answer is 3 although no byte has been
// stored.
u32 bit_writer_bits(const BitWriter* w) {
    return w->written * 8 + w->count;
}

u32 bit_writer_flush(BitWriter* w) {
    bit_writer_pad(w);
    return w->overflow ? 0 : w->written;
}

// ---------------------------------------------------------------------------------------------
// Smallest-three quaternions

// 0.70710678 / (2^b - 1): the value of one code step.
static const f64 QUAT_SCALE[17] = {
    0.0,
    0.70710678 / 1,
    0.70710678 / 3,
    0.70710678 / 7,
    0.70710678 / 15,
    0.70710678 / 31,
    0.70710678 / 63,
    0.70710678 / 127,
    0.70710678 / 255,
    0.70710678 / 511,
    0.70710678 / 1023,
    0.70710678 / 2047,
    0.70710678 / 4095,
    0.70710678 / 8191,
    0.70710678 / 16383,
    0.70710678 / 32767,
    0.70710678 / 65535,
};

// Code c stands for (2c - m) x scale with m = 2^b - 1, so codes 0 to m span -0.7071 to 0.7071. The
// squares are summed as integers, where 2 x m x m stands for 1.0: for b = 2, m is 3 and full is
// 18. b must be 1 to 16 to index the scale table usefully.
void quat_decode_smallest3(const QuatSmallest3* packed, u32 b, f32 out[4]) {
    i64 m = ((i64)1 << b) - 1;
    f64 scale = QUAT_SCALE[b];
    i64 sum = 0;
    u32 j = 0;
    for (u32 i = 0; i < 4; i++) {
        if (i == packed->index) continue;
        i64 s = 2 * (i64)packed->codes[j++] - m;
        sum += s * s;
        out[i] = (f32)((f64)s * scale);
    }
    i64 full = 2 * m * m;
    // Rounded codes can add up to a length of 1 or more; the dropped component is then 0, not the
    // root of a negative number.
    out[packed->index] = sum < full ? (f32)(sqrt((f64)(full - sum)) * scale) : 0.0f;
}

QuatSmallest3 quat_encode_smallest3(const f32 q[4], u32 b) {
    QuatSmallest3 packed = {};
    u32 index = 0;
    f32 best = fabsf(q[0]);
    for (u32 i = 1; i < 4; i++) {
        // The strict comparison lets the lowest index win a tie, a rule the nudging loop below has
        // to follow.
        if (fabsf(q[i]) > best) {
            best = fabsf(q[i]);
            index = i;
        }
    }
    packed.index = index;
    // Negating the whole quaternion keeps the rotation and makes the dropped component positive.
    f32 l = q[index] >= 0.0f ? 0.70710677f : -0.70710677f;
    f32 m = (f32)((1u << b) - 1);
    u32 j = 0;
    for (u32 i = 0; i < 4; i++) {
        if (i == index) continue;
        // Multiplying by l maps -0.7071..0.7071 to -0.5..0.5 and flips the sign where needed. For
        // b = 8 a component of 0 gives t = 127.5 and code 128.
        f32 t = (q[i] * l + 0.5f) * m;
        // A negative float must not be converted to unsigned, so low values become 0 first; fminf
        // holds the top at the largest code.
        packed.codes[j++] = t < -0.5f ? 0 : (u32)fminf(t + 0.5f, m);
    }
    // The decoder recomputes the dropped component; a kept one must never reach it, or the
    // decoded largest would belong to another index. Nudge such codes towards zero.
    u32 mu = (1u << b) - 1;
    for (u32 guard = 0; guard < 4 * (mu + 1); guard++) {
        f32 d[4];
        quat_decode_smallest3(&packed, b, d);
        f32 largest = fabsf(d[index]);
        u32 moved = 0;
        j = 0;
        for (u32 i = 0; i < 4 && !moved; i++) {
            if (i == index) continue;
            f32 mag = fabsf(d[i]);
            // A component before the index has to stay strictly smaller, because a tie would go to
            // it; one after the index may be equal.
            bool reaches = i < index ? mag >= largest : mag > largest;
            if (reaches) {
                u32* c = &packed.codes[j];
                // The signed value is 2c - mu, so codes above the middle step down and the others
                // step up. One code moves per pass, then everything is decoded again because the
                // dropped component grows.
                if (2 * *c > mu) {
                    (*c)--;
                } else {
                    (*c)++;
                }
                moved = 1;
            }
            j++;
        }
        if (!moved) break;
    }
    return packed;
}

// Takes 2 + 3 x b bits, for instance 32 bits at b = 10. The reader must be given the same b.
void bit_writer_write_quat(BitWriter* w, const f32 q[4], u32 b) {
    QuatSmallest3 p = quat_encode_smallest3(q, b);
    bit_writer_write_u32(w, p.index, 2);
    for (u32 i = 0; i < 3; i++) bit_writer_write_u32(w, p.codes[i], b);
}

// Reads past the end give 0, so out still receives numbers then; the reader's overrun flag tells
// whether they mean anything.
void bit_reader_read_quat(BitReader* r, f32 out[4], u32 b) {
    QuatSmallest3 p;
    p.index = bit_reader_read_u32(r, 2);
    for (u32 i = 0; i < 3; i++) p.codes[i] = bit_reader_read_u32(r, b);
    quat_decode_smallest3(&p, b, out);
}

// ---------------------------------------------------------------------------------------------
// Bit helpers

static u64 bitmap_next(const u64* words, u64 bit_count, u64 start, u64 flip) {
    if (start >= bit_count) return bit_count;
    u64 word = start >> 6;
    // Clears the bits below start in the first word: a start of 70 looks at word 1 with its low 6
    // bits masked off.
    u64 bits = (words[word] ^ flip) & (~0ull << (start & 63));
    u64 word_count = (bit_count + 63) >> 6;
    for (;;) {
        if (bits) {
            u64 at = word * 64 + (u64)__builtin_ctzll(bits);
            // Bits of the last word past bit_count can match too, so the result is clamped.
            return at < bit_count ? at : bit_count;
        }
        if (++word >= word_count) return bit_count;
        bits = words[word] ^ flip;
    }
}

u64 bitmap_next_set(const u64* words, u64 bit_count, u64 start) {
    return bitmap_next(words, bit_count, start, 0);
}

u64 bitmap_next_clear(const u64* words, u64 bit_count, u64 start) {
    return bitmap_next(words, bit_count, start, ~0ull);
}

u32 table_bits_for_count(u32 count) {
    u32 length = count ? 32 - bits_clz32(count) : 0;
    // A count of 1000 has 10 bits and gives 15; a count of 100 has 7 and gives 10, which is raised
    // to 12.
    u32 bits = length * 3 / 2;
    return bits < 12 ? 12 : (bits > 20 ? 20 : bits);
}

// ---------------------------------------------------------------------------------------------
// Variable-length integers and zero runs

u32 write_varint(u8* out, u32 value) {
    u32 n = 0;
    while (value >= 0x80) {
        out[n++] = (u8)(value | 0x80);
        value >>= 7;
    }
    out[n++] = (u8)value;
    return n;
}

// Position and out are written just on success, so a failed read can be tried again from the same
// place.
u32 read_varint(const u8* data, u32 length, u32* position, u32* out) {
    u32 at = *position;
    u32 value = 0;
    for (u32 i = 0; i < 5; i++) {
        if (at >= length) return 0;
        u8 byte = data[at++];
        if (i == 4 && byte > 0x0F) return 0;  // it continues, or holds bits past 32
        value |= (u32)(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) {
            *position = at;
            *out = value;
            return 1;
        }
    }
    return 0;
}

// A run byte covers up to 64 zeros, and longer runs take further bytes; three zeros give 2 << 2 |
// 3 = 11. Values of 2^22 or more would lose their high bits.
u32 u32_runs_encode(const u32* values, u32 count, u8* out) {
    u32 n = write_varint(out, count);
    for (u32 i = 0; i < count;) {
        u32 v = values[i];
        if (v == 0) {
            u32 more = 0;
            while (more < 63 && i + 1 + more < count && values[i + 1 + more] == 0) more++;
            out[n++] = (u8)(more << 2 | 3);
            i += more + 1;
            continue;
        }
        u32 tag = v < 64 ? 0 : (v < 16384 ? 1 : 2);
        // The first byte keeps the low 6 bits. The value 100 has tag 1 and becomes 145, 1, which
        // decodes as 36 | 1 << 6.
        out[n++] = (u8)(v << 2 | tag);
        if (tag >= 1) out[n++] = (u8)(v >> 6);
        if (tag == 2) out[n++] = (u8)(v >> 14);
        i++;
    }
    return n;
}

// On failure count is left alone, but values may already hold the entries decoded so far.
u32 u32_runs_decode(const u8* data, u32 length, u32* values, u32 capacity, u32* count) {
    u32 at = 0, total = 0;
    if (!read_varint(data, length, &at, &total) || total > capacity) return 0;
    for (u32 i = 0; i < total;) {
        if (at >= length) return 0;
        u8 first = data[at++];
        u32 tag = first & 3;
        if (tag == 3) {
            u32 run = (first >> 2) + 1;
            // Checked before the memset, as a run past the total could write beyond the array.
            if (run > total - i) return 0;
            memset(values + i, 0, run * sizeof(u32));
            i += run;
            continue;
        }
        // The tag equals the number of bytes still to come for this value.
        if (length - at < tag) return 0;
        u32 v = first >> 2;
        if (tag >= 1) v |= (u32)data[at++] << 6;
        if (tag == 2) v |= (u32)data[at++] << 14;
        values[i++] = v;
    }
    *count = total;
    return at;
}

// ---- Rice code ----

#define QV_RICE_ESCAPE 24u

// For v = -3 and k = 1, z is 5 and q is 2: two one-bits, a zero-bit, then the low bit 1.
void bit_writer_write_rice(BitWriter* w, i32 v, u32 k) {
    u32 z = zigzag32(v);
    u32 q = z >> k;
    if (q < QV_RICE_ESCAPE) {
        // q ones then the zero: q + 1 bits, at most 24.
        bit_writer_write_u32(w, (1ull << q) - 1, q + 1);
        if (k) bit_writer_write_u32(w, z & (u32)((1ull << k) - 1), k);
    } else {
        // The escape caps a code at 56 bits, however large the value is for its k.
        bit_writer_write_u32(w, (1ull << QV_RICE_ESCAPE) - 1, QV_RICE_ESCAPE);
        bit_writer_write_u32(w, z, 32);
    }
}

// The prefix loop stops after 24 ones without looking for a zero-bit, since the escape has none.
// At the end of the data the reads give 0, which ends the loop as well.
i32 bit_reader_read_rice(BitReader* r, u32 k) {
    u32 ones = 0;
    while (ones < QV_RICE_ESCAPE && bit_reader_read_u32(r, 1)) ones++;
    if (r->overrun) return 0;
    u32 z = ones == QV_RICE_ESCAPE ? bit_reader_read_u32(r, 32) : (ones << k) | (k ? bit_reader_read_u32(r, k) : 0u);
    return unzigzag32(z);
}
