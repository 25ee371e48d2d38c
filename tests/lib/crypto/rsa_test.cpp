// Tests of RSA keys, PKCS#1 signatures and their refusals.
#include "lib/crypto/rsa.h"

#include <gtest/gtest.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/rsa_ifma.h"
#include "lib/crypto/internal/rsa_mulx.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "test_util.h"

namespace {

// Signing runs on threads with a context: its scratch comes from the context's temporary arena.
struct RsaSigning : testing::Test {
    // The fixture hands the thread a pointer to this member, so the context lives exactly as long
    // as one test's fixture object.
    ThreadContext ctx;
    void SetUp() override {
        // The context has to be created before tctx_set publishes it, since signing in the test
        // body draws scratch from it.
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
    }
    void TearDown() override {
        // Detach the context from the thread first, so the thread no longer points at it while its
        // two temporary arenas are destroyed and the fixture goes away.
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
};

// The raw parts stay beside the loaded key because the two sides of a test need different forms:
// signing takes the RsaKey, while verification here and in OpenSSL takes the big-endian bytes of n
// and e.
struct TestKey {
    OsslRsaKey parts;
    RsaKey key;
    bool loaded = false;
};

// A failed read or load does not stop the caller, because a function that returns a value can only
// use EXPECT. Callers must check loaded before they sign with key.
TestKey load_test_key(const char* name) {
    TestKey k;
    EXPECT_TRUE(ossl_rsa_key_read(name, &k.parts)) << name;
    // The initializer is positional: seven pointers in the order n, e, p, q, dp, dq, qinv, then
    // their seven lengths in the same order. Swapping two entries of like type still compiles.
    RsaKeyParts p = {k.parts.n.data(),       k.parts.e.data(),        k.parts.p.data(),      k.parts.q.data(),
                     k.parts.dp.data(),      k.parts.dq.data(),       k.parts.qinv.data(),   (i32)k.parts.n.size(),
                     (u32)k.parts.e.size(),  (u32)k.parts.p.size(),   (u32)k.parts.q.size(), (u32)k.parts.dp.size(),
                     (u32)k.parts.dq.size(), (u32)k.parts.qinv.size()};
    k.loaded = rsa_key_load(&k.key, &p) == 1;
    return k;
}

// Folds big-endian bytes into an integer: 01 00 01 goes 1, 256, 65537. Leading zero bytes change
// nothing, but beyond eight significant bytes the top ones are shifted out, so this suits only
// exponents that fit 64 bits.
u64 exponent_of(const std::vector<u8>& e) {
    u64 v = 0;
    for (u8 b : e) v = (v << 8) | b;
    return v;
}

// The signing and verifying calls take the 32-byte SHA-256 digest rather than the message, so
// vectors that carry a message pass through here first.
std::vector<u8> digest_of(const std::vector<u8>& msg) {
    std::vector<u8> d(32);
    sha256(msg.data(), msg.size(), d.data());
    return d;
}

// Shows that a refused call left a zeroed buffer alone, or that a failed key load cleared its
// output. With n = 0 it returns true.
bool all_zero(const void* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (((const u8*)p)[i]) return false;
    return true;
}

}  // namespace

// "acceptable" cases may go either way; they are counted, not checked.
TEST(Rsa, wycheproof_pkcs1_and_pss_verification) {
    // Both verifiers have the same signature (modulus and its length, exponent, digest, signature
    // and its length), so one loop can drive both vector files.
    struct File {
        const char* name;
        int (*verify)(const u8*, i32, u64, const u8*, const u8*, i32);
    } files[] = {{"rsa_signature_2048_sha256_test.json", rsa_pkcs1_verify},
                 {"rsa_pss_2048_sha256_mgf1_32_test.json", rsa_pss_verify}};
    for (const File& f : files) {
        std::vector<WycheproofCase> cases = wycheproof_load(f.name);
        // Without this floor a file that loads as empty or cut short would pass, as the loop below
        // would check nothing.
        ASSERT_GT(cases.size(), 100u) << f.name;
        int valid = 0;
        for (const WycheproofCase& c : cases) {
            std::vector<u8> n = c.hex("publicKey.modulus"), sig = c.hex("sig");
            const u64 e = exponent_of(c.hex("publicKey.publicExponent"));
            std::vector<u8> d = digest_of(c.hex("msg"));
            const int ok = f.verify(n.data(), (i32)n.size(), e, d.data(), sig.data(), (i32)sig.size());
            if (c.result == "valid") {
                EXPECT_EQ(ok, 1) << f.name << " tcId " << c.strings.at("tcId");
                valid++;
            } else if (c.result == "invalid") {
                EXPECT_EQ(ok, 0) << f.name << " tcId " << c.strings.at("tcId");
            }
        }
        // Makes sure the accepting path really ran: a file of refusals alone would otherwise
        // satisfy a verifier that returns 0 for everything.
        EXPECT_GT(valid, 5);
    }
}

TEST_F(RsaSigning, keys_sign_and_verify_both_ways_with_openssl) {
    // The middle size is the awkward one for PSS. A 2049-bit modulus takes 257 bytes, but the
    // encoded message covers 2048 bits, which is 256 bytes, so the signature is one byte longer
    // than the encoding.
    for (const char* name : {"test_key_2048.pem", "test_key_2049.pem", "test_key_4096.pem"}) {
        TestKey k = load_test_key(name);
        ASSERT_TRUE(k.loaded) << name;
        const u32 bytes = rsa_key_bytes(&k.key);
        EXPECT_EQ(bytes, (u32)k.parts.n.size());
        // The fixed seed makes runs repeatable. Both signatures below draw on this one generator
        // without reseeding, which is why their salts differ; seeding again between them would
        // make a equal b.
        CryptoRng rng;
        const u8 seed[32] = {5};
        crypto_rng_seed(&rng, seed);
        std::vector<u8> d = digest_of({1, 2, 3});
        std::vector<u8> a(bytes), b(bytes);
        ASSERT_EQ(rsa_pss_sign(&k.key, d.data(), &rng, a.data(), (u32)a.size()), bytes) << name;
        ASSERT_EQ(rsa_pss_sign(&k.key, d.data(), &rng, b.data(), (u32)b.size()), bytes) << name;
        EXPECT_NE(a, b);  // fresh salt
        const std::vector<u8>& n = k.parts.n;
        const u64 e = exponent_of(k.parts.e);
        // Each signature must pass both here and in OpenSSL, so an encoding error shared by this
        // library's signer and verifier still shows.
        for (const std::vector<u8>* s : {&a, &b}) {
            EXPECT_EQ(rsa_pss_verify(n.data(), (i32)n.size(), e, d.data(), s->data(), (i32)s->size()), 1) << name;
            EXPECT_EQ(ossl_rsa_verify(n, k.parts.e, d.data(), *s, true), 1) << name;
        }
        // OpenSSL's signatures: PSS with a 32-byte salt and PKCS#1 v1.5 pass; a 20-byte salt does not.
        std::vector<u8> pss = ossl_rsa_sign(name, d.data(), true, 32), pss20 = ossl_rsa_sign(name, d.data(), true, 20);
        std::vector<u8> v15 = ossl_rsa_sign(name, d.data(), false, 0);
        EXPECT_EQ(rsa_pss_verify(n.data(), (i32)n.size(), e, d.data(), pss.data(), (i32)pss.size()), 1) << name;
        EXPECT_EQ(rsa_pss_verify(n.data(), (i32)n.size(), e, d.data(), pss20.data(), (i32)pss20.size()), 0) << name;
        EXPECT_EQ(rsa_pkcs1_verify(n.data(), (i32)n.size(), e, d.data(), v15.data(), (i32)v15.size()), 1) << name;
        EXPECT_EQ(rsa_pss_verify(n.data(), (i32)n.size(), e, d.data(), v15.data(), (i32)v15.size()), 0) << name;
        // One flipped digest bit must turn the signatures accepted above into refusals. The digest
        // stays altered from here on, which does not matter to the last signing call because that
        // one is refused for its buffer size.
        d[0] ^= 1;
        EXPECT_EQ(rsa_pss_verify(n.data(), (i32)n.size(), e, d.data(), a.data(), (i32)a.size()), 0) << name;
        EXPECT_EQ(rsa_pkcs1_verify(n.data(), (i32)n.size(), e, d.data(), v15.data(), (i32)v15.size()), 0) << name;
        // Too small an output: nothing written.
        std::vector<u8> small(bytes - 1, 0);
        EXPECT_EQ(rsa_pss_sign(&k.key, d.data(), &rng, small.data(), (u32)small.size()), 0u);
        EXPECT_TRUE(all_zero(small.data(), small.size()));
        // Wipes the private key before the next name is loaded.
        crypto_wipe(&k.key, sizeof k.key);
    }
}

// Random digests: OpenSSL's signatures verify here, and a damaged one is refused by both.
TEST(Rsa, differential_verification_against_openssl) {
    OsslRsaKey parts;
    ASSERT_TRUE(ossl_rsa_key_read("test_key_2048.pem", &parts));
    const u64 e = exponent_of(parts.e);
    for (u32 i = 0; i < 12; i++) {
        std::vector<u8> d = pseudo_bytes(32, 700 + i);
        // Odd rounds use PSS and even rounds PKCS#1 v1.5, six of each.
        const bool pss = i & 1;
        std::vector<u8> sig = ossl_rsa_sign("test_key_2048.pem", d.data(), pss, 32);
        auto verify = pss ? rsa_pss_verify : rsa_pkcs1_verify;
        EXPECT_EQ(verify(parts.n.data(), (i32)parts.n.size(), e, d.data(), sig.data(), (i32)sig.size()), 1) << i;
        // Moves the damage through the signature: round 0 flips bit 0 of byte 0, and with 256
        // bytes round 7 flips bit 7 of byte 259 % 256 = 3. The verdict is compared with OpenSSL's
        // rather than with a fixed 0.
        sig[(i * 37) % sig.size()] ^= (u8)(1 << (i % 8));
        EXPECT_EQ(verify(parts.n.data(), (i32)parts.n.size(), e, d.data(), sig.data(), (i32)sig.size()),
                  ossl_rsa_verify(parts.n, parts.e, d.data(), sig, pss))
            << i;
    }
}

TEST_F(RsaSigning, key_load_checks) {
    // Serves as the reference for the first check and as the source of the good parts that the
    // table below replaces one at a time.
    TestKey good = load_test_key("test_key_2048.pem");
    ASSERT_TRUE(good.loaded);
    OsslRsaKey& p = good.parts;
    // Leading zero bytes on the modulus: the same key.
    {
        // The modulus grows from 256 to 259 bytes without changing its value, so the length has to
        // be taken from the significant bits and not from the byte count.
        std::vector<u8> n = p.n;
        n.insert(n.begin(), 3, 0);
        RsaKeyParts parts = {n.data(),        p.e.data(),       p.p.data(),       p.q.data(),        p.dp.data(),
                             p.dq.data(),     p.qinv.data(),    (i32)n.size(),    (u32)p.e.size(),   (u32)p.p.size(),
                             (u32)p.q.size(), (u32)p.dp.size(), (u32)p.dq.size(), (u32)p.qinv.size()};
        RsaKey key;
        ASSERT_EQ(rsa_key_load(&key, &parts), 1);
        // Compares the raw bytes of the whole struct, padding included, so loading must give every
        // byte of the key a determined value, not only the fields it uses.
        EXPECT_EQ(memcmp(&key, &good.key, sizeof key), 0);
    }
    // Holds only the parts that vary; p and dq come from the good key in every case. The loads
    // field is the exact return value expected of rsa_key_load.
    struct Case {
        const char* what;
        std::vector<u8> n, e, q, dp, qinv;
        int loads;
    };
    // Only q changes while n and p stay, so n is no longer the product of the two primes.
    std::vector<u8> q2 = p.q;
    for (size_t i = q2.size(); i-- > 0;) {  // q + 2
        const u32 s = q2[i] + (i + 1 == q2.size() ? 2u : 0u);
        q2[i] = (u8)s;
        if (s < 256) break;
        q2[i - 1]++;
    }
    std::vector<u8> bad_dp = p.dp;
    bad_dp[10] ^= 4;
    // These sit just outside the accepted sizes. 256 bytes with a top byte of 7F hold 255 * 8 + 7
    // = 2047 bits, and 513 bytes with a top byte of 01 hold 512 * 8 + 1 = 4097. Both are odd, so
    // evenness cannot be what refuses them.
    std::vector<u8> n2047(256, 0xFF), n4097(513, 0xFF);
    n2047[0] = 0x7F;
    n4097[0] = 0x01;
    Case cases[] = {
        {"q + 2", p.n, p.e, q2, p.dp, p.qinv, 0},
        {"2047-bit modulus", n2047, p.e, p.q, p.dp, p.qinv, 0},
        {"4097-bit modulus", n4097, p.e, p.q, p.dp, p.qinv, 0},
        {"e = 1", p.n, {1}, p.q, p.dp, p.qinv, 0},
        {"even e", p.n, {1, 0, 0}, p.q, p.dp, p.qinv, 0},
        {"e over 8 bytes", p.n, std::vector<u8>(9, 1), p.q, p.dp, p.qinv, 0},
        {"qinv not below p", p.n, p.e, p.q, p.dp, p.p, 0},
        {"wrong dp", p.n, p.e, p.q, bad_dp, p.qinv, 1},
    };
    for (const Case& c : cases) {
        RsaKeyParts parts = {c.n.data(),      c.e.data(),       p.p.data(),       c.q.data(),        c.dp.data(),
                             p.dq.data(),     c.qinv.data(),    (i32)c.n.size(),  (u32)c.e.size(),   (u32)p.p.size(),
                             (u32)c.q.size(), (u32)c.dp.size(), (u32)p.dq.size(), (u32)c.qinv.size()};
        RsaKey key;
        // The non-zero fill gives the all-zero check below its meaning: a refused load has to
        // clear the key itself, not just return early over memory that happened to be zero.
        memset(&key, 0x5A, sizeof key);
        EXPECT_EQ(rsa_key_load(&key, &parts), c.loads) << c.what;
        if (!c.loads) {
            EXPECT_TRUE(all_zero(&key, sizeof key)) << c.what;
            continue;
        }
        // A wrong CRT exponent loads, but every signature fails its own check and nothing is written.
        CryptoRng rng;
        const u8 seed[32] = {6};
        crypto_rng_seed(&rng, seed);
        // 256 bytes is exactly one signature for this 2048-bit key, so the 0 returned below cannot
        // come from a short buffer.
        std::vector<u8> d(32, 7), out(256, 0);
        EXPECT_EQ(rsa_pss_sign(&key, d.data(), &rng, out.data(), (u32)out.size()), 0u) << c.what;
        EXPECT_TRUE(all_zero(out.data(), out.size())) << c.what;
    }
    // A zeroed key is also what a refused load leaves behind, so signing with it has to fail
    // cleanly. The 512-byte output is large enough for a 4096-bit key, which rules out size as the
    // cause.
    RsaKey empty = {};
    std::vector<u8> d(32, 7), out(512);
    CryptoRng rng;
    const u8 seed[32] = {7};
    crypto_rng_seed(&rng, seed);
    EXPECT_EQ(rsa_pss_sign(&empty, d.data(), &rng, out.data(), (u32)out.size()), 0u);
}

// PKCS#1 v1.5 refusals built from the test key's private operation: a DigestInfo without its NULL
// parameters, the signature shortened by its leading zero byte, exponents 1 and 65536.
TEST(Rsa, pkcs1_refusals) {
    OsslRsaKey p;
    ASSERT_TRUE(ossl_rsa_key_read("test_key_2048.pem", &p));
    const u64 e = exponent_of(p.e);
    const u32 k = (u32)p.n.size();
    std::vector<u8> d = pseudo_bytes(32, 11);
    // 00 01 FF.. 00 30 2f 30 0b 06 09 <oid> 04 20 <digest>: the parameters left out.
    const std::vector<u8> prefix = test_unhex(
        "302f300b0609608648016503040201"
        "0420");
    // Starts as all FF and is then overwritten from both ends. With k = 256 and a 17-byte prefix
    // the zero separator lands at 206, the prefix at 207 to 223 and the digest at 224 to 255,
    // which leaves FF padding in bytes 2 to 205.
    std::vector<u8> em(k, 0xFF);
    em[0] = 0;
    em[1] = 1;
    em[k - 32 - prefix.size() - 1] = 0;
    memcpy(em.data() + k - 32 - prefix.size(), prefix.data(), prefix.size());
    memcpy(em.data() + k - 32, d.data(), 32);
    // The raw private operation adds no padding of its own, so raising this signature to e gives
    // back exactly the block built above. The refusal can then only be due to its DigestInfo.
    std::vector<u8> sig = ossl_rsa_raw_private("test_key_2048.pem", em);
    ASSERT_EQ(sig.size(), k);
    EXPECT_EQ(rsa_pkcs1_verify(p.n.data(), (i32)k, e, d.data(), sig.data(), (i32)k), 0);

    // A valid signature whose first byte is zero, then the same without that byte.
    for (u32 i = 0; i < 2000; i++) {
        // PKCS#1 v1.5 signing uses no randomness, so a digest has one signature and the search
        // ends at the same place each run. A leading zero byte turns up at least about once in 256
        // tries, so 2000 tries miss with a chance below one in a thousand.
        d = pseudo_bytes(32, 20000 + i);
        sig = ossl_rsa_sign("test_key_2048.pem", d.data(), false, 0);
        if (sig[0] == 0) break;
    }
    // Also catches a search that ran out, in which case sig would hold the last signature tried.
    ASSERT_EQ(sig[0], 0);
    EXPECT_EQ(rsa_pkcs1_verify(p.n.data(), (i32)k, e, d.data(), sig.data(), (i32)k), 1);
    // The integer is the same as in the accepted call above; only its length differs. A signature
    // must be exactly as long as the modulus.
    EXPECT_EQ(rsa_pkcs1_verify(p.n.data(), (i32)k, e, d.data(), sig.data() + 1, (i32)k - 1), 0);
    // The signature and digest are good, so the exponent alone must cause the refusal. With
    // exponent 1 the public operation would return the signature unchanged, and the padded block
    // would count as its own signature.
    for (u64 bad_e : {1ull, 65536ull, 0ull})
        EXPECT_EQ(rsa_pkcs1_verify(p.n.data(), (i32)k, bad_e, d.data(), sig.data(), (i32)k), 0) << bad_e;
    // A signature not below n.
    EXPECT_EQ(rsa_pkcs1_verify(p.n.data(), (i32)k, e, d.data(), p.n.data(), (i32)k), 0);
}

TEST(Rsa, limb_helpers) {
    // Leading zero bytes do not count: 01 gives one bit and ff eight more, hence 9. A value of
    // zero has length 0.
    EXPECT_EQ(rsa_bit_length(test_unhex("0001ff").data(), 3), 9u);
    EXPECT_EQ(rsa_bit_length(test_unhex("0000").data(), 2), 0u);
    // The values are all odd, since only an odd number has an inverse mod 2^64. For m = 3 the
    // result is 0x5555555555555555, and three times that is all ones.
    for (u64 m : {1ull, 3ull, 0xffffffffffffffffull, 0x8000000000000001ull, 0x123456789abcdef1ull})
        EXPECT_EQ(m * rsa_m0(m), (u64)-1) << m;  // m · (-m^-1) = -1 mod 2^64
    u64 limbs[2];
    // Limbs run from least to most significant. The last eight bytes, 03 to 0a, form limb 0, and
    // the four bytes before them, 00 00 01 02, form limb 1.
    EXPECT_EQ(rsa_be_to_limbs(test_unhex("00000102030405060708090a").data(), 12, limbs, 2), 1);
    EXPECT_EQ(limbs[0], 0x030405060708090aull);
    EXPECT_EQ(limbs[1], 0x0102ull);
    // Seventeen non-zero bytes cannot fit two limbs of eight. The refusal must also leave limbs
    // untouched, because the conversion back below still expects the first value.
    EXPECT_EQ(rsa_be_to_limbs(std::vector<u8>(17, 1).data(), 17, limbs, 2), 0);
    u8 out[20];
    // Twenty bytes are four more than two limbs hold, so the output is padded with zeros on the
    // left.
    rsa_limbs_to_be(limbs, 2, out, 20);
    EXPECT_EQ(test_hex(out, 20), "000000000000000000000102030405060708090a");
}

namespace {

// An odd modulus of count limbs with its top bit set: shape 0 has all-ones limbs, shape 1 only its
// end bits, shape 2 random limbs.
std::vector<u64> rsa_test_modulus(u32 count, u32 shape) {
    std::vector<u64> m(count);
    std::vector<u8> bytes = pseudo_bytes(8 * count, 7000 + 10 * count + shape);
    for (u32 j = 0; j < count; j++) {
        if (shape == 0) m[j] = ~0ull;  // 2^(64 count) - 1
        // With count = 1 the first and last limb are the same and this gives just 1; the top bit
        // is added below, making 2^63 + 1.
        if (shape == 1) m[j] = j == 0 ? 1 : (j == count - 1 ? 1ull << 63 : 0);
        if (shape == 2) memcpy(&m[j], bytes.data() + 8 * j, 8);
    }
    // Montgomery reduction needs an odd modulus, and the operands made below rely on the top bit
    // being set. Random limbs guarantee neither.
    m[0] |= 1;
    m[count - 1] |= 1ull << 63;
    return m;
}

// Operands below m: 0, 1, m - 1 and six random ones.
std::vector<std::vector<u64>> rsa_test_operands(const std::vector<u64>& m, u32 seed) {
    const u32 count = (u32)m.size();
    std::vector<std::vector<u64>> values;
    values.push_back(std::vector<u64>(count, 0));
    values.push_back(std::vector<u64>(count, 0));
    values.back()[0] = 1;
    values.push_back(m);
    // An odd m has a low limb of at least 1, so the subtraction never borrows from the next limb.
    values.back()[0] -= 1;  // m - 1 (m is odd)
    for (u32 i = 0; i < 6; i++) {
        std::vector<u8> r = pseudo_bytes(8 * count, seed + i);
        std::vector<u64> v(count);
        memcpy(v.data(), r.data(), 8 * count);
        // Shifting by 1 or 2 leaves the top limb below 2^63, while that of m is at least 2^63, so
        // v is below m whatever the lower limbs hold.
        v[count - 1] >>= 1 + i % 2;  // below m, whose top bit is set
        values.push_back(v);
    }
    return values;
}

}  // namespace

// The MULX/ADX Montgomery product and square give the portable product's result, limb for limb, at
// limb counts with and without a remainder of four, for moduli with all-ones and sparse limbs and
// operands at 0, 1, m - 1 and in between, the result written over either operand too.
TEST(Rsa, mulx_montgomery_product_matches_portable) {
    if (!crypto_cpu_mulx()) GTEST_SKIP() << "no BMI2 and ADX on this CPU";
    for (u32 count : {1u, 2u, 3u, 4u, 5u, 16u, 17u, 32u, 33u, 47u, 48u, 64u}) {
        for (u32 shape = 0; shape < 3; shape++) {
            std::vector<u64> m = rsa_test_modulus(count, shape);
            const u64 m0 = rsa_m0(m[0]);
            std::vector<std::vector<u64>> values = rsa_test_operands(m, 8000 + 100 * count + 10 * shape);
            std::vector<u64> want(count), got(count), scratch(2 * count + 2);
            for (const auto& a : values) {
                rsa_mont_mul_portable(want.data(), a.data(), a.data(), m.data(), count, m0, scratch.data());
                qv_avx2::rsa_mont_mul(got.data(), a.data(), a.data(), m.data(), count, m0, scratch.data());
                ASSERT_EQ(want, got) << "square, count " << count << " shape " << shape;
                // Here got is the output and both operands at once, so a routine that stores
                // result limbs before it has finished reading its input would give a different
                // product.
                got = a;
                qv_avx2::rsa_mont_mul(got.data(), got.data(), got.data(), m.data(), count, m0, scratch.data());
                ASSERT_EQ(want, got) << "square in place, count " << count;
                for (const auto& b : values) {
                    rsa_mont_mul_portable(want.data(), a.data(), b.data(), m.data(), count, m0, scratch.data());
                    qv_avx2::rsa_mont_mul(got.data(), a.data(), b.data(), m.data(), count, m0, scratch.data());
                    ASSERT_EQ(want, got) << "count " << count << " shape " << shape;
                    // The copy lets got stand in for a in the same memory as the output, while a
                    // itself stays intact for the remaining products.
                    got = a;
                    qv_avx2::rsa_mont_mul(got.data(), got.data(), b.data(), m.data(), count, m0, scratch.data());
                    ASSERT_EQ(want, got) << "out over a, count " << count;
                    got = b;
                    qv_avx2::rsa_mont_mul(got.data(), a.data(), got.data(), m.data(), count, m0, scratch.data());
                    ASSERT_EQ(want, got) << "out over b, count " << count;
                }
            }
        }
    }
}

// The IFMA pair of products gives the portable product's result for each of its two moduli (of
// different shapes), at every register count it serves and the digit counts on either side of a
// register, squares among them, the results written over either operand too.
TEST(Rsa, ifma_montgomery_pair_matches_portable) {
    if (!rsa_ifma_usable()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU (or QV_CPU_LEVEL below avx2)";
    // IFMA works on 52-bit digits, eight to a 512-bit register. Six limbs are 384 bits or 8
    // digits, a full register, and seven limbs are 448 bits or 9 digits, which spill into the
    // next. Thirty-two limbs need 40 digits, exactly five registers.
    for (u32 count : {1u, 2u, 3u, 6u, 7u, 8u, 12u, 15u, 16u, 17u, 22u, 23u, 24u, 31u, 32u}) {
        ASSERT_LE(count, (u32)qv_avx512::RSA_IFMA_MAX_LIMBS);
        std::vector<u64> scratch(qv_avx512::rsa_ifma_scratch(count)), portable(2 * count + 2);
        for (u32 shape = 0; shape < 3; shape++) {
            // The pairs of shapes are 0 with 1, 1 with 2 and 2 with 0, so the two halves never
            // share a modulus shape and a mix-up between them shows.
            const std::vector<u64> m[2] = {rsa_test_modulus(count, shape), rsa_test_modulus(count, (shape + 1) % 3)};
            const u64 m0[2] = {rsa_m0(m[0][0]), rsa_m0(m[1][0])};
            const std::vector<std::vector<u64>> values[2] = {rsa_test_operands(m[0], 9000 + 100 * count + 10 * shape),
                                                             rsa_test_operands(m[1], 9500 + 100 * count + 10 * shape)};
            const u64* const mods[2] = {m[0].data(), m[1].data()};
            const u32 n = (u32)values[0].size();
            for (u32 x = 0; x < n; x++) {
                for (u32 y = 0; y < n; y++) {
                    // The second product takes other operands than the first: (y, x), and squares on the diagonal.
                    const std::vector<u64>* a[2] = {&values[0][x], &values[1][y]};
                    const std::vector<u64>* b[2] = {&values[0][y], x == y ? &values[1][y] : &values[1][x]};
                    std::vector<u64> want[2], got[2];
                    for (int i = 0; i < 2; i++) {
                        want[i].resize(count);
                        rsa_mont_mul_portable(want[i].data(), a[i]->data(), b[i]->data(), mods[i], count, m0[i],
                                              portable.data());
                    }
                    for (int alias = 0; alias < 3; alias++) {  // apart, out over a, out over b
                        // When apart, the output is prefilled with 0x5A so that stale contents
                        // cannot pass for a result. In the other two cases it must start as the
                        // operand it replaces.
                        for (int i = 0; i < 2; i++)
                            got[i] = alias == 0 ? std::vector<u64>(count, 0x5A) : alias == 1 ? *a[i] : *b[i];
                        u64* const out[2] = {got[0].data(), got[1].data()};
                        // The operand pointers are redirected to the output buffers, so the call
                        // really reads and writes the same memory; equal values in separate
                        // buffers would not test aliasing.
                        const u64* const pa[2] = {alias == 1 ? out[0] : a[0]->data(),
                                                  alias == 1 ? out[1] : a[1]->data()};
                        const u64* const pb[2] = {alias == 2 ? out[0] : b[0]->data(),
                                                  alias == 2 ? out[1] : b[1]->data()};
                        qv_avx512::rsa_ifma_mont_mul_pair(out, pa, pb, mods, count, scratch.data());
                        ASSERT_EQ(want[0], got[0]) << "count " << count << " shape " << shape << " x " << x << " y "
                                                   << y << " alias " << alias;
                        ASSERT_EQ(want[1], got[1]) << "second, count " << count << " shape " << shape << " x " << x
                                                   << " y " << y << " alias " << alias;
                    }
                }
            }
        }
    }
}

// Both CRT exponentiations in one IFMA loop agree with the one-at-a-time exponentiation, for bases
// 0, 1, m - 1 and random ones under exponents of zero, all ones and random bits (each base with one
// of them, the other half with the next), the result over the base too.
TEST(Rsa, ifma_exponentiation_pair_matches_single) {
    if (!rsa_ifma_usable()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU (or QV_CPU_LEVEL below avx2)";
    for (u32 count : {2u, 16u, 17u, 32u}) {
        std::vector<u64> scratch(rsa_exp_pair_scratch(count)), single(20 * count + 2);
        // The second modulus has all-ones limbs for the even counts and the sparse shape for 17.
        const std::vector<u64> m[2] = {rsa_test_modulus(count, 2), rsa_test_modulus(count, count % 2)};
        const u64 m0[2] = {rsa_m0(m[0][0]), rsa_m0(m[1][0])};
        std::vector<u64> rr[2];
        for (int i = 0; i < 2; i++) {
            // rr depends on the modulus, so each half gets its own. The single and the paired
            // exponentiation then use the same two values.
            rr[i].resize(count);
            std::vector<u64> work(3 * count + 2);
            rsa_rr(rr[i].data(), m[i].data(), count, work.data());
        }
        const std::vector<std::vector<u64>> bases[2] = {rsa_test_operands(m[0], 600 + count),
                                                        rsa_test_operands(m[1], 650 + count)};
        std::vector<std::vector<u64>> exps = {std::vector<u64>(count, 0), std::vector<u64>(count, ~0ull)};
        for (u32 i = 0; i < 2; i++) {
            std::vector<u8> r = pseudo_bytes(8 * count, 680 + 10 * count + i);
            exps.push_back(std::vector<u64>(count));
            memcpy(exps.back().data(), r.data(), 8 * count);
        }
        const u64* const mods[2] = {m[0].data(), m[1].data()};
        const u64* const rrs[2] = {rr[0].data(), rr[1].data()};
        for (size_t x = 0; x < bases[0].size(); x++) {
            // The four exponents cycle against nine bases. Base 0 meets exponent zero while the
            // other half takes all ones; at x = 3 the other half wraps round to exponent zero,
            // with base 6.
            const size_t e = x % exps.size();
            const std::vector<u64>* exp[2] = {&exps[e], &exps[(e + 1) % exps.size()]};
            const std::vector<u64>* base[2] = {&bases[0][x], &bases[1][(x + 3) % bases[1].size()]};
            // got starts as a copy of the bases because the paired call works in place, and the
            // originals are still needed for the single exponentiations.
            std::vector<u64> want[2], got[2] = {*base[0], *base[1]};
            for (int i = 0; i < 2; i++) {
                want[i].resize(count);
                // The exponent is given its full width of 64 * count bits even when its value is
                // zero.
                rsa_exp_secret(want[i].data(), base[i]->data(), exp[i]->data(), 64 * count, mods[i], count, m0[i],
                               rrs[i], single.data());
            }
            u64* const out[2] = {got[0].data(), got[1].data()};
            const u64* const in[2] = {out[0], out[1]};
            const u64* const ex[2] = {exp[0]->data(), exp[1]->data()};
            rsa_exp_secret_pair(out, in, ex, mods, m0, rrs, count, scratch.data());
            ASSERT_EQ(want[0], got[0]) << "count " << count << " base " << x << " exp " << e;
            ASSERT_EQ(want[1], got[1]) << "second, count " << count << " base " << x << " exp " << e;
        }
    }
}
