// The qv/1 session protocol: sessions opened by HELLO and WELCOME between endpoints on the loopback
// network, messages on all 16 channels, HELLO refusals in their order, GOODBYE, QUALITY, ECHO and
// the limits on what a peer can make the endpoint hold.
#include "lib/net/net_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/byte_order.h"
#include "lib/quic/quic_cursor.h"
#include "net_pair_util.h"

namespace {

// Drains the endpoint's event queue, so a second call returns only what was raised since the
// first. Tests that check CONNECTED and later look for DISCONNECTED rely on this.
std::vector<NetEvent> session_events(NetEndpoint* e) {
    std::vector<NetEvent> out;
    NetEvent ev;
    while (net_endpoint_poll_event(e, &ev)) out.push_back(ev);
    return out;
}

// Ticks until every client's main session is open (or gives up).
void open_all(NetTestNet& net) {
    // Gives up silently after 200 ticks, so callers must check net_session_is_open themselves. One
    // client that stays refused keeps the condition false and uses up all 200 ticks, which happens
    // in the test of the four-session limit.
    for (u32 i = 0; i < 200; i++) {
        bool all = true;
        for (u32 c = 0; c < net.client_count; c++)
            all = all && net_session_is_open(&net.clients[c], net.clients[c].main_session);
        if (all) return;
        net.tick();
    }
}

TEST(NetSession, three_endpoints_exchange_reliable_and_unreliable_messages_on_all_channels) {
    NetTestNet net;
    NetEndpoint* a = net.add_client();
    NetEndpoint* b = net.add_client();
    open_all(net);
    ASSERT_TRUE(net_session_is_open(a, a->main_session));
    ASSERT_TRUE(net_session_is_open(b, b->main_session));
    // The server saw two connected events with each token's client id and user data.
    std::vector<NetEvent> events = session_events(&net.server);
    ASSERT_EQ(events.size(), 2u);
    // The server has its own session number for each client, distinct in meaning from the client's
    // main_session. The client id links the two: id 100 fills slot 0 and id 101 slot 1. The
    // assertion in the loop keeps any other id from indexing outside the array.
    u32 server_side[2] = {};
    for (const NetEvent& ev : events) {
        EXPECT_EQ(ev.kind, (u32)NET_EVENT_CONNECTED);
        ASSERT_TRUE(ev.client_id == 100 || ev.client_id == 101);
        EXPECT_EQ(ev.user_data[0], (u8)ev.client_id);
        server_side[ev.client_id - 100] = ev.session;
    }
    std::vector<NetEvent> ca = session_events(a);
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(ca[0].client_id, 100u);  // from WELCOME

    // Each client sends one reliable and one unreliable message per channel; the server echoes
    // every reliable one back on the same channel.
    for (u32 c = 0; c < NET_CHANNELS; c++) {
        u8 msg[3] = {(u8)c, 0xAB, 0};
        // The last byte repeats the reliable flag passed to send, so the receiver can compare
        // m.data[2] with m.reliable and notice a message delivered in the wrong mode.
        msg[2] = 1;
        ASSERT_EQ(net_session_send(a, a->main_session, c, msg, 3, 1), 1);
        ASSERT_EQ(net_session_send(b, b->main_session, c, msg, 3, 1), 1);
        msg[2] = 0;
        ASSERT_EQ(net_session_send(a, a->main_session, c, msg, 3, 0), 1);
    }
    u32 reliable[2][NET_CHANNELS] = {}, unreliable = 0, echoed = 0;
    // Stops once both clients have their 16 echoes back, 32 in all. The 100-tick bound turns a
    // lost message into a failed count below instead of an endless loop.
    for (u32 t = 0; t < 100 && (echoed < 2 * NET_CHANNELS); t++) {
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(&net.server, &m)) {
            ASSERT_EQ(m.length, 3u);
            EXPECT_EQ(m.data[0], m.channel);
            EXPECT_EQ(m.data[2], m.reliable);
            if (!m.reliable) {
                unreliable++;
                continue;
            }
            // Two sessions exist on the server, so whatever is not the session of client 100 is
            // counted for client 101.
            u32 who = m.session == server_side[0] ? 0 : 1;
            reliable[who][m.channel]++;
            ASSERT_EQ(net_session_send(&net.server, m.session, m.channel, m.data, m.length, 1), 1);
        }
        for (u32 c = 0; c < 2; c++) {
            while (net_endpoint_recv(&net.clients[c], &m)) {
                EXPECT_EQ(m.reliable, 1u);
                EXPECT_EQ(m.data[0], m.channel);
                echoed++;
            }
        }
    }
    for (u32 c = 0; c < NET_CHANNELS; c++) {
        // Exactly one per channel and client: 0 would mean a lost message and 2 a duplicated one,
        // which a total over all channels could hide.
        EXPECT_EQ(reliable[0][c], 1u) << c;
        EXPECT_EQ(reliable[1][c], 1u) << c;
    }
    EXPECT_EQ(unreliable, NET_CHANNELS);  // no loss on the loopback network
    EXPECT_EQ(echoed, 2 * NET_CHANNELS);
}

TEST(NetSession, reliable_messages_keep_order_and_size_on_one_channel) {
    NetTestNet net;
    NetEndpoint* a = net.add_client();
    open_all(net);
    ASSERT_TRUE(net_session_is_open(a, a->main_session));
    std::vector<u8> big(200000);
    for (u32 i = 0; i < 50; i++) {
        // The pattern shifts by one with each message, so the first and last bytes identify it.
        // Message 1 has 200000 bytes and ends in (1 + 199999) mod 256 = 64. The buffer is
        // rewritten before any tick runs, so the receive checks pass only if send no longer
        // depends on it after returning.
        for (size_t k = 0; k < big.size(); k++) big[k] = (u8)(i + k);
        u32 len = i % 2 ? (u32)big.size() : i;  // empty, small and 200 KB messages
        // All 50 sends must be accepted before the first tick. The 25 large ones alone queue
        // 5,000,000 bytes on a single channel.
        ASSERT_EQ(net_session_send(a, a->main_session, 5, big.data(), len, 1), 1);
    }
    u32 next = 0;
    for (u32 t = 0; t < 400 && next < 50; t++) {
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(&net.server, &m)) {
            // The expected length is rebuilt from the arrival count alone. A message that
            // overtakes another therefore fails at once, because large and small lengths
            // alternate.
            u32 len = next % 2 ? (u32)big.size() : next;
            ASSERT_EQ(m.length, len);
            if (len) {
                EXPECT_EQ(m.data[0], (u8)next);
                EXPECT_EQ(m.data[len - 1], (u8)(next + len - 1));
            } else {
                // An empty message is still delivered and counted, but with a null data pointer,
                // so a receiver has to look at the length before it reads any bytes.
                EXPECT_EQ(m.data, nullptr);
            }
            next++;
        }
    }
    EXPECT_EQ(next, 50u);
}

TEST(NetSession, server_close_sends_goodbye_and_the_client_reports_it_by_peer) {
    NetTestNet net;
    NetEndpoint* a = net.add_client();
    open_all(net);
    std::vector<NetEvent> events = session_events(&net.server);
    ASSERT_EQ(events.size(), 1u);
    net_session_close(&net.server, events[0].session, "bye now");
    // Closing does not remove the session at once. It stays reachable in the CLOSING state while
    // GOODBYE is on its way, but takes no new messages, so the send below returns 0.
    NetSession* ss = net_session_get(&net.server, events[0].session);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->state, (u32)NET_SESSION_CLOSING);
    EXPECT_EQ(net_session_send(&net.server, events[0].session, 0, (const u8*)"x", 1, 1), 0);  // closing
    std::vector<NetEvent> got;
    for (u32 t = 0; t < 3000 && got.empty(); t++) {
        net.tick();
        for (const NetEvent& ev : session_events(a)) {
            // The client's own CONNECTED event was never drained and is still queued here; without
            // this filter it would end the loop as if it were the close.
            if (ev.kind == NET_EVENT_DISCONNECTED) got.push_back(ev);
        }
    }
    ASSERT_EQ(got.size(), 1u);
    // The close call takes a reason but no code. A close by the server arrives as
    // NET_CLOSE_BY_SERVER, while the client's close in the WebTransport test arrives as
    // NET_CLOSE_NORMAL.
    EXPECT_EQ(got[0].code, (u32)NET_CLOSE_BY_SERVER);
    EXPECT_EQ(got[0].by_peer, 1u);
    EXPECT_EQ(std::string((const char*)got[0].reason, got[0].reason_len), "bye now");
    EXPECT_FALSE(net_session_is_open(a, a->main_session));
}

TEST(NetSession, used_token_from_another_address_is_refused_with_260) {
    TestArena arena;
    NetTokenCache cache;
    net_token_cache_init(&cache, arena.get(), 16);
    {
        // The server uses the cache, so the network lives in an inner scope and is destroyed
        // before net_token_cache_free runs.
        NetTestNet net(256, &cache);
        u8 token[NET_TOKEN_SIZE], secret[32];
        net.mint(7, token, secret);
        // Both clients present the same token with the right secret, so the proof cannot tell them
        // apart and the record of used tokens has to refuse the second.
        NetEndpoint* a = net.add_client(token, secret);
        NetEndpoint* b = net.add_client(token, secret);
        for (u32 t = 0; t < 200; t++) net.tick();
        EXPECT_TRUE(net_session_is_open(a, a->main_session));
        EXPECT_FALSE(net_session_is_open(b, b->main_session));
        std::vector<NetEvent> events = session_events(b);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().code, (u32)NET_CLOSE_TOKEN_USED);
        EXPECT_EQ(std::string((const char*)events.back().reason, events.back().reason_len),
                  "connect token already used");
    }
    net_token_cache_free(&cache);
}

TEST(NetSession, token_without_its_secret_admits_nobody) {
    // A token seen on the wire, replayed by someone who does not hold its secret.
    NetTestNet net;
    u8 token[NET_TOKEN_SIZE], secret[32], wrong[32] = {};
    net.mint(9, token, secret);
    // The token itself is genuine and only the key differs. HELLO carries a proof computed from
    // the key, and the refusal uses the same text as for a forged token, so the client does not
    // learn which part failed.
    NetEndpoint* thief = net.add_client(token, wrong);
    for (u32 t = 0; t < 200; t++) net.tick();
    EXPECT_FALSE(net_session_is_open(thief, thief->main_session));
    std::vector<NetEvent> events = session_events(thief);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, (u32)NET_CLOSE_REFUSED);
    EXPECT_EQ(std::string((const char*)events.back().reason, events.back().reason_len), "invalid connect token");
    for (const NetEvent& ev : session_events(&net.server)) EXPECT_NE(ev.kind, (u32)NET_EVENT_CONNECTED);
}

TEST(NetSession, one_address_holds_at_most_four_sessions_before_hello) {
    NetTestNet net;
    // All five are added before the first tick, so their handshakes overlap. Ticking between them
    // would let earlier sessions be admitted and stop counting towards the limit.
    for (u32 i = 0; i < 5; i++) net.add_client();
    open_all(net);
    u32 open = 0;
    for (u32 i = 0; i < 5; i++) open += (u32)net_session_is_open(&net.clients[i], net.clients[i].main_session);
    EXPECT_EQ(open, 4u);
    std::vector<NetEvent> events;
    for (u32 t = 0; t < 5000 && events.empty(); t++) {
        net.tick();
        events = session_events(&net.clients[4]);
    }
    ASSERT_FALSE(events.empty());
    // Refused during its handshake: an application close before the handshake completes travels as
    // the transport's APPLICATION_ERROR, so the client sees a carrier close by the peer.
    EXPECT_EQ(events.back().code, (u32)NET_CLOSE_CARRIER);
    EXPECT_EQ(events.back().by_peer, 1u);
    // Once the others were admitted, the same address may start again.
    NetEndpoint* late = net.add_client();
    // The fifth client is still refused, so this runs its full 200 ticks; only the new client's
    // own state is checked afterwards.
    open_all(net);
    EXPECT_TRUE(net_session_is_open(late, late->main_session));
}

TEST(NetSession, webtransport_sessions_carry_messages_and_close_by_peer) {
    NetTestNet net;
    NetEndpoint* a = net.add_client(nullptr, nullptr, 1);
    open_all(net);
    ASSERT_TRUE(net_session_is_open(a, a->main_session));
    EXPECT_EQ(net.main(a)->carrier, (u32)NET_CARRIER_WEBTRANSPORT);
    // Takes the server's CONNECTED event out of the queue and yields the session number that the
    // server side uses for the carrier check.
    std::vector<NetEvent> events = session_events(&net.server);
    ASSERT_EQ(events.size(), 1u);
    u32 session = events[0].session;
    EXPECT_EQ(net_session_get(&net.server, session)->carrier, (u32)NET_CARRIER_WEBTRANSPORT);
    for (u32 c = 0; c < NET_CHANNELS; c++) {
        u8 msg[2] = {(u8)c, 1};
        ASSERT_EQ(net_session_send(a, a->main_session, c, msg, 2, 1), 1);
        msg[1] = 0;
        ASSERT_EQ(net_session_send(a, a->main_session, c, msg, 2, 0), 1);
    }
    u32 reliable = 0, unreliable = 0;
    for (u32 t = 0; t < 200 && reliable + unreliable < 2 * NET_CHANNELS; t++) {
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(&net.server, &m)) {
            ASSERT_EQ(m.length, 2u);
            EXPECT_EQ(m.data[0], m.channel);
            EXPECT_EQ(m.data[1], m.reliable);
            (m.reliable ? reliable : unreliable)++;
        }
    }
    EXPECT_EQ(reliable, NET_CHANNELS);
    EXPECT_EQ(unreliable, NET_CHANNELS);
    // The client closes: GOODBYE reaches the server, which reports code 0 by peer.
    net_session_close(a, a->main_session, "done");
    std::vector<NetEvent> got;
    for (u32 t = 0; t < 3000 && got.empty(); t++) {
        net.tick();
        for (const NetEvent& ev : session_events(&net.server)) {
            if (ev.kind == NET_EVENT_DISCONNECTED) got.push_back(ev);
        }
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, (u32)NET_CLOSE_NORMAL);
    EXPECT_EQ(got[0].by_peer, 1u);
    EXPECT_EQ(std::string((const char*)got[0].reason, got[0].reason_len), "done");
}

// HELLO handled directly on a server session without a carrier (its binding is all zeros).
struct NetSessionHelloTest : ::testing::Test {
    // Room for one client, so setting admitted to 1 by hand is enough to make the server full.
    NetTestNet net{1};
    u8 token[NET_TOKEN_SIZE], secret[32];
    void SetUp() override { net.mint(55, token, secret); }

    std::vector<u8> hello(u32 version, u32 game, u64 rpc, u64 schema, const u8* tok, u32 tok_len, const u8* key,
                          u32 extra = 0) {
        // The 8 spare bytes leave room for the token length, as a QUIC varint takes at most 8. The
        // extra bytes go after the proof and serve to build a malformed body.
        std::vector<u8> body(NET_HELLO_FIXED + 8 + tok_len + 32 + extra);
        QuicWriter w;
        quic_wr_init(&w, body.data(), (u32)body.size());
        quic_wr_u32(&w, version);
        quic_wr_u32(&w, game);
        // The 64-bit RPC and schema values are written as two 32-bit halves, high half first.
        quic_wr_u32(&w, (u32)(rpc >> 32));
        quic_wr_u32(&w, (u32)rpc);
        quic_wr_u32(&w, (u32)(schema >> 32));
        quic_wr_u32(&w, (u32)schema);
        quic_wr_varint(&w, tok_len);
        quic_wr_bytes(&w, tok, tok_len);
        u8 zero[32] = {}, proof[32];
        // The proof covers the session's binding as well as the key, so it has to use the same
        // zeros as the session without a carrier; otherwise even the good HELLO would be refused.
        net_hello_proof(key, zero, proof);
        quic_wr_bytes(&w, proof, 32);
        for (u32 i = 0; i < extra; i++) quic_wr_u8(&w, 0);
        // Cuts off the unused room for the varint. Left in place, those bytes would follow the
        // proof and every row would end as "malformed HELLO".
        body.resize(quic_wr_offset(&w, body.data()));
        return body;
    }
};

TEST_F(NetSessionHelloTest, refusals_come_in_their_order_one_row_per_code) {
    u8 expired[NET_TOKEN_SIZE], expired_secret[32], junk[NET_TOKEN_SIZE] = {'Q', 'V', 'T', '2'}, wrong_key[32] = {1};
    // The expired token is used with its own secret, so its proof holds and expiry is what refuses
    // it.
    net.mint(56, expired, expired_secret, NetTestNet::WALL_S);
    // Rows with two faults fix the order of the checks. Version 2 with game 8 is answered with the
    // qv/1 version text, and an expired token at a full server gets the expired code rather than
    // "server full".
    struct Row {
        const char* what;
        std::vector<u8> body;
        u32 full;  // the one place is taken already
        u32 code;
        const char* reason;
    } rows[] = {
        {"a byte after the proof", hello(1, 7, 0, 0, token, NET_TOKEN_SIZE, secret, 1), 0, NET_CLOSE_PROTOCOL,
         "malformed HELLO"},
        {"protocol checked before game", hello(2, 8, 0, 0, token, NET_TOKEN_SIZE, secret), 0, NET_CLOSE_VERSION,
         "qv/1 version: server 1, client 2"},
        {"game version", hello(1, 8, 0, 0, token, NET_TOKEN_SIZE, secret), 0, NET_CLOSE_VERSION,
         "game version: server 7, client 8"},
        {"RPC set", hello(1, 7, 5, 0, token, NET_TOKEN_SIZE, secret), 0, NET_CLOSE_VERSION,
         "RPC set: server 0, client 5"},
        {"schema", hello(1, 7, 0, 6, token, NET_TOKEN_SIZE, secret), 0, NET_CLOSE_VERSION,
         "schema: server 0, client 6"},
        {"forged token", hello(1, 7, 0, 0, junk, NET_TOKEN_SIZE, secret), 0, NET_CLOSE_REFUSED,
         "invalid connect token"},
        {"proof under another key", hello(1, 7, 0, 0, token, NET_TOKEN_SIZE, wrong_key), 0, NET_CLOSE_REFUSED,
         "invalid connect token"},
        {"expired before full", hello(1, 7, 0, 0, expired, NET_TOKEN_SIZE, expired_secret), 1, NET_CLOSE_TOKEN_EXPIRED,
         "connect token expired"},
        {"server full", hello(1, 7, 0, 0, token, NET_TOKEN_SIZE, secret), 1, NET_CLOSE_SERVER_FULL, "server full"},
    };
    for (const Row& r : rows) {
        // A refusal closes the session, so each row starts on a new one.
        NetSession* s = net_session_alloc(&net.server, nullptr);
        ASSERT_NE(s, nullptr);
        net.server.admitted = r.full;
        net_session_hello(&net.server, s, r.body.data(), (u32)r.body.size());
        EXPECT_EQ(s->state, (u32)NET_SESSION_CLOSED) << r.what;
        EXPECT_EQ((u32)s->local_code, r.code) << r.what;
        EXPECT_EQ(std::string(s->reason, s->reason_len), r.reason) << r.what;
        net_session_free(&net.server, s);
    }
    // The last row left the server full; without this reset the good HELLO at the end would be
    // refused too.
    net.server.admitted = 0;
    EXPECT_TRUE(session_events(&net.server).empty());  // no connected event for a refusal
    // WELCOME on a server is unexpected: the last protocol code.
    NetSession* s = net_session_alloc(&net.server, nullptr);
    u8 id[8] = {};
    net_session_control(&net.server, s, NET_FRAME_WELCOME, id, 8);
    EXPECT_EQ((u32)s->local_code, (u32)NET_CLOSE_PROTOCOL);
    EXPECT_EQ(std::string(s->reason, s->reason_len), "unexpected WELCOME");
    net_session_free(&net.server, s);
    // And the good HELLO opens the session.
    s = net_session_alloc(&net.server, nullptr);
    std::vector<u8> good = hello(1, 7, 0, 0, token, NET_TOKEN_SIZE, secret);
    net_session_hello(&net.server, s, good.data(), (u32)good.size());
    EXPECT_EQ(s->state, (u32)NET_SESSION_OPEN);
    EXPECT_EQ(s->client_id, 55u);
    EXPECT_EQ(net.server.admitted, 1u);
}

TEST_F(NetSessionHelloTest, echo_reply_counts_only_for_the_echo_we_wait_for) {
    NetSession* s = net_session_alloc(&net.server, nullptr);
    // The clock is set by hand and no tick runs, so the round-trip times below are exact.
    net.server.now_us = 5000000;
    u8 body[8];
    store_le64(body, 4000000);
    net_session_control(&net.server, s, NET_FRAME_ECHO_REPLY, body, 8);  // never asked
    EXPECT_EQ(s->srtt_us, 0u);
    net_session_send_echo(&net.server, s);
    net.server.now_us += 40000;
    // One microsecond less than the time at which the echo was sent. The reply must repeat that
    // time exactly, not just be close to it.
    store_le64(body, 4999999);
    net_session_control(&net.server, s, NET_FRAME_ECHO_REPLY, body, 8);  // not ours
    EXPECT_EQ(s->srtt_us, 0u);
    store_le64(body, 5000000);
    // The right time in a body of 7 bytes is ignored and does not use up the pending echo, since
    // the full reply that follows still counts.
    net_session_control(&net.server, s, NET_FRAME_ECHO_REPLY, body, 7);  // wrong length
    EXPECT_EQ(s->srtt_us, 0u);
    net_session_control(&net.server, s, NET_FRAME_ECHO_REPLY, body, 8);
    // The first sample sets the smoothed time to the sample itself, 40000, and the variation to
    // half of it, 20000.
    EXPECT_EQ(s->srtt_us, 40000u);
    EXPECT_EQ(s->rttvar_us, 20000u);
    EXPECT_EQ(s->min_rtt_us, 40000u);
    net_session_control(&net.server, s, NET_FRAME_ECHO_REPLY, body, 8);  // a second copy: no sample
    EXPECT_EQ(s->srtt_us, 40000u);
    net_session_send_echo(&net.server, s);
    // Stores the second echo's send time, 5040000, before the clock moves on; after the next line
    // it would no longer match.
    store_le64(body, net.server.now_us);
    net.server.now_us += 20000;
    net_session_control(&net.server, s, NET_FRAME_ECHO_REPLY, body, 8);
    // The second sample is 20000. Variation: (3 * 20000 + |40000 - 20000|) / 4 = 20000. Smoothed
    // time: (7 * 40000 + 20000) / 8 = 37500. The variation must be updated first, from the old
    // smoothed time; using 37500 would give 19375.
    EXPECT_EQ(s->rttvar_us, 20000u);
    EXPECT_EQ(s->srtt_us, 37500u);
    EXPECT_EQ(s->min_rtt_us, 20000u);
}

TEST_F(NetSessionHelloTest, quality_caps_and_goodbye_keeps_64_bytes_by_peer) {
    NetSession* s = net_session_alloc(&net.server, nullptr);
    u8 q[32];
    QuicWriter w;
    quic_wr_init(&w, q, sizeof q);
    quic_wr_varint(&w, 5000000);
    // Too large for 32 bits, so it has to be capped at the maximum. Plain truncation would keep
    // the low 32 bits, which are 0, and report a round trip of no time.
    quic_wr_varint(&w, 1ull << 40);
    quic_wr_varint(&w, 9);
    net_session_control(&net.server, s, NET_FRAME_QUALITY, q, quic_wr_offset(&w, q));
    EXPECT_EQ(s->peer_loss_ppm, 1000000u);
    EXPECT_EQ(s->peer_rtt_us, 0xFFFFFFFFu);
    EXPECT_EQ(s->peer_rate, 9u);
    u8 g[128];
    quic_wr_init(&w, g, sizeof g);
    // A code chosen by the peer is passed on unchanged in the event. The 100 letters after it are
    // more than the 64 reason bytes that are kept.
    quic_wr_varint(&w, 777);
    for (u32 i = 0; i < 100; i++) quic_wr_u8(&w, 'a' + i % 26);
    net_session_control(&net.server, s, NET_FRAME_GOODBYE, g, quic_wr_offset(&w, g));
    std::vector<NetEvent> events = session_events(&net.server);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 777u);
    EXPECT_EQ(events[0].by_peer, 1u);
    EXPECT_EQ(events[0].reason_len, 64u);
    // Four varints in QUALITY are malformed.
    NetSession* t = net_session_alloc(&net.server, nullptr);
    quic_wr_init(&w, q, sizeof q);
    for (u32 i = 0; i < 4; i++) quic_wr_varint(&w, 1);
    net_session_control(&net.server, t, NET_FRAME_QUALITY, q, quic_wr_offset(&w, q));
    EXPECT_EQ(std::string(t->reason, t->reason_len), "malformed QUALITY");
}

TEST_F(NetSessionHelloTest, stream_limits_close_before_memory_grows) {
    u32 max = net.server.desc.max_message_size;
    struct Row {
        const char* what;
        u32 control;
        // On a message stream these are the channel and the length, on a control stream the frame
        // type and the length. The rows use max + 1ull so that the sum is made in 64 bits and
        // cannot wrap to 0.
        u64 first, second;  // two varints at the start of the stream
        u32 code;
        const char* reason;
    } rows[] = {
        {"channel 16", 0, 16, 0, NET_CLOSE_PROTOCOL, "bad channel"},
        {"control body one past the limit", 1, 3, max + 1ull, NET_CLOSE_TOO_BIG, "message too big"},
        {"message one past the limit", 0, 2, max + 1ull, NET_CLOSE_TOO_BIG, "message too big"},
    };
    for (const Row& r : rows) {
        NetSession* s = net_session_alloc(&net.server, nullptr);
        NetStreamIn in = {};
        in.id = 2;
        // Marks a stream whose channel has not been read yet, so the first varint is taken as the
        // channel.
        in.channel = -1;
        in.control = r.control;
        u8 b[16];
        QuicWriter w;
        quic_wr_init(&w, b, sizeof b);
        quic_wr_varint(&w, r.first);
        quic_wr_varint(&w, r.second);
        // Two varints and no body are fed in, so the refusal has to come from the announced length
        // alone.
        net_session_stream_bytes(&net.server, s, &in, b, quic_wr_offset(&w, b));
        EXPECT_EQ((u32)s->local_code, r.code) << r.what;
        EXPECT_EQ(std::string(s->reason, s->reason_len), r.reason) << r.what;
        // The stream is a local variable of the test, so a buffer it may have gained is released
        // here with the server's allocator.
        if (in.buffer) net.server.allocator->free(net.server.allocator->user, in.buffer);
        net_session_free(&net.server, s);
    }
    // Half-sent messages on many streams share one limit: the session closes instead of holding
    // seventeen almost-full buffers.
    NetSession* s = net_session_alloc(&net.server, nullptr);
    // The length varint takes at least one of these bytes, so each stream brings at most max / 2
    // bytes of body. Four bodies come to at most 2 * max, and a fifth goes past it.
    std::vector<u8> part(max / 2 + 1);
    NetStreamIn streams[5] = {};
    u32 fed = 0;
    for (NetStreamIn& in : streams) {
        // With the channel already set, the stream continues at the length, so one varint is
        // enough ahead of the body.
        in.channel = 1;
        QuicWriter w;
        quic_wr_init(&w, part.data(), 8);
        quic_wr_varint(&w, max);  // announces a whole message, sends half
        net_session_stream_bytes(&net.server, s, &in, part.data(), (u32)part.size());
        // Leaves before fed is increased, so the count covers only the streams that were accepted.
        if (s->state == NET_SESSION_CLOSED) break;
        fed++;
    }
    EXPECT_EQ(fed, 4u);  // four halves fit twice the largest message; the fifth does not
    EXPECT_EQ((u32)s->local_code, (u32)NET_CLOSE_TOO_BIG);
    for (NetStreamIn& in : streams) {
        if (in.buffer) net.server.allocator->free(net.server.allocator->user, in.buffer);
    }
}

TEST_F(NetSessionHelloTest, update_message_budget_closes_the_flooding_session) {
    NetSession* s = net_session_alloc(&net.server, nullptr);
    // Opened by hand, without a HELLO, because this test concerns only the queue of received
    // messages.
    s->state = NET_SESSION_OPEN;
    std::vector<u8> chunk(1 << 20);
    u32 taken = 0;
    // taken also counts the push that closes the session, hence 48 pushes but 47 queued messages.
    // Nothing is received in between, so all of them fall into one update. If no budget applied,
    // the loop would end at 100 and the count check would fail.
    for (u32 i = 0; i < 100 && s->state == NET_SESSION_OPEN; i++, taken++) {
        net_endpoint_push_message(&net.server, s, 0, 1, chunk.data(), (u32)chunk.size());
    }
    EXPECT_EQ(s->state, (u32)NET_SESSION_CLOSED);
    EXPECT_EQ(std::string(s->reason, s->reason_len), "update message budget exceeded");
    EXPECT_EQ(taken, 48u);
    // The message that broke the budget is not queued, while the 47 accepted before it stay in the
    // queue after the close.
    EXPECT_EQ(net.server.message_count, 47u);
}

}  // namespace
