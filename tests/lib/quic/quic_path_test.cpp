// Connection ids and paths: NEW_CONNECTION_ID and RETIRE_CONNECTION_ID rules through the receive
// path, path validation, NAT rebinding and migration of the client, and the validation timeout.
#include <gtest/gtest.h>

#include <vector>

#include "lib/quic/quic_stream.h"
#include "quic_link_util.h"

namespace {

std::vector<u8> path_new_cid(u64 seq, u64 prior, u8 id_byte, u8 token_byte) {
    QuicFrame f = {};
    f.type = QUIC_FRAME_NEW_CONNECTION_ID;
    f.v[0] = seq;
    f.v[1] = prior;
    f.cid.len = 8;
    memset(f.cid.id, id_byte, 8);
    memset(f.token, token_byte, 16);
    return conn_test_frame(f);
}

std::vector<u8> path_retire_cid(u64 seq) {
    QuicFrame f = {};
    f.type = QUIC_FRAME_RETIRE_CONNECTION_ID;
    f.v[0] = seq;
    return conn_test_frame(f);
}

}  // namespace

TEST(QuicPath, new_connection_ids_follow_the_rules_of_sequence_limit_and_retire_prior_to) {
    struct Case {
        const char* what;
        std::vector<std::vector<u8>> frames;
        u64 close_error;
    };
    std::vector<std::vector<u8>> nine;
    for (u64 i = 1; i <= 8; i++) nine.push_back(path_new_cid(i, 0, (u8)(0x10 + i), (u8)i));
    // Eight in use, then a ninth whose Retire Prior To leaves eight or fewer active.
    std::vector<std::vector<u8>> rotate_one(nine.begin(), nine.end() - 1), rotate_all(rotate_one);
    rotate_one.push_back(path_new_cid(8, 1, 0x18, 8));
    rotate_all.push_back(path_new_cid(8, 8, 0x18, 8));
    const Case cases[] = {
        {"a repeat is accepted", {path_new_cid(1, 0, 0x11, 1), path_new_cid(1, 0, 0x11, 1)}, 0},
        {"the same sequence with another token", {path_new_cid(1, 0, 0x11, 1), path_new_cid(1, 0, 0x11, 2)},
         QUIC_ERR_PROTOCOL_VIOLATION},
        {"the same id under another sequence", {path_new_cid(1, 0, 0x11, 1), path_new_cid(2, 0, 0x11, 2)},
         QUIC_ERR_PROTOCOL_VIOLATION},
        {"a ninth id while eight are in use", nine, QUIC_ERR_CONNECTION_ID_LIMIT},
        {"a ninth id that retires the first of eight", rotate_one, 0},
        {"a ninth id that retires all eight", rotate_all, 0},
        {"retiring an id the client never issued", {path_retire_cid(20)}, QUIC_ERR_PROTOCOL_VIOLATION},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnPair p;
        p.handshake();
        for (const std::vector<u8>& f : k.frames) p.send(p.server, f);
        EXPECT_EQ(p.client->close_error, k.close_error);
    }
    // Retire Prior To 5 retires the ids below it and moves off the one in use.
    ConnPair p;
    p.handshake();
    for (u64 i = 1; i <= 6; i++) p.send(p.server, path_new_cid(i, i == 6 ? 5 : 0, (u8)(0x10 + i), (u8)i));
    QuicConn* c = p.client;
    ASSERT_EQ(c->state, QUIC_CONN_OPEN);
    EXPECT_EQ(c->peer_retire_prior_to, 5u);
    EXPECT_GE(quic_conn_dcid(c)->id[0], 0x15);
    u32 retiring = 0;
    for (const QuicPeerCid& r : c->peer_cids) retiring += r.retire;
    EXPECT_EQ(retiring, 5u) << "sequences 0 to 4";
    EXPECT_EQ(c->cid_frames_pending, 1u);
    // The client sends them: five RETIRE_CONNECTION_ID records in its next packet.
    std::vector<u8> buf(1500);
    u32 eliciting;
    u64 first = c->spaces[2].frames_end;
    c->now = p.now;
    ASSERT_GT(quic_conn_build_packet(c, 2, buf.data(), 1500, 1, 0, 0, &eliciting), 0u);
    u32 retires = 0;
    for (u64 i = first; i < c->spaces[2].frames_end; i++) {
        retires += c->spaces[2].frames[i % c->spaces[2].frames_cap].kind == QUIC_FR_RETIRE_CONNECTION_ID;
    }
    EXPECT_EQ(retires, 5u);
    EXPECT_EQ(c->cid_frames_pending, 0u);
}

TEST(QuicPath, a_zero_length_peer_id_refuses_new_ids_and_retiring_the_carrying_id_is_refused) {
    ConnPair p;
    p.server_config.zero_cid = 1;
    p.handshake();
    ASSERT_EQ(quic_conn_dcid(p.client)->len, 0u);
    p.send(p.server, path_new_cid(1, 0, 0x22, 2));
    EXPECT_EQ(p.client->close_error, (u64)QUIC_ERR_PROTOCOL_VIOLATION);

    ConnPair q;
    q.handshake();
    // The client's packets go to the server's id of sequence 0: retiring it there is refused.
    q.send(q.client, path_retire_cid(0));
    EXPECT_EQ(q.server->close_error, (u64)QUIC_ERR_PROTOCOL_VIOLATION);
}

TEST(QuicPath, the_server_follows_a_rebinding_and_a_migration_and_validates_the_new_path) {
    struct Case {
        const char* what;
        u8 last_byte;
        u16 port;
        int keeps_congestion_state;
    };
    const Case cases[] = {
        {"NAT rebinding (new port)", 1, 40001, 1},
        {"new address", 9, 40000, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnLink link;
        link.connect();
        ASSERT_TRUE(link.run(2000000, [&] { return link.open(); }));
        QuicConn* c = link.client;
        QuicConn* s = link.server;
        u64 id;
        ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
        std::vector<u8> data(400000, 5);
        u32 written = 0;
        u64 got = 0;
        std::vector<u8> buf(65536);
        int fin = 0;
        auto pump = [&] {
            if (written < data.size()) written += quic_stream_write(c, id, data.data() + written, (u32)(data.size() - written), 1);
            u32 n;
            while (!fin && (n = quic_stream_read(s, id, buf.data(), (u32)buf.size(), &fin)) != 0) got += n;
            return fin != 0;
        };
        ASSERT_TRUE(link.run(5000000, [&] { pump(); return got > 100000; }));
        u32 rtt_samples = s->rtt.has_sample;
        conn_test_events(s);
        link.client_addr = conn_test_address(k.last_byte, k.port);
        ASSERT_TRUE(link.run(30000000, pump))
            << "got " << got << " validated " << s->path.validated << " armed " << s->path.challenge_armed
            << " due " << s->path.challenge_due << " rcvd " << s->path.bytes_rcvd << " sent " << s->path.bytes_sent
            << " client state " << c->state << " server state " << s->state << " flight " << c->cc.bytes_in_flight
            << "/" << c->cc.cwnd << " resp " << c->path.response_due << " dropped c " << c->packets_dropped << " s "
            << s->packets_dropped;
        EXPECT_EQ(got, data.size());
        EXPECT_EQ(s->path.addr.port, k.port);
        EXPECT_EQ(s->path.addr.address[3], k.last_byte);
        EXPECT_EQ(s->path.validated, 1u) << "the client answered the PATH_CHALLENGE";
        EXPECT_EQ(s->path.challenge_armed, 0u);
        EXPECT_EQ(s->prev_path.addr.port, 40000);
        std::vector<QuicEvent> ev = conn_test_events(s);
        u32 changed = 0;
        for (const QuicEvent& e : ev) changed += e.kind == QUIC_EV_PATH_CHANGED;
        EXPECT_EQ(changed, 1u);
        ASSERT_EQ(rtt_samples, 1u);
        if (k.keeps_congestion_state) {
            EXPECT_LT(s->rtt.smoothed_rtt, 100000u) << "the RTT estimate survived the rebinding";
        } else {
            EXPECT_EQ(s->prev_path.addr.address[3], 1);
        }
    }
}

TEST(QuicPath, an_unanswered_challenge_reverts_to_the_validated_previous_path) {
    ConnPair p;
    p.handshake();
    QuicConn* s = p.server;
    ASSERT_EQ(s->path.validated, 1u);
    OsNetAddress elsewhere = conn_test_address(7, 5555);
    quic_path_migrate(s, 0, &elsewhere, 1200, p.now);
    EXPECT_EQ(s->path.challenge_due, 1u);
    EXPECT_EQ(s->path.validated, 0u);
    u64 deadline = p.now + std::max<u64>(3 * quic_conn_pto(s), 1998000);
    EXPECT_EQ(s->path.challenge_deadline, deadline);
    EXPECT_LE(quic_conn_next_timeout(s), deadline);
    quic_conn_on_timeout(s, deadline - 1);
    EXPECT_EQ(s->path.addr.port, 5555);
    quic_conn_on_timeout(s, deadline);
    EXPECT_EQ(s->path.addr.port, p.client_addr.port);
    EXPECT_EQ(s->path.validated, 1u);
    EXPECT_EQ(s->state, QUIC_CONN_OPEN);
    // Without a validated previous path the connection closes with NO_VIABLE_PATH.
    s->prev_path.validated = 0;
    quic_path_migrate(s, 0, &elsewhere, 1200, p.now);
    s->prev_path.validated = 0;
    quic_conn_on_timeout(s, s->path.challenge_deadline);
    EXPECT_EQ(s->state, QUIC_CONN_CLOSING);
    EXPECT_EQ(s->close_error, 0x10u);
}

// A second move before the first new address answered keeps the last validated path to fall
// back on: the unanswered challenge returns the server there instead of closing.
TEST(QuicPath, moving_again_before_validation_keeps_the_last_validated_path) {
    ConnPair p;
    p.handshake();
    QuicConn* s = p.server;
    OsNetAddress elsewhere = conn_test_address(7, 5555), further = conn_test_address(8, 6666);
    quic_path_migrate(s, 0, &elsewhere, 1200, p.now);
    quic_path_migrate(s, 0, &further, 1200, p.now + 1000);
    EXPECT_EQ(s->path.addr.port, 6666);
    EXPECT_EQ(s->prev_path.addr.port, p.client_addr.port);
    EXPECT_EQ(s->prev_path.validated, 1u);
    quic_conn_on_timeout(s, s->path.challenge_deadline);
    EXPECT_EQ(s->state, QUIC_CONN_OPEN);
    EXPECT_EQ(s->path.addr.port, p.client_addr.port);
    EXPECT_EQ(s->path.validated, 1u);
}

TEST(QuicPath, a_repeated_new_connection_id_does_not_bring_back_an_id_retired_on_migration) {
    // The repeat arrives while the RETIRE_CONNECTION_ID frames are out, or after the client
    // acknowledged them and the server dropped the records of ids 0 and 1.
    for (int acked = 0; acked <= 1; acked++) {
        SCOPED_TRACE(acked ? "retirement acknowledged" : "retirement outstanding");
        ConnPair p;
        p.handshake();
        QuicConn* s = p.server;
        for (u64 seq = 1; seq <= 3; seq++) p.send(p.client, path_new_cid(seq, 0, (u8)(0x40 + seq), (u8)seq));
        // Two migrations move the server to the client's id 2 and retire ids 0 and 1.
        OsNetAddress elsewhere = conn_test_address(7, 5555), further = conn_test_address(8, 6666);
        quic_path_migrate(s, 0, &elsewhere, 1200, p.now);
        quic_path_migrate(s, 0, &further, 1200, p.now);
        ASSERT_EQ(quic_conn_dcid(s)->id[0], 0x42);
        std::vector<u8> buf(1500);
        u32 eliciting;
        s->now = p.now;
        ASSERT_GT(quic_conn_build_packet(s, 2, buf.data(), 1500, 1, 0, 0, &eliciting), 0u);
        ASSERT_EQ(s->cid_frames_pending, 0u);
        if (acked) {
            QuicFrame ack = {};
            ack.type = QUIC_FRAME_ACK;
            ack.v[0] = s->spaces[2].next_pn - 1;
            p.send(p.client, conn_test_frame(ack));
            for (const QuicPeerCid& r : s->peer_cids) ASSERT_FALSE(r.cid.len && r.seq < 2) << "record kept";
        }
        // The client repeats its NEW_CONNECTION_ID for id 1 (its copy looked lost).
        p.send(p.client, path_new_cid(1, 0, 0x41, 1));
        EXPECT_EQ(s->state, QUIC_CONN_OPEN);
        for (const QuicPeerCid& r : s->peer_cids) {
            EXPECT_FALSE(r.in_use && r.seq < 2) << "id " << r.seq << " was retired";
        }
        // Further migrations must not move to them either.
        OsNetAddress third = conn_test_address(9, 7777), fourth = conn_test_address(10, 8888);
        quic_path_migrate(s, 0, &third, 1200, p.now);
        EXPECT_EQ(quic_conn_dcid(s)->id[0], 0x43);
        quic_path_migrate(s, 0, &fourth, 1200, p.now);
        EXPECT_EQ(quic_conn_dcid(s)->id[0], 0x43) << "no unused id is left";
    }
}

TEST(QuicPath, ids_retired_far_apart_keep_a_late_id_below_them_out_of_use) {
    ConnPair p;
    p.handshake();
    QuicConn* s = p.server;
    p.send(p.client, path_new_cid(1, 0, 0x51, 1));
    p.send(p.client, path_new_cid(70, 0, 0x52, 2));
    p.send(p.client, path_new_cid(71, 0, 0x53, 3));
    // Three migrations retire ids 0, 1 and 70 while 2 to 69 have not arrived yet.
    for (u16 port = 5001; port <= 5003; port++) {
        OsNetAddress elsewhere = conn_test_address(7, port);
        quic_path_migrate(s, 0, &elsewhere, 1200, p.now);
    }
    ASSERT_EQ(quic_conn_dcid(s)->id[0], 0x53);
    // Id 5 arrives late, below the ids tracked one by one: it is retired at once. Id 10 is usable.
    p.send(p.client, path_new_cid(5, 0, 0x54, 4));
    p.send(p.client, path_new_cid(10, 0, 0x55, 5));
    ASSERT_EQ(s->state, QUIC_CONN_OPEN);
    const QuicPeerCid *late = nullptr, *usable = nullptr;
    for (const QuicPeerCid& r : s->peer_cids) {
        if (r.cid.len && r.seq == 5) late = &r;
        if (r.cid.len && r.seq == 10) usable = &r;
    }
    ASSERT_TRUE(late && usable);
    EXPECT_EQ(late->in_use, 0u);
    EXPECT_EQ(late->retire, 1u);
    EXPECT_EQ(usable->in_use, 1u);
    EXPECT_EQ(s->cid_frames_pending, 1u);
}

namespace {

// Sends the client's next 1-RTT packet and counts the RETIRE_CONNECTION_ID frames for `seq` in it;
// with `acked` the server then acknowledges every packet of the client so far.
u32 path_retires_sent(ConnPair& p, u64 seq, int acked) {
    QuicConn* c = p.client;
    std::vector<u8> buf(1500);
    u32 eliciting;
    u64 first = c->spaces[2].frames_end;
    c->now = p.now;
    quic_conn_build_packet(c, 2, buf.data(), 1500, 1, 0, 0, &eliciting);
    u32 n = 0;
    for (u64 i = first; i < c->spaces[2].frames_end; i++) {
        const QuicFrameRecord& r = c->spaces[2].frames[i % c->spaces[2].frames_cap];
        n += r.kind == QUIC_FR_RETIRE_CONNECTION_ID && r.id == seq;
    }
    if (acked) {
        QuicFrame ack = {};
        ack.type = QUIC_FRAME_ACK;
        ack.v[0] = c->spaces[2].next_pn - 1;
        ack.v[3] = ack.v[0];
        p.send(p.server, conn_test_frame(ack));
    }
    return n;
}

}  // namespace

TEST(QuicPath, a_late_id_below_the_retired_ones_is_retired_once_however_often_it_repeats) {
    struct Case {
        const char* what;
        std::vector<std::vector<u8>> frames;
    };
    const Case cases[] = {
        {"below Retire Prior To", {path_new_cid(1, 0, 0x61, 1), path_new_cid(20, 20, 0x62, 2)}},
        // Retiring 0 and then 70 moves the window of sequences tracked one by one past 5.
        {"passed over by retirements far apart", {path_new_cid(70, 70, 0x61, 1), path_new_cid(140, 140, 0x62, 2)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnPair p;
        p.handshake();
        for (const std::vector<u8>& f : k.frames) p.send(p.server, f);
        ASSERT_EQ(p.client->state, QUIC_CONN_OPEN);
        path_retires_sent(p, 5, 1);
        // Id 5 arrives late and is retired; its repeats come while the retirement is out and
        // after it was acknowledged, more often than there are records.
        std::vector<u8> late = path_new_cid(5, 0, 0x65, 5);
        p.send(p.server, late);
        EXPECT_EQ(path_retires_sent(p, 5, 0), 1u);
        for (int i = 0; i < 20; i++) p.send(p.server, late);
        ASSERT_EQ(p.client->close_error, 0u) << "repeated while the retirement is out";
        EXPECT_EQ(path_retires_sent(p, 5, 1), 0u);
        for (int i = 0; i < 20; i++) p.send(p.server, late);
        ASSERT_EQ(p.client->close_error, 0u) << "repeated after the retirement was acknowledged";
        EXPECT_EQ(path_retires_sent(p, 5, 1), 0u) << "id 5 is retired once";
        EXPECT_EQ(p.client->cid_frames_pending, 0u);
        for (const QuicPeerCid& r : p.client->peer_cids) EXPECT_FALSE(r.cid.len && r.seq == 5);
    }
}
