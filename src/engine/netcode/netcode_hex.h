// netcode_hex.h: base-16 text of byte strings, both ways: two digits per byte, high four bits
// first, lower case out, either case in, no separators or prefixes.
// Callers: the netcode (join tickets, keys and pins from the command line) and the launcher (invite
// codes, device keys, key ids, file digests).
// Threads: pure functions of their arguments; any thread, any time.
// Never: allocates, logs, or reads past the terminating zero of a text. A result of 0 is the only
// sign of failure; an empty text also decodes to 0, so callers that need a size compare with it.
#pragma once

#include "lib/base.h"

// Bytes written, 0 on an odd length, a byte that is not a digit, or a text longer than twice
// out_capacity (then nothing is written). A non-digit stops the decode: the pairs before it stay
// written.
u32 netcode_hex_decode(const char* text, u8* out, u32 out_capacity);
// Digits written (2 * data_len) and a terminating zero after them; 0 and nothing written when
// out_capacity is below 2 * data_len + 1. data_len stays below 2^31.
u32 netcode_hex_encode(const void* data, u32 data_len, char* out, u32 out_capacity);
// 1 when text is not null, holds exactly 2 * n digits and decodes into exactly n bytes.
u32 netcode_hex_decode_exact(const char* text, u8* out, u32 n);
// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for every other byte.
i32 netcode_hex_digit(char c);
// 2 * data_len digits, no terminating zero; the caller guarantees the room.
void netcode_hex_write(const void* data, u32 data_len, char* out);
