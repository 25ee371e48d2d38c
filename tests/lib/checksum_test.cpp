// Tests of CRC-32, CRC-32C, MD5, FNV-1a and wyhash against their reference values.
#include "lib/checksum.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/rng.h"
#include "support/test_hex.h"

// Compares the checksum and hash functions with published values, and their faster paths with
// simpler ones over many lengths and alignments. Published values pin down the algorithm, while
// the comparisons cover block edges that short texts never reach. The shared input comes from a
// seeded generator, so the same size and seed give the same bytes on each run and a failing length
// can be repeated.
static std::vector<u8> random_bytes(size_t n, u32 seed) {
    std::vector<u8> v(n);
    u32 s = seed;
    for (u8& b : v) b = (u8)xorshift32_next(&s);
    return v;
}

TEST(Crc32, check_value_and_chaining) {
    EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
    // The first argument is the checksum so far, so feeding one result into the next call equals a
    // single pass over the joined text.
    EXPECT_EQ(crc32(crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
    EXPECT_EQ(crc32(0, "", 0), 0u);
    // A null pointer returns the starting value even with a non-zero length.
    EXPECT_EQ(crc32(0, nullptr, 10), 0u);
    // The IEEE CRC of "The quick brown fox jumps over the lazy dog".
    EXPECT_EQ(crc32(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, folding_sliced_and_bytewise_agree_on_every_length_and_alignment) {
    if (!crc32_has_clmul()) GTEST_SKIP() << "no carry-less multiplication on this CPU";
    std::vector<u8> data = random_bytes(200000, 7);
    // The lengths sit on and around 16, 128, 256, 4096 and 65536, where a block-wise path changes
    // over to its tail. The longest one plus the largest offset, 199015, stays inside the 200000
    // bytes.
    u32 lengths[] = {0, 1, 15, 16, 127, 128, 129, 255, 256, 1000, 4095, 4096, 5000, 65536, 65537, 70001, 199000};
    for (u32 len : lengths) {
        for (u32 offset : {0u, 1u, 3u, 8u, 15u}) {
            const u8* p = data.data() + offset;
            // The update functions take the raw register, without the inversion that crc32 applies
            // at both ends. Starting from varied values shows that each path honours the incoming
            // state.
            u32 reg = 0x12345678u ^ len;
            u32 want = crc32_update_bytes(reg, p, len);
            EXPECT_EQ(crc32_update_sliced(reg, p, len), want) << len << "+" << offset;
            EXPECT_EQ(crc32_update_clmul(reg, p, len), want) << len << "+" << offset;
        }
    }
}

TEST(Crc32, self_test_finds_no_disagreement) {
    // A one-block bump allocator: the self test asks for one buffer and never frees it.
    alignas(64) static u8 memory[600000];
    // The buffer is static, so the lambda can use it without a capture and still convert to a
    // plain function pointer. Each call hands out the same memory, so a second live buffer would
    // overlap the first.
    Allocator a = {};
    a.user = memory;
    a.alloc = [](void* user, u64 size, u64, u32) -> void* { return size <= sizeof(memory) ? user : nullptr; };
    EXPECT_EQ(crc32_self_test(&a), 0u);
}

TEST(Crc32, large_input_same_with_and_without_folding) {
    std::vector<u8> data = random_bytes(5000, 99);
    u32 whole = crc32(0, data.data(), data.size());
    // Starting at ~0 and inverting the result turns the raw register form into the value crc32
    // returns.
    EXPECT_EQ(whole, ~crc32_update_sliced(~0u, data.data(), data.size()));
    EXPECT_EQ(crc32(crc32(0, data.data(), 2500), data.data() + 2500, 2500), whole);
}

TEST(Crc32c, check_values_from_rfc3720_and_the_catalogue) {
    u8 zeros[32] = {}, ones[32], ascending[32];
    memset(ones, 0xFF, 32);
    for (u32 i = 0; i < 32; i++) ascending[i] = (u8)i;
    struct Case {
        const void* data;
        u32 length;
        u32 crc;
    };
    const Case cases[] = {
        {"123456789", 9, 0xE3069283u},
        {zeros, 32, 0x8A9136AAu},
        {ones, 32, 0x62A8AB43u},
        {ascending, 32, 0x46DD794Eu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc32c_checksum(0, c.data, c.length), c.crc);
        EXPECT_EQ(~crc32c_update_bytes(~0u, c.data, c.length), c.crc);
    }
    EXPECT_EQ(crc32c_checksum(crc32c_checksum(0, "1234", 4), "56789", 5), 0xE3069283u);
}

TEST(Crc32c, instruction_path_matches_table_path_across_stripes) {
    std::vector<u8> data = random_bytes(40000, 3);
    // The lengths straddle 8 and 12288 by one on each side, and 24576 is twice 12288, so both
    // whole stripes and leftovers are exercised.
    for (u32 len : {0u, 7u, 8u, 9u, 4095u, 12287u, 12288u, 12289u, 24576u, 39990u}) {
        for (u32 offset : {0u, 1u, 5u}) {
            u32 reg = 0xA5A5A5A5u + len;
            EXPECT_EQ(crc32c_update_hw(reg, data.data() + offset, len),
                      crc32c_update_bytes(reg, data.data() + offset, len))
                << len << "+" << offset;
        }
    }
}

TEST(Md5, rfc1321_suite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        u8 out[16];
        md5(c.text, strlen(c.text), out);
        EXPECT_EQ(test_hex(out, 16), c.digest) << c.text;
    }
}

TEST(Md5, pieces_match_openssl) {
    std::vector<u8> data = random_bytes(1000, 5);
    // MD5 padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while
    // 56 spills into a second.
    for (u32 len : {55u, 56u, 63u, 64u, 65u, 1000u}) {
        u8 want[16];
        unsigned int want_len = 0;
        EVP_Digest(data.data(), len, want, &want_len, EVP_md5(), nullptr);
        Md5 m;
        md5_init(&m);
        // 13 does not divide 64, so pieces straddle block boundaries: the piece at 52 covers bytes
        // 52 to 64. The last piece is cut to what is left, 3 bytes for length 55.
        for (u32 at = 0; at < len; at += 13) md5_update(&m, data.data() + at, len - at < 13 ? len - at : 13);
        u8 got[16];
        md5_final(&m, got);
        EXPECT_EQ(test_hex(got, 16), test_hex(want, 16)) << len;
    }
}

TEST(Fnv1a, basis_and_published_values) {
    EXPECT_EQ(fnv1a32_cstr(""), 0x811c9dc5u);
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a32_cstr("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1a64_cstr("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a32_cstr("foobar"), 0xbf9cf968u);
    EXPECT_EQ(fnv1a64_cstr("foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(fnv1a64_update(fnv1a64("foo", 3), "bar", 3), fnv1a64_cstr("foobar"));
    // A u32 continues the hash with its bytes lowest first: "foob" is 0x626f6f66 read little-endian.
    EXPECT_EQ(fnv1a32_u32(0x811c9dc5u, 0x626f6f66u), fnv1a32_cstr("foob"));
}

TEST(Wyhash, mum_is_the_full_128_bit_product) {
    // The all-ones value squared has low half 1 and high half 0xFFFFFFFFFFFFFFFE, which tests the
    // carries between partial products; wyhash_mix of the two halves then gives all ones.
    const u64 values[] = {0, 1, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x9E3779B97F4A7C15ull, 0x123456789ABCDEFull};
    for (u64 a : values) {
        for (u64 b : values) {
            unsigned __int128 r = (unsigned __int128)a * b;
            // wyhash_mum overwrites both arguments, low half in the first and high half in the
            // second, so it works on copies.
            u64 x = a, y = b;
            wyhash_mum(&x, &y);
            EXPECT_EQ(x, (u64)r);
            EXPECT_EQ(y, (u64)(r >> 64));
            EXPECT_EQ(wyhash_mix(a, b), (u64)r ^ (u64)(r >> 64));
        }
    }
}

TEST(Wyhash, every_length_class_depends_on_each_byte_and_the_seed) {
    const u64 secret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};
    std::vector<u8> data = random_bytes(200, 11);
    for (u64 len : {1ull, 3ull, 4ull, 8ull, 16ull, 17ull, 48ull, 49ull, 100ull, 200ull}) {
        u64 h = wyhash(data.data(), len, 1, secret);
        EXPECT_EQ(h, wyhash(data.data(), len, 1, secret));
        EXPECT_NE(h, wyhash(data.data(), len, 2, secret)) << len;
        for (u64 i = 0; i < len; i++) {
            // Flips one bit, and the second XOR below restores it. Without that, later rounds
            // would compare h with data that differs in more than one byte.
            data[i] ^= 1;
            EXPECT_NE(h, wyhash(data.data(), len, 1, secret)) << len << " byte " << i;
            data[i] ^= 1;
        }
    }
}
