// The receive path of an open connection fed with packets the test writes: frame and space rules
// with their RFC 9000 errors, CRYPTO reassembly bounds, DATAGRAM sizes, coalesced datagrams.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "quic_conn_test_util.h"

namespace {

// Only offset and length matter to these tests, so every frame borrows the same filler of 0x16
// bytes. `len` must not exceed the 70000 bytes it holds.
std::vector<u8> recv_crypto(u64 offset, u32 len) {
    static std::vector<u8> zeros(70000, 0x16);
    QuicFrame f = {};
    f.type = QUIC_FRAME_CRYPTO;
    f.v[0] = offset;
    f.data = zeros.data();
    f.len = len;
    return conn_test_frame(f);
}

// `type` picks the form: QUIC_FRAME_DATAGRAM has no length and runs to the end of the packet,
// QUIC_FRAME_DATAGRAM_LEN carries one. `len` may be 200 at most.
std::vector<u8> recv_datagram(u64 type, u32 len) {
    static std::vector<u8> bytes(200, 0x5D);
    QuicFrame f = {};
    f.type = type;
    f.data = bytes.data();
    f.len = len;
    return conn_test_frame(f);
}

}  // namespace

TEST(QuicRecv, frame_rules_close_with_their_errors) {
    struct Row {
        const char* name;
        u32 space;  // sent from the client in this space (0 Initial, 2 1-RTT)
        // Raw bytes, so that a row can hold frames no encoder would write. In "truncated varint" a
        // valid PING (0x01) comes first, then MAX_DATA (0x10) with 0x40, the first half of a
        // two-byte number.
        std::vector<u8> frames;
        // The type of the frame that failed, not of the first in the packet: 0x10 for the
        // truncated varint, after a PING. It is 0 when there is no frame to name.
        u64 error, frame_type;
    } rows[] = {
        {"stream frame in an Initial", 0, {0x08, 0x00, 0x00}, QUIC_ERR_PROTOCOL_VIOLATION, 0x08},
        {"application close in an Initial", 0, {0x1d, 0x00, 0x00}, QUIC_ERR_PROTOCOL_VIOLATION, 0x1d},
        {"empty payload", 2, {}, QUIC_ERR_PROTOCOL_VIOLATION, 0},
        {"truncated varint", 2, {0x01, 0x10, 0x40}, QUIC_ERR_FRAME_ENCODING, 0x10},
        {"unknown frame", 2, {0x21}, QUIC_ERR_FRAME_ENCODING, 0x21},
        {"new token to a server", 2, {0x07, 0x01, 0xAA}, QUIC_ERR_PROTOCOL_VIOLATION, 0x07},
        {"handshake done to a server", 2, {0x1e}, QUIC_ERR_PROTOCOL_VIOLATION, 0x1e},
        {"data on the server's own unidirectional stream", 2, {0x0a, 0x03, 0x01, 0xAA}, QUIC_ERR_STREAM_STATE, 0x0a},
        {"reset of the server's own unidirectional stream", 2, {0x04, 0x03, 0x00, 0x00}, QUIC_ERR_STREAM_STATE, 0x04},
        {"stop sending on the client's unidirectional stream", 2, {0x05, 0x02, 0x00}, QUIC_ERR_STREAM_STATE, 0x05},
        {"ack frequency below the minimum delay",
         2,
         {0x40, 0xaf, 0x00, 0x01, 0x40, 0x64, 0x01},
         QUIC_ERR_PROTOCOL_VIOLATION,
         0xaf},
    };
    for (const Row& r : rows) {
        // Each row closes its connection, so each needs a fresh pair. Initial rows are delivered
        // right after start(), while the 1-RTT rows need the keys of a finished handshake.
        ConnPair p;
        if (r.space == 0) {
            p.start();
            p.deliver(p.server, conn_test_packet(p.client, 0, r.frames));
        } else {
            p.handshake();
            p.send(p.client, r.frames);
        }
        EXPECT_EQ(p.server->state, QUIC_CONN_CLOSING) << r.name;
        EXPECT_EQ(p.server->close_error, r.error) << r.name;
        EXPECT_EQ(p.server->close_frame_type, r.frame_type) << r.name;
        EXPECT_EQ(p.server->close_kind, (u32)QUIC_CLOSE_TRANSPORT) << r.name;
    }
    // Frames the server accepts from the client's side of the id space.
    ConnPair p;
    p.handshake();
    // Three frames: one byte 0xAA on stream 2, the client's first unidirectional stream; MAX_DATA
    // with 0x4400, which is 1024; and MAX_STREAMS for bidirectional streams with 0x4100. The top
    // two bits of a varint give its size, so 0x4100 is 0x100, the 256 checked below.
    p.send(p.client, {0x0a, 0x02, 0x01, 0xAA, 0x10, 0x44, 0x00, 0x12, 0x41, 0x00});
    EXPECT_EQ(p.server->state, QUIC_CONN_OPEN);
    EXPECT_EQ(p.server->peer_max_streams[0], 256u);
}

TEST(QuicRecv, crypto_reassembly_holds_out_of_order_data_within_bounds) {
    ConnPair p;
    p.handshake();
    QuicConn* s = p.server;
    // Application-space CRYPTO beyond the window: 70000 while 0 is expected.
    static const u8 bytes[10] = {};
    QuicFrame f = {};
    f.type = QUIC_FRAME_CRYPTO;
    f.v[0] = 70000;
    f.data = bytes;
    f.len = 10;
    // Called directly to see the error returned by the handler itself; the connection `q` below
    // meets the same error through a packet.
    EXPECT_EQ(quic_conn_crypto_frame(s, 2, &f), (u32)QUIC_ERR_CRYPTO_BUFFER_EXCEEDED);

    ConnPair q;
    q.handshake();
    // The byte ends at 65536 and is still accepted. Offset 0 has not arrived, so it is held as one
    // range, and the connection stays open for the frame at 70000.
    q.send(q.client, recv_crypto(65535, 1));
    EXPECT_EQ(q.server->state, QUIC_CONN_OPEN);
    EXPECT_EQ(q.server->spaces[2].crypto_ooo.count, 1u);
    EXPECT_NE(q.server->spaces[2].crypto_buf, nullptr);
    q.send(q.client, recv_crypto(70000, 1));
    EXPECT_EQ(q.server->close_error, (u64)QUIC_ERR_CRYPTO_BUFFER_EXCEEDED);
    EXPECT_EQ(q.server->close_frame_type, (u64)QUIC_FRAME_CRYPTO);

    // A peer scattering one-byte pieces: the held ranges stop at their bound.
    ConnPair r;
    r.handshake();
    std::vector<u8> frames;
    for (u32 i = 0; i <= QUIC_CRYPTO_RANGES_MAX; i++) {
        // Offsets 2, 4, 6 and so on leave a gap of one byte between pieces, so none can merge, and
        // nothing is deliverable while byte 0 is absent. The loop includes its limit and so makes
        // one piece more than the maximum.
        std::vector<u8> one = recv_crypto(2 + 2 * (u64)i, 1);
        frames.insert(frames.end(), one.begin(), one.end());
    }
    r.send(r.client, frames);
    EXPECT_EQ(r.server->state, QUIC_CONN_CLOSING);
    EXPECT_EQ(r.server->close_error, (u64)QUIC_ERR_CRYPTO_BUFFER_EXCEEDED);
    // One above the maximum is allowed here, as the piece that broke the bound may itself be
    // counted.
    EXPECT_LE(r.server->spaces[2].crypto_ooo.count, QUIC_CRYPTO_RANGES_MAX + 1);
}

// The whole frame counts against max_datagram_frame_size: type byte, length varint, payload.
TEST(QuicRecv, datagram_frames_are_measured_whole) {
    struct Row {
        u64 type;
        u32 payload;
        int accepted;
    } rows[] = {
        {QUIC_FRAME_DATAGRAM, 49, 1},      // 1 + 49 = 50
        {QUIC_FRAME_DATAGRAM, 50, 0},      // 51
        {QUIC_FRAME_DATAGRAM_LEN, 48, 1},  // 1 + 1 + 48 = 50
        {QUIC_FRAME_DATAGRAM_LEN, 49, 0},  // 51
    };
    for (const Row& r : rows) {
        ConnPair p;
        // Set before the handshake, since the limit reaches the client as a transport parameter.
        p.server_config.max_datagram_frame_size = 50;
        p.handshake();
        // Drops the events of the handshake, so that the single event expected below can only come
        // from the datagram.
        conn_test_events(p.server);
        p.send(p.client, recv_datagram(r.type, r.payload));
        u8 buf[256];
        if (r.accepted) {
            EXPECT_EQ(p.server->state, QUIC_CONN_OPEN) << r.payload;
            std::vector<QuicEvent> ev = conn_test_events(p.server);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].kind, (u32)QUIC_EV_DATAGRAM);
            EXPECT_EQ(quic_conn_recv_datagram(p.server, buf, sizeof buf), r.payload);
            EXPECT_EQ(buf[0], 0x5D);
        } else {
            EXPECT_EQ(p.server->close_error, (u64)QUIC_ERR_PROTOCOL_VIOLATION) << r.payload;
        }
    }
    ConnPair off;
    // A limit of 0 means DATAGRAM is not supported, so even a payload of one byte closes the
    // connection.
    off.server_config.max_datagram_frame_size = 0;
    off.handshake();
    off.send(off.client, recv_datagram(QUIC_FRAME_DATAGRAM, 1));
    EXPECT_EQ(off.server->close_error, (u64)QUIC_ERR_PROTOCOL_VIOLATION);
}

TEST(QuicRecv, datagram_queue_refuses_beyond_its_count) {
    ConnPair p;
    p.server_config.datagram_queue_max = 3;
    p.handshake();
    for (int i = 0; i < 5; i++) p.send(p.client, recv_datagram(QUIC_FRAME_DATAGRAM_LEN, 10));
    // Five datagrams meet a queue of three, so two are dropped and counted. Three reads then empty
    // the queue, and a fourth returns 0.
    EXPECT_EQ(p.server->datagrams_dropped, 2u);
    u8 buf[16];
    for (int i = 0; i < 3; i++) EXPECT_EQ(quic_conn_recv_datagram(p.server, buf, sizeof buf), 10u);
    EXPECT_EQ(quic_conn_recv_datagram(p.server, buf, sizeof buf), 0u);
}

TEST(QuicRecv, coalesced_packets_are_taken_one_by_one_and_junk_ends_the_datagram) {
    ConnPair p;
    p.start();
    std::vector<std::vector<u8>> flight = p.flight(p.server);
    ASSERT_GE(flight.size(), 2u);
    std::vector<u8> joined;
    // Long header packets carry their length, which lets the receiver find where the next one
    // begins in the joined buffer.
    for (const std::vector<u8>& d : flight) joined.insert(joined.end(), d.begin(), d.end());
    joined.insert(joined.end(), {0x00, 0x01, 0x02});  // no header parses here
    u64 before = p.client->packets_received;
    p.deliver(p.client, joined);
    // The sum works because each datagram of this flight holds one packet. The junk adds nothing
    // to the count and does not undo the packets before it, so the handshake completes.
    EXPECT_EQ(p.client->packets_received, before + flight.size());
    EXPECT_EQ(p.client->tls.complete, 1u);
    EXPECT_EQ(p.client->state, QUIC_CONN_OPEN);
}

TEST(QuicRecv, duplicates_and_unauthentic_packets_are_dropped_silently) {
    ConnPair p;
    p.handshake();
    std::vector<u8> pkt = conn_test_packet(p.client, 2, {0x01});
    p.deliver(p.server, pkt);
    // Both counters are read after the first, accepted delivery. The checks below count up from
    // here: one drop for the duplicate, a second for the altered packet.
    u64 received = p.server->packets_received, dropped = p.server->packets_dropped;
    p.deliver(p.server, pkt);
    EXPECT_EQ(p.server->packets_received, received);
    EXPECT_EQ(p.server->packets_dropped, dropped + 1);
    std::vector<u8> bad = conn_test_packet(p.client, 2, {0x01});
    // A 1-RTT packet ends with its AEAD tag, so one flipped bit in the last byte makes
    // authentication fail. Such a packet must not close the connection, as anyone could send it.
    bad[bad.size() - 1] ^= 1;
    p.deliver(p.server, bad);
    EXPECT_EQ(p.server->packets_dropped, dropped + 2);
    EXPECT_EQ(p.server->state, QUIC_CONN_OPEN);
}
