// qvtext.h: the typed text format (".qvt"): one value of a reflected type as a short header
// ("type", "version", for generated files "generated" with the body's hash, then "---") and one
// line per field, `name value`, nested structs and array elements on the lines after their field.
// Reads text into a value (strings, growable arrays and nested assets laid out by a BlobBuilder
// when one is given), writes values back, stamps generated files with the hash of their body so a
// tool can tell whether a person edited them, records which bytes a reader filled and writes back
// only those, and cooks text into blob assets (qvtext_cook_blob, qvtext_cook_file).
// Callers: the asset system (source roots, module descriptions, the catalog), importers and the
// cook, the netcode's bot settings, the store client's account files, tools that regenerate files.
// A regenerating tool calls qvtext_was_edited first and leaves an edited file alone.
// Threads: no shared state; any lane, each call on its own text, value, builder and range list.
// Never: allocates on its own while reading (numbers are read in place, however long their
// token; storage comes from the caller's BlobBuilder and the range list's allocator), writes outside the value,
// the builder or the range list, writes a file in place (cooked files go to "%.tmp" and are moved
// over the old one), or accepts a union whose alternative disagrees with its tag.
//
// Fields must appear in declaration order; any may be left out (it stays zero). A line whose name
// is not a field of the struct being read ends that struct; the line goes to the enclosing one.
// Strings and growable arrays are read and written only in their blob forms (StringBlob, BlobPtr).
// A growable array's count must be backed by the text after it: every element the writer writes
// takes at least one byte of its own (a blank and a value, a line, a separating line), so a count
// above the bytes left after it, or counts that together exceed the text's length, end the read
// with an error before any element is laid out.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"
#include "lib/type_desc.h"

struct Allocator;
struct BlobBuilder;

// Reading position in a text: `position` is the start of the next line, `line` its number (1 for
// the first line of the text).
struct QvtextCursor {
    const char* text;
    u32 length;
    u32 position;
    u32 line;
};

// Bytes a reader wrote, as an offset from the list's base value and a size.
struct FieldRange {
    u32 offset;
    u32 size;
};

// Grows by doubling from 8 through the allocator's realloc, never beyond max_capacity (0: no
// limit); a range that no longer fits is dropped.
struct FieldRangeList {
    u8* base;
    u32 capacity;
    u32 count;
    u32 max_capacity;
    FieldRange* items;
    Allocator* allocator;
};

// One struct being read; its parents decide where a line that is not its own belongs.
struct QvtextScope {
    const QvtextScope* parent;
    const TypeDesc* type;    // null for a scope that only carries the range list
    FieldRangeList* ranges;  // null: nothing recorded
};

// Nested structs deeper than this end the read with an error (a type that points at itself could
// otherwise nest as deep as the text is long).
#define QV_QVTEXT_MAX_DEPTH 64u

// ---- Reading ----

// 1 when the first non-empty line is "type <name>"; the name's first 63 bytes go to out.
i32 qvtext_read_type_name(const char* text, u32 length, String64Bytes* out);
// Zeroes the value and the version, reads the header (its "version" line) and the body; with a
// builder the value must lie in the builder's blob (strings and arrays refer to it relatively). 1 when a
// separator line was found and no field was out of order or disagreed with its union's tag.
i32 qvtext_parse(String text, const TypeDesc* type, void* value, u32* version, BlobBuilder* builder);
// Reads the field lines of one struct into value; returns the lines taken (nested ones included).
// *error (optional) becomes 1 on a field out of declaration order or a union/tag disagreement.
// stop_after_last: return as soon as the type's last field was read (array elements).
u32 qvtext_parse_fields(QvtextCursor* cursor, const TypeDesc* type, void* value, const QvtextScope* parent,
                        BlobBuilder* builder, i32 stop_after_last, i32* error);
// Reads a body recording every byte range written into ranges (its base becomes value).
u32 qvtext_parse_body(QvtextCursor* cursor, const TypeDesc* type, void* value, BlobBuilder* builder,
                      FieldRangeList* ranges, i32* error);
// One value from the rest of a line (tokenizer positioned after the field name). 0 when a token
// is missing and for the kinds that are not values (mat4, arrays, structs, headers, handles,
// unions, opaque bytes); -1 when a number is beyond the range of its field (1e999, or 1e39 for an
// f32; 256 for a u8, -129 for an i8, -1 for any unsigned field, a number past u64 for any integer;
// an enum's number may be signed or unsigned in its size), which is left unchanged and which the
// body reader refuses, as it refuses an array count past 32 bits or below 0.
i32 qvtext_parse_value(StringTokenizer* line, const FieldDesc* field, void* dst, BlobBuilder* builder);

// ---- Writing (a fixed builder keeps what fits) ----
// Every writer returns 1 when all it wrote reads back to the same values, and 0 when a string
// holds a line break or both quote characters (there are no escapes): the text is written all the
// same, the string is named in an ERROR line, and the caller must not keep the text.

i32 qvtext_write(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version);
// With a "generated" line holding the hash of exactly the body written.
i32 qvtext_write_generated(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version);
i32 qvtext_write_with_hash(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version, u64 hash);
i32 qvtext_write_fields(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth);
// `tag` is the value of the last enum field before this one in its struct (selects a union's
// alternative).
i32 qvtext_write_field(StringBuilder* sb, const FieldDesc* field, const void* at, u32 depth, i32 tag);
i32 qvtext_write_value(StringBuilder* sb, const FieldDesc* field, const void* at);
// Writes only the fields the ranges touch (offsets from value), in the shape a reader found them.
i32 qvtext_write_ranges(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth, const FieldRange* ranges,
                        u32 count);
// 1 when a string can be written so that it reads back: no line break, not both '"' and '`'.
i32 qvtext_string_is_writable(const char* text, u32 len);
// The shortest of the candidate texts that reads back to the same bits (-0.0 keeps its sign);
// the exact bits in hexadecimal ("0x1.8p-3") for the few values no decimal text reaches through
// the reader's scaling; "inf", "-inf" and "nan" for values that have no digits, which read back
// as those values (any NaN as the quiet NaN).
void qvtext_write_f32(StringBuilder* sb, f32 value);
void qvtext_write_f64(StringBuilder* sb, f64 value);

// ---- Hashes and the edit check ----

// FNV-1a 64 of the bytes after the exact "---" line, CR bytes skipped.
i32 qvtext_body_hash(const char* text, u32 length, u64* out);
i32 qvtext_body_offset(const char* text, u32 length, u32* out);
// The hash of the header's "generated " line (16 lowercase hexadecimal digits).
i32 qvtext_read_generated(const char* text, u32 length, u64* out);
// 1 when the text is generated and its body no longer matches its hash.
i32 qvtext_was_edited(const char* text, u32 length);

// ---- Cooking into blob assets ----

// The blob of the text (alignment 16, from allocator) and its size; null when the text does not
// parse. The root type begins with its BlobAssetHeader.
void* qvtext_cook_blob(String text, const TypeDesc* type, u32* out_size, Allocator* allocator);
// Reads source, cooks it and writes the blob to destination (through "%.tmp"); 1 on success.
i32 qvtext_cook_file(const char* source, const char* destination, const TypeDesc* type);

// ---- Helpers ----

// 1 when the type has one layout in 64-bit and wasm builds; else logs why it cannot be cooked.
i32 type_is_portable(const TypeDesc* type, const char* source);
void string64_from_string(String text, String64Bytes* out);
i32 qvtext_next_token_string64(StringTokenizer* line, String64Bytes* out);
// The next string token: quoted by '"' or '`' up to the same quote (or the line's end), else a
// plain token. 0 when only blanks remain.
i32 qvtext_next_string_token(StringTokenizer* line, String* out);
// The alternative a tag selects: the tag as an index when valid, else the first alternative of the
// union's size that is not opaque, else 0.
u32 union_alternative_index(const UnionDesc* desc, i32 tag, u32 field_size);
// u8, u16, u32, u64, i8, i16, i32, i64, f32, f64 and b32 by name give their field types; any
// other type gives FIELD_TYPE_U8.
u32 field_type_of_primitive(const TypeDesc* type);
// FNV-1a 64 with every CR byte skipped.
u64 fnv1a64_skip_cr(const char* data, u32 length);
