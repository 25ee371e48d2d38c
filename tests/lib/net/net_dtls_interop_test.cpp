// DTLS 1.2 against `openssl s_server` / `s_client` as black-box peers over UDP on 127.0.0.1: our
// client (cookie exchange through -listen) and our server, ECDSA P-256 certificates both ways with
// the peers' fingerprints pinned, the extended master secret, -mtu 600 fragmentation, both suites,
// both groups and use_srtp. Application data crosses both ways. Runs under the label "interop".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "../quic/quic_interop_util.h"
#include "lib/byte_order.h"
#include "net_dtls_util.h"
#include "os/os_net.h"

namespace {

struct DtlsInteropCase {
    const char* name;
    // Selects both roles: 1 starts s_client against our server, 0 starts s_server for our client.
    u32 our_server;
    const char* openssl_flags;
    u32 cipher_pref;  // ours: 1 AES first, 2 ChaCha first
    u16 expect_suite;
    u16 expect_group;
    u16 expect_srtp;  // 0: whatever the peer picked, as long as one was
    u32 wrong_pin;    // we expect another certificate: bad_certificate, no data
};

// The peer's certificate, made once: its DER fingerprint is what our endpoint pins.
struct DtlsPeerFiles {
    std::string dir, fingerprint_hex;
    u8 fingerprint[32];
};

// Runs openssl only on the first call. Later calls see a non-empty dir and return the same static
// object, so every case shares one peer certificate.
const DtlsPeerFiles& dtls_peer_files() {
    static DtlsPeerFiles f;
    if (f.dir.empty()) {
        // File names are appended straight onto this path, so the helper has to return it with a
        // trailing slash.
        f.dir = quic_test_temp_dir();
        quic_test_run("cd " + f.dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=peer"
                      " -days 2 -keyout key.pem -out cert.pem 2>/dev/null"
                      " && openssl x509 -in cert.pem -outform DER -out cert.der");
        std::string der = quic_test_read_file(f.dir + "cert.der");
        // The pin is SHA-256 over the DER encoding, not the PEM text, which is why the command
        // above also writes cert.der.
        sha256(der.data(), der.size(), f.fingerprint);
    }
    return f;
}

// Each case starts one openssl process and one endpoint of ours, then relays datagrams by hand.
// Our line goes out first, and the answer is written to the peer's stdin only once our line shows
// up in its log, so a complete run proves both directions in a fixed order.
TEST(NetInteropDtls, dtls12_with_openssl_in_both_roles) {
    if (!interop_have("openssl")) GTEST_SKIP() << "openssl is not installed";
    const DtlsInteropCase cases[] = {
        {"our client, cookie, AES, x25519, mtu 600", 0, "-listen -mtu 600", 1, DTLS_SUITE12_AES, DTLS_GROUP_X25519, 0,
         0},
        {"our client, ChaCha, P-256", 0, "-listen -groups P-256 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", 2,
         DTLS_SUITE12_CHACHA, DTLS_GROUP_P256, 0, 0},
        {"our server, AES, x25519, mtu 600", 1, "-mtu 600", 1, DTLS_SUITE12_AES, DTLS_GROUP_X25519,
         DTLS_SRTP_AEAD_AES_128_GCM, 0},
        {"our server, ChaCha, P-256", 1, "-groups P-256", 2, DTLS_SUITE12_CHACHA, DTLS_GROUP_P256,
         DTLS_SRTP_AEAD_AES_128_GCM, 0},
        {"our client, wrong pin", 0, "-listen", 1, DTLS_SUITE12_AES, DTLS_GROUP_X25519, 0, 1},
        {"our server, wrong pin", 1, "", 1, DTLS_SUITE12_AES, DTLS_GROUP_X25519, 0, 1},
    };
    const DtlsPeerFiles& peer = dtls_peer_files();
    for (const DtlsInteropCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = quic_test_temp_dir();
        OsUdpSocket* sock = os_udp_open("127.0.0.1", 0, 0);
        ASSERT_TRUE(sock);
        u16 our_port = os_udp_port(sock);
        OsUdpSocket* probe = os_udp_open("127.0.0.1", 0, 0);  // a free port for the peer
        ASSERT_TRUE(probe);
        u16 peer_port = os_udp_port(probe);
        // Only the number is needed: the port has to be released before openssl can bind it.
        os_udp_close(probe);
        std::string fifo = dir + "stdin";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Held open for reading and writing, so the peer's open of its stdin never waits for us.
        int fifo_fd = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(fifo_fd, 0);
        // The AES-CM profile is listed first, yet the cases with our server expect the GCM one, so
        // they also check that our server does not simply take the peer's first entry.
        std::string common = " -dtls1_2 -cert " + peer.dir + "cert.pem -key " + peer.dir +
                             "key.pem -use_srtp SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM " + c.openssl_flags;
        // The peer's port is fixed in both roles, by -bind or -accept, so the loop can send to
        // peer_port from the start. -Verify makes s_server demand a certificate from our client,
        // so both sides authenticate.
        std::string command =
            c.our_server ? "openssl s_client -connect 127.0.0.1:" + std::to_string(our_port) +
                               " -bind 127.0.0.1:" + std::to_string(peer_port) + common
                         : "openssl s_server -accept 127.0.0.1:" + std::to_string(peer_port) + " -Verify 1" + common;
        // The shell prints the background job's process id, and atoi reads it. The peer's own
        // output goes to out.log, which keeps it out of that result and lets the loop search it.
        // The timeout ends a peer that hangs after 30 seconds.
        int pid =
            atoi(quic_test_run("timeout 30 " + command + " >" + dir + "out.log 2>&1 <" + fifo + " & echo $!").c_str());
        // As client we speak first, so the peer must be listening by then. As server our socket is
        // already bound, and no wait is needed.
        if (!c.our_server) {
            // s_server prints ACCEPT once its socket is bound.
            for (int i = 0; i < 100 && quic_test_read_file(dir + "out.log").find("ACCEPT") == std::string::npos; i++) {
                // 100 rounds of 50 ms give the peer about 5 seconds to come up; after that the
                // case goes on regardless.
                usleep(50000);
            }
        }

        // Used here only for its descriptor and its received-data lists; the sole endpoint is the
        // one created below.
        DtlsTestPair p;
        DtlsDesc d = p.desc(c.our_server, 77);
        d.cert = dtls_test_cert(0);
        d.versions = 1;
        d.cipher_pref = c.cipher_pref;
        d.mtu = 600;
        // For a wrong pin we expect the fingerprint of one of our own test certificates, which the
        // freshly generated peer certificate cannot match.
        memcpy(d.peer_fingerprint, c.wrong_pin ? dtls_test_cert(2)->fingerprint : peer.fingerprint, 32);
        u64 now = quic_socket_now();
        Dtls* e = dtls_create(&d, now);
        char sender[32];
        u16 to_port = peer_port;
        u8 buf[2048];
        bool sent_line = false, wrote_stdin = false;
        // 4000 rounds with a 2 ms sleep bound the exchange to 8 seconds of sleeping, and a peer
        // that exits ends it early.
        for (int i = 0; i < 4000 && interop_alive(pid); i++) {
            now = quic_socket_now();
            u32 n;
            while ((n = os_udp_recv(sock, buf, sizeof buf, sender, sizeof sender)) != 0) dtls_recv(e, buf, n, now);
            // Timers run after the received datagrams and before the poll, so a retransmission
            // made here leaves in the same round.
            if (now >= dtls_next_timeout(e)) dtls_on_timeout(e, now);
            while (to_port && (n = dtls_poll(e, buf, sizeof buf)) != 0) os_udp_send(sock, "127.0.0.1", to_port, buf, n);
            if (dtls_state(e) == DTLS_STATE_CONNECTED && !sent_line) {
                const char line[] = "hello from qv\n";
                // dtls_send puts the finished record into buf instead of queueing it for
                // dtls_poll, so it has to be sent here. The size leaves out the terminating zero.
                n = dtls_send(e, (const u8*)line, sizeof line - 1, buf, sizeof buf, now);
                os_udp_send(sock, "127.0.0.1", to_port, buf, n);
                sent_line = true;
            }
            if (sent_line && !wrote_stdin &&
                quic_test_read_file(dir + "out.log").find("hello from qv") != std::string::npos) {
                const char line[] = "hello from openssl\n";
                EXPECT_EQ(write(fifo_fd, line, sizeof line - 1), (ssize_t)(sizeof line - 1));
                wrote_stdin = true;
            }
            if (!p.client_got.empty() || !p.server_got.empty()) break;
            // Checked after the poll above, so the alert of a failed handshake is already on its
            // way to the peer when the loop ends.
            if (dtls_state(e) >= DTLS_STATE_CLOSED) break;
            usleep(2000);
        }
        std::string log = quic_test_read_file(dir + "out.log");
        if (c.wrong_pin) {
            EXPECT_EQ(dtls_state(e), (u32)DTLS_STATE_FAILED);
            EXPECT_STREQ(dtls_error(e), "peer certificate does not match its fingerprint");
            // The peer logs our alert in its own time, so the log is read again for up to about 2
            // seconds.
            for (int i = 0; i < 100 && log.find("bad certificate") == std::string::npos; i++) {
                usleep(20000);
                log = quic_test_read_file(dir + "out.log");
            }
            EXPECT_NE(log.find("bad certificate"), std::string::npos) << log;
            EXPECT_EQ(log.find("hello from qv"), std::string::npos);
            EXPECT_TRUE(p.client_got.empty() && p.server_got.empty());
        } else {
            EXPECT_EQ(dtls_state(e), (u32)DTLS_STATE_CONNECTED) << dtls_error(e) << "\n" << log;
            EXPECT_EQ(e->suite, c.expect_suite);
            EXPECT_EQ(e->group, c.expect_group);
            if (c.expect_srtp) {
                EXPECT_EQ(dtls_srtp_profile(e), c.expect_srtp);
            } else {
                EXPECT_NE(dtls_srtp_profile(e), 0);
            }
            if (!c.our_server) {
                EXPECT_EQ(dtls_stats(e).restarts, 1u);  // the -listen cookie exchange
            }
            EXPECT_NE(log.find("hello from qv"), std::string::npos) << log;
            const std::vector<std::string>& got = c.our_server ? p.server_got : p.client_got;
            // Must stop the test on a mismatch, since the next line indexes the first element.
            ASSERT_EQ(got.size(), 1u) << log;
            EXPECT_EQ(got[0], "hello from openssl\n");
            if (c.our_server) {
                EXPECT_NE(log.find("Extended master secret: yes"), std::string::npos) << log;
            }
        }
        // Closing leaves a last datagram to be fetched, so the poll and send must come before the
        // endpoint and the socket are released.
        dtls_close(e);
        u32 n = dtls_poll(e, buf, sizeof buf);
        if (n) os_udp_send(sock, "127.0.0.1", to_port, buf, n);
        close(fifo_fd);
        interop_stop(pid);
        dtls_free(e);
        os_udp_close(sock);
        if (!HasFailure()) quic_test_run("rm -rf " + dir);  // kept for a look when something is off
    }
}

}  // namespace

namespace {

// Datagrams as a raw-IPv4 capture between 127.0.0.1:5000 (client) and 127.0.0.1:5001 (server).
void dtls_write_pcap(const std::string& path, const std::vector<std::pair<u32, std::string>>& datagrams) {
    std::string f;
    auto u32le = [&](u32 v) { f.append((const char*)&v, 4); };
    u32le(0xa1b2c3d4);
    // The explicit length keeps the embedded zero bytes, which would otherwise end the string
    // after its first byte.
    f += std::string("\x02\x00\x04\x00", 4);
    u32le(0);
    u32le(0);
    u32le(65535);
    u32le(101);  // raw IP
    u32 t = 0;
    for (const auto& [to_server, payload] : datagrams) {
        // 20 bytes of IPv4 header plus 8 of UDP. A 100-byte payload gives total 128, stored
        // big-endian as 0x00 0x80, and a UDP length of 108.
        u32 total = 28 + (u32)payload.size();
        u32le(1766016100);
        // Timestamps advance by 1000 microseconds per datagram, so packets keep their order in the
        // capture.
        u32le(t += 1000);
        u32le(total);
        u32le(total);
        u8 h[28] = {0x45, 0, (u8)(total >> 8), (u8)total, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        store_be16(h + 20, to_server ? 5000 : 5001);
        store_be16(h + 22, to_server ? 5001 : 5000);
        store_be16(h + 24, (u16)(8 + payload.size()));
        f.append((const char*)h, 28);
        f += payload;
    }
    quic_test_write_file(path, f.data(), f.size());
}

TEST(NetInteropDtls, our_traffic_dissects_in_tshark_without_malformed_items) {
    if (!interop_have("tshark")) GTEST_SKIP() << "tshark is not installed";
    for (u32 versions : {1u, 2u}) {
        SCOPED_TRACE(versions);
        DtlsTestPair p;
        DtlsDesc cd = p.desc(0, 101), sd = p.desc(1, 101);
        cd.versions = sd.versions = versions;
        cd.mtu = sd.mtu = 600;
        // No HelloRetryRequest here: tshark 4.0 reads one as a ServerHello whose key_share is cut short.
        p.start(cd, sd, 101);
        std::vector<std::pair<u32, std::string>> captured;
        u8 buf[2048];
        // Carries datagrams both ways and records each one before delivery. The bytes are copied
        // because buf is reused. Timers are not run here, so the capture holds no timeout
        // retransmissions.
        auto pump = [&]() {
            for (u32 round = 0; round < 12; round++) {
                for (u32 n; (n = dtls_poll(p.client, buf, sizeof buf)) != 0;) {
                    captured.emplace_back(1, std::string((const char*)buf, n));
                    dtls_recv(p.server, buf, n, p.now);
                }
                for (u32 n; (n = dtls_poll(p.server, buf, sizeof buf)) != 0;) {
                    captured.emplace_back(0, std::string((const char*)buf, n));
                    dtls_recv(p.client, buf, n, p.now);
                }
            }
        };
        pump();
        ASSERT_EQ(dtls_state(p.client), (u32)DTLS_STATE_CONNECTED);
        u32 n = dtls_send(p.client, (const u8*)"application data", 16, buf, sizeof buf, p.now);
        // Recorded by hand, because pump only sees what dtls_poll returns.
        captured.emplace_back(1, std::string((const char*)buf, n));
        dtls_key_update(p.client, p.now);
        pump();
        dtls_close(p.server);
        pump();
        std::string dir = quic_test_temp_dir();
        dtls_write_pcap(dir + "dtls.pcap", captured);
        // Forces the DTLS dissector on port 5001, which is the source or destination of every
        // captured datagram.
        std::string decode = "tshark -r " + dir + "dtls.pcap -d udp.port==5001,dtls ";
        // The filter prints only packets that are malformed or carry an error-level note, so empty
        // output is the pass.
        std::string bad = quic_test_run(decode + "-Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null");
        EXPECT_EQ(bad, "");
        std::string all = quic_test_run(decode + "2>/dev/null");
        // tshark prints one summary line per packet. Matching the count shows that the whole
        // capture was read, which the empty result above could not prove by itself.
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), (long)captured.size()) << all;
        EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
        EXPECT_NE(all.find("DTLS"), std::string::npos) << all;
        if (!HasFailure()) quic_test_run("rm -rf " + dir);  // kept for a look when something is off
    }
}

}  // namespace
