// Base-16 text of byte strings. See netcode_hex.h for the contract.
#include "engine/netcode/netcode_hex.h"

// Converts between bytes and pairs of hex digits. netcode_hex_decode_exact puts a strict length
// check in front of netcode_hex_decode, and netcode_hex_encode puts a capacity check and a
// terminator around netcode_hex_write.
static const char HEX_DIGITS[] = "0123456789abcdef";

i32 netcode_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

u32 netcode_hex_decode(const char* text, u8* out, u32 out_capacity) {
    if (!text) return 0;
    u64 length = 0;
    while (text[length]) length++;
    if (length & 1) return 0;
    u64 n = length / 2;
    if (n > out_capacity) return 0;
    for (u64 i = 0; i < n; i++) {
        i32 hi = netcode_hex_digit(text[2 * i]);
        i32 lo = netcode_hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = (u8)(hi << 4 | lo);
    }
    return (u32)n;
}

void netcode_hex_write(const void* data, u32 data_len, char* out) {
    const u8* p = (const u8*)data;
    for (u32 i = 0; i < data_len; i++) {
        out[2 * i] = HEX_DIGITS[p[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[p[i] & 15];
    }
}

u32 netcode_hex_encode(const void* data, u32 data_len, char* out, u32 out_capacity) {
    // Doubling in 64 bits keeps a large data_len from wrapping to a small size that would pass.
    if ((u64)out_capacity < 2 * (u64)data_len + 1) return 0;
    netcode_hex_write(data, data_len, out);
    out[2 * (u64)data_len] = 0;
    return 2 * data_len;
}

u32 netcode_hex_decode_exact(const char* text, u8* out, u32 n) {
    if (!text) return 0;
    // The count stops at 2 * n + 1, enough to reject a long text without walking to its end.
    u64 length = 0;
    while (text[length] && length <= 2 * (u64)n) length++;
    if (length != 2 * (u64)n) return 0;
    // With n = 0 an empty text gives 1, since the decoded 0 equals n.
    return netcode_hex_decode(text, out, n) == n ? 1 : 0;
}
