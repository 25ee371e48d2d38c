// import_read.cpp: glTF JSON shape readers, the hash index, range merging, name digits, lines.
#include "engine/assets/import/import_read.h"

#include <string.h>

#include "lib/data/json_parser.h"
#include "lib/memory.h"

// Reads glTF JSON shapes into plain values, and holds the importer's hash index, range merging,
// digit parsing and line reading. The array and object walks advance one value at a time and
// compare reader positions, or rely on this function's result, to stop when malformed text yields
// no progress. A number is recognised by its first character, and the position is noted after
// whitespace, so skipped blanks do not count as progress. The hash index keeps only hashes and
// element numbers, so callers pass their array to every lookup.
bool json_read_number(JsonReader* r, f32* out) {
    json_reader_skip_ws(r);
    u32 before = r->pos;
    i32 c = json_reader_peek(r);
    if (c == '-' || (c >= '0' && c <= '9')) {
        *out = (f32)json_reader_number(r);
    } else {
        *out = 0.0f;
        json_reader_skip_value(r);
    }
    return r->pos != before;
}

// True means that the value began as an object, not that all its members were well formed; members
// handled before an error stay handled.
bool json_read_object_fn(JsonReader* r, void (*fn)(void* user, const char* key), void* user) {
    json_reader_skip_ws(r);
    if (json_reader_peek(r) != '{') {
        json_reader_skip_value(r);
        return false;
    }
    json_reader_next_char(r);
    for (;;) {
        // Tested before each key, so an empty object and text that breaks off both end the walk.
        if (json_reader_expect_object_end(r) || json_reader_at_end(r)) break;
        char* key = json_reader_string(r);
        if (!key || !json_reader_expect_colon(r)) {
            json_reader_skip_value(r);
            break;
        }
        u32 before = r->pos;
        fn(user, key);
        if (r->pos == before) json_reader_skip_value(r);  // a reader that took nothing cannot stall the walk
        if (!json_reader_expect_comma(r)) {
            json_reader_expect_object_end(r);
            break;
        }
    }
    return true;
}

namespace {

// Walks the elements of an array at the reader, handing each to fn; a value that is not an array
// is skipped. Returns the element count.
template <typename Fn>
u32 read_array(JsonReader* r, Fn fn) {
    json_reader_skip_ws(r);
    if (json_reader_peek(r) != '[') {
        json_reader_skip_value(r);
        return 0;
    }
    json_reader_next_char(r);
    u32 n = 0;
    for (;;) {
        if (json_reader_expect(r, ']') || json_reader_at_end(r)) break;
        f32 v;
        // An element that is not a number still takes its place as 0, so later ones keep their
        // positions: ["a", 2] gives 0, 2.
        if (!json_read_number(r, &v)) break;
        fn(n++, v);
        if (!json_reader_expect_comma(r)) {
            json_reader_expect(r, ']');
            break;
        }
    }
    return n;
}

// The "index" and "scale" members of a texture-info object.
i32 read_texture_info(JsonReader* r, f32* scale) {
    i32 index = -1;
    bool object = json_read_object(r, [&](const char* key) {
        f32 v;
        if (strcmp(key, "index") == 0) {
            // Without a scale pointer, a "scale" member falls to the last branch and is skipped
            // like any other.
            if (json_read_number(r, &v)) index = (i32)v;
        } else if (scale && strcmp(key, "scale") == 0) {
            if (json_read_number(r, &v)) *scale = v;
        } else {
            json_reader_skip_value(r);
        }
    });
    return object ? index : -1;
}

// Compares no keys, since the entries moved from the old table are already distinct. The low half
// is the hash: 13 with mask 7 starts at slot 5.
void hash_index_place(u64* slots, u32 mask, u64 entry) {
    u32 s = (u32)entry & mask;
    while (slots[s] != ~0ull) s = (s + 1) & mask;
    slots[s] = entry;
}

// A used slot cannot look empty: all ones would need element 0xFFFFFFFF, the number kept for
// "none".
u64* hash_index_slots(Allocator* a, u32 count) {
    u64* slots = (u64*)a->alloc(a->user, (u64)count * 8, 8, 0);
    memset(slots, 0xFF, (u64)count * 8);
    return slots;
}

}  // namespace

u32 json_read_float_array(JsonReader* r, f32* out, u32 capacity) {
    u32 n = read_array(r, [&](u32 i, f32 v) {
        if (i < capacity) out[i] = v;
    });
    return n < capacity ? n : capacity;
}

i32 json_read_texture_index(JsonReader* r) {
    return read_texture_info(r, nullptr);
}

i32 json_read_texture_index_scale(JsonReader* r, f32* scale) {
    return read_texture_info(r, scale);
}

void json_read_vec3(JsonReader* r, f32 out[3]) {
    out[0] = out[1] = out[2] = 0.0f;
    read_array(r, [&](u32 i, f32 v) {
        if (i < 3) out[i] = v;
    });
}

void hash_index_init(HashIndex* index, Allocator* a, u32 slot_count, u32 stride, HashIndexHashFn* hash,
                     HashIndexEqualFn* equal) {
    // Zero passes the power-of-two test, so it is caught separately and becomes 1; 5 becomes 8.
    if (slot_count == 0 || !is_pow2(slot_count)) {
        u32 p = 1;
        while (p < slot_count) p <<= 1;
        slot_count = p;
    }
    index->slot_count = slot_count;
    index->mask = slot_count - 1;
    index->slots = hash_index_slots(a, slot_count);
    index->stride = stride;
    index->hash = hash;
    index->equal = equal;
    // Kept for growth, so the allocator must stay valid as long as keys are inserted.
    index->allocator = a;
}

// Ends at the first empty slot, which exists while elements are numbered from 0 without gaps,
// because insertion then keeps the table at most half full. Comparing the stored hash first avoids
// most calls to equal.
u32 hash_index_find(const HashIndex* index, const void* key, const void* elements) {
    u32 h = index->hash(key);
    for (u32 s = h & index->mask;; s = (s + 1) & index->mask) {
        u64 slot = index->slots[s];
        if (slot == ~0ull) return QV_HASH_INDEX_NONE;
        u32 e = (u32)(slot >> 32);
        if ((u32)slot == h && index->equal((const u8*)elements + (u64)e * index->stride, key)) return e;
    }
}

// Only elements already indexed are compared, so the one at new_index need not exist yet; the
// caller must store it there before the next lookup.
u64 hash_index_insert(HashIndex* index, const void* key, const void* elements, u32 new_index) {
    u32 h = index->hash(key);
    for (;;) {
        u32 s = h & index->mask;
        for (;; s = (s + 1) & index->mask) {
            u64 slot = index->slots[s];
            if (slot == ~0ull) break;
            u32 e = (u32)(slot >> 32);
            if ((u32)slot == h && index->equal((const u8*)elements + (u64)e * index->stride, key)) return e;
        }
        // With 4 slots, new_index 1 fits (4 >= 4), but 2 needs 6, so the table doubles to 8 and
        // the search repeats, as the free slot found belongs to the old table.
        if ((u64)index->slot_count >= 2 * ((u64)new_index + 1)) {
            index->slots[s] = (u64)new_index << 32 | h;
            return new_index | QV_HASH_INDEX_ADDED;
        }
        u32 count = index->slot_count * 2;
        u64* slots = hash_index_slots(index->allocator, count);
        // The stored hashes are enough to place the entries again; the caller's elements are not
        // read.
        for (u32 i = 0; i < index->slot_count; i++)
            if (index->slots[i] != ~0ull) hash_index_place(slots, count - 1, index->slots[i]);
        index->slots = slots;
        index->slot_count = count;
        index->mask = count - 1;
    }
}

bool is_pow2(u64 x) {
    // Clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8.
    return (x & (x - 1)) == 0;
}

u32 ranges_sort_merge(u64* ranges, u32 count) {
    // An insertion sort on the start alone, quick when the ranges arrive nearly in order.
    for (u32 i = 1; i < count; i++) {
        u64 r = ranges[i];
        u32 j = i;
        for (; j > 0 && (u32)ranges[j - 1] > (u32)r; j--) ranges[j] = ranges[j - 1];
        ranges[j] = r;
    }
    if (count == 0) return 0;
    u32 n = 1;
    for (u32 i = 1; i < count; i++) {
        u64 prev = ranges[n - 1];
        // Ends are summed in 64 bits, so a range reaching past 32 bits does not wrap.
        u64 prev_start = (u32)prev, prev_end = prev_start + (prev >> 32);
        u64 start = (u32)ranges[i], end = start + (ranges[i] >> 32);
        if (prev_end >= start) {
            // The larger end wins, since a range may lie inside the previous one: start 0 length
            // 10 with start 2 length 3 stays 0 and 10.
            u64 merged_end = prev_end > end ? prev_end : end;
            ranges[n - 1] = range_make((u32)prev_start, (u32)(merged_end - prev_start));
        } else {
            // n never exceeds i here, so the write cannot overwrite a range not yet read.
            ranges[n++] = ranges[i];
        }
    }
    return n;
}

u64 string_digits_value(const char* text) {
    char buffer[64];
    u32 n = 0;
    while (n < 63 && text[n]) {
        buffer[n] = text[n];
        n++;
    }
    u64 value = 0;
    for (u32 i = 0; i < n; i++) {
        // Other characters are passed over, not treated as an end, so separate digit groups join:
        // "v1_02" gives 102.
        if (buffer[i] < '0' || buffer[i] > '9') continue;
        u64 digit = (u64)(buffer[i] - '0');
        // Tested before the multiplication, since a wrapped result could no longer be recognised.
        if (value > (QV_DIGITS_OVERFLOW - digit) / 10) return QV_DIGITS_OVERFLOW;
        value = value * 10 + digit;
    }
    return value;
}

// Must run before the first line_reader_next on the same reader.
void line_reader_init(LineReader* reader, const char* text, u32 size) {
    line_iter_init(reader, text, size);
}

i32 line_reader_next(LineReader* reader, TextLine* out) {
    return line_iter_next(reader, out);
}
