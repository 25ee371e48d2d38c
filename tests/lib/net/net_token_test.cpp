// Connect tokens: minting and opening, every byte authenticated, expiry, and the used-token table.
#include "lib/net/net_token.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto_rng.h"
#include "lib/net/net_endpoint.h"
#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

// Mints a fresh token for each test: application 77, client 4242, expiry 2000. The secret returned
// beside it is what an opened token must yield.
struct NetTokenTest : ::testing::Test {
    u8 key[32] = {1, 2, 3};
    CryptoRng rng;
    u8 token[NET_TOKEN_SIZE];
    u8 secret[32];
    void SetUp() override {
        // A fixed seed makes the generator give the same values on every run, so a failure can be
        // repeated.
        u8 seed[32] = {9};
        crypto_rng_seed(&rng, seed);
        // 100 bytes go in, more than the 64 a token keeps, and byte i holds i + 1 so that the cut
        // can be seen.
        u8 user[100];
        for (u32 i = 0; i < sizeof user; i++) user[i] = (u8)(i + 1);
        ASSERT_EQ(net_connect_token_mint(key, 77, 4242, user, sizeof user, 2000, &rng, token, secret), NET_TOKEN_SIZE);
    }
};

TEST_F(NetTokenTest, open_returns_what_was_sealed_and_only_64_bytes_of_user_data) {
    NetOpenedToken t;
    // 1999 is the last time at which a token with expiry 2000 still opens; a result of 0 means
    // success.
    ASSERT_EQ(net_connect_token_open(key, 77, token, sizeof token, 1999, &t), 0u);
    EXPECT_EQ(t.client_id, 4242u);
    EXPECT_EQ(t.expiry, 2000u);
    EXPECT_EQ(t.user_data[0], 1);
    EXPECT_EQ(t.user_data[63], 64);
    EXPECT_EQ(memcmp(t.secret, secret, 32), 0);
    EXPECT_EQ(memcmp(t.tag, token + NET_TOKEN_TAG_AT, 16), 0);
    EXPECT_EQ(memcmp(token, "QVT2", 4), 0);
    // The secret never stands in clear in the token.
    for (u32 at = 0; at + 32 <= NET_TOKEN_SIZE; at++) EXPECT_NE(memcmp(token + at, secret, 32), 0);
}

TEST_F(NetTokenTest, refusals_and_expiry) {
    NetOpenedToken t;
    struct Row {
        const char* what;
        u64 app_id;
        u32 length;
        u64 now;
        u32 code;
    } rows[] = {
        {"163 bytes", 77, 163, 10, NET_CLOSE_REFUSED},
        {"165 bytes", 77, 165, 10, NET_CLOSE_REFUSED},
        {"another application", 78, 164, 10, NET_CLOSE_REFUSED},
        {"expiry equals now", 77, 164, 2000, NET_CLOSE_TOKEN_EXPIRED},
        {"past expiry", 77, 164, 5000, NET_CLOSE_TOKEN_EXPIRED},
    };
    // One byte longer than a token, so that the 165-byte row reads inside the array. The first 164
    // bytes are the genuine token, which leaves the length as the only fault in the two size rows.
    u8 longer[NET_TOKEN_SIZE + 1] = {};
    memcpy(longer, token, sizeof token);
    for (const Row& r : rows) {
        EXPECT_EQ(net_connect_token_open(key, r.app_id, longer, r.length, r.now, &t), r.code) << r.what;
    }
    u8 other_key[32] = {4};
    // A wrong key gives the same code as a wrong size or another application.
    EXPECT_EQ(net_connect_token_open(other_key, 77, token, sizeof token, 10, &t), (u32)NET_CLOSE_REFUSED);
}

TEST_F(NetTokenTest, every_byte_is_authenticated) {
    // Flipping any bit of any byte (clear header, nonce, sealed part, tag) refuses the token; the
    // forged expiry in particular is refused, not reported as expired.
    NetOpenedToken t;
    for (u32 at = 0; at < NET_TOKEN_SIZE; at++) {
        // Tries bits 0, 3 and 6 of each byte, 492 forgeries in all. At time 10 the unchanged token
        // would open, so each refusal comes from the flipped bit.
        for (u32 bit = 0; bit < 8; bit += 3) {
            u8 forged[NET_TOKEN_SIZE];
            memcpy(forged, token, sizeof forged);
            forged[at] ^= (u8)(1u << bit);
            ASSERT_EQ(net_connect_token_open(key, 77, forged, sizeof forged, 10, &t), (u32)NET_CLOSE_REFUSED)
                << "byte " << at << " bit " << bit;
        }
    }
}

TEST_F(NetTokenTest, cache_admits_a_retry_from_the_same_address_and_refuses_another_until_expiry) {
    TestArena arena;
    NetTokenCache cache;
    net_token_cache_init(&cache, arena.get(), 0);
    // An expected count of 0 still gives 16 slots. The slot count is a power of two, so mask + 1
    // recovers it.
    EXPECT_EQ(cache.mask + 1, 16u);
    NetOpenedToken t;
    ASSERT_EQ(net_connect_token_open(key, 77, token, sizeof token, 10, &t), 0u);
    // Same host, different port: the port counts as part of the address a token is bound to.
    OsNetAddress a = net_test_addr("198.51.100.1", 5000), b = net_test_addr("198.51.100.1", 5001);
    EXPECT_EQ(net_token_cache_check(&cache, &t, &a, 10), 1);
    EXPECT_EQ(net_token_cache_check(&cache, &t, &a, 11), 1);
    EXPECT_EQ(net_token_cache_check(&cache, &t, &b, 12), 0);
    // t itself has expired by now too and is still admitted. The cache only compares uses, so
    // callers must have net_connect_token_open judge the expiry first.
    EXPECT_EQ(net_token_cache_check(&cache, &t, &b, 2000), 1);  // the first entry expired
    net_token_cache_free(&cache);
    net_token_cache_init(&cache, arena.get(), 100);
    // Two slots per expected token make 200, rounded up to 256.
    EXPECT_EQ(cache.mask + 1, 256u);
    net_token_cache_free(&cache);
}

TEST_F(NetTokenTest, cache_for_more_tokens_than_2_to_the_31_slots_hold_asserts) {
    TestArena arena;
    NetTokenCache cache;
    // The first value is one past the limit. Doubling the second wraps to 0 in 32 bits, so the
    // limit has to be checked before the slots are computed.
    for (u32 expected : {(1u << 30) + 1, 1u << 31, 0xFFFFFFFFu}) {
        // The death test runs the call in a child process, so the cache here is never set up and
        // needs no free.
        EXPECT_DEATH(net_token_cache_init(&cache, arena.get(), expected),
                     "a token cache for [0-9]+ tokens \\(at most 1073741824\\)")
            << expected;
    }
}

TEST_F(NetTokenTest, full_table_refuses_until_entries_expire_then_sheds_them) {
    TestArena arena;
    NetTokenCache cache;
    net_token_cache_init(&cache, arena.get(), 0);
    OsNetAddress a = net_test_addr("198.51.100.1", 5000);
    // Hand-made tokens are enough, since the cache doesn't authenticate them; a different tag
    // makes a different token.
    NetOpenedToken t = {};
    // 16 tokens that live until 100, then one more.
    for (u32 i = 0; i < 16; i++) {
        t.tag[0] = (u8)i;
        t.tag[5] = 1;
        t.expiry = 100;
        EXPECT_EQ(net_token_cache_check(&cache, &t, &a, 10), 1) << i;
    }
    t.tag[0] = 99;
    // No live entry is evicted to make room: forgetting one would let its token be used again from
    // another address.
    EXPECT_EQ(net_token_cache_check(&cache, &t, &a, 10), 0);
    // Once they expired the rebuild keeps none and the next token goes in.
    t.expiry = 300;
    // Time 100 equals the expiry of the 16 entries, which already counts as expired.
    EXPECT_EQ(net_token_cache_check(&cache, &t, &a, 100), 1);
    EXPECT_EQ(cache.used, 1u);
    net_token_cache_purge(&cache, 400);
    EXPECT_EQ(cache.used, 0u);
    net_token_cache_free(&cache);
}

}  // namespace
