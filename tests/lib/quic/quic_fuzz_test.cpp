// Drives the certificate, key, PEM and handshake fuzz entries (quic_x509_fuzz.cpp,
// quic_tls_fuzz.cpp) with fixed-seed mutation loops over real inputs: our certificates and keys,
// openssl-made RSA ones, PEM text, and the messages a real peer sends at each handshake state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "lib/quic/quic_x509.h"
#include "quic_tls_fuzz.h"
#include "quic_tls_test_util.h"

int quic_x509_fuzz_one(const uint8_t* data, size_t size);
int quic_private_key_fuzz_one(const uint8_t* data, size_t size);
int quic_pem_fuzz_one(const uint8_t* data, size_t size);

namespace {

const char k_der_alphabet[] = "\x00\x01\x02\x03\x04\x05\x06\x30\x31\x7f\x80\x81\x82\x83\x84\xa0\xa1\xa3\xff";

void fuzz_loop(int (*one)(const uint8_t*, size_t), const std::vector<std::string>& seeds, u32 rounds, u64 seed,
               const char* alphabet, u32 alphabet_len, size_t keep = 0) {
    Pcg32 g;
    pcg32_seed(&g, seed, 7);
    for (const std::string& s : seeds) {
        std::string body = s;
        for (u32 i = 0; i < rounds; i++) {
            one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = s;
            fuzz_mutate(&body, &g, alphabet, alphabet_len, 1 << 16);
            if (keep && body.size() >= keep) body.replace(0, keep, s.substr(0, keep));  // keep the mode byte
        }
    }
}

std::string fuzz_str(const std::vector<u8>& v) {
    return std::string(v.begin(), v.end());
}

}  // namespace

TEST(QuicFuzz, certificate_and_key_readers_survive_seeded_mutations) {
    TlsIdentity* ec = tls_test_ec_identity();
    TlsIdentity* rsa = tls_test_rsa_identity();
    ASSERT_FALSE(rsa->cert.empty());
    u8 sec1[200], pkcs8[200];
    u32 sec1_len = quic_ec_key_sec1(ec->ec_key, sec1, sizeof sec1),
        pkcs8_len = quic_ec_key_pkcs8(ec->ec_key, pkcs8, sizeof pkcs8);
    std::string rsa_pem = quic_test_read_file(std::string(QV_TEST_DATA) + "/rsa/test_key_2048.pem");
    std::vector<u8> rsa_der(4096);
    rsa_der.resize(quic_pem_read(rsa_pem.data(), (u32)rsa_pem.size(), "PRIVATE KEY", 0, rsa_der.data(), 4096));
    ASSERT_GT(rsa_der.size(), 0u);
    fuzz_loop(quic_x509_fuzz_one, {fuzz_str(ec->cert), fuzz_str(rsa->cert)}, 3000, 0x783509, k_der_alphabet,
              sizeof k_der_alphabet - 1);
    fuzz_loop(quic_private_key_fuzz_one,
              {std::string((const char*)sec1, sec1_len), std::string((const char*)pkcs8, pkcs8_len), fuzz_str(rsa_der)},
              3000, 0x6b6579, k_der_alphabet, sizeof k_der_alphabet - 1);
}

TEST(QuicFuzz, pem_reader_survives_seeded_mutations) {
    std::string pem = quic_test_read_file(std::string(QV_TEST_DATA) + "/rsa/test_key_2048.pem");
    std::string text = "-----BEGIN CERTIFICATE-----\nQUJD\r\nRA==\n-----END CERTIFICATE-----\n" + pem;
    const char alphabet[] = "-=ABCDEFGHIKNPRTVY +/\r\n\t\x01";
    fuzz_loop(quic_pem_fuzz_one, {text, pem.substr(0, 200)}, 3000, 0x70656d, alphabet, sizeof alphabet - 1);
}

// Seeds: the real ClientHello for a server, the real ServerHello for a client, and the real
// server flight for a client that took that ServerHello; each with its mode byte in front.
TEST(QuicFuzz, handshake_message_reader_survives_seeded_mutations) {
    TestArena arena;
    CryptoRng rngs[2];
    QuicTls client, server;
    quic_tls_fuzz_pair(&client, &server, rngs, arena.get());
    ASSERT_EQ(quic_tls_start(&client), 1);
    std::string ch((const char*)client.out[0].data, client.out[0].len);
    ASSERT_EQ(quic_tls_recv(&server, 0, client.out[0].data, client.out[0].len), 1);
    std::string sh((const char*)server.out[0].data, server.out[0].len);
    std::string flight((const char*)server.out[1].data, server.out[1].len);
    // The whole flight taken by the entry's client is the sign that the seeds match its world.
    std::string full = std::string(1, '\x02') + flight;
    ASSERT_EQ(quic_tls_fuzz_one((const uint8_t*)full.data(), full.size()), 0);
    ASSERT_EQ(quic_tls_recv(&client, 0, server.out[0].data, server.out[0].len), 1);
    ASSERT_EQ(quic_tls_recv(&client, 1, server.out[1].data, server.out[1].len), 1);
    EXPECT_EQ(client.complete, 1u);
    quic_tls_free(&client);
    quic_tls_free(&server);
    fuzz_loop(quic_tls_fuzz_one,
              {std::string(1, '\x00') + ch, std::string(1, '\x01') + sh, std::string(1, '\x02') + flight}, 3000,
              0x746c73, k_der_alphabet, sizeof k_der_alphabet - 1, 1);
}
