// Packet assembly: datagrams built by one connection and read by another, the padding and
// amplification rules, closing packets, and handshakes over a lossy in-memory link.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quic_link_util.h"

namespace {

// Builds into a 2048-byte buffer and trims it to the length returned, so a result of 0 leaves
// `out` empty. Callers loop until that 0 to drain what the connection may send at this moment.
u32 send_build(QuicConn* c, u64 now, std::vector<u8>* out) {
    out->assign(2048, 0);
    OsNetAddress dest;
    u32 path;
    u32 n = quic_conn_build_datagram(c, now, out->data(), 2048, &dest, &path);
    out->resize(n);
    return n;
}

// Packet types of a datagram, in order.
std::vector<u32> send_packet_types(const std::vector<u8>& d) {
    // A datagram may hold several packets. `h.length` covers a whole packet, so adding it lands on
    // the next header. The 8 is the connection id length, which a short header does not carry.
    // Parsing stops at the first bytes that are not a packet, and those are left out of the
    // result.
    std::vector<u32> types;
    u32 at = 0;
    while (at < d.size()) {
        QuicPacketHeader h;
        if (!quic_packet_parse(d.data() + at, (u32)d.size() - at, 8, &h)) break;
        types.push_back(h.type);
        at += h.length;
    }
    return types;
}

// The client's whole first flight (the ClientHello with its post-quantum share spans two
// Initials), delivered to the server.
std::vector<std::vector<u8>> send_client_flight(ConnLink* link) {
    std::vector<std::vector<u8>> flight;
    std::vector<u8> d;
    while (send_build(link->client, link->now, &d) && flight.size() < 8) flight.push_back(d);
    // Delivery waits until the flight has been built, so no answer from the server can change what
    // the client puts into its later datagrams.
    for (const std::vector<u8>& one : flight) link->arrive({link->now, 1, 0, one});
    return flight;
}

}  // namespace

TEST(QuicSend, client_first_datagram_is_exactly_1200_bytes_and_opens_the_server) {
    ConnLink link;
    link.connect();
    std::vector<std::vector<u8>> flight = send_client_flight(&link);
    ASSERT_GE(flight.size(), 1u);
    for (const std::vector<u8>& d : flight) {
        EXPECT_EQ(d.size(), 1200u);
        EXPECT_EQ(send_packet_types(d), std::vector<u32>{QUIC_PKT_INITIAL});
    }
    // Padding counts as in flight too: two datagrams are 2400 bytes, however few of those are
    // CRYPTO data.
    EXPECT_EQ(link.client->cc.bytes_in_flight, 1200u * flight.size());
    EXPECT_EQ(link.client->spaces[0].crypto_sent, link.client->tls.out[0].len);
    ASSERT_NE(link.server, nullptr);
    EXPECT_EQ(link.server->packets_received, flight.size());
    EXPECT_EQ(link.server->spaces[0].ack_now, 1u);
}

TEST(QuicSend, unvalidated_server_sends_at_most_three_times_what_it_received) {
    ConnLink link;
    link.connect();
    // Each client datagram is 1200 bytes, so a flight of two gives the server a budget of 3 * 2400
    // = 7200 bytes.
    u32 received = 1200 * (u32)send_client_flight(&link).size();
    ASSERT_NE(link.server, nullptr);
    u32 total = 0, datagrams = 0;
    std::vector<u8> out;
    std::vector<u32> types;
    u32 n;
    // The client never answers here, so only the amplification limit can end the loop. The bound
    // of 100 datagrams keeps the test finite if that limit fails to hold.
    while ((n = send_build(link.server, link.now, &out)) != 0 && datagrams < 100) {
        if (!datagrams) {
            EXPECT_EQ(n, 1200u) << "an Initial with CRYPTO data is padded";
        }
        total += n;
        datagrams++;
        EXPECT_LE(n, 1200u);
        for (u32 t : send_packet_types(out)) types.push_back(t);
    }
    EXPECT_EQ(types.front(), (u32)QUIC_PKT_INITIAL);
    EXPECT_NE(std::find(types.begin(), types.end(), (u32)QUIC_PKT_HANDSHAKE), types.end());
    EXPECT_LE(total, 3 * received);
    EXPECT_EQ(link.server->path.validated, 0u);
    // The path's own counter is compared with the sizes seen outside, since the limit is only as
    // good as the count behind it.
    EXPECT_EQ(link.server->path.bytes_sent, total);
}

TEST(QuicSend, a_due_ack_goes_out_alone_when_the_window_is_full) {
    ConnLink link;
    link.connect();
    ASSERT_TRUE(link.run(2000000, [&] { return link.open(); }));
    ASSERT_TRUE(link.run(200000, [&] { return link.wire.empty(); }));
    QuicConn* c = link.client;
    QuicSpace* s = &c->spaces[2];
    // An ACK frame has to report at least one received range, so without this the due ACK below
    // would have nothing to say.
    ASSERT_GT(s->rx_ranges.count, 0u);
    s->ack_now = 1;
    c->handshake_done_pending = 1;  // data waits too, but the window is full
    // Window and flight are made equal, which leaves room for zero bytes of congestion-controlled
    // data.
    c->cc.cwnd = c->cc.bytes_in_flight = 12000;
    u64 flight = c->cc.bytes_in_flight, sent = c->packets_sent, ack_only = c->ack_only_sent;
    std::vector<u8> d;
    ASSERT_GT(send_build(c, link.now, &d), 0u);
    EXPECT_EQ(c->packets_sent, sent + 1);
    EXPECT_EQ(c->ack_only_sent, ack_only + 1);
    EXPECT_EQ(c->cc.bytes_in_flight, flight);
    // `sent` is a ring, so the newest entry is at head + count - 1, wrapped by the capacity: head
    // 5, count 4 and capacity 8 give slot 0. An ACK-only packet is recorded there but not charged
    // to the window.
    EXPECT_EQ(s->sent[(s->sent_head + s->sent_count - 1) % s->sent_cap].in_flight, 0u);
    EXPECT_EQ(c->handshake_done_pending, 1u);
    // The first build used up the due ACK, and the waiting data is still held back by the window,
    // so nothing remains to be sent.
    EXPECT_EQ(send_build(c, link.now, &d), 0u);
}

TEST(QuicSend, an_application_close_during_the_handshake_hides_its_code_and_reason) {
    ConnLink link;
    link.connect();
    send_client_flight(&link);
    QuicConn* s = link.server;
    std::vector<u8> flight;
    send_build(s, link.now, &flight);
    quic_conn_close(s, 77, "private reason");
    std::vector<u8> close;
    ASSERT_GT(send_build(s, link.now, &close), 0u);
    // One packet per space with send keys; the 1-RTT one may carry the application's own close.
    EXPECT_EQ(send_packet_types(close), (std::vector<u32>{QUIC_PKT_INITIAL, QUIC_PKT_HANDSHAKE, QUIC_PKT_1RTT}));
    link.deliver(link.client, flight);
    link.deliver(link.client, close);
    EXPECT_EQ(link.client->state, QUIC_CONN_DRAINING);
    // Code 77 is not revealed in packets sent before the handshake completes. The client sees 12,
    // the transport code APPLICATION_ERROR, as a transport close with an empty reason.
    EXPECT_EQ(link.client->peer_error, 12u);
    EXPECT_EQ(link.client->peer_is_app, 0u);
    EXPECT_EQ(link.client->peer_reason_len, 0u);
}

TEST(QuicSend, short_packets_are_padded_for_the_header_protection_sample) {
    ConnLink link;
    link.connect();
    ASSERT_TRUE(link.run(2000000, [&] { return link.open(); }));
    ASSERT_TRUE(link.run(200000, [&] { return link.wire.empty(); }));
    QuicConn* c = link.client;
    // Clearing the ACK state keeps an ACK frame out of the packet, which would make it longer than
    // the minimum this test measures.
    c->spaces[2].ack_now = c->spaces[2].ack_pending = 0;
    c->spaces[2].ack_deadline = 0;
    c->spaces[2].eliciting_since_ack = 0;
    // The packet number length depends on the distance to the largest acknowledged one. Setting
    // that to the previous number makes the distance 1, so one byte is enough.
    c->spaces[2].largest_acked = c->spaces[2].next_pn - 1;
    u8 out[256];
    u32 eliciting = 0;
    // The header protection sample is 16 bytes starting 4 bytes after the packet number begins. A
    // 1-byte number, 3 payload bytes and the 16-byte tag make exactly the 20 bytes needed; a lone
    // PING would leave it two short.
    u32 n = quic_conn_build_packet(c, 2, out, sizeof out, 0, 0, 1, &eliciting);
    EXPECT_EQ(eliciting, 1u);
    // 1 + 8-byte id + 1-byte number, a PING padded to 3 bytes, the tag.
    EXPECT_EQ(n, 1u + 8 + 1 + 3 + 16);
    u64 got = link.server->frames_received;
    link.deliver(link.server, std::vector<u8>(out, out + n));
    EXPECT_EQ(link.server->frames_received, got + 2) << "a PING and one run of padding";
}

TEST(QuicSend, handshakes_finish_over_a_faulty_link) {
    struct Case {
        const char* what;
        LinkFault fault;
    };
    const Case cases[] = {
        {"clean", {0, 0, 0}},          {"5% loss", {5, 0, 0}},      {"20% loss", {20, 0, 0}},
        {"reordering", {0, 30, 0}},    {"duplication", {0, 0, 30}}, {"everything", {10, 20, 10}},
    };
    for (const Case& k : cases) {
        for (u64 seed : {1ull, 2ull, 3ull}) {
            SCOPED_TRACE(k.what);
            SCOPED_TRACE(seed);
            ConnLink link;
            link.fault = k.fault;
            link.seed = 0x9E3779B97F4A7C15ull * seed;
            link.connect();
            // The limit is 60 seconds of virtual time in microseconds. It is an ASSERT because the
            // checks below dereference `link.server`, which can still be null when the handshake
            // fails.
            ASSERT_TRUE(link.run(60000000, [&] { return link.open(); }))
                << "client state " << link.client->state << " server " << (link.server ? link.server->state : -1);
            EXPECT_EQ(link.client->spaces[0].discarded, 1u);
            EXPECT_EQ(link.client->spaces[1].discarded, 1u);
            // Quiet afterwards: everything is acknowledged and nothing is left in flight.
            ASSERT_TRUE(link.run(30000000, [&] {
                return link.wire.empty() && link.client->cc.bytes_in_flight == 0 &&
                       link.server->cc.bytes_in_flight == 0;
            }));
            EXPECT_EQ(link.client->state, QUIC_CONN_OPEN);
            EXPECT_EQ(link.server->state, QUIC_CONN_OPEN);
        }
    }
}

TEST(QuicSend, a_client_drops_its_initial_keys_with_its_first_handshake_packet_even_an_ack) {
    ConnPair p;
    p.start();
    // The ServerHello arrives, and of the server's Handshake flight only its first 100 bytes: the
    // client has a Handshake packet to acknowledge but no handshake data of its own yet.
    for (const std::vector<u8>& d : p.flight(p.server)) {
        QuicPacketHeader h;
        ASSERT_EQ(quic_packet_parse(d.data(), (u32)d.size(), 8, &h), 1);
        // Only the first packet's type is examined, so datagrams that begin with a Handshake
        // packet are withheld from the client.
        if (h.type == QUIC_PKT_INITIAL) p.deliver(p.client, d);
    }
    QuicFrame f = {};
    f.type = QUIC_FRAME_CRYPTO;
    f.data = p.server->tls.out[1].data;
    f.len = 100;
    p.now += 10000;
    p.deliver(p.client, conn_test_packet(p.server, 1, conn_test_frame(f)));
    QuicConn* c = p.client;
    ASSERT_EQ(c->spaces[1].active, 1u);
    ASSERT_EQ(c->spaces[1].rx_ranges.count, 1u);
    ASSERT_EQ(c->tls.out[1].len, 0u);
    u32 handshake_sent = 0;
    std::vector<u8> d;
    // Packets are counted by type because the Handshake ACK may share a datagram with an Initial.
    // The count must be above zero, or the check on the discarded Initial space would not show
    // what caused it.
    for (int i = 0; i < 4 && send_build(c, p.now, &d); i++) {
        for (u32 t : send_packet_types(d)) handshake_sent += t == QUIC_PKT_HANDSHAKE;
    }
    ASSERT_GT(handshake_sent, 0u);
    EXPECT_EQ(c->spaces[0].discarded, 1u);
}

TEST(QuicSend, an_amplification_limited_server_sends_its_initials_only_in_full_size_datagrams) {
    ConnLink link;
    link.connect();
    std::vector<std::vector<u8>> flight = send_client_flight(&link);
    QuicConn* s = link.server;
    ASSERT_NE(s, nullptr);
    // A short datagram from the client's address that opens nothing still counts as received,
    // so the limit is not a multiple of 1200 bytes.
    std::vector<u8> junk(flight[0].begin(), flight[0].begin() + 600);
    link.arrive({link.now, 1, 0, junk});
    u64 received = s->path.bytes_rcvd;
    // With a flight of two datagrams this is 3000 bytes and the limit 9000. Seven full datagrams
    // use 8400, and the last 600 bytes are too few for a datagram carrying an Initial.
    ASSERT_EQ(received, 1200 * flight.size() + 600);
    // Nothing reaches the client: the server sends its flight, then probes until it is blocked.
    u64 now = link.now, total = 0;
    std::vector<u8> out;
    for (int round = 0; round < 8 && now != ~0ull; round++) {
        while (send_build(s, now, &out) != 0) {
            total += out.size();
            std::vector<u32> types = send_packet_types(out);
            if (std::find(types.begin(), types.end(), (u32)QUIC_PKT_INITIAL) != types.end()) {
                // `total` already includes this datagram, so its size is subtracted to report what
                // had been sent before it.
                EXPECT_GE(out.size(), 1200u) << "an Initial in a datagram sent after " << total - out.size();
            }
        }
        // The clock jumps straight to the next timer, whose probe may bring Initials again. A
        // value of ~0 means no timer is set, which ends the loop.
        now = quic_conn_next_timeout(s);
        if (now != ~0ull) quic_conn_on_timeout(s, now);
    }
    EXPECT_LE(total, 3 * received);
}
