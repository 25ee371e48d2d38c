// net_codes.h: the netcode's integer codes and the codebook. Every number in a netcode message
// that is not a fixed-width field goes out as an unsigned 32-bit value in a variable-length code:
// the built-in v1 code (a prefix of at most 6 bits names one of 16 magnitude classes, then the
// class's offset bits), or per value class a canonical Huffman code over 360 symbols (0..351 the
// small values themselves, 352..359 escapes into classes 8..15) from a cooked NetCodebookAsset.
// Signed values travel as zigzag numbers, predicted values as the zigzag of (prediction - value).
// NetCodes maps every code slot of a registry (message fields, ghost state words, input words) to
// its class record; a recording server counts symbols per class and lane, and net_codes_cook turns
// the counts into the .qvt text of a codebook.
// Callers: the ghost coder (net_ghost.h), snapshot, command-packet and far-field writers and
// readers; the server, client, load generator and playback build one NetCodes each.
// Threads: NetCodes is built and freed on one thread; while coding runs its tables are read-only
// and each lane counts into its own rows (lane index below `lanes`), so no lock is taken.
// Errors: a codebook that does not fit the registry (or cannot be read) is refused with one ERROR
// line and the v1 codes serve; readers never fail: past the end of the data a read gives 0 (the
// baseline for delta reads) and the reader's overrun flag, which callers check once per message.
// Never: allocates outside the caller's Allocator, keeps a pointer into a codebook blob, or counts
// a value read past the end.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/bit_stream.h"
#include "lib/blob_asset.h"
#include "lib/byte_order.h"
#include "lib/huffman.h"

struct Allocator;
struct Arena;
struct StringBuilder;
struct TypeDesc;
struct NetcodeRegistry;
struct NetGhostType;

#define NET_VALUE_CLASSES 16u
#define NET_VALUE_SYMBOLS 360u
#define NET_VALUE_LITERALS 352u     // symbols 0..351 are the values themselves
#define NET_VALUE_ESCAPE_BASE 344u  // escape symbol = 344 + magnitude class (8..15)
#define NET_CODE_MAX_BITS 12u
#define NET_CODE_ROOT_BITS 8u
#define NET_CODES_GLOBAL_SLOTS 9u  // kind 1: snapshot framing 0..7, command-packet tick distance 8
#define NET_CODES_FIELD_SLOTS 11u  // kind 3: far-field message fields
#define NET_CODEBOOK_VERSION 23u

// Class keys: kind << 28 | ghost type index << 16 | slot.
enum NetCodeKind {
    NET_CODE_KIND_GLOBAL = 1,  // type 0, slots 0..8
    NET_CODE_KIND_STATE = 2,   // a ghost type's state slots: two halves of value_count + mask_words + 1
    NET_CODE_KIND_FIELD = 3,   // type 0, slots 0..10
    NET_CODE_KIND_INPUT = 4,   // a ghost type's input words
};

static inline u32 net_code_key(u32 kind, u32 type, u32 slot) {
    return kind << 28 | type << 16 | slot;
}

// Magnitude class c covers net_value_base[c] .. net_value_base[c] + 2^net_value_width[c] - 1.
extern const u8 net_value_width[NET_VALUE_CLASSES];
extern const u32 net_value_base[NET_VALUE_CLASSES];
// v1 prefix per class: code (first bit sent in bit 0) << 8 | length.
extern const u16 net_v1_encode[NET_VALUE_CLASSES];
// The class of v from its leading zero count (32 for 0): the class or the one below it.
extern const u8 net_value_class_guess[40];

// The code of one value class. A class without `encode` codes v1 and may still count.
struct NetCodeClass {
    const u32* encode;  // 360 entries, code (bit-reversed) << 8 | length; null: v1
    const u32* decode;  // decode table with 8 root bits; null: v1
    u64* counts;        // lanes x 2 halves x 360 symbol counters; null when not recording
    const u32* half;    // the recording half (NetCodes.half)
    u32 lanes;
};

struct NetCodes {
    NetCodeClass* global_slots[NET_CODES_GLOBAL_SLOTS];  // kind 1; null: v1
    NetCodeClass* global_slots2[NET_CODES_FIELD_SLOTS];  // kind 3; null: v1
    NetCodeClass** type_slots;                           // kinds 2 and 4 of every ghost type
    u32* type_word_base;                                 // per type: first kind-2 slot in type_slots
    u32* type_input_base;                                // per type: first kind-4 slot
    u32 type_count;
    NetCodeClass* class_records;  // one per listed class
    u32* class_keys;              // ascending
    u32 class_count;
    u64* counters;  // all classes' counters when recording, else null
    u32 lanes;
    u32 half;           // recording half, 0 or 1, set by the server between ticks
    u64 codebook_hash;  // 0 when no codebook is in force
    u64 types_hash;     // netcode_schema_hash of the registry
    u32* book_keys;     // copy of the codebook's class keys
    u8* book_lens;      // copy of its code lengths, 360 per class
    u32 book_count;
};

// The cooked codebook: little-endian, offsets from the blob's start.
struct NetCodebookAsset {
    BlobAssetHeader header;  // type "NetCodebookAsset", version 23
    u64 types_hash;          // NetCodes.types_hash of the recording server
    u32 symbols;             // 360
    u32 max_bits;            // 12
    BlobPtr classes;         // n u32 class keys, strictly ascending
    BlobPtr lens;            // n x 360 u8 code lengths, class by class
};
static_assert(sizeof(NetCodebookAsset) == 104, "NetCodebookAsset layout");
static_assert(offsetof(NetCodebookAsset, types_hash) == 56 && offsetof(NetCodebookAsset, symbols) == 64 &&
                  offsetof(NetCodebookAsset, max_bits) == 68 && offsetof(NetCodebookAsset, classes) == 72 &&
                  offsetof(NetCodebookAsset, lens) == 88,
              "NetCodebookAsset layout");

extern const TypeDesc net_codebook_asset_type;

// ---- Values ----

// The writers below are inline: the ghost coder calls them once per value.
static inline u32 net_value_class(u32 v) {
    u32 z = v ? (u32)__builtin_clz(v) : 32;
    u32 g = net_value_class_guess[z];
    if (g < 15 && v >= net_value_base[g + 1]) g++;
    return g;
}
// v below 352, else 344 + its class.
u32 net_value_symbol(u32 v);
u32 net_v1_value_bits(u32 v);
// Bits of v under a codebook encode table (code length, plus the offset bits of an escape).
u32 net_coded_bits(const u32* encode, u32 v);
u32 net_value_bits(const NetCodeClass* cls, u32 v);
// The most bytes n coded values can take: a 12-bit code plus 32 offset bits each.
static inline u64 net_worst_bytes(u64 n) {
    return (n * 44 + 7) / 8;
}

void net_count_symbol(const NetCodeClass* cls, u32 v);

// Prefix and offset bits go out as one write (at most 38 bits).
static inline void net_write_v1(BitWriter* w, u32 v) {
    u32 c = net_value_class(v);
    u32 e = net_v1_encode[c];
    u32 length = e & 0xFF;
    bit_writer_write(w, (u64)(e >> 8) | (u64)(v - net_value_base[c]) << length, length + net_value_width[c]);
}
static inline void net_write_signed_v1(BitWriter* w, i32 x) {
    net_write_v1(w, zigzag32(x));
}
// zigzag(b - a), the difference wrapping in 32 bits.
static inline void net_write_delta_v1(BitWriter* w, u32 a, u32 b) {
    net_write_v1(w, zigzag32((i32)(b - a)));
}
// The symbol's code, then an escape's offset bits, as one write (at most 44 bits).
static inline void net_write_coded(BitWriter* w, const u32* encode, u32 v) {
    if (v < NET_VALUE_LITERALS) {
        bit_writer_write_u32_fast(w, encode[v] >> 8, encode[v] & 0xFF);
        return;
    }
    u32 c = net_value_class(v);
    u32 e = encode[NET_VALUE_ESCAPE_BASE + c];
    u32 length = e & 0xFF;
    bit_writer_write(w, (u64)(e >> 8) | (u64)(v - net_value_base[c]) << length, length + net_value_width[c]);
}
// Counts the symbol when the class records, then writes with its code or v1 (cls may be null).
static inline void net_write_value(BitWriter* w, const NetCodeClass* cls, u32 v) {
    if (cls && cls->counts) net_count_symbol(cls, v);
    if (cls && cls->encode)
        net_write_coded(w, cls->encode, v);
    else
        net_write_v1(w, v);
}
static inline void net_write_signed(BitWriter* w, const NetCodeClass* cls, i32 x) {
    net_write_value(w, cls, zigzag32(x));
}
static inline void net_write_delta(BitWriter* w, const NetCodeClass* cls, u32 a, u32 b) {
    net_write_value(w, cls, zigzag32((i32)(b - a)));
}

// The readers are inline too: the scan and the ghost decoder read every value through them. Each
// tops the bit buffer up with one wide load and decodes from it in one step; only the last bytes
// of a message take the out-of-line byte-wise paths (same results).

// One v1 class by the next 6 stream bits: its base, the mask of its offset bits, prefix length,
// offset width and both together.
struct NetV1Entry {
    u32 base;
    u32 mask;  // (1 << width) - 1
    u8 length, width, total, pad;
};
extern const NetV1Entry net_v1_decode[64];

// Consumes n buffered bits (the caller made sure count >= n).
static inline void net_reader_take(BitReader* r, u32 n) {
    r->buffer = n >= 64 ? 0 : r->buffer >> n;
    r->count -= n;
    r->consumed += n;
}
// Tops the bit buffer up with one wide load while fewer than `want` bits are held and 8 bytes remain.
static inline void net_reader_fill(BitReader* r, u32 want) {
    if (r->count < want && !r->overrun && r->size - r->position >= 8) bit_reader_refill(r);
}

u32 net_value_read_v1_tail(BitReader* r);  // the byte-wise path near the end of the data
static inline u32 net_value_read_v1(BitReader* r) {
    net_reader_fill(r, 38);
    if (__builtin_expect(r->count < 38, 0)) return net_value_read_v1_tail(r);
    const u64 b = r->buffer;
    const NetV1Entry e = net_v1_decode[b & 63];
    const u32 offset = (u32)(b >> e.length) & e.mask;
    net_reader_take(r, e.total);
    return e.base + offset;
}
static inline u32 net_value_read_v1_signed(BitReader* r) {  // the zigzag-decoded value as u32
    return (u32)unzigzag32(net_value_read_v1(r));
}
static inline u32 net_value_read_v1_delta(BitReader* r, u32 baseline) {  // baseline - unzigzag
    return baseline - (u32)unzigzag32(net_value_read_v1(r));
}

// A v1 value at a bit position of data that the caller knows has 8 bytes from the position's byte
// on: one 8-byte load holds the 57 bits any value needs (a v1 value takes at most 38). Reads as
// net_value_read_v1 does from a reader standing there.
#define NET_V1_MAX_BITS 38u
// v1 writes 0 as two zero bits.
#define NET_V1_ZERO_BITS 2u
static inline __attribute__((always_inline)) u64 net_bits_window(const u8* data, u64 position) {
    return load_le64(data + (position >> 3)) >> (position & 7);
}
static inline __attribute__((always_inline)) u32 net_value_read_v1_at(const u8* data, u64* position) {
    const u64 w = net_bits_window(data, *position);
    const NetV1Entry e = net_v1_decode[w & 63];
    *position += e.total;
    return e.base + ((u32)(w >> e.length) & e.mask);
}

// Two v1 values in a row, as a snapshot's record head holds them (a small id gap, then a length),
// by the next 10 stream bits: the first value whole, and where the second's offset bits start
// (skip), its base, the mask of its offset bits and the bits both values take. Entries whose two
// prefixes do not both lie in the 10 bits, or whose second offset is wider than 16 bits, have
// skip 0; those pairs are read one value at a time.
struct NetV1PairEntry {
    u16 base;
    u16 mask;
    u8 skip, total, first, pad;
};
struct NetV1PairTable {
    NetV1PairEntry entries[1024];
};
extern const NetV1PairTable net_v1_pair_decode;

// Reads two v1 values at a bit position as two net_value_read_v1_at calls would (the same 8 bytes
// must lie from the position's byte on), from one window: the second value's place does not wait
// for the first value's table entry.
static inline __attribute__((always_inline)) u32 net_value_read_v1_pair_at(const u8* data, u64* position,
                                                                           u32* first) {
    const u64 w = net_bits_window(data, *position);
    const NetV1PairEntry e = net_v1_pair_decode.entries[w & 1023];
    if (__builtin_expect(e.skip == 0, 0)) {
        *first = net_value_read_v1_at(data, position);
        return net_value_read_v1_at(data, position);
    }
    *first = e.first;
    *position += e.total;
    return e.base + ((u32)(w >> e.skip) & e.mask);
}
// 1 when the class reads as v1 and counts nothing (also a null class).
static inline u32 net_class_plain(const NetCodeClass* cls) {
    return !cls || (!cls->decode && !cls->counts);
}

// Codebook reads: the one-step path over a full bit buffer, else the table walk; same results.
u32 net_value_read_book_table(BitReader* r, const u32* decode);
static inline u32 net_value_read_book(BitReader* r, const u32* decode) {
    net_reader_fill(r, 44);
    if (__builtin_expect(r->count < 44, 0)) return net_value_read_book_table(r, decode);
    const u64 b = r->buffer;
    u32 e = decode[b & 0xFF];
    if (e & HUFF_ENTRY_LINK) e = decode[(e >> 8) + (u32)((b >> NET_CODE_ROOT_BITS) & ((1ull << (e & 0x7F)) - 1))];
    const u32 length = e & 0x7F, symbol = e >> 8;
    if (symbol < NET_VALUE_LITERALS) {
        net_reader_take(r, length);
        return symbol;
    }
    const u32 c = symbol - NET_VALUE_ESCAPE_BASE, width = net_value_width[c];
    const u32 offset = (u32)((b >> length) & ((1ull << width) - 1));
    net_reader_take(r, length + width);
    return net_value_base[c] + offset;
}

// Codebook when the class has one, else v1 (also for a null class); counted when it records.
static inline u32 net_value_read(BitReader* r, const NetCodeClass* cls) {
    if (!cls) return net_value_read_v1(r);
    u32 v = cls->decode ? net_value_read_book(r, cls->decode) : net_value_read_v1(r);
    if (cls->counts && !r->overrun) net_count_symbol(cls, v);
    return v;
}
static inline u32 net_value_read_delta(BitReader* r, const NetCodeClass* cls, u32 baseline) {
    return baseline - (u32)unzigzag32(net_value_read(r, cls));
}
static inline u32 net_value_read_signed(BitReader* r, const NetCodeClass* cls) {
    return (u32)unzigzag32(net_value_read(r, cls));
}

// ---- Codes of a registry ----

// Lays out the slots of the registry and builds them from a codebook blob of codebook_size bytes
// (null: every slot v1). A codebook that cannot be used logs "netcode: the codebook is not used,
// v1 codes instead: <reason> ..." at ERROR and v1 serves. record: give every class counters (a
// recording server), sized for the calling lane scope's lane count.
void net_codes_init(NetCodes* codes, const NetcodeRegistry* registry, const NetCodebookAsset* codebook,
                    u64 codebook_size, u32 record, Allocator* allocator);
// The same from bare keys and 360-byte length records (replay clips). 0 after the ERROR line
// "netcode: codes that cannot code these types: <reason>", with the codes freed.
u32 net_codes_init_classes(NetCodes* codes, const NetcodeRegistry* registry, const u32* keys, u32 count, const u8* lens,
                           Allocator* allocator);
void net_codes_free(NetCodes* codes, Allocator* allocator);
// Points every type's value_codes and input_codes at its slots.
void net_codes_bind_types(const NetCodes* codes, NetGhostType* types, u32 count);
// Kind-2 or kind-4 slot of a key, or the global slot; null for a key these codes do not lay out.
NetCodeClass** net_codes_slot(const NetCodes* codes, u32 key);
// Every class key the registry can code, ascending; keys may be null to count only.
u32 net_types_list_classes(const NetcodeRegistry* registry, u32* keys);
// The reason a set of classes cannot code the registry, or null when it can.
const char* net_codes_check_classes(const NetcodeRegistry* registry, const u32* keys, u32 count, const u8* lens);
// A recording server's counters as .qvt text of a NetCodebookAsset appended to out; `avoid` is the
// arena behind out's allocator (the temporary work stays off it). 1 when text was written.
u32 net_codes_cook(const NetCodes* codes, StringBuilder* out, Arena* avoid);
// The identity of the codes for peers and clips: types_hash, continued by FNV-1a 64 over the eight
// bytes of codebook_hash when a codebook is in force.
u64 net_codes_hash(const NetCodes* codes);
