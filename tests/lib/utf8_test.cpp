// Tests of UTF-8 and UTF-16 handling, character classes, scanners and the CJK line-break rule.
#include "lib/utf8.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, decode_accepts_valid_and_rejects_each_invalid_form) {
    // An invalid form gives -1 and uses exactly one byte, however long the sequence claimed to be.
    // The caller thus tries again at the very next byte and loses no valid character that follows
    // a bad lead.
    struct Case {
        const char* bytes;
        u32 len;
        i32 cp;
        u32 used;
    } cases[] = {
        {"A", 1, 'A', 1},
        {"\xC2\xA9", 2, 0xA9, 2},
        {"\xE2\x82\xAC", 3, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 4},
        {"\xC0\x80", 2, -1, 1},              // overlong NUL
        {"\xE0\x9F\xBF", 3, -1, 1},          // overlong 3-byte form
        {"\xF0\x8F\xBF\xBF", 4, -1, 1},      // overlong 4-byte form
        {"\xED\xA0\x80", 3, -1, 1},          // high surrogate
        {"\xED\xBF\xBF", 3, -1, 1},          // low surrogate
        {"\xF4\x90\x80\x80", 4, -1, 1},      // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 5, -1, 1},  // five-byte lead
        {"\x80", 1, -1, 1},                  // lone continuation
        {"\xE2\x82", 2, -1, 1},              // truncated by the end of the text
        {"\xE2\x41\xAC", 3, -1, 1},          // bad continuation
    };
    for (const Case& c : cases) {
        // No row expects 0, so a decoder that leaves cp unwritten fails.
        i32 cp = 0;
        EXPECT_EQ(utf8_decode(c.bytes, c.len, 0, &cp), c.used) << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
    }
    i32 cp = 0;
    // The one byte used here would carry a position of 2 to 3, past the text, so a loop has to
    // test for the end before it decodes.
    EXPECT_EQ(utf8_decode("ab", 2, 2, &cp), 1u) << "a position at the end consumes one byte";
    EXPECT_EQ(cp, -1);
}

TEST(Utf8, encode_round_trips_and_refuses_surrogates_and_out_of_range) {
    // The values sit on both sides of each length border: 0x7F takes one byte and 0x80 two, 0x7FF
    // two and 0x800 three, 0xFFFF three and 0x10000 four. 0xD7FF and 0xE000 are the neighbours of
    // the surrogate range.
    const u32 valid[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
    for (u32 v : valid) {
        char buf[4];
        u32 n = utf8_encode(v, buf);
        ASSERT_EQ(n, utf8_encoded_len(v));
        i32 cp = 0;
        EXPECT_EQ(utf8_decode(buf, n, 0, &cp), n);
        EXPECT_EQ(cp, (i32)v);
    }
    // The first and last surrogate, the first value past the Unicode range and the largest u32. A
    // length of 0 means refusal; it cannot be confused with code point 0, which encodes as one
    // byte.
    const u32 invalid[] = {0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF};
    for (u32 v : invalid) {
        char buf[4] = {};
        EXPECT_EQ(utf8_encode(v, buf), 0u) << v;
        EXPECT_EQ(utf8_encoded_len(v), 0u) << v;
    }
}

TEST(Utf8, count_next_and_prev_resynchronise_on_bad_bytes) {
    EXPECT_EQ(utf8_count("\x41\xFF\x42", 3), 3u);
    EXPECT_EQ(utf8_count("a\xE2\x82\xAC\xF0\x9F\x98\x80", 8), 3u);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xAC escape. The characters start at 0, 1 and 4, and the text ends at 5.
    const char* t =
        "a\xE2\x82\xAC"
        "b";
    EXPECT_EQ(utf8_next(t, 5, 0), 1u);
    EXPECT_EQ(utf8_next(t, 5, 1), 4u);
    EXPECT_EQ(utf8_next(t, 5, 5), 5u);
    // A position past the end is pulled back to the end, here from 9 to 5.
    EXPECT_EQ(utf8_next(t, 5, 9), 5u);
    // Going back from 4 skips the continuation bytes at 3 and 2 and stops at the lead byte at 1.
    EXPECT_EQ(utf8_prev(t, 4), 1u);
    EXPECT_EQ(utf8_prev(t, 1), 0u);
    EXPECT_EQ(utf8_prev(t, 0), 0u);
}

TEST(Utf8, to_utf16_counts_all_units_but_stores_only_what_fits) {
    u16 out[4] = {};
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, out, 4), 2u);
    // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00.
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    // The second element is a marker just past the capacity of 1. A result larger than the
    // capacity tells the caller that the output was cut.
    u16 one[2] = {0, 0x1234};
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80", 4, one, 1), 2u) << "the pair is cut at the end";
    EXPECT_EQ(one[0], 0xD83D);
    EXPECT_EQ(one[1], 0x1234) << "nothing written past the capacity";
    u16 bad[3] = {};
    EXPECT_EQ(utf8_to_utf16("a\xC0\x80", 3, bad, 3), 3u) << "each invalid byte is one U+FFFD";
    EXPECT_EQ(bad[1], 0xFFFD);
    EXPECT_EQ(bad[2], 0xFFFD);
}

TEST(Utf8, from_utf16_replaces_unpaired_surrogates) {
    // A high surrogate followed by an ordinary unit must not swallow it: 0xD83D, 0x41 gives U+FFFD
    // and then A.
    struct Case {
        std::vector<u16> units;
        std::string bytes;
    } cases[] = {
        {{0xDC00}, "\xEF\xBF\xBD"},
        {{0xD83D}, "\xEF\xBF\xBD"},
        {{0xD83D, 0x41},
         "\xEF\xBF\xBD"
         "A"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0x20AC, 0x7A},
         "\xE2\x82\xAC"
         "z"},
    };
    for (const Case& c : cases) {
        char out[16] = {};
        u32 n = utf16_to_utf8(c.units.data(), (u32)c.units.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.bytes);
    }
    // Whole characters only: a 3-byte character does not fit in 2 bytes.
    u16 euro = 0x20AC;
    char small[2] = {'x', 'x'};
    // The result is the size needed, 3, although nothing is written, so it must not be taken as
    // the number of bytes stored.
    EXPECT_EQ(utf16_to_utf8(&euro, 1, small, 2), 3u);
    EXPECT_EQ(small[0], 'x');
}

TEST(Utf8, utf16_index_and_byte_offset_map_both_ways) {
    // 'a' (1 byte, 1 unit), U+20AC (3 bytes, 1 unit), U+1F600 (4 bytes, 2 units), 'b'.
    const char* t =
        "a\xE2\x82\xAC\xF0\x9F\x98\x80"
        "b";
    struct Case {
        // Index 3 falls between the two halves of the surrogate pair and goes back to the start of
        // that character, offset 4. An index past the end, such as 99, gives the text length.
        u32 index, offset;
    } to_offset[] = {{0, 0}, {1, 1}, {2, 4}, {3, 4}, {4, 8}, {5, 9}, {99, 9}};
    for (const Case& c : to_offset) EXPECT_EQ(utf8_offset_of_utf16_index(t, 9, c.index), c.offset) << c.index;
    struct Back {
        // This direction rounds the other way: a character counts in full once the offset is past
        // its first byte. Offset 5 lies inside the last multibyte character, so the index is 1 + 1
        // + 2 = 4.
        u32 offset, index;
    } to_index[] = {{0, 0}, {1, 1}, {2, 2}, {4, 2}, {5, 4}, {8, 4}, {9, 5}};
    for (const Back& c : to_index) EXPECT_EQ(utf8_utf16_index_of_offset(t, 9, c.offset), c.index) << c.offset;
    EXPECT_EQ(utf8_offset_of_utf16_index("", 0, 3), 0u);
}

TEST(Utf8, utf16_decoder_pairs_surrogates_and_drops_lone_lows) {
    Utf16Decoder d = {};
    u32 cp = 0;
    // 0 means that no character is complete yet; the decoder keeps the high half for the next
    // call.
    EXPECT_EQ(utf16_decoder_push(&d, 0xD83D, &cp), 0);
    EXPECT_EQ(utf16_decoder_push(&d, 0xDE00, &cp), 1);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(utf16_decoder_push(&d, 0xDC00, &cp), 0) << "low surrogate without a high one";
    EXPECT_EQ(utf16_decoder_push(&d, 0xD83D, &cp), 0);
    EXPECT_EQ(utf16_decoder_push(&d, 'x', &cp), 1) << "a plain unit clears the pending high";
    EXPECT_EQ(cp, (u32)'x');
    // Had the high half from before the x still been pending, this low half would have completed a
    // pair and returned 1.
    EXPECT_EQ(utf16_decoder_push(&d, 0xDE00, &cp), 0);
}

TEST(Utf8, line_break_rule_for_cjk_text) {
    // The order of the pair matters: the ban on beginning a line is tested on next, the ban on
    // ending one on prev.
    struct Case {
        u32 prev, next;
        i32 allowed;
    } cases[] = {
        {0x4E00, 0x4E8C, 1},   // two ideographs
        {0x4E00, 0x3002, 0},   // ideographic full stop may not begin a line
        {0x300C, 0x4E00, 0},   // opening corner bracket may not end a line
        {'a', 'b', 0},         // both below U+2E80
        {'a', 0x4E00, 1},      // Latin then ideograph
        {0x4E00, ' ', 0},      // blanks never break here
        {0x3042, 0x3043, 0},   // small kana may not begin a line
        {0x3043, 0x3042, 1},   // but may end one
        {0x30A2, 0x30AB, 1},   // katakana
        {0xAC00, 0xAC01, 1},   // hangul syllables
        {0x20000, 0x4E00, 1},  // supplementary ideographs
        {0x2000, 0x2001, 0},   // neither is CJK
        {0x4E00, 0xFF01, 0},   // fullwidth exclamation
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_line_break_allowed(c.prev, c.next), c.allowed) << std::hex << c.prev << " " << c.next;
    EXPECT_FALSE(char_is_cjk_breakable(0x3063)) << "small tsu";
    EXPECT_TRUE(char_is_cjk_breakable(0x3064));
}

TEST(Utf8, character_classes_are_ascii_only) {
    // Where char is signed these bytes are negative, 128 becoming -128, so the class tests must
    // not take them for small values or use them as an index.
    for (int b = 128; b < 256; b++) {
        char c = (char)b;
        EXPECT_FALSE(char_is_alpha(c) || char_is_digit(c) || char_is_space(c) || char_is_ident(c)) << b;
        EXPECT_EQ(char_to_lower(c), c);
    }
    EXPECT_TRUE(char_is_space('\v') && char_is_space('\f'));
    EXPECT_FALSE(char_is_line_space('\v'));
    EXPECT_TRUE(char_in_set('b', "abc"));
    // The terminating NUL of the set is not a member, unlike with strchr, which would find it.
    EXPECT_FALSE(char_in_set(0, "abc"));
    EXPECT_EQ(char_to_upper('q'), 'Q');
    // The bracket directly follows Z in ASCII, so this checks the upper edge of the range that is
    // changed.
    EXPECT_EQ(char_to_lower('['), '[');
}

TEST(Utf8, scanners_stop_at_the_end) {
    // Blanks fill offsets 0 to 2, the name 3 to 8 with its underscore at 7, and the next blank is
    // at 9.
    const char* t = "  \tname_1 rest";
    const char* end = t + strlen(t);
    const char* p = scan_skip_blanks(t, end);
    EXPECT_EQ(p, t + 3);
    EXPECT_EQ(scan_ident_len(p, end), 6u);
    EXPECT_EQ(scan_to_blank(p, end), t + 9);
    EXPECT_EQ(scan_past_char(t, end, '_'), t + 8);
    EXPECT_EQ(scan_past_char(t, end, '#'), end);
    // The byte at the given end is a tab, also a blank, so only the end pointer can stop the scan
    // here.
    EXPECT_EQ(scan_skip_blanks(t, t + 2), t + 2);
}

}  // namespace
