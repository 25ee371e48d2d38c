// Radiance HDR header reading and the sizes derived from it.
#include "lib/image/hdr.h"

#include <string.h>

// Parses the start of a Radiance file held in memory: hdr_read_header checks the signature, walks
// the text lines up to the blank one and turns the resolution line into a size, axis flags and the
// offset of the first scanline. The scanline and working-set sizes are computed from that filled
// HdrHeader alone, so they need a successful read first. Failures are fixed texts passed out
// through hdr_fail, which keeps a text already in *error and returns 0 for the caller to pass on.
static u32 hdr_fail(const char** error, const char* text) {
    if (error && !*error) *error = text;
    return 0;
}

u32 hdr_has_signature(const void* data, u64 len) {
    const u8* p = (const u8*)data;
    return len >= 2 && p[0] == '#' && p[1] == '?';
}

u32 hdr_is_space(u8 c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Stops at the first non-digit and ignores the rest, so " 600 +" gives 600; text without digits
// gives 0, which hdr_read_header refuses as a size. The range is tested after each digit, so value
// stays far inside an i64.
i64 hdr_parse_int(const char* text, const char* end) {
    const char* p = text;
    while (p < end && hdr_is_space((u8)*p)) p++;
    i64 sign = 1;
    if (p < end && (*p == '+' || *p == '-')) {
        if (*p == '-') sign = -1;
        p++;
    }
    i64 value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > 2147483647) return 0;
        p++;
    }
    return sign * value;
}

// Scanlines run along the axis named second: "-Y 600 +X 800" has 600 scanlines of 800 pixels, "+X
// 800 -Y 600" has 800 of 600.
u64 hdr_scanline_length(const HdrHeader* h) {
    return (h->flags & HDR_FLAG_Y_FIRST) ? h->width : h->height;
}

u64 hdr_scanline_count(const HdrHeader* h) {
    return (h->flags & HDR_FLAG_Y_FIRST) ? h->height : h->width;
}

u64 hdr_working_set_size(const HdrHeader* h) {
    u64 n = hdr_scanline_length(h);
    return ((h->flags & HDR_FLAG_Y_FIRST) ? 4 * n : 20 * n) + 256;
}

// One header line from `pos`: its length (newline included) and the length that counts (before
// the first NUL). A line without a newline within 2,047 bytes is cut at 2,046 bytes.
static u64 hdr_line(const u8* data, u64 len, u64 pos, u64* counted, u32* has_newline) {
    u64 limit = len - pos < 2047 ? len - pos : 2047;
    const u8* nl = (const u8*)memchr(data + pos, '\n', limit);
    // The search covers one byte more than the cut, so a newline in the 2,047th byte still ends
    // its line. The rest of a cut line is read as the next line.
    u64 line = nl ? (u64)(nl - (data + pos)) + 1 : (limit < 2046 ? limit : 2046);
    *has_newline = nl != nullptr;
    const u8* nul = (const u8*)memchr(data + pos, 0, line);
    *counted = nul ? (u64)(nul - (data + pos)) : line;
    return line;
}

u32 hdr_read_header(const void* data_in, u64 len, HdrHeader* h, const char** error) {
    const u8* data = (const u8*)data_in;
    // The flags are only OR-ed in below, so they must start at 0. The fields are set after the
    // last check, so a failed read leaves them all zero.
    memset(h, 0, sizeof(*h));
    if (!hdr_has_signature(data, len)) return hdr_fail(error, "hdr: missing the #? header signature");
    char format[64];
    u64 format_len = 0;
    u32 have_format = 0;
    u64 pos = 0;
    for (;;) {
        if (pos >= len) return hdr_fail(error, "hdr: header has no terminating blank line");
        u64 counted;
        u32 has_newline;
        u64 line = hdr_line(data, len, pos, &counted, &has_newline);
        const u8* l = data + pos;
        pos += line;
        // Tests the full length, not the counted one: a line that begins with a NUL is not blank.
        if (has_newline && (line == 1 || (line == 2 && l[0] == '\r'))) break;
        if (counted >= 7 && memcmp(l, "FORMAT=", 7) == 0) {
            u64 i = 7;
            while (i < counted && hdr_is_space(l[i])) i++;
            if (i < counted) {
                // The cap keeps the value inside format, which gets no terminator and is compared
                // by length. A later FORMAT line replaces an earlier one.
                u64 n = counted - i < 63 ? counted - i : 63;
                while (n > 0 && hdr_is_space(l[i + n - 1])) n--;
                memcpy(format, l + i, n);
                format_len = n;
                have_format = 1;
            }
        }
        if (!has_newline && pos >= len) return hdr_fail(error, "hdr: header has no terminating blank line");
    }
    // A file without a FORMAT value is taken as RGBE.
    if (have_format && !(format_len == 15 && memcmp(format, "32-bit_rle_rgbe", 15) == 0)) {
        if (format_len == 15 && memcmp(format, "32-bit_rle_xyze", 15) == 0) {
            return hdr_fail(error,
                            "hdr: FORMAT=32-bit_rle_xyze (CIE XYZ pixels) is not supported; convert the file to RGBE");
        }
        return hdr_fail(error,
                        "hdr: FORMAT is not 32-bit_rle_rgbe (spectral and other Radiance formats are not supported)");
    }
    // The resolution line: at most 31 bytes up to and including its newline, cut at a NUL.
    u64 avail = len - pos < 31 ? len - pos : 31;
    const u8* r = data + pos;
    const u8* nl = (const u8*)memchr(r, '\n', avail);
    u64 rlen = nl ? (u64)(nl - r) + 1 : avail;
    const u8* nul = (const u8*)memchr(r, 0, rlen);
    u64 counted = nul ? (u64)(nul - r) : rlen;
    i64 x_at = -1, y_at = -1;
    for (u64 i = 0; i < counted; i++) {
        if (r[i] == 'X') x_at = (i64)i;
        if (r[i] == 'Y') y_at = (i64)i;
    }
    if (counted == 0 || x_at < 0 || y_at < 0) {
        return hdr_fail(error, "hdr: missing resolution line (\"-Y height +X width\")");
    }
    const char* text = (const char*)r;
    const char* text_end = text + counted;
    // The number after a letter runs to the next letter (or the line's end).
    const char* x_end = x_at < y_at ? text + y_at : text_end;
    const char* y_end = y_at < x_at ? text + x_at : text_end;
    // For "-Y 600 +X 800" y_at is 1 and x_at is 8, so the height is read from " 600 +" and the
    // width from " 800".
    i64 w = hdr_parse_int(text + x_at + 1, x_end);
    i64 ht = hdr_parse_int(text + y_at + 1, y_end);
    if (w < 1 || ht < 1) return hdr_fail(error, "hdr: resolution line has a zero or invalid size");
    if (w > QV_HDR_MAX_DIMENSION || ht > QV_HDR_MAX_DIMENSION)
        return hdr_fail(error, "hdr: image dimensions exceed 2^24");
    h->width = (u32)w;
    h->height = (u32)ht;
    if (x_at > 0 && r[x_at - 1] == '-') h->flags |= HDR_FLAG_X_NEGATIVE;
    if (y_at > 0 && r[y_at - 1] == '-') h->flags |= HDR_FLAG_Y_NEGATIVE;
    if (y_at < x_at) h->flags |= HDR_FLAG_Y_FIRST;
    // Uses rlen, not counted, so the whole line is skipped even when a NUL cut the part that was
    // parsed.
    h->data_offset = pos + rlen;
    return 1;
}
