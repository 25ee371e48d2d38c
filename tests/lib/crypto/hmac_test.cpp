// Tests of HMAC-SHA-256 and HKDF.
#include "lib/crypto/hmac.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <string.h>

#include <string>

#include "test_util.h"

// Checks HMAC-SHA-256, and HKDF's extract and expand steps, against published vectors, OpenSSL and
// equalities between calls. Extract turns a salt and input key material into a 32-byte key, which
// expand stretches to the requested length; expand returns 1, or 0 when the length is too large.
// The incremental MAC runs init, updates, final, and final wipes the context, so a copy that is to
// be finished separately has to be taken before that.
TEST(HmacSha256, rfc4231_cases) {
    // The keys cover both paths: 4 and 20 bytes are zero-padded to the 64-byte block, 131 bytes
    // are hashed first.
    struct Case {
        std::string key, msg;
        const char* tag;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        u8 tag[32];
        hmac_sha256(c.key.data(), (u32)c.key.size(), c.msg.data(), c.msg.size(), tag);
        EXPECT_EQ(test_hex(tag, 32), c.tag);
    }
}

TEST(HmacSha256, wycheproof_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("hmac_sha256_test.json");
    // Without a minimum count, an empty list would let the loop pass without checking anything.
    ASSERT_GT(cases.size(), 100u);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> key = c.hex("key"), msg = c.hex("msg"), tag = c.hex("tag");
        u8 out[32];
        hmac_sha256(key.data(), (u32)key.size(), msg.data(), msg.size(), out);
        // Truncated tags compare on their length.
        bool match = test_hex(out, tag.size()) == test_hex(tag);
        // Works both ways: a valid tag has to match and any other has to differ.
        EXPECT_EQ(match, c.result == "valid") << "tcId " << c.id;
    }
}

// 64-byte keys are used directly, 65-byte ones hashed first; an empty key is the zero key block.
TEST(HmacSha256, key_lengths_around_the_block_match_openssl) {
    std::vector<u8> msg = pseudo_bytes(100, 1);
    for (u32 key_len : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        std::vector<u8> key = pseudo_bytes(key_len, key_len + 9);
        u8 want[32], got[32];
        unsigned want_len = 0;
        HMAC(EVP_sha256(), key.data(), (int)key_len, msg.data(), msg.size(), want, &want_len);
        hmac_sha256(key.data(), key_len, msg.data(), msg.size(), got);
        EXPECT_EQ(test_hex(got, 32), test_hex(want, 32)) << key_len;
    }
    // HMAC pads a short key with zeros to 64 bytes, so a null key of length 0 and a block of 64
    // zeros have to give the same tag.
    u8 zero_block[64] = {0}, a[32], b[32];
    hmac_sha256(nullptr, 0, "m", 1, a);
    hmac_sha256(zero_block, 64, "m", 1, b);
    EXPECT_EQ(test_hex(a, 32), test_hex(b, 32));
}

TEST(HmacSha256, incremental_matches_one_shot_and_final_wipes) {
    std::vector<u8> key = pseudo_bytes(40, 2), msg = pseudo_bytes(1000, 3);
    u8 one[32], inc[32];
    hmac_sha256(key.data(), 40, msg.data(), msg.size(), one);
    HmacSha256 ctx;
    hmac_sha256_init(&ctx, key.data(), 40);
    // 10 bytes do not fill a block, so the copy taken next has to carry pending input as well as
    // the hash state.
    hmac_sha256_update(&ctx, msg.data(), 10);
    HmacSha256 fork = ctx;  // a copy forks the MAC
    hmac_sha256_update(&ctx, msg.data() + 10, 990);
    hmac_sha256_final(&ctx, inc);
    EXPECT_EQ(test_hex(inc, 32), test_hex(one, 32));
    const u8* bytes = (const u8*)&ctx;
    for (size_t i = 0; i < sizeof(ctx); i++) ASSERT_EQ(bytes[i], 0) << i;
    u8 prefix[32], want[32];
    // Finished after ctx was extended and wiped, so the tag of the first 10 bytes comes out right
    // only if the copy shares nothing with ctx.
    hmac_sha256_final(&fork, prefix);
    hmac_sha256(key.data(), 40, msg.data(), 10, want);
    EXPECT_EQ(test_hex(prefix, 32), test_hex(want, 32));
}

TEST(Hkdf, rfc5869_cases) {
    struct Case {
        const char *ikm, *salt, *info;
        u32 len;
        const char *prk, *okm;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        std::vector<u8> ikm = test_unhex(c.ikm), salt = test_unhex(c.salt), info = test_unhex(c.info);
        u8 prk[32];
        hkdf_extract(salt.data(), (u32)salt.size(), ikm.data(), (u32)ikm.size(), prk);
        EXPECT_EQ(test_hex(prk, 32), c.prk);
        std::vector<u8> okm(c.len);
        // 42 bytes take one whole 32-byte block and the first 10 bytes of a second.
        EXPECT_EQ(hkdf_expand(prk, info.data(), (u32)info.size(), okm.data(), c.len), 1);
        EXPECT_EQ(test_hex(okm), c.okm);
    }
}

TEST(Hkdf, wycheproof_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("hkdf_sha256_test.json");
    ASSERT_GT(cases.size(), 50u);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> ikm = c.hex("ikm"), salt = c.hex("salt"), info = c.hex("info"), okm = c.hex("okm");
        u32 size = (u32)c.num("size");
        u8 prk[32];
        hkdf_extract(salt.data(), (u32)salt.size(), ikm.data(), (u32)ikm.size(), prk);
        // The extra byte keeps the vector non-empty, and its pointer usable, when size is 0.
        std::vector<u8> out(size + 1, 0xCC);
        int ok = hkdf_expand(prk, info.data(), (u32)info.size(), out.data(), size);
        if (c.result == "valid") {
            EXPECT_EQ(ok, 1) << "tcId " << c.id;
            EXPECT_EQ(test_hex(out.data(), size), test_hex(okm)) << "tcId " << c.id;
        } else {
            EXPECT_EQ(ok, 0) << "tcId " << c.id;  // only over-long outputs are invalid
        }
    }
}

TEST(Hkdf, missing_or_empty_salt_is_32_zero_bytes) {
    const u8 ikm[10] = {1, 2, 3};
    const u8 zeros[32] = {0};
    u8 a[32], b[32], c[32];
    // A null salt counts as missing whatever its length says, so the 5 is ignored; the next call
    // has a pointer but length 0. Both have to equal the explicit salt of 32 zeros.
    hkdf_extract(nullptr, 5, ikm, 10, a);
    hkdf_extract(zeros, 0, ikm, 10, b);
    hkdf_extract(zeros, 32, ikm, 10, c);
    EXPECT_EQ(test_hex(a, 32), test_hex(c, 32));
    EXPECT_EQ(test_hex(b, 32), test_hex(c, 32));
}

TEST(Hkdf, expand_output_bounds) {
    const u8 prk[32] = {7};
    // HKDF numbers its blocks with one byte starting at 1, so the limit is 255 * 32 = 8160 bytes,
    // and 8161 is the first length refused.
    std::vector<u8> big(8161, 0xAA);
    EXPECT_EQ(hkdf_expand(prk, "i", 1, big.data(), 8161), 0);
    for (u8 b : big) ASSERT_EQ(b, 0xAA);  // nothing written
    EXPECT_EQ(hkdf_expand(prk, "i", 1, big.data(), 8160), 1);
    u8 one = 0x5A;
    // Length 0 counts as success and leaves the output byte alone.
    EXPECT_EQ(hkdf_expand(prk, "i", 1, &one, 0), 1);
    EXPECT_EQ(one, 0x5A);
    // A length that is not a multiple of 32 is a prefix of the longer output.
    u8 out42[42];
    EXPECT_EQ(hkdf_expand(prk, "i", 1, out42, 42), 1);
    EXPECT_EQ(test_hex(out42, 42), test_hex(big.data(), 42));
    // These are blocks 255 and 254, the last two; they have to differ, so the output does not
    // repeat at the top of the counter's range.
    EXPECT_NE(test_hex(big.data() + 8128, 32), test_hex(big.data() + 8096, 32));
}
