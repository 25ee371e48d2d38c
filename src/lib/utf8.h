// utf8.h: byte-level text services. ASCII character classes and case mapping, pointer-and-end
// scanners, strict UTF-8 decoding and encoding, UTF-8 <-> UTF-16 conversion and index mapping,
// a stateful UTF-16 decoder for keyboard character messages, and the CJK line-break rule used by
// text measuring. (The number parsers are in string_builder.h, beside the other cstr_ helpers.)
// Pure functions (the decoder state is the caller's): any thread may call them.
// Never allocates and never reads the locale.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

// ---- Character classes: ASCII only; bytes of 128 and above are in no class. ----

static inline bool char_is_digit(char c) {
    return c >= '0' && c <= '9';
}
static inline bool char_is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
static inline bool char_is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
static inline bool char_is_alpha(char c) {
    return char_is_lower(c) || char_is_upper(c);
}
// The value of a hexadecimal digit (either case), -1 for any other byte.
static inline i32 char_hex_value(char c) {
    return char_is_digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
static inline bool char_is_ident_start(char c) {
    return char_is_alpha(c) || c == '_';
}
static inline bool char_is_ident(char c) {
    return char_is_ident_start(c) || char_is_digit(c);
}
static inline bool char_is_blank(char c) {
    return c == ' ' || c == '\t';
}
static inline bool char_is_space(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
static inline bool char_is_line_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool char_in_set(char c, const char* set);
static inline char char_to_lower(char c) {
    return char_is_upper(c) ? (char)(c + 32) : c;
}
static inline char char_to_upper(char c) {
    return char_is_lower(c) ? (char)(c - 32) : c;
}

// ---- Scanners over [p, end): results never pass end. ----

const char* scan_skip_blanks(const char* p, const char* end);
const char* scan_to_blank(const char* p, const char* end);
const char* scan_past_char(const char* p, const char* end, char c);
u32 scan_ident_len(const char* p, const char* end);

// ---- UTF-8 and UTF-16 ----

// Decodes the code point at byte `pos`. Returns the bytes consumed (1 to 4); *cp is -1, with one
// byte consumed, for an invalid sequence (bad lead or continuation, truncated, overlong,
// surrogate, above U+10FFFF) or a position at or past the end, so decoding resynchronises.
u32 utf8_decode(const char* text, u32 length, u32 pos, i32* cp);
// Writes 1 to 4 bytes; 0 for a surrogate or a value above U+10FFFF.
u32 utf8_encode(u32 cp, char* out);
u32 utf8_encoded_len(u32 cp);
static inline bool utf8_is_continuation(u8 b) {
    return (b & 0xC0) == 0x80;
}
u32 utf8_next(const char* text, u32 length, u32 pos);
u32 utf8_prev(const char* text, u32 pos);
// The bytes of [text, text + length) to keep when at most max fit: all of them when they fit, else
// max, or the start of the sequence whose lead byte stands in the four bytes before max and that
// does not end by max, so no character is split. Bytes of no such sequence (stray continuation
// bytes) are kept as any other invalid bytes are.
u32 utf8_cut(const char* text, u32 length, u32 max);
// Code points, each invalid byte counting as one.
u32 utf8_count(const char* text, u32 length);
// Both return the units / bytes the whole text needs and store only what fits; no terminator.
// Invalid input becomes U+FFFD.
u32 utf8_to_utf16(const char* text, u32 length, u16* out, u32 capacity);
u32 utf16_to_utf8(const u16* units, u32 count, char* out, u32 capacity);
u32 utf8_offset_of_utf16_index(const char* text, u32 length, u32 utf16_index);
u32 utf8_utf16_index_of_offset(const char* text, u32 length, u32 offset);

struct Utf16Decoder {
    u32 pending_high;  // 0 when none
};

// 1 with a code point in *cp, 0 while nothing is complete (a lone low surrogate is dropped).
i32 utf16_decoder_push(Utf16Decoder* decoder, u16 unit, u32* cp);

// ---- Line breaking for CJK text ----

i32 text_line_break_allowed(u32 prev, u32 next);
i32 char_is_cjk_breakable(u32 cp);
i32 char_no_break_before(u32 cp);
i32 char_no_break_after(u32 cp);
