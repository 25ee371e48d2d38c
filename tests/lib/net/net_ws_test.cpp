// The WebSocket carrier on real TLS connections over loopback: our client against our server,
// raw TLS peers that write requests and frames by hand, and python3-websockets as an independent
// peer on either side.
#include "lib/net/net_ws.h"

#include "../quic/quic_interop_util.h"
#include "net_ws_test_util.h"

namespace {

TEST(NetWs, our_client_opens_a_session_and_messages_cross_both_ways_in_order) {
    WsNet w;
    NetEndpoint* c = w.add_client(501);
    ASSERT_TRUE(w.pump_until([&] { return net_session_is_open(c, c->main_session) && !w.events.empty(); }));
    ASSERT_EQ(w.events[0].kind, (u32)NET_EVENT_CONNECTED);
    EXPECT_EQ(w.events[0].client_id, 501u);
    const u32 server_side = w.events[0].session;
    // Sizes around the frame header's 7-, 16- and 64-bit lengths, on every channel.
    const u32 sizes[] = {0, 1, 124, 125, 126, 65534, 65535, 65536, 200000};
    std::vector<std::string> at_server[NET_CHANNELS], at_client[NET_CHANNELS];
    u32 sent = 0, got = 0;
    auto receive_all_sent = [&] {
        return w.pump_until([&] {
            NetMessage m;
            while (net_endpoint_recv(&w.net.server, &m)) {
                at_server[m.channel].emplace_back((const char*)m.data, m.length);
                got++;
            }
            while (net_endpoint_recv(c, &m)) {
                at_client[m.channel].emplace_back((const char*)m.data, m.length);
                got++;
            }
            return got == 2 * sent;
        });
    };
    // Several messages stay in flight on each side, but never more than the socket's flow limit:
    // a reliable send past it is refused, and how fast the socket drains depends on the machine.
    const u32 in_flight_cap = 512 * 1024;
    u32 in_flight = 0;
    for (u32 ch = 0; ch < NET_CHANNELS; ch++) {
        for (u32 size : sizes) {
            if (in_flight + size > in_flight_cap) {
                ASSERT_TRUE(receive_all_sent());
                in_flight = 0;
            }
            std::string m(size, (char)(ch * 16 + sent % 16));
            if (size >= 4) store_le32((u8*)m.data(), sent);
            ASSERT_EQ(net_session_send(c, c->main_session, ch, (const u8*)m.data(), size, 1), 1);
            ASSERT_EQ(net_session_send(&w.net.server, server_side, ch, (const u8*)m.data(), size, 1), 1);
            in_flight += size;
            sent++;
        }
    }
    ASSERT_TRUE(receive_all_sent());
    u32 n = 0;
    for (u32 ch = 0; ch < NET_CHANNELS; ch++) {
        ASSERT_EQ(at_server[ch].size(), std::size(sizes));
        for (u32 i = 0; i < std::size(sizes); i++, n++) {
            std::string m(sizes[i], (char)(ch * 16 + n % 16));
            if (sizes[i] >= 4) store_le32((u8*)m.data(), n);
            EXPECT_EQ(at_server[ch][i], m) << "channel " << ch << " message " << i;
            EXPECT_EQ(at_client[ch][i], m) << "channel " << ch << " message " << i;
        }
    }
    // Unreliable messages: a WebSocket takes any size up to the message limit, unpaced.
    EXPECT_EQ(net_session_datagram_max(c, c->main_session), c->desc.max_message_size);
    EXPECT_EQ(net_session_allowance(c, c->main_session, 1200), c->desc.max_message_size);
    QuicLinkStats link;
    EXPECT_EQ(net_session_link_stats(c, c->main_session, 1200, &link), 0) << "no QUIC controller to report";
    EXPECT_EQ(net_session_link_stats(&w.net.server, server_side, 1200, &link), 0);
    const std::string quick(3000, 'q');
    ASSERT_EQ(net_session_send(c, c->main_session, 5, (const u8*)quick.data(), (u32)quick.size(), 0), 1);
    NetMessage um = {};
    ASSERT_TRUE(w.pump_until([&] { return net_endpoint_recv(&w.net.server, &um) == 1; }));
    EXPECT_EQ(um.reliable, 0u);
    EXPECT_EQ(um.channel, 5u);
    EXPECT_EQ(std::string((const char*)um.data, um.length), quick);
    // A close from the client reaches the server as the peer's.
    net_session_close(c, c->main_session, "done for today");
    ASSERT_TRUE(w.pump_until([&] { return w.disconnected() != nullptr; }));
    EXPECT_EQ(w.disconnected()->by_peer, 1u);
    EXPECT_EQ(w.disconnected()->code, 0u);
    EXPECT_EQ(ws_reason(w.disconnected()), "done for today");
    EXPECT_TRUE(w.pump_until([&] { return w.live_sessions() == 0; }));
}

// A WebSocket has no liveness of its own: each side echoes its clock every stats interval, so a
// quiet session is still heard (and measures its round trip), and a session whose peer falls
// silent with its TCP connection up ends after the idle timeout with 266 "idle timeout".
TEST(NetWs, echoes_keep_a_quiet_session_and_a_silent_peer_ends_it_after_the_idle_timeout) {
    auto quick = [](NetEndpointDesc* d) {
        d->quic.idle_timeout_ms = 300;
        d->stats_interval_ms = 50;
    };
    WsNet w(0, quick);
    NetEndpoint* c = w.add_client(502);
    quick(&c->desc);
    ASSERT_TRUE(w.pump_until([&] { return net_session_is_open(c, c->main_session) && !w.events.empty(); }));
    const u32 server_side = w.events[0].session;
    w.pump_for(1000);  // a second of nothing but the sessions' own frames
    ASSERT_TRUE(net_session_is_open(c, c->main_session));
    ASSERT_TRUE(net_session_is_open(&w.net.server, server_side));
    NetSessionStats st;
    ASSERT_EQ(net_session_stats(c, c->main_session, &st), 1);
    EXPECT_GT(st.srtt_us, 0u) << "the echoes measure the round trip";
    // The client stops (its connection stays up): the server hears nothing more.
    const u64 quiet_from = w.net.now;
    while (!w.disconnected() && w.net.now - quiet_from < 2000000) {
        w.net.tick();
        NetEvent ev;
        while (net_endpoint_poll_event(&w.net.server, &ev)) w.events.push_back(ev);
    }
    ASSERT_NE(w.disconnected(), nullptr);
    EXPECT_EQ(w.disconnected()->code, (u32)NET_CLOSE_TIMEOUT);
    EXPECT_EQ(ws_reason(w.disconnected()), "idle timeout");
    EXPECT_GE(w.net.now - quiet_from, 300000u);
}

TEST(NetWs, a_client_never_falls_back_to_plain_websocket) {
    struct Row {
        const char* url;
        const char* reason;
    } rows[] = {
        {"ws://127.0.0.1:1/qv", "WebSocket refused"},
        {"http://127.0.0.1:1/qv", "WebSocket refused"},
        {nullptr, "no carrier configured"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url ? row.url : "no url");
        TestArena arena;
        NetEndpoint c;
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.ws_url = row.url;
        u8 token[NET_TOKEN_SIZE] = {}, secret[32] = {};
        net_client_init_ws(&c, &d, arena.get(), token, NET_TOKEN_SIZE, secret, 1000, NetTestNet::WALL_S);
        net_endpoint_update(&c, 2000);
        NetEvent ev = {};
        ASSERT_EQ(net_endpoint_poll_event(&c, &ev), 1);
        EXPECT_EQ(ev.kind, (u32)NET_EVENT_DISCONNECTED);
        EXPECT_EQ(ev.code, (u32)NET_CLOSE_CARRIER);
        EXPECT_EQ(ws_reason(&ev), row.reason);
        net_endpoint_deinit(&c);
    }
}

TEST(NetWs, hello_admits_only_a_proof_bound_to_its_own_connection) {
    WsNet w;
    WsRaw a(net_ws_port(&w.net.server)), b(net_ws_port(&w.net.server));
    ASSERT_TRUE(ws_raw_upgrade(w, a));
    ASSERT_TRUE(ws_raw_upgrade(w, b));
    const std::string own = a.binding(), other = b.binding();
    ASSERT_NE(own, other);
    // A token and proof lifted off another connection, or made without the exporter, admit nobody.
    EXPECT_FALSE(ws_raw_hello(w, b, 601, own));
    EXPECT_FALSE(ws_raw_hello(w, a, 602, std::string(32, '\0')));
    w.net.now += NET_WS_LINGER_US;  // both were closed: only the server's linger is left
    ASSERT_TRUE(w.pump_until([&] { return w.disconnected(1) != nullptr; }));
    for (u32 i = 0; i < 2; i++) {
        ASSERT_NE(w.disconnected(i), nullptr);
        EXPECT_EQ(w.disconnected(i)->code, (u32)NET_CLOSE_REFUSED);
        EXPECT_EQ(ws_reason(w.disconnected(i)), "invalid connect token");
    }
    WsRaw good(net_ws_port(&w.net.server));
    ASSERT_TRUE(ws_raw_upgrade(w, good));
    EXPECT_TRUE(ws_raw_hello(w, good, 603, good.binding()));
}

TEST(NetWs, the_upgrade_is_answered_by_its_request) {
    const std::string good = ws_upgrade_request();
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Row {
        const char* what;
        std::string request;
        const char* status;
        const char* extra;  // a header line the answer must hold
    } rows[] = {
        {"path with a query", ws_upgrade_request("/qv?room=3"), "101", "Sec-WebSocket-Protocol: qv1"},
        {"token lists and case",
         replace(replace(good, "Connection: Upgrade", "Connection: keep-alive, Upgrade"), "Upgrade: websocket",
                 "Upgrade: WebSocket"),
         "101", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"path with a slash added", ws_upgrade_request("/qv/"), "404", nullptr},
        {"POST", replace(good, "GET", "POST"), "400", nullptr},
        {"HTTP/1.0", replace(good, "HTTP/1.1", "HTTP/1.0"), "400", nullptr},
        {"version 8 with other headers wrong", replace(replace(good, ": 13", ": 8"), "websocket", "h2c"), "426",
         "Sec-WebSocket-Version: 13"},
        {"23-character key", replace(good, "dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ="), "400", nullptr},
        {"no qv1 among the protocols", replace(good, "qv1", "chat, qv2"), "400", nullptr},
        {"not HTTP", "HELLO THERE\r\n\r\n", "400", nullptr},
    };
    WsNet w;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        w.net.now += 2000000;  // a fresh accept allowance for every row
        ASSERT_TRUE(w.pump_until([&] { return w.live_sessions() == 0; }));
        size_t before = w.events.size();
        WsRaw raw(net_ws_port(&w.net.server));
        raw.send(row.request);
        ASSERT_TRUE(w.pump_until([&] {
            raw.read();
            return raw.has_head() || raw.closed;
        }));
        std::string head = raw.take_head();
        EXPECT_EQ(head.substr(0, 12), std::string("HTTP/1.1 ") + row.status) << head;
        if (row.extra) {
            EXPECT_NE(head.find(row.extra), std::string::npos) << head;
        }
        if (std::string(row.status) != "101") {
            w.net.now += NET_WS_LINGER_US;  // the refusal was sent: the server's linger is all that is left
            ASSERT_TRUE(w.pump_until([&] { return w.events.size() > before; }));
            EXPECT_EQ(w.events.back().code, (u32)NET_CLOSE_PROTOCOL);
            EXPECT_EQ(ws_reason(&w.events.back()), "WebSocket upgrade refused");
        }
    }
}

TEST(NetWs, a_request_is_answered_only_once_whole_and_refused_at_eight_kibibytes) {
    WsNet w;
    const std::string req = ws_upgrade_request();
    {
        WsRaw raw(net_ws_port(&w.net.server));
        raw.send(req.substr(0, 40));
        for (u32 i = 0; i < 200; i++) {
            w.pump();
            raw.read();
        }
        EXPECT_EQ(raw.in, "");
        // A ping right behind the request, in the same write, is the first frame.
        raw.send(req.substr(40) + ws_client_frame(WS_OPCODE_PING, "right behind"));
        ASSERT_TRUE(w.pump_until([&] {
            raw.read();
            return raw.has_head() && raw.in.size() > raw.in.find("\r\n\r\n") + 4 + 2 + 11;
        }));
        EXPECT_EQ(raw.take_head().substr(0, 12), "HTTP/1.1 101");
        u32 op = 0;
        std::string payload;
        ASSERT_TRUE(raw.next_frame(&op, &payload));
        EXPECT_EQ(op, (u32)WS_OPCODE_PONG);
        EXPECT_EQ(payload, "right behind");
    }
    WsRaw big(net_ws_port(&w.net.server));
    big.send("GET /qv HTTP/1.1\r\nX-Filler: " + std::string(NET_WS_REQUEST_MAX, 'a'));
    ASSERT_TRUE(w.pump_until([&] {
        big.read();
        return big.has_head() || big.closed;
    }));
    EXPECT_EQ(big.take_head().substr(0, 12), "HTTP/1.1 431");
}

TEST(NetWs, bad_frames_and_records_close_the_session_with_their_reason) {
    const std::string too_big = ws_bytes({0}) + std::string(1001, 'x');
    struct Row {
        const char* what;
        std::string frames;
        u32 code;
        const char* reason;
        u32 by_peer;
    } rows[] = {
        {"unmasked frame", ws_client_frame(WS_OPCODE_BINARY, ws_bytes({0, 1}), false), NET_CLOSE_PROTOCOL,
         "bad WebSocket frame", 0},
        {"126-byte ping", ws_client_frame(WS_OPCODE_PING, std::string(126, 'p')), NET_CLOSE_PROTOCOL,
         "bad WebSocket frame", 0},
        {"ping without FIN", ws_client_frame(WS_OPCODE_PING, "p", true, false), NET_CLOSE_PROTOCOL,
         "bad WebSocket frame", 0},
        {"text frame", ws_client_frame(WS_OPCODE_TEXT, "hello"), NET_CLOSE_PROTOCOL, "WebSocket text message", 0},
        {"reserved opcode", ws_client_frame(3, "x"), NET_CLOSE_PROTOCOL, "WebSocket text message", 0},
        {"continuation without a start", ws_client_frame(WS_OPCODE_CONTINUATION, "x"), NET_CLOSE_PROTOCOL,
         "bad WebSocket fragment", 0},
        {"new start inside a fragmented message",
         ws_client_frame(WS_OPCODE_BINARY, ws_bytes({0}), true, false) + ws_client_frame(WS_OPCODE_BINARY, "x"),
         NET_CLOSE_PROTOCOL, "bad WebSocket fragment", 0},
        {"first byte 33", ws_client_frame(WS_OPCODE_BINARY, ws_bytes({33, 0})), NET_CLOSE_PROTOCOL,
         "bad WebSocket record", 0},
        {"empty record", ws_client_frame(WS_OPCODE_BINARY, ""), NET_CLOSE_PROTOCOL, "bad WebSocket record", 0},
        {"control byte alone", ws_client_frame(WS_OPCODE_BINARY, ws_bytes({32})), NET_CLOSE_PROTOCOL,
         "bad control record", 0},
        {"cut varint kind", ws_client_frame(WS_OPCODE_BINARY, ws_bytes({32, 0x40})), NET_CLOSE_PROTOCOL,
         "bad control record", 0},
        {"RECEIVED with a fourth varint", ws_client_frame(WS_OPCODE_BINARY, ws_bytes({32, 7, 1, 2, 3, 4})),
         NET_CLOSE_PROTOCOL, "malformed RECEIVED", 0},
        {"record one byte too big", ws_client_frame(WS_OPCODE_BINARY, too_big), NET_CLOSE_TOO_BIG, "message too big",
         0},
        {"fragments adding up past the limit",
         ws_client_frame(WS_OPCODE_BINARY, std::string(600, '\0'), true, false) +
             ws_client_frame(WS_OPCODE_CONTINUATION, std::string(600, 'x')),
         NET_CLOSE_TOO_BIG, "message too big", 0},
        {"close frame with a reason", ws_client_frame(WS_OPCODE_CLOSE, ws_bytes({0x03, 0xE8}) + "gone home"), 0,
         "gone home", 1},
        // Close frames a peer may not send: one byte of body, codes that never go on the wire or lie
        // outside the ranges, a reason that is not UTF-8.
        {"close body of one byte", ws_client_frame(WS_OPCODE_CLOSE, ws_bytes({0x03})), NET_CLOSE_PROTOCOL,
         "bad WebSocket close frame", 0},
        {"close code 1005", ws_client_frame(WS_OPCODE_CLOSE, ws_bytes({0x03, 0xED})), NET_CLOSE_PROTOCOL,
         "bad WebSocket close frame", 0},
        {"close code 2999", ws_client_frame(WS_OPCODE_CLOSE, ws_bytes({0x0B, 0xB7})), NET_CLOSE_PROTOCOL,
         "bad WebSocket close frame", 0},
        {"close reason not UTF-8", ws_client_frame(WS_OPCODE_CLOSE, ws_bytes({0x03, 0xE8, 0xC3, 0x28})),
         NET_CLOSE_PROTOCOL, "bad WebSocket close frame", 0},
    };
    WsNet w(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        w.net.now += 2000000;
        ASSERT_TRUE(w.pump_until([&] { return w.live_sessions() == 0; }));
        size_t before = w.events.size();
        WsRaw raw(net_ws_port(&w.net.server));
        ASSERT_TRUE(ws_raw_upgrade(w, raw));
        raw.send(row.frames);
        // The server ends its side with a close frame, then lingers for the peer's close, which
        // this peer never sends: the session's end is reported once the linger is over.
        bool close_seen = false;
        w.pump_until([&] {
            raw.read();
            u32 op;
            std::string p;
            while (raw.next_frame(&op, &p)) close_seen |= op == WS_OPCODE_CLOSE;
            return close_seen;
        });
        EXPECT_TRUE(close_seen);
        w.net.now += NET_WS_LINGER_US;
        ASSERT_TRUE(w.pump_until([&] { return w.events.size() > before; }));
        const NetEvent& ev = w.events.back();
        EXPECT_EQ(ev.kind, (u32)NET_EVENT_DISCONNECTED);
        EXPECT_EQ(ev.code, row.code);
        EXPECT_EQ(ws_reason(&ev), row.reason);
        EXPECT_EQ(ev.by_peer, row.by_peer);
    }
    EXPECT_TRUE(w.pump_until([&] { return w.live_sessions() == 0; }));
}

TEST(NetWs, an_open_session_takes_whole_fragmented_messages_and_records_up_to_the_limit) {
    WsNet w(1000);
    WsRaw raw(net_ws_port(&w.net.server));
    ASSERT_TRUE(ws_raw_upgrade(w, raw));
    ASSERT_TRUE(ws_raw_hello(w, raw, 701, raw.binding()));
    const std::string largest = ws_bytes({18}) + std::string(1000, 'L');  // unreliable on channel 2
    // The largest record again in fragments, with a full-size ping after most of it: the ping is no
    // part of the message and does not count against its limit.
    const std::string split = ws_bytes({18}) + std::string(1000, 'S');
    raw.send(ws_client_frame(WS_OPCODE_BINARY, ws_bytes({3}) + "ab", true, false) +
             ws_client_frame(WS_OPCODE_PING, "between") + ws_client_frame(WS_OPCODE_CONTINUATION, "cd", true, false) +
             ws_client_frame(WS_OPCODE_CONTINUATION, "ef") + ws_client_frame(WS_OPCODE_BINARY, largest) +
             ws_client_frame(WS_OPCODE_BINARY, split.substr(0, 1000), true, false) +
             ws_client_frame(WS_OPCODE_PING, std::string(125, 'p')) +
             ws_client_frame(WS_OPCODE_CONTINUATION, split.substr(1000)));
    std::vector<NetMessage> got;
    std::vector<std::string> data;
    ASSERT_TRUE(w.pump_until([&] {
        NetMessage m;
        while (net_endpoint_recv(&w.net.server, &m)) {
            got.push_back(m);
            data.emplace_back((const char*)m.data, m.length);
        }
        return got.size() == 3 || w.disconnected();
    }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].channel, 3u);
    EXPECT_EQ(got[0].reliable, 1u);
    EXPECT_EQ(data[0], "abcdef");
    EXPECT_EQ(got[1].channel, 2u);
    EXPECT_EQ(got[1].reliable, 0u);
    EXPECT_EQ(data[1], largest.substr(1));
    EXPECT_EQ(data[2], split.substr(1));
    // The server reports what it took in: RECEIVED counts every record byte but its own kind.
    u64 reported = 0;
    w.pump_until([&] {
        raw.read();
        u32 op;
        std::string p;
        while (raw.next_frame(&op, &p)) {
            if (op == WS_OPCODE_PING || p.size() < 3 || (u8)p[0] != NET_WS_CONTROL || p[1] != NET_FRAME_RECEIVED)
                continue;
            QuicReader r = quic_rd_init((const u8*)p.data() + 2, (u32)p.size() - 2);
            reported = quic_rd_varint(&r);
        }
        return reported >= 7 + largest.size() + split.size();
    });
    const u64 hello_bytes = 2 + 24 + 2 + NET_TOKEN_SIZE + 32;
    EXPECT_EQ(reported, hello_bytes + 7 + largest.size() + split.size());
    EXPECT_EQ(w.disconnected(), nullptr);
}

TEST(NetWs, accepts_are_capped_before_hello_and_rate_limited_per_address) {
    WsNet w;
    // Silent peers from one address: a few get sessions; the rest are closed at once, past the cap
    // on sessions before HELLO or, beyond the address's accept burst, over its rate.
    const u32 peer_count = 14;
    std::vector<std::unique_ptr<WsRaw>> peers;
    for (u32 i = 0; i < peer_count; i++) peers.push_back(std::make_unique<WsRaw>(net_ws_port(&w.net.server)));
    const NetWsEndpoint* ws = w.net.server.ws;
    ASSERT_TRUE(w.pump_until(
        [&] { return ws->accepts_over_cap + ws->accepts_over_rate == peer_count - NET_PENDING_PER_ADDRESS; }));
    EXPECT_EQ(w.live_sessions(), NET_PENDING_PER_ADDRESS);
    // Connections whose handshakes finish a rate step after the first accepts find a new token:
    // on a loaded machine a few of the rate's refusals become the cap's, never the other way.
    EXPECT_GE(ws->accepts_over_cap, NET_WS_ACCEPT_BURST + 1 - NET_PENDING_PER_ADDRESS);
    EXPECT_GE(ws->accepts_over_rate, 1u);
    EXPECT_LE(ws->accepts_over_rate, peer_count - NET_WS_ACCEPT_BURST - 1);
    u32 ended = 0;
    ASSERT_TRUE(w.pump_until([&] {
        ended = 0;
        for (auto& p : peers) {
            p->read();
            ended += p->closed || os_tcp_state(p->conn) >= OS_TCP_CLOSED;
        }
        return ended == peer_count - NET_PENDING_PER_ADDRESS;
    }));
    // Once the allowance refills and the pending sessions are gone, a new peer is taken again.
    w.net.now += 2000000;
    peers.clear();
    ASSERT_TRUE(w.pump_until([&] { return w.live_sessions() == 0; }));
    WsRaw again(net_ws_port(&w.net.server));
    EXPECT_TRUE(ws_raw_upgrade(w, again));
}

// With a send rate the session is paced by the peer's RECEIVED reports: a burst spends the
// allowance, the reports bring it back, and the session's RTT comes from the same controller.
TEST(NetWs, a_send_rate_paces_the_session_by_the_peers_received_reports) {
    WsNet w(0, [](NetEndpointDesc* d) {
        d->send_rate = 400000;
        d->send_interval_us = 16667;
    });
    NetEndpoint* c = w.add_client(502);
    ASSERT_TRUE(w.pump_until([&] { return net_session_is_open(c, c->main_session) && !w.events.empty(); }));
    const u32 session = w.events[0].session;
    NetSession* s = net_session_get(&w.net.server, session);
    ASSERT_NE(s->ws->cc, nullptr);
    EXPECT_EQ(w.net.main(c)->ws->cc, nullptr);  // the client has no rate: unpaced
    EXPECT_EQ(net_session_allowance(c, c->main_session, 1200), c->desc.max_message_size);
    // The first report starts the controller; until then nothing limits the session.
    ASSERT_TRUE(w.pump_until([&] { return s->ws->cc->started != 0; }));
    const u32 before = net_session_allowance(&w.net.server, session, 1200);
    EXPECT_GT(before, 1200u);
    EXPECT_LE(before, w.net.server.desc.max_message_size);
    const std::string burst(60000, 'b');
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(net_session_send(&w.net.server, session, 1, (const u8*)burst.data(), (u32)burst.size(), 1), 1);
    EXPECT_EQ(net_session_allowance(&w.net.server, session, 1200), 0u);
    EXPECT_EQ(net_session_pacing_budget(&w.net.server, session, 1200), 0u);
    u32 got = 0;
    ASSERT_TRUE(w.pump_until([&] {
        NetMessage m;
        while (net_endpoint_recv(c, &m)) got += m.length == burst.size();
        return got == 4 && s->ws->cc->count == 0;  // every write acknowledged by a report
    }));
    w.net.now += 2000000;  // the pacer refills over time
    w.pump();
    EXPECT_GT(net_session_allowance(&w.net.server, session, 1200), 1200u);
    u64 smoothed, variation, minimum;
    ASSERT_TRUE(net_ws_rtt(s, &smoothed, &variation, &minimum));
    NetSessionStats st;
    ASSERT_TRUE(net_session_stats(&w.net.server, session, &st));
    EXPECT_EQ(st.srtt_us, (u32)smoothed);
    EXPECT_EQ(st.min_rtt_us, (u32)minimum);
}

// A server session's own simulated link: what the server sends leaves at the link's rate after its
// lag, in order; unreliable records from the client are lost on it yet still counted as received
// (RECEIVED covers them); reliable ones always arrive.
TEST(NetWs, a_simulated_link_holds_records_for_its_lag_and_rate_and_loses_only_unreliable_ones) {
    WsNet w;
    NetEndpoint* c = w.add_client(503);
    ASSERT_TRUE(w.pump_until([&] { return net_session_is_open(c, c->main_session) && !w.events.empty(); }));
    const u32 session = w.events[0].session;
    NetSimProfile p = {};
    p.recv.lag_ms = 50;
    p.recv.rate_bytes_per_s = 100000;
    p.send.loss_ppm = 1000000;
    net_session_set_sim(&w.net.server, session, &p);
    NetSimProfile seen;
    ASSERT_TRUE(net_session_get_sim(&w.net.server, session, &seen));
    EXPECT_EQ(memcmp(&seen, &p, sizeof p), 0);
    EXPECT_EQ(w.net.server.ws->sims, 1u);
    // 50 KB at 100 KB/s: the last message leaves about half a second after the first.
    const u64 start = w.net.now;
    for (u32 i = 0; i < 50; i++) {
        std::string m(999, (char)i);
        ASSERT_EQ(net_session_send(&w.net.server, session, 3, (const u8*)m.data(), (u32)m.size(), 1), 1);
    }
    EXPECT_LE(net_endpoint_next_wake(&w.net.server), start + 50000 + 10000);
    std::vector<u64> at;
    ASSERT_TRUE(w.pump_until([&] {
        NetMessage m;
        while (net_endpoint_recv(c, &m)) {
            if (m.channel != 3) continue;
            EXPECT_EQ(m.data[0], (char)at.size()) << "out of order";
            at.push_back(w.net.now);
        }
        return at.size() == 50;
    }));
    EXPECT_GE(at.front() - start, 60000u);  // 10 ms on the link, then the lag
    EXPECT_GE(at.back() - start, 550000u);  // 500 ms on the link, then the lag
    EXPECT_LT(at.back() - start, 800000u);
    // Unreliable records from the client are all lost; a reliable one behind them arrives, and the
    // lost ones count as received.
    NetSession* s = net_session_get(&w.net.server, session);
    const u64 received = s->ws->bytes_received;
    for (u32 i = 0; i < 5; i++) ASSERT_EQ(net_session_send(c, c->main_session, 4, (const u8*)"lost", 4, 0), 1);
    ASSERT_EQ(net_session_send(c, c->main_session, 4, (const u8*)"kept", 4, 1), 1);
    bool kept = false, unreliable = false;
    ASSERT_TRUE(w.pump_until([&] {
        NetMessage m;
        while (net_endpoint_recv(&w.net.server, &m)) {
            kept |= m.reliable && m.channel == 4;
            unreliable |= !m.reliable && m.channel == 4;
        }
        return kept;
    }));
    EXPECT_FALSE(unreliable);
    EXPECT_GE(s->ws->bytes_received - received, 6u * 5);
    // The session ends with its records flushed ahead of the close: the client sees the reason.
    net_session_close(&w.net.server, session, "closing under a slow link");
    ASSERT_TRUE(w.pump_until([&] { return !net_session_is_open(c, c->main_session); }));
    NetEvent ev = {};
    bool reason = false;
    while (net_endpoint_poll_event(c, &ev))
        reason |= ev.kind == NET_EVENT_DISCONNECTED && ws_reason(&ev) == "closing under a slow link";
    EXPECT_TRUE(reason);
    EXPECT_TRUE(w.pump_until([&] { return w.live_sessions() == 0; }));
    EXPECT_EQ(w.net.server.ws->sims, 0u);
}

// ---- python3-websockets as the peer ----

const char* ws_python = "/usr/bin/python3";

bool ws_python_ready() {
    int status = 0;
    quic_test_run(std::string(ws_python) + " -c 'import websockets' >/dev/null 2>&1", &status);
    return status == 0;
}

// Starts the peer script in the background; its output goes to `out`.
int ws_python_start(const std::string& args, const std::string& out) {
    return atoi(quic_test_run(std::string(ws_python) + " " + QV_TEST_DATA + "/net/ws_peer.py " + args + " >" + out +
                              " 2>&1 & echo $!")
                    .c_str());
}

TEST(NetInteropWs, a_python_client_upgrades_pings_echoes_and_is_closed_for_a_text_message) {
    if (!ws_python_ready()) GTEST_SKIP() << "python3-websockets is not installed";
    WsNet w;
    const std::string out = shared_test_certs()->dir + "/ws_client.out";
    int pid = ws_python_start("client " + w.url + " " + shared_test_certs()->dir + "/self.pem", out);
    ASSERT_TRUE(w.pump_until([&] { return !interop_alive(pid); }, 200000));
    std::string text = quic_test_read_file(out);
    EXPECT_NE(text.find("subprotocol qv1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("pong\n"), std::string::npos) << text;
    EXPECT_NE(text.find("record 20060102030405060708\n"), std::string::npos) << text;  // ECHO_REPLY
    EXPECT_NE(text.find("closed 1000\n"), std::string::npos) << text;
    ASSERT_NE(w.disconnected(), nullptr);
    EXPECT_EQ(w.disconnected()->code, (u32)NET_CLOSE_PROTOCOL);
    EXPECT_EQ(ws_reason(w.disconnected()), "WebSocket text message");
    interop_stop(pid);
}

TEST(NetInteropWs, our_client_says_hello_to_a_python_server_and_closes_for_a_text_message) {
    if (!ws_python_ready()) GTEST_SKIP() << "python3-websockets is not installed";
    WsNet w;
    const std::string dir = shared_test_certs()->dir, out = dir + "/ws_server.out";
    int pid = ws_python_start("server " + dir + "/self.pem " + dir + "/self.key", out);
    std::string text;
    ASSERT_TRUE(wait_for([&] { return (text = quic_test_read_file(out)).find('\n') != std::string::npos; }))
        << "the python server did not start";
    ASSERT_EQ(text.rfind("port ", 0), 0u) << text;
    const std::string url = "wss://localhost:" + std::to_string(atoi(text.c_str() + 5)) + "/qv";
    NetEndpoint* c = w.add_client(801, url.c_str());
    NetEvent ev = {};
    bool got = false;
    ASSERT_TRUE(w.pump_until([&] { return got || (got = net_endpoint_poll_event(c, &ev) == 1); }, 200000));
    EXPECT_EQ(ev.kind, (u32)NET_EVENT_DISCONNECTED);
    EXPECT_EQ(ev.code, (u32)NET_CLOSE_PROTOCOL);
    EXPECT_EQ(ws_reason(&ev), "WebSocket text message");
    w.pump_until([&] { return !interop_alive(pid); }, 200000);
    text = quic_test_read_file(out);
    EXPECT_NE(text.find("subprotocol qv1\n"), std::string::npos) << text;
    // The first record is HELLO: control byte, kind 1, protocol version 1, game version 7.
    EXPECT_NE(text.find("first 20010000000100000007"), std::string::npos) << text;
    EXPECT_NE(text.find("\nclosed"), std::string::npos) << text;
    interop_stop(pid);
}

}  // namespace
