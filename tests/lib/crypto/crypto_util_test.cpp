// Tests of the crypto unit's constant-time helpers, feature probe, CRC-32C and byte order.
#include "lib/crypto/crypto_util.h"

#include <gtest/gtest.h>
#include <string.h>

// Checks CPU feature flags, constant-time comparison and masks, wiping, CRC-32C and byte-order
// access. The flags depend on the machine that runs the test, so only relations between them are
// checked; the other tests use fixed inputs, and no state is shared.
TEST(CryptoUtil, cpu_features_keep_their_dependencies) {
    u32 f = crypto_cpu_features();
    EXPECT_EQ(f & ~127u, 0u) << f;
    // Reported together or not at all, so code that tests one flag may rely on the other.
    EXPECT_EQ((f & CRYPTO_CPU_AESNI) != 0, (f & CRYPTO_CPU_CLMUL) != 0) << f;
    if (f & CRYPTO_CPU_VAES) {
        EXPECT_EQ(f & (CRYPTO_CPU_AESNI | CRYPTO_CPU_AVX2), (u32)(CRYPTO_CPU_AESNI | CRYPTO_CPU_AVX2)) << f;
    }
    if (f & CRYPTO_CPU_AVX512) {
        EXPECT_TRUE(f & CRYPTO_CPU_AVX2) << f;
    }
    if (f & CRYPTO_CPU_IFMA) {
        EXPECT_TRUE(f & CRYPTO_CPU_AVX512) << f;
    }
}

TEST(CryptoUtil, equal_detects_any_single_bit) {
    u8 a[37], b[37];
    for (int i = 0; i < 37; i++) a[i] = b[i] = (u8)(i * 29 + 3);
    EXPECT_EQ(crypto_equal(a, b, 37), 1);
    EXPECT_EQ(crypto_equal(a, b, 0), 1);
    for (int i = 0; i < 37; i++) {
        for (int bit = 0; bit < 8; bit++) {
            // The same XOR after the check restores the byte, so exactly one bit differs in each
            // pass. Length 37 also leaves a tail after whole 8- or 16-byte words.
            b[i] ^= (u8)(1 << bit);
            ASSERT_EQ(crypto_equal(a, b, 37), 0) << i << ":" << bit;
            b[i] ^= (u8)(1 << bit);
        }
    }
}

TEST(CryptoUtil, masks_and_wipe) {
    EXPECT_EQ(ct_mask_if_zero(0), 0xFFFFFFFFu);
    // Values with only the lowest or only the highest bit set show that the mask depends on the
    // whole word.
    for (u32 x : {1u, 2u, 0x80000000u, 0xFFFFFFFFu, 12345u}) EXPECT_EQ(ct_mask_if_zero(x), 0u) << x;
    EXPECT_EQ(ct_barrier_u32(0xDEADBEEF), 0xDEADBEEFu);
    int v = 0;
    EXPECT_EQ(ct_barrier_ptr(&v), (void*)&v);
    u8 buf[19];
    memset(buf, 0xFF, sizeof(buf));
    crypto_wipe(buf, 18);
    for (int i = 0; i < 18; i++) EXPECT_EQ(buf[i], 0);
    // Byte 18 lies just past the wiped range and has to survive.
    EXPECT_EQ(buf[18], 0xFF);
}

TEST(CryptoUtil, crc32c_check_value_and_chaining) {
    const char* digits = "123456789";
    EXPECT_EQ(crc32c(0, digits, 9), 0xE3069283u);
    // The first argument is the finished CRC of the bytes before, so a caller can chain results
    // without undoing a final inversion.
    EXPECT_EQ(crc32c(crc32c(0, digits, 4), digits + 4, 5), 0xE3069283u);
    EXPECT_EQ(crc32c(0, digits, 0), 0u);
    // Nothing added leaves a running value as it is, with or without a buffer.
    EXPECT_EQ(crc32c(0xE3069283u, digits, 0), 0xE3069283u);
    EXPECT_EQ(crc32c(0xE3069283u, nullptr, 0), 0xE3069283u);
}

TEST(CryptoUtil, byte_order_round_trips) {
    u8 b[8];
    store_be32(b, 0x01020304);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(load_be32(b), 0x01020304u);
    EXPECT_EQ(load_le32(b), 0x04030201u);
    store_le64(b, 0x0102030405060708ULL);
    EXPECT_EQ(b[0], 8);
    EXPECT_EQ(load_le64(b), 0x0102030405060708ULL);
    EXPECT_EQ(load_be64(b), 0x0807060504030201ULL);
    store_be64(b, 0x1122334455667788ULL);
    EXPECT_EQ(b[7], 0x88);
    store_le32(b + 1, 0xAABBCCDD);  // unaligned
    EXPECT_EQ(load_le32(b + 1), 0xAABBCCDDu);
}
