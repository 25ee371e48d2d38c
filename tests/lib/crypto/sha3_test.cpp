// Tests of SHA-3 and SHAKE.
#include "lib/crypto/sha3.h"

#include <gtest/gtest.h>
#include <string.h>

#include "test_util.h"

// Checks SHA-3 and SHAKE in three ways: against fixed digests, against OpenSSL on the same input,
// and against themselves with the input and output cut differently. The fixed-length hashes are
// called in one shot, while SHAKE goes through a KeccakState that is initialized, absorbs its
// message and is then squeezed. The shake() helper wraps that order so that the tests can vary the
// absorb size and output length. Expected and actual bytes are mostly compared as hex, so that a
// failure prints both digests.
TEST(Sha3, published_digests) {
    u8 d32[32], d64[64];
    sha3_256("", 0, d32);
    EXPECT_EQ(test_hex(d32, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    sha3_256("abc", 3, d32);
    EXPECT_EQ(test_hex(d32, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    sha3_512("", 0, d64);
    EXPECT_EQ(
        test_hex(d64, 64),
        "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d"
        "3e301758586281dcd26");
    sha3_512("abc", 3, d64);
    EXPECT_EQ(
        test_hex(d64, 64),
        "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d"
        "5a56592f8274eec53f0");
    // Squeezing straight after init, with no absorb between, gives the output for the empty
    // message.
    KeccakState st;
    shake128_init(&st);
    keccak_squeeze(&st, d32, 32);
    EXPECT_EQ(test_hex(d32, 32), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    shake256_init(&st);
    keccak_squeeze(&st, d64, 64);
    EXPECT_EQ(
        test_hex(d64, 64),
        "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab"
        "48640292eacb3b7c4be");
}

// A message of exactly one rate makes a full block and a second block of padding alone.
TEST(Sha3, lengths_around_the_rate_match_openssl) {
    // The lengths sit on and beside the rates: 72 bytes for SHA3-512, 136 for SHA3-256 and 168 for
    // SHAKE128. At 135 bytes SHA3-256 has one byte left for padding, at 136 none, and at 137 one
    // message byte spills into the second block.
    for (u32 len : {0u, 1u, 71u, 72u, 73u, 135u, 136u, 137u, 167u, 168u, 169u, 300u, 1000u}) {
        std::vector<u8> msg = pseudo_bytes(len, len + 3);
        u8 got[64], want[64];
        sha3_256(msg.data(), len, got);
        ossl_digest("SHA3-256", msg.data(), len, want, 32);
        EXPECT_EQ(test_hex(got, 32), test_hex(want, 32)) << len;
        sha3_512(msg.data(), len, got);
        ossl_digest("SHA3-512", msg.data(), len, want, 64);
        EXPECT_EQ(test_hex(got, 64), test_hex(want, 64)) << len;
    }
}

// Absorbs msg in chunks of piece bytes, the last one shorter, then squeezes out_len bytes in one
// call. piece must not be 0, or the loop would never advance; an empty msg absorbs nothing.
static std::vector<u8> shake(void (*init)(KeccakState*), const std::vector<u8>& msg, u32 piece, u32 out_len) {
    KeccakState st;
    init(&st);
    for (size_t at = 0; at < msg.size(); at += piece)
        keccak_absorb(&st, msg.data() + at, std::min<size_t>(piece, msg.size() - at));
    std::vector<u8> out(out_len);
    keccak_squeeze(&st, out.data(), out_len);
    return out;
}

TEST(Shake, absorb_pieces_and_squeeze_splits_agree) {
    std::vector<u8> msg = pseudo_bytes(1000, 8);
    for (auto init : {shake128_init, shake256_init}) {
        std::vector<u8> whole = shake(init, msg, 1000, 400);
        // None of 7, 167 and 168 divides 1000, so those runs end in a short piece: with 168, five
        // full pieces cover 840 bytes and the last has 160.
        for (u32 piece : {1u, 7u, 8u, 167u, 168u}) EXPECT_TRUE(shake(init, msg, piece, 400) == whole) << piece;
        KeccakState st;
        init(&st);
        keccak_absorb(&st, msg.data(), msg.size());
        u8 a[169];
        // 168 bytes use up exactly one SHAKE128 block, so the single byte after them must come
        // from a fresh permutation. SHAKE256 has a 136-byte rate and crosses its block boundary
        // inside the first call instead.
        keccak_squeeze(&st, a, 168);
        keccak_squeeze(&st, a + 168, 1);
        EXPECT_EQ(test_hex(a, 169), test_hex(whole.data(), 169));
    }
}

TEST(Shake, empty_squeeze_pads_and_next_continues_from_start) {
    std::vector<u8> msg = pseudo_bytes(50, 1);
    KeccakState st;
    shake128_init(&st);
    keccak_absorb(&st, msg.data(), 50);
    // A zero-length squeeze still ends the absorb phase but consumes no output, so position stays
    // 0 and the next squeeze must return the stream from its first byte.
    keccak_squeeze(&st, nullptr, 0);
    EXPECT_EQ(st.squeezing, 1u);
    EXPECT_EQ(st.position, 0u);
    u8 out[32];
    keccak_squeeze(&st, out, 32);
    EXPECT_EQ(test_hex(out, 32), test_hex(shake(shake128_init, msg, 50, 32)));
}

TEST(Shake, differential_against_openssl_on_random_inputs) {
    for (u32 round = 0; round < 40; round++) {
        // Lengths range over 0..699 in and 1..600 out. Round 1 gives 7919 % 700 = 219 message
        // bytes and 1 + 104729 % 600 = 330 output bytes, which is more than one block.
        u32 len = (round * 7919u) % 700, out_len = 1 + (round * 104729u) % 600;
        std::vector<u8> msg = pseudo_bytes(len, round + 40);
        bool is128 = round & 1;
        std::vector<u8> want(out_len);
        ossl_digest(is128 ? "SHAKE128" : "SHAKE256", msg.data(), len, want.data(), out_len);
        // The piece size grows from 1 to 508 bytes, and the 1 + keeps it from being 0 in the first
        // round.
        EXPECT_TRUE(shake(is128 ? shake128_init : shake256_init, msg, 1 + round * 13, out_len) == want)
            << len << "/" << out_len;
    }
}
