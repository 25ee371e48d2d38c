// h3_qpack.cpp: QPACK field sections over the static table, prefix integers, string literals and
// the Huffman code.
#include <string.h>

#include "lib/quic/h3.h"
#include "lib/quic/internal/h3_internal.h"

namespace {

// Turns lists of header fields into QPACK bytes and back, without any state kept between sections.
// Field lines are built from string literals, and those from prefix integers and optional Huffman
// coding, in both directions. The read helpers work on a copy of the position and move the
// caller's only on success, so each read starts where the last good one ended. Huffman text of one
// section is appended to a single caller buffer, while other decoded strings point into the input
// or the static table. The decoding table is derived from the encoding table on first use.
constexpr u32 HUFF_MIN_BITS = 5;
constexpr u32 HUFF_MAX_BITS = 30;
constexpr u32 HUFF_EOS = 256;
constexpr u64 QPACK_INT_MAX = (1ull << 62) - 1;
constexpr u64 QPACK_ENTRY_OVERHEAD = 32;

// Per code length: first code, number of codes, where they begin in `symbols` (canonical order).
struct HuffDecodeTable {
    u32 first[HUFF_MAX_BITS + 1];
    u32 count[HUFF_MAX_BITS + 1];
    u32 start[HUFF_MAX_BITS + 1];
    u16 symbols[257];
};

// Counts the codes of each length, turns the counts into start offsets with a running sum, then
// files each symbol under its length. This relies on the codes of one length being consecutive,
// since the decoder finds a symbol by its distance from the first code.
HuffDecodeTable huff_decode_table_build() {
    HuffDecodeTable t = {};
    for (u32 s = 0; s < 257; s++) t.count[qpack_huffman_table[s].bits]++;
    u32 position = 0;
    for (u32 len = HUFF_MIN_BITS; len <= HUFF_MAX_BITS; len++) {
        t.start[len] = position;
        position += t.count[len];
    }
    u32 fill[HUFF_MAX_BITS + 1];
    memcpy(fill, t.start, sizeof fill);
    // Symbols of one length are listed in symbol order, which is their code order.
    for (u32 s = 0; s < 257; s++) {
        u32 len = qpack_huffman_table[s].bits;
        // An untouched slot means this is the first and so lowest code of its length; later
        // symbols must not replace it.
        if (fill[len] == t.start[len]) t.first[len] = qpack_huffman_table[s].code;
        t.symbols[fill[len]++] = (u16)s;
    }
    return t;
}

const HuffDecodeTable& huff_decode_table() {
    // A local static is initialised once even when several threads arrive together, so decoding
    // may run on any thread.
    static const HuffDecodeTable table = huff_decode_table_build();
    return table;
}

int bytes_equal(const u8* a, u32 a_len, const char* b, u32 b_len) {
    // The zero length test comes before memcmp, which must not be given a null pointer even for
    // zero bytes.
    return a_len == b_len && (a_len == 0 || memcmp(a, b, a_len) == 0);
}

}  // namespace

// The index is not checked here; qpack_decode compares it with QPACK_STATIC_COUNT before calling.
H3Field qpack_static_entry(u32 index) {
    const QpackStaticEntry& e = qpack_static_table[index];
    return H3Field{(const u8*)e.name, (const u8*)e.value, e.name_len, e.value_len};
}

void qpack_huffman_code(u32 symbol, u32* code, u32* bits) {
    *code = qpack_huffman_table[symbol].code;
    *bits = qpack_huffman_table[symbol].bits;
}

// ---- prefix integers ----

int qpack_int_read(const u8* data, u32 length, u32* pos, u32 n, u64* value) {
    u32 p = *pos;
    if (p >= length) return 0;
    u64 limit = (1ull << n) - 1;
    u64 v = data[p++] & limit;
    // A prefix of all ones means that more bytes follow, lowest 7 bits first. With n = 4 the bytes
    // 0F 9D 02 read as 15 + 29 + (2 << 7) = 300.
    if (v == limit) {
        for (u32 shift = 0;; shift += 7) {
            // Continuation bytes at shifts 0..56: a tenth one would be needed past that.
            if (shift > 56 || p >= length) return 0;
            u8 b = data[p++];
            v += (u64)(b & 0x7F) << shift;
            // Checked after every byte so the sum cannot wrap: v is below 2^62 before an addition,
            // and the largest addend, 127 << 56, is below 2^63.
            if (v > QPACK_INT_MAX) return 0;
            if (!(b & 0x80)) break;
        }
    }
    *pos = p;
    *value = v;
    return 1;
}

void qpack_int_write(QuicWriter* w, u32 pattern, u32 n, u64 value) {
    u64 limit = (1ull << n) - 1;
    u32 mask = (u32)limit;
    // A value equal to the limit takes the long form, because all ones is the continuation mark:
    // 63 with n = 6 is written as 3F 00.
    if (value < limit) {
        quic_wr_u8(w, (pattern & ~mask) | (u32)value);
        return;
    }
    quic_wr_u8(w, (pattern & ~mask) | mask);
    value -= limit;
    while (value >= 0x80) {
        quic_wr_u8(w, (u32)(value & 0x7F) | 0x80);
        value >>= 7;
    }
    quic_wr_u8(w, (u32)value);
}

// ---- Huffman ----

u32 qpack_huffman_encoded_len(const u8* s, u32 length) {
    u64 bits = 0;
    // The sum is 64 bits wide because a code may take 30 bits, so a long text could overflow 32.
    for (u32 i = 0; i < length; i++) bits += qpack_huffman_table[s[i]].bits;
    return (u32)((bits + 7) / 8);
}

u32 qpack_huffman_encode(const u8* s, u32 length, u8* dst) {
    u64 acc = 0;  // pending bits in the low `bits` positions
    u32 bits = 0;
    u32 out = 0;
    for (u32 i = 0; i < length; i++) {
        const QpackHuffCode& c = qpack_huffman_table[s[i]];
        // Bits already written are left in acc and shift out at the top. At most 7 pending bits
        // meet a code of up to 30, so the live part always fits.
        acc = (acc << c.bits) | c.code;
        bits += c.bits;
        while (bits >= 8) {
            bits -= 8;
            dst[out++] = (u8)(acc >> bits);
        }
    }
    // Fills the free low bits with ones: three pending bits 101 become 10111111. The caller must
    // have provided qpack_huffman_encoded_len bytes, as nothing here checks the room.
    if (bits > 0) dst[out] = (u8)((acc << (8 - bits)) | (0xFFu >> bits));
    return bits;
}

int qpack_huffman_decode(const u8* src, u32 length, u8* dst, u32 dst_size, u32* count) {
    const HuffDecodeTable& t = huff_decode_table();
    u64 acc = 0;  // unconsumed bits in the low `bits` positions
    u32 bits = 0;
    u32 in = 0;
    u32 out = 0;
    for (;;) {
        // After this loop either at least 57 bits are held or the input is used up. The longest
        // code has 30 bits, so running short of bits below can only mean the end of the input.
        while (bits <= 56 && in < length) {
            acc = (acc << 8) | src[in++];
            bits += 8;
        }
        u32 len = HUFF_MIN_BITS;
        u32 symbol = 0;
        for (; len <= HUFF_MAX_BITS; len++) {
            if (bits < len) break;
            u32 top = (u32)((acc >> (bits - len)) & ((1ull << len) - 1));
            // The subtraction wraps when top is below the first code, which the next test rules
            // out. A length without codes has count 0 and never matches.
            u32 rank = top - t.first[len];
            if (top >= t.first[len] && rank < t.count[len]) {
                symbol = t.symbols[t.start[len] + rank];
                break;
            }
        }
        if (len > HUFF_MAX_BITS) return 0;
        // With no bits left both padding tests pass, so empty input decodes to an empty text.
        if (bits < len) {
            // End: only padding may remain, fewer than 8 bits and all ones (the EOS prefix).
            if (in != length || bits > 7) return 0;
            if ((acc & ((1ull << bits) - 1)) != ((1ull << bits) - 1)) return 0;
            *count = out;
            return 1;
        }
        // The end was handled before this room test, so a text that fills dst exactly still
        // succeeds.
        if (symbol == HUFF_EOS || out >= dst_size) return 0;
        dst[out++] = (u8)symbol;
        bits -= len;
        acc &= bits ? ((1ull << bits) - 1) : 0;
    }
}

// ---- string literals ----

int qpack_string_read(const u8* data, u32 length, u32* pos, u32 n, u8* huff, u32 huff_size, u32* used, const u8** out,
                      u32* out_len) {
    u32 p = *pos;
    if (p >= length) return 0;
    // The flag is read separately because qpack_int_read masks off everything above the n-bit
    // prefix.
    int huffman = (data[p] >> n) & 1;
    u64 len = 0;
    if (!qpack_int_read(data, length, &p, n, &len)) return 0;
    // Comparing with the bytes left, rather than adding len to p, cannot overflow, and it proves
    // that len fits in 32 bits for the casts below.
    if (len > length - p) return 0;
    if (!huffman) {
        *out = data + p;
        *out_len = (u32)len;
    } else {
        u32 decoded = 0;
        // Keeps the remaining size in the next call from wrapping below zero.
        if (*used > huff_size) return 0;
        if (!qpack_huffman_decode(data + p, (u32)len, huff + *used, huff_size - *used, &decoded)) return 0;
        *out = huff + *used;
        *out_len = decoded;
        *used += decoded;
    }
    *pos = p + (u32)len;
    return 1;
}

void qpack_string_write(QuicWriter* w, u32 n, u32 pattern, const u8* s, u32 length) {
    u32 coded = qpack_huffman_encoded_len(s, length);
    // A tie stays plain, which spares the reader the decoding. The length written is that of the
    // coded bytes, not of the text.
    if (coded < length) {
        qpack_int_write(w, pattern | (1u << n), n, coded);
        u8* dst = quic_wr_reserve(w, coded);
        if (dst) qpack_huffman_encode(s, length, dst);
        return;
    }
    qpack_int_write(w, pattern & ~(1u << n), n, length);
    quic_wr_bytes(w, s, length);
}

// ---- field sections ----

void qpack_encode(QuicWriter* w, const H3Field* fields, u32 count) {
    quic_wr_u8(w, 0x00);  // Required Insert Count 0
    quic_wr_u8(w, 0x00);  // Delta Base 0, sign 0
    for (u32 i = 0; i < count; i++) {
        const H3Field& f = fields[i];
        // QPACK_STATIC_COUNT is one past the last index and stands for not found.
        u32 name_index = QPACK_STATIC_COUNT;
        u32 full_index = QPACK_STATIC_COUNT;
        for (u32 k = 0; k < QPACK_STATIC_COUNT; k++) {
            const QpackStaticEntry& e = qpack_static_table[k];
            if (!bytes_equal(f.name, f.name_len, e.name, e.name_len)) continue;
            if (bytes_equal(f.value, f.value_len, e.value, e.value_len)) {
                full_index = k;
                break;
            }
            // Keeps the first entry with this name but goes on searching, since a later one may
            // match the value too. The lower index also never takes more bytes: below 15 it fits
            // in the 4-bit prefix.
            if (name_index == QPACK_STATIC_COUNT) name_index = k;
        }
        if (full_index < QPACK_STATIC_COUNT) {
            // Name and value together shrink to one index: entry 17 is the single byte 0xD1.
            qpack_int_write(w, 0xC0, 6, full_index);
            continue;
        }
        if (name_index < QPACK_STATIC_COUNT) {
            // Only the name is taken from the table and the value follows as a literal. Index 20
            // exceeds the 4-bit prefix and becomes 5F 05.
            qpack_int_write(w, 0x50, 4, name_index);
        } else {
            qpack_string_write(w, 3, 0x20, f.name, f.name_len);
        }
        qpack_string_write(w, 7, 0x00, f.value, f.value_len);
    }
}

u32 qpack_decode(const u8* data, u32 length, H3Field* fields, u32 capacity, u32* count, u8* huff, u32 huff_size,
                 u64 size_limit) {
    *count = 0;
    if (length == 0) return QPACK_MALFORMED;
    u32 pos = 0;
    u64 v = 0;
    // A nonzero Required Insert Count would refer to a dynamic table we never announced.
    if (!qpack_int_read(data, length, &pos, 8, &v) || v != 0) return QPACK_MALFORMED;
    // The base is parsed only to step over it, since no accepted line refers to it.
    if (!qpack_int_read(data, length, &pos, 7, &v)) return QPACK_MALFORMED;
    u32 used = 0;
    u64 size = 0;
    u32 stored = 0;
    while (pos < length) {
        u8 first = data[pos];
        H3Field f = {};
        // The highest set bit selects the form of the line, so the tests must run from the top bit
        // down.
        if (first & 0x80) {
            // A clear bit here marks a reference to the dynamic table; 0x10 plays the same part
            // for name references below.
            if (!(first & 0x40)) return QPACK_MALFORMED;
            if (!qpack_int_read(data, length, &pos, 6, &v) || v >= QPACK_STATIC_COUNT) return QPACK_MALFORMED;
            f = qpack_static_entry((u32)v);
        } else if (first & 0x40) {
            if (!(first & 0x10)) return QPACK_MALFORMED;
            if (!qpack_int_read(data, length, &pos, 4, &v) || v >= QPACK_STATIC_COUNT) return QPACK_MALFORMED;
            H3Field e = qpack_static_entry((u32)v);
            f.name = e.name;
            f.name_len = e.name_len;
            if (!qpack_string_read(data, length, &pos, 7, huff, huff_size, &used, &f.value, &f.value_len)) {
                return QPACK_MALFORMED;
            }
        } else if (first & 0x20) {
            // Name and value share huff through used, so the value is placed after the name
            // instead of over it.
            if (!qpack_string_read(data, length, &pos, 3, huff, huff_size, &used, &f.name, &f.name_len) ||
                !qpack_string_read(data, length, &pos, 7, huff, huff_size, &used, &f.value, &f.value_len)) {
                return QPACK_MALFORMED;
            }
        } else {
            return QPACK_MALFORMED;  // post-base forms exist only with a dynamic table
        }
        // Both limits are tested after the line is parsed, so a broken line beyond the capacity is
        // reported as malformed. On failure, count still tells how many lines were stored.
        if (stored >= capacity) return QPACK_TOO_LARGE;
        // A name of 7 bytes with a value of 3 counts as 42. The cast makes the whole sum 64 bits
        // wide.
        size += (u64)f.name_len + f.value_len + QPACK_ENTRY_OVERHEAD;
        if (size > size_limit) return QPACK_TOO_LARGE;
        fields[stored++] = f;
        *count = stored;
    }
    return QPACK_OK;
}
