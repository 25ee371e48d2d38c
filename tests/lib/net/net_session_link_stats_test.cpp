// A session's link figures on every datagram carrier of the loopback network: QUIC and WebTransport
// sessions answer with their connection's controller figures, the UDP carrier and WebRTC do not,
// and a stale handle leaves the record as it was. The largest unreliable payload each carrier names
// goes through on it; one byte more is refused.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "net_pair_util.h"

namespace {

enum { LINK_QUIC, LINK_WEBTRANSPORT, LINK_UDP, LINK_RTC };

// A client of the kind and the server's handle of its session, both ends open.
NetEndpoint* link_stats_client(NetTestNet& net, u32 kind, u32* session) {
    NetEndpoint* c = nullptr;
    *session = NET_SESSION_NONE;
    if (kind == LINK_RTC) {
        c = net.add_rtc_client(session);
    } else {
        c = kind == LINK_UDP ? net.add_udp_client() : net.add_client(nullptr, nullptr, kind == LINK_WEBTRANSPORT);
    }
    for (u32 t = 0;
         t < 30000 && !(net_session_is_open(c, c->main_session) && net_session_is_open(&net.server, *session)); t++) {
        net.tick();
        NetEvent ev;
        while (net_endpoint_poll_event(&net.server, &ev)) {
            if (ev.kind == NET_EVENT_CONNECTED) *session = ev.session;
        }
    }
    return c;
}

// Filled with a pattern no figure takes, to see a refusal leave the record alone.
QuicLinkStats link_stats_marked() {
    QuicLinkStats k;
    memset(&k, 0xA5, sizeof k);
    return k;
}

TEST(NetSessionLinkStats, quic_carried_sessions_answer_and_other_carriers_do_not) {
    const struct {
        u32 kind;
        const char* name;
        i32 answers;
    } cases[] = {
        {LINK_QUIC, "QUIC", 1},
        {LINK_WEBTRANSPORT, "WebTransport", 1},
        {LINK_UDP, "UDP carrier", 0},
        {LINK_RTC, "WebRTC", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetTestNet net;
        u32 session;
        NetEndpoint* client = link_stats_client(net, c.kind, &session);
        ASSERT_TRUE(net_session_is_open(&net.server, session));
        ASSERT_TRUE(net_session_is_open(client, client->main_session));
        const QuicLinkStats marked = link_stats_marked();
        for (NetEndpoint* e : {&net.server, client}) {
            const u32 s = e == client ? client->main_session : session;
            QuicLinkStats k = marked;
            ASSERT_EQ(net_session_link_stats(e, s, 50000, &k), c.answers) << (e == client ? "client" : "server");
            if (!c.answers) {
                EXPECT_EQ(memcmp(&k, &marked, sizeof k), 0) << "a refusal leaves the record alone";
                continue;
            }
            EXPECT_EQ(k.established, 1u);
            EXPECT_GT(k.cwnd, 0u);
            EXPECT_GT(k.smoothed_rtt, 0u) << "the handshake gave a round trip";
            EXPECT_GT(k.pacing_rate, 0u);
            EXPECT_LE(k.bytes_in_flight, k.cwnd);
            EXPECT_LE(k.allowance, k.cwnd - k.bytes_in_flight) << "the allowance stays inside the window";
            // The horizon reaches the pacer: a longer one never allows less.
            QuicLinkStats shorter = marked;
            ASSERT_EQ(net_session_link_stats(e, s, 0, &shorter), 1);
            EXPECT_LE(shorter.allowance, k.allowance);
        }
        if (!c.answers) continue;
        // Unreliable messages wait in the connection's queue until the next flush.
        QuicLinkStats before = marked, after = marked;
        ASSERT_EQ(net_session_link_stats(&net.server, session, 50000, &before), 1);
        u8 msg[500];
        memset(msg, 0x5c, sizeof msg);
        for (u32 i = 0; i < 3; i++) ASSERT_EQ(net_session_send(&net.server, session, 1, msg, sizeof msg, 0), 1);
        ASSERT_EQ(net_session_link_stats(&net.server, session, 50000, &after), 1);
        EXPECT_GE(after.dgram_queued, before.dgram_queued + 3 * sizeof msg);
        // A closing session sends nothing more the netcode could size; once gone its handle is stale.
        net_session_close(&net.server, session, nullptr);
        QuicLinkStats closing = marked;
        EXPECT_EQ(net_session_link_stats(&net.server, session, 50000, &closing), 0);
        EXPECT_EQ(memcmp(&closing, &marked, sizeof closing), 0);
        for (u32 t = 0; t < 5000 && net_session_get(&net.server, session); t++) net.tick();
        ASSERT_EQ(net_session_get(&net.server, session), nullptr);
        QuicLinkStats k = marked;
        EXPECT_EQ(net_session_link_stats(&net.server, session, 50000, &k), 0);
        EXPECT_EQ(net_session_link_stats(&net.server, NET_SESSION_NONE, 50000, &k), 0);
        EXPECT_EQ(memcmp(&k, &marked, sizeof k), 0);
    }
}

TEST(NetSessionLinkStats, the_largest_unreliable_payload_a_carrier_names_is_sent_and_one_more_byte_is_not) {
    const struct {
        u32 kind;
        const char* name;
    } cases[] = {
        {LINK_QUIC, "QUIC"},
        {LINK_WEBTRANSPORT, "WebTransport"},
        {LINK_UDP, "UDP carrier"},
        {LINK_RTC, "WebRTC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetTestNet net;
        u32 session;
        NetEndpoint* client = link_stats_client(net, c.kind, &session);
        ASSERT_TRUE(net_session_is_open(&net.server, session));
        ASSERT_TRUE(net_session_is_open(client, client->main_session));
        for (NetEndpoint* e : {&net.server, client}) {
            SCOPED_TRACE(e == client ? "client" : "server");
            const u32 s = e == client ? client->main_session : session;
            NetEndpoint* peer = e == client ? &net.server : client;
            const u32 max = net_session_datagram_max(e, s);
            ASSERT_GT(max, 1000u);
            std::vector<u8> msg(max + 1, 0x3c);
            EXPECT_EQ(net_session_send(e, s, 4, msg.data(), max + 1, 0), 0);
            ASSERT_EQ(net_session_send(e, s, 4, msg.data(), max, 0), 1);
            u32 got = 0;
            for (u32 t = 0; t < 200 && !got; t++) {
                net.tick();
                NetMessage m;
                while (net_endpoint_recv(peer, &m)) {
                    if (!m.reliable && m.channel == 4) got = m.length;
                }
            }
            EXPECT_EQ(got, max);
        }
    }
}

}  // namespace
