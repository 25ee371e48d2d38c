// Integer codes of the netcode: magnitude classes, the v1 code, codebook codes, zigzag and delta
// forms, symbol counting.
#include "engine/netcode/net_codes.h"

#include "lib/huffman.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Turns unsigned 32-bit values into symbols and bit counts, and reads them back near the end of a
// message. The magnitude class tables drive everything: the v1 decode tables are built from them
// at compile time, and the bit counts and readers add class offsets to the same bases. Reads
// follow one pattern here: decode a prefix or symbol, take the offset bits, then return 0 if the
// reader overran.
constexpr u8 net_value_width[NET_VALUE_CLASSES] = {0, 0, 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 27, 32};
constexpr u32 net_value_base[NET_VALUE_CLASSES] = {0,   1,    2,    4,     8,      16,      32,       96,
                                               352, 1376, 5472, 38240, 300384, 2397536, 19174752, 153392480};
// Example: 5 lies in class 3 (base 4, 2 offset bits), whose prefix is code 1 in 3 bits, so it goes
// out as 1 | 1 << 3 = 9 in 5 bits.
constexpr u16 net_v1_encode[NET_VALUE_CLASSES] = {0x0002, 0x0203, 0x0603, 0x0103, 0x0504, 0x0D04, 0x0304, 0x0B05,
                                                  0x1B05, 0x0705, 0x1706, 0x3706, 0x0F06, 0x2F06, 0x1F06, 0x3F06};
static_assert(net_v1_encode[0] == NET_V1_ZERO_BITS, "v1 zero: code 0 of NET_V1_ZERO_BITS bits");

struct NetV1DecodeTable {
    NetV1Entry entries[64];
};

// Entry x names the one class whose prefix equals the low `length` bits of x (the prefix code is
// complete, so exactly one matches).
static constexpr NetV1DecodeTable net_v1_decode_make() {
    NetV1DecodeTable t = {};
    for (u32 x = 0; x < 64; x++) {
        for (u32 c = 0; c < NET_VALUE_CLASSES; c++) {
            // A prefix of n bits fills 2^(6 - n) entries, since the bits above it are free: class
            // 0 with 2 bits takes 16 of the 64.
            u32 code = net_v1_encode[c] >> 8, length = net_v1_encode[c] & 0xFF;
            if ((x & ((1u << length) - 1)) == code)
                t.entries[x] = {net_value_base[c], (u32)((1ull << net_value_width[c]) - 1), (u8)length,
                                net_value_width[c], (u8)(length + net_value_width[c]), 0};
        }
    }
    return t;
}
static constexpr NetV1DecodeTable NET_V1_DECODE = net_v1_decode_make();
const NetV1Entry net_v1_decode[64] = {
#define E(i) NET_V1_DECODE.entries[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
    E8(0), E8(8), E8(16), E8(24), E8(32), E8(40), E8(48), E8(56)
#undef E8
#undef E
};

// Entry x: the first v1 value of x whole, then the second value's prefix, when both prefixes and the
// first value's offset lie in the 10 bits and the second offset fits 16 bits; else skip 0.
static constexpr NetV1PairTable net_v1_pair_make() {
    NetV1PairTable t = {};
    for (u32 x = 0; x < 1024; x++) {
        const NetV1Entry a = NET_V1_DECODE.entries[x & 63];
        if (a.total >= 10) continue;
        // Once the first value takes more than 4 bits, this index is padded with zeros above bit
        // 9; the length check below drops entries whose prefix would reach into the padding.
        const NetV1Entry b = NET_V1_DECODE.entries[(x >> a.total) & 63];
        if (a.total + b.length > 10 || b.width > 16) continue;
        // Example: 1 then 5 is x = 74, giving first 1, skip 6, total 8 and base 4; bits 6 and 7
        // hold offset 1.
        t.entries[x] = {(u16)b.base, (u16)b.mask, (u8)(a.total + b.length), (u8)(a.total + b.total),
                        (u8)(a.base + ((x >> a.length) & a.mask)), 0};
    }
    return t;
}
constexpr NetV1PairTable net_v1_pair_decode = net_v1_pair_make();

// Example: 100 has 25 leading zeros, which gives class 6; it reaches the base 96 of class 7, so
// net_value_class moves up one.
const u8 net_value_class_guess[40] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 13, 12, 12, 12, 11, 11, 11, 10, 10, 10, 9,
                                      9,  8,  8,  7,  7,  6,  5,  4,  3,  2,  1,  1,  0,  0,  0,  0,  0,  0,  0,  0};

u32 net_value_symbol(u32 v) {
    return v < NET_VALUE_LITERALS ? v : NET_VALUE_ESCAPE_BASE + net_value_class(v);
}

u32 net_v1_value_bits(u32 v) {
    u32 c = net_value_class(v);
    return (net_v1_encode[c] & 0xFF) + net_value_width[c];
}

u32 net_coded_bits(const u32* encode, u32 v) {
    if (v < NET_VALUE_LITERALS) return encode[v] & 0xFF;
    u32 c = net_value_class(v);
    return (encode[NET_VALUE_ESCAPE_BASE + c] & 0xFF) + net_value_width[c];
}

u32 net_value_bits(const NetCodeClass* cls, u32 v) {
    return cls && cls->encode ? net_coded_bits(cls->encode, v) : net_v1_value_bits(v);
}

// ---- Writing ----

void net_count_symbol(const NetCodeClass* cls, u32 v) {
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0;
    QV_ASSERTF(lane < cls->lanes, "netcode: lane % counts symbols of codes sized for % lanes", lane, cls->lanes);
    // Rows run lane by lane with two halves each: lane 1, half 0, value 5 is counter 2 * 360 + 5 =
    // 725.
    cls->counts[(lane * 2 + *cls->half) * NET_VALUE_SYMBOLS + net_value_symbol(v)]++;
}

// ---- Reading ----

u32 net_value_read_v1_tail(BitReader* r) {
    const NetV1Entry e = net_v1_decode[bit_reader_peek(r, 6)];
    bit_reader_skip(r, e.length);
    u32 offset = bit_reader_read_u32(r, e.width);
    return r->overrun ? 0 : e.base + offset;
}

static u32 net_symbol_value(BitReader* r, u32 symbol) {
    if (symbol < NET_VALUE_LITERALS) return symbol;
    u32 c = symbol - NET_VALUE_ESCAPE_BASE;
    return net_value_base[c] + bit_reader_read_u32(r, net_value_width[c]);
}

u32 net_value_read_book_table(BitReader* r, const u32* decode) {
    u32 symbol = huff_decode_symbol(r, decode, NET_CODE_ROOT_BITS);
    u32 v = net_symbol_value(r, symbol);
    // Checked only after the offset read, because the data can also end between an escape symbol
    // and its offset.
    return r->overrun ? 0 : v;
}
