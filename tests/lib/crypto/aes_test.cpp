// Tests of AES and AES-GCM against the standards' vectors, Wycheproof and OpenSSL.
#include "lib/crypto/aes.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "lib/crypto/crypto_util.h"
#include "test_util.h"

// Every combination of cipher path (AES-NI or bitsliced) and GHASH path (carry-less or software),
// and the 256-bit and 512-bit VAES paths (on CPUs without them those masks run the next path down).
static const u32 wide_256 = CRYPTO_CPU_VAES | CRYPTO_CPU_AVX2 | CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL;
// Each mask caps what init may use, from nothing at all up to every feature named here. The tests
// loop over this table and print the mask in decimal on failure, which tells which path went
// wrong.
static const u32 gcm_path_masks[] = {
    0, CRYPTO_CPU_AESNI, CRYPTO_CPU_CLMUL, CRYPTO_CPU_AESNI | CRYPTO_CPU_CLMUL, wide_256, wide_256 | CRYPTO_CPU_AVX512};
// Lets a test that runs one path per round rotate through the table instead of looping over it.
static const u32 gcm_path_count = sizeof(gcm_path_masks) / sizeof(gcm_path_masks[0]);

// The same 16-byte block goes through a 16-byte and a 32-byte key, each on the bitsliced and on
// the AES-NI path. Each combination is encrypted twice, into a separate buffer and then onto
// itself, because callers may pass the same pointer for input and output.
TEST(Aes, fips197_blocks_on_both_paths) {
    struct Case {
        const char* key;
        const char* ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<u8> pt = test_unhex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        for (u32 mask : {0u, (u32)CRYPTO_CPU_AESNI}) {
            std::vector<u8> key = test_unhex(c.key);
            AesKey k;
            ASSERT_EQ(aes_init_ex(&k, key.data(), (u32)key.size(), mask), 1);
            u8 out[16];
            aes_encrypt_block(&k, pt.data(), out);
            EXPECT_EQ(test_hex(out, 16), c.ct) << "mask " << mask;
            // Overwrites the first result with the plaintext again, so the second call has to
            // produce the ciphertext afresh.
            memcpy(out, pt.data(), 16);
            aes_encrypt_block(&k, out, out);  // in place
            EXPECT_EQ(test_hex(out, 16), c.ct) << "mask " << mask;
        }
    }
}

// Init records its choice of path in the key. A zero mask must give the bitsliced path even on a
// CPU with AES-NI, while plain aes_init must follow what the CPU reports. The round count of 10
// belongs to the 16-byte key.
TEST(Aes, hardware_flag_follows_mask_and_cpu) {
    const u8 key[16] = {1};
    AesKey k;
    ASSERT_EQ(aes_init_ex(&k, key, 16, 0), 1);
    EXPECT_EQ(k.hardware, 0u);
    EXPECT_EQ(k.rounds, 10u);
    ASSERT_EQ(aes_init(&k, key, 16), 1);
    EXPECT_EQ(k.hardware, (crypto_cpu_features() & CRYPTO_CPU_AESNI) ? 1u : 0u);
}

// The field wide holds the chosen width: 0 for no VAES path, 1 for the 256-bit path and 2 for the
// 512-bit path. The expected values are worked out from the features of the CPU at hand, so the
// test holds on machines with and without VAES.
TEST(AesGcm, wide_path_follows_mask_and_cpu) {
    const u8 key[32] = {1};
    const u32 cpu = crypto_cpu_features();
    // The 512-bit path builds on the 256-bit one, so AVX-512 without VAES still counts as no wide
    // path.
    const u32 has_256 = (cpu & CRYPTO_CPU_VAES) ? 1 : 0, has_512 = has_256 && (cpu & CRYPTO_CPU_AVX512);
    AesGcm g;
    ASSERT_EQ(aes_gcm_init(&g, key, 32), 1);
    EXPECT_EQ(g.wide, has_512 ? 2u : has_256);
    // Masking off AVX-512 alone brings a 2 down to 1 and leaves a 1 or 0 as it was.
    ASSERT_EQ(aes_gcm_init_ex(&g, key, 32, ~(u32)CRYPTO_CPU_AVX512), 1);
    EXPECT_EQ(g.wide, has_256);
    // The 256-bit path needs all four of these features. AVX-512 stays set in the mask here, so
    // this also shows that it cannot bring in the 512-bit path when one of the others is gone.
    for (u32 dropped : {(u32)CRYPTO_CPU_VAES, (u32)CRYPTO_CPU_AVX2, (u32)CRYPTO_CPU_AESNI, (u32)CRYPTO_CPU_CLMUL}) {
        ASSERT_EQ(aes_gcm_init_ex(&g, key, 32, ~dropped), 1);
        EXPECT_EQ(g.wide, 0u) << dropped;
    }
}

// AES itself has a 24-byte key size, but this module takes 16 and 32 bytes only. Refusal must come
// before anything is written, so a caller's record keeps its former contents when init returns 0.
TEST(Aes, key_of_24_bytes_is_refused_and_record_untouched) {
    u8 key[32] = {0};
    AesKey k;
    // Fills the whole record, padding included, with a known byte, so that the byte-by-byte
    // comparison below is well defined and shows a write to any field.
    memset(&k, 0xAB, sizeof(k));
    EXPECT_EQ(aes_init(&k, key, 24), 0);
    AesGcm g;
    memset(&g, 0xAB, sizeof(g));
    EXPECT_EQ(aes_gcm_init(&g, key, 24), 0);
    const u8* bytes = (const u8*)&k;
    for (size_t i = 0; i < sizeof(k); i++) ASSERT_EQ(bytes[i], 0xAB);
    bytes = (const u8*)&g;
    for (size_t i = 0; i < sizeof(g); i++) ASSERT_EQ(bytes[i], 0xAB);
    EXPECT_EQ(aes_init(&k, key, 0), 0);
    EXPECT_EQ(aes_init(&k, key, 17), 0);
}

// Four shapes of message for each of the two key sizes: nothing at all, one zero block, 64 bytes
// without additional data, and 60 bytes with 20 bytes of it. The last shape ends in a partial
// block of 12 bytes (60 = 3 * 16 + 12) and has additional data that is not a whole number of
// blocks either. Each is sealed, compared with the vector and opened again.
TEST(AesGcm, gcm_paper_test_cases_on_every_path) {
    const char* p64 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b391aafd255";
    const char* p60 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b39";
    const char* ad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    const char* k128 = "feffe9928665731c6d6a8f9467308308";
    const char* k256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const char* iv = "cafebabefacedbaddecaf888";
    struct Case {
        const char *key, *iv, *pt, *ad, *ct, *tag;
    } cases[] = {
        {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
         "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
        {k128, iv, p64, "",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aa"
         "c97"
         "3d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {k128, iv, p60, ad,
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aa"
         "c97"
         "3d58e091",
         "5bc94fbc3221a5db94fae95ae7121a47"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {k256, iv, p64, "",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a0a"
         "bcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {k256, iv, p60, ad,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a0a"
         "bcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (u32 mask : gcm_path_masks) {
        for (const Case& c : cases) {
            std::vector<u8> key = test_unhex(c.key), nonce = test_unhex(c.iv), pt = test_unhex(c.pt),
                            a = test_unhex(c.ad);
            AesGcm g;
            ASSERT_EQ(aes_gcm_init_ex(&g, key.data(), (u32)key.size(), mask), 1);
            // The extra byte keeps data() pointing at real storage when the text is empty;
            // comparisons use pt.size() and leave it out.
            std::vector<u8> ct(pt.size() + 1);
            u8 tag[16];
            aes_gcm_seal(&g, nonce.data(), a.data(), (u32)a.size(), pt.data(), (u32)pt.size(), ct.data(), tag);
            EXPECT_EQ(test_hex(ct.data(), pt.size()), c.ct) << "mask " << mask;
            EXPECT_EQ(test_hex(tag, 16), c.tag) << "mask " << mask;
            std::vector<u8> back(pt.size() + 1);
            EXPECT_EQ(
                aes_gcm_open(&g, nonce.data(), a.data(), (u32)a.size(), ct.data(), (u32)pt.size(), tag, back.data()),
                1);
            EXPECT_EQ(test_hex(back.data(), pt.size()), c.pt);
        }
    }
}

// Runs the shared vector file through each path. Cases marked valid must open, and must seal to
// the same bytes again, since GCM is deterministic for a given key, nonce and input. Every other
// result must be refused with the output wiped.
TEST(AesGcm, wycheproof_vectors_on_every_path) {
    std::vector<WycheproofCase> cases = wycheproof_load("aes_gcm_test.json");
    // Guards against a file that loads few or no cases, which would let the loops below pass
    // without testing anything.
    ASSERT_GT(cases.size(), 100u);
    for (u32 mask : gcm_path_masks) {
        int checked = 0;
        for (const WycheproofCase& c : cases) {
            std::vector<u8> key = c.hex("key"), iv = c.hex("iv"), ad = c.hex("aad"), msg = c.hex("msg");
            std::vector<u8> ct = c.hex("ct"), tag = c.hex("tag");
            // Only 12-byte nonces, 16-byte tags and 16- or 32-byte keys exist here.
            if (iv.size() != 12 || tag.size() != 16 || (key.size() != 16 && key.size() != 32)) continue;
            AesGcm g;
            ASSERT_EQ(aes_gcm_init_ex(&g, key.data(), (u32)key.size(), mask), 1);
            // The 0x55 filling makes the zero check below meaningful: zeros can only be there if
            // the failed open wrote them.
            std::vector<u8> out(msg.size() + 1, 0x55);
            int ok = aes_gcm_open(&g, iv.data(), ad.data(), (u32)ad.size(), ct.data(), (u32)ct.size(), tag.data(),
                                  out.data());
            if (c.result == "valid") {
                EXPECT_EQ(ok, 1) << "tcId " << c.id << " mask " << mask;
                EXPECT_EQ(test_hex(out.data(), msg.size()), test_hex(msg)) << "tcId " << c.id;
                std::vector<u8> sealed(msg.size() + 1);
                u8 t[16];
                aes_gcm_seal(&g, iv.data(), ad.data(), (u32)ad.size(), msg.data(), (u32)msg.size(), sealed.data(), t);
                EXPECT_EQ(test_hex(sealed.data(), msg.size()), test_hex(ct)) << "tcId " << c.id;
                EXPECT_EQ(test_hex(t, 16), test_hex(tag)) << "tcId " << c.id;
            } else {
                EXPECT_EQ(ok, 0) << "tcId " << c.id << " mask " << mask;
                for (size_t i = 0; i < ct.size(); i++) ASSERT_EQ(out[i], 0) << "tcId " << c.id;
            }
            checked++;
        }
        // The size filter above skips cases, so the number that really ran is checked for each
        // path as well.
        EXPECT_GT(checked, 100);
    }
}

// Lengths around the 16-byte block, the 128-byte stitched pass, the 256- and 512-byte wide passes
// (alone, together and many: 511..513 blocks) and the 512-byte generic chunk, with additional data
// around one block, against OpenSSL, and every path agreeing.
TEST(AesGcm, lengths_round_trip_and_match_openssl) {
    // For example, 4096 + 383 is eight times 512, then 256, then 127 bytes, so what is left after
    // the widest passes still holds a 256-byte pass, whole blocks and a partial block of 15 bytes.
    const u32 text_lens[] = {0,   1,   15,  16,  17,   127,  128,  129,  143,        255,  256,  511,
                             512, 513, 767, 768, 1000, 1279, 1280, 2049, 4096 + 383, 8176, 8192, 8208};
    const u32 ad_lens[] = {0, 1, 16, 17, 200};
    for (u32 key_len : {16u, 32u}) {
        std::vector<u8> key = pseudo_bytes(key_len, key_len);
        const u8 nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xFE};
        for (u32 len : text_lens) {
            for (u32 ad_len : ad_lens) {
                // The seeds depend on the lengths, so a failure can be reproduced from the two
                // numbers in its message.
                std::vector<u8> pt = pseudo_bytes(len, len * 7 + ad_len), ad = pseudo_bytes(ad_len, ad_len + 1000);
                std::vector<u8> want;
                u8 want_tag[16];
                // OpenSSL runs once per pair of lengths, outside the mask loop, and all paths are
                // held to that one answer.
                ossl_aes_gcm_seal(key, nonce, ad, pt, &want, want_tag);
                for (u32 mask : gcm_path_masks) {
                    AesGcm g;
                    ASSERT_EQ(aes_gcm_init_ex(&g, key.data(), key_len, mask), 1);
                    std::vector<u8> buf = pt;
                    // Gives the buffer storage even when len is 0; the byte is not part of the
                    // message.
                    buf.push_back(0);
                    u8 tag[16];
                    aes_gcm_seal(&g, nonce, ad.data(), ad_len, buf.data(), len, buf.data(), tag);  // in place
                    ASSERT_EQ(test_hex(buf.data(), len), test_hex(want)) << len << "/" << ad_len << " mask " << mask;
                    ASSERT_EQ(test_hex(tag, 16), test_hex(want_tag, 16)) << len << "/" << ad_len << " mask " << mask;
                    // Opens over the ciphertext that the seal just left in buf, so both directions
                    // are tested in place.
                    ASSERT_EQ(aes_gcm_open(&g, nonce, ad.data(), ad_len, buf.data(), len, tag, buf.data()), 1);
                    ASSERT_EQ(test_hex(buf.data(), len), test_hex(pt));
                }
            }
        }
    }
}

// One 64-byte pseudo-random block supplies the parameters of a round: byte 0 the key size, bytes 1
// and 2 the text length, byte 3 the length of the additional data, bytes 8 to 39 the key and bytes
// 40 to 51 the nonce. The seeds are fixed by the round number, so a failing round fails again in
// the next run.
TEST(AesGcm, differential_against_openssl_on_random_inputs) {
    for (u32 round = 0; round < 40; round++) {
        std::vector<u8> params = pseudo_bytes(64, round + 77);
        u32 key_len = (params[0] & 1) ? 32 : 16;
        // Big-endian pair reduced to 0..8999: bytes 0x30 and 0x39 make 12345, which gives a length
        // of 3345.
        u32 len = ((u32)params[1] << 8 | params[2]) % 9000;
        u32 ad_len = params[3] % 70;
        // Even a 32-byte key ends at byte 39, just short of the nonce.
        std::vector<u8> key(params.begin() + 8, params.begin() + 8 + key_len);
        const u8* nonce = params.data() + 40;
        std::vector<u8> pt = pseudo_bytes(len, round), ad = pseudo_bytes(ad_len, round + 5000);
        std::vector<u8> want;
        u8 want_tag[16];
        ossl_aes_gcm_seal(key, nonce, ad, pt, &want, want_tag);
        AesGcm g;
        // One path per round: 40 rounds over six masks give each path at least six messages.
        ASSERT_EQ(aes_gcm_init_ex(&g, key.data(), key_len, gcm_path_masks[round % gcm_path_count]), 1);
        std::vector<u8> ct(len + 1);
        u8 tag[16];
        aes_gcm_seal(&g, nonce, ad.data(), ad_len, pt.data(), len, ct.data(), tag);
        EXPECT_EQ(test_hex(ct.data(), len), test_hex(want)) << "round " << round;
        EXPECT_EQ(test_hex(tag, 16), test_hex(want_tag, 16)) << "round " << round;
    }
}

// Every length up to 600 on every path, with the text, the output and the additional data at odd
// addresses: the ciphertext and tag match OpenSSL's, and opening (in place for odd lengths, into
// another buffer for even ones) gives the text back.
TEST(AesGcm, every_length_to_600_at_odd_addresses_matches_openssl) {
    const u8 nonce[12] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF};
    for (u32 len = 0; len <= 600; len++) {
        // All parameters follow from len. For len 100 the key has 32 bytes, the additional data 26
        // (100 - 2 * 37) and the shift is 11 (1 + 10). The shift stays within 1..15, so it never
        // adds up to a whole 16-byte block.
        const u32 key_len = len % 2 ? 16 : 32, ad_len = len % 37, shift = 1 + len % 15;
        std::vector<u8> key = pseudo_bytes(key_len, len), pt = pseudo_bytes(len, len + 1),
                        ad = pseudo_bytes(ad_len, len + 2);
        std::vector<u8> want;
        u8 want_tag[16];
        ossl_aes_gcm_seal(key, nonce, ad, pt, &want, want_tag);
        // The output has room for its own, different offset of 2 * shift - 1 plus len bytes, with
        // one byte left over.
        std::vector<u8> text(len + shift), out(len + 2 * shift), aad(ad_len + shift);
        std::copy(pt.begin(), pt.end(), text.begin() + shift);
        std::copy(ad.begin(), ad.end(), aad.begin() + shift);
        for (u32 mask : gcm_path_masks) {
            AesGcm g;
            ASSERT_EQ(aes_gcm_init_ex(&g, key.data(), key_len, mask), 1);
            // An odd offset from 1 to 29. With a shift of 11 the text starts at 11 and the
            // ciphertext at 21, so input and output are usually misaligned by different amounts.
            u8* ct = out.data() + 2 * shift - 1;
            u8 tag[16];
            aes_gcm_seal(&g, nonce, aad.data() + shift, ad_len, text.data() + shift, len, ct, tag);
            ASSERT_EQ(test_hex(ct, len), test_hex(want)) << len << " mask " << mask;
            ASSERT_EQ(test_hex(tag, 16), test_hex(want_tag, 16)) << len << " mask " << mask;
            // Odd lengths decrypt over the ciphertext, which the next mask's seal rewrites anyway.
            // Even lengths decrypt into the text buffer, which must hold the plaintext again
            // afterwards because the next mask seals from it.
            u8* back = len % 2 ? ct : text.data() + shift;
            // Clears the old plaintext first; otherwise an open that wrote nothing would pass the
            // comparison.
            if (!(len % 2)) memset(back, 0, len);
            ASSERT_EQ(aes_gcm_open(&g, nonce, aad.data() + shift, ad_len, ct, len, tag, back), 1) << len;
            ASSERT_EQ(test_hex(back, len), test_hex(pt)) << len << " mask " << mask;
        }
    }
}

// Damages one input at a time (tag, ciphertext, additional data or nonce) and opens the message
// both in place and into another buffer. Each open must return 0 and leave zeros over the full
// length. In place this means that the ciphertext is gone too after a failure.
TEST(AesGcm, flipped_bit_fails_and_zeroes_output) {
    const u8 key[32] = {3, 1, 4, 1, 5, 9, 2, 6};
    const u8 nonce[12] = {1};
    std::vector<u8> pt = pseudo_bytes(1100, 1), ad = pseudo_bytes(20, 2);
    enum { FLIP_TAG, FLIP_CT, FLIP_AD, FLIP_NONCE };
    for (u32 mask : gcm_path_masks) {
        AesGcm g;
        ASSERT_EQ(aes_gcm_init_ex(&g, key, 32, mask), 1);
        std::vector<u8> ct(pt.size());
        u8 tag[16];
        aes_gcm_seal(&g, nonce, ad.data(), (u32)ad.size(), pt.data(), (u32)pt.size(), ct.data(), tag);
        for (int what : {FLIP_TAG, FLIP_CT, FLIP_AD, FLIP_NONCE}) {
            for (int in_place : {0, 1}) {
                // Fresh copies for each attempt, since an in-place open overwrites c.
                std::vector<u8> c = ct, a = ad;
                u8 t[16], n[12];
                memcpy(t, tag, 16);
                memcpy(n, nonce, 12);
                // The top bit of the last tag byte: a comparison that stopped early or looked at
                // fewer bits would miss it.
                if (what == FLIP_TAG) t[15] ^= 0x80;
                // Byte 700 of 1100 lies in the second 512-byte stretch, so there is undamaged
                // ciphertext both before and after it, and the output for those parts must be
                // zeroed as well.
                if (what == FLIP_CT) c[700] ^= 1;
                if (what == FLIP_AD) a[0] ^= 4;
                if (what == FLIP_NONCE) n[11] ^= 1;
                std::vector<u8> out(c.size(), 0x77);
                u8* dst = in_place ? c.data() : out.data();
                EXPECT_EQ(aes_gcm_open(&g, n, a.data(), (u32)a.size(), c.data(), (u32)c.size(), t, dst), 0);
                for (size_t i = 0; i < c.size(); i++) ASSERT_EQ(dst[i], 0) << what << " mask " << mask;
            }
        }
    }
}

// With no text, null is accepted for the text and output pointers, and the tag still depends on
// the additional data. The wipe after a failed open covers the text length, here 0, so the byte
// behind the output pointer must survive both a success and a refusal.
TEST(AesGcm, empty_text_authenticates_additional_data_only) {
    const u8 key[16] = {7};
    const u8 nonce[12] = {2};
    const u8 ad[5] = {'h', 'e', 'l', 'l', 'o'};
    for (u32 mask : gcm_path_masks) {
        AesGcm g;
        ASSERT_EQ(aes_gcm_init_ex(&g, key, 16, mask), 1);
        u8 tag[16], out = 0x5A;
        aes_gcm_seal(&g, nonce, ad, 5, nullptr, 0, nullptr, tag);
        EXPECT_EQ(aes_gcm_open(&g, nonce, ad, 5, nullptr, 0, tag, &out), 1);
        EXPECT_EQ(out, 0x5A);  // nothing written
        u8 other[5] = {'h', 'e', 'l', 'l', 'p'};
        EXPECT_EQ(aes_gcm_open(&g, nonce, other, 5, nullptr, 0, tag, &out), 0);
        EXPECT_EQ(out, 0x5A);
    }
}

// The mask is AES(hp, 16 bytes of ciphertext-then-tag at sample_offset), whatever the paths.
TEST(AesGcm, seal_with_header_protection_key_masks_the_sample) {
    const u8 key[16] = {0x10, 0x20}, hp_bytes[16] = {0x33, 0x44};
    const u8 nonce[12] = {5};
    std::vector<u8> pt = pseudo_bytes(200, 9);
    // Offsets by where the 16-byte sample falls. With 200 bytes of text, offset 184 takes exactly
    // the last ciphertext bytes, 190 takes 10 of ciphertext and 6 of tag, and 200 takes the tag
    // alone. Texts of 10 and 0 bytes are shorter than a sample, so the tag fills it up, and 500
    // lies beyond the end.
    struct Case {
        u32 len, offset;
    } cases[] = {{200, 4}, {200, 184}, {200, 190}, {200, 200}, {40, 30}, {10, 0}, {0, 0}, {200, 500}};
    for (u32 mask : gcm_path_masks) {
        AesGcm g;
        AesKey hp;
        ASSERT_EQ(aes_gcm_init_ex(&g, key, 16, mask), 1);
        // The header key is independent of the sealing key but is set up with the same mask, so
        // both follow the path under test.
        ASSERT_EQ(aes_init_ex(&hp, hp_bytes, 16, mask), 1);
        for (const Case& c : cases) {
            std::vector<u8> ct(c.len + 1);
            u8 tag[16], m[16], plain_tag[16];
            aes_gcm_seal_hp(&g, &hp, nonce, nullptr, 0, pt.data(), c.len, ct.data(), tag, c.offset, m);
            std::vector<u8> ct2(c.len + 1);
            // A plain seal of the same message: asking for the mask as well must not change the
            // tag.
            aes_gcm_seal(&g, nonce, nullptr, 0, pt.data(), c.len, ct2.data(), plain_tag);
            EXPECT_EQ(test_hex(tag, 16), test_hex(plain_tag, 16));
            // A past-the-end offset is held at the end of the ciphertext: the sample is the tag.
            u32 off = c.offset > c.len ? c.len : c.offset;
            // Rebuilds the ciphertext without its spare byte and appends the tag. As off is at
            // most c.len, the 16 bytes read from there end inside this buffer: for length 200 and
            // offset 200 they are bytes 200 to 215 of 216.
            std::vector<u8> joined(ct.begin(), ct.begin() + c.len);
            joined.insert(joined.end(), tag, tag + 16);
            u8 want[16];
            aes_encrypt_block(&hp, joined.data() + off, want);
            EXPECT_EQ(test_hex(m, 16), test_hex(want, 16)) << c.len << "/" << c.offset << " mask " << mask;
        }
        u8 untouched[16];
        memset(untouched, 0xEE, 16);
        u8 ct[32], tag[16];
        // Without a header protection key the call is an ordinary seal and must leave the mask
        // output alone.
        aes_gcm_seal_hp(&g, nullptr, nonce, nullptr, 0, pt.data(), 32, ct, tag, 0, untouched);
        for (u8 b : untouched) EXPECT_EQ(b, 0xEE);
    }
}
