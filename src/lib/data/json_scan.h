// json_scan.h: a small JSON member scanner (walks one object's members or one array's elements
// and hands out each value's span and kind, decoding keys and string values on request), JSON
// string unescaping, and base64url (RFC 4648 section 5, no padding) both ways.
// Callers: JWT and key-set reading, the store client's sign-in answers and its DPoP proofs.
// Threads: any; a JsonScan is a plain value over a caller's text, used by one thread at a time.
// Never: allocates except what it decodes into the caller's Allocator, recurses (nesting is
// counted, not followed), or reads past the text's length.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;

struct JsonScan {
    const char* text;
    u32 length;
    u32 position;
};

enum JsonScanKind {
    JSON_SCAN_STRING = 0,
    JSON_SCAN_INTEGER = 1,  // an optional '-' and 1 to 15 decimal digits, nothing else
    JSON_SCAN_OTHER = 2,
};

// One object member. For a string the span is the characters between the quotes, escapes left as
// they are; for anything else the value's raw text.
struct JsonScanMember {
    String key;  // decoded, from the scan's Allocator
    u32 kind;
    u32 value_start;
    u32 value_end;
    i64 integer;  // the value when kind is JSON_SCAN_INTEGER
};

// Consumes the opening '{' (or '[') after whitespace; 0 when the text does not begin with it.
i32 json_scan_begin(JsonScan* scan, const char* text, u32 length);
i32 json_scan_begin_array(JsonScan* scan, const char* text, u32 length);
// The next member: 1 with the member; 0 at the closing '}' (error 0) or on malformed text (error 1).
// first: no ',' is expected before this member.
i32 json_scan_next(JsonScan* scan, i32 first, Allocator* alloc, JsonScanMember* out, i32* error);
i32 json_scan_next_member(JsonScan* scan, i32 first, Allocator* alloc, JsonScanMember* out, i32* error);
// The next array element's span: 1 with it; 0 at ']' (error 0) or on malformed text (error 1).
i32 json_scan_next_element(JsonScan* scan, i32 first, u32* start, u32* end, i32* error);
// The member's string value decoded into alloc; 0 when it is not a string or its escapes are bad.
i32 json_scan_string(const JsonScan* scan, const JsonScanMember* member, Allocator* alloc, String* out);
i32 json_scan_member_text(const char* text, const JsonScanMember* member, Allocator* alloc, String* out);
// The member's raw string value decoded as base64url into a new buffer of (length × 3 / 4 + 1)
// bytes; null when it is not a string or does not decode.
u8* json_scan_member_base64url(const char* text, const JsonScanMember* member, Allocator* alloc, u32* out_len);

// Skips whitespace; takes c and returns 1 when it is next, else 0 with the position on that byte.
i32 json_scan_expect(JsonScan* scan, char c);
void json_scan_skip_ws(JsonScan* scan);
i32 json_scan_at_end(JsonScan* scan);
// Passes over one value (strings to their closing quote, objects and arrays by bracket depth,
// anything else to the next whitespace, ',', ']' or '}'); 0 when the text ends first.
i32 json_scan_skip_value(JsonScan* scan);
// At an opening quote: the span between the quotes, the position after the closing one.
i32 json_scan_string_span(JsonScan* scan, u32* start, u32* end);

// The \u escape at raw (its backslash, of length bytes), joined with the low half that follows a
// high surrogate: its length (6, or 12 for a pair) with the code point, or 0 for a bad hexadecimal
// digit, a cut escape or an unpaired surrogate.
u32 json_unicode_escape(const char* raw, u32 length, u32* code_point);

// The escapes of raw string characters decoded to UTF-8 (surrogate pairs joined), terminated, from
// alloc; null for an unknown escape, a bad hexadecimal digit or an unpaired surrogate.
char* json_unescape(const char* raw, u32 length, Allocator* alloc, u32* out_length);

// Writes (count × 4 + 2) / 3 characters; returns that length.
u32 base64url_encode(const void* bytes, u32 count, char* out);
// The bytes decoded, or 0 for an empty text, a length of 1 mod 4, too little capacity, a byte
// outside the alphabet ('=' and whitespace included) or leftover bits that are not zero.
u32 base64url_decode(const char* text, u32 length, u8* out, u32 capacity);
// 0 to 63, or -1 for a byte outside the alphabet.
i32 base64url_value(char c);
