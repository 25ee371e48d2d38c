// The session tick: handshake timeout, closing deadlines, statistics and send budgets, path reports,
// and reliable delivery through a socket that loses datagrams.
#include <gtest/gtest.h>

#include <vector>

#include "lib/byte_order.h"
#include "net_pair_util.h"

namespace {

TEST(NetSessionTick, handshake_times_out_one_microsecond_past_the_limit) {
    NetTestNet net;
    NetSession* s = net_session_alloc(&net.server, nullptr);
    u64 limit = (u64)net.server.desc.handshake_timeout_ms * 1000;
    net.server.now_us = s->created_us + limit;
    net_session_tick(&net.server, s);
    EXPECT_EQ(s->state, (u32)NET_SESSION_CONNECTING);
    net.server.now_us++;
    net_session_tick(&net.server, s);
    EXPECT_EQ(s->state, (u32)NET_SESSION_CLOSED);
    EXPECT_EQ(s->local_code, NET_CLOSE_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(std::string(s->reason, s->reason_len), "handshake timeout");
}

TEST(NetSessionTick, close_deadline_is_three_ptos_but_at_least_a_second) {
    NetTestNet net;
    NetSession* s = net_session_alloc(&net.server, nullptr);
    net.server.now_us = 7000000;
    const struct {
        u32 srtt, rttvar;
        u64 wait;
    } rows[] = {{100000, 0, 1000000}, {500000, 0, 1500000}, {100000, 100000, 1500000}};
    for (const auto& r : rows) {
        s->srtt_us = r.srtt;
        s->rttvar_us = r.rttvar;
        EXPECT_EQ(net_session_close_deadline(&net.server, s), 7000000 + r.wait) << r.srtt;
    }
}

TEST(NetSessionTick, closing_session_waits_for_its_control_bytes_until_the_deadline) {
    NetTestNet net;
    NetSession* s = net_session_alloc(&net.server, nullptr);
    s->state = NET_SESSION_CLOSING;
    s->close_deadline_us = net.server.now_us + 1000000;
    net_session_send_control(&net.server, s, NET_FRAME_QUALITY, (const u8*)"\0\0\0", 3);  // no stream: pending
    net_session_closing_step(&net.server, s);
    EXPECT_EQ(s->state, (u32)NET_SESSION_CLOSING);
    net.server.now_us += 1000000;
    net_session_closing_step(&net.server, s);
    EXPECT_EQ(s->state, (u32)NET_SESSION_CLOSED);
    // Marking closed keeps a reason this side already gave.
    NetSession* t = net_session_alloc(&net.server, nullptr);
    net_session_fail(&net.server, t, NET_CLOSE_TOO_BIG, "message too big");
    net_session_mark_closed(t, NET_CLOSE_TIMEOUT, "idle timeout");
    EXPECT_EQ(std::string(t->reason, t->reason_len), "message too big");
}

// The unreliable allowance of a QUIC-carried session leaves out what rides ahead of the payload in
// each datagram: the channel byte, and on WebTransport the session's one-byte varint prefix too.
TEST(NetSessionTick, quic_allowance_leaves_out_the_datagram_head) {
    const struct {
        const char* what;
        u32 webtransport;
        u32 head;
    } rows[] = {{"QUIC", 0, 1}, {"WebTransport", 1, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NetTestNet net;
        NetEndpoint* a = net.add_client(nullptr, nullptr, row.webtransport);
        for (u32 t = 0; t < 200 && !net_session_is_open(a, a->main_session); t++) net.tick();
        ASSERT_TRUE(net_session_is_open(a, a->main_session));
        QuicConn* q = net.main(a)->quic;
        q->cc.bytes_in_flight = q->cc.cwnd - 900;  // the controller allows well under a datagram
        const u32 connection = quic_conn_send_allowance(q, a->now_us, 1200);
        ASSERT_GT(connection, row.head);
        ASSERT_LT(connection - row.head, net_session_datagram_max(a, a->main_session));
        EXPECT_EQ(net_session_allowance(a, a->main_session, 1200), connection - row.head);
    }
}

// Receive loss over an interval in which the peer skipped packet numbers and nothing arrived: all of
// the expected packets are lost, however far the peer jumped.
TEST(NetSessionTick, receive_loss_stays_whole_after_a_long_packet_number_jump) {
    NetTestNet net;
    NetEndpoint* a = net.add_client();
    for (u32 t = 0; t < 200 && !net_session_is_open(a, a->main_session); t++) net.tick();
    ASSERT_TRUE(net_session_is_open(a, a->main_session));
    NetSession* s = net.main(a);
    const u64 interval = (u64)a->desc.stats_interval_ms * 1000;
    for (u64 jump : {1ull << 20, 1ull << 45, 1ull << 61}) {
        s->last_sample_us = a->now_us - interval;
        net_session_sample_stats(a, s);  // the bases
        s->quic->spaces[2].largest_rx += jump;
        s->last_sample_us = a->now_us - interval;
        net_session_sample_stats(a, s);
        EXPECT_EQ(s->stats.recv_loss_ppm, 1000000u) << "jump " << jump;
    }
}

// With statistics sampled on every tick (an interval of 0), a second update at the same clock reading
// has no time elapsed to turn byte counts into rates: the sample waits for the clock to move.
TEST(NetSessionTick, an_update_without_elapsed_time_samples_no_rates) {
    const struct {
        const char* what;
        u32 udp;
    } rows[] = {{"QUIC", 0}, {"UDP carrier", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NetTestNet net(256, nullptr, [](NetEndpointDesc* d) { d->stats_interval_ms = 0; });
        NetEndpoint* a = row.udp ? net.add_udp_client() : net.add_client();
        const u32 session = net.open_session(a, 200);
        ASSERT_NE(session, (u32)NET_SESSION_NONE);
        NetSession* s = net_session_get(&net.server, session);
        ASSERT_NE(s, nullptr);
        for (u32 t = 0; t < 5; t++) net.tick();
        const u32 rate = s->stats.recv_rate;
        EXPECT_GT(rate, 0u);
        s->last_sample_us = net.server.now_us;
        net_endpoint_update(&net.server, net.server.now_us);
        net_endpoint_update(&net.server, net.server.now_us);
        EXPECT_EQ(s->stats.recv_rate, rate);
        EXPECT_EQ(s->state, (u32)NET_SESSION_OPEN);
    }
}

// Wraps a socket: drops every `every`-th datagram it is asked to send (segments counted one by one)
// and reports peers to a counter.
struct LossySocket {
    NetSocket inner;
    u32 every = 5, seen = 0, dropped = 0;
    i32 peers_live = 0, reports_on = 0, reports_off = 0;
    static u32 send(void* context, NetDatagram* records, u32 count) {
        LossySocket* l = (LossySocket*)context;
        for (u32 i = 0; i < count; i++) {
            NetDatagram d = records[i];
            u32 seg = d.segment_size && d.segment_size < d.length ? d.segment_size : d.length;
            for (u32 at = 0; at < d.length || (d.length == 0 && at == 0); at += seg ? seg : 1) {
                NetDatagram one = d;
                one.data = d.data + at;
                one.length = d.length - at < seg ? d.length - at : seg;
                one.segment_size = 0;
                if (++l->seen % l->every == 0) {
                    l->dropped++;
                } else {
                    l->inner.send(l->inner.context, &one, 1);
                }
                if (d.length == 0) break;
            }
        }
        return count;
    }
    static u32 recv(void* context, NetDatagram* records, u32 count) {
        LossySocket* l = (LossySocket*)context;
        return l->inner.recv(l->inner.context, records, count);
    }
    static void on_peer(void* context, const OsNetAddress*, u32 active) {
        LossySocket* l = (LossySocket*)context;
        l->peers_live += active ? 1 : -1;
        (active ? l->reports_on : l->reports_off)++;
    }
    NetSocket socket() {
        NetSocket s = inner;
        s.context = this;
        s.send = send;
        s.recv = recv;
        s.on_peer = on_peer;
        return s;
    }
};

TEST(NetSessionTick, reliable_messages_arrive_once_and_in_order_through_a_lossy_socket) {
    NetTestNet net;
    LossySocket lossy;
    lossy.inner = net.sockets[0];
    net.server.socket = lossy.socket();  // the server loses every fifth datagram it sends
    NetEndpoint* a = net.add_client();
    const u32 session = net.open_session(a, 3000);
    ASSERT_NE(session, NET_SESSION_NONE);
    const u32 count = 300;
    for (u32 i = 0; i < count; i++) {
        u8 msg[600];
        memset(msg, (u8)i, sizeof msg);
        store_le32(msg, i);
        ASSERT_EQ(net_session_send(&net.server, session, i % 3, msg, sizeof msg, 1), 1);
    }
    u32 next[3] = {0, 1, 2}, got = 0;
    for (u32 t = 0; t < 20000 && got < count; t++) {
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(a, &m)) {
            ASSERT_EQ(m.length, 600u);
            u32 i = load_le32(m.data);
            ASSERT_EQ(i, next[m.channel]) << "channel " << m.channel;
            EXPECT_EQ(m.data[599], (u8)i);
            next[m.channel] += 3;
            got++;
        }
    }
    EXPECT_EQ(got, count);
    EXPECT_GT(lossy.dropped, 10u);
    // The server reported the client's address once as live.
    EXPECT_EQ(lossy.reports_on, 1);
    EXPECT_EQ(lossy.peers_live, 1);
    // Statistics after more than an interval of traffic, and the send budgets of an open session.
    NetSessionStats st;
    ASSERT_EQ(net_session_stats(&net.server, session, &st), 1);
    EXPECT_GT(st.srtt_us, 0u);
    EXPECT_GT(st.packets_lost, 0u);
    EXPECT_GT(st.bytes_sent, 300u * 600u);
    u32 max = net_session_datagram_max(&net.server, session);
    EXPECT_GT(max, 1000u);
    EXPECT_LE(net_session_allowance(&net.server, session, 1200), max);
    EXPECT_EQ(net_session_stats(&net.server, NET_SESSION_NONE, &st), 0);
    // Once closing the session has no budget; when it ends its path is reported gone once.
    net_session_close(&net.server, session, nullptr);
    EXPECT_EQ(net_session_datagram_max(&net.server, session), 0u);
    for (u32 t = 0; t < 5000 && lossy.reports_off == 0; t++) net.tick();
    EXPECT_EQ(lossy.reports_off, 1);
    EXPECT_EQ(lossy.peers_live, 0);
}

}  // namespace
