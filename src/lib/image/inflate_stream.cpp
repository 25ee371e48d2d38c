// Streaming deflate decoding: table-driven Huffman decoding over a 64-bit bit buffer, writing into
// a sliding window that the caller drains.
#include "lib/image/inflate_stream.h"

#include <stddef.h>
#include <string.h>

// Table entries: bits 0-3 how many bits the lookup consumes, bits 4-7 the kind, bits 8-11 the
// extra bits that follow (or a second level's index bits), bits 16-31 the value (literal, length
// or distance base, second-level offset).
enum {
    INFLATE_ENTRY_LITERAL = 1u << 4,
    INFLATE_ENTRY_END = 1u << 5,
    INFLATE_ENTRY_SUBTABLE = 1u << 6,
    INFLATE_ENTRY_INVALID = 1u << 7,
};

enum {
    INFLATE_STATE_HEADER = 0,
    INFLATE_STATE_CODES = 1,
    INFLATE_STATE_STORED = 2,
    INFLATE_STATE_DONE = 3,
    INFLATE_STATE_FAILED = 4,
};

#define INFLATE_LITLEN_BITS 10
#define INFLATE_DIST_BITS 9
#define INFLATE_PRECODE_BITS 7
#define INFLATE_HISTORY 32768u
// Room a symbol may need: the longest match plus the word copies' overrun.
#define INFLATE_SYMBOL_ROOM (258u + 32u)

static const u16 LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const u8 LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const u16 DIST_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                  33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const u8 DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const u8 PRECODE_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum InflateCodeKind { INFLATE_CODE_LITLEN, INFLATE_CODE_DIST, INFLATE_CODE_PRECODE };

static u32 inflate_symbol_entry(InflateCodeKind kind, u32 sym) {
    if (kind == INFLATE_CODE_PRECODE) return sym << 16;
    if (kind == INFLATE_CODE_DIST) {
        return sym < 30 ? (u32)DIST_BASE[sym] << 16 | (u32)DIST_EXTRA[sym] << 8 : (u32)INFLATE_ENTRY_INVALID;
    }
    if (sym < 256) return sym << 16 | INFLATE_ENTRY_LITERAL;
    if (sym == 256) return INFLATE_ENTRY_END;
    if (sym < 286) return (u32)LENGTH_BASE[sym - 257] << 16 | (u32)LENGTH_EXTRA[sym - 257] << 8;
    return INFLATE_ENTRY_INVALID;
}

static u32 inflate_reverse(u32 code, u32 len) {
    u32 r = 0;
    for (u32 i = 0; i < len; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Builds a decoding table from code lengths. Over-subscribed codes fail; incomplete ones fail too,
// except the empty code and a single code of one bit, whose unused patterns are invalid when read.
static u32 inflate_build_table(u32* table, u32 capacity, const u8* lengths, u32 count, u32 root, u32 max_len,
                               InflateCodeKind kind) {
    u32 counts[16] = {};
    for (u32 i = 0; i < count; i++) counts[lengths[i]]++;
    counts[0] = 0;
    i32 left = 1;
    u32 used = 0;
    for (u32 len = 1; len <= max_len; len++) {
        left = left * 2 - (i32)counts[len];
        if (left < 0) return 0;
        used += counts[len];
    }
    if (left > 0) {
        for (u32 i = 0; i < (1u << root); i++) table[i] = INFLATE_ENTRY_INVALID;
        if (used == 0) return 1;
        if (used != 1 || counts[1] != 1) return 0;
        u32 sym = 0;
        while (lengths[sym] == 0) sym++;
        for (u32 i = 0; i < (1u << root); i += 2) table[i] = inflate_symbol_entry(kind, sym) | 1u;
        return 1;
    }
    // Symbols sorted by length, then value: the canonical order.
    u16 offsets[17];
    u16 sorted[288];
    offsets[1] = 0;
    for (u32 len = 1; len < 16; len++) offsets[len + 1] = (u16)(offsets[len] + counts[len]);
    for (u32 i = 0; i < count; i++) {
        if (lengths[i]) sorted[offsets[lengths[i]]++] = (u16)i;
    }
    u32 remaining[16];
    memcpy(remaining, counts, sizeof(remaining));
    u32 code = 0, next_free = 1u << root, sub_prefix = ~0u, sub_start = 0, sub_bits = 0;
    u32 at = 0;
    for (u32 len = 1; len <= max_len; len++) {
        for (u32 k = 0; k < counts[len]; k++, at++) {
            u32 sym = sorted[at];
            u32 rev = inflate_reverse(code, len);
            u32 entry = inflate_symbol_entry(kind, sym);
            if (len <= root) {
                for (u32 i = rev; i < (1u << root); i += 1u << len) table[i] = entry | len;
            } else {
                u32 prefix = rev & ((1u << root) - 1);
                if (prefix != sub_prefix) {
                    // A new second level: as many index bits as the codes sharing this prefix need.
                    sub_bits = len - root;
                    i32 room = 1 << sub_bits;
                    while (sub_bits + root < max_len) {
                        room -= (i32)remaining[sub_bits + root];
                        if (room <= 0) break;
                        sub_bits++;
                        room <<= 1;
                    }
                    sub_start = next_free;
                    next_free += 1u << sub_bits;
                    if (next_free > capacity) return 0;
                    sub_prefix = prefix;
                    table[prefix] = INFLATE_ENTRY_SUBTABLE | root | sub_bits << 8 | sub_start << 16;
                }
                u32 sub_len = len - root;
                for (u32 i = rev >> root; i < (1u << sub_bits); i += 1u << sub_len)
                    table[sub_start + i] = entry | sub_len;
            }
            remaining[len]--;
            code++;
        }
        code <<= 1;
    }
    return 1;
}

// ---- Bits ----

static inline u64 inflate_load64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

// Fills the bit buffer to 56..63 bits (never 64: the fast refill shifts a word by the count),
// crossing spans; past the input's end it adds zero bytes and counts them.
static void inflate_refill_slow(InflateStream* s) {
    s->bits &= s->bit_count ? (~0ull >> (64 - s->bit_count)) : 0;
    while (s->bit_count < 56) {
        while (s->in == s->in_end) {
            const u8* data = nullptr;
            u64 len = 0;
            s->in_before += (u64)(s->in_end - s->in_start);
            s->in = s->in_end = s->in_start = nullptr;
            if (!s->next_input || !s->next_input(s->input_user, &data, &len)) {
                s->next_input = nullptr;
                break;
            }
            s->in = s->in_start = data;
            s->in_end = data + len;
        }
        if (s->in == s->in_end) {
            s->overread++;
        } else {
            s->bits |= (u64)*s->in++ << s->bit_count;
        }
        s->bit_count += 8;
    }
}

static inline void inflate_refill(InflateStream* s) {
    if (s->in_end - s->in >= 8) {
        // Whole bytes only; the bits above bit_count are the next byte's, read again next time.
        s->bits |= inflate_load64(s->in) << s->bit_count;
        s->in += (63 - s->bit_count) >> 3;
        s->bit_count |= 56;
    } else {
        inflate_refill_slow(s);
    }
}

static inline u32 inflate_take(InflateStream* s, u32 n) {
    u32 v = (u32)(s->bits & ((1ull << n) - 1));
    s->bits >>= n;
    s->bit_count -= n;
    return v;
}

// 1 when the bits consumed so far are all real input.
static inline u32 inflate_bits_real(const InflateStream* s) {
    return s->overread * 8 <= s->bit_count;
}

// ---- Block headers ----

static void inflate_fixed_tables(InflateStream* s) {
    u8 lengths[288 + 32];
    for (u32 i = 0; i < 144; i++) lengths[i] = 8;
    for (u32 i = 144; i < 256; i++) lengths[i] = 9;
    for (u32 i = 256; i < 280; i++) lengths[i] = 7;
    for (u32 i = 280; i < 288; i++) lengths[i] = 8;
    for (u32 i = 0; i < 32; i++) lengths[288 + i] = 5;
    inflate_build_table(s->litlen, QV_INFLATE_LITLEN_TABLE, lengths, 288, INFLATE_LITLEN_BITS, 15, INFLATE_CODE_LITLEN);
    inflate_build_table(s->dist, QV_INFLATE_DIST_TABLE, lengths + 288, 32, INFLATE_DIST_BITS, 15, INFLATE_CODE_DIST);
    s->fixed_tables = 1;
}

static u32 inflate_dynamic_tables(InflateStream* s) {
    inflate_refill(s);
    u32 nlit = inflate_take(s, 5) + 257, ndist = inflate_take(s, 5) + 1, nprecode = inflate_take(s, 4) + 4;
    if (nlit > 286 || ndist > 30) return 0;
    u8 pre_lengths[19] = {};
    for (u32 i = 0; i < nprecode; i++) {
        inflate_refill(s);
        pre_lengths[PRECODE_ORDER[i]] = (u8)inflate_take(s, 3);
    }
    if (!inflate_build_table(s->precode, 128, pre_lengths, 19, INFLATE_PRECODE_BITS, 7, INFLATE_CODE_PRECODE)) return 0;
    u8 lengths[286 + 30];
    u32 n = 0, total = nlit + ndist;
    while (n < total) {
        inflate_refill(s);
        u32 e = s->precode[s->bits & 127];
        if (e & INFLATE_ENTRY_INVALID) return 0;
        inflate_take(s, e & 15);
        u32 sym = e >> 16;
        if (sym < 16) {
            lengths[n++] = (u8)sym;
            continue;
        }
        u32 repeat;
        u8 value = 0;
        if (sym == 16) {
            if (n == 0) return 0;
            value = lengths[n - 1];
            repeat = 3 + inflate_take(s, 2);
        } else if (sym == 17) {
            repeat = 3 + inflate_take(s, 3);
        } else {
            repeat = 11 + inflate_take(s, 7);
        }
        if (repeat > total - n) return 0;
        memset(lengths + n, value, repeat);
        n += repeat;
    }
    if (!inflate_bits_real(s)) return 0;
    // A block must be able to end: zlib refuses a literal/length code without end-of-block.
    if (lengths[256] == 0) return 0;
    if (!inflate_build_table(s->litlen, QV_INFLATE_LITLEN_TABLE, lengths, nlit, INFLATE_LITLEN_BITS, 15,
                             INFLATE_CODE_LITLEN)) {
        return 0;
    }
    if (!inflate_build_table(s->dist, QV_INFLATE_DIST_TABLE, lengths + nlit, ndist, INFLATE_DIST_BITS, 15,
                             INFLATE_CODE_DIST)) {
        return 0;
    }
    s->fixed_tables = 0;
    return 1;
}

static u32 inflate_block_header(InflateStream* s) {
    inflate_refill(s);
    s->final_block = inflate_take(s, 1);
    u32 type = inflate_take(s, 2);
    if (type == 0) {
        inflate_take(s, s->bit_count & 7);
        inflate_refill(s);
        u32 len = inflate_take(s, 16), nlen = inflate_take(s, 16);
        if ((len ^ nlen) != 0xFFFFu || !inflate_bits_real(s)) return 0;
        s->stored_left = len;
        s->state = INFLATE_STATE_STORED;
        return 1;
    }
    if (type == 1) {
        if (!s->fixed_tables) inflate_fixed_tables(s);
    } else if (type == 2) {
        if (!inflate_dynamic_tables(s)) return 0;
    } else {
        return 0;
    }
    s->state = INFLATE_STATE_CODES;
    return 1;
}

// Copies a stored block's bytes: first those already in the bit buffer, then straight from the
// spans. 0 when the input ends first.
static u32 inflate_stored(InflateStream* s, u8** out_at, u8* out_end) {
    u8* out = *out_at;
    while (s->stored_left && out < out_end) {
        if (s->bit_count >= 8) {
            if (s->overread * 8 >= s->bit_count) return 0;
            *out++ = (u8)inflate_take(s, 8);
            s->stored_left--;
            continue;
        }
        if (s->in == s->in_end) {
            inflate_refill_slow(s);
            if (!inflate_bits_real(s)) return 0;
            continue;
        }
        s->bits = 0;  // its stale upper bits belong to the bytes copied below
        u64 n = (u64)(s->in_end - s->in);
        if (n > s->stored_left) n = s->stored_left;
        if (n > (u64)(out_end - out)) n = (u64)(out_end - out);
        memcpy(out, s->in, n);
        s->in += n;
        out += n;
        s->stored_left -= (u32)n;
    }
    *out_at = out;
    return 1;
}

// ---- Codes ----

// Copies a match whose source starts `dist` bytes back; may write up to 8 bytes past the end.
static inline void inflate_copy_match(u8* out, u32 dist, u32 len) {
    const u8* src = out - dist;
    u8* end = out + len;
    if (dist >= 8) {
        do {
            memcpy(out, src, 8);
            out += 8;
            src += 8;
        } while (out < end);
    } else if (dist == 1) {
        memset(out, *src, len);
    } else {
        // The pattern repeats every `dist` bytes, so it repeats every multiple of dist too.
        u8 pattern[8];
        for (u32 i = 0; i < 8; i++) pattern[i] = src[i % dist];
        u32 step = 8 - 8 % dist;
        do {
            memcpy(out, pattern, 8);
            out += step;
        } while (out < end);
    }
}

// One symbol loop; `careful` checks the output limit on every symbol, else the caller has made
// sure that no symbol starting before room_end can pass it. The bit reader's state lives in
// locals: output bytes are stored through a u8 pointer, which may alias anything, so fields of the
// stream would be reloaded after every store.
static inline __attribute__((always_inline)) i32 inflate_codes_loop(InflateStream* s, u8** out_at, u8* room_end,
                                                                    u8* limit_end, u32 careful) {
    u8* out = *out_at;
    u8* const window = s->window;
    const u32* litlen = s->litlen;
    const u32* dist_table = s->dist;
    u64 bits = s->bits;
    u32 count = s->bit_count;
    const u8* in = s->in;
    const u8* in_end = s->in_end;
    // Fills `bits` to 56 or more; the bits below `count` stay as they are.
#define INFLATE_REFILL()                         \
    do {                                         \
        if (in_end - in >= 8) {                  \
            bits |= inflate_load64(in) << count; \
            in += (63 - count) >> 3;             \
            count |= 56;                         \
        } else {                                 \
            s->bits = bits;                      \
            s->bit_count = count;                \
            s->in = in;                          \
            inflate_refill_slow(s);              \
            bits = s->bits;                      \
            count = s->bit_count;                \
            in = s->in;                          \
            in_end = s->in_end;                  \
        }                                        \
    } while (0)
#define INFLATE_CONSUME(n) \
    do {                   \
        bits >>= (n);      \
        count -= (n);      \
    } while (0)
    const u64 litlen_mask = (1u << INFLATE_LITLEN_BITS) - 1, dist_mask = (1u << INFLATE_DIST_BITS) - 1;
    i32 result = INFLATE_STREAM_MORE;
    // At the top of the loop `bits` holds 56 or more and `e` is the entry its low bits select.
    INFLATE_REFILL();
    u32 e = litlen[bits & litlen_mask];
    while (out < room_end) {
        if (e & INFLATE_ENTRY_SUBTABLE) {
            INFLATE_CONSUME(INFLATE_LITLEN_BITS);
            e = litlen[(e >> 16) + (bits & ((1u << ((e >> 8) & 15)) - 1))];
        }
        INFLATE_CONSUME(e & 15);
        if (e & INFLATE_ENTRY_LITERAL) {
            if (careful && out >= limit_end) {
                result = INFLATE_STREAM_NO_SPACE;
                break;
            }
            *out++ = (u8)(e >> 16);
            // 41 bits or more are left: the next lookup need not wait for the refill.
            e = litlen[bits & litlen_mask];
            INFLATE_REFILL();
            continue;
        }
        if (e & (INFLATE_ENTRY_END | INFLATE_ENTRY_INVALID)) {
            if (e & INFLATE_ENTRY_INVALID) {
                result = INFLATE_STREAM_BAD_DATA;
            } else {
                s->state = s->final_block ? INFLATE_STATE_DONE : INFLATE_STATE_HEADER;
                result = s->final_block ? INFLATE_STREAM_DONE : -1;
            }
            break;
        }
        // 41 bits or more: 5 length extra bits, 15 of distance code and 13 extra bits fit.
        u32 extra = (e >> 8) & 15;
        u32 len = (e >> 16) + (u32)(bits & ((1ull << extra) - 1));
        INFLATE_CONSUME(extra);
        u32 d = dist_table[bits & dist_mask];
        if (d & INFLATE_ENTRY_SUBTABLE) {
            INFLATE_CONSUME(INFLATE_DIST_BITS);
            d = dist_table[(d >> 16) + (bits & ((1u << ((d >> 8) & 15)) - 1))];
        }
        INFLATE_CONSUME(d & 15);
        if (d & INFLATE_ENTRY_INVALID) {
            result = INFLATE_STREAM_BAD_DATA;
            break;
        }
        extra = (d >> 8) & 15;
        u32 dist = (d >> 16) + (u32)(bits & ((1ull << extra) - 1));
        INFLATE_CONSUME(extra);
        INFLATE_REFILL();
        e = litlen[bits & litlen_mask];
        if (dist > (u64)(out - window)) {
            result = INFLATE_STREAM_BAD_DATA;
            break;
        }
        if (careful && len > (u64)(limit_end - out)) {
            result = INFLATE_STREAM_NO_SPACE;
            break;
        }
        inflate_copy_match(out, dist, len);
        out += len;
    }
#undef INFLATE_REFILL
#undef INFLATE_CONSUME
    s->bits = bits;
    s->bit_count = count;
    s->in = in;
    *out_at = out;
    return result;
}

// Decodes symbols until the block ends, the window is full or the stream fails.
static i32 inflate_codes(InflateStream* s, u8** out_at, u8* room_end, u64 limit_left) {
    u8* out = *out_at;
    i32 result;
    if (limit_left >= (u64)(room_end - out) + 258) {
        result = inflate_codes_loop(s, &out, room_end, nullptr, 0);
    } else {
        result = inflate_codes_loop(s, &out, room_end, out + limit_left, 1);
    }
    // Bits read past the input's end mean a truncated stream, whatever they decoded to, unless the
    // output ran out of room first while the reading stayed within a bit buffer of the end.
    if (result == INFLATE_STREAM_NO_SPACE ? s->overread > 8 : !inflate_bits_real(s)) result = INFLATE_STREAM_BAD_DATA;
    *out_at = out;
    return result;
}

// ---- The stream ----

u64 inflate_stream_window_size(u64 row) {
    // History, the caller's partial row, a symbol's room, and 8 KiB more: each slide then moves
    // about four bytes per byte of new output, all in cache, and the window stays small.
    return INFLATE_HISTORY + row + INFLATE_SYMBOL_ROOM + 8192;
}

void inflate_stream_begin(InflateStream* s, u8* window, u64 window_size, u64 out_limit, InflateStreamInputFn* next,
                          void* user) {
    // Everything before the tables starts at zero (no input, no bits, the first block's header).
    memset(s, 0, offsetof(InflateStream, litlen));
    s->next_input = next;
    s->input_user = user;
    s->window = window;
    s->window_size = window_size;
    s->out_limit = out_limit;
    s->state = INFLATE_STATE_HEADER;
}

i32 inflate_stream_run(InflateStream* s) {
    u8* out = s->window + s->out_pos;
    u8* room_end = s->window + s->window_size - INFLATE_SYMBOL_ROOM;
    i32 result = INFLATE_STREAM_MORE;
    for (;;) {
        if (s->state == INFLATE_STATE_DONE) {
            result = INFLATE_STREAM_DONE;
            break;
        }
        if (s->state == INFLATE_STATE_FAILED) {
            result = INFLATE_STREAM_BAD_DATA;
            break;
        }
        if (out >= room_end) break;
        u64 produced = s->total_out + (u64)(out - (s->window + s->out_pos));
        if (s->state == INFLATE_STATE_HEADER) {
            if (!inflate_block_header(s)) {
                result = INFLATE_STREAM_BAD_DATA;
                break;
            }
        } else if (s->state == INFLATE_STATE_STORED) {
            // Stored bytes go up to the window's end, and never past the output limit.
            u64 room = (u64)(s->window + s->window_size - out);
            u64 left = s->out_limit - produced;
            if (!inflate_stored(s, &out, out + (left < room ? left : room))) {
                result = INFLATE_STREAM_BAD_DATA;
                break;
            }
            if (s->stored_left == 0) {
                s->state = s->final_block ? INFLATE_STATE_DONE : INFLATE_STATE_HEADER;
            } else {
                if (left <= room) result = INFLATE_STREAM_NO_SPACE;
                break;
            }
        } else {
            i32 r = inflate_codes(s, &out, room_end, s->out_limit - produced);
            if (r >= 0 && r != INFLATE_STREAM_MORE) {
                result = r;
                break;
            }
            if (r == INFLATE_STREAM_MORE) break;
        }
    }
    if (result == INFLATE_STREAM_BAD_DATA) s->state = INFLATE_STATE_FAILED;
    if (result == INFLATE_STREAM_DONE && !inflate_bits_real(s)) {
        result = INFLATE_STREAM_BAD_DATA;
        s->state = INFLATE_STATE_FAILED;
    }
    u64 pos = (u64)(out - s->window);
    s->total_out += pos - s->out_pos;
    s->out_pos = pos;
    return result;
}

u64 inflate_stream_slide(InflateStream* s, u64 keep_from) {
    u64 keep = s->out_pos > INFLATE_HISTORY ? s->out_pos - INFLATE_HISTORY : 0;
    if (keep_from < keep) keep = keep_from;
    if (keep == 0) return 0;
    memmove(s->window, s->window + keep, s->out_pos - keep);
    s->out_pos -= keep;
    return keep;
}

u64 inflate_stream_in_used(const InflateStream* s) {
    u64 fetched = s->in_before + (u64)(s->in - s->in_start);
    return fetched - (s->bit_count >> 3) + s->overread;
}
