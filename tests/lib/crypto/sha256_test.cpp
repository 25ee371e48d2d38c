// Tests of SHA-256 on both compression paths.
#include "lib/crypto/sha256.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/crypto/crypto_util.h"
#include "test_util.h"

// The masks say which CPU features a context may use: 0 leaves the portable code, CRYPTO_CPU_SHA
// permits the SHA extensions. Tests that go through a context do not check the CPU first, so the
// second mask must be a permission that falls back, not a demand.
static const u32 sha_paths[] = {0, CRYPTO_CPU_SHA};

// Hashes the data with a single update, which makes it the reference for the split, forked and
// paired feeds below.
static std::string digest_with(u32 allowed, const u8* data, u64 len) {
    Sha256 ctx;
    sha256_init_ex(&ctx, allowed);
    sha256_update(&ctx, data, len);
    u8 d[32];
    sha256_final(&ctx, d);
    return test_hex(d, 32);
}

TEST(Sha256, published_vectors_on_both_paths) {
    std::string million(1000000, 'a');
    struct Case {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (u32 path : sha_paths)
        for (const Case& c : cases)
            EXPECT_EQ(digest_with(path, (const u8*)c.msg.data(), c.msg.size()), c.digest) << "path " << path;
    // The one-shot function takes no mask, so it is checked once, outside the loop. The index
    // means the "abc" case has to stay second in the table.
    u8 d[32];
    sha256("abc", 3, d);
    EXPECT_EQ(test_hex(d, 32), cases[1].digest);
}

TEST(Sha256, features_are_masked_by_allowed_set) {
    Sha256 ctx;
    sha256_init_ex(&ctx, 0);
    EXPECT_EQ(ctx.features, 0u);
    sha256_init(&ctx);
    EXPECT_EQ(ctx.features, crypto_cpu_features());
}

// 55 bytes fit the final block with the length; 56..63 need a second one; 64 is compressed during
// update and the final block holds only padding and length.
TEST(Sha256, lengths_around_the_final_block_match_openssl) {
    // Padding needs one byte and the length eight, so 55 + 1 + 8 = 64 just fits. 119 and 120 are
    // the same edge one block later.
    for (u32 len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        std::vector<u8> msg = pseudo_bytes(len, len);
        u8 want[32];
        ossl_digest("SHA256", msg.data(), len, want, 32);
        for (u32 path : sha_paths) EXPECT_EQ(digest_with(path, msg.data(), len), test_hex(want, 32)) << len;
    }
}

TEST(Sha256, any_split_of_the_input_gives_the_same_digest) {
    // The odd 1000 bytes leave a 40-byte tail after the last whole block, so the final call always
    // has buffered data to pad.
    const size_t total = QV_MB(2) + 1000;
    std::vector<u8> msg = pseudo_bytes(total, 42);
    u8 want[32];
    ossl_digest("SHA256", msg.data(), total, want, 32);
    for (u32 path : sha_paths) {
        // Sizes 63 and 65 shift the position in the block by one on each call, so updates begin at
        // every offset; the larger sizes mix whole blocks with a buffered remainder.
        const size_t chunk_sizes[] = {QV_MB(1), 1, 63, 65, 4097};
        for (size_t chunk : chunk_sizes) {
            const size_t len = chunk == 1 ? 20000 : total;  // byte-at-a-time on a shorter prefix
            Sha256 ctx;
            sha256_init_ex(&ctx, path);
            for (size_t at = 0; at < len; at += chunk) sha256_update(&ctx, msg.data() + at, std::min(chunk, len - at));
            u8 d[32];
            sha256_final(&ctx, d);
            if (len == total) {
                EXPECT_EQ(test_hex(d, 32), test_hex(want, 32)) << chunk;
            } else {
                // The OpenSSL digest covers only the full length, so the shorter prefix is
                // compared with a single update on the same path.
                EXPECT_EQ(test_hex(d, 32), digest_with(path, msg.data(), len));
            }
        }
    }
}

TEST(Sha256, empty_update_changes_nothing) {
    Sha256 a, b;
    sha256_init(&a);
    sha256_update(&a, "hello", 5);
    // The snapshot is taken with five bytes buffered, so the comparison below would notice a
    // changed count or buffer as well as a changed hash state.
    b = a;
    sha256_update(&a, nullptr, 0);
    sha256_update(&a, "x", 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(Sha256, final_wipes_the_context) {
    Sha256 ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, "some bytes", 10);
    u8 d[32];
    sha256_final(&ctx, d);
    const u8* bytes = (const u8*)&ctx;
    // Every byte of the context must be zero, so it has to be initialized again before it can hash
    // anything else. ASSERT stops at the first byte that is not.
    for (size_t i = 0; i < sizeof(ctx); i++) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(Sha256, copied_context_forks_the_hash) {
    std::vector<u8> msg = pseudo_bytes(300, 3);
    for (u32 path : sha_paths) {
        Sha256 ctx;
        sha256_init_ex(&ctx, path);
        sha256_update(&ctx, msg.data(), 100);
        // Plain assignment must carry the whole state, here one compressed block and 36 buffered
        // bytes. Finishing the fork wipes only the fork, and ctx goes on from byte 100.
        Sha256 fork = ctx;
        u8 prefix[32], whole[32];
        sha256_final(&fork, prefix);
        EXPECT_EQ(test_hex(prefix, 32), digest_with(path, msg.data(), 100));
        sha256_update(&ctx, msg.data() + 100, 200);
        sha256_final(&ctx, whole);
        EXPECT_EQ(test_hex(whole, 32), digest_with(path, msg.data(), 300));
    }
}

TEST(Sha256, block_functions_agree_and_accept_zero_count) {
    std::vector<u8> blocks = pseudo_bytes(64 * 9, 11);
    u32 a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8];
    memcpy(b, a, sizeof(a));
    sha256_blocks_portable(a, blocks.data(), 0);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    // Comes after the portable zero-count check, so that part still runs on CPUs without the
    // extensions.
    if (!(crypto_cpu_features() & CRYPTO_CPU_SHA)) GTEST_SKIP() << "no SHA extensions on this CPU";
    sha256_blocks_shani(b, blocks.data(), 0);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    sha256_blocks_portable(a, blocks.data(), 9);
    sha256_blocks_shani(b, blocks.data(), 9);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
}

TEST(Sha256, differential_against_openssl_on_random_inputs) {
    for (u32 round = 0; round < 60; round++) {
        // The multiplication wraps mod 2^32 and scatters the lengths: round 0 gives 0, round 1
        // gives 761, round 2 gives 4226.
        u32 len = (round * 2654435761u) % 5000;
        std::vector<u8> msg = pseudo_bytes(len, round + 300);
        u8 want[32];
        ossl_digest("SHA256", msg.data(), len, want, 32);
        EXPECT_EQ(digest_with(sha_paths[round & 1], msg.data(), len), test_hex(want, 32)) << len;
    }
}

// Two messages fed together give each its own digest: whole blocks of both at a block boundary
// (the interleaved kernel), a tail shorter than a block, one side mid-block (the one-message path
// for both), and contexts on different paths.
TEST(Sha256, paired_update_matches_two_single_updates) {
    // Each buffer must hold the lead plus twice len; the largest case needs 2 * 32768 = 65536
    // bytes.
    std::vector<u8> a = pseudo_bytes(QV_KB(70), 21), b = pseudo_bytes(QV_KB(70), 22);
    struct Case {
        u32 lead_a, lead_b;  // bytes each context takes alone first
        u32 len;             // then fed to both together, twice
        u32 path_a, path_b;
    } cases[] = {
        {0, 0, 64, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {0, 0, 32768, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {0, 0, 1000, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {128, 64, 4097, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {5, 0, 3000, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {0, 63, 3000, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {0, 0, 0, CRYPTO_CPU_SHA, CRYPTO_CPU_SHA},
        {0, 0, 5000, 0, CRYPTO_CPU_SHA},
        {0, 0, 5000, 0, 0},
    };
    for (const Case& c : cases) {
        Sha256 pa, pb;
        sha256_init_ex(&pa, c.path_a);
        sha256_init_ex(&pb, c.path_b);
        sha256_update(&pa, a.data(), c.lead_a);
        sha256_update(&pb, b.data(), c.lead_b);
        // The second round continues where the first stopped, so a len of 1000 makes it start with
        // both contexts 40 bytes into a block.
        for (u32 k = 0; k < 2; k++)
            sha256_update_x2(&pa, a.data() + c.lead_a + k * c.len, &pb, b.data() + c.lead_b + k * c.len, c.len);
        u8 da[32], db[32];
        sha256_final(&pa, da);
        sha256_final(&pb, db);
        EXPECT_EQ(test_hex(da, 32), digest_with(c.path_a, a.data(), c.lead_a + 2 * c.len)) << c.lead_a << " " << c.len;
        EXPECT_EQ(test_hex(db, 32), digest_with(c.path_b, b.data(), c.lead_b + 2 * c.len)) << c.lead_b << " " << c.len;
    }
}

TEST(Sha256, paired_block_kernel_agrees_with_the_single_one) {
    if (!(crypto_cpu_features() & CRYPTO_CPU_SHA)) GTEST_SKIP() << "no SHA extensions on this CPU";
    std::vector<u8> a = pseudo_bytes(64 * 9, 31), b = pseudo_bytes(64 * 9, 32);
    for (u32 count : {0u, 1u, 9u}) {
        // The two messages start from different states, so a kernel that swapped or mixed its
        // halves could not match the single runs on the copies.
        u32 sa[8] = {1, 2, 3, 4, 5, 6, 7, 8}, sb[8] = {8, 7, 6, 5, 4, 3, 2, 1}, ta[8], tb[8];
        memcpy(ta, sa, sizeof ta);
        memcpy(tb, sb, sizeof tb);
        sha256_blocks_shani_x2(sa, a.data(), sb, b.data(), count);
        sha256_blocks_shani(ta, a.data(), count);
        sha256_blocks_shani(tb, b.data(), count);
        EXPECT_EQ(memcmp(sa, ta, sizeof sa), 0) << count;
        EXPECT_EQ(memcmp(sb, tb, sizeof sb), 0) << count;
    }
}
