// base64: standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding).
// Callers: the WebSocket accept value, PEM bodies of the certificate writer, anyone with bytes to
// carry in text. Pure functions over caller buffers: any thread, no allocation.
#pragma once

#include "lib/base.h"

// Output needs 4 x ceil(length / 3) + 1 bytes; returns the text length (without the terminator).
u32 base64_encode(const void* data, u32 length, char* out);
// Decodes up to the first '=' or the end. Returns the bytes decoded, or 0 for any byte outside
// the alphabet (white space included) or when the output would pass its capacity. Leftover bits
// of a text without padding are dropped.
u32 base64_decode(const char* text, u32 length, u8* out, u32 capacity);
// 0 to 63 for an alphabet byte, 0xFFFFFFFF otherwise.
u32 base64_char_value(u8 c);
