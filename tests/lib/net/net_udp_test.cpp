// The UDP carrier on real endpoints over the loopback network: the handshake through hello,
// challenge and first data, the session protocol on top, closing, and the datagrams a server must
// not answer or admit. (Bad links: net_sim_test.cpp runs both carriers through the "hell" preset.)
#include "lib/net/net_udp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/net/net_sim.h"
#include "net_pair_util.h"

namespace {

TEST(NetUdp, session_opens_and_carries_reliable_and_unreliable_messages) {
    NetTestNet net;
    NetEndpoint* a = net.add_udp_client();
    NetSession* cs = net.main(a);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->carrier, (u32)NET_CARRIER_UDP);
    NetEvent ev;
    const u32 session = net.open_session(a, 2000);
    ASSERT_NE(session, NET_SESSION_NONE);
    EXPECT_TRUE(net_endpoint_poll_event(a, &ev));
    EXPECT_EQ(ev.kind, (u32)NET_EVENT_CONNECTED);
    EXPECT_EQ(ev.client_id, 100u);
    NetSession* ss = net_session_get(&net.server, session);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->carrier, (u32)NET_CARRIER_UDP);
    EXPECT_EQ(ss->client_id, 100u);
    u32 got_a, got_s;
    net.exchange(a, session, 300, 5000, &got_a, &got_s);
    EXPECT_EQ(got_a, 300u);
    EXPECT_EQ(got_s, 300u);
    // Unreliable messages: the largest the session allows goes through; one byte more is refused.
    const u32 max = net_session_datagram_max(a, a->main_session);
    EXPECT_GT(max, 1000u);
    std::vector<u8> big(max + 1, 0x77);
    EXPECT_EQ(net_session_send(a, a->main_session, 5, big.data(), max + 1, 0), 0);
    ASSERT_EQ(net_session_send(a, a->main_session, 5, big.data(), max, 0), 1);
    u32 unreliable = 0;
    for (u32 t = 0; t < 50 && !unreliable; t++) {
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(&net.server, &m))
            if (!m.reliable && m.channel == 5 && m.length == max) unreliable++;
    }
    EXPECT_EQ(unreliable, 1u);
    // A graceful close reaches the server with its reason; the server frees the session.
    net_session_close(a, a->main_session, "bye now");
    bool server_saw = false;
    for (u32 t = 0; t < 3000 && !server_saw; t++) {
        net.tick();
        while (net_endpoint_poll_event(&net.server, &ev))
            if (ev.kind == NET_EVENT_DISCONNECTED) {
                server_saw = true;
                EXPECT_EQ(ev.by_peer, 1u);
                EXPECT_EQ(std::string((const char*)ev.reason, ev.reason_len), "bye now");
            }
    }
    EXPECT_TRUE(server_saw);
    EXPECT_EQ(net_session_get(&net.server, session), nullptr);
}

TEST(NetUdp, a_receive_pass_of_many_packets_acknowledges_every_one) {
    // The server sleeps while the client sends for 40 ms; its next receive pass then reads well
    // over 62 packets of the connection before its send pass. Every one must be acknowledged and
    // none counted lost by the sender.
    NetTestNet net;
    NetEndpoint* a = net.add_udp_client();
    const u32 session = net.open_session(a, 2000);
    ASSERT_NE(session, NET_SESSION_NONE);
    NetSession* cs = net.main(a);
    ASSERT_NE(cs->udp, nullptr);
    for (u32 t = 0; t < 300; t++) net.tick();  // the MTU search and the rate model settle
    std::vector<u8> m(1000, 0x42);
    const u64 sent_before = cs->udp->conn.packets_sent;
    for (u32 t = 0; t < 40; t++) {
        net.now += 1000;
        for (u32 i = 0; i < 50; i++) net_session_send(a, a->main_session, 3, m.data(), (u32)m.size(), 0);
        net_endpoint_update(a, net.now);
        // What is under test is the receiver's acknowledgements: the sender's window and pacer may
        // not hold the burst back (its rate model knows only this test's slow clock).
        cs->udp->conn.cc.state.cwnd = 1u << 30;
        cs->udp->conn.cc.state.pacer_tokens = 1 << 30;
        cs->udp->conn.cc.state.pacer_time = net.now;
        net_endpoint_flush(a, net.now);
    }
    const u64 burst = cs->udp->conn.packets_sent - sent_before;
    u64 received = 0;
    for (u32 t = 0; t < 300; t++) {
        net.tick();
        NetMessage msg;
        while (net_endpoint_recv(&net.server, &msg)) received += !msg.reliable;
    }
    EXPECT_GT(burst, 100u);
    EXPECT_GE(received, burst - 2);
    EXPECT_EQ(cs->udp->conn.packets_lost, 0u);
}

TEST(NetUdp, client_refusals_reach_the_application) {
    struct Case {
        const char* what;
        u64 expiry_offset_s;
        u32 token_length;
        u32 code;
        const char* reason;
    } cases[] = {
        {"token of the wrong size", 3600, 100, NET_CLOSE_REFUSED, "connect token of the wrong size"},
        {"expired token: challenged, then refused by HELLO", 0, NET_TOKEN_SIZE, NET_CLOSE_TOKEN_EXPIRED,
         "connect token expired"},
    };
    for (const Case& c : cases) {
        NetTestNet net;
        u8 token[NET_TOKEN_SIZE], secret[32];
        net.mint(7, token, secret, NetTestNet::WALL_S + c.expiry_offset_s);
        NetEndpoint* a = net.add_udp_client(token, secret, c.token_length);
        NetEvent ev = {};
        bool seen = false;
        for (u32 t = 0; t < 3000 && !seen; t++) {
            net.tick();
            while (!seen && net_endpoint_poll_event(a, &ev)) seen = ev.kind == NET_EVENT_DISCONNECTED;
        }
        ASSERT_TRUE(seen) << c.what;
        EXPECT_EQ(ev.code, c.code) << c.what;
        EXPECT_EQ(std::string((const char*)ev.reason, ev.reason_len), c.reason) << c.what;
    }
}

// An attacker's raw socket on the loopback network.
struct UdpRaw {
    NetLoopbackPort port;
    NetSocket socket;
    UdpRaw(NetTestNet& net, u16 number) {
        OsNetAddress a = net_test_addr("127.0.0.1", number);
        net_loopback_bind(&socket, &net.lb, &port, &a);
    }
    void send(NetTestNet& net, const std::vector<u8>& d) {
        net_test_send(&socket, net.sockets[0].local_address, d.data(), (u32)d.size());
    }
    // Lengths of everything that came back.
    std::vector<u32> drain() {
        std::vector<u32> out;
        u8 buf[2048];
        for (i32 n; (n = net_test_recv(&socket, buf, sizeof buf, nullptr)) >= 0;) out.push_back((u32)n);
        return out;
    }
};

// A sound hello with a fresh token for client 9; the token's secret in `secret`.
std::vector<u8> udp_raw_hello(NetTestNet& net, u8 secret[32]) {
    u8 token[NET_TOKEN_SIZE];
    net.mint(9, token, secret);
    std::vector<u8> hello(NET_UDP_HELLO_SIZE);
    EXPECT_EQ(net_udp_hello_write(hello.data(), 1, 0, 0, token, NET_TOKEN_SIZE), NET_UDP_HELLO_SIZE);
    return hello;
}

// The first data answering `challenge`: a lone PING sealed as packet 0. The connection id in *id.
std::vector<u8> udp_raw_first_data(const u8 secret[32], const u8* challenge, u32* id) {
    u32 plain;
    u8 cookie[NET_UDP_COOKIE_SIZE];
    EXPECT_TRUE(net_udp_challenge_open(secret, challenge, NET_UDP_CHALLENGE_SIZE, id, &plain, cookie));
    EXPECT_EQ(plain, 0u);
    NetUdpKeys send, recv;
    net_udp_derive_keys(secret, cookie, *id, 0, 0, &send, &recv);
    std::vector<u8> first(NET_UDP_FIRST_DATA_HEADER + 1 + NET_UDP_TAG);
    first[0] = NET_UDP_FIRST_DATA;
    store_be32(&first[1], *id);
    memcpy(&first[5], cookie, NET_UDP_COOKIE_SIZE);
    store_be16(&first[99], 0);
    first[NET_UDP_FIRST_DATA_HEADER] = 6;  // PING
    net_udp_seal(&send, 0, first.data(), NET_UDP_FIRST_DATA_HEADER, 1);
    return first;
}

TEST(NetUdp, the_server_answers_only_sound_hellos_and_admits_only_sound_first_data) {
    NetTestNet net;
    u8 secret[32];
    const std::vector<u8> hello = udp_raw_hello(net, secret);
    struct Case {
        const char* what;
        u32 at;
        u8 value;
        u32 length;
        u32 answered;
    } cases[] = {
        {"sound hello", 0, NET_UDP_HELLO, 169, 1},
        {"168 bytes", 0, NET_UDP_HELLO, 168, 0},
        {"version 2", 2, 2, 169, 0},
        {"cipher 2", 3, 2, 169, 0},
        {"forged token", 60, 0xAA, 169, 0},
        {"a challenge sent to a server", 0, NET_UDP_CHALLENGE, 140, 0},
    };
    u16 port = 900;
    for (const Case& c : cases) {
        UdpRaw raw(net, port++);
        std::vector<u8> d = hello;
        d[c.at] = c.value;
        d.resize(c.length);
        raw.send(net, d);
        net.tick();
        std::vector<u32> back = raw.drain();
        EXPECT_EQ(back.size(), c.answered) << c.what;
        if (c.answered) {
            EXPECT_EQ(back[0], NET_UDP_CHALLENGE_SIZE);
        }
    }
    // A sound exchange by hand: the challenge opens with the secret; first data from another
    // port is dropped; from the hello's port it makes a session; replayed after that session is
    // gone (cookie still valid) it makes none.
    UdpRaw raw(net, 2000), other(net, 2001);
    raw.send(net, hello);
    net.tick();
    u8 challenge[2048];
    OsNetAddress from;
    ASSERT_EQ(net_test_recv(&raw.socket, challenge, sizeof challenge, &from), (i32)NET_UDP_CHALLENGE_SIZE);
    u32 id;
    std::vector<u8> first = udp_raw_first_data(secret, challenge, &id);
    const u32 before = net.server.free_count;
    other.send(net, first);
    net.tick();
    EXPECT_EQ(net.server.free_count, before) << "first data from another port makes no session";
    EXPECT_TRUE(other.drain().empty());
    raw.send(net, first);
    net.tick();
    NetSession* s = (NetSession*)quic_map_get(&net.server.udp->active, id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->carrier, (u32)NET_CARRIER_UDP);
    net_session_close(&net.server, net_session_handle(s), "go");
    // The closing period is three probe timeouts (no RTT sample yet: about 3 s).
    for (u32 t = 0; t < 10000 && quic_map_get(&net.server.udp->active, id); t++) net.tick();
    EXPECT_EQ(quic_map_get(&net.server.udp->active, id), nullptr);
    EXPECT_NE(quic_map_get(&net.server.udp->closed, id), nullptr) << "the id stays reserved";
    raw.drain();
    raw.send(net, first);
    net.tick();
    EXPECT_EQ(quic_map_get(&net.server.udp->active, id), nullptr) << "a replayed first data admits nothing";
    // A first data whose packet does not authenticate makes no session either.
    UdpRaw late(net, 2002);
    late.send(net, hello);
    net.tick();
    ASSERT_EQ(net_test_recv(&late.socket, challenge, sizeof challenge, &from), (i32)NET_UDP_CHALLENGE_SIZE);
    const std::vector<u8> fresh = udp_raw_first_data(secret, challenge, &id);
    memcpy(&first[1], &fresh[1], 4 + NET_UDP_COOKIE_SIZE);  // the old packet's tag no longer matches
    late.send(net, first);
    net.tick();
    EXPECT_EQ(quic_map_get(&net.server.udp->active, id), nullptr);
}

// Connections that never say HELLO are held apart as on every other carrier: a few per source
// address, whatever its ports, so one token's holder cannot take the slots admitted peers need.
TEST(NetUdp, first_data_from_one_address_opens_only_a_few_sessions_before_hello) {
    NetTestNet net;
    u8 secret[32];
    const std::vector<u8> hello = udp_raw_hello(net, secret);
    const struct {
        const char* ip;
        u16 first_port;
        u32 ports, expect_open;
    } rows[] = {
        {"127.0.0.1", 3000, NET_PENDING_PER_ADDRESS + 2, NET_PENDING_PER_ADDRESS},
        {"127.0.0.2", 3000, 2, 2},
    };
    // The server goes on answering each of them: every port stays bound to the end.
    NetLoopbackPort ports[NET_PENDING_PER_ADDRESS + 4];
    NetSocket sockets[NET_PENDING_PER_ADDRESS + 4];
    u32 bound = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ip);
        u32 opened = 0;
        for (u32 k = 0; k < row.ports; k++) {
            NetSocket& socket = sockets[bound];
            OsNetAddress a = net_test_addr(row.ip, (u16)(row.first_port + k));
            net_loopback_bind(&socket, &net.lb, &ports[bound++], &a);
            net_test_send(&socket, net.sockets[0].local_address, hello.data(), (u32)hello.size());
            net.tick();
            u8 challenge[2048];
            ASSERT_EQ(net_test_recv(&socket, challenge, sizeof challenge, nullptr), (i32)NET_UDP_CHALLENGE_SIZE);
            u32 id;
            const std::vector<u8> first = udp_raw_first_data(secret, challenge, &id);  // never a HELLO
            net_test_send(&socket, net.sockets[0].local_address, first.data(), (u32)first.size());
            net.tick();
            if (quic_map_get(&net.server.udp->active, id)) opened++;
        }
        EXPECT_EQ(opened, row.expect_open);
    }
}

}  // namespace

namespace {

void net_udp_test_plain_server(NetEndpointDesc* d) {
    d->udp_plain = 1;
    d->udp_plain_public = 1;  // refused: plain mode stays with local peers
}

TEST(NetUdp, plain_mode_is_granted_only_in_the_test_build_and_only_to_local_peers) {
#ifdef QV_SANITIZE
    const u32 test_build = 1;
#else
    const u32 test_build = 0;
#endif
    struct Row {
        const char* client_ip;
        u32 server_plain;
        u32 client_asks;
        u32 granted;
    } rows[] = {
        {"127.0.0.1", 1, 1, test_build}, {"10.1.2.3", 1, 1, test_build},  // a private range counts as local
        {"203.0.113.9", 1, 1, 0},  // public: refused even with udp_plain_public set
        {"127.0.0.1", 0, 1, 0},    // the server does not offer it
        {"127.0.0.1", 1, 0, 0},    // the client does not ask
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.client_ip) + (row.server_plain ? " server plain" : "") +
                     (row.client_asks ? " client asks" : ""));
        NetTestNet net(256, nullptr, row.server_plain ? net_udp_test_plain_server : nullptr);
        EXPECT_EQ(net.server.desc.udp_plain_public, 0u);
        net.client_ip = row.client_ip;
        net.client_udp_plain = row.client_asks;
        NetEndpoint* a = net.add_udp_client();
        const u32 session = net.open_session(a, 2000);
        ASSERT_NE(session, NET_SESSION_NONE);
        EXPECT_EQ(net.main(a)->udp->conn.desc.plain, row.granted);
        EXPECT_EQ(net_session_get(&net.server, session)->udp->conn.desc.plain, row.granted);
        u32 got_a, got_s;
        net.exchange(a, session, 50, 2000, &got_a, &got_s);
        EXPECT_EQ(got_a, 50u);
        EXPECT_EQ(got_s, 50u);
    }
}

// The allowance the netcode asks before writing unreliable data leaves room for the messages still
// queued: three of 100 queued bytes each, with a controller that allows 900 bytes now, on either side
// and with or without plain mode.
TEST(NetUdp, allowance_leaves_room_for_the_messages_still_queued) {
    struct Row {
        const char* what;
        u32 plain;
        u32 on_client;
        u64 committed;  // queued bytes + per-message and next-packet overhead
    } rows[] = {
        {"client", 0, 1, 300 + 3 * 26 + 27},
        {"server", 0, 0, 300 + 3 * 22 + 23},
        {"plain client", 1, 1, 300 + 3 * 10 + 11},
        {"plain server", 1, 0, 300 + 3 * 6 + 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NetTestNet net(256, nullptr, row.plain ? net_udp_test_plain_server : nullptr);
        net.client_udp_plain = row.plain;
        NetEndpoint* a = net.add_udp_client();
        const u32 session = net.open_session(a, 2000);
        ASSERT_NE(session, NET_SESSION_NONE);
        NetEndpoint* e = row.on_client ? a : &net.server;
        const u32 handle = row.on_client ? a->main_session : session;
        NetUdpConn* c = &net_session_get(e, handle)->udp->conn;
        if (c->desc.plain != row.plain) continue;  // plain mode exists in test builds only
        ASSERT_EQ(c->queue_count, 0u);
        c->cc.state.bytes_in_flight = c->cc.state.cwnd - 900;
        const u8 payload[97] = {};
        for (u32 i = 0; i < 3; i++) ASSERT_EQ(net_session_send(e, handle, 1, payload, sizeof payload, 0), 1);
        ASSERT_EQ(c->queue_bytes, 300u);
        const u64 controller = quic_cc_allowance(&c->cc, e->now_us, 1200);
        ASSERT_GT(controller, row.committed);
        ASSERT_LT(controller - row.committed, (u64)net_session_datagram_max(e, handle));
        EXPECT_EQ(net_session_allowance(e, handle, 1200), controller - row.committed);
    }
}

}  // namespace

// Loss over the last statistics interval, both ways, from the carrier's own packet numbers: a
// steady unreliable flow over a seeded lossy link reports about the link's loss, a clean one none.
TEST(NetUdp, interval_loss_follows_the_link_both_ways) {
    struct Row {
        u32 preset;
        u32 low_ppm, high_ppm;
    } rows[] = {{0, 0, 0}, {5, 25000, 90000}, {6, 130000, 280000}};  // none, loss5, loss20
    for (const Row& r : rows) {
        SCOPED_TRACE(net_sim_profile_name((i32)r.preset));
        NetTestNet net;
        NetEndpoint* a = net.add_udp_client();
        NetSim sim;
        net_sim_create(&sim, net_sim_profile((i32)r.preset), 0x10550 + r.preset, net.arena.get());
        NetSimSocket wrap;
        net_sim_socket_wrap(&wrap, &a->socket, &sim, &a->now_us, &a->socket);
        const u32 session = net.open_session(a, 20000);
        ASSERT_NE(session, NET_SESSION_NONE);
        const u8 m[300] = {7};
        for (u32 t = 0; t < 2600; t++) {
            for (u32 i = 0; i < 2; i++) {
                net_session_send(a, a->main_session, 1, m, sizeof m, 0);
                net_session_send(&net.server, session, 1, m, sizeof m, 0);
            }
            net.tick();
            NetMessage got;
            while (net_endpoint_recv(a, &got)) {
            }
            while (net_endpoint_recv(&net.server, &got)) {
            }
        }
        NetSessionStats st;
        ASSERT_TRUE(net_session_stats(a, a->main_session, &st));
        EXPECT_GE(st.recv_loss_ppm, r.low_ppm);
        EXPECT_LE(st.recv_loss_ppm, r.high_ppm);
        EXPECT_GE(st.send_loss_ppm, r.low_ppm);
        EXPECT_LE(st.send_loss_ppm, r.high_ppm);
        ASSERT_TRUE(net_session_stats(&net.server, session, &st));
        EXPECT_GE(st.recv_loss_ppm, r.low_ppm);
        EXPECT_LE(st.recv_loss_ppm, r.high_ppm);
        net_sim_destroy(&sim);
    }
}

// A client behind a NAT that rebinds: the server sees the session's packets come from a new port,
// validates the new path and moves the session there; nothing is lost either way. On the UDP
// carrier and on QUIC.
TEST(NetUdp, a_nat_rebinding_moves_the_session_to_the_new_path) {
    // With `simulated`, the session has a link profile of its own, which must stay with it.
    for (u32 row = 0; row < 4; row++) {
        const u32 udp = row % 2 == 0, simulated = row >= 2;
        SCOPED_TRACE(testing::Message() << (udp ? "udp carrier" : "quic") << (simulated ? ", simulated" : ""));
        NetTestNet net;
        NetLoopbackNatDesc nat = {};
        nat.public_address = net_test_addr("203.0.113.1", 0);
        net.client_nat = net_loopback_add_nat(&net.lb, &nat);
        net.client_ip = "10.0.0.2";
        NetEndpoint* a = udp ? net.add_udp_client() : net.add_client();
        const u32 session = net.open_session(a, 2000);
        ASSERT_NE(session, NET_SESSION_NONE);
        OsNetAddress before;
        ASSERT_TRUE(net_session_peer(&net.server, session, &before));
        EXPECT_EQ(before.address[0], 203);
        NetSimProfile p = {};
        p.send.lag_ms = p.recv.lag_ms = 4;
        p.send.loss_ppm = p.recv.loss_ppm = 100000;
        if (simulated) {
            // The simulator's seed comes from the server's generator: a fixed one fixes the run.
            const u8 seed[32] = {0x27, (u8)udp};
            crypto_rng_seed(&net.server.rng, seed);
            net_session_set_sim(&net.server, session, &p);
        }
        u32 got_a, got_s;
        net.exchange(a, session, 50, 5000, &got_a, &got_s);
        ASSERT_EQ(got_s, 50u);
        const NetSim* sim = net_session_get(&net.server, session)->sim;
        const NetSimCounters seen_before[2] = {sim ? sim->counters[0] : NetSimCounters{},
                                               sim ? sim->counters[1] : NetSimCounters{}};
        // The NAT rebinds: the client's packets leave from another public port from now on.
        NetLoopbackNat* n = &net.lb.nats[net.client_nat - 1];
        ASSERT_EQ(n->mapping_count, 1u);
        n->mappings[0].external_port = (u16)(n->mappings[0].external_port + 1000);
        net.exchange(a, session, 100, 20000, &got_a, &got_s);
        EXPECT_EQ(got_a, 100u);
        EXPECT_EQ(got_s, 100u);
        OsNetAddress after;
        ASSERT_TRUE(net_session_peer(&net.server, session, &after));
        EXPECT_EQ(after.address[0], 203);
        EXPECT_EQ(after.port, n->mappings[0].external_port);
        EXPECT_TRUE(net_session_is_open(&net.server, session));
        EXPECT_TRUE(net_session_is_open(a, a->main_session));
        // The session's link came along to the new path: the same simulator, the same profile,
        // still losing both ways what it is given.
        EXPECT_EQ(net_session_get(&net.server, session)->sim, sim);
        NetSimProfile seen;
        const NetSimProfile zero = {};
        ASSERT_TRUE(net_session_get_sim(&net.server, session, &seen));
        EXPECT_EQ(memcmp(&seen, simulated ? &p : &zero, sizeof seen), 0);
        if (simulated) {
            ASSERT_NE(sim, nullptr);
            for (u32 d = 0; d < 2; d++) {
                EXPECT_GT(sim->counters[d].offered, seen_before[d].offered + 20) << d;
                EXPECT_GT(sim->counters[d].lost, seen_before[d].lost) << d;
            }
        }
    }
}
