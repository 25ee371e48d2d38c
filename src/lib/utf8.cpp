// utf8.cpp: character classes, scanners, UTF-8/UTF-16 and the CJK line-break rule.
#include "lib/utf8.h"

#include <string.h>

// strchr also finds the terminator, so without the test for 0 a zero byte would count as a member
// of every set.
bool char_in_set(char c, const char* set) {
    return c != 0 && set && strchr(set, c) != 0;
}

// ---- Scanners ----

const char* scan_skip_blanks(const char* p, const char* end) {
    while (p < end && char_is_blank(*p)) p++;
    return p;
}

// Blanks are space and tab only, so a newline does not stop the scan.
const char* scan_to_blank(const char* p, const char* end) {
    while (p < end && !char_is_blank(*p)) p++;
    return p;
}

// Returns end both when c is absent and when it is the last byte before end; a caller that must
// know which has to look at the byte before the result.
const char* scan_past_char(const char* p, const char* end, char c) {
    while (p < end)
        if (*p++ == c) return p;
    return end;
}

// The first byte gets no special test, so "9ab" gives 3; use char_is_ident_start first where a
// leading digit must be refused.
u32 scan_ident_len(const char* p, const char* end) {
    u32 n = 0;
    while (p + n < end && char_is_ident(p[n])) n++;
    return n;
}

// ---- UTF-8 ----

u32 utf8_decode(const char* text, u32 length, u32 pos, i32* cp) {
    *cp = -1;
    if (pos >= length) return 1;
    const u8* s = (const u8*)text + pos;
    u32 b0 = s[0];
    if (b0 < 0x80) {
        *cp = (i32)b0;
        return 1;
    }
    // min is the smallest code point that needs n bytes. It exposes overlong forms: C0 80 would
    // decode to 0, which is below 0x80.
    u32 n, v, min;
    if (b0 >= 0xC0 && b0 <= 0xDF) {
        n = 2, v = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, v = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF7) {
        n = 4, v = b0 & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    // The sum is taken in 64 bits so that a pos near the top of the u32 range cannot wrap and pass
    // the test.
    if ((u64)pos + n > length) return 1;
    for (u32 i = 1; i < n; i++) {
        // Only the lead byte is given up here, not the continuation bytes already checked, so the
        // byte that broke the sequence is still decoded as a possible lead of its own.
        if (!utf8_is_continuation(s[i])) return 1;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
        v = (v << 6) | (s[i] & 0x3F);
    }
    // The upper bound is needed because four-byte leads up to F7 can carry values as high as
    // 0x1FFFFF.
    if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 1;
    *cp = (i32)v;
    return n;
}

u32 utf8_encoded_len(u32 cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    // Must come before the three-byte test, which would otherwise accept surrogates.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp < 0x10000) return 3;
    if (cp <= 0x10FFFF) return 4;
    return 0;
}

// There is no capacity argument: out needs room for utf8_encoded_len(cp) bytes, or four when cp is
// not known. Nothing is written when the result is 0.
u32 utf8_encode(u32 cp, char* out) {
    u32 n = utf8_encoded_len(cp);
    u8* o = (u8*)out;
    switch (n) {
        case 1:
            o[0] = (u8)cp;
            break;
        case 2:
            o[0] = (u8)(0xC0 | (cp >> 6));
            o[1] = (u8)(0x80 | (cp & 0x3F));
            break;
        case 3:
            o[0] = (u8)(0xE0 | (cp >> 12));
            o[1] = (u8)(0x80 | ((cp >> 6) & 0x3F));
            o[2] = (u8)(0x80 | (cp & 0x3F));
            break;
        case 4:
            o[0] = (u8)(0xF0 | (cp >> 18));
            o[1] = (u8)(0x80 | ((cp >> 12) & 0x3F));
            o[2] = (u8)(0x80 | ((cp >> 6) & 0x3F));
            o[3] = (u8)(0x80 | (cp & 0x3F));
            break;
        default:
            break;
    }
    return n;
}

// Steps over one byte and then every continuation byte after it, without validating the sequence.
// On malformed text it can therefore move further than utf8_decode, which takes invalid bytes one
// at a time.
u32 utf8_next(const char* text, u32 length, u32 pos) {
    if (pos >= length) return length;
    pos++;
    while (pos < length && utf8_is_continuation((u8)text[pos])) pos++;
    return pos;
}

// Takes no length, so pos must not lie past the end of the text. From inside a character it goes
// back to that character's lead byte.
u32 utf8_prev(const char* text, u32 pos) {
    if (pos == 0) return 0;
    pos--;
    while (pos > 0 && utf8_is_continuation((u8)text[pos])) pos--;
    return pos;
}


u32 utf8_count(const char* text, u32 length) {
    u32 count = 0;
    i32 cp;
    // The loop ends because utf8_decode consumes at least one byte, even for invalid input.
    for (u32 pos = 0; pos < length; count++) pos += utf8_decode(text, length, pos, &cp);
    return count;
}

// For the bytes 61 E2 82 AC and max 3, the walk back passes 82 and stops at E2, at index 1. That
// sequence needs 3 bytes and would end at 4, so the result is 1 and only the first byte is kept.
u32 utf8_cut(const char* text, u32 length, u32 max) {
    if (length <= max) return length;
    const u32 n = max;
    u32 start = n;
    // Four steps are enough, since the longest sequence is a lead byte with three continuation
    // bytes.
    for (u32 i = 0; i < 4 && start > 0; i++) {
        start--;
        if (!utf8_is_continuation((u8)text[start])) break;
    }
    // Only max 0 gets here with start unmoved; returning now keeps text[start] from being read for
    // nothing.
    if (start == n) return n;
    u8 lead = (u8)text[start];
    // A continuation byte, left when four steps found no lead, falls to 1 here; start + 1 then
    // cannot exceed n, and the cut stays at max.
    u32 need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start + need > n ? start : n;
}

// UTF-16 units one decoded step stands for: invalid bytes become one U+FFFD unit.
static u32 utf16_units_of(i32 cp) {
    // The -1 of an invalid byte is compared as signed and so counts as one unit, matching the
    // single U+FFFD that utf8_to_utf16 writes.
    return cp > 0xFFFF ? 2 : 1;
}

// With a null out this only measures, since n advances whether or not a unit is stored. capacity
// counts u16 units, not characters or bytes.
u32 utf8_to_utf16(const char* text, u32 length, u16* out, u32 capacity) {
    u32 n = 0;
    i32 cp;
    for (u32 pos = 0; pos < length;) {
        pos += utf8_decode(text, length, pos, &cp);
        u16 units[2];
        u32 count = 1;
        if (cp < 0) {
            units[0] = 0xFFFD;
        } else if (cp < 0x10000) {
            units[0] = (u16)cp;
        } else {
            // For U+1F600 the offset is 0xF600: its top ten bits, 0x3D, give D83D and its low ten,
            // 0x200, give DE00. The low half can skip the subtraction because 0x10000 leaves the
            // low ten bits unchanged.
            units[0] = (u16)(0xD800 + (((u32)cp - 0x10000) >> 10));
            units[1] = (u16)(0xDC00 + ((u32)cp & 0x3FF));
            count = 2;
        }
        for (u32 i = 0; i < count; i++, n++)
            if (out && n < capacity) out[n] = units[i];
    }
    return n;
}

u32 utf16_to_utf8(const u16* units, u32 count, char* out, u32 capacity) {
    u32 n = 0;
    // Once a character does not fit, storing stays off for good. Otherwise a shorter later
    // character could still fit and leave a gap; this way the output is an unbroken run of whole
    // characters.
    bool storing = out != 0;
    for (u32 i = 0; i < count;) {
        u32 u = units[i++];
        u32 cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The second unit is consumed only when it completes a pair. After a lone high
            // surrogate, the next unit is handled by its own pass of the loop.
            if (i < count && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (units[i] - 0xDC00u);
                i++;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        char bytes[4];
        // Unpaired surrogates have been replaced by now, so the encoder never returns 0 here.
        u32 len = utf8_encode(cp, bytes);
        if (storing && n + len <= capacity)
            memcpy(out + n, bytes, len);
        else
            storing = false;
        n += len;
    }
    return n;
}

// An index inside a surrogate pair rounds down to the start of its character, and one past the end
// gives length. With 'a', U+1F600, 'b', index 2 gives byte 1 and index 3 gives byte 5.
u32 utf8_offset_of_utf16_index(const char* text, u32 length, u32 utf16_index) {
    u32 units = 0, pos = 0;
    i32 cp;
    while (pos < length) {
        u32 used = utf8_decode(text, length, pos, &cp);
        u32 u = utf16_units_of(cp);
        if (units + u > utf16_index) break;
        units += u;
        pos += used;
    }
    return pos;
}

// An offset inside a character counts that whole character, so this rounds up where
// utf8_offset_of_utf16_index rounds down: in 'a', U+1F600, 'b', offset 2 gives 3.
u32 utf8_utf16_index_of_offset(const char* text, u32 length, u32 offset) {
    u32 units = 0, pos = 0;
    i32 cp;
    while (pos < length && pos < offset) {
        pos += utf8_decode(text, length, pos, &cp);
        units += utf16_units_of(cp);
    }
    return units;
}

// The decoder must start with pending_high at 0. A second high surrogate replaces a waiting one,
// which is then lost without producing a code point.
i32 utf16_decoder_push(Utf16Decoder* decoder, u16 unit, u32* cp) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        decoder->pending_high = unit;
        return 0;
    }
    u32 high = decoder->pending_high;
    // Cleared before the unit is examined, so an ordinary unit after a high surrogate discards it
    // and a later low surrogate cannot pair with it.
    decoder->pending_high = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!high) return 0;
        *cp = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00u);
        return 1;
    }
    *cp = unit;
    return 1;
}

// ---- Line breaking ----

struct CodeRange {
    u32 lo, hi;
};

// Bounds are inclusive and the search is linear, so the tables need not be sorted; k_cjk_breakable
// is not.
static bool in_ranges(u32 cp, const CodeRange* ranges, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (cp >= ranges[i].lo && cp <= ranges[i].hi) return true;
    return false;
}

// Closing punctuation, combining marks, joiners and small kana: none may begin a line.
static const CodeRange k_no_break_before[] = {
    {'!', '!'},       {'"', '"'},       {'\'', '\''},     {')', ')'},       {',', ','},       {'.', '/'},
    {':', ';'},       {'?', '?'},       {']', ']'},       {'}', '}'},       {0x00A0, 0x00A0}, {0x0300, 0x036F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200D, 0x200D}, {0x2019, 0x2019}, {0x201D, 0x201D}, {0x2060, 0x2060},
    {0x20D0, 0x20FF}, {0x3001, 0x3002}, {0x3005, 0x3005}, {0x3009, 0x3009}, {0x300B, 0x300B}, {0x300D, 0x300D},
    {0x300F, 0x300F}, {0x3011, 0x3011}, {0x3015, 0x3015}, {0x3017, 0x3017}, {0x3019, 0x3019}, {0x301B, 0x301B},
    {0x301E, 0x301F}, {0x303B, 0x303B}, {0x3041, 0x3041}, {0x3043, 0x3043}, {0x3045, 0x3045}, {0x3047, 0x3047},
    {0x3049, 0x3049}, {0x3063, 0x3063}, {0x3083, 0x3083}, {0x3085, 0x3085}, {0x3087, 0x3087}, {0x308E, 0x308E},
    {0x3095, 0x3096}, {0x3099, 0x309E}, {0x30A0, 0x30A1}, {0x30A3, 0x30A3}, {0x30A5, 0x30A5}, {0x30A7, 0x30A7},
    {0x30A9, 0x30A9}, {0x30C3, 0x30C3}, {0x30E3, 0x30E3}, {0x30E5, 0x30E5}, {0x30E7, 0x30E7}, {0x30EE, 0x30EE},
    {0x30F5, 0x30F6}, {0x30FB, 0x30FE}, {0x31F0, 0x31FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xFF01, 0xFF01}, {0xFF09, 0xFF09}, {0xFF0C, 0xFF0C}, {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1B}, {0xFF1F, 0xFF1F},
    {0xFF3D, 0xFF3D}, {0xFF5D, 0xFF5D}, {0xFF60, 0xFF61}, {0xFF63, 0xFF65}, {0xFF67, 0xFF70}, {0xE0100, 0xE01EF},
};

// Opening punctuation and joiners: none may end a line.
static const CodeRange k_no_break_after[] = {
    {'"', '"'},       {'\'', '\''},     {'(', '('},       {'[', '['},       {'{', '{'},       {0x00A0, 0x00A0},
    {0x200D, 0x200D}, {0x2018, 0x2018}, {0x201C, 0x201C}, {0x2060, 0x2060}, {0x3008, 0x3008}, {0x300A, 0x300A},
    {0x300C, 0x300C}, {0x300E, 0x300E}, {0x3010, 0x3010}, {0x3014, 0x3014}, {0x3016, 0x3016}, {0x3018, 0x3018},
    {0x301A, 0x301A}, {0x301D, 0x301D}, {0xFEFF, 0xFEFF}, {0xFF08, 0xFF08}, {0xFF3B, 0xFF3B}, {0xFF5B, 0xFF5B},
    {0xFF5F, 0xFF5F}, {0xFF62, 0xFF62},
};

// Ideographs, Hangul syllables and full-width digits and letters, among others. Hiragana and
// nearly all katakana are left to char_is_cjk_breakable, which must separate out the small forms.
static const CodeRange k_cjk_breakable[] = {
    {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x3400, 0x4DBF}, {0x2E80, 0x2FFF}, {0x3006, 0x3007},   {0x30FF, 0x30FF},
    {0xF900, 0xFAFF}, {0xFF10, 0xFF19}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

i32 char_no_break_before(u32 cp) {
    return in_ranges(cp, k_no_break_before, QV_ARRAY_COUNT(k_no_break_before));
}
i32 char_no_break_after(u32 cp) {
    return in_ranges(cp, k_no_break_after, QV_ARRAY_COUNT(k_no_break_after));
}

i32 char_is_cjk_breakable(u32 cp) {
    if (in_ranges(cp, k_cjk_breakable, QV_ARRAY_COUNT(k_cjk_breakable))) return 1;
    // Hiragana and katakana, except the small kana (which may not begin a line).
    bool kana = (cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA);
    // U+3042 passes, while the small U+3041 is listed in k_no_break_before and yields 0.
    return kana && !char_no_break_before(cp);
}

i32 text_line_break_allowed(u32 prev, u32 next) {
    // A shortcut that spares plain Latin text the table scans: no breakable character lies below
    // 0x2E80, so the later test would refuse these pairs as well.
    if (prev < 0x2E80 && next < 0x2E80) return 0;
    if (prev <= 32 || next <= 32) return 0;
    // One breakable side is enough: 'A' followed by U+4E2D may be split.
    if (!char_is_cjk_breakable(prev) && !char_is_cjk_breakable(next)) return 0;
    // These two tests override the breakable one: U+4E2D before the full stop U+3002 stays
    // together, as does '(' before U+4E2D.
    if (char_no_break_before(next)) return 0;
    if (char_no_break_after(prev)) return 0;
    return 1;
}
