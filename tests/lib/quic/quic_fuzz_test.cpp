// Drives the certificate, key, PEM and handshake fuzz entries (quic_x509_fuzz.cpp,
// quic_tls_fuzz.cpp) with fixed-seed mutation loops over real inputs: our certificates and keys,
// openssl-made RSA ones, PEM text, and the messages a real peer sends at each handshake state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "lib/quic/quic_x509.h"
#include "quic_conn_fuzz.h"
#include "quic_conn_test_util.h"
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

std::string fuzz_unhex(const char* hex) {
    return fuzz_str(test_unhex(hex));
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

// Seeds: the fuzzed server's own parameter block as a client would read it, and a small client
// block as the server reads it.
TEST(QuicFuzz, transport_parameter_parser_survives_seeded_mutations) {
    CryptoRng rng;
    QuicConn* server = quic_conn_fuzz_server(1, &rng);
    std::string server_block =
        std::string(1, '\x01') + std::string((const char*)server->local_params_bytes, server->local_params_len);
    quic_conn_free(server);
    ASSERT_EQ(quic_params_fuzz_one((const uint8_t*)server_block.data(), server_block.size()), 0);
    std::string client_block = fuzz_unhex(
        "00"
        "0f0401020304"
        "04024080"
        "0e0108"
        "20027fff");
    const char alphabet[] = "\x00\x01\x02\x03\x04\x08\x0f\x10\x14\x15\x20\x40\x7f\x80\xbf\xc0\xff";
    fuzz_loop(quic_params_fuzz_one, {server_block, client_block}, 4000, 0x747073, alphabet, sizeof alphabet - 1, 1);
}

// Seeds: frames of every kind inside packets the fuzzed server opens (an Initial with CRYPTO and
// ACK, a 1-RTT packet with stream, flow-control, id, path, extension, DATAGRAM and close frames)
// and a whole sealed Initial fed as raw bytes.
TEST(QuicFuzz, datagram_receive_path_survives_seeded_mutations) {
    const std::string initial_frames = fuzz_unhex(
        "0600050102030405"
        "0100"
        "020a000000");
    const std::string app_frames = fuzz_unhex(
        "0f0400056162636465"
        "0a0801aa"
        "10448000"
        "11044400"
        "124100"
        "0400070a"
        "05003f"
        "18010008"
        "0102030405060708"
        "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
        "1901"
        "1a0102030405060708"
        "1f"
        "40af01024bb801"
        "42f50a"
        "3103616263"
        "02050001010000"
        "1c0a060162"
        "30787978");
    CryptoRng rng;
    QuicConn* server = quic_conn_fuzz_server(1, &rng);
    std::vector<u8> sealed(1500);
    sealed.resize(quic_conn_fuzz_seal(1, &server->local_cids[0].cid, (const u8*)initial_frames.data(),
                                      (u32)initial_frames.size(), sealed.data(), (u32)sealed.size()));
    quic_conn_free(server);
    // The seeds reach the frame dispatcher: the 1-RTT frames are taken up to the close.
    server = quic_conn_fuzz_server(2, &rng);
    server->spaces[2].next_pn = 8;  // as if 8 packets were sent, so the seed's ACK names real ones
    quic_cid_new(server, &server->local_cids[1]);  // a second id, which the seed retires
    std::vector<u8> app(1500);
    app.resize(quic_conn_fuzz_seal(2, &server->local_cids[0].cid, (const u8*)app_frames.data(), (u32)app_frames.size(),
                                   app.data(), (u32)app.size()));
    quic_conn_recv_packet(server, 2000, 0, &server->path.addr, app.data(), (u32)app.size());
    EXPECT_EQ(server->state, QUIC_CONN_DRAINING);
    EXPECT_EQ(server->peer_error, 10u);
    EXPECT_GE(server->frames_received, 17u);
    quic_conn_free(server);
    std::string raw = std::string(1, '\x00') + fuzz_str(sealed);
    std::string in_initial = std::string(1, '\x01') + initial_frames;
    std::string in_app = std::string(1, '\x02') + app_frames;
    for (const std::string& s : {raw, in_initial, in_app}) {
        ASSERT_EQ(quic_datagram_fuzz_one((const uint8_t*)s.data(), s.size()), 0);
    }
    const char alphabet[] = "\x00\x01\x02\x03\x06\x08\x0f\x10\x18\x1c\x30\x31\x40\x7f\x80\xc0\xff";
    fuzz_loop(quic_datagram_fuzz_one, {raw, in_initial, in_app}, 1500, 0x646772, alphabet, sizeof alphabet - 1, 1);
}

// The server entry: a real client's first Initial as raw bytes, its ClientHello as the frames of
// a sealed Initial (a connection is made and takes them), short-header packets to that
// connection and to no connection, and another version.
TEST(QuicFuzz, server_receive_survives_seeded_mutations) {
    ConnPair pair;
    QuicConn* client = quic_conn_connect(&pair.client_config, pair.arena.get(), tls_test_rng(), nullptr,
                                         &pair.server_addr, pair.now);
    u8 buf[2048];
    OsNetAddress dest;
    u32 path;
    u32 n = quic_conn_build_datagram(client, pair.now, buf, sizeof buf, &dest, &path);
    ASSERT_EQ(n, 1200u);
    std::string raw_initial = std::string(1, '\x00') + std::string((const char*)buf, n);
    const QuicTlsBuf* hello = &client->tls.out[0];
    std::string crypto = fuzz_unhex("0600");
    crypto += (char)(0x40 | (hello->len >> 8));
    crypto += (char)(hello->len & 0xFF);
    crypto += std::string((const char*)hello->data, hello->len);
    quic_conn_free(client);
    std::string in_initial = std::string(1, '\x01') + crypto;
    std::string in_short = std::string(1, '\x02') + fuzz_unhex("0100021e0000");
    std::string raw_short = std::string(1, '\x00') + fuzz_unhex("4107a1b2c3") + std::string(40, '\x33');
    std::string other = std::string(1, '\x00') + fuzz_unhex("c0faceb00c05010203040503090807");
    other.resize(1201, '\0');
    for (const std::string& s : {raw_initial, in_initial, in_short, raw_short, other}) {
        ASSERT_EQ(quic_server_fuzz_one((const uint8_t*)s.data(), s.size()), 0);
    }
    const char alphabet[] = "\x00\x01\x02\x03\x06\x08\x0f\x10\x18\x1c\x30\x31\x40\x7f\x80\xc0\xff";
    fuzz_loop(quic_server_fuzz_one, {raw_initial, in_initial, in_short, raw_short, other}, 1500, 0x73727672, alphabet,
              sizeof alphabet - 1, 1);
}
