// json_scan.cpp: the JSON member scanner, string unescaping and base64url.
#include "lib/data/json_scan.h"

#include <string.h>

#include "lib/memory.h"
#include "lib/utf8.h"

static bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void json_scan_skip_ws(JsonScan* scan) {
    while (scan->position < scan->length && is_ws(scan->text[scan->position])) scan->position++;
}

i32 json_scan_at_end(JsonScan* scan) {
    json_scan_skip_ws(scan);
    return scan->position >= scan->length ? 1 : 0;
}

i32 json_scan_expect(JsonScan* scan, char c) {
    json_scan_skip_ws(scan);
    if (scan->position >= scan->length || scan->text[scan->position] != c) return 0;
    scan->position++;
    return 1;
}

static i32 begin_with(JsonScan* scan, const char* text, u32 length, char open) {
    scan->text = text;
    scan->length = text ? length : 0;
    scan->position = 0;
    return json_scan_expect(scan, open);
}

i32 json_scan_begin(JsonScan* scan, const char* text, u32 length) {
    return begin_with(scan, text, length, '{');
}

i32 json_scan_begin_array(JsonScan* scan, const char* text, u32 length) {
    return begin_with(scan, text, length, '[');
}

// From just after an opening quote to just after the closing one.
static i32 pass_string(JsonScan* scan) {
    while (scan->position < scan->length) {
        u8 c = (u8)scan->text[scan->position++];
        if (c == '"') return 1;
        if (c < 0x20) return 0;
        if (c == '\\') {
            if (scan->position >= scan->length) return 0;
            scan->position++;
        }
    }
    return 0;
}

i32 json_scan_string_span(JsonScan* scan, u32* start, u32* end) {
    if (scan->position >= scan->length || scan->text[scan->position] != '"') return 0;
    scan->position++;
    *start = scan->position;
    if (!pass_string(scan)) return 0;
    *end = scan->position - 1;
    return 1;
}

i32 json_scan_skip_value(JsonScan* scan) {
    json_scan_skip_ws(scan);
    if (scan->position >= scan->length) return 0;
    char c = scan->text[scan->position];
    if (c == '"') {
        scan->position++;
        return pass_string(scan);
    }
    if (c == '{' || c == '[') {
        u32 depth = 0;
        while (scan->position < scan->length) {
            char d = scan->text[scan->position++];
            if (d == '"') {
                if (!pass_string(scan)) return 0;
            } else if (d == '{' || d == '[') {
                depth++;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return 1;
            }
        }
        return 0;
    }
    u32 start = scan->position;
    while (scan->position < scan->length) {
        char d = scan->text[scan->position];
        if (is_ws(d) || d == ',' || d == ']' || d == '}') break;
        scan->position++;
    }
    return scan->position > start && scan->position < scan->length ? 1 : 0;
}

static u32 integer_kind(const char* p, u32 n, i64* out) {
    u32 i = 0;
    bool negative = n && p[0] == '-';
    if (negative) i = 1;
    if (n - i < 1 || n - i > 15) return JSON_SCAN_OTHER;
    i64 v = 0;
    for (; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return JSON_SCAN_OTHER;
        v = v * 10 + (p[i] - '0');
    }
    *out = negative ? -v : v;
    return JSON_SCAN_INTEGER;
}

i32 json_scan_next(JsonScan* scan, i32 first, Allocator* alloc, JsonScanMember* out, i32* error) {
    *error = 0;
    memset(out, 0, sizeof *out);
    if (json_scan_expect(scan, '}')) return 0;
    if ((!first && !json_scan_expect(scan, ',')) || !json_scan_expect(scan, '"')) {
        *error = 1;
        return 0;
    }
    u32 key_start = scan->position;
    if (!pass_string(scan)) {
        *error = 1;
        return 0;
    }
    u32 key_len = 0;
    char* key = json_unescape(scan->text + key_start, scan->position - 1 - key_start, alloc, &key_len);
    if (!key || !json_scan_expect(scan, ':')) {
        *error = 1;
        return 0;
    }
    out->key = String{key, key_len};
    json_scan_skip_ws(scan);
    if (scan->position < scan->length && scan->text[scan->position] == '"') {
        out->kind = JSON_SCAN_STRING;
        if (!json_scan_string_span(scan, &out->value_start, &out->value_end)) {
            *error = 1;
            return 0;
        }
        return 1;
    }
    out->value_start = scan->position;
    if (!json_scan_skip_value(scan)) {
        *error = 1;
        return 0;
    }
    out->value_end = scan->position;
    out->kind = integer_kind(scan->text + out->value_start, out->value_end - out->value_start, &out->integer);
    return 1;
}

i32 json_scan_next_member(JsonScan* scan, i32 first, Allocator* alloc, JsonScanMember* out, i32* error) {
    return json_scan_next(scan, first, alloc, out, error);
}

i32 json_scan_next_element(JsonScan* scan, i32 first, u32* start, u32* end, i32* error) {
    *error = 0;
    if (json_scan_expect(scan, ']')) return 0;
    if (!first && !json_scan_expect(scan, ',')) {
        *error = 1;
        return 0;
    }
    json_scan_skip_ws(scan);
    *start = scan->position;
    if (!json_scan_skip_value(scan)) {
        *error = 1;
        return 0;
    }
    *end = scan->position;
    return 1;
}

i32 json_scan_member_text(const char* text, const JsonScanMember* member, Allocator* alloc, String* out) {
    if (member->kind != JSON_SCAN_STRING) return 0;
    u32 len = 0;
    char* s = json_unescape(text + member->value_start, member->value_end - member->value_start, alloc, &len);
    if (!s) return 0;
    *out = String{s, len};
    return 1;
}

i32 json_scan_string(const JsonScan* scan, const JsonScanMember* member, Allocator* alloc, String* out) {
    return json_scan_member_text(scan->text, member, alloc, out);
}

u8* json_scan_member_base64url(const char* text, const JsonScanMember* member, Allocator* alloc, u32* out_len) {
    *out_len = 0;
    if (member->kind != JSON_SCAN_STRING) return nullptr;
    u32 len = member->value_end - member->value_start;
    u32 cap = len * 3 / 4 + 1;
    u8* out = (u8*)alloc->alloc(alloc->user, cap, 1, 1);
    if (!out) return nullptr;
    *out_len = base64url_decode(text + member->value_start, len, out, cap);
    return *out_len ? out : nullptr;
}

// ---- Unescaping ----

static i32 hex4(const char* p, u32* out) {
    u32 v = 0;
    for (u32 i = 0; i < 4; i++) {
        char c = p[i];
        u32 d = c >= '0' && c <= '9'   ? (u32)(c - '0')
                : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? (u32)(c - 'A' + 10)
                                       : 16u;
        if (d == 16) return 0;
        v = v << 4 | d;
    }
    *out = v;
    return 1;
}

u32 json_unicode_escape(const char* raw, u32 length, u32* code_point) {
    u32 cp = 0;
    if (length < 6 || raw[0] != '\\' || raw[1] != 'u' || !hex4(raw + 2, &cp)) return 0;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
    if (cp < 0xD800 || cp > 0xDBFF) {
        *code_point = cp;
        return 6;
    }
    u32 low = 0;
    if (length < 12 || raw[6] != '\\' || raw[7] != 'u' || !hex4(raw + 8, &low) || low < 0xDC00 || low > 0xDFFF)
        return 0;
    *code_point = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    return 12;
}

char* json_unescape(const char* raw, u32 length, Allocator* alloc, u32* out_length) {
    char* out = (char*)alloc->alloc(alloc->user, (u64)length + 1, 1, 1);
    if (!out) return nullptr;
    u32 n = 0;
    for (u32 i = 0; i < length;) {
        char c = raw[i++];
        if (c != '\\') {
            out[n++] = c;
            continue;
        }
        if (i >= length) return nullptr;
        char e = raw[i++];
        const char* plain = strchr("\"/\\bfnrt", e);
        if (e && plain) {
            static const char decoded[] = "\"/\\\b\f\n\r\t";
            out[n++] = decoded[plain - "\"/\\bfnrt"];
            continue;
        }
        u32 cp = 0;
        u32 used = e == 'u' ? json_unicode_escape(raw + i - 2, length - (i - 2), &cp) : 0;
        if (!used) return nullptr;
        i += used - 2;
        // Every escape is at least as long as the UTF-8 it becomes: \uXXXX (6) gives at most 3
        // bytes, a pair (12) gives 4.
        n += utf8_encode(cp, out + n);
    }
    out[n] = 0;
    if (out_length) *out_length = n;
    return out;
}

// ---- base64url ----

static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

i32 base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

u32 base64url_encode(const void* bytes, u32 count, char* out) {
    const u8* p = (const u8*)bytes;
    u32 n = 0, bits = 0, acc = 0;
    for (u32 i = 0; i < count; i++) {
        acc = acc << 8 | p[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out[n++] = k_alphabet[(acc >> bits) & 63];
        }
    }
    if (bits) out[n++] = k_alphabet[(acc << (6 - bits)) & 63];
    return n;
}

u32 base64url_decode(const char* text, u32 length, u8* out, u32 capacity) {
    if (length == 0 || length % 4 == 1 || capacity < (u64)length * 3 / 4) return 0;
    u32 n = 0, bits = 0, acc = 0;
    for (u32 i = 0; i < length; i++) {
        i32 v = base64url_value(text[i]);
        if (v < 0) return 0;
        acc = (acc << 6 | (u32)v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (u8)(acc >> bits);
        }
    }
    if (acc & ((1u << bits) - 1)) return 0;
    return n;
}
