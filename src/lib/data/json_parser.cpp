// The cursor-style JSON reader: blanks, strings, numbers, literals, skipping and counting values.
#include "lib/data/json_parser.h"

#include <string.h>

#include "lib/memory.h"
#include "lib/utf8.h"
#include "os/os_log.h"

void json_reader_init(JsonReader* reader, const char* text, Allocator* alloc) {
    size_t n = text ? strlen(text) : 0;
    reader->text = text ? text : "";
    reader->pos = 0;
    reader->len = n >= 0xFFFFFFFFu ? 0xFFFFFFFEu : (u32)n;
    reader->alloc = alloc;
}

static inline u8 at(const JsonReader* r, u32 i) {
    return (u8)r->text[i];
}

i32 json_reader_peek(const JsonReader* reader) {
    return reader->pos < reader->len ? at(reader, reader->pos) : 0;
}

i32 json_reader_next_char(JsonReader* reader) {
    if (reader->pos >= reader->len) return 0;
    return at(reader, reader->pos++);
}

void json_reader_skip_ws(JsonReader* reader) {
    while (reader->pos < reader->len && char_is_space((char)at(reader, reader->pos))) reader->pos++;
}

i32 json_reader_at_end(JsonReader* reader) {
    json_reader_skip_ws(reader);
    return reader->pos >= reader->len ? 1 : 0;
}

i32 json_reader_expect(JsonReader* reader, char c) {
    json_reader_skip_ws(reader);
    if (reader->pos >= reader->len || at(reader, reader->pos) != (u8)c) return 0;
    reader->pos++;
    return 1;
}

i32 json_reader_expect_object(JsonReader* reader) {
    return json_reader_expect(reader, '{');
}
i32 json_reader_expect_object_end(JsonReader* reader) {
    return json_reader_expect(reader, '}');
}
i32 json_reader_expect_colon(JsonReader* reader) {
    return json_reader_expect(reader, ':');
}
i32 json_reader_expect_comma(JsonReader* reader) {
    return json_reader_expect(reader, ',');
}

static char decode_escape(u8 c) {
    switch (c) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        default:
            return (char)c;  // '"', '/', '\\' and any other byte stand for themselves
    }
}

char* json_reader_string(JsonReader* reader) {
    json_reader_skip_ws(reader);
    if (reader->pos >= reader->len || at(reader, reader->pos) != '"') return nullptr;
    // Count first so the copy is one allocation of the exact size.
    u32 start = reader->pos + 1;
    u32 i = start;
    u32 n = 0;
    for (;;) {
        if (i >= reader->len) {
            reader->pos = reader->len;
            return nullptr;
        }
        u8 c = at(reader, i);
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= reader->len) {
                reader->pos = reader->len;
                return nullptr;
            }
            i += 2;
        } else {
            i += 1;
        }
        n++;
    }
    reader->pos = i + 1;
    char* out = (char*)reader->alloc->alloc(reader->alloc->user, (u64)n + 1, 16, 1);
    if (!out) return nullptr;
    u32 o = 0;
    for (u32 j = start; j < i; j++) {
        u8 c = at(reader, j);
        if (c == '\\') c = (u8)decode_escape(at(reader, ++j));
        out[o++] = (char)c;
    }
    out[o] = 0;
    return out;
}

char* json_reader_expect_key(JsonReader* reader, const char* key) {
    char* s = json_reader_string(reader);
    if (s && strcmp(s, key) == 0) return s;
    QV_LOG_ERROR("lib", "Expected specific key");
    return nullptr;
}

f64 json_reader_number(JsonReader* reader) {
    json_reader_skip_ws(reader);
    u32 start = reader->pos;
    u32 i = start;
    u32 len = reader->len;
    if (i < len && at(reader, i) == '-') i++;
    u32 after_sign = i;
    u32 digits = 0;
    while (i < len && char_is_digit((char)at(reader, i))) i++, digits++;
    if (i < len && at(reader, i) == '.') {
        i++;
        while (i < len && char_is_digit((char)at(reader, i))) i++, digits++;
    }
    if (digits == 0) {
        // No number: only the blanks and a minus sign are taken.
        reader->pos = after_sign;
        return 0.0;
    }
    if (i < len && (at(reader, i) == 'e' || at(reader, i) == 'E')) {
        i++;
        if (i < len && (at(reader, i) == '+' || at(reader, i) == '-')) i++;
        while (i < len && char_is_digit((char)at(reader, i))) i++;
    }
    reader->pos = i;
    // The token is bounded by i, so the parser never looks past it.
    return parse_f64(reader->text + start, i - start);
}

static i32 text_has(const JsonReader* r, const char* word, u32 n) {
    return r->len - r->pos >= n && memcmp(r->text + r->pos, word, n) == 0;
}

i32 json_reader_bool(JsonReader* reader) {
    json_reader_skip_ws(reader);
    if (text_has(reader, "true", 4)) {
        reader->pos += 4;
        return 1;
    }
    if (text_has(reader, "false", 5)) {
        reader->pos += 5;
        return 0;
    }
    QV_LOG_ERROR("lib", "Expected boolean value");
    return JSON_READER_NOT_BOOL;
}

i32 json_reader_null(JsonReader* reader) {
    json_reader_skip_ws(reader);
    if (text_has(reader, "null", 4)) {
        reader->pos += 4;
        return 1;
    }
    QV_LOG_ERROR("lib", "Expected null value");
    return 0;
}

// One value at nesting level `depth` (0 outside any bracket). Arrays and objects recurse once per
// level, so the depth bound is what keeps hostile text from exhausting the stack.
static void skip_value_at(JsonReader* r, u32 depth) {
    json_reader_skip_ws(r);
    if (r->pos >= r->len) return;
    u8 c = at(r, r->pos);
    if ((c == '[' || c == '{') && depth >= QV_JSON_MAX_DEPTH) {
        QV_LOG_ERROR("lib", "JSON value nested deeper than % levels at byte %", QV_JSON_MAX_DEPTH, r->pos);
        return;
    }
    switch (c) {
        case '"':
            (void)json_reader_string(r);
            return;
        case '[': {
            r->pos++;
            if (json_reader_expect(r, ']')) return;
            for (;;) {
                skip_value_at(r, depth + 1);
                if (json_reader_at_end(r)) return;
                if (at(r, r->pos) != ',') break;
                r->pos++;
            }
            json_reader_expect(r, ']');
            return;
        }
        case '{': {
            r->pos++;
            if (json_reader_expect(r, '}')) return;
            for (;;) {
                (void)json_reader_string(r);
                json_reader_expect(r, ':');
                skip_value_at(r, depth + 1);
                if (json_reader_at_end(r)) return;
                if (at(r, r->pos) != ',') break;
                r->pos++;
            }
            json_reader_expect(r, '}');
            return;
        }
        case 't':
        case 'f':
            (void)json_reader_bool(r);
            return;
        case 'n':
            (void)json_reader_null(r);
            return;
        default:
            (void)json_reader_number(r);
            return;
    }
}

void json_reader_skip_value(JsonReader* reader) {
    skip_value_at(reader, 0);
}

char* json_reader_raw_value(JsonReader* reader, Allocator* alloc) {
    json_reader_skip_ws(reader);
    u32 start = reader->pos;
    json_reader_skip_value(reader);
    u32 n = reader->pos - start;
    char* out = (char*)alloc->alloc(alloc->user, (u64)n + 1, 16, 1);
    if (!out) return nullptr;
    memcpy(out, reader->text + start, n);
    out[n] = 0;
    return out;
}

// Counts the values of the array at pos; *closed tells whether they ended with ']'. pos is
// restored.
static u32 count_array(JsonReader* r, i32* is_array, i32* closed) {
    u32 saved = r->pos;
    u32 count = 0;
    *is_array = 0;
    *closed = 0;
    if (json_reader_expect(r, '[')) {
        *is_array = 1;
        if (json_reader_expect(r, ']')) {
            *closed = 1;
        } else {
            for (;;) {
                skip_value_at(r, 1);
                count++;
                if (json_reader_at_end(r)) break;
                u8 c = at(r, r->pos);
                if (c == ']') {
                    *closed = 1;
                    break;
                }
                if (c != ',') break;
                r->pos++;
            }
        }
    }
    r->pos = saved;
    return count;
}

u32 json_reader_array_len(JsonReader* reader) {
    i32 is_array, closed;
    return count_array(reader, &is_array, &closed);
}

i32 json_reader_peek_array(JsonReader* reader, u32* count) {
    i32 is_array, closed;
    u32 n = count_array(reader, &is_array, &closed);
    if (!is_array || !closed) return 0;
    *count = n;
    return 1;
}
