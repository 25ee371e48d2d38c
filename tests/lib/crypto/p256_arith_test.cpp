// Tests of the P-256 field and group arithmetic.
#include "lib/crypto/p256_arith.h"

#include <gtest/gtest.h>
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/internal/p256_mulx.h"
#include "lib/crypto/p256.h"
#include "test_util.h"

// Checks the P-256 arithmetic layer bottom up: field elements and scalars, byte-string helpers,
// signed-digit recoding, then point multiplication and addition. The low layers are held against
// an independent bignum oracle, against algebraic identities such as a - b + b = a, or against a
// second kernel. The point tests compare separate routes to the same point. Field and scalar
// results are often compared with memcmp, which works because a reduced value has one limb
// pattern. Points have many projective forms, so they usually go through point_hex, which
// normalises them to affine first.
static const char* GX = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
static const char* GY = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// Converts to affine coordinates, so two projective forms of one point give the same string. The
// leading format byte is skipped, leaving 128 hex digits, x then y. A point without affine form
// yields "infinity", which cannot collide with hex output.
static std::string point_hex(const P256Point& p) {
    P256Fe x, y;
    if (!p256_point_to_affine(&p, &x, &y)) return "infinity";
    u8 b[65];
    p256_point_encode(b, &x, &y);
    return test_hex(b + 1, 64);
}

// 32-byte big-endian hex to a little-endian scalar.
static void scalar_le(const std::string& hex, u8 out[32]) {
    // Left-pads to 64 digits before decoding, so "10" becomes 31 zero bytes and 0x10, and out[0]
    // ends up 0x10. The input must have at most 64 digits, since the unsigned subtraction would
    // wrap for longer ones.
    std::vector<u8> be = test_unhex(std::string(64 - hex.size(), '0') + hex);
    p256_be_reverse(out, be.data());
}

// The check is EXPECT and not ASSERT because gtest's fatal assertions need a function returning
// void. A failed decode is therefore reported, yet the caller still carries on with p.
static P256Point affine_point(const u8 pub[65]) {
    P256Point p;
    EXPECT_TRUE(p256_point_decode(pub, &p));
    return p;
}

// Products and sums modulo p and n agree with OpenSSL's bignum arithmetic, edge values included:
// every result must come back fully reduced.
TEST(P256Arith, field_and_scalar_products_match_bignum_oracle) {
    std::vector<std::vector<u8>> values = {
        std::vector<u8>(32, 0),
        test_unhex("0000000000000000000000000000000000000000000000000000000000000001"),
        test_unhex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffe"),  // p - 1
        test_unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"),  // n - 1
        test_unhex("8000000000000000000000000000000000000000000000000000000000000000"),
        test_unhex("00000000ffffffffffffffffffffffff00000000000000000000000000000000"),
    };
    for (u32 i = 0; i < 40; i++) values.push_back(pseudo_bytes(32, i));
    for (const auto& a : values) {
        for (const auto& b : values) {
            std::vector<u8> ap = a, bp = b;
            // One conditional subtraction is enough: p and n both exceed 2^255, so any 256-bit
            // value is below twice either modulus. The field loader is given values already below
            // p.
            p256_be_reduce_once(ap.data(), P256_P_BE);
            p256_be_reduce_once(bp.data(), P256_P_BE);
            u8 want[32], got[32];
            P256Fe fa, fb, fr;
            p256_fe_from_be(&fa, ap.data());
            p256_fe_from_be(&fb, bp.data());
            p256_fe_mul(&fr, &fa, &fb);
            p256_fe_to_be(got, &fr);
            ossl_mod_mul(ap.data(), bp.data(), P256_P_BE, want);
            ASSERT_EQ(test_hex(got, 32), test_hex(want, 32)) << test_hex(ap) << " * " << test_hex(bp);
            // a - b + b == a and a + (-a) == 0
            p256_fe_sub(&fr, &fa, &fb);
            // The output is also an input here, so the addition must tolerate aliasing. With a = 0
            // and b = p - 1 the difference is 1, and adding b gives exactly p, which has to come
            // back as 0 for the comparison of limbs to hold.
            p256_fe_add(&fr, &fr, &fb);
            ASSERT_EQ(memcmp(&fr, &fa, sizeof fr), 0);
            p256_fe_neg(&fr, &fa);
            p256_fe_add(&fr, &fr, &fa);
            ASSERT_TRUE(p256_fe_is_zero(&fr));

            // Scalars take any 256-bit value and reduce it on the way in.
            std::vector<u8> an = a, bn = b;
            // These reduced copies feed the oracle only; the scalar loader below gets the raw a
            // and b. The entry p - 1 is larger than n, so a loader that skipped its reduction
            // would have to cope with it later or disagree with the oracle.
            p256_be_reduce_once(an.data(), P256_N_BE);
            p256_be_reduce_once(bn.data(), P256_N_BE);
            P256Scalar sa, sb, sr;
            p256_sc_from_be(&sa, a.data());
            p256_sc_from_be(&sb, b.data());
            p256_sc_mul(&sr, &sa, &sb);
            p256_sc_to_be(got, &sr);
            ossl_mod_mul(an.data(), bn.data(), P256_N_BE, want);
            ASSERT_EQ(test_hex(got, 32), test_hex(want, 32));
        }
    }
}

// The MULX/ADX field kernel gives the portable kernel's products and squares, limb for limb, on
// values that drive every carry of the product and the reduction (limbs all ones, p - 1, values
// just under p and under 2^256 - p) and on a long chain where each result feeds the next product.
TEST(P256Arith, mulx_field_kernel_matches_portable) {
    // Running MULX or ADX instructions on a CPU without them raises an illegal-instruction fault,
    // so the test has to stop before the first kernel call.
    if (!crypto_cpu_mulx()) GTEST_SKIP() << "no BMI2 and ADX on this CPU";
    const u64 ones = ~0ull;
    // Limbs are written least significant first and used as they stand, without conversion, so the
    // chosen bit patterns reach the multiplier directly. All of them are below p, as field
    // elements must be.
    std::vector<P256Fe> values = {
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{ones - 1, 0x00000000ffffffffull, 0, 0xffffffff00000001ull}},  // p - 1
        {{ones - 2, 0x00000000ffffffffull, 0, 0xffffffff00000001ull}},  // p - 2
        {{ones, ones, ones, 0xffffffff00000000ull}},
        {{ones, 0x00000000fffffffeull, 0, 0xffffffff00000001ull}},  // p - 2^64
        {{0, 0, 0, 0x8000000000000000ull}},
        {{ones, ones, ones, 0x7fffffffffffffffull}},
        {{1, 0xffffffff00000000ull, ones, 0x00000000fffffffeull}},  // R mod p (one in Montgomery form)
        {{0, 0x0000000100000000ull, 0, 0}},
    };
    for (u32 i = 0; i < 40; i++) {
        std::vector<u8> v = pseudo_bytes(32, 900 + i);
        p256_be_reduce_once(v.data(), P256_P_BE);
        P256Fe f;
        p256_fe_from_be(&f, v.data());
        values.push_back(f);
    }
    for (const P256Fe& a : values) {
        P256Fe want, got;
        // Squaring is compared apart from multiplication, since it is a separate routine in both
        // kernels and the product loop below would not exercise it.
        p256_fe_sqr(&want, &a);
        qv_avx2::p256_fe_sqr(&got, &a);
        ASSERT_EQ(memcmp(&want, &got, sizeof got), 0) << test_hex((const u8*)&a, 32);
        for (const P256Fe& b : values) {
            p256_fe_mul(&want, &a, &b);
            qv_avx2::p256_fe_mul(&got, &a, &b);
            ASSERT_EQ(memcmp(&want, &got, sizeof got), 0)
                << test_hex((const u8*)&a, 32) << " * " << test_hex((const u8*)&b, 32);
        }
    }
    // The first ten entries are the fixed patterns, so 12 and 13 are the third and fourth
    // pseudo-random values. x follows the portable kernel and y the MULX one from the same start,
    // while k is shared.
    P256Fe x = values[12], y = values[12], k = values[13];
    for (u32 i = 0; i < 20000; i++) {
        p256_fe_mul(&x, &x, &k);
        qv_avx2::p256_fe_mul(&y, &y, &k);
        ASSERT_EQ(memcmp(&x, &y, sizeof x), 0) << i;
        P256Fe k2;
        // The portable square goes to k2 first because the next call overwrites k in place. That
        // call also covers the case where output and input are the same object.
        p256_fe_sqr(&k2, &k);
        qv_avx2::p256_fe_sqr(&k, &k);
        ASSERT_EQ(memcmp(&k, &k2, sizeof k), 0) << i;
        // Mixing x into k makes the next multiplier depend on the running product. Without it, k
        // would merely be squared over and over, independent of x.
        p256_fe_add(&k, &k, &x);
    }
}

TEST(P256Arith, inversions) {
    P256Fe one, zero = {}, r;
    p256_fe_one(&one);
    // The routine returns the inverse of the square, not the inverse. One maps to itself, and
    // zero, which has no inverse, is expected to give zero.
    p256_fe_inv_sqr(&r, &one);
    EXPECT_EQ(memcmp(&r, &one, sizeof r), 0);
    p256_fe_inv_sqr(&r, &zero);
    EXPECT_TRUE(p256_fe_is_zero(&r));
    for (u32 i = 0; i < 20; i++) {
        std::vector<u8> v = pseudo_bytes(32, 100 + i);
        p256_be_reduce_once(v.data(), P256_P_BE);
        P256Fe a, t;
        p256_fe_from_be(&a, v.data());
        p256_fe_inv_sqr(&r, &a);
        p256_fe_sqr(&t, &a);
        p256_fe_mul(&t, &t, &r);  // a^2 · a^-2
        EXPECT_EQ(memcmp(&t, &one, sizeof t), 0) << i;

        P256Scalar s, si, sone;
        // The bytes were reduced modulo p, which is larger than n, so the scalar loader may still
        // have to reduce them. The inverse is checked by s^-1 · s = 1.
        p256_sc_from_be(&s, v.data());
        p256_sc_inv(&si, &s);
        p256_sc_mul(&si, &si, &s);
        p256_sc_one(&sone);
        EXPECT_EQ(memcmp(&si, &sone, sizeof si), 0) << i;
    }
}

TEST(P256Arith, byte_string_helpers) {
    const std::string n = test_hex(P256_N_BE, 32);
    const std::string n_minus_1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
    // The cases sit on both sides of the modulus: n - 1 stays, n becomes 0, and 2^256 - 1 leaves
    // 2^256 - 1 - n, the largest remainder a single subtraction has to deliver.
    struct Reduce {
        std::string in, out;
    } reduce[] = {
        {n_minus_1, n_minus_1},
        {n, std::string(64, '0')},
        {std::string(64, 'f'), "00000000ffffffff00000000000000004319055258e8617b0c46353d039cdaae"},
    };
    for (const Reduce& c : reduce) {
        std::vector<u8> v = test_unhex(c.in);
        p256_be_reduce_once(v.data(), P256_N_BE);
        EXPECT_EQ(test_hex(v), c.out);
    }
    // The comparison is strict, so equal inputs give 0. In the last pair every lower byte of a is
    // smaller than that of b, yet ff against fe in the top byte decides; a comparison led by the
    // low end would answer 1.
    struct Less {
        std::string a, b;
        int want;
    } less[] = {{n, n, 0},
                {n_minus_1, n, 1},
                {n, n_minus_1, 0},
                {"00" + n.substr(2), n, 1},
                {"ff" + std::string(62, '0'), "fe" + std::string(62, 'f'), 0}};
    for (const Less& c : less) EXPECT_EQ(p256_be_less(test_unhex(c.a).data(), test_unhex(c.b).data()), c.want) << c.a;
    // A valid scalar lies in 1 to n - 1, so n and 0 are refused and n - 1 is the largest one
    // accepted.
    EXPECT_EQ(p256_scalar_valid(test_unhex(n).data()), 0);
    EXPECT_EQ(p256_scalar_valid(std::vector<u8>(32, 0).data()), 0);
    EXPECT_EQ(p256_scalar_valid(test_unhex(n_minus_1).data()), 1);
}

TEST(P256Arith, signed_digits_rebuild_the_scalar) {
    std::vector<std::vector<u8>> scalars = {
        test_unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"), std::vector<u8>(32, 0xff),
        pseudo_bytes(32, 7)};
    for (const auto& be : scalars) {
        u8 le[32];
        p256_be_reverse(le, be.data());
        // A 256-bit scalar needs 257 digits because recoding can carry out of the top. For 32
        // bytes of ff the value is 2^256 - 1, which becomes digit 1 at position 256 and -1 at
        // position 0.
        i8 d[257];
        p256_wnaf(d, le);
        // Sum of d_i 2^i, evaluated top-down in a 5-limb signed accumulator via two's complement.
        u64 acc[5] = {0, 0, 0, 0, 0};
        // Starts far above 256 so that the topmost nonzero digit passes the spacing check, having
        // no predecessor.
        int last_nonzero = 1000;
        for (int i = 256; i >= 0; i--) {
            // Doubles the accumulator before the next digit is added. The limbs go from high to
            // low so that each takes the top bit of its lower neighbour before that neighbour is
            // shifted.
            for (int j = 4; j > 0; j--) acc[j] = (acc[j] << 1) | (acc[j - 1] >> 63);
            acc[0] <<= 1;
            const i64 v = d[i];
            u64 add[5];
            // Sign-extends the digit over 320 bits. For -1 all five limbs are ones, so 2^256 plus
            // this gives four limbs of ones and a top limb of 0; the carry out of the last limb is
            // dropped, as two's complement requires.
            for (int j = 0; j < 5; j++) add[j] = v < 0 ? ~0ULL : 0;
            add[0] = (u64)v;
            u64 c = 0;
            for (int j = 0; j < 5; j++) acc[j] = p256_addcarry(acc[j], add[j], c, &c);
            // Nonzero digits must be odd, at most 15 in magnitude and at least five positions
            // apart. The index falls during the loop, so the gap is the previous position minus i.
            if (d[i]) {
                EXPECT_EQ(d[i] & 1, 1) << i;
                EXPECT_LE(d[i] < 0 ? -d[i] : d[i], 15);
                EXPECT_GE(last_nonzero - i, 5) << "digits too close at " << i;
                last_nonzero = i;
            }
        }
        u8 got[32];
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < 8; k++) got[8 * j + k] = (u8)(acc[j] >> (8 * k));
        // The scalar fits in 256 bits, so a nonzero fifth limb would mean that the digits sum to a
        // negative or too large value, which the 32 compared bytes alone would not show.
        EXPECT_EQ(acc[4], 0u);
        EXPECT_EQ(test_hex(got, 32), test_hex(le, 32));
    }
}

TEST(P256Arith, base_multiplication_known_points) {
    const std::string g = std::string(GX) + GY;
    u8 k[32];
    P256Point r;
    scalar_le("1", k);
    p256_mul_base(&r, k);
    EXPECT_EQ(point_hex(r), g);
    // (n - 1) G = -G: same x, y = p - Gy.
    scalar_le("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", k);
    p256_mul_base(&r, k);
    EXPECT_EQ(point_hex(r), std::string(GX) + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
    // 2^32 G is entry 1 of the second table, 2^64 G entry 2 of the first.
    struct Entry {
        const char* k;
        int table, index;
    } entries[] = {{"100000000", 1, 1}, {"10000000000000000", 0, 2}, {"1", 0, 1}};
    // Each scalar has a single set bit, so the product must equal one stored table entry. Hex 1
    // with eight zeros is 2^32, and with sixteen zeros 2^64.
    for (const Entry& e : entries) {
        scalar_le(e.k, k);
        p256_mul_base(&r, k);
        P256Point t;
        p256_select_affine(&t, (u32)e.index, P256_BASE_TABLE[e.table]);
        EXPECT_EQ(point_hex(r), point_hex(t)) << e.k;
    }
    scalar_le("0", k);
    p256_mul_base(&r, k);
    EXPECT_EQ(point_hex(r), "infinity");
}

// The three multiplications agree with each other for scalars of every shape, the top nibbles zero too.
TEST(P256Arith, multiplications_agree) {
    u8 g_pub[65];
    g_pub[0] = 4;
    memcpy(g_pub + 1, test_unhex(GX).data(), 32);
    memcpy(g_pub + 33, test_unhex(GY).data(), 32);
    const P256Point g = affine_point(g_pub);
    std::vector<std::string> ks = {"1",
                                   "2",
                                   "3",
                                   "f",
                                   "10",
                                   "ffffffff",
                                   "123456789abcdef0123456789abcdef",
                                   "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"};
    // 31 bytes keep these scalars below 2^248 and hence below n; scalar_le supplies the zero top
    // byte.
    for (u32 i = 0; i < 8; i++) ks.push_back(test_hex(pseudo_bytes(31, 50 + i)));
    for (const std::string& hex : ks) {
        u8 k[32], zero[32] = {0};
        scalar_le(hex, k);
        P256Point a, b, c, d;
        p256_mul_base(&a, k);
        p256_mul_point(&b, k, &g);
        // The dual routine computes u1 G + u2 Q. With Q = G, c sends k through the base-point half
        // and d through the variable-point half, the other scalar being zero each time.
        p256_mul_dual_public(&c, k, &g, zero);
        p256_mul_dual_public(&d, zero, &g, k);
        EXPECT_EQ(point_hex(a), point_hex(b)) << hex;
        EXPECT_EQ(point_hex(a), point_hex(c)) << hex;
        EXPECT_EQ(point_hex(a), point_hex(d)) << hex;
    }
    // u1 = u2 = 1 with Q = G meets the doubling case inside the addition.
    u8 one[32], two[32];
    scalar_le("1", one);
    scalar_le("2", two);
    P256Point r, want;
    p256_mul_dual_public(&r, one, &g, one);
    p256_mul_base(&want, two);
    EXPECT_EQ(point_hex(r), point_hex(want));
    // u1 G + u2 Q for an unrelated Q against the sum computed by hand.
    u8 u1[32], u2[32], q_scalar[32];
    scalar_le(test_hex(pseudo_bytes(32, 1)).substr(2), u1);
    scalar_le(test_hex(pseudo_bytes(32, 2)).substr(2), u2);
    scalar_le(test_hex(pseudo_bytes(32, 3)).substr(2), q_scalar);
    P256Point q, a, b;
    p256_mul_base(&q, q_scalar);
    P256Fe qx, qy;
    ASSERT_TRUE(p256_point_to_affine(&q, &qx, &qy));
    u8 q_pub[65];
    // Encoding and decoding bring Q into the form that decoding a public key yields, the same way
    // g was obtained.
    p256_point_encode(q_pub, &qx, &qy);
    q = affine_point(q_pub);
    p256_mul_dual_public(&r, u1, &q, u2);
    p256_mul_base(&a, u1);
    p256_mul_point(&b, u2, &q);
    p256_point_add(&a, &a, 0, &b);
    EXPECT_EQ(point_hex(r), point_hex(a));
}

TEST(P256Arith, addition_with_infinity_and_negatives) {
    u8 k[32];
    scalar_le("abcdef", k);
    // A zero Z coordinate marks infinity, so the zero-initialised point is the neutral element.
    P256Point p, inf = {}, r;
    p256_mul_base(&p, k);
    const std::string ph = point_hex(p);
    p256_point_add(&r, &p, 0, &inf);
    EXPECT_EQ(point_hex(r), ph);
    p256_point_add(&r, &inf, 0, &p);
    EXPECT_EQ(point_hex(r), ph);
    // Mixed: the affine operand with Z = 1, and the table's infinity (index 0) on the right.
    P256Fe x, y;
    ASSERT_TRUE(p256_point_to_affine(&p, &x, &y));
    P256Point pa = {x, y, {}};
    // Z is set through the library because field elements are held in Montgomery form, where one
    // is R mod p and not the limb value 1.
    p256_fe_one(&pa.z);
    p256_point_add(&r, &inf, 1, &pa);
    EXPECT_EQ(point_hex(r), ph);
    P256Point sel;
    p256_select_affine(&sel, 0, P256_BASE_TABLE[0]);
    // Index 0 must select a neutral operand for mixed addition: adding it leaves p unchanged, and
    // adding it to infinity stays at infinity.
    p256_point_add(&r, &p, 1, &sel);
    EXPECT_EQ(point_hex(r), ph);
    p256_point_add(&r, &inf, 1, &sel);
    EXPECT_EQ(point_hex(r), "infinity");
    // P + (-P)
    P256Point neg = p;
    // Negating y alone gives -P. Both operands then share x, as they do when doubling, so the
    // addition has to tell the two cases apart and return Z = 0.
    p256_fe_neg(&neg.y, &neg.y);
    p256_point_add(&r, &p, 0, &neg);
    EXPECT_TRUE(p256_fe_is_zero(&r.z));
    p256_fe_neg(&pa.y, &pa.y);
    p256_point_add(&r, &p, 1, &pa);
    EXPECT_TRUE(p256_fe_is_zero(&r.z));
}
