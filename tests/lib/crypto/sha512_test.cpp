// Tests of SHA-512: the standard's vectors, and slices fed one by one giving the one-shot digest.
#include "lib/crypto/sha512.h"

#include <gtest/gtest.h>

#include <string>

// Hashes each message twice, once with the one-shot sha512 and once through init, update and final
// on a context, and compares both results with the same expected hex string. The same digest and
// hex buffers are reused for the second pass.
TEST(Sha512, standard_vectors_and_slices) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
         "2a9ac94fa54ca49f"},
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81"
         "a538327af927da3e"},
        {std::string(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
         "4eadb217ad8cc09b"},
    };
    for (const Case& c : cases) {
        u8 digest[64];
        // Two hex digits for each of the 64 bytes, plus the terminator that EXPECT_STREQ needs.
        char hex[129];
        sha512(c.message.data(), c.message.size(), digest);
        sha512_hex(digest, hex);
        EXPECT_STREQ(hex, c.digest);
        Sha512 ctx;
        sha512_init(&ctx);
        // 4099 is 32 blocks of 128 bytes plus 3, so successive slices start at shifting places
        // within a block. The million-byte message takes 244 updates, the last of 3943 bytes; the
        // empty one takes none and goes from init straight to final.
        for (size_t at = 0; at < c.message.size(); at += 4099) {
            sha512_update(&ctx, c.message.data() + at, std::min<size_t>(4099, c.message.size() - at));
        }
        sha512_final(&ctx, digest);
        sha512_hex(digest, hex);
        EXPECT_STREQ(hex, c.digest);
    }
}
