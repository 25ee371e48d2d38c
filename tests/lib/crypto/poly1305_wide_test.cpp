// Tests of the AVX-512 IFMA Poly1305 (lanes and scalar code), against published and hand-derived
// tags and libsodium's Poly1305 as an oracle. Skipped on CPUs without IFMA.
#include "lib/crypto/internal/poly1305_wide.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "test_util.h"

using namespace qv_avx512;

// Whole blocks in pieces of `piece` bytes (0: one call), then the final partial block.
static std::string tag_of(const u8 key[32], const u8* m, u32 len, u32 piece) {
    Poly1305Wide st;
    poly1305_wide_init(&st, key);
    const u32 whole = len / 16 * 16;
    for (u32 done = 0; done < whole;) {
        const u32 n = piece && whole - done > piece ? piece : whole - done;
        poly1305_wide_blocks(&st, m + done, n);
        done += n;
    }
    u8 tag[16];
    poly1305_wide_final(&st, m + whole, len % 16, tag);
    return test_hex(tag, 16);
}

static bool have_ifma() {
    return (crypto_cpu_features() & CRYPTO_CPU_IFMA) != 0;
}

// The published tag, and sums that land on p = 2^130 - 5 and its neighbours with r = 1 (the tag is
// then the sum of the blocks, each with its 2^128 bit, mod p, plus s): the final reduction's cases.
TEST(Poly1305Wide, published_and_hand_derived_tags) {
    if (!have_ifma()) GTEST_SKIP() << "no AVX-512 IFMA";
    const std::string r1 = "01000000000000000000000000000000";
    const std::string ff = "ffffffffffffffffffffffffffffffff";
    struct Case {
        std::string key, msg, tag;
    } cases[] = {
        {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
         "43727970746f6772617068696320466f72756d2052657365617263682047726f7570", "a8061dc1305136c6c22b8baf0c0127a9"},
        // (2^129 - 1) + (2^129 - 4) = p: h is 0 and the tag is s.
        {r1 + "00000000000000000000000000000000", ff + "fcffffffffffffffffffffffffffffff",
         "00000000000000000000000000000000"},
        {r1 + ff, ff + "fcffffffffffffffffffffffffffffff", ff},
        // p + 1 and p - 1.
        {r1 + "00000000000000000000000000000000", ff + "fdffffffffffffffffffffffffffffff",
         "01000000000000000000000000000000"},
        {r1 + "00000000000000000000000000000000", ff + "fbffffffffffffffffffffffffffffff",
         "faffffffffffffffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        std::vector<u8> key = test_unhex(c.key), msg = test_unhex(c.msg);
        for (u32 piece : {0u, 16u}) EXPECT_EQ(tag_of(key.data(), msg.data(), (u32)msg.size(), piece), c.tag) << c.msg;
    }
}

// Every length to 300 bytes and the lengths around the lanes' 128-byte groups, their two-group
// steps and the run that starts them, with keys at the extremes (r = 0, r = 1, the largest clamped
// r with s all ones) and all-ones blocks that keep every limb at its top, fed at once, block by
// block, in pieces that keep the lanes running from call to call (five and nine groups: pairs and
// a single step), and in pieces of four groups and a block that start and fold them each time.
TEST(Poly1305Wide, lengths_keys_and_feeds_match_libsodium) {
    if (!have_ifma()) GTEST_SKIP() << "no AVX-512 IFMA";
    std::vector<std::vector<u8>> keys = {
        pseudo_bytes(32, 1), std::vector<u8>(32, 0), std::vector<u8>(32, 0xFF),
        test_unhex("0100000000000000000000000000000000ffffffffffffffffffffffffffffff")};
    std::vector<u32> lengths;
    for (u32 len = 0; len <= 300; len++) lengths.push_back(len);
    for (u32 len : {383u, 384u, 385u, 511u, 512u, 513u, 527u, 639u, 640u, 768u, 1023u, 1024u, 1025u, 1151u, 1152u,
                    2047u, 2048u, 2049u, 4097u})
        lengths.push_back(len);
    const u32 pieces[] = {0, 16, 640, 1152, 528};
    for (int fill = 0; fill < 2; fill++) {
        std::vector<u8> msg = fill ? std::vector<u8>(4097, 0xFF) : pseudo_bytes(4097, 2);
        for (const std::vector<u8>& key : keys) {
            for (u32 len : lengths) {
                u8 want[16];
                crypto_onetimeauth_poly1305(want, msg.data(), len, key.data());
                for (u32 piece : pieces)
                    ASSERT_EQ(tag_of(key.data(), msg.data(), len, piece), test_hex(want, 16))
                        << "len " << len << " key " << test_hex(key) << " fill " << fill << " piece " << piece;
            }
        }
    }
}
