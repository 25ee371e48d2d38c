// Tests of ML-KEM-768 against its test vectors.
#include "lib/crypto/mlkem.h"

#include <gtest/gtest.h>
#include <string.h>

#include "test_util.h"

// Key generation from d z reproduces the published keys.
TEST(Mlkem768, keygen_from_seed_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("mlkem_768_keygen_seed_test.json");
    ASSERT_EQ(cases.size(), 100u);
    std::vector<u8> ek(1184), dk(2400);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> seed = c.hex("seed");
        ASSERT_EQ(seed.size(), 64u);
        mlkem768_keygen_seed(seed.data(), ek.data(), dk.data());
        EXPECT_EQ(test_hex(ek), c.strings.at("ek")) << c.strings.at("tcId");
        EXPECT_EQ(test_hex(dk), c.strings.at("dk")) << c.strings.at("tcId");
    }
}

// Encapsulation from m; keys with a coefficient of q or more, and keys of any other length, are refused
// with nothing written.
TEST(Mlkem768, encaps_vectors_and_modulus_check) {
    std::vector<WycheproofCase> cases = wycheproof_load("mlkem_768_encaps_test.json");
    ASSERT_GT(cases.size(), 200u);
    int refused = 0;
    for (const WycheproofCase& c : cases) {
        std::vector<u8> ek = c.hex("ek"), m = c.hex("m");
        ASSERT_EQ(m.size(), 32u);
        u8 ct[1088], k[32];
        memset(k, 0xAA, 32);
        const int ok = mlkem768_encaps_seed(ek.data(), (u32)ek.size(), m.data(), ct, k);
        if (c.result == "valid") {
            ASSERT_EQ(ok, 1) << c.strings.at("tcId");
            EXPECT_EQ(test_hex(ct, 1088), c.strings.at("c")) << c.strings.at("tcId");
            EXPECT_EQ(test_hex(k, 32), c.strings.at("K")) << c.strings.at("tcId");
        } else {
            EXPECT_EQ(ok, 0) << c.strings.at("tcId");
            EXPECT_EQ(k[0], 0xAA);
            refused++;
        }
    }
    EXPECT_GT(refused, 100);
}

// Key generation from a seed, then decapsulation of the given ciphertext: valid pairs, bit-flipped
// and random ciphertexts (implicit rejection) and ciphertexts of the wrong length. Seeds of another
// length than 64 bytes have no meaning for this interface and are skipped.
TEST(Mlkem768, keygen_and_decaps_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("mlkem_768_test.json");
    ASSERT_GT(cases.size(), 150u);
    std::vector<u8> ek(1184), dk(2400);
    int decapsulated = 0;
    for (const WycheproofCase& c : cases) {
        std::vector<u8> seed = c.hex("seed"), ct = c.hex("c");
        if (seed.size() != 64) continue;
        mlkem768_keygen_seed(seed.data(), ek.data(), dk.data());
        EXPECT_EQ(test_hex(ek), c.strings.at("ek")) << c.strings.at("tcId");
        u8 k[32];
        const int ok = mlkem768_decaps(dk.data(), 2400, ct.data(), (u32)ct.size(), k);
        if (c.result == "valid") {
            ASSERT_EQ(ok, 1) << c.strings.at("tcId");
            EXPECT_EQ(test_hex(k, 32), c.strings.at("K")) << c.strings.at("tcId");
            decapsulated++;
        } else {
            EXPECT_EQ(ok, 0) << c.strings.at("tcId");
        }
    }
    EXPECT_GT(decapsulated, 100);
}

// Decapsulation keys given whole: a malformed key or a wrong length is refused.
TEST(Mlkem768, decaps_key_validation_vectors) {
    std::vector<WycheproofCase> cases = wycheproof_load("mlkem_768_semi_expanded_decaps_test.json");
    ASSERT_EQ(cases.size(), 9u);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> dk = c.hex("dk"), ct = c.hex("c");
        u8 k[32];
        const int ok = mlkem768_decaps(dk.data(), (u32)dk.size(), ct.data(), (u32)ct.size(), k);
        EXPECT_EQ(ok, c.result == "valid" ? 1 : 0) << c.strings.at("comment");
        if (ok) {
            EXPECT_EQ(test_hex(k, 32), c.strings.at("K"));
        }
    }
}

struct MlkemPair {
    std::vector<u8> ek = std::vector<u8>(1184), dk = std::vector<u8>(2400), ct = std::vector<u8>(1088);
    u8 k[32];
};

static MlkemPair encapsulated_pair(u8 tag) {
    MlkemPair p;
    CryptoRng rng;
    u8 seed[32] = {tag};
    crypto_rng_seed(&rng, seed);
    mlkem768_keygen(&rng, p.ek.data(), p.dk.data());
    EXPECT_EQ(mlkem768_encaps(&rng, p.ek.data(), 1184, p.ct.data(), p.k), 1);
    return p;
}

TEST(Mlkem768, round_trip_and_implicit_rejection) {
    MlkemPair p = encapsulated_pair(1);
    u8 k[32];
    ASSERT_EQ(mlkem768_decaps(p.dk.data(), 2400, p.ct.data(), 1088, k), 1);
    EXPECT_EQ(test_hex(k, 32), test_hex(p.k, 32));
    // One flipped bit: still 1, and the secret is J(z || c') = SHAKE256 of z and the flipped ciphertext.
    for (u32 bit : {0u, 5000u, 8703u}) {
        std::vector<u8> bad = p.ct;
        bad[bit / 8] ^= (u8)(1 << (bit % 8));
        ASSERT_EQ(mlkem768_decaps(p.dk.data(), 2400, bad.data(), 1088, k), 1);
        std::vector<u8> zc(p.dk.begin() + 2368, p.dk.end());
        zc.insert(zc.end(), bad.begin(), bad.end());
        u8 want[32];
        ossl_digest("SHAKE256", zc.data(), zc.size(), want, 32);
        EXPECT_EQ(test_hex(k, 32), test_hex(want, 32)) << bit;
        EXPECT_NE(test_hex(k, 32), test_hex(p.k, 32));
    }
}

TEST(Mlkem768, refused_keys_and_lengths) {
    MlkemPair p = encapsulated_pair(2);
    const u8 m[32] = {1};
    u8 ct[1088], k[32];
    // The first 12-bit coefficient of the key set to q (refused) and to q - 1 (accepted).
    std::vector<u8> ek = p.ek;
    ek[0] = 0x01;
    ek[1] = (u8)((ek[1] & 0xF0) | 0x0D);
    EXPECT_EQ(mlkem768_encaps_seed(ek.data(), 1184, m, ct, k), 0);
    ek[0] = 0x00;
    EXPECT_EQ(mlkem768_encaps_seed(ek.data(), 1184, m, ct, k), 1);
    EXPECT_EQ(mlkem768_encaps_seed(p.ek.data(), 1183, m, ct, k), 0);

    struct Case {
        const char* what;
        u32 byte;  // changed in dk, or ~0u for none
        u32 dk_len, ct_len;
    } cases[] = {
        {"stored hash changed", 2340, 2400, 1088},
        {"embedded key coefficient of q or more", 1152 + 1, 2400, 1088},
        {"secret coefficient of q or more", 1, 2400, 1088},
        {"short key", ~0u, 2399, 1088},
        {"short ciphertext", ~0u, 2400, 1087},
    };
    for (const Case& c : cases) {
        std::vector<u8> dk = p.dk;
        // 0xFF in the byte holding a coefficient's top nibble makes it at least 3840 (a valid key never
        // has 0xFF there); a hash byte changes either way.
        if (c.byte != ~0u) dk[c.byte] = dk[c.byte] == 0xFF ? 0x00 : 0xFF;
        memset(k, 0xAA, 32);
        EXPECT_EQ(mlkem768_decaps(dk.data(), c.dk_len, p.ct.data(), c.ct_len, k), 0) << c.what;
        EXPECT_EQ(k[0], 0xAA) << c.what;
    }
}

TEST(Mlkem768, compression_edges) {
    for (u16 bit = 0; bit < 2; bit++) EXPECT_EQ(mlkem_compress(mlkem_decompress(bit, 1), 1), bit);
    EXPECT_EQ(mlkem_decompress(1, 1), 1665);
    EXPECT_EQ(mlkem_compress(3328, 10), 0);  // rounds to 2^10, which wraps
    EXPECT_EQ(mlkem_compress(3328, 4), 0);
    // Compression rounds to nearest: against the exact rational rule for every coefficient.
    for (u32 d : {1u, 4u, 10u}) {
        for (u32 x = 0; x < 3329; x++) {
            const u32 want = ((x << (d + 1)) + 3329) / (2 * 3329) % (1u << d);
            ASSERT_EQ(mlkem_compress((u16)x, d), want) << "x " << x << " d " << d;
        }
        for (u32 y = 0; y < (1u << d); y++)
            ASSERT_EQ(mlkem_decompress((u16)y, d), (3329 * y * 2 + (1u << d)) / (2u << d)) << y;
    }
}

// The transforms invert each other and turn base multiplication into the product modulo x^256 + 1.
TEST(Mlkem768, ntt_products_match_schoolbook) {
    std::vector<u8> r = pseudo_bytes(1024, 9);
    u16 a[256], b[256], fa[256], fb[256], acc[256] = {0};
    for (int i = 0; i < 256; i++) {
        a[i] = (u16)((r[2 * i] | r[2 * i + 1] << 8) % 3329);
        b[i] = (u16)((r[512 + 2 * i] | r[513 + 2 * i] << 8) % 3329);
        fa[i] = a[i];
        fb[i] = b[i];
    }
    mlkem_ntt(fa);
    mlkem_ntt(fb);
    mlkem_basemul_acc(acc, fa, fb);
    mlkem_invntt(acc);
    mlkem_invntt(fa);
    for (int i = 0; i < 256; i++) ASSERT_EQ(fa[i], a[i]) << i;
    for (int k = 0; k < 256; k++) {
        i64 s = 0;
        for (int i = 0; i < 256; i++) {
            const int j = k - i;
            if (j >= 0)
                s += (i64)a[i] * b[j];
            else
                s -= (i64)a[i] * b[j + 256];
        }
        ASSERT_EQ(acc[k], (u16)(((s % 3329) + 3329) % 3329)) << k;
    }
}
