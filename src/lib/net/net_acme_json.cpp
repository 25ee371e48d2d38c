// net_acme_json.cpp: the ACME client's JSON reader (skip, find a member, walk an array, decode a
// string) over spans of the authority's answers, and base64url. Every read is bounded by its span
// and nesting stops at depth 32, so any bytes are safe input.
#include <string.h>

#include "lib/net/net_acme.h"

static bool net_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns end when only blanks remain, so callers test p >= end before they read the byte.
const char* net_json_skip_ws(const char* p, const char* end) {
    while (p < end && net_json_blank(*p)) p++;
    return p;
}

// Past the closing quote of the string starting at p (a quote), or null.
static const char* net_json_skip_string(const char* p, const char* end) {
    for (p++; p < end; p++) {
        // The byte after a backslash is stepped over unread, so an escaped quote does not end the
        // string. A backslash as the last byte runs the loop out and gives null.
        if (*p == '\\') {
            p++;
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return nullptr;
}

// Returns the position just past one value, or null when it is cut short, malformed or nested too
// deep. It recurses for keys and members with depth + 1, which bounds the stack however many
// brackets the input opens.
const char* net_json_skip(const char* p, const char* end, u32 depth) {
    p = net_json_skip_ws(p, end);
    if (p >= end || depth > 32) return nullptr;
    char open = *p;
    if (open == '"') return net_json_skip_string(p, end);
    if (open == '{' || open == '[') {
        char close = open == '{' ? '}' : ']';
        p = net_json_skip_ws(p + 1, end);
        // Empty containers end here, because the loop below requires a value first. That also
        // rejects a trailing comma: in [1,] the skip after the comma meets ']' and returns null.
        if (p < end && *p == close) return p + 1;
        for (;;) {
            if (open == '{') {
                p = net_json_skip(p, end, depth + 1);  // the key, skipped like any value
                if (!p) return nullptr;
                p = net_json_skip_ws(p, end);
                if (p >= end || *p != ':') return nullptr;
                p++;
            }
            p = net_json_skip(p, end, depth + 1);
            if (!p) return nullptr;
            p = net_json_skip_ws(p, end);
            if (p >= end) return nullptr;
            if (*p == close) return p + 1;
            if (*p != ',') return nullptr;
            p++;
        }
    }
    // Numbers, true, false and null are taken as a run of bytes up to a blank, comma or closing
    // bracket; their spelling is not checked. An empty run means a value is absent and fails.
    const char* start = p;
    while (p < end && !net_json_blank(*p) && *p != ',' && *p != '}' && *p != ']') p++;
    return p > start ? p : nullptr;
}

// Looks only at the object's own members, since nested values are skipped whole. The first of
// duplicate names wins, and nothing after it is checked. On false, out is left untouched; the span
// found points into the object's text and copies nothing.
bool net_json_find(NetJsonSpan object, const char* name, NetJsonSpan* out) {
    const char* end = object.text + object.length;
    const char* p = net_json_skip_ws(object.text, end);
    if (p >= end || *p != '{') return false;
    p++;
    u64 name_length = strlen(name);
    for (;;) {
        p = net_json_skip_ws(p, end);
        // An empty object also leaves here, as '}' is not a quote.
        if (p >= end || *p != '"') return false;
        const char* key = p;
        p = net_json_skip(p, end, 1);
        if (!p) return false;
        const char* key_end = p;
        p = net_json_skip_ws(p, end);
        if (p >= end || *p != ':') return false;
        p = net_json_skip_ws(p + 1, end);
        const char* value = p;
        p = net_json_skip(p, end, 1);
        if (!p) return false;
        // The key's raw bytes between its quotes; escapes are not decoded.
        if ((u64)(key_end - key - 2) == name_length && memcmp(key + 1, name, name_length) == 0) {
            *out = {value, (u32)(p - value), 0};
            return true;
        }
        p = net_json_skip_ws(p, end);
        if (p >= end || *p != ',') return false;
        p++;
    }
}

// position is a byte offset into the array's text: 0 starts the walk, and afterwards it is the end
// of the last element. For [1,2] the calls give 1 with position 2, then 2 with position 4, then
// false at ']'. Malformed input gives false too, so a caller can't tell it from the end.
bool net_json_array_next(NetJsonSpan array, u32* position, NetJsonSpan* out) {
    const char* end = array.text + array.length;
    const char* p = array.text + *position;
    if (p > end) return false;
    if (*position == 0) {
        p = net_json_skip_ws(p, end);
        if (p >= end || *p != '[') return false;
        p = net_json_skip_ws(p + 1, end);
    } else {
        p = net_json_skip_ws(p, end);
        if (p < end && *p == ',') p = net_json_skip_ws(p + 1, end);
    }
    if (p >= end || *p == ']') return false;
    const char* value_end = net_json_skip(p, end, 1);
    if (!value_end) return false;
    *out = {p, (u32)(value_end - p), 0};
    *position = (u32)(value_end - array.text);
    return true;
}

static i32 net_json_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* net_json_string(NetJsonSpan s, Allocator* a) {
    if (s.length < 2 || s.text[0] != '"' || s.text[s.length - 1] != '"') return nullptr;
    // The span's length is enough: the two quotes are not copied, which leaves room for the
    // terminator, and escapes only shrink.
    char* out = (char*)a->alloc(a->user, s.length, 1, 0);
    u32 n = 0;
    for (u32 i = 1; i + 1 < s.length; i++) {
        char c = s.text[i];
        // A backslash right before the closing quote has nothing to escape and is copied as it is.
        if (c != '\\' || i + 2 >= s.length) {
            out[n++] = c;
            continue;
        }
        c = s.text[++i];
        switch (c) {
            case 'b':
                out[n++] = '\b';
                break;
            case 'f':
                out[n++] = '\f';
                break;
            case 'n':
                out[n++] = '\n';
                break;
            case 'r':
                out[n++] = '\r';
                break;
            case 't':
                out[n++] = '\t';
                break;
            case 'u': {
                // Only \u00XX: the one byte it names.
                if (i + 4 >= s.length - 1 || s.text[i + 1] != '0' || s.text[i + 2] != '0') {
                    a->free(a->user, out);
                    return nullptr;
                }
                i32 hi = net_json_hex(s.text[i + 3]), lo = net_json_hex(s.text[i + 4]);
                if (hi < 0 || lo < 0) {
                    a->free(a->user, out);
                    return nullptr;
                }
                out[n++] = (char)(hi * 16 + lo);
                // Lands on the last hex digit; the loop's own step then moves past it.
                i += 4;
                break;
            }
            // Covers the escaped quote, backslash and slash; an unknown escape keeps its character
            // and loses the backslash.
            default:
                out[n++] = c;
                break;
        }
    }
    out[n] = 0;
    return out;
}

// Null stands alike for a missing member, a value that is not a string and a string that can't be
// decoded.
char* net_json_get_string(NetJsonSpan object, const char* name, Allocator* a) {
    NetJsonSpan value;
    return net_json_find(object, name, &value) ? net_json_string(value, a) : nullptr;
}

u32 net_base64url(const u8* bytes, u32 length, char* out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    u32 n = 0;
    u32 i = 0;
    // Each three bytes become four characters of 6 bits, so 32 bytes give 40 characters here and 3
    // from the two left over, 43 before the terminator.
    for (; i + 3 <= length; i += 3) {
        u32 v = (u32)bytes[i] << 16 | (u32)bytes[i + 1] << 8 | bytes[i + 2];
        out[n++] = alphabet[v >> 18];
        out[n++] = alphabet[(v >> 12) & 63];
        out[n++] = alphabet[(v >> 6) & 63];
        out[n++] = alphabet[v & 63];
    }
    // One leftover byte gives two characters, its low bits padded with zeros: 0xFF becomes indexes
    // 63 and 48, "_w".
    if (length - i == 1) {
        u32 v = (u32)bytes[i] << 16;
        out[n++] = alphabet[v >> 18];
        out[n++] = alphabet[(v >> 12) & 63];
    } else if (length - i == 2) {
        u32 v = (u32)bytes[i] << 16 | (u32)bytes[i + 1] << 8;
        out[n++] = alphabet[v >> 18];
        out[n++] = alphabet[(v >> 12) & 63];
        out[n++] = alphabet[(v >> 6) & 63];
    }
    out[n] = 0;
    return n;
}
