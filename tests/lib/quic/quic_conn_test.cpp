// The connection's lifecycle between two real QuicConn records in memory: the handshake over
// protected Initial, Handshake and 1-RTT packets, closing and draining, the idle timeout, events,
// key phases, held packets, Version Negotiation, Retry and stateless resets.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "quic_link_util.h"

namespace {

std::vector<u8> conn_close_frame(u64 code, const char* reason) {
    QuicFrame f = {};
    f.type = QUIC_FRAME_CONNECTION_CLOSE_APP;
    f.v[0] = code;
    f.data = (const u8*)reason;
    f.len = (u32)strlen(reason);
    return conn_test_frame(f);
}

const std::vector<u8> k_ping = {(u8)QUIC_FRAME_PING};

}  // namespace

TEST(QuicConn, handshake_between_two_connections_opens_both) {
    ConnPair p;
    p.handshake();
    ASSERT_EQ(p.client->state, QUIC_CONN_OPEN);
    ASSERT_EQ(p.server->state, QUIC_CONN_OPEN);
    EXPECT_EQ(p.server->handshake_confirmed, 1u);
    EXPECT_EQ(p.client->handshake_confirmed, 1u);  // HANDSHAKE_DONE arrived
    EXPECT_EQ(p.server->spaces[1].discarded, 1u);
    EXPECT_EQ(p.client->spaces[1].discarded, 1u);
    EXPECT_EQ(p.server->spaces[0].discarded, 1u);  // the first Handshake packet validated the client
    EXPECT_EQ(p.client->peer_params_applied, 1u);
    EXPECT_EQ(p.server->peer_params_applied, 1u);
    EXPECT_EQ(p.client->peer_cids[0].cid.len, 8u);  // the server's own id replaced the random one
    EXPECT_EQ(p.client->peer_cids[0].has_token, 1u);
    EXPECT_EQ(p.client->peer_max_data, 16777216u);
    EXPECT_EQ(p.client->idle_timeout, 30000000u);
    for (QuicConn* c : {p.client, p.server}) {
        std::vector<QuicEvent> ev = conn_test_events(c);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, (u32)QUIC_EV_HANDSHAKE_DONE);
    }
    // Local ids up to the peer's limit were issued and await announcement.
    EXPECT_EQ(p.client->local_cids[7].active, 1u);
    EXPECT_EQ(p.client->cid_frames_pending, 1u);
    // 1-RTT data flows both ways.
    u64 before = p.server->packets_received;
    p.send(p.client, k_ping);
    EXPECT_EQ(p.server->packets_received, before + 1);
    // One ack-eliciting packet waits for the ack delay, the second is acknowledged at once.
    EXPECT_EQ(p.server->spaces[2].ack_now, 0u);
    EXPECT_EQ(p.server->spaces[2].ack_deadline, p.now + 25000);
    p.send(p.client, k_ping);
    EXPECT_EQ(p.server->spaces[2].ack_now, 1u);
}

TEST(QuicConn, application_close_reason_budget_and_deadline) {
    ConnPair p;
    p.handshake();
    conn_test_events(p.client);
    std::string reason(100, 'r');
    quic_conn_close(p.client, 77, reason.c_str());
    EXPECT_EQ(p.client->state, QUIC_CONN_CLOSING);
    EXPECT_EQ(p.client->close_reason_len, 64u);
    EXPECT_EQ(quic_conn_next_timeout(p.client), p.client->close_deadline);
    EXPECT_EQ(p.client->close_deadline, p.client->now + 3 * quic_conn_pto(p.client));
    quic_conn_close(p.client, 78, nullptr);  // already closing: nothing
    std::vector<QuicEvent> ev = conn_test_events(p.client);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, (u32)QUIC_EV_CLOSED);
    EXPECT_EQ(ev[0].code, 77u);
    EXPECT_EQ(ev[0].is_app, 1u);
    // A peer that keeps sending earns at most 8 more CONNECTION_CLOSE packets.
    u32 answers = 0;
    for (int i = 0; i < 12; i++) {
        p.client->close_send = 0;
        p.send(p.server, k_ping);
        answers += p.client->close_send;
    }
    EXPECT_EQ(answers, 8u);
    quic_conn_on_timeout(p.client, p.client->close_deadline);
    EXPECT_EQ(quic_conn_is_closed(p.client), 1);
    EXPECT_EQ(quic_conn_next_timeout(p.client), ~0ull);
}

TEST(QuicConn, peer_close_drains_with_its_reason_and_an_empty_reason_is_empty) {
    ConnPair p;
    p.handshake();
    conn_test_events(p.server);
    p.send(p.client, conn_close_frame(9, "bye"));
    EXPECT_EQ(p.server->state, QUIC_CONN_DRAINING);
    EXPECT_EQ(p.server->close_kind, (u32)QUIC_CLOSE_PEER);
    EXPECT_EQ(p.server->peer_error, 9u);
    EXPECT_EQ(p.server->peer_is_app, 1u);
    u32 len;
    const u8* r = quic_conn_peer_reason(p.server, &len);
    EXPECT_EQ(std::string((const char*)r, len), "bye");
    std::vector<QuicEvent> ev = conn_test_events(p.server);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].is_app, 1u);
    u64 before = p.server->packets_received;
    p.send(p.client, k_ping);  // draining: ignored
    EXPECT_EQ(p.server->packets_received, before);
    quic_conn_close(p.client, 1, nullptr);
    EXPECT_EQ(p.client->close_reason_len, 0u);
}

TEST(QuicConn, silent_peer_ends_at_the_idle_deadline_without_sending) {
    ConnPair p;
    p.start();
    QuicConn* c = p.client;
    conn_test_events(c);
    u64 deadline = c->last_activity + std::max<u64>(30000000, 3 * quic_conn_pto(c));
    // Probe timeouts come first, backing off; none of them restarts the idle timer.
    u32 probes = 0;
    while (quic_conn_next_timeout(c) < deadline && probes < 64) {
        quic_conn_on_timeout(c, quic_conn_next_timeout(c));
        probes++;
    }
    EXPECT_EQ(probes, 5u);  // after 1, 2, 4, 8 and 16 PTOs of 0.999 s; the sixth would come at 63 s
    EXPECT_EQ(quic_conn_next_timeout(c), deadline);
    quic_conn_on_timeout(c, deadline - 1);
    EXPECT_EQ(c->state, QUIC_CONN_HANDSHAKE);
    quic_conn_on_timeout(c, deadline);
    EXPECT_EQ(c->state, QUIC_CONN_CLOSED);
    EXPECT_EQ(c->close_kind, (u32)QUIC_CLOSE_IDLE);
    EXPECT_EQ(c->close_send, 0u);
    std::vector<QuicEvent> ev = conn_test_events(c);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, 0u);
}

TEST(QuicConn, event_ring_grows_in_order_folds_and_is_bounded) {
    ConnPair p;
    p.start();
    QuicConn* c = p.client;
    QuicEvent e = {99, 98, 97, 96};
    EXPECT_EQ(quic_conn_poll_event(c, &e), 0);
    EXPECT_EQ(e.kind, 99u);
    for (u32 i = 0; i < 33; i++) quic_conn_push_event(c, QUIC_EV_STREAM_OPENED, i, 0);
    EXPECT_EQ(c->event_cap, 64u);
    for (u32 i = 0; i < 33; i++) {
        ASSERT_EQ(quic_conn_poll_event(c, &e), 1);
        EXPECT_EQ(e.id, i);
    }
    // READABLE and WRITABLE of one stream are queued once until polled.
    for (int i = 0; i < 5; i++) {
        quic_conn_push_event(c, QUIC_EV_STREAM_READABLE, 4, 0);
        quic_conn_push_event(c, QUIC_EV_STREAM_WRITABLE, 4, 0);
    }
    EXPECT_EQ(c->event_count, 2u);
    conn_test_events(c);
    // An owner that never drains: the ring stops at its bound and the connection closes.
    for (u32 i = 0; i < QUIC_EVENT_RING_MAX + 10; i++) quic_conn_push_event(c, QUIC_EV_STREAM_OPENED, i, 0);
    EXPECT_LE(c->event_cap, QUIC_EVENT_RING_MAX);
    EXPECT_EQ(c->state, QUIC_CONN_CLOSING);
    EXPECT_EQ(c->close_error, (u64)QUIC_ERR_INTERNAL);
    std::vector<QuicEvent> ev = conn_test_events(c);
    EXPECT_EQ(ev.back().kind, (u32)QUIC_EV_CLOSED);
}

TEST(QuicConn, connection_id_length_rule) {
    struct Row {
        u32 cid_len;
        u64 zero_cid;
        u32 want;
    } rows[] = {{0, 0, 8}, {0, 1, 0}, {12, 1, 0}, {12, 0, 12}};
    for (const Row& r : rows) {
        TestArena arena;
        QuicConfig cfg;
        quic_config_default(&cfg);
        cfg.cid_len = r.cid_len;
        cfg.zero_cid = r.zero_cid;
        OsNetAddress a = conn_test_address(2, 443);
        QuicConn* c = quic_conn_connect(&cfg, arena.get(), tls_test_rng(), nullptr, &a, 0);
        EXPECT_EQ(c->config.cid_len, r.want);
        EXPECT_EQ(c->local_cids[0].cid.len, r.want);
        quic_conn_free(c);
    }
}

TEST(QuicConn, link_stats_and_controller_switch) {
    ConnPair p;
    p.client_config.cc_mode = QUIC_CC_RATE;
    p.client_config.cc_max_rate = 1250000;
    p.handshake();
    QuicLinkStats st;
    quic_conn_link_stats(p.client, p.now, 0, &st);
    EXPECT_EQ(st.established, 1u);
    EXPECT_EQ(st.pacing_rate, 1250000u);
    EXPECT_EQ(st.bw_mode, 0u);
    p.client->cc.bytes_in_flight = 5000;
    quic_conn_set_cc(p.client, QUIC_CC_CUBIC, 0, 0);
    EXPECT_EQ(p.client->cc.bytes_in_flight, 5000u);
    EXPECT_EQ(p.client->cc.cwnd, 12000u);
    quic_conn_link_stats(p.client, p.now, 0, &st);
    EXPECT_EQ(st.bw, 0u);
    EXPECT_EQ(st.pacing_rate, 2000000ull * 12000 / p.client->rtt.smoothed_rtt);
    quic_conn_app_limited(p.client);
    EXPECT_EQ(p.client->cc.app_limited_until, 5000u);
}

TEST(QuicConn, key_update_by_either_side_and_the_conflicting_update) {
    ConnPair p;
    p.handshake();
    std::vector<u8> late = conn_test_packet(p.client, 2, k_ping);  // old keys, sent before the update
    // The client updates; the server follows on the first packet of the new phase.
    ASSERT_EQ(quic_conn_key_update(p.client), 1);
    EXPECT_EQ(quic_conn_key_update(p.client), 0);  // one at a time
    p.send(p.client, k_ping);
    EXPECT_EQ(p.server->key_phase, 1u);
    EXPECT_EQ(p.server->key_updates, 1u);
    EXPECT_EQ(p.server->prev_rx_retained, 1u);
    u64 before = p.client->packets_received;
    p.send(p.server, k_ping);  // sealed with the server's new write keys
    EXPECT_EQ(p.client->packets_received, before + 1);
    // The late packet of the old phase has a lower number: previous keys, no new update.
    u64 received = p.server->packets_received;
    p.deliver(p.server, late);
    EXPECT_EQ(p.server->packets_received, received + 1);
    EXPECT_EQ(p.server->key_phase, 1u);
    EXPECT_EQ(p.server->key_updates, 1u);
    // An ACK of a packet sent with the new keys confirms the client's update.
    QuicFrame ack = {};
    ack.type = QUIC_FRAME_ACK;
    ack.v[0] = p.client->key_update_first_pn;
    p.send(p.server, conn_test_frame(ack));
    EXPECT_EQ(p.client->key_update_pending, 0u);
    // The previous keys go three probe timeouts later.
    quic_conn_on_timeout(p.server, p.server->prev_rx_discard);
    EXPECT_EQ(p.server->prev_rx_retained, 0u);
    EXPECT_EQ(p.server->prev_rx_keys.ready, 0u);
    // The server followed; it starts no update of its own before a packet it sent with the new
    // keys is acknowledged.
    EXPECT_EQ(quic_conn_key_update(p.server), 0);
    EXPECT_EQ(p.server->key_phase, 1u);
    ack.v[0] = p.server->key_update_first_pn;
    p.send(p.client, conn_test_frame(ack));
    EXPECT_EQ(quic_conn_key_update(p.server), 1);

    // The client updates again before anything it sent in the current phase was acknowledged:
    // after following the server's update, or after its own one that the server followed. The
    // server answers with KEY_UPDATE_ERROR either way.
    for (int server_starts = 1; server_starts >= 0; server_starts--) {
        SCOPED_TRACE(server_starts ? "the server started" : "the client started");
        ConnPair q;
        q.handshake();
        QuicConn* first = server_starts ? q.server : q.client;
        ASSERT_EQ(quic_conn_key_update(first), 1);
        q.send(first, k_ping);
        ASSERT_EQ(q.peer_of(first)->key_phase, 1u);
        q.send(q.client, k_ping);
        ASSERT_EQ(q.server->state, QUIC_CONN_OPEN);
        EXPECT_EQ(quic_conn_key_update(q.client), 0);  // nothing of the new phase acknowledged yet
        EXPECT_EQ(q.client->key_phase, 1u);
        // A peer that does not wait for that acknowledgment.
        q.client->key_update_pending = q.client->key_phase_unacked = 0;
        ASSERT_EQ(quic_conn_key_update(q.client), 1);
        q.send(q.client, k_ping);
        EXPECT_EQ(q.server->state, QUIC_CONN_CLOSING);
        EXPECT_EQ(q.server->close_error, (u64)QUIC_ERR_KEY_UPDATE);
        EXPECT_EQ(q.server->close_frame_type, 0u);
    }
}

// Both sides stream to each other and call for a key update whenever it may start; the other side
// joins in once it has followed the first update (or only ever follows). Every update waits for
// the acknowledgment of a packet of the phase before it, so neither sees two updates without
// confirmation in between.
TEST(QuicConn, both_sides_updating_keys_as_often_as_allowed_stay_connected) {
    struct Case {
        const char* what;
        int server_starts;
        int both;  // 0: the other side only follows
        LinkFault fault;
    };
    const Case cases[] = {
        {"the client starts", 0, 1, {0, 0, 0}},
        {"the server starts", 1, 1, {0, 0, 0}},
        {"only the client updates", 0, 0, {0, 0, 0}},
        {"only the server updates", 1, 0, {0, 0, 0}},
        // Lost and late ACKs: a side may update while its peer still waits for the ACK of its own.
        {"the client starts, lossy link", 0, 1, {5, 20, 5}},
        {"the server starts, lossy link", 1, 1, {5, 20, 5}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnLink link;
        link.fault = k.fault;
        link.connect();
        ASSERT_TRUE(link.run(60000000, [&] { return link.open(); }));
        QuicConn* side[2] = {k.server_starts ? link.server : link.client, k.server_starts ? link.client : link.server};
        u64 id[2];
        for (int i = 0; i < 2; i++) ASSERT_EQ(quic_conn_open_stream(side[i], 0, &id[i]), 1);
        const u8 chunk[400] = {};
        std::vector<u8> sink(65536);
        u64 updates[2] = {0, 0};
        link.run(10000000, [&] {
            for (int i = 0; i < 2; i++) {
                quic_stream_write(side[i], id[i], chunk, sizeof chunk, 0);
                int fin = 0;
                while (quic_stream_read(side[1 - i], id[i], sink.data(), (u32)sink.size(), &fin)) {
                }
                if (i == 0 || (k.both && side[1]->key_updates)) updates[i] += (u64)quic_conn_key_update(side[i]);
            }
            return updates[0] + updates[1] >= 100 || side[0]->state != QUIC_CONN_OPEN ||
                   side[1]->state != QUIC_CONN_OPEN;
        });
        EXPECT_EQ(side[0]->state, QUIC_CONN_OPEN) << side[0]->close_error;
        EXPECT_EQ(side[1]->state, QUIC_CONN_OPEN) << side[1]->close_error;
        EXPECT_GE(updates[0], 1u);
        EXPECT_GE(updates[0] + updates[1], 100u);
    }
}

TEST(QuicConn, server_holds_four_early_1rtt_packets_and_runs_them_after_the_handshake) {
    ConnPair p;
    p.start();
    // Server flight to the client: the client completes and has 1-RTT keys.
    for (const std::vector<u8>& d : p.flight(p.server)) p.deliver(p.client, d);
    ASSERT_EQ(p.client->tls.complete, 1u);
    std::vector<std::vector<u8>> finished = p.flight(p.client);
    for (int i = 0; i < 5; i++) p.send(p.client, k_ping);
    EXPECT_EQ(p.server->held_count, 4u);
    u64 dropped = p.server->packets_dropped;
    EXPECT_GE(dropped, 1u);
    u64 received = p.server->packets_received;
    for (const std::vector<u8>& d : finished) p.deliver(p.server, d);
    EXPECT_EQ(p.server->state, QUIC_CONN_OPEN);
    EXPECT_EQ(p.server->held_count, 0u);
    EXPECT_EQ(p.server->packets_received, received + finished.size() + 4);
}

TEST(QuicConn, version_negotiation_is_ignored_when_it_lists_version_one) {
    for (u32 listed : {QUIC_VERSION_1, 0x1a2a3a4au}) {
        ConnPair p;
        p.start();
        QuicConn* c = p.client;
        std::vector<u8> vn = {0x80, 0, 0, 0, 0};
        vn.push_back(c->local_cids[0].cid.len);
        vn.insert(vn.end(), c->local_cids[0].cid.id, c->local_cids[0].cid.id + c->local_cids[0].cid.len);
        vn.push_back(c->original_dcid.len);
        vn.insert(vn.end(), c->original_dcid.id, c->original_dcid.id + c->original_dcid.len);
        for (u32 v : {0xff00001du, listed}) {
            for (int i = 3; i >= 0; i--) vn.push_back((u8)(v >> (8 * i)));
        }
        conn_test_events(c);
        p.deliver(c, vn);
        if (listed == QUIC_VERSION_1) {
            EXPECT_EQ(c->state, QUIC_CONN_HANDSHAKE);
        } else {
            EXPECT_EQ(c->state, QUIC_CONN_CLOSED);
            EXPECT_EQ(c->close_kind, (u32)QUIC_CLOSE_VERSION);
            std::vector<QuicEvent> ev = conn_test_events(c);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].code, 2u);
        }
    }
}

namespace {

std::vector<u8> conn_retry(const QuicConn* c, const u8* scid, u32 scid_len, const std::string& token) {
    std::vector<u8> r = {0xF0, 0, 0, 0, 1};
    r.push_back(c->local_cids[0].cid.len);
    r.insert(r.end(), c->local_cids[0].cid.id, c->local_cids[0].cid.id + c->local_cids[0].cid.len);
    r.push_back((u8)scid_len);
    r.insert(r.end(), scid, scid + scid_len);
    r.insert(r.end(), token.begin(), token.end());
    u8 tag[16];
    quic_retry_tag(&c->original_dcid, r.data(), (u32)r.size(), tag);
    r.insert(r.end(), tag, tag + 16);
    return r;
}

}  // namespace

TEST(QuicConn, retry_is_taken_once_with_a_token_and_a_new_source_id) {
    ConnPair p;
    p.start();
    QuicConn* c = p.client;
    const u8 new_id[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    struct Row {
        const char* name;
        std::vector<u8> packet;
        u32 taken;
    };
    std::vector<Row> rows = {
        {"empty token", conn_retry(c, new_id, 8, ""), 0},
        {"same id as in use", conn_retry(c, c->original_dcid.id, c->original_dcid.len, "tok"), 0},
        {"bad tag", conn_retry(c, new_id, 8, "tok"), 0},
        {"good", conn_retry(c, new_id, 8, "tok"), 1},
        {"second", conn_retry(c, new_id, 7, "tok2"), 1},
    };
    rows[2].packet.back() ^= 1;
    for (const Row& r : rows) {
        p.deliver(c, r.packet);
        EXPECT_EQ(c->retry_received, r.taken) << r.name;
    }
    EXPECT_EQ(c->token_len, 3u);
    EXPECT_EQ(memcmp(c->token, "tok", 3), 0);
    EXPECT_TRUE(quic_cid_equal(&c->retry_scid, new_id, 8));
    EXPECT_TRUE(quic_cid_equal(quic_conn_dcid(c), new_id, 8));
    QuicKeys want_tx, want_rx;
    quic_initial_keys(new_id, 8, &want_tx, &want_rx);
    EXPECT_EQ(memcmp(c->spaces[0].tx_keys.secret, want_tx.secret, 32), 0);
}

TEST(QuicConn, stateless_reset_closes_when_nothing_else_was_accepted) {
    ConnPair p;
    p.handshake();
    conn_test_events(p.client);
    std::vector<u8> junk(40, 0x41);
    junk[0] = 0x40;
    memcpy(junk.data() + 24, p.client->peer_cids[0].reset_token, 16);
    junk[39] ^= 1;
    p.deliver(p.client, junk);
    EXPECT_EQ(p.client->state, QUIC_CONN_OPEN);
    junk[39] ^= 1;
    p.deliver(p.client, junk);
    EXPECT_EQ(p.client->state, QUIC_CONN_CLOSED);
    EXPECT_EQ(p.client->close_kind, (u32)QUIC_CLOSE_RESET);
    EXPECT_EQ(conn_test_events(p.client).size(), 1u);
}

TEST(QuicConn, stateless_reset_counts_only_the_token_of_the_peer_id_in_use) {
    struct Row {
        const char* what;
        u8 token_byte;
        int closes;
    };
    // The server issues ids 1 (retiring id 0, so the client moves to id 1) and 2 (not used).
    const Row rows[] = {
        {"the token of the retired id 0", 0, 0},
        {"the token of the unused id 2", 2, 0},
        {"the token of id 1 in use", 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ConnPair p;
        p.handshake();
        QuicConn* c = p.client;
        u8 retired_token[16];
        memcpy(retired_token, c->peer_cids[0].reset_token, 16);
        for (u64 seq = 1; seq <= 2; seq++) {
            QuicFrame f = {};
            f.type = QUIC_FRAME_NEW_CONNECTION_ID;
            f.v[0] = seq;
            f.v[1] = 1;
            f.cid.len = 8;
            memset(f.cid.id, (int)(0x30 + seq), 8);
            memset(f.token, (int)seq, 16);
            p.send(p.server, conn_test_frame(f));
        }
        ASSERT_EQ(c->state, QUIC_CONN_OPEN);
        ASSERT_EQ(quic_conn_dcid(c)->id[0], 0x31);
        conn_test_events(c);
        std::vector<u8> junk(40, 0x41);
        junk[0] = 0x40;
        if (r.token_byte) {
            memset(junk.data() + 24, r.token_byte, 16);
        } else {
            memcpy(junk.data() + 24, retired_token, 16);
        }
        p.deliver(c, junk);
        EXPECT_EQ(c->state, r.closes ? QUIC_CONN_CLOSED : QUIC_CONN_OPEN);
    }
}
