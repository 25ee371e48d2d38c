// Tests of SHA-1 and HMAC-SHA-1.
#include "lib/crypto/crypto_sha1.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/crypto/crypto_util.h"
#include "test_util.h"

// Checks SHA-1 and HMAC-SHA-1, one-shot and incremental, against fixed results, reference digests
// and Wycheproof vectors. The incremental forms run init, updates, final, and have to give the
// one-shot result however the message is cut. After final the whole context has to read as zero,
// so it needs a new init before further use.
TEST(CryptoSha1, published_vectors_and_block_boundaries) {
    struct Case {
        const char *msg, *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    u8 d[20];
    for (const Case& c : cases) {
        crypto_sha1(c.msg, strlen(c.msg), d);
        EXPECT_EQ(test_hex(d, 20), c.digest);
    }
    // Padding takes at least 9 bytes (0x80 and a 64-bit length), so 55 bytes still fit one 64-byte
    // block while 56 need a second; 63, 64 and 65 surround a full block.
    for (u32 len : {55u, 56u, 63u, 64u, 65u, 1000u}) {
        std::vector<u8> msg = pseudo_bytes(len, len);
        u8 want[20];
        ossl_digest("SHA1", msg.data(), len, want, 20);
        CryptoSha1 ctx;
        crypto_sha1_init(&ctx);
        // 7 does not divide 64, so pieces straddle blocks: the tenth covers bytes 63..69. The min
        // shortens the last piece, to 6 bytes for length 1000.
        for (u32 at = 0; at < len; at += 7) crypto_sha1_update(&ctx, msg.data() + at, std::min(7u, len - at));
        crypto_sha1_final(&ctx, d);
        EXPECT_EQ(test_hex(d, 20), test_hex(want, 20)) << len;
        // Going over raw bytes catches a field that the wipe in final leaves out.
        const u8* bytes = (const u8*)&ctx;
        for (size_t i = 0; i < sizeof(ctx); i++) ASSERT_EQ(bytes[i], 0);
    }
}

TEST(HmacSha1, rfc2202_cases) {
    struct Case {
        std::string key, msg;
        const char* tag;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        u8 tag[20];
        hmac_sha1(c.key.data(), (u32)c.key.size(), c.msg.data(), c.msg.size(), tag);
        EXPECT_EQ(test_hex(tag, 20), c.tag);
        HmacSha1 ctx;
        hmac_sha1_init(&ctx, c.key.data(), (u32)c.key.size());
        hmac_sha1_update(&ctx, c.msg.data(), 3);
        hmac_sha1_update(&ctx, c.msg.data() + 3, c.msg.size() - 3);
        u8 inc[20];
        hmac_sha1_final(&ctx, inc);
        // Returns 1 for equal buffers, the reverse of memcmp's 0.
        EXPECT_EQ(crypto_equal(inc, tag, 20), 1);
        const u8* bytes = (const u8*)&ctx;
        for (size_t i = 0; i < sizeof(ctx); i++) ASSERT_EQ(bytes[i], 0);
    }
}

TEST(HmacSha1, wycheproof_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("hmac_sha1_test.json");
    ASSERT_GT(cases.size(), 100u);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> key = c.hex("key"), msg = c.hex("msg"), tag = c.hex("tag");
        u8 out[20];
        hmac_sha1(key.data(), (u32)key.size(), msg.data(), msg.size(), out);
        // The size test has to come first: a tag over 20 bytes would make test_hex read past out.
        // Shorter tags compare as prefixes.
        bool match = tag.size() <= 20 && test_hex(out, tag.size()) == test_hex(tag);
        EXPECT_EQ(match, c.result == "valid") << "tcId " << c.id;
    }
}
