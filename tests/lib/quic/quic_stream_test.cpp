// Streams and flow control: ids and limits, frames from the peer through the receive path, the
// send buffer, credit updates, stream frames built by packet assembly, and whole transfers over a
// faulty in-memory link.
#include "lib/quic/quic_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic_link_util.h"

namespace {

std::vector<u8> stream_frame(u64 id, u64 offset, const std::vector<u8>& data, int fin) {
    QuicFrame f = {};
    // On top of the base type, 0x04 says an offset is present, 0x02 a length, and 1 marks FIN. The
    // explicit length lets several frames be joined in one packet, as the scattered-range test
    // does.
    f.type = QUIC_FRAME_STREAM | 0x04 | 0x02 | (fin ? 1 : 0);
    f.v[0] = id;
    f.v[1] = offset;
    f.data = data.data();
    f.len = (u32)data.size();
    f.fin = (u32)fin;
    return conn_test_frame(f);
}

std::vector<u8> stream_pattern(u64 n, u64 from = 0) {
    std::vector<u8> v(n);
    // Each byte depends on its absolute offset. The multiplier alone repeats every 256 bytes; the
    // shifted term changes every 512, so offset 0 gives 0 and offset 512 gives 1. Data landing 512
    // bytes off is therefore noticed.
    for (u64 i = 0; i < n; i++) v[i] = (u8)((from + i) * 131 + ((from + i) >> 9));
    return v;
}

u32 stream_count_events(const std::vector<QuicEvent>& ev, u32 kind) {
    u32 n = 0;
    for (const QuicEvent& e : ev) n += e.kind == kind;
    return n;
}

}  // namespace

TEST(QuicStream, ids_follow_the_initiator_and_direction_and_respect_the_peer_limit) {
    ConnPair p;
    p.handshake();
    // Starts at a value no call here returns, so the first check proves that id 0 was really
    // written.
    u64 id = 99;
    // An id is four times the index plus two low bits: bit 0 is set for the server as initiator,
    // bit 1 for a unidirectional stream. The client's second bidirectional stream is therefore 4 *
    // 1 + 0 = 4.
    ASSERT_EQ(quic_conn_open_stream(p.client, 1, &id), 1);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(quic_conn_open_stream(p.client, 0, &id), 1);
    EXPECT_EQ(id, 2u);
    ASSERT_EQ(quic_conn_open_stream(p.server, 1, &id), 1);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(quic_conn_open_stream(p.server, 0, &id), 1);
    EXPECT_EQ(id, 3u);
    // The limit counts streams opened since the start. Stream 0 already used one, so index 1 still
    // fits and index 2 is refused.
    p.client->peer_max_streams[0] = 2;
    EXPECT_EQ(quic_conn_open_stream(p.client, 1, &id), 1);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(quic_conn_open_stream(p.client, 1, &id), 0) << "the peer allows two bidirectional streams";
}

TEST(QuicStream, peer_frames_open_streams_in_order_and_break_limits_with_their_codes) {
    struct Case {
        const char* what;
        u64 id;
        u64 close_error;  // 0: stays open
        u32 opened;
    };
    // Opening an index also opens the lower ones of its type: id 12 is index 3, giving four
    // events. A limit of 128 allows indexes 0 to 127, so id 512, index 128, is the first one
    // beyond it.
    const Case cases[] = {
        {"client bidirectional index 3 opens 0..3", 12, 0, 4},
        {"client unidirectional index 0", 2, 0, 1},
        {"index at our limit of 128", 128 * 4, QUIC_ERR_STREAM_LIMIT, 0},
        {"a server stream the server never opened", 1, QUIC_ERR_STREAM_STATE, 0},
        {"data on a server unidirectional stream", 3, QUIC_ERR_STREAM_STATE, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnPair p;
        p.handshake();
        // Throws away the events of the handshake, so the counts below belong to this one frame.
        conn_test_events(p.server);
        p.send(p.client, stream_frame(k.id, 0, {1, 2, 3}, 0));
        std::vector<QuicEvent> ev = conn_test_events(p.server);
        EXPECT_EQ(stream_count_events(ev, QUIC_EV_STREAM_OPENED), k.opened);
        if (k.close_error) {
            EXPECT_EQ(p.server->state, QUIC_CONN_CLOSING);
            EXPECT_EQ(p.server->close_error, k.close_error);
        } else {
            EXPECT_EQ(p.server->state, QUIC_CONN_OPEN);
            // Of the streams opened, only the one that received data is reported readable.
            EXPECT_EQ(stream_count_events(ev, QUIC_EV_STREAM_READABLE), 1u);
            u8 buf[8];
            // Starts at 1 so that the read has to clear it, not merely leave it alone.
            int fin = 1;
            EXPECT_EQ(quic_stream_read(p.server, k.id, buf, sizeof buf, &fin), 3u);
            EXPECT_EQ(fin, 0);
        }
    }
}

TEST(QuicStream, final_sizes_and_scattered_ranges_close_the_connection) {
    struct Case {
        const char* what;
        std::vector<std::vector<u8>> frames;
        u64 close_error;
    };
    std::vector<u8> twenty(20, 7), hundred(100, 7);
    std::vector<u8> over_limit_frames;
    // The initial stream window is 1048576 bytes, covering offsets up to 1048575, so a single byte
    // at 1048576 already breaks it. An identical FIN passes because the final size stays 20, as
    // retransmission requires.
    const Case cases[] = {
        {"FIN at 100 after bytes up to 120", {stream_frame(0, 100, twenty, 0), stream_frame(0, 0, hundred, 1)},
         QUIC_ERR_FINAL_SIZE},
        {"a second FIN elsewhere", {stream_frame(0, 0, twenty, 1), stream_frame(0, 0, std::vector<u8>(10, 1), 1)},
         QUIC_ERR_FINAL_SIZE},
        {"data past the final size", {stream_frame(0, 0, twenty, 1), stream_frame(0, 20, {1}, 0)},
         QUIC_ERR_FINAL_SIZE},
        {"beyond the stream window", {stream_frame(0, 1048576, {1}, 0)}, QUIC_ERR_FLOW_CONTROL},
        {"a repeated FIN is fine", {stream_frame(0, 0, twenty, 1), stream_frame(0, 0, twenty, 1)}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnPair p;
        p.handshake();
        for (const std::vector<u8>& f : k.frames) p.send(p.client, f);
        EXPECT_EQ(p.server->close_error, k.close_error);
        EXPECT_EQ(p.server->state, k.close_error ? QUIC_CONN_CLOSING : QUIC_CONN_OPEN);
    }
    // One-byte pieces with one-byte gaps: the stream gives up past its range cap.
    ConnPair p;
    p.handshake();
    for (u64 i = 0; i <= QUIC_STREAM_RANGES_MAX && p.server->state == QUIC_CONN_OPEN; i += 16) {
        std::vector<u8> frames;
        for (u64 j = i; j < i + 16; j++) {
            // Offsets 1, 3, 5 and so on never touch, so each byte remains a range of its own and
            // none can be merged. Sixteen frames share a packet, and the loop ends as soon as the
            // server closes.
            std::vector<u8> one = stream_frame(0, 2 * j + 1, {9}, 0);
            frames.insert(frames.end(), one.begin(), one.end());
        }
        p.send(p.client, frames);
    }
    EXPECT_EQ(p.server->state, QUIC_CONN_CLOSING);
    EXPECT_EQ(p.server->close_error, (u64)QUIC_ERR_PROTOCOL_VIOLATION);
}

TEST(QuicStream, send_buffer_credit_and_final_reads_follow_the_windows) {
    ConnPair p;
    p.handshake();
    QuicConn* c = p.client;
    u64 id;
    ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
    QuicStream* s = (QuicStream*)quic_map_get(&c->streams, id);
    std::vector<u8> big(1048000, 1);
    EXPECT_EQ(quic_stream_write(c, id, big.data(), (u32)big.size(), 0), 1048000u);
    std::vector<u8> more(1000, 2);
    // The send buffer holds 1048576 bytes, of which 1048000 are taken, so 576 of these 1000 fit.
    // The FIN is not queued with a partial write, as it would then mark the wrong end; the caller
    // offers it again with the rest.
    EXPECT_EQ(quic_stream_write(c, id, more.data(), 1000, 1), 576u);
    EXPECT_EQ(s->fin_queued, 0u);
    EXPECT_EQ(s->send_cap, 1048576u);

    // Receive credit: the server reads a client stream of 600000 bytes in pieces.
    QuicConn* srv = p.server;
    std::vector<u8> data = stream_pattern(600000);
    for (u64 at = 0; at < data.size(); at += 1000) {
        std::vector<u8> piece(data.begin() + at, data.begin() + at + 1000);
        // Frames are written by hand for stream 4, past the client's own stream code, so only the
        // server's receive side is under test.
        p.send(c, stream_frame(4, at, piece, at + 1000 == data.size()));
    }
    ASSERT_EQ(srv->state, QUIC_CONN_OPEN);
    QuicStream* r = (QuicStream*)quic_map_get(&srv->streams, 4);
    ASSERT_NE(r, nullptr);
    std::vector<u8> got(600000);
    int fin = 0;
    EXPECT_EQ(quic_stream_read(srv, 4, got.data(), 524288, &fin), 524288u);
    EXPECT_EQ(r->max_stream_data_pending, 0u) << "exactly half the window left: no update yet";
    EXPECT_EQ(quic_stream_read(srv, 4, got.data() + 524288, 1, &fin), 1u);
    EXPECT_EQ(r->max_stream_data_pending, 1u);
    // A new limit is the amount read plus a full window: 524289 + 1048576 = 1572865. It was due
    // once less than half the window was left, which took one byte more than the first read.
    EXPECT_EQ(r->recv_limit, 524289u + 1048576);
    EXPECT_EQ(quic_stream_read(srv, 4, got.data() + 524289, 600000, &fin), 600000u - 524289);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(got, data);
    // The stream finished on the receive side but its own send side is still open.
    ASSERT_NE(quic_map_get(&srv->streams, 4), nullptr);
    // A finished stream that still exists returns 0 bytes and repeats the FIN, so a caller can
    // tell the end from a wait for more data.
    EXPECT_EQ(quic_stream_read(srv, 4, got.data(), 10, &fin), 0u);
    EXPECT_EQ(fin, 1);
}

TEST(QuicStream, max_streams_rises_after_half_the_initial_limit_finished) {
    ConnPair p;
    p.handshake();
    QuicConn* srv = p.server;
    for (u64 i = 0; i < 64; i++) {
        u64 id = 4 * i + 2;  // client unidirectional: no send side on the server
        p.send(p.client, stream_frame(id, 0, {1}, 1));
        u8 b;
        int fin;
        quic_stream_read(srv, id, &b, 1, &fin);
        EXPECT_EQ(fin, 1);
        // After i = 62, 63 streams have finished, one short of half the limit of 128. The 64th
        // raises the limit to 64 + 128 = 192.
        if (i == 62) {
            EXPECT_EQ(srv->max_streams_pending[1], 0u);
        }
    }
    EXPECT_EQ(srv->max_streams_pending[1], 1u);
    EXPECT_EQ(srv->max_streams[1], 192u);
    EXPECT_EQ(srv->streams.count, 0u) << "finished streams are freed";
}

TEST(QuicStream, frames_split_at_16383_bytes_and_acknowledged_losses_are_not_resent) {
    ConnLink link;
    link.connect();
    ASSERT_TRUE(link.run(2000000, [&] { return link.open(); }));
    ASSERT_TRUE(link.run(2000000, [&] { return link.wire.empty(); }));
    QuicConn* c = link.client;
    u64 id;
    ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
    std::vector<u8> data = stream_pattern(20000);
    ASSERT_EQ(quic_stream_write(c, id, data.data(), 20000, 1), 20000u);
    QuicSpace* s = &c->spaces[2];
    u64 first = s->frames_end;
    // Far larger than a datagram, so both frames fit and the split comes from the frame length
    // limit, not from lack of room. 16383 is the largest value a two-byte variable-length integer
    // holds.
    std::vector<u8> big(40000);
    QuicBuilder b = {};
    b.space = 2;
    quic_wr_init(&b.w, big.data(), (u32)big.size());
    quic_conn_write_streams(c, &b);
    ASSERT_EQ(s->frames_end - first, 2u);
    // `frames_end` is a running count, so it is reduced by the ring's capacity to find the slot.
    // The two records cover 16383 and 3617 bytes, and only the last carries the FIN.
    const QuicFrameRecord* r0 = &s->frames[first % s->frames_cap];
    const QuicFrameRecord* r1 = &s->frames[(first + 1) % s->frames_cap];
    EXPECT_EQ(r0->length, 16383u);
    EXPECT_EQ(r0->fin, 0u);
    EXPECT_EQ(r1->offset, 16383u);
    EXPECT_EQ(r1->length, 20000u - 16383);
    EXPECT_EQ(r1->fin, 1u);
    QuicStream* st = (QuicStream*)quic_map_get(&c->streams, id);
    // Acknowledge [1000, 3000), then lose [0, 5000): only the unacknowledged parts come back.
    quic_stream_on_acked(c, st, 1000, 2000, 0);
    quic_stream_on_lost(c, st, 0, 5000, 0);
    ASSERT_EQ(st->retransmit.count, 2u);
    // Ranges are stored flat as start and end pairs with the end excluded, so these four values
    // are [0, 1000) and [3000, 5000).
    EXPECT_EQ(st->retransmit.ranges[0], 0u);
    EXPECT_EQ(st->retransmit.ranges[1], 1000u);
    EXPECT_EQ(st->retransmit.ranges[2], 3000u);
    EXPECT_EQ(st->retransmit.ranges[3], 5000u);
    quic_stream_on_acked(c, st, 0, 1000, 0);
    // Acknowledging [0, 1000) joins the earlier [1000, 3000), so the base moves over both at once
    // and only [3000, 5000) remains to be sent again.
    EXPECT_EQ(st->send_base, 3000u);
    ASSERT_EQ(st->retransmit.count, 1u);
    EXPECT_EQ(st->retransmit.ranges[0], 3000u);
}

TEST(QuicStream, transfers_arrive_whole_over_a_faulty_link) {
    struct Case {
        const char* what;
        LinkFault fault;
        u32 cc_mode;
        int key_update;
        u64 bound_s;  // virtual seconds
    };
    const Case cases[] = {
        {"clean, cubic", {0, 0, 0}, QUIC_CC_CUBIC, 0, 2},
        {"clean, rate", {0, 0, 0}, QUIC_CC_RATE, 0, 2},
        {"5% loss", {5, 0, 0}, QUIC_CC_CUBIC, 0, 20},
        {"20% loss", {20, 0, 0}, QUIC_CC_CUBIC, 0, 90},
        {"20% loss, rate", {20, 0, 0}, QUIC_CC_RATE, 0, 90},
        {"reordering", {0, 30, 0}, QUIC_CC_CUBIC, 0, 20},
        {"duplication", {0, 0, 30}, QUIC_CC_CUBIC, 0, 20},
        {"key update mid-transfer", {2, 10, 0}, QUIC_CC_CUBIC, 1, 20},
    };
    // 3145728 bytes, three times the stream window and send buffer, so the transfer can complete
    // only if credit updates and acknowledgements keep making room.
    const u32 total = 3u << 20;
    std::vector<u8> data = stream_pattern(total);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnLink link;
        link.fault = k.fault;
        link.client_config.cc_mode = link.server_config.cc_mode = k.cc_mode;
        link.client_config.cc_max_rate = link.server_config.cc_max_rate = 100000000;
        link.connect();
        ASSERT_TRUE(link.run(60000000, [&] { return link.open(); }));
        QuicConn* c = link.client;
        u64 id;
        ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
        u32 written = 0;
        std::vector<u8> got;
        std::vector<u8> buf(65536);
        int fin = 0, updated = 0;
        // Taken after the handshake, so the time bound covers the transfer alone.
        u64 start = link.now;
        bool done = link.run(120000000, [&] {
            if (written < total) {
                // The FIN is requested with each write but takes effect only with the one that
                // accepts all remaining bytes.
                written += quic_stream_write(c, id, data.data() + written, total - written, 1);
            }
            u32 n;
            // Reading is what earns the sender new credit, so the stream is emptied on each turn.
            // It stops at the FIN.
            while (!fin && (n = quic_stream_read(link.server, id, buf.data(), (u32)buf.size(), &fin)) != 0) {
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            // `updated` keeps the call's result, so an update that is turned down is tried again
            // on a later turn, and a successful one is not repeated.
            if (k.key_update && !updated && got.size() > total / 2) updated = quic_conn_key_update(c);
            return fin != 0;
        });
        ASSERT_TRUE(done) << "received " << got.size() << " of " << total;
        EXPECT_TRUE(got == data);
        EXPECT_EQ(link.client->state, QUIC_CONN_OPEN);
        EXPECT_EQ(link.server->state, QUIC_CONN_OPEN);
        if (k.key_update) {
            EXPECT_EQ(updated, 1);
            // The client started the update; the server's counter shows that it followed to the
            // new keys.
            EXPECT_GE(link.server->key_updates, 1u);
        }
        // A 10 ms one-way link: the virtual time stays within a bound however the faults fall.
        EXPECT_LT(link.now - start, k.bound_s * 1000000) << "took " << (link.now - start) << " us";
    }
}
