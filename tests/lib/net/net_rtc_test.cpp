// The WebRTC data-channel carrier: whole sessions between our client and server endpoints on the
// loopback network (signalling lines, DTLS, SCTP, the session protocol, messages both ways, close),
// the "rtc" line table, peer messages that close a session, and the send buffer cap for a peer that
// never reads.
#include "lib/net/net_rtc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/net/net_sdp.h"
#include "lib/net/net_sim.h"
#include "net_dtls_util.h"
#include "net_pair_util.h"

namespace {

struct RtcWorld : NetTestNet {
    NetEndpoint* client = nullptr;
    u32 session = NET_SESSION_NONE;  // the server's handle

    // A WebRTC client (id 100) and the signalling both ways; the session is not open yet. With a
    // simulator, the client's datagrams pass it both ways.
    void connect(NetSim* sim = nullptr, NetSimSocket* wrap = nullptr) {
        client = add_rtc_client(&session, sim, wrap);
        ASSERT_NE(session, NET_SESSION_NONE);
    }

    bool open() {
        for (u32 t = 0; t < 30000 && !net_session_is_open(client, client->main_session); t++) tick();
        return net_session_is_open(client, client->main_session) && net_session_is_open(&server, session);
    }

    // Ticks until the server posts the session's disconnected event; its reason ("" when none came).
    std::string server_disconnect_reason(u32 max_ticks, bool tick_client = true) {
        for (u32 t = 0; t < max_ticks; t++) {
            if (tick_client) {
                tick();
            } else {
                now += 1000;
                net_endpoint_update(&server, now);
                net_endpoint_flush(&server, now);
            }
            NetEvent ev;
            while (net_endpoint_poll_event(&server, &ev))
                if (ev.kind == NET_EVENT_DISCONNECTED && ev.session == session)
                    return std::string((const char*)ev.reason, ev.reason_len);
        }
        return "";
    }
};

}  // namespace

// Owns a link simulator on the heap, so it outlives the endpoints that send through it.
struct RtcSimLink {
    Allocator alloc = dtls_test_allocator();
    NetSim sim = {};
    NetSimSocket wrap = {};
    RtcSimLink(const char* preset, u64 seed) {
        u32 index = 0;
        net_sim_profile_by_name(preset, &index);
        net_sim_create(&sim, net_sim_profile((i32)index), seed, &alloc);
    }
    ~RtcSimLink() { net_sim_destroy(&sim); }
};

TEST(NetRtc, whole_session_between_our_client_and_server) {
    struct Case {
        const char* preset;
        u64 seed;
    } cases[] = {{"none", 1}, {"loss5", 2}, {"reorder", 3}, {"duplicate", 4}};
    for (const Case& c : cases) {
        RtcSimLink link(c.preset, c.seed);
        RtcWorld w;
        w.connect(&link.sim, &link.wrap);
        ASSERT_TRUE(w.open()) << c.preset;
        EXPECT_EQ(w.main(w.client)->carrier, (u32)NET_CARRIER_RTC);
        NetEvent ev;
        u32 connected = 0;
        while (net_endpoint_poll_event(&w.server, &ev)) connected += ev.kind == NET_EVENT_CONNECTED;
        EXPECT_EQ(connected, 1u) << c.preset;
        u32 got_client = 0, got_server = 0;
        w.exchange(w.client, w.session, 200, 60000, &got_client, &got_server);
        EXPECT_EQ(got_client, 200u) << c.preset;
        EXPECT_EQ(got_server, 200u) << c.preset;
        // A message of many pieces each way, and an unreliable one that arrives unless the link
        // lost it.
        std::string big(70000, '\0');
        for (u32 i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 251);
        ASSERT_TRUE(net_session_send(w.client, w.client->main_session, 3, (const u8*)big.data(), (u32)big.size(), 1));
        ASSERT_TRUE(net_session_send(&w.server, w.session, 4, (const u8*)big.data(), (u32)big.size(), 1));
        EXPECT_GT(net_session_datagram_max(w.client, w.client->main_session), 1000u);
        ASSERT_TRUE(net_session_send(w.client, w.client->main_session, 5, (const u8*)"datagram", 8, 0));
        bool big_at_server = false, big_at_client = false, datagram = false;
        for (u32 t = 0; t < 60000 && !(big_at_server && big_at_client); t++) {
            w.tick();
            NetMessage m;
            while (net_endpoint_recv(&w.server, &m)) {
                if (m.channel == 3) big_at_server = std::string((const char*)m.data, m.length) == big;
                if (m.channel == 5) datagram = !m.reliable && std::string((const char*)m.data, m.length) == "datagram";
            }
            while (net_endpoint_recv(w.client, &m))
                if (m.channel == 4) big_at_client = std::string((const char*)m.data, m.length) == big;
        }
        EXPECT_TRUE(big_at_server && big_at_client) << c.preset;
        if (strcmp(c.preset, "none") == 0) {
            EXPECT_TRUE(datagram);
        } else {
            // The link did what its preset says, in both directions together.
            u64 harm = 0;
            for (const NetSimCounters& k : link.sim.counters) harm += k.lost + k.reordered + k.duplicated;
            EXPECT_GT(harm, 5u) << c.preset;
        }
        net_session_close(w.client, w.client->main_session, "bye from the client");
        EXPECT_EQ(w.server_disconnect_reason(60000), "bye from the client") << c.preset;
    }
}

TEST(NetRtc, signal_lines) {
    const std::string fp =
        "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
    struct Case {
        std::string line;
        i32 ok;
        u32 setup, port, size;
    } cases[] = {
        {"rtc actpass 5000 262144 " + fp, 1, 1, 5000, 262144},
        {"  rtc   passive 1 0 " + fp + "\r\n", 1, 3, 1, 0xFFFFFFFFu},
        {"rtc active 65535 4294967295 " + fp, 1, 2, 65535, 0xFFFFFFFFu},
        {"rtc active 5000 262144 " + fp + " extra", 0, 0, 0, 0},
        {"rtc active 0 262144 " + fp, 0, 0, 0, 0},
        {"rtc active 65536 262144 " + fp, 0, 0, 0, 0},
        {"rtc active 5000 262144 " + fp.substr(1), 0, 0, 0, 0},
        {"rtc holdconn 5000 262144 " + fp, 0, 0, 0, 0},
        {"rtcx active 5000 262144 " + fp, 0, 0, 0, 0},
        {"candidate:1 1 udp 2 192.0.2.1 5000 typ host", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        NetRtcParams p;
        EXPECT_EQ(net_rtc_signal_parse(String{c.line.data(), (u32)c.line.size()}, &p), c.ok) << c.line;
        EXPECT_EQ(p.setup, c.setup) << c.line;
        EXPECT_EQ(p.sctp_port, c.port) << c.line;
        EXPECT_EQ(p.max_message_size, c.size) << c.line;
    }
    u8 bytes[32];
    ASSERT_TRUE(net_fingerprint_parse(fp.data(), 95, bytes));
    char out[200];
    EXPECT_EQ(net_rtc_signal_line(3, 0, 262144, bytes, out, 159), 0u);
    // The netcode hands the line on as text: it ends with a zero, whatever the buffer held.
    memset(out, 'x', sizeof out);
    u32 n = net_rtc_signal_line(3, 0, 262144, bytes, out, 160);
    EXPECT_EQ(std::string(out, n), "rtc passive 5000 262144 " + fp);
    EXPECT_EQ(out[n], 0);
    EXPECT_EQ(net_rtc_setup_role(1), 2u);
    EXPECT_EQ(net_rtc_setup_role(3), 2u);
    EXPECT_EQ(net_rtc_setup_role(2), 3u);
}

// SCTP messages the stream map refuses: each closes the server's session with its reason.
TEST(NetRtc, messages_outside_the_stream_map_close_the_session) {
    struct Case {
        u16 stream;
        u32 ppid;
        std::string body;
        const char* reason;
    } cases[] = {
        {1, 51, std::string("\0x", 2), "data channel message is not binary"},
        {1, 0, "", "the peer closed a data channel"},  // the client resets stream 1
        {0, 53, "\x40", "bad control message"},
        {2, 53, "\x02piece", "bad data channel message"},
    };
    for (const Case& c : cases) {
        RtcWorld w;
        w.connect();
        ASSERT_TRUE(w.open()) << c.reason;
        SctpAssoc* sctp = w.main(w.client)->rtc->sctp;
        if (c.body.empty()) {
            ASSERT_TRUE(sctp_reset_stream(sctp, c.stream));
        } else {
            ASSERT_TRUE(sctp_send(sctp, c.stream, c.ppid, c.body.data(), (u32)c.body.size(), 0, -1)) << c.reason;
        }
        EXPECT_EQ(w.server_disconnect_reason(3000), c.reason);
    }
}

// A message past the server's largest closes the session whether it comes in pieces or in one
// piece (a peer's own choice), reliable or not; one piece used to be delivered whatever its size.
TEST(NetRtc, a_message_past_the_largest_closes_the_session_in_any_number_of_pieces) {
    struct Case {
        const char* what;
        u16 stream;
        std::string body;  // sent as one message; a second "\0" piece follows when it starts with 1
    } cases[] = {
        {"one reliable piece", 1, std::string(1, '\0') + std::string(1001, 'r')},
        {"two reliable pieces", 1, std::string(1, '\1') + std::string(600, 'r')},
        {"one unreliable message", NET_RTC_DATAGRAM_STREAM, std::string(1, '\2') + std::string(1001, 'u')},
    };
    for (const Case& c : cases) {
        RtcWorld w;
        w.connect();
        ASSERT_TRUE(w.open()) << c.what;
        w.server.desc.max_message_size = 1000;
        SctpAssoc* sctp = w.main(w.client)->rtc->sctp;
        ASSERT_TRUE(sctp_send(sctp, c.stream, NET_RTC_PPID, c.body.data(), (u32)c.body.size(), 0, -1)) << c.what;
        if (c.body[0] == 1) {
            const std::string last = std::string(1, '\0') + std::string(600, 'r');
            ASSERT_TRUE(sctp_send(sctp, c.stream, NET_RTC_PPID, last.data(), (u32)last.size(), 0, -1)) << c.what;
        }
        EXPECT_EQ(w.server_disconnect_reason(3000), "message too big") << c.what;
    }
}

// A peer whose "rtc" line names 1 as its largest message leaves no room for a piece's data: a
// reliable message is refused at once. It used to queue empty pieces without end until the send
// buffer cap closed the session.
TEST(NetRtc, a_peer_largest_message_with_no_room_for_data_refuses_reliable_messages) {
    RtcWorld w;
    w.connect();
    ASSERT_TRUE(w.open());
    char line[200];
    u32 n = net_rtc_signal_line(2, 5000, 1, net_endpoint_dtls_fingerprint(w.client), line, sizeof line);
    NetRtcParams p;
    ASSERT_TRUE(n && net_rtc_signal_parse(String{line, n}, &p));
    ASSERT_EQ(p.max_message_size, 1u);
    NetSession* s = net_session_get(&w.server, w.session);
    ASSERT_NE(s, nullptr);
    s->rtc->peer_max_message = p.max_message_size;
    EXPECT_EQ(net_session_send(&w.server, w.session, 0, (const u8*)"hello", 5, 1), 0);
    EXPECT_EQ(s->rtc->pending_bytes, 0u);
    EXPECT_TRUE(net_session_is_open(&w.server, w.session));
}

// A client that stops reading: SCTP's 2 MiB fill, then the held pieces up to their cap, and then
// the server ends the session instead of holding everything it is asked to send.
TEST(NetRtc, a_peer_that_never_reads_closes_the_session) {
    RtcWorld w;
    w.connect();
    ASSERT_TRUE(w.open());
    std::string m(60000, 'm');
    u32 sent = 0;
    std::string reason;
    for (u32 round = 0; round < 400 && reason.empty(); round++) {
        if (net_session_send(&w.server, w.session, 0, (const u8*)m.data(), (u32)m.size(), 1)) sent++;
        reason = w.server_disconnect_reason(1, false);
    }
    EXPECT_EQ(reason, "the peer is not reading (send buffer full)");
    EXPECT_GT((u64)sent * m.size(), NET_RTC_SCTP_QUEUE + NET_RTC_PENDING_MAX - m.size());
}

// A server's certificate is replaced by the first accept 14 days after it was made; sessions that
// started with the old one keep it.
TEST(NetRtc, server_certificate_rotates_after_fourteen_days) {
    RtcWorld w;
    w.connect();
    ASSERT_TRUE(w.open());
    u8 first[32];
    memcpy(first, net_endpoint_dtls_fingerprint(&w.server), 32);
    NetSession* s = net_session_get(&w.server, w.session);
    EXPECT_EQ(memcmp(s->rtc->cert->fingerprint, first, 32), 0);
    NetRtcParams p = {};
    p.setup = 1;
    p.sctp_port = 5000;
    p.address = net_test_addr("127.0.0.1", 77);
    w.server.now_us += (14ull * 86400 - 2) * 1000000;
    u32 early = net_server_accept_rtc(&w.server, &p);
    ASSERT_NE(early, NET_SESSION_NONE);
    EXPECT_EQ(memcmp(net_endpoint_dtls_fingerprint(&w.server), first, 32), 0);
    // The same address with another fingerprint is refused.
    p.fingerprint[0] ^= 1;
    EXPECT_EQ(net_server_accept_rtc(&w.server, &p), NET_SESSION_NONE);
    w.server.now_us += 4 * 1000000;
    p.address.port = 78;
    ASSERT_NE(net_server_accept_rtc(&w.server, &p), NET_SESSION_NONE);
    EXPECT_NE(memcmp(net_endpoint_dtls_fingerprint(&w.server), first, 32), 0);
    EXPECT_EQ(memcmp(s->rtc->cert->fingerprint, first, 32), 0);
    EXPECT_EQ(s->rtc->cert->refs, 2u);  // only the two sessions made with it still hold the old one
}

// An "rtc" line costs its sender nothing: sessions that have not said HELLO are few per address
// and few in all, so lines alone cannot take the slots of sessions that authenticate.
TEST(NetRtc, accepts_before_hello_are_capped_per_address_and_in_all) {
    RtcWorld w;
    NetRtcParams p = {};
    p.setup = 1;
    p.sctp_port = 5000;
    auto accept = [&](const char* ip, u16 port) {
        p.address = net_test_addr(ip, port);
        p.fingerprint[0] = (u8)port;
        return net_server_accept_rtc(&w.server, &p);
    };
    for (u16 port = 100; port < 100 + NET_PENDING_PER_ADDRESS; port++)
        EXPECT_NE(accept("192.0.2.1", port), NET_SESSION_NONE);
    EXPECT_EQ(accept("192.0.2.1", 200), NET_SESSION_NONE);
    u32 pending = NET_PENDING_PER_ADDRESS;
    for (u32 ip = 2; pending < NET_PENDING_MAX; ip++) {
        std::string text = "192.0.2." + std::to_string(ip);
        for (u16 port = 300; port < 302 && pending < NET_PENDING_MAX; port++, pending++)
            EXPECT_NE(accept(text.c_str(), port), NET_SESSION_NONE) << text << ":" << port;
    }
    EXPECT_EQ(accept("198.51.100.7", 400), NET_SESSION_NONE);
    // A refused line changed nothing: the accepted peers repeating theirs get their sessions back.
    p.address = net_test_addr("192.0.2.1", 100);
    p.fingerprint[0] = 100;
    EXPECT_NE(net_server_accept_rtc(&w.server, &p), NET_SESSION_NONE);
}

// The session's figures come from the SCTP association: its RTT estimate, its packets, what it
// had to send again on a lossy link, and the bytes it still holds.
TEST(NetRtc, session_figures_come_from_the_association) {
    RtcSimLink link("loss5", 9);
    RtcWorld w;
    w.connect(&link.sim, &link.wrap);
    ASSERT_TRUE(w.open());
    u32 got_client = 0, got_server = 0;
    w.exchange(w.client, w.session, 300, 60000, &got_client, &got_server);
    ASSERT_EQ(got_server, 300u);
    w.tick();
    NetSessionStats st;
    ASSERT_TRUE(net_session_stats(w.client, w.client->main_session, &st));
    SctpStats k;
    sctp_stats(w.main(w.client)->rtc->sctp, &k);
    EXPECT_GT(k.min_rtt, 0u);
    EXPECT_EQ(st.srtt_us, (u32)k.smoothed_rtt);
    EXPECT_EQ(st.min_rtt_us, (u32)k.min_rtt);
    EXPECT_EQ(st.rttvar_us, (u32)k.rtt_var);
    EXPECT_GE(k.packets_sent, st.packets_sent);
    EXPECT_GT(st.packets_sent, 300u / 2);
    EXPECT_GT(st.packets_lost, 0u);
    EXPECT_EQ(st.packets_lost, k.retransmitted + k.messages_abandoned);
    EXPECT_GT(st.bytes_sent, 300u * 700);
    // Written and not yet taken by the peer: counted until the association lets go of it.
    std::string m(50000, 'u');
    ASSERT_TRUE(net_session_send(w.client, w.client->main_session, 0, (const u8*)m.data(), (u32)m.size(), 1));
    net_endpoint_update(w.client, w.now);
    ASSERT_TRUE(net_session_stats(w.client, w.client->main_session, &st));
    EXPECT_GE(st.unsent_bytes, 40000u);
}

// A peer that takes fewer inbound SCTP streams than the stream map uses: the association lowers its
// outbound streams to the peer's count, so the session is refused with a reason rather than opened
// with channels whose messages could never leave.
TEST(NetRtc, a_peer_taking_too_few_streams_is_refused) {
    RtcWorld w;
    w.connect();
    bool lowered = false;
    std::string reason;
    for (u32 t = 0; t < 3000 && reason.empty(); t++) {
        w.now += 1000;
        net_endpoint_update(&w.server, w.now);
        // The server's association exists from here on and has sent its first INIT alone: the
        // INIT ACK that answers the client's INIT announces four streams each way.
        NetSession* s = net_session_get(&w.server, w.session);
        if (s && s->rtc && s->rtc->sctp && !lowered) {
            ASSERT_EQ(s->rtc->sctp->counters.packets_sent, 1u);
            s->rtc->sctp->config.stream_count = 4;
            lowered = true;
        }
        net_endpoint_flush(&w.server, w.now);
        net_endpoint_update(w.client, w.now);
        net_endpoint_flush(w.client, w.now);
        NetEvent ev;
        while (net_endpoint_poll_event(w.client, &ev))
            if (ev.kind == NET_EVENT_DISCONNECTED) reason = std::string((const char*)ev.reason, ev.reason_len);
        ASSERT_FALSE(net_session_is_open(w.client, w.client->main_session));
    }
    ASSERT_TRUE(lowered);
    EXPECT_EQ(reason, "the peer takes too few SCTP streams");
    EXPECT_FALSE(net_session_is_open(&w.server, w.session));
}
