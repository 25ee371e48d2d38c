// Canonical Huffman codes: checks, code assignment, decode tables and length-limited lengths.
#include "lib/huffman.h"

#include <string.h>

#include "lib/bit_stream.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Turns symbol frequencies into code lengths, lengths into codes, and codes into a two-level table
// that decodes a symbol in one or two lookups. Lengths alone define a code, so encoder and decoder
// that share them derive the same codes. Each code is stored bit-reversed above its length in the
// low 8 bits, because the low bits of a peeked value index the table. The table builder does not
// check its input, so lengths from outside go through huff_lengths_valid first, and the table is
// sized with the same lengths and root_bits it is built with.
u32 bits_reverse(u32 value, u32 n) {
    u32 r = 0;
    for (u32 i = 0; i < n; i++) r |= ((value >> i) & 1) << (n - 1 - i);
    return r;
}

// Accepts only a complete code with no unused symbols. Each length takes its share of
// 2^max_length: with a maximum of 2, lengths 1, 2, 2 add up to 2 + 1 + 1 = 4 and pass, while 2, 2,
// 2 give 3 and leave a bit pattern without a symbol.
u32 huff_lengths_valid(const u8* lengths, u32 count, u32 max_length) {
    if (count < 2 || count > HUFF_MAX_SYMBOLS || max_length < 1 || max_length > HUFF_MAX_LENGTH) return 0;
    u64 sum = 0;
    for (u32 i = 0; i < count; i++) {
        if (lengths[i] < 1 || lengths[i] > max_length) return 0;
        sum += 1ull << (max_length - lengths[i]);
    }
    return sum == (1ull << max_length) ? 1 : 0;
}

// Shorter codes come first, and symbols of equal length take consecutive codes in symbol order.
// Lengths 2, 1, 2 give codes 10, 0 and 11; the first is stored reversed as 1 << 8 | 2. A length of
// 0 takes no code and yields 0. Lengths index the counters directly, so none may exceed
// HUFF_MAX_LENGTH.
void huff_assign_codes(const u8* lengths, u32 count, u32* codes) {
    // Sixteen counters: too small to be worth the temporary arena.
    u32 per_length[HUFF_MAX_LENGTH + 1] = {};
    for (u32 i = 0; i < count; i++) per_length[lengths[i]]++;
    per_length[0] = 0;
    u32 next[HUFF_MAX_LENGTH + 2] = {};
    for (u32 len = 2; len <= HUFF_MAX_LENGTH; len++) next[len] = (next[len - 1] + per_length[len - 1]) << 1;
    for (u32 i = 0; i < count; i++) {
        u32 len = lengths[i];
        u32 code = len ? next[len]++ : 0;
        codes[i] = bits_reverse(code, len) << 8 | len;
    }
}

// Codes longer than root_bits that share their first root_bits bits share a sub-table, as wide as
// the longest of them needs. sub_bits must come in zeroed, since it keeps a running maximum.
void huff_sub_bits(const u8* lengths, const u32* codes, u32 count, u32 root_bits, u8* sub_bits) {
    u32 root_mask = (1u << root_bits) - 1;
    for (u32 i = 0; i < count; i++) {
        if (lengths[i] <= root_bits) continue;
        u32 entry = (codes[i] >> 8) & root_mask;
        u8 extra = (u8)(lengths[i] - root_bits);
        if (extra > sub_bits[entry]) sub_bits[entry] = extra;
    }
}

// Codes and per-root sub-table widths in the thread's temporary arena; the caller ends the scope.
static void huff_scratch_codes(TempAllocScope* scope, const u8* lengths, u32 count, u32 root_bits, u32** codes,
                               u8** sub_bits) {
    temp_alloc_scope_begin(scope, nullptr);
    *codes = (u32*)arena_push(scope->arena, (u64)count * sizeof(u32), 4, 0);
    *sub_bits = (u8*)arena_push(scope->arena, 1ull << root_bits, 1, 1);
    huff_assign_codes(lengths, count, *codes);
    huff_sub_bits(lengths, *codes, count, root_bits, *sub_bits);
}

// Counts the root plus each sub-table: 9 root bits and one sub-table of 3 bits make 512 + 8 = 520
// entries.
u32 huff_decode_table_size(const u8* lengths, u32 count, u32 root_bits) {
    TempAllocScope scope;
    u32* codes;
    u8* sub_bits;
    huff_scratch_codes(&scope, lengths, count, root_bits, &codes, &sub_bits);
    u32 size = 1u << root_bits;
    for (u32 e = 0; e < (1u << root_bits); e++) {
        if (sub_bits[e]) size += 1u << sub_bits[e];
    }
    temp_alloc_scope_end(&scope);
    return size;
}

// Every length must be at least 1: a zero would step by one entry and overwrite the whole root,
// links included. Entries no code reaches are left unwritten, so the code must also be complete.
void huff_build_decode_table(const u8* lengths, u32 count, u32 root_bits, u32* table) {
    TempAllocScope scope;
    u32* codes;
    u8* sub_bits;
    huff_scratch_codes(&scope, lengths, count, root_bits, &codes, &sub_bits);
    u32 root_size = 1u << root_bits;
    u32 start = root_size;
    for (u32 e = 0; e < root_size; e++) {
        if (sub_bits[e]) {
            // Links go in before any leaf, because the long codes below read them to find their
            // sub-table.
            table[e] = sub_bits[e] | start << 8 | HUFF_ENTRY_LINK;
            start += 1u << sub_bits[e];
        }
    }
    for (u32 s = 0; s < count; s++) {
        u32 len = lengths[s];
        u32 rev = codes[s] >> 8;
        u32 leaf = s << 8 | len;
        if (len <= root_bits) {
            // The bits above a short code can be anything, so its leaf repeats every 2^len
            // entries: reversed code 1 of length 2 fills entries 1 and 5 of an 8-entry root.
            for (u32 i = rev; i < root_size; i += 1u << len) table[i] = leaf;
        } else {
            u32 link = table[rev & (root_size - 1)];
            u32 sub_size = 1u << (link & 0x7F);
            u32 base = link >> 8;
            for (u32 i = rev >> root_bits; i < sub_size; i += 1u << (len - root_bits)) table[base + i] = leaf;
        }
    }
    temp_alloc_scope_end(&scope);
}

// Peeking consumes nothing. A leaf holds the full code length even in a sub-table, so the single
// skip at the end covers the root bits as well.
u32 huff_decode_symbol(BitReader* r, const u32* table, u32 root_bits) {
    u32 e = table[bit_reader_peek(r, root_bits)];
    if (e & HUFF_ENTRY_LINK) {
        u32 sub = e & 0x7F;
        u32 bits = bit_reader_peek(r, root_bits + sub);
        e = table[(e >> 8) + (bits >> root_bits)];
    }
    bit_reader_skip(r, e & 0x7F);
    return e >> 8;
}

void huff_write_symbol(BitWriter* w, const u32* codes, u32 symbol) {
    bit_writer_write_u32(w, codes[symbol] >> 8, codes[symbol] & 0xFF);
}

// Bottom-up merge sort that leaves the keys alone; equal keys stay in index order. scratch needs
// room for count entries.
void sort_indices_by_u64(const u64* keys, u32* indices, u32* scratch, u32 count) {
    for (u32 i = 0; i < count; i++) indices[i] = i;
    u32* src = indices;
    u32* dst = scratch;
    for (u32 width = 1; width < count; width *= 2) {
        for (u32 lo = 0; lo < count; lo += 2 * width) {
            u32 mid = lo + width < count ? lo + width : count;
            u32 hi = lo + 2 * width < count ? lo + 2 * width : count;
            u32 a = lo, b = mid, o = lo;
            while (a < mid && b < hi) dst[o++] = keys[src[b]] < keys[src[a]] ? src[b++] : src[a++];
            while (a < mid) dst[o++] = src[a++];
            while (b < hi) dst[o++] = src[b++];
        }
        u32* t = src;
        src = dst;
        dst = t;
    }
    // Each pass swaps the buffers, so an odd number of passes ends in scratch: 2 keys take one
    // pass and are copied back, 3 keys take two and are not.
    if (src != indices) memcpy(indices, src, count * sizeof(u32));
}

// Package-merge: finds the lengths with the least total cost under max_length. Symbols of
// frequency 0 get a code too. Returns 0, with lengths untouched, on bad counts or a failed
// allocation. The working arrays are not freed here, so they stay with the scratch allocator.
u32 huff_lengths_from_freqs(const u64* freqs, u32 count, u32 max_length, u8* lengths, Allocator* scratch) {
    if (count < 2 || count > HUFF_MAX_SYMBOLS || max_length < 1 || max_length > HUFF_MAX_LENGTH) return 0;
    // max_length bits can tell apart at most 2^max_length symbols: 5 symbols do not fit in 2 bits.
    if ((1ull << max_length) < count) return 0;

    // The selection below takes 2 * count - 2 items from the top row, so no row needs to be
    // longer.
    u32 width = 2 * count - 2;
    u32* order = (u32*)scratch->alloc(scratch->user, count * sizeof(u32), 4, 0);
    u32* sort_tmp = (u32*)scratch->alloc(scratch->user, count * sizeof(u32), 4, 0);
    u64* weight = (u64*)scratch->alloc(scratch->user, (u64)max_length * width * sizeof(u64), 8, 0);
    u8* is_leaf = (u8*)scratch->alloc(scratch->user, (u64)max_length * width, 1, 0);
    u32* row_size = (u32*)scratch->alloc(scratch->user, max_length * sizeof(u32), 4, 0);
    if (!order || !sort_tmp || !weight || !is_leaf || !row_size) return 0;
    sort_indices_by_u64(freqs, order, sort_tmp, count);

    // Row max_length - 1 is the bottom: the leaves alone. Each row above merges the leaves with
    // the packages (pairs) of the row below; a leaf wins a tie.
    u32 bottom = max_length - 1;
    for (u32 i = 0; i < count; i++) {
        weight[(u64)bottom * width + i] = freqs[order[i]];
        is_leaf[(u64)bottom * width + i] = 1;
    }
    row_size[bottom] = count;
    for (i32 row = (i32)bottom - 1; row >= 0; row--) {
        const u64* below = weight + (u64)(row + 1) * width;
        u32 packages = row_size[row + 1] / 2;
        u64* out = weight + (u64)row * width;
        u8* leaf = is_leaf + (u64)row * width;
        u32 li = 0, pi = 0, n = 0;
        while (n < width && (li < count || pi < packages)) {
            u64 package = pi < packages ? below[2 * pi] + below[2 * pi + 1] : 0;
            // package is a mere 0 once the packages run out, so pi is tested before the weights
            // are compared.
            if (li < count && (pi >= packages || freqs[order[li]] <= package)) {
                out[n] = freqs[order[li++]];
                leaf[n++] = 1;
            } else {
                out[n] = package;
                leaf[n++] = 0;
                pi++;
            }
        }
        row_size[row] = n;
    }

    memset(lengths, 0, count);
    // Walks down from the top row. Frequencies 1, 1, 4 with a maximum of 2 give a top row of 1, 1,
    // package 2, 4: its three leaves add 1 to each length, and the package sends 2 items to the
    // row below, where the two rarest gain another. The lengths end as 2, 2, 1.
    u32 take = width;
    for (u32 row = 0; row < max_length && take; row++) {
        if (take > row_size[row]) take = row_size[row];
        u32 leaves = 0;
        for (u32 i = 0; i < take; i++) leaves += is_leaf[(u64)row * width + i];
        // Rows are in ascending order, so the leaves taken are always the rarest symbols, the
        // first ones in order.
        for (u32 i = 0; i < leaves; i++) lengths[order[i]]++;
        // The packages taken are the row's first, and each stands for two items, so together they
        // cover exactly the front of the row below.
        take = 2 * (take - leaves);
    }
    return 1;
}
