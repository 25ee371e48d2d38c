// Lossless WebP prefix codes for one CPU level: two-level lookup tables built from code lengths,
// the reading of codes and code groups from the bit stream, the packed and trivial group
// shortcuts, and symbol reading. Built once per level with QV_LEVEL_NS naming the namespace.
#include <string.h>

#include "lib/image/internal/image_levels.h"

namespace QV_LEVEL_NS {

// ---- Lookup tables ----

u32 vp8l_next_key(u32 key, i32 len) {
    // Keys hold codes bit-reversed, first code bit lowest, so adding one carries from the top bit
    // down: for len 3 the keys run 0, 4, 2, 6, 1, 5, 3, 7. After all ones, step reaches 0 and the
    // key comes back unchanged.
    u32 step = 1u << (len - 1);
    while (key & step) step >>= 1;
    return step ? (key & (step - 1)) + step : key;
}

// Picks the index width of the second-level table that starts at a code of length len. count must
// hold the codes still to be placed, so the builder decrements it as it goes. With root_bits 8,
// len 9, count[9] = 1 and count[10] = 2, left goes 2, 1, 2, 0 and the result is 2 bits, or four
// entries.
i32 vp8l_next_table_bits(const i32* count, i32 len, i32 root_bits) {
    i32 left = 1 << (len - root_bits);
    while (len < 15) {
        left -= count[len];
        if (left <= 0) break;
        len++;
        left <<= 1;
    }
    return len - root_bits;
}

// Writes from end - step down to slot 0, so end must be a positive multiple of step.
void vp8l_replicate(Vp8lHuffmanEntry* table, i32 step, i32 end, Vp8lHuffmanEntry entry) {
    do {
        end -= step;
        table[end] = entry;
    } while (end > 0);
}

// Returns the entry count of the root and second-level tables together, or 0 for unusable lengths.
// With a null table it does the same sizing and tree checks but writes no entries and leaves
// sorted alone. count and offset are scratch arrays of 16, and count is used up by the run.
i32 vp8l_build_huffman_table(Vp8lHuffmanEntry* table, i32 root_bits, const i32* code_lengths, i32 n, u16* sorted,
                             i32* count, i32* offset) {
    for (i32 i = 0; i < 16; i++) count[i] = 0;
    for (i32 s = 0; s < n; s++) {
        if (code_lengths[s] > 15 || code_lengths[s] < 0) return 0;
        count[code_lengths[s]]++;
    }
    if (count[0] == n) return 0;
    offset[1] = 0;
    // Gives each length its first slot in sorted. Once the sort below has advanced them,
    // offset[15] is the number of symbols in use.
    for (i32 len = 1; len < 15; len++) {
        if (count[len] > (1 << len)) return 0;
        offset[len + 1] = offset[len] + count[len];
    }
    for (i32 s = 0; s < n; s++) {
        i32 len = code_lengths[s];
        if (len > 0) {
            if (table) {
                if (offset[len] >= n) return 0;
                sorted[offset[len]] = (u16)s;
            }
            offset[len]++;
        }
    }
    i32 table_size = 1 << root_bits;
    // A lone symbol needs no bits, so all slots get length 0; the trivial group test relies on
    // that zero.
    if (offset[15] == 1) {
        if (table) {
            Vp8lHuffmanEntry e = {0, sorted[0]};
            vp8l_replicate(table, 1, table_size, e);
        }
        return table_size;
    }
    u32 key = 0;
    // nodes counts tree nodes and open the unassigned branches at the current depth. Lengths 1, 2,
    // 2 give nodes 1, 3, 5 and open 1, 1, 0, and 5 is 2 * 3 - 1, as in a full tree with three
    // leaves. A negative open means too many codes; a wrong final node count means an incomplete
    // set.
    i32 nodes = 1, open = 1, symbol = 0;
    for (i32 len = 1, step = 2; len <= root_bits; len++, step <<= 1) {
        nodes += 2 * open;
        open = 2 * open - count[len];
        if (open < 0) return 0;
        for (; count[len] > 0; count[len]--) {
            if (table) {
                Vp8lHuffmanEntry e = {(u8)len, sorted[symbol++]};
                vp8l_replicate(table + key, step, table_size, e);
            }
            key = vp8l_next_key(key, len);
        }
    }
    i32 total = table_size;
    u32 mask = (u32)total - 1;
    u32 low = ~0u;
    Vp8lHuffmanEntry* current = table;
    i32 current_size = table_size;
    for (i32 len = root_bits + 1, step = 2; len <= 15; len++, step <<= 1) {
        nodes += 2 * open;
        open = 2 * open - count[len];
        if (open < 0) return 0;
        for (; count[len] > 0; count[len]--) {
            // Codes with the same low root_bits bits share a second-level table. low starts as ~0,
            // which no masked key equals, so the first long code opens one.
            if ((key & mask) != low) {
                if (table) current += current_size;
                i32 bits = vp8l_next_table_bits(count, len, root_bits);
                current_size = 1 << bits;
                total += current_size;
                low = key & mask;
                if (table) {
                    table[low].bits = (u8)(bits + root_bits);
                    // The link is relative to the root slot itself, so a reader adds value to the
                    // entry pointer it already holds. A table at 256 linked from slot 5 stores
                    // 251.
                    table[low].value = (u16)((current - table) - (i64)low);
                }
            }
            if (table) {
                Vp8lHuffmanEntry e = {(u8)(len - root_bits), sorted[symbol++]};
                vp8l_replicate(current + (key >> root_bits), step, current_size, e);
            }
            key = vp8l_next_key(key, len);
        }
    }
    if (nodes != 2 * offset[15] - 1) return 0;
    return total;
}

// ---- Bit stream (shared with the pixel decoder) ----

static inline void vp8l_shift_bytes(Vp8lBitStream* b) {
    while (b->bit_position >= 8 && b->position < b->length) {
        b->value = (b->value >> 8) | ((u64)b->data[b->position] << 56);
        b->position++;
        b->bit_position -= 8;
    }
    // Exactly 64 used bits is a legal end; at_end means more was taken than the word held.
    if (b->position == b->length && b->bit_position > 64) {
        b->at_end = 1;
        b->bit_position = 0;
    }
}

void vp8l_bits_init(Vp8lBitStream* b, const u8* data, u64 size) {
    u64 n = size < 8 ? size : 8;
    b->value = 0;
    for (u64 i = 0; i < n; i++) b->value |= (u64)data[i] << (8 * i);
    b->data = data;
    b->length = size;
    b->position = n;
    b->bit_position = 0;
    b->at_end = 0;
}

u32 vp8l_read_bits(Vp8lBitStream* b, i32 n) {
    // at_end stays set, so later reads return 0 and a caller can check once after a run of reads.
    if (n > 24 || b->at_end) {
        b->at_end = 1;
        b->bit_position = 0;
        return 0;
    }
    u32 v = (u32)(b->value >> (b->bit_position & 63)) & ((1u << n) - 1);
    b->bit_position += n;
    vp8l_shift_bytes(b);
    return v;
}

void vp8l_fill_bits(Vp8lBitStream* b) {
    // The four-byte step needs 32 used bits to replace and at least 9 unread bytes. Near the end
    // the byte loop takes over, which is also where at_end gets set.
    if (b->bit_position >= 32 && b->length - b->position >= 9) {
        u32 next;
        memcpy(&next, b->data + b->position, 4);
        b->value = (b->value >> 32) | ((u64)next << 32);
        b->position += 4;
        b->bit_position -= 32;
    } else {
        vp8l_shift_bytes(b);
    }
}

static inline u32 vp8l_peek(const Vp8lBitStream* b) {
    return (u32)(b->value >> (b->bit_position & 63));
}

static inline void vp8l_skip(Vp8lBitStream* b, i32 n) {
    b->bit_position += n;
}

// Does not refill, so the word must still hold the longest code, up to 15 bits. A root entry whose
// bits exceed VP8L_ROOT_BITS is a link: the excess is the index width of the second table and
// value the distance to it.
u32 vp8l_read_symbol(const Vp8lHuffmanEntry* table, Vp8lBitStream* b) {
    u32 v = vp8l_peek(b);
    table += v & 0xFF;
    i32 n = table->bits - VP8L_ROOT_BITS;
    if (n > 0) {
        vp8l_skip(b, VP8L_ROOT_BITS);
        v = vp8l_peek(b);
        table += table->value;
        table += v & ((1u << n) - 1);
    }
    vp8l_skip(b, table->bits);
    return table->value;
}

u32 vp8l_read_packed_symbol(const Vp8lCodeGroup* group, Vp8lBitStream* b, u32* pixel) {
    const Vp8lPackedEntry* e = group->packed + (vp8l_peek(b) & ((1u << VP8L_PACKED_BITS) - 1));
    // Literals store the whole pixel and return 0. Other green symbols are returned as they are,
    // 256 or above, and pixel is left alone; the 256 added to bits tells the two apart.
    if (e->bits < 256) {
        vp8l_skip(b, e->bits);
        *pixel = e->value;
        return 0;
    }
    vp8l_skip(b, e->bits - 256);
    return e->value;
}

// ---- Codes ----

static const u8 CODE_LENGTH_ORDER[VP8L_CODE_LENGTH_CODES] = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                             7,  8,  9, 10, 11, 12, 13, 14, 15};

static i32 vp8l_fail(Vp8lImageDecoder* d) {
    d->failed = 1;
    return 0;
}

// Reserves `n` entries of the current segment, opening a new one when it lacks room.
static Vp8lHuffmanEntry* vp8l_reserve(Vp8lImageDecoder* d, Vp8lCodeTables* t, i32 n) {
    Vp8lTableSegment* s = t->current;
    if (!s || s->start + s->size - s->next_free < n) {
        // A new segment is at least as large as the last. Older ones stay in place, so tables
        // handed out earlier remain valid.
        i32 size = s && s->size > n ? s->size : n;
        Vp8lTableSegment* fresh = (Vp8lTableSegment*)webp_arena_calloc(d->arena, sizeof(Vp8lTableSegment));
        if (!fresh) return nullptr;
        fresh->start = (Vp8lHuffmanEntry*)webp_arena_alloc(d->arena, (u64)size * sizeof(Vp8lHuffmanEntry));
        if (!fresh->start) return nullptr;
        fresh->next_free = fresh->start;
        fresh->size = size;
        if (s) s->next = fresh;
        if (!t->first) t->first = fresh;
        t->current = s = fresh;
    }
    Vp8lHuffmanEntry* p = s->next_free;
    s->next_free += n;
    return p;
}

// Sizes the code in a first pass, then reserves that many entries and fills them. Null tables stop
// after the checks. last_table hands the root pointer to the group reader.
i32 vp8l_build_code(Vp8lImageDecoder* d, Vp8lCodeTables* tables, i32 root_bits, const i32* code_lengths, i32 count) {
    i32 total = vp8l_build_huffman_table(nullptr, root_bits, code_lengths, count, nullptr, d->count, d->offset);
    if (!total || !tables) return total;
    Vp8lHuffmanEntry* table = vp8l_reserve(d, tables, total);
    if (!table) return 0;
    d->last_table = table;
    i32 built = vp8l_build_huffman_table(table, root_bits, code_lengths, count, d->sorted, d->count, d->offset);
    return built == total ? total : 0;
}

u32 vp8l_read_code_lengths(Vp8lImageDecoder* d, const i32* code_length_lengths, i32 symbol_count, i32* code_lengths) {
    Vp8lBitStream* b = &d->bits;
    if (!vp8l_build_huffman_table(d->code_length_table, VP8L_CODE_LENGTH_ROOT_BITS, code_length_lengths,
                                  VP8L_CODE_LENGTH_CODES, d->sorted, d->count, d->offset)) {
        return (u32)vp8l_fail(d);
    }
    i32 limit = symbol_count;
    // An optional limit caps how many length codes are read, not how many symbols they cover. A
    // 3-bit field of 1 announces a 4-bit number, and 9 there means 11 codes. Symbols not reached
    // keep the zero stored by the caller.
    if (vp8l_read_bits(b, 1)) {
        i32 length_bits = 2 + 2 * (i32)vp8l_read_bits(b, 3);
        limit = 2 + (i32)vp8l_read_bits(b, length_bits);
        if (limit > symbol_count) return (u32)vp8l_fail(d);
    }
    i32 previous = 8;
    i32 symbol = 0;
    while (symbol < symbol_count) {
        if (limit-- == 0) break;
        vp8l_fill_bits(b);
        const Vp8lHuffmanEntry* e = &d->code_length_table[vp8l_peek(b) & 0x7F];
        vp8l_skip(b, e->bits);
        u32 code = e->value;
        if (code < 16) {
            code_lengths[symbol++] = (i32)code;
            if (code) previous = (i32)code;
        } else {
            static const u8 EXTRA_BITS[3] = {2, 3, 7};
            static const u8 OFFSETS[3] = {3, 3, 11};
            // Code 16 repeats the previous nonzero length, or 8 if there was none, 3 to 6 times;
            // 17 writes 3 to 10 zeros and 18 writes 11 to 138.
            i32 slot = (i32)code - 16;
            i32 repeat = (i32)vp8l_read_bits(b, EXTRA_BITS[slot]) + OFFSETS[slot];
            if (symbol + repeat > symbol_count) return (u32)vp8l_fail(d);
            i32 length = code == 16 ? previous : 0;
            while (repeat-- > 0) code_lengths[symbol++] = length;
        }
        if (b->at_end) return (u32)vp8l_fail(d);
    }
    return 1;
}

i32 vp8l_read_huffman_code(i32 alphabet_size, Vp8lImageDecoder* d, i32* code_lengths, Vp8lCodeTables* tables) {
    Vp8lBitStream* b = &d->bits;
    // The short form and an early limit leave entries unwritten, so they must start at zero.
    memset(code_lengths, 0, (u64)alphabet_size * sizeof(i32));
    if (vp8l_read_bits(b, 1)) {
        u32 symbols = vp8l_read_bits(b, 1) + 1;
        u32 first_bits = vp8l_read_bits(b, 1);
        // The symbol can reach 255 whatever the alphabet, so code_lengths needs at least 256
        // slots. Two equal symbols collapse into a one-symbol code.
        u32 first = vp8l_read_bits(b, first_bits ? 8 : 1);
        code_lengths[first] = 1;
        if (symbols == 2) code_lengths[vp8l_read_bits(b, 8)] = 1;
    } else {
        i32 lengths[VP8L_CODE_LENGTH_CODES] = {};
        u32 n = vp8l_read_bits(b, 4) + 4;
        for (u32 i = 0; i < n; i++) lengths[CODE_LENGTH_ORDER[i]] = (i32)vp8l_read_bits(b, 3);
        if (!vp8l_read_code_lengths(d, lengths, alphabet_size, code_lengths)) return 0;
    }
    if (b->at_end) return vp8l_fail(d);
    i32 size = vp8l_build_code(d, tables, VP8L_ROOT_BITS, code_lengths, alphabet_size);
    if (!size) return vp8l_fail(d);
    return size;
}

static const u16 ALPHABET_BASE[5] = {256 + 24, 256, 256, 256, 40};

// Worst-case table entries of one group by cache bits 0..11.
static const u16 GROUP_TABLE_SIZE[12] = {2954, 2956, 2958, 2962, 2970, 2986, 3018, 3082, 3212, 3468, 3980, 5004};

static i32 vp8l_code_bits(const Vp8lHuffmanEntry* table, u32 key, u32* value) {
    table += key & 0xFF;
    *value = table->value;
    return table->bits;
}

u32 vp8l_build_packed_table(Vp8lCodeGroup* group, Vp8lImageDecoder* d, Vp8lCodeTables* tables) {
    Vp8lPackedEntry* packed = (Vp8lPackedEntry*)vp8l_reserve(d, tables, 128);
    if (!packed) return 0;
    group->packed = packed;
    // Decodes the key as if it were the next stream bits. Green, red, blue and alpha lengths of 2,
    // 1, 0 and 0 use 3 bits, so keys that agree in their low 3 bits get the same pixel.
    for (u32 key = 0; key < (1u << VP8L_PACKED_BITS); key++) {
        u32 k = key, green;
        i32 bits = vp8l_code_bits(group->codes[VP8L_GREEN], k, &green);
        if (green >= 256) {
            packed[key].bits = bits + 256;
            packed[key].value = green;
            continue;
        }
        u32 red, blue, alpha;
        k >>= bits;
        i32 used = bits;
        i32 n = vp8l_code_bits(group->codes[VP8L_RED], k, &red);
        k >>= n;
        used += n;
        n = vp8l_code_bits(group->codes[VP8L_BLUE], k, &blue);
        k >>= n;
        used += n;
        n = vp8l_code_bits(group->codes[VP8L_ALPHA], k, &alpha);
        used += n;
        packed[key].bits = used;
        packed[key].value = alpha << 24 | red << 16 | green << 8 | blue;
    }
    return 1;
}

u32 vp8l_read_huffman_groups(Vp8lImageDecoder* d, i32 cache_bits, i32 group_count, i32 index_limit,
                             const i32* index_map, Vp8lCodeTables* tables, Vp8lCodeGroup** out_groups) {
    Vp8lBitStream* b = &d->bits;
    if (!(index_map || group_count == index_limit) || group_count > index_limit) return (u32)vp8l_fail(d);
    // The shortest code takes 4 bits, so five take 20, and input too short for index_limit groups
    // is refused before allocating. The 64 covers bits already loaded into the word, which
    // position has passed.
    if ((i64)(b->length - b->position) * 8 + 64 < 20ll * index_limit) return (u32)vp8l_fail(d);
    Vp8lCodeGroup* groups = (Vp8lCodeGroup*)webp_arena_calloc(d->arena, (u64)group_count * sizeof(Vp8lCodeGroup));
    if (!groups) return (u32)vp8l_fail(d);
    // Room for at most 16 or 52 groups is taken up front and more segments follow on demand. Three
    // groups without a cache ask for 3 * 2954 = 8862 entries.
    i32 first = group_count < (index_limit <= 256 ? 16 : 52) ? group_count : (index_limit <= 256 ? 16 : 52);
    if (!vp8l_reserve(d, tables, first * GROUP_TABLE_SIZE[cache_bits])) return (u32)vp8l_fail(d);
    tables->current->next_free = tables->current->start;  // the reservation only sized the segment
    i32 cache_size = cache_bits > 0 ? 1 << cache_bits : 0;
    for (i32 i = 0; i < index_limit; i++) {
        i32 target = index_map ? index_map[i] : i;
        // An unused group still occupies stream bits, so its codes are read and checked, but no
        // tables are kept.
        if (target < 0) {
            for (i32 k = 0; k < 5; k++) {
                i32 alphabet = ALPHABET_BASE[k] + (k == 0 ? cache_size : 0);
                if (!vp8l_read_huffman_code(alphabet, d, d->code_lengths, nullptr)) return 0;
            }
            continue;
        }
        Vp8lCodeGroup* g = &groups[target];
        g->trivial_literal = 1;
        i32 first_bits = 0, max_bits_sum = 0;
        for (i32 k = 0; k < 5; k++) {
            i32 alphabet = ALPHABET_BASE[k] + (k == 0 ? cache_size : 0);
            if (!vp8l_read_huffman_code(alphabet, d, d->code_lengths, tables)) return 0;
            Vp8lHuffmanEntry* root = d->last_table;
            g->codes[k] = root;
            if (k >= 1 && k <= 3 && root[0].bits != 0) g->trivial_literal = 0;
            first_bits += root[0].bits;
            // A literal pixel uses the first four codes, so the fifth stays out of the sum that
            // decides on packing.
            if (k < 4) {
                i32 longest = 0;
                for (i32 s = 0; s < alphabet; s++) {
                    if (d->code_lengths[s] > longest) longest = d->code_lengths[s];
                }
                max_bits_sum += longest;
            }
        }
        // Red, blue and alpha cost no bits, so their bytes are fixed and the green byte stays 0.
        // If all five codes are empty and green is a literal, the complete pixel is constant.
        if (g->trivial_literal) {
            g->literal_pixel = (u32)g->codes[VP8L_ALPHA][0].value << 24 | (u32)g->codes[VP8L_RED][0].value << 16 |
                               g->codes[VP8L_BLUE][0].value;
            if (first_bits == 0 && g->codes[VP8L_GREEN][0].value < 256) {
                g->trivial = 1;
                g->literal_pixel |= (u32)g->codes[VP8L_GREEN][0].value << 8;
            }
        }
        if (!g->trivial && max_bits_sum < VP8L_PACKED_BITS) {
            if (!vp8l_build_packed_table(g, d, tables)) return (u32)vp8l_fail(d);
        }
    }
    *out_groups = groups;
    return 1;
}

}  // namespace QV_LEVEL_NS
