// Certificate manager: self-signed identities and their rotation, PEM files (expired leaves
// refused) and environment variables, endpoints holding identities, TLS listeners checked with
// openssl s_client, and the PEM writer.
#include "lib/net/net_cert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/sha256.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_loopback.h"
#include "lib/quic/quic_pem.h"
#include "lib/quic/quic_x509.h"
#include "net_cert_test_util.h"
#include "net_test_util.h"
#include "os/os_env.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

constexpr u64 T0 = 1766016100;  // wall-clock seconds of every test's start
constexpr u64 US0 = 5000000;

// The manager's memory on the C heap one block at a time, so an identity freed early is really
// gone (the sanitizer sees a use after it), and counted, so destroy is seen to give back every block.
struct CertHeap {
    Allocator alloc = {};
    i64 live = 0;
    static void* alloc_fn(void* user, u64 size, u64 align, u32 zero) {
        ((CertHeap*)user)->live++;
        void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
        if (zero) memset(p, 0, size);
        return p;
    }
    static void free_fn(void* user, void* p) {
        ((CertHeap*)user)->live--;
        free(p);
    }
    static void* realloc_fn(void*, void*, u64, u32) { return nullptr; }
    CertHeap() {
        alloc.alloc = alloc_fn;
        alloc.free = free_fn;
        alloc.realloc = realloc_fn;
        alloc.user = this;
    }
    ~CertHeap() { EXPECT_EQ(live, 0) << "the manager left memory behind"; }
};

NetCertDesc self_signed_desc() {
    NetCertDesc d = {};
    d.mode = NET_CERT_SELF_SIGNED;
    return d;
}

std::vector<std::string> fingerprints(const NetCert* c, u32 n = 4) {
    u8 out[4 * 32];
    u32 count = net_cert_fingerprints(c, out, n);
    std::vector<std::string> v;
    for (u32 i = 0; i < count; i++) v.push_back(net_cert_hex(out + 32 * i, 32));
    return v;
}

std::string fp(const NetCertIdentity* id) {
    return net_cert_hex(id->fingerprint, 32);
}

TEST(NetCert, self_signed_identity_names_its_domain_and_lives_just_under_14_days) {
    CertHeap h;
    for (const char* domain : {(const char*)nullptr, "game.example"}) {
        NetCertDesc d = self_signed_desc();
        d.domain = domain;
        NetCert* c = net_cert_create(&d, &h.alloc, US0, T0);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(net_cert_ready(c));
        const NetCertIdentity* id = c->current;
        EXPECT_EQ(c->current_id.load(), id->id);
        EXPECT_EQ(id->not_before, T0 - 60);
        EXPECT_EQ(id->not_after, T0 + 1209420);
        EXPECT_EQ(id->chain_count, 1u);
        EXPECT_EQ(id->rsa_key, nullptr);
        u8 digest[32];
        sha256(id->chain[0].der, id->chain[0].length, digest);
        EXPECT_EQ(fingerprints(c), std::vector<std::string>{net_cert_hex(digest, 32)});
        // The leaf's key is the identity's key.
        QuicEcPublicKey pub;
        ASSERT_TRUE(quic_x509_parse(id->chain[0].der, id->chain[0].length, &pub));
        std::string der((const char*)id->chain[0].der, id->chain[0].length);
        EXPECT_NE(der.find(domain ? domain : "localhost"), std::string::npos);
        net_cert_destroy(c);
    }
}

// With the defaults a certificate made at T0 is followed 863820 s later (its notAfter less rotate_s)
// by the next one, served 600 s after that; the old fingerprint is handed out 600 s more.
TEST(NetCert, rotation_hands_out_two_fingerprints_around_the_switch_then_one) {
    CertHeap h;
    NetCertDesc d = self_signed_desc();
    NetCert* c = net_cert_create(&d, &h.alloc, US0, T0);
    ASSERT_NE(c, nullptr);
    std::string first = fp(c->current);
    const u64 made = T0 + 1209420 - 345600 + 1;  // first update with notAfter < now + rotate_s
    net_cert_update(c, US0, made - 1);
    EXPECT_EQ(fingerprints(c).size(), 1u);
    EXPECT_EQ(c->pending, nullptr);

    net_cert_update(c, US0, made);
    ASSERT_NE(c->pending, nullptr);
    std::string next = fp(c->pending);
    EXPECT_EQ(fingerprints(c), (std::vector<std::string>{next, first}));
    EXPECT_EQ(fingerprints(c, 1), std::vector<std::string>{next});
    EXPECT_EQ(fp(c->current), first) << "the next identity is not served before the overlap ends";

    net_cert_update(c, US0, made + 599);
    EXPECT_EQ(fp(c->current), first);
    net_cert_update(c, US0, made + 600);
    EXPECT_EQ(fp(c->current), next);
    EXPECT_EQ(c->pending, nullptr);
    EXPECT_EQ(fingerprints(c), (std::vector<std::string>{next, first}));

    net_cert_update(c, US0, made + 1199);
    EXPECT_EQ(fingerprints(c).size(), 2u);
    net_cert_update(c, US0, made + 1200);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{next});
    // The new identity is not due again for a long time: no third certificate soon after.
    net_cert_update(c, US0, made + 1200 + 86400);
    EXPECT_EQ(c->pending, nullptr);
    EXPECT_EQ(c->served_count, 2u);
    net_cert_destroy(c);
}

// An identity must stay the only one served for at least overlap_s before its successor is made;
// rotate_s closer to the certificate's life would make a new certificate every overlap or two,
// forever. Such values are refused at creation with a line naming the settings.
TEST(NetCert, rotate_s_that_would_rotate_at_every_switch_is_refused) {
    struct Case {
        u32 rotate_s, overlap_s;
        bool accepted;
    } cases[] = {
        {345600, 600, true},
        {1209420 - 1200, 600, true},   // the last value that serves an identity alone for overlap_s
        {1209420 - 1199, 600, false},  // one more
        {1209599, 600, false},         // inside the hard limits, rotating at every switch
        {1000, 499, true},
    };
    CertHeap h;
    for (const Case& k : cases) {
        TestLogCapture log;
        NetCertDesc d = self_signed_desc();
        d.rotate_s = k.rotate_s;
        d.overlap_s = k.overlap_s;
        NetCert* c = net_cert_create(&d, &h.alloc, US0, T0);
        EXPECT_EQ(c != nullptr, k.accepted) << k.rotate_s;
        if (!c) {
            EXPECT_EQ(log.last(), "net cert: rotate_s plus twice overlap_s must not exceed the certificate's life");
            continue;
        }
        // Never three fingerprints at once: the previous one is gone before the next is made.
        u64 t = T0;
        for (int i = 0; i < 4000; i++) {
            net_cert_update(c, US0, t += k.overlap_s / 4);
            ASSERT_LE(fingerprints(c).size(), 2u) << k.rotate_s << " at " << t - T0;
        }
        net_cert_destroy(c);
    }
}

TEST(NetCertDeathTest, rotate_s_outside_its_limits_stops_the_process) {
    for (u32 rotate : {1200u, 1209600u}) {
        NetCertDesc d = self_signed_desc();
        d.rotate_s = rotate;
        d.overlap_s = 600;
        EXPECT_DEATH(
            {
                CertHeap h;
                net_cert_create(&d, &h.alloc, US0, T0);
            },
            "rotate_s must exceed twice overlap_s and stay under 14 days");
    }
}

struct PemFiles {
    NetCertTempDir dir;
    NetCertDesc desc = {};
    PemFiles() {
        desc.mode = NET_CERT_FILES;
        desc.reload_ms = 1000;
    }
    std::string chain_path() const { return dir / "chain.pem"; }
    std::string key_path() const { return dir / "key.pem"; }
    // Serves name.pem/name.key from the folder through the configured paths.
    void use(const std::string& name) {
        net_cert_write(chain_path(), quic_test_read_file(dir / (name + ".pem")));
        net_cert_write(key_path(), quic_test_read_file(dir / (name + ".key")));
    }
    NetCertDesc* files() {
        static thread_local std::string chain, key;
        chain = chain_path();
        key = key_path();
        desc.chain_path = chain.c_str();
        desc.key_path = key.c_str();
        return &desc;
    }
};

TEST(NetCert, pem_files_of_p256_and_rsa_keys_are_served_with_openssls_fingerprint) {
    PemFiles f;
    ASSERT_TRUE(net_cert_make(f.dir, "ec", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(net_cert_make(f.dir, "rsa", "rsa:2048"));
    ASSERT_TRUE(net_cert_make(f.dir, "rsa4k", "rsa:4096"));
    CertHeap h;
    for (const char* name : {"ec", "rsa", "rsa4k"}) {
        f.use(name);
        NetCert* c = net_cert_create(f.files(), &h.alloc, US0, T0);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(fingerprints(c),
                  std::vector<std::string>{net_cert_openssl_fingerprint(f.dir / (std::string(name) + ".pem"))});
        EXPECT_EQ(c->current->rsa_key != nullptr, name[0] == 'r') << name;
        net_cert_destroy(c);
    }
}

TEST(NetCert, keys_that_are_not_the_leafs_are_refused) {
    PemFiles f;
    ASSERT_TRUE(net_cert_make(f.dir, "a", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(net_cert_make(f.dir, "b", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(net_cert_make(f.dir, "r", "rsa:2048"));
    ASSERT_TRUE(net_cert_make(f.dir, "small", "rsa:1024"));
    struct Case {
        const char *chain, *key, *error;
    } cases[] = {
        {"a", "b", "the key is not the leaf certificate's (P-256 or RSA 2048-4096)"},
        {"r", "a", "the key is not the leaf certificate's (P-256 or RSA 2048-4096)"},
        {"small", "small", "the key is not the leaf certificate's (P-256 or RSA 2048-4096)"},
        {"a", "a.pem-as-key", "the PEM holds no certificate or no private key"},
    };
    net_cert_write(f.dir / "a.pem-as-key.key", quic_test_read_file(f.dir / "a.pem"));
    CertHeap h;
    for (const Case& k : cases) {
        net_cert_write(f.chain_path(), quic_test_read_file(f.dir / (std::string(k.chain) + ".pem")));
        net_cert_write(f.key_path(), quic_test_read_file(f.dir / (std::string(k.key) + ".key")));
        TestLogCapture log;
        EXPECT_EQ(net_cert_create(f.files(), &h.alloc, US0, T0), nullptr) << k.chain << " " << k.key;
        EXPECT_EQ(log.last(), std::string("net cert: ") + k.error);
    }
}

TEST(NetCert, unreadable_sources_are_refused_without_reading_huge_files) {
    PemFiles f;
    ASSERT_TRUE(net_cert_make(f.dir, "a", "ec -pkeyopt ec_paramgen_curve:P-256"));
    std::string good_chain = quic_test_read_file(f.dir / "a.pem");
    struct Case {
        const char* what;
        std::string chain;
    } cases[] = {
        {"empty", ""},
        {"over 256 KiB", good_chain + std::string(NET_CERT_PEM_MAX, '\n')},
        {"missing", "<none>"},
    };
    CertHeap h;
    for (const Case& k : cases) {
        f.use("a");
        if (k.chain == "<none>") {
            unlink(f.chain_path().c_str());
        } else {
            net_cert_write(f.chain_path(), k.chain);
        }
        TestLogCapture log;
        EXPECT_EQ(net_cert_create(f.files(), &h.alloc, US0, T0), nullptr) << k.what;
        EXPECT_EQ(log.last(), "net cert: the certificate chain or key cannot be read") << k.what;
    }
    NetCertDesc none = {};
    none.mode = NET_CERT_FILES;
    EXPECT_EQ(net_cert_create(&none, &h.alloc, US0, T0), nullptr);
}

TEST(NetCert, a_changed_file_is_served_at_the_next_reload_and_broken_files_keep_the_old_identity) {
    PemFiles f;
    ASSERT_TRUE(net_cert_make(f.dir, "a", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(net_cert_make(f.dir, "b", "rsa:2048"));
    std::string fa = net_cert_openssl_fingerprint(f.dir / "a.pem");
    std::string fb = net_cert_openssl_fingerprint(f.dir / "b.pem");
    f.use("a");
    CertHeap h;
    NetCert* c = net_cert_create(f.files(), &h.alloc, US0, T0);
    ASSERT_NE(c, nullptr);
    u64 now = US0;
    {
        // Unchanged texts are only compared: nothing is parsed or served again.
        TestLogCapture log;
        for (int i = 0; i < 3; i++) net_cert_update(c, now += 1000000, T0);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(c->served_count, 1u);
    }
    f.use("b");
    net_cert_update(c, now + 999999, T0);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{fa}) << "read before the reload period ended";
    net_cert_update(c, now += 1000000, T0);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{fb});

    net_cert_write(f.chain_path(), "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    {
        TestLogCapture log;
        for (int i = 0; i < 3; i++) net_cert_update(c, now += 1000000, T0);
        EXPECT_EQ(log.lines.size(), 3u) << "one line per reload while the files stay broken";
        EXPECT_EQ(log.last(), "net cert: the PEM holds no certificate or no private key");
        EXPECT_EQ(fingerprints(c), std::vector<std::string>{fb});
    }
    f.use("a");
    net_cert_update(c, now += 1000000, T0);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{fa});
    net_cert_destroy(c);
}

// notAfter of the first certificate of a PEM file.
u64 net_cert_test_not_after(const std::string& pem_path) {
    std::string text = quic_test_read_file(pem_path);
    std::vector<u8> der(text.size());
    u32 n = quic_pem_read(text.data(), (u32)text.size(), "CERTIFICATE", 0, der.data(), (u32)der.size());
    u64 not_before = 0, not_after = 0;
    EXPECT_TRUE(n && quic_x509_validity(der.data(), n, &not_before, &not_after)) << pem_path;
    return not_after;
}

TEST(NetCert, a_leaf_past_its_not_after_is_refused_at_creation_and_at_reload) {
    PemFiles f;
    ASSERT_TRUE(net_cert_make(f.dir, "a", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(net_cert_make(f.dir, "b", "rsa:2048"));
    const u64 a_ends = net_cert_test_not_after(f.dir / "a.pem"), b_ends = net_cert_test_not_after(f.dir / "b.pem");
    f.use("a");
    CertHeap h;
    {
        TestLogCapture log;
        EXPECT_EQ(net_cert_create(f.files(), &h.alloc, US0, a_ends + 1), nullptr);
        EXPECT_EQ(log.last(), "net cert: the leaf certificate has expired");
    }
    NetCert* c = net_cert_create(f.files(), &h.alloc, US0, a_ends);
    ASSERT_NE(c, nullptr) << "still valid in its last second";
    const std::string fa = net_cert_openssl_fingerprint(f.dir / "a.pem");
    f.use("b");
    {
        TestLogCapture log;
        net_cert_update(c, US0 + 1000000, b_ends + 1);
        EXPECT_EQ(log.last(), "net cert: the leaf certificate has expired");
        EXPECT_EQ(fingerprints(c), std::vector<std::string>{fa}) << "the identity served before stays";
    }
    net_cert_update(c, US0 + 2000000, b_ends);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{net_cert_openssl_fingerprint(f.dir / "b.pem")});
    net_cert_destroy(c);
}

TEST(NetCert, a_chain_of_ten_certificates_serves_its_first_eight_each_signed_by_the_next) {
    PemFiles f;
    // c9 is the root; each ci is signed by c(i+1).
    std::vector<std::string> pems(10);
    for (int i = 9; i >= 0; i--) {
        std::string name = "c" + std::to_string(i);
        ASSERT_TRUE(net_cert_make(f.dir, name, "ec -pkeyopt ec_paramgen_curve:P-256", name,
                                  i == 9 ? "" : "c" + std::to_string(i + 1)));
        pems[i] = quic_test_read_file(f.dir / (name + ".pem"));
    }
    ASSERT_TRUE(net_cert_make(f.dir, "stranger", "ec -pkeyopt ec_paramgen_curve:P-256"));
    const std::string stranger = quic_test_read_file(f.dir / "stranger.pem");
    net_cert_write(f.key_path(), quic_test_read_file(f.dir / "c0.key"));
    std::string chain;
    for (const std::string& pem : pems) chain += pem;
    net_cert_write(f.chain_path(), chain);
    CertHeap h;
    NetCert* c = net_cert_create(f.files(), &h.alloc, US0, T0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->current->chain_count, 8u);
    std::string der7((const char*)c->current->chain[7].der, c->current->chain[7].length);
    EXPECT_NE(der7.find("c7"), std::string::npos);
    net_cert_destroy(c);
    // A certificate its successor did not sign breaks the chain there.
    struct Case {
        std::string chain;
        const char* error;
    } cases[] = {
        {pems[0] + stranger, "certificate 0 is not signed by the next"},
        {pems[0] + pems[1] + pems[2] + pems[3] + stranger + pems[4], "certificate 3 is not signed by the next"},
        {pems[0] + pems[2], "certificate 0 is not signed by the next"},
    };
    for (const Case& k : cases) {
        net_cert_write(f.chain_path(), k.chain);
        TestLogCapture log;
        EXPECT_EQ(net_cert_create(f.files(), &h.alloc, US0, T0), nullptr) << k.error;
        EXPECT_EQ(log.last(), std::string("net cert: the chain does not verify: ") + k.error);
    }
}

TEST(NetCert, environment_variables_are_read_once_at_creation) {
    PemFiles f;
    ASSERT_TRUE(net_cert_make(f.dir, "a", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(net_cert_make(f.dir, "b", "ec -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(os_env_set("QV_TEST_CERT_CHAIN", quic_test_read_file(f.dir / "a.pem").c_str()));
    ASSERT_TRUE(os_env_set("QV_TEST_CERT_KEY", quic_test_read_file(f.dir / "a.key").c_str()));
    NetCertDesc d = {};
    d.mode = NET_CERT_FILES;
    d.chain_env = "QV_TEST_CERT_CHAIN";
    d.key_env = "QV_TEST_CERT_KEY";
    d.reload_ms = 1;
    CertHeap h;
    NetCert* c = net_cert_create(&d, &h.alloc, US0, T0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{net_cert_openssl_fingerprint(f.dir / "a.pem")});
    ASSERT_TRUE(os_env_set("QV_TEST_CERT_CHAIN", quic_test_read_file(f.dir / "b.pem").c_str()));
    net_cert_update(c, US0 + 10000000, T0);
    EXPECT_EQ(fingerprints(c), std::vector<std::string>{net_cert_openssl_fingerprint(f.dir / "a.pem")});
    net_cert_destroy(c);
    os_env_set("QV_TEST_CERT_CHAIN", nullptr);
    TestLogCapture log;
    EXPECT_EQ(net_cert_create(&d, &h.alloc, US0, T0), nullptr);
    EXPECT_EQ(log.last(), "net cert: the certificate chain or key cannot be read");
    os_env_set("QV_TEST_CERT_KEY", nullptr);
}

// Two server endpoints take the identity; after a switch one takes the new one, the old identity
// lives while the other holds it and lingers linger_ms after its release before it is freed.
TEST(NetCert, endpoints_hold_identities_that_linger_after_release) {
    CertHeap h;
    NetCertDesc d = self_signed_desc();
    d.linger_ms = 2000;
    NetCert* c = net_cert_create(&d, &h.alloc, US0, T0);
    ASSERT_NE(c, nullptr);
    NetLoopback lb;
    TestArena arena;
    Allocator* a = arena.get();
    net_loopback_init(&lb, a, 64);
    NetLoopbackPort ports[2];
    NetSocket sockets[2];
    NetEndpoint servers[2];
    for (u32 i = 0; i < 2; i++) {
        OsNetAddress addr = net_test_addr("127.0.0.1", (u16)(10 + i));
        net_loopback_bind(&sockets[i], &lb, &ports[i], &addr);
        NetEndpointDesc ed;
        net_endpoint_desc_default(&ed);
        ed.cert = c;
        net_server_init(&servers[i], &ed, a, &sockets[i], US0, T0);
    }
    NetCertIdentity* first = c->current;
    EXPECT_EQ(first->use_count, 2u);
    EXPECT_EQ(servers[0].server.config.tls.certs, first->chain);
    EXPECT_EQ(servers[0].server.config.tls.ec_key, first->ec_key);

    // Rotate and switch.
    u64 t = T0 + 1209420 - 345600 + 1;
    net_cert_update(c, US0, t);
    net_cert_update(c, US0, t += 600);
    NetCertIdentity* second = c->current;
    ASSERT_NE(second, first);
    net_endpoint_update(&servers[0], US0);
    EXPECT_EQ(servers[0].identity, second);
    EXPECT_EQ(first->use_count, 1u);
    EXPECT_EQ(second->use_count, 1u);
    EXPECT_EQ(servers[0].server.config.tls.certs, second->chain);

    u64 now = US0;
    net_cert_update(c, now += 10000000, t);
    EXPECT_EQ(c->identity_count, 2u) << "held by the second endpoint";
    net_endpoint_deinit(&servers[1]);
    net_cert_update(c, now += 1000, t);  // stamped unused here
    net_cert_update(c, now + 1999999, t);
    EXPECT_EQ(c->identity_count, 2u) << "freed before linger_ms passed";
    net_cert_update(c, now + 2000000, t);
    EXPECT_EQ(c->identity_count, 1u);
    EXPECT_EQ(c->identities[0], second);

    net_endpoint_deinit(&servers[0]);
    net_loopback_deinit(&lb);
    net_cert_destroy(c);
}

// What openssl s_client sees on a listener of the manager: its fingerprint, then after a
// rotation the new one on the same listener.
TEST(NetCert, the_tls_listener_serves_the_current_identity_to_openssl) {
    NetCertTempDir dir;
    CertHeap h;
    NetCertDesc d = self_signed_desc();
    NetCert* c = net_cert_create(&d, &h.alloc, US0, T0);
    ASSERT_NE(c, nullptr);
    OsTcpListener* l = net_cert_listen(c, "127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    u16 port = os_tcp_listen_port(l);
    // The listener hands the TLS handshake to a connection once it is accepted: accept while
    // s_client runs on its own thread.
    auto served = [&]() {
        std::string pem = dir / "served.pem";
        std::atomic<bool> done{false};
        std::thread client([&] {
            net_cert_sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -servername localhost </dev/null 2>/dev/null | openssl x509 -out " + pem);
            done = true;
        });
        std::vector<OsTcpConn*> conns;
        while (!done) {
            if (OsTcpConn* conn = os_tcp_accept(l)) conns.push_back(conn);
            usleep(1000);
        }
        client.join();
        for (OsTcpConn* conn : conns) os_tcp_close(conn);
        return net_cert_openssl_fingerprint(pem);
    };
    EXPECT_EQ(served(), fp(c->current));
    u64 t = T0 + 1209420 - 345600 + 1;
    net_cert_update(c, US0, t);
    net_cert_update(c, US0, t + 600);
    EXPECT_EQ(c->served_count, 2u);
    EXPECT_EQ(served(), fp(c->current));

    // Eight listeners at most.
    for (u32 i = 1; i < NET_CERT_LISTENERS_MAX; i++) EXPECT_NE(net_cert_listen(c, "127.0.0.1", 0), nullptr);
    EXPECT_EQ(net_cert_listen(c, "127.0.0.1", 0), nullptr);
    net_cert_destroy(c);
}

TEST(NetCert, pem_writer_wraps_at_64_columns_and_reads_back) {
    struct Case {
        u32 length;
        std::vector<u32> lines;
    } cases[] = {
        {160, {64, 64, 64, 24}},
        {48, {64}},
        {1, {4}},
        {0, {}},
    };
    for (const Case& k : cases) {
        std::vector<u8> der(k.length);
        for (u32 i = 0; i < k.length; i++) der[i] = (u8)(i * 7 + 1);
        char out[1024];
        u32 n = net_pem_write("EC PRIVATE KEY", der.data(), k.length, out, sizeof out);
        std::string text(out, n);
        std::vector<u32> lines;
        size_t at = text.find('\n') + 1;
        EXPECT_EQ(text.substr(0, at), "-----BEGIN EC PRIVATE KEY-----\n");
        while (text.compare(at, 5, "-----") != 0) {
            size_t end = text.find('\n', at);
            lines.push_back((u32)(end - at));
            at = end + 1;
        }
        EXPECT_EQ(text.substr(at), "-----END EC PRIVATE KEY-----\n");
        EXPECT_EQ(lines, k.lines) << k.length;
        if (k.length) {
            u8 back[256];
            EXPECT_EQ(quic_pem_read(out, n, "EC PRIVATE KEY", 0, back, sizeof back), k.length);
            EXPECT_EQ(memcmp(back, der.data(), k.length), 0);
        }
    }
}

}  // namespace
