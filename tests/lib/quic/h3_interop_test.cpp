// HTTP/3 against the Debian ngtcp2 example programs (gtlsclient, gtlsserver) over loopback, run as
// black-box processes under `timeout` and stopped by pid: their client downloads a file our
// server answers as a plain request, and our client meets their server, which offers no
// WebTransport. A capture decoded by tshark with our key log must hold HTTP/3 and nothing
// malformed. Skipped when the peers are not installed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h3_test_util.h"
#include "lib/crypto/sha256.h"
#include "lib/quic/quic_server.h"
#include "quic_interop_util.h"
#include "quic_test_util.h"
#include "support/test_hex.h"

namespace {

// One served connection: its session and the body still to be written per stream.
struct H3Served {
    H3Session s = {};
    std::map<u64, u64> body_left;  // stream id -> body offset already written
};

// One pass for either side: drain the events into the session, let a client try its CONNECT, then
// turn a session error into a connection close. The error check comes last so that an error raised
// in this pass closes the connection in the same pass, and the state test stops a second close.
void h3_interop_drive(QuicConn* conn, H3Session* s) {
    QuicEvent e;
    while (quic_conn_poll_event(conn, &e)) {
        if (e.kind == QUIC_EV_STREAM_READABLE) h3_stream_readable(s, e.id);
        if (e.kind == QUIC_EV_STREAM_RESET || e.kind == QUIC_EV_STOP_SENDING) h3_stream_reset(s, e.id);
    }
    if (!s->is_server) h3_wt_maybe_connect(s);
    if (s->error_code && conn->state < QUIC_CONN_CLOSING) quic_conn_close(conn, s->error_code, s->error_text);
}

// The pin is the SHA-256 of the DER certificate as 64 hex digits; cut drops the file name that
// sha256sum prints after them.
std::string h3_interop_pin(const std::string& cert_pem) {
    return quic_test_run("openssl x509 -in " + cert_pem + " -outform DER | sha256sum | cut -c1-64");
}

}  // namespace

TEST(H3Interop, ngtcp2_client_downloads_a_file_from_our_server) {
    if (!interop_have("gtlsclient")) GTEST_SKIP() << "gtlsclient (Debian ngtcp2-client) is not installed";
    std::vector<u8> body(300 * 1024);
    // The bytes depend on the offset in a scrambled way, so a chunk delivered to the wrong place
    // shows up in the digest even when the size is right.
    for (size_t i = 0; i < body.size(); i++) body[i] = (u8)(i * 2654435761u >> 13);
    u8 digest[32];
    sha256(body.data(), body.size(), digest);
    struct Row {
        bool rsa;
        u32 retry_mode;
        bool capture;
    } rows[] = {{false, 0, true}, {false, 1, false}, {true, 0, false}, {true, 1, false}};
    // The rows cross both certificate types with retry modes 0 and 1; one capture is enough for
    // the decoding check.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.rsa ? "RSA-2048" : "P-256") + " retry_mode " + std::to_string(r.retry_mode));
        ConnPair pair;
        pair.server_config.tls.alpn[0] = tls_test_alpn("h3");
        TlsIdentity* id = r.rsa ? tls_test_rsa_identity() : tls_test_ec_identity();
        ASSERT_FALSE(id->cert.empty());
        pair.chain[0] = {id->cert.data(), (u32)id->cert.size()};
        if (r.rsa) pair.server_config.tls.rsa_key = id->rsa;
        std::string keylog;
        pair.server_config.tls.keylog = interop_keylog;
        pair.server_config.tls.keylog_user = &keylog;
        Allocator heap = h3_test_heap();
        H3Config config;
        h3_config_default(&config);
        // The client sends an ordinary GET, not a WebTransport CONNECT, so the session has to be
        // told to hand such requests out.
        config.serve_plain_requests = 1;
        QuicServer server;
        quic_server_init(&server, &pair.server_config, pair.arena.get(), tls_test_rng(), 3, 16);
        server.retry_mode = r.retry_mode;
        OsNetSocket* sock = quic_socket_open(pair.arena.get(), "127.0.0.1");
        ASSERT_NE(sock, nullptr);
        // The socket is opened without naming a port, so the number has to be read back before the
        // capture and the client can use it.
        u16 port = os_net_local_address(sock).port;
        std::string dir = quic_test_temp_dir();
        InteropCapture capture;
        // The capture starts before the client so that the handshake is in it.
        if (r.capture) capture.start(dir, port);
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/file.bin";
        // The shell puts the client in the background and prints the pid of the timeout process
        // wrapping it, which is what the loop polls and interop_stop ends.
        int pid = atoi(quic_test_run("timeout 20 gtlsclient -q --exit-on-all-streams-close --download=" + dir +
                                     " 127.0.0.1 " + std::to_string(port) + " " + url + " >" + dir +
                                     "client.log 2>&1 & echo $!")
                           .c_str());
        std::map<QuicConn*, std::unique_ptr<H3Served>> served;
        u64 start = quic_socket_now();
        u32 requests = 0;
        // The 19 seconds stay below the client's own limit of 20, so a hung client is still alive
        // when the loop ends and is reported as not having exited.
        while (quic_socket_now() - start < 19000000 && interop_alive(pid)) {
            u64 now = quic_socket_now();
            quic_socket_server_input(&server, sock, now);
            for (u32 i = 0; i < server.conn_count; i++) {
                QuicConn* conn = server.conns[i];
                // Indexing creates an empty entry for a connection still in its handshake. The
                // session is made once, on the first pass that finds the connection open.
                std::unique_ptr<H3Served>& sv = served[conn];
                if (!sv && conn->state == QUIC_CONN_OPEN) {
                    sv.reset(new H3Served);
                    h3_session_init(&sv->s, conn, &heap, 1, &config);
                    h3_start(&sv->s);
                }
                if (!sv) continue;
                h3_interop_drive(conn, &sv->s);
                u64 stream;
                const u8 *method, *path;
                u32 method_len, path_len;
                while (h3_next_request(&sv->s, &stream, &method, &method_len, &path, &path_len)) {
                    requests++;
                    h3_respond(&sv->s, stream, 200, body.size(), 1);
                    u8 header[16];
                    // A single DATA frame announces all 307200 bytes, so what follows on the
                    // stream is raw body with no more framing. The header must be accepted whole,
                    // since nothing would send the rest of it.
                    u32 hl = h3_data_frame_header(body.size(), header);
                    EXPECT_EQ(quic_stream_write(conn, stream, header, hl, 0), hl);
                    sv->body_left[stream] = 0;
                }
                for (auto& b : sv->body_left) {
                    if (b.second < body.size()) {
                        // A write may take only part of what is offered, so the offset advances by
                        // the returned count and the next pass continues there. The final flag
                        // goes with every call, which relies on it taking effect only when the
                        // whole remainder was accepted.
                        b.second +=
                            quic_stream_write(conn, b.first, body.data() + b.second, (u32)(body.size() - b.second), 1);
                    }
                }
            }
            quic_socket_server_output(&server, sock, now);
            usleep(200);
        }
        // Sampled before interop_stop, which would otherwise make a hung client look finished.
        bool exited = !interop_alive(pid);
        interop_stop(pid);
        EXPECT_TRUE(exited) << quic_test_read_file(dir + "client.log");
        EXPECT_EQ(requests, 1u);
        std::string got = quic_test_read_file(dir + "file.bin");
        u8 got_digest[32];
        sha256(got.data(), got.size(), got_digest);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_EQ(test_hex(got_digest, 32), test_hex(digest, 32)) << "body SHA-256";
        if (r.retry_mode == 1) {
            // Without this a retry row could pass although no Retry was ever sent.
            EXPECT_GE(server.retries_sent, 1u);
        }
        // The key log is handed over only now because the server's callback fills it during the
        // run, and the decoder needs those keys to read the encrypted packets.
        capture.stop(keylog);
        if (capture.on) {
            EXPECT_GT(capture.count("quic"), 4) << "QUIC packets in the capture";
            EXPECT_GE(capture.count("http3"), 1) << "HTTP/3 frames decoded";
            EXPECT_EQ(capture.bad(), "") << "malformed or erroneous items";
        }
        // Sessions go before the server, because each one was initialised with a connection that
        // the server owns.
        for (auto& sv : served) {
            if (sv.second) h3_session_free(&sv.second->s);
        }
        quic_server_free_all(&server);
        os_net_close(sock);
    }
}

TEST(H3Interop, our_client_meets_an_ngtcp2_server_without_webtransport) {
    if (!interop_have("gtlsserver")) GTEST_SKIP() << "gtlsserver (Debian ngtcp2-server) is not installed";
    struct Row {
        const char* what;
        bool hello_retry;
    } rows[] = {{"key shares for 0x11EC and 0x001D", false}, {"a key share for 0x11EC only", true}};
    int row_index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string dir = quic_test_temp_dir();
        int status = 0;
        quic_test_run("cd " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                          "-keyout key.pem -out cert.pem -subj /CN=localhost -days 2 2>/dev/null",
                      &status);
        ASSERT_EQ(status, 0);
        // The certificate is self-signed, so the client accepts it by its 32-byte digest instead
        // of by a chain.
        std::vector<u8> pin = test_unhex(h3_interop_pin(dir + "cert.pem").c_str());
        ASSERT_EQ(pin.size(), 32u);
        ConnPair pair;
        pair.client_config.tls.alpn[0] = tls_test_alpn("h3");
        memcpy(pair.client_config.tls.pins[0], pin.data(), 32);
        // Their TLS library has no 0x11EC: a ClientHello with only that share gets a HelloRetryRequest.
        pair.client_config.tls.groups[0] = 0x11EC;
        pair.client_config.tls.groups[1] = 0x001D;
        pair.client_config.tls.group_count = 2;
        // Both groups are offered in each row, but a count of 1 sends a share for the first one
        // only. The server then has to ask for 0x001D, which costs the extra round trip checked
        // through tls.retried below.
        pair.client_config.tls.key_share_count = r.hello_retry ? 1 : 2;
        // The pid keeps parallel test processes apart and row_index keeps the rows apart. The
        // highest possible port is 31000 + 19999 + 1 = 51000, within range.
        int port = 31000 + (int)(getpid() % 20000) + row_index++;
        int pid = interop_gtlsserver_start(dir, port, "");
        OsNetSocket* sock = nullptr;
        QuicConn* c = interop_client_connect(&pair.client_config, pair.arena.get(), tls_test_rng(), port, &sock);
        pair.client = c;
        ASSERT_NE(c, nullptr);
        Allocator heap = h3_test_heap();
        H3Config config;
        h3_config_default(&config);
        H3Session s = {};
        bool started = false;
        u64 start = quic_socket_now();
        // Reaching the closed state is the expected way out: once their SETTINGS arrive without
        // WebTransport, the session sets its error and h3_interop_drive closes the connection. The
        // time limit only ends a failing run.
        while (quic_socket_now() - start < 10000000 && c->state != QUIC_CONN_CLOSED) {
            u64 now = quic_socket_now();
            quic_socket_conn_input(c, sock, now);
            if (!started && c->state == QUIC_CONN_OPEN) {
                h3_session_init(&s, c, &heap, 0, &config);
                h3_start(&s);
                started = true;
            }
            if (started) h3_interop_drive(c, &s);
            quic_socket_conn_output(c, sock, now);
            usleep(300);
        }
        interop_stop(pid);
        // Asserted before the session checks, because s is still all zeros if the handshake never
        // completed; the server's log then helps to explain why.
        ASSERT_TRUE(started) << quic_test_read_file(dir + "server.log");
        EXPECT_EQ(s.settings_received, 1u) << "their SETTINGS reached our session";
        EXPECT_EQ(s.peer_webtransport, 0u);
        EXPECT_EQ(s.error_code, 0x101u);
        EXPECT_STREQ(s.error_text, "server does not offer WebTransport");
        // The session's error code must also have reached the connection as an application close,
        // not a transport one.
        EXPECT_EQ(c->close_kind, (u32)QUIC_CLOSE_APP);
        EXPECT_EQ(c->close_error, 0x101u);
        EXPECT_EQ(c->tls.retried, r.hello_retry ? 1u : 0u);
        // Both rows end on the same group; only the retried flag tells them apart.
        EXPECT_EQ(c->tls.group, 0x001D);
        h3_session_free(&s);
        os_net_close(sock);
    }
}
