// Certificates and keys: keys and certificates made by the openssl command parse with ours; our
// encodings and self-signed certificates and requests verify in openssl and Python's cryptography;
// hand-built structures pin the refusals.
#include "lib/quic/quic_x509.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/quic/quic_der.h"
#include "quic_test_util.h"

namespace {

// Checks the certificate and key code in both directions: files made by openssl go through our
// readers, and what we write goes back through our readers and out to openssl and Python. The
// openssl files come from one lazily built oracle, whose directory the later tests also use for
// their own output, so tests that write there depend on it having succeeded. Small DER builders
// make inputs that a real tool would not emit, and the refusal test changes one property of them
// at a time.
std::vector<u8> x509_bytes(const std::string& s) {
    return std::vector<u8>(s.begin(), s.end());
}

// Keys and certificates the openssl command makes once per run, in DER.
struct X509Oracle {
    // File names are appended without a separator, so this must end with a slash.
    std::string dir;
    bool ok = false;
    std::vector<u8> ec_pkcs8, ec_sec1, ec_cert, rsa_pkcs8, rsa_pkcs1, rsa_cert, ec_cert_pub;
};

X509Oracle* x509_oracle() {
    static X509Oracle* o = [] {
        X509Oracle* x = new X509Oracle;
        x->dir = quic_test_temp_dir();
        const std::string& d = x->dir;
        int st = 0;
        // The steps are chained with &&, so the first failure stops the rest and leaves ok false.
        // Tests assert ok before they use any of the byte vectors, which are read from disk
        // whatever the status.
        quic_test_run(
            "cd " + d +
                " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out ec.p8"
                " && openssl ec -inform DER -in ec.p8 -outform DER -out ec.sec1"
                " && openssl req -x509 -key ec.p8 -keyform DER -subj /CN=oracle -days 3 -outform DER -out ec.crt"
                " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out rsa.p8"
                " && openssl rsa -inform DER -in rsa.p8 -traditional -outform DER -out rsa.p1"
                " && openssl req -x509 -key rsa.p8 -keyform DER -subj /CN=oracle -days 3 -outform DER -out rsa.crt"
                " 2>&1",
            &st);
        x->ok = st == 0;
        x->ec_pkcs8 = x509_bytes(quic_test_read_file(d + "ec.p8"));
        x->ec_sec1 = x509_bytes(quic_test_read_file(d + "ec.sec1"));
        x->ec_cert = x509_bytes(quic_test_read_file(d + "ec.crt"));
        x->rsa_pkcs8 = x509_bytes(quic_test_read_file(d + "rsa.p8"));
        x->rsa_pkcs1 = x509_bytes(quic_test_read_file(d + "rsa.p1"));
        x->rsa_cert = x509_bytes(quic_test_read_file(d + "rsa.crt"));
        return x;
    }();
    return o;
}

// One constant-seeded generator serves all tests here, so the keys a test gets depend on which
// tests drew from it earlier.
CryptoRng* x509_rng() {
    static CryptoRng rng = [] {
        CryptoRng r = {};
        u8 seed[32] = {9, 9, 9};
        crypto_rng_seed(&r, seed);
        return r;
    }();
    return &rng;
}

// A certificate-shaped structure with a chosen version element, time and key bits (unsigned).
std::vector<u8> x509_shaped(bool version, const std::vector<u8>& alg_oid, const std::vector<u8>& param_oid,
                            const std::vector<u8>& bits) {
    // Containers nest, so each quic_der_end must close the innermost open quic_der_begin; closing
    // them in another order would give lengths that do not match the contents.
    std::vector<u8> buf(2048);
    QuicWriter w;
    quic_wr_init(&w, buf.data(), (u32)buf.size());
    u64 cert = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    u64 tbs = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    // The version is an INTEGER inside a context tag 0 wrapper, where 2 means v3. X.509 lets it be
    // absent, which moves every later element one place forward, so a reader that counts elements
    // has to test for it.
    if (version) {
        u64 v = quic_der_begin(&w, QUIC_DER_CONTEXT0);
        quic_der_put_uint(&w, 2);
        quic_der_end(&w, v);
    }
    quic_der_put_uint(&w, 7);
    // A name stands where the signature algorithm belongs. Both are SEQUENCEs, so a reader that
    // steps over the element finds the following ones in their usual places.
    quic_der_put_cn_name(&w, "alg");
    quic_der_put_cn_name(&w, "issuer");
    u64 validity = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_time(&w, 1000);
    quic_der_put_time(&w, 2000);
    quic_der_end(&w, validity);
    quic_der_put_cn_name(&w, "subject");
    u64 spki = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    u64 alg = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(&w, alg_oid.data(), (u32)alg_oid.size());
    // An empty param_oid writes no parameters at all, as the RSA cases do.
    if (!param_oid.empty()) quic_der_put_oid(&w, param_oid.data(), (u32)param_oid.size());
    quic_der_end(&w, alg);
    u64 b = quic_der_begin(&w, QUIC_DER_BIT_STRING);
    // The caller supplies the whole BIT STRING content, including the leading byte that counts
    // unused bits.
    quic_wr_bytes(&w, bits.data(), (u32)bits.size());
    quic_der_end(&w, b);
    quic_der_end(&w, spki);
    quic_der_end(&w, tbs);
    // The outer sequence closes with neither signature algorithm nor signature after the inner
    // one. The tests still expect the readers to accept it, so accepting a certificate here says
    // nothing about its signature.
    quic_der_end(&w, cert);
    buf.resize(quic_wr_offset(&w, buf.data()));
    return buf;
}

std::vector<u8> x509_oid(const u8* p, size_t n) {
    return std::vector<u8>(p, p + n);
}

std::vector<u8> x509_rsa_bits(const std::vector<u8>& exponent) {
    std::vector<u8> buf(600);
    QuicWriter w;
    quic_wr_init(&w, buf.data(), (u32)buf.size());
    // This is the BIT STRING's count of unused bits; the RSA key sequence begins on the next byte.
    quic_wr_u8(&w, 0);
    u64 seq = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    // The modulus is 256 bytes of 0xC5 behind a zero byte. The top bit of 0xC5 is set, so without
    // the zero the INTEGER would read as negative; this is why the tests expect a length of 257.
    std::vector<u8> n(257, 0xC5);
    n[0] = 0;
    u64 m = quic_der_begin(&w, QUIC_DER_INTEGER);
    quic_wr_bytes(&w, n.data(), 257);
    quic_der_end(&w, m);
    u64 e = quic_der_begin(&w, QUIC_DER_INTEGER);
    // The exponent bytes go in unchanged, so a test can write a negative or an oversized INTEGER.
    quic_wr_bytes(&w, exponent.data(), (u32)exponent.size());
    quic_der_end(&w, e);
    quic_der_end(&w, seq);
    buf.resize(quic_wr_offset(&w, buf.data()));
    return buf;
}

std::vector<u8> x509_sec1(const std::vector<u8>& scalar, const std::vector<u8>& curve) {
    std::vector<u8> buf(200);
    QuicWriter w;
    quic_wr_init(&w, buf.data(), (u32)buf.size());
    u64 key = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(&w, 1);
    // The scalar keeps the length it was given, which lets callers make keys of 31 or 33 bytes.
    quic_der_put_octets(&w, scalar.data(), (u32)scalar.size());
    // SEC1 makes the curve optional; an empty vector leaves the element out.
    if (!curve.empty()) {
        u64 p = quic_der_begin(&w, QUIC_DER_CONTEXT0);
        quic_der_put_oid(&w, curve.data(), (u32)curve.size());
        quic_der_end(&w, p);
    }
    quic_der_end(&w, key);
    buf.resize(quic_wr_offset(&w, buf.data()));
    return buf;
}

}  // namespace

TEST(QuicX509, openssl_made_keys_and_certificates_parse_and_belong_together) {
    X509Oracle* o = x509_oracle();
    ASSERT_TRUE(o->ok);
    u8 a[32], b[32], pub[65];
    ASSERT_EQ(quic_private_key_parse(o->ec_pkcs8.data(), (u32)o->ec_pkcs8.size(), a), 1);
    ASSERT_EQ(quic_private_key_parse(o->ec_sec1.data(), (u32)o->ec_sec1.size(), b), 1);
    // The same key in PKCS#8 and in SEC1 form must give the same scalar.
    EXPECT_EQ(memcmp(a, b, 32), 0);
    QuicEcPublicKey leaf;
    ASSERT_EQ(quic_x509_parse(o->ec_cert.data(), (u32)o->ec_cert.size(), &leaf), 1);
    ASSERT_EQ(p256_public_key(a, pub), 1);
    EXPECT_EQ(memcmp(pub, leaf.bytes, 65), 0);
    u64 nb, na;
    ASSERT_EQ(quic_x509_validity(o->ec_cert.data(), (u32)o->ec_cert.size(), &nb, &na), 1);
    // The command asked for -days 3, so the two times lie 259200 seconds apart.
    EXPECT_EQ(na - nb, 3u * 86400);

    // quic_x509_parse takes only EC keys. The RSA certificate is refused here and read through
    // quic_x509_public_key instead.
    EXPECT_EQ(quic_x509_parse(o->rsa_cert.data(), (u32)o->rsa_cert.size(), &leaf), 0);
    const u8* n;
    u32 n_len;
    u64 e;
    ASSERT_EQ(quic_x509_public_key(o->rsa_cert.data(), (u32)o->rsa_cert.size(), &n, &n_len, &e), 1);
    EXPECT_EQ(n_len, 257u);
    // The modulus is returned as it is encoded, with the zero sign byte in front, so 2048 bits
    // take 257 bytes.
    EXPECT_EQ(n[0], 0);
    EXPECT_EQ(e, 65537u);
    // The inner range must be the PKCS#1 structure in both cases: for PKCS#8 input it lies within
    // the wrapper, for PKCS#1 input it is the whole input.
    for (const std::vector<u8>* key : {&o->rsa_pkcs8, &o->rsa_pkcs1}) {
        RsaKeyParts parts;
        const u8* inner;
        u32 inner_len;
        ASSERT_EQ(quic_rsa_key_parse(key->data(), (u32)key->size(), &parts, &inner, &inner_len), 1);
        EXPECT_EQ((u32)parts.n_len, n_len);
        EXPECT_EQ(memcmp(parts.n, n, n_len), 0);
        EXPECT_EQ(std::vector<u8>(inner, inner + inner_len), o->rsa_pkcs1);
        RsaKey* loaded = new RsaKey;
        EXPECT_EQ(rsa_key_load(loaded, &parts), 1);
        delete loaded;
    }
    // Each key parser must also refuse the other algorithm's key, since a caller can try one after
    // the other on a key of unknown type.
    EXPECT_EQ(quic_private_key_parse(o->rsa_pkcs8.data(), (u32)o->rsa_pkcs8.size(), a), 0);
    RsaKeyParts parts;
    const u8* inner;
    u32 inner_len;
    EXPECT_EQ(quic_rsa_key_parse(o->ec_pkcs8.data(), (u32)o->ec_pkcs8.size(), &parts, &inner, &inner_len), 0);
}

TEST(QuicX509, our_key_encodings_read_back_in_openssl_and_in_ours) {
    X509Oracle* o = x509_oracle();
    ASSERT_TRUE(o->ok);
    u8 scalar[32], pub[65], back[32];
    ASSERT_EQ(p256_keygen(x509_rng(), scalar, pub), 1);
    u8 out[256];
    u32 n = quic_ec_key_sec1(scalar, out, sizeof out);
    ASSERT_GT(n, 0u);
    u8 short_out[256];
    // One byte less than the encoding needs must give 0, not a shortened key.
    EXPECT_EQ(quic_ec_key_sec1(scalar, short_out, n - 1), 0u);
    ASSERT_EQ(quic_private_key_parse(out, n, back), 1);
    EXPECT_EQ(memcmp(back, scalar, 32), 0);
    quic_test_write_file(o->dir + "ours.sec1", out, n);
    n = quic_ec_key_pkcs8(scalar, out, sizeof out);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(quic_private_key_parse(out, n, back), 1);
    EXPECT_EQ(memcmp(back, scalar, 32), 0);
    quic_test_write_file(o->dir + "ours.p8", out, n);
    // The PKCS#8 wrapper adds a header around the PKCS#1 bytes; 64 spare bytes leave room for it.
    std::vector<u8> rsa8(o->rsa_pkcs1.size() + 64);
    u32 rn = quic_rsa_key_der(o->rsa_pkcs1.data(), (u32)o->rsa_pkcs1.size(), rsa8.data(), (u32)rsa8.size());
    ASSERT_GT(rn, 0u);
    quic_test_write_file(o->dir + "ours_rsa.p8", rsa8.data(), rn);
    int st = 0;
    std::string text = quic_test_run("cd " + o->dir +
                                         " && openssl pkey -inform DER -in ours.sec1 -pubout -outform DER | sha256sum"
                                         " && openssl pkey -inform DER -in ours.p8 -pubout -outform DER | sha256sum"
                                         " && openssl pkey -inform DER -in ours_rsa.p8 -check -noout 2>&1",
                                     &st);
    EXPECT_EQ(st, 0) << text;
    // Each sha256sum line starts with 64 hex digits, so this compares the digest on the first line
    // with the one after the first newline.
    EXPECT_EQ(text.substr(0, 64), text.substr(text.find('\n') + 1, 64)) << "both encodings give one public key";
}

TEST(QuicX509, refusals_of_shapes_points_exponents_and_scalars) {
    // The lengths 7, 8 and 9 are the content bytes of each object identifier, without tag and
    // length.
    std::vector<u8> ec = x509_oid(QUIC_OID_EC_PUBLIC_KEY, 7), p256 = x509_oid(QUIC_OID_PRIME256V1, 8);
    std::vector<u8> rsa = x509_oid(QUIC_OID_RSA_ENCRYPTION, 9);
    u8 scalar[32], pub[65];
    ASSERT_EQ(p256_keygen(x509_rng(), scalar, pub), 1);
    // A zero count of unused bits comes before the 65-byte uncompressed point, so the point's
    // bytes sit one index higher in bits than in pub.
    std::vector<u8> bits = {0};
    bits.insert(bits.end(), pub, pub + 65);
    QuicEcPublicKey key;
    for (bool version : {true, false}) {
        std::vector<u8> c = x509_shaped(version, ec, p256, bits);
        EXPECT_EQ(quic_x509_parse(c.data(), (u32)c.size(), &key), 1) << "version element present: " << version;
        u64 nb, na;
        EXPECT_EQ(quic_x509_validity(c.data(), (u32)c.size(), &nb, &na), 1);
        EXPECT_EQ(nb, 1000u);
        EXPECT_EQ(na, 2000u);
    }
    // This is the same valid point in compressed form: 2 for an even Y or 3 for an odd one, read
    // from the last byte of Y, then the 32 bytes of X. It is refused for its form alone.
    std::vector<u8> compressed = {0, (u8)(2 + (pub[64] & 1))};
    compressed.insert(compressed.end(), pub + 1, pub + 33);
    std::vector<u8> c = x509_shaped(true, ec, p256, compressed);
    EXPECT_EQ(quic_x509_parse(c.data(), (u32)c.size(), &key), 0);
    std::vector<u8> off_curve = bits;
    // Index 0 is the unused-bits byte, 1 the point's 0x04, 2 to 33 X and 34 to 65 Y. Index 40
    // therefore changes Y, and the point leaves the curve while length and format stay valid.
    off_curve[40] ^= 1;
    c = x509_shaped(true, ec, p256, off_curve);
    EXPECT_EQ(quic_x509_parse(c.data(), (u32)c.size(), &key), 0);

    const u8* n;
    u32 n_len;
    u64 e;
    // The exponent must fit a u64 and be positive. 01 00 01 gives 65537; nine bytes pass when the
    // first is a zero sign byte, leaving eight of value; nine significant bytes overflow; a lone
    // 80 is a negative INTEGER.
    struct ExpCase {
        std::vector<u8> exponent;
        int ok;
        u64 value;
    } exps[] = {{{0x01, 0x00, 0x01}, 1, 65537},
                {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 1, 0x0102030405060708ull},
                {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}, 0, 0},
                {{0x80}, 0, 0}};
    for (const ExpCase& x : exps) {
        c = x509_shaped(true, rsa, {}, x509_rsa_bits(x.exponent));
        EXPECT_EQ(quic_x509_public_key(c.data(), (u32)c.size(), &n, &n_len, &e), x.ok);
        if (x.ok) {
            EXPECT_EQ(e, x.value);
            EXPECT_EQ(n_len, 257u);
        }
    }

    u8 out[32];
    // Dropping the first byte leaves a 31-byte scalar. The reader must align it to the right, with
    // a zero in out[0] and the 31 bytes after it; aligned to the left it would be a different key.
    std::vector<u8> s31(scalar + 1, scalar + 32);
    std::vector<u8> padded = x509_sec1(s31, p256);
    ASSERT_EQ(quic_private_key_parse(padded.data(), (u32)padded.size(), out), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(memcmp(out + 1, scalar + 1, 31), 0);
    // A missing curve is accepted. Refused are 33 bytes, a zero scalar, a scalar of all 0xFF,
    // which is above the group order, and a 32-byte scalar that names another curve.
    struct KeyCase {
        std::vector<u8> der;
        int ok;
    } keys[] = {
        {x509_sec1(std::vector<u8>(scalar, scalar + 32), {}), 1},
        {x509_sec1(std::vector<u8>(33, 1), p256), 0},
        {x509_sec1(std::vector<u8>(32, 0), p256), 0},
        {x509_sec1(std::vector<u8>(32, 0xFF), p256), 0},
        {x509_sec1(std::vector<u8>(scalar, scalar + 32), {0x2B, 0x81, 0x04, 0x00, 0x22}), 0},  // secp384r1
    };
    for (const KeyCase& k : keys) EXPECT_EQ(quic_private_key_parse(k.der.data(), (u32)k.der.size(), out), k.ok);
}

TEST(QuicX509, self_signed_certificates_verify_in_openssl_and_python_and_read_back) {
    X509Oracle* o = x509_oracle();
    ASSERT_TRUE(o->ok);
    u8 scalar[32], pub[65];
    ASSERT_EQ(p256_keygen(x509_rng(), scalar, pub), 1);
    // Three days from here ends on 2050-01-02. X.509 writes dates through 2049 as UTCTime and
    // later ones as GeneralizedTime, so one certificate has to carry both tags.
    const u64 nb_2049 = 2524607999ull - 86400;  // 2049-12-30 23:59:59
    struct Case {
        std::string name;
        u64 not_before, lifetime;
        u8 before_tag, after_tag;
    } cases[] = {{"localhost", 1766016000, 90 * 86400, QUIC_DER_UTC_TIME, QUIC_DER_UTC_TIME},
                 {"WebRTC", nb_2049, 3 * 86400, QUIC_DER_UTC_TIME, QUIC_DER_GENERALIZED_TIME},
                 {std::string(200, 'n'), 1766016000, 86400, QUIC_DER_UTC_TIME, QUIC_DER_UTC_TIME}};
    std::vector<u8> first_hash;
    for (const Case& c : cases) {
        u8 cert[1400];
        u32 n =
            quic_x509_self_signed(scalar, pub, c.name.c_str(), c.not_before, c.lifetime, x509_rng(), cert, sizeof cert);
        ASSERT_GT(n, 0u) << c.name;
        QuicEcPublicKey key;
        ASSERT_EQ(quic_x509_parse(cert, n, &key), 1);
        EXPECT_EQ(memcmp(key.bytes, pub, 65), 0);
        u64 nb, na;
        ASSERT_EQ(quic_x509_validity(cert, n, &nb, &na), 1);
        EXPECT_EQ(nb, c.not_before);
        EXPECT_EQ(na, c.not_before + c.lifetime);
        // The serial: 02 10 then an odd first byte below 0x80.
        const u8* serial = std::search(cert, cert + n, "\x02\x10", "\x02\x10" + 2);
        ASSERT_LT(serial, cert + n);
        // The mask keeps the top and the lowest bit. 0x5B gives 0x01 and passes; 0x5A gives 0 and
        // 0xDB gives 0x81, and both fail. A clear top bit keeps the INTEGER positive without a
        // padding byte, so the length stays 16.
        EXPECT_EQ(serial[2] & 0x81, 0x01);
        quic_test_write_file(o->dir + "self.der", cert, n);
        int st = 0;
        // By default openssl does not check the signature on a self-signed root, hence
        // -check_ss_sig. The time check is off because the second case is valid only from the end
        // of 2049.
        std::string text = quic_test_run("cd " + o->dir +
                                             " && openssl x509 -inform DER -in self.der -out self.pem && openssl "
                                             "verify -CAfile self.pem -check_ss_sig"
                                             " -no_check_time self.pem 2>&1",
                                         &st);
        EXPECT_EQ(st, 0) << text;
        // verify_directly_issued_by(c) on the certificate itself checks that issuer and subject
        // match and that its own key made the signature. The script then prints the subject and
        // the first DNS name, which must both be the requested name.
        std::string py = quic_test_python(
            "from cryptography import x509\nc = x509.load_der_x509_certificate(open('" + o->dir +
                "self.der','rb').read())\nc.verify_directly_issued_by(c)\n"
                "print(c.subject.rfc4514_string(), c.extensions.get_extension_for_class(x509.SubjectAlternativeName)"
                ".value.get_values_for_type(x509.DNSName)[0])\n",
            &st);
        EXPECT_EQ(st, 0) << py;
        EXPECT_EQ(py, "CN=" + c.name + " " + c.name + "\n");
        if (c.name == "localhost") {
            u8 h[32], again[1400];
            // A second certificate from the same arguments must differ.
            sha256(cert, n, h);
            u32 m = quic_x509_self_signed(scalar, pub, "localhost", c.not_before, c.lifetime, x509_rng(), again,
                                          sizeof again);
            u8 h2[32];
            sha256(again, m, h2);
            EXPECT_NE(test_hex(h, 32), test_hex(h2, 32)) << "random serial and signature";
        }
        // Locate the validity's two tags: right after the issuer name.
        QuicReader r = quic_rd_init(cert, n), certificate, tbs, skip;
        ASSERT_TRUE(quic_der_read(&r, QUIC_DER_SEQUENCE, &certificate) &&
                    quic_der_read(&certificate, QUIC_DER_SEQUENCE, &tbs));
        // The four skipped elements are version, serial number, signature algorithm and issuer.
        // Another element written before the validity would need this count to change.
        for (int i = 0; i < 4; i++) quic_der_skip(&tbs);
        QuicReader validity;
        ASSERT_EQ(quic_der_read(&tbs, QUIC_DER_SEQUENCE, &validity), 1);
        EXPECT_EQ(validity.cur[0], c.before_tag);
        quic_der_skip(&validity);
        EXPECT_EQ(validity.cur[0], c.after_tag);
        (void)skip;
    }
    // Three copies of 330 characters take 990 bytes, far below the 2000 offered, so the output
    // size is not what refuses the name. The 200-character case above still succeeds.
    u8 small[2000];
    EXPECT_EQ(quic_x509_self_signed(scalar, pub, std::string(330, 'x').c_str(), 0, 1, x509_rng(), small, sizeof small),
              0u)
        << "three copies of the name pass the scratch";
}

TEST(QuicX509, certificate_requests_verify_and_follow_the_argument_rules) {
    X509Oracle* o = x509_oracle();
    ASSERT_TRUE(o->ok);
    u8 scalar[32], pub[65], out[1024];
    ASSERT_EQ(p256_keygen(x509_rng(), scalar, pub), 1);
    const u8 v4[4] = {192, 0, 2, 7};
    // The remaining bytes start as zero, so with the last one set to 1 this is 2001:db8::1.
    u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 1;
    // These two names sit on either side of the length limit: 120 characters are accepted below
    // and 121 refused.
    std::string n120(120, 'a'), n121(121, 'a');
    // A request needs exactly one of a DNS name and an address. The calls give both, neither, an
    // empty name, a name one character too long and an address length that is neither 4 nor 16;
    // each must return 0.
    EXPECT_EQ(quic_csr_build(scalar, pub, "a.example", v4, 4, x509_rng(), out, sizeof out), 0u);
    EXPECT_EQ(quic_csr_build(scalar, pub, nullptr, nullptr, 0, x509_rng(), out, sizeof out), 0u);
    EXPECT_EQ(quic_csr_build(scalar, pub, "", nullptr, 0, x509_rng(), out, sizeof out), 0u);
    EXPECT_EQ(quic_csr_build(scalar, pub, n121.c_str(), nullptr, 0, x509_rng(), out, sizeof out), 0u);
    EXPECT_EQ(quic_csr_build(scalar, pub, nullptr, v4, 5, x509_rng(), out, sizeof out), 0u);
    struct Case {
        const char* dns;
        const u8* ip;
        u32 ip_len;
        const char* expect;
    } cases[] = {{"game.example", nullptr, 0, " game.example"},
                 {n120.c_str(), nullptr, 0, nullptr},
                 {nullptr, v4, 4, " 192.0.2.7"},
                 {nullptr, v6, 16, " 2001:db8::1"}};
    for (const Case& c : cases) {
        u32 n = quic_csr_build(scalar, pub, c.dns, c.ip, c.ip_len, x509_rng(), out, sizeof out);
        ASSERT_GT(n, 0u);
        quic_test_write_file(o->dir + "req.der", out, n);
        int st = 0;
        std::string text = quic_test_run("openssl req -inform DER -in " + o->dir + "req.der -verify -noout 2>&1", &st);
        EXPECT_EQ(st, 0) << text;
        std::string py =
            quic_test_python("from cryptography import x509\nr = x509.load_der_x509_csr(open('" + o->dir +
                                 "req.der','rb').read())\nassert r.is_signature_valid\n"
                                 "san = r.extensions.get_extension_for_class(x509.SubjectAlternativeName).value\n"
                                 "print(r.subject.rfc4514_string(), ' '.join(str(v.value) for v in san))\n",
                             &st);
        EXPECT_EQ(st, 0) << py;
        std::string want = c.dns ? "CN=" + std::string(c.dns) + " " + c.dns + "\n" : std::string(c.expect) + "\n";
        EXPECT_EQ(py, want);
    }
}
