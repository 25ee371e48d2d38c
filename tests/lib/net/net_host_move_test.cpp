// A session moving across the slots of a host on 127.0.0.1: its WebSocket is held by one slot,
// the QUIC connection it moves onto is steered to another, and the host's send step pairs them.
// Both directions carry numbered reliable messages through the move: none lost, none repeated.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/net/net_cert.h"
#include "lib/net/net_host.h"
#include "lib/net/net_resume.h"
#include "lib/net/net_session.h"
#include "lib/net/net_token.h"
#include "lib/net/net_udp.h"
#include "lib/net/net_ws.h"
#include "net_host_test_util.h"
#include "net_ws_test_util.h"
#include "support/test_arena.h"

namespace {

constexpr u64 HOST_MOVE_WALL_S = 1766016100;
constexpr u32 HOST_MOVE_SLOTS = 4;
constexpr u32 HOST_MOVE_WS_SLOT = 0;  // the slot that listens for WebSockets

// Client datagrams are swallowed while `blocked`, so the WebSocket wins the race.
struct HostMoveGate {
    NetSocket inner;
    bool blocked = true;
};

u32 host_move_gate_send(void* context, NetDatagram* d, u32 n) {
    HostMoveGate* g = (HostMoveGate*)context;
    return g->blocked ? n : g->inner.send(g->inner.context, d, n);
}

u32 host_move_gate_recv(void* context, NetDatagram* d, u32 capacity) {
    HostMoveGate* g = (HostMoveGate*)context;
    return g->inner.recv(g->inner.context, d, capacity);
}

struct HostMoveRig {
    TestArena arena;
    VadIzor host = {};
    NetCert* cert = nullptr;
    u8 key[32];
    u64 now = 1000000;
    CryptoRng rng;
    std::string url;
    NetUdpSocket udp;
    HostMoveGate gate;
    NetSocket gated;
    NetEndpoint client;
    bool has_client = false;
    u32 landing = 0;                                   // the slot the client's QUIC connection is steered to
    std::vector<std::pair<u32, NetEvent>> events;      // {slot, event} of the host's slots, in order
    MoveFlow up, down;

    // `paced`: endpoints with a send rate (WebSocket stream controllers) and a simulated link
    // under the WebSocket slot, both of which must move with the connection.
    explicit HostMoveRig(u32 mode = NET_HOST_KERNEL_STEERED, bool paced = false) {
        u8 seed[32] = {0x43};
        crypto_rng_seed(&rng, seed);
        NetCertDesc cd = {};
        cd.mode = NET_CERT_SELF_SIGNED;
        cert = net_cert_create(&cd, arena.get(), now, HOST_MOVE_WALL_S);
        memset(key, 0x34, sizeof key);
        NetHostDesc d;
        net_test_host_desc(&d, cert, key, 16, HOST_MOVE_SLOTS);
        d.endpoint.allow_resume = 1;
        d.mode = mode;
        if (paced) d.endpoint.send_rate = 20000000;
        EXPECT_EQ(net_host_create(&host, &d, arena.get(), now, HOST_MOVE_WALL_S), 1);
        TestCerts* certs = shared_test_certs();
        EXPECT_NE(certs, nullptr);
        EXPECT_EQ(ws_self_pin().size(), 32u);
        if (!certs) return;
        NetWsIdentity id = {certs->untrusted.data(), (u32)certs->untrusted.size(), "secret"};
        NetEndpoint* ws_slot = net_host_endpoint(&host, HOST_MOVE_WS_SLOT);
        EXPECT_EQ(net_ws_listen(ws_slot, "127.0.0.1", 0, &id), 1);
        if (paced) {
            NetSimProfile lag = {};
            lag.send.lag_ms = lag.recv.lag_ms = 3;
            net_server_set_sim(ws_slot, &lag);
        }
        url = "wss://localhost:" + std::to_string(net_ws_port(ws_slot)) + "/qv";
        OsNetSocketDesc sd = {};
        sd.local = net_test_addr("127.0.0.1", 0);
        sd.buffer_size = QV_MB(1);
        EXPECT_TRUE(net_udp_socket_open(&udp, &sd, arena.get(), &gate.inner));
        gated = gate.inner;
        gated.context = &gate;
        gated.send = host_move_gate_send;
        gated.recv = host_move_gate_recv;
        // The QUIC connection lands on the slot its first destination id names; a client whose id
        // names the WebSocket's slot is made again, so the move always crosses slots.
        for (u32 attempt = 0; attempt < 64; attempt++) {
            start_client();
            const QuicConn* q = net_client_current_quic(&client);
            EXPECT_NE(q, nullptr);
            if (!q) return;
            landing = q->original_dcid.id[0] % HOST_MOVE_SLOTS;
            if (landing != HOST_MOVE_WS_SLOT) return;
            net_endpoint_deinit(&client);
            has_client = false;
        }
        ADD_FAILURE() << "every client id named the WebSocket's slot";
    }
    ~HostMoveRig() {
        if (has_client) net_endpoint_deinit(&client);
        net_udp_socket_close(&udp);
        net_host_destroy(&host);
        net_cert_destroy(cert);
    }

    void start_client() {
        u8 token[NET_TOKEN_SIZE], secret[32], user[64] = {};
        net_connect_token_mint(key, 0x5156, 700, user, sizeof user, HOST_MOVE_WALL_S + 3600, &rng, token, secret);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.quic.tls.pin_count = net_cert_fingerprints(cert, &d.quic.tls.pins[0][0], 4);
        d.game_version = 7;
        d.ws_url = url.c_str();
        d.ws_pin = (const u8*)ws_self_pin().data();
        net_client_init(&client, &d, arena.get(), &gated, &host.local_address, token, NET_TOKEN_SIZE, secret, now,
                        HOST_MOVE_WALL_S);
        has_client = true;
    }

    NetEndpoint* slot(u32 i) { return net_host_endpoint(&host, i); }
    NetSession* main() { return net_session_get(&client, client.main_session); }

    void tick() {
        now += 1000;
        net_host_update(&host, now);
        net_endpoint_update(&client, now);
        for (u32 i = 0; i < HOST_MOVE_SLOTS; i++) {
            NetEvent ev;
            while (net_endpoint_poll_event(slot(i), &ev)) events.push_back({i, ev});
            up.take(slot(i));
        }
        down.take(&client);
        net_host_flush(&host, now);
        net_endpoint_flush(&client, now);
        usleep(200);
    }
    template <typename F>
    bool tick_until(F done) {
        auto step = [&] { tick(); };
        return ws_paced_until(now, step, done);
    }
    const NetEvent* find(u32 kind, u32* where = nullptr) const {
        for (const auto& [i, ev] : events) {
            if (ev.kind != kind) continue;
            if (where) *where = i;
            return &ev;
        }
        return nullptr;
    }
    // The client on its WebSocket with a resume key, messages flowing both ways; the server's handle.
    u32 open_on_websocket() {
        EXPECT_TRUE(tick_until([&] { return main() && main()->resume && main()->resume->state == NET_RESUME_KEY_KNOWN; }));
        EXPECT_EQ(main()->carrier, (u32)NET_CARRIER_WEBSOCKET);
        u32 where = ~0u;
        const NetEvent* connected = find(NET_EVENT_CONNECTED, &where);
        EXPECT_NE(connected, nullptr);
        EXPECT_EQ(where, HOST_MOVE_WS_SLOT);
        const u32 session = connected ? connected->session : NET_SESSION_NONE;
        up.send(&client, client.main_session, 10);
        down.send(slot(HOST_MOVE_WS_SLOT), session, 10);
        EXPECT_TRUE(tick_until([&] { return up.next == 10 && down.next == 10; }));
        return session;
    }
};

TEST(NetHostMove, a_websocket_session_moves_onto_quic_that_landed_on_another_slot) {
    // Every way the host can read its port. RSS sockets keep a connection on the slot whose socket
    // read its Initial (the kernel picks by CPU), so there the landing slot is whichever did.
    // The last row also paces the WebSocket and holds it on a simulated link.
    struct Row {
        u32 mode;
        bool paced;
    } rows[] = {{NET_HOST_KERNEL_STEERED, false},
                {NET_HOST_PEER_SOCKETS, false},
                {NET_HOST_RSS_SOCKETS, false},
                {NET_HOST_KERNEL_STEERED, true}};
    for (const Row& row : rows) {
        const u32 mode = row.mode;
        SCOPED_TRACE(testing::Message() << net_host_mode_name(mode) << (row.paced ? ", paced" : ""));
        HostMoveRig r(mode, row.paced);
        ASSERT_TRUE(r.has_client);
        ASSERT_EQ(r.host.mode, mode);
        const u32 old_session = r.open_on_websocket();
        NetEndpoint* ws_slot = r.slot(HOST_MOVE_WS_SLOT);
        NetSimProfile own = {};
        own.send.lag_ms = 2;
        own.recv.lag_ms = 4;
        if (row.paced) {
            const NetSession* held = net_session_get(ws_slot, old_session);
            ASSERT_NE(held->ws->cc, nullptr);
            ASSERT_NE(held->ws->sim, nullptr);
            // A link of its own in place of the slot's: it goes with the session to its new slot.
            net_session_set_sim(ws_slot, old_session, &own);
        }
        // More in flight on the WebSocket as QUIC comes through.
        r.up.send(&r.client, r.client.main_session, 5);
        r.down.send(ws_slot, old_session, 5);
        r.gate.blocked = false;
        u32 moved_at = ~0u;
        ASSERT_TRUE(r.tick_until([&] {
            return r.find(NET_EVENT_MOVED_IN, &moved_at) && r.main()->carrier != NET_CARRIER_WEBSOCKET;
        }));
        const NetEvent moved = *r.find(NET_EVENT_MOVED_IN);
        if (mode != NET_HOST_RSS_SOCKETS) {
            EXPECT_EQ(moved_at, r.landing) << "the event comes from the slot that holds the session now";
        }
        NetEndpoint* quic_slot = r.slot(moved_at);
        EXPECT_EQ(moved.previous_session, old_session);
        EXPECT_EQ(moved.previous_endpoint, HOST_MOVE_WS_SLOT);
        EXPECT_EQ(moved.client_id, 700u);
        EXPECT_EQ(net_session_get(ws_slot, old_session), nullptr) << "the old handle is no longer valid";
        NetSession* s = net_session_get(quic_slot, moved.session);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->carrier, (u32)NET_CARRIER_QUIC);
        if (row.paced) {
            // The held WebSocket came over with its controller and its link.
            ASSERT_NE(s->ws, nullptr);
            EXPECT_NE(s->ws->cc, nullptr);
            EXPECT_NE(s->ws->sim, nullptr);
            EXPECT_EQ(quic_slot->ws->sims, 1u);
            EXPECT_EQ(ws_slot->ws->sims, 0u);
            ASSERT_NE(s->sim, nullptr);
            EXPECT_EQ(memcmp(&s->sim->profile, &own, sizeof own), 0);
            EXPECT_EQ(s->sim->allocator, quic_slot->allocator);
        }
        if (quic_slot != ws_slot) {
            EXPECT_EQ(ws_slot->admitted, 0u);
        }
        EXPECT_EQ(quic_slot->admitted, 1u);
        r.up.send(&r.client, r.client.main_session, 10);
        r.down.send(quic_slot, moved.session, 10);
        ASSERT_TRUE(r.tick_until([&] { return r.up.next == 25 && r.down.next == 25; }));
        // SWITCHED reaches the held WebSocket, now served by the new slot: the move ends there.
        ASSERT_TRUE(r.tick_until([&] {
            const NetSession* now = net_session_get(quic_slot, moved.session);
            return now && !now->ws && now->resume && now->resume->state == NET_RESUME_ENDED;
        }));
        EXPECT_EQ(r.find(NET_EVENT_DISCONNECTED), nullptr);
        EXPECT_EQ(quic_slot->ws->sessions, 0u);
        EXPECT_EQ(ws_slot->ws->sessions, 0u);
        EXPECT_EQ(quic_slot->ws->sims, 0u);
        if (row.paced) {
            NetSimProfile seen;
            ASSERT_TRUE(net_session_get_sim(quic_slot, moved.session, &seen));
            EXPECT_EQ(memcmp(&seen, &own, sizeof seen), 0);
        }
    }
}

TEST(NetHostMove, an_attach_with_the_wrong_key_is_refused_on_the_slot_it_landed_on) {
    HostMoveRig r;
    ASSERT_TRUE(r.has_client);
    const u32 old_session = r.open_on_websocket();
    r.main()->resume->key[5] ^= 1;
    r.gate.blocked = false;
    u32 where = ~0u;
    ASSERT_TRUE(r.tick_until([&] { return r.find(NET_EVENT_DISCONNECTED, &where) != nullptr; }));
    EXPECT_EQ(where, r.landing);
    EXPECT_EQ(r.find(NET_EVENT_DISCONNECTED)->code, (u32)NET_CLOSE_REFUSED);
    EXPECT_EQ(ws_reason(r.find(NET_EVENT_DISCONNECTED)), "resume refused");
    EXPECT_EQ(r.find(NET_EVENT_MOVED_IN), nullptr);
    ASSERT_TRUE(r.tick_until([&] { return r.client.upgrade_session == NET_SESSION_NONE; }));
    EXPECT_EQ(r.main()->carrier, (u32)NET_CARRIER_WEBSOCKET);
    EXPECT_TRUE(net_session_is_open(&r.client, r.client.main_session));
    // The WebSocket session on its own slot goes on untouched.
    r.up.send(&r.client, r.client.main_session, 5);
    r.down.send(r.slot(HOST_MOVE_WS_SLOT), old_session, 5);
    ASSERT_TRUE(r.tick_until([&] { return r.up.next == 15 && r.down.next == 15; }));
}

}  // namespace
