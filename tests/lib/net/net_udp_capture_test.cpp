// A qv/1 session between a server and a client endpoint on real UDP sockets on 127.0.0.1, captured
// with tshark and decoded with our TLS key log: the QUIC packets and the control stream decrypt and
// nothing is malformed. Runs under the label "interop" (it waits for the capture to start and end).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../quic/quic_interop_util.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "lib/quic/quic_tls_test_util.h"
#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

TEST(NetInterop, qv1_session_on_udp_decodes_in_tshark_without_malformed_items) {
    TestArena arena;
    OsNetSocketDesc sd = {}, cd = {};
    // Port 0 lets the system pick a free port, so the capture and the client take the server's
    // real one from ss.local_address after the open.
    sd.local = net_test_addr("127.0.0.1", 0);
    cd.local = net_test_addr("127.0.0.1", 0);
    NetUdpSocket su, cu;
    NetSocket ss, cs;
    ASSERT_TRUE(net_udp_socket_open(&su, &sd, arena.get(), &ss));
    ASSERT_TRUE(net_udp_socket_open(&cu, &cd, arena.get(), &cs));
    std::string dir = quic_test_temp_dir();
    InteropCapture capture;
    // Starts before either endpoint exists, so the handshake packets, without which the later ones
    // can't be decrypted, fall inside the capture.
    capture.start(dir, ss.local_address.port);

    std::string keylog;
    TlsIdentity* id = tls_test_ec_identity();
    QuicCertEntry chain[1] = {{id->cert.data(), (u32)id->cert.size()}};
    NetEndpointDesc d;
    net_endpoint_desc_default(&d);
    d.quic.tls.certs = chain;
    d.quic.tls.cert_count = 1;
    d.quic.tls.ec_key = id->ec_key;
    d.token_app_id = 3;
    memset(d.token_key, 0x21, 32);
    u64 now = quic_socket_now();
    NetEndpoint server, client;
    net_server_init(&server, &d, arena.get(), &ss, now, 1766016100);
    u8 token[NET_TOKEN_SIZE], secret[32];
    // Uses the server's own token key and app id 3. The token and secret written here are what the
    // client is initialised with below.
    net_connect_token_mint(d.token_key, 3, 42, nullptr, 0, 1766016100 + 600, tls_test_rng(), token, secret);
    NetEndpointDesc c;
    net_endpoint_desc_default(&c);
    memcpy(c.quic.tls.pins[0], id->pin, 32);
    c.quic.tls.pin_count = 1;
    // One side's key log is enough, because both ends of a TLS connection derive the same traffic
    // secrets. The string must outlive the client.
    c.quic.tls.keylog = interop_keylog;
    c.quic.tls.keylog_user = &keylog;
    net_client_init(&client, &c, arena.get(), &cs, &ss.local_address, token, sizeof token, secret, now, 1766016100);

    u32 got = 0;
    // Ends at 20 received messages. The cap of 3000 rounds, each sleeping at least 1 ms, keeps a
    // stalled session from hanging the test.
    for (u32 i = 0; i < 3000 && got < 20; i++) {
        now = quic_socket_now();
        net_endpoint_update(&server, now);
        NetMessage m;
        while (net_endpoint_recv(&server, &m)) got++;
        net_endpoint_flush(&server, now);
        net_endpoint_update(&client, now);
        // Sends two messages every tenth round, so 20 need at least ten sending rounds. The
        // channel i % 16 is then even: rounds 10, 20 and 30 use 10, 4 and 14.
        if (net_session_is_open(&client, client.main_session) && i % 10 == 0) {
            u8 msg[100] = {1};
            net_session_send(&client, client.main_session, i % 16, msg, sizeof msg, 1);
            net_session_send(&client, client.main_session, i % 16, msg, sizeof msg, 0);
        }
        net_endpoint_flush(&client, now);
        usleep(1000);
    }
    EXPECT_GE(got, 20u);
    net_session_close(&client, client.main_session, "done");
    // Keeps both ends running after the close so its packets are exchanged while the capture still
    // records.
    for (u32 i = 0; i < 200; i++) {
        now = quic_socket_now();
        net_endpoint_update(&client, now);
        net_endpoint_flush(&client, now);
        net_endpoint_update(&server, now);
        net_endpoint_flush(&server, now);
        usleep(1000);
    }
    capture.stop(keylog);
    if (capture.on) {
        EXPECT_GT(capture.count("quic"), 4) << "QUIC packets in the capture";
        EXPECT_GE(capture.count("quic.stream.stream_id == 0"), 1) << "the qv/1 control stream decrypted";
        // 0x30 and 0x31 are the DATAGRAM frame types without and with a length field.
        EXPECT_GE(capture.count("quic.frame_type == 0x30 || quic.frame_type == 0x31"), 1)
            << "DATAGRAM frames decrypted";
        EXPECT_EQ(capture.bad(), "") << "malformed or erroneous items";
    }
    net_endpoint_deinit(&client);
    net_endpoint_deinit(&server);
    net_udp_socket_close(&cu);
    net_udp_socket_close(&su);
}

}  // namespace
