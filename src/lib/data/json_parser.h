// json_parser.h: the cursor-style JSON reader and the reflection-driven parser built on it.
// The reader builds no tree: the caller walks the text with small operations (expect a byte, read
// a string, a number, a boolean, skip a value, count an array) and decides what each key means.
// The reflection-driven parser reads an object into a record that a TypeDesc describes.
// Callers: the launcher (build manifest, device file, address lookup), the glTF reader, asset
// import, the GPU profiler, tools.
// Threads: a reader is used by one thread at a time; several readers may share one text.
// Never: writes to the text, frees what it allocated (give it an arena or temporary allocator and
// release wholesale), ends the process on malformed text, or nests deeper than
// QV_JSON_MAX_DEPTH levels (deeper values are refused, so hostile text cannot exhaust the stack).
//
// The reader works on bytes: text inside strings passes through unchanged (UTF-8 stays UTF-8), and
// \u escapes become the UTF-8 of their character (a string with a bad or unpaired one, or with
// \u0000, which a terminated copy cannot hold, is no string). Blanks are the space and the bytes 9 to 13.
//
// Failure: every operation tells failure by its result (0, null, 0.0, JSON_READER_NOT_BOOL) and
// leaves pos on the byte that did not fit, or at the end of the text.
//
// Usage (one object):
//   JsonReader r; json_reader_init(&r, text, &alloc);
//   if (!json_reader_expect_object(&r)) fail;
//   while (!json_reader_at_end(&r) && json_reader_peek(&r) != '}') {
//       char* key = json_reader_string(&r); if (!key || !json_reader_expect_colon(&r)) fail;
//       ... read the value the key calls for, or json_reader_skip_value(&r);
//       json_reader_skip_ws(&r); if (json_reader_peek(&r) == ',') json_reader_next_char(&r);
//   }
//   json_reader_expect_object_end(&r);
#pragma once

#include "lib/base.h"
#include "lib/utf8.h"

struct Allocator;

// Arrays and objects nested deeper than this are not read: skipping stops at the bracket that
// would open level QV_JSON_MAX_DEPTH + 1, and the reflection-driven parser fails there.
#define QV_JSON_MAX_DEPTH 128u

// json_reader_bool's result for a value that is neither true nor false.
#define JSON_READER_NOT_BOOL (-1)

// A plain value owned by the caller. Texts of 4 GiB and more are read up to 4 GiB - 1 bytes.
struct JsonReader {
    const char* text;  // not owned, not copied; must outlive the reader
    u32 pos;           // index of the next byte to read
    u32 len;           // bytes before the terminating NUL
    Allocator* alloc;  // decoded strings (byte-aligned; written whole, so not asked zeroed)
};

void json_reader_init(JsonReader* reader, const char* text, Allocator* alloc);

// ---- Bytes and blanks: inline, as every walk calls them once or more per value ----

// The byte at pos (0 to 255) without moving; 0 at the end.
static inline i32 json_reader_peek(const JsonReader* reader) {
    return reader->pos < reader->len ? (u8)reader->text[reader->pos] : 0;
}
// The byte at pos, and pos moves past it; 0 at the end (pos unchanged).
static inline i32 json_reader_next_char(JsonReader* reader) {
    if (reader->pos >= reader->len) return 0;
    return (u8)reader->text[reader->pos++];
}
static inline void json_reader_skip_ws(JsonReader* reader) {
    while (reader->pos < reader->len && char_is_space(reader->text[reader->pos])) reader->pos++;
}
// Skips blanks; 1 when the text is exhausted.
static inline i32 json_reader_at_end(JsonReader* reader) {
    json_reader_skip_ws(reader);
    return reader->pos >= reader->len ? 1 : 0;
}
// Skips blanks; when the next byte is c, takes it and returns 1, else 0 with pos on that byte.
static inline i32 json_reader_expect(JsonReader* reader, char c) {
    json_reader_skip_ws(reader);
    if (reader->pos >= reader->len || reader->text[reader->pos] != c) return 0;
    reader->pos++;
    return 1;
}
static inline i32 json_reader_expect_object(JsonReader* reader) {  // '{'
    return json_reader_expect(reader, '{');
}
static inline i32 json_reader_expect_object_end(JsonReader* reader) {  // '}'
    return json_reader_expect(reader, '}');
}
static inline i32 json_reader_expect_colon(JsonReader* reader) {  // ':'
    return json_reader_expect(reader, ':');
}
static inline i32 json_reader_expect_comma(JsonReader* reader) {  // ','
    return json_reader_expect(reader, ',');
}

// ---- Values ----

// A new terminated decoded copy of the next string, or null (not a string: pos on that byte;
// unterminated: pos at the end; allocation refused: pos past the closing quote). A backslash
// before n, r, t, b or f decodes to that control byte; before any other byte (a quote, a slash, a
// backslash, u) to the byte itself.
char* json_reader_string(JsonReader* reader);
// Reads a string; returns it when it equals key byte for byte. Otherwise logs "Expected specific
// key" and returns null.
char* json_reader_expect_key(JsonReader* reader, const char* key);
// The next number as a double: optional '-', digits, optional '.' and digits, optional exponent.
// 0.0 when none is there (only blanks and a '-' are consumed). The token need not end at a
// delimiter: "12abc" reads 12 and leaves pos on the 'a'.
f64 json_reader_number(JsonReader* reader);
// 1 for "true", 0 for "false" (nothing after the word is looked at). Anything else logs "Expected
// boolean value", consumes nothing and returns JSON_READER_NOT_BOOL: compare the result with 1
// or 0, never use it as a truth value.
i32 json_reader_bool(JsonReader* reader);
// 1 after consuming "null"; anything else logs "Expected null value" and returns 0.
i32 json_reader_null(JsonReader* reader);
// Consumes the next value of any kind, nested values included. Lenient: a malformed array or
// object is consumed as far as it makes sense, without an error. A value nested deeper than
// QV_JSON_MAX_DEPTH stops the skip on its opening bracket and logs an error.
void json_reader_skip_value(JsonReader* reader);
// A new terminated copy of the next value's text as written (from its first non-blank byte to
// its end), from the given allocator; null when that allocator refuses.
char* json_reader_raw_value(JsonReader* reader, Allocator* alloc);
// The number of values in the array beginning at pos (after blanks); 0 when none begins there.
// pos is left where it was.
u32 json_reader_array_len(JsonReader* reader);
// 1 and the element count when a well-formed array begins at pos (after blanks), else 0. pos is
// left where it was.
i32 json_reader_peek_array(JsonReader* reader, u32* count);

// ---- Reflection-driven parsing ----
//
// Reads one JSON object into a record that a TypeDesc describes. Keys are matched to field names
// in declaration order (a union's alternatives by their names); keys that match no field are
// skipped and missing fields keep their zero value. Numbers are read as doubles and converted to
// the field's type; a number outside the range of the conversion (or not finite) fails the parse.
// A union's tag field always names the alternative the document filled: the tag is written from
// the alternative's key, and a document whose own tag names another alternative (or that fills
// two alternatives of one union) fails. Every failure logs at ERROR, module "lib", the specific
// line first and then "_json_parse: failed to parse <type>" (or "_json_parse_blob: ...").

struct TypeDesc;
struct FieldDesc;
struct EnumDesc;
struct BlobBuilder;

// A new zeroed value of type (alignment 16, from alloc) filled from the object in text; null on
// failure (what was taken from alloc stays taken). Strings and data behind pointer fields come
// from alloc as well.
void* _json_parse(const char* text, const TypeDesc* type, Allocator* alloc);
// A finished blob asset of type (which must begin with its BlobAssetHeader) in one buffer from
// alloc (alignment 16), laid out by a blob builder on the calling thread's temporary arena; null
// on failure, when nothing reaches alloc.
void* _json_parse_blob(const char* text, const TypeDesc* type, Allocator* alloc);

// The steps of the two above; builder is null in plain mode. Each returns 1 or 0.
i32 json_parse_object(JsonReader* reader, const TypeDesc* type, void* dst, Allocator* alloc, BlobBuilder* builder);
i32 json_parse_value(JsonReader* reader, u32 field_type, u32 size, const TypeDesc* element_type,
                     const EnumDesc* enum_desc, void* dst, Allocator* alloc, BlobBuilder* builder);
i32 json_parse_fixed_array(JsonReader* reader, const FieldDesc* field, void* record, Allocator* alloc,
                           BlobBuilder* builder);
i32 json_parse_pointer(JsonReader* reader, const FieldDesc* field, void* record, Allocator* alloc);
