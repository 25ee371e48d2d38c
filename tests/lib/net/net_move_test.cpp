// A client racing QUIC against a WebSocket, end to end: one server endpoint with its QUIC socket on
// the loopback network and its WebSocket listener on real TLS; the client's datagrams held back
// while the WebSocket wins, then let through so the session moves onto QUIC.
#include "lib/net/net_resume.h"
#include "lib/net/net_session.h"
#include "net_ws_test_util.h"

namespace {

// A client socket whose sends can be swallowed: QUIC hears nothing while `blocked`.
struct MoveGate {
    NetSocket inner;
    bool blocked = true;
    bool deaf = false;  // datagrams to the client are read and dropped
};

u32 move_gate_send(void* context, NetDatagram* d, u32 n) {
    MoveGate* g = (MoveGate*)context;
    return g->blocked ? n : g->inner.send(g->inner.context, d, n);
}

u32 move_gate_recv(void* context, NetDatagram* d, u32 capacity) {
    MoveGate* g = (MoveGate*)context;
    u32 n = g->inner.recv(g->inner.context, d, capacity);
    return g->deaf ? 0 : n;
}

void move_allowed(NetEndpointDesc* d) {
    d->allow_resume = 1;
}

// The same, and a new connection that falls silent is given up after 1.5 s.
void move_allowed_short_idle(NetEndpointDesc* d) {
    d->allow_resume = 1;
    d->quic.idle_timeout_ms = 1500;
}

struct MoveNet {
    WsNet w;
    MoveGate gate;
    NetSocket gated;
    NetEndpoint* c = &w.client;

    // A racing client: QUIC to the server's datagram socket, the WebSocket after ws_delay_ms.
    // `webtransport`: the datagram racer is a WebTransport session over QUIC.
    // `client_adjust` may change the client's description last.
    explicit MoveNet(u32 ws_delay_ms, void (*adjust)(NetEndpointDesc*) = move_allowed, u32 webtransport = 0,
                     void (*client_adjust)(NetEndpointDesc*) = nullptr)
        : w(0, adjust) {
        NetTestNet& net = w.net;
        OsNetAddress ca = net_test_addr("127.0.0.1", 40);
        net_loopback_bind(&gate.inner, &net.lb, &net.ports[6], &ca);
        gated = gate.inner;
        gated.context = &gate;
        gated.send = move_gate_send;
        gated.recv = move_gate_recv;
        u8 token[NET_TOKEN_SIZE], secret[32];
        net.mint(700, token, secret);
        NetEndpointDesc d;
        NetTestNet::quic_client_desc(&d);
        d.ws_url = w.url.c_str();
        d.ws_pin = (const u8*)ws_self_pin().data();
        d.ws_delay_ms = ws_delay_ms;
        d.use_webtransport = webtransport;
        if (client_adjust) client_adjust(&d);
        net_client_init(c, &d, net.arena.get(), &gated, &net.sockets[0].local_address, token, NET_TOKEN_SIZE, secret,
                        net.now, NetTestNet::WALL_S);
        w.has_client = true;
    }
    NetSession* main() { return net_session_get(c, c->main_session); }
};

// Pumps until both flows have delivered `count` messages.
bool move_both_reach(WsNet& w, NetEndpoint* server, NetEndpoint* client, MoveFlow& up, MoveFlow& down, u32 count) {
    return w.pump_until([&] {
        up.take(server);
        down.take(client);
        return up.next == count && down.next == count;
    });
}

TEST(NetMove, a_session_that_won_on_the_websocket_moves_onto_quic_without_loss_or_repeat) {
    // QUIC itself, or WebTransport over it, takes the session over.
    for (u32 webtransport : {0u, 1u}) {
        SCOPED_TRACE(webtransport ? "webtransport" : "quic");
        MoveNet n(0, move_allowed, webtransport);
        NetEndpoint* server = &n.w.net.server;
        ASSERT_TRUE(n.w.pump_until([&] { return net_session_is_open(n.c, n.c->main_session); }));
        EXPECT_EQ(n.main()->carrier, (u32)NET_CARRIER_WEBSOCKET);
        ASSERT_NE(n.c->upgrade_session, NET_SESSION_NONE) << "the QUIC racer waits in the upgrade slot";
        ASSERT_TRUE(
            n.w.pump_until([&] { return n.main()->resume && n.main()->resume->state == NET_RESUME_KEY_KNOWN; }));
        ASSERT_FALSE(n.w.events.empty());
        u32 server_session = n.w.events[0].session;
        // The session's own link, which the carrier it moves onto must take over.
        NetSimProfile link = {};
        link.send.lag_ms = 3;
        link.recv.lag_ms = 2;
        net_session_set_sim(server, server_session, &link);
        MoveFlow up, down;
        up.send(n.c, n.c->main_session, 10);
        down.send(server, server_session, 10);
        ASSERT_TRUE(move_both_reach(n.w, server, n.c, up, down, 10));
        // More in flight on the WebSocket as QUIC comes through: the move must neither lose nor repeat.
        up.send(n.c, n.c->main_session, 5);
        down.send(server, server_session, 5);
        n.gate.blocked = false;
        NetEvent moved = {};
        ASSERT_TRUE(n.w.pump_until([&] {
            up.take(server);
            down.take(n.c);
            for (const NetEvent& ev : n.w.events) {
                if (ev.kind == NET_EVENT_MOVED_IN) moved = ev;
            }
            return moved.kind == NET_EVENT_MOVED_IN && n.main()->carrier != NET_CARRIER_WEBSOCKET;
        }));
        const u32 carrier = webtransport ? NET_CARRIER_WEBTRANSPORT : NET_CARRIER_QUIC;
        EXPECT_EQ(n.main()->carrier, carrier);
        EXPECT_EQ(moved.previous_session, server_session);
        EXPECT_EQ(moved.client_id, 700u);
        EXPECT_EQ(n.c->upgrade_session, NET_SESSION_NONE);
        EXPECT_EQ(net_session_get(server, server_session), nullptr) << "the old handle is no longer valid";
        server_session = moved.session;
        ASSERT_NE(net_session_get(server, server_session), nullptr);
        EXPECT_EQ(net_session_get(server, server_session)->carrier, carrier);
        up.send(n.c, n.c->main_session, 10);
        down.send(server, server_session, 10);
        ASSERT_TRUE(move_both_reach(n.w, server, n.c, up, down, 25));
        // SWITCHED ends the move: the server lets the held WebSocket go and stops remembering.
        ASSERT_TRUE(n.w.pump_until([&] {
            up.take(server);
            down.take(n.c);
            const NetSession* s = net_session_get(server, server_session);
            return s && !s->ws && s->resume && s->resume->state == NET_RESUME_ENDED;
        }));
        EXPECT_EQ(n.w.disconnected(), nullptr);
        // With the WebSocket gone, the new carrier's datagrams pass the session's link.
        const NetSession* now_on = net_session_get(server, server_session);
        ASSERT_NE(now_on->sim, nullptr);
        EXPECT_GT(now_on->sim->counters[NET_SIM_OUT].offered, 0u);
        EXPECT_GT(now_on->sim->counters[NET_SIM_IN].offered, 0u);
        NetSimProfile seen;
        ASSERT_TRUE(net_session_get_sim(server, server_session, &seen));
        EXPECT_EQ(memcmp(&seen, &link, sizeof seen), 0);
        EXPECT_EQ(server->session_sims, 1u);
        // Unreliable messages take the new carrier's datagrams.
        EXPECT_GT(net_session_datagram_max(n.c, n.c->main_session), 0u);
        ASSERT_EQ(net_session_send(n.c, n.c->main_session, 6, (const u8*)"datagram", 8, 0), 1);
        bool datagram = false;
        EXPECT_TRUE(n.w.pump_until([&] {
            NetMessage m;
            while (net_endpoint_recv(server, &m)) datagram |= !m.reliable && m.channel == 6 && m.length == 8;
            return datagram;
        }));
    }
}

// The interval figures of a moved session start at the move: the bytes its new connection carried
// while it came up and waited for the move belong to no interval of the session.
TEST(NetMove, a_moved_sessions_rates_count_only_what_came_after_the_move) {
    MoveNet n(0);
    NetEndpoint* server = &n.w.net.server;
    ASSERT_TRUE(n.w.pump_until(
        [&] { return n.main() && n.main()->resume && n.main()->resume->state == NET_RESUME_KEY_KNOWN; }));
    n.gate.blocked = false;
    u32 moved = NET_SESSION_NONE;
    ASSERT_TRUE(n.w.pump_until([&] {
        for (const NetEvent& ev : n.w.events) {
            if (ev.kind == NET_EVENT_MOVED_IN) moved = ev.session;
        }
        return moved != NET_SESSION_NONE && n.main()->carrier == NET_CARRIER_QUIC;
    }));
    const struct {
        const char* what;
        NetEndpoint* e;
        u32 session;
    } sides[] = {{"server", server, moved}, {"client", n.c, n.c->main_session}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.what);
        NetSession* s = net_session_get(side.e, side.session);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->quic, nullptr);
        // One whole interval ends now: each rate is the bytes of that interval.
        s->last_sample_us = side.e->now_us - (u64)side.e->desc.stats_interval_ms * 1000;
        net_session_sample_stats(side.e, s);
        EXPECT_LT(s->stats.recv_rate, s->quic->bytes_received);
        EXPECT_LT(s->stats.send_rate, s->quic->bytes_sent);
    }
}

TEST(NetMove, a_refused_attach_leaves_the_session_on_its_websocket_no_longer_movable) {
    struct Row {
        const char* what;
        void (*spoil)(NetSession* main);
    } rows[] = {
        {"another key", [](NetSession* m) { m->resume->key[5] ^= 1; }},
        {"another client id", [](NetSession* m) { m->client_id ^= 1; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoveNet n(0);
        ASSERT_TRUE(
            n.w.pump_until([&] { return n.main()->resume && n.main()->resume->state == NET_RESUME_KEY_KNOWN; }));
        const u32 server_session = n.w.events.at(0).session;
        row.spoil(n.main());
        n.gate.blocked = false;
        ASSERT_TRUE(n.w.pump_until([&] { return n.c->upgrade_session == NET_SESSION_NONE; }));
        // The server refused the attaching connection; that refusal is what ended the upgrade.
        ASSERT_TRUE(n.w.pump_until([&] { return n.w.disconnected() != nullptr; }));
        EXPECT_EQ(n.w.disconnected()->code, (u32)NET_CLOSE_REFUSED);
        EXPECT_EQ(ws_reason(n.w.disconnected()), "resume refused");
        EXPECT_EQ(n.main()->carrier, (u32)NET_CARRIER_WEBSOCKET);
        EXPECT_TRUE(net_session_is_open(n.c, n.c->main_session));
        EXPECT_EQ(n.main()->resume->state, (u32)NET_RESUME_ENDED);
        // RESUME_END tells the server to stop remembering; the session itself is untouched.
        ASSERT_TRUE(n.w.pump_until([&] {
            const NetSession* s = net_session_get(&n.w.net.server, server_session);
            return s && s->resume && s->resume->state == NET_RESUME_ENDED;
        }));
        MoveFlow down;
        down.send(&n.w.net.server, server_session, 5);
        ASSERT_TRUE(n.w.pump_until([&] {
            down.take(n.c);
            return down.next == 5;
        }));
        EXPECT_EQ(net_resume_backlog(net_session_get(&n.w.net.server, server_session)->resume), 0u);
    }
}

TEST(NetMove, quic_that_opens_within_the_delay_never_starts_a_websocket) {
    MoveNet n(1500);
    n.gate.blocked = false;
    bool ws_seen = false;
    ASSERT_TRUE(n.w.pump_until([&] {
        ws_seen |= n.main()->ws != nullptr;
        return net_session_is_open(n.c, n.c->main_session);
    }));
    EXPECT_FALSE(ws_seen);
    EXPECT_EQ(n.main()->carrier, (u32)NET_CARRIER_QUIC);
    for (u32 i = 0; i < 2000; i++) n.w.pump();  // well past the delay
    EXPECT_EQ(n.main()->ws, nullptr);
    EXPECT_EQ(n.c->upgrade_session, NET_SESSION_NONE);
    EXPECT_EQ(n.w.net.server.ws->sessions, 0u);
}

// A host that sleeps until net_endpoint_next_wake must not oversleep the WebSocket's start while
// QUIC hears nothing.
TEST(NetMove, a_racing_client_asks_to_be_woken_when_its_websocket_may_start) {
    MoveNet n(300);
    n.w.pump();
    const u64 start = n.main()->created_us + 300000;
    EXPECT_LE(net_endpoint_next_wake(n.c), start);
    EXPECT_EQ(n.main()->ws, nullptr);
    n.w.net.now = start;
    n.w.pump();
    EXPECT_NE(n.main()->ws, nullptr) << "the WebSocket starts once the delay has passed";
}

// The racer parked in the upgrade slot keeps its own connection timers (handshake resends while
// QUIC hears nothing): a host sleeping until net_endpoint_next_wake must not sleep past them.
TEST(NetMove, a_parked_racer_asks_to_be_woken_for_its_connection_timers) {
    MoveNet n(0);
    ASSERT_TRUE(n.w.pump_until([&] { return n.c->upgrade_session != NET_SESSION_NONE; }));
    u32 checked = 0;
    ASSERT_TRUE(n.w.pump_until([&] {
        const NetSession* u = net_session_get(n.c, n.c->upgrade_session);
        if (!u || !u->quic) return false;
        EXPECT_LE(net_endpoint_next_wake(n.c), quic_conn_next_timeout(u->quic))
            << "main session state " << n.main()->state;
        checked++;
        return n.main()->resume && n.main()->resume->state == NET_RESUME_KEY_KNOWN;
    }));
    EXPECT_GT(checked, 1u);
}

TEST(NetMove, a_connection_lost_before_switched_moves_the_session_back_onto_its_websocket) {
    MoveNet n(0, move_allowed_short_idle);
    NetEndpoint* server = &n.w.net.server;
    ASSERT_TRUE(n.w.pump_until([&] { return n.main()->resume && n.main()->resume->state == NET_RESUME_KEY_KNOWN; }));
    u32 server_session = n.w.events.at(0).session;
    MoveFlow up, down;
    up.send(n.c, n.c->main_session, 10);
    down.send(server, server_session, 10);
    ASSERT_TRUE(move_both_reach(n.w, server, n.c, up, down, 10));
    // QUIC comes through, ATTACH goes out, and then the client's path goes dead both ways: the
    // server moves the session, but ATTACH_OK never arrives and SWITCHED never comes.
    n.gate.blocked = false;
    ASSERT_TRUE(n.w.pump_until([&] {
        const NetSession* u = net_session_get(n.c, n.c->upgrade_session);
        return u && u->attach_sent;
    }));
    n.gate.blocked = n.gate.deaf = true;
    NetEvent moved = {};
    ASSERT_TRUE(n.w.pump_until([&] {
        for (const NetEvent& ev : n.w.events) {
            if (ev.kind == NET_EVENT_MOVED_IN) moved = ev;
        }
        return moved.kind == NET_EVENT_MOVED_IN;
    }));
    server_session = moved.session;
    down.send(server, server_session, 5);  // onto the new connection, which the client never hears
    ASSERT_TRUE(n.w.pump_until([&] {
        const NetSession* s = net_session_get(server, server_session);
        return s && s->carrier == NET_CARRIER_WEBSOCKET;
    })) << "the session went back to its WebSocket when the new connection was given up";
    EXPECT_EQ(net_session_get(server, server_session)->quic, nullptr);
    // SEQUENCE and the resend over the WebSocket: every message once and in order, both ways.
    up.send(n.c, n.c->main_session, 5);
    down.send(server, server_session, 5);
    ASSERT_TRUE(n.w.pump_until([&] {
        up.take(server);
        down.take(n.c);
        return up.next == 15 && down.next == 20;
    }));
    EXPECT_EQ(n.main()->carrier, (u32)NET_CARRIER_WEBSOCKET);
    EXPECT_EQ(n.w.disconnected(), nullptr);
    // Rates sampled after the return set the WebSocket's byte counts against the WebSocket's own,
    // not against the dead connection's: a few kilobytes a second here.
    const u64 until = n.w.net.now + 3ull * server->desc.stats_interval_ms * 1000;
    u32 highest = 0;
    bool ended = false;
    n.w.pump_until([&] {
        NetSessionStats st;
        ended = net_session_stats(server, server_session, &st) != 1;
        if (!ended) highest = std::max(highest, std::max(st.recv_rate, st.send_rate));
        return ended || n.w.net.now >= until;
    });
    ASSERT_FALSE(ended) << "the session ended";
    ASSERT_GE(n.w.net.now, until);
    EXPECT_LT(highest, 1000000u);
}

// The WebSocket is refused at once while QUIC is still coming up: QUIC goes on alone, whether it
// gets through or gives up, and the WebSocket is not started again.
TEST(NetMove, a_websocket_that_fails_while_quic_races_is_not_started_again) {
    const struct {
        const char* what;
        bool quic_answers;
    } rows[] = {
        {"QUIC gets through and carries the session", true},
        {"QUIC never hears back and the session ends once", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MoveNet n(0, move_allowed, 0, [](NetEndpointDesc* d) {
            d->ws_url = "wss://127.0.0.1:1/qv";  // nothing listens there
            d->quic.idle_timeout_ms = 1500;
        });
        u32 starts = 0, disconnects = 0, reopened = 0;
        bool had = false;
        auto watch = [&] {
            const NetSession* m = n.main();
            if (!m) return;
            starts += m->ws && !had;
            had = m->ws != nullptr;
            NetEvent ev;
            while (net_endpoint_poll_event(n.c, &ev)) disconnects += ev.kind == NET_EVENT_DISCONNECTED;
            reopened += disconnects && m->state == NET_SESSION_CONNECTING;
        };
        ASSERT_TRUE(n.w.pump_until([&] {
            watch();
            return starts == 1 && !n.main()->ws;
        })) << "the WebSocket was tried and failed";
        n.gate.blocked = !row.quic_answers;
        for (u32 i = 0; i < 4000; i++) {  // past the idle timeout, three probe timeouts at the least
            watch();
            n.w.pump();
        }
        watch();
        EXPECT_EQ(starts, 1u);
        if (row.quic_answers) {
            EXPECT_TRUE(net_session_is_open(n.c, n.c->main_session));
            EXPECT_EQ(n.main()->carrier, (u32)NET_CARRIER_QUIC);
            EXPECT_EQ(disconnects, 0u);
        } else {
            EXPECT_EQ(disconnects, 1u);
            EXPECT_EQ(reopened, 0u) << "a session reported gone came back";
        }
    }
}

// A client mid-move without sockets: its main session open on a WebSocket that never connects,
// holding its key, and an upgrade session that has sent ATTACH. Data streams reach the upgrade
// session before ATTACH_OK does.
struct MoveHeld {
    TestArena arena;
    NetEndpoint e;
    NetSession* main = nullptr;
    NetSession* up = nullptr;
    explicit MoveHeld(u32 max_message) {
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.ws_url = "wss://127.0.0.1:1/qv";
        d.max_message_size = max_message;
        u8 token[NET_TOKEN_SIZE] = {}, secret[32] = {};
        net_client_init_ws(&e, &d, arena.get(), token, NET_TOKEN_SIZE, secret, 1000, NetTestNet::WALL_S);
        main = net_session_get(&e, e.main_session);
        main->state = NET_SESSION_OPEN;
        main->resume = net_resume_create(&e);
        main->resume->state = NET_RESUME_KEY_KNOWN;
        up = net_session_alloc(&e, nullptr);
        up->upgrade = up->attaching = up->attach_sent = 1;
        e.upgrade_session = net_session_handle(up);
    }
    ~MoveHeld() { net_endpoint_deinit(&e); }
    MoveHeld(const MoveHeld&) = delete;
    MoveHeld& operator=(const MoveHeld&) = delete;
    // A server-opened stream's bytes: channel 2, first id 0, then `count` messages of `size` bytes.
    void stream(u64 id, u32 count, u32 size) {
        std::string bytes = {2, 0};
        for (u32 i = 0; i < count; i++) {
            u8 head[8];
            QuicWriter w;
            quic_wr_init(&w, head, sizeof head);
            quic_wr_varint(&w, size);
            bytes.append((const char*)head, quic_wr_offset(&w, head));
            bytes += std::string(size, (char)('a' + i));
        }
        NetStreamIn* in = net_session_stream_state(&e, up, id);
        ASSERT_NE(in, nullptr);
        net_session_stream_bytes(&e, up, in, (const u8*)bytes.data(), (u32)bytes.size());
    }
};

TEST(NetMove, streams_that_reach_the_upgrade_session_before_attach_ok_are_held_within_its_limit) {
    const std::string no_ids(NET_CHANNELS, '\0');  // ATTACH_OK: the server expects id 0 everywhere
    {
        MoveHeld h(1000);
        h.stream(3, 2, 10);
        EXPECT_EQ(h.e.message_count, 0u) << "nothing is delivered before the move";
        EXPECT_EQ(h.up->state, (u32)NET_SESSION_CONNECTING);
        net_client_attach_ok(&h.e, h.up, (const u8*)no_ids.data(), (u32)no_ids.size());
        ASSERT_EQ(h.e.main_session, net_session_handle(h.up));
        ASSERT_EQ(h.e.message_count, 2u) << "held messages are delivered once the session is here";
        EXPECT_EQ(h.e.messages[0].session, h.e.main_session);
        EXPECT_EQ(std::string((const char*)h.e.messages[0].data, 10), std::string(10, 'a'));
        EXPECT_EQ(std::string((const char*)h.e.messages[1].data, 10), std::string(10, 'b'));
    }
    {
        // Held bytes count against the session's buffer limit (2 x (1000 + 16)).
        MoveHeld h(1000);
        h.stream(3, 2, 900);
        EXPECT_EQ(h.up->state, (u32)NET_SESSION_CONNECTING);
        h.stream(7, 1, 900);
        EXPECT_EQ(h.up->state, (u32)NET_SESSION_CLOSED);
        EXPECT_EQ(h.up->local_code, (i32)NET_CLOSE_TOO_BIG);
    }
}

}  // namespace
