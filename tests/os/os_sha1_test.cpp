// Tests of the platform layer's SHA-1.
#include "os/os_sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/test_hex.h"

// Checks the SHA-1 one-shot call and the init, update and final sequence against fixed digests,
// against OpenSSL's SHA1 and so against each other. Digests are compared as hex text, which makes
// a mismatch readable in the test output. The last test looks at the raw bytes of the context
// after sha1_final.
TEST(Sha1, known_answers_from_fips_and_rfc3174) {
    struct Case {
        std::string message;
        u32 repeat;
        const char* digest;
    };
    const Case cases[] = {
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"0123456701234567012345670123456701234567012345670123456701234567", 10,
         "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const Case& c : cases) {
        std::string all;
        for (u32 i = 0; i < c.repeat; i++) all += c.message;
        u8 out[20];
        sha1(out, all.data(), (u32)all.size());
        EXPECT_EQ(test_hex(out, 20), c.digest) << c.message.substr(0, 16) << " x" << c.repeat;

        // The same message fed as many small updates.
        Sha1Context ctx;
        sha1_init(&ctx);
        // The empty message with repeat 1 still makes one update call of length 0, which must
        // leave the digest unchanged.
        for (u32 i = 0; i < c.repeat; i++) sha1_update(&ctx, c.message.data(), (u32)c.message.size());
        sha1_final(out, &ctx);
        EXPECT_EQ(test_hex(out, 20), c.digest);
    }
}

TEST(Sha1, pieces_of_any_size_match_one_shot_and_openssl) {
    std::vector<u8> data(3000);
    u32 x = 12345;
    for (u8& b : data) {
        x = x * 1103515245u + 12345u;
        b = (u8)(x >> 16);
    }
    // The lengths sit around the 64-byte block. Padding takes one marker byte and an 8-byte
    // length, so 55 bytes still fit one block (55 + 1 + 8 = 64) while 56 need a second; 119 and
    // 120 are the same edge one block later.
    for (u32 len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 3000u}) {
        u8 want[20];
        SHA1(data.data(), len, want);
        u8 one[20];
        sha1(one, data.data(), len);
        EXPECT_EQ(test_hex(one, 20), test_hex(want, 20)) << len;
        for (u32 step : {1u, 3u, 17u, 64u, 100u}) {
            Sha1Context ctx;
            sha1_init(&ctx);
            // Length 0 makes no update call at all, so final straight after init must give the
            // empty digest. Length 65 in steps of 64 is fed as 64 bytes, then 1.
            for (u32 at = 0; at < len; at += step)
                sha1_update(&ctx, data.data() + at, len - at < step ? len - at : step);
            u8 got[20];
            sha1_final(got, &ctx);
            EXPECT_EQ(test_hex(got, 20), test_hex(want, 20)) << len << " in steps of " << step;
        }
    }
}

TEST(Sha1, final_leaves_only_zeros_in_the_context) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, "secret material", 15);
    u8 out[20];
    sha1_final(out, &ctx);
    Sha1Context zero;
    // memset clears any padding bytes of the struct too, and memcmp compares those as well.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}
