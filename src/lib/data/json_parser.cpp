// The cursor-style JSON reader: blanks, strings, numbers, literals, skipping and counting values.
#include "lib/data/json_parser.h"

#include <string.h>

#include "lib/data/json_scan.h"
#include "lib/memory.h"
#include "lib/simd_int.h"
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

// Bit i set for each of the 16 bytes at p that is a quote or a backslash.
static inline u32 quotes_and_backslashes(const u8* p) {
    V128 v = v128_load(p);
    V128 quote = v128_splat_u8('"'), backslash = v128_splat_u8('\\');
    V128 q = v128_cmpeq_i8(&v, &quote), b = v128_cmpeq_i8(&v, &backslash);
    V128 any = v128_or(&q, &b);
    return v128_movemask_u8(&any);
}

// The index of the first quote or backslash at or after i, or len. Sixteen bytes at a time while
// they lie inside the text (the bytes after its terminator may not be readable).
static inline u32 next_quote_or_backslash(const u8* text, u32 i, u32 len) {
    for (; i + 16 <= len; i += 16) {
        u32 hits = quotes_and_backslashes(text + i);
        if (hits) return i + (u32)__builtin_ctz(hits);
    }
    while (i < len && text[i] != '"' && text[i] != '\\') i++;
    return i;
}

// n bytes (n at most 16) by two overlapping moves, for the many short keys and values that a call
// to memcpy would cost more than the copy.
static inline void copy_short(char* out, const u8* src, u32 n) {
    if (n >= 8) {
        u64 head, tail;
        memcpy(&head, src, 8);
        memcpy(&tail, src + n - 8, 8);
        memcpy(out, &head, 8);
        memcpy(out + n - 8, &tail, 8);
    } else if (n >= 4) {
        u32 head, tail;
        memcpy(&head, src, 4);
        memcpy(&tail, src + n - 4, 4);
        memcpy(out, &head, 4);
        memcpy(out + n - 4, &tail, 4);
    } else if (n) {
        out[0] = (char)src[0];
        out[n / 2] = (char)src[n / 2];
        out[n - 1] = (char)src[n - 1];
    }
}

char* json_reader_string(JsonReader* reader) {
    json_reader_skip_ws(reader);
    if (reader->pos >= reader->len || at(reader, reader->pos) != '"') return nullptr;
    // Count first so the copy is one allocation of the exact size: the runs between escapes are
    // found a block at a time, and each escape stands for one byte.
    const u8* text = (const u8*)reader->text;
    u32 len = reader->len;
    u32 start = reader->pos + 1;
    u32 i = start;
    u32 n = 0;
    u32 escapes = 0;
    for (;;) {
        u32 j = next_quote_or_backslash(text, i, len);
        n += j - i;
        if (j >= len || (text[j] == '\\' && j + 1 >= len)) {
            reader->pos = len;
            return nullptr;
        }
        if (text[j] == '"') {
            i = j;
            break;
        }
        i = j + 2;
        n++;
        escapes++;
    }
    reader->pos = i + 1;
    // Every byte of the copy is written, so it need not come zeroed, and a string needs no
    // alignment: short keys and values pack densely, which a large document's walk feels.
    char* out = (char*)reader->alloc->alloc(reader->alloc->user, (u64)n + 1, 1, 0);
    if (!out) return nullptr;
    if (!escapes) {
        if (n <= 16)
            copy_short(out, text + start, n);
        else
            memcpy(out, text + start, n);
        out[n] = 0;
        return out;
    }
    u32 o = 0;
    for (u32 j = start; j < i;) {
        const u8* slash = (const u8*)memchr(text + j, '\\', i - j);
        u32 run = slash ? (u32)(slash - text) - j : i - j;
        memcpy(out + o, text + j, run);
        o += run;
        j += run;
        if (j < i && text[j + 1] == 'u') {
            // \uXXXX (a pair of them for a character past the first plane) becomes the character's
            // UTF-8, never longer than the escape counted above: 6 bytes give at most 3, 12 give 4.
            // \u0000 has no place in a terminated copy, which it would cut short.
            u32 cp = 0, used = json_unicode_escape((const char*)text + j, i - j, &cp);
            if (!used || cp == 0) {
                reader->pos = j;
                return nullptr;
            }
            o += utf8_encode(cp, out + o);
            j += used;
        } else if (j < i) {
            out[o++] = decode_escape(text[j + 1]);
            j += 2;
        }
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

// The digits are gathered as they are scanned, as parse_f64 would gather them from the token.
f64 json_reader_number(JsonReader* reader) {
    json_reader_skip_ws(reader);
    const char* text = reader->text;
    u32 i = reader->pos;
    u32 len = reader->len;
    f64 sign = 1;
    if (i < len && text[i] == '-') i++, sign = -1;
    u32 after_sign = i;
    DecimalDigits d = {};
    i = decimal_digits_scan(text, i, len, &d);
    if (d.digits == 0) {
        // No number: only the blanks and a minus sign are taken.
        reader->pos = after_sign;
        return 0.0;
    }
    reader->pos = decimal_exponent_scan(text, i, len, &d);
    return f64_from_decimal(d.mantissa, d.exponent, sign);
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
