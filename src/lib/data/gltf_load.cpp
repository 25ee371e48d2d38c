// gltf_load.cpp: the glTF entries: GLB container, structural JSON check, the two top-level passes
// over the sections, buffer and URI resolution, the file resolver, the shared reading protocol and
// the table-driven reader every section's objects go through.
#include <math.h>
#include <stddef.h>
#include <string.h>

#include "lib/base64.h"
#include "lib/byte_order.h"
#include "lib/data/internal/gltf_read.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"

// ---- Reading protocol ----

void* gltf_alloc(Allocator* alloc, u64 size) {
    // Requests above 4 GiB minus one byte are refused first. Callers multiply counts in u64, so an
    // oversized product arrives here whole instead of wrapping to a small size.
    if (size > 0xFFFFFFFFull) return nullptr;
    // An arena ends the process when it runs out, and a few hundred bytes of document can ask for a
    // gigabyte (an accessor without a buffer view is that many zeros): refused first.
    u64 left = alloc->remaining ? alloc->remaining(alloc->user) : ~0ull;
    // Without a remaining callback the limit is the largest u64, so this test then refuses
    // nothing.
    if (size > left) {
        QV_LOG_ERROR("lib", "gltf: % bytes needed, % left in the allocator", size, left);
        return nullptr;
    }
    // A zero size becomes 16 bytes, so an empty list still asks for real memory and callers can
    // treat null purely as failure.
    return alloc->alloc(alloc->user, size ? size : 16, 16, 1);
}

// Counts the elements ahead of reading, so callers can allocate once, then steps over the '['. The
// count must go on to gltf_array_next, which uses it as the bound for writes.
u32 gltf_array_begin(JsonReader* r) {
    u32 count = json_reader_array_len(r);
    json_reader_skip_ws(r);
    if (json_reader_peek(r) == '[') json_reader_next_char(r);
    return count;
}

// Returns 1 with the reader standing on element index, or 0 when the loop must stop. For [7, 8]
// with count 2, index 0 stops at 7, index 1 consumes the comma and stops at 8, and index 2
// consumes the ']' and returns 0. The caller must read exactly one value between calls.
i32 gltf_array_next(JsonReader* r, u32 count, u32 index) {
    json_reader_skip_ws(r);
    i32 c = json_reader_peek(r);
    if (c == ']') {
        json_reader_next_char(r);
        return 0;
    }
    if (c == 0) return 0;
    if (index > 0) {
        if (c != ',') {
            gltf_read_fail(r);
            return 0;
        }
        json_reader_next_char(r);
    }
    // Keeps writes inside arrays sized from count. List readers set count to 0 when their
    // allocation fails, so a first element ends here instead of being stored through null.
    if (index >= count) {
        gltf_read_fail(r);
        return 0;
    }
    return 1;
}

void gltf_object_begin(JsonReader* r) {
    json_reader_skip_ws(r);
    if (json_reader_peek(r) == '{') json_reader_next_char(r);
}

// Returns the next key with the reader just past its colon. Null means either the closing '}' or a
// failure, so a loop over keys ends the same way in both cases.
char* gltf_object_key(JsonReader* r) {
    json_reader_skip_ws(r);
    i32 c = json_reader_peek(r);
    if (c == '}') {
        json_reader_next_char(r);
        return nullptr;
    }
    if (c == 0) return nullptr;
    char* key = json_reader_string(r);
    if (!key || !json_reader_expect_colon(r)) {
        gltf_read_fail(r);
        return nullptr;
    }
    return key;
}

// The comma is optional here because gltf_json_check has already enforced separators on the whole
// text before gltf_load_document starts reading.
void gltf_member_end(JsonReader* r) {
    json_reader_skip_ws(r);
    if (json_reader_peek(r) == ',') json_reader_next_char(r);
}

// Fractions are cut toward zero, so 3.9 gives 3. Values outside the i32 range, such as 3e9, and
// NaN give -2; the range test comes before the cast because converting an out-of-range double is
// undefined.
i32 gltf_read_i32(JsonReader* r) {
    f64 v = trunc(json_reader_number(r));
    return (v >= -2147483648.0 && v <= 2147483647.0) ? (i32)v : -2;
}

// The u32 counterpart marks bad values with 0xFFFFFFFF: -1 gives that, while -0.5 truncates to
// negative zero, passes the test and gives 0.
u32 gltf_read_u32(JsonReader* r) {
    f64 v = trunc(json_reader_number(r));
    return (v >= 0.0 && v <= 4294967295.0) ? (u32)v : 0xFFFFFFFFu;
}

f32 gltf_read_f32(JsonReader* r) {
    return (f32)json_reader_number(r);
}

u32 gltf_read_bool(JsonReader* r) {
    i32 b = json_reader_bool(r);
    if (b == 1 || b == 0) return (u32)b;
    gltf_read_fail(r);
    return 0;
}

// A shorter array leaves the remaining entries of out as they were, so defaults placed there
// beforehand survive. An array longer than max fails instead of writing past out.
void gltf_read_float_fixed(JsonReader* r, f32* out, u32 max) {
    u32 count = gltf_array_begin(r);
    for (u32 i = 0; gltf_array_next(r, count, i); ++i) {
        if (i >= max) {
            gltf_read_fail(r);
            return;
        }
        out[i] = gltf_read_f32(r);
    }
}

// Returns the number of values actually stored, not the number counted, so the result never covers
// entries that a failed read left unfilled.
u32 gltf_read_u32_list(JsonReader* r, u32** out, Allocator* alloc) {
    u32 count = gltf_array_begin(r), i = 0;
    *out = (u32*)gltf_alloc(alloc, (u64)count * 4);
    if (!*out) count = 0;
    for (; gltf_array_next(r, count, i); ++i) (*out)[i] = gltf_read_u32(r);
    return i;
}

u32 gltf_read_f32_list(JsonReader* r, f32** out, Allocator* alloc) {
    u32 count = gltf_array_begin(r), i = 0;
    *out = (f32*)gltf_alloc(alloc, (u64)count * 4);
    if (!*out) count = 0;
    for (; gltf_array_next(r, count, i); ++i) (*out)[i] = gltf_read_f32(r);
    return i;
}

u32 gltf_read_string_list(JsonReader* r, char*** out, Allocator* alloc) {
    u32 count = gltf_array_begin(r), i = 0;
    *out = (char**)gltf_alloc(alloc, (u64)(count ? count : 1) * sizeof(char*));
    if (!*out) count = 0;
    for (; gltf_array_next(r, count, i); ++i) {
        char* s = json_reader_string(r);
        // Leaves the loop before i advances, so the returned count excludes the string that could
        // not be read.
        if (!s) {
            gltf_read_fail(r);
            break;
        }
        (*out)[i] = s;
    }
    return i;
}

// ---- Objects read through a table ----

static const GltfMember* find_member(const GltfObjectReader* object, const char* key) {
    for (u32 i = 0; i < object->member_count; ++i)
        if (strcmp(key, object->members[i].key) == 0) return &object->members[i];
    return nullptr;
}

// Stores one member's value at its table offset within record. The extra field has two meanings:
// for a fixed float array it is the capacity, for the list kinds it is the offset of the u32 that
// receives the count.
static void read_member(JsonReader* r, const GltfMember* m, u8* record, const GltfReadContext* ctx) {
    // The mark records that the key was present, which the value alone cannot tell when it equals
    // the default. It is written before the value is read.
    if (m->mark != GLTF_NO_MARK) memcpy(record + m->mark, &m->mark_value, 4);
    u8* at = record + m->offset;
    switch (m->kind) {
        case GLTF_MEMBER_U32:
            *(u32*)at = gltf_read_u32(r);
            break;
        case GLTF_MEMBER_I32:
            *(i32*)at = gltf_read_i32(r);
            break;
        case GLTF_MEMBER_F32:
            *(f32*)at = gltf_read_f32(r);
            break;
        case GLTF_MEMBER_BOOL:
            *(u32*)at = gltf_read_bool(r);
            break;
        case GLTF_MEMBER_STRING:
            *(char**)at = json_reader_string(r);
            break;
        case GLTF_MEMBER_RAW:
            *(char**)at = json_reader_raw_value(r, ctx->alloc);
            break;
        // The string goes straight to the code function, which must therefore accept null. An
        // absent key never gets here, so its default has to come from the record's start function.
        case GLTF_MEMBER_CODE:
            *(u32*)at = m->code(json_reader_string(r));
            break;
        case GLTF_MEMBER_FLOATS:
            gltf_read_float_fixed(r, (f32*)at, m->extra);
            break;
        case GLTF_MEMBER_U32_LIST:
            *(u32*)(record + m->extra) = gltf_read_u32_list(r, (u32**)at, ctx->alloc);
            break;
        case GLTF_MEMBER_F32_LIST:
            *(u32*)(record + m->extra) = gltf_read_f32_list(r, (f32**)at, ctx->alloc);
            break;
        case GLTF_MEMBER_STRING_LIST:
            *(u32*)(record + m->extra) = gltf_read_string_list(r, (char***)at, ctx->alloc);
            break;
        // The accessor is decoded on the spot, which needs the accessors, views and buffer bytes
        // to be in ctx->data already. That is why such members belong to sections of the second
        // pass.
        case GLTF_MEMBER_FLOAT_ACCESSOR:
            *(GltfFloatArray*)at = gltf_accessor_read_floats(ctx->data, gltf_read_i32(r), ctx->alloc);
            break;
        // The nested object receives record, not the member's own address, so offsets in its table
        // also count from the start of the outer record and nested JSON ends up flattened into one
        // struct.
        case GLTF_MEMBER_OBJECT:
            gltf_read_object(r, m->object, record, ctx);
            break;
        case GLTF_MEMBER_CUSTOM:
            m->read(r, record, ctx);
            break;
        default:
            json_reader_skip_value(r);
            break;
    }
}

// Keys may come in any order, and a repeated key is read again over the earlier value. Keys
// missing from the table still have their value consumed, since the reader must stand behind it
// before gltf_member_end.
void gltf_read_object(JsonReader* r, const GltfObjectReader* object, void* record, const GltfReadContext* ctx) {
    gltf_object_begin(r);
    while (char* key = gltf_object_key(r)) {
        const GltfMember* m = find_member(object, key);
        if (m)
            read_member(r, m, (u8*)record, ctx);
        else if (object->numbers_only)
            gltf_read_i32(r);
        else
            json_reader_skip_value(r);
        gltf_member_end(r);
    }
}

// Reads an array of objects into one block of reader->size bytes per element. With a slot size,
// each object is first read into a temporary, larger struct whose leading bytes are the record;
// the rest holds values only finish needs. Without one, the object is read in place and finish
// gets the same pointer twice.
void* gltf_read_records(JsonReader* r, const GltfRecordReader* reader, u32* count, u32* read,
                        const GltfReadContext* ctx) {
    u32 counted = gltf_array_begin(r), i = 0;
    u8* records = (u8*)gltf_alloc(ctx->alloc, (u64)counted * reader->size);
    *count = records ? counted : 0;
    alignas(16) u8 slot[QV_GLTF_SLOT_MAX];
    u32 slot_size = reader->slot_size;
    // The slot must also be at least reader->size bytes when used, because that many are copied
    // out of it below.
    QV_ASSERT(slot_size <= sizeof slot);
    for (; gltf_array_next(r, *count, i); ++i) {
        u8* record = records + (u64)i * reader->size;
        u8* into = slot_size ? slot : record;
        // The slot is shared by all elements, so it is cleared each time; otherwise a member
        // absent from one object would inherit the previous object's value.
        if (slot_size) memset(slot, 0, slot_size);
        // Defaults go in after the clearing and before the reading, so values in the document
        // override them.
        if (reader->start) reader->start(into);
        gltf_read_object(r, &reader->object, into, ctx);
        // The copy precedes finish, so whatever finish writes into record is not overwritten.
        if (slot_size) memcpy(record, slot, reader->size);
        if (reader->finish) reader->finish(record, into, ctx);
    }
    // The count output holds the elements counted beforehand, while read tells how many the loop
    // got through; the two differ if reading stops early.
    if (read) *read = i;
    return records;
}

// ---- Structural check ----

enum { CHECK_VALUE, CHECK_ARRAY_FIRST, CHECK_KEY, CHECK_OBJECT_FIRST, CHECK_AFTER };

static inline bool check_blank(u8 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static inline bool check_digit(u8 c) {
    return c >= '0' && c <= '9';
}

// Walks the text once without recursion, keeping one byte per open bracket on a stack. The state
// says what may come next: a value, a key, the first item of a container, or a separator. In
// {"a":[1]}, the key leads to a value, '[' is pushed, 1 leads to the separator state, ']' and '}'
// each pop, and depth 0 completes the document.
i32 gltf_json_check(const char* text, u32 length, Allocator* alloc) {
    const u8* s = (const u8*)text;
    u8* stack = (u8*)alloc->alloc(alloc->user, QV_GLTF_MAX_NESTING, 16, 1);
    if (!s || !stack) return 0;
    u32 depth = 0, i = 0, state = CHECK_VALUE;
    bool done = false;
    while (i < length) {
        u8 c = s[i];
        if (check_blank(c)) {
            ++i;
            continue;
        }
        // A complete root value ends the walk at the next non-blank byte; the loop at the end
        // decides whether that byte is acceptable.
        if (done) break;
        if (state == CHECK_AFTER) {
            if (c == ',' && depth) {
                // After a comma the state is a plain key or value, not the first-item variant, so
                // a closing bracket right behind it is refused: [1,] fails while [] passes.
                state = stack[depth - 1] == '{' ? CHECK_KEY : CHECK_VALUE;
                ++i;
            } else if ((c == ']' || c == '}') && depth && stack[depth - 1] == (c == ']' ? '[' : '{')) {
                --depth;
                ++i;
                if (!depth) done = true;
            } else {
                return 0;
            }
            continue;
        }
        bool key_position = state == CHECK_KEY || state == CHECK_OBJECT_FIRST;
        if ((state == CHECK_ARRAY_FIRST && c == ']') || (state == CHECK_OBJECT_FIRST && c == '}')) {
            // Depth is at least 1 here, since both first-item states are entered only by pushing a
            // bracket.
            --depth;
            ++i;
            state = CHECK_AFTER;
            if (!depth) done = true;
            continue;
        }
        if (c == '"') {
            ++i;
            while (i < length && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
            // An escape advances two bytes, so an escaped quote does not end the string. The step
            // can overshoot length when the text ends in an escape, and this test catches that as
            // well as a missing closing quote.
            if (i >= length) return 0;
            ++i;
            if (key_position) {
                while (i < length && check_blank(s[i])) ++i;
                // The colon is consumed together with its key, so no state of its own is needed
                // for it.
                if (i >= length || s[i] != ':') return 0;
                ++i;
                state = CHECK_VALUE;
            } else {
                state = CHECK_AFTER;
                if (!depth) done = true;
            }
            continue;
        }
        if (key_position) return 0;
        if (c == '[' || c == '{') {
            // Checked before the push, as the stack has exactly QV_GLTF_MAX_NESTING bytes.
            if (depth >= QV_GLTF_MAX_NESTING) return 0;
            stack[depth++] = c;
            ++i;
            state = c == '[' ? CHECK_ARRAY_FIRST : CHECK_OBJECT_FIRST;
            continue;
        }
        if (c == '-' || check_digit(c)) {
            if (c == '-') ++i;
            // A digit is required after the sign, after the point and after the exponent, so "-",
            // "1." and "1e+" are all refused.
            if (i >= length || !check_digit(s[i])) return 0;
            while (i < length && check_digit(s[i])) ++i;
            if (i < length && s[i] == '.') {
                ++i;
                if (i >= length || !check_digit(s[i])) return 0;
                while (i < length && check_digit(s[i])) ++i;
            }
            if (i < length && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < length && (s[i] == '+' || s[i] == '-')) ++i;
                if (i >= length || !check_digit(s[i])) return 0;
                while (i < length && check_digit(s[i])) ++i;
            }
        } else {
            const char* word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : nullptr;
            u32 n = word ? (u32)strlen(word) : 0;
            // The remaining length is compared first so that memcmp never reads past the text, for
            // example when it ends in "tr".
            if (!word || length - i < n || memcmp(s + i, word, n) != 0) return 0;
            i += n;
        }
        state = CHECK_AFTER;
        if (!depth) done = true;
    }
    if (!done) return 0;
    // Only blanks and NUL bytes may follow the root value, so padding behind the document is
    // tolerated but a second value is not.
    for (; i < length; ++i)
        if (!check_blank(s[i]) && s[i] != 0) return 0;
    return 1;
}

// ---- URIs ----

// A decoded external URI may only name a file at or below the document's folder.
static bool uri_stays_inside(const char* uri, u32 length) {
    // Empty names and absolute paths are refused up front; both slash kinds count as separators.
    if (length == 0 || uri[0] == '/' || uri[0] == '\\') return false;
    u32 start = 0;
    for (u32 i = 0; i <= length; ++i) {
        // A separator is imagined after the last character so the final segment is tested as well.
        // In "a/.." the loop reaches i = 4 with start = 2, finds the two dots and refuses, whereas
        // "a..b" passes.
        char c = i < length ? uri[i] : '/';
        if (c == 0 || c == ':') return false;  // embedded NUL, a scheme or a drive letter
        if (c != '/' && c != '\\') continue;
        if (i - start == 2 && uri[start] == '.' && uri[start + 1] == '.') return false;
        start = i + 1;
    }
    return true;
}

// Turns a URI into bytes in one of two ways: a data URI is decoded here, any other is
// percent-decoded, checked and handed to the resolver. The outputs are reset first, so the early
// failures leave null and 0. A null or empty URI fails without a log line.
i32 gltf_resolve_uri(const GltfResolver* resolver, const char* uri, const u8** data, u32* size, Allocator* alloc) {
    *data = nullptr;
    *size = 0;
    if (!uri || !uri[0]) return 0;
    if (strncmp(uri, "data:", 5) == 0) {
        // The text between "data:" and the first comma is not examined; the payload is treated as
        // base64 whatever it declares.
        const char* comma = strchr(uri, ',');
        if (!comma) {
            QV_LOG_ERROR("lib", "gltf: malformed data uri");
            return 0;
        }
        size_t n = strlen(comma + 1);
        if (n > QV_GLTF_DATA_URI_MAX) {
            QV_LOG_ERROR("lib", "gltf: data uri of % bytes exceeds the % byte limit", (u64)n, QV_GLTF_DATA_URI_MAX);
            return 0;
        }
        // The decoder stops at the first '=' and drops a lone trailing character, which would pass
        // text cut short or run together for a shorter buffer: the whole payload must be base64.
        const u8* text = (const u8*)comma + 1;
        size_t letters = 0, pads = 0;
        while (letters < n && base64_char_value(text[letters]) != 0xFFFFFFFFu) ++letters;
        while (letters + pads < n && text[letters + pads] == '=') ++pads;
        // Padding is optional but must be right if present. "QUI=" has 3 letters and 1 pad and
        // passes, as does "QUI"; "QQ=" fails because 3 is not a multiple of 4, and 5 letters fail
        // because one letter left over cannot hold a byte.
        if (letters + pads != n || pads > 2 || letters % 4 == 1 || (pads && n % 4 != 0)) {
            QV_LOG_ERROR("lib", "gltf: a data uri's payload is not base64");
            return 0;
        }
        // An upper bound on the decoded size: 8 characters give room for 9 bytes where at most 6
        // are needed, and the added group covers an unpadded tail.
        u64 capacity = ((u64)n / 4 + 1) * 3;
        u8* out = (u8*)gltf_alloc(alloc, capacity);
        u32 got = out ? base64_decode(comma + 1, (u32)n, out, (u32)capacity) : 0;
        // Zero stands for a failed allocation as well as a failed decode, so a payload that yields
        // no bytes counts as an error.
        if (!got) {
            QV_LOG_ERROR("lib", "gltf: failed to decode a base64 data uri");
            return 0;
        }
        *data = out;
        *size = got;
        return 1;
    }
    if (!resolver || !resolver->fn) {
        QV_LOG_ERROR("lib", "gltf: external uri '%' but no resolver was given", uri);
        return 0;
    }
    u32 n = (u32)strlen(uri), k = 0;
    // Decoding never lengthens the text, as three characters become one, so the URI's own length
    // plus one is enough.
    char* decoded = (char*)gltf_alloc(alloc, (u64)n + 1);
    if (!decoded) return 0;
    for (u32 i = 0; i < n; ++i) {
        // "my%20file.bin" becomes "my file.bin". A percent sign without two hex digits behind it
        // is kept literally.
        if (uri[i] == '%' && i + 2 < n && char_hex_value((char)uri[i + 1]) >= 0 &&
            char_hex_value((char)uri[i + 2]) >= 0) {
            decoded[k++] = (char)(char_hex_value((char)uri[i + 1]) * 16 + char_hex_value((char)uri[i + 2]));
            i += 2;
        } else {
            decoded[k++] = uri[i];
        }
    }
    // The check must follow the decoding, or "%2e%2e/" would hide a parent folder. It takes the
    // length k because a decoded "%00" would end a string scan early.
    if (!uri_stays_inside(decoded, k)) {
        QV_LOG_ERROR("lib", "gltf: uri '%' leaves the document's folder", uri);
        return 0;
    }
    return resolver->fn(resolver->user, decoded, data, size, alloc);
}

// The user pointer is the folder as a C string, with null meaning the current directory. The uri
// arrives already decoded and checked by gltf_resolve_uri, so it is joined to the folder as it
// stands.
i32 gltf_file_resolver(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc) {
    const char* folder = user ? (const char*)user : ".";
    String path = string_fmt(alloc, "%/%", FMT_ARGS(folder, uri));
    OsFileData file = path.value ? os_read_file(path.value, alloc) : OsFileData{};
    if (!file.ok) {
        QV_LOG_ERROR("lib", "gltf: missing external file %", path.value ? path.value : uri);
        return 0;
    }
    *data = (const u8*)file.data;
    *size = file.size;
    return 1;
}

// ---- Entries ----

i32 gltf_load_glb(const void* bytes, u32 size, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc) {
    memset(doc, 0, sizeof *doc);
    const u8* b = (const u8*)bytes;
    if (!b || size < 12) {
        QV_LOG_ERROR("lib", "glb too small for header");
        return 0;
    }
    if (load_le32(b) != GLTF_GLB_MAGIC) {
        QV_LOG_ERROR("lib", "invalid glb magic: %", load_le32(b));
        return 0;
    }
    if (load_le32(b + 4) != 2) {
        QV_LOG_ERROR("lib", "unsupported glb version: %", load_le32(b + 4));
        return 0;
    }
    // The length declared in the header bounds the chunk walk; bytes beyond it in a larger input
    // are ignored.
    u32 end = load_le32(b + 8);
    if (end > size) {
        QV_LOG_ERROR("lib", "glb length exceeds buffer");
        return 0;
    }
    // The minimum is the 12-byte header plus one 8-byte chunk header.
    if (end < 20) {
        QV_LOG_ERROR("lib", "glb missing json chunk");
        return 0;
    }
    const u8 *json = nullptr, *bin = nullptr;
    u32 json_length = 0, bin_length = 0;
    // The position is a u64, so adding a chunk length near 4 GiB cannot wrap around and slip under
    // the bounds test.
    for (u64 at = 12; at + 8 <= end;) {
        u32 length = load_le32(b + at), type = load_le32(b + at + 4);
        if (at + 8 + length > end) {
            QV_LOG_ERROR("lib", "glb chunk runs past the end of the file");
            return 0;
        }
        // The first chunk of each kind wins; repeated and unknown chunks are stepped over.
        if (type == GLTF_GLB_CHUNK_JSON && !json) {
            json = b + at + 8;
            json_length = length;
        } else if (type == GLTF_GLB_CHUNK_BIN && !bin) {
            bin = b + at + 8;
            bin_length = length;
        }
        // Chunks start on 4-byte boundaries: one at 12 with 5 bytes ends at 25, so the next is
        // looked for at 28.
        at = (at + 8 + length + 3) & ~3ull;
    }
    if (!json) {
        QV_LOG_ERROR("lib", "glb missing json chunk");
        return 0;
    }
    // Only the JSON is copied. The binary chunk is passed on as a pointer into the caller's bytes
    // and ends up in doc->data, so those bytes must outlive its use there.
    char* copy = (char*)gltf_alloc(alloc, (u64)json_length + 1);
    if (!copy) return 0;
    memcpy(copy, json, json_length);
    return gltf_load_document(copy, json_length, 1, bin, bin ? bin_length : 0, resolver, doc, alloc);
}

i32 gltf_load_glb_self_contained(const void* bytes, u32 size, GltfDocument* doc, Allocator* alloc) {
    // With no resolver function, data URIs and the binary chunk still work, but a buffer naming an
    // external file makes the load fail.
    GltfResolver none = {};
    return gltf_load_glb(bytes, size, &none, doc, alloc);
}

i32 gltf_load_text(const char* text, u32 length, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc) {
    memset(doc, 0, sizeof *doc);
    if (!text || !length) {
        QV_LOG_ERROR("lib", "gltf: empty document");
        return 0;
    }
    char* copy = (char*)gltf_alloc(alloc, (u64)length + 1);
    if (!copy) return 0;
    memcpy(copy, text, length);
    return gltf_load_document(copy, length, 0, nullptr, 0, resolver, doc, alloc);
}

i32 gltf_load_text_in_folder(const char* text, u32 length, const char* folder, GltfDocument* doc, Allocator* alloc) {
    // The resolver may live on the stack because it is used only during the call.
    GltfResolver files = {gltf_file_resolver, (void*)folder};
    return gltf_load_text(text, length, &files, doc, alloc);
}

// A buffer's record is its URI.
static const GltfMember buffer_members[] = {{"uri", GLTF_MEMBER_STRING, 0}};
// With no slot, each string pointer is written directly into the array. Other buffer keys,
// byteLength included, are skipped, so buffer sizes come from the resolved bytes.
static const GltfRecordReader buffer_reader = {sizeof(char*), 0, {buffer_members, QV_ARRAY_COUNT(buffer_members), 0}};

// Where a top-level array's records and their count land, in the document or (pass 1) its data.
struct SectionReader {
    const char* key;
    // Pass 1 sections land in GltfData and pass 2 sections in GltfDocument; the offsets below are
    // relative to that owner.
    i32 pass;
    const GltfRecordReader* reader;
    u32 records;                                 // offset of the records' pointer
    u32 count;                                   // offset of their u32 count
    void (*after)(GltfDocument* doc) = nullptr;  // once the section is read
};

#define DATA_SECTION(key, reader, records, count) \
    { key, 1, &reader, offsetof(GltfData, records), offsetof(GltfData, count) }
// The trailing arguments carry the optional after hook, which only nodes use.
#define DOC_SECTION(key, reader, records, count, ...) \
    { key, 2, &reader, offsetof(GltfDocument, records), offsetof(GltfDocument, count), __VA_ARGS__ }
// JSON members have no fixed order, so "meshes" may precede "accessors" in the text. Splitting the
// sections into two passes makes the accessors available regardless.
static const SectionReader sections[] = {
    DATA_SECTION("buffers", buffer_reader, buffer_uris, buffer_count),
    DATA_SECTION("bufferViews", gltf_view_reader, views, view_count),
    DATA_SECTION("accessors", gltf_accessor_reader, accessors, accessor_count),
    DOC_SECTION("meshes", gltf_mesh_reader, meshes, mesh_count),
    DOC_SECTION("textures", gltf_texture_reader, textures, texture_count),
    DOC_SECTION("samplers", gltf_sampler_reader, samplers, sampler_count),
    DOC_SECTION("images", gltf_image_reader, images, image_count),
    DOC_SECTION("materials", gltf_material_reader, materials, material_count),
    DOC_SECTION("nodes", gltf_node_reader, nodes, node_count, gltf_link_parents),
    DOC_SECTION("skins", gltf_skin_reader, skins, skin_count),
    DOC_SECTION("animations", gltf_animation_reader, animations, animation_count),
};
#undef DATA_SECTION
#undef DOC_SECTION

static void read_section(JsonReader* r, const SectionReader* s, GltfDocument* doc, GltfData* data, Allocator* alloc) {
    u8* owner = s->pass == 1 ? (u8*)data : (u8*)doc;
    GltfReadContext ctx = {data, alloc};
    void* records = gltf_read_records(r, s->reader, (u32*)(owner + s->count), nullptr, &ctx);
    memcpy(owner + s->records, &records, sizeof records);
    // Runs after the records pointer and count are stored, so the hook can work on the finished
    // section through doc.
    if (s->after) s->after(doc);
}

static i32 resolve_buffers(GltfData* data, i32 is_glb, const u8* bin, u32 bin_length, const GltfResolver* resolver,
                           Allocator* alloc) {
    // At least one slot exists even without a "buffers" array, giving a GLB's binary chunk a place
    // and letting the later size sum read slot 0.
    u32 slots = data->buffer_count ? data->buffer_count : 1;
    data->buffer_data = (const u8**)gltf_alloc(alloc, (u64)slots * sizeof(u8*));
    data->buffer_sizes = (u32*)gltf_alloc(alloc, (u64)slots * 4);
    if (!data->buffer_uris) data->buffer_uris = (char**)gltf_alloc(alloc, sizeof(char*));
    if (!data->buffer_data || !data->buffer_sizes || !data->buffer_uris) return 0;
    if (is_glb) {
        data->buffer_data[0] = bin;
        data->buffer_sizes[0] = bin ? bin_length : 0;
    }
    for (u32 i = 0; i < data->buffer_count; ++i) {
        const char* uri = data->buffer_uris[i];
        // In a GLB, the binary chunk takes precedence for buffer 0 even over a URI. With neither
        // chunk nor URI the slot stays empty without an error; with only a URI it is resolved like
        // the others.
        if (is_glb && i == 0 && (!uri || bin)) continue;
        if (!uri) {
            QV_LOG_ERROR("lib", "gltf: buffer % has no uri", i);
            return 0;
        }
        const u8* bytes = nullptr;
        u32 size = 0;
        if (!gltf_resolve_uri(resolver, uri, &bytes, &size, alloc)) {
            QV_LOG_ERROR("lib", "gltf: buffer % ('%') could not be resolved", i,
                         strncmp(uri, "data:", 5) == 0 ? "data uri" : uri);
            return 0;
        }
        data->buffer_data[i] = bytes;
        data->buffer_sizes[i] = size;
    }
    return 1;
}

// One pass over the top-level members; 0 after logging when the text ends or a key is malformed.
static i32 top_level_pass(JsonReader* r, u32 start, i32 pass, GltfDocument* doc, GltfData* data, Allocator* alloc) {
    // Each pass rewinds to the first top-level member, just past the root '{', and skips the
    // values of sections that belong to the other pass.
    r->pos = start;
    for (;;) {
        json_reader_skip_ws(r);
        if (r->pos >= r->len) {
            QV_LOG_ERROR("lib", "gltf: unexpected end of document while reading top-level keys");
            return 0;
        }
        if (json_reader_peek(r) == '}') return 1;
        char* key = json_reader_string(r);
        json_reader_skip_ws(r);
        if (!key || json_reader_peek(r) != ':') {
            QV_LOG_ERROR("lib", "gltf: malformed top-level key at byte %", r->pos);
            return 0;
        }
        json_reader_next_char(r);
        const SectionReader* section = nullptr;
        for (u32 i = 0; i < QV_ARRAY_COUNT(sections) && !section; ++i)
            if (sections[i].pass == pass && strcmp(key, sections[i].key) == 0) section = &sections[i];
        if (section)
            read_section(r, section, doc, data, alloc);
        else if (pass == 2 && strcmp(key, "extensionsUsed") == 0)
            doc->extensions_used.count = gltf_read_string_list(r, &doc->extensions_used.items, alloc);
        else if (pass == 2 && strcmp(key, "extensionsRequired") == 0)
            doc->extensions_required.count = gltf_read_string_list(r, &doc->extensions_required.items, alloc);
        else
            json_reader_skip_value(r);
        gltf_member_end(r);
    }
}

i32 gltf_load_document(const char* text, u32 length, i32 is_glb, const u8* bin, u32 bin_length,
                       const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc) {
    memset(doc, 0, sizeof *doc);
    // This must come first: the readers rely on balanced brackets and correct separators, and
    // gltf_member_end does not check for commas itself.
    if (!gltf_json_check(text, length, alloc)) {
        QV_LOG_ERROR("lib", "gltf: the json document is malformed or truncated");
        return 0;
    }
    JsonReader r;
    json_reader_init(&r, text, alloc);
    json_reader_skip_ws(&r);
    if (json_reader_peek(&r) != '{') {
        QV_LOG_ERROR("lib", "gltf: document does not begin with a json object");
        return 0;
    }
    json_reader_next_char(&r);
    json_reader_skip_ws(&r);
    u32 start = r.pos;
    GltfData data = {};
    // A null resolver becomes an empty one, which gltf_resolve_uri reports when an external URI
    // turns up.
    GltfResolver copy = resolver ? *resolver : GltfResolver{};
    if (!top_level_pass(&r, start, 1, doc, &data, alloc)) return 0;
    if (!resolve_buffers(&data, is_glb, bin, bin_length, &copy, alloc)) return 0;
    // The document's bytes: its text and every buffer slot (one at least: a GLB's binary chunk).
    u64 bytes = length;
    u32 slots = data.buffer_count ? data.buffer_count : 1;
    for (u32 i = 0; i < slots; ++i) bytes += data.buffer_sizes[i];
    // The decoding allowance grows with the bytes really supplied, so it can only be set once the
    // buffers are resolved, and it must be set before pass 2 decodes accessors.
    data.decode_left = QV_GLTF_DECODE_FLOOR + QV_GLTF_DECODE_RATIO * bytes;
    if (!top_level_pass(&r, start, 2, doc, &data, alloc)) return 0;
    // An error noted in the data while reading does not stop the pass, so it is tested here before
    // the document is accepted.
    if (data.error) {
        QV_LOG_ERROR("lib", "gltf: the document references data outside its buffers");
        return 0;
    }
    // During both passes the data is a local variable that the read context points to, so records
    // must not keep that pointer. The copy made here is the one that lasts.
    doc->data = (GltfData*)gltf_alloc(alloc, sizeof(GltfData));
    if (!doc->data) return 0;
    *doc->data = data;
    return gltf_validate(doc, alloc);
}

// ---- Text codes ----

u32 gltf_alpha_mode(const char* text) {
    // Null and unknown text both fall through to opaque, unlike the functions below, which return
    // a distinct unknown code.
    if (text && strcmp(text, "MASK") == 0) return GLTF_ALPHA_MASK;
    if (text && strcmp(text, "BLEND") == 0) return GLTF_ALPHA_BLEND;
    return GLTF_ALPHA_OPAQUE;
}

u32 gltf_channel_path(const char* text) {
    // The index is returned as the code, so the order of names is part of the contract: "rotation"
    // gives 1. Reordering them would silently change what stored channels mean.
    static const char* const names[] = {"translation", "rotation", "scale", "weights"};
    for (u32 i = 0; text && i < 4; ++i)
        if (strcmp(text, names[i]) == 0) return i;
    return GLTF_PATH_UNKNOWN;
}

u32 gltf_interpolation(const char* text) {
    static const char* const names[] = {"LINEAR", "STEP", "CUBICSPLINE"};
    for (u32 i = 0; text && i < 3; ++i)
        if (strcmp(text, names[i]) == 0) return i;
    return GLTF_INTERP_UNKNOWN;
}

u32 gltf_accessor_type(const char* text) {
    // Types outside this list, such as "MAT3", yield the unknown code, as does null, which the
    // loop condition stops before strcmp.
    static const char* const names[] = {"SCALAR", "VEC2", "VEC3", "VEC4", "MAT4"};
    for (u32 i = 0; text && i < 5; ++i)
        if (strcmp(text, names[i]) == 0) return i;
    return GLTF_TYPE_UNKNOWN;
}
