// Base64 encoding and decoding over caller buffers.
#include "lib/base64.h"

// Turns bytes into padded base64 text and back, keeping no state between calls. The encoder packs
// three bytes into a 24-bit group and looks up four 6-bit indices; the decoder maps characters
// back through base64_char_value and shifts them into an accumulator that gives up a byte whenever
// eight bits are there.
static const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

u32 base64_encode(const void* data, u32 length, char* out) {
    const u8* p = (const u8*)data;
    u32 n = 0, i = 0;
    for (; i + 3 <= length; i += 3) {
        u32 v = (u32)p[i] << 16 | (u32)p[i + 1] << 8 | p[i + 2];
        out[n++] = BASE64_ALPHABET[v >> 18];
        out[n++] = BASE64_ALPHABET[(v >> 12) & 63];
        out[n++] = BASE64_ALPHABET[(v >> 6) & 63];
        out[n++] = BASE64_ALPHABET[v & 63];
    }
    u32 rest = length - i;
    if (rest) {
        // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, indices 19
        // and 16, and so "TQ==".
        u32 v = (u32)p[i] << 16 | (rest == 2 ? (u32)p[i + 1] << 8 : 0);
        out[n++] = BASE64_ALPHABET[v >> 18];
        out[n++] = BASE64_ALPHABET[(v >> 12) & 63];
        out[n++] = rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
        out[n++] = '=';
    }
    out[n] = 0;
    return n;
}

u32 base64_char_value(u8 c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0xFFFFFFFFu;
}

u32 base64_decode(const char* text, u32 length, u8* out, u32 capacity) {
    u32 acc = 0, bits = 0, n = 0;
    for (u32 i = 0; i < length && text[i] != '='; i++) {
        u32 v = base64_char_value((u8)text[i]);
        if (v == 0xFFFFFFFFu) return 0;
        // At most 12 bits are waiting here, so the mask drops nothing but bits already written
        // out.
        acc = (acc << 6 | v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= capacity) return 0;
            out[n++] = (u8)(acc >> bits);
        }
    }
    return n;
}
