// Hex text codec: decoding edges (odd length, non-digits, capacity, mixed case) and encoding room.
#include "engine/netcode/netcode_hex.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

// Pins down how the codec reports refusal and what it leaves in the output buffer. The tables and
// cases fill buffers with a marker before a call, because a result of 0 alone does not tell
// whether bytes were written. Decoded bytes are turned back into text for comparison, and the
// final test checks the encoder digit by digit before relying on the decoder to reverse it.
TEST(NetcodeHex, decode_table) {
    struct Case {
        const char* name;
        const char* text;
        u32 capacity;
        // Counts decoded bytes, with 0 for any refusal. It can differ from what was written:
        // "12zz" returns 0 although 0x12 is already in the buffer.
        u32 result;
        const char* bytes_written;  // hex of out's first bytes after the call ("" = untouched)
    } cases[] = {
        {"empty_text_is_zero", "", 8, 0, ""},
        {"odd_length_writes_nothing", "abc", 8, 0, ""},
        {"mixed_case_pairs", "0A1b", 8, 2, "0a1b"},
        {"x_in_first_pair_writes_nothing", "0x12", 8, 0, ""},
        {"bad_second_pair_keeps_first", "12zz", 8, 0, "12"},
        {"trailing_line_break_is_refused", "12\n", 8, 0, ""},
        {"line_break_inside_a_pair", "1\n", 8, 0, ""},
        {"high_bytes_are_not_digits", "\xc3\xa9", 8, 0, ""},
        {"capacity_exactly_enough", "00ff", 2, 2, "00ff"},
        {"capacity_one_short_writes_nothing", "00ff", 1, 0, ""},
    };
    for (const Case& c : cases) {
        unsigned char out[8];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(netcode_hex_decode(c.text, out, c.capacity), c.result) << c.name;
        u32 n = (u32)strlen(c.bytes_written) / 2;
        // Room for the 16 digits of all 8 bytes and a terminator.
        char got[17] = {};
        netcode_hex_write(out, n, got);
        EXPECT_STREQ(got, c.bytes_written) << c.name;
        EXPECT_EQ(out[n], 0xEE) << c.name << ": nothing written past the decoded pairs";
    }
}

TEST(NetcodeHex, decode_64_digits_needs_capacity_32) {
    std::string text;
    for (int i = 0; i < 32; i++) text += "a5";
    u8 out[32];
    // Capacity counts bytes, not digits: 64 digits need 32.
    EXPECT_EQ(netcode_hex_decode(text.c_str(), out, 31), 0u);
    EXPECT_EQ(netcode_hex_decode(text.c_str(), out, 32), 32u);
    EXPECT_EQ(out[31], 0xa5);
}

TEST(NetcodeHex, encode_room_and_lower_case) {
    const u8 bytes[2] = {0x00, 0xFF};
    char out[5];
    EXPECT_EQ(netcode_hex_encode(bytes, 2, out, 5), 4u);
    EXPECT_STREQ(out, "00ff");
    u8 key[32] = {};
    // Holds the 64 digits but not the terminating zero, so the call is refused.
    char small[64];
    memset(small, 'q', sizeof small);
    EXPECT_EQ(netcode_hex_encode(key, 32, small, 64), 0u);
    EXPECT_EQ(small[0], 'q') << "a short buffer is not written";
    char room[65];
    EXPECT_EQ(netcode_hex_encode(key, 32, room, 65), 64u);
    EXPECT_EQ(room[64], 0);
    char one[1] = {'q'};
    // Returns 0 as a refusal does; only the terminator written shows success.
    EXPECT_EQ(netcode_hex_encode(bytes, 0, one, 1), 0u);
    EXPECT_EQ(one[0], 0) << "no bytes: only the terminating zero";
}

TEST(NetcodeHex, decode_exact_needs_the_exact_length) {
    u8 out[32];
    std::string text(64, '7');
    EXPECT_EQ(netcode_hex_decode_exact(text.c_str(), out, 32), 1u);
    EXPECT_EQ(netcode_hex_decode_exact(nullptr, out, 32), 0u);
    EXPECT_EQ(netcode_hex_decode_exact(text.substr(0, 63).c_str(), out, 32), 0u);
    EXPECT_EQ(netcode_hex_decode_exact((text + "7").c_str(), out, 32), 0u);
    // 66 digits form whole pairs, so it is the length that refuses them, not an odd count.
    EXPECT_EQ(netcode_hex_decode_exact((text + "77").c_str(), out, 32), 0u);
}

TEST(NetcodeHex, every_byte_round_trips) {
    u8 bytes[256];
    for (int i = 0; i < 256; i++) bytes[i] = (u8)i;
    char text[513];
    ASSERT_EQ(netcode_hex_encode(bytes, 256, text, sizeof text), 512u);
    for (int i = 0; i < 256; i++) {
        // The high digit comes first: 0xA5 is 10 x 16 + 5 = 165.
        EXPECT_EQ(netcode_hex_digit(text[2 * i]) * 16 + netcode_hex_digit(text[2 * i + 1]), i);
    }
    u8 back[256];
    ASSERT_EQ(netcode_hex_decode(text, back, 256), 256u);
    EXPECT_EQ(memcmp(bytes, back, 256), 0);
}
