// The load generator's players: against a server runtime over loopback UDP (connecting, owning
// and seeing ghosts, inputs reaching the server's ghosts, the link's refusal counters quiet, a
// leave and rejoin), the socket limit, the step against a bare server endpoint (what it counts,
// acknowledges and joins, the input interval, a close answered with a new token), and the
// descriptor's assertions.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "engine/netcode/net_client.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_ticket.h"
#include "lib/lane_test_util.h"
#include "lib/net/net_session.h"
#include "lib/net/net_sim.h"
#include "lib/quic/quic_tls_test_util.h"
#include "net_loadgen_types.h"
#include "net_runtime_rig.h"
#include "os/os_file.h"
#include "os/os_time.h"
#include "support/test_log_capture.h"

using namespace net_loadgen_test;

namespace {

// A server runtime on 127.0.0.1 that gives every joined player one Bot ghost, and a load
// generator of `players` against it stepped on two lanes once per server tick.
struct Bots {
    net_runtime_test::Runtime server;
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetEndpointDesc net = {};
    NetLoadgen* g = nullptr;
    InputLog inputs;
    std::vector<u64> spawned_for;
    u32 stepped = 0;
    u64 last_ns = 0;
    static constexpr u64 k_first = 1000;

    Bots() { arena_allocator(&alloc, arena); }
    ~Bots() {
        net_loadgen_destroy(g);
        netcode_shutdown(server.rt);
        server.rt = nullptr;
        arena_destroy(arena);
    }
    bool start(const char* preset, u32 players, u32 sight, u32 interval, u32 udp_carrier) {
        NetcodeDesc d = server.desc(NETCODE_SERVER);
        d.registry = &k_bot_registry;
        d.server.desc.max_connections = players + 4;
        d.server.token_key = k_key;
        u32 index = 0;
        if (net_sim_profile_by_name(preset, &index) != 1) return false;
        d.sim = *net_sim_profile((i32)index);
        if (!server.start(d)) return false;
        if (!net_runtime_test::run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }))
            return false;
        spawned_for.assign(server.rt->max_connections, 0);
        // The server's port and certificate pin, as a ticket carries them.
        std::vector<u8> ticket = server.ticket(1);
        NetcodeTicket t;
        if (ticket.empty() || !netcode_ticket_parse(ticket.data(), (u32)ticket.size(), &t)) return false;
        net_endpoint_desc_default(&net);
        net.quic.tls.pin_count = t.fingerprint_count;
        memcpy(net.quic.tls.pins, t.fingerprints, 32ull * t.fingerprint_count);
        net.token_app_id = t.protocol_id;
        net.send_rate = 98304;
        net.send_interval_us = server.rt->tick_us;
        NetLoadgenDesc ld = {};
        ld.players = players;
        ld.first_client_id = k_first;
        os_net_address_parse("127.0.0.1", (u16)t.udp_port, &ld.server_address);
        ld.net = &net;
        ld.key = k_key;
        ld.protocol = t.protocol_id;
        ld.unix_time = netcode_unix_seconds();
        ld.token_expiry = ld.unix_time + 3600;
        ld.schema_hash = netcode_schema_hash(&k_bot_registry);
        ld.channel = (u8)server.rt->channel;
        ld.input_interval = interval;
        ld.lanes = net_runtime_test::k_lanes;
        ld.registry = &k_bot_registry;
        ld.input_callback = bot_input;
        ld.input_user_data = &inputs;
        ld.sight = sight;
        ld.use_udp_carrier = udp_carrier;
        g = net_loadgen_create(&ld, &alloc);
        lane_test::run_lanes(net_runtime_test::k_lanes, [&](u32) { net_loadgen_open(g, net_now_us()); });
        return true;
    }
    // The server's clock follows the wall clock, as a deployed server's does, so that the players'
    // round trips and the ticks they lead by agree.
    void frame() {
        u64 now = os_now_ns();
        if (last_ns && now - last_ns < 4000000) {
            os_sleep_us((4000000 - (now - last_ns)) / 1000);
            now = os_now_ns();
        }
        const f32 dt = last_ns ? (f32)((now - last_ns) / 1e9) : net_runtime_test::k_dt;
        last_ns = now;
        server.frame(dt < 0.1f ? dt : 0.1f);
        NetcodeRuntime* rt = server.rt;
        for (u32 row = 0; row < rt->max_connections; row++) {
            const u64 e = rt->conn_entities[row];
            if (!e || spawned_for[row] == e) continue;
            server.spawn(0, 4.0f * row, row + 1);
            spawned_for[row] = e;
        }
        if (!stepped) stepped = net_tick_sub(rt->tick, 1);
        while (rt->tick && stepped != rt->tick) {
            const u32 tick = stepped = net_tick_add(stepped, 1);
            lane_test::run_lanes(net_runtime_test::k_lanes, [&](u32) { net_loadgen_step(g, net_now_us(), tick); });
        }
    }
    NetLoadgenStats stats() {
        NetLoadgenStats s;
        return *net_loadgen_stats(&s, g);
    }
    bool run_until(const std::function<bool()>& done) {
        const u64 deadline = os_now_ns() + 60000000000ull;
        while (os_now_ns() < deadline) {
            frame();
            if (done()) return true;
        }
        return false;
    }
};

TEST(NetLoadgenUdp, players_connect_own_their_ghosts_and_their_inputs_reach_the_server) {
    struct Case {
        const char* preset;
        u32 sight, interval, udp_carrier;
    } cases[] = {
        {"none", 4, 1, 0},   // QUIC, the sight decoder, an input every tick
        {"loss5", 4, 1, 1},  // the UDP carrier through 5 % loss: the redundant inputs fill the gaps
        {"none", 0, 3, 1},   // the own-ghost scan, an input every third tick
    };
    const u32 players = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preset << " sight " << c.sight << " interval " << c.interval);
        Bots b;
        ASSERT_TRUE(b.start(c.preset, players, c.sight, c.interval, c.udp_carrier));
        ASSERT_TRUE(b.run_until([&] {
            NetLoadgenStats s = b.stats();
            return s.connected == players && s.own_ghost == players && s.receiving == players;
        })) << "connected " << b.stats().connected << " own " << b.stats().own_ghost;
        const u32 start = b.stepped;
        const u64 packets = b.stats().input_packets;
        while (net_tick_distance(b.stepped, start) < 90) b.frame();
        NetLoadgenStats s = b.stats();
        const u64 sent = s.input_packets - packets;
        const u32 ticks = (u32)net_tick_distance(b.stepped, start);
        EXPECT_GE(sent, (u64)players * (ticks / c.interval - 3)) << "every player sends on its ticks";
        EXPECT_LE(sent, (u64)players * (ticks / c.interval + 2));
        EXPECT_EQ(s.connected, players);
        EXPECT_EQ(s.own_ghost, players);
        EXPECT_EQ(s.receiving, players);
        EXPECT_EQ(s.open_failures, 0u);
        EXPECT_EQ(s.silent, 0u);
        EXPECT_EQ(s.malformed, 0u);
        if (!strcmp(c.preset, "none"))
            EXPECT_EQ(s.resyncs, 0u);
        else
            EXPECT_LE(s.resyncs, players);
        EXPECT_EQ(s.session_states[NET_SESSION_OPEN], players);
        EXPECT_GE(s.connects, (u64)players);
        if (c.sight) {
            EXPECT_GE(s.seen, players * 2) << "every player keeps its own ghost and others";
            EXPECT_LE(s.seen, players * (c.sight + 1));
            EXPECT_GT(b.inputs.with_own.load(), 0u);
            EXPECT_EQ(b.inputs.unordered.load(), 0u) << "views come nearest first";
        }
        NetcodeStats st;
        netcode_stats(&st, b.server.rt);
        for (u32 k = NET_LINK_CLOSED_MALFORMED; k <= NET_LINK_SERVER_FULL; k++) EXPECT_EQ(st.link.counters[k], 0u) << k;
        // Inputs: every tick the server holds for a player's ghost carries that player's pattern of
        // that tick, or of an earlier one that arrived late (the server files those at its first open
        // tick).
        const NetcodeServer* server = b.server.rt->server;
        u32 short_rings = 0, wrong = 0, exact = 0, stored_least = 64, stored_most = 0;
        for (u32 i = 0; i < players; i++) {
            const u32 id = b.g->players[i].own_ghost;
            const u32* ring = id ? net_ghost_input_ring(server, id) : nullptr;
            if (!ring) {
                short_rings++;
                continue;
            }
            u32 newest = 0, stored = 0;
            for (u32 slot = 0; slot < 64; slot++) {
                if (ring[slot] && (!newest || net_tick_distance(ring[slot], newest) > 0)) newest = ring[slot];
            }
            for (u32 slot = 0; slot < 64; slot++) {
                const u32 tick = ring[slot];
                if (!tick) continue;
                stored += net_tick_distance(newest, tick) < 64;  // slots of older ticks are stale
                const u32* words = ring + 64 + 2 * slot;
                const u32 from = (words[0] - i) / 3;
                const BotInput want = pattern(from, i);
                const i32 late = net_tick_distance(tick, from);
                wrong += words[0] != want.axis || words[1] != want.buttons || late < 0 || late > 16;
                exact += late == 0;
            }
            stored_least = stored < stored_least ? stored : stored_least;
            stored_most = stored > stored_most ? stored : stored_most;
        }
        EXPECT_EQ(short_rings, 0u);
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(exact, players * 4) << "inputs mostly arrive for their own ticks";
        if (c.interval == 3) {
            EXPECT_LE(stored_most, 48u) << "a packet goes every third tick";
        } else if (!strcmp(c.preset, "none")) {
            EXPECT_GE(stored_least, 48u) << "an input for every tick";
        }
        EXPECT_GE(stored_least, 8u);
        if (&c != &cases[0]) continue;
        // A player that leaves waits its ticks out, then joins again with a new token and ghost.
        const u64 connects = s.connects;
        net_loadgen_leave(b.g, 5, 3);
        NetLoadgenStats left = b.stats();
        EXPECT_EQ(left.leaves, 1u);
        EXPECT_EQ(left.waiting_rejoin, 1u);
        EXPECT_EQ(left.connected, players - 1);
        ASSERT_TRUE(b.run_until([&] {
            NetLoadgenStats n = b.stats();
            return n.waiting_rejoin == 0 && n.connected == players && n.own_ghost == players;
        }));
        EXPECT_EQ(b.stats().connects, connects + 1);
        EXPECT_EQ(b.stats().reconnects, s.reconnects) << "a leave is no disconnect";
    }
}

TEST(NetLoadgenUdp, the_socket_limit_is_raised_and_the_players_it_allows_leave_room_for_what_is_open) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetUdpSocket udp[5] = {};
    NetSocket socket;
    OsNetSocketDesc sd = {};
    os_net_address_parse("127.0.0.1", 0, &sd.local);
    ASSERT_EQ(net_udp_socket_open(&udp[0], &sd, &alloc, &socket), 1);  // what the first socket sets up
    const u32 allowed = net_loadgen_raise_socket_limit();
    const u32 limit = os_open_files_raise();
    const u32 open = os_open_files_count();
    ASSERT_GT(open, 0u);
    EXPECT_EQ(allowed, limit - open - 64) << "what is open and a reserve stay out of the players' share";
    // Every further player's socket is one descriptor.
    for (u32 i = 1; i < 5; i++) ASSERT_EQ(net_udp_socket_open(&udp[i], &sd, &alloc, &socket), 1);
    EXPECT_EQ(os_open_files_count(), open + 4);
    EXPECT_EQ(net_loadgen_raise_socket_limit(), allowed - 4);
    for (NetUdpSocket& u : udp) net_udp_socket_close(&u);
    arena_destroy(arena);
}

TEST(NetLoadgenDeathTest, descriptor_and_lane_mistakes_assert_with_their_messages) {
    struct Case {
        const char* message;
        void (*edit)(NetLoadgenDesc*);
    } cases[] = {
        {"netcode loadgen: players, lanes, net and key are required", [](NetLoadgenDesc* d) { d->players = 0; }},
        {"netcode loadgen: an input callback needs the registry",
         [](NetLoadgenDesc* d) {
             d->registry = nullptr;
             d->input_callback = bot_input;
         }},
        {"netcode loadgen: sight needs the registry",
         [](NetLoadgenDesc* d) {
             d->registry = nullptr;
             d->sight = 1;
         }},
        {"netcode loadgen: sight 65535 past 65534", [](NetLoadgenDesc* d) { d->sight = 65535; }},
    };
    for (const Case& c : cases) EXPECT_DEATH(Offline o(0, c.edit), c.message);
    Offline widest(0, [](NetLoadgenDesc* d) { d->sight = NET_LOADGEN_SIGHT_MAX; });
    EXPECT_EQ(widest.g->d.sight, NET_LOADGEN_SIGHT_MAX);
    EXPECT_EQ(widest.g->d.tick_us, 16666u) << "the runtime's tick at 60 per second";
    EXPECT_DEATH(net_loadgen_open_lane(widest.g, 1, 0), "netcode loadgen: lane 1 of 1");
    EXPECT_DEATH(net_loadgen_step_lane(widest.g, 3, 0, 1), "netcode loadgen: lane 3 of 1");
}


// ---- The step against a bare server endpoint ----

// A transport server endpoint on 127.0.0.1 UDP (the test identity, the tests' token key) that the
// test drives by hand: it records its sessions and what each player sent, and sends them crafted
// server messages; the load generator's players step one tick at a time on one lane.
struct BareServer {
    static constexpr u64 k_app = 0x5158;
    Arena* arena = arena_create_raw(QV_GB(2), 0);
    Allocator alloc;
    NetUdpSocket udp = {};
    NetSocket socket = {};
    NetEndpoint e = {};
    QuicCertEntry chain[1];
    NetEndpointDesc net = {};
    NetLoadgen* g = nullptr;
    std::vector<u32> sessions;                 // by player
    std::vector<std::vector<u8>> hellos;       // by player
    std::vector<u32> commands;                 // command packets by player
    std::vector<std::vector<u8>> last_command;  // by player
    u32 tick = 1;
    BareServer(u32 players, u32 interval) {
        arena_allocator(&alloc, arena);
        OsNetSocketDesc sd = {};
        os_net_address_parse("127.0.0.1", 0, &sd.local);
        EXPECT_EQ(net_udp_socket_open(&udp, &sd, &alloc, &socket), 1);
        TlsIdentity* id = tls_test_ec_identity();
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        chain[0] = {id->cert.data(), (u32)id->cert.size()};
        d.quic.tls.certs = chain;
        d.quic.tls.cert_count = 1;
        d.quic.tls.ec_key = id->ec_key;
        d.token_app_id = k_app;
        memcpy(d.token_key, k_key, 32);
        net_server_init(&e, &d, &alloc, &socket, net_now_us(), netcode_unix_seconds());
        net_endpoint_desc_default(&net);
        net.token_app_id = k_app;
        NetLoadgenDesc ld = {};
        ld.players = players;
        ld.first_client_id = 70;
        os_net_address_parse("127.0.0.1", socket.local_address.port, &ld.server_address);
        ld.net = &net;
        ld.key = k_key;
        ld.protocol = k_app;
        ld.unix_time = netcode_unix_seconds();
        ld.token_expiry = ld.unix_time + 3600;
        ld.schema_hash = 0x1122334455667788ull;
        ld.channel = 3;
        ld.input_interval = interval;
        ld.lanes = 1;
        ld.registry = &k_bot_registry;
        ld.use_udp_carrier = 1;
        g = net_loadgen_create(&ld, &alloc);
        sessions.assign(players, NET_SESSION_NONE);
        hellos.resize(players);
        commands.assign(players, 0);
        last_command.resize(players);
        net_loadgen_open_lane(g, 0, net_now_us());
    }
    ~BareServer() {
        net_loadgen_destroy(g);
        net_endpoint_deinit(&e);
        net_udp_socket_close(&udp);
        arena_destroy(arena);
    }
    u32 player_of(u32 session) const {
        for (u32 i = 0; i < sessions.size(); i++) {
            if (sessions[i] == session) return i;
        }
        return ~0u;
    }
    void pump() {
        const u64 now = net_now_us();
        net_endpoint_update(&e, now);
        NetEvent ev;
        while (net_endpoint_poll_event(&e, &ev)) {
            const u32 i = (u32)(ev.client_id - 70);
            if (ev.kind == NET_EVENT_CONNECTED && i < sessions.size()) sessions[i] = ev.session;
        }
        NetMessage m;
        while (net_endpoint_recv(&e, &m)) {
            const u32 i = player_of(m.session);
            if (i == ~0u || m.channel != 3 || !m.length) continue;
            if (m.reliable && m.data[0] == 4) hellos[i].assign(m.data, m.data + m.length);
            if (!m.reliable && m.data[0] == NET_MESSAGE_COMMAND) {
                commands[i]++;
                last_command[i].assign(m.data, m.data + m.length);
            }
        }
        net_endpoint_flush(&e, now);
    }
    // One tick: the players step, then the server takes what they sent.
    void step() {
        net_loadgen_step_lane(g, 0, net_now_us(), tick++);
        pump();
    }
    bool step_until(const std::function<bool()>& done) {
        const u64 deadline = os_now_ns() + 30000000000ull;
        while (os_now_ns() < deadline) {
            step();
            if (done()) return true;
            os_sleep_us(1000);
        }
        return false;
    }
    void send(u32 player, const std::vector<u8>& m, u32 reliable = 0) {
        net_session_send(&e, sessions[player], 3, m.data(), (u32)m.size(), reliable);
        net_endpoint_flush(&e, net_now_us());
    }
    NetLoadgenPlayer* p(u32 i) { return &g->players[i]; }
};

TEST(NetLoadgenStep, the_step_counts_what_arrives_acknowledges_it_and_answers_a_close_with_a_new_token) {
    BareServer b(3, 3);
    ASSERT_TRUE(b.step_until([&] {
        for (const auto& h : b.hellos) {
            if (h.empty()) return false;
        }
        return true;
    }));
    for (const auto& h : b.hellos) {
        const std::vector<u8> want = {4, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        EXPECT_EQ(h, want) << "HELLO carries the schema hash without a codebook";
    }
    for (u32 k = 0; k < 6; k++) b.step();
    EXPECT_EQ(b.commands, std::vector<u32>(3, 0)) << "no command packet before the first snapshot";
    // Snapshots: tick 0 is not counted; a stale one is counted but not recorded.
    auto snapshot = [](u32 tick) { return Crafted(tick).removals({}).chunk_removals({}).count(0).done(); };
    auto deliver = [&](u32 player, const std::vector<u8>& m, u32 reliable = 0) {
        const u64 received = b.p(player)->datagrams_received;
        b.send(player, m, reliable);
        EXPECT_TRUE(b.step_until([&] { return b.p(player)->datagrams_received > received; }));
        for (u32 k = 0; k < 3; k++) b.step();  // and whatever the carrier sent with it
    };
    deliver(0, snapshot(0));
    EXPECT_EQ(b.p(0)->snapshots, 0u);
    deliver(0, snapshot(100));
    EXPECT_EQ(b.p(0)->snapshots, 1u);
    EXPECT_EQ(b.p(0)->last_tick, 100u);
    deliver(0, snapshot(98));
    EXPECT_EQ(b.p(0)->snapshots, 2u);
    EXPECT_EQ(b.p(0)->snapshot_bytes, 2 * snapshot(98).size());
    EXPECT_EQ(b.p(0)->last_tick, 100u);
    EXPECT_EQ(b.p(0)->received[0], 0u) << "a stale snapshot is not recorded";
    // A snapshot in two fragments is joined and recorded, the tick before it acknowledged.
    {
        std::vector<u8> whole = snapshot(101), a = {7, 9, 0, 0, 2}, c = {7, 9, 0, 1, 2};
        a.insert(a.end(), whole.begin(), whole.begin() + 4);
        c.insert(c.end(), whole.begin() + 4, whole.end());
        deliver(0, c);
        deliver(0, a);
    }
    EXPECT_EQ(b.p(0)->last_tick, 101u);
    EXPECT_EQ(b.p(0)->received[0], 1u) << "tick 100, one before the newest";
    // Field messages: 4 bytes pass by, 5 are counted and their sequence noted; blocks are counted.
    deliver(1, {6, 7, 0, 0});
    EXPECT_EQ(b.p(1)->field_bytes, 0u);
    deliver(1, {6, 7, 0, 0, 0});
    EXPECT_EQ(b.p(1)->field_bytes, 5u);
    EXPECT_EQ(b.p(1)->field_seq, 7u);
    deliver(1, Crafted(50, 0, 0, 8).removals({}).chunk_removals({}).count(0).done(), 1);
    EXPECT_EQ(b.p(1)->blocks, 1u);
    // Now players 0 and 1 have something to acknowledge and send every third tick.
    deliver(1, snapshot(200));
    const std::vector<u32> before = b.commands;
    for (u32 k = 0; k < 30; k++) b.step();
    EXPECT_GE(b.commands[0] - before[0], 9u);
    EXPECT_LE(b.commands[0] - before[0], 11u);
    EXPECT_GE(b.commands[1] - before[1], 9u);
    EXPECT_LE(b.commands[1] - before[1], 11u);
    EXPECT_EQ(b.commands[2], 0u);
    {
        const std::vector<u8>& m = b.last_command[1];
        BitReader r;
        bit_reader_init(&r, m.data() + 1, (u32)m.size() - 1);
        NetCommandHeader h;
        ASSERT_EQ(net_client_header_read(&r, &h), 1u);
        EXPECT_EQ(h.input_tick, 0u);
        EXPECT_EQ(h.snapshot_tick, 200u);
        EXPECT_EQ(h.blocks, 1u);
        EXPECT_EQ(h.field.sequence, 7u);
    }
    // The server closes player 2: its step ends, it connects again at once with a new token.
    TestLogCapture log;
    NetLoadgenStats open;
    net_loadgen_stats(&open, b.g);
    net_session_close(&b.e, b.sessions[2], "go away");
    net_endpoint_flush(&b.e, net_now_us());
    ASSERT_TRUE(b.step_until([&] { return b.g->lanes[0].reconnects == 1; }));
    NetLoadgenStats now;
    net_loadgen_stats(&now, b.g);
    EXPECT_EQ(now.connects, open.connects + 1);
    EXPECT_EQ(now.closed_after_open[2], 1u);
    bool logged = false;
    for (const auto& line : log.lines)
        logged |= line.message.find("netcode loadgen: player 72 (local family 4 port") != std::string::npos &&
                  line.message.find("by peer 1, reason 'go away'") != std::string::npos;
    EXPECT_TRUE(logged) << log.last();
    b.sessions[2] = NET_SESSION_NONE;
    ASSERT_TRUE(b.step_until([&] { return b.sessions[2] != NET_SESSION_NONE && net_loadgen_stats(&now, b.g)->connected == 3; }));
    // A leave of 0 ticks connects again on the lane's next step.
    net_loadgen_leave(b.g, 1, 0);
    EXPECT_EQ(b.p(1)->connected, 0u);
    EXPECT_EQ(b.p(1)->rejoin_in, 1u);
    b.step();
    EXPECT_EQ(b.p(1)->connected, 1u);
    EXPECT_EQ(b.p(1)->field_seq, 0u) << "a new connection starts its acknowledgements over";
    EXPECT_EQ(net_loadgen_stats(&now, b.g)->leaves, 1u);
}

}  // namespace
