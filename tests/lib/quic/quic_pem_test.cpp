// PEM reading (block search, base64 rules, RFC 4648 section 10) and PKCS#12 export: openssl-made
// PEM keys parse with ours; our PFX opens in openssl, in Python's cryptography and in the
// platform's TLS listener.
#include "lib/quic/quic_pem.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/base64.h"
#include "lib/crypto/p256.h"
#include "lib/quic/quic_x509.h"
#include "os/os_tcp.h"
#include "quic_test_util.h"

namespace {

std::string pem_block(const char* label, const std::string& body) {
    return std::string("-----BEGIN ") + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

// Hands the reader exactly `cap` bytes of room, then shrinks `out` to the length it returned. A
// refused block returns 0 and so leaves `out` empty, which lets callers check either the count or
// the contents.
u32 pem_decode(const std::string& text, const char* label, u32 index, std::vector<u8>* out, u32 cap = 256) {
    out->assign(cap, 0);
    u32 n = quic_pem_read(text.data(), (u32)text.size(), label, index, out->data(), cap);
    out->resize(n);
    return n;
}

// The lambda seeds the generator once, on the first call, with a fixed seed. Later calls go on
// from where the last one stopped, so the bytes a test draws depend on which tests drew before it.
CryptoRng* pem_rng() {
    static CryptoRng rng = [] {
        CryptoRng r = {};
        u8 seed[32] = {0x12};
        crypto_rng_seed(&r, seed);
        return r;
    }();
    return &rng;
}

}  // namespace

TEST(QuicPem, blocks_are_found_by_label_and_index) {
    // The EC PRIVATE KEY block stands before the PRIVATE KEY ones and decodes to "EC", so a search
    // that matched only the tail of a label would return "EC" where "first" is expected.
    std::string text = "junk\n" + pem_block("CERTIFICATE", "QUJD") + pem_block("EC PRIVATE KEY", "RUM=") +
                       pem_block("PRIVATE KEY", "Zmlyc3Q=") + "between\r\n" + pem_block("PRIVATE KEY", "c2Vjb25k");
    std::vector<u8> out;
    EXPECT_EQ(pem_decode(text, "CERTIFICATE", 0, &out), 3u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ABC");
    pem_decode(text, "PRIVATE KEY", 0, &out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "first") << "never the EC PRIVATE KEY block";
    // The index counts blocks of the asked label only: index 1 here is the fourth block of the
    // text. Index 2 below runs past the last match and gives 0.
    pem_decode(text, "PRIVATE KEY", 1, &out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "second");
    EXPECT_EQ(pem_decode(text, "PRIVATE KEY", 2, &out), 0u);
    EXPECT_EQ(pem_decode(text, "RSA PRIVATE KEY", 0, &out), 0u);
    EXPECT_EQ(pem_decode("-----BEGIN CERTIFICATE-----\nQUJD\n", "CERTIFICATE", 0, &out), 0u) << "no end marker";
}

TEST(QuicPem, base64_bodies_follow_rfc4648_and_refuse_stray_characters) {
    // "QUI=X" has data after its padding, and "Q===" holds a single character, whose 6 bits do not
    // fill a byte. Blanks, tabs and line ends inside a group are skipped. Missing padding is
    // tolerated: the seven characters of "Zm9vYmE" give five bytes.
    struct Case {
        const char* body;
        const char* decoded;  // null: refused
    } cases[] = {
        {"Zg==", "f"},         {"Zm8=", "fo"},         {"Zm9v", "foo"},       {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"QUJD", "ABC"},       {"QUI=", "AB"},
        {"QUI=X", nullptr},    {"Q===", nullptr},      {"Zm9v!mFy", nullptr}, {"Zm 9v\r\nYm\tFy", "foobar"},
        {"Zm9vYmE", "fooba"},
    };
    for (const Case& c : cases) {
        std::vector<u8> out;
        u32 n = pem_decode(pem_block("X", c.body), "X", 0, &out);
        if (c.decoded) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.decoded) << c.body;
        } else {
            EXPECT_EQ(n, 0u) << c.body;
        }
    }
    // Any line length, CRLF ends: the same bytes; one byte less room than needed: refused.
    std::vector<u8> data(300);
    // 31 is odd, so the first 256 entries run through every byte value once.
    for (u32 i = 0; i < 300; i++) data[i] = (u8)(i * 31 + 7);
    std::vector<char> enc(401);
    // 300 bytes are 100 groups of three and encode to 400 characters without padding. The string
    // takes its length from the return value, not from a terminator.
    std::string b64(enc.data(), base64_encode(data.data(), 300, enc.data()));
    for (u32 line : {1u, 13u, 64u, 76u, 400u}) {
        std::string body;
        // Lines of 1 and 13 characters cut through groups of four, so the decoder has to carry a
        // partial group over a line end. At 400 the whole body is one line.
        for (u32 i = 0; i < b64.size(); i += line) body += b64.substr(i, line) + "\r\n";
        std::vector<u8> out;
        EXPECT_EQ(pem_decode(pem_block("CERTIFICATE", body), "CERTIFICATE", 0, &out, 300), 300u) << line;
        EXPECT_EQ(out, data);
        EXPECT_EQ(pem_decode(pem_block("CERTIFICATE", body), "CERTIFICATE", 0, &out, 299), 0u);
    }
}

TEST(QuicPem, openssl_pem_keys_parse_with_ours) {
    std::string d = quic_test_temp_dir();
    int st = 0;
    // The steps are joined with &&, so a failure in any of them skips the rest and shows up in
    // `st`.
    std::string log = quic_test_run(
        "cd " + d +
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
            " && openssl ec -in ec.pem -out ec_sec1.pem && openssl ec -in ec.pem -pubout -outform DER -out ec_pub.der"
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"
            " && openssl rsa -in rsa.pem -traditional -out rsa_pkcs1.pem 2>&1",
        &st);
    ASSERT_EQ(st, 0) << log;
    std::string pub_der = quic_test_read_file(d + "ec_pub.der");
    // Both files hold the same key, once as PKCS#8 and once in the SEC1 form. One parser takes
    // both, and both must lead to the public key in ec_pub.der.
    struct Case {
        const char* file;
        const char* label;
    } ec_cases[] = {{"ec.pem", "PRIVATE KEY"}, {"ec_sec1.pem", "EC PRIVATE KEY"}};
    for (const Case& c : ec_cases) {
        std::string text = quic_test_read_file(d + c.file);
        std::vector<u8> der;
        ASSERT_GT(pem_decode(text, c.label, 0, &der, 4096), 0u) << c.file;
        u8 scalar[32], pub[65];
        ASSERT_EQ(quic_private_key_parse(der.data(), (u32)der.size(), scalar), 1) << c.file;
        ASSERT_EQ(p256_public_key(scalar, pub), 1);
        // A P-256 public key in DER ends with its uncompressed point: the byte 4, then X and Y of
        // 32 bytes each. The last 65 bytes can therefore be compared without parsing the rest.
        EXPECT_EQ(pub_der.substr(pub_der.size() - 65), std::string((const char*)pub, 65)) << c.file;
    }
    Case rsa_cases[] = {{"rsa.pem", "PRIVATE KEY"}, {"rsa_pkcs1.pem", "RSA PRIVATE KEY"}};
    for (const Case& c : rsa_cases) {
        std::vector<u8> der;
        ASSERT_GT(pem_decode(quic_test_read_file(d + c.file), c.label, 0, &der, 4096), 0u) << c.file;
        RsaKeyParts parts;
        const u8* inner;
        u32 inner_len;
        ASSERT_EQ(quic_rsa_key_parse(der.data(), (u32)der.size(), &parts, &inner, &inner_len), 1) << c.file;
        RsaKey* key = new RsaKey;
        // An EXPECT, so that a failed load still reaches the delete; an ASSERT would return from
        // the test first.
        EXPECT_EQ(rsa_key_load(key, &parts), 1);
        delete key;
    }
}

TEST(QuicPem, pkcs12_of_our_chain_opens_in_openssl_python_and_the_tls_listener) {
    std::string d = quic_test_temp_dir();
    u8 scalar[32], pub[65];
    ASSERT_EQ(p256_keygen(pem_rng(), scalar, pub), 1);
    std::vector<std::vector<u8>> chain;
    for (const char* name : {"leaf.example", "middle", "root"}) {
        std::vector<u8> c(1024);
        // All three certificates are made from the same key pair, so the key does not tell them
        // apart: the leaf is the one at position 0. A return of 0 empties `c` and stops the test
        // at the next line.
        c.resize(quic_x509_self_signed(scalar, pub, name, 1766016000, 86400 * 30, pem_rng(), c.data(), 1024));
        ASSERT_GT(c.size(), 0u);
        chain.push_back(c);
    }
    u8 pkcs8[200];
    u32 key_len = quic_ec_key_pkcs8(scalar, pkcs8, sizeof pkcs8);
    // 138 is eight AES blocks of 16 and 10 bytes more, so the encrypted key needs real padding to
    // reach 144.
    ASSERT_EQ(key_len, 138u) << "padded to 144: six bytes of 6";
    QuicCertEntry entries[3];
    // The entries point into the buffers of `chain`, which must stay unchanged until the last
    // encode call.
    for (u32 i = 0; i < 3; i++) entries[i] = {chain[i].data(), (u32)chain[i].size()};
    std::vector<u8> pfx(8192);
    // An export needs at least one certificate and a key: a count of 0 here and a key length of 0
    // below both give 0.
    EXPECT_EQ(quic_pkcs12_encode(entries, 0, pkcs8, key_len, "pw", pem_rng(), pfx.data(), 8192), 0u);
    EXPECT_EQ(quic_pkcs12_encode(entries, 3, pkcs8, 0, "pw", pem_rng(), pfx.data(), 8192), 0u);
    u32 n = quic_pkcs12_encode(entries, 3, pkcs8, key_len, "s3cret pass", pem_rng(), pfx.data(), 8192);
    ASSERT_GT(n, 0u);
    // Room of n - 1 is one byte short only because the length does not vary with the random bytes
    // drawn for each call.
    EXPECT_EQ(quic_pkcs12_encode(entries, 3, pkcs8, key_len, "s3cret pass", pem_rng(), pfx.data(), n - 1), 0u);
    // Encoded again because the refused call had the same buffer to write to; the checks below
    // need a complete file.
    n = quic_pkcs12_encode(entries, 3, pkcs8, key_len, "s3cret pass", pem_rng(), pfx.data(), 8192);
    quic_test_write_file(d + "out.p12", pfx.data(), n);

    int st = 0;
    std::string info =
        quic_test_run("openssl pkcs12 -in " + d + "out.p12 -passin 'pass:s3cret pass' -nodes -info 2>&1", &st);
    ASSERT_EQ(st, 0) << info;
    EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"), std::string::npos) << info;
    size_t certs = 0, ids = 0;
    // Stepping `at` by one moves past the start of the last match, without which find would return
    // the same place forever.
    for (size_t at = 0; (at = info.find("BEGIN CERTIFICATE", at)) != std::string::npos; at++) certs++;
    for (size_t at = 0; (at = info.find("localKeyID", at)) != std::string::npos; at++) ids++;
    EXPECT_EQ(certs, 3u);
    EXPECT_EQ(ids, 2u) << "the leaf's bag and the key's bag";
    std::string bad = quic_test_run("openssl pkcs12 -in " + d + "out.p12 -passin pass:wrong -nodes 2>&1", &st);
    EXPECT_NE(st, 0);

    std::string py = quic_test_python(
        "from cryptography.hazmat.primitives.serialization import pkcs12, Encoding, PublicFormat\n"
        "k, c, extra = pkcs12.load_key_and_certificates(open('" +
            d +
            "out.p12','rb').read(), b's3cret pass')\n"
            "print(k.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint).hex(), len(extra),"
            " c.subject.rfc4514_string())\n",
        &st);
    EXPECT_EQ(st, 0) << py;
    // The two extra certificates are "middle" and "root": the one reported with the key must be
    // the leaf.
    EXPECT_EQ(py, test_hex(pub, 65) + " 2 CN=leaf.example\n");

    // Port 0 lets the system choose a free port. The listener takes the PFX with its right
    // password first, so the refusal below comes from the password and not from the file.
    OsTcpListener* listener = os_tcp_listen_tls("127.0.0.1", 0, pfx.data(), n, "s3cret pass");
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(os_tcp_listen_set_pfx(listener, pfx.data(), n, "wrong"), 0);
    os_tcp_listen_close(listener);
}

TEST(QuicPem, pkcs12_mac_key_derivation_matches_an_independent_kdf) {
    const u8 salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    u8 ours[32];
    // In PKCS#12 the id 3 selects the MAC key. The Python text builds the same input by hand: 64
    // bytes of 3, the salt repeated to 64 bytes, and the password repeated to 64. "smeg" is 8
    // bytes in UTF-16BE plus a two-byte terminator, 10 in all. The 32 bytes wanted are one SHA-256
    // output, so no second block is derived.
    quic_pkcs12_kdf(3, "smeg", salt, 16, 2048, ours);
    int st = 0;
    // The zeros are written \\0 so that Python reads the escape; a real NUL in the literal would
    // end the script there.
    std::string py = quic_test_python(
        "import hashlib\nsalt = bytes(range(1, 17))\npw = 'smeg'.encode('utf-16-be') + b'\\0\\0'\n"
        "S = (salt * 4)[:64]\nP = (pw * 64)[:64]\nA = bytes([3]) * 64 + S + P\n"
        "for i in range(2048): A = hashlib.sha256(A).digest()\nprint(A.hex())\n",
        &st);
    ASSERT_EQ(st, 0) << py;
    EXPECT_EQ(test_hex(ours, 32) + "\n", py);
}
