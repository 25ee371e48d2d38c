// import_read: the small readers and containers of the importer: glTF JSON shapes the material
// code parses itself (float arrays, texture-info objects, vec3), a hash index over a caller's
// array, a sorter-merger of byte ranges, the digits of a name as a number, and a line reader.
// Callers: material and toon-material import, skin palette unification, node animation, on the
// importing thread.
// Threads: any; a HashIndex or LineReader is used by one thread at a time.
// Never: reads a JSON value past its end (each reader consumes exactly one value), or frees: the
// hash index grows through its Allocator and leaves old tables to it.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;
struct JsonReader;

// ---- glTF JSON ----

// One number as f32; a value that is not a number is skipped and reads 0. False when nothing was
// consumed (malformed text), so a caller's loop cannot stall.
bool json_read_number(JsonReader* reader, f32* out);
// Walks the members of the object at the reader: fn(user, key) with the reader on the member's
// value, which fn consumes (a value it leaves is skipped). A value that is not an object is
// skipped: false.
bool json_read_object_fn(JsonReader* reader, void (*fn)(void* user, const char* key), void* user);
template <typename Fn>
bool json_read_object(JsonReader* reader, Fn&& fn) {
    return json_read_object_fn(
        reader, [](void* user, const char* key) { (*(Fn*)user)(key); }, (void*)&fn);
}
// The numbers of an array; those beyond capacity are read and dropped. Returns how many were
// stored; 0 for an empty array or a value that is not an array (which is skipped).
u32 json_read_float_array(JsonReader* reader, f32* out, u32 capacity);
// The "index" member of a texture-info object; -1 without one or for a value that is not an object.
i32 json_read_texture_index(JsonReader* reader);
// As json_read_texture_index; a "scale" member is stored to *scale (left alone when absent).
i32 json_read_texture_index_scale(JsonReader* reader, f32* scale);
// The first three numbers of an array, missing ones 0; (0, 0, 0) for a value that is not an array.
void json_read_vec3(JsonReader* reader, f32 out[3]);

// ---- Hash index ----

typedef u32 HashIndexHashFn(const void* key);
typedef i32 HashIndexEqualFn(const void* element, const void* key);

#define QV_HASH_INDEX_NONE 0xFFFFFFFFu
#define QV_HASH_INDEX_ADDED (1ull << 32)

// Indexes elements that live in a caller's array (stride bytes apart). A slot is u64: the key's
// hash in the low half, the element's index in the high half, all ones when empty.
struct HashIndex {
    u32 slot_count;  // a power of two
    u32 mask;
    u64* slots;
    u32 stride;
    HashIndexHashFn* hash;
    HashIndexEqualFn* equal;
    Allocator* allocator;
};

void hash_index_init(HashIndex* index, Allocator* allocator, u32 slot_count, u32 stride, HashIndexHashFn* hash,
                     HashIndexEqualFn* equal);
// The element's index, or QV_HASH_INDEX_NONE.
u32 hash_index_find(const HashIndex* index, const void* key, const void* elements);
// The index found, or new_index | QV_HASH_INDEX_ADDED once it was added (the table doubles while
// it has fewer than 2 x (new_index + 1) slots).
u64 hash_index_insert(HashIndex* index, const void* key, const void* elements, u32 new_index);
bool is_pow2(u64 x);  // true for 0

// ---- Ranges, digits, lines ----

// A byte range: start in the low half, length in the high half.
static inline u64 range_make(u32 start, u32 length) {
    return (u64)length << 32 | start;
}
// Sorts by start and merges overlapping or touching ranges in place; returns the new count.
u32 ranges_sort_merge(u64* ranges, u32 count);

#define QV_DIGITS_OVERFLOW 0xFFFFFFFFFFFFFFFFull
// Every decimal digit of the first 63 bytes read left to right as one number ("frame_012.png" is
// 12); QV_DIGITS_OVERFLOW when the number does not fit 64 bits.
u64 string_digits_value(const char* text);

// The core runtime's line iterator under the importer's names: lines run to the next "\n" or the
// end, without it and one "\r" before it, numbered from 1.
using LineReader = LineIterator;

void line_reader_init(LineReader* reader, const char* text, u32 size);
// 1 with the next line, 0 at the end.
i32 line_reader_next(LineReader* reader, TextLine* out);
