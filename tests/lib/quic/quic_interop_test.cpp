// Interoperation with an independent QUIC implementation over real loopback sockets: the Debian
// ngtcp2 example client and server (GnuTLS builds: gtlsclient, gtlsserver), run as black-box
// processes under `timeout` and stopped by their pid. They speak HTTP/3; these rows check the
// transport: handshake (P-256 and RSA-2048 certificates, with and without Retry), streams
// acknowledged, key updates (ours, and the ngtcp2 client's against our server), a clean close, and
// loopback captures that decode with our key log. Skipped when the peers are not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "lib/crypto/sha256.h"
#include "lib/quic/quic_server.h"
#include "lib/quic/quic_stream.h"
#include "quic_conn_test_util.h"
#include "quic_interop_util.h"
#include "quic_test_util.h"

TEST(QuicInterop, ngtcp2_client_handshakes_opens_streams_updates_keys_and_closes_cleanly_with_our_server) {
    if (!interop_have("gtlsclient")) GTEST_SKIP() << "gtlsclient (Debian ngtcp2-client) is not installed";
    for (u32 retry_mode : {2u, 1u}) {
        SCOPED_TRACE(retry_mode);
        ConnPair pair;
        pair.server_config.tls.alpn[0] = tls_test_alpn(interop_alpn);
        std::string keylog;
        pair.server_config.tls.keylog = interop_keylog;
        pair.server_config.tls.keylog_user = &keylog;
        QuicServer server;
        quic_server_init(&server, &pair.server_config, pair.arena.get(), tls_test_rng(), 3, 16);
        server.retry_mode = retry_mode;
        OsNetSocket* sock = quic_socket_open(pair.arena.get(), "127.0.0.1");
        ASSERT_NE(sock, nullptr);
        u16 port = os_net_local_address(sock).port;
        std::string dir = quic_test_temp_dir();
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        InteropCapture capture;
        capture.start(dir, port);
        // The client updates its keys 300 ms after the handshake.
        int pid = atoi(quic_test_run("timeout 10 gtlsclient -q --exit-on-all-streams-close --key-update=300ms "
                                     "127.0.0.1 " + std::to_string(port) + " " + url + " >" + dir +
                                     "client.log 2>&1 & echo $!")
                           .c_str());
        int handshakes = 0, opened = 0, closed = 0;
        u64 peer_updates = 0, control = ~0ull;
        u64 start = quic_socket_now(), closed_at = 0;
        QuicConn* conn = nullptr;
        while (quic_socket_now() - start < 9000000) {
            u64 now = quic_socket_now();
            quic_socket_serve(&server, sock, now);
            for (u32 i = 0; i < server.conn_count; i++) {
                conn = server.conns[i];
                QuicEvent e;
                while (quic_conn_poll_event(conn, &e)) {
                    handshakes += e.kind == QUIC_EV_HANDSHAKE_DONE;
                    opened += e.kind == QUIC_EV_STREAM_OPENED;
                }
                if (conn->key_updates > peer_updates) peer_updates = conn->key_updates;
                // Our HTTP/3 control stream once their key update is due: their acknowledgements of
                // it leave in the new key phase.
                if (handshakes && control == ~0ull && now - start > 700000 && quic_conn_open_stream(conn, 0, &control)) {
                    const u8 settings[] = {0x00, 0x04, 0x00};
                    EXPECT_EQ(quic_stream_write(conn, control, settings, sizeof settings, 0), 3u);
                }
                // Once the client has opened its streams and updated its keys (or had the time to),
                // close as HTTP/3 does when it is done (H3_NO_ERROR).
                if (handshakes && opened && !closed && now - start > 1000000 &&
                    (peer_updates || now - start > 4000000)) {
                    quic_conn_close(conn, 0x100, "");
                    closed = 1;
                    closed_at = now;
                }
            }
            if (closed && !interop_alive(pid)) break;
            usleep(300);
        }
        bool exited = !interop_alive(pid);
        interop_stop(pid);
        capture.stop(keylog);
        EXPECT_EQ(handshakes, 1) << quic_test_read_file(dir + "client.log");
        EXPECT_GE(peer_updates, 1u) << "the client's key update reached us";
        EXPECT_GE(opened, 1) << "the client's HTTP/3 streams reached us";
        EXPECT_TRUE(closed);
        EXPECT_TRUE(exited) << "the client stayed after our CONNECTION_CLOSE";
        EXPECT_LT(quic_socket_now() - closed_at, 9000000u);
        if (retry_mode == 1) {
            EXPECT_GE(server.retries_sent, 1u);
        }
        // Their packets decode with our server's keys, in both key phases; nothing malformed.
        if (capture.on) {
            EXPECT_GT(capture.count("quic"), 4) << "QUIC packets in the capture";
            EXPECT_GE(capture.count("quic.stream.stream_id == 2"), 1) << "their control stream decrypted";
            EXPECT_GE(capture.count("quic.key_phase == 1"), 1) << "packets after the key update decrypted";
            EXPECT_EQ(capture.bad(), "") << "malformed or erroneous items";
        }
        quic_server_free_all(&server);
        os_net_close(sock);
    }
}

TEST(QuicInterop, our_client_handshakes_sends_a_stream_updates_keys_and_closes_with_ngtcp2_server) {
    if (!interop_have("gtlsserver")) GTEST_SKIP() << "gtlsserver (Debian ngtcp2-server) is not installed";
    struct Row {
        const char* what;
        const char* newkey;
        const char* retry_flag;
    };
    const Row rows[] = {
        {"P-256", "ec -pkeyopt ec_paramgen_curve:P-256", ""},
        {"RSA-2048 with Retry", "rsa:2048", "-V "},
    };
    int row_index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string dir = quic_test_temp_dir();
        int status = 0;
        quic_test_run("cd " + dir + " && openssl req -x509 -newkey " + r.newkey +
                          " -nodes -keyout key.pem -out cert.pem -subj /CN=localhost -days 2 2>/dev/null"
                          " && openssl x509 -in cert.pem -outform DER -out cert.der",
                      &status);
        ASSERT_EQ(status, 0);
        std::string der = quic_test_read_file(dir + "cert.der");
        ConnPair pair;
        pair.client_config.tls.alpn[0] = tls_test_alpn(interop_alpn);
        sha256(der.data(), der.size(), pair.client_config.tls.pins[0]);
        std::string keylog;
        pair.client_config.tls.keylog = interop_keylog;
        pair.client_config.tls.keylog_user = &keylog;
        int port = 30000 + (int)(getpid() % 20000) + row_index++;
        InteropCapture capture;
        capture.start(dir, port);
        int pid = interop_gtlsserver_start(dir, port, std::string(r.retry_flag));
        OsNetSocket* sock = nullptr;
        QuicConn* c = interop_client_connect(&pair.client_config, pair.arena.get(), tls_test_rng(), port, &sock);
        pair.client = c;
        ASSERT_NE(c, nullptr);
        u64 start = quic_socket_now();
        u64 stream = ~0ull;
        int updated = 0, acked = 0, closed = 0;
        while (quic_socket_now() - start < 10000000 && c->state != QUIC_CONN_CLOSED) {
            u64 now = quic_socket_now();
            quic_socket_conn_input(c, sock, now);
            if (c->state == QUIC_CONN_OPEN && c->handshake_confirmed && stream == ~0ull) {
                // An HTTP/3 control stream: its type and an empty SETTINGS frame.
                ASSERT_EQ(quic_conn_open_stream(c, 0, &stream), 1);
                const u8 control[] = {0x00, 0x04, 0x00};
                ASSERT_EQ(quic_stream_write(c, stream, control, sizeof control, 0), 3u);
            }
            if (stream != ~0ull && !updated && c->handshake_confirmed) updated = quic_conn_key_update(c);
            QuicStream* s = stream != ~0ull ? (QuicStream*)quic_map_get(&c->streams, stream) : nullptr;
            if (s && s->send_base == 3) acked = 1;
            if (acked && updated && !c->key_update_pending && !closed) {
                quic_conn_close(c, 0x100, "");
                closed = 1;
            }
            quic_socket_conn_output(c, sock, now);
            usleep(300);
        }
        interop_stop(pid);
        // The capture decodes with our keys: QUIC packets, our decrypted control stream, nothing
        // malformed.
        capture.stop(keylog);
        if (capture.on) {
            EXPECT_GT(capture.count("quic"), 4) << "QUIC packets in the capture";
            EXPECT_GE(capture.count("quic.stream.stream_id == 2"), 1) << "our control stream decrypted";
            EXPECT_EQ(capture.bad(), "") << "malformed or erroneous items";
        }
        EXPECT_EQ(c->handshake_event_sent, 1u) << quic_test_read_file(dir + "server.log");
        EXPECT_EQ(acked, 1) << "the server acknowledged the control stream";
        EXPECT_EQ(updated, 1);
        EXPECT_EQ(c->key_update_pending, 0u) << "the server answered in the new key phase";
        EXPECT_EQ(c->state, QUIC_CONN_CLOSED);
        EXPECT_EQ(c->close_kind, (u32)QUIC_CLOSE_APP);
        if (r.retry_flag[0]) {
            EXPECT_EQ(c->retry_received, 1u);
        }
        os_net_close(sock);
    }
}
