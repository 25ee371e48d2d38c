// Tests of the base64 codec.
#include "lib/base64.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/rng.h"

// Checks the codec by fixed pairs of plain and coded text in both directions, by inputs it must
// refuse, and by round trips of random data. The encoder returns the text length without the
// terminator it also writes, so its buffer needs one char more. The decoder takes a capacity and
// returns the byte count, where 0 means a refusal as well as empty input.
TEST(Base64, rfc4648_vectors_both_ways) {
    struct Case {
        const char* plain;
        const char* text;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {"Man", "TWFu"},
                          {"M", "TQ=="}};
    for (const Case& c : cases) {
        char out[16];
        u32 n = base64_encode(c.plain, (u32)strlen(c.plain), out);
        EXPECT_EQ(n, strlen(c.text));
        EXPECT_STREQ(out, c.text);
        u8 back[16];
        u32 m = base64_decode(c.text, (u32)strlen(c.text), back, sizeof(back));
        EXPECT_EQ(std::string((const char*)back, m), c.plain);
    }
}

TEST(Base64, missing_padding_is_accepted_and_bad_bytes_are_refused) {
    u8 out[8];
    ASSERT_EQ(base64_decode("TQ", 2, out, sizeof(out)), 1u);
    EXPECT_EQ(out[0], 'M');
    // Line breaks and spaces are not skipped: one byte outside the alphabet refuses the whole
    // text.
    EXPECT_EQ(base64_decode("TW\nFu", 5, out, sizeof(out)), 0u);
    EXPECT_EQ(base64_decode("TW Fu", 5, out, sizeof(out)), 0u);
    EXPECT_EQ(base64_decode("TW-u", 4, out, sizeof(out)), 0u);
    // Eight characters decode to six bytes, one more than the capacity of 5.
    EXPECT_EQ(base64_decode("Zm9vYmFy", 8, out, 5), 0u) << "output capacity passed";
    EXPECT_EQ(base64_char_value('/'), 63u);
    EXPECT_EQ(base64_char_value('='), 0xFFFFFFFFu);
}

TEST(Base64, random_bytes_round_trip) {
    Pcg32 g;
    pcg32_seed(&g, 3, 3);
    for (u32 len = 0; len < 200; len++) {
        std::vector<u8> data(len);
        for (u8& b : data) b = (u8)pcg32_next(&g);
        // Each started group of three bytes takes four characters: len 4 gives 4 * 2 + 1 = 9 with
        // the terminator.
        std::vector<char> text(4 * ((len + 2) / 3) + 1);
        u32 n = base64_encode(data.data(), len, text.data());
        ASSERT_EQ(n + 1, text.size());
        // The spare byte gives the vector storage at len 0; the decoder is still told len, so an
        // exact fit must pass.
        std::vector<u8> back(len + 1);
        ASSERT_EQ(base64_decode(text.data(), n, back.data(), len), len);
        EXPECT_TRUE(std::vector<u8>(back.begin(), back.begin() + len) == data);
    }
}
