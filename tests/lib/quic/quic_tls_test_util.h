// In-memory TLS 1.3 handshakes for the QUIC tests: server identities (a P-256 certificate of our
// own and an RSA certificate made by the openssl command from the test key), a client and a server
// with their configurations, and a pump that carries each level's new bytes across.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/quic/quic_pem.h"
#include "lib/quic/quic_tls.h"
#include "lib/quic/quic_x509.h"
#include "quic_test_util.h"
#include "support/test_arena.h"

// Builds TLS identities once per process and runs a client and a server against each other without
// sockets. A test makes a TlsPair from an identity, adjusts the two configurations, calls start()
// and then run(), which feeds the output buffers of one side into the receive call of the other.
// The configurations hold pointers into the identity and into the pair itself, so both must stay
// in place while the sessions live. The sent counters record what take() has handed out, so run()
// delivers no byte twice.
struct TlsIdentity {
    std::vector<u8> cert;
    u8 ec_key[32];
    RsaKey* rsa = nullptr;
    u8 pin[32];
};

// The seed is constant and the identities and both sessions draw from this one generator, so what
// a caller gets depends on the draws made before it.
inline CryptoRng* tls_test_rng() {
    static CryptoRng rng = [] {
        CryptoRng r = {};
        u8 seed[32] = {0x7A, 0x15};
        crypto_rng_seed(&r, seed);
        return r;
    }();
    return &rng;
}

inline TlsIdentity* tls_test_ec_identity() {
    static TlsIdentity* id = [] {
        // The identity is not deleted, so pointers that a TlsPair takes from it stay valid until
        // the process ends.
        TlsIdentity* t = new TlsIdentity;
        u8 pub[65];
        p256_keygen(tls_test_rng(), t->ec_key, pub);
        t->cert.resize(1024);
        // The vector already has 1024 bytes when the writer fills it, and shrinks to the returned
        // length afterwards; a return of 0 leaves the certificate empty.
        t->cert.resize(quic_x509_self_signed(t->ec_key, pub, "localhost", 1766016000, 86400, tls_test_rng(),
                                             t->cert.data(), 1024));
        sha256(t->cert.data(), t->cert.size(), t->pin);
        return t;
    }();
    return id;
}

// A certificate made by openssl for a key, in DER; empty when the command failed.
inline std::vector<u8> tls_test_openssl_cert(const std::string& key_args) {
    std::string d = quic_test_temp_dir();
    int st = 0;
    quic_test_run("cd " + d + " && openssl req -x509 " + key_args +
                      " -subj /CN=localhost -days 2 -outform DER -out cert.der >/dev/null 2>&1",
                  &st);
    // File names are appended directly, so the directory string has to end with a slash.
    std::string c = st == 0 ? quic_test_read_file(d + "cert.der") : std::string();
    return std::vector<u8>(c.begin(), c.end());
}

inline TlsIdentity* tls_test_rsa_identity() {
    static TlsIdentity* id = [] {
        TlsIdentity* t = new TlsIdentity;
        std::string key_path = std::string(QV_TEST_DATA) + "/rsa/test_key_2048.pem";
        t->cert = tls_test_openssl_cert("-key " + key_path);
        std::string pem = quic_test_read_file(key_path);
        // The parsed parts point into this buffer, so it has to outlive the call to rsa_key_load.
        static u8 der[4096];
        u32 n = quic_pem_read(pem.data(), (u32)pem.size(), "PRIVATE KEY", 0, der, sizeof der);
        RsaKeyParts parts;
        const u8* inner;
        u32 inner_len;
        t->rsa = new RsaKey;
        // Each step needs the output of the one before it, hence the order. A failure shows as an
        // empty cert, not as a null rsa, which is already allocated here.
        if (!n || !quic_rsa_key_parse(der, n, &parts, &inner, &inner_len) || !rsa_key_load(t->rsa, &parts))
            t->cert.clear();
        sha256(t->cert.data(), t->cert.size(), t->pin);
        return t;
    }();
    return id;
}

struct TlsKeylog {
    std::vector<std::string> labels;
    std::vector<std::string> randoms;
};

// Entry i of labels and entry i of randoms come from the same call; the secret itself is not
// recorded.
inline void tls_test_keylog(void* user, const char* label, const u8* random, const u8*, u32) {
    TlsKeylog* k = (TlsKeylog*)user;
    k->labels.push_back(label);
    k->randoms.push_back(test_hex(random, 32));
}

inline QuicTlsAlpn tls_test_alpn(const char* name) {
    return {(const u8*)name, (u32)strlen(name)};
}

// A client and a server, configured by the test before start().
struct TlsPair {
    TestArena arena;
    QuicTlsConfig client_config, server_config;
    QuicTls client = {}, server = {};
    QuicCertEntry chain[2];
    u8 client_params[40], server_params[24];
    u32 sent[2][3] = {};  // per side (0 client, 1 server) and level: bytes already carried
    TlsKeylog client_log, server_log;

    explicit TlsPair(const TlsIdentity* id) {
        quic_tls_config_default(&client_config);
        quic_tls_config_default(&server_config);
        server_config.is_server = 1;
        // The server knows only "qv-game", the client's second offer, so agreement needs a search
        // past the first name.
        client_config.alpn[0] = tls_test_alpn("h3");
        client_config.alpn[1] = tls_test_alpn("qv-game");
        client_config.alpn_count = 2;
        server_config.alpn[0] = tls_test_alpn("qv-game");
        server_config.alpn_count = 1;
        // The identity's digest goes in the second slot while pin_count covers both; slot 0 keeps
        // what the default configuration put there.
        memcpy(client_config.pins[1], id->pin, 32);
        client_config.pin_count = 2;
        // The client sends 40 bytes, 1 to 40, and the server 24 bytes, 0xA0 to 0xB7, so neither
        // length nor content can be mistaken for the other side's.
        for (u32 i = 0; i < sizeof client_params; i++) client_params[i] = (u8)(i + 1);
        for (u32 i = 0; i < sizeof server_params; i++) server_params[i] = (u8)(0xA0 + i);
        client_config.transport_params = client_params;
        client_config.transport_params_len = sizeof client_params;
        server_config.transport_params = server_params;
        server_config.transport_params_len = sizeof server_params;
        chain[0] = {id->cert.data(), (u32)id->cert.size()};
        server_config.certs = chain;
        server_config.cert_count = 1;
        memcpy(server_config.pins[0], id->pin, 32);
        if (id->rsa)
            server_config.rsa_key = id->rsa;
        else
            server_config.ec_key = id->ec_key;
        client_config.keylog = tls_test_keylog;
        client_config.keylog_user = &client_log;
        server_config.keylog = tls_test_keylog;
        server_config.keylog_user = &server_log;
    }
    ~TlsPair() {
        quic_tls_free(&client);
        quic_tls_free(&server);
    }
    // A copy would hold configurations that still point into the source pair, and both destructors
    // would free the same sessions.
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

    int start() {
        quic_tls_init(&client, &client_config, tls_test_rng(), arena.get());
        quic_tls_init(&server, &server_config, tls_test_rng(), arena.get());
        return quic_tls_start(&client);
    }

    // The new bytes of one side's level buffer; marks them carried.
    std::vector<u8> take(int side, int level) {
        QuicTls* t = side ? &server : &client;
        const QuicTlsBuf& b = t->out[level];
        std::vector<u8> out(b.len - sent[side][level]);
        if (!out.empty()) memcpy(out.data(), b.data + sent[side][level], out.size());
        // Bytes count as carried once taken: a test that calls take() itself must deliver them,
        // since run() will not send them again.
        sent[side][level] = b.len;
        return out;
    }

    // Carries everything until neither side has new bytes or one fails; 1 when both completed.
    int run() {
        for (int round = 0; round < 8; round++) {
            bool moved = false;
            for (int side = 0; side < 2; side++)
                for (int level = 0; level < 2; level++) {
                    std::vector<u8> bytes = take(side, level);
                    if (bytes.empty()) continue;
                    moved = true;
                    QuicTls* to = side ? &client : &server;
                    if (!quic_tls_recv(to, level, bytes.data(), (u32)bytes.size())) return 0;
                }
            if (!moved) break;
        }
        return client.complete && server.complete;
    }
};
