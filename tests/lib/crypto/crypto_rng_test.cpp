// Tests of the cryptographic random generator.
#include "lib/crypto/crypto_rng.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string.h>

#include "test_util.h"

// Checks a generator that expands a 32-byte seed into ChaCha20 output, by rebuilding the expected
// bytes with libsodium and by reading the generator's own fields. The keystream helper gives the
// raw stream of a key under an all-zero nonce. The tests take 512 bytes of it as one batch: bytes
// 0..31 become the next key and the other 480 are output. A generator has to be seeded, from given
// bytes or by the operating system, before it is filled, even with length 0.
static std::vector<u8> keystream(const u8 key[32], u32 len) {
    std::vector<u8> out(len);
    const u8 nonce[12] = {0};
    crypto_stream_chacha20_ietf(out.data(), len, nonce, key);
    return out;
}

TEST(CryptoRng, output_is_keystream_with_fast_key_erasure) {
    std::vector<u8> seed = pseudo_bytes(32, 1);
    CryptoRng rng;
    crypto_rng_seed(&rng, seed.data());
    // Two batches of 480, so the single fill has to cross a refill.
    std::vector<u8> out(960);
    crypto_rng_fill(&rng, out.data(), 960);
    std::vector<u8> batch0 = keystream(seed.data(), 512);
    EXPECT_EQ(test_hex(out.data(), 480), test_hex(batch0.data() + 32, 480));
    // The next batch is made under bytes 0..31 of the previous one.
    std::vector<u8> batch1 = keystream(batch0.data(), 512);
    EXPECT_EQ(test_hex(out.data() + 480, 480), test_hex(batch1.data() + 32, 480));
}

TEST(CryptoRng, same_seed_gives_same_stream_whatever_the_split) {
    std::vector<u8> seed = pseudo_bytes(32, 2);
    CryptoRng whole;
    crypto_rng_seed(&whole, seed.data());
    std::vector<u8> want(1 + 12 + 480 + 481 + 1000);
    crypto_rng_fill(&whole, want.data(), (u32)want.size());
    // The pieces end at offsets 1, 13, 493, 974 and 1974: the third and fourth each cross one
    // 480-byte batch boundary, the last crosses two (1440 and 1920).
    const u32 splits[] = {1, 12, 480, 481, 1000};
    CryptoRng rng;
    crypto_rng_seed(&rng, seed.data());
    std::vector<u8> got;
    for (u32 n : splits) {
        std::vector<u8> part(n);
        crypto_rng_fill(&rng, part.data(), n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(got == want);
}

TEST(CryptoRng, refill_is_lazy_and_handed_out_bytes_are_zeroed) {
    const u8 seed[32] = {7};
    CryptoRng rng;
    crypto_rng_seed(&rng, seed);
    EXPECT_EQ(rng.seeded, 1u);
    EXPECT_EQ(rng.available, 480u);
    // Bytes 0..31 of the batch are cleared once they have become the key, so the buffer holds no
    // second copy of it.
    for (int i = 0; i < 32; i++) ASSERT_EQ(rng.buffer[i], 0);
    u8 key_before[32];
    memcpy(key_before, rng.key, 32);
    std::vector<u8> out(480);
    crypto_rng_fill(&rng, out.data(), 480);
    EXPECT_EQ(rng.available, 0u);
    EXPECT_EQ(memcmp(rng.key, key_before, 32), 0);  // no refill at the end of a fill
    for (u8 b : rng.buffer) ASSERT_EQ(b, 0);
    CryptoRng before = rng;
    crypto_rng_fill(&rng, out.data(), 0);
    EXPECT_EQ(memcmp(&rng, &before, sizeof(rng)), 0);  // an empty fill changes nothing
    // With nothing left, one byte forces the refill: a new key, and 480 - 1 = 479 bytes remain.
    crypto_rng_fill(&rng, out.data(), 1);
    EXPECT_EQ(rng.available, 479u);
    EXPECT_NE(memcmp(rng.key, key_before, 32), 0);
}

TEST(CryptoRng, os_seeding_gives_distinct_generators) {
    CryptoRng a, b;
    ASSERT_EQ(crypto_rng_seed_os(&a), 1);
    ASSERT_EQ(crypto_rng_seed_os(&b), 1);
    EXPECT_EQ(a.available, 480u);
    u8 x[32], y[32];
    crypto_rng_fill(&a, x, 32);
    crypto_rng_fill(&b, y, 32);
    EXPECT_NE(memcmp(x, y, 32), 0);
}

TEST(CryptoRngDeathTest, fill_on_unseeded_generator_asserts) {
    CryptoRng rng;
    memset(&rng, 0, sizeof(rng));
    u8 out[4];
    EXPECT_DEATH(crypto_rng_fill(&rng, out, 4),
                 "crypto_rng:32: assert triggered: crypto_rng_fill on an unseeded CryptoRng");
    // The seeded check comes before any shortcut for an empty fill.
    EXPECT_DEATH(crypto_rng_fill(&rng, out, 0),
                 "crypto_rng:32: assert triggered: crypto_rng_fill on an unseeded CryptoRng");
}
