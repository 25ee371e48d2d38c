// huffman: canonical Huffman codes for LSB-first bit streams: length-table checks, code
// assignment, two-level decode tables and length-limited code lengths from frequencies
// (package-merge).
// Callers: the netcode's codebooks (360 symbols, codes of at most 12 bits, 8 root bits).
// Any thread; scratch comes from the calling thread's temporary arena or the given allocator.
// Only huff_lengths_valid checks its input: the other operations expect a valid length table.
#pragma once

#include "lib/base.h"

struct Allocator;
struct BitReader;
struct BitWriter;

#define HUFF_MAX_SYMBOLS 4096u
#define HUFF_MAX_LENGTH 15u

// Code entry (encoder side): (code bits reversed, first bit sent in bit 0) << 8 | length.
// Decode table entry: a leaf is symbol << 8 | length (bit 7 clear); a link to a sub-table is
// sub_bits | start << 8 | 0x80, the next (length - root) bits indexing 2^sub_bits entries at start.
#define HUFF_ENTRY_LINK 0x80u

u32 huff_lengths_valid(const u8* lengths, u32 count, u32 max_length);
void huff_assign_codes(const u8* lengths, u32 count, u32* codes);
u32 huff_decode_table_size(const u8* lengths, u32 count, u32 root_bits);
void huff_build_decode_table(const u8* lengths, u32 count, u32 root_bits, u32* table);
// One symbol through a decode table of root_bits: the root entry, the sub-table entry it links to
// when the code is longer, then the whole code's length consumed. Past the end of the data the
// reader sets its overrun flag and the symbol is the one of all-zero bits.
u32 huff_decode_symbol(BitReader* r, const u32* table, u32 root_bits);
// Writes codes[symbol] (an entry of huff_assign_codes) LSB-first.
void huff_write_symbol(BitWriter* w, const u32* codes, u32 symbol);
// For each root entry (2^root_bits bytes, zeroed by the caller): the largest length - root_bits
// among the codes whose first root_bits bits select it.
void huff_sub_bits(const u8* lengths, const u32* codes, u32 count, u32 root_bits, u8* sub_bits);
// Optimal code lengths of at most max_length bits. 0 (nothing written) when count is outside
// 2..4096, max_length outside 1..15 or 2^max_length < count. Scratch is taken from `scratch`
// and not given back.
u32 huff_lengths_from_freqs(const u64* freqs, u32 count, u32 max_length, u8* lengths, Allocator* scratch);
// Stable ascending order of keys into indices (0 .. count - 1); scratch holds count entries.
void sort_indices_by_u64(const u64* keys, u32* indices, u32* scratch, u32 count);
u32 bits_reverse(u32 value, u32 n);
