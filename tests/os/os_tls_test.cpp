// Tests of TLS connections: certificate and host-name checks, bulk data and handshake order.
#include "os/internal/os_tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os/os_tcp.h"
#include "os/tcp_test_util.h"
#include "os_test_util.h"
#include "support/test_temp_dir.h"
#include "tls_test_certs.h"

namespace {

// Certificates made for the test run with the openssl command: leaves of the process's trusted test
// CA (shared with the other TLS suites: the client reads SSL_CERT_FILE once, at its first session)
// and of an unknown one.
struct Certs {
    // Holds the keys, requests and packs made on the way. The strings below, pins apart, are whole
    // PKCS#12 files read back from here, all under the password that listen() passes.
    TestTempDir dir;
    std::string good;        // CA-signed, names localhost and 127.0.0.1
    std::string wrong_name;  // CA-signed, names wrong.test only
    std::string unknown_ca;  // names localhost, signed by a CA nobody trusts
    std::string no_key;      // the good certificate without its key
    std::string legacy;      // the good certificate and key under RC2 encryption (older tools)
    // SHA-256 of each leaf's DER: what a pinned client names a server by.
    std::string good_pin, wrong_pin, stranger_pin;
};

// Set once for the suite and only read by the tests. It is null when the certificates could not be
// made, which SetUp turns into a failure of each test.
Certs* g_certs;

// True only when the shell ran and reported exit status 0. The output is dropped, so a failing
// openssl call shows up just as false.
bool run_command(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Works in order: the unknown CA, the three leaves, two repacked forms of the good leaf, then the
// file contents and the pins. It returns false when a step it checks fails, and the caller then
// throws the half-filled struct away.
bool make_certs(Certs* c) {
    if (!c->dir.make("qv-tls")) return false;
    std::string d = c->dir.path + "/";
    // Each request gets its own new P-256 key. With -nodes the key file is not encrypted, so the
    // later openssl commands can read it without asking for a passphrase.
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Makes a self-signed certificate that is allowed to sign others. That way a leaf under it is
    // refused for its unknown issuer, not because the issuer lacks the CA rights.
    auto ca = [&](const std::string& name) {
        return run_command("openssl req -x509 " + key + " -keyout " + d + name + ".key -out " + d + name +
                           ".pem -days 2 -subj /CN=" + name +
                           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    // `ca` is the CA's files' path without the ending.
    auto leaf = [&](const std::string& name, const std::string& ca, const std::string& san) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it. The host names stand only here: the subject is the bare file name,
        // such as CN=good, which matches no host the tests connect to.
        std::ofstream(d + name + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
        // Three steps that each need the one before: key and request, signature by the given CA,
        // then key, leaf and CA packed into one .p12. The serial file is named after the leaf and
        // kept in this folder, so signing with the shared CA does not put one next to that CA's
        // files.
        return run_command("openssl req " + key + " -keyout " + d + name + ".key -out " + d + name +
                           ".csr -subj /CN=" + name) &&
               run_command("openssl x509 -req -in " + d + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                           ".key -CAserial " + d + name + ".srl -CAcreateserial -out " + d + name +
                           ".pem -days 2 -extfile " + d + name + ".ext") &&
               run_command("openssl pkcs12 -export -inkey " + d + name + ".key -in " + d + name + ".pem -certfile " +
                           ca + ".pem -out " + d + name + ".p12 -passout pass:secret");
    };
    // The trusted CA is not made here. Its files lie in the shared folder, so two leaves are
    // signed with a key from there and only the stranger's issuer comes from this folder.
    const TestCerts* shared = shared_test_certs();
    if (!shared) return false;
    const std::string trusted = shared->dir + "/ca", unknown = d + "unknown-ca";
    // The order matters: unknown-ca must exist before stranger is signed, and good before it is
    // repacked as nokey and legacy. An openssl command that does not accept -legacy ends the chain
    // with false, and then no test of this suite can run.
    bool ok = ca("unknown-ca") && leaf("good", trusted, "DNS:localhost,IP:127.0.0.1") &&
              leaf("wrong", trusted, "DNS:wrong.test") && leaf("stranger", unknown, "DNS:localhost") &&
              run_command("openssl pkcs12 -export -nokeys -in " + d + "good.pem -out " + d +
                          "nokey.p12 -passout pass:secret") &&
              run_command("openssl pkcs12 -export -legacy -inkey " + d + "good.key -in " + d + "good.pem -out " + d +
                          "legacy.p12 -passout pass:secret");
    if (!ok) return false;
    c->good = read_file(d + "good.p12");
    c->wrong_name = read_file(d + "wrong.p12");
    c->unknown_ca = read_file(d + "stranger.p12");
    c->no_key = read_file(d + "nokey.p12");
    c->legacy = read_file(d + "legacy.p12");
    // The names are the stems of the files written above, so "stranger" is the leaf whose pack is
    // kept in unknown_ca.
    for (auto [name, pin] :
         {std::pair{"good", &c->good_pin}, {"wrong", &c->wrong_pin}, {"stranger", &c->stranger_pin}}) {
        if (!run_command("openssl x509 -in " + d + name + ".pem -outform DER | openssl dgst -sha256 -binary -out " + d +
                         name + ".pin"))
            return false;
        *pin = read_file(d + name + ".pin");
        // read_file gives "" for a missing file, which this catches. The tests later hand over a
        // pin as a bare pointer without a length, so its 32 bytes have to be certain here.
        if (pin->size() != 32) return false;
    }
    return true;
}

// The certificates take many openssl processes to make, so they are made once for the suite and
// shared. Each test opens its own listener and connections.
class OsTls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_certs = new Certs;
        // A failure here is only recorded as a null pointer; SetUp reports it. TearDownTestSuite
        // may then delete the null pointer, which does nothing.
        if (!make_certs(g_certs)) {
            delete g_certs;
            g_certs = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete g_certs;
        g_certs = nullptr;
    }
    // A fatal failure in SetUp keeps googletest from running the test body, so the bodies use
    // g_certs without checking it.
    void SetUp() override { ASSERT_NE(g_certs, nullptr) << "the openssl command could not make the test certificates"; }

    // Port 0 lets the system pick a free port, which the tests then ask for with
    // os_tcp_listen_port. The result is null when the pack cannot be used, as with no_key.
    static OsTcpListener* listen(const std::string& pfx) {
        return os_tcp_listen_tls("127.0.0.1", 0, pfx.data(), (u32)pfx.size(), "secret");
    }
};

TEST_F(OsTls, trusted_certificate_connects_by_name_and_by_address) {
    OsTcpListener* l = listen(g_certs->good);
    ASSERT_NE(l, nullptr);
    // The good leaf lists both hosts, one as a DNS entry and one as an IP entry, so the two rounds
    // cover both kinds of match.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        OsTcpConn* client = os_tcp_connect(host, os_tcp_listen_port(l), 1);
        // A client may send while it is still connecting: the bytes are held until the handshake
        // is done. A server may not, as a later test checks.
        ASSERT_TRUE(os_tcp_send(client, "before handshake", 16));
        OsTcpConn* server = accept_one(l);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(read_all(server, 16), "before handshake");
        EXPECT_EQ(os_tcp_state(server), (u32)OS_TCP_OPEN);
        ASSERT_TRUE(wait_for([&] { return os_tcp_state(client) == OS_TCP_OPEN; }));
        ASSERT_TRUE(os_tcp_send(server, "answer", 6));
        EXPECT_EQ(read_all(client, 6), "answer");
        // The client's shutdown sends close_notify: the server sees a clean end.
        os_tcp_shutdown(client);
        // One byte is asked for although none was sent. What counts is the closed flag that the
        // read hands back.
        i32 closed = 0;
        read_all(server, 1, &closed);
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(os_tcp_state(server), (u32)OS_TCP_CLOSED);
        os_tcp_close(client);
        os_tcp_close(server);
    }
    os_tcp_listen_close(l);
}

TEST_F(OsTls, wrong_host_name_and_unknown_ca_are_refused) {
    struct Case {
        const std::string* pfx;
        // Each case has one thing wrong: a trusted issuer with another name, the right name with
        // an unknown issuer, and a good leaf on an address it does not list.
        const char* host;
    } cases[] = {{&g_certs->wrong_name, "localhost"}, {&g_certs->unknown_ca, "localhost"}, {&g_certs->good, "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The last case: a certificate that names 127.0.0.1 but not ::1, served on ::1.
        OsTcpListener* l = c.host[0] == ':' ? os_tcp_listen_tls("::1", 0, c.pfx->data(), (u32)c.pfx->size(), "secret")
                                            : listen(*c.pfx);
        ASSERT_NE(l, nullptr);
        OsTcpConn* client = os_tcp_connect(c.host, os_tcp_listen_port(l), 1);
        // The result is not checked, since the test is about what reaches the server and not about
        // whether the client took the bytes.
        os_tcp_send(client, "secret request", 14);
        OsTcpConn* server = accept_one(l);
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(wait_for([&] { return os_tcp_state(client) == OS_TCP_FAILED; }));
        // Nothing the client queued reached the server.
        char buf[64];
        // The server may end as closed or as failed, so any state from OS_TCP_CLOSED up will do;
        // this relies on the order of the state values. Waiting for the end first gives the empty
        // read below its meaning, as data could otherwise still be on its way.
        ASSERT_TRUE(wait_for([&] { return os_tcp_state(server) >= OS_TCP_CLOSED; }));
        EXPECT_EQ(os_tcp_recv(server, buf, sizeof buf, nullptr), 0u);
        os_tcp_close(client);
        os_tcp_close(server);
        os_tcp_listen_close(l);
    }
}

TEST_F(OsTls, bulk_data_both_ways_arrives_intact) {
    OsTcpListener* l = listen(g_certs->good);
    OsTcpConn* client = os_tcp_connect("localhost", os_tcp_listen_port(l), 1);
    OsTcpConn* server = accept_one(l);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(wait_for([&] { return os_tcp_state(client) == OS_TCP_OPEN; }));
    std::string up(3u << 20, 0), down(3u << 20, 0);
    // The multiplied part repeats every 256 bytes, so the shifted part is added to tell blocks
    // apart: up[0] is 0, while up[2048] is 26624 + 1, which is 1 as a byte. A lost or swapped
    // block therefore shows. The two directions use different patterns, so mixing them up shows
    // too.
    for (size_t i = 0; i < up.size(); i++) {
        up[i] = (char)(i * 13 + (i >> 11));
        down[i] = (char)(i * 5 + (i >> 9));
    }
    std::string got_up, got_down;
    size_t sent_up = 0, sent_down = 0;
    // Each pass offers a piece in both directions and then reads both ends, so neither direction
    // has to finish before the other moves. Surplus bytes would keep the sizes from matching and
    // make the wait run out.
    ASSERT_TRUE(wait_for(
        [&] {
            auto pump = [](OsTcpConn* c, const std::string& data, size_t* sent) {
                // At most 100000 bytes go out at a time, so 3145728 bytes take 32 sends, the last
                // of 45728. A refused send leaves *sent as it was, and the same piece is offered
                // again on the next pass.
                u32 n = (u32)std::min<size_t>(data.size() - *sent, 100000);
                if (n && os_tcp_send(c, data.data() + *sent, n)) *sent += n;
            };
            pump(client, up, &sent_up);
            pump(server, down, &sent_down);
            char buf[65536];
            got_up.append(buf, os_tcp_recv(server, buf, sizeof buf, nullptr));
            got_down.append(buf, os_tcp_recv(client, buf, sizeof buf, nullptr));
            return got_up.size() == up.size() && got_down.size() == down.size();
        },
        60000));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    // The server hangs up without close_notify: the client reads everything, then closed.
    os_tcp_close(server);
    i32 closed = 0;
    read_all(client, 1, &closed);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(os_tcp_state(client), (u32)OS_TCP_CLOSED);
    os_tcp_close(client);
    os_tcp_listen_close(l);
}

TEST_F(OsTls, sending_before_the_server_handshake_fails_the_connection) {
    OsTcpListener* l = listen(g_certs->good);
    // A plain client never says hello, so the server's handshake cannot have ended before the
    // send, however the threads are scheduled.
    OsTcpConn* client = os_tcp_connect("localhost", os_tcp_listen_port(l), 0);
    OsTcpConn* server = accept_one(l);
    ASSERT_NE(server, nullptr);
    // The state is checked without waiting, so the refused send must itself have failed the
    // connection by the time it returns.
    EXPECT_EQ(os_tcp_send(server, "too early", 9), 0);
    EXPECT_EQ(os_tcp_state(server), (u32)OS_TCP_FAILED);
    os_tcp_close(client);
    os_tcp_close(server);
    os_tcp_listen_close(l);
}

TEST_F(OsTls, certificates_are_checked_when_loaded_and_replaced) {
    const std::string& good = g_certs->good;
    // Three packs that must not give a listener: one opened with the wrong password, one without a
    // private key, and bytes that are not a pack at all.
    EXPECT_EQ(os_tcp_listen_tls("127.0.0.1", 0, good.data(), (u32)good.size(), "wrong password"), nullptr);
    EXPECT_EQ(listen(g_certs->no_key), nullptr);
    EXPECT_EQ(os_tcp_listen_tls("127.0.0.1", 0, "junk", 4, "secret"), nullptr);
    OsTcpListener* l = listen(good);
    ASSERT_NE(l, nullptr);
    // A refused replacement must leave the listener working with what it had, which the first
    // client_state() call below proves.
    EXPECT_EQ(os_tcp_listen_set_pfx(l, good.data(), (u32)good.size(), "wrong password"), 0);
    // Makes a fresh connection per call, because a replaced certificate shows only on connections
    // accepted afterwards. The state is read once the client has left OS_TCP_CONNECTING and before
    // the close.
    auto client_state = [&]() {
        OsTcpConn* c = os_tcp_connect("localhost", os_tcp_listen_port(l), 1);
        OsTcpConn* s = accept_one(l);
        wait_for([&] { return os_tcp_state(c) != OS_TCP_CONNECTING; });
        u32 state = os_tcp_state(c);
        os_tcp_close(c);
        os_tcp_close(s);
        return state;
    };
    EXPECT_EQ(client_state(), (u32)OS_TCP_OPEN);  // the old certificate stayed
    const std::string& other = g_certs->unknown_ca;
    // This pack loads without trouble, as the listener does not judge its issuer. Only the client
    // refuses it, so a failed client shows that the swap took effect.
    EXPECT_EQ(os_tcp_listen_set_pfx(l, other.data(), (u32)other.size(), "secret"), 1);
    EXPECT_EQ(client_state(), (u32)OS_TCP_FAILED);  // later accepts use the new one
    const std::string& legacy = g_certs->legacy;
    // Coming right after the unknown issuer's pack, an open client shows both that the old
    // encryption was read and that the pack replaced the previous one.
    EXPECT_EQ(os_tcp_listen_set_pfx(l, legacy.data(), (u32)legacy.size(), "secret"), 1);
    EXPECT_EQ(client_state(), (u32)OS_TCP_OPEN);
    os_tcp_listen_close(l);
}

// The pin stands in for both the issuer and the name check: a matching leaf is enough, and a
// trusted issuer does not make up for a wrong pin.
TEST_F(OsTls, a_pinned_client_takes_exactly_the_leaf_it_names) {
    struct Case {
        const char* what;
        const std::string* pfx;
        const std::string* pin;
        bool opens;
    } cases[] = {
        {"trusted certificate, its own pin", &g_certs->good, &g_certs->good_pin, true},
        {"unknown issuer, its own pin", &g_certs->unknown_ca, &g_certs->stranger_pin, true},
        {"other name, its own pin: no name check", &g_certs->wrong_name, &g_certs->wrong_pin, true},
        {"trusted certificate, another pin", &g_certs->good, &g_certs->stranger_pin, false},
        {"unknown issuer, the trusted one's pin", &g_certs->unknown_ca, &g_certs->good_pin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OsTcpListener* l = listen(*c.pfx);
        ASSERT_NE(l, nullptr);
        OsTcpConn* client = os_tcp_connect_pinned("127.0.0.1", os_tcp_listen_port(l), (const u8*)c.pin->data());
        ASSERT_NE(client, nullptr);
        OsTcpConn* server = accept_one(l);
        ASSERT_TRUE(wait_for([&] { return os_tcp_state(client) != OS_TCP_CONNECTING; }));
        EXPECT_EQ(os_tcp_state(client), c.opens ? (u32)OS_TCP_OPEN : (u32)OS_TCP_FAILED);
        if (c.opens) {
            ASSERT_TRUE(os_tcp_send(client, "pinned", 6));
            EXPECT_EQ(read_all(server, 6), "pinned");
        }
        os_tcp_close(client);
        if (server) os_tcp_close(server);
        os_tcp_listen_close(l);
    }
    // Without a pin there is no connection at all, rather than one that goes unchecked.
    EXPECT_EQ(os_tcp_connect_pinned("127.0.0.1", 1, nullptr), nullptr);
}

TEST_F(OsTls, both_ends_export_the_same_keying_material_and_no_other_connection_does) {
    OsTcpListener* l = listen(g_certs->unknown_ca);
    ASSERT_NE(l, nullptr);
    std::string first;
    // Both rounds use the same listener, certificate and label, so the handshake is all that can
    // make their results differ.
    for (u32 round = 0; round < 2; round++) {
        OsTcpConn* client =
            os_tcp_connect_pinned("127.0.0.1", os_tcp_listen_port(l), (const u8*)g_certs->stranger_pin.data());
        u8 early[32];
        EXPECT_EQ(os_tcp_export_keying_material(client, "EXPORTER-qv/1 hello", early, 32), 0) << "before the handshake";
        // Export works only after the handshake, and the two ends finish separately. The byte
        // arriving shows that the server is done, and the wait below does the same for the client.
        ASSERT_TRUE(os_tcp_send(client, "x", 1));
        OsTcpConn* server = accept_one(l);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(read_all(server, 1), "x");
        ASSERT_TRUE(wait_for([&] { return os_tcp_state(client) == OS_TCP_OPEN; }));
        u8 a[32], b[32], other[32];
        ASSERT_EQ(os_tcp_export_keying_material(client, "EXPORTER-qv/1 hello", a, 32), 1);
        ASSERT_EQ(os_tcp_export_keying_material(server, "EXPORTER-qv/1 hello", b, 32), 1);
        EXPECT_EQ(memcmp(a, b, 32), 0);
        ASSERT_EQ(os_tcp_export_keying_material(client, "EXPORTER-qv/1 other", other, 32), 1);
        EXPECT_NE(memcmp(a, other, 32), 0) << "the label is part of it";
        if (round == 0) {
            first.assign((const char*)a, 32);
        } else {
            EXPECT_NE(first, std::string((const char*)a, 32)) << "each handshake has its own";
        }
        os_tcp_close(client);
        os_tcp_close(server);
    }
    OsTcpListener* plain = os_tcp_listen_plain("127.0.0.1", 0);
    OsTcpConn* c = os_tcp_connect("127.0.0.1", os_tcp_listen_port(plain), 0);
    OsTcpConn* s = accept_one(plain);
    // The connection is open before the export is tried, so the 0 below comes from the missing TLS
    // and not from asking too early.
    ASSERT_TRUE(wait_for([&] { return os_tcp_state(c) == OS_TCP_OPEN; }));
    u8 none[32];
    EXPECT_EQ(os_tcp_export_keying_material(c, "EXPORTER-qv/1 hello", none, 32), 0) << "no TLS, nothing to export";
    os_tcp_close(c);
    if (s) os_tcp_close(s);
    os_tcp_listen_close(plain);
    os_tcp_listen_close(l);
}

}  // namespace
