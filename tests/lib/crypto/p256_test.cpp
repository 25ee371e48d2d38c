// Tests of P-256 ECDSA and ECDH against RFC 6979, Wycheproof and OpenSSL.
#include "lib/crypto/p256.h"

#include <gtest/gtest.h>
#include <string.h>

#include "lib/crypto/sha256.h"
#include "test_util.h"

// Checks P-256 signing, verification, key agreement, key generation and DER signature conversion.
// Published vectors fix exact outputs and refusals, and OpenSSL serves as a second implementation
// on generated inputs. Signatures travel as 64 raw bytes, r then s, and DER is converted to or
// from that form around sign and verify. Passing a null generator to p256_sign selects
// deterministic nonces, while a seeded one gives hedged signatures. Public keys are 65 bytes, a
// prefix followed by X and Y.
static const char* RFC_KEY = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
static const char* RFC_PUB =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e"
    "9f5177a3c294d4462299";
static const char* N_HEX = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

static std::vector<u8> digest_of_text(const std::string& msg) {
    std::vector<u8> d(32);
    sha256(msg.data(), msg.size(), d.data());
    return d;
}

// The tag fills the first seed byte and the rest are zero, so every run starts from the same seed,
// and tests with different tags start from different ones.
static CryptoRng seeded_rng(u8 tag) {
    CryptoRng rng;
    u8 seed[32] = {tag};
    crypto_rng_seed(&rng, seed);
    return rng;
}

// The deterministic signatures of RFC 6979 appendix A.2.5 (P-256 with SHA-256), with their nonces.
TEST(P256, rfc6979_deterministic_signatures) {
    struct Case {
        const char* msg;
        const char* k;
        const char* r;
        const char* s;
    } cases[] = {
        {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
         "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
         "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    const std::vector<u8> key = test_unhex(RFC_KEY);
    u8 pub[65];
    ASSERT_TRUE(p256_public_key(key.data(), pub));
    EXPECT_EQ(test_hex(pub, 65), RFC_PUB);
    for (const Case& c : cases) {
        std::vector<u8> d = digest_of_text(c.msg);
        // The nonce is derived separately before signing, so a wrong derivation shows up as a
        // mismatch in k and not merely as a wrong r and s. The null argument matches the null
        // generator given to p256_sign below.
        P256NonceState st;
        u8 k[32];
        p256_rfc6979_init(&st, key.data(), d.data(), nullptr);
        p256_rfc6979_next(&st, k, 0);
        EXPECT_EQ(test_hex(k, 32), c.k);
        u8 sig[64], again[64];
        ASSERT_TRUE(p256_sign(key.data(), d.data(), nullptr, sig));
        EXPECT_EQ(test_hex(sig, 32), c.r) << c.msg;
        EXPECT_EQ(test_hex(sig + 32, 32), c.s) << c.msg;
        // Signing again with the same key and digest must repeat the signature, since nothing
        // random enters it.
        ASSERT_TRUE(p256_sign(key.data(), d.data(), nullptr, again));
        EXPECT_EQ(memcmp(sig, again, 64), 0);
        EXPECT_TRUE(p256_verify(pub, d.data(), sig));
    }
}

TEST(P256, wycheproof_ecdsa_der_and_raw) {
    struct File {
        const char* name;
        bool der;
    } files[] = {{"ecdsa_secp256r1_sha256_test.json", true}, {"ecdsa_secp256r1_sha256_p1363_test.json", false}};
    for (const File& f : files) {
        std::vector<WycheproofCase> cases = wycheproof_load(f.name);
        // Guards against an empty or truncated vector file, with which the loop would pass without
        // testing much. The count of valid cases after the loop serves the same end.
        ASSERT_GT(cases.size(), 200u) << f.name;
        int valid = 0;
        for (const WycheproofCase& c : cases) {
            std::vector<u8> pub = c.hex("publicKey.uncompressed"), sig = c.hex("sig");
            ASSERT_EQ(pub.size(), 65u);
            // Both temporaries live until the full expression ends, so the pointer from the first
            // decoding is still good while the string is built with the length from the second.
            std::vector<u8> d = digest_of_text(std::string((const char*)c.hex("msg").data(), c.hex("msg").size()));
            u8 raw[64];
            int ok = 0;
            if (f.der)
                ok = p256_sig_from_der(sig.data(), (u32)sig.size(), raw) && p256_verify(pub.data(), d.data(), raw);
            else
                ok = sig.size() == 64 && p256_verify(pub.data(), d.data(), sig.data());
            // Results other than "valid" and "invalid" are left unchecked, so either answer passes
            // for them.
            if (c.result == "valid") {
                EXPECT_EQ(ok, 1) << f.name << " tcId " << c.id;
                valid++;
            } else if (c.result == "invalid") {
                EXPECT_EQ(ok, 0) << f.name << " tcId " << c.id;
            }
            // Every DER signature we accept is written back byte for byte.
            if (f.der && ok) {
                // 72 bytes is the largest encoding: a 2-byte sequence header plus two integers of
                // 2 header bytes and up to 33 content bytes, 2 + 2 · 35. Strict DER allows one
                // encoding per pair, which is why the input must come back exactly.
                u8 der[72];
                EXPECT_EQ(test_hex(der, p256_sig_to_der(raw, der)), test_hex(sig)) << c.id;
            }
        }
        EXPECT_GT(valid, 50);
    }
}

// Compressed peer points are "acceptable" there: this engine takes only the uncompressed form.
TEST(P256, wycheproof_ecdh) {
    std::vector<WycheproofCase> cases = wycheproof_load("ecdh_secp256r1_ecpoint_test.json");
    ASSERT_GT(cases.size(), 200u);
    for (const WycheproofCase& c : cases) {
        std::vector<u8> pub = c.hex("public"), priv = c.hex("private"), shared = c.hex("shared");
        // Private keys come as ASN.1 integers: possibly a leading zero byte, possibly shorter.
        while (priv.size() > 32 && priv[0] == 0) priv.erase(priv.begin());
        ASSERT_LE(priv.size(), 32u) << c.id;
        priv.insert(priv.begin(), 32 - priv.size(), 0);
        u8 out[32] = {0};
        // The length is tested first because p256_ecdh takes no size and expects a 65-byte key. A
        // 33-byte compressed point therefore ends as 0 without a call.
        const int ok = pub.size() == 65 && p256_ecdh(priv.data(), pub.data(), out);
        if (c.result == "valid") {
            EXPECT_EQ(ok, 1) << c.id;
            EXPECT_EQ(test_hex(out, 32), test_hex(shared)) << c.id;
        } else if (c.result == "invalid") {
            EXPECT_EQ(ok, 0) << c.id;
        }
    }
}

TEST(P256, hedged_signatures_differ_and_verify) {
    CryptoRng rng = seeded_rng(1);
    u8 priv[32], pub[65], a[64], b[64];
    ASSERT_TRUE(p256_keygen(&rng, priv, pub));
    u8 again[65];
    ASSERT_TRUE(p256_public_key(priv, again));
    EXPECT_EQ(memcmp(pub, again, 65), 0);
    std::vector<u8> d = digest_of_text("sign-up");
    // Both calls draw on the same generator, so the second works with later output. The signatures
    // must differ for one key and digest while both verify.
    ASSERT_TRUE(p256_sign(priv, d.data(), &rng, a));
    ASSERT_TRUE(p256_sign(priv, d.data(), &rng, b));
    EXPECT_NE(memcmp(a, b, 64), 0);
    EXPECT_TRUE(p256_verify(pub, d.data(), a));
    EXPECT_TRUE(p256_verify(pub, d.data(), b));
    d[5] ^= 1;
    EXPECT_FALSE(p256_verify(pub, d.data(), a));
}

TEST(P256, out_of_range_private_keys_are_refused) {
    // The valid range is 1 to n - 1. These keys are the values just outside its two ends, 0 and n,
    // and the largest 32-byte value.
    const std::vector<u8> bad[] = {std::vector<u8>(32, 0), test_unhex(N_HEX), std::vector<u8>(32, 0xff)};
    std::vector<u8> d = digest_of_text("x"), peer = test_unhex(RFC_PUB);
    for (const std::vector<u8>& k : bad) {
        // The first byte is preset to 7 as a marker, so a refused call that still wrote its output
        // would most likely be noticed.
        u8 pub[65], sig[64] = {7}, shared[32] = {7};
        EXPECT_EQ(p256_public_key(k.data(), pub), 0);
        EXPECT_EQ(p256_sign(k.data(), d.data(), nullptr, sig), 0);
        EXPECT_EQ(sig[0], 7);  // nothing written
        EXPECT_EQ(p256_ecdh(k.data(), peer.data(), shared), 0);
        EXPECT_EQ(shared[0], 7);
    }
}

TEST(P256, verification_refusals_and_malleability) {
    const std::vector<u8> key = test_unhex(RFC_KEY), pub = test_unhex(RFC_PUB);
    std::vector<u8> d = digest_of_text("sample");
    u8 sig[64];
    ASSERT_TRUE(p256_sign(key.data(), d.data(), nullptr, sig));
    // (r, n - s) is the same signature to ECDSA.
    u8 flipped[64];
    memcpy(flipped, sig, 64);
    {
        const std::vector<u8> n = test_unhex(N_HEX);
        u32 borrow = 0;
        // Subtracts s from n bytewise, starting at the least significant end. A negative
        // difference wraps in 32 bits and sets bit 31, which becomes the borrow. Here the last
        // bytes are 51 and a8: 51 - a8 gives ffffffa9, so a9 is stored and 1 is borrowed. No
        // borrow remains at the end because s is below n.
        for (int i = 31; i >= 0; i--) {
            const u32 x = (u32)n[i] - sig[32 + i] - borrow;
            flipped[32 + i] = (u8)x;
            borrow = (x >> 31) & 1;
        }
    }
    EXPECT_TRUE(p256_verify(pub.data(), d.data(), flipped));

    struct Case {
        const char* what;
        int field;  // 0 r, 1 s, 2 public key
        std::string hex;
        int offset;
    } cases[] = {
        {"s = n", 1, N_HEX, 0},
        {"r = 0", 0, std::string(64, '0'), 0},
        {"prefix 02", 2, "02", 0},
        {"prefix 03", 2, "03", 0},
        {"prefix 00", 2, "00", 0},
        {"X = p", 2, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff", 1},
        {"off the curve", 2, "98", 64},  // lowest bit of Y flipped
    };
    for (const Case& c : cases) {
        // Fresh copies are taken for every case, so each one differs from the good signature and
        // key in a single place.
        std::vector<u8> s(sig, sig + 64), p = pub, v = test_unhex(c.hex);
        // Key cases overwrite v.size() bytes at their offset, so a prefix changes one byte and X =
        // p changes 32. Signature cases replace a whole half: field 0 starts at byte 0, field 1 at
        // byte 32.
        if (c.field == 2)
            memcpy(p.data() + c.offset, v.data(), v.size());
        else
            memcpy(s.data() + 32 * c.field, v.data(), 32);
        EXPECT_EQ(p256_verify(p.data(), d.data(), s.data()), 0) << c.what;
        if (c.field == 2) {
            EXPECT_EQ(p256_public_key_valid(p.data()), 0) << c.what;
        }
    }
    EXPECT_EQ(p256_public_key_valid(pub.data()), 1);
}

// A digest at or above n is reduced once: n signs as 0 and n + 5 as 5.
TEST(P256, digests_reduce_once_modulo_n) {
    const std::vector<u8> key = test_unhex(RFC_KEY), pub = test_unhex(RFC_PUB);
    const std::vector<u8> n = test_unhex(N_HEX);
    std::vector<u8> n5 = n, five(32, 0), zero(32, 0);
    // The last byte of n is 51, so adding 5 gives 56 with no carry into the next byte.
    n5[31] += 5;
    five[31] = 5;
    struct Case {
        std::vector<u8> big, small;
    } cases[] = {{n, zero}, {n5, five}};
    for (const Case& c : cases) {
        u8 a[64], b[64];
        ASSERT_TRUE(p256_sign(key.data(), c.big.data(), nullptr, a));
        ASSERT_TRUE(p256_sign(key.data(), c.small.data(), nullptr, b));
        // Equal signatures need more than a reduced digest in the signing equation: the
        // deterministic nonce must come from the reduced digest too, or r would differ.
        EXPECT_EQ(test_hex(a, 64), test_hex(b, 64));
        EXPECT_TRUE(p256_verify(pub.data(), c.small.data(), a));
        EXPECT_TRUE(p256_verify(pub.data(), c.big.data(), b));
    }
}

TEST(P256, der_writing) {
    u8 sig[64] = {0}, der[72];
    memset(sig, 0x80, 32);  // r with its top bit set
    sig[63] = 1;            // s = 1
    const u32 len = p256_sig_to_der(sig, der);
    // r needs a leading zero to stay positive, so its length is 33, hex 21. The body is 35 bytes
    // for r and 3 for s, 38 in all, which is the 26 in the header.
    EXPECT_EQ(test_hex(der, len), "3026022100" + test_hex(sig, 32) + "020101");
    // With both top bits set, each integer takes 33 bytes and the total reaches 72. This s is
    // above n yet survives the round trip, so the DER conversion does not enforce the scalar
    // range.
    memset(sig + 32, 0xff, 32);
    EXPECT_EQ(p256_sig_to_der(sig, der), 72u);
    u8 back[64];
    ASSERT_TRUE(p256_sig_from_der(der, 72, back));
    EXPECT_EQ(memcmp(back, sig, 64), 0);
}

TEST(P256, der_reading_rules) {
    const std::string r32 = "80" + std::string(62, '1');
    // The refused entries break the strict form in distinct ways. For example, 30 07 announces
    // seven bytes where six follow, and 02 02 00 05 pads a value that fits in one byte.
    struct Case {
        const char* what;
        std::string der;
        int ok;
    } cases[] = {
        {"minimal small integers", "3006020101020102", 1},
        {"leading zero before a high byte", "3026022100" + r32 + "020101", 1},
        {"long-form sequence length", "308106020101020102", 0},
        {"byte after the sequence", "300602010102010200", 0},
        {"length past the end", "3007020101020102", 0},
        {"integer 00 05 not minimal", "300702020005020101", 0},
        {"integer 80 negative", "3006020180020101", 0},
        {"33 bytes without leading zero", "3026022101" + r32 + "020101", 0},
        {"empty integer", "30050200020101", 0},
        {"wrong integer tag", "3006030101020101", 0},
        {"wrong sequence tag", "3106020101020101", 0},
        {"too short", "30", 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> der = test_unhex(c.der);
        u8 sig[64];
        EXPECT_EQ(p256_sig_from_der(der.data(), (u32)der.size(), sig), c.ok) << c.what;
    }
    std::vector<u8> der = test_unhex("3026022100" + r32 + "020101");
    u8 sig[64];
    ASSERT_TRUE(p256_sig_from_der(der.data(), (u32)der.size(), sig));
    // The sign byte is stripped on reading, and short integers are right-aligned in their 32-byte
    // half, so s = 1 lands in the last byte.
    EXPECT_EQ(test_hex(sig, 32), r32);
    EXPECT_EQ(sig[63], 1);
}

TEST(P256, ecdh_agrees_both_ways) {
    CryptoRng rng = seeded_rng(2);
    u8 a[32], b[32], pa[65], pb[65], s1[32], s2[32];
    ASSERT_TRUE(p256_keygen(&rng, a, pa));
    ASSERT_TRUE(p256_keygen(&rng, b, pb));
    ASSERT_TRUE(p256_ecdh(a, pb, s1));
    ASSERT_TRUE(p256_ecdh(b, pa, s2));
    EXPECT_EQ(test_hex(s1, 32), test_hex(s2, 32));
    // Both changes to pb accumulate, which is fine because the agreement was already compared and
    // pb is now wanted only for refusals.
    pb[64] ^= 1;  // off the curve
    EXPECT_EQ(p256_ecdh(a, pb, s1), 0);
    memset(pb + 1, 0xff, 32);  // X above p
    EXPECT_EQ(p256_ecdh(a, pb, s1), 0);
}

// Random keys and digests: our public keys, signatures and shared secrets against OpenSSL's.
TEST(P256, differential_against_openssl) {
    CryptoRng rng = seeded_rng(3);
    for (int i = 0; i < 24; i++) {
        u8 priv[32], pub[65], want_pub[65], peer[32], peer_pub[65], digest[32], sig[64];
        ASSERT_TRUE(p256_keygen(&rng, priv, pub));
        ossl_p256_public(priv, want_pub);
        ASSERT_EQ(test_hex(pub, 65), test_hex(want_pub, 65));
        crypto_rng_fill(&rng, digest, 32);
        // Odd rounds sign with the generator and even rounds without, so OpenSSL verifies both
        // hedged and deterministic signatures.
        ASSERT_TRUE(p256_sign(priv, digest, i & 1 ? &rng : nullptr, sig));
        EXPECT_EQ(ossl_p256_verify(pub, digest, sig), 1) << i;
        ossl_p256_sign(priv, digest, sig);
        EXPECT_EQ(p256_verify(pub, digest, sig), 1) << i;
        // i runs from 0 to 23, so the flipped bit falls within r, in a different byte each round.
        // The two verifiers are required to agree, whatever the answer is.
        sig[i] ^= 0x10;
        EXPECT_EQ(p256_verify(pub, digest, sig), ossl_p256_verify(pub, digest, sig)) << i;

        ASSERT_TRUE(p256_keygen(&rng, peer, peer_pub));
        u8 ours[32], theirs[32];
        ASSERT_TRUE(p256_ecdh(priv, peer_pub, ours));
        ASSERT_TRUE(ossl_p256_ecdh(priv, peer_pub, theirs));
        EXPECT_EQ(test_hex(ours, 32), test_hex(theirs, 32)) << i;
    }
}
