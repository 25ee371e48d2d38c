// json_serializer.h: JSON text written token by token into one buffer of fixed capacity. The
// caller emits braces, brackets, keys, commas and values in order and takes the text at the end;
// the writer inserts no commas or blanks by itself, checks no structure and never grows.
// Callers: the GPU and CPU profilers' reports, tools, the data library's tests.
// Threads: a serializer is used by one thread at a time.
// Never: allocates after init, writes \u escapes, or writes past its buffer: every write first
// checks len + n < capacity and ends the process ("needed < serializer->capacity") when it would
// not fit, so callers size the buffer for the largest document they write; or, for a serializer
// made with json_serializer_init_bounded, logs once, marks it full and keeps nothing more, so that
// its finish gives no text rather than a truncated one.
#pragma once

#include "lib/base.h"

struct Allocator;

struct JsonSerializer {
    char* buf;         // capacity bytes from alloc
    u32 len;           // bytes written so far
    u32 capacity;      // a finished text is at most capacity - 2 bytes
    Allocator* alloc;  // where buf came from
    u32 bounded;       // a write that does not fit marks the serializer full instead of ending the process
    u32 full;          // a write did not fit: the text is incomplete and finish gives null
};

// Takes capacity bytes from the allocator (alignment 16, zeroed).
void json_serializer_init(JsonSerializer* serializer, Allocator* alloc, u32 capacity);
// The same for a document whose size the caller cannot bound: a write that does not fit logs
// ERROR once and marks the serializer full; later writes do nothing.
void json_serializer_init_bounded(JsonSerializer* serializer, Allocator* alloc, u32 capacity);
// Terminates the text (the 0 byte is not counted in len) and returns it; null when full.
const char* json_serializer_finish(JsonSerializer* serializer);

void json_write_object_begin(JsonSerializer* serializer);
void json_write_object_end(JsonSerializer* serializer);
void json_write_array_begin(JsonSerializer* serializer);
void json_write_array_end(JsonSerializer* serializer);
void json_write_comma(JsonSerializer* serializer);
void json_write_colon(JsonSerializer* serializer);
void json_write_char(JsonSerializer* serializer, char c);
// The key as a string, then ':'.
void json_write_key(JsonSerializer* serializer, const char* key);
// Strings: 8, 9, 10, 12, 13 as \b \t \n \f \r; '"' and '\\' escaped; the other bytes below 32 and
// 127 dropped; every other byte (UTF-8 included) copied. Null writes "".
void json_write_string(JsonSerializer* serializer, const char* text);
void json_write_string_n(JsonSerializer* serializer, const char* bytes, u32 length);
// Integral values as integers (their exact digits); others with at most 12 decimals, trailing
// zeros dropped, and from 4,096 on as the shortest decimals that read back as the same double
// (rounded to 12 decimals when more would be needed). NaN and infinities print as nan, inf and
// -inf, which are not JSON: callers write finite values.
void json_write_number(JsonSerializer* serializer, f64 value);
void json_write_bool(JsonSerializer* serializer, i32 flag);
void json_write_null(JsonSerializer* serializer);
// The text exactly as given (nothing for null).
void json_write_raw(JsonSerializer* serializer, const char* text);
